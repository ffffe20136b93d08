/*
 * Reads a clip from a video server through FTP block transfers, with an RPC channel that reports a
 * growing clip's points. Initialize connects, reads the clip table XML for the points, time stamps
 * and coding, opens the clip stream at a start field and learns the block size and layout from the
 * first block. Reads then move a cursor (fields into the current block) and a video channel index
 * inside that block. StepForward, StepBackward and Reposition fetch another block when the cursor
 * leaves it, and share the block and position state with the preload thread under _csPosition.
 * Trains (".TRN") and clips opened with "-refresh_limits" have IN/OUT refreshed over RPC and are
 * followed while their recording lasts.
 */
#include "reading/rix/CRixFTPDataReader.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/CLogManager.h"
#include "common/CSlowCallWatch.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "reading/rix/CRecordingStallWatch.h"
#include "serverblock/ServerBlock.h"
#include "xml/CXmlDocument.h"

namespace
{
// Largest clip-table XML accepted: ReadClipInfo fails with -3 on a larger file, an empty one or a
// size it cannot get.
constexpr uint32_t kMaxClipTableSize = 0xFFFFF;
// Initialize cuts a longer source URL to this many characters before using it.
constexpr uint32_t kUrlLength = 259;
// A train longer than this has its OUT pulled back this many fields from the recording edge.
constexpr uint32_t kTrainOutMargin = 600;
// Reading of a train starts this many fields before its pulled-back OUT, but never before IN.
constexpr uint32_t kTrainStartBack = 400;
// A server whose welcome version is below this is asked with RpcSeqInOut, which gives no recording
// state; newer ones with RpcSeqStatus.
constexpr double kRpcSeqStatusVersion = 7.07;
// The time-out passed to both RPC point queries.
constexpr uint16_t kRpcTimeout = 3000;
// Big-endian word that opens a metadata chunk in front of a picture; CurrentElement skips such
// chunks.
constexpr uint32_t kMetadataMarker = 0xFCFDFEFF;
// The wait Close gives StopPreloading before it closes the clip and connections.
constexpr uint32_t kCloseStopMs = 10000;
// A recording is asked for its points this often while the reader waits at its end; a cancel is seen each slice.

uint32_t EvenUp(uint32_t field)
{
    // Rounds an odd field up, e.g. 7 becomes 8 and 8 stays 8; used for IN points so they are
    // always even.
    return field & 1 ? field + 1 : field;
}

// Rounds an odd field down, e.g. 7 becomes 6; used for OUT points, which are excluded from the
// clip.
uint32_t EvenDown(uint32_t field)
{
    return field & 1 ? field - 1 : field;
}

// The element's text without surrounding blanks; empty when missing.
std::string TextOf(const CXmlDocument& doc, const char* xpath)
{
    // A missing node and a null node both give empty text, so every missing element reads as 0
    // through NumberOf.
    auto node = doc.SelectSingleNode(xpath);
    if (!node || node->IsNull())
        return std::string();
    std::string text = node->GetText();
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    // Trims both ends: "  42\n" has first 2 and last 3, giving substr(2, 2) = "42".
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A number in the base; 0 when missing or not a number.
template <typename T>
T NumberOf(const CXmlDocument& doc, const char* xpath, int base = 10)
{
    const std::string text = TextOf(doc, xpath);
    T value{};
    // The whole trimmed text must be consumed: "12ab" or an empty text gives 0; with base 16, as
    // for the time stamps, "1A" gives 26.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && ptr == text.data() + text.size() ? value : T{};
}

bool IsTwoFieldFormat(uint32_t format)
{
    // Video formats 4, 8 and 9 store one record across two fields, which doubles FieldsPerRecord
    // and makes a picture two fields.
    return format == 4 || format == 8 || format == 9;
}

uint32_t ReadBE32(const uint8_t* bytes)
{
    // Big-endian read: bytes 01 02 03 04 give 0x01020304.
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}
}  // namespace

// Both bases are built here; _nOffsetTC stays 0 until ReadClipInfo reads OFFSETTC.
CRixFTPDataReader::CRixFTPDataReader(const std::string& logName)
    : CRixFTPBlockReader(logName), CDataReader(0x10000, logName)
{
    _nOffsetTC = 0;
}

CRixFTPDataReader::~CRixFTPDataReader()
{
    Close();
    // The preload thread asks this object for the clip's limits.
    StopPreloadThread();
}

// Returns 0, -1 without a source name, -5 connection failed, -2 clip table unreadable, -4 empty
// train, -3 bad start field or clip not opened, else the code of ExtractInfoFromFirstBlock; the
// steps must run in this order, as each uses what the previous one set.
int32_t CRixFTPDataReader::Initialize(const char* options)
{
    std::string url;
    if (_pSource)
        _pSource->GetName(url);
    // The base close runs every time; the reader's own Close only when a clip is already open, so
    // an Initialize on an open reader drops the old clip first.
    CDataReader::Close();
    if (url.size() > kUrlLength)
        url.resize(kUrlLength);
    if (url.empty())
        return -1;
    if (_bOpen)
        Close();
    _szClipUrl = url;
    // A train is recognised only by an exact ".TRN" at the end of the URL; trains never use the
    // "-refresh_limits" option since they are followed anyway.
    _bTrain = url.size() >= 4 && url.compare(url.size() - 4, 4, ".TRN") == 0;
    _bRefresh = !_bTrain && options && std::strstr(options, "-refresh_limits");
    _dServerVersion = 0;
    if (SetClipUrl(url, true) != 0) {
        theLogManager.LogTo(LogName(), "*** Rix FTP Connection failed for %s !", url.c_str());
        return -5;
    }
    if (ReadClipInfo() != 0) {
        theLogManager.LogTo(LogName(), "*** ReadClipInfo() failed for %s !", url.c_str());
        return -2;
    }
    // The stream opens at IN unless a train moves the start below.
    int64_t start = ToServer(_nIn);
    if (_bTrain) {
        if (_nIn == 0 && _nOut == 0) {
            theLogManager.LogTo(LogName(), "*** This train is not valid: %s!", url.c_str());
            return -4;
        }
        // Kept clear of the recording edge, and never before the train's IN; a train younger than the margin is
        // read from its IN up to what it holds (it is followed from there).
        const uint32_t clear = _nOut > kTrainOutMargin ? _nOut - kTrainOutMargin : 0;
        // With IN 0 and OUT 1000 the clear point is 400, so OUT becomes 400; with OUT 500 the
        // clear point is 0, not past IN, and OUT stays.
        if (clear > _nIn)
            _nOut = clear;
        start = std::max<int64_t>(ToServer(_nOut) - kTrainStartBack, ToServer(_nIn));
    }
    // Field numbers are 32-bit on the server, so a start of zero, below zero or above UINT32_MAX
    // cannot be opened.
    if (start <= 0 || start > UINT32_MAX) {
        theLogManager.LogTo(LogName(), "Could not open %s! (start field %" PRId64 ")", url.c_str(), start);
        return -3;
    }
    if (OpenClip(kRetrieve, start, kSiteSeek) != 0) {
        theLogManager.LogTo(LogName(), "Could not open %s!", url.c_str());
        return -3;
    }
    // No block is held until the first one is read, so a failure below leaves nothing stale for
    // the cursor.
    _nFieldsInBlock = 0;
    _pBlock = nullptr;
    ResetPreloadState();
    // Sets the block size and cache as well as the picture layout; it must follow OpenClip.
    int32_t result = ExtractInfoFromFirstBlock(static_cast<uint32_t>(start));
    if (result != 0)
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::Initialize: Could not read first block!");
    theLogManager.LogTo(LogName(), "ExtractInfoFromFirstBlock: #Fields/Frame=%d #video=%d #audio=%d",
                        static_cast<int>(_nFieldsPerPicture), static_cast<int>(_nVideoChannels),
                        static_cast<int>(_nAudioChannels));
    if (result != 0)
        return result;
    // The cursor is counted from the first field of the block just read, so it points at the start
    // field.
    _nCursor = static_cast<uint32_t>(start) - _bavd.GetFirstField();
    _nChannel = 0;
    // These seed the stillness test of RefreshPoints for old servers: OUT counts as moving from
    // now on.
    _nLastOut = _nOut;
    _bRecording = true;
    _dOutStillSince = platform::PerfSeconds();
    // Trains are not preloaded; their blocks are read on demand, and ReadBlock passes noRestart
    // for them.
    if (!_bTrain)
        StartPreloading();
    _bOpen = true;
    _bInitialized = true;
    return 0;
}

// The clip table is the clip's file name with its extension replaced: "CLIP.BIN" gives "CLIP.XML",
// and a name without a dot gets ".XML" appended.
int32_t CRixFTPDataReader::ReadClipInfo()
{
    const std::string& clip = GetClipName();
    const std::string name = clip.substr(0, clip.rfind('.')) + ".XML";
    int64_t size = -1;
    if (SetDirectoryNoCreate(GetClipDirectory().c_str()) != 0 || GetFileSize(name, &size) != 0 || size < 1 ||
        size > kMaxClipTableSize) {
        theLogManager.LogTo(LogName(), "ReadClipInfo: Abnormal file size (%" PRId64 ") for file %s", size,
                            name.c_str());
        return -3;
    }
    // The buffer is exactly the file size; a short read counts as a failure below.
    std::string text(static_cast<size_t>(size), '\0');
    uint32_t count = 0;
    const bool read = OpenClipXml(kRetrieve) == 0 && ReadData(text.data(), static_cast<uint32_t>(size), &count, 0) == 0;
    // A failed or short read closes the transfer as an abort, which makes OnFtpError take the
    // answering 426 as normal.
    FtpCloseFile(!read || count != size);
    CXmlDocument doc;
    if (!read || count != size || !doc.LoadXml(text)) {
        theLogManager.LogTo(LogName(), "ReadClipInfo: could not parse successfully the xml metadata for media %s!",
                            clip.c_str());
        return -4;
    }

    TextOf(doc, "//QVCLIPTABLE/STATUS");
    // OFFSETTC is added to every point, so IN 101 with OFFSETTC 1000 becomes 1101 and then 1102
    // after EvenUp.
    _nOffsetTC = NumberOf<int64_t>(doc, "//QVCLIPTABLE/OFFSETTC");
    auto point = [&](const char* xpath) { return static_cast<uint32_t>(NumberOf<int64_t>(doc, xpath) + _nOffsetTC); };
    _nIn = EvenUp(point("//QVCLIPTABLE/IN"));
    _nOut = EvenDown(point("//QVCLIPTABLE/OUT"));
    _nShortIn = EvenUp(point("//QVCLIPTABLE/SHORTIN"));
    _nShortOut = EvenDown(point("//QVCLIPTABLE/SHORTOUT"));
    // The stamps are hex with their lowest bit cleared: "1B" gives 27, kept as 26.
    auto stamp = [&](const char* xpath) { return NumberOf<uint64_t>(doc, xpath, 16) & ~uint64_t{1}; };
    _nTcUsrSource = stamp("//QVCLIPTABLE/TC_USR_SOURCE");
    _nTcTodSource = stamp("//QVCLIPTABLE/TC_TOD_SOURCE");
    _nTcUsrCurrent = stamp("//QVCLIPTABLE/TC_USR_CURRENT");
    _nTcTodCurrent = stamp("//QVCLIPTABLE/TC_TOD_CURRENT");

    // AUDIOMODE 0, which a missing element also gives, means no audio; 4 means 8 channels, 5 means
    // 16, any other value 4.
    switch (NumberOf<int32_t>(doc, "//QVCLIPTABLE/AUDIOMODE")) {
        case 0:
            _nAudioChannels = 0;
            break;
        case 4:
            _nAudioChannels = 8;
            break;
        case 5:
            _nAudioChannels = 16;
            break;
        default:
            _nAudioChannels = 4;
    }

    const uint32_t format = NumberOf<uint32_t>(doc, "//QVCLIPTABLE/VIDEOFORMAT");
    // Bits 4-5 of the format: nonzero is HD, exactly 1 is also the 720 case; e.g. 0x12 is HD and
    // 720, and its low bits 2 make it NTSC with rate system 7.
    _bHD = (format >> 4 & 3) != 0;
    _b720 = (format >> 4 & 3) == 1;
    const char* system = "(default) PAL";
    // Rate system 3 is kept for low bits 1 and for any value the switch does not name.
    _nRateSystem = 3;
    switch (format & 7) {
        case 1:
            system = "PAL";
            break;
        case 2:
        case 4:
            system = "NTSC";
            _nRateSystem = _b720 ? 7 : 4;
            break;
    }

    const char* codec = "";
    // Type 5 leaves the file and video types as they were; types 5 to 8 log an empty codec name.
    switch (NumberOf<int32_t>(doc, "//QVCLIPTABLE/VIDEOCOMPRESSIONTYPE")) {
        case 0:
            _eFileType = MJPEG_File;
            _eVideoType = _bHD ? Mjpeg4_Video : Mjpeg_Video;
            codec = "Std M-JPEG [ SD / HD-4Bands ]";
            break;
        case 1:
            _eFileType = MJPEG_File;
            _eVideoType = _b720 ? MjpegFrame_Video : Mjpeg_Video;
            codec = "M-JPEG Monoband";
            break;
        case 2:
        case 3:
            _eFileType = KorvoIMX_File;
            _eVideoType = IMX50_Video;
            codec = "IMX";
            break;
        case 4:
            _eFileType = KorvoHydrel_File;
            _eVideoType = HydrelHigh_Video;
            codec = "Hydrel";
            break;
        case 5:
            break;
        case 6:
            _eFileType = KorvoDVCPRO_File;
            _eVideoType = DVCPro720P_Video;
            break;
        case 7:
            _eFileType = KorvoDVCPRO_File;
            _eVideoType = DVCPro100_Video;
            break;
        case 8:
            _eFileType = KorvoDVCPRO_File;
            _eVideoType = DVCPro50_Video;
            break;
        default:
            _eFileType = Unknown_File;
            _eVideoType = Unknown_Video;
            codec = "Unknown";
    }
    // ASPECTRATIO 2 is stored as 3; any other value, missing included, as 2.
    _nAspect = NumberOf<int32_t>(doc, "//QVCLIPTABLE/ASPECTRATIO") == 2 ? 3 : 2;
    _nSequenceId = NumberOf<uint16_t>(doc, "//QVCLIPTABLE/SEQ");
    const std::string camera = TextOf(doc, "//QVCLIPTABLE/CAMERA");
    // A missing camera reads as 'A'; only the first character is kept.
    _cCamera = camera.empty() ? 'A' : camera[0];

    theLogManager.LogTo(LogName(), "ReadClipInfo: tcIn=%lu, tcOut=%lu, shIn=%lu, shOut=%lu",
                        static_cast<unsigned long>(_nIn), static_cast<unsigned long>(_nOut),
                        static_cast<unsigned long>(_nShortIn), static_cast<unsigned long>(_nShortOut));
    theLogManager.LogTo(LogName(), "ReadClipInfo: #audio=%lu, HD=%d, Progressive=%d seqId=%d",
                        static_cast<unsigned long>(_nAudioChannels), _bHD, _b720, _nSequenceId);
    theLogManager.LogTo(LogName(), "ReadClipInfo: codec=%s, system=%s", codec, system);
    return 0;
}

// Cache size and preload count come from the registry with defaults of 128 MB and 4 blocks; too
// small a cache is only logged, e.g. 16 MB for 8 MB blocks warns since four blocks need 32 MB, and
// setup still proceeds.
int32_t CRixFTPDataReader::SetUpCache()
{
    const std::string key = "SOFTWARE\\Brennhall\\" + platform::ProgramName();
    const uint32_t sizeMb =
        platform::Registry::GetDword(platform::RegHive::LocalMachine, key, "SrcCacheSizeInMB").value_or(128);
    const uint32_t preload =
        platform::Registry::GetDword(platform::RegHive::LocalMachine, key, "SrcPreloadNbBlocks").value_or(4);
    // The reader needs its current block and a few ahead.
    if ((uint64_t{sizeMb} << 20) < uint64_t{4} * _nBlockSize)
        theLogManager.LogTo(LogName(), "Warning: Bad cache parameters: not enough cache size!");
    return SetCacheSize(sizeMb, _nBlockSize, preload);
}

// Returns -4 for an unknown block size or a first block of another size, -2 when the cache cannot
// be set up, -1 when the start block cannot be read, 0 otherwise.
int32_t CRixFTPDataReader::ExtractInfoFromFirstBlock(uint32_t startField)
{
    const uint32_t blockSize = GetServerBlockSize();
    if (blockSize != kBlockSize2MB && blockSize != kBlockSize8MB) {
        theLogManager.LogTo(LogName(), "Bad Rix block size identification (%x)!", blockSize);
        return -4;
    }
    _nBlockSize = blockSize;
    if (SetUpCache() != 0)
        return -2;
    if (GetBlock(startField, true) != 0 || TakeCurrentBlock() != 0)
        return -1;
    // Blocks are read by the announced size: smaller ones would be swallowed whole by the read of another.
    if (_bavd.GetBlockSize() != blockSize) {
        theLogManager.LogTo(LogName(), "Bad Rix block size identification (%x): the first block is of %x bytes!",
                            blockSize, _bavd.GetBlockSize());
        _pBlock = nullptr;
        _nFieldsInBlock = 0;
        return -4;
    }
    // A picture is two fields when the format is a two-field one or each record spans two fields,
    // else one.
    _nFieldsPerPicture = IsTwoFieldFormat(_bavd.GetVideoFormat()) || _bavd.GetFieldsPerRecord() == 2 ? 2 : 1;
    _nVideoChannels = _bavd.GetRecordsPerField();
    _nAudioGroups = _bavd.GetAudioGroupCount();
    if (_nAudioGroups == 0)
        _nAudioChannels = 0;
    // The clip's first field is the first block's first field rounded up to even.
    _nClipFirstField = EvenUp(_bavd.GetFirstField());
    return 0;
}

// Only the header area is parsed, at most the bytes actually read; the block is cleared first, so
// on -2 no block is held.
int32_t CRixFTPDataReader::TakeCurrentBlock()
{
    _pBlock = nullptr;
    _nFieldsInBlock = 0;
    const RixCacheElement* element = GetCurrentBlock();
    if (!element)
        return -2;
    const uint64_t length = std::min<uint64_t>(element->nBytesRead, BavdHeader::kDefaultHeaderAreaSize);
    if (_bavd.LoadFromBuffer(element->pBuffer, length) != kBavdOk) {
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::ReadBlock: block [%u;%u[ has no readable header!",
                            element->nFirstField, element->nEndField);
        return -2;
    }
    _pBlock = element;
    // The block's field count: fields [first; out excluded[ give out minus first, e.g. [1000;1500[
    // holds 500.
    _nFieldsInBlock = _bavd.GetFieldOutExcluded() - _bavd.GetFirstField();
    return 0;
}

// Direction 0 is forward and 1 backward, as the callers use it; returns -3 when the preload
// direction cannot be set, kEndOfData when GetBlock reports -200 or 2, -2 on another failure, else
// TakeCurrentBlock's result.
int32_t CRixFTPDataReader::ReadBlock(uint32_t direction, uint32_t field, bool noRestart)
{
    Guard guard(_csPosition);
    int rc = SetPreloadDirection(direction);
    if (rc < 0) {
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::ReadBlock: Could not perform SetPreloadDirection() ret=%d!",
                            rc);
        return -3;
    }
    rc = GetBlock(field, noRestart);
    if (rc != 0) {
        _pBlock = nullptr;
        _nFieldsInBlock = 0;
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::ReadBlock: Could not read block ret=%d!", rc);
        // 2: the server's stream ended at the clip's end.
        return rc == -200 || rc == 2 ? kEndOfData : -2;
    }
    return TakeCurrentBlock();
}

// Preloading is stopped with an unbounded wait before the state is reset, so the preload thread
// cannot fill the cache with blocks of the old position.
int32_t CRixFTPDataReader::Reposition(uint32_t direction, uint32_t field)
{
    StopPreloading(platform::kInfinite);
    const bool turned = direction != GetDirection();
    ResetPreloadState();
    _pBlock = nullptr;
    _nFieldsInBlock = 0;
    if (turned)
        SetPreloadDirection(direction);
    // A stream that runs the other way, or that stopped at the clip's old end, is opened again at the field.
    const bool ended = direction == 0 ? IsEndReached() : IsStartReached();
    if ((turned || ended) && SetFieldIndex(field) != 0)
        return -2;
    return ReadBlock(direction, field, _bTrain);
}

uint32_t CRixFTPDataReader::FieldsPerRecord() const
{
    // A picture of the two-field formats is one record that spans both fields.
    return _bavd.GetFieldsPerRecord() * (IsTwoFieldFormat(_bavd.GetVideoFormat()) ? 2 : 1);
}

// Fields plus hundredths of a field, times the field duration: 50 fields and 50 hundredths with
// 0.02 s fields give 1.01 s; negative fields count as 0.
double CRixFTPDataReader::SecondsOf(int64_t fields, uint32_t hundredths) const
{
    if (fields < 0)
        fields = 0;
    return (static_cast<double>(fields) + hundredths / 100.0) * CTimeCode::GetFieldDuration(_nRateSystem);
}

// The element index is record times channels plus channel: cursor 6, two fields per record and two
// channels at channel 1 give record 3 and element 7.
int32_t CRixFTPDataReader::CurrentElement(const uint8_t** data, uint32_t* size)
{
    if (!_pBlock || _nCursor >= _nFieldsInBlock)
        return -4;
    const uint32_t channels = std::max<uint32_t>(1, _nVideoChannels);
    const uint64_t record = _nCursor / FieldsPerRecord();
    const uint64_t element = record * channels + _nChannel;
    const BavdElemRecord* entry = element < _bavd.GetElemRecordCnt() ? _bavd.GetElemRecord(element) : nullptr;
    if (!entry) {
        theLogManager.LogTo(LogName(),
                            "CRixFTPDataReader::GetCurrentVideoData uiRec=%d > _Bavd.GetElemRecordCnt()=%d!!!",
                            static_cast<int>(element), static_cast<int>(_bavd.GetElemRecordCnt()));
        return -4;
    }
    const uint64_t bytes = _pBlock->nBytesRead;
    const uint64_t offset = uint64_t{_bavd.GetHeaderAreaSize()} + entry->_nDataOffset;
    uint64_t length = entry->_nDataSize;
    // Written as length > bytes - offset so the sum of offset and length cannot overflow.
    if (offset > bytes || length > bytes - offset) {
        theLogManager.LogTo(
            LogName(), "CRixFTPDataReader: element %d at 0x%" PRIx64 " (%" PRIu64 " bytes) lies outside the block!",
            static_cast<int>(element), offset, length);
        return -4;
    }
    const uint8_t* picture = _pBlock->pBuffer + offset;
    while (length > 3 && ReadBE32(picture) == kMetadataMarker) {
        // An empty chunk would never move past its own marker.
        const uint64_t chunk = length >= 8 ? uint64_t(picture[6] << 8 | picture[7]) * 128 : 0;
        // A chunk longer than what remains ends the read with -10 rather than running past the
        // element.
        if (chunk == 0 || chunk > length) {
            theLogManager.LogTo(LogName(), "Strange Rix Field Metadata !?!?!?");
            return -10;
        }
        picture += chunk;
        length -= chunk;
    }
    *data = picture;
    *size = static_cast<uint32_t>(length);
    return 0;
}

// With no buffer only size and time are given; with a null *buffer the pointer is set into the
// cached block; otherwise the data is copied, or -3 is returned when capacity is short, after
// *sizeOut was already set.
int32_t CRixFTPDataReader::Deliver(uint8_t** buffer, uint32_t capacity, uint32_t* sizeOut, double* secondsOut)
{
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    const int32_t rc = CurrentElement(&data, &size);
    if (rc != 0)
        return rc;
    if (sizeOut)
        *sizeOut = size;
    if (buffer) {
        if (!*buffer) {
            *buffer = const_cast<uint8_t*>(data);
        } else {
            if (capacity < size)
                return -3;
            std::memcpy(*buffer, data, size);
        }
    }
    if (secondsOut) {
        // The time is fields since IN plus the channel as a fraction of a field: with two
        // channels, channel 1 adds 50 hundredths.
        const uint32_t channels = std::max<uint32_t>(1, _nVideoChannels);
        *secondsOut = SecondsOf(int64_t{CurrentField()} + _nOffsetTC - _nIn, _nChannel * 100 / channels);
    }
    return 0;
}

// Does nothing while the cursor is still inside the held block; a block the cache still holds as
// current is followed by a sequential read, any other case repositions at the field.
int32_t CRixFTPDataReader::StepForward(const char* caller)
{
    if (_pBlock && _nCursor < _nFieldsInBlock)
        return 0;
    const uint32_t field = CurrentField();
    const bool sequential = _pBlock && GetCurrentBlock() == _pBlock;
    int32_t rc = sequential ? ReadBlock(0, kNoField, _bTrain) : Reposition(0, field);
    // A train is followed while it is recorded: its end is where the recording ended.
    if (rc == kEndOfData && _bTrain) {
        rc = FollowRecording(field);
        if (rc == 0)
            rc = Reposition(0, field);
    }
    if (rc != 0) {
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::%s: ReadBlock failed (ret=%d)!", caller, rc);
        // Only a train passes kEndOfData on; for other clips an end met here is a read failure.
        return rc == kEndOfData && _bTrain ? kEndOfData : -1;
    }
    // The block read must hold the field, else the block is dropped so the next step repositions.
    if (field < _bavd.GetFirstField() || field >= _bavd.GetFieldOutExcluded()) {
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::%s: field %u not in block [%u;%u[!", caller, field,
                            _bavd.GetFirstField(), _bavd.GetFieldOutExcluded());
        _pBlock = nullptr;
        return -1;
    }
    _nCursor = field - _bavd.GetFirstField();
    return 0;
}

// Returns -3 before IN, -1 when no block holding the field can be read; the cursor and channel
// change only on success.
int32_t CRixFTPDataReader::StepBackward(const char* caller)
{
    // The previous element: the channel before, or the last channel of the previous picture.
    const uint32_t channels = std::max<uint32_t>(1, _nVideoChannels);
    // Example: two channels at channel 0 on field 10 with two-field pictures go to field 8,
    // channel 1; at channel 1 they stay on field 10, channel 0.
    const int64_t field = int64_t{CurrentField()} - (_nChannel > 0 ? 0 : _nFieldsPerPicture);
    if (field < 0 || field + _nOffsetTC < _nIn)
        return -3;
    const uint32_t channel = _nChannel > 0 ? _nChannel - 1 : channels - 1;
    if (!_pBlock || field < _bavd.GetFirstField() || field >= _bavd.GetFieldOutExcluded()) {
        // Only a move to the field just before a block still held as current is read sequentially;
        // anything else repositions backwards.
        const bool sequential = _pBlock && GetCurrentBlock() == _pBlock && field < _bavd.GetFirstField();
        const int32_t rc = sequential ? ReadBlock(1, kNoField, _bTrain) : Reposition(1, static_cast<uint32_t>(field));
        if (rc != 0) {
            theLogManager.LogTo(LogName(), "CRixFTPDataReader::%s: ReadBlock failed!", caller);
            return -1;
        }
        if (field < _bavd.GetFirstField() || field >= _bavd.GetFieldOutExcluded()) {
            theLogManager.LogTo(LogName(), "CRixFTPDataReader::%s: field %u not in block [%u;%u[!", caller,
                                static_cast<uint32_t>(field), _bavd.GetFirstField(), _bavd.GetFieldOutExcluded());
            _pBlock = nullptr;
            return -1;
        }
    }
    _nCursor = static_cast<uint32_t>(field - _bavd.GetFirstField());
    _nChannel = channel;
    return 0;
}

// At or past OUT a non-train clip gives -2, unless "-refresh_limits" follows its recording and it
// grows; a failed follow gives -1.
int32_t CRixFTPDataReader::GetNextData(uint8_t** buffer, uint32_t size, uint32_t* sizeOut, double* secondsOut)
{
    if (!_bOpen)
        return -1;
    Guard guard(_csPosition);
    if (!_bTrain && int64_t{CurrentField()} + _nOffsetTC >= _nOut) {
        // -2 says the clip ended: a recording that could not be followed is a read failure.
        const int32_t rc = _bRefresh ? FollowRecording(CurrentField()) : kEndOfData;
        if (rc != 0)
            return rc == kEndOfData ? -2 : -1;
    }
    if (GetDirection() != 0 && _pBlock) {
        const int rc = SetPreloadDirection(0);
        if (rc < 0) {
            theLogManager.LogTo(LogName(),
                                "CRixFTPDataReader::GetNextData: Could not perform SetPreloadDirection() ret=%d!", rc);
            return -5;
        }
    }
    CSlowCallWatch watch("Rix GetNextData", 100, LogName());
    int32_t rc = StepForward("GetNextData");
    if (rc != 0)
        return rc;
    rc = Deliver(buffer, size, sizeOut, secondsOut);
    if (rc != 0)
        return rc;
    // With two channels, channel 0 becomes 1 on the same picture; channel 1 wraps to 0 and the
    // cursor moves on one picture.
    if (++_nChannel >= std::max<uint32_t>(1, _nVideoChannels)) {
        _nChannel = 0;
        _nCursor += _nFieldsPerPicture;
    }
    return 0;
}

// The step back comes before delivery and the cursor stays there, so repeated calls walk back
// through every channel.
int32_t CRixFTPDataReader::GetPrevData(uint8_t** buffer, uint32_t size, uint32_t* sizeOut, double* secondsOut)
{
    if (!_bOpen)
        return -1;
    Guard guard(_csPosition);
    if (GetDirection() != 1 && _pBlock) {
        const int rc = SetPreloadDirection(1);
        if (rc < 0) {
            theLogManager.LogTo(LogName(),
                                "CRixFTPDataReader::GetPrevData: Could not perform SetPreloadDirection() ret=%d!", rc);
            return -5;
        }
    }
    CSlowCallWatch watch("Rix GetPrevData", 100, LogName());
    int32_t rc = StepBackward("GetPrevData");
    if (rc != 0)
        return rc;
    return Deliver(buffer, size, sizeOut, secondsOut);
}

// Moves one whole picture and back to its first channel; failure to fetch the next block gives -1.
int32_t CRixFTPDataReader::SkipNextData()
{
    if (!_bOpen)
        return -1;
    Guard guard(_csPosition);
    _nChannel = 0;
    _nCursor += _nFieldsPerPicture;
    // Past OUT the cursor stays at the end; the next read reports it.
    if (!_bTrain && int64_t{CurrentField()} + _nOffsetTC >= _nOut)
        return 0;
    if (StepForward("SkipNextData") != 0) {
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::SkipNextData: ReadBlock failed!");
        return -1;
    }
    return 0;
}

int32_t CRixFTPDataReader::SkipPrevData()
{
    if (!_bOpen)
        return -1;
    Guard guard(_csPosition);
    // Starting from channel 0 makes StepBackward go back a whole picture.
    _nChannel = 0;
    if (StepBackward("SkipPrevData") != 0) {
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::SkipPrevData: ReadBlock failed!");
        return -1;
    }
    // The step chose the last channel; the skip lands on the picture's first channel instead.
    _nChannel = 0;
    return 0;
}

// The offset counts fields from IN; the current direction is kept, and offsets before IN, past 32
// bits or, for non-trains, at or past OUT give -2.
int32_t CRixFTPDataReader::GoToFieldOffset(int64_t offset)
{
    if (!_bOpen)
        return -1;
    Guard guard(_csPosition);
    theLogManager.LogTo(LogName(), "RixFtpDataReader::GoToFieldOffset(%li)", static_cast<long>(offset));
    const int64_t field = ToServer(int64_t{_nIn} + offset);
    // Past OUT there is nothing to read, in either direction.
    if (offset < 0 || field <= 0 || field > UINT32_MAX || (!_bTrain && int64_t{_nIn} + offset >= _nOut)) {
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::GoToFieldOffset - offset %" PRId64 " outside the clip",
                            offset);
        return -2;
    }
    const int32_t rc = Reposition(GetDirection(), static_cast<uint32_t>(field));
    if (rc != 0) {
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::GoToFieldOffset - ReadBlock(%li) FAILED !!",
                            static_cast<long>(field));
        return rc;
    }
    if (field < _bavd.GetFirstField() || field >= _bavd.GetFieldOutExcluded()) {
        theLogManager.LogTo(LogName(),
                            "CRixFTPDataReader::GoToFieldOffset - field %" PRId64
                            " not found: cursor %u, %u fields in block",
                            field, _nCursor, _nFieldsInBlock);
        _pBlock = nullptr;
        return -1;
    }
    _nCursor = static_cast<uint32_t>(field) - _bavd.GetFirstField();
    _nChannel = 0;
    return 0;
}

