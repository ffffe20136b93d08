// Two stations playing out the same clip (target, clip id and name) to one video server, or to a main and a
// backup, through the transfer service and libDornsend.so, with the order of their commands at the servers set
// by the test: each station reaches the servers through relays of its own, and one station's reply is held there
// while the other plays out. Whichever of the orders in which one station's upload holds the clip's name when the
// other asks for it, the station whose upload the servers confirm keeps its clip and its table as it wrote them,
// and the other stores nothing, deletes nothing and names the busy clip. Whichever order a failed or cancelled
// station's clean-up meets the other's playout in, it deletes only what is still its own: only while its upload
// holds the clip's name, the clip in the same write as the upload's ABOR; once the server ended its upload, nothing,
// naming its files as ones it cannot tell are still its own. The confirmed clip is ingested back as a user takes it,
// through the browser's job and the transfer service, and equals the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CIngestJob.h"
#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "outside/tessan/MediaFolder.h"
#include "outside/tessan/WavFile.h"
#include "platform/Paths.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "serverblock/CBavdBlockData.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/FtpHoldingRelay.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;

// The two stations play out different lengths of the same source, so that their clips differ.
constexpr int kFramesA = 40;
constexpr int kFramesB = 30;
constexpr int kFramesC = 20;
constexpr int kSoundTracks = 4;
constexpr uint32_t kSamplesPerFrame = 1920;
// Bounds a broken run only.
constexpr auto kBrokenRun = std::chrono::seconds(60);

std::string TableRecord()
{
    return platform::ToLocalPath("C:\\KorvoLogs\\KorvoMirel\\MetadataUpdate.xml");
}

// Two stations' servers, each reached by each station through a relay of its own.
class TwoStationsKit : public ::testing::Test
{
protected:
    void StartServers(bool two, const char* folder, const std::string& name)
    {
        _folder = folder;
        _count = two ? 2 : 1;
        for (int n = 0; n < _count; ++n) {
            _servers[n] = std::make_unique<rixsim::CRixSimServer>();
            if (_folder != "/")
                _servers[n]->Store().AddDirectory(_folder);
            ASSERT_TRUE(_servers[n]->Start());
            for (auto& relays : _relays)
                relays[n] = std::make_unique<testsupport::FtpHoldingRelay>(_servers[n]->FtpPort());
        }
        _dir = testsupport::FreshDir("DornsendTwoStations_" + name);
        // Where the writer records each clip table it sends, as an installation has it.
        fs::create_directories(platform::ToLocalPath("C:\\KorvoLogs\\KorvoMirel"));
        fs::remove(TableRecord());
    }

    std::string Folder() const { return _folder == "/" ? _folder : _folder + "/"; }
    std::string ClipName(int n) const
    {
        return std::string("000110A_") + (n == 0 ? "MAINID01" : "BACKID02") + "_Match final             ";
    }
    std::string ClipPath(int n, const char* extension) const { return Folder() + ClipName(n) + extension; }

    std::unique_ptr<tessan::CPlayoutTransfer> Station(int station, int frames)
    {
        std::string hosts;
        for (int n = 0; n < _count; ++n)
            hosts += (n ? "+" : "") + std::string("127.0.0.1:") + std::to_string(_relays[station][n]->Port());
        CompositionSpec plan;
        plan.duration = frames;
        plan.tracks = {0};
        for (int t = 1; t <= kSoundTracks; ++t)
            plan.tracks.push_back(t);
        plan.targets = {{"TGT-Mode", "RixFtp"},
                        {"TGT-Address", "ftp://" + hosts + Folder() + "110A"},
                        {"TGT-Name", "Match/final"},
                        {"TGT-LouthIdMain", "MAINID01"},
                        {"TGT-LouthIdBackup", "BACKID02"},
                        {"TGT-Serial", "12340"}};
        const fs::path folder = _dir / std::string(1, static_cast<char>('A' + station));
        WriteMediaFolder(folder / "media", "IMX", ImxFrames(50, true, frames), plan, kSamplesPerFrame);
        const std::string composition = (folder / "composition.xml").string();
        WriteComposition(composition, plan);
        auto playout = std::make_unique<tessan::CPlayoutTransfer>(composition, (folder / "media").string());
        playout->SetPlugin(KORVO_DORNSEND_LIBRARY);
        return playout;
    }

