/*
 * Tests the Korvo-format data writers end to end. CreateDataWriter and SplitWriterPaths pick a
 * writer class from the path's prefix and its star-separated folders. Each test writes a byte
 * pattern in pieces, sometimes seeks back to overwrite a header, closes, and compares the file on
 * disk with the expected bytes. Faults come from subclasses of CKorvoFormatAsynchronousFileWriter
 * whose MakeFileWriter returns CFileWriter subclasses that fail, hang on a shared_future or sleep.
 * The hung-disk tests compare the process-wide counters of CHeldCall and CLeftThreads before and
 * after, so they check deltas rather than absolute values.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CHeldCall.h"
#include "common/CLeftThreads.h"
#include "outside/rix/CRixSimServer.h"
#include "platform/Registry.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/WaitUntil.h"
#include "tests/writers/BlockingFileWriter.h"
#include "writers/formatdata/CKorvoFormatAsynchronousFileWriter.h"
#include "writers/formatdata/CKorvoFormatDataWriter.h"
#include "writers/formatdata/CKorvoFormatFTPWriter.h"
#include "writers/formatdata/CKorvoFormatFileWriter.h"
#include "writers/formatdata/CKorvoFormatMultipleWriter.h"
#include "writers/formatdata/factory/FormatDataWriterFactory.h"

namespace
{
namespace fs = std::filesystem;
using testsupport::FreshDir;
using testsupport::Pattern;
using testsupport::ReadWholeFile;

// 64 KiB. It is the transfer size given to every writer, both constructor arguments of the
// asynchronous writer, and the piece size in several tests.
constexpr uint32_t kTransfer = 0x10000;

// Writes the bytes in pieces of uneven sizes; true when every piece was taken whole.
bool WriteInPieces(CKorvoFormatDataWriter& writer, const std::string& bytes)
{
    // Pieces grow as piece * 3 % 200000 + 777: 1000, 3777, 12108, 37101, 112080, 137017, 11828 and
    // so on. Their sizes never line up with kTransfer, so the writers' own buffering is crossed at
    // odd offsets.
    size_t at = 0;
    for (size_t piece = 1000; at < bytes.size(); piece = piece * 3 % 200000 + 777) {
        // piece is at most 199999 + 777, so the cast cannot truncate. The last piece is clipped to
        // what remains.
        const uint32_t n = static_cast<uint32_t>(std::min(piece, bytes.size() - at));
        uint32_t written = 0;
        // A nonzero result and a short count both end the write, so callers only need the single
        // bool.
        if (writer.WriteData(bytes.data() + at, n, &written) != 0 || written != n)
            return false;
        at += n;
    }
    return true;
}

// A star separates folder parts, and the file name of the last part is used in each folder. A path
// without a star comes back unchanged. The async: path with '|' stays one entry, because '|' is
// not split here.
TEST(SplitWriterPaths, FolderPartSplitsAtStars)
{
    struct Case {
        const char* path;
        std::vector<std::string> paths;
    } cases[] = {
        {"C:\\a\\*D:\\b\\clip.mxf", {"C:\\a\\clip.mxf", "D:\\b\\clip.mxf"}},
        {"C:\\out\\clip.mov", {"C:\\out\\clip.mov"}},
        {"/x/*/y/clip.mov", {"/x/clip.mov", "/y/clip.mov"}},
        {"clip.mov", {"clip.mov"}},
        {"async:C:\\a|E:\\a\\clip.mxf", {"async:C:\\a|E:\\a\\clip.mxf"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths;
        SplitWriterPaths(c.path, &paths);
        // Streaming the input path names the failing case in the message.
        EXPECT_EQ(paths, c.paths) << c.path;
    }
}

