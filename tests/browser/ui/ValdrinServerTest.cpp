// The window on the video server simulator: choosing the server, its listing and folder walk, the ingest of a
// double-clicked clip through the scripted request library (progress, cancel, every closing message), and the
// drag of a clip.
#include <QAction>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "browser/IngestJobXml.h"
#include "browser/ui/CListingDlg.h"
#include "browser/ui/CProgressDlg.h"
#include "browser/ui/ValdrinDialogs.h"
#include "common/CLogFile.h"
#include "outside/rix/CRixSimServer.h"
#include "platform/Paths.h"
#include "tests/browser/ServerClipGolden.h"
#include "tests/browser/ui/ValdrinUiKit.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/WaitUntil.h"

using namespace valdrintest;

namespace
{

rixsim::RixSimBytes Bytes(const std::string& text)
{
    return rixsim::RixSimBytes(text.begin(), text.end());
}

class ValdrinServerTest : public ValdrinUiTest
{
protected:
    void SetUp() override
    {
        server = browsertest::StartSimulatorInUtc();
        ASSERT_TRUE(server);
        auto& store = server->Store();
        store.AddFile("/A.CLP", Bytes("blocks"));
        store.AddFile("/A.XML", Bytes("<QVCLIPTABLE/>"));
        store.AddFile("/B", Bytes("no extension"));
        store.AddFile("/C.TRN", Bytes("train"));
        store.AddDirectory("/CLIPS");
        store.AddDirectory("/.system");
        store.AddFile("/CLIPS/110B_plain.CLP", Bytes("blocks"));
        store.AddFile("/CLIPS/110B_plain.XML", Bytes(browsertest::PlainTable()));
    }
    void TearDown() override
    {
        frame.reset();
        unsetenv("TZ");
        tzset();
    }

    // "Src Rix FTP" answered with the simulator's address and the account given.
    void ChooseServer(uint16_t port, const std::string& user = "Korvo", const std::string& password = "wqt")
    {
        std::string shownAddress;
        answer = [&, port](QDialog& dialog) {
            auto& ftp = dynamic_cast<CFTPSrvDlg&>(dialog);
            shownAddress = ftp.AddressEdit()->text().toStdString();
            ftp.AddressEdit()->setText("127.0.0.1");
            ftp.PortEdit()->setText(QString::number(port));
            ftp.UserEdit()->setText(QString::fromStdString(user));
            ftp.PasswordEdit()->setText(QString::fromStdString(password));
            ftp.accept();
            return ftp.result();
        };
        frame->Action(kCmdSrcRixFtp)->trigger();
        answer = nullptr;
        EXPECT_EQ(shownAddress, "127.0.0.1");
    }

    // Starts on the simulator's clip folder.
    void StartInClips()
    {
        Start();
        View().Settings()._bTardix = true;
        View().SetClock(browsertest::FixedNow);
        ChooseServer(server->FtpPort());
        DoubleClick("CLIPS");
    }

    // Double-clicks the clip and answers the progress dialog with the action given while it runs.
    void Ingest(const std::string& clip, std::function<void(CProgressDlg&)> whileRunning = nullptr)
    {
        QTimer::singleShot(0, [&] {
            if (auto* dialog = qobject_cast<CProgressDlg*>(QApplication::activeModalWidget())) {
                shownTitle = dialog->windowTitle().toStdString();
                if (whileRunning)
                    whileRunning(*dialog);
            }
        });
        DoubleClick(clip);
    }

    // The job of the plain clip as the walk from "\\" into CLIPS gives it: the folder in the server's form.
    std::string GoldenJob() const
    {
        std::string job = browsertest::WithPort(browsertest::kGoldenPlain, server->FtpPort());
        const std::string from = "<directory>/CLIPS/</directory>";
        return job.replace(job.find(from), from.size(), "<directory>\\CLIPS\\</directory>");
    }

