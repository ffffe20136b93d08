/*
 * Reads a Parvex clip file block by block. Open asks the clip file reader for the header and
 * footer, then builds a block data object for the clip's block kind and size. With a footer
 * (indexed), block positions and the block that holds a field come from the clip info. Without a
 * footer, the reader learns blocks by reading their tables into a map of first field and field
 * count per block, finds the last valid block by scanning back from the file end, and reaches a
 * field by interpolating between known blocks. Open must succeed before any seek, read or in/out
 * call, and Close resets the state they share.
 */
#include "reading/parvex/CParvexDataReader.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/CLogManager.h"
#include "common/CTimeCode.h"
#include "common/TcDate.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "reading/parvex/ParvexWrittenBlocks.h"
#include "serverblock/ServerBlock.h"

namespace
{

// How many blocks FindLastValidBlock tries, walking backwards from its first candidate, before it
// gives up.
constexpr uint32_t kMaxScanCandidates = 15;
constexpr uint32_t kPathCapacity = 260;
// A _nSerTCVersion equal to this means the stored serial timecode bytes are not used, and the
// in-point date is taken from a keyword or from the creation time instead.
constexpr uint16_t kNoDateWord = 0xFFFF;
// A _nPrimaryTC equal to this means no primary timecode is chosen, so the timecode offset from the
// clip info is kept.
constexpr uint8_t kNoPrimaryTc = 0xFF;

// Rate system to the stamp's frame system: 25 fps, 29.97 drop-frame or 30 fps.
uint32_t StampSystem(uint32_t rateSystem)
{
    // Any rate system not listed, 0 included, falls back to 3.
    switch (rateSystem) {
        case 4:
        case 7:
            return 4;
        case 5:
        case 8:
            return 5;
        default:
            return 3;
    }
}

// Reads two decimal digits starting at at, for example "150324" at 2 gives 3. The size is checked
// first so that text[at + 1] is always in range.
bool TwoDigits(const std::string& text, size_t at, int* value)
{
    if (text.size() < at + 2 || !std::isdigit(static_cast<unsigned char>(text[at])) ||
        !std::isdigit(static_cast<unsigned char>(text[at + 1])))
        return false;
    *value = (text[at] - '0') * 10 + (text[at + 1] - '0');
    return true;
}

}  // namespace

CParvexDataReader::CParvexDataReader(const std::string& logName, uint32_t bufferSize)
    : CDataReader(bufferSize, logName), _mxfFileReader(logName)
{
    // The table buffer that ReadBlockTable fills with one block's table at a time.
    _pTableBuffer = platform::MakePageBuffer(kBavdHeaderAreaSize);
}

CParvexDataReader::~CParvexDataReader()
{
    // Drops the clip info and block data and closes the clip file reader.
    CParvexDataReader::Close();
}

void CParvexDataReader::Log(const char* format, ...) const
{
    // Messages longer than the buffer are cut short by vsnprintf rather than overflowing it.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    theLogManager.LogTo(_szLogName, "%s", text);
}

int32_t CParvexDataReader::Close()
{
    // Open calls this first, so every step here has to work on a reader that was never opened.
    // _nCurrentBlock -1 means no block is selected.
    _bOpen = false;
    _pClipInfo.reset();
    _nCurrentBlock = -1;
    _pBlockData.reset();
    if (_mxfFileReader.IsOpen())
        _mxfFileReader.Close();
    return 0;
}

uint32_t CParvexDataReader::TcSystem() const
{
    // Without clip info, and for a system of 0 or one outside CTimeCode's range, system 3 is used.
    if (!_pClipInfo)
        return 3;
    const uint32_t system = _pClipInfo->_nTCSystem ? _pClipInfo->_nTCSystem : _pClipInfo->_nSystem;
    return system > 0 && system < CTimeCode::kSystemCount ? system : 3;
}

uint32_t CParvexDataReader::FieldsPerFrame() const
{
    return CTimeCode::GetSystemFieldsPerFrame(TcSystem());
}

double CParvexDataReader::TimeOfField(uint32_t field) const
{
    const uint32_t in = _pClipInfo ? _pClipInfo->_nFileFieldIn : 0;
    // Signed, so a field before the file's in field gives a negative time. For example, with in
    // field 100, field 150 is 50 field durations.
    const int64_t fields = int64_t{field} - in;
    return static_cast<double>(fields) * CTimeCode::GetFieldDuration(TcSystem());
}

