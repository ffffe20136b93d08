/*
 * Turns a block reader's blocks into IMX frame sets: one video frame and one audio frame per track
 * for each picture. Open sets the timing for the video system, opens the block reader and
 * allocates the track buffers. ReadNextFrame builds a set through BuildFrameSet, which loads the
 * block holding _nPosition when needed, cuts out the video element, strips its filler units, then
 * appends two fields' audio units per track and takes a frame of the cadence's sample count. Built
 * frames stay held until GetVideoFrame and GetTrackFrame hand them over, and _nPosition and the
 * five-step cadence index advance once per set.
 */
#include "receiver/CReceiverKorvoIMXReader.h"

#include <algorithm>
#include <exception>

#include "common/CLogManager.h"
#include "media/ImxFrames.h"
#include "receiver/BlockReaderFactory.h"

namespace
{
// Both sizes hold 2024 samples (6072 / 3 bytes, 4048 / 2 bytes), which is more than one frame's
// 1920 or 1602 plus samples carried over from the frame before.
constexpr uint32_t kTrackBuffer24 = 6072;
constexpr uint32_t kTrackBuffer16 = 4048;
}  // namespace

// The cast gives null for any other block data type and when no block is loaded, so only that
// layout's audio is word-swapped.
bool HasSwappedAudio(const CKorvoBlockReader& reader)
{
    return dynamic_cast<const CKorvo2kBlockData*>(reader.GetBlockData()) != nullptr;
}

CReceiverKorvoIMXReader::CReceiverKorvoIMXReader(const std::string& sourceKind, uint32_t blockSize, bool highFrameRate,
                                                 int32_t instance, uint32_t firstServerField)
    : CReceiverKorvoIMXReader(MakeBlockReader(sourceKind, blockSize, instance, firstServerField), highFrameRate,
                              instance)
{
}

CReceiverKorvoIMXReader::CReceiverKorvoIMXReader(std::unique_ptr<CKorvoBlockReader> blockReader, bool highFrameRate,
                                                 int32_t instance)
    : CReceiverKorvoIMXReader("CReceiverKorvoIMXReader", std::move(blockReader), highFrameRate, instance)
{
}

// Only the pointer is kept, so className must outlive the reader; every log line uses it.
CReceiverKorvoIMXReader::CReceiverKorvoIMXReader(const char* className, std::unique_ptr<CKorvoBlockReader> blockReader,
                                                 bool highFrameRate, int32_t instance)
    : _pszClass(className), _pBlockReader(std::move(blockReader)), _bHighFrameRate(highFrameRate), _nInstance(instance)
{
}

CReceiverKorvoIMXReader::~CReceiverKorvoIMXReader()
{
    ReleaseHeld(_pVideoFrame);
    for (KorvoFrame*& frame : _pTrackFrames)
        ReleaseHeld(frame);
}

// System 3 uses 2944-byte audio units and 1920 samples in every frame. Every other system uses
// 2432-byte units and the cadence 1600, 1602, 1602, 1602, 1602, which is 8008 samples over five
// frames. A negative rate is taken as 0 before it is scaled by 1000000 in 64 bits.
void CReceiverKorvoIMXReader::SetTiming()
{
    _nFieldsPerFrame = 2;
    if (_nVideoSystem == 3) {
        _nExpectedVideoSize = imx::FrameSize(int64_t{std::max(_nRate, 0)} * 1000000, true);
        _nAudioUnitSize = 2944;
        std::fill(std::begin(_nCadence), std::end(_nCadence), 1920u);
    } else {
        _nExpectedVideoSize = imx::FrameSize(int64_t{std::max(_nRate, 0)} * 1000000, false);
        _nAudioUnitSize = 2432;
        const uint32_t cadence[5] = {1600, 1602, 1602, 1602, 1602};
        std::copy(std::begin(cadence), std::end(cadence), _nCadence);
    }
    // Caps the samples taken from one field's unit, so two fields give at most 1920.
    _nMaxSamplesPerField = 960;
}

