// Transfers that break in the middle: servers whose session dies, that end with 426, and links cut at
// several points. Every transfer ends with an identical file or a clear error, never a short success.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "ftp/CKorvoFtpClient.h"
#include "platform/Clock.h"
#include "tests/ftp/FtpTestHelpers.h"
#include "tests/support/FtpCuttingProxy.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/ScriptedFtpServer.h"

using ftptest::ReadFile;
using ftptest::TestFolder;
using ftptest::WriteFile;
using testsupport::FtpCuttingProxy;
using testsupport::PyFtpServer;
using testsupport::ScriptedFtpServer;

namespace
{

constexpr uint64_t kMiB = 1 << 20;

class Client : public CKorvoFtpClient
{
public:
    Client() : CKorvoFtpClient("") { SetTimeouts(ftptest::PatientTimeouts()); }
};

struct SwitchGuard {
    ~SwitchGuard() { CKorvoFtpClient::SetFtpRecovery(true); }
};

std::string Url(uint16_t port, const std::string& path)
{
    return "ftp://korvo:mirel@127.0.0.1:" + std::to_string(port) + path;
}

// Reads the open transfer in chunks, comparing as it goes (no second copy of a big file), and calls
// atOffset once the data read passes each offset. The first failed read ends it.
struct ReadOutcome {
    int result = 0;
    uint64_t total = 0;
    bool same = true;
};
ReadOutcome ReadAndCompare(CKorvoFtpClient& client, const std::vector<uint8_t>& expected, uint32_t chunk,
                           const std::vector<uint64_t>& offsets = {}, const std::function<void()>& atOffset = {})
{
    ReadOutcome out;
    std::vector<uint8_t> buf(chunk);
    size_t next = 0;
    for (;;) {
        int64_t count = 0;
        out.result = client.FtpReadFile(buf.data(), chunk, &count);
        if (out.result != 0)
            break;
        if (count > 0) {
            out.same = out.same && out.total + static_cast<uint64_t>(count) <= expected.size() &&
                       std::memcmp(buf.data(), expected.data() + out.total, static_cast<size_t>(count)) == 0;
            out.total += static_cast<uint64_t>(count);
        }
        while (next < offsets.size() && out.total >= offsets[next]) {
            atOffset();
            ++next;
        }
        if (count < chunk)
            break;
    }
    return out;
}

// A scripted server holding one file whose first RETR sends a third of it and ends with 426. With
// refuseOnce, the session then dies at the client's next command and the first log-in after it is refused, as a
// server busy starting again would.
class Ends426Once
{
public:
    explicit Ends426Once(std::string content, bool refuseOnce = false)
        : _content(std::move(content)),
          _server("220 ready\r\n",
                  [this, refuseOnce](const std::string& command, ScriptedFtpServer& s) -> std::optional<std::string> {
                      if (refuseOnce && _retrievals == 1 && s.Connections() == 1 && command == "NOOP") {
                          s.DropConnection();
                          return std::nullopt;
                      }
                      if (refuseOnce && s.Connections() == 2 && command.rfind("USER", 0) == 0)
                          return "530 Not now.\r\n";
                      if (command.rfind("REST ", 0) == 0)
                          _rest = std::stoull(command.substr(5));
                      if (command.rfind("SIZE", 0) == 0)
                          return "213 " + std::to_string(_content.size()) + "\r\n";
                      if (command.rfind("RETR", 0) != 0)
                          return std::nullopt;
                      const uint64_t from = std::exchange(_rest, 0);
                      if (_retrievals++ == 0) {
                          s.SendDataAndClose(_content.substr(from, _content.size() / 3));
                          return "150 Opening.\r\n426 Connection closed; transfer aborted.\r\n";
                      }
                      s.SendDataAndClose(_content.substr(from));
                      return "150 Opening.\r\n226 Transfer complete.\r\n";
                  })
    {
    }
    ScriptedFtpServer& Server() { return _server; }
    int Retrievals() const { return _retrievals; }

private:
    std::string _content;
    uint64_t _rest = 0;
    std::atomic<int> _retrievals{0};
    ScriptedFtpServer _server;
};

TEST(FtpRecovery, DownloadEndedBy426ResumesOrFails)
{
    SwitchGuard guard;
    auto bytes = ftptest::RandomBytes(300000, 11);
    std::string content(bytes.begin(), bytes.end());
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE(mode);
        Ends426Once peer(content);
        CKorvoFtpClient::SetFtpRecovery(mode != 1);
        Client client;
        ASSERT_EQ(client.AddFtpServer(peer.Server().Address(), true), 0);
        ASSERT_EQ(client.OpenFile("f.bin", CKorvoFtpClient::kRetrieve, 0, 0), 0);
        std::vector<uint8_t> buf(1 << 20);
        int64_t count = 0;
        // Mode 2 is a caller that recovers by itself: the break must come back as an error.
        int result = client.FtpReadFile(buf.data(), static_cast<uint32_t>(buf.size()), &count, mode != 2);
        if (mode == 0) {
            ASSERT_EQ(result, 0);
            ASSERT_EQ(count, static_cast<int64_t>(bytes.size()));
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin()));
            EXPECT_EQ(peer.Retrievals(), 2);
            auto commands = peer.Server().Commands();
            EXPECT_NE(std::find(commands.begin(), commands.end(), "REST " + std::to_string(content.size() / 3)),
                      commands.end());
        } else {
            EXPECT_NE(result, 0);
            EXPECT_EQ(peer.Retrievals(), 1);
            EXPECT_FALSE(client.IsDataOpen());
        }
    }
}

