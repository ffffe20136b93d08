#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/CHeldCall.h"
#include "common/CLeftThreads.h"
#include "receiver/CKorvoBlockFileReader.h"
#include "receiver/ReceiverClips.h"
#include "support/FaultFs.h"
#include "support/ProcessCounts.h"
#include "support/WaitUntil.h"

// Reads of a clip file on a disk that stops answering (a FUSE file system holding its reads): the cancel ends the
// reader's wait at once, the read is left to end on its own, and what it holds goes back when it does.
namespace
{

using namespace receivertest;
using Clock = std::chrono::steady_clock;
using testsupport::FaultFs;

// Far above a cancel's few milliseconds, far below a disk that never answers.
constexpr auto kCancelBound = std::chrono::seconds(3);
// Bounds a broken run only: what the held close would hold never ends while it is held.
constexpr auto kBrokenRun = std::chrono::seconds(60);
// Blocks of 8 MB, enough of them for reads ahead to stall behind the block in use.
const ClipSpec kClip = [] {
    ClipSpec clip = kClipFiles[2];
    clip.nPictures = 1000;
    return clip;
}();

// Lets every held read go on when a test leaves early: a read waited for must not wait for ever. Made after the
// reads it guards, so that it goes first.
struct ReleaseAtExit {
    FaultFs& fs;
    bool armed = true;
    ~ReleaseAtExit()
    {
        if (armed)
            fs.Clear();
    }
};

class BlockFileReaderStallThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(parvexclip::MediaDir().empty());
        std::string why;
        if (!_fs.Start(why))
            GTEST_SKIP() << why;
        _writer = std::make_unique<ClipWriter>(kClip);
        ASSERT_TRUE(_writer->WriteAll((_fs.Backing() / "clip.mxf").string()));
    }

    std::string Clip(const std::string& name = "clip.mxf")
    {
        std::error_code ec;
        if (name != "clip.mxf" && !std::filesystem::exists(_fs.Backing() / name, ec))
            std::filesystem::create_hard_link(_fs.Backing() / "clip.mxf", _fs.Backing() / name);
        return (_fs.Root() / name).string();
    }

    FaultFs _fs;
    std::unique_ptr<ClipWriter> _writer;
};

// A read held by the disk, on the reader's own read or on the read-ahead it joins, ends at the cancel with an
// error, leaving every read in flight; the block that comes after is never handed out; the reads end on their own
// once the disk answers, giving back their threads and the descriptor.
TEST_F(BlockFileReaderStallThreads, ACancelEndsAReadTheDiskHolds)
{
    const uint32_t blockSize = BlockSizeOf(kClip);
    struct Case {
        const char* name;
        uint32_t blocksFirst;  // blocks read before the disk stalls
        uint32_t left;         // reads in flight at the cancel
    };
    const Case cases[] = {
        {"the reader's own read of the first block", 0, 1},
        {"the read-ahead of the second block, joined", 1, CKorvoBlockFileReader::kReadAhead},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t threads = testsupport::ThreadCount();
        const size_t descriptors = testsupport::DescriptorCount();
        CKorvoBlockFileReader reader;
        ASSERT_EQ(reader.Open(Clip()), 0);
        ASSERT_GT((reader.GetDataEnd() - kHeaderArea) / blockSize, uint64_t{c.blocksFirst + c.left});
        uint32_t perField = 0;
        // The read-ahead of the block after those read first is what the disk holds.
        ASSERT_TRUE(_fs.Stall(FaultFs::Op::Read, "/clip.mxf", kHeaderArea + uint64_t{c.blocksFirst} * blockSize + 1));
        for (uint32_t i = 0; i < c.blocksFirst; ++i)
            ASSERT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
        auto reading = std::async(std::launch::async, [&] { return reader.ReadNextBlock(&perField); });
        ReleaseAtExit release{_fs};
        ASSERT_TRUE(_fs.WaitHeld(1)) << "no read reached the disk";
        const auto cancelled = Clock::now();
        reader.Cancel();
        const bool ended = reading.wait_for(kCancelBound * 2) == std::future_status::ready;
        const auto took = Clock::now() - cancelled;
        ASSERT_TRUE(ended) << "the read still waited for the disk " << (kCancelBound * 2).count()
                           << " s after the cancel";
        EXPECT_LT(took, kCancelBound);
        EXPECT_EQ(reading.get(), CKorvoBlockFileReader::kReadError);
        EXPECT_NE(reader.GetFailure(), "");
        EXPECT_EQ(CHeldCall::LeftCalls(), c.left);

        // The disk answers: the block read is not handed out, and the read gives back what it held. The reader
        // stays cancelled: its reads fail as such, not as a reader without a file.
        ASSERT_TRUE(_fs.Clear());
        EXPECT_TRUE(testsupport::WaitUntil([] { return CHeldCall::LeftCalls() == 0; }));
        EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadError);
        EXPECT_TRUE(reader.IsCancelled());
        EXPECT_EQ(reader.Close(), 0);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ThreadCount() <= threads; }))
            << testsupport::ThreadCount() << " threads, " << threads << " before";
        EXPECT_EQ(testsupport::DescriptorCount(), descriptors);
        // Opened again, the reader reads from the start.
        ASSERT_EQ(reader.Open(Clip()), 0);
        EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
    }
}

