// The data-write bound of a playout to a server counts from the last byte of the clip that moved (the connection took
// it, or the server acknowledged it), in process with the bound shortened to a few seconds. A playout over a slow link
// to vsftpd (a proxy that carries the data connections at 100 KB/s, or 1 MB/s) is slow, not lost: it completes, its
// clip as the simulator stores the same playout and its table as the writer recorded it, although a bound kept per
// piece written would have given the server up within seconds. At 100 KB/s the one block takes some 80 s: the
// longest test of the sender, kept as it is the link the field meets. A server that takes nothing (the simulator
// frozen, vsftpd's processes stopped, a link that stands still) is lost within the bound and a few seconds, twenty
// times over while every core of the machine is busy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "sender/CDornsend.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/BusyCores.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/FtpCuttingProxy.h"
#include "tests/support/VsftpdServer.h"
#include "tests/support/WaitUntil.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSoundTracks = 4;
constexpr char kFolder[] = "served";
const std::string kClip = "000110A_MAINID01_Match final             ";
// Bounds a broken run only.
constexpr auto kBrokenRun = std::chrono::seconds(60);

CompositionSpec Plan(int frames, const std::string& address)
{
    return ServerClipPlan(frames, kSoundTracks, address + "/" + kFolder);
}

// A playout in process to the server of its composition, its server writer's data-write bound set and its table
// recorded.
InProcessEnd Play(const fs::path& composition, const std::vector<std::string>& frames, uint32_t boundMs,
                  const fs::path& record)
{
    return PlayInProcess(composition.string(), frames, kSoundTracks, [&](CDorn_RixFtp_Writer& writer) {
        FtpTimeouts ftp;
        ftp.nDataSendMs = boundMs;
        writer.SetClientTimeouts(ftp, RixTimeouts());
        // A server found lost is not tried again: the test times the loss.
        writer.SetRetryPolicy({2, 10, 2, 10});
        writer.SetMetadataCopyPath(record.string());
    });
}

// The writer's data-write bound as the slow link's test sets it: a piece of the send buffer takes far longer at
// 100 KB/s, so a bound kept per piece gives the server up.
constexpr uint32_t kShortBoundMs = 3000;

struct SlowLink {
    const char* name;
    uint64_t bytesPerSecond;
};

void PrintTo(const SlowLink& link, std::ostream* out)
{
    *out << link.name;
}

class DornsendSlowLinkThreads : public ::testing::TestWithParam<SlowLink>
{
};

TEST_P(DornsendSlowLinkThreads, APlayoutOverASlowLinkIsSlowAndCompletesExact)
{
    constexpr int kFrames = 25;  // one 8 MB block
    const fs::path dir = testsupport::FreshDir(std::string("DornsendSlowLink_") + GetParam().name);
    const auto frames = ImxFrames(50, true, kFrames);
    InstallBlackFrames();

    // What the simulator stores of the same playout.
    rixsim::CRixSimServer simulator;
    simulator.Store().AddDirectory(std::string("/") + kFolder);
    ASSERT_TRUE(simulator.Start());
    WriteComposition((dir / "reference.xml").string(),
                     Plan(kFrames, "127.0.0.1:" + std::to_string(simulator.FtpPort())));
    const InProcessEnd reference = Play(dir / "reference.xml", frames, kShortBoundMs, dir / "reference-table.xml");
    ASSERT_TRUE(reference.complete) << reference.text;
    const auto stored = simulator.Store().FileData(std::string("/") + kFolder + "/" + kClip + ".CLP");
    ASSERT_EQ(stored.size(), CDorn_RixFtp_Writer::kBlockBytes);

    testsupport::VsftpdOptions options;
    options.logProtocol = true;
    testsupport::VsftpdServer server(dir / "root", dir / "root" / kFolder, options);
    ASSERT_TRUE(server.IsRunning()) << server.Failure();
    testsupport::FtpCuttingProxy link("127.0.0.1", server.Port());
    link.SetDataRate(GetParam().bytesPerSecond);
    WriteComposition((dir / "composition.xml").string(),
                     Plan(kFrames, "anonymous:korvo@127.0.0.1:" + std::to_string(link.Port())));
    const auto start = Clock::now();
    const InProcessEnd playout = Play(dir / "composition.xml", frames, kShortBoundMs, dir / "table.xml");
    const double took = std::chrono::duration<double>(playout.ended - start).count();
    std::cout << GetParam().name << ": the playout took " << took << " s\n";

    EXPECT_TRUE(playout.complete) << playout.text << "\nvsftpd's log:\n" << server.Log();
    EXPECT_EQ(playout.text, "");
    // The link was as slow as meant: the block alone needed this long.
    EXPECT_GE(took, 0.9 * static_cast<double>(stored.size()) / static_cast<double>(GetParam().bytesPerSecond));
    const fs::path folder = dir / "root" / kFolder;
    EXPECT_EQ(testsupport::ReadWholeFile(folder / (kClip + ".CLP")), std::string(stored.begin(), stored.end()))
        << "the server's clip is not the one the simulator stores";
    EXPECT_EQ(testsupport::ReadWholeFile(folder / (kClip + ".XML")), testsupport::ReadWholeFile(dir / "table.xml"));
}

