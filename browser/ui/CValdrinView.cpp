/*
 * Shows one source, a local folder or a folder of the server's FTP area, as list rows and acts on
 * them. Each row holds its kind (clip, folder or file) and the exact bytes of its name in item
 * data. ListLocal and ListServer only append rows, so each change of folder clears the list first.
 * Opening a row walks folders or runs a clip's transfer through CProgressDlg, and dragging a clip
 * builds its text in DragData. Modal dialogs, the folder chooser, the drag and the mount table go
 * through hooks that the constructor fills and setters replace. While a server listing runs,
 * _bListing turns away commands, opens and drags.
 */
#include "browser/ui/CValdrinView.h"

#include <QAction>
#include <QApplication>
#include <QDrag>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMimeData>
#include <QSet>
#include <QStyle>
#include <filesystem>

#include "browser/CAmbrelLibrary.h"
#include "browser/IngestJobXml.h"
#include "browser/ui/CListingDlg.h"
#include "browser/ui/CProgressDlg.h"
#include "browser/ui/CTcpBlockSource.h"
#include "browser/ui/ValdrinDialogs.h"
#include "browser/ui/ValdrinListing.h"
#include "common/CLogFile.h"
#include "common/CTimeCode.h"
#include "ftp/CKorvoFtpClient.h"
#include "platform/Paths.h"

using namespace valdrinlist;

namespace
{

// The row's kind: kImageClip, kImageFolder, or another value for a plain file. ItemImage, OpenItem
// and DragData read it.
constexpr int kImageRole = Qt::UserRole;
// The item's name as its bytes: the text shown is not the name when the name is not UTF-8.
constexpr int kNameRole = Qt::UserRole + 1;

constexpr const char* kNonUncText =
    "Please ensure the drive you selected maps the same location on the Mirel Tessan side, otherwise please use an "
    "UNC path.  Ignore this message if you're running Korvo Mirel Browser and Mirel Tessan on the same computer.";

// Lowercases at most the first four characters and compares them with ".xml", so any extension
// that begins that way matches. ".XML" and ".xmlbak" match; ".xm" and ".mxf" do not. It takes the
// extension with its dot.
bool StartsWithXml(const std::string& extension)
{
    std::string lower = extension.substr(0, 4);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == ".xml";
}

}  // namespace

CValdrinView::CValdrinView(IMessageSink& sink, QWidget* parent) : QListWidget(parent), CValdrinViewCore(sink)
{
    // Rows run top to bottom and wrap into further columns as the widget resizes. At most one row
    // is selected, which startDrag and Enter rely on by using currentRow.
    setViewMode(QListView::ListMode);
    setFlow(QListView::TopToBottom);
    setWrapping(true);
    setResizeMode(QListView::Adjust);
    setIconSize(QSize(16, 16));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    setFrameShape(QFrame::StyledPanel);
    // Double-click goes through the same OpenItem as Enter, so both obey the _bListing guard.
    connect(this, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { OpenItem(row(item)); });

    // The default runner is the real modal loop; OnCommand compares its result with
    // QDialog::Accepted.
    _runDialog = [](QDialog& dialog) { return dialog.exec(); };
    _chooseFolder = [this]() -> std::optional<std::string> {
        const QString path =
            QFileDialog::getExistingDirectory(this, "Select Source Drive", QString(), QFileDialog::ShowDirsOnly);
        // A cancelled chooser returns an empty path, which becomes no choice.
        if (path.isEmpty())
            return std::nullopt;
        return path.toStdString();
    };
    _runDrag = [this](std::unique_ptr<QMimeData> data) {
        // The drag is parented to the view and takes ownership of the released mime data; Copy is
        // the default action it offers.
        auto* drag = new QDrag(this);
        drag->setMimeData(data.release());
        drag->exec(Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, Qt::CopyAction);
    };
    _mountInfo = ReadMountInfo;
    SetRequestLibrary(std::make_shared<CAmbrelLibrary>());
    // The factory reads the target host each time it is called, so a host changed by the Ingest
    // Device command reaches later transfers.
    SetTcpSourceFactory([this] { return std::make_unique<CTcpBlockSource>(_settings._szTargetHost); });
}

