/*
 * Korvo MXF clip-file writers. The shared file writer opens the file, fills its clip description
 * (fields, name, ids, audio layout) and rewrites it with the real out point on close. The IMX,
 * DVCPRO and Hydrel variants each set their codec's part of that description in ConfigureVariant,
 * which runs during Open. Each variant learns its frame size from the first picture it gets,
 * updating the stored description before queueing through CDorn_Korvo_Writer. _pInfo lives from
 * Open to Close, and a variant clears it to refuse the open. _nFrameSize of -1 marks a frame size
 * still to be learned.
 */
#include "sender/CDorn_KorvoFile_Writer.h"

#include <algorithm>
#include <cstring>

#include "common/CLogManager.h"
#include "media/DvcproFrames.h"
#include "media/ImxFrames.h"
#include "sender/DornCodecFrames.h"

namespace
{
uint32_t FieldNumber(const CTimeCode& timecode)
{
    // This gives an absolute field count: frame 100 at 2 fields per frame, on its second field,
    // gives 201.
    return timecode.GetFrameCount() * timecode.GetFieldsPerFrame() + (timecode.IsSecondField() ? 1 : 0);
}

std::string FileStem(const char* path)
{
    // Drops the folder (after either slash kind) and only the last extension: "clips\a.b.mxf"
    // gives "a.b", and a null path gives "".
    std::string name(path ? path : "");
    const size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos)
        name.erase(dot);
    return name;
}
}  // namespace

CDorn_KorvoFile_Writer::~CDorn_KorvoFile_Writer() = default;

int CDorn_KorvoFile_Writer::Open(const char* path, uint8_t pictureCode, int64_t bitrate, int channels, int sampleBits,
                                 int, CTimeCode start, int64_t duration)
{
    KorvoMXFResult result = KorvoMXFWriter::Open(path, KORVOMXF_OPEN_CREATE,
                                                 _b8MBBlocks ? KORVOMXF_FORMAT_BAVD_8MB : KORVOMXF_FORMAT_TBL2K_2MB);
    if (result != KORVOMXF_OK)
        return static_cast<int>(result);
    // Every failure after the file opened closes it before returning, so a failed Open leaves no
    // file open.
    if (const int common = OpenCommon(pictureCode, bitrate, channels, sampleBits, start, duration); common != 0) {
        KorvoMXFWriter::Close();
        return common;
    }
    _pInfo = std::make_unique<KorvoMXFInfo>();
    // A default timecode means no start was given, and _start is used instead.
    _nFirstField = FieldNumber(start == CTimeCode() ? _start : start);
    _nFieldOffset = 0;
    // The first field is raised to at least 1000, with the lift kept in _nFieldOffset: a start at
    // field 40 gives first field 1000 and offset 960.
    if (_nFirstField < 1000) {
        _nFieldOffset = 1000 - _nFirstField;
        _nFirstField = 1000;
    }
    // A negative duration counts as zero fields.
    const uint32_t durationFields = static_cast<uint32_t>(std::max<int64_t>(_nDurationFields, 0));
    const std::string clipName = _szClipName.empty() ? FileStem(path) : _szClipName;
    KorvoMXFInfo& info = *_pInfo;
    info.SetMaterialId(_szLouthIdMain.c_str());
    info._nStandard = pictureCode;
    info._nAspectRatio = _nAspectCode;
    info._bProgressive = pictureCode > 5;
    info._bTwoFields = _bFieldPairs;
    // Four channels make one group, truncating: 8 server channels give 2 groups, 6 give 1.
    info._nAudioGroups = static_cast<uint8_t>(GetServerChannels() / 4);
    info._nAudioFormat = HasAudio() ? 1 : 0;
    info._nFirstField = _nFirstField;
    info._nOutField = _nFirstField + durationFields;

    KorvoMXFClip clip;
    clip.SetUmId(_szLouthIdMain.c_str());
    clip.SetVarId(reinterpret_cast<const uint8_t*>(_szVarIdMain.data()), static_cast<uint32_t>(_szVarIdMain.size()),
                  false);
    clip.SetName(clipName.c_str());
    clip._nShortIn = _nFirstField;
    clip._nShortOut = _nFirstField + durationFields;
    clip._nShortRef = 0;
    // The clip's offset holds the lift negated and cast to 32 bits, which is 0 when no lift was
    // needed.
    clip._nOffset = static_cast<uint32_t>(-_nFieldOffset);
    clip._nTCSystem = static_cast<uint32_t>(_nSystem);
    clip.SetClipNameSource("From_Mirel");
    const std::string clipIdSource = NewClipId(true);
    // An empty id fails the open with -1 after closing the file and dropping the description.
    if (clipIdSource.empty()) {
        KorvoMXFWriter::Close();
        _pInfo.reset();
        return -1;
    }
    clip.SetClipIdSource(clipIdSource.c_str());
    info.AddClip(clip);

    // A variant refuses by clearing _pInfo (the IMX variant does so for an unsupported bitrate),
    // which this check turns into -1.
    ConfigureVariant();
    if (!_pInfo) {
        KorvoMXFWriter::Close();
        return -1;
    }
    // SetFirstField runs only if SetInfo succeeded. _nFieldsDone restarts at 0 either way, and a
    // failure closes the file and drops the description.
    result = SetInfo(info);
    if (result == KORVOMXF_OK)
        result = SetFirstField(_nFirstField);
    _nFieldsDone = 0;
    if (result != KORVOMXF_OK) {
        KorvoMXFWriter::Close();
        _pInfo.reset();
    }
    return static_cast<int>(result);
}

