#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/CHeldCall.h"
#include "common/CLeftThreads.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Processes.h"
#include "reading/factory/DataReaderFactory.h"
#include "receiver/CKorvoBlockFileReader.h"
#include "receiver/ReceiverClips.h"
#include "support/FaultFs.h"
#include "support/FileTestKit.h"
#include "support/WaitUntil.h"

namespace
{

using parvexclip::Bytes;
using parvexclip::MediaDir;
using namespace receivertest;
using testsupport::FaultFs;
namespace fs = std::filesystem;

class BlockFileReader : public ::testing::TestWithParam<ClipSpec>
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(MediaDir().empty());
        _dir = testsupport::FreshDir(std::string("receiver-file-") + GetParam().pszName);
        _path = (_dir / "clip.mxf").string();
        _writer = std::make_unique<ClipWriter>(GetParam());
        ASSERT_TRUE(_writer->WriteAll(_path));
        _file = parvexclip::ReadFile(_path);
    }

    // Reads every block from the start; each must equal the file's bytes at its place.
    uint32_t ReadAll(CKorvoBlockFileReader& reader)
    {
        const uint32_t blockSize = BlockSizeOf(GetParam());
        uint32_t blocks = 0;
        uint32_t perField = 0;
        int rc = 0;
        while ((rc = reader.ReadNextBlock(&perField)) == 0) {
            EXPECT_EQ(perField, 1u);
            const uint64_t at = kHeaderArea + uint64_t{blocks} * blockSize;
            EXPECT_LE(at + blockSize, _file.size());
            EXPECT_EQ(0, std::memcmp(reader.GetBlockBuffer(), _file.data() + at, blockSize)) << blocks;
            ExpectBlockPictures(reader, *_writer, "forward");
            ++blocks;
        }
        EXPECT_EQ(rc, CKorvoBlockFileReader::kReadEnd);
        return blocks;
    }

    fs::path _dir;
    std::string _path;
    std::unique_ptr<ClipWriter> _writer;
    Bytes _file;
};

TEST_P(BlockFileReader, ReadsEveryBlockOfAnIndexedFile)
{
    CKorvoBlockFileReader reader;
    ASSERT_EQ(reader.Open(_path), 0);
    EXPECT_TRUE(reader.IsIndexed());
    EXPECT_EQ(reader.GetBlockSize(), BlockSizeOf(GetParam()));
    const uint32_t blocks = ReadAll(reader);
    EXPECT_GT(blocks, 1u);
    // The last block read is the clip's end; the footer is no block.
    EXPECT_EQ(reader.GetBlockData()->GetEndField(), kFirstField + GetParam().nPictures);
    EXPECT_EQ(reader.Close(), 0);
}

// Fields are found in both directions, in an indexed file and in the same file without its footer.
TEST_P(BlockFileReader, FindsFieldsInBothDirections)
{
    const fs::path plain = _dir / "plain.mxf";
    uint64_t essenceEnd = 0;
    {
        CKorvoBlockFileReader reader;
        ASSERT_EQ(reader.Open(_path), 0);
        essenceEnd = reader.GetDataEnd();
    }
    parvexclip::WriteFile(plain, _file.data(), essenceEnd);
    const uint32_t last = kFirstField + GetParam().nPictures - 1;
    const uint32_t fields[] = {last, kFirstField, kFirstField + GetParam().nPictures / 2, kFirstField + 1, last - 1};
    for (const std::string& path : {_path, plain.string()}) {
        CKorvoBlockFileReader reader;
        ASSERT_EQ(reader.Open(path), 0);
        EXPECT_EQ(reader.IsIndexed(), path == _path);
        for (const uint32_t field : fields) {
            uint32_t perField = 0;
            const int32_t element = reader.SetFirstField(field, &perField);
            ASSERT_TRUE(reader.IsFieldInBlock(element)) << path << " " << field;
            EXPECT_EQ(perField, 1u);
            int32_t size = 0;
            const uint8_t* video = reader.GetVideo(element, &size);
            const Bytes& expected = _writer->Stored()[field - kFirstField];
            ASSERT_NE(video, nullptr);
            EXPECT_EQ(0, std::memcmp(video, expected.data(), expected.size())) << path << " " << field;
        }
        // Before the clip: a negative element, which no block holds.
        uint32_t perField = 0;
        reader.SetFirstField(kFirstField, &perField);
        // Interlaced: the parity follows the server field.
        EXPECT_EQ(reader.FieldParity(0), static_cast<int>(kFirstField & 1));
        EXPECT_EQ(reader.FieldParity(1), static_cast<int>((kFirstField + 1) & 1));
        EXPECT_EQ(reader.StartFieldOffset(2, &perField), 2);
        EXPECT_FALSE(reader.IsFieldInBlock(-1));
    }
}