// A plain path and korvo: give the file writer. The async: prefix or the asynchronous flag of
// CreateDataWriterEx gives the asynchronous file writer.
TEST(CreateDataWriter, PrefixChoosesTheClass)
{
    const fs::path dir = FreshDir("choose");
    const std::string folder = dir.string() + "/";
    std::unique_ptr<CKorvoFormatDataWriter> plain(CreateDataWriter((folder + "a.mov").c_str(), kTransfer));
    EXPECT_TRUE(dynamic_cast<CKorvoFormatFileWriter*>(plain.get()));
    std::unique_ptr<CKorvoFormatDataWriter> korvo(CreateDataWriter(("korvo:" + folder + "b.mov").c_str(), kTransfer));
    EXPECT_TRUE(dynamic_cast<CKorvoFormatFileWriter*>(korvo.get()));
    std::unique_ptr<CKorvoFormatDataWriter> async(CreateDataWriter(("async:" + folder + "c.mov").c_str(), kTransfer));
    EXPECT_TRUE(dynamic_cast<CKorvoFormatAsynchronousFileWriter*>(async.get()));
    std::unique_ptr<CKorvoFormatDataWriter> flagged(
        CreateDataWriterEx((folder + "d.mov").c_str(), true, kTransfer, kTransfer));
    EXPECT_TRUE(dynamic_cast<CKorvoFormatAsynchronousFileWriter*>(flagged.get()));

    // Two folders: a multiple writer with a file writer each; a folder that cannot hold the file is left out.
    fs::create_directories(dir / "m1");
    fs::create_directories(dir / "m2");
    std::unique_ptr<CKorvoFormatDataWriter> multi(
        CreateDataWriter((folder + "m1/*" + folder + "m2/clip.mov").c_str(), kTransfer));
    auto* both = dynamic_cast<CKorvoFormatMultipleWriter*>(multi.get());
    ASSERT_TRUE(both);
    EXPECT_EQ(both->WriterCount(), 2u);
    // A regular file in place of a folder cannot hold clip2.mov. The multiple writer keeps only
    // the m1 target, and with no usable folder at all CreateDataWriter returns nullptr.
    testsupport::WriteWholeFile(dir / "not-a-folder", "x");
    std::unique_ptr<CKorvoFormatDataWriter> one(
        CreateDataWriter((folder + "m1/*" + folder + "not-a-folder/clip2.mov").c_str(), kTransfer));
    auto* single = dynamic_cast<CKorvoFormatMultipleWriter*>(one.get());
    ASSERT_TRUE(single);
    EXPECT_EQ(single->WriterCount(), 1u);
    EXPECT_EQ(CreateDataWriter((folder + "not-a-folder/clip3.mov").c_str(), kTransfer), nullptr);
}

// Two plain targets and one async: target share one multiple writer, so the synchronous and
// threaded writers must receive the same pieces and the same seek.
TEST(MultipleWriterThreads, EveryTargetGetsTheSameBytes)
{
    const fs::path dir = FreshDir("multi");
    for (const char* sub : {"a", "b", "c"})
        fs::create_directories(dir / sub);
    const std::string folder = dir.string() + "/";
    std::unique_ptr<CKorvoFormatDataWriter> writer(
        CreateDataWriter((folder + "a/*" + folder + "b/*async:" + folder + "c/clip.mxf").c_str(), kTransfer));
    ASSERT_TRUE(writer);
    const std::string bytes = Pattern(0, 3000000);
    ASSERT_TRUE(WriteInPieces(*writer, bytes));
    // The header is rewritten at the end, as the file-format writers do.
    ASSERT_EQ(writer->SeekPos64(100), 0);
    uint32_t written = 0;
    ASSERT_EQ(writer->WriteData("HEADER", 6, &written), 0);
    ASSERT_EQ(writer->Close(), 0);
    std::string expected = bytes;
    expected.replace(100, 6, "HEADER");
    for (const char* sub : {"a", "b", "c"})
        EXPECT_TRUE(ReadWholeFile(dir / sub / "clip.mxf") == expected) << sub;
}

// Runs once for the plain writer and once for the async: writer, both on the same file name. Each
// Close must leave an empty file.
TEST(CKorvoFormatDataWriter, ZeroBytesDoNothing)
{
    const fs::path dir = FreshDir("zero");
    for (const std::string prefix : {"", "async:"}) {
        std::unique_ptr<CKorvoFormatDataWriter> writer(
            CreateDataWriter((prefix + (dir / "z.bin").string()).c_str(), kTransfer));
        ASSERT_TRUE(writer);
        // Starts at 1, so the check below proves WriteData sets the count to 0 rather than leaving
        // it alone.
        uint32_t written = 1;
        EXPECT_EQ(writer->WriteData("x", 0, &written), 0);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(writer->Close(), 0);
        EXPECT_EQ(fs::file_size(dir / "z.bin"), 0u);
    }
}

