/*
 * Plays a host composition out to a target through one writer. Open reads the composition's target
 * attributes (mode, address, name, ids, codec from the compressor names, aspect, audio tracks). It
 * then builds a media-file writer for "Shared" mode or a video-server writer for "RixFtp", and
 * opens it. Send and SendNull feed each track's frames, or black and null fillers, to that writer,
 * counting frames per track against the composition's duration. Pause, Resume and Cancel steer
 * them through the shared _bRunning and _bCancelled flags; the writer watches the cancel flag too.
 * Close closes the writer, judges whether the playout is complete, writes job and side-car files
 * only for a complete one, and removes a target file this instance created when the playout was
 * cancelled or failed.
 */
#include "sender/CDornsend.h"

#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/CLogFile.h"
#include "common/CLogManager.h"
#include "common/CTimeCode.h"
#include "common/CodePages.h"
#include "media/DvcproFrames.h"
#include "media/ImxFrames.h"
#include "media/Vc3Compressions.h"
#include "outside/qo/Generic/CompositionMobIF.h"
#include "outside/qo/Generic/ContainerIF.h"
#include "outside/qo/Generic/ErrorIF.h"
#include "outside/qo/Generic/FileMobIF.h"
#include "outside/qo/Generic/MediaDescriptor.h"
#include "outside/qo/Generic/Playlist.h"
#include "platform/File.h"
#include "platform/Paths.h"
#include "sender/CDorn_KorvoFile_Writer.h"
#include "sender/CDorn_Op1a_Writer.h"
#include "sender/CDorn_QTDV_Writer.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "sender/CPlaybackJobXml.h"
#include "sender/CSideCarXml.h"
#include "sender/CTargetNameFormatter.h"
#include "sender/DornCodecFrames.h"
#include "sender/DornsendIni.h"

// Counts live instances: each constructor increments it and logs the new number, and the
// destructor decrements it.
std::atomic<int> CDornsend::s_nInstances{0};

namespace
{

// Track 0 carries the pictures; tracks 1 to kMaxTrack carry sound, each mapped to an audio channel
// in OpenTarget.
constexpr int kVideoTrack = 0;
// The timecode system OpenTarget gives a media file's 29.97 start that is not drop-frame; every
// other start takes the picture code (3 or 4) as its system.
constexpr TcSystem kNtscNonDropSystem = 5;

bool SameNoCase(const std::string& a, const char* b)
{
    // Case-insensitive through strcasecmp, so a mode of "rixftp" or "SHARED" is taken as "RixFtp"
    // or "Shared".
    return strcasecmp(a.c_str(), b) == 0;
}

bool StartsWith(const std::string& text, const char* prefix)
{
    // An rfind starting at position 0 can only match at index 0, so this is a prefix test:
    // "Mirel::MPEG2::50" starts with "Mirel::MPEG2".
    return text.rfind(prefix, 0) == 0;
}

std::string WithBackslash(std::string folder)
{
    // Either separator counts as an ending; an empty folder becomes "\", and "D:\out" becomes
    // "D:\out\".
    if (folder.empty() || (folder.back() != '\\' && folder.back() != '/'))
        folder += '\\';
    return folder;
}

// The name of a file path after its last folder separator, cut at its last '.'.
std::string BaseName(const std::string& path)
{
    // Folders are cut off first, so a dot in a folder name is never taken for the extension:
    // "D:\a.b\clip.v2.mxf" gives "clip.v2".
    size_t slash = path.find_last_of("\\/");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

uint32_t ParseSerial(const std::string& text)
{
    // Reads leading decimal digits only: "120x" gives 120, and text with no leading digit gives 0,
    // which SerialFault reads as a serial below 10.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// A target's text as a log or error text shows it: control characters escaped, a long text cut.
std::string Printable(const std::string& text)
{
    // Forty characters, not bytes: Utf8Prefix keeps whole UTF-8 characters.
    constexpr size_t kShown = 40;
    // Cut at a character's end: the text goes into the host's messages.
    const std::string shown = Utf8Prefix(text, kShown);
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        // Indexing text with shown's length is within bounds because shown is a prefix of text;
        // each control character or DEL becomes "\xNN", so a tab shows as "\x09".
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += text[i];
        }
    }
    // The note gives the full length in characters, so a 55-character id shows its first 40 and
    // then "... (55 characters)".
    if (shown.size() < text.size())
        out += "... (" + std::to_string(Utf8Length(text)) + " characters)";
    return out;
}

// Why the serial gives the clips no id, empty when it does: the id generator takes serial / 10, and 0 there
// means the machine's "Global Serial Number". Asked without making an id: each id made is one used up.
std::string SerialFault(const CDorn_Korvo_Writer& writer, const std::string& serial)
{
    // The check is made against the writer already built with the parsed serial, which is why both
    // factories build the writer before calling this.
    const KorvoMXFResult result = writer.CheckClipIdSerial();
    if (result == KORVOMXF_OK)
        return std::string();
    std::string text = "Dornsend, TGT-Serial [" + Printable(serial) + "] gives no clip id: ";
    // "5", "0" and "abc" all parse to a value below 10, so the message blames the machine's serial
    // with the cause the check returned; a serial of 10 or more can only be out of range.
    if (ParseSerial(serial) / 10 == 0) {
        const char* cause = result == KORVOMXF_ERR_SERIAL_NUMBER       ? "not a multiple of 10"
                            : result == KORVOMXF_ERR_INVALID_PARAMETER ? "outside the clip id's range"
                                                                       : "missing or not a number";
        return text + "a serial below 10 takes the machine's \"Global Serial Number\", which is " + cause +
               "; give the serial number (10 or more)";
    }
    return text + "the serial number is outside the clip id's range";
}

}  // namespace

CDornsend::CDornsend()
{
    // -1 marks a track with no audio channel; OpenTarget fills the real mapping.
    _audioChannel.fill(-1);
    int instance = ++s_nInstances;
    // The log manager is shared, so only the first instance opens the log file; if that fails, the
    // reason is kept in _strLogFault and shown by GetErrorText until a real error replaces it.
    if (theLogManager.IsOpen()) {
        theLogManager.Log("------ new Dornsend instance [ %i ] ------- v.%s", instance, kVersion);
    } else {
        std::string logError;
        if (!theLogManager.OpenLog(GetLogFilePath("KorvoMirel", "Dornsend.log"), GetMaxLogSize(), "", &logError))
            _strLogFault = "Dornsend: no log: " + logError;
        theLogManager.Log("Dornsend Dll v.%s", kVersion);
    }
}

CDornsend::~CDornsend()
{
    // An instance destroyed while still open is closed here, which deletes or keeps its files as
    // Close decides.
    try {
        theLogManager.Log("DESTRUCTOR !!");
        if (_pWriter)
            Close();
        if (_blackFrame.GetSize() != 0) {
            ReleaseBlackFrame();
            theLogManager.Log("CDornsend::LoadBlackFrame() : BlackFrame deleted");
        }
    } catch (...) {
        // Nothing leaves a destructor; the writer is gone with the object either way.
    }
    --s_nInstances;
}

void CDornsend::SetErrorText(const std::string& text)
{
    // The error text is guarded by a mutex because a cancel or status query may read it while a
    // send writes it.
    std::lock_guard lock(_errorMutex);
    _szErrorText = text;
}

std::string CDornsend::GetErrorText()
{
    std::lock_guard lock(_errorMutex);
    // The log-open failure is reported only while no error text has been set.
    return _szErrorText.empty() ? _strLogFault : _szErrorText;
}

int32_t CDornsend::Fail(const std::string& text)
{
    // Callers write "return Fail(...)": the text is stored and logged, and the host gets
    // kSendFailed.
    SetErrorText(text);
    theLogManager.Log("%s", text.c_str());
    return Qo::Playback::kSendFailed;
}

