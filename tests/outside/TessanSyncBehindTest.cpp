// The flushes behind a media file's writes: each stretch written is flushed while the writing goes on, the thread
// ends with Stop, and a flush that cannot be made reaches the writer's close.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "outside/tessan/CBlockFileWriter.h"
#include "outside/tessan/CSyncBehind.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/WaitUntil.h"

namespace
{

constexpr uint64_t kStretch = 64 << 10;

TEST(TessanSyncBehindThreads, FlushesEachStretchWhileTheWritingGoesOn)
{
    const auto path = testsupport::FreshDir("tessan-sync-behind") / "video.m2v";
    std::ofstream(path) << "pictures";
    tessan::CSyncBehind sync(kStretch);
    sync.Follow(path.string());
    sync.Written(kStretch - 1);
    EXPECT_EQ(sync.Flushes(), 0u);
    sync.Written(1);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sync.Flushes() >= 1; }));
    // Three stretches more at once: at least one flush more, however they fall together.
    sync.Written(3 * kStretch);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sync.Flushes() >= 2; }));
    EXPECT_TRUE(sync.Stop());
    const uint32_t flushes = sync.Flushes();
    sync.Written(kStretch);  // stopped: no thread again
    EXPECT_EQ(sync.Flushes(), flushes);
    EXPECT_TRUE(sync.Stop());

    // Following the file again counts afresh; the destructor ends the thread.
    sync.Follow(path.string());
    EXPECT_EQ(sync.Flushes(), 0u);
    sync.Written(kStretch);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return sync.Flushes() >= 1; }));
}

TEST(TessanSyncBehindThreads, NothingFollowedOrNoStretchStartsNoThread)
{
    tessan::CSyncBehind never(0);
    never.Follow((testsupport::FreshDir("tessan-sync-never") / "audio1.wav").string());
    never.Written(1u << 30);
    EXPECT_TRUE(never.Stop());
    EXPECT_EQ(never.Flushes(), 0u);
    tessan::CSyncBehind unfollowed(kStretch);
    unfollowed.Written(4 * kStretch);
    EXPECT_TRUE(unfollowed.Stop());
    EXPECT_EQ(unfollowed.Flushes(), 0u);
}

TEST(TessanSyncBehindThreads, AFileThatCannotBeFlushedFailsTheStop)
{
    tessan::CSyncBehind sync(kStretch);
    sync.Follow((testsupport::FreshDir("tessan-sync-gone") / "removed.m2v").string());
    sync.Written(kStretch);
    EXPECT_FALSE(sync.Stop());
    EXPECT_EQ(sync.Error(), ENOENT);
}

// A writer with a stretch far below its file: the file comes out whole through many flushes behind it.
TEST(TessanSyncBehindThreads, AWriterFlushingBehindWritesEveryByte)
{
    const auto path = testsupport::FreshDir("tessan-sync-writer") / "video.m2v";
    std::vector<uint8_t> expected;
    tessan::CBlockFileWriter writer(8192, kStretch);
    ASSERT_TRUE(writer.Open(path.string()));
    for (uint32_t i = 0; i < 40; ++i) {
        std::vector<uint8_t> picture(i % 3 == 0 ? 250000 : 1000 + i, static_cast<uint8_t>(i * 7 + 1));
        ASSERT_TRUE(writer.Append(picture.data(), picture.size()));
        expected.insert(expected.end(), picture.begin(), picture.end());
    }
    ASSERT_TRUE(writer.Close()) << writer.ErrorText();
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), expected);
}

}  // namespace
