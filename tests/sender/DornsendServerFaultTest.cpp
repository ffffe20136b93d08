// Playouts to video server simulators that fail as real servers do: a refusal with its reply, a reset data
// connection, a closed control connection, a server that stands still, an address where nothing listens; with
// one server and with a main and a backup (the fault on the main, on the backup, on both). A playout is complete
// only where a server confirmed its clip; the closing line names the first cause and the server; a server where
// the playout failed keeps nothing of it that the closing line does not name as left there, with why, and a clip
// kept is whole: its clip table (as the browser reads it) declares exactly the frames its blocks hold, each the
// frame sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/CServerClipTable.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "sender/CDornsend.h"
#include "sender/DornCodecFrames.h"
#include "serverblock/CBavdBlockData.h"
#include "tests/rixclient/RixTestHelpers.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"
#include "xml/CXmlDocument.h"

namespace
{
using namespace sendertest;
using rixsim::RixSimFaultKind;
namespace fs = std::filesystem;

constexpr int kFrames = 150;  // IMX 50 with sound: two full 8 MB blocks and a partial one
constexpr uint64_t kInLastBlock = CDorn_RixFtp_Writer::kBlockBytes + 0x100000;
constexpr uint64_t kAtTheEnd = UINT64_MAX;
constexpr uint64_t kAtTheStart = 0;
constexpr uint64_t kAfterOneMB = 0x100000;
constexpr uint64_t kAtABlockBoundary = CDorn_RixFtp_Writer::kBlockBytes;

enum Where { kMainOnly, kOnMain, kOnBackup, kOnBoth };

struct ServerFault {
    const char* name;
    RixSimFaultKind kind;
    uint64_t afterBytes;
    Where where;
    const char* cause;  // what the closing line says of the failed server, besides its address
};

class ServerFaultKit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (auto& server : _servers) {
            rixsim::RixSimConfig config;
            config._nDataTimeoutMs = 2000;
            server = std::make_unique<rixsim::CRixSimServer>(config);
            server->Store().AddDirectory("/clips");
            ASSERT_TRUE(server->Start());
        }
        _dir = testsupport::FreshDir(std::string("DornsendServerFaults_") +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        _frames = ImxFrames(50, true, kFrames);
        _spec.duration = kFrames;
        _spec.tracks = {0, 1, 2, 3, 4};
        _spec.targets = {{"TGT-Mode", "RixFtp"},
                         {"TGT-Name", "Match/final"},
                         {"TGT-LouthIdMain", "MAINID01"},
                         {"TGT-LouthIdBackup", "BACKID02"},
                         {"TGT-Serial", "12340"}};
    }

    std::string Host(int n) const { return "127.0.0.1:" + std::to_string(_servers[n]->FtpPort()); }
    static std::string ClipPath(int n, const char* extension)
    {
        return std::string("/clips/000110A_") + (n == 0 ? "MAINID01" : "BACKID02") + "_Match final             " +
               extension;
    }

    void AddFault(int n, RixSimFaultKind kind, uint64_t afterBytes)
    {
        rixsim::RixSimFault fault;
        fault._szCommand = "STOR";
        fault._eKind = kind;
        fault._nAfterBytes = afterBytes;
        fault._nCode = 452;
        fault._szText = "Insufficient storage space";
        fault._nDelayMs = 5000;
        fault._szFile = ".CLP";
        _servers[n]->AddFault(fault);
    }

    // A server keeps nothing of the playout; with a closing text, nothing but the files it names as left there. A
    // clip table only where the server did not answer its deletion: the table goes once every block is written, and
    // one whose clip's end was refused is deleted, so none is left claiming frames its clip lacks unless the server
    // stood still past the close's deadline, which the line says.
    void ExpectNothingKept(int n, const std::string* left = nullptr)
    {
        if (_servers[n]->Store().Info(ClipPath(n, ".XML")))
            EXPECT_TRUE(left && left->find(ClipPath(n, ".XML") + " (the server does not answer)") != std::string::npos)
                << "a table is left on server " << n << (left ? ": " + *left : std::string());
        for (const char* extension : {".CLP", ".XML"})
            if (_servers[n]->Store().Info(ClipPath(n, extension)))
                EXPECT_TRUE(left && left->find("ftp://" + Host(n) + ClipPath(n, extension) + " (") != std::string::npos)
                    << n << extension << (left ? " " + *left : std::string());
    }

