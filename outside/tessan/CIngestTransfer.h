#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "outside/qo/Ingest/Receiver.h"
#include "outside/tessan/CIngestJob.h"
#include "outside/tessan/CRecordingSource.h"
#include "outside/tessan/CTransfer.h"

namespace tessan
{

// One ingest: the receiver plug-in opened on the job's composition, pulled frame by frame into a
// media folder.
class CIngestTransfer : public CTransfer
{
public:
    CIngestTransfer(CIngestJob job, std::string outFolder);

    // Loads the plug-in and takes its entries; Run does it when nobody did before. A caller that runs the
    // transfer on a thread of its own loads first, so that the thread never needs the loader: it can then be
    // joined where the loader is held (a library's unload). False with the reason in hostText.
    bool Load(TransferResult& result);
    // Runs the transfer on the calling thread.
    TransferResult Run();

    // Seconds of the last Run's parts, so that a slow ingest shows where it lies: the frames from the first Recv
    // to the last, and the close after them (the media synced, the records written, the receiver closed).
    struct Phases {
        double stream = 0;
        double close = 0;
    };
    const Phases& LastPhases() const { return _phases; }
    // Called on the thread that flushes the pictures behind their writes when such a flush fails, with the picture
    // bytes written by then (see CSyncBehind::SetOnFailedFlush).
    void SetOnFailedPictureFlush(std::function<void(uint64_t written)> hook)
    {
        _onFailedPictureFlush = std::move(hook);
    }

    // The version text the service hands to the plug-in's check.
    static constexpr const char* kApiVersion = "1.0";

protected:
    void PluginPause() override { _receiver->Pause(); }
    void PluginResume() override { _receiver->Resume(); }
    void PluginCancel() override { _receiver->Cancel(); }
    int32_t PluginRunstate() override { return _receiver->Runstate(); }

private:
    // For a job that does not say its source is being recorded: the service looks, sets the receiver's live flag
    // for a recording, and refuses marks a clip no longer recorded does not hold. False with the reason in result
    // when the ingest ends here.
    // The clip file the job names, when it is gone (renamed, as a copy tool renames its temporary file at its end,
    // or removed): the reason a receiver that found no media gives; empty otherwise.
    std::string GoneClipFile() const;
    bool LookAtSource(TransferResult& result);
    // The length a recording declares, from the look begun beside the receiver, once it answered.
    void TakeDeclaredLength();
    void Pull(TransferResult& result);
    // A recording's count at the ingest's end, within the cancel's grace: what it holds and what it declares.
    std::optional<CRecordingSource::Look> CountRecording();

    CIngestJob _job;
    std::string _strOut;
    Qo::Ingest::Receiver* _receiver = nullptr;
    bool _bLoaded = false;
    std::string _strLoadError;
    Qo::Ingest::CreateAPIFn _pCreate = nullptr;
    Qo::Ingest::CheckAPIVersionFn _pCheck = nullptr;
    Qo::Ingest::DeleteAPIFn _pDestroy = nullptr;
    Qo::Ingest::GetReceiverVersionFn _pVersion = nullptr;
    Phases _phases;
    std::function<void(uint64_t)> _onFailedPictureFlush;
    // The source was being recorded and its road cannot follow it (the browser's TCP stream sends what it read).
    bool _bRecordingNotFollowed = false;
    // A server clip not looked at as a recording, whose table is asked again as the ingest ends.
    bool _bChecksServerClipEnd = false;
    // ... whose ingest takes it to the end it had when the ingest began.
    bool _bServerClipWhole = false;
    // The server answered the look before the ingest with the clip's length.
    bool _bServerClipCounted = false;
    std::optional<int64_t> _serverClipFields;  // its table's OUT - IN as the ingest began
    // The frames the recording held from the job's first when the ingest ended; none when it could not be read.
    std::optional<int64_t> _recordingFrames;
    std::optional<int64_t> _recordingDeclared;  // what its header declares, for one that ended short of it
    // The look for it of a job that said itself that it is recorded, until it answered.
    std::optional<CRecordingSource::Underway> _declaredLook;
};

}  // namespace tessan