int CDorn_KorvoFile_Writer::Close(bool cancelled)
{
    // Closing a writer that is not open does nothing and succeeds, so Close may be repeated.
    if (!IsOpen())
        return 0;
    int first = CloseCommon(cancelled);
    if (_pInfo) {
        // The out point becomes the fields actually written, not the declared duration: first
        // field 1000 with 250 fields done gives 1250, for the info and its first clip.
        _pInfo->_nOutField = _nFirstField + static_cast<uint32_t>(_nFieldsDone);
        if (!_pInfo->_vClips.empty())
            _pInfo->_vClips[0]._nShortOut = _pInfo->_nOutField;
        const KorvoMXFResult info = SetInfo(*_pInfo);
        // Only the first nonzero result is kept. Later steps still run, so the file is closed and
        // _pInfo dropped even after an earlier failure.
        if (info != KORVOMXF_OK && first == 0)
            first = static_cast<int>(info);
    }
    const KorvoMXFResult closed = KorvoMXFWriter::Close();
    if (closed != KORVOMXF_OK && first == 0)
        first = static_cast<int>(closed);
    _pInfo.reset();
    return first;
}

void CDorn_KorvoFile_Writer::CloseQuietly() noexcept
{
    // Close's result is ignored, and any exception is logged and swallowed, so this can run from a
    // destructor.
    try {
        if (IsOpen())
            Close(false);
    } catch (...) {
        theLogManager.Log("CDorn_KorvoFile_Writer - Close EXCEPTION caught in destructor");
    }
}

int CDorn_KorvoFile_Writer::PutElement(const KorvoMXFVideoInfo& video, const uint8_t* data, uint32_t audioCount,
                                       const KorvoMXFAudioInfo* audioInfo, const uint8_t* audio)
{
    // Without audio, the count and buffer go as 0 and null, whatever the caller passed.
    return static_cast<int>(KorvoMXFWriter::AddPicture(1, &video, data, HasAudio() ? audioCount : 0, audioInfo,
                                                       HasAudio() ? audio : nullptr, 0, nullptr, nullptr));
}

// IMX

