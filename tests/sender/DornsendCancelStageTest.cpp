// A playout cancelled at each stage of its way to the video servers, through tessan and libDornsend.so with the
// plug-in's own waits: while the servers open the clip (its clip table's end reply held), while a block is written
// (the server reads no more of it), while the server holds the clip's end reply, while a failed playout's DELE is
// under way (the clip's, held once, or the table's, held each time it comes). Each test waits for the server to hold
// its reply, cancels, and sees the playout end within 3 s; once the servers go on, each holds what it held before the
// playout, a clip another client made included, and besides at most the files the closing line names as left there. A server that stops answering ends the playout within the data-write
// bound and a few seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <algorithm>
#include <string>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/FtpHoldingRelay.h"

namespace
{
using namespace sendertest;
using rixsim::RixSimFaultKind;
namespace fs = std::filesystem;

constexpr int kFrames = 150;  // IMX 50 with sound: two full 8 MB blocks and a partial one
constexpr uint64_t kAtTheEnd = UINT64_MAX;
// Not an upload's bytes: the server's answer to the STOR itself (its 150), held by a relay in front of it.
constexpr uint64_t kTheStorsAnswer = UINT64_MAX - 1;
// More of the clip follows than the connection's buffers take: the writer is held in a block's write.
constexpr uint64_t kEarlyInTheClip = 0x100000;
constexpr auto kCancelBound = std::chrono::seconds(3);
// Bounds a broken run only.
constexpr uint32_t kBrokenRunMs = 60000;
// The plug-in's own bound of a block's write.
constexpr auto kDataWriteBound = std::chrono::seconds(30);

struct CancelStage {
    const char* name;
    bool two;              // a main and a backup, else one server
    const char* command;   // whose reply each server holds
    const char* file;      // the end of the command's argument
    uint64_t afterBytes;   // an upload: read up to here, then held (kAtTheEnd: its end reply)
    bool refusedFrame;     // the last picture changes layout: refused, the playout fails and deletes its clips
    bool everyTime;        // the reply is held each time the command comes, not once
    bool tableUnanswered;  // the table's DELE is held each time it comes too
};

class PlayoutKit : public ::testing::Test
{
protected:
    void StartServers(int count)
    {
        for (int n = 0; n < count; ++n) {
            _servers[n] = std::make_unique<rixsim::CRixSimServer>();
            _servers[n]->Store().AddDirectory("/clips");
            // Another client's clip in the same folder: no playout touches it.
            _servers[n]->Store().AddFile("/clips/000120B_OTHER001_Another clip            .CLP",
                                         rixsim::RixSimBytes(4096, 7));
            _servers[n]->Store().AddFile("/clips/000120B_OTHER001_Another clip            .XML",
                                         rixsim::RixSimBytes(64, 1));
            ASSERT_TRUE(_servers[n]->Start());
        }
        _dir = testsupport::FreshDir(std::string("DornsendCancelStage_") +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }

    void TearDown() override
    {
        for (auto& server : _servers) {
            if (server) {
                server->Freeze(0);
                server->Release();
            }
        }
    }

    // The address the playout is given: the relay's where one stands in front of the server.
    std::string Host(int n) const
    {
        return "127.0.0.1:" + std::to_string(_relays[n] ? _relays[n]->Port() : _servers[n]->FtpPort());
    }

    // Every file of a server's clip folder with its size.
    std::vector<std::string> Listing(int n) const
    {
        std::vector<std::string> lines;
        for (const std::string& name : _servers[n]->Store().List("/clips")) {
            const auto info = _servers[n]->Store().Info("/clips/" + name);
            lines.push_back(name + " " + std::to_string(info ? info->_nSize : 0));
        }
        return lines;
    }

    // The names of the clip folder's files that a closing text names as left on the server, each "(...)" its why.
    std::set<std::string> NamedLeft(int n, const std::string& text) const
    {
        std::set<std::string> named;
        const std::string prefix = "ftp://" + Host(n) + "/clips/";
        for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
            const size_t from = at + prefix.size();
            const size_t to = text.find(" (", from);
            if (to != std::string::npos)
                named.insert(text.substr(from, to - from));
        }
        return named;
    }

