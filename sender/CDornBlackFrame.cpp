/*
 * Loads a named frame from the "FindBlackFrame" export of the shared library at _szLibrary and
 * keeps a prepared copy in a page buffer, with its size and codec. The resource name is built from
 * codec, format, bitrate, scan type, prefix kind and picture code; any unsupported combination
 * gives an empty name and a load of 0. Preparation depends on the codec: codec 5 units are padded
 * and marked at their ends, codecs 7 to 9 are converted through CKorvoDVCProHelper, and others are
 * copied as they are. SetAspect later patches aspect bits in the stored frame for codecs 3, 4 and
 * 9 to 11.
 */
#include "sender/CDornBlackFrame.h"

#include <cstring>

#include "common/ByteOrder.h"
#include "common/CLogManager.h"
#include "media/DvcproFrames.h"
#include "media/Vc3Compressions.h"
#include "platform/SharedLibrary.h"
#include "sender/DornCodecFrames.h"
#include "serverblock/CKorvoDVCProHelper.h"

namespace
{
using FindBlackFrameFn = const uint8_t* (*)(const char* name, uint32_t* size);

// 50000000 gives 50, 50000 gives 50, and 50 stays 50.
int64_t ScaleToMegabits(int64_t bitrate)
{
    if (bitrate > 999999)
        return bitrate / 1000000;
    if (bitrate > 999)
        return bitrate / 1000;
    return bitrate;
}

// A null result makes the 720P and 1080 names fail.
const char* RatePart(uint8_t pictureCode)
{
    switch (pictureCode) {
        case 3:
        case 6:
            return "50";
        case 4:
        case 7:
        case 8:
            return "60";
        default:
            return nullptr;
    }
}
}  // namespace

// Codec 3, format 2, bitrate 50000000, interlaced, prefix kind 0 gives "FRAME_IMX_50_625". Codec
// 7, format 4, interlaced, picture code 3 gives "FRAME_DVCPRO_HD_1080I50".
std::string CDornBlackFrame::ResourceName(int codec, int format, int64_t bitrate, bool progressive, int prefixKind,
                                          uint8_t pictureCode)
{
    static const char* const kPrefixes[] = {"FRAME_", "FIELD1_", "FIELD2_"};
    if (prefixKind < 0 || prefixKind > 2)
        return std::string();
    std::string name = kPrefixes[prefixKind];
    const int64_t mbps = ScaleToMegabits(bitrate);
    switch (codec) {
        case 3:
        case 4:
            if (mbps != 30 && mbps != 40 && mbps != 50)
                return std::string();
            name += "IMX_" + std::to_string(mbps) + "_";
            break;
        case 5:
            if (bitrate == 0)
                return std::string();
            if (mbps == 100)
                name += "Hydrel_100_";
            else if (mbps == 120 || mbps == 145)
                name += "Hydrel_LO_";
            else if (mbps == 185 || mbps == 220)
                name += "Hydrel_HI_";
            else {
                // For other rates the threshold depends on the frame rate: 200 Mb gives HI with
                // picture code 3 (above 184) but LO with code 4 (not above 219).
                const bool sixty = pictureCode == 4 || pictureCode == 7 || pictureCode == 8;
                name += mbps > (sixty ? 219 : 184) ? "Hydrel_HI_" : "Hydrel_LO_";
            }
            break;
        case 7:
        case 8:
            name += "DVCPRO_HD_";
            break;
        case 9:
            name += "DVCPRO_50_";
            break;
        case 10:
            name += "DV_";
            break;
        case 11:
            name += "DVCPRO_25_";
            break;
        default:
            theLogManager.Log("CDornsend::LoadBlackFrame() : *** ERROR : Unsupported codec [%d]!", codec);
            return std::string();
    }
    const char* rate = RatePart(pictureCode);
    // Formats 1 and 2 are interlaced only, format 3 is progressive only and needs a rate, and
    // format 4 takes either scan but needs a rate.
    switch (format) {
        case 1:
        case 2:
            if (progressive)
                return std::string();
            return name + (format == 1 ? "525" : "625");
        case 3:
            if (!progressive || !rate)
                return std::string();
            return name + "720P" + rate;
        case 4:
            if (!rate)
                return std::string();
            return name + (progressive ? "1080P" : "1080I") + rate;
        default:
            return std::string();
    }
}

void CDornBlackFrame::Release()
{
    // The codec is kept, but with no frame SetAspect does nothing.
    _pFrame.reset();
    _nSize = 0;
}

