#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "outside/tessan/CIngestJob.h"

namespace tessan
{

// Where a job's marks lie in its source once the source has been counted. A job that gives its clip's timecodes
// places them by those; one with bare marks, as a person writes them, by the source's own timecode, else the clip
// is taken as starting at the markin.
struct MarksInClip {
    // Why the job asks for pictures the source does not hold (a markin outside the clip, a markout past its end or
    // before the markin), naming the mark and the clip's range; empty when the marks lie within it.
    std::string refusal;
    // The job's first picture, counted from the source's first stored one.
    int64_t firstFrame = 0;
};
// frames: the pictures the source holds from its first stored one; firstField: its own timecode of that picture's
// first field, when it counts the job's labels.
MarksInClip PlaceMarks(const CIngestJob& job, int64_t frames, std::optional<int64_t> firstField);

}  // namespace tessan