bool CDornsend::ReadTarget(Qo::Generic::CompositionMobIF* composition, const char* key, std::string& value)
{
    // Cleared first, so an attribute that is missing leaves the value empty rather than holding
    // the previous read.
    value.clear();
    // Every target setting is read from the composition's "_USER" attribute group.
    return composition->GetAttribute("_USER", key, value);
}

int32_t CDornsend::Open(Qo::Generic::CompositionMobIF* composition)
{
    // The flags are set before any checks so Runstate reports an open, running transfer while
    // OpenTarget works.
    _bOpened = true;
    _bRunning = true;
    _nFirstFrame = 0;
    try {
        return OpenTarget(composition);
    } catch (const Qo::Generic::ErrorIF& error) {
        // A writer half-built when the exception came is dropped, so a later Open is not refused
        // as "already open".
        _pWriter.reset();
        return Fail(std::string("Dornsend internal error>> ") + error.GetMsgText());
    } catch (...) {
        _pWriter.reset();
        return Fail("Unknown exception caught: internal Dorn error");
    }
}

int32_t CDornsend::OpenTarget(Qo::Generic::CompositionMobIF* composition)
{
    theLogManager.Log("CDornsend.Open(): OPEN...");
    if (!composition)
        return Fail("Dornsend, no composition in Open");
    if (_pWriter)
        return Fail("Dornsend, already open");
    std::string value;
    // The host can fail the transfer before it starts by setting PlayServerError; its text becomes
    // the error as it stands.
    if (composition->GetAttribute("PlayServerError", value))
        return Fail(value);
    if (composition->GetAttribute("DestinationNickName", value))
        theLogManager.Log("CDornsend.Open(): Destination Nickname is %s\n", value.c_str());

    // Frames are written for counters from _nFirstFrame (0) up to, but not including, _nEndFrame.
    _nDuration = _nEndFrame = composition->GetDuration();
    theLogManager.Log("CDornsend.Open(): Sequence is %li Frames duration", static_cast<long>(_nDuration));
    // A clip of no frames does not open anywhere, and a track the target has no place for would be lost.
    if (_nDuration <= 0)
        return Fail("Dornsend, the composition has no frames (duration " + std::to_string(_nDuration) + ")");
    bool pictureTrack = false;
    if (Qo::Generic::Playlist* playlist = composition->GetPlaylist(0))
        for (int32_t track : playlist->GetTrackList()) {
            // Any track number outside 0..kMaxTrack fails Open before a writer is built.
            if (track < kVideoTrack || track > kMaxTrack)
                return Fail("Dornsend, the composition names track " + std::to_string(track) +
                            "; tracks are 0 (video) and 1 to " + std::to_string(kMaxTrack) + " (audio)");
            pictureTrack = pictureTrack || track == kVideoTrack;
        }
    // A clip is its pictures: without a picture track there is nothing to play out, and nothing is written.
    if (!pictureTrack)
        return Fail("Dornsend, the composition has no picture track (track 0): nothing to play out");
    composition->GetTapeID(_szTapeId);
    ReadTarget(composition, "TGT-StqOwner", _szOwner);
    composition->GetName(_szSequenceName);

    int32_t standard = composition->GetVideoStandard();
    // Only 29.97 Hz gets picture code 4; every other standard gets 3. The code picks the Hydrel
    // bitrates, the black frame and the timecode system below.
    _nPictureCode = standard == Qo::Generic::kVideoStandard2997Hz ? 4 : 3;
    theLogManager.Log("CDornsend.Open(): Composition Signal Standard: %i [0x%08x]", standard,
                      static_cast<unsigned>(standard));

    // The codec of the last compressor name that names one.
    _nBitrate = 0;
    std::vector<std::string> compressors;
    composition->GetCompressorNames(compressors);
    // Each matching name overwrites the codec and bitrate of an earlier one, and within one name
    // the checks run from most to least specific: "Mirel::DV" also prefixes "Mirel::DVCPRO::100",
    // so it comes after the DVCPRO checks.
    for (const std::string& name : compressors) {
        theLogManager.Log("Compressor: %s", name.c_str());
        if (StartsWith(name, "Mirel::HD1080i::Hydrel") || StartsWith(name, "Mirel::HD720p::Hydrel")) {
            _szCodec = "Hydrel";
            // Code 3 gives 120 Mb/s and code 4 gives 145 Mb/s.
            _nBitrate = _nPictureCode == 3 ? 120000000 : 145000000;
        } else if (StartsWith(name, "Mirel::HD::Hydrel")) {
            _szCodec = "Hydrel";
            _nBitrate = _nPictureCode == 3 ? 185000000 : 220000000;
        } else if (StartsWith(name, "Mirel::MPEG2::")) {
            _szCodec = "IMX";
            // Skips the 14 characters of "Mirel::MPEG2::" and reads megabits: "Mirel::MPEG2::50"
            // gives 50000000, and a name with no number there gives 0.
            _nBitrate = std::strtoll(name.c_str() + 14, nullptr, 10) * 1000000;
        } else if (StartsWith(name, "Mirel::MPEG2")) {
            // A bare MPEG2 name sets the codec but keeps whatever bitrate an earlier name left, 0
            // if none.
            _szCodec = "IMX";
        } else if (StartsWith(name, "Mirel::DVCPRO::100")) {
            _szCodec = "DVCPro";
            _nBitrate = 100000000;
        } else if (StartsWith(name, "Mirel::DVCPRO::50")) {
            _szCodec = "DVCPro";
            _nBitrate = 50000000;
        } else if (StartsWith(name, "Mirel::DV")) {
            _szCodec = "DV";
            _nBitrate = 25000000;
            // Both 25 Mb/s kinds go to QuickTime; the kind picks the black frame of a gap.
            _bDvcpro25 = StartsWith(name, "Mirel::DVCPRO");
        }
    }
    theLogManager.Log("CDornsend.Open(): Expected Video Bitrate: %li bits/s", static_cast<long>(_nBitrate));

    bool found = ReadTarget(composition, "TGT-Mode", _szMode);
    theLogManager.Log("CDornsend.Open(): TGT-Mode: %s [%s]", _szMode.c_str(), found ? "Succeeded" : "FAILED");
    if (_szMode.empty()) {
        theLogManager.Log("CDornsend.Open(): No TGT-Mode defined, using default !!");
        // A composition without TGT-Mode takes the ini value, or "Shared" when the ini has none.
        _szMode = DornsendIniValue("TGT-Mode", "Shared");
    }
    found = ReadTarget(composition, "TGT-Address", _szTargetPath);
    theLogManager.Log("CDornsend.Open(): Target Address %s [%s]", _szTargetPath.c_str(),
                      found ? "Succeeded" : "FAILED");
    if (_szTargetPath.empty()) {
        theLogManager.Log("CDornsend.Open(): No TGT-Address defined, using default !!");
        // The default address "\" is used only when neither the composition nor the ini names one.
        _szTargetPath = DornsendIniValue("TGT-Address", "\\");
    }
    ReadTarget(composition, "TGT-Name", _szTargetName);
    if (_szTargetName.empty()) {
        theLogManager.Log("CDornsend.Open(): No TGT-Name defined, using default !!");
        _szTargetName = DornsendIniValue("TGT-Name", "TapeID");
    }
    ReadTarget(composition, "TGT-LouthIdMain", _szLouthIdMain);
    theLogManager.Log("CDornsend.Open(): TGT-LouthIdMain is [%s].", _szLouthIdMain.c_str());
    ReadTarget(composition, "TGT-VarIdMain", _szVarIdMain);
    theLogManager.Log("CDornsend.Open(): TGT-VarIdMain is [%s].", _szVarIdMain.c_str());
    ReadTarget(composition, "TGT-LouthIdBackup", _szLouthIdBackup);
    theLogManager.Log("CDornsend.Open(): TGT-LouthIdBackup is [%s].", _szLouthIdBackup.c_str());
    ReadTarget(composition, "TGT-VarIdBackup", _szVarIdBackup);
    theLogManager.Log("CDornsend.Open(): TGT-VarIdBackup is [%s].", _szVarIdBackup.c_str());
    // Only the exact words "TapeID" and "Sequence" are replaced, by the tape id or the sequence
    // name; any other TGT-Name is used literally.
    if (_szTargetName == "TapeID") {
        _szTargetName = _szTapeId;
        theLogManager.Log("CDornsend.Open(): Using TapeID %s", _szTapeId.c_str());
    } else if (_szTargetName == "Sequence") {
        _szTargetName = _szSequenceName;
        theLogManager.Log("CDornsend.Open(): Using Sequence Name %s", _szSequenceName.c_str());
    }

    const bool shared = SameNoCase(_szMode, "Shared");
    bool failed = false;
    // A mode that is neither "Shared" nor "RixFtp" builds no writer and ends in "Writer
    // instantiation error".
    if (shared)
        _pWriter = MakeFileWriter(composition, failed);
    else if (SameNoCase(_szMode, "RixFtp"))
        _pWriter = MakeServerWriter(composition, failed);
    // failed means the factory already stored its own error text, so it is returned as it stands
    // and not overwritten.
    if (failed)
        return Qo::Playback::kSendFailed;
    if (!_pWriter)
        return Fail("Writer instantiation error !!");
    // The writer gets the address of the atomic cancel flag, so a cancel can stop a long write or
    // server wait from another thread.
    _pWriter->SetCancelSignal(&_bCancelled);

    Qo::Generic::TimeCode startCode;
    composition->GetStartTimeCode(startCode);
    // Media files label a 29.97 start as drop-frame or not as the composition does; the server's clip format
    // counts 29.97 in drop frames.
    const bool mediaFile = dynamic_cast<CDornMediaWriter*>(_pWriter.get()) != nullptr;
    // A media file at 29.97 with a non-drop start uses kNtscNonDropSystem; a server writer at
    // 29.97 always uses system 4, whatever the start's drop flag says.
    const TcSystem system = mediaFile && _nPictureCode == 4 && !startCode.drop ? kNtscNonDropSystem : _nPictureCode;
    CTimeCode start(static_cast<uint16_t>(startCode.hours), static_cast<uint16_t>(startCode.minutes),
                    static_cast<uint16_t>(startCode.seconds), static_cast<uint16_t>(startCode.frames), false, system);
    theLogManager.Log("Opening %s file [ %s ]", _szCodec.c_str(), _szTargetPath.c_str());

    // The clip's aspect, which a filled hole takes: the target's; else the one the writers keep for IMX (4:3) and
    // high definition (16:9); else, for standard-definition DV, the one the clip's first picture states.
    _nAspectCode = _szCodec == "IMX" ? 2 : (_szCodec == "Hydrel" || _nBitrate == 100000000) ? 3 : 0;
    if (ReadTarget(composition, "TGT-AspectRatio", value)) {
        theLogManager.Log("Aspect Ratio: %s", value.c_str());
        // Any TGT-AspectRatio value other than "16:9", including an empty one, gives code 2; only
        // this explicit choice is passed to the writer.
        _nAspectCode = value == "16:9" ? 3 : 2;
        _pWriter->SetAspectRatio(_nAspectCode);
    }

    std::vector<int32_t> tracks;
    if (Qo::Generic::Playlist* playlist = composition->GetPlaylist(0))
        tracks = playlist->GetTrackList();
    _audioChannel.fill(-1);
    int channels = 0;
    _bHasVideoTrack = false;
    // Channels are numbered in track-list order: tracks {0, 2, 5} give track 2 channel 0 and track
    // 5 channel 1, while tracks 1, 3 and 4 stay -1.
    for (int32_t track : tracks) {
        if (track == kVideoTrack)
            _bHasVideoTrack = true;
        else if (track >= 1 && track <= kMaxTrack)
            _audioChannel[static_cast<size_t>(track)] = channels++;
    }
    theLogManager.Log("Composition has %i audio channels", channels);
    // The width comes from the first sound segment that has a sound descriptor; anything but 16 or
    // 24 is replaced by 16, which SoundChange then holds each sound frame to.
    int sampleBits = channels > 0 ? ReadAudioSampleWidth(composition, tracks) : 0;
    if (channels > 0 && sampleBits != 16 && sampleBits != 24) {
        theLogManager.Log("*** INVALID Audio Samples bits [%i] -> Assuming 16 bits !!", sampleBits);
        sampleBits = 16;
    }
    _nSampleBits = sampleBits;
    // The declared layout is what FitsLayout checks each picture against in Send.
    _pWriter->DeclareLayout(DeclaredLayout());

    if (shared) {
        std::string cause;
        // The shared-mode name is reserved by creating the file before the writer opens, which may
        // change _szTargetPath to a numbered name.
        if (!CreateTargetFile(cause)) {
            _pWriter.reset();
            return Fail("Failed to Open Target! " + platform::ToLocalPath(_szTargetPath) + ": " + cause);
        }
    }
    theLogManager.Log("> Opening Target: %s", _szTargetPath.c_str());
    // File writers get the local form of a Windows path; the job file keeps the path as the target gave it.
    const std::string writerPath = shared ? platform::ToLocalPath(_szTargetPath) : _szTargetPath;
    // errno is cleared so that any value read after Open comes from the writer's Open alone.
    errno = 0;
    int opened =
        _pWriter->Open(writerPath.c_str(), _nPictureCode, _nBitrate, channels, sampleBits, 1, start, _nDuration);
    const int openErrno = errno;
    if (shared) {
        // The job settings are read after CreateTargetFile so their file names derive from the
        // final, possibly numbered, target name.
        ReadTarget(composition, "TGT-XmlDestClipNb", _szDestClipNb);
        ReadTarget(composition, "TGT-XmlDestCam", _szDestCam);
        ReadJobXmlSettings(composition, false);
        ReadJobXmlSettings(composition, true);
    }
    if (opened != 0) {
        // A writer's own refusal text is preferred; otherwise the errno text is appended to the
        // result code.
        std::string cause = "writer result " + std::to_string(opened);
        if (!_pWriter->GetRefusal().empty())
            cause = _pWriter->GetRefusal();
        else if (openErrno != 0)
            cause += ", " + platform::ErrorText(openErrno);
        _pWriter.reset();
        // Removes only a file this instance created, so a failed Open leaves no empty target
        // behind.
        RemoveTargetFile();
        return Fail("Failed to Open Target! " + writerPath + ": " + cause);
    }
    theLogManager.Log("Target File Opened !");
    // A fresh playout starts unfailed with every track's frame counter at zero.
    _bOpened = true;
    _bRunning = true;
    _bSendFailed = false;
    _nVideoFramesWritten = 0;
    _trackFrames.fill(0);
    return Qo::Playback::kSendOk;
}