// Fields per picture are set before the block reader opens, since it counts a short source in
// pictures even when it ends at its opening. Any audioBits other than 24 is taken as 16-bit, and
// the track count is clamped to 0..8.
int CReceiverKorvoIMXReader::Open(const std::string& source, int32_t videoSystem, int32_t rate, int32_t audioTracks,
                                  int32_t audioBits)
{
    if (!_pBlockReader)
        return -1;
    _nVideoSystem = videoSystem;
    _nRate = rate;
    SetTiming();
    // A source that ends short of what it declares counts it in pictures, also when it ends at its opening.
    _pBlockReader->SetFieldsPerPicture(_nFieldsPerFrame);
    if (const int rc = _pBlockReader->Open(source); rc != 0)
        return rc;
    _nAudioTracks = std::clamp(audioTracks, 0, kMaxAudioTracks);
    _b24Bit = audioBits == 24;
    for (int32_t t = 0; t < _nAudioTracks; ++t) {
        if (!_tracks[t].Allocate(_b24Bit ? kTrackBuffer24 : kTrackBuffer16, _b24Bit ? 3 : 2)) {
            theLogManager.Log("%s:%i: track buffer allocation FAILURE !!", _pszClass, _nInstance);
            _pBlockReader->Close();
            // The block reader is closed again so that a failed Open leaves nothing open.
            return kFrameSetNoMemory;
        }
    }
    // Frames still held from an earlier open are released so the first set starts empty.
    ReleaseHeld(_pVideoFrame);
    for (KorvoFrame*& frame : _pTrackFrames)
        ReleaseHeld(frame);
    _nPosition = 0;
    _nCadenceIndex = 0;
    _bLastSet = false;
    return 0;
}

void CReceiverKorvoIMXReader::Close()
{
    if (_pBlockReader)
        _pBlockReader->Close();
    theLogManager.Log("%s:%i:Close - BlockReader Closed !", _pszClass, _nInstance);
    ReleaseHeld(_pVideoFrame);
    for (KorvoFrame*& frame : _pTrackFrames)
        ReleaseHeld(frame);
    for (CReceiverAudioTrack& track : _tracks)
        track.Free();
}

// A video frame still held means the last set has not been taken yet, so no new set is built.
bool CReceiverKorvoIMXReader::ReadNextFrame()
{
    if (_pVideoFrame)
        return true;
    try {
        // ReadBlock sets this flag when the source itself fails; only other failures get a set
        // failure text, and only the first such text is kept.
        _bSourceEnded = false;
        const int rc = BuildFrameSet();
        if (rc != kFrameSetOk && !_bSourceEnded && _strSetFailure.empty())
            _strSetFailure = "the frame set at element " + std::to_string(_nPosition) +
                             " could not be made of its block (" + std::to_string(rc) + ")";
        return rc == kFrameSetOk;
    } catch (...) {
        theLogManager.Log(">>>>> %s:%i: - ReadNextFrame EXCEPTION !!!!", _pszClass, _nInstance);
        throw;
    }
}

KorvoFrame* CReceiverKorvoIMXReader::GetVideoFrame()
{
    if (!_pVideoFrame)
        theLogManager.Log("*** %s - NULL VIDEO Frame", _pszClass);
    // Ownership passes to the caller; the reader no longer holds the frame.
    return TakeHeld(_pVideoFrame);
}

KorvoFrame* CReceiverKorvoIMXReader::GetTrackFrame(int32_t track)
{
    // Tracks are numbered from 1.
    if (track < 1 || track > kMaxAudioTracks || !_pTrackFrames[track - 1]) {
        theLogManager.Log("*** %s - NULL Frame for track %i", _pszClass, track);
        return nullptr;
    }
    return TakeHeld(_pTrackFrames[track - 1]);
}

void CReceiverKorvoIMXReader::SetStartFrame(int32_t frames)
{
    if (frames < 1 || !_pBlockReader)
        return;
    // The field count is worked out in 64 bits and capped at INT32_MAX; for example, 3 frames give
    // 6 fields.
    const int64_t fields = int64_t{frames} * _nFieldsPerFrame;
    _nPosition = _pBlockReader->StartFieldOffset(static_cast<int32_t>(std::min<int64_t>(fields, INT32_MAX)),
                                                 &_nElementsPerField);
    // Elements per field is kept at least 1 because BuildAudioFrame and StartAtItsPicture divide
    // by it.
    _nElementsPerField = std::max(_nElementsPerField, 1u);
}

