// Playouts through the transfer service and libDornsend.so to vsftpd, a standard FTP server that reads no command
// while a transfer runs: as it ships, with one session per client address, and reading ABOR during a transfer. A
// complete playout slowed to last over half a minute leaves the clip as the video server simulator stores it from
// the same source, and the clip table the writer recorded; with one session per client it completes so, or fails
// naming the server's refusal. A cancel at each stage ends the playout within 3 s, and once the server has gone on,
// its folder holds exactly the files the closing line names.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "platform/Paths.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/FtpHoldingRelay.h"
#include "tests/support/VsftpdServer.h"
#include "tests/support/WaitUntil.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFrames = 150;  // IMX 50 with sound: two full 8 MB blocks and a partial one
constexpr uint64_t kBlock = CDorn_RixFtp_Writer::kBlockBytes;
// Slow enough that the three blocks take over 30 s.
constexpr uint64_t kSlowRate = 500000;
constexpr auto kLongUpload = std::chrono::seconds(30);
constexpr auto kCancelBound = std::chrono::seconds(3);
// Bound a broken run only.
constexpr auto kBrokenRun = std::chrono::seconds(120);
constexpr auto kServerGoesOn = std::chrono::seconds(30);

const std::string kClip = "000110A_MAINID01_Match final             ";
// The texts of the closing line and of the server that the tests look for.
const std::string kLeftOnTheServer = "cancelled, but left on the server: ";
const std::string kNoAnswer = "the server does not answer";
const std::string kTooManySessions = "421 There are too many connections from your internet address";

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

// The server's set-ups a station meets.
struct ServerSetup {
    const char* name;
    int maxPerIp;
    bool asyncAbor;
};
constexpr ServerSetup kAsShips{"AsShips", 0, false};
constexpr ServerSetup kOnePerClient{"OnePerClient", 1, false};
constexpr ServerSetup kAsyncAbor{"AsyncAbor", 0, true};

// The files of the playout a closing line names as left on the server, each with its reason.
std::map<std::string, std::string> NamedLeft(const std::string& line)
{
    std::map<std::string, std::string> named;
    for (const char* extension : {".CLP", ".XML"}) {
        const std::string file = kClip + extension;
        const size_t at = line.find(file + " (");
        if (at == std::string::npos)
            continue;
        const size_t from = at + file.size() + 2;
        named[file] = line.substr(from, line.find(')', from) - from);
    }
    return named;
}

