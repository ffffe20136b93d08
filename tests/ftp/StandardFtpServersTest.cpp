// ProFTPD and Pure-FTPd as Debian ships them, as the tests' server classes run them: our client stores a file and
// reads it back exact, a second session from the same address is refused where one session per client is set, and
// an upload to a full disk is never confirmed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>

#include "ftp/CKorvoFtpClient.h"
#include "tests/ftp/FtpTestHelpers.h"
#include "tests/support/ProftpdServer.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/SmallFolder.h"

namespace
{
namespace fs = std::filesystem;
using ftptest::ReadFile;
using ftptest::TestFolder;

// What the test needs of either server.
struct Running {
    std::shared_ptr<void> server;
    bool running = false;
    std::string address;
    std::string failure;
    std::function<std::string()> log;
};

// The server with one session per client or without a limit, its log on.
template <class Server, class Options, int Options::*limit, bool Options::*log>
Running Run(const fs::path& root, bool onePerClient)
{
    Options options;
    options.*limit = onePerClient ? 1 : 0;
    options.*log = true;
    auto server = std::make_shared<Server>(root, root / "up", options);
    return {server, server->IsRunning(), server->Address(), server->Failure(), [server] { return server->Log(); }};
}

struct Case {
    const char* name;
    const char* program;
    Running (*run)(const fs::path& root, bool onePerClient);
    // The refusal of a second session from the same address, one session per client set: ProFTPD greets it and
    // refuses its log-in, Pure-FTPd refuses it in place of the welcome.
    const char* secondSessionRefused;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

using testsupport::ProftpdOptions;
using testsupport::ProftpdServer;
using testsupport::PureFtpdOptions;
using testsupport::PureFtpdServer;
const Case kCases[] = {
    {"Proftpd", ProftpdServer::kProgram,
     Run<ProftpdServer, ProftpdOptions, &ProftpdOptions::maxClientsPerHost, &ProftpdOptions::logProtocol>,
     "530 Sorry, the maximum number of clients (1) from your host are already connected."},
    {"PureFtpd", PureFtpdServer::kProgram,
     Run<PureFtpdServer, PureFtpdOptions, &PureFtpdOptions::maxClientsPerIp, &PureFtpdOptions::logTransfers>,
     "421 Too many connections (1) from this IP"},
};

class StandardFtpServers : public ::testing::TestWithParam<Case>
{
protected:
    // The server of the case, serving root with uploads in root/up. One that does not run fails the test, or skips it
    // where tools/setup did not unpack the server or the test does not run as root; the caller returns then.
    void Start(const fs::path& root, bool onePerClient, Running& started)
    {
        started = GetParam().run(root, onePerClient);
        _log = started.log;
        if (!started.running && (access(GetParam().program, X_OK) != 0 || geteuid() != 0))
            GTEST_SKIP() << started.failure;
        EXPECT_TRUE(started.running) << started.failure;
    }
    void TearDown() override
    {
        if (HasFailure() && _log)
            std::cout << GetParam().name << "'s log:\n" << _log() << "\n";
    }
    std::function<std::string()> _log;
};

TEST_P(StandardFtpServers, StoresAndReadsBackExactAndRefusesASecondSessionWhenOnePerClient)
{
    const auto bytes = ftptest::RandomBytes((3 << 20) + 17, 41);
    const fs::path source = TestFolder() / "clip.bin";
    ftptest::WriteFile(source, bytes);
    for (const bool onePerClient : {false, true}) {
        SCOPED_TRACE(onePerClient ? "one session per client" : "as shipped");
        const fs::path root = TestFolder() / (onePerClient ? "one" : "any");
        Running server;
        Start(root, onePerClient, server);
        if (!server.running)
            return;
        CKorvoFtpClient client("");
        client.SetTimeouts(ftptest::ShortTimeouts());
        ASSERT_EQ(client.UploadFile(source.string(), "ftp://" + server.address + "/up/clip.bin", 1 << 20), 0)
            << client.GetLastFailure();
        EXPECT_EQ(ReadFile(root / "up" / "clip.bin"), bytes);
        ASSERT_EQ(client.OpenFile("ftp://" + server.address + "/up/clip.bin", CKorvoFtpClient::kRetrieve, 0, 0), 0)
            << client.GetLastFailure();
        EXPECT_EQ(ftptest::ReadAll(client), bytes);
        ASSERT_TRUE(client.IsConnected());

        CKorvoFtpClient second("");
        second.SetTimeouts(ftptest::ShortTimeouts());
        const int secondSession = second.AddFtpServer(server.address, true);
        if (onePerClient) {
            EXPECT_NE(secondSession, 0);
            EXPECT_NE(second.GetLastFailure().find(GetParam().secondSessionRefused), std::string::npos)
                << second.GetLastFailure();
        } else {
            EXPECT_EQ(secondSession, 0) << second.GetLastFailure();
        }
    }
}

TEST_P(StandardFtpServers, NeverConfirmsAnUploadToAFullDisk)
{
    const fs::path root = TestFolder() / "root";
    testsupport::SmallFolder small(root / "up", "size=256k");
    if (!small.Mounted()) {
        if (testsupport::SmallFolder::MayBeMissing())
            GTEST_SKIP() << "cannot mount a small tmpfs (needs root): " << small.Error();
        FAIL() << "cannot mount a small tmpfs as root: " << small.Error();
    }
    Running server;
    Start(root, false, server);
    if (!server.running)
        return;
    small.Fill();
    const fs::path source = TestFolder() / "clip.bin";
    const auto bytes = ftptest::RandomBytes(1 << 20, 42);
    ftptest::WriteFile(source, bytes);
    CKorvoFtpClient client("");
    client.SetTimeouts(ftptest::ShortTimeouts());
    EXPECT_NE(client.UploadFile(source.string(), "ftp://" + server.address + "/up/clip.bin", 1 << 18), 0);
    EXPECT_NE(ReadFile(root / "up" / "clip.bin"), bytes);
}

INSTANTIATE_TEST_SUITE_P(Debian, StandardFtpServers, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
