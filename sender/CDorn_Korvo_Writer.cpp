/*
 * Turns a host's queued pictures and per-channel PCM sound into picture elements with per-field
 * 24-bit audio blocks, which subclasses write through WriteFrame and PutElement. OpenCommon must
 * run first: it sets the field cadence, sizes the channel buffers and the audio block, and makes
 * any missing clip ids. AddAudio fills the channel buffers, and each time every opened channel
 * holds the oldest picture's share, BuildAudioBlock moves that share into _pAudioBlock and
 * advances the cadence. For VC-3, black frames seen before the clip's own first picture are held
 * in the queue until SettleHydrel knows the clip's layout. CloseCommon pads and flushes what is
 * left, then frees the buffers.
 */
#include "sender/CDorn_Korvo_Writer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/CLogManager.h"
#include "common/CodePages.h"
#include "media/DvcproFrames.h"
#include "media/ImxFrames.h"
#include "outside/qo/Generic/ErrorIF.h"
#include "sender/DornCodecFrames.h"
#include "writers/parvex/KorvoMXFIdGen.h"

namespace
{
// A Louth id is 8 characters: cut at a character's end or padded with blanks.
std::string FitLouthId(const std::string& id)
{
    // Utf8Length counts characters, not bytes, so the padding brings the id to 8 characters: "AB"
    // becomes "AB" followed by six blanks, and an empty id becomes eight blanks.
    std::string fitted = Utf8Prefix(id, 8);
    fitted.append(8 - Utf8Length(fitted), ' ');
    return fitted;
}

// Why the id generator made no id, in words.
std::string ClipIdFailure(KorvoMXFResult result)
{
    // Codes not named here fall back to the generator library's own text.
    switch (result) {
        case KORVOMXF_ERR_MUTEX:
            return "the id generator's lock could not be taken";
        case KORVOMXF_ERR_REGISTRY:
            return "the id generator's registry values cannot be read or written";
        case KORVOMXF_ERR_SERIAL_NUMBER:
            return "the machine's \"Global Serial Number\" is not a multiple of 10";
        case KORVOMXF_ERR_INVALID_PARAMETER:
            return "the serial number is outside the clip id's range";
        case KORVOMXF_ERR_INVALID_DATA:
            return "the clock lies outside the clip id's range";
        default:
            return KorvoMXFErrorText(result);
    }
}
}  // namespace

// Null arguments become empty strings, so later code only has to test for emptiness.
CDorn_Korvo_Writer::CDorn_Korvo_Writer(const char* clipName, const char* louthIdMain, const char* varIdMain,
                                       const char* louthIdBackup, const char* varIdBackup, uint32_t serial,
                                       bool blocks8MB)
    : _szClipName(clipName ? clipName : ""),
      _szLouthIdMain(louthIdMain ? louthIdMain : ""),
      _szVarIdMain(varIdMain ? varIdMain : ""),
      _szLouthIdBackup(louthIdBackup ? louthIdBackup : ""),
      _szVarIdBackup(varIdBackup ? varIdBackup : ""),
      _nSerial(serial),
      _b8MBBlocks(blocks8MB)
{
    theLogManager.Log("CDorn_Korvo_Writer.CDorn_Korvo_Writer : _szLouthIDMain is [%s].", _szLouthIdMain.c_str());
    theLogManager.Log("CDorn_Korvo_Writer.CDorn_Korvo_Writer : _szVarIDMain is [%s].", _szVarIdMain.c_str());
    theLogManager.Log("CDorn_Korvo_Writer.CDorn_Korvo_Writer : _szLouthIDBackup is [%s].", _szLouthIdBackup.c_str());
    theLogManager.Log("CDorn_Korvo_Writer.CDorn_Korvo_Writer : _szVarIDBackup is [%s].", _szVarIdBackup.c_str());
}

CDorn_Korvo_Writer::~CDorn_Korvo_Writer() = default;

KorvoMXFResult CDorn_Korvo_Writer::CheckClipIdSerial() const
{
    KorvoMXFIdGen generator;
    // The generator takes the serial divided by 10: 1230 gives 123, and any serial below 10 gives
    // 0.
    generator.SetSerialNumber(_nSerial / 10);
    return generator.CheckSerial();
}