class VsftpdKit : public ::testing::Test
{
protected:
    void StartServer(const ServerSetup& setup, uint64_t rate)
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("DornsendVsftpd_") + info->name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        _dir = testsupport::FreshDir(name);
        testsupport::VsftpdOptions options;
        options.maxPerIp = setup.maxPerIp;
        options.asyncAbor = setup.asyncAbor;
        options.maxRate = rate;
        options.logProtocol = true;
        _server = std::make_unique<testsupport::VsftpdServer>(_dir / "root", Folder(), options);
        ASSERT_TRUE(_server->IsRunning()) << _server->Failure();
        WriteMediaFolder(_dir / "media", "IMX", ImxFrames(50, true, kFrames), Plan(""), 1920);
    }

    void TearDown() override
    {
        if (HasFailure() && _server)
            std::cout << "vsftpd's log:\n" << _server->Log() << "\n";
    }

    fs::path Folder() const { return _dir / "root" / "served"; }

    static CompositionSpec Plan(const std::string& target)
    {
        CompositionSpec plan;
        plan.duration = kFrames;
        plan.tracks = {0, 1, 2, 3, 4};
        plan.targets = {{"TGT-Mode", "RixFtp"},          {"TGT-Address", target},           {"TGT-Name", "Match/final"},
                        {"TGT-LouthIdMain", "MAINID01"}, {"TGT-LouthIdBackup", "BACKID02"}, {"TGT-Serial", "12340"}};
        return plan;
    }

    // A playout of the media to a server's folder, "anonymous:korvo@127.0.0.1:port/served" or so.
    std::unique_ptr<tessan::CPlayoutTransfer> Playout(const std::string& serverFolder)
    {
        const std::string composition = (_dir / ("composition" + std::to_string(++_playouts) + ".xml")).string();
        WriteComposition(composition, Plan("ftp://" + serverFolder + "/110A"));
        auto playout = std::make_unique<tessan::CPlayoutTransfer>(composition, (_dir / "media").string());
        playout->SetPlugin(KORVO_DORNSEND_LIBRARY);
        return playout;
    }
    static std::string VsftpdFolder(uint16_t port)
    {
        return "anonymous:korvo@127.0.0.1:" + std::to_string(port) + "/served";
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

    // What the line names is what the server holds once it has carried out what it was left: a file named for a
    // server that did not answer in time goes once it does; each file named for another reason stays, and no other.
    void ExpectNamedIsLeft(const std::string& line)
    {
        std::map<std::string, std::string> kept;
        for (const auto& [file, reason] : NamedLeft(line))
            if (reason != kNoAnswer)
                kept[file] = reason;
        const auto asNamed = [&] {
            const auto left = Listing();
            if (left.size() != kept.size())
                return false;
            for (const auto& [file, size] : left)
                if (!kept.count(file))
                    return false;
            return true;
        };
        EXPECT_TRUE(testsupport::WaitUntil(asNamed, kServerGoesOn))
            << "the server holds " << testing::PrintToString(Listing()) << "; the line: " << line;
    }

    fs::path _dir;
    std::unique_ptr<testsupport::VsftpdServer> _server;
    int _playouts = 0;
};

void PrintTo(const ServerSetup& setup, std::ostream* out)
{
    *out << setup.name;
}

class DornsendVsftpdPlayoutThreads : public VsftpdKit, public ::testing::WithParamInterface<ServerSetup>
{
};

TEST_P(DornsendVsftpdPlayoutThreads, ACompletePlayoutOfHalfAMinuteLeavesTheClipAndItsTable)
{
    StartServer(GetParam(), kSlowRate);
    fs::create_directories(TableRecord().parent_path());
    fs::remove(TableRecord());
    const auto start = Clock::now();
    const tessan::TransferResult result = Playout(VsftpdFolder(_server->Port()))->Run();
    const auto took = Clock::now() - start;
    if (GetParam().maxPerIp == 1 && !result.complete) {
        // The table's session is refused: the playout says so, and leaves only what it names.
        EXPECT_NE(result.pluginText.find(kTooManySessions), std::string::npos) << result.pluginText;
        ExpectNamedIsLeft(result.pluginText);
        return;
    }
    ASSERT_TRUE(result.complete) << result.hostText << " / " << result.pluginText;
    EXPECT_GE(took, kLongUpload) << "the upload was not slowed as meant";
    const std::map<std::string, uintmax_t> files = Listing();
    ASSERT_EQ(files.size(), 2u) << testing::PrintToString(files);
    ASSERT_TRUE(files.count(kClip + ".CLP") && files.count(kClip + ".XML")) << testing::PrintToString(files);
    const std::string table = testsupport::ReadWholeFile(Folder() / (kClip + ".XML"));
    EXPECT_EQ(WithoutFreshId(table), WithoutFreshId(testsupport::ReadWholeFile(TableRecord())));

    // The same source played out to the video server simulator: the clip's bytes are the same.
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
}

INSTANTIATE_TEST_SUITE_P(Setups, DornsendVsftpdPlayoutThreads, ::testing::Values(kAsShips, kOnePerClient),
                         [](const auto& info) { return std::string(info.param.name); });

