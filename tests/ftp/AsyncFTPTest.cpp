// The queued FTP writer against pyftpdlib, through a proxy that cuts connections, and a peer that stops reading.
#include <gtest/gtest.h>

#include <atomic>

#include "ftp/AsyncFTP.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "tests/ftp/FtpTestHelpers.h"
#include "tests/support/FtpCuttingProxy.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/WaitUntil.h"

using ftptest::ReadFile;
using ftptest::TestFolder;
using testsupport::FtpCuttingProxy;
using testsupport::PyFtpServer;
using testsupport::ScriptedFtpServer;

namespace
{

class Writer : public AsyncFTP
{
public:
    Writer()
    {
        // Every wait of these tests ends by an event, so no time-out may end one on a loaded machine.
        SetTimeouts(ftptest::PatientTimeouts());
        SetRetryWaitMs(100);
    }
    std::atomic<int> events[5] = {};

protected:
    void OnAsyncEvent(int code) override { ++events[code]; }
};

TEST(AsyncFTP, RecordCapacity)
{
    EXPECT_EQ(AsyncFTP::RecordCapacity(65536), 131072u);
    EXPECT_EQ(AsyncFTP::RecordCapacity(65535), 65536u);
    EXPECT_EQ(AsyncFTP::RecordCapacity(1), 65536u);
    EXPECT_EQ(AsyncFTP::RecordCapacity(0x800000), 0x810000u);
}

// Uploads the bytes in writes of the given size; the result of the close.
int Upload(AsyncFTP& writer, const std::string& address, const std::vector<uint8_t>& bytes, size_t chunk,
           const std::function<void(size_t)>& afterWrite = nullptr)
{
    int result = writer.OpenFile(address, CKorvoFtpClient::kStore, 0, 0);
    EXPECT_EQ(result, 0);
    if (result != 0)
        return result;
    for (size_t pos = 0; pos < bytes.size(); pos += chunk) {
        uint32_t length = static_cast<uint32_t>(std::min(chunk, bytes.size() - pos));
        EXPECT_EQ(writer.FtpWriteFile(bytes.data() + pos, length), 0);
        if (afterWrite)
            afterWrite(pos + length);
    }
    return writer.FtpCloseFile(false);
}

TEST(AsyncFTPThreads, UploadsInOrder)
{
    auto root = TestFolder() / "served";
    PyFtpServer server(root);
    ASSERT_TRUE(server.IsRunning());
    auto bytes = ftptest::RandomBytes((24 << 20) + 12345, 11);
    Writer writer;
    EXPECT_EQ(Upload(writer, "ftp://" + server.Address() + "/up/clip.bin", bytes, 1 << 20), 226);
    EXPECT_EQ(ReadFile(root / "up" / "clip.bin"), bytes);
    EXPECT_EQ(writer.events[AsyncFTP::kReopened], 0);
    uint64_t queued = 1;
    uint32_t limit = 0;
    writer.GetBufferUsage(&queued, &limit);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(limit, AsyncFTP::kDefaultQueueLimit);
}

TEST(AsyncFTPThreads, FileUploadReusesItsBuffers)
{
    auto root = TestFolder() / "served";
    PyFtpServer server(root);
    ASSERT_TRUE(server.IsRunning());
    struct Case {
        uint32_t block;
        uint32_t blocks;
        uint32_t kept;  // sent buffers kept for a resend: by their count, or by their bytes
    };
    for (const Case& c : {Case{65536, 40, AsyncFTP::kMaxSentBuffers},
                          Case{4 << 20, 12, static_cast<uint32_t>(AsyncFTP::kMaxSentBytes / (4 << 20))}}) {
        SCOPED_TRACE(c.block);
        auto bytes = ftptest::RandomBytes(size_t{c.blocks} * c.block + 777, 12);
        const std::string name = "file" + std::to_string(c.block) + ".bin";
        ftptest::WriteFile(TestFolder() / name, bytes);
        Writer writer;
        ASSERT_EQ(
            writer.UploadFile((TestFolder() / name).string(), "ftp://" + server.Address() + "/up/" + name, c.block), 0);
        EXPECT_EQ(ReadFile(root / "up" / name), bytes);
        // Those kept, the one being sent, the one queued and the one being filled; later blocks reuse them.
        EXPECT_LE(writer.GetRecordsAllocated(), c.kept + 3);
    }
    // A source that cannot be opened, and one that opens but cannot be read: the first page of this process's memory,
    // which maps nothing.
    Writer writer;
    EXPECT_EQ(writer.UploadFile((TestFolder() / "missing.bin").string(),
                                "ftp://" + server.Address() + "/up/missing.bin", 65536),
              -10);
    EXPECT_FALSE(std::filesystem::exists(root / "up" / "missing.bin"));
    EXPECT_EQ(writer.UploadFile("/proc/self/mem", "ftp://" + server.Address() + "/up/unreadable.bin", 65536), -10);
    EXPECT_FALSE(writer.IsDataOpen());
}

TEST(AsyncFTPThreads, ReadingTypeOpensButAnswersOne)
{
    auto root = TestFolder() / "served";
    ftptest::WriteFile(root / "r.bin", ftptest::RandomBytes(1000, 12));
    PyFtpServer server(root);
    ASSERT_TRUE(server.IsRunning());
    Writer writer;
    EXPECT_EQ(writer.OpenFile("ftp://" + server.Address() + "/r.bin", CKorvoFtpClient::kRetrieve, 0, 0), 1);
    EXPECT_TRUE(writer.IsDataOpen());
    uint8_t byte = 0;
    EXPECT_EQ(writer.FtpWriteFile(&byte, 1), -1);  // nothing would send it
    EXPECT_EQ(writer.FtpWriteFile(nullptr, 1), 2);
    EXPECT_EQ(writer.FtpWriteFile(&byte, 0), 0);
}

struct CutCase {
    const char* name;
    bool refuseRest;
    bool cutControl;
    uint64_t cutAfter;  // data bytes before the data connection is cut
};

class AsyncFTPCutThreads : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(AsyncFTPCutThreads, ResendsWhatTheServerDidNotGet)
{
    const CutCase& c = GetParam();
    auto root = TestFolder() / "served";
    PyFtpServer::Options options;
    options.refuseRest = c.refuseRest;
    PyFtpServer server(root, options);
    ASSERT_TRUE(server.IsRunning());
    FtpCuttingProxy proxy("127.0.0.1", server.Port());
    if (!c.cutControl)
        proxy.CutDataAfter(0, c.cutAfter);
    auto bytes = ftptest::RandomBytes(48 << 20, 13);
    Writer writer;
    bool cut = false;
    auto afterWrite = [&](size_t written) {
        if (c.cutControl && !cut && written >= (8u << 20)) {
            proxy.CutControl();
            cut = true;
            platform::SleepMs(100);
        }
        // A close while the thread still reconnects ends the thread after one retry wait: the test is of the
        // resend, so it closes once the file is open again.
        if (written == bytes.size())
            EXPECT_TRUE(testsupport::WaitUntil([&] { return writer.events[AsyncFTP::kReopened] >= 1; }));
    };
    std::string address = "ftp://korvo:mirel@127.0.0.1:" + std::to_string(proxy.Port()) + "/cut/clip.bin";
    EXPECT_EQ(Upload(writer, address, bytes, 1 << 20, afterWrite), 226);
    EXPECT_EQ(writer.IsRestSupported(), !c.refuseRest);
    auto stored = ReadFile(root / "cut" / "clip.bin");
    EXPECT_EQ(stored.size(), bytes.size());
    EXPECT_TRUE(stored == bytes);
    EXPECT_EQ(proxy.Cuts(), 1);
    EXPECT_GE(writer.events[AsyncFTP::kReopened], 1);
}

INSTANTIATE_TEST_SUITE_P(Table, AsyncFTPCutThreads,
                         ::testing::Values(CutCase{"DataWithRest", false, false, 5000000},
                                           CutCase{"DataWithoutRest", true, false, 5000000},
                                           CutCase{"DataEarly", false, false, 1000},
                                           CutCase{"ControlWithRest", false, true, 0},
                                           CutCase{"ControlWithoutRest", true, true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncFTPThreads, LostTailIsSentAgainAtClose)
{
    // One small record, cut after 1000 bytes: the socket took it all before the break showed.
    auto root = TestFolder() / "served";
    PyFtpServer::Options options;
    options.refuseRest = true;
    PyFtpServer server(root, options);
    ASSERT_TRUE(server.IsRunning());
    FtpCuttingProxy proxy("127.0.0.1", server.Port());
    proxy.CutDataAfter(0, 1000);
    auto bytes = ftptest::RandomBytes(65536, 14);
    Writer writer;
    std::string address = "ftp://korvo:mirel@127.0.0.1:" + std::to_string(proxy.Port()) + "/tail.bin";
    EXPECT_EQ(Upload(writer, address, bytes, bytes.size()), 226);
    EXPECT_EQ(ReadFile(root / "tail.bin"), bytes);
    EXPECT_EQ(proxy.Cuts(), 1);
    EXPECT_GE(writer.events[AsyncFTP::kReopened], 1);
}

// Restores the registry value a test sets.
struct QueueLimitGuard {
    explicit QueueLimitGuard(uint32_t limit)
    {
        platform::Registry::SetDword(platform::RegHive::LocalMachine, kKey, kName, limit);
    }
    ~QueueLimitGuard() { platform::Registry::DeleteValue(platform::RegHive::LocalMachine, kKey, kName); }
    static constexpr const char* kKey = "SOFTWARE\\Brennhall\\Common";
    static constexpr const char* kName = "Async Max Buffer Bytes";
};

TEST(AsyncFTPThreads, PeerThatStopsReadingFillsTheQueueAndCloseEnds)
{
    QueueLimitGuard limitGuard(3 << 20);
    ScriptedFtpServer server("220 ready\r\n", [](const std::string& command, ScriptedFtpServer&) {
        // The data connection is never read; SIZE is unknown, so no reopen can succeed.
        return command.rfind("STOR", 0) == 0 ? std::optional<std::string>("150 Ok.\r\n") : std::nullopt;
    });
    Writer writer;
    FtpTimeouts t = ftptest::ShortTimeouts();
    t.nControlMs = 500;
    t.nDataMs = 500;
    t.nDataSendMs = 500;
    writer.SetTimeouts(t);
    ASSERT_EQ(writer.AddFtpServer(server.Address(), true), 0);
    ASSERT_EQ(writer.OpenFile("stuck.bin", CKorvoFtpClient::kStore, 0, 0), 0);
    std::vector<uint8_t> big(32 << 20, 1);
    ASSERT_EQ(writer.FtpWriteFile(big.data(), static_cast<uint32_t>(big.size())), 2);
    uint64_t queued = 1;
    uint32_t limit = 0;
    for (int i = 0; i < 200 && queued != 0; ++i) {
        writer.GetBufferUsage(&queued, &limit);
        platform::SleepMs(5);
    }
    ASSERT_EQ(queued, 0u);  // taken by the thread, which now hangs in the send
    EXPECT_EQ(limit, 3u << 20);
    EXPECT_EQ(writer.FtpWriteFile(big.data(), 1 << 20), 0);
    EXPECT_EQ(writer.FtpWriteFile(big.data(), 2 << 20), 2);  // exactly at the limit
    double start = platform::PerfSeconds();
    EXPECT_EQ(writer.FtpCloseFile(false), -1);  // data left unsent is not success
    EXPECT_LT(platform::PerfSeconds() - start, 8.0);
    EXPECT_GE(writer.events[AsyncFTP::kWriteFailed], 1);
}

}  // namespace