std::string CDorn_Korvo_Writer::NewClipId(bool refuseOpen)
{
    KorvoMXFIdGen generator;
    generator.SetSerialNumber(_nSerial / 10);
    // The buffer is zeroed, so the returned string ends at the generator's first NUL.
    char id[16] = {};
    const KorvoMXFResult result = generator.GenerateId(id);
    if (result == KORVOMXF_OK)
        return id;
    const std::string cause = "no clip id could be made: " + ClipIdFailure(result);
    theLogManager.Log("CDorn_Korvo_Writer - %s [0x%08X]", cause.c_str(), static_cast<unsigned>(result));
    // Only Open's calls record the cause as the refusal; every caller tests for the empty result.
    if (refuseOpen)
        _szRefusal = cause;
    return std::string();
}

int CDorn_Korvo_Writer::OpenCommon(uint8_t pictureCode, int64_t bitrate, int channels, int sampleBits,
                                   const CTimeCode& start, int64_t duration)
{
    _nPictureCode = pictureCode;
    // Picture codes 3 and 6 select system 3 (50 Hz); every other code selects 4 (59.94 Hz).
    _nSystem = pictureCode == 3 || pictureCode == 6 ? 3 : 4;
    _b24Bit = sampleBits == 24;
    _nSourceChannels = std::clamp(channels, 0, kMaxSourceChannels);
    _nBitrate = bitrate;

    // The server takes 0, 4 or 8 channels: 2 source channels become 4 and 5 become 8, and the
    // extra channels carry silence.
    _nServerChannels = _nSourceChannels == 0 ? 0 : _nSourceChannels <= 4 ? 4 : 8;
    theLogManager.Log("CDorn_Korvo_Writer %i audio channels [-> %i Korvo channels]", _nSourceChannels,
                      _nServerChannels);
    // Opened channels get a zeroed buffer of full capacity; the others are emptied, so AddAudio
    // refuses them by the channel count.
    for (int c = 0; c < kMaxSourceChannels; ++c) {
        _channelBuffers[c].assign(c < _nSourceChannels ? kChannelBufferBytes : 0, 0);
        _channelFill[c] = 0;
    }

    const TcSystem tcSystem = _nSystem == 3 ? 3 : 4;
    // A default-constructed start stands for "none given" and becomes 10:00:00:00 in the clip's
    // system.
    if (start == CTimeCode())
        _start = CTimeCode(10, 0, 0, 0, false, tcSystem);
    else
        _start = start;

    _bFieldPairs = pictureCode < 6;
    if (_nSystem == 3) {
        // At 50 Hz every field takes 960 samples. At 59.94 Hz five fields take 4004 samples in
        // all, so a field-pair picture takes 1602 or 1601.
        _cadence = {960, 0, 0, 0, 0};
        _nCadenceLength = 1;
        _nAudioBlockSize = 2944;
    } else {
        _cadence = {801, 801, 801, 801, 800};
        _nCadenceLength = 5;
        _nAudioBlockSize = 2432;
    }
    // For example, at 59.94 Hz with 4 server channels and field pairs, 2432 × 4 × 2 = 19456 bytes.
    // With no sound the size is 0 and no block is made, so AudioBlock() stays null.
    const size_t blockBytes = size_t{AudioFieldBytes()} * (_bFieldPairs ? 2 : 1);
    _pAudioBlock.reset();
    if (blockBytes) {
        _pAudioBlock = platform::MakePageBuffer(blockBytes);
        if (!_pAudioBlock)
            return 1;
        std::memset(_pAudioBlock.get(), 0, blockBytes);
    }
    // Both records describe one field; WriteHydrelFrame picks one of the two by unit parity.
    for (auto& info : _audioInfo)
        info = KorvoMXFAudioInfo{1, AudioFieldBytes(), static_cast<uint32_t>(_nServerChannels)};

    // Ids are made only when the main Louth id is missing. The pause between the two calls gives
    // two distinct ids, and either failure aborts Open with -1 and a refusal.
    if (_szLouthIdMain.empty()) {
        const std::string first = NewClipId(true);
        if (first.empty())
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(_nIdSpacingMs));
        const std::string second = NewClipId(true);
        if (second.empty())
            return -1;
        // If nothing was given, each main id takes the first id and each backup id the second. If
        // the backup Louth id is missing, only the Louth ids are filled and the var ids are kept
        // as given. Otherwise only the main Louth id is replaced.
        if (_szVarIdMain.empty() && _szLouthIdBackup.empty() && _szVarIdBackup.empty()) {
            _szLouthIdMain = _szVarIdMain = first;
            _szLouthIdBackup = _szVarIdBackup = second;
        } else if (_szLouthIdBackup.empty()) {
            _szLouthIdMain = first;
            _szLouthIdBackup = second;
        } else {
            _szLouthIdMain = first;
        }
    }
    // Louth ids are fixed at 8 characters and var ids cut to 32, which also applies to ids given
    // by the caller.
    _szLouthIdMain = FitLouthId(_szLouthIdMain);
    _szLouthIdBackup = FitLouthId(_szLouthIdBackup);
    _szVarIdMain = Utf8Prefix(_szVarIdMain, 32);
    _szVarIdBackup = Utf8Prefix(_szVarIdBackup, 32);

    _nFieldsDone = 0;
    _bHydrelFromFiller = _bHoldPictures = _bFillersWritten = _bHydrelRefused = false;
    _nCadencePos = 0;
    // The duration is counted in fields: a field-pair picture counts twice.
    _nDurationFields = _bFieldPairs ? duration * 2 : duration;
    return 0;
}