// An index entry at offset 0 names no block: the file's header is never read as one.
TEST_P(BlockFileReader, IndexOffsetZeroIsNoBlock)
{
    CKorvoBlockFileReader reader;
    ASSERT_EQ(reader.Open(_path), 0);
    ASSERT_TRUE(reader.IsIndexed());
    uint32_t first = 0;
    uint64_t offset = 0;
    ASSERT_EQ(reader.GetClipInfo().GetBlockInfo(1, &first, &offset), 0);
    ASSERT_EQ(reader.GetClipInfo().Index_Add_Block(1, first, first + 1, 0), 1);
    uint32_t perField = 0;
    EXPECT_EQ(reader.SetFirstField(first, &perField), 0);
    ASSERT_NE(reader.GetBlockData(), nullptr);
    EXPECT_EQ(reader.GetBlockData()->GetFirstField(), kFirstField);
    EXPECT_EQ(0, std::memcmp(reader.GetBlockBuffer(), _file.data() + kHeaderArea, 4096));
}

INSTANTIATE_TEST_SUITE_P(Layouts, BlockFileReader, ::testing::ValuesIn(kClipFiles), ClipName);

// The next block is read on another thread while the current one is used: a jump back waits for that read and
// takes the block it asked for, and reading on from there gives every block in order.
using BlockFileReaderThreads = BlockFileReader;

TEST_P(BlockFileReaderThreads, AReadAheadGivesWayToAJumpBack)
{
    CKorvoBlockFileReader reader;
    ASSERT_EQ(reader.Open(_path), 0);
    uint32_t perField = 0;
    ASSERT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
    ASSERT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
    const int32_t element = reader.SetFirstField(kFirstField + 1, &perField);
    ASSERT_TRUE(reader.IsFieldInBlock(element));
    EXPECT_EQ(reader.GetBlockData()->GetFirstField(), kFirstField);
    EXPECT_EQ(0, std::memcmp(reader.GetBlockBuffer(), _file.data() + kHeaderArea, BlockSizeOf(GetParam())));
    const uint32_t blockSize = BlockSizeOf(GetParam());
    uint32_t next = 1;
    while (reader.ReadNextBlock(&perField) == CKorvoBlockFileReader::kReadOk) {
        const uint64_t at = kHeaderArea + uint64_t{next} * blockSize;
        ASSERT_LE(at + blockSize, _file.size());
        EXPECT_EQ(0, std::memcmp(reader.GetBlockBuffer(), _file.data() + at, blockSize)) << next;
        ++next;
    }
    EXPECT_EQ(next, (reader.GetDataEnd() - kHeaderArea) / blockSize);
}

// The clip on a file system that holds every read reaching past the first block: the first block comes in, and the
// read-ahead of the second stalls in the kernel as on a disk or share that stopped answering.
class BlockFileReaderOnStalledDisk
{
public:
    BlockFileReaderOnStalledDisk(const Bytes& file, uint32_t blockSize) : _file(file), _blockSize(blockSize) {}
    ~BlockFileReaderOnStalledDisk() { _fs.Clear(); }  // a held read never outlives the test that held it

    // Mounts and puts the clip there; false with the reason where FUSE cannot mount.
    bool Start(std::string& why)
    {
        if (!_fs.Start(why))
            return false;
        parvexclip::WriteFile(_fs.Backing() / "clip.mxf", _file.data(), _file.size());
        return true;
    }
    std::string Path() const { return (_fs.Root() / "clip.mxf").string(); }
    // After the reader's Open, whose reads of the footer lie past the first block too.
    bool StallPastFirstBlock() { return _fs.Stall(FaultFs::Op::Read, "/clip.mxf", kHeaderArea + _blockSize); }
    FaultFs& Fs() { return _fs; }

private:
    const Bytes& _file;
    const uint32_t _blockSize;
    FaultFs _fs;
};

using BlockFileReaderHeldReadAheadThreads = BlockFileReader;

