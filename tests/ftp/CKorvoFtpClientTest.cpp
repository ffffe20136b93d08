// The FTP client against a real server (pyftpdlib) and against scripted peers.
#include <gtest/gtest.h>

#include <future>

#include "common/CHeldCall.h"
#include "common/CLeftThreads.h"
#include "common/CLogManager.h"
#include "ftp/AsyncFTP.h"
#include "ftp/CKorvoFtpClient.h"
#include "platform/Clock.h"
#include "tests/ftp/FtpTestHelpers.h"
#include "tests/support/BoundPort.h"
#include "tests/support/FaultFs.h"
#include "tests/support/FtpCuttingProxy.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/Unprivileged.h"
#include "tests/support/WaitUntil.h"

using ftptest::ReadAll;
using ftptest::ReadFile;
using ftptest::TestFolder;
using ftptest::WriteFile;
using testsupport::PyFtpServer;
using testsupport::ScriptedFtpServer;

namespace
{

class Client : public CKorvoFtpClient
{
public:
    Client() : CKorvoFtpClient("") { SetTimeouts(ftptest::ShortTimeouts()); }
    std::string welcome;
    std::vector<int> errors;

protected:
    void OnWelcomeMsg() override { welcome = GetLastReply(); }
    int OnFtpError(int code) override
    {
        errors.push_back(code);
        return 0;
    }
};

// Restores the process-wide switches a test changes.
struct SwitchGuard {
    ~SwitchGuard()
    {
        CKorvoFtpClient::SetFtpPassive(true);
        CKorvoFtpClient::SetFtpRecovery(true);
    }
};

TEST(KorvoFtpClient, ServerListParsing)
{
    Client client;
    EXPECT_EQ(client.AddFtpServer("joe:secret@h1:2100|h2/folder/sub|h1", false), 0);
    const auto& list = client.GetServerList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].szHost, "h1");
    EXPECT_EQ(list[0].nPort, 2100);
    EXPECT_EQ(list[0].szUser, "joe");
    EXPECT_EQ(list[0].szPassword, "secret");
    EXPECT_EQ(list[1].szHost, "h2");
    EXPECT_EQ(list[1].nPort, 21);
    EXPECT_EQ(list[1].szUser, "");
    // A port out of range names no server; empty hosts are skipped.
    client.AddFtpServer("ann@h3:99999|:21||pw:x:y@h4:2121abc", false);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].szHost, "h4");
    EXPECT_EQ(list[2].nPort, 2121);
    EXPECT_EQ(list[2].szUser, "pw");
    EXPECT_EQ(list[2].szPassword, "x:y");
}

TEST(KorvoFtpClient, PassiveReplyParsing)
{
    struct Case {
        const char* reply;
        bool ok;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"227 Entering Passive Mode (10,0,0,5,4,1)", true, "10.0.0.5", 1025},
        {"227 =(a (b) (127,0,0,1,255,255).", true, "127.0.0.1", 65535},
        {"227 (256,0,0,1,4,1)", false, "", 0},
        {"227 (10,0,0,5,4)", false, "", 0},
        {"227 (10,0,0,5,4,1000)", false, "", 0},
        {"227 Entering Passive Mode 10,0,0,5,4,1", false, "", 0},
        {"227 (10,,0,5,4,1)", false, "", 0},
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        uint16_t port = 0;
        EXPECT_EQ(CKorvoFtpClient::ParsePassiveReply(c.reply, &address, &port), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(platform::FormatIPv4(address), c.address);
            EXPECT_EQ(port, c.port);
        }
    }
}

class KorvoFtpClientPy : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = TestFolder() / "served";
        server = std::make_unique<PyFtpServer>(root);
        ASSERT_TRUE(server->IsRunning());
    }
    std::filesystem::path root;
    std::unique_ptr<PyFtpServer> server;
    Client client;
    SwitchGuard guard;
};