uint32_t CDorn_Korvo_Writer::NeedBytes() const
{
    // These are the bytes each channel owes the oldest picture. For example, at 59.94 Hz with
    // field pairs, 16-bit sound and position 4, (800 + 801) × 2 = 3202; the next index wraps to 0.
    uint32_t samples = _cadence[_nCadencePos];
    if (_bFieldPairs)
        samples += _cadence[(_nCadencePos + 1) % _nCadenceLength];
    return samples * (_b24Bit ? 3 : 2);
}

bool CDorn_Korvo_Writer::AllChannelsHold(uint32_t bytes) const
{
    // With no opened channels this is always true.
    for (int c = 0; c < _nSourceChannels; ++c)
        if (_channelFill[c] < bytes)
            return false;
    return true;
}

// Block (field f, channel c) sits at index c + serverChannels × f. Byte 0 is zero, bytes 1–2 hold
// the sample count high byte first, and the samples follow from byte 3 as 3 bytes each, most
// significant first. 960 and 801 samples fit: 3 + 2880 ≤ 2944 and 3 + 2403 ≤ 2432.
void CDorn_Korvo_Writer::BuildAudioBlock(uint32_t limit)
{
    const uint32_t bps = _b24Bit ? 3 : 2;
    const int fields = _bFieldPairs ? 2 : 1;
    for (int f = 0; f < fields; ++f) {
        // The limit is shared across the fields. With a limit of 1000 at 59.94 Hz, the first field
        // takes 801 samples and the second takes 199.
        const uint32_t n = std::min(_cadence[_nCadencePos], limit);
        limit -= n;
        for (int c = 0; c < _nServerChannels; ++c) {
            uint8_t* block =
                _pAudioBlock.get() + size_t{_nAudioBlockSize} * static_cast<size_t>(c + _nServerChannels * f);
            std::memset(block, 0, _nAudioBlockSize);
            block[1] = static_cast<uint8_t>(n >> 8);
            block[2] = static_cast<uint8_t>(n & 0xFF);
            // Padding channels keep only their count; their samples stay zero.
            if (c >= _nSourceChannels)
                continue;
            const uint8_t* source = _channelBuffers[c].data();
            uint8_t* out = block + 3;
            for (uint32_t s = 0; s < n; ++s, source += bps, out += 3) {
                // Host samples are little-endian, so 24-bit samples are byte-reversed and 16-bit
                // ones are widened by Sample16To24.
                if (_b24Bit) {
                    out[0] = source[2];
                    out[1] = source[1];
                    out[2] = source[0];
                } else {
                    const int32_t v = Sample16To24(static_cast<int16_t>(source[0] | source[1] << 8));
                    out[0] = static_cast<uint8_t>(v >> 16);
                    out[1] = static_cast<uint8_t>(v >> 8);
                    out[2] = static_cast<uint8_t>(v);
                }
            }
        }
        const uint32_t consumed = n * bps;
        for (int c = 0; c < _nSourceChannels; ++c) {
            // The consumed bytes are removed from the front of each buffer. The take is capped by
            // the fill, so a channel that holds less than the others never underflows.
            const uint32_t take = std::min(consumed, _channelFill[c]);
            std::memmove(_channelBuffers[c].data(), _channelBuffers[c].data() + take, _channelFill[c] - take);
            _channelFill[c] -= take;
        }
        // The cadence advances once per field, so a field-pair picture moves it by two.
        _nCadencePos = (_nCadencePos + 1) % _nCadenceLength;
    }
}

