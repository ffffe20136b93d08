/*
 * Builds a playout composition in memory as an AAF container through the Qo Generic helper and
 * returns its bytes, and reads back the start timecode of a composition file.
 * MakePlayoutComposition makes one file mob per track and gives each a playlist track of a single
 * segment. A composition mob then carries that playlist. The buffer's bytes are copied only after
 * the container is returned to the helper. CompositionStartDigits opens a file for reading and
 * looks only at the first composition mob listed in it.
 */
#include "outside/tessan/PlayoutComposition.h"

#include <cstdio>

#include "outside/qo/Generic/CompositionMobIF.h"
#include "outside/qo/Generic/FileMobIF.h"
#include "outside/qo/Generic/HelperIF.h"
#include "outside/qo/Generic/Playlist.h"
#include "outside/tessan/HelperPtr.h"
#include "outside/tessan/MediaFolder.h"

namespace tessan
{

std::string MakePlayoutComposition(const CIngestJob& job, int32_t frames, const std::string& pictureFile,
                                   const std::map<int32_t, int32_t>& audioBits, std::string& error)
{
    HelperPtr helper(Qo::Generic::CreateHelper(Qo::Generic::kContainerAAF));
    // Each step runs only if the one before it gave a result, so a missing helper, buffer or
    // container ends with the same error and an empty string.
    Qo::Generic::ContainerBuffer* buffer = helper ? helper->NewContainerBuffer(0, 0) : nullptr;
    Qo::Generic::ContainerIF* container = buffer ? helper->OpenNewContainer(buffer, 0, 3) : nullptr;
    if (!container) {
        error = "cannot make the playout composition";
        return "";
    }
    Qo::Generic::Playlist playlist;
    // A file mob that cannot be made is skipped without an error, so the composition then lacks
    // that track; bits of 0, as for the pictures, leaves the sample width unset.
    auto addFile = [&](int32_t track, const std::string& path, int32_t bits) {
        auto* file = dynamic_cast<Qo::Generic::FileMobIF*>(container->CreateMob(Qo::Generic::kFileMob));
        if (!file)
            return;
        file->SetMediaPath(path.c_str());
        file->SetStartTimeCode(job.StartTimeCode());
        file->SetDuration(frames);
        if (bits > 0)
            file->SetSampleWidth(bits);
        // The playlist keeps only the mob's ID, taken before the mob is released, and one segment
        // spanning the whole clip.
        playlist.AddTrack(track).AddSegment(Qo::Generic::Segment(file->GetMobID(), frames));
        container->ReleaseMob(file);
    };
    addFile(0, pictureFile, 0);
    // Audio tracks follow the map's key order: tracks 1 and 3 give "audio1.wav" and "audio3.wav"
    // after the pictures.
    for (const auto& [track, bits] : audioBits)
        addFile(track, AudioName(track), bits);

    auto* composition =
        dynamic_cast<Qo::Generic::CompositionMobIF*>(container->CreateMob(Qo::Generic::kCompositionMob));
    if (composition) {
        composition->SetName(job.ClipName().c_str());
        composition->SetDuration(frames);
        composition->SetVideoStandard(job.VideoStandard());
        composition->SetStartTimeCode(job.StartTimeCode());
        composition->SetTapeID(job.Value("lookupname").c_str());
        composition->AddCompressorName(job.VideoCompression().c_str());
        composition->SetPlaylist(playlist);
        container->ReleaseMob(composition);
    }
    // The container is returned even when no composition mob was made, and that case then fails as
    // well.
    if (!helper->ReturnContainer(container) || !composition) {
        error = "cannot make the playout composition";
        return "";
    }
    // The bytes are copied by size, not as a C string, so zero bytes inside the container are
    // kept.
    return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
}

std::string CompositionStartDigits(const std::string& path)
{
    using namespace Qo::Generic;
    HelperIF* helper = CreateHelper(path.c_str());
    if (!helper)
        return "";
    std::string text;
    ContainerBuffer* buffer = helper->BufferFromFile(path.c_str());
    ContainerIF* container = buffer ? helper->OpenContainer(buffer, kOpenRead) : nullptr;
    if (container) {
        // Only the first ID listed is opened; a file with no composition mob gives an empty
        // answer.
        const std::vector<MobID> ids = container->GetCompositionMobIDs(true);
        MobIF* mob = ids.empty() ? nullptr : container->OpenMob(ids.front());
        if (auto* composition = dynamic_cast<CompositionMobIF*>(mob)) {
            TimeCode start;
            composition->GetStartTimeCode(start);
            char digits[16];
            // Each field is at least two digits wide, so 1:02:03:04 gives "01020304".
            std::snprintf(digits, sizeof digits, "%02d%02d%02d%02d", start.hours, start.minutes, start.seconds,
                          start.frames);
            text = digits;
        }
        if (mob)
            container->ReleaseMob(mob);
        helper->ReturnContainer(container);
    }
    // The helper is deleted on every path that made one, also when the file could not be opened.
    DeleteHelper(helper);
    return text;
}

}  // namespace tessan
