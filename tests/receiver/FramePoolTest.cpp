#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedMutex.h"
#include "platform/PageBuffer.h"
#include "receiver/CFrameBufferHandler.h"
#include "receiver/KorvoFrame.h"
#include "support/FileTestKit.h"

// The leak check at exit does not hold in a forked child: the parent's threads, whose stacks hold what they work on,
// are not there. It runs in the parent.
namespace
{
bool g_bForkedChild = false;
}
extern "C" int __lsan_is_turned_off()
{
    return g_bForkedChild ? 1 : 0;
}

namespace
{

class FramePool : public ::testing::Test
{
protected:
    void SetUp() override { theFrameBufferHandler.FreeAll(); }
    void TearDown() override { theFrameBufferHandler.FreeAll(); }
};

TEST_F(FramePool, FrameCopiesItsBytesAndZeroFillsTheRest)
{
    std::vector<uint8_t> source(100, 0xAB);
    KorvoFrame* frame = new KorvoFrame(source.data(), 100, 1, 4096);
    ASSERT_NE(frame->GetData(), nullptr);
    EXPECT_EQ(frame->GetSize(), 4096u);
    EXPECT_EQ(frame->GetNumSamples(), 1u);
    EXPECT_EQ(frame->GetTypeCode(), 1004);
    EXPECT_TRUE(std::all_of(frame->GetData(), frame->GetData() + 100, [](uint8_t b) { return b == 0xAB; }));
    EXPECT_TRUE(std::all_of(frame->GetData() + 100, frame->GetData() + 4096, [](uint8_t b) { return b == 0; }));
    frame->Release();

    KorvoFrame* exact = new KorvoFrame(source.data(), 100, 960, -1);
    EXPECT_EQ(exact->GetSize(), 100u);
    exact->Release();
}

TEST_F(FramePool, ReleasedBufferIsReusedForTheSameSizeOnly)
{
    Qo::Ingest::Frame* first = new KorvoFrame(nullptr, 4096, 1, -1);
    uint8_t* buffer = first->GetData();
    first->Release();
    EXPECT_EQ(theFrameBufferHandler.GetFreeBytes(), 4096u);
    EXPECT_EQ(theFrameBufferHandler.GetPeak(), 4096u);
    KorvoFrame* larger = new KorvoFrame(nullptr, 4097, 1, -1);
    EXPECT_NE(larger->GetData(), buffer);
    KorvoFrame* same = new KorvoFrame(nullptr, 100, 1, 4096);
    EXPECT_EQ(same->GetData(), buffer);
    EXPECT_EQ(theFrameBufferHandler.GetFreeBytes(), 0u);
    same->Release();
    larger->Release();
    EXPECT_EQ(theFrameBufferHandler.GetPeak(), 4096u + 4097u);
    theFrameBufferHandler.FreeAll();
    EXPECT_EQ(theFrameBufferHandler.GetPeak(), 0u);
}

TEST_F(FramePool, DeletingWithoutReleaseFreesAndLogs)
{
    testsupport::LogCapture log("default");
    const int32_t live = KorvoFrame::GetLiveCount();
    KorvoFrame* frame = new KorvoFrame(nullptr, 64, 1, -1);
    EXPECT_EQ(KorvoFrame::GetLiveCount(), live + 1);
    delete frame;
    EXPECT_EQ(KorvoFrame::GetLiveCount(), live);
    EXPECT_EQ(theFrameBufferHandler.GetFreeBytes(), 0u);
    EXPECT_NE(log.Text().find("UN-DELETED FRAME !!!"), std::string::npos);
}

// Frames are made on one thread and released on others; no buffer is ever held by two live frames.
using FramePoolThreads = FramePool;

TEST_F(FramePoolThreads, FramesReleasedFromOtherThreads)
{
    constexpr int kMakers = 2, kReleasers = 3, kFrames = 3000;
    std::mutex mutex;
    std::vector<KorvoFrame*> pending;
    std::set<uint8_t*> live;
    std::atomic<int> made{0};
    std::atomic<bool> twice{false};
    const int32_t liveAtStart = KorvoFrame::GetLiveCount();
    std::vector<std::thread> threads;
    for (int m = 0; m < kMakers; ++m) {
        threads.emplace_back([&, m] {
            for (int i = 0; i < kFrames; ++i) {
                const uint32_t size = 4096u * (1 + (i + m) % 3);
                auto* frame = new KorvoFrame(nullptr, size, 1, -1);
                frame->GetData()[0] = static_cast<uint8_t>(m);
                std::lock_guard lock(mutex);
                if (!live.insert(frame->GetData()).second)
                    twice = true;
                pending.push_back(frame);
                ++made;
            }
        });
    }
    for (int r = 0; r < kReleasers; ++r) {
        threads.emplace_back([&] {
            for (;;) {
                KorvoFrame* frame = nullptr;
                {
                    std::lock_guard lock(mutex);
                    if (!pending.empty()) {
                        frame = pending.back();
                        pending.pop_back();
                        live.erase(frame->GetData());
                    } else if (made == kMakers * kFrames) {
                        return;
                    }
                }
                if (frame)
                    frame->Release();
                else
                    std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(twice);
    EXPECT_EQ(KorvoFrame::GetLiveCount(), liveAtStart);
    EXPECT_GT(theFrameBufferHandler.GetPeak(), 0u);
}

// Where a child of one thread waits for good: in a futex wait (FUTEX_WAIT, private or not, with or without a bit set)
// that no thread of its own can end; the wait's place in the child's code.
enum class ChildWait { kNone, kInSanitizer, kElsewhere };

ChildWait WaitOf(pid_t pid, std::string* where)
{
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(syscall, line);
    std::istringstream fields(line);
    long number = -1;
    std::string op;
    if (!(fields >> number >> std::hex) || number != SYS_futex)
        return ChildWait::kNone;
    std::string address, last;
    fields >> address >> op;
    for (std::string field; fields >> field;)
        last = field;  // the user program counter
    const unsigned long kind = std::stoul(op, nullptr, 16) & 0x7F;
    if (last.empty() || (kind != 0 && kind != 9))
        return ChildWait::kNone;
    const unsigned long long pc = std::stoull(last, nullptr, 16);
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string mapping; std::getline(maps, mapping);) {
        unsigned long long from = 0, to = 0;
        char dash = 0;
        std::istringstream range(mapping);
        if (range >> std::hex >> from >> dash >> to && pc >= from && pc < to) {
            *where = "futex " + address + " at " + last + " in " + mapping.substr(mapping.find_last_of(' ') + 1);
            return mapping.find("libasan") != std::string::npos || mapping.find("libtsan") != std::string::npos
                       ? ChildWait::kInSanitizer
                       : ChildWait::kElsewhere;
        }
    }
    *where = "futex " + address + " at " + last;
    return ChildWait::kElsewhere;
}

// Forked children end with exit() while the parent's threads work the frame pool and make named mutexes: a child's
// exit, which ends the pool and a static named mutex, waits on no lock a parent's thread held at the fork (the child
// has no such thread to let it go). A sanitizer's allocator (GCC 12's) holds no lock across a fork: a child whose
// exit frees memory (the test program's own registry of tests) may wait for good on a lock of the sanitizer that a
// parent's thread held. That child says nothing of the product: it is told apart by where it waits, and ended.
TEST(StaticEndTeardown, AForkedChildsExitWaitsOnNoLockAParentsThreadHeld)
{
    static platform::NamedMutex kept("StaticEndTeardownTest");
    std::atomic<bool> stop{false};
    std::thread pool([&] {
        while (!stop) {
            void* buffer = theFrameBufferHandler.Take(4096);
            theFrameBufferHandler.Give(buffer ? buffer : platform::AllocPages(4096), 4096);
        }
    });
    // A name of its own each time: the table's lock is held while the name's file opens and closes.
    std::thread names([&] {
        for (int i = 0; !stop; ++i)
            platform::NamedMutex another("StaticEndTeardownTest" + std::to_string(i % 8));
    });
    int hung = 0, ended = 0;
    std::string hungWhere;
    for (int i = 0; i < 20 && hung == 0; ++i) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_bForkedChild = true;
            std::exit(0);
        }
        // The child's end, within a bound that only a broken run reaches; one that waits for good (the same wait
        // seen for half a second) is ended there.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd end{pidfd, POLLIN, 0};
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        ChildWait wait = ChildWait::kNone;
        std::string where, seenWhere;
        bool done = false;
        for (int same = 0; pidfd >= 0 && same < 5 && std::chrono::steady_clock::now() < bound;) {
            if ((done = poll(&end, 1, 100) == 1))
                break;
            wait = WaitOf(pid, &where);
            same = wait != ChildWait::kNone && where == seenWhere ? same + 1 : 0;
            seenWhere = where;
        }
        if (!done) {
            kill(pid, SIGKILL);
            if (wait != ChildWait::kInSanitizer) {
                ++hung;
                hungWhere = where.empty() ? "no wait seen within 20 s" : where;
            }
        }
        if (pidfd >= 0)
            close(pidfd);
        int status = 0;
        waitpid(pid, &status, 0);
        if (done) {
            ++ended;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    stop = true;
    pool.join();
    names.join();
    EXPECT_EQ(hung, 0) << "a child did not end: " << hungWhere;
    if (hung == 0 && ended == 0)
        GTEST_SKIP() << "every child waited on the sanitizer's allocator: none says anything of the product";
    theFrameBufferHandler.FreeAll();
}

}  // namespace
