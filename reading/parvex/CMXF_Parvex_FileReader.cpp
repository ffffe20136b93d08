/*
 * Reads an MXF clip's header partition, primer pack and vendor metadata set into a
 * CMXF_Parvex_ClipInfo, and optionally its footer partition, whose metadata set carries a block
 * index and thumbnail positions. All parsing works on one work buffer, _pWork, which holds
 * _dwBytesInBuffer bytes read from file position _qwBufferFilePos; the offsets passed between
 * methods are offsets into that buffer. Read_Header fills it from the start of the file,
 * Analyse_Footer fills it from the footer offset, and EnsureInBuffer moves the window while footer
 * items are walked. GetHeaderData is the main entry and keeps a fixed order: partition pack,
 * optional fill, primer pack, metadata set, then the footer. LoadIndex is handed to the clip info
 * so that it can later load its index through a reader of its own.
 */
#include "reading/parvex/CMXF_Parvex_FileReader.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>

#include "common/ByteOrder.h"
#include "common/CLogManager.h"
#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "parvex/MXFId.h"
#include "parvex/ParvexLayout.h"
#include "serverblock/ServerBlock.h"

using namespace parvex;

namespace
{

// One 64 KB piece; GetHeaderData multiplies piece counts by it and clamps the product between one
// piece and the work buffer.
constexpr uint32_t kPiece = 0x10000;
// A footer read that delivers fewer bytes than this counts as no footer: Analyse_Footer returns
// success with nothing found.
constexpr uint32_t kMinFooterRead = 672;
constexpr const char kItemIndent[] = "                         ";  // per-item lines begin with 25 blanks
// Placeholder clip id set before a header set is walked; it stays in place when the set has no
// clip UmID item.
constexpr const char kNoUmId[] = "no UmID found in file";

// Status 1 is open and 2 is closed; any other value is formatted into the caller's buffer, so the
// returned pointer lives only as long as that buffer.
const char* PartitionType(uint8_t status, char (&text)[32])
{
    if (status == 1)
        return "open";
    if (status == 2)
        return "closed";
    std::snprintf(text, sizeof text, "unknown type 0x%X", status);
    return text;
}

}  // namespace

// What one pass over a metadata set carries from item to item.
struct CMXF_Parvex_FileReader::ParseState {
    // The clip info that items are written into.
    CMXF_Parvex_ClipInfo* pInfo;
    // The clip that clip items write to; a later clip UmID item moves it to a newly added clip.
    CMXF_Parvex_ClipDescriptor* pCurrent;
    // Counts clip UmID items; while it is 0 or 1 the items belong to the first clip and are
    // mirrored into the info.
    uint32_t nClipCounter = 0;
    // Running block number, carried across every big block of the footer index.
    uint32_t nBlockNumber = 0;
    // Only the first big block sets the file's field in; each big block overwrites the field out,
    // so the last one wins.
    bool bFirstBigBlock = true;
};

CMXF_Parvex_FileReader::CMXF_Parvex_FileReader(std::string logName) : CFileReader(std::move(logName))
{
    _szLogTag = "CMXF_Parvex_FileReader";
    // The single buffer that every parse step reads from.
    _pWork = platform::MakePageBuffer(kWorkBufferSize);
    SetMinMaxRd(kBlockSize2MB, kBlockSize8MB);
    theLogManager.LogTo(_szLogName, "CMXF_Parvex_FileReader: log_all_metadata=%d", _bLogAllMetadata ? 1 : 0);
}

CMXF_Parvex_FileReader::~CMXF_Parvex_FileReader() = default;

uint32_t CMXF_Parvex_FileReader::Open(const std::string& path)
{
    // Resets the buffer window so that nothing from a previous file counts as loaded;
    // EnsureInBuffer and the key tests rely on these fields.
    _dwBytesInBuffer = 0;
    _qwBufferFilePos = 0;
    _qwFooterOffset = 0;
    return CFileReader::Open(path);
}

uint64_t CMXF_Parvex_FileReader::GetFileSize()
{
    // Gives 0 when no file is open or its size is unknown; callers treat 0 as unknown.
    return _file.IsOpen() ? _file.Size().value_or(0) : 0;
}

uint64_t CMXF_Parvex_FileReader::SwapToInt64(uint32_t high, uint32_t low)
{
    // Each half holds four file bytes as they were read, so reading its memory big-endian restores
    // the number; the high half is shifted up by 32 bits.
    return uint64_t{ReadBigEndian32(&high)} << 32 | ReadBigEndian32(&low);
}

// ---- Buffer access ----

bool CMXF_Parvex_FileReader::KeyAt(uint32_t offset, const uint8_t* key, uint32_t checked) const
{
    // At least 16 bytes must lie in the buffer at the offset even when fewer are compared. Testing
    // offset against the byte count first keeps the subtraction from wrapping.
    return offset <= _dwBytesInBuffer && _dwBytesInBuffer - offset >= 16 &&
           std::memcmp(_pWork.get() + offset, key, checked) == 0;
}

bool CMXF_Parvex_FileReader::IsHeaderPartitionKey(uint32_t offset) const
{
    return KeyAt(offset, kHeaderPartitionKey, kPartitionKeyChecked);
}
bool CMXF_Parvex_FileReader::IsFooterPartitionKey(uint32_t offset) const
{
    return KeyAt(offset, kFooterPartitionKey, kPartitionKeyChecked);
}
bool CMXF_Parvex_FileReader::IsFillKey(uint32_t offset) const
{
    return KeyAt(offset, kFillKey, kFillKeyChecked);
}
bool CMXF_Parvex_FileReader::IsPrimerPackKey(uint32_t offset) const
{
    return KeyAt(offset, kPrimerPackKey, kPrimerPackKeyChecked);
}
bool CMXF_Parvex_FileReader::IsKorvoMetaDataKey(uint32_t offset) const
{
    return KeyAt(offset, kKorvoMetaDataKey, kKorvoMetaDataKeyChecked);
}

// Short form: one byte below 0x80 is the length itself. Long form: 0x8n is followed by n length
// bytes. For example, 83 00 01 20 at offset 16 gives length 0x120 and a value offset of 20. A
// value offset of 0 means failure, and callers test for it because a value can never begin at
// offset 0.
uint32_t CMXF_Parvex_FileReader::ReadBerLength(uint32_t offset, uint32_t* valueOffset) const
{
    *valueOffset = 0;
    // The length byte must lie inside the buffer; this also keeps the subtraction below from
    // wrapping.
    if (offset >= _dwBytesInBuffer)
        return 0;
    const uint8_t* p = _pWork.get() + offset;
    if (p[0] < 0x80) {
        *valueOffset = offset + 1;
        return p[0];
    }
    const uint32_t n = p[0] - 0x80u;
    // 0x80 and more than four length bytes are never written; such a length has no value.
    if (n < 1 || n > 4 || _dwBytesInBuffer - offset - 1 < n)
        return 0;
    uint32_t length = 0;
    for (uint32_t i = 1; i <= n; ++i)
        length = length << 8 | p[i];
    *valueOffset = offset + 1 + n;
    return length;
}

