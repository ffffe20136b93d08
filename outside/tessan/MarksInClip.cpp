#include "outside/tessan/MarksInClip.h"

#include "common/CIngestPoints.h"

namespace tessan
{

MarksInClip PlaceMarks(const CIngestJob& job, int64_t frames, std::optional<int64_t> firstField)
{
    const CIngestPoints points(static_cast<uint32_t>(job.FramesPerSecond()), job.DropFrame(),
                               job.FramesPerSecond() <= 30 ? 2 : 1);
    const int64_t day = points.FramesPerDay();
    // The label of the clip's first picture.
    int64_t clipStart = job.StartFrame();
    if (job.GivesClipTimecodes())
        clipStart -= job.TrimIn();
    else if (firstField)
        clipStart = points.LabelOfField(*firstField);
    // Frames from the clip's first picture to a label, along the day: a clip may run past midnight.
    auto from = [&](int64_t label) { return ((label - clipStart) % day + day) % day; };
    MarksInClip place;
    place.firstFrame = from(job.StartFrame());
    const int64_t first = place.firstFrame;
    if (first < frames && first + job.Duration() <= frames)
        return place;
    const std::string in = job.Value("markin"), out = job.Value("markout");
    const std::string range = "the clip runs from " + points.LabelText(clipStart) + " to " +
                              points.LabelText(clipStart + frames) + " (" + std::to_string(frames) + " frames)";
    if (first >= frames) {
        place.refusal = "markin " + in + " lies outside the clip: " + range;
        return place;
    }
    // Marks the other way round ask for nearly a day: within a clip that runs past midnight, by its order.
    const int64_t outLabel = points.FramesOfLabel(out);
    const bool reversed = clipStart + frames > day ? from(outLabel) < first : outLabel < points.FramesOfLabel(in);
    place.refusal = reversed ? "markout " + out + " lies before markin " + in + ": " + range
                             : "markout " + out + " lies past the clip's end: " + range;
    return place;
}

}  // namespace tessan