std::unique_ptr<CDornWriter> CDornsend::MakeFileWriter(Qo::Generic::CompositionMobIF* composition, bool& failed)
{
    // The target path becomes folder + formatted name + ".mov" for DV or ".mxf" otherwise, for
    // example "D:\out\News.mxf".
    _szTargetPath = WithBackslash(_szTargetPath);
    std::string format;
    ReadTarget(composition, "TGT-FileFormatString", format);
    theLogManager.Log("CDornsend.Open(): TGT-FileFormatString = [%s]", format.c_str());
    std::string name = CParvex_Filename_Formater(_szTargetName, _szOwner, _szSequenceName, _szTapeId, format);
    theLogManager.Log("CDornsend.Open(): CParvex_Filename_Formater returned szName = [%s]", name.c_str());
    _szTargetPath += name + (_szCodec == "DV" ? ".mov" : ".mxf");
    theLogManager.Log("CDornsend.Open(): _TargetPath = [%s]", _szTargetPath.c_str());

    std::string type, value;
    ReadTarget(composition, "TGT-Type", type);
    // The side-car is generated only when TGT-GenerateKorvo_METADATAS is exactly "1".
    _bGenerateSideCar = ReadTarget(composition, "TGT-GenerateKorvo_METADATAS", value) && value == "1";
    theLogManager.Log("TGT-GenerateKorvo_METADATAS : %d", _bGenerateSideCar ? 1 : 0);
    ReadTarget(composition, "TGT-Korvo_METADATASPath", _szSideCarPath);
    theLogManager.Log("TGT-Korvo_METADATASPath : %s", _szSideCarPath.c_str());
    if (type.empty()) {
        theLogManager.Log("No TGT-Type defined, using default !!");
        type = DornsendIniValue("TGT-Type", "MXF_Korvo");
    }

    // An OP1A type is honoured only for IMX; other codecs fall through to QuickTime or Korvo MXF.
    if (type == "MXF_OP1A" && _szCodec == "IMX") {
        theLogManager.Log("Creating Op-1a Media Type");
        return std::make_unique<CDorn_Op1a_Writer>();
    }
    // DV goes to QuickTime whatever TGT-Type says.
    if (_szCodec == "DV") {
        theLogManager.Log("Creating QuickTime DV Media File !!!");
        return std::make_unique<CDorn_QTDV_Writer>(_szLouthIdMain.c_str(), _szVarIdMain.c_str(),
                                                   _szLouthIdBackup.c_str(), _szVarIdBackup.c_str());
    }
    // Every type other than OP1A-with-IMX and DV gets the Korvo MXF writer; a type other than
    // MXF_Korvo is only logged.
    if (type != "MXF_Korvo")
        theLogManager.Log("*** Creating DEFAULT Media Type ***");
    theLogManager.Log("Creating Korvo Mxf Media Type");
    bool blocks8MB;
    // The composition's value counts when non-zero as a number, so "08" turns blocks on; an ini
    // value that starts with '0' or is empty turns them off.
    if (ReadTarget(composition, "TGT-8MBBlocks", value)) {
        blocks8MB = std::strtol(value.c_str(), nullptr, 10) != 0;
    } else {
        value = DornsendIniValue("TGT-8MBBlocks", "0");
        blocks8MB = !value.empty() && value[0] != '0' && std::strtol(value.c_str(), nullptr, 10) != 0;
    }
    std::string serial;
    // A missing or empty serial fails here, before any writer is built.
    if (!ReadTarget(composition, "TGT-Serial", serial) || serial.empty()) {
        failed = true;
        Fail("Dornsend, no serial number found in composition");
        return nullptr;
    }
    theLogManager.Log("Compression media type is %s", _szCodec.c_str());
    const char* ids[] = {_szLouthIdMain.c_str(), _szVarIdMain.c_str(), _szLouthIdBackup.c_str(),
                         _szVarIdBackup.c_str()};
    const uint32_t number = ParseSerial(serial);
    std::unique_ptr<CDorn_Korvo_Writer> writer;
    // Only IMX, Hydrel and DVCPro have a Korvo writer; any other codec returns no writer and Open
    // reports an instantiation error.
    if (_szCodec == "IMX")
        writer = std::make_unique<CDorn_KorvoIMX_Writer>(_szTargetName.c_str(), ids[0], ids[1], ids[2], ids[3], number,
                                                         blocks8MB);
    else if (_szCodec == "Hydrel")
        writer = std::make_unique<CDorn_KorvoHydrel_Writer>(_szTargetName.c_str(), ids[0], ids[1], ids[2], ids[3],
                                                            number, blocks8MB);
    else if (_szCodec == "DVCPro")
        writer = std::make_unique<CDorn_KorvoDVCPro_Writer>(_szTargetName.c_str(), ids[0], ids[1], ids[2], ids[3],
                                                            number, blocks8MB);
    if (writer) {
        if (const std::string fault = SerialFault(*writer, serial); !fault.empty()) {
            failed = true;
            Fail(fault);
            return nullptr;
        }
    }
    return writer;
}