// Walks the KLV units from the start of the buffer and tells whether the last one runs past the
// end of what was read. For example, with 100 bytes, a unit at 0 with length byte 0x50 has its
// value at 17 and ends at 97; the 3 bytes left cannot hold a key, so the answer is true. Units
// that end exactly at the buffer's end give false.
bool CMXF_Parvex_FileReader::UnitsCutByBufferEnd() const
{
    constexpr uint32_t kKeyBytes = 16;
    for (uint32_t at = 0; at < _dwBytesInBuffer;) {
        if (_dwBytesInBuffer - at <= kKeyBytes)
            return true;
        const uint8_t first = _pWork.get()[at + kKeyBytes];
        // For the short form no length bytes follow the first one, so only that byte must be
        // present.
        const uint32_t lengthBytes = first < 0x80 ? 0 : first - 0x80u;
        if (_dwBytesInBuffer - at - kKeyBytes - 1 < lengthBytes)
            return true;
        uint32_t value = 0;
        const uint32_t length = ReadBerLength(at + kKeyBytes, &value);
        // A length no writer writes is damage, not a cut; so is one past the room a whole footer ever takes.
        if (value == 0)
            return false;
        // A value running past the bytes read counts as cut only if it would still fit in the work
        // buffer from its value offset.
        if (length > _dwBytesInBuffer - value)
            return length <= kWorkBufferSize - value;
        at = value + length;
    }
    return false;
}

std::string CMXF_Parvex_FileReader::ReadString(uint32_t offset, uint32_t length) const
{
    // An offset past the bytes read yields an empty string.
    if (offset > _dwBytesInBuffer)
        return {};
    // The bytes are copied as they lie, NULs included, up to the end of the buffer. Only trailing
    // blanks are trimmed, so an all-blank value becomes empty.
    length = std::min(length, _dwBytesInBuffer - offset);
    std::string text(reinterpret_cast<const char*>(_pWork.get() + offset), length);
    const size_t end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// A fixed-width number is read from the first bytes of its value whatever the item's length says, but never
// from beyond the bytes read.
bool CMXF_Parvex_FileReader::Number(uint32_t offset, uint32_t width, uint32_t* value) const
{
    // Checked this way so that offset plus width cannot wrap. A width of 4 or 2 reads big-endian;
    // any other width reads one byte.
    if (offset > _dwBytesInBuffer || _dwBytesInBuffer - offset < width)
        return false;
    const uint8_t* p = _pWork.get() + offset;
    *value = width == 4 ? ReadBigEndian32(p) : width == 2 ? ReadBigEndian16(p) : p[0];
    return true;
}

// Succeeds if the range [filePos, filePos + n) already lies in the loaded window. Otherwise, when
// refilling is allowed, it reloads the whole work buffer starting at filePos. Any buffer offset
// computed before the call is then stale, so callers recompute offsets from file positions.
bool CMXF_Parvex_FileReader::EnsureInBuffer(uint64_t filePos, uint32_t n, bool canRefill)
{
    // The comparisons are ordered so that none of the unsigned subtractions can wrap.
    if (filePos >= _qwBufferFilePos && filePos - _qwBufferFilePos <= _dwBytesInBuffer &&
        _dwBytesInBuffer - (filePos - _qwBufferFilePos) >= n)
        return true;
    // A range larger than the work buffer can never be held, so no read is tried.
    if (!canRefill || n > kWorkBufferSize)
        return false;
    uint32_t delivered = 0;
    theLogManager.LogTo(_szLogName, "HeaderMetaData_Korvo_MetaData: reading footer at filepos 0x%" PRIX64, filePos);
    const bool read = Seek(filePos) == 0 && ReadData(_pWork.get(), kWorkBufferSize, &delivered) == 0;
    // The window moves to filePos even when the read fails; the buffer then counts as empty there.
    _qwBufferFilePos = filePos;
    _dwBytesInBuffer = read ? delivered : 0;
    return _dwBytesInBuffer >= n;
}

// ---- Reading ----

uint32_t CMXF_Parvex_FileReader::Read_Header(uint32_t n)
{
    // Reads n bytes from the file start into the buffer, which then begins at file position 0. It
    // returns ReadData's code on failure and 1 on a short read; only after a full read does it
    // restore the earlier read position.
    n = std::min(n, kWorkBufferSize);
    const uint64_t previous = GetReadPosition();
    Seek(0);
    theLogManager.LogTo(_szLogName, "Read_Header: before ReadData(...,0x%X,...) header", n);
    DiscardBuffer();
    uint32_t delivered = 0;
    const uint32_t result = ReadData(_pWork.get(), n, &delivered);
    _dwBytesInBuffer = delivered;
    _qwBufferFilePos = 0;
    theLogManager.LogTo(_szLogName, "Read_Header: after  ReadData(...,0x%X,...) header (0x%X bytes read)", n,
                        delivered);
    if (result != 0)
        return result;
    if (delivered < n) {
        theLogManager.LogTo(
            _szLogName, "CMXF_Parvex_FileReader::Read_Header: read 0x%X bytes return 0x%X bytes read ?!", n, delivered);
        return 1;
    }
    Seek(previous);
    return 0;
}

// Checks that the unit at the offset ends inside the header area. If the buffer holds less than
// the header area, the whole area is read once, then the unit must end within the bytes read. On
// success, next is the offset just past the unit.
bool CMXF_Parvex_FileReader::KlvInHeader(uint32_t offset, uint32_t* next)
{
    uint32_t value = 0;
    const uint32_t length = ReadBerLength(offset + 16, &value);
    // The min keeps the subtraction from wrapping when the value starts beyond the area; such a
    // value then allows no length above 0.
    if (value == 0 || length > kHeaderAreaSize - std::min(value, kHeaderAreaSize)) {
        theLogManager.LogTo(_szLogName,
                            "CMXF_Parvex_FileReader: KLV at offset 0x%X (length 0x%X) ends beyond the "
                            "header area ---> damaged file",
                            offset, length);
        return false;
    }
    *next = value + length;
    // The reread happens only while the buffer is shorter than the header area; after a full
    // reread this no longer holds.
    if (*next > _dwBytesInBuffer && _dwBytesInBuffer < kHeaderAreaSize) {
        theLogManager.LogTo(_szLogName,
                            "HeaderMetaData_Korvo_MetaData: NOT enough data read ---> reading all header "
                            "= 0x%X bytes",
                            kHeaderAreaSize);
        if (Read_Header(kHeaderAreaSize) != 0)
            return false;
    }
    return *next <= _dwBytesInBuffer;
}

// Fill carries no data: it is bounds-checked so that next can skip it, and then only logged.
bool CMXF_Parvex_FileReader::Analyse_Fill(uint32_t offset, uint32_t* next)
{
    if (!KlvInHeader(offset, next))
        return false;
    uint32_t value = 0;
    const uint32_t length = ReadBerLength(offset + 16, &value);
    theLogManager.LogTo(_szLogName,
                        "KLV stuffing found at offset 0x%X : length 0x%X (%u) bytes starting at offset 0x%X", offset,
                        length, length, value);
    return true;
}

// KlvInHeader always runs so that next is set; the entries are decoded only for the all-metadata
// log. The value holds a 4-byte count, a 4-byte entry length, then entries made of a 2-byte tag
// and a 16-byte UL.
bool CMXF_Parvex_FileReader::Analyse_PrimerPack(uint32_t offset, uint32_t* next)
{
    if (!KlvInHeader(offset, next))
        return false;
    if (!_bLogAllMetadata)
        return true;
    uint32_t value = 0;
    const uint32_t length = ReadBerLength(offset + 16, &value);
    theLogManager.LogTo(_szLogName,
                        "HeaderMetaData_PrimerPack found at offset 0x%X : length 0x%X (%u) bytes starting "
                        "at offset 0x%X",
                        offset, length, length, value);
    if (length < 8)
        return true;
    const uint32_t count = ReadBigEndian32(_pWork.get() + value);
    const uint32_t itemLength = ReadBigEndian32(_pWork.get() + value + 4);
    // Counted in 64 bits so that count times entry length cannot wrap. For example, 30 entries of
    // 18 bytes give 8 + 540 = 548 bytes.
    const uint64_t total = uint64_t{count} * itemLength + 8;
    theLogManager.LogTo(_szLogName, "PrimerPack: %u items of %u bytes ---> 4 + 4 + %" PRIu64 " = %" PRIu64 " bytes",
                        count, itemLength, total - 8, total);
    // Entries are dumped only when all of them fit the value and each can hold a tag and a UL.
    if (total > length || count == 0 || itemLength < 18)
        return true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = _pWork.get() + value + 8 + uint64_t{i} * itemLength;
        char ul[16 * 3 + 1] = {};
        for (int b = 0; b < 16; ++b)
            std::snprintf(ul + 2 * b, 3, "%02X", entry[2 + b]);
        theLogManager.LogTo(_szLogName, "PrimerPack: item %3u : tag= %02X %02X    UL=%s", i, entry[0], entry[1], ul);
    }
    return true;
}