    // The server's clip holds the source's first frames pictures, in its blocks, and no more; its table is the
    // one the station's writer recorded as it sent it last (each server's names its own Louth id), or else tells
    // the same length.
    void ExpectClipAndTable(int n, int frames, bool lastTableSent) const
    {
        const auto data = _servers[n]->Store().FileData(ClipPath(n, ".CLP"));
        ASSERT_GT(data.size(), 0u);
        ExpectClipPictures(data, ImxFrames(50, true, frames));
        const auto stored = _servers[n]->Store().FileData(ClipPath(n, ".XML"));
        const std::string storedTable(stored.begin(), stored.end());
        if (lastTableSent) {
            std::ifstream record(TableRecord(), std::ios::binary);
            const std::string table((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
            EXPECT_EQ(storedTable, table);
        }
        EXPECT_NE(storedTable.find("<SHORTOUT>" + std::to_string(1800000 + 2 * frames) + "</SHORTOUT>"),
                  std::string::npos)
            << storedTable;
        EXPECT_EQ(_servers[n]->Store().List(Folder()).size(), 2u)
            << testing::PrintToString(_servers[n]->Store().List(Folder()));
    }

    // The main server's clip taken back as a user takes it: the browser's job for it, run by the transfer service;
    // its pictures (decoded by ffmpeg) and every sample equal to the source's.
    void ExpectIngested(int frames)
    {
        const std::string job = browsertest::ServerClipJob(_sink, _dir / "ingestdrag.xml", Folder(),
                                                           _servers[0]->FtpPort(), ClipName(0), true);
        ASSERT_FALSE(job.empty());
        tessan::CIngestJob parsed;
        ASSERT_TRUE(parsed.Parse(job)) << parsed.Error() << "\n" << job;
        const fs::path out = _dir / "ingested";
        tessan::CIngestTransfer ingest(std::move(parsed), out.string());
        ingest.SetPlugin(KORVO_RECALO_LIBRARY);
        const tessan::TransferResult ingested = ingest.Run();
        ASSERT_TRUE(ingested.complete) << ingested.hostText << " / " << ingested.pluginText;
        EXPECT_EQ(ingested.frames, frames);

        std::string source;
        for (const std::string& frame : ImxFrames(50, true, frames))
            source += frame;
        testsupport::WriteWholeFile(_dir / "source.m2v", source);
        const auto expected = FrameMd5(_dir / "source.m2v", "mpegvideo");
        ASSERT_EQ(expected.size(), static_cast<size_t>(frames));
        EXPECT_EQ(FrameMd5(out / ("video" + tessan::PictureExtension("IMX")), "mpegvideo"), expected);
        const uint32_t samples = static_cast<uint32_t>(frames) * kSamplesPerFrame;
        for (int t = 1; t <= kSoundTracks; ++t) {
            SCOPED_TRACE("track " + std::to_string(t));
            tessan::CWavReader wav;
            ASSERT_TRUE(wav.Load((out / tessan::AudioName(t)).string())) << wav.Error();
            ASSERT_EQ(wav.Bits(), 24);
            ASSERT_EQ(wav.Samples(), samples);
            Bytes got;
            ASSERT_TRUE(wav.Take(0, samples, got));
            EXPECT_TRUE(got == RampBytes(0, samples, t - 1, 24));
        }
    }

    // What a station asked a server, in order.
    std::vector<std::string> Commands(int station, int n) const { return _relays[station][n]->Commands(); }

    std::string _folder;
    int _count = 1;
    std::unique_ptr<rixsim::CRixSimServer> _servers[2];
    std::unique_ptr<testsupport::FtpHoldingRelay> _relays[3][2];  // [station][server]
    fs::path _dir;
    browsertest::CapturingSink _sink;
};

struct StationOrder {
    const char* name;
    bool two;            // a main and a backup, else one server
    const char* folder;  // the target folder on the servers
    const char* verb;    // station A's command whose reply is held while B plays out
    const char* suffix;  // the end of its argument
    const char* code;    // the reply held
};

void PrintTo(const StationOrder& order, std::ostream* out)
{
    *out << order.name;
}

class DornsendTwoStationsThreads : public TwoStationsKit, public ::testing::WithParamInterface<StationOrder>
{
protected:
    void SetUp() override { StartServers(GetParam().two, GetParam().folder, GetParam().name); }
};

TEST_P(DornsendTwoStationsThreads, TheConfirmedStationKeepsItsClipAndTableTheOtherLeavesNothing)
{
    const StationOrder& order = GetParam();
    // Every station asks the main first: A's reply is held there.
    _relays[0][0]->HoldReply(order.verb, order.suffix, order.code);
    auto a = Station(0, kFramesA);
    auto b = Station(1, kFramesB);
    auto runA = std::async(std::launch::async, [&a] { return a->Run(); });
    ASSERT_TRUE(_relays[0][0]->WaitHeld(kBrokenRun)) << "station A never reached the held reply";
    // B plays out to its end while A waits for its reply.
    const tessan::TransferResult resultB = b->Run();
    _relays[0][0]->Release();
    const tessan::TransferResult resultA = runA.get();

    EXPECT_TRUE(resultA.complete) << resultA.pluginText;
    EXPECT_FALSE(resultB.complete) << resultB.pluginText;
    for (int n = 0; n < _count; ++n) {
        SCOPED_TRACE(n == 0 ? "main" : "backup");
        ExpectClipAndTable(n, kFramesA, n == _count - 1);
        // B stored nothing, so it deleted nothing and sent no table (it may ask whether one is there).
        for (const std::string& command : Commands(1, n)) {
            EXPECT_NE(command.rfind("DELE", 0), 0u) << command;
            EXPECT_TRUE(command.find(".XML") == std::string::npos || command.rfind("SIZE ", 0) == 0) << command;
        }
    }
    // B met A's upload on the main, named it, and asked the backup nothing.
    const std::string busy = "main server lost: 127.0.0.1:" + std::to_string(_relays[1][0]->Port()) +
                             " answered \"450 " + ClipName(0) + ".CLP: File busy\"";
    EXPECT_NE(resultB.pluginText.find(busy), std::string::npos) << resultB.pluginText;
    if (_count == 2)
        EXPECT_TRUE(_relays[1][1]->Commands().empty()) << testing::PrintToString(_relays[1][1]->Commands());
    EXPECT_EQ(resultB.pluginText.find("complete"), std::string::npos) << resultB.pluginText;
    ExpectIngested(kFramesA);
}

// clang-format off
const StationOrder kOrders[] = {
    // A's STOR of the clip accepted, its reply held: B asks for the clip before A's table.
    {"ClipAcceptedFirst", false, "/clips", "STOR", ".CLP", "150"},
    {"ClipAcceptedFirstInTheRoot", false, "/", "STOR", ".CLP", "150"},
    {"ClipAcceptedFirstOnTwo", true, "/clips", "STOR", ".CLP", "150"},
    {"ClipAcceptedFirstOnTwoInTheRoot", true, "/", "STOR", ".CLP", "150"},
    // A's table being sent: B asks for the clip while A's table is written.
    {"TableUnderWay", false, "/clips", "STOR", ".XML", "150"},
    {"TableUnderWayInTheRoot", false, "/", "STOR", ".XML", "150"},
    {"TableUnderWayOnTwo", true, "/clips", "STOR", ".XML", "150"},
    // A's table stored, its end reply held: B asks for the clip before A's first block.
    {"TableStored", false, "/clips", "STOR", ".XML", "226"},
    {"TableStoredOnTwoInTheRoot", true, "/", "STOR", ".XML", "226"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DornsendTwoStationsThreads, ::testing::ValuesIn(kOrders),
                         [](const auto& info) { return std::string(info.param.name); });

// Three stations on one clip name: while A's reply is held, B and then C play out to their ends. Both meet A's
// upload and are refused; A completes, and each server keeps A's clip and table exact. Once A's upload ended, C
// plays out again and its clip and table replace A's, exact.
class DornsendThreeStationsThreads : public DornsendTwoStationsThreads
{
};

TEST_P(DornsendThreeStationsThreads, OneStationHoldsTheNameTheOthersAreRefusedAndTouchNothing)
{
    const StationOrder& order = GetParam();
    _relays[0][0]->HoldReply(order.verb, order.suffix, order.code);
    auto a = Station(0, kFramesA);
    // B's and C's media are made beforehand: A's held reply waits for their playouts alone.
    auto b = Station(1, kFramesB);
    auto c = Station(2, kFramesC);
    auto runA = std::async(std::launch::async, [&a] { return a->Run(); });
    ASSERT_TRUE(_relays[0][0]->WaitHeld(kBrokenRun)) << "station A never reached the held reply";
    const tessan::TransferResult resultB = b->Run();
    const tessan::TransferResult resultC = c->Run();
    _relays[0][0]->Release();
    const tessan::TransferResult resultA = runA.get();

    EXPECT_TRUE(resultA.complete) << resultA.pluginText;
    for (const auto* other : {&resultB, &resultC}) {
        EXPECT_FALSE(other->complete) << other->pluginText;
        EXPECT_EQ(other->pluginText.find("complete"), std::string::npos) << other->pluginText;
        EXPECT_NE(other->pluginText.find("450 " + ClipName(0) + ".CLP: File busy"), std::string::npos)
            << other->pluginText;
    }
    for (int n = 0; n < _count; ++n) {
        SCOPED_TRACE(n == 0 ? "main" : "backup");
        ExpectClipAndTable(n, kFramesA, n == _count - 1);
        // The refused stored nothing, so they deleted nothing and sent no table.
        for (int station : {1, 2})
            for (const std::string& command : Commands(station, n)) {
                EXPECT_NE(command.rfind("DELE", 0), 0u) << command;
                EXPECT_TRUE(command.find(".XML") == std::string::npos || command.rfind("SIZE ", 0) == 0) << command;
            }
    }
    ExpectIngested(kFramesA);

    // Once A's upload ended, the name is free: C's next playout replaces A's clip and table with its own, exact.
    const tessan::TransferResult again = Station(2, kFramesC)->Run();
    EXPECT_TRUE(again.complete) << again.pluginText;
    for (int n = 0; n < _count; ++n) {
        SCOPED_TRACE(n == 0 ? "main" : "backup");
        ExpectClipAndTable(n, kFramesC, n == _count - 1);
    }
    ExpectIngested(kFramesC);
}

// clang-format off
const StationOrder kThreeStationOrders[] = {
    {"ClipAcceptedFirst", false, "/clips", "STOR", ".CLP", "150"},
    {"TableUnderWayOnTwo", true, "/clips", "STOR", ".XML", "150"},
    {"TableStoredOnTwoInTheRoot", true, "/", "STOR", ".XML", "226"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DornsendThreeStationsThreads, ::testing::ValuesIn(kThreeStationOrders),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply a relay holds: the first of this code to a command of this verb whose argument ends with suffix.
struct HeldReply {
    const char* verb;  // none: nothing held
    const char* suffix;
    const char* code;
};
constexpr HeldReply kNone{nullptr, "", ""};

struct CleanUpOrder {
    const char* name;
    bool two;
    const char* folder;
    bool cancelled;   // A is cancelled while its first reply is held; else the servers refuse its clip's end
    HeldReply first;  // A's reply held on the main while B plays out
    HeldReply forB;   // B's reply held on the main when A goes on (none: B plays out to its end first)
    HeldReply then;   // A's reply held once it goes on, until B ended (none: A ends while B waits)
    bool bAgain;      // B plays out once more, to its end, while A's second reply is held
    // What each server holds afterwards: 'B' B's clip and table, 'A' A's refused clip, its table deleted as the one
    // A stored (B was refused there while A held it), '-' nothing.
    const char* holds;
};

void PrintTo(const CleanUpOrder& order, std::ostream* out)
{
    *out << order.name;
}

class DornsendTwoStationsCleanUpThreads : public TwoStationsKit, public ::testing::WithParamInterface<CleanUpOrder>
{
protected:
    void SetUp() override { StartServers(GetParam().two, GetParam().folder, GetParam().name); }
};

TEST_P(DornsendTwoStationsCleanUpThreads, ACleanUpDeletesOnlyWhatIsStillItsOwn)
{
    const CleanUpOrder& order = GetParam();
    for (int n = 0; n < _count && !order.cancelled; ++n) {
        // Meets A's upload, the first to reach each server.
        rixsim::RixSimFault refusal;
        refusal._szCommand = "STOR";
        refusal._eKind = rixsim::RixSimFaultKind::RefuseData;
        refusal._nAfterBytes = UINT64_MAX;
        refusal._nCode = 452;
        refusal._szText = "Insufficient storage space";
        refusal._szFile = ".CLP";
        _servers[n]->AddFault(refusal);
    }
    testsupport::FtpHoldingRelay& relayA = *_relays[0][0];
    testsupport::FtpHoldingRelay& relayB = *_relays[1][0];
    relayA.HoldReply(order.first.verb, order.first.suffix, order.first.code);
    if (order.forB.verb)
        relayB.HoldReply(order.forB.verb, order.forB.suffix, order.forB.code);
    auto a = Station(0, kFramesA);
    auto b = Station(1, kFramesB);
    auto runA = std::async(std::launch::async, [&a] { return a->Run(); });
    ASSERT_TRUE(relayA.WaitHeld(kBrokenRun)) << "station A never reached its held reply";
    auto runB = std::async(std::launch::async, [&b] { return b->Run(); });
    if (order.forB.verb)
        ASSERT_TRUE(relayB.WaitHeld(kBrokenRun)) << "station B never reached its held reply";
    else
        runB.wait();
    if (order.cancelled)
        a->Cancel();
    if (order.then.verb)
        relayA.HoldReply(order.then.verb, order.then.suffix, order.then.code);
    relayA.Release();
    if (order.then.verb)
        ASSERT_TRUE(relayA.WaitHeld(kBrokenRun)) << "station A never reached its second held reply";
    else
        runA.wait();
    relayB.Release();
    tessan::TransferResult resultB = runB.get();
    if (order.bAgain) {
        EXPECT_FALSE(resultB.complete) << resultB.pluginText;
        resultB = Station(1, kFramesB)->Run();
    }
    relayA.Release();
    const tessan::TransferResult resultA = runA.get();

    EXPECT_FALSE(resultA.complete) << resultA.pluginText;
    EXPECT_EQ(resultA.cancelled, order.cancelled) << resultA.pluginText;
    EXPECT_EQ(resultA.pluginText.find("complete"), std::string::npos) << resultA.pluginText;
    int lastB = -1;
    for (int n = 0; n < _count; ++n)
        if (order.holds[n] == 'B')
            lastB = n;
    for (int n = 0; n < _count; ++n) {
        SCOPED_TRACE(n == 0 ? "main" : "backup");
        if (order.holds[n] == 'B')
            ExpectClipAndTable(n, kFramesB, n == lastB);
        else if (order.holds[n] == 'A')
            EXPECT_EQ(_servers[n]->Store().List(Folder()), (std::vector<std::string>{ClipName(n) + ".CLP"}));
        else
            EXPECT_TRUE(_servers[n]->Store().List(Folder()).empty())
                << testing::PrintToString(_servers[n]->Store().List(Folder()));
        // A asks its table's deletion once at most, and its clip's twice at most: through its second session while
        // its upload holds the name, and, as the server deletes no file being written, once more through the
        // upload's own session behind the abort's answers. Once the server ended its upload, none.
        std::vector<std::string> deletes;
        for (const std::string& command : Commands(0, n))
            if (command.rfind("DELE", 0) == 0)
                deletes.push_back(command);
        for (const std::string& command : deletes)
            EXPECT_LE(std::count(deletes.begin(), deletes.end(), command), command.find(".XML") != std::string::npos ? 1 : 2)
                << testing::PrintToString(deletes);
        if (!order.cancelled) {
            // No clip is deleted once the server ended its upload; the table only where it reads back as the one
            // A stored, so that no table is left claiming frames A's clip lacks.
            for (const std::string& command : deletes)
                EXPECT_NE(command.find(".XML"), std::string::npos) << command;
            EXPECT_NE(
                resultA.pluginText.find(ClipName(n) + ".CLP (cannot tell whether it is still ours: its upload ended "
                                                      "unconfirmed)"),
                std::string::npos)
                << resultA.pluginText;
            EXPECT_EQ(resultA.pluginText.find(ClipName(n) + ".XML"), std::string::npos) << resultA.pluginText;
        }
        // B deletes nothing of A's clip: at most the table beside the name its upload took, which claims frames the
        // name no longer holds.
        for (const std::string& command : Commands(1, n))
            EXPECT_TRUE(command.rfind("DELE", 0) != 0 || command.find(".XML") != std::string::npos) << command;
    }
    if (lastB < 0) {
        EXPECT_FALSE(resultB.complete) << resultB.pluginText;
        EXPECT_EQ(resultB.pluginText.find("complete"), std::string::npos) << resultB.pluginText;
        EXPECT_NE(resultB.pluginText.find(ClipName(0) + ".CLP: File busy"), std::string::npos) << resultB.pluginText;
        return;
    }
    EXPECT_TRUE(resultB.complete) << resultB.pluginText;
    ExpectIngested(kFramesB);
}

constexpr bool kCancelled = true;
constexpr bool kRefused = false;
constexpr HeldReply kEndRefused{"STOR", ".CLP", "452"};
constexpr HeldReply kUploadAccepted{"STOR", ".CLP", "150"};
constexpr HeldReply kTableStored{"STOR", ".XML", "226"};
// The answer to the clip's DELE, which goes in one write with its upload's ABOR (the table's session has an ABOR of
// its own before it).
constexpr HeldReply kAbortAnswered{"DELE", ".CLP", "250"};

// clang-format off
const CleanUpOrder kCleanUps[] = {
    // A's clip's end refused, that answer held until B's STOR is accepted: A deletes nothing, B completes.
    {"EndRefusedWhileBUploads", false, "/clips", kRefused, kEndRefused, kUploadAccepted, kNone, false, "B"},
    {"EndRefusedWhileBUploadsInTheRoot", false, "/", kRefused, kEndRefused, kUploadAccepted, kNone, false, "B"},
    {"EndRefusedWhileBUploadsOnTwo", true, "/clips", kRefused, kEndRefused, kUploadAccepted, kNone, false, "BB"},
    // ... held until B completed: a DELE by name would delete B's clip and table.
    {"EndRefusedAnsweredAfterBCompleted", false, "/clips", kRefused, kEndRefused, kNone, kNone, false, "B"},
    {"EndRefusedAnsweredAfterBCompletedInTheRoot", false, "/", kRefused, kEndRefused, kNone, kNone, false, "B"},
    {"EndRefusedAnsweredAfterBCompletedOnTwo", true, "/clips", kRefused, kEndRefused, kNone, kNone, false, "BA"},
    {"EndRefusedAnsweredAfterBCompletedOnTwoInTheRoot", true, "/", kRefused, kEndRefused, kNone, kNone, false, "BA"},
    // A cancelled while it holds the name, B refused; A's ABOR answered only once B, again, completed: the
    // clip's DELE went with the ABOR, so A deletes its own clip, never B's.
    {"AbortAnsweredAfterBCompleted", false, "/clips", kCancelled, kTableStored, kNone, kAbortAnswered, true, "B"},
    {"AbortAnsweredAfterBCompletedOnTwoInTheRoot", true, "/", kCancelled, kTableStored, kNone, kAbortAnswered, true,
     "BB"},
    // A cancelled after B met its upload and was refused: A deletes its own clip and table, B touched nothing.
    {"CancelledAfterBRefused", false, "/clips", kCancelled, kTableStored, kNone, kNone, false, "-"},
    {"CancelledAfterBRefusedOnTwoInTheRoot", true, "/", kCancelled, kTableStored, kNone, kNone, false, "--"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DornsendTwoStationsCleanUpThreads, ::testing::ValuesIn(kCleanUps),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