    // Waits until the server's folder holds what it held before and, besides, at most the files the text names as
    // left there; what a server was left busy with goes on once it answers.
    bool AsBeforeButNamed(int n, const std::vector<std::string>& before, const std::string& text) const
    {
        const std::set<std::string> named = NamedLeft(n, text);
        const auto same = [&] {
            std::vector<std::string> now;
            for (const std::string& line : Listing(n)) {
                const std::string name = line.substr(0, line.rfind(' '));
                if (!named.count(name) || std::find(before.begin(), before.end(), line) != before.end())
                    now.push_back(line);
            }
            return now == before && !_servers[n]->Store().AnyWriting();
        };
        const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBrokenRunMs);
        while (!same() && std::chrono::steady_clock::now() < bound)
            _servers[n]->Store().WaitChange(std::chrono::milliseconds(20));
        return same();
    }

    std::unique_ptr<tessan::CPlayoutTransfer> Playout(int count, bool refusedFrame)
    {
        CompositionSpec plan;
        plan.duration = kFrames;
        plan.tracks = {0, 1, 2, 3, 4};
        plan.targets = {{"TGT-Mode", "RixFtp"},
                        {"TGT-Address", "ftp://" + Host(0) + (count == 2 ? "+" + Host(1) : "") + "/clips/110A"},
                        {"TGT-Name", "Match/final"},
                        {"TGT-LouthIdMain", "MAINID01"},
                        {"TGT-LouthIdBackup", "BACKID02"},
                        {"TGT-Serial", "12340"}};
        const fs::path media = _dir / "media";
        std::vector<std::string> frames = ImxFrames(50, true, kFrames);
        if (refusedFrame)
            frames.back() = ImxFrames(30, true, 1)[0];
        WriteMediaFolder(media, "IMX", frames, plan, 1920);
        const std::string composition = (_dir / "composition.xml").string();
        WriteComposition(composition, plan);
        auto playout = std::make_unique<tessan::CPlayoutTransfer>(composition, media.string());
        playout->SetPlugin(KORVO_DORNSEND_LIBRARY);
        return playout;
    }

    std::unique_ptr<rixsim::CRixSimServer> _servers[2];
    std::unique_ptr<testsupport::FtpHoldingRelay> _relays[2];
    fs::path _dir;
};

class DornsendCancelStageThreads : public PlayoutKit, public ::testing::WithParamInterface<CancelStage>
{
};

TEST_P(DornsendCancelStageThreads, TheCancelEndsThePlayoutWithinSecondsAndLeavesNothing)
{
    const CancelStage& stage = GetParam();
    const int count = stage.two ? 2 : 1;
    StartServers(count);
    std::vector<std::string> before[2];
    for (int n = 0; n < count; ++n) {
        before[n] = Listing(n);
        if (stage.afterBytes == kTheStorsAnswer) {
            _relays[n] = std::make_unique<testsupport::FtpHoldingRelay>(_servers[n]->FtpPort());
            _relays[n]->HoldReply(stage.command, stage.file, "150");
            continue;
        }
        rixsim::RixSimFault hold;
        hold._szCommand = stage.command;
        hold._eKind = RixSimFaultKind::HoldReply;
        hold._nDelayMs = 0;
        hold._nAfterBytes = stage.afterBytes;
        hold._szFile = stage.file;
        hold._nTimes = stage.everyTime ? -1 : 1;
        _servers[n]->AddFault(hold);
        if (stage.tableUnanswered) {
            rixsim::RixSimFault table = hold;
            table._szCommand = "DELE";
            table._szFile = ".XML";
            table._nAfterBytes = 0;
            table._nTimes = -1;
            _servers[n]->AddFault(table);
        }
    }
    auto playout = Playout(count, stage.refusedFrame);
    auto run = std::async(std::launch::async, [&playout] { return playout->Run(); });

    // The main holds its reply first: the stage is reached.
    ASSERT_TRUE(_relays[0] ? _relays[0]->WaitHeld(std::chrono::milliseconds(kBrokenRunMs))
                           : _servers[0]->WaitHeld(kBrokenRunMs))
        << (run.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? run.get().pluginText
                                                                               : std::string("the playout runs on"));
    const auto cancelled = std::chrono::steady_clock::now();
    playout->Cancel();
    const bool ended = run.wait_until(cancelled + kCancelBound) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the playout did not end within 3 s of the cancel";
    // The servers go on, holding nothing more; a broken run ends then.
    for (int n = 0; n < count; ++n) {
        _servers[n]->ClearFaults();
        _servers[n]->Release();
        if (_relays[n])
            _relays[n]->Release();
    }
    const tessan::TransferResult result = run.get();
    EXPECT_TRUE(result.cancelled) << result.pluginText;
    EXPECT_FALSE(result.complete);
    for (int n = 0; n < count; ++n) {
        SCOPED_TRACE(n == 0 ? "main" : "backup");
        EXPECT_TRUE(AsBeforeButNamed(n, before[n], result.pluginText))
            << testing::PrintToString(Listing(n)) << " " << result.pluginText;
        // A server that answers no DELE within the cancel's budget keeps the file, named.
        if (stage.tableUnanswered)
            EXPECT_NE(result.pluginText.find(std::string("ftp://") + Host(n) + "/clips/000110A_" +
                                             (n == 0 ? "MAINID01" : "BACKID02") +
                                             "_Match final             .XML (the server does not answer)"),
                      std::string::npos)
                << result.pluginText;
    }
}