// clang-format off
const SlowLink kSlowLinks[] = {
    {"At100KBPerSecond", 100 * 1024},
    {"At1MBPerSecond", 1024 * 1024},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Links, DornsendSlowLinkThreads, ::testing::ValuesIn(kSlowLinks),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that takes nothing once it holds the first megabyte of the clip.
enum class Stop { SimulatorFrozen, VsftpdStopped, LinkStandsStill };

struct StillServer {
    const char* name;
    Stop stop;
};

void PrintTo(const StillServer& still, std::ostream* out)
{
    *out << still.name;
}

constexpr uint32_t kBoundMs = 2000;
constexpr uint64_t kFirstMegabyte = 0x100000;
constexpr int kRepetitions = 20;

// One server of the row, stopped on the test's call (or, the simulator, by its own fault), let go on by its end.
class StoppingServer
{
public:
    StoppingServer(Stop stop, const fs::path& root) : _stop(stop), _root(root)
    {
        if (stop == Stop::SimulatorFrozen) {
            _simulator = std::make_unique<rixsim::CRixSimServer>();
            _simulator->Store().AddDirectory(std::string("/") + kFolder);
            rixsim::RixSimFault freeze;
            freeze._szCommand = "STOR";
            freeze._eKind = rixsim::RixSimFaultKind::Freeze;
            freeze._nAfterBytes = kFirstMegabyte;
            freeze._nDelayMs = 3600 * 1000;
            freeze._szFile = ".CLP";
            _simulator->AddFault(freeze);
            _failure = _simulator->Start() ? "" : "the simulator did not start";
            return;
        }
        testsupport::VsftpdOptions options;
        options.logProtocol = true;
        _vsftpd = std::make_unique<testsupport::VsftpdServer>(root, root / kFolder, options);
        _failure = _vsftpd->Failure();
        if (stop == Stop::LinkStandsStill && _vsftpd->IsRunning()) {
            _link = std::make_unique<testsupport::FtpCuttingProxy>("127.0.0.1", _vsftpd->Port());
            _link->StallDataAfter(kFirstMegabyte);
        }
    }
    ~StoppingServer()
    {
        if (_simulator) {
            _simulator->Freeze(0);
            _simulator->Release();
        }
        if (_vsftpd)
            _vsftpd->Thaw();
    }

    const std::string& Failure() const { return _failure; }
    std::string Address() const
    {
        if (_simulator)
            return "127.0.0.1:" + std::to_string(_simulator->FtpPort());
        return "anonymous:korvo@127.0.0.1:" + std::to_string(_link ? _link->Port() : _vsftpd->Port());
    }
    // Stops the server once it holds the clip's first megabyte: true once it takes nothing more.
    bool StopsOnceItHoldsAMegabyte()
    {
        switch (_stop) {
            case Stop::SimulatorFrozen:
                return _simulator->IsFrozen();
            case Stop::LinkStandsStill:
                return _link->DataStalled();
            case Stop::VsftpdStopped: {
                std::error_code error;
                if (fs::file_size(_root / kFolder / (kClip + ".CLP"), error) < kFirstMegabyte || error)
                    return false;
                _vsftpd->Freeze();
                return true;
            }
        }
        return false;
    }
    std::string Log() const { return _vsftpd ? _vsftpd->Log() : std::string(); }

private:
    Stop _stop;
    fs::path _root;
    std::string _failure;
    std::unique_ptr<rixsim::CRixSimServer> _simulator;
    std::unique_ptr<testsupport::VsftpdServer> _vsftpd;
    std::unique_ptr<testsupport::FtpCuttingProxy> _link;
};

class DornsendTakesNothingThreads : public ::testing::TestWithParam<StillServer>
{
};

TEST_P(DornsendTakesNothingThreads, AServerThatTakesNothingIsLostWithinTheBoundOnABusyMachine)
{
    constexpr int kFrames = 150;  // three blocks: far more than the connection's buffers take
    const fs::path dir = testsupport::FreshDir(std::string("DornsendTakesNothing_") + GetParam().name);
    const auto frames = ImxFrames(50, true, kFrames);
    InstallBlackFrames();
    const testsupport::BusyCores busy;
    for (int repetition = 1; repetition <= kRepetitions && !HasFailure(); ++repetition) {
        SCOPED_TRACE("repetition " + std::to_string(repetition) + " of " + std::to_string(kRepetitions) + ", " +
                     std::to_string(busy.Count()) + " cores busy");
        const fs::path root = dir / std::to_string(repetition);
        fs::create_directories(root);
        StoppingServer server(GetParam().stop, root / "root");
        ASSERT_EQ(server.Failure(), "");
        WriteComposition((root / "composition.xml").string(), Plan(kFrames, server.Address()));
        auto run = std::async(std::launch::async,
                              [&] { return Play(root / "composition.xml", frames, kBoundMs, root / "table.xml"); });
        const auto ran = [&run] { return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        const bool stopped =
            testsupport::WaitUntil([&] { return ran() || server.StopsOnceItHoldsAMegabyte(); }, kBrokenRun) && !ran();
        const auto stop = Clock::now();
        const bool ended = run.wait_until(stop + std::chrono::milliseconds(kBoundMs) + std::chrono::seconds(5)) ==
                           std::future_status::ready;
        const InProcessEnd playout = run.get();
        ASSERT_TRUE(stopped) << "the playout ended before the server stopped: " << playout.text;
        EXPECT_TRUE(ended) << "the playout did not end within " << kBoundMs / 1000 << " s and 5 s of the stop, but "
                           << std::chrono::duration<double>(playout.ended - stop).count() << " s: " << playout.text;
        EXPECT_FALSE(playout.complete) << playout.text;
        EXPECT_NE(playout.text.find("main server lost: "), std::string::npos) << playout.text;
        // Lost as its data stood still past the bound: in a block's write, awaiting the end reply, or, where the
        // connections' buffers took every block before the server stopped, awaiting the table's STOR. An unanswered
        // STAT is no loss.
        const bool tableAsked = playout.text.find("the clip table was not stored: ") != std::string::npos &&
                                playout.text.find("no reply") != std::string::npos;
        EXPECT_TRUE(playout.text.find("took no data for " + std::to_string(kBoundMs / 1000) + " s") !=
                        std::string::npos ||
                    playout.text.find("to the end of STOR") != std::string::npos || tableAsked)
            << playout.text;
        EXPECT_EQ(playout.text.find("STAT"), std::string::npos) << playout.text;
        // The part clip is named; a table only where its STOR may have reached the server, which did not answer.
        EXPECT_NE(playout.text.find("/" + kClip + ".CLP ("), std::string::npos) << playout.text;
        if (tableAsked)
            EXPECT_EQ(playout.text.find(".XML"), playout.text.find(".XML (the server does not answer)")) << playout.text;
        else
            EXPECT_EQ(playout.text.find(".XML"), std::string::npos) << playout.text;
        if (HasFailure())
            std::cout << "the server's log:\n" << server.Log() << "\n";
    }
}

// clang-format off
const StillServer kStillServers[] = {
    {"SimulatorFrozen", Stop::SimulatorFrozen},
    {"VsftpdStopped", Stop::VsftpdStopped},
    {"LinkStandsStill", Stop::LinkStandsStill},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Servers, DornsendTakesNothingThreads, ::testing::ValuesIn(kStillServers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
