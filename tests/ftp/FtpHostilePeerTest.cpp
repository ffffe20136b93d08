// The FTP client against peers that do not play by the rules: every connect ends within its waits with a text
// naming the cause, a cancel from another thread ends a wait at once in every phase, and a passive reply never
// sends the data connection to another host.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ftp/CKorvoFtpClient.h"
#include "tests/support/BoundPort.h"
#include "tests/support/DeafListener.h"
#include "tests/support/ScriptedFtpServer.h"
#include "tests/support/WaitUntil.h"

namespace
{
using testsupport::ScriptedFtpServer;
using Clock = std::chrono::steady_clock;
using testsupport::WaitUntil;

class Client : public CKorvoFtpClient
{
public:
    Client() : CKorvoFtpClient("")
    {
        FtpTimeouts timeouts;
        timeouts.nPingMs = 100;
        timeouts.nControlMs = 1000;
        timeouts.nAcceptMs = 1000;
        timeouts.nDataMs = 2000;
        timeouts.nCloseMs = 500;
        SetTimeouts(timeouts);
    }
};

TEST(FtpHostilePeer, ConnectEndsWithinItsWaitAndNamesTheCause)
{
    const struct {
        const char* name;
        ScriptedFtpServer::Manner manner;
        const char* welcome;
        const char* cause;
    } cases[] = {
        {"no welcome", ScriptedFtpServer::Manner::Scripted, "", "no reply within 1000 ms"},
        {"close on accept", ScriptedFtpServer::Manner::CloseOnAccept, "220 ready\r\n", "closed the connection"},
        {"one byte every 300 ms", ScriptedFtpServer::Manner::Drip, "", "no reply within 1000 ms"},
        {"log-in refused", ScriptedFtpServer::Manner::Scripted, "220 ready\r\n", "log-in refused by"},
        // A server that cannot take the session now says so: its words are the cause, not a silence.
        {"busy at the welcome", ScriptedFtpServer::Manner::Scripted, "421 Too many connections\r\n",
         "refused the session: \"421 Too many connections\""},
        {"busy at the log-in", ScriptedFtpServer::Manner::Scripted, "220 ready\r\n", ": 421 Too many connections"},
    };
    for (const auto& c : cases) {
        const bool busyAtLogIn = std::string(c.name) == "busy at the log-in";
        ScriptedFtpServer server(c.welcome, [busyAtLogIn](const std::string& command, ScriptedFtpServer&) {
            std::optional<std::string> reply;
            if (command.rfind("PASS", 0) == 0)
                reply = "530 Login incorrect.\r\n";
            if (busyAtLogIn && command.rfind("USER", 0) == 0)
                reply = "421 Too many connections\r\n";
            return reply;
        });
        server.SetManner(c.manner, 300);
        Client client;
        const auto start = Clock::now();
        EXPECT_NE(client.AddFtpServer(server.Address(), true), 0) << c.name;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << c.name;
        EXPECT_NE(client.GetLastFailure().find(c.cause), std::string::npos)
            << c.name << ": " << client.GetLastFailure();
        // A server's answer is quoted with the server's address.
        if (std::string(c.cause).find("421") != std::string::npos)
            EXPECT_NE(client.GetLastFailure().find("127.0.0.1:" + std::to_string(server.Port())), std::string::npos)
                << c.name << ": " << client.GetLastFailure();
        EXPECT_FALSE(client.IsConnected()) << c.name;
    }
}

TEST(FtpHostilePeer, RefusedConnectionNamesTheAddress)
{
    const testsupport::BoundPort refusing;
    const uint16_t port = refusing.Port();
    ASSERT_NE(port, 0);
    Client client;
    EXPECT_NE(client.AddFtpServer("127.0.0.1:" + std::to_string(port), true), 0);
    EXPECT_EQ(client.GetLastFailure(), "cannot connect to 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

// The client's waits are long here: a cancel must end each of them, and this bound, which a loaded machine meets,
// still lies far below them.
constexpr auto kCancelBound = std::chrono::seconds(10);
constexpr uint32_t kLongWaitMs = 30000;

// The "227" reply that sends the data connection to a port of this host.
std::string PassiveTo(uint16_t port)
{
    return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF) +
           ").\r\n";
}

// What a phase's peer and call see: the scripted server, a host that takes no connection, a listener that takes
// connections but never reads or sends, and whether the call has begun its transfer.
struct Stage {
    ScriptedFtpServer* pServer = nullptr;
    testsupport::DeafListener deaf;
    platform::Socket quiet;
    std::atomic<bool> transferring{false};

    bool Received(const std::string& verb) const
    {
        for (const std::string& command : pServer->Commands())
            if (command.rfind(verb, 0) == 0)
                return true;
        return false;
    }
};

// The peer of a transfer that starts, then stays silent: its data connection is taken, never fed nor read.
std::optional<std::string> QuietTransfer(const std::string& verb, const std::string& command, Stage& stage)
{
    std::optional<std::string> reply;
    if (command == "PASV")
        reply = PassiveTo(stage.quiet.LocalPort());
    if (command.rfind(verb, 0) == 0)
        reply = "150 Opening data connection.\r\n";
    return reply;
}

// One phase: the peer goes silent there; the call reaches it; the event says it did.
struct SilentPhase {
    const char* name;
    bool passive;
    const char* welcome;
    // The peer's reply to a command; nothing: the usual one, "": none at all.
    std::function<std::optional<std::string>(const std::string& command, Stage& stage)> reply;
    std::function<int(Client& client, Stage& stage)> call;
    std::function<bool(Stage& stage)> reached;
    bool namesTheCancel;  // the call's failure text says "cancelled"
};

int Download(Client& client, Stage& stage)
{
    if (client.AddFtpServer(stage.pServer->Address(), true) != 0)
        return -100;
    return client.OpenFile("clip.bin", CKorvoFtpClient::kRetrieve, 0, 0);
}

std::optional<std::string> Silent(const std::string&, Stage&)
{
    return std::string();
}

std::optional<std::string> SilentTo(const std::string& verb, const std::string& command)
{
    return command.rfind(verb, 0) == 0 ? std::optional<std::string>("") : std::nullopt;
}

// A cancel from another thread ends the client's wait at once in every phase of a transfer, whatever the peer does.
TEST(FtpHostilePeerThreads, ACancelEndsTheWaitOfEveryPhase)
{
    const SilentPhase phases[] = {
        {"connect to a host that never answers", true, "220 ready\r\n", nullptr,
         [](Client& client, Stage& stage) {
             return client.AddFtpServer("127.0.0.1:" + std::to_string(stage.deaf.Port()), true);
         },
         [](Stage& stage) { return stage.deaf.Waiting() > 0; }, true},
        {"welcome", true, "", Silent,
         [](Client& client, Stage& stage) { return client.AddFtpServer(stage.pServer->Address(), true); },
         [](Stage& stage) { return stage.pServer->Connections() > 0; }, true},
        {"log-in", true, "220 ready\r\n", [](const std::string& command, Stage&) { return SilentTo("USER", command); },
         [](Client& client, Stage& stage) { return client.AddFtpServer(stage.pServer->Address(), true); },
         [](Stage& stage) { return stage.Received("USER"); }, true},
        {"PASV", true, "220 ready\r\n", [](const std::string& command, Stage&) { return SilentTo("PASV", command); },
         Download, [](Stage& stage) { return stage.Received("PASV"); }, true},
        {"PORT", false, "220 ready\r\n", [](const std::string& command, Stage&) { return SilentTo("PORT", command); },
         Download, [](Stage& stage) { return stage.Received("PORT"); }, true},
        {"passive data connect", true, "220 ready\r\n",
         [](const std::string& command, Stage& stage) {
             return command == "PASV" ? std::optional<std::string>(PassiveTo(stage.deaf.Port())) : std::nullopt;
         },
         Download, [](Stage& stage) { return stage.deaf.Waiting() > 0; }, true},
        {"active data accept", false, "220 ready\r\n",
         [](const std::string& command, Stage&) {
             std::optional<std::string> reply;
             if (command.rfind("PORT", 0) == 0)
                 reply = "200 PORT command successful.\r\n";
             if (command.rfind("RETR", 0) == 0)
                 reply = "150 Opening data connection.\r\n";
             return reply;
         },
         Download, [](Stage& stage) { return stage.Received("RETR"); }, true},
        {"download", true, "220 ready\r\n",
         [](const std::string& command, Stage& stage) { return QuietTransfer("RETR", command, stage); },
         [](Client& client, Stage& stage) {
             if (const int opened = Download(client, stage); opened != 0)
                 return -100;
             stage.transferring = true;
             std::vector<char> buffer(65536);
             int64_t count = 0;
             return client.FtpReadFile(buffer.data(), static_cast<uint32_t>(buffer.size()), &count);
         },
         [](Stage& stage) { return stage.transferring.load(); }, false},
        {"upload", true, "220 ready\r\n",
         [](const std::string& command, Stage& stage) { return QuietTransfer("STOR", command, stage); },
         [](Client& client, Stage& stage) {
             if (client.AddFtpServer(stage.pServer->Address(), true) != 0 ||
                 client.OpenFile("clip.bin", CKorvoFtpClient::kStore, 0, 0) != 0)
                 return -100;
             // More than the connection's buffers hold, so that the send waits for a peer that never reads.
             std::vector<char> data(64 << 20, 'x');
             return client.FtpWriteFile(data.data(), static_cast<uint32_t>(data.size()));
         },
         [](Stage& stage) { return testsupport::TcpTo(stage.quiet.LocalPort()).nSendQueued > 0; }, false},
        {"close", true, "220 ready\r\n", [](const std::string& command, Stage&) { return SilentTo("QUIT", command); },
         [](Client& client, Stage& stage) {
             if (client.AddFtpServer(stage.pServer->Address(), true) != 0)
                 return -100;
             client.Close(true, false);
             return client.IsConnected() ? -100 : 1;
         },
         [](Stage& stage) { return stage.Received("QUIT"); }, false},
    };
    for (const SilentPhase& phase : phases) {
        SCOPED_TRACE(phase.name);
        Stage stage;
        ASSERT_NE(stage.deaf.Port(), 0) << "no listener with a full queue";
        ASSERT_TRUE(stage.quiet.Listen("127.0.0.1", 0, 4));
        ScriptedFtpServer server(phase.welcome, [&](const std::string& command, ScriptedFtpServer&) {
            return phase.reply ? phase.reply(command, stage) : std::nullopt;
        });
        stage.pServer = &server;
        CKorvoFtpClient::SetFtpPassive(phase.passive);
        std::atomic<bool> cancel{false};
        {
            Client client;
            FtpTimeouts timeouts;
            timeouts.nPingMs = 100;
            timeouts.nControlMs = timeouts.nAcceptMs = timeouts.nDataMs = timeouts.nDataSendMs = timeouts.nCloseMs =
                kLongWaitMs;
            client.SetTimeouts(timeouts);
            client.SetAbortSignal(&cancel);
            auto call = std::async(std::launch::async, [&] { return phase.call(client, stage); });
            // The phase's state may pass once the call ends: it is noted when seen.
            bool reached = false;
            WaitUntil([&] {
                reached = phase.reached(stage);
                return reached || call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
            const auto cancelled = Clock::now();
            cancel = true;
            const bool endedInTime = call.wait_for(kCancelBound) == std::future_status::ready;
            const int result = call.get();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled);
            EXPECT_TRUE(reached) << "the phase was not reached; the call gave " << result << ": "
                                 << client.GetLastFailure();
            EXPECT_TRUE(endedInTime) << "the call outlasted its cancel by " << took.count() << " ms";
            EXPECT_NE(result, 0);
            EXPECT_NE(result, -100) << "the call failed before its phase";
            if (phase.namesTheCancel)
                EXPECT_NE(client.GetLastFailure().find("cancelled"), std::string::npos) << client.GetLastFailure();
        }
        CKorvoFtpClient::SetFtpPassive(true);
    }
}

// A socket connect without a time-out of its own waits for the system's; a cancel still ends it at once.
TEST(FtpHostilePeerThreads, ACancelEndsAConnectWithoutTimeOut)
{
    testsupport::DeafListener deaf;
    ASSERT_NE(deaf.Port(), 0) << "no listener with a full queue";
    std::atomic<bool> cancel{false};
    platform::Socket socket;
    auto connecting = std::async(std::launch::async, [&] {
        return socket.Connect(INADDR_LOOPBACK, deaf.Port(), 0, [&] { return cancel.load(); });
    });
    EXPECT_TRUE(WaitUntil([&] { return deaf.Waiting() > 0; }));
    const auto cancelled = Clock::now();
    cancel = true;
    const bool endedInTime = connecting.wait_for(kCancelBound) == std::future_status::ready;
    EXPECT_FALSE(connecting.get());
    EXPECT_TRUE(endedInTime) << "the connect outlasted its cancel by "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelled).count()
                             << " ms";
    EXPECT_EQ(socket.LastError(), platform::kWsaInterrupted);
}

// A failure of one server is not quoted once the next one connected.
TEST(FtpHostilePeer, AConnectThatSucceedsClearsTheLastFailure)
{
    // A port held bound and never listening: the first server refuses, whoever else runs on the machine. Another
    // loopback address, as the list keeps one server per host.
    testsupport::BoundPort gone("127.0.0.2");
    ASSERT_NE(gone.Port(), 0);
    ScriptedFtpServer server("220 ready\r\n", nullptr);
    Client client;
    ASSERT_EQ(client.AddFtpServer("127.0.0.2:" + std::to_string(gone.Port()) + "|" + server.Address(), true), 0)
        << client.GetLastFailure();
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.GetLastFailure(), "");
}

// A passive reply naming another host: the data connection still goes to the server of the control connection.
TEST(FtpHostilePeer, PassiveReplyToAnotherAddressIsNotFollowed)
{
    ScriptedFtpServer server("220 ready\r\n", [](const std::string& command, ScriptedFtpServer& s) {
        std::optional<std::string> reply;
        if (command == "PASV") {
            std::string own = s.OpenPassive();
            // The port stays; the address becomes one of a documentation network that nothing answers.
            size_t comma = own.find('(');
            for (int i = 0; i < 4; ++i)
                comma = own.find(',', comma + 1);
            reply = "227 Entering Passive Mode (192,0,2,7," + own.substr(comma + 1);
        }
        if (command == "RETR clip.bin") {
            s.SendDataAndClose("the data");
            reply = "150 Opening.\r\n226 Transfer complete.\r\n";
        }
        return reply;
    });
    Client client;
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0);
    ASSERT_EQ(client.OpenFile("clip.bin", CKorvoFtpClient::kRetrieve, 0, 0), 0);
    char buffer[64];
    int64_t count = 0;
    EXPECT_EQ(client.FtpReadFile(buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(std::max<int64_t>(count, 0))), "the data");
}

}  // namespace
