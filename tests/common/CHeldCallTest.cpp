#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "common/CHeldCall.h"
#include "common/CLeftThreads.h"
#include "tests/support/WaitUntil.h"

namespace
{
using namespace std::chrono_literals;

// A read that blocks until the test answers it, as a stalled disk's does: a pipe nobody has written to yet.
struct HeldRead {
    int fds[2] = {-1, -1};
    HeldRead() { EXPECT_EQ(pipe(fds), 0); }
    ~HeldRead()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void Answer() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
    // The call's body: reads into a buffer it holds; the test sees the buffer go through a weak pointer.
    std::function<void()> Body(const std::shared_ptr<std::vector<char>>& buffer) const
    {
        return [fd = fds[0], buffer] { [[maybe_unused]] const ssize_t n = read(fd, buffer->data(), 1); };
    }
};

struct Started {
    CHeldCall call;
    std::weak_ptr<std::vector<char>> buffer;
};

// Starts a read held until answered, holding bytes.
Started StartHeld(const HeldRead& disk, const std::shared_ptr<CHeldCall::Wake>& wake, uint64_t bytes)
{
    Started started;
    auto buffer = std::make_shared<std::vector<char>>(1);
    started.buffer = buffer;
    EXPECT_EQ(started.call.Begin(wake, bytes, disk.Body(buffer)), CHeldCall::Begun::kStarted);
    return started;
}
}  // namespace

TEST(HeldCallThreads, AHeldCallIsWaitedForWithinItsBoundAndUntilACancelThenLeftAndGivenBackWhenTheDiskAnswers)
{
    const uint32_t leftBefore = CHeldCall::LeftCalls();
    const uint64_t bytesBefore = CHeldCall::LeftBytes();
    const size_t threadsBefore = CLeftThreads::Running();
    HeldRead disk;
    auto wake = std::make_shared<CHeldCall::Wake>();
    Started held = StartHeld(disk, wake, 4096);

    // Bounded: the wait ends at its deadline, the call still held.
    EXPECT_FALSE(held.call.Wait([] { return false; }, std::chrono::steady_clock::now() + 100ms));
    EXPECT_FALSE(held.call.Ended());

    // Unbounded, a cancel from another thread ends it: one made under the wake's lock and notified, and a bare flag
    // nobody notifies about.
    bool cancelled = false;
    std::thread canceller([&] {
        {
            std::lock_guard hold(wake->lock);
            cancelled = true;
        }
        wake->Notify();
    });
    EXPECT_TRUE(held.call.Wait([&] { return cancelled; }));
    canceller.join();
    std::atomic<bool> flag{false};
    std::thread setter([&] { flag = true; });
    EXPECT_TRUE(held.call.Wait([&] { return flag.load(); }));
    setter.join();
    EXPECT_FALSE(held.call.Ended());

    // Left: counted with its bytes, its thread among the left ones; the buffer stays with the call.
    EXPECT_FALSE(held.call.EndOrLeave());
    EXPECT_FALSE(held.call.Started());
    EXPECT_EQ(CHeldCall::LeftCalls(), leftBefore + 1);
    EXPECT_EQ(CHeldCall::LeftBytes(), bytesBefore + 4096);
    EXPECT_EQ(CLeftThreads::Running(), threadsBefore + 1);
    EXPECT_FALSE(held.buffer.expired());

    // The disk answers: the buffer, the count and the thread all come back.
    disk.Answer();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CHeldCall::LeftCalls() == leftBefore; }));
    EXPECT_TRUE(held.buffer.expired());
    EXPECT_EQ(CHeldCall::LeftBytes(), bytesBefore);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CLeftThreads::Running() == threadsBefore; }));
}

TEST(HeldCallThreads, ACallThatReturnsIsJoinedAndNeverCounted)
{
    const uint32_t leftBefore = CHeldCall::LeftCalls();
    HeldRead disk;
    auto wake = std::make_shared<CHeldCall::Wake>();
    Started held = StartHeld(disk, wake, 1 << 20);
    disk.Answer();
    EXPECT_TRUE(held.call.Wait([] { return false; }));
    EXPECT_TRUE(held.call.Ended());
    EXPECT_TRUE(held.buffer.expired());
    EXPECT_TRUE(held.call.EndOrLeave());
    EXPECT_EQ(CHeldCall::LeftCalls(), leftBefore);
}

