/*
 * Base behaviour shared by the sender's writers: checking each picture against the declared
 * layout, which the first fitting picture completes, queueing a zero-padded copy of each picture
 * at the frame capacity, and learning an IMX bitrate that sets that capacity. Derived writers set
 * the capacity, directly or through LearnImxFrame, before pictures are queued against it. Close,
 * silent audio and aspect do nothing here and report success.
 */
#include "sender/CDornWriter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/CLogManager.h"
#include "media/ImxFrames.h"
#include "outside/qo/Generic/ErrorIF.h"
#include "sender/DornCodecFrames.h"

CDornWriter::~CDornWriter() = default;

// The base writer holds nothing to release, so it returns success whatever the cancel flag says.
int CDornWriter::Close(bool)
{
    return 0;
}

bool CDornWriter::FitsLayout(const DornFrame* frame, int64_t number)
{
    // A null frame is checked as a default-constructed layout.
    const dorncodec::PictureLayout picture =
        frame ? dorncodec::ReadPictureLayout(frame->pData, frame->nLength) : dorncodec::PictureLayout{};
    // A non-empty result is the refusal text. A refused picture leaves _bLayoutFixed false, so the
    // next picture that fits fixes the layout instead.
    const std::string change = dorncodec::PictureLayoutChange(_layout, picture, number);
    if (!change.empty()) {
        _szRefusal = change;
        theLogManager.Log("CDornWriter - %s", change.c_str());
        return false;
    }
    // Only the first fitting picture fills fields, and only those the target left at zero or
    // Unknown. Declared fields are never overwritten, and later pictures leave _layout as it is.
    if (!_bLayoutFixed) {
        // What the target left open, the first picture fixes.
        _bLayoutFixed = true;
        if (_layout.family == dorncodec::PictureFamily::Unknown)
            _layout.family = picture.family;
        if (_layout.megabits == 0)
            _layout.megabits = picture.megabits;
        if (_layout.vc3Id == 0)
            _layout.vc3Id = picture.vc3Id;
        if (_layout.lines == 0)
            _layout.lines = picture.lines;
        if (_layout.hz == 0)
            _layout.hz = picture.hz;
        if (_layout.aspect == 0)
            _layout.aspect = picture.aspect;
    }
    return true;
}

int CDornWriter::AddPicture(const DornFrame* frame)
{
    // The number counts every call, refused ones included, so the fourth call is picture 3 in a
    // refusal message.
    const int64_t number = _nPicturesAdded++;
    const uint32_t given = frame && frame->pData ? frame->nLength : 0;
    // Oversize input is refused only when trimming its stuffing still exceeds the capacity. For
    // example, with capacity 1000, 1200 given and 900 after trimming, the picture is accepted, and
    // the copy below keeps the first 1000 bytes, dropping only stuffing.
    if (given > _nFrameCapacity && dorncodec::TrimmedLength(frame->pData, given) > _nFrameCapacity) {
        _szRefusal = "picture " + std::to_string(number) + " of " + std::to_string(given) +
                     " bytes does not fit the clip's frames of " + std::to_string(_nFrameCapacity) + " bytes";
        theLogManager.Log("CDornWriter - %s", _szRefusal.c_str());
        return -1;
    }
    Picture picture;
    // Every queued picture owns a full-capacity buffer even when its data is shorter. A failed
    // allocation becomes an exception, never a null picture.
    picture.pData.reset(new (std::nothrow) uint8_t[_nFrameCapacity]);
    if (!picture.pData)
        throw Qo::Generic::ErrorIF(5);
    picture.nCapacity = _nFrameCapacity;
    const uint32_t length = frame && frame->pData ? std::min(frame->nLength, _nFrameCapacity) : 0;
    if (length)
        std::memcpy(picture.pData.get(), frame->pData, length);
    // The tail past the copied bytes is zeroed, so a null or empty frame queues a frame of zeros.
    std::memset(picture.pData.get() + length, 0, _nFrameCapacity - length);
    picture.nLength = length;
    _pictures.push_back(std::move(picture));
    return 0;
}

int CDornWriter::AddFiller(const DornFrame* frame)
{
    // The guard clears _bFiller on every exit, including an exception from AddPicture, so a later
    // ordinary picture is never taken for a filler.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{_bFiller};
    _bFiller = true;
    return AddPicture(frame);
}

int CDornWriter::AddNULLAudioFrame(int, int64_t)
{
    return 0;
}

void CDornWriter::SetAspectRatio(int) {}

void CDornWriter::SetFrameCapacity(uint32_t bytes)
{
    // A request of 0 becomes 1, and anything above kMaxFrameCapacity becomes that maximum.
    _nFrameCapacity = std::clamp<uint32_t>(bytes, 1, kMaxFrameCapacity);
}

int CDornWriter::LearnImxFrame(const DornFrame* frame, int system, int64_t* frameSize, int64_t* bitrate)
{
    const int64_t measured = frame ? dorncodec::MeasureImxBitrate(frame->pData, frame->nLength) : 0;
    const int megabits = dorncodec::ImxMegabits(measured);
    // On a rate other than 30, 40 or 50 Mb/s, *frameSize and *bitrate are left as they were and 0
    // is returned.
    if (megabits == 0) {
        theLogManager.Log("++ Measured ++ IMX Bitrate: %li bits/s not supported (30, 40 or 50 Mb/s)",
                          static_cast<long>(measured));
        return 0;
    }
    *bitrate = int64_t{megabits} * 1000000;
    *frameSize = imx::FrameSize(*bitrate, system == 3);
    // The capacity follows the learned frame size. system 3 selects the 25 Hz size for the
    // measured rate, e.g. 50000000 bits/s.
    SetFrameCapacity(static_cast<uint32_t>(*frameSize));
    theLogManager.Log("++ Measured ++ IMX Bitrate: %li bits/s [Frame Size: %li B]", static_cast<long>(measured),
                      static_cast<long>(*frameSize));
    return megabits;
}