int32_t CRixFTPDataReader::GoToTime(double* seconds)
{
    if (!seconds)
        return -1;
    return GoToFieldOffset(FieldsOfTime(*seconds, _nRateSystem));
}

// The small term absorbs rounding, so a quotient like 49.9999999 becomes 50; negative and
// not-a-number times give 0, and results are capped at 4e9 fields.
int64_t CRixFTPDataReader::FieldsOfTime(double seconds, TcSystem system)
{
    const double duration = CTimeCode::GetFieldDuration(system);
    const double time = seconds > 0 ? seconds : 0;  // not-a-number too
    if (duration <= 0)
        return 0;
    return static_cast<int64_t>(std::min(std::floor(time / duration + 1e-6), 4.0e9));
}

// Puts the cursor on IN's first channel in the current direction; a failed read or a block without
// IN gives -2 and drops the block.
int32_t CRixFTPDataReader::GoToDataStart()
{
    if (!_bOpen)
        return -1;
    Guard guard(_csPosition);
    theLogManager.LogTo(LogName(), "RixFtpDataReader::GoToDataStart");
    const uint32_t field = static_cast<uint32_t>(ToServer(_nIn));
    if (Reposition(GetDirection(), field) != 0 || field < _bavd.GetFirstField() ||
        field >= _bavd.GetFieldOutExcluded()) {
        theLogManager.LogTo(LogName(), "RixFtpDataReader::GoToDataStart - ReadBlock FAILED !!");
        _pBlock = nullptr;
        return -2;
    }
    _nCursor = field - _bavd.GetFirstField();
    _nChannel = 0;
    return 0;
}