TEST_F(KorvoFtpClientPy, DownloadsPassiveAndActive)
{
    auto bytes = ftptest::RandomBytes(700001, 1);
    // Line ends in the data must come through untouched.
    bytes[10] = '\n';
    bytes[20] = '\r';
    bytes[21] = '\n';
    WriteFile(root / "clips" / "a.bin", bytes);
    for (bool passive : {true, false}) {
        CKorvoFtpClient::SetFtpPassive(passive);
        ASSERT_EQ(client.OpenFile("ftp://" + server->Address() + "/clips/a.bin", CKorvoFtpClient::kRetrieve, 0, 0), 0);
        EXPECT_EQ(ReadAll(client, 100000), bytes) << "passive " << passive;
        EXPECT_FALSE(client.IsDataOpen());  // the end of the file ends the transfer
        EXPECT_EQ(client.GetTransferPos(), static_cast<int64_t>(bytes.size()));
    }
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(KorvoFtpClientPy, UploadsIntoNewDirectoriesPassiveAndActive)
{
    auto bytes = ftptest::RandomBytes(3 << 20, 2);
    for (bool passive : {true, false}) {
        CKorvoFtpClient::SetFtpPassive(passive);
        std::string name = passive ? "p.bin" : "a.bin";
        ASSERT_EQ(client.OpenFile("ftp://" + server->Address() + "/new/deep/" + name, CKorvoFtpClient::kStore, 0, 0),
                  0);
        for (size_t pos = 0; pos < bytes.size(); pos += 1 << 20)
            ASSERT_EQ(client.FtpWriteFile(bytes.data() + pos, 1 << 20), 0);
        EXPECT_EQ(client.FtpCloseFile(false), 226);
        EXPECT_EQ(ReadFile(root / "new" / "deep" / name), bytes) << name;
    }
}

TEST_F(KorvoFtpClientPy, ReadsFromAStartPosition)
{
    auto bytes = ftptest::RandomBytes(50000, 3);
    WriteFile(root / "r.bin", bytes);
    ASSERT_EQ(client.AddFtpServer(server->Address(), true), 0);
    EXPECT_TRUE(client.IsRestSupported());
    ASSERT_EQ(client.OpenFile("/r.bin", CKorvoFtpClient::kRetrieve, 1000, 1), 0);
    EXPECT_EQ(client.GetTransferPos(), 1000);
    EXPECT_EQ(ReadAll(client), std::vector<uint8_t>(bytes.begin() + 1000, bytes.end()));
}

TEST_F(KorvoFtpClientPy, SizeAndDelete)
{
    WriteFile(root / "d" / "s.bin", ftptest::RandomBytes(12345, 4));
    ASSERT_EQ(client.AddFtpServer(server->Address(), true), 0);
    int64_t size = 0;
    EXPECT_EQ(client.GetFileSize("/d/s.bin", &size), 0);
    EXPECT_EQ(size, 12345);
    EXPECT_EQ(client.GetFileSize("s.bin"), 12345);
    EXPECT_EQ(client.GetFileSize("missing.bin"), -1);
    EXPECT_EQ(client.GetFileSize("/d/s.bin", nullptr), 100);
    EXPECT_EQ(client.GetFileSize("/nowhere/s.bin", &size), 1);
    EXPECT_EQ(client.DeleteFile("\\d\\s.bin"), 0);
    EXPECT_FALSE(std::filesystem::exists(root / "d" / "s.bin"));
    EXPECT_EQ(client.DeleteFile("/d/s.bin"), -1);
}

TEST_F(KorvoFtpClientPy, FailsOverToTheNextServer)
{
    const testsupport::BoundPort dead("127.0.0.2");
    ASSERT_NE(dead.Port(), 0);
    ASSERT_EQ(client.AddFtpServer("127.0.0.2:" + std::to_string(dead.Port()) + "|" + server->Address(), false), 0);
    EXPECT_EQ(client.Connect(), 0);
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(KorvoFtpClientPy, RefusedLogInGivesSeven)
{
    EXPECT_EQ(client.AddFtpServer("korvo:wrong@127.0.0.1:" + std::to_string(server->Port()), true), 7);
    EXPECT_FALSE(client.IsConnected());
    ASSERT_FALSE(client.errors.empty());
    EXPECT_EQ(client.errors.back(), 530);
}

TEST_F(KorvoFtpClientPy, DirectoryChangesWithAndWithoutCreation)
{
    std::filesystem::create_directories(root / "x");
    ASSERT_EQ(client.AddFtpServer(server->Address(), true), 0);
    EXPECT_EQ(client.SetDirectory("/x", false), 0);
    EXPECT_EQ(client.GetDirectory(), "/x/");
    EXPECT_EQ(client.SetDirectory("y/z", false), 3);
    EXPECT_EQ(client.SetDirectory("/x/y/z", true), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root / "x" / "y" / "z"));
    EXPECT_EQ(client.ChangeDir(), 0);
}

TEST(KorvoFtpClientThreads, DownloadRecoversFromACutDataConnection)
{
    auto root = TestFolder() / "served";
    auto bytes = ftptest::RandomBytes(4 << 20, 5);
    WriteFile(root / "big.bin", bytes);
    PyFtpServer server(root);
    ASSERT_TRUE(server.IsRunning());
    testsupport::FtpCuttingProxy proxy("127.0.0.1", server.Port());
    proxy.CutDataAfter(0, 1500000);
    Client client;
    ASSERT_EQ(client.OpenFile("ftp://korvo:mirel@127.0.0.1:" + std::to_string(proxy.Port()) + "/big.bin",
                              CKorvoFtpClient::kRetrieve, 0, 0),
              0);
    EXPECT_EQ(ReadAll(client, 1 << 20), bytes);
    EXPECT_EQ(proxy.Cuts(), 1);
    EXPECT_EQ(proxy.DataConnections(), 2);
}

TEST(KorvoFtpClientThreads, UploadsAFileInBlocks)
{
    auto root = TestFolder() / "served";
    PyFtpServer server(root);
    ASSERT_TRUE(server.IsRunning());
    Client client;
    constexpr uint32_t kBlock = 65536;
    // Empty, shorter than a block, whole blocks, and blocks with a rest.
    for (size_t size : {size_t{0}, size_t{1}, size_t{3 * kBlock}, size_t{700001}}) {
        SCOPED_TRACE(size);
        auto bytes = ftptest::RandomBytes(size, 3);
        std::string name = "f" + std::to_string(size) + ".bin";
        WriteFile(TestFolder() / name, bytes);
        ASSERT_EQ(
            client.UploadFile((TestFolder() / name).string(), "ftp://" + server.Address() + "/up/" + name, kBlock), 0);
        EXPECT_EQ(ReadFile(root / "up" / name), bytes);
        EXPECT_EQ(client.GetTransferPos(), static_cast<int64_t>(size));
    }
    // A source that cannot be opened stores nothing.
    EXPECT_EQ(client.UploadFile((TestFolder() / "missing.bin").string(),
                                "ftp://" + server.Address() + "/up/missing.bin", kBlock),
              -10);
    EXPECT_FALSE(std::filesystem::exists(root / "up" / "missing.bin"));
    // One that opens but cannot be read ends the transfer: the first page of this process's memory, which maps nothing.
    EXPECT_EQ(client.UploadFile("/proc/self/mem", "ftp://" + server.Address() + "/up/unreadable.bin", kBlock), -10);
    EXPECT_FALSE(client.IsDataOpen());
}

// A source whose read a stalled disk holds ends the upload at the abort, or at the data wait without one; the read
// is left to end on its own with the file, and gives everything back once the disk answers. The queueing client reads
// its blocks into its own buffers, the same way.
TEST(KorvoFtpClientThreads, AnUploadFromAStalledSourceEndsAtTheAbortOrTheDataWait)
{
    testsupport::FaultFs fs;
    std::string why;
    if (!fs.Start(why))
        GTEST_SKIP() << why;
    auto root = TestFolder() / "served-stalled";
    PyFtpServer server(root);
    ASSERT_TRUE(server.IsRunning());
    constexpr uint32_t kBlock = 65536;
    const auto bytes = ftptest::RandomBytes(8 * kBlock, 5);
    WriteFile(fs.Backing() / "stalls.bin", bytes);
    struct Row {
        bool queueing;
        bool abort;
    };
    for (const Row row : {Row{false, true}, Row{false, false}, Row{true, true}, Row{true, false}}) {
        const bool abort = row.abort;
        SCOPED_TRACE(std::string(row.queueing ? "AsyncFTP, " : "") + (abort ? "abort" : "data wait"));
        const uint32_t leftBefore = CHeldCall::LeftCalls();
        const size_t threadsBefore = CLeftThreads::Running();
        ASSERT_TRUE(fs.Stall(testsupport::FaultFs::Op::Read, "/stalls.bin", 2 * kBlock));
        std::unique_ptr<CKorvoFtpClient> client = std::make_unique<Client>();
        if (row.queueing) {
            client = std::make_unique<AsyncFTP>();
            client->SetTimeouts(ftptest::ShortTimeouts());
        }
        auto upload = std::async(std::launch::async, [&] {
            return client->UploadFile((fs.Root() / "stalls.bin").string(),
                                      "ftp://" + server.Address() + "/up/stalls.bin", kBlock);
        });
        ASSERT_TRUE(fs.WaitHeld(1));
        if (abort)
            client->Abort();
        const bool ended = upload.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the upload waits for the stalled read";
        if (ended)
            EXPECT_EQ(CHeldCall::LeftCalls(), leftBefore + 1);
        fs.Clear();
        // Aborted, the transfer's own wait may see it first.
        const int result = upload.get();
        EXPECT_TRUE(abort ? result != 0 : result == -10) << result;
        EXPECT_FALSE(ReadFile(root / "up" / "stalls.bin") == bytes);
        EXPECT_TRUE(testsupport::WaitUntil([&] { return CHeldCall::LeftCalls() == leftBefore; }));
        EXPECT_TRUE(testsupport::WaitUntil([&] { return CLeftThreads::Running() == threadsBefore; }));
    }
}

TEST(KorvoFtpClientThreads, WriteWithRecoveryOffFailsOnACutDataConnection)
{
    SwitchGuard guard;
    auto root = TestFolder() / "served";
    PyFtpServer server(root);
    ASSERT_TRUE(server.IsRunning());
    testsupport::FtpCuttingProxy proxy("127.0.0.1", server.Port());
    proxy.CutDataAfter(0, 100000);
    Client client;
    ASSERT_EQ(client.OpenFile("ftp://korvo:mirel@127.0.0.1:" + std::to_string(proxy.Port()) + "/w.bin",
                              CKorvoFtpClient::kStore, 0, 0),
              0);
    CKorvoFtpClient::SetFtpRecovery(false);
    auto log = TestFolder() / "default.log";
    theLogManager.OpenLog(log.string(), 1 << 20, "default");
    auto bytes = ftptest::RandomBytes(1 << 20, 6);
    int result = 0;
    for (int i = 0; i < 64 && result == 0; ++i)
        result = client.FtpWriteFile(bytes.data(), static_cast<uint32_t>(bytes.size()));
    theLogManager.CloseLog("default");
    EXPECT_NE(result, 0);
    EXPECT_FALSE(client.IsDataOpen());
    EXPECT_EQ(proxy.ControlConnections(), 1);  // no reconnection
    auto text = ReadFile(log);
    EXPECT_NE(std::string(text.begin(), text.end()).find("CKorvoFtpClient::FtpWriteFile - Ftp Recovery DISABLED !"),
              std::string::npos);
}

// Scripted peers.

TEST(KorvoFtpClientScripted, MultiLineWelcome)
{
    ScriptedFtpServer server("220-Welcome\r\n220-second line\r\n220 ready\r\n", nullptr);
    Client client;
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0);
    EXPECT_EQ(client.welcome, "220-Welcome\r\n220-second line\r\n220 ready");
}