    std::unique_ptr<rixsim::CRixSimServer> server;
    std::string shownTitle;
};

TEST_F(ValdrinServerTest, ServerListingShowsFoldersThenClipsWithoutTables)
{
    Start();
    ChooseServer(server->FtpPort());
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_EQ(Items(), (std::vector<std::string>{"CLIPS|3", "A|0", "C|0"}));
    EXPECT_EQ(Title(), "[ Rix-FTP: 127.0.0.1 ] - Valdrin");
    EXPECT_EQ(RegString("Rix FTP"), "127.0.0.1");
    EXPECT_EQ(RegString("Rix Port"), std::to_string(server->FtpPort()));
    EXPECT_EQ(RegString("Rix User"), "Korvo");
    EXPECT_EQ(RegString("Rix Pass"), "wqt");
    EXPECT_EQ(RegDword("Use Rix FTP"), 1u);

    DoubleClick("CLIPS");
    EXPECT_EQ(Items(), (std::vector<std::string>{"..|3", "110B_plain|0"}));
    EXPECT_EQ(RegString("Drive"), "\\CLIPS\\");
    // A restart lists the same server folder; the walk goes back up to "\" and no further.
    frame.reset();
    Start();
    EXPECT_EQ(Items(), (std::vector<std::string>{"..|3", "110B_plain|0"}));
    EXPECT_EQ(View().Settings()._szCurrentFolder, "\\CLIPS\\");
    DoubleClick("..");
    EXPECT_EQ(View().Settings()._szCurrentFolder, "\\");
    EXPECT_EQ(Items(), (std::vector<std::string>{"CLIPS|3", "A|0", "C|0"}));
}

TEST_F(ValdrinServerTest, CancelledServerChoiceChangesNothing)
{
    Start();
    const auto before = Items();
    frame->Action(kCmdSrcRixFtp)->trigger();
    EXPECT_EQ(dialogsRun, 1);
    EXPECT_EQ(Items(), before);
    EXPECT_FALSE(RegDword("Use Rix FTP"));
}

TEST_F(ValdrinServerTest, AHostNameOrPartialAddressIsRefusedWithAMessageAndNothingIsSaved)
{
    Start();
    const auto before = Items();
    for (const char* typed : {"nosuchhost.invalid", "rix-server-1", "127.0.0", "127.0.0.1."}) {
        SCOPED_TRACE(typed);
        std::string refusal;
        bool acceptedAtOnce = true;
        answer = [&](QDialog& dialog) {
            auto& ftp = dynamic_cast<CFTPSrvDlg&>(dialog);
            ftp.AddressEdit()->clear();
            QTest::keyClicks(ftp.AddressEdit(), typed);
            ftp.PortEdit()->setText(QString::number(server->FtpPort()));
            ftp.accept();
            acceptedAtOnce = ftp.result() == QDialog::Accepted;
            refusal = ftp.RefusalText().toStdString();
            // The operator gives up.
            ftp.reject();
            return ftp.result();
        };
        frame->Action(kCmdSrcRixFtp)->trigger();
        answer = nullptr;
        EXPECT_FALSE(acceptedAtOnce);
        EXPECT_EQ(refusal, std::string("Server IP \"") + typed +
                               "\" is not an address of four numbers from 0 to 255 joined by dots");
        EXPECT_EQ(View().Settings()._szRixAddress, "127.0.0.1");
        EXPECT_FALSE(View().Settings()._bUseRix);
        EXPECT_EQ(Items(), before);
    }
    // A first start wrote only the folder and the setup library's name; the refusals wrote nothing more.
    EXPECT_EQ(RegString("Drive"), "C:\\");
    for (const char* name : {"Rix FTP", "Rix Port", "Rix User", "Rix Pass"})
        EXPECT_FALSE(RegString(name)) << name;
    EXPECT_FALSE(RegDword("Use Rix FTP"));
    EXPECT_TRUE(sink.Messages().empty());
    const std::string log = browsertest::ReadText(platform::ToLocalPath(GetLogFilePath("KorvoMirel", "Valdrin.log")));
    EXPECT_NE(log.find("Server IP \"rix-server-1\" is not an address"), std::string::npos) << log;
}

TEST_F(ValdrinServerTest, UnreachableServerOrRefusedLogInSaysWhy)
{
    Start();
    const uint16_t port = server->FtpPort();
    ChooseServer(port, "Korvo", "wrong");
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_TRUE(sink.Messages()[0].text.starts_with("Failed to Connect to FTP Server !!\n")) << sink.Messages()[0];
    EXPECT_EQ(sink.Messages()[0].caption, "");
    EXPECT_EQ(View().count(), 0);
    EXPECT_EQ(Title(), "[ C:\\ ] - Valdrin");

    server->Stop();
    ChooseServer(port);
    ASSERT_EQ(sink.Messages().size(), 2u);
    // Nothing listens any more: the box says so, not a log-in fault.
    EXPECT_EQ(sink.Messages()[1].text, "Failed to Connect to FTP Server !!\n127.0.0.1:" + std::to_string(port) +
                                           " refused the connection: no FTP server listens there");
}

// How a stand-in server ends a listing it has begun.
enum class ListingEnd { Refused, Reply426, DropControl, Stall };

// A server whose LIST sends the start of a listing, then ends it as asked; a stalled one holds its data connection
// until the client lets go.
class BrokenListingServer
{
public:
    static constexpr const char* kStart =
        "drwxr-xr-x 1 rix rix 0 Jan  1 00:00 CLIPS\r\n"
        "-rw-r--r-- 1 rix rix 4096 Jan  1 00:00 A.CLP\r\n"
        "-rw-r--r-- 1 rix rix 4096 Jan  1 00:0";

