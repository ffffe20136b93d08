/*
 * Implements the ingest receiver for Korvo media. Open borrows the composition's helper, container
 * and master mob, reads the mob's attributes into _media and _tracks, picks a frame reader by
 * source and data kind, and opens it under the stall watch. Recv hands out one frame per call,
 * cycling through _tracks; only the first track of each set reads the next frame from the reader,
 * and the rest take their frames from that same read. Pause, Resume and Cancel change _nState
 * under _pauseLock and wake a waiting Recv, while Cancel and the watch thread reach the reader
 * under _readerLock. The first error text set is kept, and the code is that of the latest error.
 */
#include "receiver/KorvoReceiver.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/CLogFile.h"
#include "common/CLogManager.h"
#include "outside/qo/Generic/Filelist.h"
#include "outside/qo/Generic/HelperIF.h"
#include "outside/qo/Generic/MasterMobIF.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "receiver/CReceiverKorvoDVCProReader.h"
#include "receiver/CReceiverKorvoIMXReader.h"
#include "receiver/CReceiverKorvoVC3Reader.h"
#include "receiver/CReceiverOP1AReader.h"

namespace
{
// Shared by every receiver in the process: each constructor takes the next number, starting at 1,
// and the number only tags log lines.
std::atomic<int32_t> s_nInstances{0};

// Attribute category under which ReadComposition finds all the QO_KORVO_ settings.
constexpr const char* kUser = "_USER";
// Highest track number Recv accepts: 0 is the video track, and anything above it is asked of the
// reader as a sound track.
constexpr int32_t kMaxTrack = 8;

// True when value begins with keyword, whatever the case.
bool BeginsWith(const std::string& value, const char* keyword)
{
    // Compares only as many characters as the keyword has, so "TCPIP" and "tcp" both begin with
    // "TCP".
    return strncasecmp(value.c_str(), keyword, std::char_traits<char>::length(keyword)) == 0;
}

// Gives the what() text of a standard exception, and a fixed text for anything else thrown.
const char* What(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// The helper, container and mob that Open borrows, handed back in reverse order whatever happens.
struct Borrowed {
    // The three are filled in this order by OpenMedia; a set mob implies a set container, and a
    // set container implies a set helper, so each release below has what it needs.
    Qo::Generic::HelperIF* helper = nullptr;
    Qo::Generic::ContainerIF* container = nullptr;
    Qo::Generic::MobIF* mob = nullptr;

    // The mob goes back before its container, and the container before the helper that lent it.
    ~Borrowed()
    {
        if (mob)
            container->ReleaseMob(mob);
        if (container)
            helper->ReturnContainer(container);
        if (helper)
            Qo::Generic::DeleteHelper(helper);
    }
};
}  // namespace

// The shared log is opened by the first receiver only; a failure is kept in _strLogFault rather
// than thrown, so the receiver still works without a log.
KorvoReceiver::KorvoReceiver()
{
    _nInstance = ++s_nInstances;
    std::string logError;
    if (!theLogManager.IsOpen() &&
        !theLogManager.OpenLog(GetLogFilePath("KorvoMirel", "KorvoReceiverDll.log"), GetMaxLogSize(), "", &logError))
        _strLogFault = "KorvoReceiver: no log: " + logError;
    // The registry value is in seconds and is clamped before scaling so the product cannot wrap:
    // 45 gives 45000 ms, while anything above 4294967 gives UINT32_MAX.
    if (auto seconds = platform::Registry::GetDword(platform::RegHive::LocalMachine, kSettingsKey, kStallValue))
        _nStallMs = *seconds > UINT32_MAX / 1000 ? UINT32_MAX : *seconds * 1000;
    theLogManager.Log("KorvoReceiver:%i: v.%s", _nInstance, kVersionText);
}

// The watch thread is joined before the reader goes, so the thread never cancels a reader that is
// being destroyed; nothing may leave a destructor, so any exception is only logged.
KorvoReceiver::~KorvoReceiver()
{
    try {
        StopWatch();
        DeleteReader();
    } catch (...) {
        theLogManager.Log("KorvoReceiver:%i:Destructor - EXCEPTION !!!", _nInstance);
    }
}

// The host frees the receiver through this call, so the delete happens in the module that created
// it.
void KorvoReceiver::Delete()
{
    delete this;
}

// The first error text wins; the log fault is told only while no error has been set. An exception
// gives an empty text.
std::string KorvoReceiver::GetErrorText()
{
    try {
        std::lock_guard lock(_errorLock);
        return _strErrorText.empty() ? _strLogFault : _strErrorText;
    } catch (...) {
        return {};
    }
}

std::vector<int32_t> KorvoReceiver::GetTrackList()
{
    try {
        return _tracks;
    } catch (...) {
        return {};
    }
}

// The text stays that of the first error, for example "Cancelled" after a cancel, while the code
// always becomes this one.
int32_t KorvoReceiver::SetError(int32_t code, const std::string& text)
{
    {
        std::lock_guard lock(_errorLock);
        if (_strErrorText.empty())
            _strErrorText = text;
    }
    _nErrorCode = code;
    return code;
}

// Only plain digits, at most 12 of them, reach strtoll: signs, spaces and empty values are refused
// first, and 12 digits always fit in a long long. "8" and "8000000" give kBlockSize8MB, while "4",
// "+2" and "" give 0.
uint32_t KorvoReceiver::ParseBlockSize(const std::string& value)
{
    if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(value.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return 0;
    switch (n) {
        case 2:
        case 2000000:
        case kBlockSize2MB:
            return kBlockSize2MB;
        case 8:
        case 8000000:
        case kBlockSize8MB:
            return kBlockSize8MB;
        default:
            return 0;
    }
}

// The log format gets the instance number as its only argument; always returns false so that
// callers can return it.
bool KorvoReceiver::FailOpen(int32_t code, const char* text, const char* logFormat)
{
    theLogManager.Log(logFormat, _nInstance);
    SetError(code, text);
    return false;
}

// An exception anywhere in opening drops the reader and reports no media; *opened is set only on
// success.
bool KorvoReceiver::Open(Qo::Generic::ContainerBuffer* composition, int32_t* opened)
{
    try {
        if (!OpenMedia(composition))
            return false;
    } catch (...) {
        const char* what = What(std::current_exception());
        theLogManager.Log("KorvoReceiver:%i:Open - EXCEPTION [ %s ] !!!", _nInstance, what);
        DeleteReader();
        SetError(kErrorNoMedia, std::string("KorvoReceiver::Open: ") + what);
        return false;
    }
    if (opened)
        *opened = 1;
    return true;
}

bool KorvoReceiver::OpenMedia(Qo::Generic::ContainerBuffer* composition)
{
    // Back to defaults, so a second Open on the same object never inherits settings from the last
    // composition.
    _media = KorvoReceiverMedia();
    {
        // Everything borrowed is handed back at the end of this block, on each early return too,
        // and before the reader is opened.
        Borrowed borrowed;
        borrowed.helper = Qo::Generic::CreateHelper(composition);
        if (borrowed.helper)
            borrowed.container = borrowed.helper->OpenContainer(composition, Qo::Generic::kOpenRead);
        const std::vector<Qo::Generic::MobID> ids =
            borrowed.container ? borrowed.container->GetMasterMobIDs() : std::vector<Qo::Generic::MobID>();
        // A missing helper or container also ends here, as an empty list; the composition must
        // hold exactly one master mob.
        if (ids.size() != 1)
            return FailOpen(kErrorComposition, "KorvoReceiver::Open: Container Mobs error",
                            "KorvoReceiver:%i:Open: Container Mobs error");
        borrowed.mob = borrowed.container->OpenMob(ids[0]);
        // Null both when OpenMob gave nothing and when the mob is not a master mob.
        auto* master = dynamic_cast<Qo::Generic::MasterMobIF*>(borrowed.mob);
        if (!master)
            return FailOpen(kErrorComposition, "KorvoReceiver::Open: cannot extract proxy mob",
                            "KorvoReceiver:%i:Open: cannot extract proxy mob");
        // ReadComposition logs and sets its own error.
        if (!ReadComposition(*master))
            return false;
    }

    theLogManager.Log("KorvoReceiver:%i: Media is %li Mbits/s and %i Audios [%i tracks]", _nInstance,
                      static_cast<long>(_media.nRate), _media.nAudioTracks, static_cast<int>(_tracks.size()));
    if (_media.bLive)
        theLogManager.Log("KorvoReceiver:%i: LIVE Media signaled ...", _nInstance);

    std::unique_ptr<CReceiverFReader> reader = MakeFrameReader(_media);
    if (!reader) {
        theLogManager.Log("KorvoReceiver:%i: FAILED to Create Frame Reader for type %s::%s !!", _nInstance,
                          _media.strSourceKind.c_str(), _media.strDataKind.c_str());
        SetError(kErrorNoMedia, "KorvoReceiver::Open: cannot instantiate Frame Reader for media type");
        return false;
    }
    {
        // Cancel reaches the reader from here on, also while it connects.
        std::lock_guard lock(_readerLock);
        _pReader = std::move(reader);
        if (_nState == Qo::Ingest::kCancelled)
            _pReader->Cancel();
    }
    _pReader->SetStallTime(_nStallMs);
    _pReader->SetRecording(_media.bLive);
    // Readers take 4 for the 29.97 Hz standard and 3 for any other.
    const int32_t videoSystem = _nVideoStandard == Qo::Generic::kVideoStandard2997Hz ? 4 : 3;
    // Connecting and logging in to a source are watched like reads: a source that stalls them ends the Open.
    const int opened = Watched([&] {
        return _pReader->Open(_media.strSource, videoSystem, _media.nRate, _media.nAudioTracks, _media.nAudioBits);
    });
    if (opened != 0) {
        // A cancel is named before the reader's own cause; a stall replaces both.
        std::string cause = _nState == Qo::Ingest::kCancelled ? std::string("cancelled") : _pReader->GetFailure();
        if (_bStalled) {
            // A server that answered, only not with a session (busy, refusing), is named with its answer.
            const std::string refused = _pReader->GetConnectFailure();
            cause = refused.empty() ? "the source did not answer within " + StallText()
                                    : "no session with the source within " + StallText() + ": " + refused;
        }
        // The reader is gone before the error is told, so a later Recv reports that no media is
        // open.
        DeleteReader();
        theLogManager.Log("KorvoReceiver:%i:Open: FAILED to Open Media !!", _nInstance);
        // The cause, where the reader knows one, is what failed: "no media" only where nothing more is known.
        SetError(kErrorNoMedia, "KorvoReceiver::Open: " + (cause.empty() ? std::string("no media") : cause));
        return false;
    }
    theLogManager.Log("KorvoReceiver:%i: Receiveing Media [ %s ] [type %s - data %s - VSys %i]", _nInstance,
                      _media.strSource.c_str(), _media.strSourceKind.c_str(), _media.strDataKind.c_str(), videoSystem);
    // A first server field takes precedence over a trim in point: only one start is given to the
    // reader.
    if (_media.nFirstServerField != 0)
        _pReader->SetFirstField(_media.nFirstServerField);
    else if (_bTrim && _nTrimIn > 0)
        _pReader->SetStartFrame(_nTrimIn);
    // Tracks the clip does not carry would come in as silence: a job asking for them is refused.
    const int32_t declared = Watched([&] { return _pReader->DeclaredTracks(); });
    if (declared >= 0 && declared < _media.nAudioTracks) {
        theLogManager.Log("KorvoReceiver:%i:Open: the clip carries %i sound tracks, the job asks %i !!", _nInstance,
                          declared, _media.nAudioTracks);
        _pReader->Close();
        DeleteReader();
        SetError(kErrorComposition, "KorvoReceiver::Open: the clip carries " + std::to_string(declared) +
                                        " sound tracks, the job asks " + std::to_string(_media.nAudioTracks));
        return false;
    }
    return true;
}

// Example of the trim: duration 1000, in 100, out 400 gives 300 frames left. With in 0 and out
// 1000, the duration stays as the count.
bool KorvoReceiver::ReadComposition(Qo::Generic::MasterMobIF& mob)
{
    _media.bLive = false;
    _nVideoStandard = 3;
    std::string value;
    // Trimming applies only when the attribute is exactly "1".
    _bTrim = mob.GetAttribute("_EXPORT", "TRIM_SUBCLIP", value) && value == "1";
    _nFramesLeft = mob.GetDuration();
    theLogManager.Log("KorvoReceiver:%i: Media Duration is %li", _nInstance, static_cast<long>(_nFramesLeft.load()));
    _nTrimIn = 0;
    if (_bTrim) {
        _nTrimIn = mob.GetInPoint();
        const int32_t out = mob.GetOutPoint();
        theLogManager.Log("KorvoReceiver:%i: Trimming Media [ %li / %li ]", _nInstance, static_cast<long>(_nTrimIn),
                          static_cast<long>(out));
        if (_nTrimIn != 0 || out != _nFramesLeft)
            _nFramesLeft = out - _nTrimIn;
    }
    _nVideoStandard = mob.GetVideoStandard();
    _tracks.clear();
    // The track list is copied before the file list goes back to the mob.
    if (Qo::Generic::Filelist* files = mob.GetFilelist()) {
        _tracks = files->GetTrackList();
        mob.ReleaseFilelist(files);
    }
    // A fresh count makes the first Recv land on position 0, which reads.
    _nFrameCounter = 0;

    auto get = [&](const char* key, std::string& out) { return mob.GetAttribute(kUser, key, out); };
    // A value that is not a number gives 0 through atoi.
    if (get("QO_KORVO_NAUDIOS", value))
        _media.nAudioTracks = std::atoi(value.c_str());
    if (get("QO_KORVO_RATE", value))
        _media.nRate = static_cast<int32_t>(std::atol(value.c_str()));
    _media.strSourceKind = get("QO_KORVO_FILETYPE", value) ? value : "Korvo";
    _media.strDataKind = get("QO_KORVO_DATATYPE", value) ? value : "IMX";
    if (get("QO_KORVO_NAUDIOBITS", value))
        _media.nAudioBits = std::atoi(value.c_str());
    if (get("QO_KORVO_RECORDING", value))
        _media.bLive = value == "1";
    if (get("QO_KORVO_RIXFSTFLD", value))
        _media.nFirstServerField = static_cast<uint32_t>(std::atol(value.c_str()));
    // A missing block size is only logged and keeps the default 2 MB; a present but unusable one
    // fails the Open.
    if (!get("QO_KORVO_BLOCKSIZE", value)) {
        theLogManager.Log("KorvoReceiver:%i: FAILED to get QO_KORVO_BLOCKSIZE !!", _nInstance);
    } else if ((_media.nBlockSize = ParseBlockSize(value)) == 0) {
        // Blocks come in 2 MB and 8 MB only; anything else would reach the block readers as a size they
        // cannot cut.
        theLogManager.Log("KorvoReceiver:%i:Open: bad block size [ %s ] !!", _nInstance, value.c_str());
        SetError(kErrorComposition, "KorvoReceiver::Open: bad block size \"" + value + "\" (2 or 8 MB only)");
        return false;
    }
    if (get("QO_KORVO_TARDIX", value))
        _media.bHighFrameRate = std::atoi(value.c_str()) != 0;

    // TCP takes its port attribute as the source as it stands. Rix joins server, directory and
    // clip without adding separators, so the attributes must carry their own slashes.
    if (BeginsWith(_media.strSourceKind, "TCP")) {
        get("QO_KORVO_TCPPORT", _media.strSource);
        theLogManager.Log("KorvoReceiver:%i: Using TCP Transfer [ %s ]", _nInstance, _media.strSource.c_str());
    } else if (BeginsWith(_media.strSourceKind, "Rix")) {
        std::string server, dir, clip;
        get("QO_KORVO_RIXSERVER", server);
        get("QO_KORVO_DIRNAME", dir);
        get("QO_KORVO_CLIPNAME", clip);
        _media.strSource = "ftp://" + server + dir + clip;
        theLogManager.Log("KorvoReceiver:%i: Using Rix FTP Transfer [ %s ]", _nInstance, _media.strSource.c_str());
    } else {
        std::string dir, clip;
        get("QO_KORVO_DIRNAME", dir);
        get("QO_KORVO_CLIPNAME", clip);
        // "D:\clips" becomes "D:\clips\", and an empty directory becomes "\".
        if (dir.empty() || dir.back() != '\\')
            dir += '\\';
        // The share path becomes a local one here, once, for every reader (the OP1A reader opens it as given).
        _media.strSource = platform::ToLocalPath(dir + clip);
    }
    return true;
}

// The frame is cleared first, so the host never sees a stale pointer. On an exception, a frame
// already taken is released before the error is returned.
int32_t KorvoReceiver::Recv(Qo::Ingest::Frame*& frame)
{
    frame = nullptr;
    try {
        return ReceiveFrame(frame);
    } catch (...) {
        const char* what = What(std::current_exception());
        theLogManager.Log(">>>>>> KorvoReceiver:%i:Recv - EXCEPTION !!!! [ %s ]", _nInstance, what);
        if (frame) {
            frame->Release();
            frame = nullptr;
        }
        return SetError(kErrorInternal, std::string("KorvoReceiver: Internal Error: ") + what);
    }
}

int32_t KorvoReceiver::ReceiveFrame(Qo::Ingest::Frame*& frame)
{
    {
        std::unique_lock lock(_pauseLock);
        // Waits only while paused. Resume and Cancel both notify under this lock, so the wake-up
        // cannot fall between the check and the wait.
        _resumed.wait(lock, [this] { return _nState != Qo::Ingest::kPaused; });
    }
    if (_nState == Qo::Ingest::kCancelled) {
        theLogManager.Log("KorvoReceiver:%i:Recv: Cancelled", _nInstance);
        return SetError(Qo::Ingest::kReceiveCancelled, "KorvoReceiver::Recv: Cancelled");
    }
    // No reader, or no tracks to hand out, means Open did not succeed.
    if (!_pReader || _tracks.empty()) {
        theLogManager.Log("KorvoReceiver:%i:Recv: no media open [ %i tracks ]", _nInstance,
                          static_cast<int>(_tracks.size()));
        return SetError(kErrorInternal, "KorvoReceiver::Recv: no media open");
    }

    // With tracks {0, 1, 2}, calls 0, 1 and 2 give positions 0, 1 and 2, and only calls 0, 3, 6
    // and so on read a new frame.
    const uint32_t position = _nFrameCounter % static_cast<uint32_t>(_tracks.size());
    ++_nFrameCounter;
    if (position == 0) {
        // A clip that has delivered its last set asks its source no further: a stream that stays open past its
        // end would otherwise hold the transfer until the stall time.
        if (!_media.bLive && _nFramesLeft <= 0)
            return EndOfData(false);
        // The clip's last set hands out the samples the cadence would otherwise leave behind.
        if (!_media.bLive && _nFramesLeft == 1)
            _pReader->SetLastSet();
        bool ok = false;
        try {
            // The exception is only logged here and rethrown for Recv to turn into an error.
            ok = ReadWatched();
        } catch (...) {
            theLogManager.Log(">>>>>> KorvoReceiver:%i:IsLeftFrame EXCEPTION !!!", _nInstance);
            throw;
        }
        if (!ok)
            return EndOfData(true);
        // Counted only after a good read. A recording keeps reading past 0, into negative counts,
        // and the log line appears once at exactly 0.
        if (--_nFramesLeft == 0)
            theLogManager.Log("KorvoReceiver:%i: Expected sequence end ...", _nInstance);
    }

    const int32_t track = _tracks[position];
    if (track < 0 || track > kMaxTrack) {
        theLogManager.Log("KorvoReceiver:%i: BAD TRACK !!!", _nInstance);
        return SetError(kErrorComposition, "KorvoReceiver: Bad Track");
    }
    try {
        // Track 0 is the picture; every other number is a sound track of the same read.
        frame = track == 0 ? _pReader->GetVideoFrame() : _pReader->GetTrackFrame(track);
    } catch (...) {
        theLogManager.Log(">>>>> KorvoReceiver:%i:GetNextFrame [%i] EXCEPTION !!!", _nInstance,
                          static_cast<int>(position));
        throw;
    }
    // Data that is missing or empty is treated as an internal fault, not as the end of the media.
    if (!frame || !frame->GetData() || frame->GetSize() == 0) {
        theLogManager.Log(frame ? "KorvoReceiver:%i: track %i NULL FRAME DATA !!! [ Internal Error ]"
                                : "KorvoReceiver:%i: track %i NULL FRAME !!! [ Internal Error ]",
                          _nInstance, static_cast<int>(position));
        if (frame) {
            // The host takes frames only with code 0: one it will not see goes back here.
            frame->Release();
            frame = nullptr;
        }
        return SetError(kErrorInternal, "KorvoReceiver: Internal Error !?");
    }
    // Success clears the code but keeps any earlier text.
    _nErrorCode = 0;
    return 0;
}

// Checks in order: cancel, stall, a failure cause, a length nothing tells, then a normal end. A
// clip whose read fails with 10 frames left is an internal error; a recording whose reader ends
// with no cause is a normal end of data.
int32_t KorvoReceiver::EndOfData(bool readFailed)
{
    theLogManager.Log("KorvoReceiver:%i: No More data to receive ... [ %s - %li left]", _nInstance,
                      _media.bLive ? "Recording" : "File", static_cast<long>(_nFramesLeft.load()));
    if (_nState == Qo::Ingest::kCancelled) {
        theLogManager.Log("KorvoReceiver:%i:Recv: Cancelled", _nInstance);
        return SetError(Qo::Ingest::kReceiveCancelled, "KorvoReceiver::Recv: Cancelled");
    }
    if (readFailed && _bStalled) {
        theLogManager.Log("KorvoReceiver:%i: source stalled, reporting Internal Error", _nInstance);
        return SetError(kErrorInternal, "KorvoReceiver: the source sent nothing for " + StallText());
    }
    // A clip file that ends while frames are still expected is a failure. A recording has no length before it ends:
    // its reader ends without a cause once the recording has ended (its writer let go, the server stopped it), and
    // what it held has come, whatever the job's out point; a reader that ends with a cause broke off.
    const std::string cause = readFailed && _pReader ? _pReader->GetFailure() : std::string();
    if (readFailed && (_media.bLive ? !cause.empty() : _nFramesLeft > 0)) {
        theLogManager.Log("KorvoReceiver:%i: reporting Internal Error", _nInstance);
        return SetError(kErrorInternal, "KorvoReceiver: End Of Data" + (cause.empty() ? "" : " - " + cause));
    }
    // A source whose length nothing tells (a server clip without its table) is never known whole, however it ends.
    if (const std::string untold = _pReader ? _pReader->GetUntoldLength() : std::string(); !untold.empty()) {
        theLogManager.Log("KorvoReceiver:%i: reporting Internal Error [ %s ]", _nInstance, untold.c_str());
        return SetError(kErrorInternal, "KorvoReceiver: End Of Data - " + untold);
    }
    return SetError(Qo::Ingest::kReceiveEndOfData, "KorvoReceiver: End Of Data");
}

// Stops the watch and closes the reader but keeps it; the reader is deleted only by the destructor
// or a failed Open. Always true.
bool KorvoReceiver::Close()
{
    theLogManager.Log("KorvoReceiver:%i:Close() [%li Left Frames]", _nInstance, static_cast<long>(_nFramesLeft.load()));
    try {
        StopWatch();
        if (_pReader)
            _pReader->Close();
    } catch (...) {
        const char* what = What(std::current_exception());
        theLogManager.Log("KorvoReceiver:%i:Close - EXCEPTION [ %s ] !!!", _nInstance, what);
        SetError(kErrorInternal, std::string("KorvoReceiver::Close: ") + what);
    }
    return true;
}

bool KorvoReceiver::Pause()
{
    try {
        theLogManager.Log("KorvoReceiver:%i:Pause()", _nInstance);
        std::lock_guard lock(_pauseLock);
        int32_t running = Qo::Ingest::kRunning;
        // Only a running transfer pauses: a cancelled state fails the exchange and stays
        // cancelled.
        _nState.compare_exchange_strong(running, Qo::Ingest::kPaused);
    } catch (...) {
    }
    return true;
}

bool KorvoReceiver::Resume()
{
    try {
        theLogManager.Log("KorvoReceiver:%i:Resume()", _nInstance);
        std::lock_guard lock(_pauseLock);
        int32_t paused = Qo::Ingest::kPaused;
        // Only a paused transfer resumes, and only then are waiting Recv calls woken.
        if (_nState.compare_exchange_strong(paused, Qo::Ingest::kRunning))
            _resumed.notify_all();
    } catch (...) {
    }
    return true;
}

bool KorvoReceiver::Cancel()
{
    // The state first: nothing that fails below can lose the cancel, and Pause cannot turn it back.
    _nState = Qo::Ingest::kCancelled;
    // Failures below are only logged, because the cancel has already been recorded in the state.
    try {
        theLogManager.Log("KorvoReceiver:%i:Cancel() [ %li left Frames]", _nInstance,
                          static_cast<long>(_nFramesLeft.load()));
        {
            std::lock_guard lock(_errorLock);
            if (_strErrorText.empty())
                _strErrorText = "Cancelled";
        }
        {
            // Under the lock, so that a Recv about to wait sees the state or gets the wake-up.
            std::lock_guard lock(_pauseLock);
            _resumed.notify_all();
        }
        // A read waiting on its source ends now rather than when the source speaks again.
        std::lock_guard lock(_readerLock);
        if (_pReader)
            _pReader->Cancel();
    } catch (...) {
        theLogManager.Log("KorvoReceiver:%i:Cancel - EXCEPTION [ %s ] !!!", _nInstance, What(std::current_exception()));
    }
    return true;
}

// The reader is moved out under the lock and destroyed as this function returns, after the lock is
// released. Cancel and the watch then see null and never reach a reader being torn down.
void KorvoReceiver::DeleteReader()
{
    std::unique_ptr<CReceiverFReader> reader;
    {
        std::lock_guard lock(_readerLock);
        reader = std::move(_pReader);
    }
}

std::string KorvoReceiver::StallText() const
{
    char text[32];
    // 30000 ms gives "30 s", and 1500 ms gives "1.5 s".
    std::snprintf(text, sizeof text, "%g s", _nStallMs / 1000.0);
    return text;
}

bool KorvoReceiver::ReadWatched()
{
    return Watched([this] { return _pReader->ReadNextFrame(); });
}

template <class Call>
auto KorvoReceiver::Watched(Call&& call) -> decltype(call())
{
    // A stall time of 0 runs the call directly, and no watch thread is started.
    if (_nStallMs == 0)
        return call();
    {
        std::lock_guard lock(_watchLock);
        // The thread starts on the first watched call, and again after StopWatch has joined it.
        if (!_watch.joinable()) {
            _bWatchStop = false;
            _watch = std::thread([this] { WatchStalls(); });
        }
        _bReading = true;
        // A new serial for each call lets the watcher tell a fresh call from the one it is timing.
        ++_nReadSerial;
    }
    _watchWake.notify_all();
    // Clears the reading flag however the call leaves, by return or by exception.
    struct EndRead {
        KorvoReceiver& self;
        ~EndRead()
        {
            {
                std::lock_guard lock(self._watchLock);
                self._bReading = false;
            }
            self._watchWake.notify_all();
        }
    } endRead{*this};
    return call();
}

// Sleeps until a call begins and then times it. If the same call is still running after the stall
// time, it marks the stall and cancels the reader once, then waits for that call to end or be
// replaced before timing again.
void KorvoReceiver::WatchStalls()
{
    std::unique_lock lock(_watchLock);
    while (!_bWatchStop) {
        _watchWake.wait(lock, [this] { return _bWatchStop || _bReading; });
        if (_bWatchStop)
            break;
        const uint64_t serial = _nReadSerial;
        // True when the wait ended because of stop, end of the call or a new call; false only when
        // the full stall time passed.
        const bool moved = _watchWake.wait_for(lock, std::chrono::milliseconds(_nStallMs),
                                               [&] { return _bWatchStop || !_bReading || _nReadSerial != serial; });
        if (moved)
            continue;
        theLogManager.Log("KorvoReceiver:%i: the source sent nothing for %u ms, stopping the read !!", _nInstance,
                          _nStallMs);
        _bStalled = true;
        // _watchLock is released before _readerLock is taken, so the two locks are never held
        // together here, and the reading thread's EndRead is not held up while the reader is
        // cancelled.
        lock.unlock();
        {
            std::lock_guard readerLock(_readerLock);
            if (_pReader)
                _pReader->Cancel();
        }
        lock.lock();
        // Without this wait, the same stalled call would be timed and cancelled again.
        _watchWake.wait(lock, [&] { return _bWatchStop || !_bReading || _nReadSerial != serial; });
    }
}

// Callers run this before closing or deleting the reader, so no cancel from the watch reaches it
// afterwards.
void KorvoReceiver::StopWatch()
{
    {
        std::lock_guard lock(_watchLock);
        _bWatchStop = true;
    }
    _watchWake.notify_all();
    if (_watch.joinable())
        _watch.join();
}

// The frame reader for the media's kinds, the first that matches.
std::unique_ptr<CReceiverFReader> KorvoReceiver::MakeFrameReader(const KorvoReceiverMedia& media)
{
    // The source kind is checked before any data kind, so MXF media goes to the OP1A reader
    // whatever its data kind, and that reader takes no block size. A null result makes Open fail.
    if (BeginsWith(media.strSourceKind, "MXF"))
        return std::make_unique<CReceiverOP1AReader>();
    if (BeginsWith(media.strDataKind, "IMX"))
        return std::make_unique<CReceiverKorvoIMXReader>(media.strSourceKind, media.nBlockSize, media.bHighFrameRate,
                                                         _nInstance, media.nFirstServerField);
    if (BeginsWith(media.strDataKind, "Hydrel"))
        return std::make_unique<CReceiverKorvoVC3Reader>(media.strSourceKind, media.nBlockSize, media.bHighFrameRate,
                                                         _nInstance, media.nFirstServerField);
    if (BeginsWith(media.strDataKind, "DVCPro"))
        return std::make_unique<CReceiverKorvoDVCProReader>(media.strSourceKind, media.nBlockSize, media.bHighFrameRate,
                                                            _nInstance, media.nFirstServerField);
    return nullptr;
}
