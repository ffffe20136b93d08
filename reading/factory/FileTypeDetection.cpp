/*
 * Works out a media source's file type, and a video type when asked, from its content.
 * GetFileTypeFromSource first matches link and FTP clip names. Otherwise it opens a source reader
 * for DetectFileType, which runs one Detector. The Detector reads up to 64 KiB of the start into a
 * page buffer and tries XML, then MP4 and QuickTime box names, then an AAF marker. Failing those,
 * it scans the buffer byte by byte for RIFF, an MXF header partition, a DIF sequence, transport
 * packets or a pack header, and falls back to elementary-stream checks on the first bytes. MXF
 * labels are matched against kEssenceKeys; QuickTime, DV and the maker's clip files are refined by
 * reading further through the source, which is sought back to 0 at the end.
 */
#include "reading/factory/FileTypeDetection.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "common/ByteOrder.h"
#include "media/DvcproFrames.h"
#include "media/ImxFrames.h"
#include "media/MxfLabels.h"
#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "parvex/ParvexLayout.h"
#include "platform/PageBuffer.h"
#include "platform/Paths.h"
#include "reading/formats/CDVDataReader.h"
#include "reading/formats/CQTDataReader.h"
#include "reading/framework/CRixLink.h"
#include "reading/framework/SourceReaderFactory.h"
#include "reading/parvex/CMXF_Parvex_FileReader.h"
#include "reading/rix/CRixDataReader.h"
#include "serverblock/CBavdBlockData.h"
#include "serverblock/CBlockData.h"
#include "serverblock/ServerBlock.h"
#include "xml/CXmlDocument.h"