    explicit BrokenListingServer(ListingEnd end)
        : _server("220 ready\r\n", [end](const std::string& command, testsupport::ScriptedFtpServer& server) {
              return Answer(end, command, server);
          })
    {
    }
    uint16_t Port() const { return _server.Port(); }
    std::string Where() const { return "127.0.0.1:" + std::to_string(_server.Port()); }

private:
    static std::optional<std::string> Answer(ListingEnd end, const std::string& command,
                                             testsupport::ScriptedFtpServer& server)
    {
        if (command != "LIST")
            return std::nullopt;
        if (end == ListingEnd::Refused)
            return "550 Permission denied.\r\n";
        server.Reply("150 Here comes the directory listing.\r\n");
        platform::Socket data = server.SendData(kStart);
        switch (end) {
            case ListingEnd::Reply426:
                data.Close();
                return "426 Connection closed; transfer aborted.\r\n";
            case ListingEnd::DropControl:
                data.Close();
                server.DropConnection();
                return "";
            case ListingEnd::Refused:
                break;
            case ListingEnd::Stall: {
                // Until the client closes its end; the bound only ends a broken run.
                char byte = 0;
                if (data.WaitReadable(120000) == 1)
                    data.Recv(&byte, 1);
                return "";
            }
        }
        return std::nullopt;
    }

