#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/PageBuffer.h"

namespace
{
using platform::kPageSize;

bool AllZero(const uint8_t* p, size_t bytes)
{
    return std::all_of(p, p + bytes, [](uint8_t b) { return b == 0; });
}

bool PageAligned(const void* p)
{
    return reinterpret_cast<uintptr_t>(p) % kPageSize == 0;
}

TEST(PageBuffer, SmallAndLargeBuffersArePageAlignedAndZeroed)
{
    for (size_t bytes : {size_t{1}, size_t{5000}, size_t{1} << 20, (size_t{8} << 20) + 100}) {
        platform::PageBuffer buffer = platform::MakePageBuffer(bytes);
        ASSERT_TRUE(buffer) << bytes;
        EXPECT_TRUE(PageAligned(buffer.get())) << bytes;
        EXPECT_TRUE(AllZero(buffer.get(), bytes)) << bytes;
    }
    EXPECT_EQ(platform::AllocPages(0), nullptr);
}

TEST(PageBuffer, ALargeBufferFreedAndTakenAgainComesBackZeroed)
{
    const size_t bytes = size_t{8} << 20;
    uint8_t* first = static_cast<uint8_t*>(platform::AllocPages(bytes));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xA5, bytes);
    platform::FreePages(first);
    // The freed mapping is kept for the next buffer of its size.
    uint8_t* second = static_cast<uint8_t*>(platform::AllocPages(bytes));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(AllZero(second, bytes));
    platform::FreePages(second);
}

TEST(PageBuffer, AKeptBufferIsClearedWithoutBringingInThePagesItNeverUsed)
{
    // A size no other buffer has, so that the mapping kept is this test's own; only its first megabyte is used, as a
    // header read into a block-sized buffer uses it.
    const size_t bytes = (size_t{6} << 20) + 12345;
    const size_t used = size_t{1} << 20;
    uint8_t* first = static_cast<uint8_t*>(platform::AllocPages(bytes));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xA5, used);
    platform::FreePages(first);
    uint8_t* second = static_cast<uint8_t*>(platform::AllocPages(bytes));
    ASSERT_EQ(second, first);
    // Looked at before anything reads the buffer, which would bring pages in. The second half lies beyond any
    // huge page the used megabyte may sit on.
    const size_t from = size_t{3} << 20;
    const size_t span = (bytes - from) / kPageSize * kPageSize;
    std::vector<unsigned char> resident(span / kPageSize);
    ASSERT_EQ(mincore(second + from, span, resident.data()), 0);
    EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char page) { return page & 1; }), 0);
    EXPECT_TRUE(AllZero(second, bytes));
    platform::FreePages(second);
}

TEST(PageBuffer, AnUnclearedBufferIsWholeAndAZeroedOneTakingItsMemoryAfterwardsIsCleared)
{
    const size_t bytes = size_t{4} << 20;
    platform::PageBuffer uncleared = platform::MakeUnclearedPageBuffer(bytes);
    ASSERT_TRUE(uncleared);
    EXPECT_TRUE(PageAligned(uncleared.get()));
    std::memset(uncleared.get(), 0x5A, bytes);
    const uint8_t* first = uncleared.get();
    uncleared.reset();
    platform::PageBuffer zeroed = platform::MakePageBuffer(bytes);
    ASSERT_TRUE(zeroed);
    EXPECT_EQ(zeroed.get(), first);
    EXPECT_TRUE(AllZero(zeroed.get(), bytes));
}

TEST(PageBuffer, BuffersBeyondWhatIsKeptAreFreedAndMadeAgain)
{
    const size_t bytes = size_t{8} << 20;
    std::vector<uint8_t*> buffers;
    for (int i = 0; i < 12; ++i) {
        buffers.push_back(static_cast<uint8_t*>(platform::AllocPages(bytes)));
        ASSERT_NE(buffers.back(), nullptr);
        buffers.back()[bytes - 1] = 1;
    }
    for (uint8_t* p : buffers)
        platform::FreePages(p);
    for (uint8_t*& p : buffers) {
        p = static_cast<uint8_t*>(platform::AllocPages(bytes));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p[bytes - 1], 0);
    }
    for (uint8_t* p : buffers)
        platform::FreePages(p);
}

TEST(PageBuffer, BlockBuffersFromAHugePageOnStartOnItsBoundaryAndHoldEveryByte)
{
    constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
    // An ordinary buffer freed before is kept for the next of its size; a block buffer does not take it.
    platform::MakePageBuffer(size_t{2} << 20).reset();
    for (size_t bytes : {size_t{5000}, (size_t{2} << 20) - 1, size_t{2} << 20, (size_t{8} << 20) + 65536}) {
        SCOPED_TRACE(bytes);
        platform::PageBuffer buffer = platform::MakeBlockPageBuffer(bytes);
        ASSERT_TRUE(buffer);
        EXPECT_TRUE(PageAligned(buffer.get()));
        // The system backs only aligned huge pages; below one, the buffer is an ordinary one.
        if (bytes >= kHugePage)
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % kHugePage, 0u);
        std::memset(buffer.get(), 0x3C, bytes);
        EXPECT_EQ(buffer[0], 0x3C);
        EXPECT_EQ(buffer[bytes - 1], 0x3C);
    }
    EXPECT_EQ(platform::AllocBlockPages(0), nullptr);
}

// A child forked while another thread takes and frees mapped buffers takes and frees its own, and ends: the
// buffers' tables are never copied into it locked.
TEST(PageBuffer, AChildForkedWhileAnotherThreadUsesBuffersUsesItsOwn)
{
    constexpr size_t kBytes = size_t{2} << 20;
    std::atomic<bool> stop{false};
    std::thread user([&stop] {
        while (!stop)
            platform::MakePageBuffer(kBytes);
    });
    int stuck = 0;
    for (int i = 0; i < 200 && stuck == 0; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            platform::FreePages(platform::AllocPages(kBytes));
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        pollfd ended{pidfd, POLLIN, 0};
        if (pidfd < 0 || poll(&ended, 1, 10000) != 1) {
            kill(pid, SIGKILL);
            stuck = i + 1;
        }
        if (pidfd >= 0)
            close(pidfd);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    stop = true;
    user.join();
    EXPECT_EQ(stuck, 0) << "child " << stuck << " did not end";
}

TEST(PageBufferDeathTest, RunningOffTheEndOfALargeBufferFaults)
{
    const size_t bytes = size_t{2} << 20;
    for (bool block : {false, true}) {
        SCOPED_TRACE(block);
        platform::PageBuffer buffer = block ? platform::MakeBlockPageBuffer(bytes) : platform::MakePageBuffer(bytes);
        ASSERT_TRUE(buffer);
        volatile uint8_t* p = buffer.get();
        EXPECT_DEATH(p[bytes] = 1, "");
        EXPECT_DEATH(p[-1] = 1, "");
    }
}

}  // namespace
