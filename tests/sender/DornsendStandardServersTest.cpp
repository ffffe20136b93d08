// Playouts through the transfer service and libDornsend.so to the standard FTP servers a station meets: vsftpd,
// ProFTPD, Pure-FTPd and pyftpdlib, each as it ships and with one session per client. A complete playout leaves the
// clip as the video server simulator stores it from the same source, and the clip table the writer recorded; with
// one session per client the playout fails, its line naming the server's own refusal. A cancel at each stage ends the
// playout within 3 s, on a quiet machine and by Ctrl-C to tessan with every core busy; a full disk and a reset data
// connection fail it. A cancelled or failed playout counts no frame, and once the server has ended its sessions its
// folder holds exactly the files the closing line names, each with why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "platform/Paths.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/BusyCores.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/FtpCuttingProxy.h"
#include "tests/support/FtpHoldingRelay.h"
#include "tests/support/SmallFolder.h"
#include "tests/support/StandardFtpd.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace
{
using namespace sendertest;
using testsupport::FtpdKind;
using testsupport::StandardFtpd;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 150;  // IMX 50 with sound: two 8 MB blocks
constexpr uint64_t kBlock = CDorn_RixFtp_Writer::kBlockBytes;
constexpr uint64_t kEarly = 0x100000;
constexpr auto kCancelBound = std::chrono::seconds(3);
// Bound a broken run only.
constexpr auto kBrokenRun = std::chrono::seconds(120);
constexpr auto kSessionsEnd = std::chrono::seconds(30);

const std::string kFolder = "served";
const std::string kClip = "000110A_MAINID01_Match final             ";
// The texts of the closing line that the tests look for.
const std::string kNoAnswer = "the server does not answer";

const FtpdKind kServers[] = {FtpdKind::kVsftpd, FtpdKind::kProftpd, FtpdKind::kPureFtpd, FtpdKind::kPyftpdlib};

// The table the writer records as it sends it, where an installation has it.
fs::path TableRecord()
{
    return platform::ToLocalPath("C:\\KorvoLogs\\KorvoMirel\\MetadataUpdate.xml");
}

// A clip table without the fresh id each sending gives the clip.
std::string WithoutFreshId(std::string table)
{
    const std::string open = "<CLIPIDSOURCE>", close = "</CLIPIDSOURCE>";
    const size_t from = table.find(open);
    const size_t to = table.find(close);
    if (from != std::string::npos && to != std::string::npos && to > from)
        table.erase(from + open.size(), to - from - open.size());
    return table;
}

// The last lines of a text, for a failure's diagnosis.
std::string Tail(const std::string& text, size_t lines)
{
    size_t at = text.size();
    for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

// The files of the playout a closing line names as left on the server, each with the reason in its parentheses.
std::map<std::string, std::string> NamedLeft(const std::string& line)
{
    std::map<std::string, std::string> named;
    for (const char* extension : {".CLP", ".XML"}) {
        const std::string file = kClip + extension;
        const size_t at = line.find("/" + kFolder + "/" + file + " (");
        if (at == std::string::npos)
            continue;
        const size_t from = at + kFolder.size() + file.size() + 4;
        size_t to = from;
        for (int depth = 1; to < line.size(); ++to) {
            depth += line[to] == '(' ? 1 : line[to] == ')' ? -1 : 0;
            if (depth == 0)
                break;
        }
        named[file] = line.substr(from, to - from);
    }
    return named;
}

// How a playout ended, as tessan's closing line tells it: "tessan: playout complete|failed|cancelled: N of M frames,
// code C, plug-in: TEXT".
struct Outcome {
    bool complete = false;
    bool cancelled = false;
    int64_t frames = -1;
    std::string text;  // the plug-in's text
};

Outcome FromResult(const tessan::TransferResult& result)
{
    return {result.complete, result.cancelled, result.frames, result.pluginText};
}

// tessan run as the README runs a playout, its output in files of a folder. The destructor ends one still running.
class TessanPlayout
{
public:
    TessanPlayout(const fs::path& composition, const fs::path& media, const fs::path& folder)
        : _out(folder / "tessan.out")
    {
        std::vector<std::string> words = {KORVO_TESSAN_PROGRAM, "playout",  composition.string(),  "--media",
                                          media.string(),       "--plugin", KORVO_DORNSEND_LIBRARY};
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, _out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (folder / "tessan.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TessanPlayout()
    {
        if (_pid > 0 && !_status) {
            kill(_pid, SIGKILL);
            Reap(false);
        }
    }
    TessanPlayout(const TessanPlayout&) = delete;
    TessanPlayout& operator=(const TessanPlayout&) = delete;

    bool Started() const { return _pid > 0; }
    // The terminal's Ctrl-C.
    void CtrlC() const { kill(_pid, SIGINT); }
    // Whether the closing line is out by the deadline: the playout has ended then, whatever the program still does
    // on its way out.
    bool SaidBy(Clock::time_point deadline)
    {
        return testsupport::WaitUntil([&] { return Output().find('\n') != std::string::npos || Reap(true); },
                                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    // Waits for the program's end; its exit status, -1 for a signal's end or none by the bound.
    int ExitStatus(std::chrono::milliseconds bound)
    {
        testsupport::WaitUntil([&] { return Reap(true); }, bound);
        return _status && WIFEXITED(*_status) ? WEXITSTATUS(*_status) : -1;
    }
    std::string Output() const { return testsupport::ReadWholeFile(_out); }
    // The closing line read as it is written; frames stay -1 where it is not there.
    Outcome Closing() const
    {
        const std::string line = Output();
        Outcome outcome;
        const std::string start = "tessan: playout ";
        if (line.rfind(start, 0) != 0)
            return outcome;
        outcome.complete = line.compare(start.size(), 9, "complete:") == 0;
        outcome.cancelled = line.compare(start.size(), 10, "cancelled:") == 0;
        const size_t colon = line.find(": ", start.size());
        if (colon != std::string::npos)
            outcome.frames = std::atoll(line.c_str() + colon + 2);
        const std::string plugin = ", plug-in: ";
        const size_t text = line.find(plugin);
        if (text != std::string::npos)
            outcome.text = line.substr(text + plugin.size(), line.find('\n', text) - text - plugin.size());
        return outcome;
    }

private:
    bool Reap(bool now)
    {
        if (_status)
            return true;
        int status = 0;
        pid_t got;
        while ((got = waitpid(_pid, &status, now ? WNOHANG : 0)) < 0 && errno == EINTR) {
        }
        if (got == _pid)
            _status = status;
        return _status.has_value();
    }

    fs::path _out;
    pid_t _pid = -1;
    std::optional<int> _status;
};

class StandardServerKit : public ::testing::Test
{
protected:
    // The server of the row serving the test's folder, with the writable folder a small disk of its own where asked;
    // a machine that cannot run it skips the test. Started() tells whether the test goes on.
    void StartServer(FtpdKind kind, const testsupport::StandardFtpdOptions& options, const char* smallDisk = nullptr)
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("DornsendStandardServers_") + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        _dir = testsupport::FreshDir(name);
        if (smallDisk) {
            _small.emplace(Folder(), smallDisk);
            if (!_small->Mounted()) {
                if (testsupport::SmallFolder::MayBeMissing())
                    GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << _small->Error();
                FAIL() << "cannot mount a small tmpfs as root: " << _small->Error();
            }
        }
        _server = std::make_unique<StandardFtpd>(kind, _dir / "root", Folder(), options);
        if (!_server->IsRunning()) {
            if (_server->Unavailable())
                GTEST_SKIP() << _server->Failure();
            FAIL() << StandardFtpd::Name(kind) << " did not start: " << _server->Failure();
        }
        WriteMediaFolder(_dir / "media", "IMX", ImxFrames(50, true, kFrames), Plan(""), 1920);
    }
    bool Started() const { return _server && _server->IsRunning() && !IsSkipped() && !HasFailure(); }

    void TearDown() override
    {
        if (!HasFailure())
            return;
        if (_server)
            std::cout << "The server's log (its end):\n" << Tail(_server->Log(), 80) << "\n";
        std::cout << "Dornsend.log (its end):\n"
                  << Tail(testsupport::ReadWholeFile(platform::ToLocalPath("C:\\Dornsend.log")), 120) << "\n";
    }

    fs::path Folder() const { return _dir / "root" / kFolder; }
    // The server's folder for a playout through the port, the server's own or a relay's in front of it.
    std::string ServerFolder(uint16_t port) const
    {
        return _server->Login() + "@127.0.0.1:" + std::to_string(port) + "/" + kFolder;
    }

    static CompositionSpec Plan(const std::string& target)
    {
        CompositionSpec plan;
        plan.duration = kFrames;
        plan.tracks = {0, 1, 2, 3, 4};
        plan.targets = {{"TGT-Mode", "RixFtp"},          {"TGT-Address", target},           {"TGT-Name", "Match/final"},
                        {"TGT-LouthIdMain", "MAINID01"}, {"TGT-LouthIdBackup", "BACKID02"}, {"TGT-Serial", "12340"}};
        return plan;
    }

    // The composition of a playout of the media to a server's folder.
    std::string Composition(const std::string& serverFolder)
    {
        const std::string composition = (_dir / ("composition" + std::to_string(++_playouts) + ".xml")).string();
        WriteComposition(composition, Plan("ftp://" + serverFolder + "/110A"));
        return composition;
    }
    // A playout in this process, as the transfer service runs it.
    std::unique_ptr<tessan::CPlayoutTransfer> Playout(const std::string& serverFolder)
    {
        auto playout = std::make_unique<tessan::CPlayoutTransfer>(Composition(serverFolder), (_dir / "media").string());
        playout->SetPlugin(KORVO_DORNSEND_LIBRARY);
        return playout;
    }
    // The same through tessan itself.
    std::unique_ptr<TessanPlayout> ProgramPlayout(const std::string& serverFolder)
    {
        return std::make_unique<TessanPlayout>(Composition(serverFolder), _dir / "media", _dir);
    }

    // Every file of the served folder with its size.
    std::map<std::string, uintmax_t> Listing() const
    {
        std::map<std::string, uintmax_t> files;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(Folder(), error))
            files[entry.path().filename().string()] = entry.file_size(error);
        return files;
    }
    uintmax_t ClipBytes() const
    {
        std::error_code error;
        const uintmax_t size = fs::file_size(Folder() / (kClip + ".CLP"), error);
        return error ? 0 : size;
    }

    // A playout that did not complete: it counts no frame, its text is one line, and where it names files left on
    // the server it says so after its cause.
    static void ExpectNotComplete(const Outcome& outcome, bool cancelled)
    {
        EXPECT_FALSE(outcome.complete) << outcome.text;
        EXPECT_EQ(outcome.cancelled, cancelled) << outcome.text;
        EXPECT_EQ(outcome.frames, 0) << outcome.text;
        EXPECT_EQ(outcome.text.find_first_of("\r\n"), std::string::npos) << outcome.text;
        if (!NamedLeft(outcome.text).empty())
            EXPECT_NE(outcome.text.find(cancelled ? "cancelled, but left on the server: "
                                                  : "failed, but left on the server: "),
                      std::string::npos)
                << outcome.text;
    }

    // Once the server has ended its sessions, with what they were left to do, its folder holds exactly the files
    // the line names, each for its reason; a file named for a server that did not answer in time it may have carried
    // out since, as it went on.
    void ExpectHeldAsNamed(const std::string& line)
    {
        ASSERT_TRUE(_server->WaitNoSessions(kSessionsEnd)) << "the server's sessions did not end; the line: " << line;
        const std::map<std::string, std::string> named = NamedLeft(line);
        const std::map<std::string, uintmax_t> held = Listing();
        for (const auto& [file, size] : held)
            EXPECT_TRUE(named.count(file))
                << "the server holds " << file << " (" << size << " bytes), which the line does not name: " << line;
        for (const auto& [file, why] : named)
            if (why != kNoAnswer)
                EXPECT_TRUE(held.count(file))
                    << "the line names " << file << " (" << why << "), which the server does not hold: " << line;
    }

    std::optional<testsupport::SmallFolder> _small;  // unmounted once the server ended
    std::unique_ptr<StandardFtpd> _server;
    fs::path _dir;
    int _playouts = 0;
};

// A complete playout to a server as it ships, at a rate that makes it last several of the playout's polls.
struct CompletePlayout {
    FtpdKind kind;
    uint64_t rate;
    std::chrono::seconds atLeast;  // how long the rate makes it last at least
};

void PrintTo(const CompletePlayout& row, std::ostream* out)
{
    *out << StandardFtpd::Name(row.kind);
}

class DornsendStandardServersPlayoutThreads : public StandardServerKit,
                                              public ::testing::WithParamInterface<CompletePlayout>
{
};

TEST_P(DornsendStandardServersPlayoutThreads, ACompletePlayoutLeavesTheClipAndTableAsTheSimulatorStoresThem)
{
    const CompletePlayout& row = GetParam();
    StartServer(row.kind, {.rate = row.rate});
    if (!Started())
        return;
    fs::create_directories(TableRecord().parent_path());
    fs::remove(TableRecord());
    // Nothing held: the relay shows the sessions the playout opened.
    testsupport::FtpHoldingRelay relay(_server->Port());
    const auto start = Clock::now();
    const tessan::TransferResult result = Playout(ServerFolder(relay.Port()))->Run();
    const auto took = Clock::now() - start;
    ASSERT_TRUE(result.complete) << result.hostText << " / " << result.pluginText;
    EXPECT_EQ(result.frames, kFrames);
    EXPECT_GE(took, row.atLeast) << "the upload was not slowed as meant";
    // The clip's session and the second one, each logged in once: none broke on the way and was opened again.
    const std::vector<std::string> commands = relay.Commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& command) { return command.rfind("USER ", 0) == 0; }),
              2)
        << testing::PrintToString(commands);
    ASSERT_TRUE(_server->WaitNoSessions(kSessionsEnd)) << "the server's sessions did not end";
    const std::map<std::string, uintmax_t> files = Listing();
    ASSERT_EQ(files.size(), 2u) << testing::PrintToString(files);
    ASSERT_TRUE(files.count(kClip + ".CLP") && files.count(kClip + ".XML")) << testing::PrintToString(files);
    // The table as the writer recorded it while it sent it.
    const std::string table = testsupport::ReadWholeFile(Folder() / (kClip + ".XML"));
    EXPECT_EQ(table, testsupport::ReadWholeFile(TableRecord()));

    // The same source played out to the video server simulator: the clip's bytes are the same, and so is the table
    // but for the id each sending gives the clip.
    rixsim::CRixSimServer simulator;
    simulator.Store().AddDirectory("/clips");
    ASSERT_TRUE(simulator.Start());
    const tessan::TransferResult reference =
        Playout("127.0.0.1:" + std::to_string(simulator.FtpPort()) + "/clips")->Run();
    ASSERT_TRUE(reference.complete) << reference.pluginText;
    const auto stored = simulator.Store().FileData("/clips/" + kClip + ".CLP");
    const std::string clip = testsupport::ReadWholeFile(Folder() / (kClip + ".CLP"));
    ASSERT_EQ(clip.size(), stored.size());
    EXPECT_TRUE(clip == std::string(stored.begin(), stored.end())) << "the clips' bytes differ";
    const auto storedTable = simulator.Store().FileData("/clips/" + kClip + ".XML");
    EXPECT_EQ(WithoutFreshId(table), WithoutFreshId(std::string(storedTable.begin(), storedTable.end())));
}

// vsftpd slowed so that the three blocks take over 30 s, the data-write bound: a slow link is slow, not lost.
// clang-format off
const CompletePlayout kCompletePlayouts[] = {
    {FtpdKind::kVsftpd, 500000, std::chrono::seconds(30)},
    {FtpdKind::kProftpd, 3000000, std::chrono::seconds(5)},
    {FtpdKind::kPureFtpd, 3000000, std::chrono::seconds(5)},
    // pyftpdlib counts its rate per second of what it read, after the connections' buffers took theirs.
    {FtpdKind::kPyftpdlib, 3000000, std::chrono::seconds(3)},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(AsShipped, DornsendStandardServersPlayoutThreads, ::testing::ValuesIn(kCompletePlayouts),
                         [](const auto& info) { return std::string(StandardFtpd::Name(info.param.kind)); });

// A server that allows one session per client, and what it says to the second one.
struct OneSession {
    FtpdKind kind;
    const char* refusal;
};

void PrintTo(const OneSession& row, std::ostream* out)
{
    *out << StandardFtpd::Name(row.kind);
}

class DornsendStandardServersOneSessionThreads : public StandardServerKit,
                                                 public ::testing::WithParamInterface<OneSession>
{
};

// Through tessan itself: its closing line counts no frame and names the refusal, and the server holds nothing.
TEST_P(DornsendStandardServersOneSessionThreads, ThePlayoutFailsNamingTheServersRefusalAndLeavesNothing)
{
    const OneSession& row = GetParam();
    StartServer(row.kind, {.sessionsPerClient = 1});
    if (!Started())
        return;
    auto tessan = ProgramPlayout(ServerFolder(_server->Port()));
    ASSERT_TRUE(tessan->Started());
    EXPECT_EQ(tessan->ExitStatus(kBrokenRun), 1) << tessan->Output();
    const std::string output = tessan->Output();
    EXPECT_EQ(output.rfind("tessan: playout failed: 0 of " + std::to_string(kFrames) + " frames, code 5, plug-in: ", 0),
              0u)
        << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << "not one line: " << output;
    const Outcome outcome = tessan->Closing();
    ExpectNotComplete(outcome, false);
    EXPECT_NE(outcome.text.find("main server lost: "), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find(row.refusal), std::string::npos) << outcome.text;
    EXPECT_TRUE(NamedLeft(outcome.text).empty()) << outcome.text;
    ExpectHeldAsNamed(outcome.text);
}

// clang-format off
const OneSession kOneSessions[] = {
    {FtpdKind::kVsftpd, "421 There are too many connections from your internet address."},
    // ProFTPD greets the second session and refuses its log-in.
    {FtpdKind::kProftpd, "530 Sorry, the maximum number of clients (1) from your host are already connected."},
    {FtpdKind::kPureFtpd, "421 Too many connections (1) from this IP"},
    {FtpdKind::kPyftpdlib, "421 Too many connections from the same IP address."},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(OnePerClient, DornsendStandardServersOneSessionThreads, ::testing::ValuesIn(kOneSessions),
                         [](const auto& info) { return std::string(StandardFtpd::Name(info.param.kind)); });

// A stage of the playout where the cancel comes: the server's reply the relay holds, or the clip's bytes the server
// holds.
struct CancelStage {
    const char* name;
    uint64_t rate;       // the server's transfer rate; 0: as fast as it takes
    const char* verb;    // whose reply the relay holds; null: none
    const char* suffix;  // the end of its argument
    const char* code;    // the reply held
    uint64_t clipBytes;  // the cancel comes once the server holds so much of the clip
};

// clang-format off
const CancelStage kCancelStages[] = {
    // The server's go-ahead to the clip's STOR (150, or pyftpdlib's 125) is held: the clip is made, no byte of it
    // sent.
    {"ClipStorUnanswered", 0, "STOR", ".CLP", "1", 0},
    // Early in the first block, and half-way through the clip.
    {"EarlyInTheClip", 1000000, nullptr, "", "", kEarly},
    {"MidClip", 4000000, nullptr, "", "", kBlock + kBlock / 2},
    // The table's upload, open on its own session, and its end unconfirmed.
    {"TableUploadOpen", 0, "STOR", ".XML", "1", 0},
    {"TableEnd", 0, "STOR", ".XML", "226", 0},
    // Every block written, the clip's end unconfirmed.
    {"ClipEnd", 0, "STOR", ".CLP", "226", 0},
};
// clang-format on

// A cancel at a stage on a server: in this process on a quiet machine, or by Ctrl-C to tessan with every core busy.
// With one session per client no stage is reached: the playout fails as it opens.
struct CancelRow {
    FtpdKind kind;
    bool asyncAbor;  // vsftpd reading ABOR during a transfer
    const CancelStage* stage;
    bool busyCtrlC;
};

std::string RowName(const CancelRow& row)
{
    return std::string(StandardFtpd::Name(row.kind)) + (row.asyncAbor ? "AsyncAbor_" : "_") + row.stage->name +
           (row.busyCtrlC ? "_CtrlCBusyCores" : "");
}

void PrintTo(const CancelRow& row, std::ostream* out)
{
    *out << RowName(row);
}

std::vector<CancelRow> CancelRows()
{
    std::vector<CancelRow> rows;
    for (const FtpdKind kind : kServers)
        for (const CancelStage& stage : kCancelStages)
            for (const bool busyCtrlC : {false, true})
                rows.push_back({kind, false, &stage, busyCtrlC});
    // vsftpd reading ABOR during a transfer, where the abort meets an upload.
    for (const CancelStage& stage : kCancelStages)
        if (stage.name == std::string("EarlyInTheClip") || stage.name == std::string("TableUploadOpen"))
            rows.push_back({FtpdKind::kVsftpd, true, &stage, false});
    return rows;
}

class DornsendStandardServersCancelThreads : public StandardServerKit, public ::testing::WithParamInterface<CancelRow>
{
};

TEST_P(DornsendStandardServersCancelThreads, TheCancelEndsWithinSecondsAndTheServerHoldsWhatTheLineNames)
{
    const CancelRow& row = GetParam();
    const CancelStage& stage = *row.stage;
    StartServer(row.kind, {.rate = stage.rate, .asyncAbor = row.asyncAbor});
    if (!Started())
        return;
    testsupport::FtpHoldingRelay relay(_server->Port());
    if (stage.verb)
        relay.HoldReply(stage.verb, stage.suffix, stage.code);
    std::optional<testsupport::BusyCores> busy;
    std::unique_ptr<tessan::CPlayoutTransfer> playout;
    std::future<tessan::TransferResult> run;
    std::unique_ptr<TessanPlayout> tessan;
    if (row.busyCtrlC) {
        busy.emplace();
        tessan = ProgramPlayout(ServerFolder(relay.Port()));
        ASSERT_TRUE(tessan->Started());
    } else {
        playout = Playout(ServerFolder(relay.Port()));
        run = std::async(std::launch::async, [&playout] { return playout->Run(); });
    }
    const auto endedBy = [&](Clock::time_point deadline) {
        return tessan ? tessan->SaidBy(deadline) : run.wait_until(deadline) == std::future_status::ready;
    };

    const bool reached =
        stage.verb ? relay.WaitHeld(kBrokenRun)
                   : testsupport::WaitUntil([&] { return ClipBytes() >= stage.clipBytes || endedBy(Clock::now()); },
                                            kBrokenRun) &&
                         !endedBy(Clock::now());
    const auto cancelled = Clock::now();
    tessan ? tessan->CtrlC() : playout->Cancel();
    const bool ended = endedBy(cancelled + kCancelBound);
    relay.Release();
    Outcome outcome;
    if (tessan) {
        EXPECT_EQ(tessan->ExitStatus(kBrokenRun), 1) << tessan->Output();
        outcome = tessan->Closing();
    } else {
        outcome = FromResult(run.get());
    }
    ASSERT_TRUE(reached) << "the stage was not reached: " << outcome.text;
    EXPECT_TRUE(ended) << "the playout did not end within 3 s of the cancel: " << outcome.text;
    ExpectNotComplete(outcome, true);
    ExpectHeldAsNamed(outcome.text);
}

INSTANTIATE_TEST_SUITE_P(AsShipped, DornsendStandardServersCancelThreads, ::testing::ValuesIn(CancelRows()),
                         [](const auto& info) { return RowName(info.param); });

// A fault the server meets during the clip: its disk full (a small disk of its own under the writable folder,
// full early in the first block), or the data connection reset early in the clip: either while the station still
// writes the clip.
struct ServerFault {
    FtpdKind kind;
    bool fullDisk;      // else the data connection is reset
    const char* words;  // what the line says of it: the server's own refusal, or the connection that broke
};

std::string FaultName(const ServerFault& row)
{
    return std::string(StandardFtpd::Name(row.kind)) + (row.fullDisk ? "_FullDisk" : "_DataReset");
}

void PrintTo(const ServerFault& row, std::ostream* out)
{
    *out << FaultName(row);
}

class DornsendStandardServersFaultThreads : public StandardServerKit, public ::testing::WithParamInterface<ServerFault>
{
};

TEST_P(DornsendStandardServersFaultThreads, ThePlayoutFailsNamingTheFaultAndTheServerHoldsWhatTheLineNames)
{
    const ServerFault& row = GetParam();
    StartServer(row.kind, {}, row.fullDisk ? "size=4m" : nullptr);
    if (!Started())
        return;
    testsupport::FtpCuttingProxy proxy("127.0.0.1", _server->Port());
    if (!row.fullDisk)
        proxy.CutDataAtTotal(kEarly);
    const tessan::TransferResult result = Playout(ServerFolder(row.fullDisk ? _server->Port() : proxy.Port()))->Run();
    const Outcome outcome = FromResult(result);
    ExpectNotComplete(outcome, false);
    EXPECT_NE(outcome.text.find("main server lost: "), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find(row.words), std::string::npos) << outcome.text;
    if (!row.fullDisk)
        EXPECT_EQ(proxy.Cuts(), 1);
    ExpectHeldAsNamed(outcome.text);
}

// clang-format off
const ServerFault kServerFaults[] = {
    {FtpdKind::kVsftpd, true, "\"451 Failure writing to local file.\""},
    // ProFTPD names the write's error as its system gives it: no space left, or an input/output error.
    {FtpdKind::kProftpd, true, " Transfer aborted. "},
    // A reply of several lines, the last one its timing where it refuses the clip.
    {FtpdKind::kPureFtpd, true, "\"451-Error during write to file / 451"},
    {FtpdKind::kPyftpdlib, true, "\"426 None; transfer aborted.\""},
    {FtpdKind::kVsftpd, false, " broke (connection reset)"},
    {FtpdKind::kProftpd, false, " broke (connection reset)"},
    {FtpdKind::kPureFtpd, false, " broke (connection reset)"},
    {FtpdKind::kPyftpdlib, false, " broke (connection reset)"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(AsShipped, DornsendStandardServersFaultThreads, ::testing::ValuesIn(kServerFaults),
                         [](const auto& info) { return FaultName(info.param); });

}  // namespace
