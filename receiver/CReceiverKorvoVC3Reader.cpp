/*
 * Turns Korvo blocks into VC-3 frame sets. BuildFrameSet walks the elements from _nPosition,
 * reading a new block when the position leaves the current one. AddUnit places each unit in its
 * slot of the held video frame and learns the compression from the first unit after Open. Each
 * field then appends its audio to the tracks, and each track's frame is cut to the cadence's
 * sample count. Open must run before BuildFrameSet so that the track buffers exist and the sizes
 * are reset.
 */
#include "receiver/CReceiverKorvoVC3Reader.h"

#include <algorithm>
#include <cstring>

#include "common/CLogManager.h"
#include "media/Vc3Compressions.h"
#include "receiver/BlockReaderFactory.h"

namespace
{
// Capacity handed to each track's Allocate, together with 2 or 3 bytes per sample.
constexpr uint32_t kTrackBuffer = 6144;
// AddUnit refuses any unit that does not begin with these bytes.
constexpr uint8_t kUnitPrefix[5] = {0x00, 0x00, 0x02, 0x80, 0x01};
constexpr uint32_t kCompressionIdOffset = 0x28;
// The byte here counts the rows of the table at kScanTableOffset, four bytes per row; the word
// just past the table is cleared.
constexpr uint32_t kRowCountOffset = 0x16D;
constexpr uint32_t kScanTableOffset = 0x170;
// The unit header: the word after the row table is a header field only when it lies inside it (a 1080-line
// progressive unit's 68 rows fill the header, and the word would be the first coded bytes).
constexpr uint32_t kHeaderSize = 0x280;
// Only units longer than this are checked for a row table.
constexpr int32_t kScanTableMinUnit = 640;
constexpr uint32_t kFlagsOffset = 6;
constexpr uint8_t kUnitEnd[4] = {0x60, 0x0D, 0xC0, 0xDE};
}  // namespace

// An id vc3::Find does not know gives one unit per frame, with the default size serving as both
// frame and unit size.
CReceiverKorvoVC3Reader::Compression CReceiverKorvoVC3Reader::CompressionOf(uint32_t compressionId)
{
    if (const vc3::Compression* c = vc3::Find(compressionId))
        return {c->nFrameSize, c->nUnitSize, c->nUnits, c->cLetter};
    return {vc3::kDefaultUnitSize, vc3::kDefaultUnitSize, 1, 'L'};
}

CReceiverKorvoVC3Reader::CReceiverKorvoVC3Reader(const std::string& sourceKind, uint32_t blockSize, bool highFrameRate,
                                                 int32_t instance, uint32_t firstServerField)
    : CReceiverKorvoVC3Reader(MakeBlockReader(sourceKind, blockSize, -1, firstServerField), highFrameRate, instance)
{
}

CReceiverKorvoVC3Reader::CReceiverKorvoVC3Reader(std::unique_ptr<CKorvoBlockReader> blockReader, bool highFrameRate,
                                                 int32_t instance)
    : CReceiverKorvoIMXReader("CReceiverKorvoVC3Reader", std::move(blockReader), highFrameRate, instance)
{
}

// Systems 3 and 6 take the larger audio unit and field sizes, and systems below 6 have two fields
// per frame. Each five-frame cadence sums to a whole count: 1600 + 4 × 1602 = 8008, and 800 + 4 ×
// 801 = 4004.
void CReceiverKorvoVC3Reader::SetTiming()
{
    const bool fiftyHz = _nVideoSystem == 3 || _nVideoSystem == 6;
    _nFieldsPerFrame = _nVideoSystem < 6 ? 2 : 1;
    _nAudioUnitSize = fiftyHz ? 2944 : 2432;
    _nMaxSamplesPerField = fiftyHz ? 960 : 801;
    const uint32_t c2997[5] = {1600, 1602, 1602, 1602, 1602};
    const uint32_t c5994[5] = {800, 801, 801, 801, 801};
    if (_nVideoSystem == 4 || _nVideoSystem == 5)
        std::copy(c2997, c2997 + 5, _nCadence);
    else if (_nVideoSystem == 7 || _nVideoSystem == 8)
        std::copy(c5994, c5994 + 5, _nCadence);
    else
        std::fill(std::begin(_nCadence), std::end(_nCadence), _nVideoSystem == 6 ? 960u : 1920u);
}