    // A server's clip is whole: each block's pictures are the frames sent, and its clip table declares as many.
    void ExpectWholeClip(int n)
    {
        ExpectClipPictures(_servers[n]->Store().FileData(ClipPath(n, ".CLP")), _frames);
        const auto xml = _servers[n]->Store().FileData(ClipPath(n, ".XML"));
        CXmlDocument doc;
        ASSERT_TRUE(doc.LoadXml(std::string(xml.begin(), xml.end())));
        CServerClipTable table;
        table.Read(doc);
        EXPECT_EQ((table._nOut - table._nIn) / 2, static_cast<int32_t>(_frames.size()));
    }

    // A sender opened on the composition, its server writers with short waits (3 s for a block's write).
    std::unique_ptr<CDornsend> OpenSender(const OpenedComposition& opened)
    {
        auto sender = std::make_unique<CDornsend>();
        sender->SetServerWriterHook([this](CDorn_RixFtp_Writer& writer) {
            writer.SetClientTimeouts(rixtest::ShortFtpTimeouts(), rixtest::ShortRixTimeouts());
            writer.SetRetryPolicy({2, 10, 2, 10});
            writer.SetMetadataCopyPath((_dir / "MetadataUpdate.xml").string());
        });
        EXPECT_EQ(sender->Open(opened.Get()), 0) << sender->GetErrorText();
        return sender;
    }

    // Pictures [0, count) of the frames with a silent frame per audio track; the first code that is not 0.
    int32_t Play(CDornsend& sender, const std::vector<std::string>& frames, int count)
    {
        return PlayPictures(sender, frames, count, 4);
    }

    // What each server keeps: nothing where the playout failed (leftNamed: but what the text names as left there),
    // else its whole clip.
    void ExpectKept(bool two, bool failMain, bool failBackup, const std::string& text, bool leftNamed = false)
    {
        for (int n = 0; n < (two ? 2 : 1); ++n) {
            SCOPED_TRACE(n == 0 ? "main" : "backup");
            if ((n == 0 && failMain) || (n == 1 && failBackup)) {
                ExpectNothingKept(n, leftNamed ? &text : nullptr);
            } else {
                ExpectWholeClip(n);
                // The one that confirmed it is named.
                EXPECT_NE(text.find(std::string("the clip is kept on the ") + (n == 0 ? "main" : "backup") +
                                    " server: ftp://" + Host(n)),
                          std::string::npos)
                    << text;
            }
        }
    }

    std::unique_ptr<rixsim::CRixSimServer> _servers[2];
    fs::path _dir;
    std::vector<std::string> _frames;
    CompositionSpec _spec;
};

class DornsendServerFaults : public ServerFaultKit, public ::testing::WithParamInterface<ServerFault>
{
};