// A file writer whose disk writes fail once a number of bytes went to a file in a folder named "bad...".
class FailingFileWriter : public CFileWriter
{
public:
    // failAfter is the count of bytes, summed over disk writes, that may still succeed.
    explicit FailingFileWriter(uint64_t failAfter) : _failAfter(failAfter) {}
    // Returns 1 for a write that worked and 0 for one that failed. _szFileName is the inherited
    // file name, so only paths containing "bad" are counted, such as those through the bad-path
    // symlink.
    int OnWriteDone(uint32_t bytesWritten, double) override
    {
        if (_szFileName.find("bad") == std::string::npos)
            return 1;
        _total += bytesWritten;
        // _total is never reset. If each call reported 0x10000 bytes with failAfter 1 << 20,
        // writes 1 to 16 would pass (16 * 0x10000 = 1 << 20), and the 17th and every later one
        // would fail.
        return _total <= _failAfter ? 1 : 0;
    }

private:
    uint64_t _failAfter;
    uint64_t _total = 0;
};

class FailingAsyncWriter : public CKorvoFormatAsynchronousFileWriter
{
public:
    explicit FailingAsyncWriter(uint64_t failAfter)
        : CKorvoFormatAsynchronousFileWriter(kTransfer, kTransfer), _failAfter(failAfter)
    {
        SetWaits(200, 10);
    }

protected:
    // Each call returns a new FailingFileWriter with its own _total, so the count starts at zero
    // for every file writer the asynchronous writer makes.
    std::unique_ptr<CFileWriter> MakeFileWriter() override { return std::make_unique<FailingFileWriter>(_failAfter); }

private:
    uint64_t _failAfter;
};

TEST(AsyncFileWriterThreads, FolderThatFailsMidWriteMovesOnAndLosesNothing)
{
    // Two folders that reach the same storage, as two paths to one share do; the first fails mid-write.
    const fs::path dir = FreshDir("async-move");
    fs::create_directories(dir / "store");
    // The symlink makes both folders name one file. Bytes written through bad-path before its
    // failure are already in store/clip.mxf, so moving on to store must not lose or repeat them.
    fs::create_directory_symlink(dir / "store", dir / "bad-path");
    FailingAsyncWriter writer(1 << 20);
    // '|' separates folders to try in turn. The file name comes from the last one.
    const std::string path = (dir / "bad-path").string() + "|" + (dir / "store").string() + "/clip.mxf";
    ASSERT_EQ(writer.Open(("async:" + path).c_str()), 0);
    const std::string bytes = Pattern(0, 5000000);
    ASSERT_TRUE(WriteInPieces(writer, bytes));
    EXPECT_EQ(writer.SeekPos64(0), 0);
    uint32_t written = 0;
    EXPECT_EQ(writer.WriteData("HEAD", 4, &written), 0);
    EXPECT_EQ(writer.Close(), 0);
    std::string expected = bytes;
    expected.replace(0, 4, "HEAD");
    EXPECT_TRUE(ReadWholeFile(dir / "store" / "clip.mxf") == expected);
}

// Both folders contain "bad", so the file writer of each fails after 100000 bytes and the thread
// has no folder left.
TEST(AsyncFileWriterThreads, SecondFailureStopsTheThreadAndCloseReportsTheLoss)
{
    const fs::path dir = FreshDir("async-fail");
    fs::create_directories(dir / "bad1");
    fs::create_directories(dir / "bad2");
    FailingAsyncWriter writer(100000);
    const std::string path = (dir / "bad1").string() + "|" + (dir / "bad2").string() + "/clip.mxf";
    // Opened without a prefix, because this is the asynchronous class itself.
    ASSERT_EQ(writer.Open(path.c_str()), 0);
    const std::string bytes = Pattern(0, 1000000);
    uint32_t written = 0;
    ASSERT_EQ(writer.WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), &written), 0);
    // Once the thread has given up, data is refused instead of queued for nobody.
    int result = 0;
    // Polls for up to 500 * 10 ms = 5 s until the thread has given up and WriteData starts
    // returning -1.
    for (int i = 0; i < 500 && result == 0; ++i) {
        result = writer.WriteData(bytes.data(), 1000, &written);
        usleep(10000);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(written, 0u);
    // Close returns -1 because queued data never reached a file.
    EXPECT_EQ(writer.Close(), -1);
}

