/*
 * Reads the frames a recording declares, on a call held by CHeldCall, so that a disk that does not
 * answer can be given up. DeclaredRecordingFrames builds the clip's path from the job and starts
 * ReadDeclared. It then waits until the bound passes or a cancel comes. ReadDeclared turns the
 * header's in and out fields into frames.
 */
#include "outside/tessan/RecordingLength.h"

#include <algorithm>
#include <memory>
#include <string>

#include "common/CHeldCall.h"
#include "outside/tessan/CRecordingSource.h"
#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "platform/Paths.h"
#include "reading/parvex/CMXF_Parvex_FileReader.h"

namespace tessan
{

namespace
{

constexpr uint32_t kHeaderOnly = 0;

std::optional<int64_t> ReadDeclared(const std::string& path, int64_t fieldsPerFrame, int64_t firstFrame)
{
    CMXF_Parvex_FileReader reader("tessan");
    if (reader.Open(path) != 0)
        return std::nullopt;
    CMXF_Parvex_ClipInfo info;
    // A header whose out is not after its in counts as unread.
    const bool read = reader.GetHeaderData(&info, kHeaderOnly) == 0 && info.GetFirstClip() && info._nOut > info._nIn;
    reader.Close();
    if (!read)
        return std::nullopt;
    // At 25 fps, in 0 and out 1000 fields give 500 frames, and a trim-in of 100 leaves 400; a trim
    // past the end gives 0, not a negative count.
    return std::max<int64_t>(0, (int64_t{info._nOut} - info._nIn) / fieldsPerFrame - firstFrame);
}

}  // namespace

std::optional<int64_t> DeclaredRecordingFrames(const CIngestJob& job, std::chrono::milliseconds bound,
                                               const std::function<bool()>& cancelled)
{
    const CRecordingSource source(job);
    if (source.IsServerClip() || !source.CanBeFollowed())
        return std::nullopt;
    std::string dir = job.Value("directory");
    // The directory gets a trailing backslash before the name is appended and turned into a local
    // path.
    if (dir.empty() || dir.back() != '\\')
        dir += '\\';
    const std::string path = platform::ToLocalPath(dir + job.Value("lookupname"));
    // Rates of 30 and below count two fields per frame.
    const int64_t fieldsPerFrame = job.FramesPerSecond() <= 30 ? 2 : 1;
    const int64_t firstFrame = job.TrimIn();
    // The result is shared with the call, so a read that outlives this function still writes to
    // live storage.
    auto declared = std::make_shared<std::optional<int64_t>>();
    CHeldCall call;
    const auto begun = call.Begin(std::make_shared<CHeldCall::Wake>(), 0, [declared, path, fieldsPerFrame, firstFrame] {
        *declared = ReadDeclared(path, fieldsPerFrame, firstFrame);
    });
    if (begun != CHeldCall::Begun::kStarted)
        return std::nullopt;
    call.Wait(cancelled, std::chrono::steady_clock::now() + bound);
    // One still reading is left to end on its own: its answer is no longer wanted.
    return call.EndOrLeave() ? *declared : std::nullopt;
}

}  // namespace tessan
