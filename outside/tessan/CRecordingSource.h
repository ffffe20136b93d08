#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "outside/tessan/CIngestJob.h"

class CDataReader;

namespace tessan
{

struct ClipFileState;

// The source of an ingest job as a recording: whether it is still being recorded and how many frames it holds from
// the job's first frame. The transfer service sets the receiver's live flag from it when the job does not, and
// counts a recording's frames by it once the ingest has ended. A clip file is looked at in place (also the one the
// browser streams over TCP), a server clip through the server's clip table and its sequence status.
class CRecordingSource
{
public:
    explicit CRecordingSource(const CIngestJob& job);

    struct Look {
        bool recording = false;
        bool footerless = false;            // a clip file without its footer and no writer seen: its changes tell
        bool unwrittenTail = false;         // ... whose last whole block is room not yet written (see ClipFileState)
        bool onShare = false;               // a clip file read through a share
        bool gone = false;                  // no file has the clip file's name (renamed or removed)
        std::optional<int64_t> frames;      // none when the source could not be read
        std::optional<int64_t> clipFrames;  // the same from the clip's first stored picture
        // The frames a clip file of ours declares in its header from the job's first frame, which a recording cut
        // short does not hold.
        std::optional<int64_t> declaredFrames;
        // A counted clip file's own timecode of its first field (fields since midnight at the job's rate), when it
        // carries one in the job's timecode system.
        std::optional<int64_t> firstField;
        // A counted clip's length in fields from its in to its out point, as its reader or its clip table tells them.
        std::optional<int64_t> clipFields;
    };
    // count false: whether it is being recorded only, without reading it.
    // A stop that is set ends the look at once, its answer no longer wanted.
    Look LookNow(bool count, const std::atomic<bool>* stop = nullptr) const;
    // LookNow on a thread of its own, waited for up to the bound on a steady clock and while cancelled() says no: a
    // source on a disk or server that does not answer never holds the ingest or its cancel. None when the look did
    // not end in time.
    std::optional<Look> LookWithin(bool count, std::chrono::milliseconds bound,
                                   const std::function<bool()>& cancelled) const;
    // For a clip file without its footer: whether it changes, watched on a thread of its own as LookWithin.
    std::optional<Look> GrowthWithin(std::chrono::milliseconds bound, const std::function<bool()>& cancelled) const;
    // Whether no file has the clip file's name (Look::gone), asked of its name alone, as LookWithin.
    std::optional<Look> GoneWithin(std::chrono::milliseconds bound, const std::function<bool()>& cancelled) const;
    // Whether the receiver can follow the source as it grows: the browser's TCP stream sends what the file held
    // when it was read.
    bool CanBeFollowed() const;
    bool IsServerClip() const;

private:
    Look LookAtFile(bool count, const std::atomic<bool>* stop) const;
    // extraFields: those of the file's last whole block past what its reader counts.
    void CountFile(Look& look, const ClipFileState& file) const;
    // The count from an open reader of the file.
    void CountFrom(CDataReader& video, Look& look, uint32_t extraFields) const;
    // Counted from the job's first frame, as the ingest counts them.
    Look FromFirstFrame(Look look) const;
    std::string FilePath() const;
    static std::optional<Look> Held(std::function<Look(const std::atomic<bool>& stop)> body,
                                    std::chrono::milliseconds bound, const std::function<bool()>& cancelled);
    Look LookAtServerClip() const;

    CIngestJob _job;
};

}  // namespace tessan
