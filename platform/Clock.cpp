/*
 * Reads the process's clocks: a millisecond tick and a seconds timer from the steady clock, and
 * the wall time, in whole seconds or broken down locally. Tests can stop the wall time at one
 * second, shared through an atomic.
 */
#include "platform/Clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

namespace platform
{

namespace
{
// The lowest int64_t marks a running clock, so every other stopped second, even a negative one, is
// told apart from it.
constexpr int64_t kRunning = std::numeric_limits<int64_t>::min();
std::atomic<int64_t> gStoppedAt{kRunning};

timespec WallNow()
{
    timespec ts{};
    // A stopped clock has zero nanoseconds, so LocalNow then reports millisecond 0.
    if (const int64_t stopped = gStoppedAt.load(); stopped != kRunning)
        ts.tv_sec = static_cast<time_t>(stopped);
    else
        clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}
}  // namespace

uint32_t TickCount()
{
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    // Keeps the low 32 bits, so the count wraps about every 49.7 days.
    return static_cast<uint32_t>(ms.count());
}

double PerfSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

LocalTime LocalNow()
{
    const timespec ts = WallNow();
    tm t{};
    localtime_r(&ts.tv_sec, &t);  // thread-safe, unlike localtime
    return LocalTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_wday,
                     t.tm_hour,        t.tm_min,     t.tm_sec,  static_cast<int>(ts.tv_nsec / 1000000)};
}

int64_t WallSeconds()
{
    return static_cast<int64_t>(WallNow().tv_sec);
}

void SetWallClockForTests(std::optional<int64_t> seconds)
{
    gStoppedAt = seconds.value_or(kRunning);
}

void SleepMs(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
