// The bounded waits of the platform layer, made by a program whose wall clock the test steps an hour back or
// forward once the wait has begun (its thread sleeps in it): each ends at its bound as the steady clock counts it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "platform/SharedEvent.h"
#include "platform/SharedMutex.h"
#include "tests/support/ShiftedClockProgram.h"

namespace
{
using namespace std::chrono_literals;

constexpr uint32_t kBoundMs = 3000;

enum class Wait { SharedMutexHeldElsewhere, SharedEventNeverSet, LocalEventNeverSet };

struct Case {
    const char* name;
    Wait wait;
    std::chrono::hours step;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class SharedWaitClockStep : public ::testing::TestWithParam<Case>
{
};

TEST_P(SharedWaitClockStep, EndsAtItsBoundOnTheSteadyClock)
{
    const Case& c = GetParam();
    const std::string name = std::string("ClockStep.") + c.name + "." + std::to_string(getpid());
    platform::SharedMutex mutex;
    platform::SharedEvent event;
    std::vector<std::string> args;
    switch (c.wait) {
        case Wait::SharedMutexHeldElsewhere:
            ASSERT_TRUE(mutex.Open(name));
            ASSERT_EQ(platform::kWaitObject0, mutex.Lock(0));  // held by this process, waited for by the program
            args = {"mutex", name, std::to_string(kBoundMs)};
            break;
        case Wait::SharedEventNeverSet:
            ASSERT_TRUE(event.Open(name, false, false));
            args = {"event", name, std::to_string(kBoundMs)};
            break;
        case Wait::LocalEventNeverSet:
            args = {"local", std::to_string(kBoundMs)};
            break;
    }
    testsupport::ShiftedClockProgram program(KORVO_CLOCKSTEP_PROBE, args);
    ASSERT_TRUE(program.Running());
    const pid_t waiter = program.ReadyThread(30s);
    ASSERT_GT(waiter, 0);
    ASSERT_TRUE(program.WaitUntilWaiting(waiter));
    program.StepTo(c.step);
    // A wait the step lengthened would last the hour: the bound here only ends a broken run.
    const std::string done = program.ReadLine(std::chrono::milliseconds(kBoundMs) + 10s).value_or("none");
    unsigned result = 0;
    long elapsedMs = -1;
    ASSERT_EQ(2, std::sscanf(done.c_str(), "done %u %ld", &result, &elapsedMs)) << done;
    EXPECT_EQ(platform::kWaitTimeout, result);
    EXPECT_GE(elapsedMs, static_cast<long>(kBoundMs) - 5);
    EXPECT_LE(elapsedMs, static_cast<long>(kBoundMs) + 1000);
    EXPECT_EQ(0, program.Stop());
    if (c.wait == Wait::SharedMutexHeldElsewhere) {
        mutex.Unlock();
        platform::SharedMutex::Remove(name);
    }
    if (c.wait == Wait::SharedEventNeverSet)
        platform::SharedEvent::Remove(name);
}

INSTANTIATE_TEST_SUITE_P(Steps, SharedWaitClockStep,
                         ::testing::Values(Case{"MutexBack", Wait::SharedMutexHeldElsewhere, -1h},
                                           Case{"MutexForward", Wait::SharedMutexHeldElsewhere, 1h},
                                           Case{"EventBack", Wait::SharedEventNeverSet, -1h},
                                           Case{"EventForward", Wait::SharedEventNeverSet, 1h},
                                           Case{"LocalEventBack", Wait::LocalEventNeverSet, -1h},
                                           Case{"LocalEventForward", Wait::LocalEventNeverSet, 1h}),
                         [](const auto& info) { return std::string(info.param.name); });

// The tests above stand on the preload: it moves every reading of the program's wall clock, both ways, and every
// wait bounded by the wall clock, which the old waits of the platform layer were.
TEST(ClockShiftPreload, MovesEveryReadingOfTheProgramsWallClock)
{
    testsupport::ShiftedClockProgram program(KORVO_CLOCKSTEP_PROBE, {"wall"});
    ASSERT_TRUE(program.Running());
    for (const auto step : {std::chrono::seconds(0), std::chrono::seconds(-3600), std::chrono::seconds(3600)}) {
        program.StepTo(step);
        const long long expected = static_cast<long long>(std::time(nullptr)) + step.count();
        ASSERT_TRUE(program.WriteLine("now"));
        const std::string line = program.ReadLine(30s).value_or("none");
        long long clock = 0, timeOfDay = 0, timeCall = 0, system = 0;
        ASSERT_EQ(4, std::sscanf(line.c_str(), "%lld %lld %lld %lld", &clock, &timeOfDay, &timeCall, &system)) << line;
        for (const long long seen : {clock, timeOfDay, timeCall, system})
            EXPECT_NEAR(expected, seen, 2) << "step " << step.count() << " s";
    }
    EXPECT_EQ(0, program.Stop());
}

// A wait bounded by the wall clock 3 s ahead, stepped once it has begun: an hour back, it still waits long past its
// bound, and ends once the clock comes back; an hour forward, it ends at once. So a wait of the project's that a step
// leaves at its bound truly follows the steady clock.
TEST(ClockShiftPreload, MovesAWaitBoundedByTheWallClock)
{
    constexpr uint32_t kBoundMs = 3000;
    struct WallCase {
        const char* wait;
        std::chrono::hours step;
    };
    for (const WallCase c :
         {WallCase{"walllock", -1h}, WallCase{"wallcond", -1h}, WallCase{"walllock", 1h}, WallCase{"wallcond", 1h}}) {
        SCOPED_TRACE(std::string(c.wait) + (c.step.count() < 0 ? " back" : " forward"));
        testsupport::ShiftedClockProgram program(KORVO_CLOCKSTEP_PROBE, {c.wait, std::to_string(kBoundMs)});
        ASSERT_TRUE(program.Running());
        const pid_t waiter = program.ReadyThread(30s);
        ASSERT_GT(waiter, 0);
        ASSERT_TRUE(program.WaitUntilWaiting(waiter));
        program.StepTo(c.step);
        long atLeastMs = 0;
        if (c.step.count() < 0) {
            // Past its bound by 5 s and still waiting; the clock back, it ends.
            EXPECT_EQ("none", program.ReadLine(std::chrono::milliseconds(kBoundMs) + 5s).value_or("none"));
            program.StepTo(0s);
            atLeastMs = kBoundMs + 5000;
        }
        const std::string done = program.ReadLine(30s).value_or("none");
        int result = 0;
        long elapsedMs = -1;
        ASSERT_EQ(2, std::sscanf(done.c_str(), "done %d %ld", &result, &elapsedMs)) << done;
        EXPECT_EQ(ETIMEDOUT, result);
        if (c.step.count() < 0)
            EXPECT_GE(elapsedMs, atLeastMs);
        else
            EXPECT_LT(elapsedMs, static_cast<long>(kBoundMs));
        EXPECT_EQ(0, program.Stop());
    }
}

}  // namespace
