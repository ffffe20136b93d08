/*
 * Builds the browser's small modal dialogs on a shared helper that puts each dialog's rows above
 * its standard buttons. Each dialog keeps its values in fields that only accept overwrites, so
 * Cancel leaves the values it was built with. The FTP server dialog checks the address, then the
 * port, in accept. A refusal shows in a red wrapping label, is emitted through Refused, and keeps
 * the dialog open with the bad box selected. Parsing and checking run in static functions.
 */
#include "browser/ui/ValdrinDialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

#include "browser/CValdrinSettings.h"

namespace
{

// Breakable puts it after each character of a long word, and RefusalText takes it out again, so
// the text read back is the refusal as composed.
constexpr QChar kZeroWidthSpace{0x200B};

// OK and Cancel under the dialog's own rows.
void AddButtons(QDialog& dialog, QLayout* rows, QDialogButtonBox::StandardButtons which)
{
    auto* layout = new QVBoxLayout(&dialog);
    auto* holder = new QWidget(&dialog);
    holder->setLayout(rows);
    layout->addWidget(holder);
    auto* buttons = new QDialogButtonBox(which, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
}

// The text with a break allowed inside words too long for a line (a zero-width space after each of their
// characters), so that an entry quoted whole wraps inside the dialog.
QString Breakable(const QString& text)
{
    // Splits on single spaces and keeps words of up to 24 characters as they are. A 30-character
    // address becomes 30 characters, each followed by a zero-width space. Repeated spaces give
    // empty words, which keep the spaces.
    constexpr qsizetype kLongWord = 24;
    const QStringList words = text.split(' ');
    QString out;
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += ' ';
        if (words[i].size() <= kLongWord) {
            out += words[i];
            continue;
        }
        for (const QChar c : words[i]) {
            out += c;
            out += kZeroWidthSpace;
        }
    }
    return out;
}

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle("A propos de Valdrin");
    auto* rows = new QVBoxLayout;
    // The version shown is the settings' compiled-in constant; VersionText reads it back from this
    // label.
    _pVersion = new QLabel(QString("Valdrin version ") + CValdrinSettings::kVersion, this);
    rows->addWidget(_pVersion);
    rows->addWidget(new QLabel("Clip browser and ingest requests for the Rix video servers.", this));
    AddButtons(*this, rows, QDialogButtonBox::Ok);
}

QString CAboutDlg::VersionText() const
{
    return _pVersion->text();
}