// Shared by the header and footer partitions. It checks that the pack fits the bytes read, sets
// next past it, and logs the status held in key byte 14. When the value is long enough, it stores
// the footer partition offset from value byte 24 in both the reader and the info. The pack value
// holds, in order: versions (2+2), KAG (4), this, previous and footer partition (8 each), byte
// counts (8+8), index SID (4), body offset (8) and body SID (4).
bool CMXF_Parvex_FileReader::AnalysePartition(uint32_t offset, uint32_t* next, CMXF_Parvex_ClipInfo* info, bool footer)
{
    const char* where = footer ? "Analyse_FooterPartition" : "Analyse_HeaderPartition";
    uint32_t value = 0;
    const uint32_t length = ReadBerLength(offset + 16, &value);
    // ReadBerLength never returns a value offset past the bytes read, so this subtraction cannot
    // wrap.
    if (value == 0 || length > _dwBytesInBuffer - value) {
        theLogManager.LogTo(_szLogName,
                            "CMXF_Parvex_FileReader::%s: partition pack of 0x%X bytes does not fit the "
                            "0x%X bytes read ---> damaged file",
                            where, length, _dwBytesInBuffer);
        return false;
    }
    *next = value + length;
    char type[32];
    const char* status = PartitionType(_pWork[offset + 14], type);
    if (footer)
        theLogManager.LogTo(_szLogName,
                            "CMXF_Parvex_FileReader::Analyse_FooterPartition: valid MXF footer found at "
                            "offset 0x%X (filepos= 0x%" PRIX64 "), footer partition type: %s",
                            offset, _qwBufferFilePos + offset, status);
    else
        theLogManager.LogTo(_szLogName,
                            "CMXF_Parvex_FileReader::Analyse_HeaderPartition: valid MXF header found at "
                            "offset 0x%X, header partition type: %s",
                            offset, status);
    // A short pack is not damage: next is already set and the parse goes on, but no footer offset
    // is taken.
    if (length < kPartitionValueSize) {
        theLogManager.LogTo(_szLogName,
                            "CMXF_Parvex_FileReader::%s: insufficient length: %u bytes, "
                            "sizeof(MXF_Header_value)=%u",
                            where, length, kPartitionValueSize);
        return true;
    }
    const uint8_t* v = _pWork.get() + value;
    // Reads the 8-byte big-endian field at the given offset of the pack's value.
    auto u64 = [v](int at) { return uint64_t{ReadBigEndian32(v + at)} << 32 | ReadBigEndian32(v + at + 4); };
    _qwFooterOffset = u64(24);
    info->_qwFooterOffset = _qwFooterOffset;
    if (_bLogAllMetadata) {
        const char* p = footer ? "p_footer_value" : "p_header_value";
        theLogManager.LogTo(_szLogName, "%s->major_version= %u", p, ReadBigEndian16(v));
        theLogManager.LogTo(_szLogName, "%s->minor_version= %u", p, ReadBigEndian16(v + 2));
        theLogManager.LogTo(_szLogName, "%s->KAGSize= %u", p, ReadBigEndian32(v + 4));
        theLogManager.LogTo(_szLogName, "%s->ThisPartition= 0x%" PRIX64, p, u64(8));
        theLogManager.LogTo(_szLogName, "%s->PreviousPartition= 0x%" PRIX64, p, u64(16));
        theLogManager.LogTo(_szLogName, "%s->FooterPartition= 0x%" PRIX64, p, u64(24));
        theLogManager.LogTo(_szLogName, "%s->HeaderByteCount= 0x%" PRIX64, p, u64(32));
        theLogManager.LogTo(_szLogName, "%s->IndexByteCount= 0x%" PRIX64, p, u64(40));
        theLogManager.LogTo(_szLogName, "%s->IndexSID= %u", p, ReadBigEndian32(v + 48));
        theLogManager.LogTo(_szLogName, "%s->BodyOffset= 0x%" PRIX64, p, u64(52));
        theLogManager.LogTo(_szLogName, "%s->BodySID= %u", p, ReadBigEndian32(v + 60));
    }
    return true;
}

bool CMXF_Parvex_FileReader::Analyse_HeaderPartition(uint32_t offset, uint32_t* next, CMXF_Parvex_ClipInfo* info)
{
    return AnalysePartition(offset, next, info, false);
}

bool CMXF_Parvex_FileReader::Analyse_FooterPartition(uint32_t offset, uint32_t* next, CMXF_Parvex_ClipInfo* info)
{
    return AnalysePartition(offset, next, info, true);
}