void CDornBlackFrame::SetAspect(int code)
{
    uint8_t* frame = _pFrame.get();
    if (!frame)
        return;
    // Only code 3 selects 16:9; any other code writes 4:3.
    const bool wide = code == 3;
    if (_nCodec == 3 || _nCodec == 4) {
        // 00 00 01 B3, 12 bits of width, 12 of height, then aspect_ratio_information (2 4:3, 3 16:9) and the
        // frame rate code.
        constexpr uint32_t kAspectRateByte = 7;
        // Only the upper four bits change: a byte 0x24 becomes 0x34 for 16:9 and stays 0x24 for
        // 4:3.
        if (_nSize > kAspectRateByte && frame[0] == 0 && frame[1] == 0 && frame[2] == 1 && frame[3] == 0xB3)
            frame[kAspectRateByte] = static_cast<uint8_t>((wide ? 0x30 : 0x20) | (frame[kAspectRateByte] & 0x0F));
        return;
    }
    // Frames of codecs 5, 7 and 8 are left unchanged.
    if (_nCodec == 9 || _nCodec == 10 || _nCodec == 11)
        SetDvAspect(frame, _nSize, code);
}

void CDornBlackFrame::SetDvAspect(uint8_t* frame, uint32_t size, int code)
{
    const bool wide = code == 3;
    // Every DIF sequence's VAUX blocks (3 to 5: an ID of 3 bytes, then 15 packs of 5): the display select bits of
    // each video source control pack (0x61), 0 for 4:3 and 2 for 16:9.
    constexpr uint32_t kVauxFirst = 3, kVauxBlocks = 3, kIdBytes = 3, kPackBytes = 5, kPacks = 15;
    constexpr uint8_t kVideoSourceControl = 0x61;
    // Only whole DIF sequences are visited; trailing bytes shorter than a sequence are left
    // untouched.
    for (uint32_t sequence = 0; sequence + dvcpro::kDifSequenceSize <= size; sequence += dvcpro::kDifSequenceSize)
        for (uint32_t b = 0; b < kVauxBlocks; ++b) {
            uint8_t* block = frame + sequence + (kVauxFirst + b) * dvcpro::kDifBlockSize;
            for (uint32_t p = 0; p < kPacks; ++p) {
                uint8_t* pack = block + kIdBytes + p * kPackBytes;
                if (pack[0] == kVideoSourceControl)
                    pack[2] = static_cast<uint8_t>((pack[2] & 0xF8) | (wide ? 2 : 0));
            }
        }
}

uint32_t CDornBlackFrame::Copy(const uint8_t* resource, uint32_t size)
{
    // On a failed allocation _pFrame stays null and the result is 0, which LoadBlackFrame treats
    // as a failure.
    _pFrame = platform::MakePageBuffer(size);
    if (!_pFrame)
        return 0;
    std::memcpy(_pFrame.get(), resource, size);
    return size;
}

uint32_t CDornBlackFrame::PadHydrel(const uint8_t* resource, uint32_t size, bool progressive)
{
    theLogManager.Log("CDornsend::LoadBlackFrame() : Padding Hydrel Black Frame");
    const uint32_t id = dorncodec::HydrelCompressionId(resource, size);
    const uint32_t unit = vc3::UnitSize(id);
    theLogManager.Log("CDornsend::LoadBlackFrame() : Detected Hydrel Unit Size : %ld [VideoCoding : %ld]",
                      static_cast<long>(unit), static_cast<long>(id));
    theLogManager.Log("CDornsend::LoadBlackFrame() : Allocating padded Hydrel black frame (size : %ld)",
                      static_cast<long>(2 * unit));
    // Two zeroed units hold at most two fields, each padded to a full unit.
    _pFrame = platform::MakePageBuffer(2 * size_t{unit});
    if (!_pFrame)
        return 0;
    std::memset(_pFrame.get(), 0, 2 * size_t{unit});
    theLogManager.Log("CDornsend::LoadBlackFrame() : Hydrel black frame allocated");
    uint32_t position = 0;
    for (int n = 0;; ++n) {
        // The buffer holds two units: a resource with a third fails.
        if (n >= 2) {
            theLogManager.Log("CDornsend::LoadBlackFrame() : *** More than two Hydrel fields in the black frame");
            return 0;
        }
        theLogManager.Log("CDornsend::LoadBlackFrame() : Processing Hydrel field Nr %d", n + 1);
        const uint8_t* source = resource + position;
        const uint32_t left = size - position;
        uint8_t* slot = _pFrame.get() + static_cast<size_t>(n) * unit;
        const uint32_t field = dorncodec::HydrelCodedSizeOffset(source, left);
        // A zero or missing coded size means the field is copied whole, up to the unit's last four
        // bytes.
        const uint32_t coded = field ? ReadBigEndian32(source + field) : 0;
        uint32_t copied = 0;
        if (coded != 0) {
            // The copy must fit before the marker at the unit's end and within the resource's
            // remaining bytes. For example, with a unit of 4096, coded 3000 gives 3640 bytes,
            // which fits.
            if (uint64_t{coded} + 640 > unit - 4 || uint64_t{coded} + 640 > left)
                return 0;
            copied = coded + 640;
            std::memcpy(slot, source, copied);
            // The coded size field in the copy is cleared.
            std::memset(slot + field, 0, 4);
        } else {
            // Without a coded size, a full unit must remain; the resource then advances by the
            // whole unit, even though only unit - 4 bytes are copied.
            if (left < unit)
                return 0;
            copied = unit;
            std::memcpy(slot, source, unit - 4);
        }
        // Each slot ends with the same four marker bytes.
        slot[unit - 4] = 0x60;
        slot[unit - 3] = 0x0D;
        slot[unit - 2] = 0xC0;
        slot[unit - 1] = 0xDE;
        position += copied;
        // The next unit starts at the next header prefix 00 00 02 80.
        bool found = false;
        // The search starts after the copied bytes; when no prefix follows, the loop ends after
        // this field.
        for (; position + 4 < size; ++position) {
            if (resource[position] == 0 && resource[position + 1] == 0 && resource[position + 2] == 2 &&
                resource[position + 3] == 0x80) {
                found = true;
                break;
            }
        }
        if (!found)
            break;
    }
    theLogManager.Log("CDornsend::LoadBlackFrame() : Finished padding Hydrel Black Frame");
    // A progressive frame reports one unit, though the buffer holds two.
    return progressive ? unit : 2 * unit;
}