std::unique_ptr<CDornWriter> CDornsend::MakeServerWriter(Qo::Generic::CompositionMobIF* composition, bool& failed)
{
    std::string serial;
    // Only a TGT-Serial that is present but empty fails here; an absent one leaves serial empty,
    // parsed as 0, and SerialFault below judges it.
    if (ReadTarget(composition, "TGT-Serial", serial) && serial.empty()) {
        failed = true;
        Fail("Dornsend, no serial number found in composition");
        return nullptr;
    }
    // The clip name goes into server file names, so forbidden characters are replaced by spaces.
    _szTargetName = ReplaceForbiddenNameChars(_szTargetName, ' ');
    // The ids name the clip on the servers: one that would be a path, or break the clip table, is refused.
    const std::pair<const char*, const std::string*> ids[] = {{"TGT-LouthIdMain", &_szLouthIdMain},
                                                              {"TGT-VarIdMain", &_szVarIdMain},
                                                              {"TGT-LouthIdBackup", &_szLouthIdBackup},
                                                              {"TGT-VarIdBackup", &_szVarIdBackup}};
    for (const auto& [field, id] : ids) {
        // A field whose key contains "Louth" is checked by the Louth-id rules; the VarID fields
        // are checked by the VarID rules.
        const std::string fault = CDorn_RixFtp_Writer::ServerIdFault(*id, std::strstr(field, "Louth") != nullptr);
        if (!fault.empty()) {
            failed = true;
            Fail(std::string("Dornsend, ") + field + " [" + Printable(*id) + "] " + fault);
            return nullptr;
        }
    }

    // The referencing XML of each destination: mode 2 writes it, into the folder given.
    struct Referencing {
        int nMode = 0;
        std::string szPath;
    } referencing[2];
    const char* suffixes[] = {"Main", "Backup"};
    for (int d = 0; d < 2; ++d) {
        std::string mode, destination;
        const std::string modeKey = std::string("TGT-StqMetadataRefXML") + suffixes[d];
        const std::string destKey = std::string("TGT-StqMetadataRefXMLDest") + suffixes[d];
        // A destination needs both its mode and its folder attribute; otherwise it keeps mode 0
        // and an empty path.
        if (!ReadTarget(composition, modeKey.c_str(), mode) || !ReadTarget(composition, destKey.c_str(), destination))
            continue;
        // Only a mode of "1" becomes writer mode 2 (write the file); every other value gives 0.
        referencing[d].nMode = mode == "1" ? 2 : 0;
        theLogManager.Log("%s : %s", modeKey.c_str(), mode.c_str());
        theLogManager.Log("%s : %s", destKey.c_str(), destination.c_str());
        std::string fileName = "StqP_" + _szTargetName + (d == 0 ? "_main.xml" : "_backup.xml");
        theLogManager.Log(d == 0 ? "szFileName main: %s" : "szFileName Backup: %s", fileName.c_str());
        // For example, folder "X:\ref" and name "News" give "X:\ref\StqP_News_main.xml" for the
        // main destination.
        referencing[d].szPath = WithBackslash(destination) + fileName;
        theLogManager.Log(d == 0 ? "Output Stq Metadata Reference XML Path Main: %s"
                                 : "Output Stq Metadata Reference XML Path Backup: %s",
                          referencing[d].szPath.c_str());
    }
    theLogManager.Log("Compression media type is %s", _szCodec.c_str());
    // The servers' packed DVCPRO layout has no place for a one-channel DV 25 frame.
    if (_szCodec == "DV") {
        failed = true;
        Fail("Dornsend, DV 25 cannot be played out to a video server");
        return nullptr;
    }
    std::unique_ptr<CDorn_RixFtp_Writer> writer;
    // One templated lambda builds whichever variant the codec needs from the same ids, referencing
    // settings and serial.
    auto make = [&]<typename Writer>() {
        return std::make_unique<Writer>(
            _szTargetName.c_str(), _szLouthIdMain.c_str(), _szVarIdMain.c_str(), _szLouthIdBackup.c_str(),
            _szVarIdBackup.c_str(), referencing[0].nMode, referencing[0].szPath.c_str(), referencing[1].nMode,
            referencing[1].szPath.c_str(), _szTapeId.c_str(), _szOwner.c_str(), ParseSerial(serial));
    };
    if (_szCodec == "Hydrel")
        writer = make.operator()<CDorn_RixFtpHydrel_Writer>();
    else if (_szCodec == "IMX")
        writer = make.operator()<CDorn_RixFtpIMX_Writer>();
    else if (_szCodec == "DVCPro")
        writer = make.operator()<CDorn_RixFtpDVCPro_Writer>();
    if (writer) {
        // The serial is judged on the built writer, as in MakeFileWriter, and a bad one drops the
        // writer before it opens.
        if (const std::string fault = SerialFault(*writer, serial); !fault.empty()) {
            failed = true;
            Fail(fault);
            return nullptr;
        }
    }
    // A hook, when one is set, sees each server writer after the checks and before Open.
    if (writer && _serverWriterHook)
        _serverWriterHook(*writer);
    return writer;
}

