#pragma once

#include <cstdint>
#include <string>

namespace tessan
{

// The progress line of a long transfer: frames done of the total, the rate and the time spent. The percentage is
// whole ones reached, so that it says 100 only once every frame came. A recording's total is the length it declares:
// the line says it follows one, and gives no total where the recording declares none or more came than it declared.
std::string FormatProgress(const char* direction, int64_t done, int64_t total, double seconds, bool paused,
                           bool recording = false);

}  // namespace tessan