// The reads ahead of the next blocks are stuck in the kernel: Close waits for them no longer than its bound, and the
// reads end on their own once the disk answers again.
TEST_P(BlockFileReaderHeldReadAheadThreads, CloseDoesNotWaitForAStalledReadAhead)
{
    BlockFileReaderOnStalledDisk disk(_file, BlockSizeOf(GetParam()));
    std::string why;
    if (!disk.Start(why))
        GTEST_SKIP() << why;
    auto reader = std::make_unique<CKorvoBlockFileReader>();
    reader->SetCloseWaitMs(200);
    ASSERT_EQ(reader->Open(disk.Path()), 0);
    const uint64_t blocks = (reader->GetDataEnd() - kHeaderArea) / BlockSizeOf(GetParam());
    ASSERT_TRUE(disk.StallPastFirstBlock());
    uint32_t perField = 0;
    ASSERT_EQ(reader->ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
    ASSERT_TRUE(disk.Fs().WaitHeld(1)) << "no read-ahead reached the disk";
    auto closing = std::async(std::launch::async, [&] { return reader->Close(); });
    // Far above the close's 200 ms; a close that waits for the read never returns before the disk answers.
    const bool closed = closing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const uint32_t left = CHeldCall::LeftCalls();
    ASSERT_TRUE(disk.Fs().Clear());
    EXPECT_EQ(closing.get(), 0);
    EXPECT_TRUE(closed) << "Close waited for the stalled read";
    EXPECT_EQ(left, std::min<uint64_t>(CKorvoBlockFileReader::kReadAhead, blocks - 1));
    EXPECT_TRUE(testsupport::WaitUntil([] { return CHeldCall::LeftCalls() == 0; })) << "the read did not end";
    EXPECT_TRUE(testsupport::WaitUntil([] { return CLeftThreads::Running() == 0; }));
    // The reader opens again and reads from the start.
    ASSERT_EQ(reader->Open(disk.Path()), 0);
    ASSERT_EQ(reader->ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
    EXPECT_EQ(0, std::memcmp(reader->GetBlockBuffer(), _file.data() + kHeaderArea, BlockSizeOf(GetParam())));
}

// LeakSanitizer's check at exit stops every thread, and one held in the kernel never stops: where it runs, the check
// is made before the read is held.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

// A process that ends while a read-ahead its reader left behind is stuck in the kernel ends at once: nothing in it
// waits for that read at exit. The reader runs in a child process. The kernel itself lets a process whose thread a
// FUSE file system holds finish its end only once the call is answered: the child has ended when its first thread
// has, with the read still held; the disk then answers, and the child's exit status is the one it ended with.
TEST_P(BlockFileReaderHeldReadAheadThreads, AProcessEndsWhileALeftReadAheadIsStalled)
{
    constexpr int kOpenFailed = 2;
    constexpr int kNotHeld = 3;
    BlockFileReaderOnStalledDisk disk(_file, BlockSizeOf(GetParam()));
    std::string why;
    if (!disk.Start(why))
        GTEST_SKIP() << why;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (__lsan_do_leak_check)
            __lsan_do_leak_check();
        CKorvoBlockFileReader reader;
        reader.SetCloseWaitMs(200);
        uint32_t perField = 0;
        if (reader.Open(disk.Path()) != 0 || !disk.StallPastFirstBlock() ||
            reader.ReadNextBlock(&perField) != CKorvoBlockFileReader::kReadOk)
            _exit(kOpenFailed);
        if (!disk.Fs().WaitHeld(1))
            _exit(kNotHeld);
        reader.Close();
        std::exit(0);  // the disk still holds the read-ahead
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    bool reaped = false;
    const bool ended = testsupport::WaitUntil(
        [&] {
            reaped = waitpid(pid, &status, WNOHANG) == pid;
            return reaped || !platform::ProcessRuns(pid);
        },
        std::chrono::seconds(30));
    const int64_t held = disk.Fs().Held();
    ASSERT_TRUE(disk.Fs().Clear());
    if (!reaped &&
        !testsupport::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the process waited for the stalled read at exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_GE(held, 1) << "the read was answered before the process ended";
}

INSTANTIATE_TEST_SUITE_P(Layouts, BlockFileReaderThreads, ::testing::ValuesIn(kClipFiles), ClipName);
INSTANTIATE_TEST_SUITE_P(Layouts, BlockFileReaderHeldReadAheadThreads, ::testing::ValuesIn(kClipFiles), ClipName);

// A reader cancelled before it opens does not open: its caller cancels it as soon as it has it. Closed, it opens.
TEST_P(BlockFileReader, ACancelBeforeTheOpenIsKept)
{
    CKorvoBlockFileReader reader;
    reader.Cancel();
    EXPECT_NE(reader.Open(_path), 0);
    EXPECT_EQ(reader.GetFailure(), "cancelled");
    EXPECT_EQ(reader.Close(), 0);
    ASSERT_EQ(reader.Open(_path), 0);
    uint32_t perField = 0;
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
}

TEST(BlockFileReaderErrors, RefusesWhatIsNoClip)
{
    const fs::path dir = testsupport::FreshDir("receiver-file-errors");
    CKorvoBlockFileReader reader;
    EXPECT_EQ(reader.Open((dir / "missing.mxf").string()), 1);
    const Bytes junk(0x300000, 0x5A);
    parvexclip::WriteFile(dir / "junk.mxf", junk.data(), junk.size());
    EXPECT_NE(reader.Open((dir / "junk.mxf").string()), 0);
    uint32_t perField = 7;
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadNotOpen);
    EXPECT_EQ(perField, 0u);
}

// A block whose bytes were damaged on disk is reported, not read.
TEST(BlockFileReaderErrors, DamagedBlockIsReported)
{
    ASSERT_FALSE(MediaDir().empty());
    const ClipSpec clipSpec = kClipFiles[0];
    const fs::path dir = testsupport::FreshDir("receiver-file-damaged");
    const std::string path = (dir / "clip.mxf").string();
    ClipWriter writer(clipSpec);
    ASSERT_TRUE(writer.WriteAll(path));
    Bytes file = parvexclip::ReadFile(path);
    // Second block: its table claims 200 fields.
    file[kHeaderArea + 0x200000 + 0x1FF800 + 4] = 0xFF;
    file[kHeaderArea + 0x200000 + 0x1FF800 + 5] = 0xFF;
    parvexclip::WriteFile(path, file.data(), file.size());
    CKorvoBlockFileReader reader;
    ASSERT_EQ(reader.Open(path), 0);
    uint32_t perField = 0;
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadOk);
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockFileReader::kReadDamaged);
    EXPECT_FALSE(reader.IsFieldInBlock(0));
}