// The disk holds the open's first read of the header: the cancel ends the Open at once with an error, and the read
// ends on its own once the disk answers, giving back its thread and descriptor. Closed and opened again, the reader
// reads.
TEST_F(BlockFileReaderStallThreads, ACancelEndsAnOpenTheDiskHolds)
{
    const size_t threads = testsupport::ThreadCount();
    const size_t descriptors = testsupport::DescriptorCount();
    CKorvoBlockFileReader reader;
    ASSERT_TRUE(_fs.Stall(FaultFs::Op::Read, "/clip.mxf"));
    auto opening = std::async(std::launch::async, [&] { return reader.Open(Clip()); });
    ReleaseAtExit release{_fs};
    ASSERT_TRUE(_fs.WaitHeld(1)) << "the open's read did not reach the disk";
    const auto cancelled = Clock::now();
    reader.Cancel();
    const bool ended = opening.wait_for(kCancelBound * 2) == std::future_status::ready;
    const auto took = Clock::now() - cancelled;
    ASSERT_TRUE(ended) << "the open still waited for the disk " << (kCancelBound * 2).count() << " s after the cancel";
    EXPECT_LT(took, kCancelBound);
    EXPECT_NE(opening.get(), 0);
    EXPECT_NE(reader.GetFailure(), "");
    EXPECT_EQ(CHeldCall::LeftCalls(), 1u);

    ASSERT_TRUE(_fs.Clear());
    EXPECT_TRUE(testsupport::WaitUntil([] { return CHeldCall::LeftCalls() == 0; }));
    EXPECT_EQ(reader.Close(), 0);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ThreadCount() <= threads; }))
        << testsupport::ThreadCount() << " threads, " << threads << " before";
    EXPECT_EQ(testsupport::DescriptorCount(), descriptors);
    ASSERT_EQ(reader.Open(Clip()), 0);
    uint32_t perField = 0;
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
}