// 12,000,000 bytes are queued faster than they are written. Close must drain the whole queue
// before it returns 0.
TEST(AsyncFileWriterThreads, CloseWritesEverythingQueued)
{
    const fs::path dir = FreshDir("async-drain");
    std::unique_ptr<CKorvoFormatDataWriter> writer(
        CreateDataWriter(("async:" + (dir / "clip.mxf").string()).c_str(), kTransfer));
    ASSERT_TRUE(writer);
    const std::string bytes = Pattern(7, 12000000);
    ASSERT_TRUE(WriteInPieces(*writer, bytes));
    EXPECT_EQ(writer->Close(), 0);
    EXPECT_TRUE(ReadWholeFile(dir / "clip.mxf") == bytes);
}

// The parameter is the asynchronous flag passed to CreateDataWriterEx. INSTANTIATE runs the test
// with false and with true.
class FtpWriterThreads : public ::testing::TestWithParam<bool>
{
};

TEST_P(FtpWriterThreads, UploadToPyftpdlib)
{
    const bool asynchronous = GetParam();
    const fs::path root = FreshDir(asynchronous ? "ftp-async" : "ftp-plain");
    testsupport::PyFtpServer server(root);
    ASSERT_TRUE(server.IsRunning());
    const std::string url = "ftp://" + server.Address() + "/media/clip.mxf";
    std::unique_ptr<CKorvoFormatDataWriter> writer(CreateDataWriterEx(url.c_str(), asynchronous, kTransfer, kTransfer));
    ASSERT_TRUE(writer);
    // Compares the flag with whether the factory returned the asynchronous FTP writer class.
    EXPECT_EQ(asynchronous, dynamic_cast<CKorvoFormatAsynchronousFTPWriter*>(writer.get()) != nullptr);
    const std::string bytes = Pattern(3, 3000000);
    ASSERT_TRUE(WriteInPieces(*writer, bytes));
    EXPECT_EQ(writer->Close(), 0);
    // The server serves root, so the upload to /media/clip.mxf is read back from
    // root/media/clip.mxf.
    EXPECT_TRUE(ReadWholeFile(root / "media" / "clip.mxf") == bytes);
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpWriterThreads, ::testing::Values(false, true));

TEST(CKorvoFormatFTPWriter, UploadToTheVideoServerSimulator)
{
    rixsim::CRixSimServer server;
    ASSERT_TRUE(server.Start());
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.FtpPort()) + "/media/clip.mxf";
    std::unique_ptr<CKorvoFormatDataWriter> writer(CreateDataWriter(url.c_str(), kTransfer));
    ASSERT_TRUE(writer);
    const std::string bytes = Pattern(5, 2500000);
    ASSERT_TRUE(WriteInPieces(*writer, bytes));
    EXPECT_EQ(writer->Close(), 0);
    // The simulator keeps uploads in its own store, so the bytes are read from there instead of
    // from disk.
    const auto stored = server.Store().FileData("/media/clip.mxf");
    EXPECT_TRUE(std::string(stored.begin(), stored.end()) == bytes) << stored.size();
}

}  // namespace

namespace
{
TEST(AsyncFileWriterThreads, LimitsComeFromTheRegistry)
{
    using platform::RegHive;
    using platform::Registry;
    const char key[] = "SOFTWARE\\Brennhall\\Common";
    {
        // Built in its own block before the registry values are set. The first two checks are the
        // limits when no value is stored: 16 MiB back bytes and 256 MiB buffer bytes.
        CKorvoFormatAsynchronousFileWriter writer(kTransfer, kTransfer);
        EXPECT_EQ(writer.GetMaxBackBytes(), 0x1000000u);
        EXPECT_EQ(writer.GetMaxBufferBytes(), 0x10000000u);
    }
    Registry::SetDword(RegHive::LocalMachine, key, "Async Max Back Bytes", 0x20000);
    Registry::SetDword(RegHive::LocalMachine, key, "Async Max Buffer Bytes", 0x40000);
    // Built after SetDword, so the limits are read when the writer is constructed.
    CKorvoFormatAsynchronousFileWriter writer(kTransfer, kTransfer);
    EXPECT_EQ(writer.GetMaxBackBytes(), 0x20000u);
    EXPECT_EQ(writer.GetMaxBufferBytes(), 0x40000u);
    // With a small queue the caller waits for the writer now and then; nothing is lost.
    const fs::path dir = FreshDir("async-small");
    ASSERT_EQ(writer.Open((dir / "clip.mxf").c_str()), 0);
    const std::string bytes = Pattern(11, 3000000);
    // A 0x40000-byte buffer holds four kTransfer pieces. The 3,000,000 bytes overrun it many
    // times, so WriteData has to wait for the thread instead of failing.
    ASSERT_TRUE(WriteInPieces(writer, bytes));
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_TRUE(ReadWholeFile(dir / "clip.mxf") == bytes);
    Registry::DeleteValue(RegHive::LocalMachine, key, "Async Max Back Bytes");
    Registry::DeleteValue(RegHive::LocalMachine, key, "Async Max Buffer Bytes");
}
}  // namespace