namespace
{

// The largest start read for detection, 65536 bytes; the byte scan and the start checks see only
// these bytes.
constexpr uint32_t kWorkSize = 0x10000;
// A start shorter than this that is not XML is reported as Unknown_File.
constexpr uint32_t kMinBytes = 1024;
// The byte scan stops once no more than this many bytes remain after the position, so ScanAt can
// look ahead freely. The transport test reads up to offset 1692, and the DIF test up to 720.
constexpr uint32_t kScanTail = 1880;  // ten 188-byte transport packets
constexpr uint32_t kFirstBlockPos = parvex::kHeaderAreaSize;
// ClassifyFirstBlock reads the 2k table here when blocks are 2 MB, and at kTable2kFallback from
// the file start otherwise.
constexpr uint32_t kTable2kInFirstBlock = kFirstBlockPos + k2kTableOffset;
constexpr uint32_t kTable2kFallback = k2kTableOffset;
// The bytes of the first picture read in ClassifyFirstBlock; the bytes it tests lie in the first
// eleven.
constexpr uint32_t kPicturePeek = 2048;

// An essence-container label (bytes 4 to 15; 0 to 3 are the SMPTE prefix) and the types it stands for. The first
// row whose first nLength bytes match wins.
struct EssenceKey {
    uint8_t aLabel[12];
    // Counted from byte 0 of the full label, so FindEssenceKey compares nLength - 4 bytes of
    // aLabel. Example: a row of length 14 matches any label that agrees in bytes 4 to 13, whatever
    // bytes 14 and 15 are.
    int32_t nLength;
    FileType nFile;
    VideoType nVideo;
};

// The row for a named label: its bytes from 4 on, then `tail`; a non-zero `version` replaces the registry version
// (byte 7), which some writers set otherwise.
template <size_t N>
constexpr EssenceKey Row(const uint8_t (&label)[N], std::initializer_list<uint8_t> tail, FileType file, VideoType video,
                         uint8_t version = 0, int32_t length = 16)
{
    // aLabel starts zero-filled. Because kEssenceKeys is constant-evaluated, a label and tail
    // longer than 12 bytes together fail to compile rather than write past aLabel.
    EssenceKey key{{}, length, file, video};
    size_t i = 0;
    for (size_t b = 4; b < N; ++b)
        key.aLabel[i++] = label[b];
    for (uint8_t b : tail)
        key.aLabel[i++] = b;
    // aLabel[3] holds byte 7 of the full label.
    if (version != 0)
        key.aLabel[3] = version;
    return key;
}

// A D-10 row for a rate in Mb/s, 625 or 525 lines; `wrapping` is byte 15.
constexpr EssenceKey D10(int megabits, bool fiftyHz, uint8_t wrapping, FileType file, VideoType video)
{
    // Dereferenced during constant evaluation, so a null result from imx::Find stops the build.
    // Byte 14 is the 625- or 525-line coding variant of the rate.
    const imx::Rate& rate = *imx::Find(megabits);
    return Row(mxf::kD10ContainerPrefix, {fiftyHz ? rate.nCodingVariant625 : rate.nCodingVariant525, wrapping}, file,
               video);
}

constexpr EssenceKey Dv(uint8_t kind, uint8_t wrapping, FileType file, VideoType video)
{
    return Row(mxf::kDvContainerPrefix, {kind, wrapping}, file, video);
}

constexpr EssenceKey Hydrel(uint8_t a, uint8_t b, uint8_t c)
{
    return Row(mxf::kHydrelContainerPrefix, {a, b, c}, OPAtom_File, Hydrel_Video);
}

// DV-based kinds: 40/41 are DVCPRO 25 Mb/s (525/625), 50/51 DVCPRO50, 60 to 63 DVCPRO HD. The first P2 audio row
// is the AES3 label behind an essence element's leading bytes, as some cameras write it.
constexpr EssenceKey kEssenceKeys[] = {
    Row(mxf::kParvexEssenceKey, {}, MJPEG_File, Mjpeg_Video),
    D10(50, true, 0x01, IMX_File, IMX50_Video),
    D10(50, false, 0x01, IMX_File, IMX50_Video),
    D10(40, true, 0x01, IMX_File, IMX40_Video),
    D10(40, false, 0x01, IMX_File, IMX40_Video),
    D10(30, true, 0x01, IMX_File, IMX30_Video),
    D10(30, false, 0x01, IMX_File, IMX30_Video),
    Dv(0x40, 0x02, P2Video_File, DVCPro25_Video),
    Dv(0x41, 0x02, P2Video_File, DVCPro25_Video),
    Dv(0x50, 0x02, P2Video_File, DVCPro50_Video),
    Dv(0x51, 0x02, P2Video_File, DVCPro50_Video),
    Dv(0x02, 0x02, P2Video_File, DV25_Video),
    Dv(0x02, 0x02, P2Video_File, DV25_Video),
    Row(mxf::kEssenceElement,
        {mxf::kAes3ClipContainerLabel[12], mxf::kAes3ClipContainerLabel[13], mxf::kAes3ClipContainerLabel[14],
         mxf::kAes3ClipContainerLabel[15]},
        P2Audio_File, Unknown_Video),
    Row(mxf::kMpegEsContainerPrefix, {0x61, 0x07}, IMXProxy_File, MP4ART_Video, 0x02),
    Row(mxf::kMpegEsContainerPrefix, {0x61, 0x07}, IMXProxy_File, MP4ART_Video),
    Row(mxf::kALawCustomContainerLabel, {}, IMXProxy_File, Unknown_Video, 0x03),
    Row(mxf::kALawCustomContainerLabel, {}, IMXProxy_File, Unknown_Video),
    Dv(0x01, 0x01, SonyDV_File, DV25_Video),
    Dv(0x02, 0x01, SonyDV_File, DV25_Video),
    Dv(0x40, 0x01, MXFDVFrame_File, DVCPro25_Video),
    Dv(0x41, 0x01, MXFDVFrame_File, DVCPro25_Video),
    Dv(0x50, 0x01, MXFDVFrame_File, DVCPro50_Video),
    Dv(0x51, 0x01, MXFDVFrame_File, DVCPro50_Video),
    Row(mxf::kAes3ClipContainerLabel, {}, P2Audio_File, Unknown_Video),
    Row(mxf::kMpegEsContainerPrefix, {0x60, 0x01}, HDXDCAM_File, HDV_Video, 0x02),
    Row(mxf::kMpegEsContainerPrefix, {0x60, 0x01}, HDXDCAM_File, HDV_Video),
    Dv(0x7F, 0x01, MXFDVFrame_File, Unknown_Video),
    Dv(0x60, 0x02, P2Video_File, DVCPro100_Video),
    Dv(0x61, 0x02, P2Video_File, DVCPro100_Video),
    Dv(0x62, 0x02, P2Video_File, DVCPro720P_Video),
    Dv(0x63, 0x02, P2Video_File, DVCPro720P_Video),
    Row(mxf::kMpegEsContainerPrefix, {0x60, 0x02}, OPAtom_File, IMX40_Video, 0x02),
    D10(50, true, 0x7F, OPAtom_File, IMX50_Video),
    D10(30, true, 0x7F, OPAtom_File, IMX30_Video),
    D10(40, true, 0x7F, OPAtom_File, IMX40_Video),
    D10(50, false, 0x7F, OPAtom_File, IMX50_Video),
    D10(40, false, 0x7F, OPAtom_File, IMX40_Video),
    D10(30, false, 0x7F, OPAtom_File, IMX30_Video),
    Hydrel(0x06, 0x02, 0x02),
    Row(mxf::kVc3ClipContainerLabel, {}, OPAtom_File, Hydrel_Video, 0x10),
    Hydrel(0x00, 0x00, 0x00),
    Hydrel(0x01, 0x00, 0x00),
    Hydrel(0x06, 0x02, 0x03),
    Hydrel(0x06, 0x03, 0x03),
    Hydrel(0x06, 0x03, 0x02),
    Row(mxf::kHydrelLegacyContainerLabel, {}, OPAtom_File, Hydrel_Video),
    Row(mxf::kSoundContainerLabel, {}, OPAtomAudio_File, Unknown_Video),
    Dv(0x63, 0x01, OP1ADVCPHD_File, DVCPro720P_Video),
    // DVCPRO HD 1080i60, 1080i50 and 720p60 frame-wrapped: the same codec as the 720p50 row.
    Dv(0x60, 0x01, OP1ADVCPHD_File, DVCPro720P_Video),
    Dv(0x61, 0x01, OP1ADVCPHD_File, DVCPro720P_Video),
    Dv(0x62, 0x01, OP1ADVCPHD_File, DVCPro720P_Video),
    Row(mxf::kHydrelContainerPrefix, {0x06, 0x02, 0x02}, HydrelVideo_File, Hydrel_Video, 0, 15),
    Row(mxf::kMpegEsContainerPrefix, {}, MXFMPEGES_File, MPEG2_Video, 0x02, 14),
};
// Row order matters, because the first match wins. Example: the full-length MPEG-ES rows for
// {0x60, 0x01} precede the length-14 MPEG-ES row, so those labels give HDXDCAM_File, not
// MXFMPEGES_File. Several labels appear twice, with and without a replaced version byte, so both
// spellings match. The count is pinned, so adding or removing a row means updating 54.
static_assert(sizeof kEssenceKeys / sizeof kEssenceKeys[0] == 54);

// Null unless the first four bytes are the UL prefix; after that the table is searched in order.
const EssenceKey* FindEssenceKey(const uint8_t* label)
{
    if (std::memcmp(label, mxf::kUlPrefix, 4) != 0)
        return nullptr;
    for (const EssenceKey& key : kEssenceKeys)
        if (std::memcmp(label + 4, key.aLabel, static_cast<size_t>(key.nLength) - 4) == 0)
            return &key;
    return nullptr;
}

// Compares strlen(text) bytes without the terminator, so the caller must hold that many bytes at
// bytes.
bool Is(const uint8_t* bytes, const char* text)
{
    return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

// What detection has found so far; the video type is only reported when the caller asked for it.
struct Found {
    FileType nFile = Unknown_File;
    // An int32_t holding VideoType values, like the callers' out-parameter.
    int32_t nVideo = Unknown_Video;
};

// One detection of one source. Run reads the start into _pWork and decides, consulting the source
// again for some formats. Run is called once per Detector, as DetectFileType does.
class Detector
{
public:
    // Only the DIF branch reads wantVideo, to decide whether to decode a frame; the other branches
    // fill the video type anyway.
    Detector(CSourceReader* source, bool wantVideo, const std::string& logName)
        : _pSource(source), _bWantVideo(wantVideo), _szLogName(logName)
    {
    }

    Found Run();

private:
    bool ReadStart();
    std::string Path() const;
    bool SeekTo(uint64_t position) const;
    // Reads exactly size bytes at the position.
    bool ReadAt(uint64_t position, uint8_t* buffer, uint32_t size) const;

    Found DetectXml() const;
    Found DetectQuickTime() const;
    bool ScanAt(uint32_t p, Found* found) const;
    Found DetectRiff(uint32_t p) const;
    Found DetectMxf(uint32_t p) const;
    bool HasAtomPrimerLabel(uint32_t p) const;
    Found DetectParvexClip() const;
    Found ClassifyFirstBlock(const CMXF_Parvex_ClipInfo& info) const;
    int32_t DVVideoType() const;
    Found DetectAtStart() const;
    bool IsMpegAudio() const;
    bool IsAc3() const;

    // Not owned; SeekTo, ReadAt and the readers given it all move its position.
    CSourceReader* _pSource;
    bool _bWantVideo;
    std::string _szLogName;
    platform::PageBuffer _pWork;
    uint32_t _nBytes = 0;
};

// Fills the buffer from the source's current position. A read error after some bytes keeps what
// was read and succeeds, while an error before any byte fails. A zero read, or one reporting more
// than was asked, ends the loop. Example: reads of 4096 and then 0 bytes leave _nBytes at 4096.
bool Detector::ReadStart()
{
    _pWork = platform::MakePageBuffer(kWorkSize);
    if (!_pWork)
        return false;
    // A source may deliver fewer bytes than asked without being at its end.
    while (_nBytes < kWorkSize) {
        uint32_t got = 0;
        if (_pSource->Read(_pWork.get() + _nBytes, kWorkSize - _nBytes, &got) != 0)
            return _nBytes > 0;
        if (got == 0 || got > kWorkSize - _nBytes)
            break;
        _nBytes += got;
    }
    return true;
}

std::string Detector::Path() const
{
    char path[4096];
    if (_pSource->GetPath(path, sizeof path) < 0)
        return std::string();
    return path;
}

// Seek reports where it landed through the same variable; landing anywhere other than the asked
// position counts as failure.
bool Detector::SeekTo(uint64_t position) const
{
    uint64_t at = position;
    return _pSource->Seek(&at) == 0 && at == position;
}

// A zero-byte read before size is reached fails, so a file that ends inside the range yields
// false.
bool Detector::ReadAt(uint64_t position, uint8_t* buffer, uint32_t size) const
{
    if (!SeekTo(position))
        return false;
    uint32_t total = 0;
    while (total < size) {
        uint32_t got = 0;
        if (_pSource->Read(buffer + total, size - total, &got) != 0 || got == 0 || got > size - total)
            return false;
        total += got;
    }
    return true;
}

Found Detector::Run()
{
    if (!ReadStart())
        return {};
    Found found;
    const uint8_t* b = _pWork.get();
    // XML is tried before the length test, so a short XML file is still recognised.
    if (CDataReader::IsXmlText(reinterpret_cast<const char*>(b))) {
        found = DetectXml();
    } else if (_nBytes < kMinBytes) {
        return {};
    } else if (Is(b + 4, "ftyp") && Is(b + 8, "mp42")) {
        found = {P2Proxy_File, MP4ART_Video};
    } else if (Is(b + 4, "moov") || Is(b + 4, "mdat") || Is(b + 4, "wide") || Is(b + 4, "free") || Is(b + 4, "skip") ||
               Is(b + 4, "ftyp")) {
        found = DetectQuickTime();
    } else if (Is(b + 8, "AAF")) {
        found = {AAF_File, Unknown_Video};
    } else {
        bool decided = false;
        // The scan continues only while more than kScanTail bytes remain after p. Example: with
        // 65536 bytes p runs from 0 to 63655; with 1500 bytes the loop never runs, and only the
        // start checks decide.
        for (uint32_t p = 0; _nBytes - p > kScanTail && !decided; ++p)
            decided = ScanAt(p, &found);
        if (!decided)
            found = DetectAtStart();
    }
    // Rewinds so the caller reads the source from its start; the result is not checked.
    SeekTo(0);
    return found;
}

// Host byte order; the copy means the bytes need no alignment.
uint32_t ReadNative32(const uint8_t* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

bool Exists(const CXmlDocument& doc, const std::string& xpath)
{
    auto node = doc.SelectSingleNode(xpath);
    return node && !node->IsNull();
}

// Reloads the file by its path rather than using the buffer, so a source without a path gives
// Unknown_File. The default namespace is bound to the prefix NS, because in XPath 1.0 unprefixed
// names never match elements that are in a namespace.
Found Detector::DetectXml() const
{
    const std::string path = Path();
    CXmlDocument doc;
    if (path.empty() || !doc.Load(platform::ToLocalPath(path)))
        return {};
    std::string prefix = "//";
    if (auto root = doc.GetRootNode()) {
        const std::string ns = root->GetAttributeValue("xmlns");
        if (!ns.empty() && doc.SetSelectionNamespaces("xmlns:NS='" + ns + "'"))
            prefix = "//NS:";
    }
    // The codec text may sit in Codec or in CodecType. The longer prefixes are tested first, so
    // DV100_720 text gives DVCPro720P_Video before DV100_ can match. Text that matches none leaves
    // Unknown_Video.
    if (Exists(doc, prefix + "P2Main")) {
        Found found{P2_File, Unknown_Video};
        auto codec = doc.SelectSingleNode(prefix + "Codec");
        if (!codec || codec->IsNull())
            codec = doc.SelectSingleNode(prefix + "CodecType");
        std::string text;
        if (codec)
            codec->ReadText(text);
        if (text == "DV25_420")
            found.nVideo = DV25_Video;
        else if (text == "DV25_411")
            found.nVideo = DVCPro25_Video;
        else if (text == "DV50_422")
            found.nVideo = DVCPro50_Video;
        else if (text.starts_with("DV100_720"))
            found.nVideo = DVCPro720P_Video;
        else if (text.starts_with("DV100_"))
            found.nVideo = DVCPro100_Video;
        else if (text.starts_with("AVC-I_720"))
            found.nVideo = AVC_I_720P_Video;
        else if (text.starts_with("AVC-I"))
            found.nVideo = AVC_I_1080i_Video;
        return found;
    }
    if (Exists(doc, "//RixLink")) {
        CRixLink link;
        link.Parse(path.c_str());
        int32_t codec = link._nVideoCodec;
        int32_t format = link._nVideoFormat;
        // An incomplete link (a clip still recording, or values missing) asks the server for the coding.
        if (!link.IsComplete()) {
            CRixDataReader reader(path, Rix_XmlLink, std::string());
            uint8_t* values = nullptr;
            // The format data holds the codec and then the format as 32-bit host-order values;
            // fewer than 8 bytes keep the link's values. values is freed with delete[] whether or
            // not anything was read.
            if (reader.Open(1) == 0 && reader.GetFormat(&values) >= 8) {
                codec = static_cast<int32_t>(ReadNative32(values));
                format = static_cast<int32_t>(ReadNative32(values + 4));
            }
            delete[] values;
        }
        return {Rix_XmlLink, LinkCodecToVideoType(codec, static_cast<uint32_t>(format))};
    }
    if (Exists(doc, "//RixFtpClip"))
        return {Rix_FtpLink, Unknown_Video};
    if (Exists(doc, "//KorvoMultiStream"))
        return {Korvo_MultiStream, Unknown_Video};
    return {};
}

// Opens a QuickTime reader over the same source to learn the video type. That type is reported
// even when no file type maps to it, and the file type then stays QTUnknown_File.
Found Detector::DetectQuickTime() const
{
    Found found{QTUnknown_File, Unknown_Video};
    if (!SeekTo(0))
        return found;
    CQTDataReader reader(Video_Data, std::string());
    VideoInfo info;
    if (reader.SetSourceAndOpen(_pSource) == 0 && reader.GetVideoInfo(&info)) {
        found.nVideo = info.nVideoType;
        switch (info.nVideoType) {
            case Mjpeg_Video:
            case MjpegFrame_Video:
                found.nFile = QTJPG_File;
                break;
            case DV25_Video:
            case DVCPro25_Video:
            case DVCPro50_Video:
                found.nFile = QTDV_File;
                break;
            case IMX30_Video:
            case IMX40_Video:
            case IMX50_Video:
                found.nFile = QTIMX_File;
                break;
            case DVCPro100_Video:
            case DVCPro720P_Video:
                found.nFile = QTDVHD_File;
                break;
            case Hydrel_Video:
            case HydrelHigh_Video:
                found.nFile = QTHydrel_File;
                break;
            case ProRes_Video:
            case ProResHigh_Video:
                found.nFile = QTProRes_File;
                break;
            default:
                break;
        }
    }
    reader.DetachSourceReader();
    return found;
}

// One position of the byte scan: true when it decided (found may still be unknown).
bool Detector::ScanAt(uint32_t p, Found* found) const
{
    // Each check here may read up to kScanTail bytes past p, which the caller's loop keeps inside
    // the buffer.
    const uint8_t* b = _pWork.get() + p;
    const uint32_t left = _nBytes - p;  // more than kScanTail
    // RIFF and the MXF header key end the scan even when their own detection finds nothing,
    // because DetectRiff and DetectMxf fall back to the start checks.
    if (Is(b, "RIFF")) {
        *found = DetectRiff(p);
        return true;
    }
    if (std::memcmp(b, mxf::kHeaderPartition, sizeof mxf::kHeaderPartition) == 0) {
        *found = DetectMxf(p);
        return true;
    }
    // A DIF sequence: header, two subcode, three VAUX, one audio and three video blocks.
    static constexpr uint8_t kDifTypes[10] = {0x00, 0x20, 0x20, 0x40, 0x40, 0x40, 0x60, 0x80, 0x80, 0x80};
    // Tests the top three bits of the first byte of each of ten 80-byte DIF blocks against
    // kDifTypes.
    bool dif = true;
    for (uint32_t k = 0; k < 10 && dif; ++k)
        dif = (b[80 * k] & 0xE0) == kDifTypes[k];
    if (dif) {
        *found = {RawDV_File, _bWantVideo ? DVVideoType() : Unknown_Video};
        return true;
    }
    // Ten sync bytes 188 apart (offsets 0 to 1692) make a transport stream. Failing that, sync
    // bytes 204 apart within min(left, 2040) bytes make a 204-byte stream. Example: with left at
    // 1900 the 204-byte test checks nine packets, at offsets 0 to 1632.
    if (b[0] == 0x47) {
        bool ts = true;
        for (uint32_t k = 0; (k + 1) * 188 <= kScanTail && ts; ++k)
            ts = b[188 * k] == 0x47;
        if (ts) {
            *found = {TS_File, Unknown_Video};
            return true;
        }
        const uint32_t span = left < 2040 ? left : 2040;
        ts = true;
        for (uint32_t k = 0; (k + 1) * 204 <= span && ts; ++k)
            ts = b[204 * k] == 0x47;
        if (ts) {
            *found = {TS204_File, Unknown_Video};
            return true;
        }
    }
    // A pack start code: bit 0x20 and then bit 0x40 of the next byte pick MPEG-1 or MPEG-2. With
    // neither bit set, the scan moves on.
    if (b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA) {
        if (b[4] & 0x20) {
            *found = {PSMPEG1_File, Unknown_Video};
            return true;
        }
        if (b[4] & 0x40) {
            *found = {PSMPEG2_File, Unknown_Video};
            return true;
        }
    }
    return false;
}

// Opens a DV reader over the source and decodes the first frame. The low five bits of its
// stream-type byte name the two DVCPRO HD kinds; otherwise a frame of either DV50 size means
// DVCPRO50, and any other size DVCPRO 25. Any failure leaves Unknown_Video.
int32_t Detector::DVVideoType() const
{
    int32_t video = Unknown_Video;
    if (!SeekTo(0))
        return video;
    CDVVideoDataReader reader{std::string()};
    if (reader.SetSourceAndOpen(_pSource) == 0) {
        uint8_t* frame = nullptr;
        uint32_t size = 0;
        if (reader.GetNextData(&frame, 0, &size, nullptr) == CDataReader::kDataOk && frame &&
            size > dvcpro::kStreamTypeByte) {
            const uint8_t code = frame[dvcpro::kStreamTypeByte] & 0x1F;
            if (code == dvcpro::kStreamType1080)
                video = DVCPro100_Video;
            else if (code == dvcpro::kStreamType720)
                video = DVCPro720P_Video;
            else
                video =
                    size == dvcpro::FrameSize(dvcpro::kDv50, true) || size == dvcpro::FrameSize(dvcpro::kDv50, false)
                        ? DVCPro50_Video
                        : DVCPro25_Video;
        }
    }
    reader.DetachSourceReader();
    return video;
}

// WAVE and AVI are told apart by the form type, and any other RIFF form falls back to the start
// checks. In the AVI layout the hdrl list sits at p + 12 with its type at p + 20, and the avih
// chunk at p + 24 with its header at p + 32.
Found Detector::DetectRiff(uint32_t p) const
{
    const uint8_t* b = _pWork.get();
    const uint32_t end = _nBytes;
    if (Is(b + p + 8, "WAVE"))
        return {WAVE_File, Unknown_Video};
    if (!Is(b + p + 8, "AVI "))
        return DetectAtStart();

    Found found{AVIUnknown_File, Unknown_Video};
    // The hdrl list and, inside it, the main AVI header.
    if (end - p < 32 || !Is(b + p + 12, "LIST") || !Is(b + p + 20, "hdrl"))
        return found;
    // The list size counts from its type at p + 20, and the end is capped at the buffer. Example:
    // p 0 and size 4096 give hdrlEnd 4116.
    const uint64_t hdrlEnd = std::min<uint64_t>(uint64_t{p} + 20 + ReadLittleEndian32(b + p + 16), end);
    if (hdrlEnd < uint64_t{p} + 32)
        return found;
    const uint8_t* mainHeader = nullptr;
    uint64_t at = uint64_t{p} + 24;
    if (Is(b + p + 24, "avih")) {
        const uint32_t size = ReadLittleEndian32(b + p + 28);
        // The main header is used only when it holds at least 32 bytes and fits inside hdrl; the
        // walk continues past it either way.
        if (size >= 32 && size <= hdrlEnd - (p + 32))
            mainHeader = b + p + 32;
        at = uint64_t{p} + 32 + std::min<uint64_t>(size, hdrlEnd - (p + 32));
    }
    // Stream lists: the first video stream's handler decides.
    while (at + 36 <= hdrlEnd) {
        if (!Is(b + at, "LIST")) {
            ++at;
            continue;
        }
        const uint8_t* list = b + at + 8;  // the list type
        // list + 4 is the strh chunk, list + 12 its stream type and list + 16 its handler. The
        // first video stream decides, and an unknown handler returns AVIUnknown_File without
        // looking further.
        if (Is(list, "strl") && (Is(list + 12, "vids") || Is(list + 12, "iavs"))) {
            const uint8_t* handler = list + 16;
            if (Is(handler, "dvsd") || Is(handler, "DVSD") || Is(handler, "CDVC"))
                return {AVIDV_File, DV25_Video};
            if (Is(handler, "dv25") || Is(handler, "DV25"))
                return {AVIDV_File, DVCPro25_Video};
            if (Is(handler, "dv50") || Is(handler, "DV50"))
                return {AVIDV_File, DVCPro50_Video};
            if (Is(handler, "M701"))
                return {AVIMatroxHD_File, MPEGFrame_Video};
            if (Is(handler, "MMES")) {
                found = {AVIIMX_File, IMX50_Video};
                // The stream header's rate and largest chunk: the frame size tells the bit rate.
                VideoType byFrame = Unknown_Video;
                // Requires the strh fields through list + 52 to lie inside hdrl: the scale at list
                // + 32, the rate at list + 36 and the suggested buffer size at list + 48.
                if (at + 8 + 52 <= hdrlEnd && Is(list + 4, "strh")) {
                    const uint32_t scale = ReadLittleEndian32(list + 32);
                    const uint32_t rate = ReadLittleEndian32(list + 36);
                    const uint32_t largest = ReadLittleEndian32(list + 48);
                    // rate / scale is frames per second; for example, rate 25 and scale 1 give
                    // 25.0. A zero scale skips the frame test.
                    if (scale != 0)
                        byFrame = ImxVideoTypeOfFrame(largest, static_cast<double>(rate) / scale);
                }
                if (byFrame != Unknown_Video) {
                    found.nVideo = byFrame;
                } else if (mainHeader) {
                    // Falls back on the main header's dwMaxBytesPerSec at offset 4 and
                    // dwSuggestedBufferSize at offset 28. When neither matches, IMX50_Video stays.
                    const uint32_t maxBytes = ReadLittleEndian32(mainHeader + 4);
                    const uint32_t suggested = ReadLittleEndian32(mainHeader + 28);
                    // The header's byte rate (the rate's bits / 8) or its frame size.
                    if (maxBytes == 30000000 / 8 || suggested == imx::FrameSize(30000000, true) ||
                        suggested == imx::FrameSize(30000000, false))
                        found.nVideo = IMX30_Video;
                    else if (maxBytes == 40000000 / 8 || suggested == imx::FrameSize(40000000, true) ||
                             suggested <= imx::RoundedFrameSize(40000000, false))
                        found.nVideo = IMX40_Video;
                }
            }
            return found;
        }
        // Other chunks are skipped by their size, capped at hdrlEnd.
        const uint64_t size = ReadLittleEndian32(b + at + 4);
        at += 8 + std::min<uint64_t>(size, hdrlEnd - at);
    }
    return found;
}

// The 16-byte header-partition key is followed by a BER length (0x83 gives 1 + 3 = 4 bytes) and 80
// bytes of fixed partition fields through the operational pattern. Then comes the
// essence-container batch: a 32-bit count, a 32-bit item length, and 16-byte labels from batch +
// 8.
Found Detector::DetectMxf(uint32_t p) const
{
    const uint8_t* b = _pWork.get();
    const uint64_t left = _nBytes - p;
    const uint64_t lengthSize = (b[p + 16] & 0x80) ? 1 + (b[p + 16] & 0x7F) : 1;
    if (left < 16 + lengthSize + 80 + 16)
        return DetectAtStart();
    const uint64_t batch = p + 16 + lengthSize + 80;
    const uint32_t count = ReadBigEndian32(b + batch);
    Found found;
    const EssenceKey* key = nullptr;
    // The first label in the batch that any row matches decides; labels past the buffer end are
    // not read.
    for (uint64_t i = 0, label = batch + 8; i < count && label + 16 <= _nBytes && !key; ++i, label += 16)
        if ((key = FindEssenceKey(b + label)) != nullptr) {
            found = {key->nFile, key->nVideo};
            // A generic MPEG-ES label whose byte 14 lies between 0x40 and 0x4F is taken as an
            // audio elementary stream.
            if (found.nFile == MXFMPEGES_File && b[label + 14] >= 0x40 && b[label + 14] <= 0x4F)
                found.nFile = MXFMPEGAudioES_File;
        }
    if (!key)
        return DetectAtStart();
    // Two results are refined here. A P2 picture file whose primer names the atom label becomes
    // OP-Atom, and the maker's clip label is classified from its clip information.
    if (found.nFile == P2Video_File && HasAtomPrimerLabel(p))
        found.nFile = OPAtom_File;
    else if (found.nFile == MJPEG_File)
        found = DetectParvexClip();
    return found;
}

// A P2 picture file that is really an OP-Atom file names the atom label in its primer pack.
bool Detector::HasAtomPrimerLabel(uint32_t p) const
{
    const uint8_t* b = _pWork.get();
    // Looks for the primer pack key in the 200 bytes after p, and the first one found decides. Its
    // length must be in long BER form with 1 to 8 bytes, so 0x83 00 01 00 gives 256. The value,
    // capped at the buffer end, is searched byte by byte for the atom label.
    for (uint64_t at = uint64_t{p} + 1; at <= uint64_t{p} + 200 && at + 17 <= _nBytes; ++at) {
        if (std::memcmp(b + at, mxf::kPrimerPack, sizeof mxf::kPrimerPack) != 0)
            continue;
        const uint8_t ber = b[at + 16];
        if (!(ber & 0x80))
            return false;
        const uint32_t lengthBytes = ber & 0x7F;
        if (lengthBytes == 0 || lengthBytes > 8 || lengthBytes > _nBytes - (at + 17))
            return false;
        uint64_t length = 0;
        for (uint32_t i = 0; i < lengthBytes; ++i)
            length = length << 8 | b[at + 17 + i];
        const uint64_t value = at + 17 + lengthBytes;
        const uint64_t valueEnd = value + std::min<uint64_t>(length, _nBytes - value);
        for (uint64_t v = value; v + 16 <= valueEnd; ++v)
            if (std::memcmp(b + v, mxf::kPrimerAtomLabel, sizeof mxf::kPrimerAtomLabel) == 0)
                return true;
        return false;
    }
    return false;
}

// The maker's own clip file: the codec its clip information names, or failing that its first block.
Found Detector::DetectParvexClip() const
{
    // Opens the file again by path with the clip file reader. Any failure to open or to read the
    // clip information keeps MJPEG_File with Mjpeg_Video.
    const Found fallback{MJPEG_File, Mjpeg_Video};
    const std::string path = Path();
    if (path.empty())
        return fallback;
    CMXF_Parvex_FileReader reader{std::string()};
    // Only the clip information is wanted: the header is read as far as it goes, not a whole first block's worth.
    reader.SetMinMaxRd(0x10000, CMXF_Parvex_FileReader::kWorkBufferSize);
    CMXF_Parvex_ClipInfo info;
    if (reader.Open(path) != 0)
        return fallback;
    const bool read = reader.GetHeaderData(&info, 0) == 0;
    reader.Close();
    if (!read)
        return fallback;
    FileType file = Unknown_File;
    VideoType video = Unknown_Video;
    // A codec named in the clip information decides the types; otherwise the first block's table
    // does.
    if (ClipCodecToTypes(static_cast<int32_t>(info._nVideoCodec), info._nVideoFormat, &file, &video))
        return {file, video};
    return ClassifyFirstBlock(info);
}

Found Detector::ClassifyFirstBlock(const CMXF_Parvex_ClipInfo& info) const
{
    // The clip information numbers BAVD blocks 2 (2 MB) and 3 (8 MB); the block-data classes call both kind 2.
    const uint32_t kind = info._nBlockType == 1 ? 1 : info._nBlockType <= 3 ? 2 : 0;
    std::unique_ptr<CBlockData> block = CreateBlockData(kind, info._nBlockSize);
    if (!block)
        return {};
    // A 2k table ends the first block; a BAVD block starts with its header.
    uint64_t tablePos = kFirstBlockPos;
    // A kind-1 block keeps its 2k table inside the first block when blocks are 2 MB, and at the
    // fallback position otherwise. Other kinds read their header at the start of the first block.
    if (kind == 1)
        tablePos = info._nBlockSize == kBlockSize2MB ? kTable2kInFirstBlock : kTable2kFallback;
    platform::PageBuffer table = platform::MakePageBuffer(block->GetTableSize());
    // The table is read at the size the block object asks for; a short read or a rejected table
    // gives Unknown_File.
    if (!table || !ReadAt(tablePos, table.get(), block->GetTableSize()) || block->SetTable(table.get()) != 0)
        return {};
    // The video format named by the block's table picks the types, and a format not listed gives
    // Unknown_File.
    switch (block->GetVideoFormat()) {
        case 1:
            return {MJPEG_File, block->IsProgressive() ? MjpegFrame_Video : Mjpeg_Video};
        case 2:
            return {MJPEG_File, Mjpeg4_Video};
        case 3:
            return {KorvoMPEGfield_File, MPEGField_Video};
        case 4: {
            // The first picture's sequence header names the bit rate, and with it the file type too, so it is
            // read whether the video type was asked for or not.
            Found found{KorvoIMX_File, Unknown_Video};
            // Without a BAVD block, the first picture is read one block size from the file start.
            // With one, it is read past the first block's header area at the first element's data
            // offset, and a missing element record keeps Unknown_Video.
            uint64_t picturePos = info._nBlockSize;
            if (auto* bavd = dynamic_cast<CBavdBlockData*>(block.get())) {
                const BavdElemRecord* record = bavd->GetBavd().GetElemRecord(0);
                if (!record)
                    return found;
                picturePos = kFirstBlockPos + uint64_t{bavd->GetBavd().GetHeaderAreaSize()} + record->_nDataOffset;
            }
            uint8_t picture[kPicturePeek];
            if (!ReadAt(picturePos, picture, sizeof picture))
                return found;
            // Bytes 8 and 9 as a little-endian value, plus the top two bits of byte 10 in bits 22
            // and 23. Example: 0x7A, 0x12, 0x00 give 0x127A, which means IMX50_Video; any other
            // value is read as MPEG HD.
            switch (picture[8] + picture[9] * 256u + (picture[10] & 0xC0u) * 65536u) {
                case 0x127A:
                    found.nVideo = IMX50_Video;
                    break;
                case 0x3E49:
                    found.nVideo = IMX30_Video;
                    break;
                case 0xA861:
                    found.nVideo = IMX40_Video;
                    break;
                default:
                    found = {KorvoMPEGHD_File, MPEGFrame_Video};
                    break;
            }
            return found;
        }
        case 5:
            return {KorvoHydrel_File, Hydrel_Video};
        case 7:
            return {KorvoDVCPRO_File, DVCPro720P_Video};
        case 8:
            return {KorvoDVCPRO_File, DVCPro100_Video};
        case 9:
            return {KorvoDVCPRO_File, DVCPro50_Video};
        default:
            return {};
    }
}

// Tests only the first bytes of the buffer, for MPEG start codes and then audio frames. It is also
// the fallback when RIFF or MXF detection finds nothing.
Found Detector::DetectAtStart() const
{
    const uint8_t* b = _pWork.get();
    if (b[0] == 0 && b[1] == 0 && b[2] == 1) {
        const uint8_t code = b[3];
        if (code == 0xBA)
            return {(b[4] & 0x20) ? PSMPEG1_File : (b[4] & 0x40) ? PSMPEG2_File : Unknown_File, Unknown_Video};
        if (code >= 0xE0 && code <= 0xEF)
            return {PESVideo_File, Unknown_Video};
        if (code >= 0xC0 && code <= 0xDF)
            return {PESAudio_File, Unknown_Video};
        uint32_t next = 0;
        // A sequence header (0xB3) or a GOP header (0xB8) counts as a video elementary stream only
        // when another start code follows it.
        if (code == 0xB3) {
            // The sequence header grows by 64 bytes for each quantiser matrix it loads.
            const bool intra = b[11] & 0x02;
            // When an intra matrix is loaded, the non-intra load flag sits after it. Example: with
            // both flags set, next = 12 + 64 + 64 = 140.
            const bool nonIntra = intra ? (b[75] & 0x01) : (b[11] & 0x01);
            next = 12 + (intra ? 64 : 0) + (nonIntra ? 64 : 0);
        } else if (code == 0xB8) {
            next = 8;
        } else {
            return {};
        }
        const bool startCode = b[next] == 0 && b[next + 1] == 0 && b[next + 2] == 1;
        return {startCode ? ESVideo_File : Unknown_File, Unknown_Video};
    }
    if (IsMpegAudio())
        return {ESAudio_File, Unknown_Video};
    if (IsAc3())
        return {ESAC3_File, Unknown_Video};
    return {};
}

// Accepts only MPEG-1 Layer II or III headers: sync and version bits set, a layer field of 2 or 1,
// a sample-rate index below 3 and a bit-rate index below 15. It then follows five frames of the
// computed length.
bool Detector::IsMpegAudio() const
{
    static constexpr uint32_t kLayer2[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    static constexpr uint32_t kLayer3[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr uint32_t kRates[3] = {44100, 48000, 32000};
    const uint8_t* b = _pWork.get();
    if (b[0] != 0xFF || (b[1] & 0xF8) != 0xF8 || (b[2] & 0xF0) == 0xF0)
        return false;
    const uint32_t layer = (b[1] >> 1) & 3;
    const uint32_t rateIndex = (b[2] >> 2) & 3;
    if ((layer != 2 && layer != 1) || rateIndex >= 3)
        return false;
    const uint32_t kbits = (layer == 2 ? kLayer2 : kLayer3)[b[2] >> 4];
    // A free-format frame (no bit rate) has no length to check.
    const uint64_t length = uint64_t{144} * kbits * 1000 / kRates[rateIndex];
    if (length == 0 || _nBytes <= 5 * length + 5)
        return false;
    uint64_t at = 0;
    for (int i = 0; i < 5; ++i) {
        // The padding bit adds one byte only at 44.1 kHz. Each following header must repeat the
        // first two bytes and the top six bits of the third.
        at += length + ((rateIndex == 0 && (b[at + 2] & 0x02)) ? 1 : 0);
        if (at + 3 > _nBytes || b[at] != b[0] || b[at + 1] != b[1] || (b[at + 2] & 0xFC) != (b[2] & 0xFC))
            return false;
    }
    return true;
}

// The bytes of an AC-3 frame from its fscod and frmsizecod byte; 0 for a code beyond the table.
uint64_t Ac3FrameLength(uint8_t code)
{
    static constexpr uint32_t kBitRates[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                               192, 224, 256, 320, 384, 448, 512, 576, 640};
    // fscod is the top two bits and frmsizecod the low six, with 38 codes covering the 19 rates in
    // pairs. Example: 0x1C is 384 kbit/s at 48 kHz, giving 192 * 384 / 48 = 1536 bytes; 0x5C at
    // 44.1 kHz gives 2 * 835 = 1670 bytes.
    const uint32_t fscod = code >> 6;
    const uint32_t frmsizecod = code & 0x3F;
    if (frmsizecod >= 38)
        return 0;
    const uint64_t kbits = kBitRates[frmsizecod / 2];
    if (fscod == 1)
        return 2 * (kbits * 1536000 / 705600 + (frmsizecod & 1));  // 16-bit words at 44.1 kHz
    return 192 * kbits / (fscod == 2 ? 32 : 48);
}

bool Detector::IsAc3() const
{
    // Requires the AC-3 sync word and room for five frames of the first frame's length. It then
    // steps from frame to frame by each frame's own length, and requires that bsid, the top five
    // bits of byte 5, is at most 8.
    const uint8_t* b = _pWork.get();
    if (b[0] != 0x0B || b[1] != 0x77)
        return false;
    const uint64_t length = Ac3FrameLength(b[4]);
    if (length == 0 || _nBytes <= 5 * length + 5)
        return false;
    // At 44.1 kHz the frames alternate between two lengths (the low bit of frmsizecod), so each frame's own
    // length leads to the next and that bit is not compared.
    const uint8_t same = (b[4] >> 6) == 1 ? 0xFE : 0xFF;
    uint64_t at = 0;
    for (int k = 0; k < 5; ++k) {
        at += Ac3FrameLength(b[at + 4]);
        if (at + 6 > _nBytes)
            return false;
        const uint8_t* frame = b + at;
        if (frame[0] != 0x0B || frame[1] != 0x77 || (frame[4] & same) != (b[4] & same) || (frame[5] & 0xF8) > 0x40)
            return false;
    }
    return true;
}

bool IsServerClipName(const char* name)
{
    // Requires six digits and then a letter A to H; nothing after the seventh character is
    // checked. A shorter name fails at its terminator.
    for (int i = 0; i < 6; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return name[6] >= 'A' && name[6] <= 'H';
}

}  // namespace

FileType DetectFileType(CSourceReader* source, int32_t* videoType, const std::string& logName)
{
    // Set first so that every return leaves a defined video type. A null videoType also tells the
    // Detector not to decode DV frames.
    if (videoType)
        *videoType = Unknown_Video;
    if (!source)
        return Unknown_File;
    Detector detector(source, videoType != nullptr, logName);
    const Found found = detector.Run();
    if (videoType)
        *videoType = found.nVideo;
    return found.nFile;
}

FileType GetFileTypeFromSource(const char* source, int32_t* videoType, const std::string& logName)
{
    if (!source) {
        if (videoType)
            *videoType = Unknown_Video;
        return Unknown_File;
    }
    // A link name is answered from its prefix alone, without opening anything.
    if (StartsWithNoCase(source, "Rix:\\\\")) {
        if (videoType)
            *videoType = Mjpeg_Video;
        return Rix_Link;
    }
    if (StartsWithNoCase(source, "ftp://")) {
        // The // of the prefix guarantees a last slash, so last is never null. A name that is not
        // a server clip goes on to the source reader.
        const char* last = std::strrchr(source, '/');
        if (IsServerClipName(last + 1))
            return Rix_Ftp;
    }
    std::unique_ptr<CSourceReader> reader = CreateSourceReader(source, 0, 0, logName);
    if (!reader) {
        if (videoType)
            *videoType = Unknown_Video;
        return Unknown_File;
    }
    // The reader is destroyed on return, after detection has sought it back to the start.
    return DetectFileType(reader.get(), videoType, logName);
}