int CDorn_Korvo_Writer::AddPicture(const DornFrame* frame)
{
    const int result = CDornWriter::AddPicture(frame);
    if (result != 0)
        return result;
    // While held, pictures are only queued until more than kMaxHeldFillers wait (31 with the
    // default). Then the held black frames go out in their own kind.
    if (_bHoldPictures) {
        if (_pictures.size() <= kMaxHeldFillers)
            return 0;
        theLogManager.Log(
            "CDorn_Korvo_Writer - %i black frames before the clip's first picture: written in their own "
            "kind",
            static_cast<int>(_pictures.size()));
        return WriteHeld();
    }
    // Without sound each picture is written at once; with sound, AddAudio writes it when its audio
    // is complete.
    return _nSourceChannels == 0 ? WriteFrame() : 0;
}

void CDorn_Korvo_Writer::RefillHeldFillers(const DornFrame* frame)
{
    if (!_bHoldPictures || !frame || !frame->pData)
        return;
    // Every held black frame takes the new frame's bytes. A too-small buffer is replaced, and the
    // spare tail is zeroed so that no old bytes remain past the new length.
    for (Picture& picture : _pictures) {
        if (picture.nCapacity < frame->nLength) {
            picture.pData.reset(new (std::nothrow) uint8_t[frame->nLength]);
            if (!picture.pData)
                throw Qo::Generic::ErrorIF(5);
            picture.nCapacity = frame->nLength;
        }
        std::memcpy(picture.pData.get(), frame->pData, frame->nLength);
        std::memset(picture.pData.get() + frame->nLength, 0, picture.nCapacity - frame->nLength);
        picture.nLength = frame->nLength;
    }
}

int CDorn_Korvo_Writer::WriteHeld()
{
    // Holding stops before writing, so later adds write directly. Pictures whose audio has not all
    // arrived stay queued for AddAudio.
    _bHoldPictures = false;
    while (!_pictures.empty()) {
        if (_nSourceChannels) {
            if (!AllChannelsHold(NeedBytes()))
                break;
            BuildAudioBlock();
        }
        if (const int result = WriteFrame(); result != 0)
            return result;
    }
    return 0;
}

int CDorn_Korvo_Writer::AddAudio(int channel, const DornFrame* frame)
{
    if (channel < 0 || channel >= _nSourceChannels) {
        theLogManager.Log("CDorn_Korvo_Writer::AddAudioFrame - channel %i not opened [%i channels]", channel,
                          _nSourceChannels);
        return 1;
    }
    // A null frame adds nothing but still triggers the completeness check below.
    const uint32_t length = frame && frame->pData ? frame->nLength : 0;
    // The sums are taken in 64 bits so that a large length cannot wrap. If held black frames would
    // overflow the larger held buffer, they are written first, which also ends the hold.
    if (_bHoldPictures && _channelFill[channel] + uint64_t{length} > kHeldChannelBytes) {
        theLogManager.Log(
            "CDorn_Korvo_Writer - the sound of %i black frames fills the buffer: written in their own "
            "kind",
            static_cast<int>(_pictures.size()));
        if (const int result = WriteHeld(); result != 0)
            return result;
    }
    // After WriteHeld the cap drops back to kChannelBufferBytes, because holding has ended.
    const uint32_t cap = _bHoldPictures ? kHeldChannelBytes : kChannelBufferBytes;
    if (_channelFill[channel] + uint64_t{length} > cap) {
        theLogManager.Log("CDorn_Korvo_Writer::AddAudioFrame - EXCESSIVE Audio Bytes !! [%li / %li]",
                          static_cast<long>(length), static_cast<long>(cap));
        return 1;
    }
    std::vector<uint8_t>& buffer = _channelBuffers[channel];
    // Buffers only grow; growth past the opened size happens only while holding.
    if (buffer.size() < _channelFill[channel] + length)
        buffer.resize(_channelFill[channel] + length);
    if (length)
        std::memcpy(buffer.data() + _channelFill[channel], frame->pData, length);
    _channelFill[channel] += length;
    if (_bHoldPictures)
        return 0;
    // The block is built once all channels hold the oldest picture's share, but a frame is written
    // only if a picture is queued.
    if (AllChannelsHold(NeedBytes())) {
        BuildAudioBlock();
        if (!_pictures.empty())
            return WriteFrame();
    }
    return 0;
}