CQlmHostDlg::CQlmHostDlg(const std::string& host, QWidget* parent) : QDialog(parent), _szHost(host)
{
    setWindowTitle("Mirel Ingest Device");
    auto* rows = new QFormLayout;
    _pEdit = new QLineEdit(QString::fromStdString(host), this);
    rows->addRow("Ingest device:", _pEdit);
    AddButtons(*this, rows, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

void CQlmHostDlg::accept()
{
    // Taken only on OK; a cancelled dialog keeps the host it was built with.
    _szHost = _pEdit->text().toStdString();
    QDialog::accept();
}

CTrimGBDlg::CTrimGBDlg(int32_t fields, QWidget* parent) : QDialog(parent), _nFields(fields)
{
    setWindowTitle("Clip Trimming GuardBand");
    auto* rows = new QHBoxLayout;
    rows->addWidget(new QLabel("Trim GuardBand:", this));
    _pEdit = new QLineEdit(QString::number(fields), this);
    rows->addWidget(_pEdit);
    rows->addWidget(new QLabel("fields", this));
    AddButtons(*this, rows, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

void CTrimGBDlg::accept()
{
    // Only OK parses the edit; on Cancel _nFields keeps the value passed in, which OnCommand then
    // writes back unchanged.
    _nFields = ParseFields(_pEdit->text().toStdString());
    QDialog::accept();
}

int32_t CTrimGBDlg::ParseFields(const std::string& text)
{
    // strtoll skips leading blanks, takes a sign and stops at the first non-digit, and text with
    // no digits gives 0. "12abc" gives 12, and "99999999999" is clamped to INT32_MAX.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

CFTPSrvDlg::CFTPSrvDlg(const std::string& address, const std::string& port, const std::string& user,
                       const std::string& password, QWidget* parent)
    : QDialog(parent), _szAddress(address), _szPort(port), _szUser(user), _szPassword(password)
{
    setWindowTitle("Select FTP Server");
    auto* rows = new QFormLayout;
    // Nothing filters what is typed: a host name stays in the box and OK says why it is refused.
    _pAddress = new QLineEdit(QString::fromStdString(address), this);
    _pPort = new QLineEdit(QString::fromStdString(port), this);
    _pUser = new QLineEdit(QString::fromStdString(user), this);
    _pPassword = new QLineEdit(QString::fromStdString(password), this);
    rows->addRow("Server IP:", _pAddress);
    rows->addRow("Server Port:", _pPort);
    rows->addRow("User:", _pUser);
    rows->addRow("Password:", _pPassword);
    _pRefusal = new QLabel(this);
    _pRefusal->setStyleSheet("color: #b00000");
    _pRefusal->setWordWrap(true);
    _pRefusal->setVisible(false);
    rows->addRow(_pRefusal);
    AddButtons(*this, rows, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

QString CFTPSrvDlg::RefusalText() const
{
    return QString(_pRefusal->text()).remove(kZeroWidthSpace);
}

std::string CFTPSrvDlg::PortRefusal(const std::string& port)
{
    // An empty port is not refused.
    if (port.empty())
        return {};
    // Accepts up to five ASCII digits valued 1 to 65535. "080" passes as 80, while "0", "65536",
    // "+80" and " 80" are refused.
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c)) != 0;
                        });
    const long value = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    if (digits && value >= 1 && value <= 65535)
        return {};
    return "Port \"" + port + "\" is not a number from 1 to 65535";
}

std::string CFTPSrvDlg::AddressRefusal(const std::string& address)
{
    // Leading zeros are refused too: some resolvers read them as octal.
    auto number = [](const std::string& part) {
        // A part has at most three digits, so stoi cannot overflow; a lone "0" is allowed.
        return !part.empty() && part.size() <= 3 && (part.size() == 1 || part[0] != '0') &&
               std::all_of(part.begin(), part.end(),
                           [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }) &&
               std::stoi(part) <= 255;
    };
    bool numbers = std::count(address.begin(), address.end(), '.') == 3;
    for (size_t at = 0; numbers && at <= address.size();) {
        const size_t end = std::min(address.find('.', at), address.size());
        numbers = number(address.substr(at, end - at));
        at = end + 1;
    }
    if (numbers)
        return {};
    return "Server IP \"" + address + "\" is not an address of four numbers from 0 to 255 joined by dots";
}

void CFTPSrvDlg::accept()
{
    QLineEdit* refused = nullptr;
    // The port is checked only when the address passes, so at most one box is refused at a time.
    std::string refusal = AddressRefusal(_pAddress->text().toStdString());
    if (!refusal.empty())
        refused = _pAddress;
    else if (refusal = PortRefusal(_pPort->text().toStdString()); !refusal.empty())
        refused = _pPort;
    _pRefusal->setText(Breakable(QString::fromStdString(refusal)));
    _pRefusal->setVisible(refused != nullptr);
    if (refused) {
        // The box fits the refusal's wrapped lines, each time: the rows' holder takes the label's new height
        // before the box is measured, not when the window next lays itself out.
        _pRefusal->parentWidget()->updateGeometry();
        adjustSize();
        emit Refused(QString::fromStdString(refusal));
        // Focus and selection go to the refused box so it can be retyped. Nothing is stored, and
        // the dialog stays open.
        refused->setFocus();
        refused->selectAll();
        return;
    }
    // All four fields are stored together, and only after both checks pass.
    _szAddress = _pAddress->text().toStdString();
    _szPort = _pPort->text().toStdString();
    _szUser = _pUser->text().toStdString();
    _szPassword = _pPassword->text().toStdString();
    QDialog::accept();
}