// readFooter is both the number of 64 KB pieces to read and the flag for going on to the footer.
// With 0, _dwHeaderReadSize64k pieces are read and the footer is left alone; with 3, 0x30000 bytes
// are read and the footer is analysed. Returns one of the kResult codes.
int32_t CMXF_Parvex_FileReader::GetHeaderData(CMXF_Parvex_ClipInfo* info, uint32_t readFooter, int* footerFound)
{
    if (footerFound)
        *footerFound = 0;
    // The index loader is set before the null checks, so an info that gets an early return can
    // still load its index later.
    if (info)
        info->SetIndexLoader(&LoadIndex);
    if (!info || !_pWork)
        return kResultNoInfo;
    const uint32_t pieces = readFooter ? readFooter : _dwHeaderReadSize64k;
    const uint32_t bytes =
        static_cast<uint32_t>(std::clamp<uint64_t>(uint64_t{pieces} * kPiece, kPiece, kWorkBufferSize));
    theLogManager.LogTo(_szLogName, "CMXF_Parvex_FileReader::GetHeaderData: before read %u x 64KB = 0x%X bytes",
                        bytes / kPiece, bytes);
    if (Read_Header(bytes) != 0)
        return kResultShortRead;
    if (!IsHeaderPartitionKey(0))
        return kResultNoHeaderPartition;

    int32_t result = kResultOk;
    uint32_t next = 0;
    bool parsedSet = false;
    // The fill is optional. Without a primer pack the result stays OK but no set is parsed; if the
    // info then holds no clip, the empty clip id below makes the file invalid.
    if (!Analyse_HeaderPartition(0, &next, info)) {
        result = kResultDamaged;
    } else if (IsFillKey(next) && !Analyse_Fill(next, &next)) {
        result = kResultDamaged;
    } else if (IsPrimerPackKey(next)) {
        if (!Analyse_PrimerPack(next, &next)) {
            result = kResultDamaged;
        } else if (!IsKorvoMetaDataKey(next)) {
            result = kResultNoMetaData;
        } else {
            const int32_t set = Analyse_KorvoMetaData(next, &next, info, false);
            // 0 means a signed set was walked, kMetaDataDamaged means damaged, and -1 (no valid
            // signature) maps to kResultNoSignature.
            result = set == 0 ? kResultOk : set == kMetaDataDamaged ? kResultDamaged : kResultNoSignature;
            parsedSet = set == 0;
        }
    }
    CMXF_Parvex_ClipDescriptor* head = info->GetFirstClip();
    // With no reference point, the first clip's reference becomes the midpoint of in and out: in
    // 1000 and out 1600 give 1300.
    if (parsedSet && head && head->_nShortRef == 0 && head->_nShortIn != 0 && head->_nShortOut != 0)
        head->_nShortRef = head->_nShortIn + (head->_nShortOut - head->_nShortIn) / 2;
    // The footer is read only when the header is not damaged, the header named a footer and the
    // caller asked for one. A header result other than OK overrides the footer's result.
    if (result != kResultDamaged && info->_qwFooterOffset != 0 && readFooter) {
        const int32_t headerResult = result;
        int found = 0;
        result = Analyse_Footer(info, &found);
        if (footerFound)
            *footerFound = found;
        if (info->_nBlocks == 0)
            info->_nBlocks = info->GetBlockCount();
        if (headerResult != kResultOk)
            result = headerResult;
    }
    if (result != kResultOk)
        return result;

    // Identifiers.
    const std::string clipId = head ? head->_szClipId : std::string();
    // With no material id of its own, the file takes the first clip's id.
    if (info->_szMaterialId.empty() && !clipId.empty()) {
        theLogManager.LogTo(_szLogName,
                            "CMXF_Parvex_FileReader::GetHeaderData: ---> Id_Material=[]  Id_Louth=[%s] "
                            "---> set Id_Material to Id_Louth",
                            clipId.c_str());
        info->_szMaterialId = clipId;
    }
    if (clipId.empty()) {
        theLogManager.LogTo(_szLogName,
                            "CMXF_Parvex_FileReader::GetHeaderData: ---> Id_Material=[%s]  Id_Louth=[%s] "
                            "---> Invalid File",
                            info->_szMaterialId.c_str(), clipId.c_str());
        result = kResultInvalidFile;
    }
    // Local time is GMT plus the zone in hours: GMT 1000000 with zone -5 gives 1000000 - 18000 =
    // 982000.
    if (info->_qwLocalCreationTime == 0)
        info->_qwLocalCreationTime = info->_qwCreationTimeGMT + int64_t{info->_nTimeZone} * 3600;
    for (CMXF_Parvex_ClipDescriptor* clip = head; clip; clip = clip->_pNext) {
        // A clip without its own timecode system takes the file's system.
        if (clip->_nTCSystem == 0)
            clip->_nTCSystem = info->_nSystem;
        if (clip->_nMchSerialNb == 0 && info->_szMaterialId.size() == 8) {
            // Every id is read as a kind-1 id here, kind 2 included.
            MXFIdType1 id;
            id.Parse(info->_szMaterialId.c_str());
            // The serial, multiplied by ten, is kept in 16 bits.
            clip->_nMchSerialNb = static_cast<uint16_t>(id.GetSerial() * 10);
            theLogManager.LogTo(_szLogName, "CMXF_Parvex_FileReader::GetHeaderData: MaterialID [%s] ---> SerialNb = %u",
                                info->_szMaterialId.c_str(), id.GetSerial() * 10);
        }
    }
    info->UpdateFromMainClip();
    return result;
}

// Reads only the footer. If the info has no footer offset yet, the first 64 KB are read to take it
// from the header partition; if none is found there, the file counts as invalid.
int32_t CMXF_Parvex_FileReader::GetFooterData(CMXF_Parvex_ClipInfo* info)
{
    if (info)
        info->SetIndexLoader(&LoadIndex);
    if (!info || !_pWork)
        return kResultNoInfo;
    if (info->_qwFooterOffset == 0 && Read_Header(kPiece) == 0 && IsHeaderPartitionKey(0)) {
        uint32_t next = 0;
        Analyse_HeaderPartition(0, &next, info);
    }
    theLogManager.LogTo(_szLogName, "GetFooterData: footer_offset=0x%" PRIX64, info->_qwFooterOffset);
    if (info->_qwFooterOffset == 0)
        return kResultInvalidFile;
    int found = 0;
    const int32_t result = Analyse_Footer(info, &found);
    if (info->_nBlocks == 0)
        info->_nBlocks = info->GetBlockCount();
    return result;
}

// A reader of its own is used, so the state of any reader the caller holds is untouched. A nonzero
// readHeader runs the full header parse with one 64 KB piece and the footer; zero reads only the
// footer. Returns -1 when the file cannot be opened.
int CMXF_Parvex_FileReader::LoadIndex(CMXF_Parvex_ClipInfo& info, const std::string& fileName, int readHeader)
{
    // Index messages go to the default log, as the clip information's own do.
    CMXF_Parvex_FileReader reader("");
    if (reader.Open(fileName) != 0) {
        theLogManager.LogTo("", "Load_Index: FAILED to Open File ---> unable to LoadIndex");
        return -1;
    }
    theLogManager.LogTo("", "Load_Index: filesize=0x%" PRIX64 "  filename=%s", reader.GetFileSize(), fileName.c_str());
    const int32_t result = readHeader ? reader.GetHeaderData(&info, 1) : reader.GetFooterData(&info);
    reader.Close();
    return result;
}