// A recording whose writer was killed: no footer, nothing holds the file, fewer pictures than its header declares.
// It was cut short: the reader hands out the blocks every reader of the file agrees on, then fails saying so. Its
// writer reserved only the block it was writing, or the whole file's room as it opened it: the rest is zeros.
TEST(BlockFileReaderErrors, ARecordingCutShortFailsAfterItsBlocks)
{
    ASSERT_FALSE(MediaDir().empty());
    const ClipSpec clipSpec = {"Killed", KORVOMXF_FORMAT_BAVD_2MB, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 80, false};
    const fs::path dir = testsupport::FreshDir("receiver-file-killed");
    const std::string final = (dir / "final.mxf").string();
    ClipWriter writer(clipSpec);
    ASSERT_TRUE(writer.Open(final, clipSpec.nPictures));
    for (uint32_t i = 0; i < clipSpec.nPictures; ++i)
        ASSERT_TRUE(writer.Add(i));
    // The header as it stands while the writer records: no footer named.
    const Bytes recording = parvexclip::ReadFile(final);
    ASSERT_TRUE(writer.Close());
    const Bytes file = parvexclip::ReadFile(final);
    const struct {
        const char* name;
        size_t size;
    } cases[] = {
        {"the block it wrote reserved", static_cast<size_t>(kHeaderArea) + 4 * 0x200000},
        {"the file's room reserved", file.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir / (std::string(c.name) + ".mxf")).string();
        // What a killed writer leaves: that header and three whole blocks, zeros after them.
        Bytes killed(c.size, 0);
        std::copy(recording.begin(), recording.begin() + kHeaderArea, killed.begin());
        std::copy(file.begin() + kHeaderArea, file.begin() + kHeaderArea + 3 * 0x200000, killed.begin() + kHeaderArea);
        parvexclip::WriteFile(path, killed.data(), killed.size());
        CKorvoBlockFileReader reader;
        // It is followed as long as it might grow, where no writer is seen.
        reader.SetGrowWaitMs(20);
        reader.SetGrowthWaitMs(300);
        ASSERT_EQ(reader.Open(path), 0);
        uint32_t perField = 0;
        uint32_t blocks = 0;
        int rc = 0;
        uint32_t endField = 0;
        while ((rc = reader.ReadNextBlock(&perField)) == 0) {
            ++blocks;
            endField = reader.GetBlockData()->GetEndField();
        }
        EXPECT_EQ(rc, CKorvoBlockFileReader::kReadError);
        EXPECT_EQ(blocks, 3u);
        // The browser's description of the same file reads as many frames, and refuses it as cut short.
        int32_t in = 0, out = 0, system = 0;
        {
            std::unique_ptr<CDataReader> video = CreateDataReader(path.c_str(), KorvoIMX_File, Video_Data);
            ASSERT_NE(video, nullptr);
            video->GetInOut(&in, &out, &system);
        }
        EXPECT_EQ(endField - parvexclip::kFirstField, static_cast<uint32_t>(out - in));
        EXPECT_EQ(reader.GetFailure(),
                  "the recording ended without its footer, short of the frames its header declares");
    }
}

}  // namespace