int CDorn_Korvo_Writer::AddNULLAudioFrame(int channel, int64_t frameNumber)
{
    const uint32_t bps = _b24Bit ? 3 : 2;
    // The cadence position is derived from the frame number, not taken from _nCadencePos. At 59.94
    // Hz with field pairs, frame 7 gives position 14 % 5 = 4, so 800 + 801 samples of silence are
    // added.
    const int64_t at = frameNumber < 0 ? 0 : (_bFieldPairs ? frameNumber * 2 : frameNumber);
    uint32_t samples = _cadence[static_cast<size_t>(at % _nCadenceLength)];
    if (_bFieldPairs)
        samples += _cadence[static_cast<size_t>((at + 1) % _nCadenceLength)];
    // Silence is allocated once: 4096 or 6144 zero bytes cover 1920 samples at 2 or 3 bytes each.
    // The length is capped at that size.
    if (_silence.empty())
        _silence.assign(_b24Bit ? 6144 : 4096, 0);
    const DornFrame silent{_silence.data(), std::min<uint32_t>(samples * bps, static_cast<uint32_t>(_silence.size()))};
    return AddAudio(channel, &silent);
}

int CDorn_Korvo_Writer::FlushOnePicture()
{
    const uint32_t need = NeedBytes();
    // The last picture keeps the sound the host sent for it: the cadence may ask one sample more than the host's
    // own cadence gave, and a padded sample would come back as sound the source never had. A picture whose sound
    // never came is filled with silence.
    uint32_t held = 0;
    // The largest fill decides whether the last picture received any sound at all.
    for (int c = 0; c < _nSourceChannels; ++c)
        held = std::max(held, _channelFill[c]);
    const uint32_t bytes = _pictures.size() == 1 && held > 0 ? std::min(held, need) : need;
    for (int c = 0; c < _nSourceChannels; ++c) {
        if (_channelFill[c] < bytes) {
            // Channels short of the share are padded with zeros up to it, so that BuildAudioBlock
            // always finds the bytes it moves.
            std::memset(_channelBuffers[c].data() + _channelFill[c], 0, bytes - _channelFill[c]);
            _channelFill[c] = bytes;
        }
    }
    if (_nSourceChannels)
        BuildAudioBlock(bytes / (_b24Bit ? 3 : 2));
    const size_t before = _pictures.size();
    const int result = WriteFrame();
    // If WriteFrame left the queue unchanged, the oldest picture is dropped so that CloseCommon's
    // loop always ends.
    if (_pictures.size() == before)
        DropOldestPicture();
    return result;
}

int CDorn_Korvo_Writer::CloseCommon(bool cancelled)
{
    int first = 0;
    // A cancelled close discards the queued pictures without writing them.
    if (cancelled)
        _pictures.clear();
    while (!_pictures.empty()) {
        const int result = FlushOnePicture();
        // A failure does not stop the flush: every picture is tried, and the first error is
        // returned.
        if (result != 0) {
            theLogManager.Log("CDorn_Korvo_Writer::Close - picture not written [%i], %i remaining", result,
                              static_cast<int>(_pictures.size()));
            if (first == 0)
                first = result;
        }
    }
    for (int c = 0; c < kMaxSourceChannels; ++c) {
        _channelBuffers[c].clear();
        // shrink_to_fit releases the capacity as well, which clear alone would keep.
        _channelBuffers[c].shrink_to_fit();
        _channelFill[c] = 0;
    }
    _pAudioBlock.reset();
    _silence.clear();
    return first;
}

int CDorn_Korvo_Writer::Close(bool cancelled)
{
    return CloseCommon(cancelled);
}

int CDorn_Korvo_Writer::WriteImxFrame(const KorvoMXFVideoInfo& record, int64_t frameSize)
{
    if (_pictures.empty())
        return -1;
    auto& picture = _pictures.front();
    KorvoMXFVideoInfo video = record;
    // Trimming looks at most at the picture's capacity, even if frameSize is larger.
    video._nSize =
        dorncodec::TrimmedLength(picture.pData.get(), std::min(static_cast<uint32_t>(frameSize), picture.nCapacity));
    const int result = PutElement(video, picture.pData.get(), 2, AudioInfos(), AudioBlock());
    // The picture is dropped and two fields counted whatever PutElement returns.
    DropOldestPicture();
    _nFieldsDone += 2;
    return result;
}

