#include "sender/CDorn_QTDV_Writer.h"

#include <algorithm>

#include "common/CLogManager.h"
#include "media/DvcproFrames.h"
#include "sender/CDornBlackFrame.h"
#include "writers/quicktime/CQTDVWriter.h"

CDorn_QTDV_Writer::CDorn_QTDV_Writer(const char* louthIdMain, const char* varIdMain, const char* louthIdBackup,
                                     const char* varIdBackup)
    : _szLouthIdMain(louthIdMain ? louthIdMain : ""),
      _szVarIdMain(varIdMain ? varIdMain : ""),
      _szLouthIdBackup(louthIdBackup ? louthIdBackup : ""),
      _szVarIdBackup(varIdBackup ? varIdBackup : "")
{
}

CDorn_QTDV_Writer::~CDorn_QTDV_Writer()
{
    CloseQuietly();
}

int CDorn_QTDV_Writer::Open(const char* path, uint8_t pictureCode, int64_t bitrate, int channels, int sampleBits, int,
                            CTimeCode start, int64_t)
{
    KeepOpenSettings(pictureCode, bitrate, channels, sampleBits, start);
    _nFrameSize = dvcpro::FrameSize(dvcpro::kDv25, pictureCode == 3);
    SetFrameCapacity(static_cast<uint32_t>(_nFrameSize));
    auto writer = std::make_unique<CQTDVWriter>(0, true, _b24Bit);
    if (const int result = writer->Open(path); result != 0)
        return result;
    MediaWriterClipInfo info = ClipInfo();
    info.dvKind = 0;
    if (const int result = writer->Begin(info); result != 0) {
        writer->Close();
        return result;
    }
    _pMovie = writer.get();
    _pWriter = std::move(writer);
    StartFrameAudio();
    return 0;
}

int CDorn_QTDV_Writer::AddPicture(const DornFrame* frame)
{
    if (!_pWriter)
        return -1;
    // Without a target aspect the movie shows the pictures as the first DV frame of the clip states them (its VAUX
    // source control pack); a black frame filling a hole says nothing of the clip.
    if (!_bAspectSettled && !_bFiller && !_bAspectGiven && _pMovie && frame && frame->pData &&
        frame->nLength > dvcpro::kAspectByte) {
        _bAspectSettled = true;
        _nAspectCode = (frame->pData[dvcpro::kAspectByte] & 0x02) ? 3 : 2;
        _pMovie->SetAspectCode(static_cast<uint8_t>(_nAspectCode));
        if (const int result = WriteHeld(true); result != 0)
            return result;
    }
    // A black frame before the clip's first picture waits for the aspect that picture states.
    _bHolding = _bFiller && !_bAspectSettled && !_bAspectGiven && _pictures.size() < kMaxHeldFillers;
    if (_bFiller && !_bHolding && !_pictures.empty() && !_heldSound.empty()) {
        theLogManager.Log("CDorn_QTDV_Writer - %i black frames before the clip's first picture: written as they are",
                          static_cast<int>(_pictures.size()));
        if (const int result = WriteHeld(false); result != 0)
            return result;
    }
    if (const int result = CDornWriter::AddPicture(frame); result != 0)
        return result;
    return _nChannels == 0 && !_bHolding ? WriteOldest(0) : 0;
}

int CDorn_QTDV_Writer::WriteHeld(bool clipAspect)
{
    _bHolding = false;
    int result = 0;
    if (clipAspect)
        for (Picture& picture : _pictures)
            CDornBlackFrame::SetDvAspect(picture.pData.get(), picture.nLength, _nAspectCode);
    for (size_t held = 0; held < _heldSound.size() && !_pictures.empty(); ++held) {
        uint32_t count = 0;
        for (int c = 0; c < _nChannels; ++c) {
            const std::vector<float>& sound = _heldSound[held][static_cast<size_t>(c)];
            std::copy(sound.begin(), sound.end(), _samples[c].begin());
            _fill[c] = static_cast<uint32_t>(sound.size());
            count = _fill[c];
        }
        if (const int written = WriteOldest(count); written != 0 && result == 0)
            result = written;
    }
    _heldSound.clear();
    // Those whose sound never came go out as they are (Close gives them silence).
    while (result == 0 && _nChannels == 0 && !_pictures.empty())
        result = WriteOldest(0);
    return result;
}

int CDorn_QTDV_Writer::Close(bool cancelled)
{
    // A clip of black frames only: they keep the aspect they have.
    const int held = !cancelled && _bHolding ? WriteHeld(false) : 0;
    _heldSound.clear();
    const int closed = CDornMediaWriter::Close(cancelled);
    return held != 0 ? held : closed;
}

int CDorn_QTDV_Writer::AddAudio(int channel, const DornFrame* frame)
{
    if (channel < 0 || channel >= _nChannels)
        return 0;
    if (!AppendSamples(channel, frame, true))
        return 1;
    if (channel + 1 != _nChannels)
        return 0;
    if (_bHolding && _heldSound.size() < _pictures.size()) {
        // The held black frame's sound waits with it.
        std::vector<std::vector<float>> sound(static_cast<size_t>(_nChannels));
        for (int c = 0; c < _nChannels; ++c)
            sound[static_cast<size_t>(c)].assign(_samples[c].begin(), _samples[c].begin() + _fill[c]);
        _heldSound.push_back(std::move(sound));
        return 0;
    }
    // Sound with no picture waiting is dropped.
    if (_pictures.empty())
        return 0;
    return WriteOldest(_fill[channel]);
}
