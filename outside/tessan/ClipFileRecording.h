#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace tessan
{

// How long a clip file without its footer, with no writer seen, is watched for growth: longer than the gap between
// two of a real-time recorder's blocks.
constexpr std::chrono::milliseconds kClipFileGrowthWatch{2000};

// What a quick look tells of a clip file: a writer holds it open, or it lacks its footer and only its growth can tell
// whether it is still recorded (a recorder on a share, on another host or under another account is not seen).
enum class ClipFileLook { kWriterSeen, kWithoutFooter, kWhole };
// A stop that is set ends either at once: its caller no longer waits for the answer.
ClipFileLook LookAtClipFile(const std::string& path, const std::atomic<bool>* stop = nullptr);

// Whether the file grows within kClipFileGrowthWatch.
bool ClipFileGrows(const std::string& path, const std::atomic<bool>* stop = nullptr);

}  // namespace tessan
