#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "reading/framework/FileTypes.h"

class CDataReader;

namespace tessan
{

// How long a clip file without its footer, with no writer seen, must stay unchanged to count as no longer recorded:
// longer than the gap between two of a real-time recorder's blocks. A measurement, not a bound: the look that
// watches it holds it within its own (CRecordingSource::kLookBound).
constexpr std::chrono::milliseconds kClipFileGrowthWatch{2000};

// What a look tells of a clip file, from its own bytes first: only one that cannot tell whether it is finished is
// asked of the kernel (see platform::File::IsOpenForWriting).
enum class ClipFileLook {
    kWhole,          // finished by its bytes (its footer, or every picture its header declares), or no writer
    kWriterSeen,     // a writer holds it open
    kWithoutFooter,  // its bytes cannot tell, and no writer is seen or the kernel cannot tell: only its changes can
};
struct ClipFileState {
    ClipFileLook look = ClipFileLook::kWhole;
    // A clip file without its footer whose last whole block is not written yet: its room was taken beforehand.
    bool unwrittenTail = false;
    // Read through a share, whose caches may hide both a writer and the file's growth.
    bool onShare = false;
    // The kernel answered for the file that no descriptor holds it open for writing (never said of a share, nor of
    // a file whose bytes told it finished, where it was not asked).
    bool noWriter = false;
    // Fields the file's last whole block holds past what the clip file reader counts (see ParvexClipTail).
    uint32_t extraFields = 0;
    // The kind of file its bytes show, where the look read them (not for a file its writer locks), so that its count
    // does not read them again.
    std::optional<FileType> type;
    // The open reader that told the clip file finished, by its footer's index or by every picture its header
    // declares: its count is taken from it, without another read.
    std::shared_ptr<CDataReader> indexed;
};
// stop: set, it ends the look at once, its answer no longer wanted.
ClipFileState LookAtClipFile(const std::string& path, const std::atomic<bool>* stop = nullptr);

// A clip file of ours whose footer holds its index, open for its count from header and index alone (a picture
// reader would also load and preload its blocks); nullptr for any other file.
std::shared_ptr<CDataReader> OpenIndexedClipFile(const std::string& path);

// Whether the file changes within kClipFileGrowthWatch.
bool ClipFileGrows(const std::string& path, const std::atomic<bool>* stop = nullptr);

}  // namespace tessan