int32_t CRixFTPDataReader::GoToDataEnd()
{
    if (!_bOpen)
        return -1;
    Guard guard(_csPosition);
    theLogManager.LogTo(LogName(), "RixFtpDataReader::GoToDataEnd");
    const uint32_t end = static_cast<uint32_t>(ToServer(_nOut));
    // The last picture starts one frame before OUT; min keeps an OUT smaller than a frame from
    // wrapping below zero, e.g. OUT 1000 with two fields per frame gives 998.
    const uint32_t last = end - std::min(end, CTimeCode::GetSystemFieldsPerFrame(_nRateSystem));
    if (Reposition(1, last) != 0 || last < _bavd.GetFirstField() || last >= _bavd.GetFieldOutExcluded()) {
        theLogManager.LogTo(LogName(), "RixFtpDataReader::GoToDataEnd - ReadBlock FAILED !!");
        _pBlock = nullptr;
        return -2;
    }
    // After the last picture: the next GetPrevData delivers it.
    _nCursor = end - _bavd.GetFirstField();
    _nChannel = 0;
    return 0;
}

// At the end once the cursor's field, in the clip's numbering, reaches OUT.
bool CRixFTPDataReader::IsAtEnd()
{
    return IsFieldPastEnd(CurrentField());
}

bool CRixFTPDataReader::IsFieldBeforeStart(uint32_t field)
{
    return int64_t{field} + _nOffsetTC < _nIn;
}