void CDorn_KorvoIMX_Writer::ConfigureVariant()
{
    _pInfo->_nVideoFormat = 4;
    // The video system is 2 for picture code 3 and 1 otherwise.
    _pInfo->_nVideoSystem = _nPictureCode == 3 ? 2 : 1;
    _video = ImxRecord(_nPictureCode);
    // -1 marks the frame size unknown. A bitrate of 0 leaves it so, for AddPicture to learn from
    // the first frame.
    _nFrameSize = -1;
    if (_nBitrate == 0)
        return;
    const int megabits = dorncodec::ImxMegabits(_nBitrate);
    if (megabits == 0) {
        theLogManager.Log("IMX Bitrate: %li not supported (30, 40 or 50 Mb/s)", static_cast<long>(_nBitrate));
        // Clearing _pInfo refuses the open: Open sees it and fails with -1.
        _pInfo.reset();
        return;
    }
    // The frame size follows _nSystem (3 picks the 25 Hz size), while the video system above
    // follows the picture code.
    _nFrameSize = imx::FrameSize(int64_t{megabits} * 1000000, _nSystem == 3);
    _pInfo->_nBitrate = megabits;
    SetFrameCapacity(static_cast<uint32_t>(_nFrameSize));
    theLogManager.Log("IMX Bitrate: %li [Frame Size: %li B]", static_cast<long>(_nBitrate),
                      static_cast<long>(_nFrameSize));
}

int CDorn_KorvoIMX_Writer::AddPicture(const DornFrame* frame)
{
    // Until a frame size is known, each picture is measured. An unsupported rate refuses that
    // picture with -1 and leaves _nFrameSize at -1, so the next picture is measured again.
    if (_nFrameSize < 0) {
        const int megabits = LearnImxFrame(frame, _nSystem, &_nFrameSize, &_nBitrate);
        if (megabits == 0)
            return -1;
        // The learned Mb/s goes into the stored description at once, and a SetInfo failure refuses
        // the picture.
        if (_pInfo) {
            _pInfo->_nBitrate = megabits;
            if (const KorvoMXFResult result = SetInfo(*_pInfo); result != KORVOMXF_OK)
                return static_cast<int>(result);
        }
    }
    return CDorn_Korvo_Writer::AddPicture(frame);
}

int CDorn_KorvoIMX_Writer::WriteFrame()
{
    return WriteImxFrame(_video, _nFrameSize);
}

// DVCPRO

CDorn_KorvoDVCPro_Writer::CDorn_KorvoDVCPro_Writer(const char* clipName, const char* louthIdMain, const char* varIdMain,
                                                   const char* louthIdBackup, const char* varIdBackup, uint32_t serial,
                                                   bool blocks8MB)
    : CDorn_KorvoFile_Writer(clipName, louthIdMain, varIdMain, louthIdBackup, varIdBackup, serial, blocks8MB)
{
    // The capacity starts at the largest DVCPRO frame, so the first picture fits before its real
    // size is learned.
    SetFrameCapacity(dvcpro::kLargestFrameSize);
}

CDorn_KorvoDVCPro_Writer::~CDorn_KorvoDVCPro_Writer()
{
    // Closes the file on destruction without letting an exception out.
    CloseQuietly();
}

void CDorn_KorvoDVCPro_Writer::ConfigureVariant()
{
    theLogManager.Log("KorvoDVCPro_Writer - Open ... ");
    _video = _dvcpro.Configure(_nPictureCode, _nBitrate, _nAspectCode);
    // Any video format other than 9 counts as hd: picture codes 6 and up give system 3, else 4.
    // Otherwise 480 lines give system 1 and any other line count 2.
    const bool hd = _video._nVideoFormat != 9;
    _pInfo->_nVideoSystem = hd ? (_nPictureCode >= 6 ? 3 : 4) : (_video._nLines == 480 ? 1 : 2);
    _pInfo->_nVideoFormat = static_cast<int>(_video._nVideoFormat);
    _pInfo->_nAspectRatio = _nAspectCode;
    // The rate is stored in Mb/s, truncated: 50000000 gives 50.
    _pInfo->_nBitrate = static_cast<int>(_nBitrate / 1000000);
    _nFrameSize = -1;
}

