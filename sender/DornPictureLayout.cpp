/*
 * Works out the codec layout a picture's own bytes declare, and words the first difference between
 * a picture and its clip. ReadPictureLayout tries the IMX sequence header, then the VC-3 frame
 * header, then the DV DIF header, and keeps the first reader that sets a family. Each reader fills
 * only what its header states and leaves the rest 0. PictureLayoutChange then compares two such
 * layouts and skips any attribute either side leaves at 0.
 */
#include "sender/DornPictureLayout.h"

#include <algorithm>

#include "common/ByteOrder.h"
#include "media/DvcproFrames.h"
#include "media/ImxFrames.h"
#include "sender/DornCodecFrames.h"

namespace dorncodec
{
namespace
{

// An IMX picture begins with its sequence header; only the first bytes are looked at.
constexpr uint32_t kImxHeaderSearch = 64;

PictureLayout ReadImx(const uint8_t* data, uint32_t length)
{
    PictureLayout layout;
    const uint32_t search = std::min(length, kImxHeaderSearch);
    // Only the first 64 bytes are scanned, and a start code is taken only where 11 bytes remain. A
    // picture shorter than 11 bytes is never read as IMX.
    for (uint32_t i = 0; i + 11 <= search; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1 || data[i + 3] != 0xB3)
            continue;
        layout.family = PictureFamily::Imx;
        // The 12-bit line count is the low nibble of byte 5 followed by byte 6. For example, 0x?2
        // and 0x60 give 2*256+96 = 608.
        layout.lines = uint32_t{data[i + 5] & 0x0Fu} << 8 | data[i + 6];
        const int aspect = data[i + 7] >> 4;
        // Only aspect codes 2 (4:3) and 3 (16:9) are kept; any other code leaves the aspect
        // unknown.
        layout.aspect = aspect == 2 || aspect == 3 ? aspect : 0;
        // frame_rate_code: 3 is 25 frames/s, 4 is 29.97.
        const int rate = data[i + 7] & 0x0F;
        layout.hz = rate == 3 ? 50 : rate == 4 ? 60 : 0;
        // The bitrate is measured from the header to the end of the buffer, not over the whole
        // picture.
        layout.megabits = ImxMegabits(MeasureImxBitrate(data + i, length - i));
        break;
    }
    return layout;
}

PictureLayout ReadDv(const uint8_t* data, uint32_t length)
{
    PictureLayout layout;
    // The header DIF block of the first sequence: section type 0, sequence 0, block 0.
    if (length <= dvcpro::kAspectByte || (data[0] & 0xE0) != 0 || data[1] != 0x07 || data[2] != 0)
        return layout;
    const bool fiftyHz = (data[dvcpro::kSystemByte] & 0x80) != 0;
    const uint8_t stream = data[dvcpro::kStreamTypeByte] & 0x1F;
    const dvcpro::Kind* kind = nullptr;
    // The high-definition kinds are known by their stream type. DV50 and DV25 are told apart only
    // by the exact frame size for the rate system found, so any other size leaves the family
    // Unknown.
    if (stream == dvcpro::kStreamType1080)
        kind = &dvcpro::kDv1080;
    else if (stream == dvcpro::kStreamType720)
        kind = &dvcpro::kDv720;
    else if (length == dvcpro::FrameSize(dvcpro::kDv50, fiftyHz))
        kind = &dvcpro::kDv50;
    else if (length == dvcpro::FrameSize(dvcpro::kDv25, fiftyHz))
        kind = &dvcpro::kDv25;
    if (!kind)
        return layout;
    layout.family = PictureFamily::Dv;
    layout.megabits = static_cast<int>(kind->nMegabits);
    layout.lines = dvcpro::Lines(*kind, fiftyHz);
    layout.hz = fiftyHz ? 50 : 60;
    // The 100 Mb/s kinds leave the aspect at 0. Other kinds take bit 1 of the aspect byte: set
    // gives 16:9 (3), clear gives 4:3 (2).
    if (kind->nMegabits != 100)
        layout.aspect = (data[dvcpro::kAspectByte] & 0x02) ? 3 : 2;
    return layout;
}

PictureLayout ReadVc3(const uint8_t* data, uint32_t length)
{
    PictureLayout layout;
    // At least 44 bytes are required because the compression id occupies bytes 40 to 43.
    if (length < 44 || data[0] != 0 || data[1] != 0 || data[2] != 2 || data[3] != 0x80)
        return layout;
    layout.family = PictureFamily::Vc3;
    layout.vc3Id = ReadBigEndian32(data + 40);
    return layout;
}

std::string KindName(const PictureLayout& layout)
{
    switch (layout.family) {
        case PictureFamily::Imx:
            return layout.megabits ? "IMX " + std::to_string(layout.megabits) : "IMX";
        case PictureFamily::Dv:
            return layout.megabits == 25    ? "DV 25"
                   : layout.megabits == 50  ? "DVCPRO 50"
                   : layout.megabits == 100 ? "DVCPRO HD"
                                            : "DV";
        case PictureFamily::Vc3:
            return layout.vc3Id ? "VC-3 " + std::to_string(layout.vc3Id) : "VC-3";
        default:
            return "of no known codec";
    }
}

std::string LinesName(uint32_t lines)
{
    switch (lines) {
        case imx::kCodedLines625:
        case 576:
            return "625";
        case imx::kCodedLines525:
        case 480:
            return "525";
        default:
            return std::to_string(lines) + " lines";
    }
}

bool Differ(uint32_t clip, uint32_t picture)
{
    // A 0 on either side means unknown, so it never counts as a difference.
    return clip != 0 && picture != 0 && clip != picture;
}

}  // namespace