bool CRixFTPDataReader::IsFieldPastEnd(uint32_t field)
{
    return int64_t{field} + _nOffsetTC >= _nOut;
}

// -3 when not open; IN and OUT are asked again over RPC only for trains and refreshing clips, and
// only when both pointers are given; an RPC failure returns its code without writing them.
int32_t CRixFTPDataReader::GetInOut(int32_t* in, int32_t* out, int32_t* system)
{
    if (!_bOpen)
        return -3;
    if (system)
        *system = static_cast<int32_t>(_nRateSystem);
    if ((!_bTrain && !_bRefresh) || !in || !out) {
        if (in)
            *in = static_cast<int32_t>(_nIn);
        if (out)
            *out = static_cast<int32_t>(_nOut);
        return 0;
    }
    const int32_t rc = RefreshPoints();
    if (rc != 0)
        return rc;
    *in = static_cast<int32_t>(_nIn);
    *out = static_cast<int32_t>(_nOut);
    return 0;
}

// Returns -2 without an RPC connection and the RPC's code when the query fails; IN and OUT change
// only when it succeeds.
int32_t CRixFTPDataReader::RefreshPoints()
{
    if (!IsRpcOn())
        return -2;
    uint32_t first = 0, rpcIn = 0, rpcOut = 0;
    bool recording = false;
    const bool oldRpc = _dServerVersion < kRpcSeqStatusVersion;
    const int16_t rc = oldRpc ? RpcSeqInOut(_nSequenceId, &rpcIn, &rpcOut, kRpcTimeout)
                              : RpcSeqStatus(_nSequenceId, &first, &rpcIn, &rpcOut, &recording, kRpcTimeout);
    if (rc != 0) {
        theLogManager.LogTo(
            LogName(), oldRpc ? "*** RpcSeqInOut() failed for %s ! [%i]" : "*** RpcSeqStatus() failed for %s ! [%i]",
            _szClipUrl.c_str(), rc);
        return rc;
    }
    // The points are kept in the clip's numbering, as those of the clip table.
    rpcIn = EvenUp(static_cast<uint32_t>(rpcIn + _nOffsetTC));
    rpcOut = EvenDown(static_cast<uint32_t>(rpcOut + _nOffsetTC));
    if (oldRpc) {
        // An old server says nothing of the recording: it has ended once OUT stays still long enough.
        const double now = platform::PerfSeconds();
        // Each move of OUT restarts the stillness clock; an OUT unchanged for kGrowthEndSeconds
        // ends the recording, and OnGrowthEnded is called once, only for refreshing clips.
        if (rpcOut != _nLastOut) {
            _nLastOut = rpcOut;
            _dOutStillSince = now;
            _bRecording = true;
        } else if (now - _dOutStillSince >= kGrowthEndSeconds) {
            if (_bRecording && _bRefresh)
                OnGrowthEnded(1);
            _bRecording = false;
        }
    } else {
        _bRecording = recording;
    }
    {
        Guard guard(_csPosition);
        // Points change under the position lock, so a read never sees IN and OUT from two
        // refreshes.
        const bool grown = rpcOut > _nOut;
        _nIn = rpcIn;
        _nOut = rpcOut;
        // The block reader stopped at the old end: its stream position is taken up again.
        const RixCacheElement* current = GetCurrentBlock();
        // A forward stream that stopped at the old end is reopened at the end field of the current
        // block once OUT grew.
        if (grown && IsEndReached() && GetDirection() == 0 && current) {
            StopPreloading(platform::kInfinite);
            SetFieldIndex(current->nEndField);
        }
    }
    return 0;
}

