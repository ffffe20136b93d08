// The agent answering from several threads while its monitor ticks and two other processes write the
// shared block: no value is ever seen half-written and no SET is lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "platform/Paths.h"
#include "platform/Registry.h"
#include "tests/snmpagent/AgentFixture.h"
#include "tests/snmpagent/SnmpTestKit.h"
#include "tests/support/TestEnv.h"

namespace snmptest
{
namespace
{
using NodwellAgentThreads = AgentTest;

// The writers fill the text with 63 copies of one digit and the scalar with that digit, under the mutex.
bool WholeText(const std::string& text)
{
    return text.empty() || (text.size() == 63 && text.find_first_not_of(text[0]) == std::string::npos &&
                            text[0] >= '0' && text[0] <= '9');
}

TEST_F(NodwellAgentThreads, QueriesSetsAndOtherWritersNeverTear)
{
    snmpagent::AgentTimings timings;
    timings.firstTickMs = 1;
    timings.tickMs = 5;
    timings.mutexWaitMs = 2000;
    timings.queryWaitMs = 2000;
    _agent = std::make_unique<snmpagent::CNodwellAgent>(timings);
    ASSERT_TRUE(_agent->Start(AgentFolder()));
    snmpagent::CNodwellAgent& agent = *_agent;

    ChildProcess writers[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(writers[i].Start({KORVO_TEST_PRODUCT, "--writer", "1200"},
                                     testsupport::TestRoot() / ("writer" + std::to_string(i) + ".out")));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, lostSets{0}, reads{0};
    auto reader = [&] {
        while (!stop) {
            Answer text = Get(agent, {3, 1, 1, 3, 1});
            Answer digit = Get(agent, {3, 2, 0});
            if (text.status != 0 || !WholeText(text.text) || digit.number < 0 || digit.number > 9)
                ++torn;
            Request(agent, kSnmpPduGetNext, {Name({1, 1, 1, 6, 10})});
            ++reads;
        }
    };
    auto setter = [&] {
        for (int32_t i = 1; !stop; ++i) {
            if (Set(agent, {3, 3, 0}, Integer(i)) != 0 || Get(agent, {3, 3, 0}).number != i)
                ++lostSets;
        }
    };
    auto trapper = [&] {
        while (!stop) {
            AsnObjectIdentifier enterprise{};
            int32_t generic = 0, specific = 0;
            uint32_t stamp = 0;
            SnmpVarBindList list{};
            if (agent.Trap(&enterprise, &generic, &specific, &stamp, &list))
                SnmpUtilVarBindListFree(&list);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::thread threads[] = {std::thread(reader), std::thread(reader), std::thread(setter), std::thread(trapper)};
    for (ChildProcess& w : writers)
        EXPECT_EQ(0, w.Wait(std::chrono::seconds(60)));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_GT(reads.load(), 10);
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(0, lostSets.load());
    agent.Stop();  // joins the monitor while it may be mid-tick
}

// The monitor is inside its 10 s wait for a mutex another process holds when the agent is stopped: the
// stop does not wait for that wait to end (the check leaves sanitizer builds a wide margin).
TEST_F(NodwellAgentThreads, StopCutsShortTheMonitorsWaitForAHeldMutex)
{
    ChildProcess holder;
    const auto out = testsupport::TestRoot() / "holder.out";
    snmpagent::AgentTimings timings;
    timings.firstTickMs = 1;
    timings.tickMs = 50;
    timings.mutexWaitMs = 10000;
    _agent = std::make_unique<snmpagent::CNodwellAgent>(timings);
    ASSERT_TRUE(_agent->Start(AgentFolder()));
    const auto log = AgentLogFile();
    const std::string cut = "WaitForSingleObject(hMutex,10000) WAIT_TIMEOUT";
    ASSERT_TRUE(holder.Start({KORVO_TEST_PRODUCT, "--hold", "120000", "1"}, out));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find("held") != std::string::npos; }, std::chrono::seconds(60)));
    // A wait the monitor begins from now on is a wait for the held mutex (one begun just before this count makes
    // the test wait for the next, 10 s later).
    const size_t before = CountInFile(log, kMonitorWaits);
    // Queries meanwhile answer from the last copy within their own short wait.
    EXPECT_EQ("101.00.02", Get(*_agent, {2, 1, 0}).text);
    ASSERT_TRUE(WaitFor([&] { return CountInFile(log, kMonitorWaits) > before; }, std::chrono::seconds(60)))
        << ReadFile(log);
    const size_t cutBefore = CountInFile(log, cut);
    const auto start = std::chrono::steady_clock::now();
    _agent->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The stop ended that wait, not the monitor's sleep between ticks.
    EXPECT_EQ(CountInFile(log, cut), cutBefore + 1) << ReadFile(log);
    holder.Stop(SIGKILL);
}

// The machine hive's write lock, as another program holding it would; let go when the object goes.
class HiveHeld
{
public:
    HiveHeld()
    {
        _fd = open((platform::RegistryRoot() / "HKEY_LOCAL_MACHINE.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct flock lock {
        };
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        _held = _fd >= 0 && fcntl(_fd, F_OFD_SETLK, &lock) == 0;
    }
    ~HiveHeld() { Release(); }
    HiveHeld(const HiveHeld&) = delete;
    HiveHeld& operator=(const HiveHeld&) = delete;
    bool Held() const { return _held; }
    void Release()
    {
        if (_fd >= 0)
            close(_fd);
        _fd = -1;
    }

private:
    int _fd = -1;
    bool _held = false;
};

// Timings for a test that ticks the monitor itself.
snmpagent::AgentTimings ManualTicks(uint32_t queryWaitMs, uint32_t registryWaitMs)
{
    snmpagent::AgentTimings timings;
    timings.firstTickMs = 600000;
    timings.tickMs = 600000;
    timings.queryWaitMs = queryWaitMs;
    timings.registryWaitMs = registryWaitMs;
    return timings;
}

// Queries, each on its own thread, until one answers genErr: the SET under way holds the agent's copy of the
// block. False when none did, or one did not answer within 30 s (it waited for the SET: the bound is broken).
bool CopyFoundBusy(snmpagent::CNodwellAgent& agent, std::future<Answer>& query)
{
    return WaitFor(
        [&] {
            query = std::async(std::launch::async, [&] { return Get(agent, {2, 1, 0}); });
            if (query.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                return true;
            return query.get().status == kSnmpErrorGenErr;
        },
        std::chrono::seconds(60));
}

// A SET whose save waits for the registry, which another program holds, keeps the agent's own copy of the block
// busy meanwhile: a query waits no longer for that copy than it would for the shared mutex.
TEST_F(NodwellAgentThreads, AQueryWaitsBoundedForTheAgentsCopyOfTheBlock)
{
    _agent = std::make_unique<snmpagent::CNodwellAgent>(ManualTicks(200, 600000));
    ASSERT_TRUE(_agent->Start(AgentFolder()));
    snmpagent::CNodwellAgent& agent = *_agent;
    ASSERT_EQ(0, Set(agent, {2, 4, 1, 2, 1}, Text(std::string("\x0A\x00\x00\x05", 4), kAsnIpAddress)));

    HiveHeld hive;
    ASSERT_TRUE(hive.Held());
    auto setting = std::async(std::launch::async, [&] {
        return Set(agent, {2, 4, 1, 4, 1}, Integer(4));  // add the destination: saved in the registry
    });
    std::future<Answer> query;
    const bool busy = CopyFoundBusy(agent, query);
    // The lock is held until a query has answered or its wait ended: an answer at all shows the bound.
    const bool answered = !query.valid();
    hive.Release();  // the SET goes on, and a query that waited for it with it
    EXPECT_TRUE(busy);
    EXPECT_TRUE(answered) << "the query waited for the SET";
    EXPECT_EQ(setting.get(), 0);
    EXPECT_EQ(Get(agent, {2, 4, 1, 4, 1}).number, snmpagent::kTrapActive);
}

// The registry's lock held by another program during a SET that saves the destinations: the SET fails within its
// wait, lets the shared mutex go while the registry is still held, and leaves the block and the registry as
// they were; once the registry is free the same SET goes through.
TEST_F(NodwellAgentThreads, ASetThatFindsTheRegistryHeldFailsWithinItsWaitAndChangesNothing)
{
    platform::Registry::SetString(platform::RegHive::LocalMachine, snmpagent::TrapDestinationKey(), "1", "10.0.0.8");
    _agent = std::make_unique<snmpagent::CNodwellAgent>(ManualTicks(500, 200));
    ASSERT_TRUE(_agent->Start(AgentFolder()));
    snmpagent::CNodwellAgent& agent = *_agent;
    ASSERT_EQ(0, Set(agent, {2, 4, 1, 2, 2}, Text(std::string("\x0A\x00\x00\x07", 4), kAsnIpAddress)));
    platform::SharedMemory block;
    platform::SharedMutex mutex;
    ASSERT_TRUE(block.Open(snmpagent::kSharedBlockName, snmpagent::kCommonSnmpStructSize));
    ASSERT_TRUE(mutex.Open(snmpagent::kSharedMutexName));
    auto published = [&] {
        const auto* bytes = static_cast<const uint8_t*>(block.Data());
        std::vector<uint8_t> out(bytes + snmpagent::kReservedSize, bytes + snmpagent::kCommonSnmpStructSize);
        for (const platform::RegValue& v :
             platform::Registry::EnumValues(platform::RegHive::LocalMachine, snmpagent::TrapDestinationKey()))
            out.insert(out.end(), v.data.begin(), v.data.end());
        return out;
    };
    const std::vector<uint8_t> before = published();

    HiveHeld hive;
    ASSERT_TRUE(hive.Held());
    auto setting = std::async(std::launch::async, [&] { return Set(agent, {2, 4, 1, 4, 2}, Integer(4)); });
    const bool returned = setting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Checked while the registry is still held: the SET itself let the mutex go.
    const uint32_t mutexFree = mutex.Lock(0);
    if (mutexFree == platform::kWaitObject0)
        mutex.Unlock();
    const bool unchanged = published() == before;
    hive.Release();
    EXPECT_TRUE(returned) << "the SET waited for the registry without end";
    EXPECT_EQ(setting.get(), kSnmpErrorCommitFailed);
    EXPECT_EQ(mutexFree, platform::kWaitObject0);
    EXPECT_TRUE(unchanged);
    EXPECT_EQ(0, Set(agent, {2, 4, 1, 4, 2}, Integer(snmpagent::kTrapAdd)));
    EXPECT_EQ(2u,
              platform::Registry::EnumValues(platform::RegHive::LocalMachine, snmpagent::TrapDestinationKey()).size());
}

// The trap event the host polls is taken by that poll; a poll that finds the agent's copy of the block busy (a SET
// waiting for the registry holds it) gets no trap, and the change the monitor saw before is trapped at the next
// poll, once the copy is free.
TEST_F(NodwellAgentThreads, ATrapThatFindsTheCopyBusyIsTakenAtTheNextPoll)
{
    AddProduct("A", ProductName(), 5);
    _agent = std::make_unique<snmpagent::CNodwellAgent>(ManualTicks(100, 600000));
    ASSERT_TRUE(_agent->Start(AgentFolder()));
    snmpagent::CNodwellAgent& agent = *_agent;
    platform::SharedEvent trapEvent;
    ASSERT_TRUE(trapEvent.Open(snmpagent::kTrapEventName, false, false));
    // The host's poll: it asks for traps only when the event is set, then until the agent has none. The rows
    // trapped, with their state.
    auto poll = [&] {
        std::vector<std::pair<uint32_t, int64_t>> rows;
        if (trapEvent.Wait(0) != platform::kWaitObject0)
            return rows;
        for (;;) {
            AsnObjectIdentifier enterprise{};
            int32_t generic = 0, specific = 0;
            uint32_t stamp = 0;
            SnmpVarBindList list{};
            if (!agent.Trap(&enterprise, &generic, &specific, &stamp, &list))
                break;
            const SnmpVarBind& state = list.list[0];
            rows.emplace_back(state.name.ids[state.name.idLength - 1], state.value.asnValue.number);
            SnmpUtilVarBindListFree(&list);
        }
        return rows;
    };
    ASSERT_EQ(0, Set(agent, {2, 4, 1, 2, 1}, Text(std::string("\x0A\x00\x00\x09", 4), kAsnIpAddress)));

    ChildProcess program;
    ASSERT_TRUE(program.Start({Product().string()}, testsupport::TestRoot() / "product.out"));
    // The tick that sees the program sets the trap event.
    ASSERT_TRUE(WaitFor(
        [&] {
            return agent.MonitorTick() && Get(agent, {1, 1, 1, 6, 1}).number == snmpagent::kStateUp;
        },
        std::chrono::seconds(10)));
    HiveHeld hive;
    ASSERT_TRUE(hive.Held());
    auto setting = std::async(std::launch::async, [&] { return Set(agent, {2, 4, 1, 4, 1}, Integer(4)); });
    std::future<Answer> query;
    const bool busy = CopyFoundBusy(agent, query);
    const auto whileBusy = poll();
    hive.Release();
    EXPECT_TRUE(busy);
    EXPECT_TRUE(whileBusy.empty());
    EXPECT_EQ(setting.get(), 0);
    const auto after = poll();
    EXPECT_EQ(after, (std::vector<std::pair<uint32_t, int64_t>>{{1, snmpagent::kStateUp}})) << "the trap was lost";
    EXPECT_TRUE(poll().empty());
    program.Stop(SIGKILL);
}

}  // namespace
}  // namespace snmptest
