// Ingests through libDravik.so whose storage stops answering: a file system that holds the writes of the pictures, or
// the reads of the clip, on command (tests/support/FaultFs). A cancel then ends the transfer's status within
// seconds, and a client's process ends promptly and cleanly whatever its ingest waits for. Each client runs in a
// process of its own, with a bounded wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "automation/Host.h"
#include "parvex/ParvexLayout.h"
#include "platform/Processes.h"
#include "serverblock/ServerBlock.h"
#include "tests/automation/library/RealIngestClient.h"
#include "tests/support/FaultFs.h"
#include "tests/support/WaitUntil.h"

using namespace MirelQla;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace
{
constexpr auto kChildLimit = 90s;
// What "within seconds" means here, generous for a loaded machine running the sanitizer build.
constexpr auto kEndLimit = 20s;
// A cancel ends the status of a transfer stuck in a hung write when the client library's stand-in stops waiting for
// it (3 s after the cancel); the bound adds room for a loaded machine, well short of a wait of its own.
constexpr auto kCancelLimit = 3s + 3s;
constexpr int32_t kCancelled = 7;
// The writes of the pictures hang from here on.
constexpr uint64_t kHungFrom = 16ull << 20;

class DravikStalledStorage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!_fs.Start(why))
            GTEST_SKIP() << why;
    }

    testsupport::FaultFs _fs;
};

// Lets the file system's held calls go on once the watched process's main thread has ended, and notes when.
class ReleaseAtTheEnd
{
public:
    explicit ReleaseAtTheEnd(testsupport::FaultFs& fs) : _fs(fs) {}
    ~ReleaseAtTheEnd()
    {
        if (_thread.joinable())
            _thread.join();
    }
    void Watch(pid_t pid)
    {
        // Its main thread's end is as far as the process can end: a thread of it held in a call to the file system
        // cannot end, nor the process, until the call is answered.
        _thread = std::thread([this, pid] {
            testsupport::WaitUntil([pid] { return !platform::ProcessRuns(pid); }, kChildLimit + 10s);
            _endedAt = std::chrono::steady_clock::now();
            _fs.Clear();
        });
    }
    // When the main thread had ended; joins the watch.
    std::chrono::steady_clock::time_point EndedAt()
    {
        if (_thread.joinable())
            _thread.join();
        return _endedAt;
    }

private:
    testsupport::FaultFs& _fs;
    std::thread _thread;
    std::chrono::steady_clock::time_point _endedAt;
};

std::string Manifest(const fs::path& out)
{
    std::ifstream file(out / "manifest.xml");
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
}  // namespace

// The pictures' writes hang past 16 MB; the client cancels. The status leaves running within seconds, as cancelled,
// while the write is still held, with no claim of a whole clip, and the client's teardown does not wait for the hung
// write either.
TEST_F(DravikStalledStorage, ACancelEndsTheStatusOfAnIngestWhoseWriteHangs)
{
    realclient::RealIngest ingest(realclient::kLongClip);
    const fs::path out = _fs.Root() / "out";
    fs::create_directories(out);
    ASSERT_TRUE(_fs.Stall(testsupport::FaultFs::Op::Write, "*video*", kHungFrom));
    ReleaseAtTheEnd release(_fs);
    const realclient::ChildEnd end = realclient::RunBounded(
        [&] {
            using realclient::Failed;
            Host* host = nullptr;
            AutomationTransaction* transaction = realclient::RequestIngest(host, ingest.job, out);
            if (!transaction)
                return 3;
            if (!_fs.WaitHeld(1))
                return Failed(4, "no write held");
            const auto cancelled = std::chrono::steady_clock::now();
            if (transaction->RequestAction3("cancel").GetStatusCode() != kSuccess)
                return Failed(5, "cancel");
            TransferStatusRecord record;
            std::memset(&record, 0, sizeof record);
            const bool ended = testsupport::WaitUntil(
                [&] {
                    return transaction->GetStatus(&record).IsSuccess() && record.state != realclient::kRunning &&
                           record.state != realclient::kPaused;
                },
                kChildLimit / 3);
            const auto took = std::chrono::steady_clock::now() - cancelled;
            // The write is still held: the status ended on the cancel alone, not on the write's answer.
            const int64_t held = _fs.Held();
            Qo::QoString text;
            transaction->GetStatusText(text);
            if (!ended || took > kCancelLimit || held < 1)
                return Failed(6, "the status left running " + std::to_string(took / 1ms) +
                                     " ms after the cancel, with " + std::to_string(held) + " writes held");
            if (record.state != kCancelled || !text.StartsWith("cancelled", true) ||
                record.value1 >= realclient::kLongClip.nPictures)
                return Failed(7, "state " + std::to_string(record.state) + " after " + std::to_string(record.value1) +
                                     " frames: " + text.ToCString());
            if (Manifest(out).find("complete=\"1\"") != std::string::npos)
                return Failed(8, "a manifest claims the clip whole: " + Manifest(out));
            const auto lettingGo = std::chrono::steady_clock::now();
            AutomationTransaction::release(&transaction);
            delete host;
            if (std::chrono::steady_clock::now() - lettingGo > kEndLimit)
                return Failed(9, "letting go waited for the hung write");
            return 0;
        },
        kChildLimit, [&release](pid_t pid) { release.Watch(pid); });
    EXPECT_TRUE(end.ended && end.code == 0) << realclient::Describe(end);
}

