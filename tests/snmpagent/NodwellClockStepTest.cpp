// The agent run by a program whose wall clock the test steps an hour back or forward: the monitor's wait for the
// shared mutex ends at its bound, and a product row goes stale by the time its owner left it unwritten.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "snmpagent/CommonSnmpStruct.h"
#include "tests/snmpagent/AgentFixture.h"
#include "tests/support/ShiftedClockProgram.h"

namespace snmptest
{
namespace
{
using namespace snmpagent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The block as the maker's other products see it, their wall clock the true one.
struct OtherProduct {
    platform::SharedMemory block;
    platform::SharedMutex mutex;
    platform::SharedEvent trapEvent;
    OtherProduct()
    {
        EXPECT_TRUE(block.Open(kSharedBlockName, kCommonSnmpStructSize));
        EXPECT_TRUE(mutex.Open(kSharedMutexName));
        EXPECT_TRUE(trapEvent.Open(kTrapEventName, false, false));
    }
    CommonSnmpStruct& Bytes() { return *static_cast<CommonSnmpStruct*>(block.Data()); }
};

class NodwellClockStep : public AgentTest, public ::testing::WithParamInterface<std::chrono::hours>
{
};

TEST_P(NodwellClockStep, TheMonitorsWaitForAMutexHeldElsewhereEndsAtItsBound)
{
    constexpr uint32_t kBoundMs = 3000;
    testsupport::ShiftedClockProgram agent(KORVO_CLOCKSTEP_PROBE,
                                           {"tick", AgentFolder().string(), std::to_string(kBoundMs)});
    ASSERT_TRUE(agent.Running());
    ASSERT_EQ("started", agent.ReadLine(30s).value_or("none"));
    OtherProduct other;
    ASSERT_EQ(platform::kWaitObject0, other.mutex.Lock(5000));  // held by this process for the whole tick
    ASSERT_TRUE(agent.WriteLine("go"));
    const pid_t waiter = agent.ReadyThread(30s);
    ASSERT_GT(waiter, 0);
    // Stepped only once the tick sleeps in its wait for the mutex, never before the wait starts.
    ASSERT_TRUE(agent.WaitUntilWaiting(waiter));
    agent.StepTo(GetParam());
    const std::string done = agent.ReadLine(std::chrono::milliseconds(kBoundMs) + 10s).value_or("none");
    other.mutex.Unlock();
    unsigned wentOn = 0;
    long elapsedMs = -1;
    ASSERT_EQ(2, std::sscanf(done.c_str(), "done %u %ld", &wentOn, &elapsedMs)) << done;
    EXPECT_EQ(1u, wentOn);
    EXPECT_GE(elapsedMs, static_cast<long>(kBoundMs) - 5);
    EXPECT_LE(elapsedMs, static_cast<long>(kBoundMs) + 1000);
    EXPECT_EQ(0, agent.Stop());
}

INSTANTIATE_TEST_SUITE_P(Steps, NodwellClockStep, ::testing::Values(-1h, 1h),
                         [](const auto& info) { return info.param.count() < 0 ? "Back" : "Forward"; });

class NodwellRowsClockStep : public AgentTest, public ::testing::WithParamInterface<std::chrono::hours>
{
};

// Row 3 is written every 300 ms by its owner throughout; row 4's owner writes it once and stops. The agent's clock
// steps an hour (forward: row 4's stamp looks an hour old; back: it looks an hour ahead) while the monitor ticks
// every second.
TEST_P(NodwellRowsClockStep, GoStaleByTheTimeTheyWereLeftWhateverTheWallClockDoes)
{
    constexpr uint32_t kTickMs = 1000;
    constexpr auto kStale = 10s;
    testsupport::ShiftedClockProgram agent(
        KORVO_CLOCKSTEP_PROBE, {"monitor", AgentFolder().string()},
        {"KORVO_NODWELL_FIRST_TICK_MS=200", "KORVO_NODWELL_TICK_MS=" + std::to_string(kTickMs)});
    ASSERT_TRUE(agent.Running());
    ASSERT_EQ("started", agent.ReadLine(30s).value_or("none"));
    OtherProduct other;
    const uint32_t live = ProductRow(3);
    const uint32_t left = ProductRow(4);
    auto write = [&](uint32_t row, uint32_t type) {
        other.Bytes().SetU32(row + kProductType, type);
        other.Bytes().SetU32(row + kProductState, kStateUp);
        other.Bytes().SetI64(row + kProductTimeStamp, static_cast<int64_t>(std::time(nullptr)));
    };
    ASSERT_EQ(platform::kWaitObject0, other.mutex.Lock(5000));
    write(live, 9);
    write(left, 7);
    const auto leftAt = Clock::now();
    other.mutex.Unlock();

    bool stepped = false, liveReset = false, trapBeforeReset = false;
    std::optional<Clock::duration> leftResetAfter;
    while (Clock::now() - leftAt < kStale + 4s) {
        if (!stepped && Clock::now() - leftAt >= 1500ms) {
            agent.StepTo(GetParam());
            stepped = true;
        }
        ASSERT_EQ(platform::kWaitObject0, other.mutex.Lock(5000));
        liveReset = liveReset || other.Bytes().U32(live + kProductState) != kStateUp;
        write(live, 9);
        if (!leftResetAfter && other.Bytes().U32(left + kProductState) == kStatePlaced)
            leftResetAfter = Clock::now() - leftAt;
        other.mutex.Unlock();
        if (!leftResetAfter && other.trapEvent.Wait(0) == platform::kWaitObject0)
            trapBeforeReset = true;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_EQ(0, agent.Stop());
    EXPECT_FALSE(liveReset);
    EXPECT_FALSE(trapBeforeReset);
    ASSERT_TRUE(leftResetAfter.has_value());
    EXPECT_GT(*leftResetAfter, kStale);
    // Two ticks after the stale time as a rule, and the 300 ms between this test's looks; the late ticks of a busy
    // machine are bounded by this loop's end. A rule that followed the wall clock would reset the row 1.5 s in (a
    // step forward) or an hour late (a step back): the two checks above.
    EXPECT_LE(*leftResetAfter, kStale + 4s);
    // Only the reset of row 4 was trapped; row 3 stayed up.
    EXPECT_EQ(platform::kWaitObject0, other.trapEvent.Wait(5000));
    EXPECT_EQ(kStateUp, other.Bytes().U32(live + kProductState));
}

INSTANTIATE_TEST_SUITE_P(Steps, NodwellRowsClockStep, ::testing::Values(-1h, 1h),
                         [](const auto& info) { return info.param.count() < 0 ? "Back" : "Forward"; });

}  // namespace
}  // namespace snmptest
