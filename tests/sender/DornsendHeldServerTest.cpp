// A playout cancelled while its video servers hold a block's write for good (a server stopped as by SIGSTOP):
// through tessan and libDornsend.so with the plug-in's own waits, to one server and to a main and a backup. The
// cancel acts within seconds, the closing line says the playout was cancelled and names each server that left
// its clip, and once the servers answer again none keeps a clip that declares frames it lacks.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/WaitUntil.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;

constexpr int kFrames = 400;  // IMX 50 with sound: several 8 MB blocks
// Each server stops once it holds two blocks: the writer is held in the third block's write to the main, or to
// the backup when the main's buffers took it whole.
constexpr uint64_t kHeldAt = 2ull * CDorn_RixFtp_Writer::kBlockBytes;
constexpr uint32_t kForGood = 3600 * 1000;
// Bounds a broken run only: a working cancel ends in a few seconds.
constexpr auto kBrokenRun = std::chrono::seconds(10);

struct HeldCase {
    const char* name;
    bool two;  // main and backup, both held; else the main alone
};

class DornsendHeldServerCancelThreads : public ::testing::TestWithParam<HeldCase>
{
protected:
    void SetUp() override
    {
        for (auto& server : _servers) {
            server = std::make_unique<rixsim::CRixSimServer>();
            server->Store().AddDirectory("/clips");
            ASSERT_TRUE(server->Start());
        }
        _dir = testsupport::FreshDir(std::string("DornsendHeldServer_") + GetParam().name);
    }

    void TearDown() override
    {
        for (auto& server : _servers)
            if (server)
                server->Freeze(0);
    }

    int Count() const { return GetParam().two ? 2 : 1; }
    std::string Host(int n) const { return "127.0.0.1:" + std::to_string(_servers[n]->FtpPort()); }
    static std::string ClipPath(int n, const char* extension)
    {
        return std::string("/clips/000110A_") + (n == 0 ? "MAINID01" : "BACKID02") + "_Match final             " +
               extension;
    }
    // Every server stands still, holding the block under way: its store took the bytes and its freeze began.
    bool AllHeld() const
    {
        for (int n = 0; n < Count(); ++n) {
            const auto info = _servers[n]->Store().Info(ClipPath(n, ".CLP"));
            if (!info || info->_nSize < kHeldAt || !_servers[n]->IsFrozen())
                return false;
        }
        return true;
    }

    std::unique_ptr<rixsim::CRixSimServer> _servers[2];
    fs::path _dir;
};

TEST_P(DornsendHeldServerCancelThreads, TheCancelActsWithinSeconds)
{
    for (int n = 0; n < Count(); ++n) {
        rixsim::RixSimFault fault;
        fault._szCommand = "STOR";
        fault._eKind = rixsim::RixSimFaultKind::Freeze;
        fault._nAfterBytes = kHeldAt;
        fault._nDelayMs = kForGood;
        fault._szFile = ".CLP";
        _servers[n]->AddFault(fault);
    }
    CompositionSpec spec;
    spec.duration = kFrames;
    spec.tracks = {0, 1, 2, 3, 4};
    spec.targets = {{"TGT-Mode", "RixFtp"},
                    {"TGT-Address", "ftp://" + Host(0) + (GetParam().two ? "+" + Host(1) : "") + "/clips/110A"},
                    {"TGT-Name", "Match/final"},
                    {"TGT-LouthIdMain", "MAINID01"},
                    {"TGT-LouthIdBackup", "BACKID02"},
                    {"TGT-Serial", "12340"}};
    const fs::path media = _dir / "media";
    WriteMediaFolder(media, "IMX", ImxFrames(50, true, kFrames), spec, 1920);
    const std::string composition = (_dir / "composition.xml").string();
    WriteComposition(composition, spec);
    tessan::CPlayoutTransfer playout(composition, media.string());
    playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
    auto run = std::async(std::launch::async, [&playout] { return playout.Run(); });

    while (!AllHeld() && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        _servers[Count() - 1]->Store().WaitChange(std::chrono::milliseconds(20));
    ASSERT_TRUE(AllHeld()) << run.get().pluginText;
    const auto cancelled = std::chrono::steady_clock::now();
    playout.Cancel();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, kBrokenRun);
    const bool ended = run.wait_until(cancelled + kBrokenRun) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the playout did not end within 10 s of the cancel";
    // The servers answer again; a broken run ends then.
    for (int n = 0; n < Count(); ++n)
        _servers[n]->Freeze(0);
    const tessan::TransferResult result = run.get();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.complete);
    EXPECT_NE(result.pluginText.find("cancelled"), std::string::npos) << result.pluginText;
    for (int n = 0; n < Count(); ++n)
        EXPECT_NE(result.pluginText.find(Host(n)), std::string::npos) << result.pluginText;

    // The deletion the cancel asked of each server while the upload held the clip's name reaches it once it goes
    // on; nothing went behind the upload's ABOR, which the server did not answer. What the server then holds the
    // line names, as a file whose server did not answer; no clip table is left.
    for (int n = 0; n < Count(); ++n) {
        SCOPED_TRACE(n == 0 ? "main" : "backup");
        const std::string clip = ClipPath(n, ".CLP");
        EXPECT_TRUE(_servers[n]->WaitForJournal("DELE " + clip, 10000));
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !_servers[n]->Store().AnyWriting(); }, kBrokenRun));
        if (_servers[n]->Store().Info(clip))
            EXPECT_NE(result.pluginText.find("ftp://" + Host(n) + clip + " (the server does not answer)"),
                      std::string::npos)
                << result.pluginText;
        EXPECT_FALSE(_servers[n]->Store().Info(ClipPath(n, ".XML")));
    }
}

const HeldCase kHeldCases[] = {{"OneServer", false}, {"MainAndBackup", true}};

INSTANTIATE_TEST_SUITE_P(Cases, DornsendHeldServerCancelThreads, ::testing::ValuesIn(kHeldCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