int CDorn_KorvoDVCPro_Writer::AddPicture(const DornFrame* frame)
{
    // Until the frame size is known, LearnDVCPro takes it from this picture. Failure refuses the
    // picture with -1, and the next picture tries again.
    if (_nFrameSize < 0 && !LearnDVCPro(_dvcpro, frame, &_nFrameSize, "a clip file"))
        return -1;
    // The block being filled takes the aspect too: fillers before the clip's first picture may have begun it.
    if (SettleDVCProAspect(_dvcpro, frame) && _pInfo) {
        // When the aspect settles, the description is rewritten with it before the picture is
        // queued. A SetInfo failure refuses the picture.
        _pInfo->_nAspectRatio = _nAspectCode;
        if (const KorvoMXFResult result = SetInfo(*_pInfo); result != KORVOMXF_OK)
            return static_cast<int>(result);
    }
    return CDorn_Korvo_Writer::AddPicture(frame);
}

int CDorn_KorvoDVCPro_Writer::WriteFrame()
{
    return WriteDVCProFrame(_dvcpro, _video, _nFrameSize);
}

// VC-3 (Hydrel)

CDorn_KorvoHydrel_Writer::CDorn_KorvoHydrel_Writer(const char* clipName, const char* louthIdMain, const char* varIdMain,
                                                   const char* louthIdBackup, const char* varIdBackup, uint32_t serial,
                                                   bool blocks8MB)
    : CDorn_KorvoFile_Writer(clipName, louthIdMain, varIdMain, louthIdBackup, varIdBackup, serial, blocks8MB)
{
    // The capacity starts at the maximum, since the Hydrel frame size is known only once a picture
    // is read.
    SetFrameCapacity(kMaxFrameCapacity);
}

void CDorn_KorvoHydrel_Writer::ConfigureVariant()
{
    theLogManager.Log("KorvoHydrel_Writer - Open ... ");
    // The aspect code is fixed at 3 for this variant, in the writer and in the description alike.
    _nAspectCode = 3;
    const bool progressive = _nPictureCode > 5;
    _video = HydrelRecord(_nPictureCode);
    _pInfo->_nVideoFormat = 5;
    _pInfo->_nVideoSystem = progressive ? 3 : 4;
    _pInfo->_nAspectRatio = 3;
    _pInfo->_nBitrate = static_cast<int>(_nBitrate / 1000000);
    _nFrameSize = -1;
}

int CDorn_KorvoHydrel_Writer::AddPicture(const DornFrame* frame)
{
    // A black frame that fills a hole before the clip's first picture says nothing of its kind: that picture does.
    dorncodec::HydrelUnits units{};
    const int settled = SettleHydrel(frame, &_nUnits, &_nUnitSize, &_nFrameSize, &units);
    // A negative result refuses the picture. A positive one has the quality and field layout
    // written into the description and logged. Zero adds nothing new.
    if (settled < 0)
        return -1;
    if (settled > 0) {
        if (_pInfo) {
            // The quality code is 2 for high and 3 for low.
            _pInfo->_nHydrelQuality = units.bHighQuality ? 2 : 3;
            // Each unit of a two-unit frame is one field of its own.
            _pInfo->_bTwoFields = _nUnits == 1 && _bFieldPairs;
            if (const KorvoMXFResult result = SetInfo(*_pInfo); result != KORVOMXF_OK)
                return static_cast<int>(result);
        }
        theLogManager.Log("%s quality Hydrel Frame: %li Bytes [%i fields]", units.bHighQuality ? "HIGH" : "LOW",
                          static_cast<long>(_nFrameSize), static_cast<int>(_nUnits));
    }
    // Held fillers are released before this picture is queued, and a nonzero result refuses the
    // picture.
    if (const int result = ReleaseHeldFillers(); result != 0)
        return result;
    return CDorn_Korvo_Writer::AddPicture(frame);
}

int CDorn_KorvoHydrel_Writer::WriteFrame()
{
    // Writes with the unit count and unit size that SettleHydrel set.
    return WriteHydrelFrame(_video, _nUnits, _nUnitSize);
}
