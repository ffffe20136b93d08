#pragma once

#include <chrono>
#include <string>

namespace tessan
{

// How long a clip file without its footer, with no writer seen, is watched for growth.
constexpr std::chrono::milliseconds kClipFileGrowthWatch{2000};

// Whether a clip file is still being recorded: a writer holds it open, or it grows without its footer. The one place
// the transfer service decides it for a file.
bool IsClipFileBeingRecorded(const std::string& path);

}  // namespace tessan