CValdrinView::~CValdrinView() = default;

QIcon CValdrinView::IconOf(int image) const
{
    // Theme icons come first, and the style's standard icons when the theme lacks them. Any image
    // value other than clip or folder shows as a plain file.
    QStyle* s = style();
    switch (image) {
        case kImageClip:
            return QIcon::fromTheme("video-x-generic", s->standardIcon(QStyle::SP_MediaPlay));
        case kImageFolder:
            return QIcon::fromTheme("folder", s->standardIcon(QStyle::SP_DirIcon));
        default:
            return QIcon::fromTheme("text-x-generic", s->standardIcon(QStyle::SP_FileIcon));
    }
}

void CValdrinView::OnInitialUpdate()
{
    // Day wrapping and the loaded settings come before the first listing, which reads the source,
    // the folder and the MXF filter from them.
    CTimeCode::SetDayWrapping(true);
    _settings.Load();
    UpdateCheckMarks();
    if (_settings._bOnTop)
        emit OnTopChanged(true);
    ListCurrent();
    // A fresh machine has no log folder yet (a Windows one always has its drive).
    std::error_code ec;
    // A failure to create the folder is only recorded in ec, so OpenLog runs regardless.
    std::filesystem::create_directories(
        std::filesystem::path(platform::ToLocalPath(GetLogFilePath("KorvoMirel", "Valdrin.log"))).parent_path(), ec);
    OpenLog();
}

void CValdrinView::UpdateCheckMarks()
{
    // OMF and MXF/AAF are the two marks of one flag, as are 24 and 16 bits, so exactly one of each
    // pair ends up checked.
    const std::pair<int, bool> marks[] = {
        {kCmdMxfOnly, _settings._bMxfOnly},
        {kCmdTcpTransfer, _settings._bTcpTransfer},
        {kCmdOmfIngest, _settings._bOmf},
        {kCmdMxfAafIngest, !_settings._bOmf},
        {kCmdTrimClip, _settings._bTrimClip},
        {kCmd24BitsAudio, _settings._b24BitsAudio},
        {kCmd16BitsAudio, !_settings._b24BitsAudio},
        {kCmdAlwaysOnTop, _settings._bOnTop},
    };
    for (const auto& [id, on] : marks) {
        // Commands with no registered action are skipped, since value() gives null for a missing
        // key.
        if (QAction* action = _actions.value(id)) {
            action->setCheckable(true);
            action->setChecked(on);
        }
    }
}

int CValdrinView::ItemImage(int row) const
{
    const QListWidgetItem* it = item(row);
    // Gives -1 for a row outside the list, which matches none of the image kinds.
    return it ? it->data(kImageRole).toInt() : -1;
}

std::string CValdrinView::ItemName(int row) const
{
    const QListWidgetItem* it = item(row);
    return it ? it->data(kNameRole).toByteArray().toStdString() : std::string();
}

void CValdrinView::InsertItem(int row, const std::string& text, int image)
{
    // The row shows ShownName of the name, while kNameRole keeps the name's exact bytes for
    // ItemName, so navigation and transfers use the real name.
    auto* it = new QListWidgetItem(IconOf(image), QString::fromStdString(ingestjob::ShownName(text)));
    it->setData(kImageRole, image);
    it->setData(kNameRole, QByteArray::fromStdString(text));
    insertItem(row, it);
}

void CValdrinView::SetTitle(const QString& title)
{
    _title = title;
    emit TitleChanged(title);
}

void CValdrinView::ListCurrent()
{
    if (_settings._bUseRix)
        ListServer();
    else
        ListLocal();
}

void CValdrinView::Refresh()
{
    // ListCurrent only appends, so the list is emptied first to drop rows that are no longer in
    // the source.
    clear();
    ListCurrent();
}