bool CDorn_Korvo_Writer::LearnDVCPro(DornDVCProFrames& dvcpro, const DornFrame* frame, int64_t* frameSize,
                                     const char* road)
{
    uint32_t size = 0;
    if (!dvcpro.Learn(frame, _nPictureCode, _nAspectCode, kMaxFrameCapacity, &size)) {
        // The refusal is set only when the learner names an unsupported kind; otherwise the caller
        // gets false with no reason.
        if (!dvcpro.Unsupported().empty())
            _szRefusal = dvcpro.Unsupported() + " cannot be played out to " + road;
        return false;
    }
    *frameSize = size;
    SetFrameCapacity(size);
    return true;
}

bool CDorn_Korvo_Writer::SettleDVCProAspect(const DornDVCProFrames& dvcpro, const DornFrame* frame)
{
    // The aspect is taken once, and only from the clip's own standard-definition picture when the
    // target set none. A frame too short to hold the aspect byte leaves it unsettled for the next
    // picture.
    if (_bAspectSettled || _bFiller || _bAspectGiven || dvcpro.IsHD() || !frame || !frame->pData ||
        frame->nLength <= dvcpro::kAspectByte)
        return false;
    _bAspectSettled = true;
    // If bit 0x02 of the aspect byte is set, the code is 3; otherwise it is 2.
    const int code = (frame->pData[dvcpro::kAspectByte] & 0x02) ? 3 : 2;
    const bool changed = code != _nAspectCode;
    _nAspectCode = code;
    return changed;
}

dorncodec::HydrelUnits CDorn_Korvo_Writer::LearnHydrel(const DornFrame* frame, uint32_t* units, uint32_t* unitSize,
                                                       int64_t* frameSize)
{
    // A null frame looks up id 0.
    const uint32_t id = frame ? dorncodec::HydrelCompressionId(frame->pData, frame->nLength) : 0;
    const dorncodec::HydrelUnits row = dorncodec::HydrelUnitsOf(id);
    *units = row.nUnits;
    *unitSize = row.nUnitSize;
    *frameSize = int64_t{row.nUnits} * row.nUnitSize;
    // The capacity follows the frame size, for example 2 units of 1000 bytes give 2000.
    SetFrameCapacity(static_cast<uint32_t>(*frameSize));
    return row;
}

int CDorn_Korvo_Writer::SettleHydrel(const DornFrame* frame, uint32_t* units, uint32_t* unitSize, int64_t* frameSize,
                                     dorncodec::HydrelUnits* row)
{
    if (_bHydrelRefused)
        return -1;
    const uint32_t length = frame && frame->pData ? frame->nLength : 0;
    // A negative frame size means no kind has been learnt yet.
    const bool first = *frameSize < 0;
    // The kind is relearnt only on the first picture, or on the clip's first own picture after a
    // black frame set the kind.
    if (!first && !(_bHydrelFromFiller && !_bFiller)) {
        // The black frame goes whole into a frame of the clip, whatever its units: only its size must agree.
        if (!_bFiller || length == *frameSize)
            return 0;
        _szRefusal = "the VC-3 black frame of " + std::to_string(length) + " bytes does not fit the clip's frames of " +
                     std::to_string(*frameSize) + " bytes: the hole cannot be filled";
        theLogManager.Log("*** %s", _szRefusal.c_str());
        _bHydrelRefused = true;
        return -1;
    }
    // The previous layout is kept so that the refusal can name the black frames' layout.
    uint32_t fillerUnits = *units, fillerUnitSize = *unitSize;
    *row = LearnHydrel(frame, units, unitSize, frameSize);
    if (!first) {
        // A reader takes the clip's kind from its first frame: the black frames before the clip's own first
        // picture must be of its layout, those held by their own kind, those written by the kind they went out in.
        bool fits = !_bFillersWritten || (fillerUnits == *units && fillerUnitSize == *unitSize);
        // Each held black frame is checked by its own layout; the last mismatch found is the one
        // reported.
        for (const Picture& held : _pictures) {
            const dorncodec::HydrelUnits own =
                dorncodec::HydrelUnitsOf(dorncodec::HydrelCompressionId(held.pData.get(), held.nLength));
            if (own.nUnits != *units || own.nUnitSize != *unitSize) {
                fits = false;
                fillerUnits = own.nUnits;
                fillerUnitSize = own.nUnitSize;
            }
        }
        if (!fits) {
            _szRefusal = "the VC-3 black frames of " + std::to_string(fillerUnits) + " units of " +
                         std::to_string(fillerUnitSize) + " bytes do not fit the clip's frames of " +
                         std::to_string(*units) + " units of " + std::to_string(*unitSize) +
                         " bytes: the holes before its first picture cannot be filled";
            theLogManager.Log("*** %s", _szRefusal.c_str());
            _bHydrelRefused = true;
            return -1;
        }
    }
    _bHydrelFromFiller = _bFiller;
    // A black frame that sets the kind starts the hold; the clip's own first picture ends it
    // through ReleaseHeldFillers.
    if (first && _bFiller)
        _bHoldPictures = true;
    return 1;
}