TEST(KorvoFtpClientScripted, TwoRepliesInOneSegment)
{
    ScriptedFtpServer server("220 ready\r\n", [](const std::string& command, ScriptedFtpServer& s) {
        std::optional<std::string> reply;
        if (command == "SITE TWO")
            reply = "200 first\r\n201 second\r\n";
        if (command == "RETR small.bin") {
            s.SendDataAndClose("hello");
            reply = "150 Opening.\r\n226 Transfer complete.\r\n";
        }
        return reply;
    });
    Client client;
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0);
    int code = 0;
    ASSERT_TRUE(client.SendCommand("SITE TWO\r\n", &code));
    EXPECT_EQ(code, 200);
    EXPECT_TRUE(client.IsReplyPending());
    EXPECT_EQ(client.GetReplyCode(), 201);
    EXPECT_EQ(client.GetLastReply(), "201 second");

    ASSERT_EQ(client.OpenFile("small.bin", CKorvoFtpClient::kRetrieve, 0, 0), 0);
    double start = platform::PerfSeconds();
    char buf[100];
    int64_t count = 0;
    EXPECT_EQ(client.FtpReadFile(buf, sizeof buf, &count), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(count)), "hello");
    // The 226 that came with the 150 ends the transfer: no wait for a reply that will not come.
    EXPECT_LT(platform::PerfSeconds() - start, 1.0);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_FALSE(client.IsDataOpen());
}