void CValdrinView::ListLocal()
{
    _log.Log("Listing content of %s", _settings._szCurrentFolder.c_str());
    std::vector<Entry> entries;
    // A folder that cannot be read is only logged; the listing goes on with whatever was read, and
    // the title still changes.
    if (!ReadLocalFolder(_settings._szCurrentFolder, entries))
        _log.Log("CValdrinView::ListLocal : %s cannot be read", _settings._szCurrentFolder.c_str());
    // Folders go in at the top in their read order, and files after the last folder. From an empty
    // list, the entries a.mxf, dirA, b.txt, dirB are inserted at rows 0, 0, 2 and 1, giving dirA,
    // dirB, a.mxf, b.txt. files starts at the rows already present, so new files land after them.
    int files = count();
    int folders = 0;
    // Names already shown are skipped; a Linux folder may hold names that differ only in case.
    QSet<QByteArray> shown;
    for (int i = 0; i < count(); ++i)
        shown.insert(QByteArray::fromStdString(ItemName(i)));
    for (const Entry& entry : entries) {
        if (shown.contains(QByteArray::fromStdString(entry.name)))
            continue;
        if (entry.folder) {
            InsertItem(folders++, entry.name, kImageFolder);
            continue;
        }
        const bool clip = IsClipFileName(entry.name);
        // With MXF only on, files that are not clips are left out; folders are shown either way.
        if (_settings._bMxfOnly && !clip)
            continue;
        InsertItem(files + folders, entry.name, clip ? kImageClip : kImageFile);
        ++files;
    }
    SetTitle(QString("[ %1 ]").arg(QString::fromStdString(ingestjob::ShownName(_settings._szCurrentFolder))));
}

void CValdrinView::ListServer()
{
    _log.Log("Listing content of %s%s", _settings._szRixAddress.c_str(), _settings._szCurrentFolder.c_str());
    FtpTimeouts timeouts;
    timeouts.nControlMs = _timings.nFtpControlMs;
    timeouts.nDataMs = _timings.nFtpControlMs;
    timeouts.nAcceptMs = _timings.nFtpControlMs;
    std::vector<Entry> entries;
    std::string why;
    int result = 0;
    {
        // The listing runs apart from the window, which keeps drawing (and offers a cancel) while a server is slow.
        const CValdrinSettings settings = _settings;
        // The worker reads a copy of the settings taken before Run, not _settings. The locals it
        // fills by reference outlive it, because Run joins the worker before returning.
        CListingDlg wait(
            QString("Listing content of %1%2")
                .arg(QString::fromStdString(settings._szRixAddress), QString::fromStdString(settings._szCurrentFolder)),
            this);
        // Stays true across Run, whose event loop keeps delivering clicks and keys; OnCommand,
        // OpenItem and startDrag return early meanwhile.
        _bListing = true;
        wait.Run([&](const std::atomic<bool>& cancel) {
            result = ReadServerFolder(settings, settings._szCurrentFolder, timeouts, entries, why, nullptr, nullptr,
                                      nullptr, &cancel);
        });
        _bListing = false;
    }
    // Result 1 (no connection) shows a message and lists nothing. Result 2 reports a listing error
    // but still lists whatever entries came. Any other non-zero value is only logged.
    if (result == 1) {
        _log.Log("CValdrinView::ListServer : %s", why.c_str());
        Message("Failed to Connect to FTP Server !!\n" + why, "", MessageIcon::None);
        return;
    }
    if (result != 0)
        _log.Log("CValdrinView::ListServer : %s", why.c_str());
    if (result == 2)
        Message("Failed to list the FTP Server's folder !!\n" + why, "ERROR", MessageIcon::Error);
    int files = count();
    int folders = 0;
    for (const Entry& entry : entries) {
        if (entry.folder) {
            // Folders whose names start with a dot are left out, except "..", which stays so the
            // operator can go up.
            if (entry.name == ".." || !entry.name.starts_with("."))
                InsertItem(folders++, entry.name, kImageFolder);
            continue;
        }
        // A file needs a dot. Names without one, and names whose extension starts with .xml, are
        // skipped; the rest show as clips without their extension. "CLIP01.mxf" gives the row
        // CLIP01, "a.b.mxf" gives a.b (the last dot counts), and "job.XML" and "README" give no
        // row. The stripped name is what ItemName later hands to transfers and drags.
        const size_t dot = entry.name.rfind('.');
        if (dot == std::string::npos || StartsWithXml(entry.name.substr(dot)))
            continue;
        InsertItem(files + folders, entry.name.substr(0, dot), kImageClip);
        ++files;
    }
    // The server title shows the address only, not the folder.
    SetTitle(QString("[ Rix-FTP: %1 ]").arg(QString::fromStdString(_settings._szRixAddress)));
}