PictureLayout ReadPictureLayout(const uint8_t* data, uint32_t length)
{
    PictureLayout layout;
    // Null data or zero length leaves the family Unknown.
    if (data && length) {
        layout = ReadImx(data, length);
        if (layout.family == PictureFamily::Unknown)
            layout = ReadVc3(data, length);
        if (layout.family == PictureFamily::Unknown)
            layout = ReadDv(data, length);
    }
    // The size is recorded even when no header matched, so the message can still report the bytes.
    layout.size = data ? length : 0;
    return layout;
}

std::string PictureLayoutChange(const PictureLayout& clip, const PictureLayout& picture, int64_t pictureNumber)
{
    // A clip with no known family imposes nothing, so every picture fits.
    if (clip.family == PictureFamily::Unknown)
        return std::string();
    std::string clipName = KindName(clip), pictureName = KindName(picture);
    // Only the first differing attribute is named, checked in this order: family or kind, then
    // lines, then rate, then aspect. A picture of Unknown family differs from any known clip and
    // is named "of no known codec".
    if (picture.family != clip.family || Differ(clip.megabits, picture.megabits) || Differ(clip.vc3Id, picture.vc3Id)) {
        // The kinds' names say it.
    } else if (Differ(clip.lines, picture.lines)) {
        clipName += " " + LinesName(clip.lines);
        pictureName += " " + LinesName(picture.lines);
    } else if (Differ(static_cast<uint32_t>(clip.hz), static_cast<uint32_t>(picture.hz))) {
        // Both rates are non-zero here, so 60 can only be the 59.94 system.
        clipName += clip.hz == 50 ? " 50 Hz" : " 59.94 Hz";
        pictureName += picture.hz == 50 ? " 50 Hz" : " 59.94 Hz";
    } else if (Differ(static_cast<uint32_t>(clip.aspect), static_cast<uint32_t>(picture.aspect))) {
        clipName += clip.aspect == 3 ? " 16:9" : " 4:3";
        pictureName += picture.aspect == 3 ? " 16:9" : " 4:3";
    } else {
        return std::string();
    }
    // The article is "an" only for names starting with 'I', as with IMX; DV and VC-3 clips take
    // "a".
    return "picture " + std::to_string(pictureNumber) + " is " + pictureName + " (" + std::to_string(picture.size) +
           " bytes) in " + (clipName[0] == 'I' ? "an " : "a ") + clipName + " clip";
}

}  // namespace dorncodec