void CReceiverKorvoIMXReader::SetFirstField(uint32_t serverField)
{
    if (!_pBlockReader)
        return;
    _nPosition = _pBlockReader->SetFirstField(serverField, &_nElementsPerField);
    _nElementsPerField = std::max(_nElementsPerField, 1u);
    StartAtItsPicture();
}

void CReceiverKorvoIMXReader::StartAtItsPicture()
{
    // Blocks begin on a stored picture, so a field an odd count after its block's first is its picture's second,
    // whatever its number: a clip may begin on either field of its timecode's frames.
    if (_nFieldsPerFrame < 2 || _nPosition <= 0 || !_pBlockReader->GetBlockData())
        return;
    const int32_t step = static_cast<int32_t>(_nElementsPerField);
    // With step 2, position 6 gives 6 / 2 = 3, which is odd, so the position moves back to 4;
    // position 4 is left as it is.
    if ((_nPosition / step) % 2 == 1)
        _nPosition -= step;
}

std::string CReceiverKorvoIMXReader::GetFailure() const
{
    std::string failure = _pBlockReader ? _pBlockReader->GetFailure() : std::string();
    // The block reader's failure text takes precedence over the reader's own set failure.
    return failure.empty() ? _strSetFailure : failure;
}

void CReceiverKorvoIMXReader::Cancel()
{
    if (_pBlockReader)
        _pBlockReader->Cancel();
}

int CReceiverKorvoIMXReader::ReadBlock()
{
    int rc = 0;
    try {
        // Exceptions are logged and passed on unchanged.
        rc = _pBlockReader->ReadNextBlock(&_nElementsPerField);
    } catch (...) {
        theLogManager.Log(">>> %s:%i: - ReadNextBlock EXCEPTION !!!!!", _pszClass, _nInstance);
        throw;
    }
    // The floor of 1 applies even when the read fails.
    _nElementsPerField = std::max(_nElementsPerField, 1u);
    if (rc != 0) {
        _bSourceEnded = true;
        theLogManager.Log("%s:%i: BlockReader->ReadNextBlock returned %i", _pszClass, _nInstance, rc);
        return rc;
    }
    // Positions count from the start of each new block.
    _nPosition = 0;
    return 0;
}

int32_t CReceiverKorvoIMXReader::DeclaredTracks()
{
    // The first frame set reads this block anyway; a block that cannot be read is reported by that read.
    if (!_pBlockReader || EnsureBlock() != 0 || !_pBlockReader->GetBlockData())
        return -1;
    return _pBlockReader->GetBlockData()->GetAudioTrackSlots();
}

int CReceiverKorvoIMXReader::EnsureBlock()
{
    // A new block is read only when _nPosition falls outside the loaded one.
    return _pBlockReader->IsFieldInBlock(_nPosition) ? 0 : ReadBlock();
}

int CReceiverKorvoIMXReader::MakeVideoFrame(const uint8_t* video, int32_t size)
{
    // A block table keeps a picture's size rounded up (to 32 bytes in a 2 MB block): what lies past the frame size
    // is the block's padding, not the picture's.
    if (_nExpectedVideoSize > 0 && static_cast<uint32_t>(size) > _nExpectedVideoSize)
        size = static_cast<int32_t>(_nExpectedVideoSize);
    auto* frame = new KorvoFrame(video, static_cast<uint32_t>(size), 1, static_cast<int32_t>(_nExpectedVideoSize));
    if (!frame->GetData()) {
        frame->Release();
        theLogManager.Log("%s: Video Frame Allocation FAILURE !!", _pszClass);
        return kFrameSetNoMemory;
    }
    // Video frames get type code 0, and audio frames get their track number, 1 to 8.
    frame->SetTypeCode(0);
    _pVideoFrame = frame;
    return kFrameSetOk;
}

