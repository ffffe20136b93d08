#pragma once

#include <cstdint>
#include <optional>

namespace platform
{

// Milliseconds since an arbitrary start, wrapping at 2^32 like the system tick count.
uint32_t TickCount();

// Monotonic high-resolution time in seconds, for timing calls.
double PerfSeconds();

// The wall-clock time in the local time zone, broken down, with milliseconds.
struct LocalTime {
    int year = 0;         // e.g. 2024
    int month = 0;        // 1..12
    int day = 0;          // 1..31
    int weekday = 0;      // 0 = Sunday
    int hour = 0;         // 0..23
    int minute = 0;       // 0..59
    int second = 0;       // 0..60
    int millisecond = 0;  // 0..999
};
LocalTime LocalNow();

// The true time: seconds since 1970-01-01 UTC. Every date the writers stamp comes from here.
int64_t WallSeconds();
// Stops the wall clock at a time for the whole process (tests of dates at the calendar's edges); none lets it run.
void SetWallClockForTests(std::optional<int64_t> seconds);

// Sleeps the calling thread.
void SleepMs(uint32_t milliseconds);

}  // namespace platform