int CDornsend::ReadAudioSampleWidth(Qo::Generic::CompositionMobIF* composition, const std::vector<int32_t>& tracks)
{
    Qo::Generic::Playlist* playlist = composition->GetPlaylist(0);
    Qo::Generic::ContainerIF* container = composition->GetContainer();
    // Without a playlist or container no width is found, and the caller falls back to 16 bits.
    if (!playlist || !container)
        return 0;
    // Tracks are searched in list order and segments in order; the first non-zero width wins, and
    // 0 means no sound descriptor gave one.
    for (int32_t number : tracks) {
        if (number < 1 || number > kMaxTrack)
            continue;
        theLogManager.Log("Found Audio Track %i ...", number);
        Qo::Generic::Track* track = nullptr;
        if (!playlist->GetTrack(number, track) || !track)
            continue;
        for (int32_t i = 0; Qo::Generic::Segment* segment = track->GetNthSegment(i); ++i) {
            theLogManager.Log("Found Audio Container %i:%i ...", number, i);
            Qo::Generic::MobID id = segment->GetFileMobID();
            if (!id.IsValid()) {
                theLogManager.Log("... INVALID FileMobID !");
                continue;
            }
            Qo::Generic::MobIF* mob = container->OpenMob(id);
            int width = 0;
            if (auto* file = dynamic_cast<Qo::Generic::FileMobIF*>(mob)) {
                if (auto* sound = dynamic_cast<Qo::Generic::SoundDescriptor*>(file->GetMediaDescriptor())) {
                    theLogManager.Log("... GOT Sound Descriptor !");
                    width = sound->GetSampleWidth();
                } else {
                    theLogManager.Log("... NO Sound Descriptor !");
                }
            } else {
                theLogManager.Log("... NO FileMob !");
            }
            // Each mob opened is released whether or not it gave a width.
            if (mob)
                container->ReleaseMob(mob);
            if (width != 0)
                return width;
        }
    }
    return 0;
}

bool CDornsend::CreateTargetFile(std::string& cause)
{
    // The name is taken by creating the file: two playouts at once into one folder never pick the same one.
    size_t dot = _szTargetPath.rfind('.');
    size_t slash = _szTargetPath.find_last_of("\\/");
    // A dot before the last separator belongs to a folder name, so the path then has no extension
    // to keep.
    if (dot != std::string::npos && slash != std::string::npos && dot < slash)
        dot = std::string::npos;
    const std::string head = dot == std::string::npos ? _szTargetPath : _szTargetPath.substr(0, dot);
    const std::string tail = dot == std::string::npos ? "" : _szTargetPath.substr(dot);
    std::string candidate = _szTargetPath;
    // n = -1 tries the name as given; after that "D:\out\News.mxf" becomes "News000.mxf",
    // "News001.mxf" and so on up to 999.
    for (int n = -1; n < 1000; ++n) {
        if (n >= 0) {
            char counter[16];
            std::snprintf(counter, sizeof counter, "%03d", n);
            candidate = head + counter + tail;
        }
        platform::File file;
        if (file.Open(platform::ToLocalPath(candidate), platform::File::Access::Write,
                      platform::File::Disposition::CreateNew)) {
            if (candidate != _szTargetPath) {
                theLogManager.Log("File %s already exists !", _szTargetPath.c_str());
                theLogManager.Log("New Target File [ %s ]", candidate.c_str());
            }
            _szTargetPath = candidate;
            _bTargetCreated = true;
            return true;
        }
        // Only "already exists" moves on to the next number; any other error stops at once with
        // its text.
        if (file.LastError() != EEXIST) {
            cause = platform::ErrorText(file.LastError());
            return false;
        }
    }
    cause = "every name up to " + head + "999" + tail + " is taken";
    return false;
}

void CDornsend::RemoveTargetFile()
{
    // The flag is cleared before removal, so a second call never touches the file again, even when
    // removal failed.
    if (!_bTargetCreated)
        return;
    _bTargetCreated = false;
    std::error_code ec;
    std::filesystem::remove(platform::ToLocalPath(_szTargetPath), ec);
    // A failed removal is only logged; the caller's result is not changed.
    theLogManager.Log("Target File %s removed%s", _szTargetPath.c_str(), ec ? " - FAILED" : "");
}

void CDornsend::ReadJobXmlSettings(Qo::Generic::CompositionMobIF* composition, bool backup)
{
    // Backup keys carry the suffix, for example "TGT-XmlPathBackup"; main keys have none.
    const std::string suffix = backup ? "Backup" : "";
    auto key = [&](const char* name) { return std::string("TGT-") + name + suffix; };
    JobXmlSettings& job = backup ? _jobBackup : _jobMain;
    // Reset first, so a job that ends up disabled keeps nothing from an earlier Open.
    job = JobXmlSettings{};
    std::string enabled;
    // An absent TGT-Xml leaves the job disabled; a present but empty one takes the ini value,
    // "Parvex" by default.
    if (!ReadTarget(composition, key("Xml").c_str(), enabled))
        return;
    if (enabled.empty()) {
        theLogManager.Log("Reading %s from ini", key("Xml").c_str());
        enabled = DornsendIniValue(key("Xml"), "Parvex");
    }
    // Only "Parvex" enables the job file.
    if (enabled != "Parvex")
        return;
    job.bEnabled = true;
    std::string folder;
    ReadTarget(composition, key("XmlPath").c_str(), folder);
    if (folder.empty()) {
        theLogManager.Log("Reading %s from ini", key("XmlPath").c_str());
        folder = DornsendIniValue(key("XmlPath"), "\\");
    }
    theLogManager.Log(backup ? "Output XML Path Backup: %s" : "Output XML Path: %s", folder.c_str());
    ReadTarget(composition, key("XmlCfg").c_str(), job.szCfg);
    if (job.szCfg.empty()) {
        theLogManager.Log("Reading %s from ini", key("XmlCfg").c_str());
        job.szCfg = DornsendIniValue(key("XmlCfg"), "4");
    }
    ReadTarget(composition, key("PageNumber").c_str(), job.szPage);
    ReadTarget(composition, key("JobDestXmlReferencingPath").c_str(), job.szReferencingPath);
    ReadTarget(composition, key("XmlIP").c_str(), job.szIP);
    ReadTarget(composition, key("XmlPort").c_str(), job.szPort);
    ReadTarget(composition, key("XmlUser").c_str(), job.szUser);
    ReadTarget(composition, key("XmlPassword").c_str(), job.szPassword);
    // For example, folder "J:\jobs" and target "D:\out\News001.mxf" give
    // "J:\jobs\StqP_News001_main.xml".
    job.szJobPath = WithBackslash(folder) + "StqP_" + BaseName(_szTargetPath) + (backup ? "_backup" : "_main") + ".xml";
}