// A stage of the playout where the cancel comes: the server's reply the relay holds, or the clip's bytes the server
// holds.
struct CancelStage {
    const char* name;
    ServerSetup setup;
    uint64_t rate;       // the server's transfer rate
    const char* verb;    // whose reply the relay holds; null: none
    const char* suffix;  // the end of its argument
    const char* code;    // the reply held
    uint64_t clipBytes;  // the cancel comes once the server holds so much of the clip
};

void PrintTo(const CancelStage& stage, std::ostream* out)
{
    *out << stage.name;
}

constexpr uint64_t kFast = 4000000;
constexpr uint64_t kEarly = 0x100000;
constexpr uint64_t kMid = kBlock + kBlock / 2;

// clang-format off
const CancelStage kCancelStages[] = {
    // The server's go-ahead to the clip's STOR is held: the clip is made, no byte of it sent.
    {"ClipStorWait", kAsShips, kFast, "STOR", ".CLP", "150", 0},
    {"ClipStorWaitOnePerClient", kOnePerClient, kFast, "STOR", ".CLP", "150", 0},
    // Early in the first block, and half-way through the clip.
    {"EarlyInTheClip", kAsShips, 1000000, nullptr, "", "", kEarly},
    {"EarlyInTheClipOnePerClient", kOnePerClient, 1000000, nullptr, "", "", kEarly},
    {"EarlyInTheClipAsyncAbor", kAsyncAbor, 1000000, nullptr, "", "", kEarly},
    {"MidClip", kAsShips, kFast, nullptr, "", "", kMid},
    {"MidClipOnePerClient", kOnePerClient, kFast, nullptr, "", "", kMid},
    // The table's upload, open on its own session, and its end unconfirmed.
    {"TableUploadOpen", kAsShips, kFast, "STOR", ".XML", "150", 0},
    {"TableUploadOpenAsyncAbor", kAsyncAbor, kFast, "STOR", ".XML", "150", 0},
    {"TableUploadEnd", kAsShips, kFast, "STOR", ".XML", "226", 0},
    // Every block written, the clip's end unconfirmed.
    {"ClipEnd", kAsShips, kFast, "STOR", ".CLP", "226", 0},
};
// clang-format on

class DornsendVsftpdCancelThreads : public VsftpdKit, public ::testing::WithParamInterface<CancelStage>
{
};

TEST_P(DornsendVsftpdCancelThreads, TheCancelEndsWithinSecondsAndTheLineNamesWhatIsLeft)
{
    const CancelStage& stage = GetParam();
    StartServer(stage.setup, stage.rate);
    testsupport::FtpHoldingRelay relay(_server->Port());
    if (stage.verb)
        relay.HoldReply(stage.verb, stage.suffix, stage.code);
    auto playout = Playout(VsftpdFolder(relay.Port()));
    auto run = std::async(std::launch::async, [&playout] { return playout->Run(); });
    const auto ran = [&run] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };

    const bool reached =
        stage.verb
            ? relay.WaitHeld(kBrokenRun)
            : testsupport::WaitUntil([&] { return ClipBytes() >= stage.clipBytes || ran(); }, kBrokenRun) && !ran();
    const auto cancelled = Clock::now();
    playout->Cancel();
    const bool ended = run.wait_until(cancelled + kCancelBound) == std::future_status::ready;
    relay.Release();
    const tessan::TransferResult result = run.get();
    ASSERT_TRUE(reached) << "the stage was not reached: " << result.pluginText;
    EXPECT_TRUE(ended) << "the playout did not end within 3 s of the cancel: " << result.pluginText;
    EXPECT_TRUE(result.cancelled) << result.pluginText;
    EXPECT_FALSE(result.complete);
    if (!NamedLeft(result.pluginText).empty())
        EXPECT_EQ(result.pluginText.rfind(kLeftOnTheServer, 0), 0u) << result.pluginText;
    ExpectNamedIsLeft(result.pluginText);
}

INSTANTIATE_TEST_SUITE_P(Stages, DornsendVsftpdCancelThreads, ::testing::ValuesIn(kCancelStages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