namespace
{
using writertest::BlockingFileWriter;

// Every disk write made through this class blocks until release is set, then succeeds.
class HungDiskAsyncWriter : public CKorvoFormatAsynchronousFileWriter
{
public:
    explicit HungDiskAsyncWriter(std::shared_future<void> release)
        : CKorvoFormatAsynchronousFileWriter(kTransfer, kTransfer), _release(std::move(release))
    {
        SetWaits(100, 10);
    }

protected:
    std::unique_ptr<CFileWriter> MakeFileWriter() override { return std::make_unique<BlockingFileWriter>(_release); }

private:
    std::shared_future<void> _release;
};

TEST(AsyncFileWriterThreads, FullQueueOverAHungDiskFailsAfterTheReleaseWaitAndKeepsTheData)
{
    using platform::RegHive;
    using platform::Registry;
    const char key[] = "SOFTWARE\\Brennhall\\Common";
    // Set only around construction. The constructor reads the limit, so deleting the value at once
    // still gives this writer a four-piece buffer and keeps other tests from seeing it.
    Registry::SetDword(RegHive::LocalMachine, key, "Async Max Buffer Bytes", 0x40000);
    std::promise<void> release;
    HungDiskAsyncWriter writer(release.get_future().share());
    Registry::DeleteValue(RegHive::LocalMachine, key, "Async Max Buffer Bytes");
    const fs::path dir = FreshDir("async-hung");
    ASSERT_EQ(writer.Open((dir / "clip.mxf").c_str()), 0);
    // 0x100000 bytes make 16 pieces of 0x10000. The first piece hangs on the disk, so the
    // four-piece buffer fills long before the last piece.
    const std::string bytes = Pattern(13, 0x100000);
    // The first piece reaches the disk and hangs there; the queue fills up behind it.
    int result = 0;
    size_t at = 0;
    // at advances even past the piece that returned -1. A written count of 0x10000 shows that
    // piece was kept, so the second loop goes on from the next piece instead of resending it.
    for (; at < bytes.size() && result == 0; at += 0x10000) {
        uint32_t written = 0;
        result = writer.WriteData(bytes.data() + at, 0x10000, &written);
        EXPECT_EQ(written, 0x10000u);
    }
    EXPECT_EQ(result, -1);
    EXPECT_LT(at, bytes.size());
    // The disk comes back: what was queued, the refused piece included, reaches the file.
    release.set_value();
    for (; at < bytes.size(); at += 0x10000) {
        uint32_t written = 0;
        ASSERT_EQ(writer.WriteData(bytes.data() + at, 0x10000, &written), 0);
    }
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_TRUE(ReadWholeFile(dir / "clip.mxf") == bytes);
}

// The disk hangs with data queued: Close gives up the write in progress after its wait and returns -1 while the disk
// still hangs, naming the file; the writer's thread, left with its file and buffer, ends on its own once the disk
// answers, after the writer itself is gone.
TEST(AsyncFileWriterThreads, CloseOverAHungDiskGivesUpAfterItsWaitAndReportsTheLoss)
{
    testsupport::LogCapture log("");
    std::promise<void> release;
    // Held by unique_ptr so the writer can be destroyed while its thread still hangs, which shows
    // the thread outlives it.
    auto writer = std::make_unique<HungDiskAsyncWriter>(release.get_future().share());
    // 200 ms, the figure that appears in the expected log text.
    writer->SetCloseWaitMs(200);
    const fs::path dir = FreshDir("async-hung-close");
    const std::string path = (dir / "clip.mxf").string();
    // The writer's call counts against the cap only once Close leaves it on the hung disk.
    const uint32_t leftCalls = CHeldCall::LeftCalls();
    const uint64_t leftBytes = CHeldCall::LeftBytes();
    ASSERT_EQ(writer->Open(path.c_str()), 0);
    const std::string bytes = Pattern(17, 0x40000);
    for (size_t at = 0; at < bytes.size(); at += 0x10000) {
        uint32_t written = 0;
        ASSERT_EQ(writer->WriteData(bytes.data() + at, 0x10000, &written), 0);
    }
    const size_t left = CLeftThreads::Running();
    // Close runs on another thread, so a Close that hangs shows up as a 30 s timeout instead of
    // stopping the test.
    auto closing = std::async(std::launch::async, [&] { return writer->Close(); });
    const bool returned = closing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "Close waited for the hung write";
    if (returned) {
        EXPECT_EQ(closing.get(), -1);
        EXPECT_TRUE(log.Has("no write to " + path + " ended within 200 ms")) << log.Text();
        EXPECT_EQ(CLeftThreads::Running(), left + 1);
        // Counted with the one buffer it keeps, the piece it writes.
        EXPECT_EQ(CHeldCall::LeftCalls(), leftCalls + 1);
        // One call is left on the hung disk, holding exactly one 0x10000 piece.
        EXPECT_EQ(CHeldCall::LeftBytes(), leftBytes + 0x10000);
        writer.reset();
    }
    // Set even when Close never returned. Otherwise the left thread would hang forever, and the
    // std::async future's destructor would block waiting for Close.
    release.set_value();  // the write in progress ends; nothing is written after it
    if (!returned)
        return;
    // WaitUntil polls until the left thread ends, after which both counters are back at their
    // snapshots.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CLeftThreads::Running() == left; }));
    EXPECT_EQ(CHeldCall::LeftCalls(), leftCalls);
    EXPECT_EQ(CHeldCall::LeftBytes(), leftBytes);
    // The queued pieces behind the hung one were dropped, so the file is short.
    EXPECT_LT(ReadWholeFile(dir / "clip.mxf").size(), bytes.size());
}

// The disk hangs with data queued and the writer is asked to seek (as the OP1a and QuickTime writers do before
// they rewrite a header): the seek gives up after the close wait, naming the file, and the Close after it reports
// the loss at once.
TEST(AsyncFileWriterThreads, SeekOverAHungDiskGivesUpAfterTheCloseWait)
{
    testsupport::LogCapture log("");
    std::promise<void> release;
    auto writer = std::make_unique<HungDiskAsyncWriter>(release.get_future().share());
    writer->SetCloseWaitMs(200);
    const fs::path dir = FreshDir("async-hung-seek");
    const std::string path = (dir / "clip.mxf").string();
    ASSERT_EQ(writer->Open(path.c_str()), 0);
    const std::string bytes = Pattern(19, 0x40000);
    for (size_t at = 0; at < bytes.size(); at += 0x10000) {
        uint32_t written = 0;
        ASSERT_EQ(writer->WriteData(bytes.data() + at, 0x10000, &written), 0);
    }
    const size_t left = CLeftThreads::Running();
    // SeekPos64 waits for the queue like Close does, so it also runs on another thread under a 30
    // s limit.
    auto seeking = std::async(std::launch::async, [&] { return writer->SeekPos64(0); });
    const bool returned = seeking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "SeekPos waited for the hung write";
    // If the seek hangs, releasing the disk first lets get() return instead of blocking.
    if (!returned)
        release.set_value();
    EXPECT_EQ(seeking.get(), -1);
    if (returned) {
        EXPECT_TRUE(log.Has("SeekPos - no write to " + path + " ended within 200 ms")) << log.Text();
        EXPECT_EQ(CLeftThreads::Running(), left + 1);
        // The first Close reports the loss and the second returns 0, so the loss is reported once.
        EXPECT_EQ(writer->Close(), -1);
        EXPECT_EQ(writer->Close(), 0);
        writer.reset();
        release.set_value();
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CLeftThreads::Running() == left; }));
}

