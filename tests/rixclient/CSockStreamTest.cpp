// The TCP byte streams over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "rixclient/CServerSockStream.h"
#include "rixclient/CSockStream.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/WaitUntil.h"

namespace
{

TEST(SockStream, ListenOnChosenPortAcceptSendReceive)
{
    // Port 0 lets the listener take a free port, which GetPort reports once Listen has succeeded.
    CServerSockStream server(0, 5);
    ASSERT_EQ(server.Listen(), 0);
    ASSERT_NE(server.GetPort(), 0);
    std::string address;
    ASSERT_EQ(server.GetAddress(&address), 0);
    // Only the text after the last colon is compared, so the host part of the address does not
    // matter.
    EXPECT_EQ(address.substr(address.rfind(':') + 1), std::to_string(server.GetPort()));

    CSockStream client;
    ASSERT_EQ(client.Connect("127.0.0.1", server.GetPort()), 0);
    std::unique_ptr<CSockStream> accepted(server.Accept());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->GetRemoteAddress(), "127.0.0.1");

    uint32_t count = 0;
    ASSERT_EQ(client.Send("hello", 5, &count), 0);
    EXPECT_EQ(count, 5u);
    char buffer[16] = {};
    ASSERT_EQ(accepted->Receive(buffer, sizeof buffer, &count), 0);
    EXPECT_EQ(std::string(buffer, count), "hello");

    // The peer closed: 3 with nothing received.
    client.Close();
    EXPECT_EQ(accepted->Receive(buffer, sizeof buffer, &count), 3);
    EXPECT_EQ(count, 0u);
}

// A stream that never connected reports code 2 for both Send and Receive, while GetSocket still
// returns 0.
TEST(SockStream, CodesWithoutConnection)
{
    CSockStream never;
    uint32_t count = 7;
    EXPECT_EQ(never.Send("x", 1, &count), 2);
    EXPECT_EQ(never.Receive(&count, 1, &count), 2);
    platform::Socket* socket = nullptr;
    EXPECT_EQ(never.GetSocket(&socket), 0);

    CSockStream unknown;
    // The .invalid domain never resolves, so this Connect fails at name lookup with code 2, and
    // GetSocket then returns 1.
    EXPECT_EQ(unknown.Connect("no-such-host.invalid", 1), 2);
    EXPECT_EQ(unknown.GetSocket(&socket), 1);
    // A second Connect on this same stream gives 1, not the code 3 that a fresh stream gets on a
    // refused port below.
    EXPECT_EQ(unknown.Connect("127.0.0.1", 1), 1);

    // A listener is found, then closed: connecting to its port fails.
    uint16_t port = 0;
    {
        // The listener is closed when this scope ends, so the port is known but no longer accepts
        // connections.
        CServerSockStream server(0, 1);
        ASSERT_EQ(server.Listen(), 0);
        port = server.GetPort();
    }
    CSockStream refused;
    EXPECT_EQ(refused.Connect("127.0.0.1", port), 3);

    // The listener is closed without ever listening, so GetAddress fails with 1 and Accept returns
    // null.
    CServerSockStream closed(0, 1);
    closed.Close();
    std::string text;
    EXPECT_EQ(closed.GetAddress(&text), 1);
    EXPECT_EQ(closed.Accept(), nullptr);
}

TEST(SockStreamThreads, SecondAcceptWaitsAndCloseEndsIt)
{
    CServerSockStream server(0, 5);
    ASSERT_EQ(server.Listen(), 0);
    CSockStream first;
    ASSERT_EQ(first.Connect("127.0.0.1", server.GetPort()), 0);
    std::unique_ptr<CSockStream> one(server.Accept());
    ASSERT_TRUE(one);

    std::unique_ptr<CSockStream> two;
    // This Accept blocks on the waiter thread until the second client connects, and join waits for
    // it.
    std::thread waiter([&] { two.reset(server.Accept()); });
    CSockStream second;
    ASSERT_EQ(second.Connect("127.0.0.1", server.GetPort()), 0);
    waiter.join();
    ASSERT_TRUE(two);

    // The first stream stays valid beside the second.
    uint32_t count = 0;
    ASSERT_EQ(one->Send("a", 1, &count), 0);
    char c = 0;
    ASSERT_EQ(first.Receive(&c, 1, &count), 0);
    EXPECT_EQ(c, 'a');

    // A third Accept waits until the listener is closed from another thread.
    CSockStream* three = nullptr;
    // This stays 0 until the thread starts; ThreadBlockedIn then confirms Accept is really blocked
    // in one of these calls, so Close does not race its start.
    std::atomic<pid_t> waiting{0};
    std::atomic<bool> ended{false};
    std::thread closer([&] {
        waiting = testsupport::ThisThreadId();
        three = server.Accept();
        ended = true;
    });
    const bool waits = testsupport::WaitUntil([&] {
        return waiting != 0 && testsupport::ThreadBlockedIn(waiting, {SYS_poll, SYS_ppoll, SYS_accept, SYS_accept4});
    });
    EXPECT_TRUE(waits) << "the third Accept never waited";
    // The port is read before Close so the fallback connection below can still reach it.
    const uint16_t port = server.GetPort();
    server.Close();
    const bool woke = testsupport::WaitUntil([&] { return ended.load(); });
    EXPECT_TRUE(woke) << "Close left the Accept waiting";
    if (!woke) {
        // A connection wakes it, so that the failed test still ends.
        CSockStream late;
        late.Connect("127.0.0.1", port);
    }
    closer.join();
    EXPECT_EQ(three, nullptr);
    // This is null when the test passes; the delete only frees a stream that Accept should not
    // have returned.
    delete three;
}

}  // namespace