// Returns 0 once the field is inside the clip, kEndOfData when the recording ended before it, the
// RPC's code when a refresh fails, and -1 when cancelled or when OUT stood still for the stall
// time.
int32_t CRixFTPDataReader::FollowRecording(uint32_t field)
{
    CRecordingStallWatch watch(_nOut, _nRecordingStallMs);
    for (;;) {
        if (IsAborted()) {
            theLogManager.LogTo(LogName(), "CRixFTPDataReader: following %s cancelled", _szClipUrl.c_str());
            return -1;
        }
        const int32_t rc = RefreshPoints();
        if (rc != 0)
            return rc;
        if (!IsFieldPastEnd(field))
            return 0;
        if (!_bRecording) {
            theLogManager.LogTo(LogName(), "CRixFTPDataReader: the recording of %s ended at %lu", _szClipUrl.c_str(),
                                static_cast<unsigned long>(_nOut.load()));
            return kEndOfData;
        }
        if (watch.Stalled(_nOut)) {
            theLogManager.LogTo(LogName(), "*** CRixFTPDataReader: the recording of %s did not grow for %u ms",
                                _szClipUrl.c_str(), _nRecordingStallMs);
            return -1;
        }
        CRecordingStallWatch::WaitForNextLook([this] { return IsAborted(); });
    }
}