int64_t CParvexDataReader::GetOffsetTC()
{
    // The stored offset is read as a signed 32-bit value. -1 is also what this returns when no
    // clip is loaded.
    return _pClipInfo ? static_cast<int64_t>(static_cast<int32_t>(_pClipInfo->_nOffsetTC)) : -1;
}

int32_t CParvexDataReader::BlockPosition(uint32_t n, uint64_t* position) const
{
    // Indexed clips take the position from the footer index, and the block's first field is
    // discarded. Otherwise blocks are laid out evenly from kDataStart, so block 3 of size B starts
    // at kDataStart + 3B.
    if (_bIndexed) {
        uint32_t first = 0;
        return _pClipInfo->GetBlockInfo(n, &first, position);
    }
    *position = kDataStart + uint64_t{n} * _pClipInfo->_nBlockSize;
    return 0;
}

int32_t CParvexDataReader::SetBlockIndex(int32_t n)
{
    if (!_bOpen || !_pClipInfo || n < 0)
        return -1;
    BeforeFileAccess();
    // Only an indexed clip knows its block count. Unindexed positions are computed even past the
    // known blocks.
    if (_bIndexed && static_cast<uint32_t>(n) >= _pClipInfo->_nBlocks)
        return kNoSuchBlock;
    uint64_t position = 0;
    if (const int32_t rc = BlockPosition(static_cast<uint32_t>(n), &position); rc != 0) {
        Log("%s (CParvexDataReader::SetBlockIndex) GetBlockInfo failed for block %d", kLogTag, n);
        return rc;
    }
    // The source was handed over at Open: the clip file reader is what reads the blocks.
    if (_mxfFileReader.Seek(position) != 0)
        return -1;
    // The current block changes only once the seek has succeeded.
    _nCurrentBlock = n;
    return 0;
}

int32_t CParvexDataReader::Seek(uint64_t position)
{
    if (!_bOpen || !_pClipInfo)
        return -1;
    // Positions inside the header area go to block 0. For example, kDataStart + 2.5 blocks gives
    // block 2, and block numbers beyond INT32_MAX are clamped.
    if (position <= kDataStart)
        return SetBlockIndex(0);
    const uint64_t block = (position - kDataStart) / _pClipInfo->_nBlockSize;
    return SetBlockIndex(block > INT32_MAX ? INT32_MAX : static_cast<int32_t>(block));
}

int32_t CParvexDataReader::ReadBlockTable(uint32_t n, CBlockData* blockData)
{
    uint64_t position = 0;
    if (!_pTableBuffer || BlockPosition(n, &position) != 0)
        return -1;
    BeforeFileAccess();
    // Only the block's table is read, at its table offset within the block. A seek failure or
    // short read gives -1, and a table that SetTable rejects gives kOpenBadFirstTable. The file
    // position and blockData change, but _nCurrentBlock does not.
    const uint32_t size = blockData->GetTableSize();
    uint32_t read = 0;
    if (_mxfFileReader.Seek(position + blockData->GetTableOffset()) != 0 ||
        _mxfFileReader.ReadData(_pTableBuffer.get(), size, &read) != 0 || read != size)
        return -1;
    return blockData->SetTable(_pTableBuffer.get()) == 0 ? 0 : kOpenBadFirstTable;
}

void CParvexDataReader::NoteBlock(uint32_t n, uint32_t first, uint32_t end)
{
    // end is exclusive: first 100 and end 151 give a count of 51. Stored out, block count and file
    // out field only ever grow here.
    _blockMap[n] = BlockSpan{first, end - first};
    _nStoredFieldOut = std::max(_nStoredFieldOut, end);
    if (_pClipInfo->_nBlocks < n + 1)
        _pClipInfo->_nBlocks = n + 1;
    // Interlaced clips end on a whole frame, as the out field of a finished clip's index is taken.
    const uint32_t out = TcSystem() < 6 ? end - (end & 1) : end;
    if (_pClipInfo->_nFileFieldOutExcluded < out)
        _pClipInfo->_nFileFieldOutExcluded = out;
}

