// A client's teardown while an ingest runs: the host deleted under a live transaction, and the transaction and the
// host let go at once from a plug-in that is unloaded after. Each runs in a child process with a bounded wait, so
// a crash or a deadlock fails the test instead of taking it down.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "automation/Host.h"
#include "browser/CTcpBlockSender.h"
#include "platform/Socket.h"
#include "tests/automation/library/RealIngestClient.h"

using namespace MirelQla;
using namespace std::chrono_literals;

namespace
{
constexpr auto kChildLimit = 90s;
// A teardown returns within this, whatever runs: the service may still be loading the receiver, which a busy
// machine running the sanitizer build takes seconds to do.
constexpr auto kTeardownLimit = 20s;

// The threads of this process now: a thread the teardown left running is still counted.
size_t ThreadCount()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Polls until the record leaves the running and paused states, for at most the limit.
bool FollowToTheEnd(AutomationTransaction& transaction, TransferStatusRecord& record)
{
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
        if (!transaction.GetStatus(&record).IsSuccess())
            return false;
        if (record.state != realclient::kRunning && record.state != realclient::kPaused)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}
}  // namespace

TEST(DravikTeardownTest, TheHostDeletedUnderARunningTransactionLeavesItWorkingToTheEnd)
{
    realclient::RealIngest ingest;
    const realclient::ChildEnd end = realclient::RunBounded(
        [&] {
            using realclient::Failed;
            Host* host = nullptr;
            AutomationTransaction* transaction = realclient::RequestIngest(host, ingest.job, ingest.Out());
            if (!transaction)
                return 3;
            delete host;
            if (!realclient::ClientLoaded())
                return Failed(4, "the client library was unloaded under a live transaction");
            TransferStatusRecord record;
            std::memset(&record, 0, sizeof record);
            if (!FollowToTheEnd(*transaction, record))
                return Failed(5, "the transaction did not follow its ingest to the end");
            Qo::QoString text;
            transaction->GetStatusText(text);
            if (record.state != realclient::kComplete || record.value1 != realclient::kClip.nPictures ||
                !text.StartsWith("complete", true))
                return Failed(6, "ended in state " + std::to_string(record.state) + " after " +
                                     std::to_string(record.value1) + " frames: " + text.ToCString());
            AutomationTransaction::release(&transaction);
            if (realclient::ClientLoaded())
                return Failed(7, "the client library stayed loaded after the last transaction");
            return 0;
        },
        kChildLimit);
    EXPECT_TRUE(end.ended && end.code == 0) << realclient::Describe(end);
}

namespace
{
// How the plug-in lets go at once after its request, while the service is still loading the receiver: through its
// teardown entry (the transaction or the host first), or only when the host program unloads it, in a static
// destructor that dlclose runs under the loader's lock.
enum class LetGo { kTransactionFirst, kHostFirst, kAtUnload };
// Where the ingest reads: the clip file, or a TCP block stream whose sender takes the connection and never sends.
enum class Source { kClipFile, kSilentStream };

struct TeardownCase {
    const char* name;
    LetGo letGo;
    Source source;
};

void PrintTo(const TeardownCase& c, std::ostream* out)
{
    *out << c.name;
}

class DravikTeardownCases : public ::testing::TestWithParam<TeardownCase>
{
};

using ConnectFn = int (*)();
using RequestFn = int (*)(const char*);
using TeardownFn = void (*)(int);
}  // namespace