    testsupport::ScriptedFtpServer _server;
};

TEST_F(ValdrinServerTest, AListingThatBreaksOffOrStallsSaysWhatFailedAndListsNothingOfIt)
{
    struct Case {
        ListingEnd end;
        const char* why;  // after the server's address and port
    };
    const Case cases[] = {
        {ListingEnd::Refused, " did not list \\: 550 Permission denied."},
        {ListingEnd::Reply426, " broke off: the server ended it with reply 426"},
        {ListingEnd::DropControl, " broke off: the server closed the connection"},
        {ListingEnd::Stall, " stalled: no data for 2 s"},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        BrokenListingServer broken(c.end);
        const size_t before = sink.Messages().size();
        ChooseServer(broken.Port());
        ASSERT_EQ(sink.Messages().size(), before + 1);
        const std::string why =
            c.end == ListingEnd::Refused ? broken.Where() + c.why : "the listing of \\ from " + broken.Where() + c.why;
        EXPECT_EQ(sink.Messages().back(),
                  (Message{"Failed to list the FTP Server's folder !!\n" + why, "ERROR", MessageIcon::Error}));
        EXPECT_TRUE(Items().empty());
        EXPECT_EQ(Title(), "[ Rix-FTP: 127.0.0.1 ] - Valdrin");
    }
    // The window's log keeps the same words.
    const std::string log = browsertest::ReadText(platform::ToLocalPath(GetLogFilePath("KorvoMirel", "Valdrin.log")));
    EXPECT_NE(log.find("stalled: no data for 2 s"), std::string::npos) << log;
}

// While a server holds its listing the window keeps going: the listing's box shows what is listed, and its Cancel
// ends the listing at once, with nothing listed and no failure box.
TEST_F(ValdrinServerTest, AStalledListingLeavesTheWindowAliveAndItsCancelEndsIt)
{
    Start();
    ValdrinTimings timings;
    timings.nFtpControlMs = 30000;
    View().SetTimings(timings);
    BrokenListingServer broken(ListingEnd::Stall);
    std::string shown;
    QTimer::singleShot(0, [&] {
        CListingDlg* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(box = qobject_cast<CListingDlg*>(QApplication::activeModalWidget()), 60000);
        ASSERT_NE(box, nullptr);
        shown = box->Text().toStdString();
        QTest::keyClick(box, Qt::Key_Escape);
    });
    ChooseServer(broken.Port());
    EXPECT_EQ(shown, "Listing content of 127.0.0.1\\");
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(ValdrinServerTest, DoubleClickIngestsWithProgressAndSuccess)
{
    StartInClips();
    ambrel.Script("status run:10 run:55.9 complete\n");
    int progressSeen = -1;
    Ingest("110B_plain", [&](CProgressDlg& dialog) {
        QTRY_COMPARE_WITH_TIMEOUT(dialog.windowTitle(), QString("Transfer Running ..."), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.ProgressBar()->value() >= 10, 5000);
        progressSeen = dialog.ProgressBar()->value();
    });
    EXPECT_EQ(shownTitle, "Initializing Transfer ...");
    EXPECT_GE(progressSeen, 10);
    EXPECT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));
    const std::string job = GoldenJob();
    const auto journal = ambrel.Journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_TRUE(journal[0].starts_with("RequestTransferXML host=Mirel mxf=1")) << journal[0];
    EXPECT_EQ(browsertest::ReadText(fixedCopy), ingestjob::FixedCopyText(job));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(ValdrinServerTest, CancelEndsTheTransferAsTheServiceSays)
{
    StartInClips();
    ambrel.Script("status run:5\ncancel unavailable cancelled\n");
    Ingest("110B_plain", [](CProgressDlg& dialog) {
        QTRY_COMPARE_WITH_TIMEOUT(dialog.windowTitle(), QString("Transfer Running ..."), 5000);
        // Closing the box asks for the cancel too; the box stays until the transfer has ended.
        dialog.CancelButton()->click();
        dialog.reject();
        EXPECT_TRUE(dialog.isVisible());
    });
    EXPECT_EQ(sink.Messages(),
              (std::vector<Message>{{"Transfer CANCELED !", "Interrupted", MessageIcon::Exclamation}}));
    // Each press asks once at most: the two count once when they fall within one poll (the loop's own tests show
    // it), twice when a busy machine lets a poll come between them.
    const auto journal = ambrel.Journal();
    const auto cancels =
        std::count_if(journal.begin(), journal.end(), [](const std::string& l) { return l.starts_with("Cancel"); });
    EXPECT_GE(cancels, 1);
    EXPECT_LE(cancels, 2);
}

// A server that takes the connection and never sends its welcome holds the description: Escape while the box still
// initialises ends that wait at once, says the transfer was cancelled, and nothing else; nothing is sent.
TEST_F(ValdrinServerTest, EscapeWhileTheDescriptionWaitsForASilentServerEndsItAtOnce)
{
    StartInClips();
    testsupport::ScriptedFtpServer silent(
        "", [](const std::string&, testsupport::ScriptedFtpServer&) -> std::optional<std::string> { return {}; });
    ValdrinTimings timings;
    timings.nPollMs = 5;
    // The server's wait runs far past the cancel: only the cancel can end it soon.
    constexpr auto kWait = std::chrono::seconds(120);
    timings.nFtpControlMs = static_cast<uint32_t>(std::chrono::milliseconds(kWait).count());
    View().SetTimings(timings);
    View().Settings()._szRixPort = std::to_string(silent.Port());
    std::chrono::steady_clock::time_point escaped;
    Ingest("110B_plain", [&](CProgressDlg& dialog) {
        ASSERT_TRUE(testsupport::WaitUntil([&] { return silent.Connections() > 0; }));
        escaped = std::chrono::steady_clock::now();
        QTest::keyClick(&dialog, Qt::Key_Escape);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - escaped, kWait / 4) << "the description waited on for the server";
    EXPECT_EQ(shownTitle, "Initializing Transfer ...");
    EXPECT_EQ(sink.Messages(),
              (std::vector<Message>{{"Transfer CANCELED !\nThe cancel came before the request: nothing was sent.",
                                     "Interrupted", MessageIcon::Exclamation}}));
    for (const std::string& line : ambrel.Journal())
        EXPECT_FALSE(line.starts_with("RequestTransferXML")) << line;
    EXPECT_FALSE(fs::exists(fixedCopy));
}

// A full server refuses the session at its welcome or at the log-in, and closes: the transfer's box names the
// server and its own reply, as tessan and the playout do.
TEST_F(ValdrinServerTest, AFullServersRefusalIsNamedInTheTransfersBox)
{
    StartInClips();
    constexpr const char* kFull = "421 Too many connections";
    struct Case {
        const char* name;
        const char* welcome;
        const char* refusedAt;     // the command refused, nullptr: the welcome
        const char* beforeServer;  // the box's reason after "as Korvo: ", around the server's address
        const char* afterServer;
    };
    const Case cases[] = {
        {"at its welcome", "421 Too many connections\r\n", nullptr, "",
         " refused the session: \"421 Too many connections\""},
        {"to USER", "220 ready\r\n", "USER", "log-in refused by ", ": 421 Too many connections"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedFtpServer full(
            c.welcome,
            [&](const std::string& command, testsupport::ScriptedFtpServer& peer) -> std::optional<std::string> {
                if (!c.refusedAt || command.starts_with(c.refusedAt)) {
                    if (c.refusedAt)
                        peer.Reply(std::string(kFull) + "\r\n");
                    peer.DropConnection();
                    return std::string();
                }
                return std::nullopt;
            });
        View().Settings()._szRixPort = std::to_string(full.Port());
        const size_t before = sink.Messages().size();
        Ingest("110B_plain");
        const auto messages = sink.Messages();
        ASSERT_EQ(messages.size(), before + 1);
        const std::string where = "127.0.0.1:" + std::to_string(full.Port());
        EXPECT_EQ(messages.back(), (Message{"Failed to get File's information\nFAILED to connect to " + where +
                                                " as Korvo: " + c.beforeServer + where + c.afterServer,
                                            "Transfer Error", MessageIcon::Error}));
        for (const std::string& line : ambrel.Journal())
            EXPECT_FALSE(line.starts_with("RequestTransferXML")) << line;
    }
}

TEST_F(ValdrinServerTest, EveryClosingAndRequestErrorIsShown)
{
    StartInClips();
    struct Case {
        const char* script;
        Message message;
    };
    const Case cases[] = {
        {"status error\n", {"Transfer ERROR !", "ERROR", MessageIcon::Error}},
        {"status unavailable\n", {"ERROR getting Status !", "ERROR", MessageIcon::Error}},
        {"status 0x80000009\n", {"Transfer Error code -2147483639 [0x80000009]", "ERROR", MessageIcon::Error}},
        {"request 0 1\n", {"------ FAILED to Get HOST !!", "ERROR", MessageIcon::Error}},
        {"request 0 2\n", {"------ FAILED to Init API !!", "ERROR", MessageIcon::Error}},
        {"request 0 3\n", {"- FAILED to request Transfer", "ERROR", MessageIcon::Error}},
        {"request 0 4\n", {"FAILED To create Transaction !", "ERROR", MessageIcon::Error}},
        {"request 0 9\n", {"Request Error code 9 [0x0009]", "ERROR", MessageIcon::Error}},
        {"request 1 7\n", {"Error in Request Transfer ! - 7", "ERROR", MessageIcon::Error}},
    };
    size_t shown = 0;
    for (const Case& c : cases) {
        ambrel.Script(c.script);
        Ingest("110B_plain");
        const auto messages = sink.Messages();
        ASSERT_EQ(messages.size(), ++shown) << c.script;
        EXPECT_EQ(messages.back(), c.message) << c.script;
    }
    // A clip without its table cannot be described, and the box says why.
    server->Store().Delete("/CLIPS/110B_plain.XML");
    Ingest("110B_plain");
    EXPECT_EQ(
        sink.Messages().back(),
        (Message{"Failed to get File's information\nthe clip 110B_plain has no clip table to tell its length: "
                 "\"110B_plain.XML\" is not in /CLIPS/ (a clip cut short, as a failed playout leaves one, has none)",
                 "Transfer Error", MessageIcon::Error}));
}

TEST_F(ValdrinServerTest, DragOffersTheGoldenJobOrTheFtpUrl)
{
    StartInClips();
    const int row = Row("110B_plain");
    std::unique_ptr<QMimeData> data = View().DragData(row);
    ASSERT_TRUE(data);
    const std::string job = GoldenJob();
    EXPECT_EQ(data->data("text/plain").toStdString(), job);
    EXPECT_EQ(data->text().toStdString(), job);
    EXPECT_EQ(browsertest::ReadText(fixedCopy), ingestjob::FixedCopyText(job));

    // Drop job XML off: the clip's ftp URL, with the folder's backslashes kept.
    View().Settings()._bDropFtpXml = false;
    data = View().DragData(row);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text().toStdString(),
              "ftp://Korvo:wqt@127.0.0.1:" + std::to_string(server->FtpPort()) + "\\CLIPS\\110B_plain.CLP");

    // The drag start of the list runs the drag with that data; folders drag nothing.
    std::string dragged;
    View().SetDragRunner([&](std::unique_ptr<QMimeData> d) { dragged = d->text().toStdString(); });
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    const QPoint at = View().visualItemRect(View().item(row)).center();
    QTest::mousePress(View().viewport(), Qt::LeftButton, {}, at);
    for (const QPoint to : {at + QPoint(1, 1), at + QPoint(40, 40)}) {
        QMouseEvent move(QEvent::MouseMove, to, View().viewport()->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(View().viewport(), &move);
    }
    QTest::mouseRelease(View().viewport(), Qt::LeftButton, {}, at + QPoint(40, 40));
    EXPECT_TRUE(dragged.ends_with("110B_plain.CLP")) << dragged;
    DoubleClick("..");
    EXPECT_EQ(View().DragData(Row("CLIPS")), nullptr);
    EXPECT_TRUE(sink.Messages().empty());
}

TEST_F(ValdrinServerTest, DraggedClipWithoutTableDragsNothingAndSaysNothing)
{
    StartInClips();
    server->Store().Delete("/CLIPS/110B_plain.XML");
    EXPECT_EQ(View().DragData(Row("110B_plain")), nullptr);
    EXPECT_FALSE(fs::exists(fixedCopy));
}

}  // namespace
