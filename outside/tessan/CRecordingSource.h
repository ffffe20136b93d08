#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/CHeldCall.h"
#include "outside/tessan/CIngestJob.h"
#include "outside/tessan/ClipFileRecording.h"

class CDataReader;

namespace tessan
{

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
        // A clip file without its footer and no writer seen: its changes tell, recording when a watch saw them.
        bool footerless = false;
        bool unwrittenTail = false;         // ... whose last whole block is room not yet written (see ClipFileState)
        bool onShare = false;               // a clip file read through a share
        bool noWriter = false;              // ... the kernel says no writer holds it (see ClipFileState)
        bool gone = false;                  // no file has the clip file's name (renamed or removed)
        std::optional<int64_t> frames;      // none when the source could not be read
        std::optional<int64_t> clipFrames;  // the same from the clip's first stored picture
        // The frames a clip file of ours declares in its header from the job's first frame, which a recording cut
        // short does not hold: what a recording's progress counts against.
        std::optional<int64_t> declaredFrames;
        // A counted clip file's own timecode of its first field (fields since midnight at the job's rate), when it
        // carries one in the job's timecode system.
        std::optional<int64_t> firstField;
        // A counted clip's length in fields from its in to its out point, as its reader or its clip table tells them.
        std::optional<int64_t> clipFields;
    };
    // The one bound of a look at the source, on a steady clock: within it the look does all it asks (a clip file's
    // own bytes, the kernel's answer for its writers and the watch of one without its footer, kClipFileGrowthWatch,
    // which it holds; a server's clip table and the sequence status its RPC waits for, in what is left of it). Past
    // it the look did not answer. A cancel ends the wait at once, its answer no longer wanted.
    static constexpr std::chrono::seconds kLookBound{10};
    static_assert(kClipFileGrowthWatch <= kLookBound / 2, "the growth watch fits in the look's bound beside its reads");

    // What a look asks besides whether the source is being recorded.
    struct Asked {
        bool count = false;   // its frames (Look::frames and what goes with them)
        bool growth = false;  // a clip file without its footer that no writer holds is watched for changes
    };
    // What a cancel does to a wait for a look: ends it at once, or leaves the look CHeldCall::kCancelGrace more to
    // answer (the one count at an ingest's end).
    enum class AtCancel { kEnd, kGrace };

    // A look on a thread of its own, begun within the one bound: a source on a disk or server that does not answer
    // never holds the ingest or its cancel. One dropped before it ended is stopped, and left to end on its own where
    // its disk or server holds it.
    class Underway
    {
    public:
        Underway(Underway&&) noexcept = default;
        Underway& operator=(Underway&&) = delete;
        ~Underway();
        // Ended: its answer is there. None ever comes where no thread was to be had or too many looks are left.
        bool Ended() const { return _call.Ended(); }
        bool Past() const { return std::chrono::steady_clock::now() >= _until; }
        // Waits for its answer within the bound and while cancelled() says no (see AtCancel); none when the look did
        // not end in time. Its thread is joined, or left: taken once.
        std::optional<Look> Answer(const std::function<bool()>& cancelled, AtCancel atCancel = AtCancel::kEnd);

    private:
        friend class CRecordingSource;
        using Body = std::function<Look(const std::atomic<bool>& stop, std::chrono::steady_clock::time_point until)>;
        explicit Underway(Body body);

        std::shared_ptr<std::optional<Look>> _look;
        std::shared_ptr<std::atomic<bool>> _stop;
        CHeldCall _call;
        CHeldCall::Begun _begun = CHeldCall::Begun::kNoThread;
        std::chrono::steady_clock::time_point _until;
    };

    // The look on the calling thread. stop: set, it ends the look at once, its answer no longer wanted; until: the
    // end of its bound, which a server's answers wait for at most.
    Look LookNow(Asked asked, const std::atomic<bool>* stop = nullptr,
                 std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) const;
    // LookNow begun on a thread of its own, its bound from now.
    Underway Begin(Asked asked) const;
    // Begun and answered; run on the calling thread when no thread is to be had.
    std::optional<Look> LookWithin(Asked asked, const std::function<bool()>& cancelled,
                                   AtCancel atCancel = AtCancel::kEnd) const;
    // Whether no file has the clip file's name (Look::gone), asked of its name alone, as LookWithin.
    std::optional<Look> GoneWithin(const std::function<bool()>& cancelled) const;
    // Whether the receiver can follow the source as it grows: the browser's TCP stream sends what the file held
    // when it was read.
    bool CanBeFollowed() const;
    bool IsServerClip() const;

private:
    Look LookAtFile(Asked asked, const std::atomic<bool>* stop) const;
    // extraFields: those of the file's last whole block past what its reader counts.
    void CountFile(Look& look, const ClipFileState& file) const;
    // The count from an open reader of the file.
    void CountFrom(CDataReader& video, Look& look, uint32_t extraFields) const;
    // Counted from the job's first frame, as the ingest counts them.
    Look FromFirstFrame(Look look) const;
    std::string FilePath() const;
    // The body begun and answered (see LookWithin).
    static std::optional<Look> Within(const Underway::Body& body, const std::function<bool()>& cancelled,
                                      AtCancel atCancel);
    Look LookAtServerClip(std::chrono::steady_clock::time_point until) const;

    CIngestJob _job;
};

}  // namespace tessan