// The server is back, but refuses the first log-in after its session died: the download goes on within its budget of
// fruitless reopenings, from where it broke.
TEST(FtpRecovery, DownloadGoesOnPastARefusedReconnection)
{
    auto bytes = ftptest::RandomBytes(300000, 15);
    Ends426Once peer(std::string(bytes.begin(), bytes.end()), true);
    Client client;
    ASSERT_EQ(client.AddFtpServer(peer.Server().Address(), true), 0);
    ASSERT_EQ(client.OpenFile("f.bin", CKorvoFtpClient::kRetrieve, 0, 0), 0);
    std::vector<uint8_t> buf(1 << 20);
    int64_t count = 0;
    ASSERT_EQ(client.FtpReadFile(buf.data(), static_cast<uint32_t>(buf.size()), &count), 0);
    ASSERT_EQ(count, static_cast<int64_t>(bytes.size()));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buf.begin()));
    EXPECT_EQ(peer.Server().Connections(), 3);
    EXPECT_EQ(peer.Retrievals(), 2);
}

// pyftpdlib with one process per session, which the test kills as a crashing server would end.
class FtpRecoverySessions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = TestFolder() / "served";
        std::filesystem::remove_all(root);
        PyFtpServer::Options options;
        options.sessionProcesses = true;
        server = std::make_unique<PyFtpServer>(root, options);
        ASSERT_TRUE(server->IsRunning());
    }
    std::filesystem::path root;
    std::unique_ptr<PyFtpServer> server;
};

TEST_F(FtpRecoverySessions, DownloadOfAKilledSessionGoesOnFromWhereItBroke)
{
    auto bytes = ftptest::RandomBytes(200 * kMiB, 12);
    WriteFile(root / "big.bin", bytes);
    Client client;
    ASSERT_EQ(client.OpenFile(Url(server->Port(), "/big.bin"), CKorvoFtpClient::kRetrieve, 0, 0), 0);
    int kills = 0;
    ReadOutcome out = ReadAndCompare(client, bytes, 4 * kMiB, {30 * kMiB, 90 * kMiB, 160 * kMiB},
                                     [&] { kills += server->KillSessions() > 0; });
    EXPECT_EQ(kills, 3);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.total, bytes.size());
    EXPECT_TRUE(out.same);
    EXPECT_FALSE(client.IsDataOpen());
}

// Kills the sessions each time the file on the server's disk grows past the next point.
class SessionKiller
{
public:
    SessionKiller(PyFtpServer& server, std::filesystem::path file, std::vector<uint64_t> points)
        : _thread([this, &server, file, points] {
              for (uint64_t point : points) {
                  for (;;) {
                      if (_bStop)
                          return;
                      std::error_code ec;
                      uint64_t size = std::filesystem::file_size(file, ec);
                      if (!ec && size >= point)
                          break;
                      platform::SleepMs(1);
                  }
                  _kills += server.KillSessions() > 0;
              }
          })
    {
    }
    ~SessionKiller()
    {
        _bStop = true;
        _thread.join();
    }
    int Kills() const { return _kills; }

private:
    std::atomic<bool> _bStop{false};
    std::atomic<int> _kills{0};
    std::thread _thread;
};