int CDorn_Korvo_Writer::ReleaseHeldFillers()
{
    // The hold ends only on a picture that is not a black frame.
    return _bHoldPictures && !_bFiller ? WriteHeld() : 0;
}

KorvoMXFVideoInfo CDorn_Korvo_Writer::ImxRecord(uint8_t pictureCode)
{
    KorvoMXFVideoInfo video{};
    video._nVideoFormat = 4;
    video._nWidth = imx::kWidth;
    // Picture code 3 selects one coded-line count and every other code the other.
    video._nLines = imx::CodedLines(pictureCode == 3);
    return video;
}

KorvoMXFVideoInfo CDorn_Korvo_Writer::HydrelRecord(uint8_t pictureCode)
{
    // Codes above 5 give a 1280 × 720 record; all other codes give 1920 × 1080.
    const bool progressive = pictureCode > 5;
    KorvoMXFVideoInfo video{};
    video._nVideoFormat = 5;
    video._nWidth = progressive ? 1280 : 1920;
    video._nLines = progressive ? 720 : 1080;
    return video;
}

int CDorn_Korvo_Writer::WriteDVCProFrame(DornDVCProFrames& dvcpro, const KorvoMXFVideoInfo& record, int64_t frameSize)
{
    if (_pictures.empty())
        return -1;
    uint32_t packedSize = 0;
    const uint8_t* packed =
        dvcpro.Pack(_pictures.front().pData.get(),
                    std::min(static_cast<uint32_t>(frameSize), _pictures.front().nCapacity), &packedSize);
    // If Pack fails, the result is -1, but the picture is still dropped and its fields counted, so
    // the queue keeps moving.
    int result = -1;
    if (packed) {
        KorvoMXFVideoInfo video = record;
        video._nSize = packedSize;
        result = PutElement(video, packed, dvcpro.Fields(), AudioInfos(), AudioBlock());
    }
    DropOldestPicture();
    _nFieldsDone += dvcpro.Fields();
    return result;
}

int CDorn_Korvo_Writer::WriteHydrelFrame(const KorvoMXFVideoInfo& record, uint32_t units, uint32_t unitSize)
{
    if (_pictures.empty())
        return -1;
    auto& picture = _pictures.front();
    // A one-unit frame of interlaced material carries both fields' audio.
    const uint32_t audioPerUnit = units == 1 && _bFieldPairs ? 2 : 1;
    int result = 0;
    // Each unit is its own element. The loop stops at the first failure or at a unit that would
    // run past the buffer's capacity.
    for (uint32_t u = 0; u < units && result == 0 && size_t{u + 1} * unitSize <= picture.nCapacity; ++u) {
        uint8_t* unit = picture.pData.get() + size_t{u} * unitSize;
        KorvoMXFVideoInfo video = record;
        video._nSize = dorncodec::PrepareHydrelUnit(unit, unitSize);
        // Units alternate between the two audio records and the two field halves of the block:
        // unit 1 starts AudioFieldBytes() in.
        result = PutElement(video, unit, audioPerUnit, AudioInfos() + u % 2,
                            AudioBlock() ? AudioBlock() + size_t{AudioFieldBytes()} * (u % 2) : nullptr);
    }
    DropOldestPicture();
    // For example, a one-unit interlaced frame counts 2 fields, and a two-unit frame counts 2 × 1.
    _nFieldsDone += units * audioPerUnit;
    // Black frames written in their own kind are recorded, so that SettleHydrel can later compare
    // them with the clip's layout.
    if (_bHydrelFromFiller)
        _bFillersWritten = true;
    return result;
}