TEST(KorvoFtpClientScripted, BadReplyLinesAreSkipped)
{
    ScriptedFtpServer server("220 ready\r\n", [](const std::string& command, ScriptedFtpServer&) {
        std::optional<std::string> reply;
        if (command == "SITE ODD")
            reply = "hello there\r\n2000\r\n21\r\n250-start\r\nnot a code\r\n250 end\r\n";
        return reply;
    });
    Client client;
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0);
    int code = 0;
    std::string text;
    ASSERT_TRUE(client.SendCommand("SITE ODD\r\n", &code, &text));
    EXPECT_EQ(code, 250);
    EXPECT_EQ(text, "250-start\r\nnot a code\r\n250 end");
}

TEST(KorvoFtpClientScripted, OverlongReplyFailsWithoutOverrun)
{
    ScriptedFtpServer server("220 ready\r\n", [](const std::string& command, ScriptedFtpServer&) {
        std::optional<std::string> reply;
        if (command == "SITE LONG")
            reply = "200-" + std::string(5000, 'x') + "\r\n200 end\r\n";
        return reply;
    });
    Client client;
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0);
    ASSERT_EQ(client.SendCtrl("SITE LONG\r\n"), 0);
    int code = 0;
    EXPECT_EQ(client.GetMsgReply(&code), -2);
}