int32_t CDornsend::WaitWhilePaused(const char* cancelText)
{
    for (;;) {
        // A cancel is checked before the running flag, so a cancel during a pause ends the wait at
        // once.
        if (_bCancelled) {
            SetErrorText(cancelText);
            return Qo::Playback::kSendCancelled;
        }
        if (_bRunning)
            return Qo::Playback::kSendOk;
        // Polls every _nPausePollMs while paused; Resume or Cancel ends the loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(_nPausePollMs));
    }
}

int32_t CDornsend::Send(Qo::Playback::FrameRecord frame)
{
    // The frame's data is ours from here, whatever happens.
    std::unique_ptr<uint8_t[]> data(frame.data);
    const int32_t track = frame.track;
    try {
        if (track < 0 || track > kMaxTrack) {
            theLogManager.Log("BAD Track Frame !! [%i]", track);
            SetErrorText("BAD Track Frame !!");
            return Qo::Playback::kSendFailed;
        }
        if (int32_t code = WaitWhilePaused("Dornsend was cancelled"); code != Qo::Playback::kSendOk)
            return code;
        if (!_pWriter)
            return Fail("Dornsend::Send - no target open");
        int result = 0;
        int64_t& counter = _trackFrames[static_cast<size_t>(track)];
        // Frames outside [_nFirstFrame, _nEndFrame) are counted but not written, so frames beyond
        // the duration are dropped.
        if (counter >= _nFirstFrame && counter < _nEndFrame) {
            DornFrame record{data.get(), frame.length};
            if (track == kVideoTrack) {
                // The frame index relative to the first frame lets the writer check the picture
                // against the layout declared at Open.
                if (!_pWriter->FitsLayout(&record, counter - _nFirstFrame))
                    return RefuseFrame(_pWriter->GetRefusal());
                // With no aspect known yet, the first picture decides it, and any black frame
                // loaded already takes it.
                if (_nAspectCode == 0)
                    SettleAspect(record);
                // Retried on each picture until one names a known VC-3 kind.
                if (!_bHydrelKindKnown && _szCodec == "Hydrel")
                    SettleHydrelKind(record);
                result = _pWriter->AddPicture(&record);
                ++_nVideoFramesWritten;
            } else {
                if (const std::string change = SoundChange(frame, counter - _nFirstFrame); !change.empty())
                    return RefuseFrame(change);
                // Sound is passed on only while the video frames written do not exceed the
                // duration.
                if (_nDuration >= _nVideoFramesWritten)
                    result = _pWriter->AddAudio(_audioChannel[static_cast<size_t>(track)], &record);
            }
        }
        // The counter moves on whether or not the frame was written, so each track's count matches
        // the host's frame position.
        ++counter;
        // A failed write is read as a cancel when the cancel flag is set; otherwise it is a
        // failure, explained by the writer's refusal or WriterFault.
        if (result != 0 && _bCancelled) {
            // A write that a cancel cut short is no failure of the target: Close deletes what was written.
            theLogManager.Log("Dornsend::Send - Write stopped by the cancel [ %i ]", result);
            SetErrorText("Dornsend was cancelled");
            return Qo::Playback::kSendCancelled;
        }
        if (result != 0) {
            theLogManager.Log("Dornsend::Send - Write FAILED !! [ %i ]", result);
            _bSendFailed = true;
            const std::string& refusal = _pWriter->GetRefusal();
            return Fail("Dornsend::Send - Write FAILED !! " +
                        (refusal.empty() ? WriterFault("frame", result) : refusal));
        }
        return Qo::Playback::kSendOk;
    } catch (const Qo::Generic::ErrorIF& error) {
        theLogManager.Log(track == kVideoTrack ? "*** Video Track EXCEPTION !!!" : "*** Audio Track EXCEPTION !!!");
        _bSendFailed = true;
        return Fail(std::string("Dornsend::Send - Write FAILED !! ") + error.GetMsgText());
    } catch (...) {
        theLogManager.Log(track == kVideoTrack ? "*** Video Track EXCEPTION !!!" : "*** Audio Track EXCEPTION !!!");
        _bSendFailed = true;
        return Fail("Dornsend::Send - Write FAILED !! internal Dorn error");
    }
}

int32_t CDornsend::SendNull(int32_t track, int32_t frameNumber)
{
    try {
        if (track < 0 || track > kMaxTrack) {
            theLogManager.Log("BAD Track NULL Frame !! [%i]", track);
            SetErrorText("BAD Track NULL Frame !!");
            return Qo::Playback::kSendFailed;
        }
        // The black frame is loaded on the first video gap only, and takes the clip's aspect if
        // one is known.
        if (track == kVideoTrack && _blackFrame.GetSize() == 0) {
            int64_t size = LoadBlackFrame();
            if (size == 0) {
                _bSendFailed = true;
                return Fail("ERROR loading black frame");
            }
            if (_nAspectCode != 0)
                _blackFrame.SetAspect(_nAspectCode);
            theLogManager.Log("LoadBlackFrame returned [%ld]", static_cast<long>(size));
            theLogManager.Log("Black frame loaded (frame size : %ld)", static_cast<long>(_blackFrame.GetSize()));
        }
        if (int32_t code = WaitWhilePaused("Dornsend was canceled"); code != Qo::Playback::kSendOk)
            return code;
        if (!_pWriter)
            return Fail("Dornsend::SendNull - no target open");
        int64_t& counter = _trackFrames[static_cast<size_t>(track)];
        int result = 0;
        // Gaps outside the frame range are logged and counted but not written.
        if (counter < _nFirstFrame || counter >= _nEndFrame) {
            theLogManager.Log("SEND NULL track %i skipped [ %li / [%li - %li] ]", track, static_cast<long>(counter),
                              static_cast<long>(_nFirstFrame), static_cast<long>(_nEndFrame));
        } else if (track == kVideoTrack) {
            DornFrame record{_blackFrame.GetData(), _blackFrame.GetSize()};
            result = _pWriter->AddFiller(&record);
            ++_nVideoFramesWritten;
        } else if (_audioChannel[static_cast<size_t>(track)] >= 0) {
            result = _pWriter->AddNULLAudioFrame(_audioChannel[static_cast<size_t>(track)], frameNumber);
            if (result != 0)
                theLogManager.Log("+ SEND NULL track %i / frame %ld FAILED [%i]", track, static_cast<long>(frameNumber),
                                  result);
        }
        ++counter;
        if (result != 0 && _bCancelled) {
            theLogManager.Log("Dornsend::SendNull - Write stopped by the cancel [ %i ]", result);
            SetErrorText("Dornsend was canceled");
            return Qo::Playback::kSendCancelled;
        }
        if (result != 0) {
            _bSendFailed = true;
            const std::string& refusal = _pWriter->GetRefusal();
            return Fail("Dornsend::SendNull - Write FAILED !! " +
                        (refusal.empty() ? WriterFault("null frame", result) : refusal));
        }
        return Qo::Playback::kSendOk;
    } catch (const Qo::Generic::ErrorIF& error) {
        theLogManager.Log("*** AddNULLAudioFrame EXCEPTION !!");
        _bSendFailed = true;
        return Fail(std::string("Dornsend::SendNull - Write FAILED !! ") + error.GetMsgText());
    } catch (...) {
        theLogManager.Log("*** AddNULLAudioFrame EXCEPTION !!");
        _bSendFailed = true;
        return Fail("Dornsend::SendNull - Write FAILED !! internal Dorn error");
    }
}