int CReceiverKorvoIMXReader::BuildFrameSet()
{
    if (!_pBlockReader)
        return -1;
    if (const int rc = EnsureBlock(); rc != 0)
        return rc;
    int32_t size = 0;
    const uint8_t* video = _pBlockReader->GetVideo(_nPosition, &size);
    if (!video || size <= 0)
        return kFrameSetNoVideo;
    if (!SkipFillerUnits(&video, &size)) {
        theLogManager.Log("%s:%i: damaged filler in the video at element %i", _pszClass, _nInstance, _nPosition);
        return kFrameSetNoVideo;
    }
    if (const int rc = MakeVideoFrame(video, size); rc != kFrameSetOk)
        return rc;
    // For high frame rate blocks no audio frames are built, and the position moves on by the
    // fields per frame (2) rather than by whole fields of elements.
    if (_bHighFrameRate && _nElementsPerField >= 2) {
        _nPosition += static_cast<int32_t>(_nFieldsPerFrame);
        return kFrameSetOk;
    }
    const bool swapped = HasSwappedAudio(*_pBlockReader);
    for (int32_t t = 0; t < _nAudioTracks; ++t) {
        // A track frame the caller never took is released so its new frame does not leak.
        if (_pTrackFrames[t]) {
            theLogManager.Log("*** Track %i NON NULL Frame *** >>> DELETING ...", t + 1);
            ReleaseHeld(_pTrackFrames[t]);
        }
        BuildAudioFrame(t, swapped);
    }
    // With 3 elements per field the position moves by 2 * 3 = 6.
    _nPosition += static_cast<int32_t>(_nFieldsPerFrame * _nElementsPerField);
    _nCadenceIndex = (_nCadenceIndex + 1) % 5;
    return kFrameSetOk;
}

void CReceiverKorvoIMXReader::AppendTrackUnit(int32_t track, int32_t unitIndex, bool swapped)
{
    int32_t size = 0;
    const uint8_t* unit = _pBlockReader->GetAudio(unitIndex, &size);
    // Track t's samples start at t times the unit size; with 2432-byte units, track 2 takes bytes
    // 2432 to 4863, so the field's unit must be at least 4864 bytes long.
    const uint64_t start = uint64_t{static_cast<uint32_t>(track)} * _nAudioUnitSize;
    if (!unit || size <= 0 || start + _nAudioUnitSize > static_cast<uint64_t>(size)) {
        theLogManager.Log("%s:%i: no audio for track %i in field unit %i [ Sz: %i ]", _pszClass, _nInstance, track + 1,
                          unitIndex, size);
        // A missing unit is skipped, and TakeFrame fills the shortfall.
        return;
    }
    _tracks[track].AppendUnit(unit + start, _nAudioUnitSize, swapped, _nMaxSamplesPerField);
}

uint32_t CReceiverKorvoIMXReader::WantedSamples(const CReceiverAudioTrack& track) const
{
    const uint32_t want = _nCadence[_nCadenceIndex];
    // The last set takes every carried sample when there are more than the cadence asks for.
    return _bLastSet ? std::max(want, track.GetCarried()) : want;
}

void CReceiverKorvoIMXReader::BuildAudioFrame(int32_t track, bool swapped)
{
    // Dividing the position by elements per field gives the field number; for example, position 12
    // with 3 elements per field reads units 4 and 5.
    const int32_t firstUnit = _nPosition / static_cast<int32_t>(_nElementsPerField);
    for (uint32_t f = 0; f < _nFieldsPerFrame; ++f)
        AppendTrackUnit(track, firstUnit + static_cast<int32_t>(f), swapped);
    _pTrackFrames[track] = _tracks[track].TakeFrame(WantedSamples(_tracks[track]), track + 1);
    // On allocation failure the track's frame stays null, and GetTrackFrame then logs and returns
    // null.
    if (!_pTrackFrames[track])
        theLogManager.Log("%s: Audio Frame Allocation FAILURE !!", _pszClass);
}