TEST(KorvoFtpClientScripted, OrdinaryUserConnectsWithoutPing)
{
    // As root the child drops to "nobody", who may open no ICMP socket here: the ping cannot be sent,
    // and the connection decides. The child is forked before the server's thread starts.
    testsupport::UnprivilegedChild child([](const std::string& address) {
        Client client;
        return client.AddFtpServer(address, true);
    });
    ScriptedFtpServer server("220 ready\r\n", nullptr);
    int code = child.Run(server.Address());
    if (code == testsupport::kNotRun)
        GTEST_SKIP() << "cannot run a child as an ordinary user";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(server.Connections(), 1);
}

TEST(KorvoFtpClientScripted, RestRefusedAtLogIn)
{
    ScriptedFtpServer server("220 ready\r\n", [](const std::string& command, ScriptedFtpServer&) {
        return command.rfind("REST", 0) == 0 ? std::optional<std::string>("500 REST not understood.\r\n")
                                             : std::nullopt;
    });
    Client client;
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0);
    EXPECT_FALSE(client.IsRestSupported());
    // A refused start position would shift the data: the open fails instead.
    client.OpenFile("x.bin", CKorvoFtpClient::kRetrieve, 0, 0);
    EXPECT_EQ(client.FtpOpenFile(CKorvoFtpClient::kRetrieve, 1000, 1), 8);
}

TEST(KorvoFtpClientScripted, DirectoryWalkCreatesTheMissingLevel)
{
    bool made = false;
    ScriptedFtpServer server("220 ready\r\n", [&made](const std::string& command, ScriptedFtpServer&) {
        std::optional<std::string> reply;
        if (command == "CWD /a/b/" || (command == "CWD b" && !made))
            reply = "550 No such directory.\r\n";
        if (command == "MKDIR b") {
            made = true;
            reply = "257 \"b\" created.\r\n";
        }
        return reply;
    });
    Client client;
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0);
    EXPECT_EQ(client.SetDirectory("/a/b/", true), 0);
    auto commands = server.Commands();
    std::vector<std::string> walk(commands.end() - 6, commands.end());
    EXPECT_EQ(walk, (std::vector<std::string>{"CWD /a/b/", "CWD /", "CWD a", "CWD b", "MKDIR b", "CWD b"}));
}