// The cap is the whole process's: reached by the count of calls or by their bytes, no call starts (its body does not
// run) until one of those left ends.
TEST(HeldCallThreads, CallsLeftPastTheCapStopNewOnesUntilOneEnds)
{
    struct Case {
        const char* name;
        uint32_t calls;
        uint64_t bytesEach;
        uint64_t nextBytes;
    };
    const Case cases[] = {
        {"count", CHeldCall::kMaxLeft, 1, 1},
        {"memory", 2, CHeldCall::kMaxLeftBytes / 2 - 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(CHeldCall::LeftCalls(), 0u);
        auto wake = std::make_shared<CHeldCall::Wake>();
        std::vector<std::unique_ptr<HeldRead>> disks;
        for (uint32_t i = 0; i < c.calls; ++i) {
            disks.push_back(std::make_unique<HeldRead>());
            Started held = StartHeld(*disks.back(), wake, c.bytesEach);
            EXPECT_FALSE(held.call.EndOrLeave());
        }
        EXPECT_EQ(CHeldCall::LeftCalls(), c.calls);
        bool ran = false;
        CHeldCall refused;
        std::string why;
        EXPECT_EQ(refused.Begin(
                      wake, c.nextBytes, [&] { ran = true; }, &why),
                  CHeldCall::Begun::kOverCap);
        EXPECT_FALSE(ran);
        EXPECT_FALSE(refused.Started());
        EXPECT_NE(why.find("no other starts"), std::string::npos) << why;

        disks.front()->Answer();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return CHeldCall::LeftCalls() == c.calls - 1; }));
        CHeldCall next;
        EXPECT_EQ(next.Begin(wake, c.nextBytes, [&] { ran = true; }), CHeldCall::Begun::kStarted);
        EXPECT_TRUE(next.Wait([] { return false; }));
        EXPECT_TRUE(ran);

        for (size_t i = 1; i < disks.size(); ++i)
            disks[i]->Answer();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return CHeldCall::LeftCalls() == 0; }));
        EXPECT_TRUE(testsupport::WaitUntil([&] { return CLeftThreads::Running() == 0; }));
    }
}

// Only calls left on a stalled disk hold the cap: any number in flight, with any memory, never refuse another, however
// long they run; once as many as the cap are left, the next is refused while those in flight go on to their end.
TEST(HeldCallThreads, CallsInFlightNeverHoldTheCapOnlyLeftOnesDo)
{
    ASSERT_EQ(CHeldCall::LeftCalls(), 0u);
    const uint64_t bytesEach = CHeldCall::kMaxLeftBytes / CHeldCall::kMaxLeft;
    auto wake = std::make_shared<CHeldCall::Wake>();
    std::vector<std::unique_ptr<HeldRead>> disks;
    std::vector<Started> running;
    for (uint32_t i = 0; i < 2 * CHeldCall::kMaxLeft; ++i) {
        disks.push_back(std::make_unique<HeldRead>());
        running.push_back(StartHeld(*disks.back(), wake, bytesEach));
    }
    EXPECT_EQ(CHeldCall::LeftCalls(), 0u);
    EXPECT_EQ(CHeldCall::LeftBytes(), 0u);

    for (uint32_t i = 0; i < CHeldCall::kMaxLeft; ++i)
        EXPECT_FALSE(running[i].call.EndOrLeave());
    EXPECT_EQ(CHeldCall::LeftCalls(), CHeldCall::kMaxLeft);
    EXPECT_EQ(CHeldCall::LeftBytes(), CHeldCall::kMaxLeftBytes);
    bool ran = false;
    CHeldCall refused;
    EXPECT_EQ(refused.Begin(wake, 1, [&] { ran = true; }), CHeldCall::Begun::kOverCap);
    EXPECT_FALSE(ran);

    // Those still in flight end as their disk answers, joined, never counted.
    for (uint32_t i = CHeldCall::kMaxLeft; i < running.size(); ++i) {
        disks[i]->Answer();
        EXPECT_TRUE(running[i].call.Wait([] { return false; }));
        EXPECT_TRUE(running[i].call.EndOrLeave());
    }
    EXPECT_EQ(CHeldCall::LeftCalls(), CHeldCall::kMaxLeft);

    for (uint32_t i = 0; i < CHeldCall::kMaxLeft; ++i)
        disks[i]->Answer();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CHeldCall::LeftCalls() == 0; }));
    EXPECT_EQ(CHeldCall::LeftBytes(), 0u);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CLeftThreads::Running() == 0; }));
}