// A hung disk that counts the writes it holds.
class CountingHungFileWriter : public CFileWriter
{
public:
    // held is a reference to the test's counter. The final wait for CLeftThreads to reach zero
    // keeps that counter alive until every left thread has ended.
    CountingHungFileWriter(std::shared_future<void> release, std::atomic<uint32_t>& held)
        : _release(std::move(release)), _held(held)
    {
    }
    int OnWriteDone(uint32_t, double) override
    {
        // Counted before blocking, so the test knows the write has reached the disk.
        ++_held;
        _release.wait();
        return 1;
    }

private:
    std::shared_future<void> _release;
    std::atomic<uint32_t>& _held;
};

// Writers left on hung disks count with every other call left in the process: at the cap no writer opens, and its
// file is not touched, until one of them ends.
TEST(AsyncFileWriterThreads, WritersLeftOnAHungDiskUpToTheCapStopTheNextOpenUntilOneEnds)
{
    class Writer : public CKorvoFormatAsynchronousFileWriter
    {
    public:
        Writer(std::shared_future<void> release, std::atomic<uint32_t>& held)
            : CKorvoFormatAsynchronousFileWriter(kTransfer, kTransfer), _release(std::move(release)), _held(held)
        {
            // A short wait of 100 ms keeps the loop fast, since each Close gives up after it.
            SetCloseWaitMs(100);
        }

    protected:
        std::unique_ptr<CFileWriter> MakeFileWriter() override
        {
            return std::make_unique<CountingHungFileWriter>(_release, _held);
        }

    private:
        std::shared_future<void> _release;
        std::atomic<uint32_t>& _held;
    };
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<uint32_t> held{0};
    const fs::path dir = FreshDir("async-hung-cap");
    const std::string piece = Pattern(23, 0x10000);
    // Leaves exactly enough writers to reach kMaxLeft, whatever earlier tests left behind.
    const uint32_t toLeave = CHeldCall::kMaxLeft - CHeldCall::LeftCalls();
    for (uint32_t i = 0; i < toLeave; ++i) {
        Writer writer(released, held);
        ASSERT_EQ(writer.Open((dir / ("left" + std::to_string(i) + ".mxf")).c_str()), 0);
        uint32_t written = 0;
        ASSERT_EQ(writer.WriteData(piece.data(), 0x10000, &written), 0);
        // Left once the disk holds its write.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return held == i + 1; }));
        EXPECT_EQ(writer.Close(), -1);
    }
    EXPECT_EQ(CHeldCall::LeftCalls(), CHeldCall::kMaxLeft);
    // Uses the default MakeFileWriter, so its writes go to the real disk.
    CKorvoFormatAsynchronousFileWriter next(kTransfer, kTransfer);
    const fs::path path = dir / "next.mxf";
    EXPECT_NE(next.Open(path.c_str()), 0);
    // At the cap, Open fails before creating the file.
    EXPECT_FALSE(fs::exists(path));
    release.set_value();
    // Releasing lets the left writes end. One is enough to bring LeftCalls under the cap so Open
    // succeeds.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CHeldCall::LeftCalls() < CHeldCall::kMaxLeft; }));
    ASSERT_EQ(next.Open(path.c_str()), 0);
    uint32_t written = 0;
    ASSERT_EQ(next.WriteData(piece.data(), 0x10000, &written), 0);
    EXPECT_EQ(next.Close(), 0);
    EXPECT_TRUE(ReadWholeFile(path) == piece);
    // Requires every left thread in the process to end, including any from earlier tests.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return CLeftThreads::Running() == 0; }));
}