void CValdrinView::OnCommand(int id)
{
    // A command given while a server listing runs would start another inside it.
    if (_bListing)
        return;
    // Commands that flip a setting break out to refresh the check marks; the others return, and an
    // unknown id does nothing.
    switch (id) {
        case kCmdSrcDrive:
            OnSrcDrive();
            return;
        case kCmdSrcRixFtp:
            OnSrcRixFtp();
            return;
        case kCmdRefresh:
            Refresh();
            return;
        // MXF only filters the local listing, so the list is read again at once.
        case kCmdMxfOnly:
            _settings.ToggleMxfOnly();
            UpdateCheckMarks();
            Refresh();
            return;
        case kCmdTrimClip:
            _settings.ToggleTrimClip();
            break;
        case kCmdOmfIngest:
        // Both ingest formats call the same toggle, whose two marks are opposite in
        // UpdateCheckMarks; the two audio depths work the same way.
        case kCmdMxfAafIngest:
            _settings.ToggleOmf();
            break;
        case kCmdTcpTransfer:
            _settings.ToggleTcpTransfer();
            break;
        case kCmd16BitsAudio:
        case kCmd24BitsAudio:
            _settings.Toggle24BitsAudio();
            break;
        case kCmdTardix:
            _settings.ToggleTardix();
            break;
        case kCmdAlwaysOnTop:
            _settings.ToggleOnTop();
            emit OnTopChanged(_settings._bOnTop);
            break;
        case kCmdIngestDevice: {
            CQlmHostDlg dialog(_settings._szTargetHost, this);
            // The host is saved only when the dialog is accepted; CQlmHostDlg takes the edit's
            // text in its accept.
            if (_runDialog(dialog) == QDialog::Accepted)
                _settings.SetTargetHost(dialog.Host());
            return;
        }
        case kCmdTrimGuardBand: {
            CTrimGBDlg dialog(_settings._nTrimGuardBand, this);
            _runDialog(dialog);
            // Written whichever way the dialog ends; Cancel keeps the value it had.
            _settings.SetTrimGuardBand(dialog.Fields());
            return;
        }
        case kCmdAbout: {
            CAboutDlg dialog(this);
            _runDialog(dialog);
            return;
        }
        case kCmdExit:
            emit ExitRequested();
            return;
        default:
            return;
    }
    UpdateCheckMarks();
}

void CValdrinView::OnSrcDrive()
{
    // No choice, or an empty path, leaves the source and the list as they were.
    const std::optional<std::string> chosen = _chooseFolder();
    if (!chosen || chosen->empty())
        return;
    // The in-memory folder is set before ListLocal, which reads it; the persisted settings are
    // written only after the listing.
    const std::string folder = WithTrailingSeparator(*chosen);
    _settings._szCurrentFolder = folder;
    // The transfer host reads the clip by the same path: a local disk of this machine is out of its reach.
    if (!IsNetworkFolder(folder, _mountInfo()))
        Message(kNonUncText, "About usage of non-UNC paths", MessageIcon::Information);
    _settings._bUseRix = false;
    clear();
    ListLocal();
    _settings.SetCurrentFolder(folder);
    _settings.SetUseRix(false);
}

