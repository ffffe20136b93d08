/*
 * Tests CFileReader, a sector-based file reader, against a file of known bytes, running every test
 * once for each forced sector size. The fixture forces the sector size, captures the "reader" log
 * and writes a fresh 200000-byte pattern file before each test. RecordingReader keeps the size of
 * each completed platform read, so tests can check both the bytes delivered and how the reader
 * fetched them. Results are compared with Pattern(position, length), the bytes the file holds from
 * that position, and log checks match the exact text the reader writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/CFileReader.h"
#include "common/CLogFile.h"
#include "platform/PageBuffer.h"
#include "platform/Registry.h"
#include "tests/support/FileTestKit.h"

namespace
{

using namespace testsupport;

// 200000 / 512 = 390.625 and 200000 / 4096 = 48.83, so the last sector is partial under both sizes
// and reads that reach the end come back short.
constexpr uint64_t kFileSize = 200000;  // no multiple of either sector size

// Records every platform read, and exposes the handle to check how it was opened.
class RecordingReader : public CFileReader
{
public:
    using CFileReader::CFileReader;
    // The file name and the double argument are ignored; only the byte count of each read is kept,
    // in completion order.
    int OnReadComplete(const std::string&, uint32_t bytesRead, double) override
    {
        reads.push_back(bytesRead);
        return 1;
    }
    // Reads the base class's _file handle, so the test can see how Open chose to open it.
    bool Unbuffered() const { return _file.IsUnbuffered(); }
    std::vector<uint32_t> reads;
};

// The parameter is the sector size; S() returns it so that counts and positions scale with it.
class CFileReaderTest : public ::testing::TestWithParam<uint32_t>
{
protected:
    void SetUp() override
    {
        // A fresh directory per test keeps one test's file from being seen by another.
        path = FreshDir("reader") / "pattern.bin";
        WriteWholeFile(path, Pattern(0, kFileSize));
    }
    uint32_t S() const { return GetParam(); }

    // Members are built in declaration order before SetUp runs, so the sector size is forced
    // before the pattern file is written or any reader opens it.
    ForcedSectorSize forced{GetParam()};
    LogCapture log{"reader"};
    std::filesystem::path path;
};

// The byte count is countSectors * S() + countBytes. For example, UnalignedAcrossManySectors at S
// = 512 reads 9 * 512 + 1234 = 5842 bytes from 777.
struct ReadCase {
    const char* name;
    uint64_t position;
    uint32_t countSectors;  // whole sectors added to countBytes
    uint32_t countBytes;
    // Passed to SetMinMaxRd; 0 for both gives one sector each, as EffectiveSizesFollowTheSector
    // shows.
    uint32_t minRead, maxRead;
    uint32_t destOffset;  // bytes past a page-aligned address
};

// Unaligned and aligned positions, lengths and destinations, with small and large read sizes,
// reads that run into the end of the file and reads beyond it.
const ReadCase kReads[] = {
    {"TenBytesInsideSecondSector", 1000, 0, 10, 0, 0, 0},
    {"OneByteAtZero", 0, 0, 1, 0, 0, 0},
    {"UnalignedAcrossManySectors", 777, 9, 1234, 0, 0, 3},
    {"AlignedDirect", 0, 40, 0, 0, 0, 0},
    {"AlignedDirectBigChunks", 8192, 30, 0, 0x2000, 0x4000, 0},
    {"AlignedCountUnalignedDest", 4096, 12, 0, 0x2000, 0x8000, 1},
    {"AlignedPlusTail", 4096, 8, 100, 0x1000, 0x3000, 0},
    {"UnalignedLargeMinimum", 12345, 3, 17, 0x10000, 0x20000, 5},
    {"SkewedAlikeWithTail", 8192 + 100, 20, 77, 0x1000, 0x8000, 100},
    {"SkewedAlikeRunsIntoEnd", 196608 + 100, 0, 10000, 0x1000, 0x4000, 100},
    {"RunsIntoEnd", kFileSize - 300, 0, 1000, 0, 0, 0},
    {"AlignedRunsIntoEnd", 0, 0, 300000, 0x1000, 0x10000, 0},
    {"StartsAtEnd", kFileSize, 0, 10, 0, 0, 0},
    {"StartsBeyondEnd", kFileSize + 5000, 0, 10, 0, 0, 0},
};

// Each case gets a new reader, so buffered bytes from one case cannot serve another.
TEST_P(CFileReaderTest, ReadsAnyPositionAndLength)
{
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.name);
        RecordingReader reader("reader");
        reader.SetMinMaxRd(c.minRead, c.maxRead);
        ASSERT_EQ(reader.Open(path.string()), 0u);
        uint32_t count = c.countSectors * S() + c.countBytes;
        // Page-aligned memory, so destOffset alone decides how far the destination sits off a
        // sector boundary.
        platform::PageBuffer dest = platform::MakePageBuffer(count + c.destOffset + 1);
        ASSERT_EQ(reader.Seek(c.position), 0u);
        // A sentinel, so a reader that left the count untouched fails the check below.
        uint32_t got = 99;
        ASSERT_EQ(reader.ReadData(dest.get() + c.destOffset, count, &got), 0u);
        // The expected count is clipped at the end of the file. RunsIntoEnd starts at 199700 and
        // asks 1000, giving 300; AlignedRunsIntoEnd asks 300000 from 0 and gets 200000; both
        // StartsAtEnd and StartsBeyondEnd give 0.
        uint64_t expected = c.position >= kFileSize ? 0 : std::min<uint64_t>(count, kFileSize - c.position);
        ASSERT_EQ(got, expected);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dest.get()) + c.destOffset, got), Pattern(c.position, got));
        // The position advances by the bytes delivered, not by the bytes asked.
        EXPECT_EQ(reader.GetReadPosition(), c.position + got);
        // No single platform read may exceed the effective maximum, whatever the request size.
        for (uint32_t n : reader.reads)
            EXPECT_LE(n, reader.GetMaxRead());
    }
}

TEST_P(CFileReaderTest, SequentialReadsOfOddSizesCoverTheFile)
{
    RecordingReader reader("reader");
    reader.SetMinMaxRd(3 * S(), 7 * S());
    ASSERT_EQ(reader.Open(path.string()), 0u);
    std::string all;
    std::vector<char> piece(5000);
    // Sizes follow 1, 4, 13, 40, 121, 364, 1093, 3280, 4842 and so on, always between 1 and 4999,
    // so they fit the 5000-byte piece. The first short read marks the end of the file.
    for (uint32_t size = 1;; size = size * 3 % 4999 + 1) {
        uint32_t got = 0;
        ASSERT_EQ(reader.ReadData(piece.data(), size, &got), 0u);
        all.append(piece.data(), got);
        if (got < size)
            break;
    }
    EXPECT_EQ(all, Pattern(0, kFileSize));
}

TEST_P(CFileReaderTest, SmallReadIsServedFromTheBufferAfterwards)
{
    RecordingReader reader("reader");
    ASSERT_EQ(reader.Open(path.string()), 0u);
    char bytes[10];
    uint32_t got = 0;
    ASSERT_EQ(reader.Seek(1000), 0u);
    ASSERT_EQ(reader.ReadData(bytes, 10, &got), 0u);
    // With no SetMinMaxRd the minimum is one sector, so 10 bytes at 1000 fetch just the sector
    // that holds them (512 to 1023 at S = 512).
    EXPECT_EQ(reader.reads, std::vector<uint32_t>{S()});
    ASSERT_EQ(reader.ReadData(bytes, 10, &got), 0u);
    // Bytes 1010 to 1019 lie in the same sector, so no second platform read is recorded.
    EXPECT_EQ(std::string(bytes, 10), Pattern(1010, 10));
    // Seeking back into the buffered range costs no platform read either.
    ASSERT_EQ(reader.Seek(900), 0u);
    ASSERT_EQ(reader.ReadData(bytes, 10, &got), 0u);
    EXPECT_EQ(std::string(bytes, 10), Pattern(900, 10));
    EXPECT_EQ(reader.reads.size(), 1u);
}

TEST_P(CFileReaderTest, AlignedRequestGoesStraightIntoTheCallersMemoryInMaximumChunks)
{
    RecordingReader reader("reader");
    reader.SetMinMaxRd(S(), 4 * S());
    ASSERT_EQ(reader.Open(path.string()), 0u);
    platform::PageBuffer dest = platform::MakePageBuffer(10 * S());
    uint32_t got = 0;
    ASSERT_EQ(reader.ReadData(dest.get(), 10 * S(), &got), 0u);
    // An aligned destination, position and count skip the buffer: 10 sectors with a 4-sector
    // maximum arrive as 4 + 4 + 2.
    EXPECT_EQ(reader.reads, (std::vector<uint32_t>{4 * S(), 4 * S(), 2 * S()}));
    uint32_t offset = 0, available = 0;
    // Nothing went through the buffer, so even position 0 is not found there.
    EXPECT_FALSE(reader.FindInBuffer(0, &offset, &available));
}

TEST_P(CFileReaderTest, MemorySkewedLikeThePositionGetsItsMiddleStraightAndOnlyTheEdgesCopied)
{
    RecordingReader reader("reader");
    reader.SetMinMaxRd(S(), 4 * S());
    ASSERT_EQ(reader.Open(path.string()), 0u);
    platform::PageBuffer dest = platform::MakePageBuffer(11 * S());
    ASSERT_EQ(reader.Seek(100), 0u);
    uint32_t got = 0;
    // The head sector and the tail sector through the buffer, the nine sectors between straight in; the tail sector
    // comes in the same request as the last of them.
    ASSERT_EQ(reader.ReadData(dest.get() + 100, 10 * S(), &got), 0u);
    ASSERT_EQ(got, 10 * S());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dest.get()) + 100, got), Pattern(100, got));
    // Bytes 100 to 10S + 100 touch sectors 0 to 10. Sector 0 is read alone into the buffer,
    // sectors 1 to 9 go as 4 + 4 + 1, and sector 10 rides with the last one, which gives 11
    // sectors read in total.
    EXPECT_EQ(reader.reads, (std::vector<uint32_t>{S(), 4 * S(), 4 * S(), S() + S()}));
    // The next request finds its head in the buffered tail sector.
    reader.reads.clear();
    ASSERT_EQ(reader.ReadData(dest.get() + 100, 10 * S(), &got), 0u);
    ASSERT_EQ(got, 10 * S());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dest.get()) + 100, got), Pattern(100 + 10 * S(), got));
    // Head bytes come from buffered sector 10, sectors 11 to 19 go straight in, and sector 20
    // again joins the last request.
    EXPECT_EQ(reader.reads, (std::vector<uint32_t>{4 * S(), 4 * S(), S() + S()}));
}

TEST_P(CFileReaderTest, LocalDiskFilesAreReadUnbuffered)
{
    // Whether the handle is unbuffered is only checked where the platform reports a local disk.
    if (!platform::File::IsLocalDisk(path.string()))
        GTEST_SKIP() << "the test folder is not on a local disk";
    RecordingReader reader("reader");
    ASSERT_EQ(reader.Open(path.string()), 0u);
    EXPECT_TRUE(reader.Unbuffered());
}

TEST_P(CFileReaderTest, EffectiveSizesFollowTheSector)
{
    struct {
        uint32_t min, max, sectors;  // asked sizes and the sectors both give when min == max is expected
    } const cases[] = {{0, 0, 1}, {1, 1, 1}};
    for (auto c : cases) {
        CFileReader reader("reader");
        reader.SetMinMaxRd(c.min, c.max);
        ASSERT_EQ(reader.Open(path.string()), 0u);
        EXPECT_EQ(reader.GetMinRead(), c.sectors * S());
        EXPECT_EQ(reader.GetMaxRead(), c.sectors * S());
    }
    CFileReader reader("reader");
    // A maximum below the minimum is raised to the minimum.
    reader.SetMinMaxRd(0x200000, 0x100000);
    ASSERT_EQ(reader.Open(path.string()), 0u);
    EXPECT_EQ(reader.GetMinRead(), 0x200000u);
    EXPECT_EQ(reader.GetMaxRead(), 0x200000u);
    reader.SetMinMaxRd(1000, 100000);
    ASSERT_EQ(reader.Open(path.string()), 0u);
    // The minimum rounds up and the maximum rounds down to whole sectors: at S = 512 that gives
    // 1024 and 99840, at S = 4096 it gives 4096 and 98304.
    EXPECT_EQ(reader.GetMinRead(), (1000 + S() - 1) / S() * S());
    EXPECT_EQ(reader.GetMaxRead(), 100000 / S() * S());
    // The log records the asked sizes, 1000 and 100000 in hex, not the effective ones.
    EXPECT_TRUE(log.Has("CFileReader (CFileReader::SetMinMaxRd) 0x3E8 - 0x186A0"));
}

TEST_P(CFileReaderTest, ShortReadAtTheEndLogsIncompleteRead)
{
    CFileReader reader("reader");
    ASSERT_EQ(reader.Open(path.string()), 0u);
    // From 199995 only 5 of the 20 asked bytes exist, so the log reports 15 left.
    ASSERT_EQ(reader.Seek(kFileSize - 5), 0u);
    char bytes[20];
    uint32_t got = 0;
    ASSERT_EQ(reader.ReadData(bytes, 20, &got), 0u);
    EXPECT_EQ(got, 5u);
    EXPECT_TRUE(
        log.Has("CFileReader (CFileReader::ReadData) Incomplete read: *pdwNbBytesRead(5), dwNbBytesToRead(15) left"));
    // Reading on from an end that is no sector boundary stays aligned and finds nothing.
    ASSERT_EQ(reader.ReadData(bytes, 20, &got), 0u);
    EXPECT_EQ(got, 0u);
}

TEST_P(CFileReaderTest, OpenAndCloseAreLogged)
{
    CFileReader reader("reader");
    reader.SetMinMaxRd(0x200000, 0x800000);
    ASSERT_EQ(reader.Open(path.string()), 0u);
    EXPECT_EQ(reader.Close(), 0u);
    EXPECT_TRUE(
        log.Has("CFileReader (CFileReader::Open) file=" + path.string() + " minrd=0x200000 maxrd=0x800000 result=0"));
    EXPECT_TRUE(log.Has("CFileReader (CFileReader::Close) result=0  filename=" + path.string()));
}

struct OpenCase {
    const char* path;
    uint32_t result;
};

TEST_P(CFileReaderTest, OpenFailuresLeaveTheReaderClosed)
{
    // Missing files give kOpenFailed, while a server path with or without a share gives
    // kOpenNoDrive; every failure leaves the reader closed and is still logged.
    const OpenCase cases[] = {
        {"/no/such/folder/file.bin", CFileReader::kOpenFailed},
        {"C:\\missing.mxf", CFileReader::kOpenFailed},
        {"\\\\srv", CFileReader::kOpenNoDrive},
        {"\\\\srv\\share", CFileReader::kOpenNoDrive},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.path);
        CFileReader reader("reader");
        EXPECT_EQ(reader.Open(c.path), c.result);
        EXPECT_FALSE(reader.IsOpen());
        EXPECT_TRUE(log.Has(std::string("file=") + c.path + " minrd=0x0 maxrd=0x0 result=" + std::to_string(c.result)));
    }
}

TEST_P(CFileReaderTest, DrivePathsMapUnderTheDriveRoot)
{
    // A path on drive D maps under TestRoot()/drives/D, with backslashes becoming folders.
    std::filesystem::path local = TestRoot() / "drives" / "D" / "clips" / "a.bin";
    std::filesystem::create_directories(local.parent_path());
    WriteWholeFile(local, Pattern(0, 3000));
    CFileReader reader("reader");
    ASSERT_EQ(reader.Open("D:\\clips\\a.bin"), 0u);
    char bytes[100];
    uint32_t got = 0;
    ASSERT_EQ(reader.Seek(2950), 0u);
    ASSERT_EQ(reader.ReadData(bytes, 100, &got), 0u);
    // The file holds 3000 bytes, so 100 asked at 2950 deliver 50.
    EXPECT_EQ(std::string(bytes, got), Pattern(2950, 50));
}

TEST_P(CFileReaderTest, NullDeviceIsADistantReadOfNothing)
{
    CFileReader reader("reader");
    // The null device is not a fixed drive, so it is opened with the distant-read flags, yet it
    // keeps the forced sector size.
    ASSERT_EQ(reader.Open("\\\\.\\NUL"), 0u);
    EXPECT_EQ(reader.GetSectorSize(), S());
    char bytes[10];
    uint32_t got = 7;
    EXPECT_EQ(reader.ReadData(bytes, 10, &got), 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(log.Has("NOT reading from fixed drive !!! --> using DistantReadFlags = 0x80 (Buffering)"));
}

TEST_P(CFileReaderTest, RegistrySwitchAddsNoBufferingForDistantReads)
{
    const char* key = "SOFTWARE\\Brennhall\\Common";
    // The registry switch is read when the reader is constructed, as the log check right after
    // construction shows.
    ASSERT_TRUE(platform::Registry::SetDword(platform::RegHive::LocalMachine, key, "FileReader NoBuffering", 1));
    {
        CFileReader reader("reader");
        EXPECT_TRUE(log.Has("CFileReader: NO_BUFFERING enabled !"));
        EXPECT_EQ(reader.Open("\\\\.\\nul"), 0u);
        EXPECT_TRUE(log.Has("NOT reading from fixed drive !!! --> using DistantReadFlags = 0x20000080 (NO Buffering)"));
    }
    // Deleted after the reader's scope ends, so later tests see the default flags again.
    platform::Registry::DeleteValue(platform::RegHive::LocalMachine, key, "FileReader NoBuffering");
}

TEST_P(CFileReaderTest, SlowCallsGoToBothLogs)
{
    CLogFile second;
    std::filesystem::path secondPath = TestRoot() / "reader-second.log";
    std::filesystem::remove(secondPath);
    // The second log's Open returns 1 on success.
    ASSERT_EQ(second.Open(secondPath.string(), 1 << 20), 1);
    {
        CFileReader reader("reader");
        reader.SetSecondLog(&second);
        // With both limits negative, every timed call is logged as slow.
        reader.SetSlowLimits(-1.0, -1.0);  // every call counts as slow
        ASSERT_EQ(reader.Open(path.string()), 0u);
        char bytes[10];
        uint32_t got = 0;
        ASSERT_EQ(reader.ReadData(bytes, 10, &got), 0u);
        reader.Close();
    }
    // Every check runs on both the captured log and the second log's file.
    for (const std::string& text : {log.Text(), ReadWholeFile(secondPath)}) {
        EXPECT_NE(text.find("CFileReader (CFileReader::Open)  CreateFile  SLOW ("), std::string::npos);
        EXPECT_NE(text.find("sec)  filename=" + path.string()), std::string::npos);
        EXPECT_NE(text.find("CFileReader (CFileReader::ReadFileT) ReadFile SLOW ("), std::string::npos);
        // One sector is read for the 10 bytes, so both counts are S(), in decimal and in hex:
        // 0x200 for 512 and 0x1000 for 4096.
        std::string counts = "\r\n" + std::string(24, ' ') + "| " + std::to_string(S()) + " (0x" +
                             (S() == 512 ? "200" : "1000") + ") bytes to read - " + std::to_string(S()) + " (0x" +
                             (S() == 512 ? "200" : "1000") + ") bytes read";
        EXPECT_NE(text.find(counts), std::string::npos);
        EXPECT_NE(text.find("CFileReader (CFileReader::Close) CloseHandle SLOW ("), std::string::npos);
    }
}

TEST_P(CFileReaderTest, BufferIsKeptAcrossOpensOfTheSameSize)
{
    RecordingReader reader("reader");
    ASSERT_EQ(reader.Open(path.string()), 0u);
    char bytes[4];
    uint32_t got = 0;
    ASSERT_EQ(reader.ReadData(bytes, 4, &got), 0u);
    ASSERT_EQ(reader.Open(path.string()), 0u);
    ASSERT_EQ(reader.Seek(2), 0u);
    ASSERT_EQ(reader.ReadData(bytes, 4, &got), 0u);
    EXPECT_EQ(std::string(bytes, 4), Pattern(2, 4));
    // Two platform reads, one per open, because reopening drops the buffered bytes even though the
    // buffer size is unchanged.
    EXPECT_EQ(reader.reads.size(), 2u);  // the reopened file is read again, not served from stale bytes
}

// Whole sectors at an offset go straight into the caller's memory, short only at the end of the file, and leave the
// reader's position and buffer as they were; a request off the sectors, or a closed file, is refused with nothing read.
TEST_P(CFileReaderTest, AlignedReadAtAnOffsetLeavesThePositionAndBufferAlone)
{
    struct Case {
        const char* name;
        uint64_t offset;
        uint32_t count;
        uint32_t destOffset;
        // The return code: 0 on success and 3 when the request is refused.
        uint32_t result;
        uint64_t delivered;
    };
    // The start of the partial last sector: 199680 at S = 512 and 196608 at S = 4096.
    // RunsIntoTheEnd therefore delivers 200000 - 199168 = 832 bytes at S = 512.
    const uint64_t lastSector = kFileSize / S() * S();
    const Case cases[] = {
        {"FromTheStart", 0, 10 * S(), 0, 0, 10 * S()},
        {"PastTheMaximumRead", S(), 20 * S(), 0, 0, 20 * S()},
        {"RunsIntoTheEnd", lastSector - S(), 4 * S(), 0, 0, kFileSize - (lastSector - S())},
        {"AtTheEnd", lastSector + S(), S(), 0, 0, 0},
        {"OffsetOffTheSectors", S() / 2, S(), 0, 3, 0},
        {"CountOffTheSectors", 0, S() + 1, 0, 3, 0},
        {"MemoryOffTheSectors", 0, S(), 8, 3, 0},
    };
    const std::string file = Pattern(0, kFileSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CFileReader reader("reader");
        reader.SetMinMaxRd(S(), 4 * S());
        ASSERT_EQ(reader.Open(path.string()), 0u);
        uint8_t head[10];
        uint32_t got = 0;
        // Ten bytes read first put the position at 10 and fill the buffer, so the checks below can
        // show both survive the aligned read.
        ASSERT_EQ(reader.ReadData(head, sizeof head, &got), 0u);
        platform::PageBuffer dest = platform::MakePageBuffer(c.count + c.destOffset);
        got = 12345;
        EXPECT_EQ(reader.ReadAlignedAt(dest.get() + c.destOffset, c.count, c.offset, &got), c.result);
        EXPECT_EQ(got, c.delivered);
        // The min keeps the pointer inside the file for AtTheEnd, where zero bytes are compared.
        EXPECT_EQ(0, std::memcmp(dest.get() + c.destOffset, file.data() + std::min(c.offset, kFileSize), got));
        // The reader goes on where it was, from its buffer.
        uint32_t offset = 0, available = 0;
        EXPECT_TRUE(reader.FindInBuffer(sizeof head, &offset, &available));
        uint8_t next[10];
        ASSERT_EQ(reader.ReadData(next, sizeof next, &got), 0u);
        EXPECT_EQ(0, std::memcmp(next, file.data() + sizeof head, sizeof next));
    }
    CFileReader closed("reader");
    platform::PageBuffer dest = platform::MakePageBuffer(S());
    uint32_t got = 5;
    // A closed reader refuses with 3 and sets the count to 0.
    EXPECT_EQ(closed.ReadAlignedAt(dest.get(), S(), 0, &got), 3u);
    EXPECT_EQ(got, 0u);
}

TEST_P(CFileReaderTest, ClosedReaderRefusesToRead)
{
    CFileReader reader("reader");
    char bytes[4];
    uint32_t got = 5;
    // ReadData and Seek on a never-opened reader both return 1, and the count is zeroed.
    EXPECT_EQ(reader.ReadData(bytes, 4, &got), 1u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(reader.Seek(10), 1u);
}

// Each test runs under both sector sizes, named Sector512 and Sector4096.
INSTANTIATE_TEST_SUITE_P(SectorSizes, CFileReaderTest, ::testing::Values(512u, 4096u),
                         [](const auto& info) { return "Sector" + std::to_string(info.param); });

}  // namespace
