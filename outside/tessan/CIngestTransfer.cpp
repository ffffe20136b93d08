#include "outside/tessan/CIngestTransfer.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "outside/qo/Generic/HelperIF.h"
#include "outside/tessan/CRecordingSource.h"
#include "outside/tessan/DurableFile.h"
#include "outside/tessan/HelperPtr.h"
#include "outside/tessan/MarksInClip.h"
#include "outside/tessan/MediaFolder.h"
#include "outside/tessan/PlayoutComposition.h"

namespace tessan
{

namespace
{

// A look at the source is bounded by CRecordingSource::kLookBound, within which it does all it asks. A look at a
// clip file reads its own bytes (a finished one is told by them) and, where they cannot tell, asks the kernel whether
// a writer holds that file; only one without its footer that no writer holds, or whose writers the kernel cannot
// tell, is then watched for changes. The count of a clip no longer recorded, which its marks are checked against,
// and the length a recording declares, which its progress counts against, are part of the same look. A cancel ends
// each wait; at the end only the count waits, for the cancel's grace.
using Clock = std::chrono::steady_clock;
using Asked = CRecordingSource::Asked;
using AtCancel = CRecordingSource::AtCancel;

double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

CIngestTransfer::CIngestTransfer(CIngestJob job, std::string outFolder)
    : CTransfer("Recalo"), _job(std::move(job)), _strOut(std::move(outFolder))
{
}

bool CIngestTransfer::Load(TransferResult& result)
{
    if (!_bLoaded) {
        _bLoaded = true;
        TransferResult loading;
        if (LoadPlugin(loading)) {
            _pCreate = reinterpret_cast<Qo::Ingest::CreateAPIFn>(Export("QoCreateAPI", "Create"));
            _pCheck = reinterpret_cast<Qo::Ingest::CheckAPIVersionFn>(Export("QoCheckAPIVersion", "CheckVersion"));
            _pDestroy = reinterpret_cast<Qo::Ingest::DeleteAPIFn>(Export("QoDeleteAPI", "Delete"));
            _pVersion = reinterpret_cast<Qo::Ingest::GetReceiverVersionFn>(Export("GetReceiverVersion"));
            if (!_pCreate || !_pCheck || !_pDestroy || !_pVersion)
                loading.hostText =
                    "the plug-in lacks QoCreateAPI, QoCheckAPIVersion, QoDeleteAPI or GetReceiverVersion";
        }
        _strLoadError = loading.hostText;
    }
    if (_strLoadError.empty())
        return true;
    result.hostText = _strLoadError;
    return false;
}

TransferResult CIngestTransfer::Run()
{
    TransferResult result;
    result.expectedFrames = _job.Duration();
    _nFramesExpected = _job.Duration();
    _bFollowsRecording = false;
    _recordingFrames.reset();
    _recordingDeclared.reset();
    _bRecordingNotFollowed = false;
    _bChecksServerClipEnd = false;
    _bServerClipWhole = false;
    _bServerClipCounted = false;
    _serverClipFields.reset();
    // A job that does not say its clip is being recorded is looked at: the service sets the receiver's live flag.
    const bool looked = !_job.IsLive();
    if (looked && !LookAtSource(result))
        return result;
    // What a recording's progress counts against is the length it declares, or none: never what was described.
    if (_job.IsLive()) {
        _nFramesExpected = _recordingDeclared.value_or(0);
        _bFollowsRecording = true;
    }
    std::string composition = _job.MakeComposition();
    if (composition.empty()) {
        result.hostText = _job.Error();
        return result;
    }
    HelperPtr helper(Qo::Generic::CreateHelper(Qo::Generic::kContainerAAF));
    Qo::Generic::ContainerBuffer* buffer =
        helper ? helper->BufferFromMemory(composition.data(), static_cast<uint32_t>(composition.size()), 0) : nullptr;
    if (!buffer) {
        result.hostText = "cannot hold the composition";
        return result;
    }
    if (!Load(result))
        return result;
    const auto create = _pCreate;
    const auto check = _pCheck;
    const auto destroy = _pDestroy;
    const auto version = _pVersion;

    // Create, check, then Open.
    if (!Guard(result, "QoCreateAPI", [&] { _receiver = create(); }) || !_receiver) {
        if (result.hostText.empty())
            result.hostText = "the plug-in made no receiver";
        return result;
    }
    int32_t receiverVersion = 0;
    int32_t checked = -1;
    bool compatible = Guard(result, "the version check", [&] {
        checked = check(kApiVersion);
        version(&receiverVersion);
    });
    if (compatible && (checked != 0 || receiverVersion != Qo::Ingest::kReceiverVersion)) {
        result.hostText = "incompatible receiver: version check " + std::to_string(checked) + ", interface version " +
                          std::to_string(receiverVersion);
        compatible = false;
    }
    if (compatible) {
        bool opened = false;
        int32_t openedFlag = 0;
        // A job that said itself that its clip file is recorded was not looked at: its look, for the length the
        // recording declares, runs beside the receiver, whose start it never holds, and is taken once it answered.
        const CRecordingSource source(_job);
        if (!looked && _job.IsLive() && !source.IsServerClip() && source.CanBeFollowed())
            _declaredLook.emplace(source.Begin(Asked{.count = true}));
        // A cancel reaches the receiver also while it opens: connecting to a silent server may take long.
        Attach();
        if (Guard(result, "Open", [&] { opened = _receiver->Open(buffer, &openedFlag); }) && !opened) {
            Guard(result, "GetErrorCode", [&] {
                result.code = _receiver->GetErrorCode();
                result.pluginText = _receiver->GetErrorText();
            });
            result.hostText = "the receiver did not open";
            if (const std::string gone = GoneClipFile(); !gone.empty())
                result.hostText += ": " + gone;
        }
        if (!opened) {
            Detach();
            // A server clip taken live that did not open is still counted, by its table: what the ingest fell short
            // of. A clip file whose disk may be what held the open is not looked at again.
            if (_job.IsLive() && source.IsServerClip())
                CountRecording();
        }
        if (opened) {
            Pull(result);
            const auto closing = Clock::now();
            Guard(result, "Close", [&] { _receiver->Close(); });
            _phases.close += Seconds(closing);
            Guard(result, "GetErrorText", [&] { result.pluginText = _receiver->GetErrorText(); });
            Detach();
        }
        TakeDeclaredLength();
        _declaredLook.reset();
    }
    Qo::Ingest::Receiver* receiver = _receiver;
    {
        std::lock_guard lock(_controlMutex);
        _receiver = nullptr;
    }
    Guard(result, "QoDeleteAPI", [&] { destroy(receiver); });

    result.cancelled = result.cancelled || CancelRequested();
    result.frames = _nFramesDone;
    result.complete = result.code == Qo::Ingest::kReceiveEndOfData && result.hostText.empty() && !result.cancelled;
    // A recording's length is known only once it has ended: its count is what it held then, not what was described
    // nor what came.
    if (_job.IsLive() || _bRecordingNotFollowed || _recordingFrames) {
        result.expectedFrames = std::max<int64_t>(_recordingFrames.value_or(result.frames), result.frames);
        // One that failed short of what its header declares counts what came of what it declares: the one count
        // its end is told by.
        if (_job.IsLive() && !result.complete && !result.cancelled && _recordingDeclared)
            result.expectedFrames = std::max(result.expectedFrames, *_recordingDeclared);
        // One the end's look could not count (its share stopped answering) is counted against what it was known to
        // declare, else against what the job asked: never against what came alone.
        if (!_recordingFrames && !result.complete)
            result.expectedFrames =
                std::max(result.expectedFrames, _recordingDeclared.value_or(int64_t{_job.Duration()}));
    }
    return result;
}

std::string CIngestTransfer::GoneClipFile() const
{
    const CRecordingSource source(_job);
    if (CancelRequested() || source.IsServerClip() || !source.CanBeFollowed())
        return {};
    // Only the name is asked: a file that is there but does not answer keeps the receiver's own cause.
    const auto look = source.GoneWithin([this] { return CancelRequested(); });
    return look && look->gone ? "the clip file " + _job.Value("lookupname") + " is gone: renamed or removed" : "";
}

bool CIngestTransfer::LookAtSource(TransferResult& result)
{
    const CRecordingSource source(_job);
    const auto cancelled = [this] { return CancelRequested(); };
    // A clip file is counted as it is looked at, so that marks it does not hold are refused before anything is
    // written; the file the browser's TCP stream sends too, whose recording may have ended short. A server's look
    // counts it.
    auto look = source.LookWithin(Asked{.count = true, .growth = true}, cancelled);
    const std::string name = _job.Value("lookupname");
    // A clip file's look that did not end is told; a server that does not answer is left to the receiver's own
    // wait, which tells it.
    if (!look && !source.IsServerClip() && !CancelRequested()) {
        result.hostText = "ingest job: the clip file " + name + " did not answer within " +
                          std::to_string(CRecordingSource::kLookBound.count()) + " s";
        return false;
    }
    const auto described = _job.DescribedWholeClipFields();
    // A server clip taken to its end is asked again at the ingest's end whether that is still its end.
    if (source.IsServerClip()) {
        _bServerClipCounted = look && look->frames;
        _serverClipFields = look ? look->clipFields : std::nullopt;
        _bServerClipWhole = described || (_bServerClipCounted && *look->frames <= _job.Duration());
        // Its table is asked again at the end whether it still declares what came, and, of a clip taken whole,
        // whether that is still its end.
        _bChecksServerClipEnd = _bServerClipWhole || _bServerClipCounted;
    }
    if (!look)
        return true;
    // A clip asked for whole that is longer now than it was described was still being recorded then: it is followed
    // as a recording to its own end, which the receiver tells, not cut at the length it had. One without its footer
    // that no writer holds is left to the rules below. A server clip likewise: the server ends the transfer at the
    // clip's own end. The browser's TCP stream sends the file as the browser read it.
    if (source.CanBeFollowed() && (source.IsServerClip() || !look->footerless) && described && look->clipFields &&
        *look->clipFields > *described)
        look->recording = true;
    // Without its footer, no writer seen and no change while it was watched:
    bool recorderGone = false;
    if (!look->recording && look->footerless) {
        // Where the kernel says no writer holds the file, its recorder is gone, wherever it was killed (with room
        // reserved for its next block or not): it is read with the whole blocks it holds.
        if (look->noWriter) {
            recorderGone = true;
        } else if (look->unwrittenTail) {
            // The same where the kernel cannot tell: a recording that pauses, or one whose recorder is gone; its
            // pictures are not all there.
            result.hostText = "ingest job: " + name +
                              " is being recorded: its file has room for pictures not written yet; ingest it live, or "
                              "once its recording has ended";
            result.refused = true;
            return false;
        }
        // Short of what it declares on a share, whose caches may hide its writer and its growth: followed as a
        // recording, whose own end the receiver tells.
        if (look->onShare)
            look->recording = true;
    }
    if (look->recording) {
        if (source.CanBeFollowed()) {
            _job.SetLive(true);
            _recordingDeclared = look->declaredFrames;
        } else
            _bRecordingNotFollowed = true;
        return true;
    }
    if (!look->clipFrames || CancelRequested())
        return true;
    // A recording whose recorder is gone is the clip its header declares, cut short: marks within that are taken;
    // a job up to the end of its whole blocks or past it is taken to what it declares, and the receiver reads the
    // whole blocks and tells where they end, so that it is counted against what it declares. A part that ends within
    // its whole blocks is taken as from any clip.
    const int64_t held = *look->clipFrames;
    const int64_t declared = recorderGone && look->declaredFrames ? *look->declaredFrames + _job.TrimIn() : held;
    const MarksInClip place = PlaceMarks(_job, std::max(held, declared), look->firstField);
    // The browser's TCP stream sends what it read of the file: the marks were its own.
    if (source.CanBeFollowed()) {
        if (!place.refusal.empty()) {
            result.hostText = "ingest job: " + place.refusal;
            result.refused = true;
            return false;
        }
        // Bare marks name their pictures by the clip's own timecode: the ingest starts at the markin's.
        if (!_job.GivesClipTimecodes() && look->firstField && place.firstFrame > 0)
            _job.StartAt(place.firstFrame);
    }
    if (recorderGone && place.refusal.empty() && place.firstFrame + _job.Duration() >= held &&
        declared > place.firstFrame + _job.Duration()) {
        _job.EndAt(declared);
        result.expectedFrames = _job.Duration();
        _nFramesExpected = _job.Duration();
    }
    return true;
}

void CIngestTransfer::TakeDeclaredLength()
{
    if (!_declaredLook || !(_declaredLook->Ended() || _declaredLook->Past()))
        return;
    // One past its bound is dropped unanswered: the length stays unknown.
    const auto look = _declaredLook->Ended() ? _declaredLook->Answer([] { return false; }) : std::nullopt;
    _declaredLook.reset();
    if (look && look->declaredFrames) {
        _recordingDeclared = look->declaredFrames;
        _nFramesExpected = *look->declaredFrames;
    }
}

std::optional<CRecordingSource::Look> CIngestTransfer::CountRecording()
{
    auto look = CRecordingSource(_job).LookWithin(Asked{.count = true}, [this] { return CancelRequested(); },
                                                  AtCancel::kGrace);
    if (look) {
        _recordingFrames = look->frames;
        _recordingDeclared = look->declaredFrames;
    }
    return look;
}

void CIngestTransfer::Pull(TransferResult& result)
{
    _phases = Phases();
    const auto streaming = Clock::now();
    CMediaWriter media;
    media.SetOnFailedPictureFlush(_onFailedPictureFlush);
    if (!media.Open(_strOut, _job.Value("KorvoDataType"))) {
        result.hostText = media.Error();
        return;
    }
    std::vector<int32_t> tracks;
    Guard(result, "GetTrackList", [&] { tracks = _receiver->GetTrackList(); });
    if (tracks.empty() && result.hostText.empty())
        result.hostText = "the receiver has no tracks";
    // Recv until a non-zero code; the frames come in the order of the track list.
    for (uint64_t call = 0; result.hostText.empty(); ++call) {
        int32_t track = tracks[call % tracks.size()];
        Qo::Ingest::Frame* frame = nullptr;
        int32_t code = -1;
        if (!Guard(result, "Recv", [&] { code = _receiver->Recv(frame); }))
            break;
        result.code = code;
        ManifestCall entry{track, 0, 0, code};
        bool stored = true;
        if (frame) {
            Guard(result, "the frame", [&] {
                entry.size = frame->GetSize();
                entry.samples = frame->GetNumSamples();
                if (code == Qo::Ingest::kReceiveOk)
                    stored = media.Add(track, frame->GetData(), entry.size, entry.samples);
            });
            // Every frame goes back to its maker, whatever became of it.
            Guard(result, "Release", [&] { frame->Release(); });
        }
        media.Record(entry);
        if (code == Qo::Ingest::kReceiveCancelled)
            result.cancelled = true;
        if (code != Qo::Ingest::kReceiveOk)
            break;
        if (!frame) {
            result.hostText = "the receiver gave no frame with code 0";
            break;
        }
        if (!stored) {
            result.hostText = media.Error();
            break;
        }
        if (call % tracks.size() == 0)
            ++_nFramesDone;
        TakeDeclaredLength();
    }
    _phases.stream = Seconds(streaming);
    const auto closing = Clock::now();
    const auto cancelled = [this] { return CancelRequested(); };
    int64_t frames = _nFramesDone;
    if (_job.IsLive() || _bRecordingNotFollowed) {
        // A cancelled ingest still counts the recording, within the cancel's grace.
        const auto look = CountRecording();
        // A recording this road cannot follow came in part while it is still recorded or holds more than came.
        if (_bRecordingNotFollowed && result.hostText.empty() && !result.cancelled &&
            (!look || look->recording || look->frames.value_or(0) > frames))
            result.hostText = "the clip was still being recorded: " + std::to_string(frames) + " frames came" +
                              (look && look->frames ? " of the " + std::to_string(*look->frames) + " it held" : "");
    } else if (_bChecksServerClipEnd && result.code == Qo::Ingest::kReceiveEndOfData && result.hostText.empty() &&
               !result.cancelled && frames == _job.Duration()) {
        // A server clip came whole only if the end it had when the ingest began is still its end: one whose OUT
        // moved meanwhile was being recorded, which a clip table without a sequence does not say.
        const auto look = CRecordingSource(_job).LookWithin(Asked{.count = true}, cancelled, AtCancel::kGrace);
        // A server that gave no clip table at the start either is left to the receiver's answer, as it was then.
        if ((!look || !look->frames) && _bServerClipCounted) {
            result.hostText = "cannot tell whether the clip " + _job.Value("lookupname") +
                              (_bServerClipWhole ? " grew" : " still declares the frames that came") +
                              " during the ingest: its server gave no clip table within " +
                              std::to_string(CRecordingSource::kLookBound.count()) + " s";
        } else if (look && look->frames && *look->frames < frames) {
            // What came was declared as it came: a table stored again since declares less.
            result.hostText = "the server's clip table declares " + std::to_string(*look->frames) + " frames now, " +
                              std::to_string(frames) + " came: it changed during the ingest";
        } else if (_bServerClipWhole && look && look->frames &&
                   (look->recording ||
                    (look->clipFields && _serverClipFields && *look->clipFields > *_serverClipFields))) {
            _recordingFrames = look->frames;
            result.hostText = "the clip grew during the ingest: " + std::to_string(frames) + " frames came of the " +
                              std::to_string(*look->frames) + " it holds now";
        }
    }
    // The end of the data is the end of the clip only when every frame came.
    if (result.code == Qo::Ingest::kReceiveEndOfData && result.hostText.empty() && !result.cancelled &&
        !_job.IsLive() && frames != _job.Duration())
        result.hostText =
            "the receiver ended after " + std::to_string(frames) + " of " + std::to_string(_job.Duration()) + " frames";
    std::string text = result.hostText.empty() ? "" : result.hostText;
    Guard(result, "GetErrorText", [&] {
        if (text.empty())
            text = _receiver->GetErrorText();
    });
    bool complete = result.code == Qo::Ingest::kReceiveEndOfData && result.hostText.empty() && !result.cancelled;
    // The media first, then what plays it out again, and the manifest's record of completeness last: a
    // failure at any step leaves no claim of a complete clip.
    if (!media.CloseMedia(complete) && result.hostText.empty()) {
        result.hostText = media.Error();
        complete = false;
    }
    std::string path = (std::filesystem::path(_strOut) / kCompositionName).string();
    if (complete) {
        std::string error;
        std::string composition =
            MakePlayoutComposition(_job, static_cast<int32_t>(frames), media.PictureName(), media.AudioBits(), error);
        if (composition.empty() || !WriteFileDurably(path, composition, error)) {
            result.hostText = error.empty() ? "cannot write " + path : error;
            complete = false;
        }
    }
    if (!media.WriteManifest(result.code, complete, frames, result.hostText.empty() ? text : result.hostText)) {
        if (result.hostText.empty())
            result.hostText = media.Error();
        complete = false;
    }
    // No composition stays beside media that are not whole, whoever wrote it.
    if (!complete) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    _phases.close = Seconds(closing);
}

}  // namespace tessan