// Reads up to one work buffer from the footer offset and walks the pack, an optional fill, an
// optional primer pack and the metadata set. A read that is too short, or a missing footer key,
// gives OK with found left at 0. A damaged footer frees the index. That gives OK when the file
// ends inside the units read, and kResultDamaged otherwise. found becomes 1 only for a whole
// footer.
int32_t CMXF_Parvex_FileReader::Analyse_Footer(CMXF_Parvex_ClipInfo* info, int* found)
{
    if (found)
        *found = 0;
    const uint64_t footer = info->_qwFooterOffset;
    Seek(footer);
    // The window starts at the footer, so buffer offsets count from the footer's start.
    _qwBufferFilePos = footer;
    theLogManager.LogTo(_szLogName, "before ReadData(...,0x200000,...) footer start");
    // Only what the file holds past the footer's start is asked for: a direct read asked past the end has the
    // kernel clear the whole of the rest of the buffer, bringing in pages no footer needs.
    const uint64_t size = GetFileSize();
    const uint32_t wanted =
        size > footer ? static_cast<uint32_t>(std::min<uint64_t>(kWorkBufferSize, size - footer)) : kWorkBufferSize;
    uint32_t delivered = 0;
    if (ReadData(_pWork.get(), wanted, &delivered) != 0)
        delivered = 0;
    _dwBytesInBuffer = delivered;
    theLogManager.LogTo(_szLogName, "after  ReadData(...,0x200000,...) footer start");
    if (delivered < kMinFooterRead) {
        theLogManager.LogTo(_szLogName,
                            "CMXF_Parvex_FileReader::Analyse_Footer: read 0x200000 bytes return 0x%X bytes "
                            "read ?!",
                            delivered);
        return kResultOk;
    }
    if (!IsFooterPartitionKey(0))
        return kResultOk;
    // Looked at before the footer is parsed, which may read further pieces into the buffer.
    const bool cut = size > footer && delivered == size - footer && UnitsCutByBufferEnd();
    uint32_t next = 0;
    bool whole = Analyse_FooterPartition(0, &next, info);
    // Fill and primer pack are skipped by their lengths alone; there is no header-area limit here.
    // An offset past the buffer fails the later key tests, since KeyAt checks bounds.
    if (whole && IsFillKey(next)) {
        uint32_t value = 0;
        const uint32_t length = ReadBerLength(next + 16, &value);
        whole = value != 0 && length <= _dwBytesInBuffer - value;
        next = value + length;
    }
    if (whole && IsPrimerPackKey(next)) {
        uint32_t value = 0;
        const uint32_t length = ReadBerLength(next + 16, &value);
        whole = value != 0 && length <= _dwBytesInBuffer - value;
        next = value + length;
        // A set with no valid signature returns -1, which is not damage, so the footer still
        // counts as whole.
        if (whole && IsKorvoMetaDataKey(next))
            whole = Analyse_KorvoMetaData(next, &next, info, true) != kMetaDataDamaged;
    }
    if (!whole && cut) {
        // A copy that broke off within the footer (or the writer killed as it wrote it): no footer, as one cut at
        // its first byte; the file is read by its blocks.
        info->FreeBigBlocks();
        theLogManager.LogTo(_szLogName,
                            "CMXF_Parvex_FileReader::Analyse_Footer: the file ends within its footer at 0x%" PRIX64
                            " ---> read without it",
                            footer);
        return kResultOk;
    }
    if (!whole) {
        // No half index: a damaged footer leaves none.
        info->FreeBigBlocks();
        theLogManager.LogTo(
            _szLogName, "CMXF_Parvex_FileReader::Analyse_Footer: damaged footer at 0x%" PRIX64 " ---> index dropped",
            footer);
        return kResultDamaged;
    }
    if (found)
        *found = 1;
    return kResultOk;
}

// Returns 0 with the essence size and footer position, 1 when the header or essence item cannot be
// read, and 2 when the item is not the expected key or its size does not fit.
uint32_t CMXF_Parvex_FileReader::GetFileInfo(uint64_t* essenceSize, uint64_t* footerPos)
{
    if (!_pWork)
        return 1;
    // The header partition is parsed only when no footer offset is known. A scratch info keeps the
    // parse from touching any caller's info; if the header names no footer, the file size becomes
    // the limit below.
    if (_qwFooterOffset == 0) {
        if (Read_Header(kPiece) != 0 || !IsHeaderPartitionKey(0))
            return 1;
        CMXF_Parvex_ClipInfo scratch;
        uint32_t next = 0;
        if (!Analyse_HeaderPartition(0, &next, &scratch))
            return 1;
    }
    // The essence item closes the header area: its key and a 9-byte length.
    uint8_t item[16 + 9] = {};
    uint32_t delivered = 0;
    if (Seek(kEssenceKeyOffset) != 0 || ReadData(item, sizeof item, &delivered) != 0 || delivered != sizeof item)
        return 1;
    // 0x88 is the long BER form with eight length bytes, so the size is the eight bytes that
    // follow.
    if (std::memcmp(item, kEssenceKey, 16) != 0 || item[16] != 0x88)
        return 2;
    const uint64_t essence = uint64_t{ReadBigEndian32(item + 17)} << 32 | ReadBigEndian32(item + 21);
    const uint64_t limit = _qwFooterOffset != 0 ? _qwFooterOffset : GetFileSize();
    // The essence must fit between the end of the header area and the limit: with the footer at
    // header area + 0x100000, it may take at most 0x100000 bytes.
    if (limit < kHeaderAreaSize || essence > limit - kHeaderAreaSize)
        return 2;
    *essenceSize = essence;
    *footerPos = _qwFooterOffset;
    return 0;
}

// ---- The Korvo metadata set ----

int32_t CMXF_Parvex_FileReader::Analyse_KorvoMetaData(uint32_t offset, uint32_t* next, CMXF_Parvex_ClipInfo* info,
                                                      bool footerMode)
{
    // Walks the set's items, each a 2-byte tag, a 2-byte length and a value, by file position so
    // that footer mode can refill the buffer as it goes. Items before a valid signature item are
    // skipped. Returns 0 when a signature was seen, -1 when none was, and kMetaDataDamaged on a
    // bounds failure.
    uint32_t value = 0;
    const uint32_t length = ReadBerLength(offset + 16, &value);
    if (value == 0)
        return kMetaDataDamaged;
    // End as a file position, valid in both modes because the window's start is added.
    const uint64_t end = _qwBufferFilePos + value + length;
    *next = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{value} + length, UINT32_MAX));
    theLogManager.LogTo(_szLogName,
                        "HeaderMetaData_Korvo_MetaData found at offset 0x%X : length 0x%X (%u) bytes "
                        "starting at offset 0x%X",
                        offset, length, length, value);
    if (!footerMode) {
        // The header metadata lies within the first 2 MB.
        if (uint64_t{value} + length > kHeaderAreaSize) {
            theLogManager.LogTo(_szLogName,
                                "HeaderMetaData_Korvo_MetaData: set of 0x%X bytes ends beyond the header "
                                "area ---> damaged file",
                                length);
            return kMetaDataDamaged;
        }
        // The header buffer begins at file position 0, so rereading it leaves every offset valid.
        if (uint64_t{value} + length > _dwBytesInBuffer) {
            theLogManager.LogTo(_szLogName,
                                "HeaderMetaData_Korvo_MetaData: NOT enough data read ---> reading all "
                                "header = 0x%X bytes",
                                value + length);
            if (Read_Header(value + length) != 0)
                return kMetaDataDamaged;
        }
    }
    ParseState state;
    state.pInfo = info;
    state.pCurrent = info->GetOrCreateFirstClip();
    if (!state.pCurrent)
        return kMetaDataDamaged;
    if (!footerMode)
        state.pCurrent->_szClipId = info->_szClipId = kNoUmId;

    bool signedSet = false;
    uint64_t pos = _qwBufferFilePos + value;
    // An item head needs 4 bytes; 4 or fewer trailing bytes are ignored. Each step keeps pos at or
    // below end, so end - pos cannot wrap.
    while (end - pos > 4) {
        if (!EnsureInBuffer(pos, 4, footerMode))
            return kMetaDataDamaged;
        const uint8_t* item = _pWork.get() + (pos - _qwBufferFilePos);
        const uint16_t tag = ReadBigEndian16(item);
        const uint16_t itemLength = ReadBigEndian16(item + 2);
        if (_bLogAllMetadata)
            theLogManager.LogTo(_szLogName,
                                "%sKorvo_MetaData tag 0x%X: length 0x%X (%u) bytes   (remaining %" PRIu64 " bytes)",
                                kItemIndent, tag, itemLength, itemLength, end - pos - 4);
        // An item running past the set ends the walk without damage; the result then rests on the
        // signature alone.
        if (itemLength > end - pos - 4)
            break;
        if (!EnsureInBuffer(pos, 4u + itemLength, footerMode)) {
            theLogManager.LogTo(_szLogName,
                                "HeaderMetaData_Korvo_MetaData: item 0x%X at filepos 0x%" PRIX64
                                " cut short ---> damaged file",
                                tag, pos);
            return kMetaDataDamaged;
        }
        // Recomputed after EnsureInBuffer, which may have moved the window.
        const auto v = static_cast<uint32_t>(pos - _qwBufferFilePos + 4);
        // A valid signature needs exactly kSignatureLength bytes that match kSignature. A later
        // invalid signature item does not undo a valid one.
        if (tag == kTagSignature) {
            const std::string signature(reinterpret_cast<const char*>(_pWork.get() + v), itemLength);
            if (itemLength != kSignatureLength) {
                theLogManager.LogTo(_szLogName, "%sinvalid length for Korvo signature, must be 9 bytes", kItemIndent);
            } else if (signature != kSignature) {
                theLogManager.LogTo(_szLogName, "%sinvalid Korvo signature: found %s", kItemIndent, signature.c_str());
            } else {
                signedSet = true;
                theLogManager.LogTo(_szLogName, "%svalid Korvo signature found: %s", kItemIndent, signature.c_str());
            }
        } else if (signedSet) {
            // Header items cannot fail; a footer item can mark the whole footer damaged.
            if (footerMode) {
                if (!HandleFooterItem(state, tag, v, itemLength))
                    return kMetaDataDamaged;
            } else {
                HandleHeaderItem(state, tag, v, itemLength);
            }
        }
        pos += 4u + itemLength;
    }
    return signedSet ? 0 : -1;
}

