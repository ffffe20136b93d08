#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "outside/tessan/CIngestJob.h"

namespace tessan
{

// The frames a recording declares it will hold from the job's first frame: a clip file of ours names in its header,
// from the recording's start, its first field and the field after its last. None for a source that declares no
// length (a server clip, the browser's TCP stream, a file of another kind), or that was not read within the bound or
// before cancelled() said yes: a disk that does not answer never holds the ingest.
std::optional<int64_t> DeclaredRecordingFrames(const CIngestJob& job, std::chrono::milliseconds bound,
                                               const std::function<bool()>& cancelled);

}  // namespace tessan