uint32_t CDornBlackFrame::UnpackDVCPro(const uint8_t* resource, uint32_t size, uint8_t pictureCode)
{
    theLogManager.Log("CDornsend::LoadBlackFrame() : Converting DVCPro Frame back to standard");
    CKorvoDVCProHelper helper;
    // Picture codes 3 and 6 pass 3 to the helper; any other code passes 4.
    if (!helper.InitFromPackedFrame(resource, size, pictureCode == 3 || pictureCode == 6 ? 3 : 4)) {
        theLogManager.Log("CDornsend::LoadBlackFrame() : *** ERROR : Exception while initializing DVCPro HD frame!");
        return 0;
    }
    uint32_t difSize = 0;
    const uint8_t* frame = helper.ConvertToDVCPro(resource, size) ? helper.GetDVCProFrame(&difSize) : nullptr;
    if (!frame || difSize == 0) {
        theLogManager.Log("CDornsend::LoadBlackFrame() : *** ERROR : Exception while converting DVCPro HD frame!");
        return 0;
    }
    // The converted frame is copied into this object's own buffer while the local helper still
    // exists.
    return Copy(frame, difSize);
}

uint32_t CDornBlackFrame::LoadBlackFrame(int codec, int format, int64_t bitrate, bool progressive, int prefixKind,
                                         uint8_t pictureCode)
{
    theLogManager.Log("CDornsend::LoadBlackFrame() : Trying to identify black frame type (BitRate = %ld)",
                      static_cast<long>(bitrate));
    const std::string name = ResourceName(codec, format, bitrate, progressive, prefixKind, pictureCode);
    if (name.empty())
        return 0;
    theLogManager.Log("CDornsend::LoadBlackFrame() : Trying to open black frame [%s]", name.c_str());
    platform::SharedLibrary library;
    FindBlackFrameFn find = nullptr;
    // The library is opened on each load and closed when it goes out of scope at return, so the
    // resource pointer is used only within this call.
    if (library.Open(_szLibrary))
        find = reinterpret_cast<FindBlackFrameFn>(library.Symbol("FindBlackFrame"));
    if (!find) {
        theLogManager.Log("CDornsend::LoadBlackFrame() : *** Black frames DLL not found [%s]", "BlackFrames.dll");
        return 0;
    }
    uint32_t size = 0;
    const uint8_t* resource = find(name.c_str(), &size);
    if (!resource) {
        theLogManager.Log("CDornsend::LoadBlackFrame() : *** Black frame [%s] does not exist in DLL", name.c_str());
        return 0;
    }
    if (size == 0) {
        theLogManager.Log("CDornsend::LoadBlackFrame() : *** Invalid black frame size [%d]", 0);
        return 0;
    }
    // The previous frame is released only after the new resource is found, so an earlier failure
    // keeps it.
    if (_pFrame) {
        theLogManager.Log("CDornsend::LoadBlackFrame() : BlackFrame already in memory : deleting");
        Release();
    }
    uint32_t prepared = 0;
    if (codec == 5)
        prepared = PadHydrel(resource, size, progressive);
    else if (codec == 7 || codec == 8 || codec == 9)
        prepared = UnpackDVCPro(resource, size, pictureCode);
    else
        prepared = Copy(resource, size);
    // After a failed preparation no frame is kept.
    if (prepared == 0) {
        theLogManager.Log("CDornsend::LoadBlackFrame() : *** Failed to allocate resources for the black frame");
        Release();
        return 0;
    }
    // Size and codec are recorded only on success; SetAspect relies on them.
    _nSize = prepared;
    _nCodec = codec;
    theLogManager.Log(
        "CDornsend::LoadBlackFrame() : Finished loading and processing Black Frame (Final frame size : %ld)",
        static_cast<long>(_nSize));
    return _nSize;
}