void CMXF_Parvex_FileReader::LogRaw(const char* name, uint32_t value, uint32_t length) const
{
    if (!_bLogAllMetadata)
        return;
    std::string hex;
    char text[4];
    // Never dumps beyond the bytes read, whatever the length says.
    for (uint32_t i = 0; i < length && value + i < _dwBytesInBuffer; ++i) {
        std::snprintf(text, sizeof text, "%02X ", _pWork[value + i]);
        hex += text;
    }
    theLogManager.LogTo(_szLogName, "%s%s: %s", kItemIndent, name, hex.c_str());
}

// A pack: entries of a 2-byte length and that many bytes, until the value is used up; entries beyond the limit are
// skipped; returns the entries handled. Wide packs keep the first 12 bytes of an entry and mark the keyword wide.
uint32_t CMXF_Parvex_FileReader::ReadPack(uint32_t value, uint32_t length, uint32_t limit, std::string* texts,
                                          bool* wideFlags, uint8_t (*wide)[12])
{
    // For example, the value 00 03 'a' 'b' 'c' 00 00 00 02 'x' 'y' holds three entries, "abc", ""
    // and "xy". An entry running past the value ends the walk, and entries past the limit are
    // counted but not stored.
    uint32_t at = 0;
    uint32_t index = 0;
    while (length - at >= 2) {
        const uint16_t entry = ReadBigEndian16(_pWork.get() + value + at);
        at += 2;
        if (entry > length - at)
            break;
        if (index < limit) {
            if (wide) {
                // An empty wide entry leaves the keyword as it is: it has no wide form.
                if (entry > 0) {
                    std::memset(wide[index], 0, kWideKeywordSize);
                    std::memcpy(wide[index], _pWork.get() + value + at, std::min<uint32_t>(entry, kWideKeywordSize));
                    wideFlags[index] = true;
                }
            } else {
                texts[index] = ReadString(value + at, entry);
                if (wideFlags)
                    wideFlags[index] = false;
            }
        }
        ++index;
        at += entry;
    }
    return std::min(index, limit);
}