// Gives 16 bytes allocated with new[], which the caller then owns: file type, video type and two
// zeros; returns 0 and allocates nothing when format is null.
uint32_t CRixFTPDataReader::GetFormat(uint8_t** format)
{
    if (!format)
        return 0;
    uint32_t values[4] = {static_cast<uint32_t>(_eFileType), static_cast<uint32_t>(_eVideoType), 0, 0};
    *format = new uint8_t[sizeof values];
    std::memcpy(*format, values, sizeof values);
    return sizeof values;
}

// Preloading stops first, then the clip transfer, the RPC link and the FTP session; the reader can
// then be initialized again.
int32_t CRixFTPDataReader::Close()
{
    StopPreloading(kCloseStopMs);
    if (IsDataOpen())
        CloseClip(true);
    _szClipUrl.clear();
    CloseRpcConnection();
    CKorvoFtpClient::Close(true, false);
    _pBlock = nullptr;
    _nFieldsInBlock = 0;
    _bOpen = false;
    return 0;
}

// The version follows "(v) ": "(v) 7.10" gives 7.1; without it the version stays 0 and the old RPC
// query is used.
void CRixFTPDataReader::OnWelcomeMsg()
{
    const std::string& reply = GetLastReply();
    const size_t at = reply.find("(v) ");
    char* end = nullptr;
    const double version = at == std::string::npos ? 0 : std::strtod(reply.c_str() + at + 4, &end);
    if (at == std::string::npos || end == reply.c_str() + at + 4)
        theLogManager.LogTo(LogName(),
                            "CRixFTPDataReader::OnWelcomeMsg() could not determine GbE Server Version in '%s'",
                            reply.c_str());
    else
        _dServerVersion = version;
    CRixFTPBlockReader::OnWelcomeMsg();
}