// clang-format off
const CancelStage kCancelStages[] = {
    {"StoringTheClip", false, "STOR", ".CLP", kTheStorsAnswer, false, false, false},
    {"StoringTheClipOnTwo", true, "STOR", ".CLP", kTheStorsAnswer, false, false, false},
    {"WritingABlock", false, "STOR", ".CLP", kEarlyInTheClip, false, false, false},
    {"WritingABlockOnTwo", true, "STOR", ".CLP", kEarlyInTheClip, false, false, false},
    {"StoringTheTable", false, "STOR", ".XML", kAtTheEnd, false, false, false},
    {"StoringTheTableOnTwo", true, "STOR", ".XML", kAtTheEnd, false, false, false},
    {"AwaitingTheEndReply", false, "STOR", ".CLP", kAtTheEnd, false, false, false},
    {"AwaitingTheEndReplyOnTwo", true, "STOR", ".CLP", kAtTheEnd, false, false, false},
    {"Deleting", false, "DELE", ".CLP", 0, true, false, false},
    {"DeletingOnTwo", true, "DELE", ".CLP", 0, true, false, false},
    {"DeletingTheTableUnanswered", false, "STOR", ".CLP", kAtTheEnd, false, false, true},
    {"DeletingTheTableUnansweredOnTwo", true, "STOR", ".CLP", kAtTheEnd, false, false, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DornsendCancelStageThreads, ::testing::ValuesIn(kCancelStages),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that stops answering part-way through a block (as by SIGSTOP) is given the data-write bound from its
// silence, not that bound once per wait: the playout fails a few seconds after it and names what got no answer,
// and each file it leaves there.
using DornsendStoppedServer = PlayoutKit;

TEST_F(DornsendStoppedServer, ThePlayoutEndsWithinTheDataWriteBound)
{
    StartServers(1);
    rixsim::RixSimFault stop;
    stop._szCommand = "STOR";
    stop._eKind = RixSimFaultKind::Freeze;
    stop._nAfterBytes = kEarlyInTheClip;
    stop._nDelayMs = 3600 * 1000;
    stop._szFile = ".CLP";
    _servers[0]->AddFault(stop);
    auto playout = Playout(1, false);
    auto run = std::async(std::launch::async, [&playout] { return playout->Run(); });

    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBrokenRunMs);
    while (!_servers[0]->IsFrozen() && std::chrono::steady_clock::now() < bound &&
           run.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        _servers[0]->Store().WaitChange(std::chrono::milliseconds(20));
    ASSERT_TRUE(_servers[0]->IsFrozen());
    const auto stopped = std::chrono::steady_clock::now();
    const bool ended = run.wait_until(stopped + kDataWriteBound + std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the playout did not end within 35 s of the server's stop";
    _servers[0]->Freeze(0);
    const tessan::TransferResult result = run.get();
    EXPECT_FALSE(result.complete);
    EXPECT_FALSE(result.cancelled);
    EXPECT_NE(result.pluginText.find("main server lost: "), std::string::npos) << result.pluginText;
    EXPECT_NE(result.pluginText.find(Host(0)), std::string::npos) << result.pluginText;
    // One rule: a server is lost where its data stands still past the data-write bound, in a block's write or
    // awaiting the end reply; an unanswered STAT is none.
    EXPECT_TRUE(result.pluginText.find("took no data for 30 s") != std::string::npos ||
                result.pluginText.find("to the end of STOR") != std::string::npos)
        << result.pluginText;
    EXPECT_EQ(result.pluginText.find("STAT"), std::string::npos) << result.pluginText;
    // Its upload ended without its answer: the part clip is named; no table went, as not every block was written.
    EXPECT_NE(result.pluginText.find("ftp://" + Host(0) +
                                     "/clips/000110A_MAINID01_Match final             .CLP (cannot tell whether it "
                                     "is still ours: its upload ended unconfirmed)"),
              std::string::npos)
        << result.pluginText;
    EXPECT_EQ(result.pluginText.find(".XML"), std::string::npos) << result.pluginText;
}

}  // namespace