// Applies one header item to the current clip or to the info. Numbers are read ahead at all three
// widths, and each width fails only when too few bytes are in the buffer. Clip items on the first
// clip are mirrored into the info; file-level and session items go to the info alone.
void CMXF_Parvex_FileReader::HandleHeaderItem(ParseState& state, uint16_t tag, uint32_t value, uint32_t length)
{
    CMXF_Parvex_ClipInfo& info = *state.pInfo;
    CMXF_Parvex_ClipDescriptor*& clip = state.pCurrent;
    const bool first = state.nClipCounter <= 1;
    uint32_t n32 = 0, n16 = 0, n8 = 0;
    const bool has32 = Number(value, 4, &n32);
    const bool has16 = Number(value, 2, &n16);
    const bool has8 = Number(value, 1, &n8);
    auto text = [&] { return ReadString(value, length); };
    auto raw = [&](uint8_t* target, uint32_t room) {
        std::memset(target, 0, room);
        std::memcpy(target, _pWork.get() + value, std::min(length, room));
    };
    // Clip items write the current clip and, for the first clip, the info's field of the same name.
    auto both = [&](auto clipField, auto infoField, auto v) {
        clip->*clipField = v;
        if (first)
            info.*infoField = v;
    };
    switch (tag) {
        case kTagClipUmID: {
            // The first UmID names the clip that already exists; each later one adds a clip and
            // moves to it. If AddClip gives null, the items keep going to the previous clip, yet
            // the counter still rises, so the mirroring ends.
            ++state.nClipCounter;
            const std::string id = text();
            if (state.nClipCounter == 1) {
                clip->_szClipId = info._szClipId = id;
            } else if (CMXF_Parvex_ClipDescriptor* added = info.AddClip(id, true)) {
                clip = added;
            }
            break;
        }
        case kTagClipName:
            both(&CMXF_Parvex_ClipDescriptor::_szClipName, &CMXF_Parvex_ClipInfo::_szClipName, text());
            break;
        case kTagNumClip:
            if (has32)
                both(&CMXF_Parvex_ClipDescriptor::_nNumClip, &CMXF_Parvex_ClipInfo::_nNumClip,
                     static_cast<int32_t>(n32 & 0xFFFF));
            break;
        case kTagCamera:
            if (has8)
                both(&CMXF_Parvex_ClipDescriptor::_cCamera, &CMXF_Parvex_ClipInfo::_cCamera, static_cast<uint8_t>(n8));
            break;
        case kTagNumMachine:
            if (has8)
                both(&CMXF_Parvex_ClipDescriptor::_nNumMachine, &CMXF_Parvex_ClipInfo::_nNumMachine,
                     static_cast<uint8_t>(n8));
            break;
        case kTagCameraPref:
            if (has8)
                both(&CMXF_Parvex_ClipDescriptor::_cCameraPref, &CMXF_Parvex_ClipInfo::_cCameraPref,
                     static_cast<uint8_t>(n8));
            break;
        case kTagShortIn:
        case kTagShortOut:
        case kTagShortRef: {
            if (!has32)
                break;
            const auto point = tag == kTagShortIn    ? &CMXF_Parvex_ClipDescriptor::_nShortIn
                               : tag == kTagShortOut ? &CMXF_Parvex_ClipDescriptor::_nShortOut
                                                     : &CMXF_Parvex_ClipDescriptor::_nShortRef;
            const auto infoPoint = tag == kTagShortIn    ? &CMXF_Parvex_ClipInfo::_nShortIn
                                   : tag == kTagShortOut ? &CMXF_Parvex_ClipInfo::_nShortOut
                                                         : &CMXF_Parvex_ClipInfo::_nShortRef;
            both(point, infoPoint, n32);
            CMXF_Parvex_Thumbnail& thumb = info._aThumbnails[tag == kTagShortIn    ? CMXF_Parvex_ClipInfo::kThumbIn
                                                             : tag == kTagShortOut ? CMXF_Parvex_ClipInfo::kThumbOut
                                                                                   : CMXF_Parvex_ClipInfo::kThumbRef];
            // Only the first clip seeds a thumbnail's field, and only when it is still unset; a
            // footer thumbnail item overwrites it.
            if (first && thumb._nField == 0)
                thumb._nField = n32;
            break;
        }
        case kTagOffsetTC:
            if (has32)
                both(&CMXF_Parvex_ClipDescriptor::_nOffsetTC, &CMXF_Parvex_ClipInfo::_nOffsetTC, n32);
            break;
        case kTagServerName:
            both(&CMXF_Parvex_ClipDescriptor::_szServerName, &CMXF_Parvex_ClipInfo::_szServerName, text());
            break;
        case kTagStatus:
            // Bits 12-13 give the quality and bits 10-11 the audio type: 0x2400 gives quality 2
            // and audio type 1, the latter kept only if none is set.
            if (has32) {
                both(&CMXF_Parvex_ClipDescriptor::_nStatus, &CMXF_Parvex_ClipInfo::_nStatus,
                     static_cast<uint16_t>(n32));
                both(&CMXF_Parvex_ClipDescriptor::_nQuality, &CMXF_Parvex_ClipInfo::_nQuality,
                     static_cast<uint16_t>((n32 >> 12) & 3));
                if (first && info._nAudioType == 0)
                    info._nAudioType = (n32 >> 10) & 3;
            }
            break;
        case kTagStatusParvex:
            if (has32)
                both(&CMXF_Parvex_ClipDescriptor::_nFileStatus, &CMXF_Parvex_ClipInfo::_nFileStatus,
                     static_cast<uint16_t>(n32));
            break;
        case kTagTCSystem:
            if (has32)
                both(&CMXF_Parvex_ClipDescriptor::_nTCSystem, &CMXF_Parvex_ClipInfo::_nTCSystem, n32);
            break;
        case kTagSession:
            if (has32)
                both(&CMXF_Parvex_ClipDescriptor::_nSession, &CMXF_Parvex_ClipInfo::_nSession, n32);
            break;
        case kTagUnicodeFlag:
            if (has32)
                both(&CMXF_Parvex_ClipDescriptor::_nUnicodeFlag, &CMXF_Parvex_ClipInfo::_nUnicodeFlag, n32);
            break;
        case kTagFillAndKeyType:
            if (has32)
                both(&CMXF_Parvex_ClipDescriptor::_nFillAndKeyType, &CMXF_Parvex_ClipInfo::_nFillAndKeyType, n32);
            break;
        case kTagFillAndKey:
            both(&CMXF_Parvex_ClipDescriptor::_szFillAndKey, &CMXF_Parvex_ClipInfo::_szFillAndKey, text());
            break;
        case kTagClipIdSrc:
            both(&CMXF_Parvex_ClipDescriptor::_szClipIdSrc, &CMXF_Parvex_ClipInfo::_szClipIdSrc, text());
            break;
        case kTagClipNameSrc:
            both(&CMXF_Parvex_ClipDescriptor::_szClipNameSrc, &CMXF_Parvex_ClipInfo::_szClipNameSrc, text());
            break;
        case kTagUserBits:
            // User bits are taken only when exactly 8 bytes long.
            if (length == 8) {
                raw(clip->_aUserBits, 8);
                if (first)
                    std::memcpy(info._aUserBits, clip->_aUserBits, 8);
                LogRaw("user bits", value, length);
            }
            break;
        case kTagWideClipName:
            // Wide values are zero-padded to the field's size, and longer values are cut to it.
            raw(clip->_aWideClipName, kWideNameSize);
            clip->_bWideClipName = true;
            LogRaw("wide clip name", value, length);
            break;
        case kTagWideClipNameSrc:
            raw(clip->_aWideClipNameSrc, kWideNameSize);
            clip->_bWideClipNameSrc = true;
            LogRaw("wide clip name source", value, length);
            break;
        case kTagVarId:
            clip->_szVarId = text();
            break;
        case kTagWideVarId:
            raw(clip->_aWideVarId, kWideVarIdSize);
            clip->_bWideVarId = true;
            LogRaw("wide VarId", value, length);
            break;
        case kTagWideVarIdSize:
            if (has16)
                clip->_nWideVarIdSize = static_cast<uint16_t>(n16);
            break;
        case kTagSerTCVersion:
            if (has16)
                clip->_nSerTCVersion = static_cast<uint16_t>(n16);
            break;
        case kTagSerTCTod:
            raw(clip->_aSerTCTod, kSerTCSize);
            break;
        case kTagSerTCUsr:
            raw(clip->_aSerTCUsr, kSerTCSize);
            clip->_bSerTCUsr = true;
            break;
        case kTagSerTCTodSrc:
            raw(clip->_aSerTCTodSrc, kSerTCSize);
            break;
        case kTagSerTCUsrSrc:
            raw(clip->_aSerTCUsrSrc, kSerTCSize);
            break;
        case kTagTypeTCTod:
            if (has8)
                clip->_nTypeTCTod = static_cast<uint8_t>(n8);
            break;
        case kTagTypeTCUser:
            if (has8)
                clip->_nTypeTCUser = static_cast<uint8_t>(n8);
            break;
        case kTagPrimaryTC:
            if (has8)
                clip->_nPrimaryTC = static_cast<uint8_t>(n8);
            break;
        case kTagQuality:
            // Whichever of this item and the status item comes later sets the quality.
            if (has16)
                both(&CMXF_Parvex_ClipDescriptor::_nQuality, &CMXF_Parvex_ClipInfo::_nQuality,
                     static_cast<uint16_t>(n16));
            break;
        case kTagMchSerialNb:
            if (has32)
                clip->_nMchSerialNb = static_cast<uint16_t>(n32);
            break;
        case kTagKeywords:
            // The narrow pack stores texts and clears the wide flag of each entry it reads, so a
            // wide pack only keeps its flags if it comes after the narrow one.
            ReadPack(value, length, kMaxKeywords, clip->_szKeywords, clip->_bKeywordWide, nullptr);
            if (first)
                for (uint32_t i = 0; i < kMaxKeywords; ++i)
                    info._szKeywords[i] = clip->_szKeywords[i];
            break;
        case kTagWideKeywords:
            ReadPack(value, length, kMaxKeywords, nullptr, clip->_bKeywordWide, clip->_aKeywordWide);
            break;
        // File-level items.
        case kTagIn:
            // File-level numbers keep their earlier value when the item is too short to hold four
            // bytes.
            info._nIn = has32 ? n32 : info._nIn;
            break;
        case kTagOut:
            info._nOut = has32 ? n32 : info._nOut;
            break;
        case kTagNbAudios:
            info._nAudioGroups = has32 ? n32 : info._nAudioGroups;
            break;
        case kTagVideoFormat:
            if (has32) {
                info._nVideoFormat = n32;
                // The top byte holds the standard and system: 0x12000000 gives 0x12.
                info._nStandardAndSystem = static_cast<uint8_t>(n32 >> 24);
            }
            break;
        case kTagSystem:
            info._nSystem = has32 ? n32 : info._nSystem;
            break;
        case kTag2KTableVersion:
            info._n2KTableVersion = has32 ? n32 : info._n2KTableVersion;
            break;
        case kTagVideoRate:
            info._nBitrate = has32 ? n32 : info._nBitrate;
            break;
        case kTagClipIdMaterial:
            info._szMaterialId = text();
            break;
        case kTagNbVideos:
            info._nVideos = has32 ? n32 : info._nVideos;
            break;
        case kTagAudioType:
            info._nAudioType = has32 ? n32 : info._nAudioType;
            break;
        case kTagCreationTimeGMT:
            // Only the first nonzero creation time is kept; it is logged as a UTC date and time.
            if (has32 && info._qwCreationTimeGMT == 0) {
                info._qwCreationTimeGMT = n32;
                const std::time_t t = n32;
                std::tm tm{};
                gmtime_r(&t, &tm);
                char date[32], time[32];
                std::strftime(date, sizeof date, "%Y/%m/%d", &tm);
                std::strftime(time, sizeof time, "%H:%M:%S", &tm);
                theLogManager.LogTo(_szLogName, "%sLenmark_creation_time_GMT: %s %s", kItemIndent, date, time);
            }
            break;
        case kTagCreationTimeZone:
            info._nTimeZone = has32 ? static_cast<int32_t>(n32) : info._nTimeZone;
            break;
        case kTagBlockSize:
            info._nBlockSize = has32 ? n32 : info._nBlockSize;
            break;
        case kTagBlockType:
            info._nBlockType = has32 ? n32 : info._nBlockType;
            break;
        case kTagVideoCodec:
            info._nVideoCodec = has32 ? n32 : info._nVideoCodec;
            break;
        case kTagVideosDualLink:
            info._nDualLink = has32 ? n32 : info._nDualLink;
            break;
        case kTagVideosSimultaneous:
            info._nSimultaneous = has32 ? n32 : info._nSimultaneous;
            break;
        // Session.
        case kTagSessionDate:
            info._qwSessionDate = has32 ? n32 : info._qwSessionDate;
            break;
        case kTagSessionDateText:
            info._szSessionDate = text();
            break;
        case kTagSessionSport:
            info._szSessionSport = text();
            break;
        case kTagSessionCompetition:
            info._szSessionCompetition = text();
            break;
        case kTagSessionCompetitionLevel:
            info._szSessionCompetitionLevel = text();
            break;
        case kTagSessionLocation:
            info._szSessionLocation = text();
            break;
        case kTagSessionPlayerA:
            info._szSessionTeamA = text();
            break;
        case kTagSessionPlayerB:
            info._szSessionTeamB = text();
            break;
        case kTagSessionName:
            info._szSessionName = text();
            break;
        case kTagBackupCompletionTime:
            info._qwBackupCompletionTime = has32 ? n32 : info._qwBackupCompletionTime;
            break;
        case kTagSessionKeywords: {
            // Unlike clip keywords, the number of session keywords stored is kept.
            info._nSessionKeywords =
                ReadPack(value, length, kMaxSessionKeywords, info._szSessionKeywords, nullptr, nullptr);
            break;
        }
        default:
            break;
    }
}