// The pictures' writes hang past 16 MB, and the client returns from main: the process ends promptly and cleanly,
// without waiting for the ingest stuck in its write.
TEST_F(DravikStalledStorage, AClientThatReturnsFromMainWhileAWriteHangsEndsPromptly)
{
    realclient::RealIngest ingest(realclient::kLongClip);
    const std::string jobFile = (ingest.dir / "job.xml").string();
    std::ofstream(jobFile) << ingest.job;
    const fs::path out = _fs.Root() / "out";
    fs::create_directories(out);
    ASSERT_TRUE(_fs.Stall(testsupport::FaultFs::Op::Write, "*video*", kHungFrom));
    const fs::path held = ingest.dir / "held";
    const fs::path note = ingest.dir / "end";
    ReleaseAtTheEnd release(_fs);
    std::future<realclient::ChildEnd> client = std::async(std::launch::async, [&] {
        return realclient::RunClient({KORVO_DRAVIKEXITCLIENT, jobFile, out.string(), KORVO_RECALO_LIBRARY, held},
                                     kChildLimit, note, [&release](pid_t pid) { release.Watch(pid); });
    });
    const bool wasHeld = _fs.WaitHeld(1);
    std::ofstream(held) << "held\n";
    realclient::ChildEnd end = client.get();
    EXPECT_TRUE(wasHeld) << "no write held";
    EXPECT_TRUE(end.ended && end.code == 0 && end.signal == 0) << realclient::Describe(end);
    // The process ended when its main thread did: the thread held in the write ended only once it was let go.
    end.at = release.EndedAt();
    EXPECT_LT(realclient::EndTime(end, note), kEndLimit);
}

// The reads of the clip's second block stall; the client returns from main, and the test lets the reads go on as the
// exit's last step runs, after the receiver's static objects are gone: the reads end, and what they log goes nowhere,
// and the process ends cleanly.
TEST_F(DravikStalledStorage, AStalledReadAnsweredDuringTheExitEndsTheProcessCleanly)
{
    realclient::RealIngest ingest;
    const fs::path clips = _fs.Root() / "clips";
    fs::create_directories(clips);
    fs::copy_file(ingest.Clip(), clips / "news.mxf");
    const std::string jobFile = (ingest.dir / "job.xml").string();
    std::ofstream(jobFile) << ingest.Describe("", clips);
    ASSERT_TRUE(
        _fs.Stall(testsupport::FaultFs::Op::Read, "*news.mxf", uint64_t{parvex::kHeaderAreaSize} + kBlockSize8MB));
    const fs::path held = ingest.dir / "held";
    const fs::path exiting = ingest.dir / "exiting";
    const fs::path note = ingest.dir / "end";
    std::future<realclient::ChildEnd> client = std::async(std::launch::async, [&] {
        return realclient::RunClient(
            {KORVO_DRAVIKSTALLEDEXITCLIENT, jobFile, ingest.Out().string(), KORVO_RECALO_LIBRARY, held, exiting},
            kChildLimit, note);
    });
    const bool wasHeld = _fs.WaitHeld(1);
    std::ofstream(held) << "held\n";
    const bool reachedTheEnd = testsupport::WaitUntil([&] { return fs::exists(exiting); }, kChildLimit);
    _fs.Clear();
    const realclient::ChildEnd end = client.get();
    EXPECT_TRUE(wasHeld) << "no read held";
    EXPECT_TRUE(reachedTheEnd) << "the exit's last step never came";
    EXPECT_TRUE(end.ended && end.code == 0 && end.signal == 0) << realclient::Describe(end);
    EXPECT_LT(realclient::EndTime(end, note), kEndLimit);
}