void CValdrinView::OnSrcRixFtp()
{
    // Each refused address or port is logged as it happens while the dialog stays open. Cancel
    // leaves every setting unchanged.
    CFTPSrvDlg dialog(_settings._szRixAddress, _settings._szRixPort, _settings._szRixUser, _settings._szRixPass, this);
    connect(&dialog, &CFTPSrvDlg::Refused, this,
            [this](const QString& why) { _log.Log("CValdrinView::OnSrcRixFtp : %s", why.toUtf8().constData()); });
    if (_runDialog(dialog) != QDialog::Accepted)
        return;
    // The fields are set in memory before ListServer reads them, starting at the server's root
    // "\\"; saving follows the listing.
    _settings._szCurrentFolder = "\\";
    _settings._szRixAddress = dialog.Address();
    _settings._szRixPort = dialog.Port();
    _settings._szRixUser = dialog.User();
    _settings._szRixPass = dialog.Password();
    _settings._bUseRix = true;
    clear();
    ListServer();
    _settings.SetRixServer(dialog.Address(), dialog.Port(), dialog.User(), dialog.Password());
    _settings.SetUseRix(true);
    // A restart lists the server's root, not the local folder the last Src Drive left.
    _settings.SetCurrentFolder("\\");
}

void CValdrinView::OpenItem(int row)
{
    QListWidgetItem* it = item(row);
    // Nothing happens for a row outside the list or while a server listing runs.
    if (!it || _bListing)
        return;
    const int image = it->data(kImageRole).toInt();
    if (image == kImageClip) {
        RunTransfer(row);
        return;
    }
    // A plain file is not opened. The current source is read again into the list without emptying
    // it, so a local listing adds only names not yet shown.
    if (image != kImageFolder) {
        ListCurrent();
        return;
    }
    const std::string name = ItemName(row);
    const std::string& folder = _settings._szCurrentFolder;
    // next is computed before the folder is replaced, because folder refers into _settings. ".."
    // climbs with ParentFolder, which is told which source is in use.
    const std::string next = name == ".." ? ParentFolder(folder, _settings._bUseRix) : ChildFolder(folder, name);
    _settings._szCurrentFolder = next;
    clear();
    ListCurrent();
    _settings.SetCurrentFolder(next);
}

void CValdrinView::RunTransfer(int row)
{
    // The dialog starts its worker when exec shows it, and closes only after DoTransfer has
    // returned and the worker is joined. This call bypasses the _runDialog hook.
    CProgressDlg dialog(*this, ItemName(row), this);
    dialog.exec();
}

std::unique_ptr<QMimeData> CValdrinView::DragData(int row)
{
    // Only clips drag; any other row, or one outside the list (image -1), gives null.
    if (ItemImage(row) != kImageClip)
        return nullptr;
    const std::string name = ItemName(row);
    std::string text;
    if (!_settings._bUseRix) {
        // Locally the text comes from GetFileInfos. On the server it comes from GetFTPInfos when
        // FTP job drops are set, and is otherwise the clip's FTP URL. A non-zero status from
        // either call drags nothing.
        if (GetFileInfos(name, text, nullptr) != 0)
            return nullptr;
    } else if (_settings._bDropFtpXml) {
        if (GetFTPInfos(name, text) != 0)
            return nullptr;
    } else {
        text = FtpUrl(_settings, _settings._szCurrentFolder, name);
    }
    // The text is written to the fixed copy path before the mime data is built, so the copy
    // matches what is dropped.
    ingestjob::WriteFixedCopy(text, _szFixedCopyPath);
    auto data = std::make_unique<QMimeData>();
    data->setData("text/plain", QByteArray::fromStdString(text));
    return data;
}

void CValdrinView::startDrag(Qt::DropActions)
{
    // The requested actions are ignored, since _runDrag sets the offered ones; with single
    // selection, currentRow is the dragged row.
    if (_bListing)
        return;
    if (std::unique_ptr<QMimeData> data = DragData(currentRow()))
        _runDrag(std::move(data));
}

void CValdrinView::keyPressEvent(QKeyEvent* event)
{
    // Return and Enter open the current row only when there is one; any other key, or no current
    // row, gets the list's own handling.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentRow() >= 0) {
        OpenItem(currentRow());
        return;
    }
    QListWidget::keyPressEvent(event);
}