// Handles the footer's big block index items and thumbnail items. Any other tag is ignored and
// counts as fine. Returns false only for a damaged index.
bool CMXF_Parvex_FileReader::HandleFooterItem(ParseState& state, uint16_t tag, uint32_t value, uint32_t length)
{
    CMXF_Parvex_ClipInfo& info = *state.pInfo;
    if (tag == kTagIndexBigBlock) {
        const uint8_t* v = _pWork.get() + value;
        theLogManager.LogTo(_szLogName, "Parvex index_Big_Block found at offset 0x%X contains %u bytes", value, length);
        if (length < kBigBlockHeadSize) {
            theLogManager.LogTo(_szLogName, "Parvex index_Big_Block: %u bytes, less than its head ---> damaged index",
                                length);
            return false;
        }
        // A big block's head holds field in (4), field out excluded (4), a descriptor count (2)
        // and a descriptor length (2). Each descriptor that follows begins with its first field
        // (4) and file position (8).
        const uint32_t in = ReadBigEndian32(v), out = ReadBigEndian32(v + 4);
        const uint32_t count = ReadBigEndian16(v + 8), descriptorLength = ReadBigEndian16(v + 10);
        theLogManager.LogTo(_szLogName, "Parvex index_Big_Block: field_in=%u  field_out_excluded=%u", in, out);
        theLogManager.LogTo(_szLogName, "Parvex index_Big_Block: nb_block_descriptors=%u   descriptor_length=%u", count,
                            descriptorLength);
        // Descriptors may be longer than the known part, and the extra bytes are skipped. The
        // product is taken in 64 bits so that it cannot wrap.
        if (count > kBlocksPerBigBlock || (count > 0 && descriptorLength < kBlockDescriptorSize) ||
            uint64_t{count} * descriptorLength > length - kBigBlockHeadSize) {
            theLogManager.LogTo(_szLogName,
                                "Parvex index_Big_Block: %u descriptors of %u bytes do not fit %u bytes "
                                "---> damaged index",
                                count, descriptorLength, length);
            return false;
        }
        if (state.bFirstBigBlock)
            info._nFileFieldIn = in;
        state.bFirstBigBlock = false;
        info._nFileFieldOutExcluded = out;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* d = v + kBigBlockHeadSize + i * descriptorLength;
            const uint32_t first = ReadBigEndian32(d);
            const uint64_t pos = uint64_t{ReadBigEndian32(d + 4)} << 32 | ReadBigEndian32(d + 8);
            // A block ends where the next descriptor's first field begins, and the last ends at
            // the big block's out. With fields 0 and 500 and out 900, the blocks are [0,500) and
            // [500,900).
            const uint32_t end = i + 1 < count ? ReadBigEndian32(d + descriptorLength) : out;
            if (!info.Index_Add_Block(state.nBlockNumber++, first, end, pos))
                return false;
            if (i + 1 == count)
                theLogManager.LogTo(_szLogName, "Parvex index_Big_Block: last_block filepos=0x%" PRIX64, pos);
        }
        return true;
    }
    // Tags 0x8600-0x860F belong to the in thumbnail, 0x8610-0x861F to the ref thumbnail and
    // 0x8620-0x862F to the out thumbnail. The low nibble picks the field: 0 cx, 1 cy, 2 position,
    // 3 field. For example, 0x8612 sets the ref thumbnail's position.
    const uint32_t group = tag & 0xFFF0;
    if (group != 0x8600 && group != 0x8610 && group != 0x8620)
        return true;
    CMXF_Parvex_Thumbnail& thumb = info._aThumbnails[group == 0x8600   ? CMXF_Parvex_ClipInfo::kThumbIn
                                                     : group == 0x8610 ? CMXF_Parvex_ClipInfo::kThumbRef
                                                                       : CMXF_Parvex_ClipInfo::kThumbOut];
    uint32_t n = 0;
    switch (tag & 0xF) {
        case 0:
            if (Number(value, 1, &n))
                thumb._nCx = static_cast<uint8_t>(n);
            break;
        case 1:
            if (Number(value, 1, &n))
                thumb._nCy = static_cast<uint8_t>(n);
            break;
        case 2:
            // Kept as a file position, since the window may move; the thumbnail's data is the item
            // value itself.
            thumb._qwFilePos = _qwBufferFilePos + value;
            break;
        case 3:
            if (Number(value, 4, &n))
                thumb._nField = n;
            break;
        default:
            break;
    }
    return true;
}