int64_t CDornsend::LoadBlackFrame()
{
    // The codec and format codes of the black frame library for the transfer's codec and picture format.
    int codec = 0, format = 0;
    bool progressive = false;
    if (_szCodec == "Hydrel") {
        codec = 5;
        format = _nHydrelFormat;
        progressive = _bHydrelProgressive;
    } else if (_szCodec == "IMX") {
        codec = 4;
        format = _nPictureCode == 4 ? 1 : 2;
    } else if (_szCodec == "DVCPro" && (_nBitrate == 100000000 || _nBitrate == 100)) {
        codec = 8;
        format = 4;
    } else if (_szCodec == "DVCPro") {
        codec = 9;
        format = _nPictureCode == 4 ? 1 : 2;
    } else if (_szCodec == "DV") {
        codec = _bDvcpro25 ? 11 : 10;
        format = _nPictureCode == 4 ? 1 : 2;
    }
    // A codec matching no branch keeps codes 0; callers treat a returned size of 0 as a failed
    // load.
    return _blackFrame.LoadBlackFrame(codec, format, _nBitrate, progressive, 0, _nPictureCode);
}

void CDornsend::SettleHydrelKind(const DornFrame& picture)
{
    // A picture whose kind is not found leaves the kind unknown, so the next picture is tried.
    const vc3::Compression* kind = vc3::Find(dorncodec::HydrelCompressionId(picture.pData, picture.nLength));
    if (!kind)
        return;
    _bHydrelKindKnown = true;
    // A kind coded in one unit is taken as progressive; two units as interlaced.
    _bHydrelProgressive = kind->nUnits == 1;
    // The one-unit kinds smaller than the smallest 1080-line frame are 720 lines.
    _nHydrelFormat = _bHydrelProgressive && kind->nFrameSize < 0x94000 ? 3 : 4;
    // A black frame loaded before the kind was known was built from the earlier format settings;
    // only for a progressive kind is it reloaded and handed to the writer's RefillHeldFillers.
    if (!_bHydrelProgressive || _blackFrame.GetSize() == 0)
        return;
    theLogManager.Log("CDornsend - progressive VC-3 clip [%li]: black frame of its kind", static_cast<long>(kind->nId));
    if (LoadBlackFrame() == 0) {
        theLogManager.Log("ERROR loading black frame");
        return;
    }
    const DornFrame black{_blackFrame.GetData(), _blackFrame.GetSize()};
    _pWriter->RefillHeldFillers(&black);
}

void CDornsend::SettleAspect(const DornFrame& picture)
{
    // Bit 0x02 of the byte at dvcpro::kAspectByte gives code 3 (16:9) when set and 2 when clear; a
    // picture too short to hold that byte leaves the code 0 for the next picture.
    if (picture.pData && picture.nLength > dvcpro::kAspectByte) {
        _nAspectCode = (picture.pData[dvcpro::kAspectByte] & 0x02) ? 3 : 2;
        if (_blackFrame.GetSize() != 0)
            _blackFrame.SetAspect(_nAspectCode);
    }
}

void CDornsend::ReleaseBlackFrame()
{
    _blackFrame.Release();
}

bool CDornsend::PlayoutComplete() const
{
    // Complete means the video track reached the end frame and every mapped sound track did too:
    // with end 100, video at 100 and track 2 at 99, it is incomplete.
    if (!_bHasVideoTrack || _trackFrames[kVideoTrack] < _nEndFrame)
        return false;
    // Every sound track of the clip has all its frames too.
    for (int track = 1; track <= kMaxTrack; ++track)
        if (_audioChannel[static_cast<size_t>(track)] >= 0 && _trackFrames[static_cast<size_t>(track)] < _nEndFrame)
            return false;
    return true;
}

dorncodec::PictureLayout CDornsend::DeclaredLayout() const
{
    dorncodec::PictureLayout declared;
    // Hydrel leaves the rate unset; IMX and DV state 50 or 60 Hz from the picture code.
    const bool fiftyHz = _nPictureCode == 3;
    if (_szCodec != "Hydrel")
        declared.hz = fiftyHz ? 50 : 60;
    if (_szCodec == "IMX") {
        declared.family = dorncodec::PictureFamily::Imx;
        declared.megabits = dorncodec::ImxMegabits(_nBitrate);
        declared.lines = imx::CodedLines(fiftyHz);
    } else if (_szCodec == "DV" || _szCodec == "DVCPro") {
        declared.family = dorncodec::PictureFamily::Dv;
        declared.megabits = static_cast<int>(_nBitrate / 1000000);
        // Lines are declared only for 25 and 50 Mb/s DV; other DV rates leave them unset.
        if (declared.megabits == 25 || declared.megabits == 50)
            declared.lines = dvcpro::Lines(dvcpro::kDv25, fiftyHz);
    } else if (_szCodec == "Hydrel") {
        declared.family = dorncodec::PictureFamily::Vc3;
    }
    return declared;
}

std::string CDornsend::SoundChange(const Qo::Playback::FrameRecord& frame, int64_t number) const
{
    // A track the clip has not counts no frames of its own: its frame is named by the host's number.
    if (_audioChannel[static_cast<size_t>(frame.track)] < 0)
        return "sound frame " + std::to_string(frame.frameNumber) + " of track " + std::to_string(frame.track) +
               " is in a clip without that track";
    const std::string which = "sound frame " + std::to_string(number) + " of track " + std::to_string(frame.track);
    // The width the frame's own count of samples gives it; a frame that tells none is taken as it comes.
    if (frame.numSamples == 0 || frame.length % frame.numSamples != 0)
        return std::string();
    // For example, 5760 bytes for 1920 samples is 3 bytes, or 24 bits, and is refused in a 16-bit
    // clip; widths other than 16 or 24 are let through.
    const uint32_t bits = frame.length / frame.numSamples * 8;
    if ((bits != 16 && bits != 24) || static_cast<int>(bits) == _nSampleBits)
        return std::string();
    return which + " is " + std::to_string(bits) + "-bit in a " + std::to_string(_nSampleBits) + "-bit clip";
}

int32_t CDornsend::RefuseFrame(const std::string& change)
{
    // Marking the send failed makes Close report the failure and tell a server writer to delete
    // its clips.
    _bSendFailed = true;
    return Fail("Dornsend::Send - Write FAILED !! " + change);
}

std::string CDornsend::WriterFault(const char* what, int result) const
{
    // A server writer that lost its servers says which and why.
    if (auto* server = dynamic_cast<const CDorn_RixFtp_Writer*>(_pWriter.get());
        server && !server->GetLostText().empty())
        return server->GetLostText();
    return "the writer did not take the " + std::string(what) + " [" + std::to_string(result) + "]";
}