// The teardown or the unload returns within seconds, with the client library unloaded and the ingest thread joined.
TEST_P(DravikTeardownCases, APluginLetsGoWhileAnIngestRunsAndIsUnloaded)
{
    const TeardownCase& c = GetParam();
    realclient::RealIngest ingest;
    // The kernel takes the receiver's connection into the listener's queue; nobody accepts it or sends.
    platform::Socket silent;
    std::string job = ingest.job;
    if (c.source == Source::kSilentStream) {
        ASSERT_TRUE(silent.Listen("127.0.0.1", 0, 4));
        job = ingest.Describe("127.0.0.1:" + std::to_string(silent.LocalPort()));
    }
    const realclient::ChildEnd end = realclient::RunBounded(
        [&] {
            using realclient::Failed;
            void* plugin = dlopen(KORVO_DRAVIKCLIENTPLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            if (!plugin)
                return Failed(1, dlerror());
            auto connect = reinterpret_cast<ConnectFn>(dlsym(plugin, "DravikClientConnect"));
            auto request = reinterpret_cast<RequestFn>(dlsym(plugin, "DravikClientRequest"));
            auto teardown = reinterpret_cast<TeardownFn>(dlsym(plugin, "DravikClientTeardown"));
            if (!connect || !request || !teardown)
                return Failed(2, "plug-in entries");
            if (connect() != kSuccess)
                return Failed(3, "connect");
            if (!realclient::SendIngestsTo(ingest.Out()))
                return Failed(4, "client library controls");
            const size_t threads = ThreadCount();
            if (request(job.c_str()) != kSuccess)
                return Failed(5, "request");
            const auto start = std::chrono::steady_clock::now();
            if (c.letGo == LetGo::kAtUnload)
                dlclose(plugin);
            else
                teardown(c.letGo == LetGo::kHostFirst ? 1 : 0);
            const auto took = std::chrono::steady_clock::now() - start;
            if (took > kTeardownLimit)
                return Failed(7, "letting go took " + std::to_string(took / 1ms) + " ms");
            if (realclient::ClientLoaded())
                return Failed(8, "the client library stayed loaded");
            // The ingest thread was joined: none is left running.
            if (ThreadCount() != threads)
                return Failed(9, std::to_string(ThreadCount()) + " threads after letting go, " +
                                     std::to_string(threads) + " before the request");
            if (c.letGo != LetGo::kAtUnload)
                dlclose(plugin);
            return 0;
        },
        kChildLimit);
    EXPECT_TRUE(end.ended && end.code == 0) << realclient::Describe(end);
}

INSTANTIATE_TEST_SUITE_P(
    Teardowns, DravikTeardownCases,
    ::testing::Values(
        TeardownCase{"TransactionFirst", LetGo::kTransactionFirst, Source::kClipFile},
        TeardownCase{"HostFirst", LetGo::kHostFirst, Source::kClipFile},
        TeardownCase{"InAStaticDestructorAtUnload", LetGo::kAtUnload, Source::kClipFile},
        TeardownCase{"TransactionFirstFromASilentStream", LetGo::kTransactionFirst, Source::kSilentStream},
        TeardownCase{"InAStaticDestructorAtUnloadFromASilentStream", LetGo::kAtUnload, Source::kSilentStream}),
    [](const ::testing::TestParamInfo<TeardownCase>& info) { return info.param.name; });

// A client's end is bounded from the moment it begins: the exit waits for nothing stuck.
constexpr auto kEndLimit = 20s;

// A client program that links libDravik.so alone returns from main with its ingest live and paused: the ingest is
// cancelled before the receiver's static objects go, and the process ends cleanly.
TEST(DravikTeardownTest, AClientThatReturnsFromMainWithALiveIngestEndsCleanly)
{
    realclient::RealIngest ingest;
    const std::string jobFile = (ingest.dir / "job.xml").string();
    std::ofstream(jobFile) << ingest.job;
    const std::filesystem::path note = ingest.dir / "end";
    const realclient::ChildEnd end = realclient::RunClient(
        {KORVO_DRAVIKEXITCLIENT, jobFile, ingest.Out().string(), KORVO_RECALO_LIBRARY}, kChildLimit, note);
    EXPECT_TRUE(end.ended && end.code == 0 && end.signal == 0) << realclient::Describe(end);
    EXPECT_LT(realclient::EndTime(end, note), kEndLimit);
}

// A worker thread calls exit() while two ingests are live and the main thread asks their status: the exit ends the
// transfers but leaves the transactions to the client, and the process ends with the worker's status.
TEST(DravikTeardownTest, ExitFromAWorkerThreadWithTwoLiveIngestsEndsTheProcessCleanly)
{
    realclient::RealIngest ingest;
    const std::string jobFile = (ingest.dir / "job.xml").string();
    std::ofstream(jobFile) << ingest.job;
    const std::filesystem::path note = ingest.dir / "end";
    const realclient::ChildEnd end =
        realclient::RunClient({KORVO_DRAVIKWORKEREXITCLIENT, jobFile, ingest.Out().string(),
                               (ingest.dir / "out2").string(), KORVO_RECALO_LIBRARY},
                              kChildLimit, note);
    EXPECT_TRUE(end.ended && end.code == 0 && end.signal == 0) << realclient::Describe(end);
    EXPECT_LT(realclient::EndTime(end, note), kEndLimit);
}

// A client forks while its ingest reads the browser's TCP stream, most of the clip still to come, and the child calls
// exit() at once: the child's exit touches nothing of the parent's transfer (the stream's socket is the parent's as
// well as the child's), which completes with every picture.
TEST(DravikTeardownTest, AForkedChildsExitLeavesTheParentsIngestWhole)
{
    realclient::RealIngest ingest(realclient::kLongClip);
    TCPBlockSender sender;
    ASSERT_EQ(sender.Listen(), 0);
    std::string address;
    ASSERT_EQ(sender.GetPublishedAddress("127.0.0.1", &address), 0);
    const std::string jobFile = (ingest.dir / "job.xml").string();
    std::ofstream(jobFile) << ingest.Describe(address);
    const std::string clip = (ingest.dir / "clips" / "news.mxf").string();
    std::future<int> sending = std::async(std::launch::async, [&sender, clip] {
        const int rc = sender.WaitForConnection(60000);
        return rc != 0 ? rc : sender.StartSending(clip);
    });
    const std::filesystem::path note = ingest.dir / "end";
    const realclient::ChildEnd end =
        realclient::RunClient({KORVO_DRAVIKFORKEXITCLIENT, jobFile, ingest.Out().string(), KORVO_RECALO_LIBRARY,
                               std::to_string(realclient::kLongClip.nPictures)},
                              kChildLimit, note);
    sender.Stop();
    EXPECT_EQ(sending.get(), 0);
    EXPECT_TRUE(end.ended && end.code == 0 && end.signal == 0) << realclient::Describe(end);
}