int CReceiverKorvoVC3Reader::Open(const std::string& source, int32_t videoSystem, int32_t rate, int32_t audioTracks,
                                  int32_t audioBits)
{
    const int rc = CReceiverKorvoIMXReader::Open(source, videoSystem, rate, audioTracks, audioBits);
    if (rc != 0)
        return rc;
    for (int32_t t = 0; t < _nAudioTracks; ++t) {
        if (!_tracks[t].Allocate(kTrackBuffer, _b24Bit ? 3 : 2)) {
            Close();
            return kFrameSetNoMemory;
        }
    }
    // A zero frame size makes the next AddUnit read the compression id again; two units per frame
    // holds until then.
    _nFrameSize = 0;
    _nUnitSize = 0;
    _nUnitsPerFrame = 2;
    _nExpectedVideoSize = 0;
    return 0;
}

int CReceiverKorvoVC3Reader::ReadNextBlock()
{
    if (!_pBlockReader)
        return -1;
    if (const int rc = ReadBlock(); rc != 0)
        return rc;
    return 0;
}

void CReceiverKorvoVC3Reader::SetStartFrame(int32_t frames)
{
    // Zero or negative counts are ignored, as is a reader without a block source.
    if (frames < 1 || !_pBlockReader)
        return;
    CReceiverKorvoIMXReader::SetStartFrame(frames);
    StartAtItsPicture();
}

int CReceiverKorvoVC3Reader::BuildFrameSet()
{
    if (!_pBlockReader)
        return -1;
    // The previous set's video frame is released before this one is built.
    ReleaseHeld(_pVideoFrame);
    for (uint32_t u = 0; u < _nUnitsPerFrame; ++u) {
        if (!_pBlockReader->IsFieldInBlock(_nPosition)) {
            if (const int rc = ReadNextBlock(); rc != 0) {
                ReleaseHeld(_pVideoFrame);
                return rc;
            }
        }
        int32_t size = 0;
        const uint8_t* unit = _pBlockReader->GetVideo(_nPosition, &size);
        int rc = !unit || size <= 0 ? kFrameSetNoVideo : kFrameSetOk;
        if (rc == kFrameSetOk && !SkipFillerUnits(&unit, &size))
            rc = kFrameSetNoVideo;
        if (rc == kFrameSetOk)
            rc = AddUnit(u, unit, size);
        if (rc != kFrameSetOk) {
            ReleaseHeld(_pVideoFrame);
            return rc;
        }
        // A one-unit picture below 50 frames/s covers both fields of its frame, each with its own sound.
        const uint32_t fields = _nUnitsPerFrame == 1 ? _nFieldsPerFrame : 1;
        for (uint32_t f = 0; f < fields; ++f) {
            // At high frame rate, audio is appended only when a field is one element.
            if (_nAudioTracks > 0 && (!_bHighFrameRate || _nElementsPerField == 1))
                AppendFieldAudio();
            // At high frame rate each field advances one element; otherwise it advances a field's
            // worth of elements.
            _nPosition += _bHighFrameRate ? 1 : static_cast<int32_t>(_nElementsPerField);
        }
    }
    for (int32_t t = 0; t < _nAudioTracks; ++t) {
        if (_pTrackFrames[t]) {
            // A track frame still held from an earlier set is released before a new one is taken.
            theLogManager.Log("*** Track %i NON NULL Frame *** >>> DELETING ...", t + 1);
            ReleaseHeld(_pTrackFrames[t]);
        }
        // A track the blocks carry no sound for is silent, as in IMX, so that the frame set stays whole.
        _pTrackFrames[t] = _tracks[t].TakeFrame(WantedSamples(_tracks[t]), t + 1);
        if (!_pTrackFrames[t])
            theLogManager.Log("%s: Audio Frame Allocation FAILURE !!", _pszClass);
    }
    // The cadence index steps 0 to 4 and back, once for each set built; a failed set leaves it
    // where it was.
    _nCadenceIndex = (_nCadenceIndex + 1) % 5;
    return kFrameSetOk;
}