int32_t CParvexDataReader::Open(uint32_t flag)
{
    Close();
    char path[kPathCapacity];
    if (!_pSource || _pSource->GetPath(path, sizeof path) < 0)
        return kOpenNoName;
    _szFileName = path;
    // Only an owned source is dropped. A source handed in from outside stays set.
    if (flag && _pSource == _pOwnedSource.get()) {
        // The reader reads the file itself from now on.
        _pOwnedSource.reset();
        _pSource = nullptr;
    }
    _blockMap.clear();
    // Cleared so that a reopened reader does not keep the previous file's known blocks or range.
    _nStoredFieldIn = _nStoredFieldOut = 0;

    // Read sizes for the clip file reader are bounded between 512 KB and 8 MB.
    _mxfFileReader.SetMinMaxRd(0x80000, 0x800000);
    if (const uint32_t rc = _mxfFileReader.Open(_szFileName); rc != 0) {
        Log("CMXF_Parvex_AudioDataReader::Open - _mxfFileReader.Open Failed");
        return static_cast<int32_t>(rc);
    }
    _pClipInfo = std::make_unique<CMXF_Parvex_ClipInfo>();
    int indexed = 0;
    // readFooter 1 reads 64 KB of header and then the footer. indexed becomes 1 only when the
    // footer was found and read whole.
    if (const int32_t rc = _mxfFileReader.GetHeaderData(_pClipInfo.get(), 1, &indexed); rc != 0) {
        Log("CMXF_Parvex_DataReader::Open - _mxfFileReader.GetHeaderData Failed");
        Close();
        return rc;
    }
    _bIndexed = indexed != 0;
    CMXF_Parvex_ClipInfo& info = *_pClipInfo;
    // BAVD clips of 8 MB blocks may carry block kind 3; the block size tells the BAVD size.
    const uint32_t kind = info._nBlockType == 3 ? 2 : info._nBlockType;
    _pBlockData = CreateBlockData(kind, info._nBlockSize);
    if (!_pBlockData) {
        Log("%s Unknown Rix Block Size !!! (kind %u, size 0x%X)", kLogTag, info._nBlockType, info._nBlockSize);
        Close();
        return kOpenUnknownBlock;
    }
    // Reads below look at the open flag; it is cleared again on failure.
    _bOpen = true;

    // Without a footer, block 0's table gives the start, and the count, in and out are zeroed
    // first so that NoteBlock's maxima start from nothing.
    if (!_bIndexed) {
        const int32_t rc = ReadBlockTable(0, _pBlockData.get());
        if (rc != 0) {
            Log(rc == kOpenBadFirstTable ? "%s *** Block's SetBlockInfo FAILED !"
                                         : "%s *** Read Block Buffer's Info FAILED",
                kLogTag);
            Close();
            // Any failure other than a rejected table is reported as a missing first table.
            return rc == kOpenBadFirstTable ? kOpenBadFirstTable : kOpenNoFirstTable;
        }
        info._nBlocks = 0;
        info._nFileFieldIn = 0;
        info._nFileFieldOutExcluded = 0;
        NoteBlock(0, _pBlockData->GetFirstField(), _pBlockData->GetEndField());
        if (!FindLastValidBlock()) {
            Log("%s *** FAILED to Load LAST Valid Block !", kLogTag);
            Close();
            return kOpenNoLastBlock;
        }
    }

    _nStoredFieldIn = info._nFileFieldIn;
    _nStoredFieldOut = std::max(_nStoredFieldOut, info._nFileFieldOutExcluded);
    // For interlaced systems, in fields are rounded up to even and out fields down: in 101 becomes
    // 102, and out 251 becomes 250.
    if (TcSystem() < 6) {
        auto raise = [](uint32_t& field) { field += field & 1; };
        auto lower = [](uint32_t& field) { field -= field & 1; };
        raise(info._nIn);
        raise(info._nFileFieldIn);
        lower(info._nOut);
        lower(info._nFileFieldOutExcluded);
    }
    // An in field of 0 with known blocks takes the first known block's first field, for both the
    // clip and the stored in.
    if (info._nFileFieldIn == 0 && !_blockMap.empty())
        info._nFileFieldIn = _nStoredFieldIn = _blockMap.begin()->second.nFirst;
    // Keeps out at or above in, so the range is never negative.
    if (info._nFileFieldOutExcluded < info._nFileFieldIn)
        info._nFileFieldOutExcluded = info._nFileFieldIn;
    if (info._nBlocks == 0)
        info._nBlocks = info.GetBlockCount();

    _nTimecodeOffset = static_cast<int32_t>(info._nOffsetTC);
    SetInPointStamps();
    // A registry switch that is read as 1 when the value is absent.
    const uint32_t usePrimary =
        platform::Registry::GetDword(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Common", "Use PrimaryTC")
            .value_or(1);
    const CMXF_Parvex_ClipDescriptor* head = info.GetFirstClip();
    // The primary stamp is taken only when both stamps are known. A nonzero _nPrimaryTC picks the
    // time-of-day stamp (index 0), and zero picks the user stamp (index 1).
    if (usePrimary && head && head->_nPrimaryTC != kNoPrimaryTc && _nTcInStamp[0] != kUnknownStamp &&
        _nTcInStamp[1] != kUnknownStamp) {
        TcDate chosen;
        uint8_t packed[TcDate::kPackedSize];
        const uint64_t stamp = _nTcInStamp[head->_nPrimaryTC ? 0 : 1];
        // The 64-bit stamp is spread into bytes, highest byte first.
        for (int i = 0; i < 8; ++i)
            packed[i] = static_cast<uint8_t>(stamp >> (56 - 8 * i));
        if (chosen.Unpack(false, packed) == TcDate::kPackedSize)
            _nTimecodeOffset = int64_t{chosen.GetFieldOfDay()} - info._nFileFieldIn;
    }
    _nCurrentBlock = -1;
    return 0;
}

uint64_t CParvexDataReader::InPointStamp(const uint8_t* stored, uint32_t field) const
{
    // Without a first clip descriptor, no stamp can be built.
    const CMXF_Parvex_ClipDescriptor* head = _pClipInfo->GetFirstClip();
    if (!head)
        return kUnknownStamp;
    TcDate date;
    if (head->_nSerTCVersion != kNoDateWord)
        return date.Unpack(true, stored) == TcDate::kPackedSize ? date.GetPacked() : kUnknownStamp;

    std::tm day{};
    bool haveDay = false;
    const std::string& keyword = head->_szKeywords[parvex::kMaxKeywords - 1];
    // The last keyword is read as DDMMYY, so "150324" gives 15 March 2024. A keyword shorter than
    // 6 characters falls through to the creation time, and non-digits in its first six characters
    // give an unknown stamp.
    if (keyword.size() >= 6) {
        int d = 0, m = 0, y = 0;
        if (!TwoDigits(keyword, 0, &d) || !TwoDigits(keyword, 2, &m) || !TwoDigits(keyword, 4, &y)) {
            Log("*** CParvexDataReader::GetTcIn EXCEPTION ! Failed to convert keyword5 to a date.");
            return kUnknownStamp;
        }
        y += 2000;
        // A two-digit year of 00 gives 2000, which is outside the accepted range, so the creation
        // time is used instead.
        haveDay = y >= 2001 && y <= 2200 && m >= 1 && m <= 12 && d <= 31;
        day.tm_year = y - 1900;
        day.tm_mon = m - 1;
        day.tm_mday = d;
    }
    if (!haveDay) {
        // The creation time is the local wall-clock time counted as seconds since 1970.
        const auto t = static_cast<std::time_t>(_pClipInfo->_qwLocalCreationTime);
        // gmtime_r splits the seconds without applying a time zone, so the local wall-clock value
        // is kept as it is.
        if (!gmtime_r(&t, &day))
            return kUnknownStamp;
        const int y = day.tm_year + 1900;
        if (y < 1901 || y > 2200)
            return kUnknownStamp;
    }
    // A day the stamp cannot hold (before 1970) leaves the stamp unknown.
    if (!TcDateFromDateFields(StampSystem(_pClipInfo->_nSystem), day, field, 0, &date))
        return kUnknownStamp;
    return date.GetPacked();
}

void CParvexDataReader::SetInPointStamps()
{
    // Both stamps start unknown, so a clip without a descriptor leaves them that way for Open.
    _nTcInStamp[0] = _nTcInStamp[1] = kUnknownStamp;
    const CMXF_Parvex_ClipDescriptor* head = _pClipInfo->GetFirstClip();
    if (!head)
        return;
    // Both stamps use the in field moved by the clip's timecode offset. Stamp 0 comes from the
    // time-of-day bytes and stamp 1 from the user bytes.
    const uint32_t field = _pClipInfo->_nFileFieldIn + _pClipInfo->_nOffsetTC;
    _nTcInStamp[0] = InPointStamp(head->_aSerTCTod, field);
    _nTcInStamp[1] = InPointStamp(head->_aSerTCUsr, field);
}

bool CParvexDataReader::FindLastValidBlock()
{
    if (!_pClipInfo)
        return false;
    CMXF_Parvex_ClipInfo& info = *_pClipInfo;
    const uint64_t size = platform::File::SizeOf(_szFileName).value_or(0);
    // Only whole blocks after kDataStart count: kDataStart + 5.5 blocks of file gives 5.
    uint64_t whole = size > kDataStart ? (size - kDataStart) / info._nBlockSize : 0;
    // A separate reader and scratch block are used so that the main reader's position and block
    // data stay as they are.
    CFileReader reader(_szLogName);
    const uint32_t kind = info._nBlockType == 3 ? 2 : info._nBlockType;
    std::unique_ptr<CBlockData> scratch = CreateBlockData(kind, info._nBlockSize);
    // A table in one read, a whole block (LastPictureWritten) in one: the reader's own default, a sector a read, would
    // make a block's look thousands of reads of a local disk, each its own trip without the page cache.
    if (scratch)
        reader.SetMinMaxRd(scratch->GetTableSize(), info._nBlockSize);
    if (!scratch || reader.Open(_szFileName) != 0) {
        Log("%s FAILED to allocate File Reader !!!", kLogTag);
        return false;
    }
    platform::PageBuffer table = platform::MakePageBuffer(scratch->GetTableSize());
    const auto readTable = [&](uint64_t n) {
        uint32_t read = 0;
        return table && reader.Seek(kDataStart + n * info._nBlockSize + scratch->GetTableOffset()) == 0 &&
               reader.ReadData(table.get(), scratch->GetTableSize(), &read) == 0 && read == scratch->GetTableSize();
    };
    // Room reserved ahead of the recording reads as zeros: the file is written up to its first block of zeros, and
    // the recorder went past the block before it, whose last picture tells whether it is there.
    const uint64_t known = _blockMap.empty() ? 0 : _blockMap.rbegin()->first + 1;
    // The search starts no earlier than the blocks already known. A block whose table reads whole
    // and is all zeros marks the end of what was written.
    const uint64_t written = parvex::WrittenBlocks(std::min(known, whole), whole, [&](uint64_t n) {
        return readTable(n) && parvex::IsAllZero(table.get(), scratch->GetTableSize());
    });
    // A file without footer is still being recorded, and its last whole block may still be in the making: its
    // size can be on disk before its bytes are (a writer on another host, whose lock is not seen here). That
    // block is left out, so that no unwritten bytes are ever handed out as pictures, unless the file goes on
    // past it (the writer began the next block or wrote its footer) and its last picture is there, or the block
    // itself reaches the end its header declares and its last picture is there: a recording holds nothing past it.
    // A file no longer written has all its bytes: its last block counts once its last picture is there.
    bool movedOn = _bNoLongerWritten || written < whole || size > kDataStart + whole * info._nBlockSize;
    whole = written;
    // A block also counts as finished when the clip declares an out past its in and the block's
    // end field reaches that out.
    if (!movedOn && whole > 0 && readTable(whole - 1) && scratch->IsValid(table.get()) &&
        scratch->SetTable(table.get()) == 0 && info._nOut > info._nIn && scratch->GetEndField() >= info._nOut)
        movedOn = true;
    // With moved on, the last written block is a candidate. Otherwise the one before it is: 10
    // written blocks give candidate 9 or candidate 8.
    const uint64_t margin = movedOn ? 1 : 2;
    // Too few blocks leaves an empty range with a count of 0 and out equal to in.
    if (whole < margin) {
        reader.Close();
        info._nBlocks = 0;
        info._nFileFieldOutExcluded = info._nFileFieldIn;
        return false;
    }
    uint32_t candidate = static_cast<uint32_t>(std::min<uint64_t>(whole - margin, UINT32_MAX - 1));
    Log("%s Measured File Size: %" PRIu64 " [%u Blocks]", kLogTag, kDataStart + uint64_t{candidate} * info._nBlockSize,
        candidate);
    // The end block is already known, so nothing is re-read.
    if (_blockMap.count(candidate)) {
        reader.Close();
        Log("%s -> UNCHANGED FILE END !!", kLogTag);
        return true;
    }
    bool found = false;
    for (uint32_t tries = 0; table && tries < kMaxScanCandidates; ++tries) {
        if (readTable(candidate) && scratch->IsValid(table.get()) &&
            (tries > 0 || !movedOn || LastPictureWritten(reader, candidate))) {
            found = true;
            break;
        }
        if (candidate == 0)
            break;
        --candidate;
    }
    reader.Close();
    if (!found) {
        Log("%s -> NO Valid Block found !!!", kLogTag);
        return false;
    }
    Log("%s Last Valid Block found location: %" PRIu64 " [%u Blocks]", kLogTag,
        kDataStart + uint64_t{candidate} * info._nBlockSize, candidate);
    // The backward scan can land on a block that is already in the map.
    if (_blockMap.count(candidate)) {
        Log("%s -> LAST BLOCK UNCHANGED !!", kLogTag);
        return true;
    }
    // The scratch object keeps the current block of the readers untouched.
    if (scratch->SetTable(table.get()) != 0)
        return false;
    NoteBlock(candidate, scratch->GetFirstField(), scratch->GetEndField());
    Log("%s -> New File End: %u", kLogTag, info._nFileFieldOutExcluded);
    return true;
}

bool CParvexDataReader::LastPictureWritten(CFileReader& reader, uint32_t block)
{
    const CMXF_Parvex_ClipInfo& info = *_pClipInfo;
    const uint32_t kind = info._nBlockType == 3 ? 2 : info._nBlockType;
    std::unique_ptr<CBlockData> data = CreateBlockData(kind, info._nBlockSize);
    platform::PageBuffer bytes = platform::MakePageBuffer(info._nBlockSize);
    uint32_t read = 0;
    // Reads and parses the whole block. A block with no fields counts as not written.
    if (!data || !bytes || reader.Seek(kDataStart + uint64_t{block} * info._nBlockSize) != 0 ||
        reader.ReadData(bytes.get(), info._nBlockSize, &read) != 0 || read != info._nBlockSize ||
        data->SetBlock(bytes.get()) != 0 || data->GetEndField() == data->GetFirstField())
        return false;
    uint32_t pictureSize = 0;
    const uint8_t* picture = parvex::FurthestPicture(
        data->GetEndField() - data->GetFirstField(),
        [&data](uint32_t i, uint32_t* size) { return data->GetFieldData(i, size); }, &pictureSize);
    // Written only when the furthest picture found has bytes that are not all zero.
    const bool written = picture && !parvex::IsAllZero(picture, pictureSize);
    if (!written)
        Log("%s -> Last block %u not written yet", kLogTag, block);
    return written;
}

int32_t CParvexDataReader::SearchBlockMap(uint32_t target)
{
    // The map is ordered by block number. Each round reads one block strictly between two adjacent
    // known blocks, so the gap shrinks until the target is held or a gap is proven.
    for (;;) {
        // The known blocks on either side of the target; block numbers and fields grow together.
        const auto hi = std::find_if(_blockMap.begin(), _blockMap.end(),
                                     [target](const auto& b) { return b.second.nFirst > target; });
        // A target before the first known block's first field lies outside the clip.
        if (hi == _blockMap.begin())
            return kBeyondEnd;
        const auto lo = std::prev(hi);
        // lo's first field is at or below the target, so the unsigned difference cannot wrap.
        if (target - lo->second.nFirst < lo->second.nCount)
            return SetBlockIndex(static_cast<int32_t>(lo->first));
        if (hi == _blockMap.end() || hi->first - lo->first < 2) {
            // Past the known end, or a gap of fields between adjacent blocks: nothing holds the target.
            _nCurrentBlock = -1;
            return kBeyondEnd;
        }
        // Linear interpolation: lo block 10 at field 1000 and hi block 20 at field 2000 give 100
        // fields per block. Target 1550 then gives 15.5, rounded to 16 and clamped into 11..19.
        const double perBlock =
            static_cast<double>(hi->second.nFirst - lo->second.nFirst) / static_cast<double>(hi->first - lo->first);
        const double estimate = lo->first + (target - lo->second.nFirst) / perBlock;
        const uint32_t guess =
            std::clamp<uint32_t>(static_cast<uint32_t>(std::lround(estimate)), lo->first + 1, hi->first - 1);
        // A failed read leaves no block selected and returns the read's result.
        const int32_t rc = ReadBlockTable(guess, _pBlockData.get());
        if (rc != 0) {
            _nCurrentBlock = -1;
            return rc;
        }
        NoteBlock(guess, _pBlockData->GetFirstField(), _pBlockData->GetEndField());
    }
}

int32_t CParvexDataReader::GoToFieldOffset(int64_t field)
{
    if (!_bOpen || !_pClipInfo)
        return -1;
    CMXF_Parvex_ClipInfo& info = *_pClipInfo;
    // field counts from the clip's in field. Negative values mean the in field itself, and sums
    // are capped at UINT32_MAX.
    const int64_t wanted = std::max<int64_t>(field, 0) + info._nFileFieldIn;
    uint32_t target = static_cast<uint32_t>(std::min<int64_t>(wanted, UINT32_MAX));
    if (_bIndexed) {
        // Targets at or past the end step back one frame from out: in 0, out 500 and 2 fields per
        // frame give 498. A clip shorter than a frame gives the in field.
        if (target >= info._nFileFieldOutExcluded) {
            const uint32_t back = FieldsPerFrame();
            target = info._nFileFieldOutExcluded >= info._nFileFieldIn + back ? info._nFileFieldOutExcluded - back
                                                                              : info._nFileFieldIn;
        }
        int32_t block = -1;
        if (info.GetBlockFromField(target, &block) < 0 || block < 0)
            return -1;
        return SetBlockIndex(block);
    }
    if (!_blockMap.empty()) {
        const auto& last = *_blockMap.rbegin();
        // Past the last known block, the file end is scanned again because the file may have
        // grown. Only when the target still lies beyond the new end is it out of range.
        if (target >= last.second.nFirst + last.second.nCount) {
            FindLastValidBlock();
            const auto& now = *_blockMap.rbegin();
            if (target >= now.second.nFirst + now.second.nCount) {
                _nCurrentBlock = -1;
                return kBeyondEnd;
            }
        }
    }
    return SearchBlockMap(target);
}

uint32_t CParvexDataReader::ReachedField() const
{
    uint32_t first = 0;
    // With no block selected, the clip's in field is reported.
    if (_nCurrentBlock < 0)
        return _pClipInfo ? _pClipInfo->_nFileFieldIn : 0;
    if (_bIndexed) {
        uint64_t position = 0;
        // The result is ignored, so a failed lookup reports field 0.
        _pClipInfo->GetBlockInfo(static_cast<uint32_t>(_nCurrentBlock), &first, &position);
    } else if (auto it = _blockMap.find(static_cast<uint32_t>(_nCurrentBlock)); it != _blockMap.end()) {
        first = it->second.nFirst;
    }
    return first;
}

int32_t CParvexDataReader::GoToTime(double* seconds)
{
    if (!_bOpen || !_pClipInfo || !seconds)
        return -1;
    // NaN and negative times mean the start.
    const double wanted = std::isnan(*seconds) || *seconds < 0 ? 0.0 : *seconds;
    // The 0.001 keeps an exact field time from being floored one field short: 0.04 s at 0.02 s per
    // field gives 2, not 1.
    const double fields = std::floor(wanted / CTimeCode::GetFieldDuration(TcSystem()) + 0.001);
    const int32_t rc =
        GoToFieldOffset(fields < static_cast<double>(INT32_MAX) ? static_cast<int64_t>(fields) : INT32_MAX);
    if (rc == 0)
        *seconds = TimeOfField(ReachedField());
    return rc;
}

int32_t CParvexDataReader::GetStoredInOut(int64_t* in, int64_t* out) const
{
    if (!_bOpen || !_pClipInfo)
        return -1;
    *in = int64_t{_nStoredFieldIn} + _nTimecodeOffset;
    *out = int64_t{std::max(_nStoredFieldOut, _nStoredFieldIn)} + _nTimecodeOffset;
    return 0;
}

int32_t CParvexDataReader::GetInOut(int32_t* in, int32_t* out, int32_t* system)
{
    if (!_bOpen || !_pClipInfo)
        return -1;
    if (in)
        *in = static_cast<int32_t>(_pClipInfo->_nFileFieldIn + _nTimecodeOffset);
    if (out) {
        // Without a footer, each request for out scans the file end again, so a file still growing
        // reports its newest end.
        if (!_bIndexed) {
            Log("%s Invalid footer, reading last block !", kLogTag);
            FindLastValidBlock();
        }
        *out = static_cast<int32_t>(_pClipInfo->_nFileFieldOutExcluded + _nTimecodeOffset);
    }
    if (system)
        *system = static_cast<int32_t>(TcSystem());
    return 0;
}