TEST(KorvoFtpClientScripted, DirectoryThatCannotBeEnteredAfterCreationEnds)
{
    ScriptedFtpServer server("220 ready\r\n", [](const std::string& command, ScriptedFtpServer&) {
        std::optional<std::string> reply;
        if (command.rfind("CWD", 0) == 0 && command != "CWD /")
            reply = "550 No.\r\n";
        if (command.rfind("MKDIR", 0) == 0)
            reply = "257 Made.\r\n";
        return reply;
    });
    Client client;
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0);
    EXPECT_EQ(client.SetDirectory("/q/", true), 3);
}

struct PositionCase {
    int type;
    int64_t offset;
    int seekMode;
    const char* position;  // the command between PASV and the transfer command, "" for none
    const char* transfer;
};

class KorvoFtpClientPositions : public ::testing::TestWithParam<PositionCase>
{
};

TEST_P(KorvoFtpClientPositions, SendsThePositionCommand)
{
    const PositionCase& c = GetParam();
    ScriptedFtpServer server("220 ready\r\n", [](const std::string& command, ScriptedFtpServer&) {
        std::optional<std::string> reply;
        if (command.rfind("SITE SEEK", 0) == 0)
            reply = "200 Seek ok.\r\n";
        if (command.rfind("STOR", 0) == 0 || command.rfind("RETR", 0) == 0)
            reply = "150 Ok.\r\n";
        return reply;
    });
    Client client;
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0);
    ASSERT_EQ(client.OpenFile("f.bin", c.type, c.offset, c.seekMode), 0);
    client.Close(false, true);
    auto commands = server.Commands();
    auto pasv = std::find(commands.begin(), commands.end(), "PASV");
    ASSERT_NE(pasv, commands.end());
    std::vector<std::string> expected;
    if (*c.position)
        expected.push_back(c.position);
    expected.push_back(c.transfer);
    EXPECT_EQ(std::vector<std::string>(pasv + 1, pasv + 1 + static_cast<long>(expected.size())), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KorvoFtpClientPositions,
    ::testing::Values(PositionCase{4, 0, 1, "REST 0", "STOR f.bin"}, PositionCase{4, 0, 2, "SITE SEEK 0", "STOR f.bin"},
                      PositionCase{1, 0, 1, "", "STOR f.bin"}, PositionCase{2, 1000, 2, "SITE SEEK 1000", "RETR f.bin"},
                      PositionCase{2, -5, 2, "SITE SEEK -5", "RETR f.bin"}, PositionCase{2, -5, 1, "", "RETR f.bin"},
                      PositionCase{2, 10485760, 1, "REST 10485760", "RETR f.bin"}));

TEST(KorvoFtpClientScripted, FailOverOrderAcrossThreeServers)
{
    auto refuse = [](const std::string& command, ScriptedFtpServer&) {
        return command.rfind("PASS", 0) == 0 ? std::optional<std::string>("530 Login incorrect.\r\n") : std::nullopt;
    };
    bool drop = false;
    auto dropping = [&drop](const std::string& command, ScriptedFtpServer& s) {
        if (command == "NOOP" && drop)
            s.DropConnection();
        return std::optional<std::string>();
    };
    ScriptedFtpServer first("220 one\r\n", refuse, "127.0.0.1");
    ScriptedFtpServer second("220 two\r\n", dropping, "127.0.0.2");
    ScriptedFtpServer third("220 three\r\n", nullptr, "127.0.0.3");
    Client client;
    ASSERT_EQ(client.AddFtpServer(first.Address() + "|" + second.Address() + "|" + third.Address(), true), 0);
    EXPECT_EQ(client.welcome, "220 two");
    drop = true;
    // The dead connection is noticed by the no-op before the change; the next server is the third.
    EXPECT_EQ(client.ChangeDir(), 0);
    EXPECT_EQ(client.welcome, "220 three");
    EXPECT_EQ(first.Connections(), 1);
    EXPECT_EQ(second.Connections(), 1);
    EXPECT_EQ(third.Connections(), 1);
}

}  // namespace