// A read left at the cancel closes its file once the disk answers it; a close that the share then holds (writing back
// what it keeps) is the left read's alone: the reader's next cancel, its next open and read, and another reader's
// are not held by it.
TEST_F(BlockFileReaderStallThreads, ALeftReadsHeldCloseHoldsNoOtherCall)
{
    const size_t descriptors = testsupport::DescriptorCount();
    CKorvoBlockFileReader reader;
    ASSERT_EQ(reader.Open(Clip("held.mxf")), 0);
    ASSERT_TRUE(_fs.Stall(FaultFs::Op::Close, "/held.mxf"));
    ASSERT_TRUE(_fs.Stall(FaultFs::Op::Read, "/held.mxf"));
    uint32_t perField = 0;
    auto reading = std::async(std::launch::async, [&] { return reader.ReadNextBlock(&perField); });
    std::future<void> cancelling;
    std::future<int> rereading;
    std::future<int> another;
    ReleaseAtExit release{_fs};
    ASSERT_TRUE(_fs.WaitHeld(1)) << "no read reached the disk";
    reader.Cancel();
    ASSERT_EQ(reading.wait_for(kCancelBound), std::future_status::ready) << "the cancel did not end the read";
    EXPECT_EQ(reading.get(), CKorvoBlockFileReader::kReadError);
    ASSERT_EQ(CHeldCall::LeftCalls(), 1u);

    // The disk answers the read; the close of the file it leaves is held.
    ASSERT_TRUE(_fs.Clear(FaultFs::Op::Read, "/held.mxf"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return _fs.Held(FaultFs::Op::Close) == 1; })) << "the file was not closed";
    cancelling = std::async(std::launch::async, [&] { reader.Cancel(); });
    EXPECT_EQ(cancelling.wait_for(kCancelBound), std::future_status::ready) << "the cancel waited for the close";
    rereading = std::async(std::launch::async, [&] {
        reader.Close();
        return reader.Open(Clip()) != 0 ? -1 : reader.ReadNextBlock(&perField);
    });
    // The close is held until the end: an open or a read it held would not end before.
    EXPECT_EQ(rereading.wait_for(kBrokenRun), std::future_status::ready) << "the reader's open waited for the close";
    another = std::async(std::launch::async, [&] {
        CKorvoBlockFileReader other;
        uint32_t otherPerField = 0;
        return other.Open(Clip("other.mxf")) != 0 ? -1 : other.ReadNextBlock(&otherPerField);
    });
    EXPECT_EQ(another.wait_for(kBrokenRun), std::future_status::ready) << "another reader waited for the close";
    EXPECT_EQ(_fs.Held(FaultFs::Op::Close), 1) << "the close was let go before the others ended";
    ASSERT_TRUE(_fs.Clear());
    EXPECT_EQ(rereading.get(), CKorvoBlockFileReader::kReadOk);
    EXPECT_EQ(another.get(), CKorvoBlockFileReader::kReadOk);

    // Closed, the file gives back the left read's descriptor and count.
    EXPECT_TRUE(testsupport::WaitUntil([] { return CHeldCall::LeftCalls() == 0; }));
    reader.Close();
    EXPECT_EQ(testsupport::DescriptorCount(), descriptors);
}

// Read front to back, several blocks are read at once while the caller uses the current one: with the disk holding
// the read of the block two ahead of the first, that read was asked for before the caller went on, and the block
// between still comes in. Every block is the file's.
TEST_F(BlockFileReaderStallThreads, TheNextBlocksAreReadTogetherWhileTheCurrentOneIsInUse)
{
    const uint32_t blockSize = BlockSizeOf(kClip);
    CKorvoBlockFileReader reader;
    ASSERT_EQ(reader.Open(Clip()), 0);
    const uint64_t blocks = (reader.GetDataEnd() - kHeaderArea) / blockSize;
    ASSERT_GT(blocks, 3u);
    ASSERT_TRUE(_fs.Stall(FaultFs::Op::Read, "/clip.mxf", kHeaderArea + 2 * uint64_t{blockSize} + 1));
    ReleaseAtExit release{_fs};
    const parvexclip::Bytes file = parvexclip::ReadFile((_fs.Backing() / "clip.mxf").string());
    uint32_t perField = 0;
    ASSERT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
    ASSERT_TRUE(_fs.WaitHeld(1)) << "the block two ahead was not asked for while the first was in use";
    ASSERT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
    ASSERT_TRUE(_fs.Clear());
    for (uint64_t block = 1; block < blocks; ++block) {
        if (block > 1)
            ASSERT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk) << block;
        EXPECT_EQ(0, std::memcmp(reader.GetBlockBuffer(), file.data() + kHeaderArea + block * blockSize, blockSize))
            << block;
    }
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadEnd);
}