// Through tessan and libDornsend.so, as the README runs a playout.
TEST_P(DornsendServerFaults, APlayoutIsCompleteOnlyWhereAServerConfirmedIt)
{
    const ServerFault& c = GetParam();
    const bool two = c.where != kMainOnly;
    _spec.targets["TGT-Address"] = "ftp://" + Host(0) + (two ? "+" + Host(1) : std::string()) + "/clips/110A";
    const bool failMain = c.where != kOnBackup;
    const bool failBackup = c.where == kOnBackup || c.where == kOnBoth;
    if (failMain)
        AddFault(0, c.kind, c.afterBytes);
    if (failBackup)
        AddFault(1, c.kind, c.afterBytes);
    const fs::path media = _dir / "media";
    WriteMediaFolder(media, "IMX", _frames, _spec, 1920);
    const std::string composition = (_dir / "composition.xml").string();
    WriteComposition(composition, _spec);
    tessan::CPlayoutTransfer playout(composition, media.string());
    playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
    const tessan::TransferResult result = playout.Run();

    const bool complete = two && !(failMain && failBackup);
    EXPECT_EQ(result.complete, complete) << result.pluginText;
    EXPECT_EQ(result.frames, complete ? kFrames : 0);
    // The first server lost, its address and the cause.
    const int first = failMain ? 0 : 1;
    const std::string lost = std::string(first == 0 ? "main" : "backup") + " server lost: ";
    EXPECT_NE(result.pluginText.find(lost), std::string::npos) << result.pluginText;
    EXPECT_NE(result.pluginText.find(Host(first)), std::string::npos) << result.pluginText;
    EXPECT_NE(result.pluginText.find(c.cause), std::string::npos) << result.pluginText;
    ExpectKept(two, failMain, failBackup, result.pluginText, true);
    // The server ended the upload: a clip of that name may be another client's from then on, so the playout deletes
    // nothing there and says so of what is left.
    for (int n = 0; n < (two ? 2 : 1); ++n)
        for (const char* extension : {".CLP", ".XML"})
            if (((n == 0 && failMain) || (n == 1 && failBackup)) && _servers[n]->Store().Info(ClipPath(n, extension)))
                EXPECT_NE(
                    result.pluginText.find("ftp://" + Host(n) + ClipPath(n, extension) +
                                           " (cannot tell whether it is still ours: its upload ended unconfirmed)"),
                    std::string::npos)
                    << result.pluginText;
}

