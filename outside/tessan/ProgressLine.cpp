/*
 * Formats one progress line into a 192-byte buffer, and snprintf cuts off any longer text.
 */
#include "outside/tessan/ProgressLine.h"

#include <cstdio>

namespace tessan
{

std::string FormatProgress(const char* direction, int64_t done, int64_t total, double seconds, bool paused,
                           bool recording)
{
    // The rate is 0 while no time has passed, so a line at zero seconds does not divide by zero.
    double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    const char* followed = recording ? " of a recording" : "";
    char line[192];
    // Integer division floors the percentage: 199 of 200 frames shows 99. A recording past its
    // declared total takes the second form, which has no total.
    if (total > 0 && (!recording || done <= total))
        std::snprintf(line, sizeof line, "%s: %lld/%lld frames (%lld%%)%s  %.1f frames/s  %.1f s%s", direction,
                      static_cast<long long>(done), static_cast<long long>(total),
                      static_cast<long long>(done * 100 / total), followed, rate, seconds, paused ? "  [paused]" : "");
    else
        std::snprintf(line, sizeof line, "%s: %lld frames%s  %.1f frames/s  %.1f s%s", direction,
                      static_cast<long long>(done), followed, rate, seconds, paused ? "  [paused]" : "");
    return line;
}

}  // namespace tessan