// A disk that takes longer for each write than the close wait once was (2.5 s) but works: Close waits for them
// all, every byte lands and the result is 0.
class SlowDiskFileWriter : public CFileWriter
{
public:
    // Each disk write takes 3 s but succeeds, so Close must keep waiting for it instead of
    // treating the wait as a hang. No SetCloseWaitMs is called, so the default wait applies.
    int OnWriteDone(uint32_t, double) override
    {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return 1;
    }
};

class SlowDiskAsyncWriter : public CKorvoFormatAsynchronousFileWriter
{
public:
    SlowDiskAsyncWriter() : CKorvoFormatAsynchronousFileWriter(kTransfer, kTransfer) {}

protected:
    std::unique_ptr<CFileWriter> MakeFileWriter() override { return std::make_unique<SlowDiskFileWriter>(); }
};

TEST(AsyncFileWriterThreads, CloseWaitsForSlowWritesThatWorkAndAllLand)
{
    SlowDiskAsyncWriter writer;
    const fs::path dir = FreshDir("async-slow-close");
    ASSERT_EQ(writer.Open((dir / "clip.mxf").c_str()), 0);
    // Two kTransfer pieces. If each is one disk write, Close waits about 6 s before returning 0.
    const std::string bytes = Pattern(19, 2 * kTransfer);
    for (size_t at = 0; at < bytes.size(); at += kTransfer) {
        uint32_t written = 0;
        ASSERT_EQ(writer.WriteData(bytes.data() + at, kTransfer, &written), 0);
    }
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_TRUE(ReadWholeFile(dir / "clip.mxf") == bytes);
}
}  // namespace