bool CDornsend::WriteSideFiles(std::string& cause)
{
    // Job and side-car files belong only to shared-mode media files; server playouts have none.
    if (!SameNoCase(_szMode, "Shared"))
        return true;
    std::vector<std::string> written;
    // On any failure, files this call already wrote are removed, so the next system never finds a
    // partial set.
    auto failed = [&](const std::string& text) {
        cause = text;
        std::error_code ec;
        for (const std::string& path : written)
            std::filesystem::remove(platform::ToLocalPath(path), ec);
        return false;
    };
    auto writeJob = [&](const JobXmlSettings& settings, bool backup, const std::string& metadataPath) {
        PlaybackJob job;
        job.szJobPath = settings.szJobPath;
        job.szSrcFile = _szTargetPath;
        job.szMetadataPath = metadataPath;
        job.szReferencingFolder = settings.szReferencingPath;
        job.szUserNb = settings.szCfg;
        if (backup) {
            _pWriter->GetLouthIdBackup(job.szDestId);
            _pWriter->GetVarIdBackup(job.szDestVarId);
        } else {
            _pWriter->GetLouthIdMain(job.szDestId);
            _pWriter->GetVarIdMain(job.szDestVarId);
        }
        job.szPage = settings.szPage;
        job.szClipNb = _szDestClipNb;
        job.szCamera = _szDestCam;
        job.szAddress = settings.szIP;
        job.szPort = settings.szPort;
        job.szLogin = settings.szUser;
        job.szPassword = settings.szPassword;
        job.szTapeId = _szTapeId;
        job.szOwner = _szOwner;
        std::string error;
        if (!CreateXMLJobFile(job, &error))
            return failed("the job file " + job.szJobPath + " could not be written: " + error);
        written.push_back(job.szJobPath);
        return true;
    };
    auto writeSideCar = [&](bool backup, std::string& path) {
        std::string louthId, varId;
        if (backup) {
            _pWriter->GetLouthIdBackup(louthId);
            _pWriter->GetVarIdBackup(varId);
        } else {
            _pWriter->GetLouthIdMain(louthId);
            _pWriter->GetVarIdMain(varId);
        }
        std::string error;
        path = CreateKorvo_METADATAS(_bGenerateSideCar, _szSideCarPath, _szTargetPath, _szTapeId, _szOwner, louthId,
                                     varId, _szTargetName, &error);
        theLogManager.Log(backup ? "CDornsend.Close(): CreateKorvo_METADATAS() BACKUP returned [%s]"
                                 : "CDornsend.Close(): CreateKorvo_METADATAS() MAIN returned [%s]",
                          path.c_str());
        if (!error.empty())
            return failed("the side-car " + SideCarPath(_szSideCarPath, _szTargetPath) +
                          " could not be written: " + error);
        if (!path.empty())
            written.push_back(path);
        return true;
    };
    std::string sideCar;
    // The main side-car is written before the main job, which names it.
    if (_jobMain.bEnabled && (!writeSideCar(false, sideCar) || !writeJob(_jobMain, false, sideCar)))
        return false;
    if (_jobBackup.bEnabled) {
        std::string backupSideCar;
        // With a main job, the side-car was already written and the backup job is given an empty
        // metadata path; without one, the side-car is written for the backup ids.
        if ((!_jobMain.bEnabled && !writeSideCar(true, backupSideCar)) || !writeJob(_jobBackup, true, backupSideCar))
            return false;
    }
    return true;
}

int32_t CDornsend::Close()
{
    int32_t result = Qo::Playback::kSendOk;
    try {
        theLogManager.Log("Close()");
        theLogManager.Log("Received %li Frames", static_cast<long>(_nVideoFramesWritten));
        if (_pWriter) {
            theLogManager.Log("Close Writer ...");
            int closed = -1;
            // Non-null only for a server writer, which gets the failure mark and the lost and
            // undeleted reports below.
            auto* server = dynamic_cast<CDorn_RixFtp_Writer*>(_pWriter.get());
            // A playout that failed on the way leaves no clip on a server.
            if (server && !_bCancelled && (_bSendFailed || !PlayoutComplete()))
                server->SetPlayoutFailed();
            // Cleared so a media writer's close error can be read without confusing it with
            // earlier errors.
            errno = 0;
            try {
                // An exception leaves closed at -1, which counts as a failed close.
                closed = _pWriter->Close(_bCancelled);
            } catch (...) {
                theLogManager.Log("CloseWriter EXCEPTION caught !!");
            }
            const int closeErrno = errno;
            // A cancel that came while the writer closed is no failure of the target: the files it left, if any, are
            // named below as a cancel's.
            if (closed != 0 && !_bCancelled) {
                // A server writer names the server and what it did; errno says nothing of a server's reply.
                std::string cause = server && !server->GetLostText().empty() ? ": " + server->GetLostText()
                                    : !server && closeErrno != 0             ? ": " + platform::ErrorText(closeErrno)
                                                                             : std::string();
                const std::string target =
                    SameNoCase(_szMode, "Shared") ? platform::ToLocalPath(_szTargetPath) : _szTargetPath;
                result = Fail("Dornsend::Close - the target " + target + " could not be closed [" +
                              std::to_string(closed) + "]" + cause);
            } else if (!_bCancelled && !_bSendFailed && !PlayoutComplete()) {
                result = Fail("Dornsend::Close - the playout is incomplete (" + std::to_string(_trackFrames[0]) +
                              " of " + std::to_string(_nEndFrame) + " frames)");
            } else if (_bSendFailed) {
                result = Qo::Playback::kSendFailed;
            }
            // Only a complete playout tells the next system to take the clip.
            std::string cause;
            // Side files are written only for a complete, uncancelled playout with no earlier
            // failure.
            if (result == Qo::Playback::kSendOk && !_bCancelled && !WriteSideFiles(cause))
                result = Fail("Dornsend::Close - " + cause);
            // A playout that reached one of its two servers is complete, and says which one it lost.
            if (server && result == Qo::Playback::kSendOk && !server->GetLostText().empty()) {
                theLogManager.Log("Dornsend::Close - %s", server->GetLostText().c_str());
                SetErrorText(server->GetLostText());
            }
            // A clip the cancel or failure could not delete is still on its server: the status says which, after
            // the cause of a failure or the server a complete playout lost.
            if (server && !server->GetUndeletedText().empty()) {
                theLogManager.Log("Dornsend::Close - %s", server->GetUndeletedText().c_str());
                // The undeleted clips are appended to an existing failure or lost-server text;
                // otherwise they replace the error text.
                const bool after = !_bCancelled && (result != Qo::Playback::kSendOk || !server->GetLostText().empty());
                SetErrorText(after ? GetErrorText() + std::string("; ") + server->GetUndeletedText()
                                   : server->GetUndeletedText());
            }
            _pWriter.reset();
            theLogManager.Log("CloseD.");
        }
    } catch (...) {
        _pWriter.reset();
        result = Fail("Unknown exception caught: internal Dorn error");
    }
    // A cancelled or failed playout leaves no clip under the name the next system looks for.
    if (_bCancelled || result != Qo::Playback::kSendOk)
        RemoveTargetFile();
    // Cleared so a kept file is never removed by a later Close or destructor.
    _bTargetCreated = false;
    ReleaseBlackFrame();
    _bOpened = false;
    // A cancel overrides every other result.
    return _bCancelled ? Qo::Playback::kSendCancelled : result;
}

void CDornsend::Delete()
{
    theLogManager.Log("Delete()");
    // The object deletes itself, so it must have been created with new, and the caller must not
    // use it after this.
    delete this;
}

int32_t CDornsend::Pause()
{
    theLogManager.Log("Pause()");
    if (_bCancelled)
        return Qo::Playback::kSendCancelled;
    // Send and SendNull block in WaitWhilePaused until Resume or Cancel.
    _bRunning = false;
    return Qo::Playback::kSendOk;
}

int32_t CDornsend::Resume()
{
    theLogManager.Log("Resume()");
    if (_bCancelled)
        return Qo::Playback::kSendCancelled;
    _bRunning = true;
    return Qo::Playback::kSendOk;
}

int32_t CDornsend::Cancel()
{
    theLogManager.Log("Cancel()");
    // exchange returns the earlier value, so only the first Cancel returns kSendOk; repeated ones
    // get kSendCancelled.
    if (_bCancelled.exchange(true))
        return Qo::Playback::kSendCancelled;
    return Qo::Playback::kSendOk;
}

int32_t CDornsend::Runstate()
{
    theLogManager.Log("Runstate()");
    // States are 3 cancelled, 0 not open, 1 running and 2 paused, with a cancel taking precedence.
    if (_bCancelled)
        return 3;
    if (!_bOpened)
        return 0;
    return _bRunning ? 1 : 2;
}