int CReceiverKorvoVC3Reader::AddUnit(uint32_t unitNumber, const uint8_t* unit, int32_t size)
{
    if (size < static_cast<int32_t>(sizeof kUnitPrefix) || std::memcmp(unit, kUnitPrefix, sizeof kUnitPrefix) != 0) {
        theLogManager.Log("%s:%i: not a VC-3 unit at element %i", _pszClass, _nInstance, _nPosition);
        return kFrameSetNoMemory;
    }
    if (_nFrameSize == 0) {
        // The id needs 0x2C bytes. It is read big-endian from 0x28, and only on the first unit
        // after Open.
        if (size < static_cast<int32_t>(kCompressionIdOffset + 4))
            return kFrameSetNoMemory;
        const uint8_t* p = unit + kCompressionIdOffset;
        const uint32_t id = uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
        const Compression c = CompressionOf(id);
        _nFrameSize = c.nFrameSize;
        _nUnitSize = c.nUnitSize;
        _nUnitsPerFrame = c.nUnits;
        _nExpectedVideoSize = _nFrameSize;
        theLogManager.Log("VC-3 Compression ID: %li [%c] - FrameSz: %li - UnitSz: %li", static_cast<long>(id),
                          c.cLetter, static_cast<long>(_nFrameSize), static_cast<long>(_nUnitSize));
    }
    // Every unit fits its slot of the frame.
    if (static_cast<uint32_t>(size) > _nUnitSize || unitNumber >= _nUnitsPerFrame) {
        theLogManager.Log("%s:%i: VC-3 unit larger than its slot [ Sz: %i / Unit: %u ]", _pszClass, _nInstance, size,
                          _nUnitSize);
        return kFrameSetNoMemory;
    }
    // Unit 0 creates the frame; every later unit is copied at unitNumber × unit size, so with two
    // units the second starts one unit size in.
    if (unitNumber == 0) {
        if (const int rc = MakeVideoFrame(unit, size); rc != kFrameSetOk)
            return rc;
    } else {
        std::memcpy(_pVideoFrame->GetData() + uint64_t{_nUnitSize} * unitNumber, unit, static_cast<size_t>(size));
    }
    uint8_t* slot = _pVideoFrame->GetData() + uint64_t{_nUnitSize} * unitNumber;
    if (size > kScanTableMinUnit) {
        // With 60 rows, the word is at 0x170 + 240 = 0x260 and ends at 0x264, inside the header,
        // so it is zeroed. With 68 rows it reaches 0x280 and is left alone.
        const uint32_t word = kScanTableOffset + 4u * slot[kRowCountOffset];
        if (word > static_cast<uint32_t>(size)) {
            theLogManager.Log("%s:%i: VC-3 row table past the unit [ %u / Sz: %i ]", _pszClass, _nInstance, word, size);
            return kFrameSetNoMemory;
        }
        if (word + 4 <= kHeaderSize)
            std::memset(slot + word, 0, 4);
    }
    // Bit 0x10 of the flags byte is cleared in every slot.
    slot[kFlagsOffset] &= static_cast<uint8_t>(~0x10);
    // The end marker goes into the last four bytes of the slot, whatever the unit's own size was.
    std::memcpy(slot + _nUnitSize - sizeof kUnitEnd, kUnitEnd, sizeof kUnitEnd);
    return kFrameSetOk;
}

void CReceiverKorvoVC3Reader::AppendFieldAudio()
{
    // At position 6 with two elements per field, this gives audio unit 3.
    const int32_t unitIndex = _nPosition / static_cast<int32_t>(_nElementsPerField);
    const bool swapped = HasSwappedAudio(*_pBlockReader);
    for (int32_t t = 0; t < _nAudioTracks; ++t)
        AppendTrackUnit(t, unitIndex, swapped);
}