int CRixFTPDataReader::OnConnected()
{
    // A failed RPC link is only logged: the FTP connection goes on, and RefreshPoints then returns
    // -2.
    const int rc = OpenRpcConnection(0);
    if (rc != 0)
        theLogManager.LogTo(LogName(), "*** RPC Connection failed for %s [%i] !", _szClipUrl.c_str(), rc);
    _bRpcBroken = false;
    _bSessionBroken = false;
    return 0;
}

int CRixFTPDataReader::FtpCloseFile(bool abort)
{
    // The flag is set only for the duration of the close, so OnFtpError tells an answer to this
    // abort from a broken transfer.
    _bAborting = abort;
    const int rc = CRixFTPBlockReader::FtpCloseFile(abort);
    _bAborting = false;
    return rc;
}

int CRixFTPDataReader::OnFtpError(int code)
{
    theLogManager.LogTo(LogName(), "--- OnFtpError(%i) ---", code);
    // 425 and 450 are only counted as the file being busy.
    if (code == 425 || code == 450) {
        ++_nFileBusy;
        theLogManager.LogTo(LogName(), "CRixFTPDataReader::OnFtpError() _nFileBusy=%d.", _nFileBusy.load());
    }
    // A 426 that answers our own ABOR is the normal end of that transfer, not a broken session.
    if ((code == 426 && !_bAborting) || code == 221)
        OnFtpSocketError();
    return 0;
}

int CRixFTPDataReader::OnFtpSocketError()
{
    theLogManager.LogTo(LogName(), "*** CRixFTPDataReader::OnFtpSocketError(). ***");
    return CRixFTPBlockReader::OnFtpSocketError();
}

// Both flags are set; nothing here reconnects, and OnConnected clears them on the next connection.
int CRixFTPDataReader::OnRPCSocketError()
{
    theLogManager.LogTo(LogName(), "CRixFTPDataReader::OnRPCSocketError().");
    _bRpcBroken = true;
    _bSessionBroken = true;
    return 0;
}