// Reads left one after another on a disk that holds them all: their number and memory stop at the cap, the next
// read fails at once saying why, and each gives back its memory, descriptor and thread when the disk answers,
// without any later call to the reader.
TEST_F(BlockFileReaderStallThreads, LeftReadsAreCappedAndGiveBackWhatTheyHeldWhenTheyEnd)
{
    constexpr uint32_t kRounds = 20;
    const size_t threads = testsupport::ThreadCount();
    const size_t descriptors = testsupport::DescriptorCount();
    const uint64_t resident = testsupport::ResidentBytes();
    uint32_t refused = 0;
    for (uint32_t i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "clip" + std::to_string(i) + ".mxf";
        CKorvoBlockFileReader reader;
        if (reader.Open(Clip(name)) != 0) {
            // Past the cap, the open's reads are refused too.
            ++refused;
            EXPECT_GE(i, CHeldCall::kMaxLeft);
            EXPECT_NE(reader.GetFailure().find("no other starts until one of them ends"), std::string::npos)
                << reader.GetFailure();
            continue;
        }
        ASSERT_TRUE(_fs.Stall(FaultFs::Op::Read, "/" + name));
        const int64_t held = _fs.Held();
        uint32_t perField = 0;
        auto reading = std::async(std::launch::async, [&] { return reader.ReadNextBlock(&perField); });
        ReleaseAtExit release{_fs};
        // Either the read reaches the disk and is held, or it is refused before.
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            return _fs.Held() > held || reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }));
        reader.Cancel();
        ASSERT_EQ(reading.wait_for(kCancelBound), std::future_status::ready) << "the cancel did not end the read";
        EXPECT_EQ(reading.get(), CKorvoBlockFileReader::kReadError);
        release.armed = false;
        if (_fs.Held() == held) {
            ++refused;
            EXPECT_NE(reader.GetFailure().find("no other starts until one of them ends"), std::string::npos)
                << reader.GetFailure();
        }
        reader.Close();
        EXPECT_LE(CHeldCall::LeftCalls(), CHeldCall::kMaxLeft);
        EXPECT_LE(CHeldCall::LeftBytes(), CHeldCall::kMaxLeftBytes);
    }
    EXPECT_EQ(refused, kRounds - CHeldCall::kMaxLeft);
    EXPECT_LE(testsupport::ThreadCount(), threads + CHeldCall::kMaxLeft);
    [[maybe_unused]] const uint64_t held = testsupport::ResidentBytes();
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer's shadow of each page touched counts as resident too
    EXPECT_LE(held, resident + CHeldCall::kMaxLeftBytes + (32u << 20));
#endif

    // The disk answers: all goes back as each read ends, not at a later Leave or Running.
    ASSERT_TRUE(_fs.Clear());
    EXPECT_TRUE(testsupport::WaitUntil([] { return CHeldCall::LeftCalls() == 0; }));
    EXPECT_EQ(CHeldCall::LeftBytes(), 0u);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ThreadCount() <= threads; }))
        << testsupport::ThreadCount() << " threads, " << threads << " before";
    EXPECT_EQ(testsupport::DescriptorCount(), descriptors);
    // The buffers are given back: what stays is what the page allocator keeps for reuse, 64 MB at most. A read
    // buffer is not cleared when made, so a read the disk held touched little of it: what it held is measured
    // against where the process began, not against its peak.
#ifndef __SANITIZE_THREAD__
    EXPECT_LE(testsupport::ResidentBytes(), resident + (64u << 20))
        << "resident " << (resident >> 20) << " MB before, " << (held >> 20) << " MB with the reads left";
#endif
    EXPECT_EQ(CLeftThreads::Running(), 0u);
}

}  // namespace
