/*
 * Plays a composition file and its media folder out through a sender plug-in. Run opens the
 * composition through a helper and takes its first composition mob. It opens the media folder and
 * refuses media that fall short of the composition. Only then does it load the plug-in, check its
 * interface version and create a sender. Push opens the sender and sends frame by frame, each
 * frame over every track of the track list in turn: a picture, an audio slice sized by
 * CadenceSamples, or a null frame where a track has no media or the composition leaves a filler
 * hole. The sender pointer is cleared under _controlMutex before Delete runs on the copy.
 */
#include "outside/tessan/CPlayoutTransfer.h"

#include <algorithm>
#include <map>
#include <memory>

#include "outside/qo/Generic/CompositionMobIF.h"
#include "outside/qo/Generic/ContainerIF.h"
#include "outside/qo/Generic/FileMobIF.h"
#include "outside/qo/Generic/HelperIF.h"
#include "outside/qo/Generic/MediaDescriptor.h"
#include "outside/qo/Generic/Playlist.h"
#include "outside/tessan/HelperPtr.h"
#include "outside/tessan/MediaFolder.h"

namespace tessan
{

namespace
{

// Audio tracks are numbered 1 to this bound and track 0 is the picture; audioPosition in Push is
// sized one past it so it can be indexed by track number.
constexpr int32_t kMaxAudioTrack = 8;
// Samples of 48 kHz sound per frame at 25 and 50 frames/s: 48000 / 25 = 1920 and 48000 / 50 = 960.
constexpr uint32_t kSamples25 = 1920;
constexpr uint32_t kSamples50 = 960;
// 48 kHz over 29.97 and 59.94 frames/s: five-frame cadences.
constexpr uint32_t kCadence2997[5] = {1602, 1601, 1602, 1601, 1602};
// Each cadence sums to a whole count over five frames: 1602 + 1601 + 1602 + 1601 + 1602 = 8008,
// and 4 × 801 + 800 = 4004.
constexpr uint32_t kCadence5994[5] = {801, 801, 801, 801, 800};

// The sample width of the composition's sound, as its first audio file mob describes it; 0 when none does.
int32_t SoundWidth(Qo::Generic::CompositionMobIF* composition)
{
    // Only the first playlist is consulted, here and in TrackList and Holes.
    Qo::Generic::Playlist* playlist = composition->GetPlaylist(0);
    Qo::Generic::ContainerIF* container = composition->GetContainer();
    if (!playlist || !container)
        return 0;
    // Track numbers below 1 are skipped, since track 0 carries pictures; the first positive width
    // found wins, and each mob opened is released before the next.
    for (int32_t number : playlist->GetTrackList()) {
        Qo::Generic::Track* track = nullptr;
        if (number < 1 || !playlist->GetTrack(number, track))
            continue;
        for (int32_t i = 0; Qo::Generic::Segment* segment = track->GetNthSegment(i); ++i) {
            Qo::Generic::MobIF* mob = container->OpenMob(segment->GetFileMobID());
            int32_t width = 0;
            if (auto* file = dynamic_cast<Qo::Generic::FileMobIF*>(mob))
                if (auto* sound = dynamic_cast<Qo::Generic::SoundDescriptor*>(file->GetMediaDescriptor()))
                    width = sound->GetSampleWidth();
            if (mob)
                container->ReleaseMob(mob);
            if (width > 0)
                return width;
        }
    }
    return 0;
}

// A composition without a playlist is taken as the picture track alone.
std::vector<int32_t> TrackList(Qo::Generic::CompositionMobIF* composition)
{
    if (Qo::Generic::Playlist* playlist = composition->GetPlaylist(0))
        return playlist->GetTrackList();
    return {0};
}

// The frames of a track that its filler segments (a segment of no file mob) leave without media: a picture or
// sound.
std::vector<bool> Holes(Qo::Generic::CompositionMobIF* composition, int32_t number, int32_t duration)
{
    // A negative duration gives an empty vector, so no frame is marked.
    std::vector<bool> holes(static_cast<size_t>(std::max(duration, 0)), false);
    Qo::Generic::Playlist* playlist = composition->GetPlaylist(0);
    Qo::Generic::Track* track = nullptr;
    if (!playlist || !playlist->GetTrack(number, track) || !track)
        return holes;
    int64_t at = 0;
    for (int32_t i = 0; Qo::Generic::Segment* segment = track->GetNthSegment(i); ++i) {
        // Each segment's end is clamped to the duration, and a negative length counts as 0. For
        // example, at 90 with a 20-frame filler in a 100-frame composition, only frames 90 to 99
        // are marked.
        const int64_t end = std::min<int64_t>(at + std::max(segment->GetLength(), 0), duration);
        if (!segment->GetFileMobID().IsValid())
            for (int64_t frame = at; frame < end; ++frame)
                holes[static_cast<size_t>(frame)] = true;
        at = end;
    }
    return holes;
}

}  // namespace

// Returns why the media are too short for the composition, or an empty string when they cover it.
// A track without media (no pictures, or no audio file for that number) is not a shortfall,
// because Push sends it as null frames.
std::string CPlayoutTransfer::MediaShortfall(Qo::Generic::CompositionMobIF* composition, const CMediaReader& media)
{
    const int64_t duration = std::max(composition->GetDuration(), 0);
    Qo::Generic::TimeCode start;
    composition->GetStartTimeCode(start);
    for (int32_t track : TrackList(composition)) {
        if (track == 0) {
            const size_t pictures = media.PictureCount();
            if (pictures > 0 && pictures < static_cast<uint64_t>(duration))
                return "the media hold " + std::to_string(pictures) + " pictures, the composition " +
                       std::to_string(duration);
            continue;
        }
        const CWavReader* wav = track >= 1 && track <= kMaxAudioTrack ? media.Audio(track) : nullptr;
        if (!wav)
            continue;
        uint64_t needed = 0;
        // The need is summed frame by frame so the five-frame cadence is followed. For example, 10
        // frames at 29.97 interlaced need 2 × 8008 = 16016 samples.
        for (int64_t frame = 0; frame < duration; ++frame)
            needed += CadenceSamples(composition->GetVideoStandard(), start.rate, frame);
        // At 29.97 Hz the ingest's own cadence of 8008 samples per 5 frames may end a few samples short of this
        // one; the playout sends what is left as a short last frame.
        constexpr uint64_t kCadenceSlack = 4;
        if (wav->Samples() + kCadenceSlack < needed)
            return "audio track " + std::to_string(track) + " holds " + std::to_string(wav->Samples()) +
                   " samples, the composition needs " + std::to_string(needed);
    }
    return {};
}

CPlayoutTransfer::CPlayoutTransfer(std::string compositionPath, std::string mediaFolder)
    : CTransfer("Dornsend"), _strComposition(std::move(compositionPath)), _strMedia(std::move(mediaFolder))
{
}

// A rate of 50 or 60 is taken as progressive. At 29.97 the sample count depends on the frame's
// place in the five-frame cadence: frame 7 interlaced takes index 2, which is 1602. Every other
// standard gets a fixed 1920 or 960.
uint32_t CPlayoutTransfer::CadenceSamples(int32_t videoStandard, int32_t rate, int64_t frame)
{
    bool progressive = rate == 50 || rate == 60;
    if (videoStandard == Qo::Generic::kVideoStandard2997Hz)
        return progressive ? kCadence5994[frame % 5] : kCadence2997[frame % 5];
    return progressive ? kSamples50 : kSamples25;
}

TransferResult CPlayoutTransfer::Run()
{
    TransferResult result;
    // Each step runs only when the one before it produced something, so any failure leaves
    // container null and ends here with the helper's error.
    HelperPtr helper(Qo::Generic::CreateHelper(_strComposition.c_str()));
    Qo::Generic::ContainerBuffer* buffer = helper ? helper->BufferFromFile(_strComposition.c_str()) : nullptr;
    Qo::Generic::ContainerIF* container = buffer ? helper->OpenContainer(buffer, Qo::Generic::kOpenRead) : nullptr;
    if (!container) {
        result.hostText = "composition " + _strComposition + ": " + (helper ? helper->GetLastError() : "no helper");
        return result;
    }
    // Only the first composition mob id returned is played.
    std::vector<Qo::Generic::MobID> ids = container->GetCompositionMobIDs(true);
    Qo::Generic::MobIF* mob = ids.empty() ? nullptr : container->OpenMob(ids.front());
    auto* composition = dynamic_cast<Qo::Generic::CompositionMobIF*>(mob);
    CMediaReader media;
    if (!composition)
        result.hostText = "composition " + _strComposition + " holds no composition mob";
    else if (!media.Open(_strMedia))
        result.hostText = media.Error();
    else if (std::string shortfall = MediaShortfall(composition, media); !shortfall.empty())
        result.hostText = shortfall;
    else if (LoadPlugin(result)) {
        auto create = reinterpret_cast<Qo::Playback::CreateSenderFn>(Export("Create"));
        auto version = reinterpret_cast<Qo::Playback::GetDornVersionFn>(Export("GetDornVersion"));
        int32_t senderVersion = 0;
        if (!create || !version)
            result.hostText = "the plug-in lacks Create or GetDornVersion";
        else if (Guard(result, "GetDornVersion", [&] { version(&senderVersion); }) &&
                 senderVersion != Qo::Playback::kSenderVersion)
            result.hostText = "incompatible sender: interface version " + std::to_string(senderVersion);
        else if (result.hostText.empty() && Guard(result, "Create", [&] { _sender = create(); }) && !_sender)
            result.hostText = "the plug-in made no sender";
        if (_sender && result.hostText.empty())
            Push(composition, media, result);
        // The sender is taken out under _controlMutex, so a reader holding that lock sees null
        // before Delete runs on the copy.
        Qo::Playback::Sender_1* sender = _sender;
        {
            std::lock_guard lock(_controlMutex);
            _sender = nullptr;
        }
        if (sender)
            Guard(result, "Delete", [&] { sender->Delete(); });
    }
    if (mob)
        container->ReleaseMob(mob);
    // helper cannot be null here: a container exists only if the helper made one.
    helper->ReturnContainer(container);

    result.cancelled = result.cancelled || CancelRequested();
    result.frames = _nFramesDone;
    // Completion also needs every frame counted; expectedFrames is set to the duration in Push.
    result.complete = result.code == Qo::Playback::kSendOk && result.hostText.empty() && !result.cancelled &&
                      result.frames == result.expectedFrames;
    return result;
}

void CPlayoutTransfer::Push(Qo::Generic::CompositionMobIF* composition, CMediaReader& media, TransferResult& result)
{
    int32_t opened = Qo::Playback::kSendFailed;
    // Attach comes only after a successful Open, so control calls never reach a sender that did
    // not open.
    if (!Guard(result, "Open", [&] { opened = _sender->Open(composition); }))
        return;
    result.code = opened;
    if (opened != Qo::Playback::kSendOk) {
        Guard(result, "GetErrorText", [&] { result.pluginText = _sender->GetErrorText(); });
        result.hostText = "the sender did not open";
        return;
    }
    Attach();
    int32_t duration = composition->GetDuration();
    int32_t standard = composition->GetVideoStandard();
    Qo::Generic::TimeCode start;
    composition->GetStartTimeCode(start);
    result.expectedFrames = duration;
    _nFramesExpected = duration;
    const std::vector<int32_t> tracks = TrackList(composition);
    int32_t width = SoundWidth(composition);
    std::vector<uint64_t> audioPosition(kMaxAudioTrack + 1, 0);
    for (int32_t track : tracks) {
        const CWavReader* wav = track >= 1 && track <= kMaxAudioTrack ? media.Audio(track) : nullptr;
        // A width mismatch is recorded before the frame loop, whose condition then sends no frame;
        // the sender is still closed below.
        if (wav && width > 0 && wav->Bits() != width && result.hostText.empty())
            result.hostText = "audio track " + std::to_string(track) + " holds " + std::to_string(wav->Bits()) +
                              "-bit samples, the composition " + std::to_string(width) + "-bit";
    }

    std::map<int32_t, std::vector<bool>> holes;
    for (int32_t track : tracks)
        holes[track] = Holes(composition, track, duration);
    std::vector<uint8_t> bytes;
    for (int32_t frame = 0; frame < duration && result.hostText.empty(); ++frame) {
        bool going = true;
        for (int32_t track : tracks) {
            // A track without media goes as null frames, and so does a hole the composition leaves in a track
            // (the media's picture or sound of that frame is not sent: a sound filler plays as silence); a track
            // with media never has a hole filled by them.
            const bool hole = holes[track][static_cast<size_t>(frame)];
            if (track == 0) {
                // Media with no pictures at all send the picture track as null frames throughout.
                const bool has = media.PictureCount() > 0 && !hole;
                if (has && !media.Picture(static_cast<size_t>(frame), bytes)) {
                    result.hostText = "cannot read picture " + std::to_string(frame) + " of the media";
                    going = false;
                } else {
                    going = SendOne(0, frame, has ? &bytes : nullptr, 1, result);
                }
                // Frames are counted on the picture track only.
                if (going)
                    ++_nFramesDone;
            } else if (track >= 1 && track <= kMaxAudioTrack) {
                uint32_t samples = CadenceSamples(standard, start.rate, frame);
                const CWavReader* wav = hole ? nullptr : media.Audio(track);
                const uint64_t position = audioPosition[static_cast<size_t>(track)];
                // An ingest's own cadence may leave the last frame a sample or two short of this one: what is
                // left goes as a short frame, never as silence.
                if (wav && position < wav->Samples() && wav->Samples() - position < samples)
                    samples = static_cast<uint32_t>(wav->Samples() - position);
                if (wav && !wav->Take(position, samples, bytes)) {
                    result.hostText =
                        "audio track " + std::to_string(track) + " ends before frame " + std::to_string(frame);
                    going = false;
                } else {
                    going = SendOne(track, frame, wav ? &bytes : nullptr, samples, result);
                }
                // The position advances over holes and null frames too, so a filler skips its
                // media's samples and later sound stays aligned with its frame.
                audioPosition[static_cast<size_t>(track)] += samples;
            }
            if (!going)
                break;
        }
        if (!going)
            break;
    }
    int32_t closed = Qo::Playback::kSendFailed;
    // If Close throws, closed stays kSendFailed, which clears the count below.
    if (Guard(result, "Close", [&] { closed = _sender->Close(); }) && result.code == Qo::Playback::kSendOk)
        result.code = closed;
    // A sender whose close fails, or that was cancelled, keeps no clip: none of the frames it was handed is
    // confirmed by its target.
    if (closed != Qo::Playback::kSendOk)
        _nFramesDone = 0;
    Guard(result, "GetErrorText", [&] { result.pluginText = _sender->GetErrorText(); });
    Detach();
    if (result.code == Qo::Playback::kSendCancelled)
        result.cancelled = true;
}

// Sends one frame of one track and returns whether the transfer goes on. A Guard failure or a code
// other than kSendOk stops both loops in Push.
bool CPlayoutTransfer::SendOne(int32_t track, int32_t frame, std::vector<uint8_t>* bytes, uint32_t samples,
                               TransferResult& result)
{
    int32_t code = Qo::Playback::kSendFailed;
    bool called;
    if (bytes) {
        // The sender owns the data from here and frees it with delete[].
        Qo::Playback::FrameRecord record;
        record.track = track;
        record.frameNumber = frame;
        record.numSamples = samples;
        record.length = static_cast<uint32_t>(bytes->size());
        // The bytes are copied into a fresh buffer because the same vector is refilled for the
        // next frame.
        record.data = new uint8_t[bytes->size()];
        std::copy(bytes->begin(), bytes->end(), record.data);
        called = Guard(result, "Send", [&] { code = _sender->Send(record); });
    } else {
        called = Guard(result, "SendNull", [&] { code = _sender->SendNull(track, frame); });
    }
    if (!called)
        return false;
    result.code = code;
    // A failed frame ends the transfer: a clip with a hole is no playout.
    return code == Qo::Playback::kSendOk;
}

}  // namespace tessan