// clang-format off
const ServerFault kServerFaults[] = {
    {"RefusesTheLastBlock", RixSimFaultKind::RefuseData, kInLastBlock, kMainOnly, " answered \"452 Insufficient storage space\""},
    {"RefusesAtTheEnd", RixSimFaultKind::RefuseData, kAtTheEnd, kMainOnly, " answered \"452 Insufficient storage space\""},
    {"RefusesAtTheEndOnTheMain", RixSimFaultKind::RefuseData, kAtTheEnd, kOnMain, " answered \"452 Insufficient storage space\""},
    {"RefusesAtTheEndOnTheBackup", RixSimFaultKind::RefuseData, kAtTheEnd, kOnBackup, " answered \"452 Insufficient storage space\""},
    {"RefusesTheLastBlockOnBoth", RixSimFaultKind::RefuseData, kInLastBlock, kOnBoth, " answered \"452 Insufficient storage space\""},
    {"ResetsTheData", RixSimFaultKind::ResetData, kInLastBlock, kMainOnly, " answered \"426 Connection closed; transfer aborted\""},
    {"ResetsTheDataOnTheBackup", RixSimFaultKind::ResetData, kInLastBlock, kOnBackup, " answered \"426 Connection closed; transfer aborted\""},
    {"ResetsTheDataAtTheStart", RixSimFaultKind::ResetData, kAtTheStart, kMainOnly, " answered \"426 Connection closed; transfer aborted\""},
    {"ResetsTheDataAfterOneMB", RixSimFaultKind::ResetData, kAfterOneMB, kMainOnly, " answered \"426 Connection closed; transfer aborted\""},
    {"ResetsTheDataAfterOneMBOnTheMain", RixSimFaultKind::ResetData, kAfterOneMB, kOnMain, " answered \"426 Connection closed; transfer aborted\""},
    {"ResetsTheDataAtABlockBoundary", RixSimFaultKind::ResetData, kAtABlockBoundary, kMainOnly, " answered \"426 Connection closed; transfer aborted\""},
    {"ResetsTheDataAtABlockBoundaryOnTheBackup", RixSimFaultKind::ResetData, kAtABlockBoundary, kOnBackup, " answered \"426 Connection closed; transfer aborted\""},
    {"ClosesTheControlConnection", RixSimFaultKind::CloseControl, kInLastBlock, kMainOnly, "the server closed the connection"},
    {"ClosesTheControlConnectionAtTheEndOnBoth", RixSimFaultKind::CloseControl, kAtTheEnd, kOnBoth, "the server closed the connection"},
    {"ClosesTheControlConnectionAtTheEndOnTheMain", RixSimFaultKind::CloseControl, kAtTheEnd, kOnMain, "the server closed the connection"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DornsendServerFaults, ::testing::ValuesIn(kServerFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that stands still for longer than a block's write may take, and an address where nothing listens: in
// process, with the writer's waits shortened (3 s for a block's write), which a plug-in loaded by tessan cannot be
// given.
struct StillServer {
    const char* name;
    Where where;
    bool nothingListens;  // else the server stands still for 5 s once it holds a block and 1 MB
    // The closing line says one of these of the failed server: where the stall meets the upload decides which
    // wait sees it first (a block's write, the table's session, the end reply); an unanswered STAT is none.
    std::vector<std::string> causes;
    int frames = kFrames;  // fewer than a block: the servers are first reached as the playout closes
};

class DornsendStillServers : public ServerFaultKit, public ::testing::WithParamInterface<StillServer>
{
};

TEST_P(DornsendStillServers, APlayoutIsCompleteOnlyWhereAServerConfirmedIt)
{
    const StillServer& c = GetParam();
    const bool two = c.where != kMainOnly;
    const bool failMain = c.where != kOnBackup;
    const bool failBackup = c.where == kOnBackup || c.where == kOnBoth;
    const std::string main = c.nothingListens && failMain ? std::string("127.0.0.1:1") : Host(0);
    const std::string backup = c.nothingListens && failBackup ? std::string("127.0.0.1:2") : Host(1);
    _spec.targets["TGT-Address"] = "ftp://" + main + (two ? "+" + backup : std::string()) + "/clips/110A";
    if (!c.nothingListens) {
        if (failMain)
            AddFault(0, RixSimFaultKind::Freeze, kInLastBlock);
        if (failBackup)
            AddFault(1, RixSimFaultKind::Freeze, kInLastBlock);
    }
    _spec.duration = c.frames;
    const std::string composition = (_dir / "composition.xml").string();
    WriteComposition(composition, _spec);
    OpenedComposition opened(composition);
    auto sender = OpenSender(opened);
    _frames.resize(static_cast<size_t>(c.frames));
    const int32_t played = Play(*sender, _frames, c.frames);
    const int32_t closed = sender->Close();
    const std::string text = sender->GetErrorText();
    const bool complete = two && !(failMain && failBackup);
    EXPECT_EQ(played == 0 && closed == 0, complete) << text;
    const std::string failed = failMain ? main : backup;
    EXPECT_NE(text.find(std::string(failMain ? "main" : "backup") + " server lost: "), std::string::npos) << text;
    EXPECT_NE(text.find(failed), std::string::npos) << text;
    EXPECT_TRUE(std::any_of(c.causes.begin(), c.causes.end(), [&text](const std::string& cause) {
        return text.find(cause) != std::string::npos;
    })) << text;
    // A server that stands still past the data-write bound is past the close's deadline too: what it still holds
    // of the playout is named, each file with why.
    ExpectKept(two, failMain, failBackup, text, !c.nothingListens);
}

// clang-format off
const StillServer kStillServers[] = {
    {"StandsStill", kMainOnly, false, {"took no data for 3 s", "no reply within 3000 ms", "the clip table was not stored: "}},
    {"StandsStillOnTheMain", kOnMain, false, {"took no data for 3 s", "no reply within 3000 ms", "the clip table was not stored: "}},
    {"StandsStillOnTheBackup", kOnBackup, false, {"took no data for 3 s", "no reply within 3000 ms", "the clip table was not stored: "}},
    {"NothingListens", kMainOnly, true, {"cannot connect to 127.0.0.1:1: connection refused"}},
    {"NothingListensAtTheClose", kMainOnly, true, {"cannot connect to 127.0.0.1:1: connection refused"}, 25},
    {"NothingListensOnTheBackup", kOnBackup, true, {"cannot connect to 127.0.0.1:2: connection refused"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DornsendStillServers, ::testing::ValuesIn(kStillServers),
                         [](const auto& info) { return std::string(info.param.name); });

// A playout cut where an earlier playout of the clip's name left its whole clip and table, and one whose clip's end
// is refused after its table went while that table cannot be read back (refused, or held past the close's deadline):
// no table is left claiming frames its clip lacks, unless the closing line names it, with why.
struct CutTable {
    const char* name;
    bool earlier;            // an earlier playout of the name left its clip (180 frames) and its table
    RixSimFaultKind kind;    // what the clip's upload meets
    uint64_t afterBytes;
    const char* tableRead;   // the table's read-back: "" answered, "refused", "held"
    const char* tableNamed;  // how the line names the table left; "" none is left
};

class DornsendCutTables : public ServerFaultKit, public ::testing::WithParamInterface<CutTable>
{
};

TEST_P(DornsendCutTables, NoTableIsLeftClaimingFramesItsClipLacksUnlessNamed)
{
    const CutTable& c = GetParam();
    _spec.targets["TGT-Address"] = "ftp://" + Host(0) + "/clips/110A";
    if (c.earlier) {
        constexpr int kEarlierFrames = 180;
        CompositionSpec spec = _spec;
        spec.duration = kEarlierFrames;
        const std::string composition = (_dir / "earlier.xml").string();
        WriteComposition(composition, spec);
        OpenedComposition opened(composition);
        auto sender = OpenSender(opened);
        ASSERT_EQ(Play(*sender, ImxFrames(50, true, kEarlierFrames), kEarlierFrames), 0);
        ASSERT_EQ(sender->Close(), 0) << sender->GetErrorText();
        ASSERT_EQ(_servers[0]->Store().Info(ClipPath(0, ".CLP"))->_nSize, 2u * CDorn_RixFtp_Writer::kBlockBytes);
        ASSERT_TRUE(_servers[0]->Store().Info(ClipPath(0, ".XML")));
    }
    AddFault(0, c.kind, c.afterBytes);
    if (std::string(c.tableRead) != "") {
        rixsim::RixSimFault read;
        read._szCommand = "RETR";
        read._szFile = ".XML";
        if (std::string(c.tableRead) == "refused") {
            read._eKind = RixSimFaultKind::Busy;
            read._nCode = 550;
            read._szText = "Permission denied.";
        } else {
            read._eKind = RixSimFaultKind::HoldReply;
            read._nDelayMs = 0;  // until the test lets it go
        }
        _servers[0]->AddFault(read);
    }
    const std::string composition = (_dir / "composition.xml").string();
    WriteComposition(composition, _spec);
    OpenedComposition opened(composition);
    auto sender = OpenSender(opened);
    Play(*sender, _frames, kFrames);
    EXPECT_NE(sender->Close(), 0);
    const std::string text = sender->GetErrorText();
    _servers[0]->Release();
    EXPECT_NE(text.find("main server lost: "), std::string::npos) << text;
    // The part clip the server kept is named; a table only where the line says why it is left.
    if (_servers[0]->Store().Info(ClipPath(0, ".CLP")))
        EXPECT_NE(text.find(ClipPath(0, ".CLP") + " (cannot tell whether it is still ours: its upload ended unconfirmed)"),
                  std::string::npos)
            << text;
    const bool tableLeft = _servers[0]->Store().Info(ClipPath(0, ".XML")).has_value();
    EXPECT_EQ(tableLeft, std::string(c.tableNamed) != "") << text;
    if (tableLeft)
        EXPECT_NE(text.find(ClipPath(0, ".XML") + " " + c.tableNamed), std::string::npos) << text;
    else
        EXPECT_EQ(text.find(".XML"), std::string::npos) << text;
}

// clang-format off
const CutTable kCutTables[] = {
    {"EarlierClipReplacedThenReset", true, RixSimFaultKind::ResetData, kAfterOneMB, "", ""},
    {"EarlierClipReplacedThenRefusedAtTheEnd", true, RixSimFaultKind::RefuseData, kAtTheEnd, "", ""},
    {"EndRefusedTableReadBackRefused", false, RixSimFaultKind::RefuseData, kAtTheEnd, "refused",
     "(cannot tell whether it is still ours: reading it back failed: RETR answered \"550 Permission denied.\")"},
    {"EndRefusedTableReadBackHeld", false, RixSimFaultKind::RefuseData, kAtTheEnd, "held",
     "(cannot tell whether it is still ours: reading it back failed: "},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DornsendCutTables, ::testing::ValuesIn(kCutTables),
                         [](const auto& info) { return std::string(info.param.name); });

// One rule for a server that stands still: a pause shorter than the data-write bound (here 5 s) is no loss, also where
// it outlasts the wait for a reply (here 1 s) and leaves the keep-alive's STAT unanswered through it.
using DornsendPausingServer = ServerFaultKit;

TEST_F(DornsendPausingServer, APauseShorterThanTheDataWriteBoundDelaysThePlayoutAndNoMore)
{
    _spec.targets["TGT-Address"] = "ftp://" + Host(0) + "/clips/110A";
    rixsim::RixSimFault pause;
    pause._szCommand = "STOR";
    pause._eKind = RixSimFaultKind::Freeze;
    pause._nAfterBytes = kInLastBlock;
    pause._nDelayMs = 2500;
    pause._szFile = ".CLP";
    _servers[0]->AddFault(pause);
    const std::string composition = (_dir / "composition.xml").string();
    WriteComposition(composition, _spec);
    OpenedComposition opened(composition);
    auto sender = std::make_unique<CDornsend>();
    sender->SetServerWriterHook([this](CDorn_RixFtp_Writer& writer) {
        FtpTimeouts ftp = rixtest::ShortFtpTimeouts();
        ftp.nControlMs = 1000;
        ftp.nDataMs = 5000;
        ftp.nDataSendMs = 5000;
        writer.SetClientTimeouts(ftp, rixtest::ShortRixTimeouts());
        writer.SetMetadataCopyPath((_dir / "MetadataUpdate.xml").string());
    });
    ASSERT_EQ(sender->Open(opened.Get()), 0) << sender->GetErrorText();
    EXPECT_EQ(Play(*sender, _frames, kFrames), 0) << sender->GetErrorText();
    EXPECT_EQ(sender->Close(), 0) << sender->GetErrorText();
    EXPECT_EQ(sender->GetErrorText(), "");
    ExpectWholeClip(0);
    // The server did pause, with a poll in flight.
    bool polled = false;
    for (const rixsim::RixSimJournalEntry& entry : _servers[0]->Journal())
        polled = polled || entry._szText.rfind("STAT ", 0) == 0;
    EXPECT_TRUE(polled);
}

// A composition whose pictures change layout part-way is refused at the first picture that differs: the clips it
// began on both servers go, and the refusal stays the cause.
using DornsendServerRefusal = ServerFaultKit;

TEST_F(DornsendServerRefusal, ALayoutChangeRefusedPartWayLeavesNoClip)
{
    constexpr int kLonger = 400;
    _spec.duration = kLonger;
    _spec.targets["TGT-Address"] = "ftp://" + Host(0) + "+" + Host(1) + "/clips/110A";
    std::vector<std::string> frames = ImxFrames(50, true, kLonger);
    frames[kLonger - 1] = ImxFrames(30, true, 1)[0];
    const std::string composition = (_dir / "composition.xml").string();
    WriteComposition(composition, _spec);
    OpenedComposition opened(composition);
    auto sender = OpenSender(opened);
    EXPECT_EQ(Play(*sender, frames, kLonger), 5);
    const std::string refusal = sender->GetErrorText();
    EXPECT_NE(refusal.find("IMX 30"), std::string::npos) << refusal;
    // Blocks went out before the refusal: each server holds the clip so far.
    for (int n = 0; n < 2; ++n)
        ASSERT_TRUE(_servers[n]->Store().Info(ClipPath(n, ".CLP"))) << n;
    EXPECT_EQ(sender->Close(), 5);
    EXPECT_EQ(sender->GetErrorText(), refusal);
    ExpectNothingKept(0);
    ExpectNothingKept(1);
}

}  // namespace