TEST_F(FtpRecoverySessions, UploadOfAKilledSessionResumesInItsFolderFromTheServerSize)
{
    constexpr uint32_t kCall = 32 * kMiB;
    auto bytes = ftptest::RandomBytes(3 * kCall, 13);
    Client client;
    ASSERT_EQ(client.OpenFile(Url(server->Port(), "/deep/er/up.bin"), CKorvoFtpClient::kStore, 0, 0), 0);
    int kills = 0;
    {
        // Each point lies well inside one write, farther from its start than the bytes a link holds.
        SessionKiller killer(*server, root / "deep" / "er" / "up.bin", {8 * kMiB, 40 * kMiB, 72 * kMiB});
        for (uint32_t pos = 0; pos < bytes.size(); pos += kCall)
            ASSERT_EQ(client.FtpWriteFile(bytes.data() + pos, kCall), 0) << pos;
        while (killer.Kills() < 3 && std::filesystem::file_size(root / "deep" / "er" / "up.bin") < bytes.size())
            platform::SleepMs(1);
        kills = killer.Kills();
    }
    EXPECT_EQ(kills, 3);
    EXPECT_EQ(client.FtpCloseFile(false), 226);
    EXPECT_TRUE(ReadFile(root / "deep" / "er" / "up.bin") == bytes);
    // The resumed session did not start a stray file in the login folder.
    EXPECT_FALSE(std::filesystem::exists(root / "up.bin"));
}

// Cut links: each case cuts the data connection once, when the proxy has passed its number of data bytes (counted
// over every data connection, so a connection the client itself ended and reopened under load moves the cut to the
// next one, never past the transfer).
struct CutCase {
    const char* name;
    bool upload;
    bool reset;  // false: the client's side is closed plainly, as a dying session closes it
    uint64_t at;
};

void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

class FtpRecoveryThreads : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(FtpRecoveryThreads, CutTransferEndsIdenticalOrFails)
{
    const CutCase& c = GetParam();
    constexpr uint32_t kCall = 16 * kMiB;
    auto root = TestFolder() / "served";
    std::filesystem::remove_all(root);
    auto bytes = ftptest::RandomBytes(3 * kCall, 14);
    if (!c.upload)
        WriteFile(root / "f.bin", bytes);
    PyFtpServer server(root);
    ASSERT_TRUE(server.IsRunning());
    FtpCuttingProxy proxy("127.0.0.1", server.Port());
    proxy.CutDataAtTotal(c.at, c.reset);
    Client client;
    ASSERT_EQ(client.OpenFile(Url(proxy.Port(), "/f.bin"),
                              c.upload ? CKorvoFtpClient::kStore : CKorvoFtpClient::kRetrieve, 0, 0),
              0);
    if (!c.upload) {
        ReadOutcome out = ReadAndCompare(client, bytes, kCall);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.total, bytes.size());
        EXPECT_TRUE(out.same);
        // Every byte of the file passed the proxy, so its cut came.
        EXPECT_EQ(proxy.Cuts(), 1);
    } else {
        int result = 0;
        for (uint32_t pos = 0; pos < bytes.size() && result == 0; pos += kCall)
            result = client.FtpWriteFile(bytes.data() + pos, kCall);
        int end = result == 0 ? client.FtpCloseFile(false) : 0;
        // Success means the whole file, which passed the proxy and so met its cut; anything else is a clear error.
        if (result == 0 && end == 226) {
            EXPECT_TRUE(ReadFile(root / "f.bin") == bytes);
            EXPECT_EQ(proxy.Cuts(), 1);
        } else {
            EXPECT_TRUE(result < 0 || end < 0 || (end >= 400 && end < 600)) << result << " " << end;
            EXPECT_LE(proxy.Cuts(), 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FtpRecoveryThreads,
                         ::testing::Values(CutCase{"DownloadResetEarly", false, true, 3 * kMiB},
                                           CutCase{"DownloadClosedEarly", false, false, 3 * kMiB},
                                           CutCase{"DownloadClosedMiddle", false, false, 24 * kMiB},
                                           CutCase{"DownloadResetNearEnd", false, true, 48 * kMiB - 1000},
                                           CutCase{"UploadEarly", true, true, 5 * kMiB},
                                           CutCase{"UploadMiddle", true, true, 26 * kMiB},
                                           CutCase{"UploadNearEnd", true, true, 48 * kMiB - 1000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
