/*
 * Opens an MXF file and builds the timing and layout state that essence reading relies on. Open
 * finds the header partition past any run-in, then its pack and index segments. It gets the
 * partition list from the random index pack, from the footer chain, or by a forward scan, and
 * parses header metadata into a package whose tracks own sequences. The component list owns the
 * components that those sequences point to. It then forms essence segments that point into the
 * owned partitions, reads descriptors and the edit unit size, and derives a timecode system. The
 * buffer helpers keep _pCursor and _nBytesLeft in step with the source after every direct read.
 */
#include "reading/mxf/CMXFEssenceReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/CLogManager.h"
#include "media/ImxFrames.h"
#include "reading/mxf/MXFKlv.h"

namespace
{

// Caps both the tracks taken from one package and the components taken over all sequences, so a
// large batch count in the metadata cannot grow these lists without bound.
constexpr size_t kMaxComponents = 4096;
// Caps the random index entries read, the length of the footer chain walk and the partitions a
// forward scan collects.
constexpr size_t kMaxPartitions = 1u << 16;
// A partition pack whose value is longer than this is refused by ReadPartitionPack with
// kDoesNotFit.
constexpr uint32_t kMaxPackLength = 1u << 16;
// 2^53: the largest count a double holds exactly, and far more edit units than any file has.
constexpr double kMaxScaledDuration = 9007199254740992.0;

// A rate from the file truncated to hundredths, with its hundredths as an integer; false for a rate that is
// not a usable positive number.
bool TruncateRate(double rate, double* truncated, int64_t* hundredths)
{
    // The negated test also rejects NaN. For example, 25.0 gives 2500 and 25.0, while 23.976 gives
    // 2397 and 23.97.
    if (!(rate > 0.0) || rate > 1.0e6)
        return false;
    *hundredths = static_cast<int64_t>(rate * 100.0);
    *truncated = static_cast<double>(*hundredths) * 0.01;
    return true;
}

// Milliseconds of an edit unit count, saturated to the 32-bit range.
int64_t Milliseconds(int64_t units, double rate)
{
    // For example, 100 units at rate 25 give 4000 ms. A zero rate with zero units gives NaN and
    // returns 0. A zero rate with other units gives an infinity, which the clamp saturates.
    const double ms = static_cast<double>(units) * 1000.0 / rate;
    if (std::isnan(ms))
        return 0;
    return static_cast<int64_t>(std::clamp(ms, -2147483648.0, 2147483647.0));
}

// Returns byte 11 of a data definition label, or for a source clip whose byte 11 is 2, byte 12
// plus one. Callers check that the label has at least 16 bytes, which covers bytes 11 and 12.
uint8_t KindOf(const uint8_t* definition, bool sourceClip)
{
    if (sourceClip && definition[11] == 2)
        return static_cast<uint8_t>(definition[12] + 1);
    return definition[11];
}

}  // namespace

CMXFEssenceReader::CMXFEssenceReader(uint32_t bufferSize, const std::string& logName) : CDataReader(bufferSize, logName)
{
}

CMXFEssenceReader::~CMXFEssenceReader() = default;

// Data is not delivered through this call, and callers always get kNotSupported.
int32_t CMXFEssenceReader::GetNextData(uint8_t**, uint32_t, uint32_t*, double*)
{
    return kNotSupported;
}

// As with GetNextData, backward delivery through this call always returns kNotSupported.
int32_t CMXFEssenceReader::GetPrevData(uint8_t**, uint32_t, uint32_t*, double*)
{
    return kNotSupported;
}

// A null system gives 1 and a reader that is not open gives -1. With a timecode system the range
// is counted in fields. For example, start 10 and duration 100 with 2 fields per edit unit give 20
// and 220. Without a system it is counted in milliseconds: at 25 the same values give 400 and
// 4400, and system is set to -1. A null in or out is not written.
int32_t CMXFEssenceReader::GetInOut(int32_t* in, int32_t* out, int32_t* system)
{
    if (!system)
        return 1;
    if (!_bOpened)
        return -1;
    int64_t first = 0;
    int64_t last = 0;
    if (_nTcSystem != 0) {
        *system = _nTcSystem;
        first = _nStart * _nFieldsPerEditUnit;
        last = (_nStart + _nDuration) * _nFieldsPerEditUnit;
    } else {
        *system = -1;
        first = Milliseconds(_nStart, _dEditRate);
        last = Milliseconds(_nStart + _nDuration, _dEditRate);
    }
    if (in)
        *in = static_cast<int32_t>(first);
    if (out)
        *out = static_cast<int32_t>(last);
    return 0;
}

int32_t CMXFEssenceReader::GoToDataStart()
{
    // No segments means Open has not succeeded, so there is no essence to go to.
    if (_segments.empty())
        return -1;
    _nSegment = 0;
    _nSegmentStart = _segments[0].nEssenceStart;
    return Seek(_nSegmentStart);
}

int32_t CMXFEssenceReader::GoToDataEnd()
{
    if (_segments.empty())
        return -1;
    // Setting the index one past the last segment marks the reader as being at the end. The seek
    // goes to where the last segment's partition ends.
    _nSegment = _segments.size();
    return Seek(_segments.back().pPartition->nEnd);
}

// ReadDescriptors calls this hook for each picture descriptor set and ignores its result. This
// version does nothing.
int32_t CMXFEssenceReader::OnPictureDescriptor(const uint8_t*, uint64_t)
{
    return 0;
}

// Called by ReadDescriptors for each sound descriptor set, as with OnPictureDescriptor. This
// version does nothing.
int32_t CMXFEssenceReader::OnSoundDescriptor(const uint8_t*, uint64_t)
{
    return 0;
}

// --- buffer helpers ---

bool CMXFEssenceReader::Ensure(uint32_t count)
{
    // A request larger than the buffer can never be met, so it fails at once instead of filling
    // forever.
    if (count > _nBufferSize)
        return false;
    while (_nBytesLeft < count) {
        const uint32_t before = _nBytesLeft;
        // A fill that adds no bytes means the end of the source. Without this check the loop would
        // never end on a short file.
        if (FillBuffer() != 0 || _nBytesLeft == before)
            return false;
    }
    return true;
}

bool CMXFEssenceReader::GrowBuffer(uint64_t count)
{
    // A count below the current size needs no change. A count equal to the size still grows,
    // because the 4096 rounding below always adds room.
    if (count < _nBufferSize)
        return true;
    if (count > kMaxMetadataBytes) {
        theLogManager.LogTo(_szLogName, "(CMXFEssenceReader::GrowBuffer) %llu bytes refused, at most %u",
                            static_cast<unsigned long long>(count), kMaxMetadataBytes);
        return false;
    }
    // Rounds up to the next multiple of 4096 above count. For example, 10000 becomes 12288 and
    // 8192 becomes 12288.
    return ResizeBuffer(static_cast<uint32_t>(count / 4096 * 4096 + 4096)) == 0;
}

bool CMXFEssenceReader::SkipBytes(uint64_t count)
{
    // Counts that fit in 32 bits go through Skip. Larger ones seek from the current position, and
    // the check below refuses a sum that would wrap.
    if (count <= _nBytesLeft || count <= std::numeric_limits<uint32_t>::max())
        return Skip(static_cast<uint32_t>(count)) == 0;
    const uint64_t here = Tell();
    if (count > std::numeric_limits<uint64_t>::max() - here)
        return false;
    return Seek(here + count) == 0;
}

bool CMXFEssenceReader::ReadKey(uint8_t* key, uint64_t* length)
{
    if (!Ensure(17)) {
        return false;
    }
    // The byte after the 16-byte key is the BER length. Below 0x80 it is the whole length, so 17
    // bytes suffice. Otherwise its low 7 bits count the bytes that follow: 0x83 needs 3 more, so
    // 20 in total.
    const uint32_t need = _pCursor[16] < 0x80 ? 17 : 17 + (_pCursor[16] & 0x7F);
    if (!Ensure(need))
        return false;
    uint32_t size = 0;
    if (!mxf::ParseBerLength(_pCursor + 16, _pCursor + _nBytesLeft, length, &size))
        return false;
    std::memcpy(key, _pCursor, 16);
    // Leaves the cursor on the first byte of the value, with the length in *length.
    return Skip(16 + size) == 0;
}

bool CMXFEssenceReader::SkipFill()
{
    if (!Ensure(17))
        return true;  // at the end: nothing to skip
    // Only one fill KLV is skipped per call. A fill whose length passes the end of the file makes
    // the call fail.
    if (!mxf::IsFillKey(_pCursor))
        return true;
    uint8_t key[16];
    uint64_t length = 0;
    if (!ReadKey(key, &length) || length > Remaining(Tell()))
        return false;
    return SkipBytes(length);
}

int64_t CMXFEssenceReader::FileSize() const
{
    // -1 stands for an unknown size. Remaining treats that as unlimited room.
    return _pSource ? _pSource->GetSize() : -1;
}

uint64_t CMXFEssenceReader::Remaining(uint64_t position) const
{
    const int64_t size = FileSize();
    if (size < 0)
        return std::numeric_limits<uint64_t>::max();
    // A position at or past the end has 0 bytes remaining, so the subtraction never wraps.
    return position < static_cast<uint64_t>(size) ? static_cast<uint64_t>(size) - position : 0;
}

bool CMXFEssenceReader::DeliverBefore(uint64_t position, uint64_t lowest, uint32_t unit, uint8_t** buffer,
                                      uint32_t* sizeOut, uint64_t* start)
{
    // Makes the count bytes that end at position current, without going below lowest.
    if (position <= lowest)
        return false;
    // For example, position 1000, lowest 900 and unit 256 give count 100 starting at 900.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(unit, position - lowest));
    const uint64_t previous = position - count;
    if (!LoadAt(previous, count, lowest))
        return false;
    // A null *buffer is pointed into the reader's own buffer instead of being copied into.
    if (!*buffer)
        *buffer = _pCursor;
    else
        std::memcpy(*buffer, _pCursor, count);
    if (sizeOut)
        *sizeOut = count;
    *start = previous;
    return true;
}

bool CMXFEssenceReader::LoadAt(uint64_t position, uint32_t count, uint64_t lowest)
{
    if (count > _nBufferSize)
        return false;
    // If the whole range already lies inside the filled buffer, only the cursor moves and nothing
    // is read.
    if (position >= _nBufferPos && position - _nBufferPos <= _nFill && _nFill - (position - _nBufferPos) >= count) {
        const uint64_t offset = position - _nBufferPos;
        _pCursor = _pBuffer.get() + offset;
        _nBytesLeft = static_cast<uint32_t>(_nFill - offset);
        return true;
    }
    // Otherwise the fill starts up to back bytes before position. It is limited by the spare
    // buffer room and by lowest, so that later requests for earlier bytes, as DeliverBefore makes,
    // land in the same fill. For example, buffer 4096, count 1024, position 10000 and lowest 0
    // give back 3072, a seek to 6928 and the cursor moved 3072 forward.
    const uint64_t back = std::min<uint64_t>(_nBufferSize - count, position - std::min(position, lowest));
    if (Seek(position - back) != 0 || !Ensure(static_cast<uint32_t>(back) + count))
        return false;
    _pCursor += back;
    _nBytesLeft -= static_cast<uint32_t>(back);
    return true;
}

// --- Open ---

void CMXFEssenceReader::Reset()
{
    // Open calls this first, so that nothing from an earlier file survives. The defaults are rate
    // 25, duration -1 for unknown, 2 fields per edit unit and field rate 50.
    _bOpened = false;
    _segments.clear();
    _components.clear();
    _sequences.clear();
    _pPackage.reset();
    _ripPositions.clear();
    _partitions.clear();
    _nSegment = 0;
    _nSegmentStart = 0;
    _nRunIn = 0;
    _dEditRate = 25.0;
    _nDuration = -1;
    _nStart = 0;
    _nEditUnitSize = 0;
    _nPrivateEditUnitSize = 0;
    _nTcSystem = 0;
    _nFieldsPerEditUnit = 2;
    _dFieldRate = 50.0;
}

int32_t CMXFEssenceReader::FindHeaderPartition()
{
    if (!Ensure(14))
        return kTooShort;
    // Only the bytes already in the first fill are searched. Each offset is tried in turn until
    // fewer than 14 bytes remain.
    for (uint32_t skip = 0; _nBytesLeft - skip >= 14; ++skip) {
        if (mxf::Matches(_pCursor + skip, mxf::kHeaderPartition, 14)) {
            // The bytes before the key are the run-in. Every position stored in the file is
            // shifted by this amount later on.
            _nRunIn = skip;
            return Skip(skip) == 0 ? 0 : kTooShort;
        }
    }
    return kNoHeaderPartition;
}

int32_t CMXFEssenceReader::ReadPartitionPack(CMXFPartition& partition)
{
    partition.nPosition = Tell();
    uint8_t key[16];
    uint64_t length = 0;
    if (!ReadKey(key, &length))
        return kKeyUnreadable;
    std::memcpy(partition.key.data(), key, 16);
    // A key that is not a partition key is not an error: its pack length is recorded as 0 and the
    // reader stays just past the key.
    if (!mxf::Matches(key, mxf::kPartitionPrefix, 13)) {
        partition.nPackLength = 0;
        return 0;
    }
    // The whole pack must be in the buffer at once, because the lambdas below read it through one
    // pointer.
    if (length > kMaxPackLength || !GrowBuffer(length) || !Ensure(static_cast<uint32_t>(length)))
        return kDoesNotFit;
    partition.nPackLength = length;
    const uint8_t* v = _pCursor;
    // Fields the pack is too short for stay 0.
    auto at64 = [&](uint64_t offset) { return length >= offset + 8 ? mxf::Be64(v + offset) : 0; };
    auto at32 = [&](uint64_t offset) { return length >= offset + 4 ? mxf::Be32(v + offset) : 0; };
    // Value offsets: 4 holds the KAG size, and 8, 16 and 24 hold this, previous and footer
    // positions. 32 and 40 hold the header and index byte counts, and 60 holds the body SID.
    partition.nKagSize = at32(4);
    const uint64_t size = Remaining(0);
    // Stored positions are shifted by the run-in; one that would pass the file is dropped.
    auto position = [&](uint64_t value) { return value < size - std::min(size, _nRunIn) ? value + _nRunIn : 0; };
    // This partition's own position is shifted by the run-in but not checked against the size.
    partition.nThis = at64(8) + _nRunIn;
    partition.nPrevious = position(at64(16));
    const uint64_t footer = at64(24);
    partition.nFooter = footer != 0 ? position(footer) : 0;
    partition.nHeaderByteCount = at64(32);
    partition.nIndexByteCount = at64(40);
    partition.nBodySID = at32(60);
    if (length >= 80)
        partition.nOpPattern = static_cast<uint16_t>(v[64 + 12] | v[64 + 13] << 8);
    if (length >= 88) {
        // Labels are kept last first.
        mxf::ForEachBatchItem(v + 80, static_cast<uint32_t>(length - 80), 16, [&](const uint8_t* label) {
            MXFLabel l;
            std::memcpy(l.data(), label, 16);
            partition.labels.insert(partition.labels.begin(), l);
        });
    }
    if (!SkipBytes(length) || !SkipFill())
        return kDoesNotFit;
    // The header metadata begins straight after the pack and any fill that follows it. The index
    // segments follow the metadata.
    partition.nHeaderStart = Tell();
    // Byte counts that pass the end of the file cannot be honoured.
    const uint64_t room = Remaining(partition.nHeaderStart);
    // The index count is compared with the room left after the header count, so the sum is never
    // formed and cannot wrap.
    if (partition.nHeaderByteCount > room || partition.nIndexByteCount > room - partition.nHeaderByteCount) {
        theLogManager.LogTo(_szLogName,
                            "(CMXFEssenceReader::ReadPartitionPack) partition at %llu: header bytes %llu and index "
                            "bytes %llu pass the end of the file",
                            static_cast<unsigned long long>(partition.nPosition),
                            static_cast<unsigned long long>(partition.nHeaderByteCount),
                            static_cast<unsigned long long>(partition.nIndexByteCount));
        return kDoesNotFit;
    }
    return 0;
}

int32_t CMXFEssenceReader::ReadIndexSegments(CMXFPartition& partition)
{
    if (partition.nIndexByteCount == 0)
        return 0;
    // The index segments lie after the header metadata, so their area runs from start to end.
    const uint64_t start = partition.nHeaderStart + partition.nHeaderByteCount;
    const uint64_t end = start + partition.nIndexByteCount;
    if (Seek(start) != 0)
        return kDoesNotFit;
    while (Tell() < end) {
        uint8_t key[16];
        uint64_t length = 0;
        // An unreadable key or a failed skip ends the walk quietly and keeps what was parsed. Only
        // a KLV that passes the index area, or cannot be buffered, is an error.
        if (!ReadKey(key, &length))
            break;
        if (length > end - std::min(end, Tell()) || !GrowBuffer(length) || !Ensure(static_cast<uint32_t>(length)))
            return kDoesNotFit;
        // The whole value is buffered before ParseIndexSegment sees it.
        if (!mxf::IsFillKey(key))
            partition.ParseIndexSegment(_pCursor, length);
        if (!SkipBytes(length) || !SkipFill())
            break;
    }
    return 0;
}

int32_t CMXFEssenceReader::ReadPartitionAt(uint64_t position, std::unique_ptr<CMXFPartition>* out)
{
    if (Seek(position) != 0)
        return kKeyUnreadable;
    auto partition = std::make_unique<CMXFPartition>();
    int32_t result = ReadPartitionPack(*partition);
    if (result == 0 && partition->nIndexByteCount != 0)
        result = ReadIndexSegments(*partition);
    // The requested position is stored, whatever Tell gave inside ReadPartitionPack. *out receives
    // the partition even when the result is an error.
    partition->nPosition = position;
    *out = std::move(partition);
    return result;
}

// Searches the tail of the file backwards for a footer key and records its absolute position in
// header.nFooter. On the way it takes the first random index pack met, which is the one nearest
// the end, into _ripPositions.
void CMXFEssenceReader::FindFooter(CMXFPartition& header)
{
    const int64_t size = FileSize();
    if (size <= 0)
        return;
    // One read of the tail, so that no key straddles two reads.
    const uint64_t span = std::min<uint64_t>(static_cast<uint64_t>(size), kMaxFooterScan);
    const uint64_t from = static_cast<uint64_t>(size) - span;
    std::vector<uint8_t> tail(span);
    uint64_t reached = from;
    uint32_t got = 0;
    // The tail is read straight from the source, bypassing the buffer. This is why both exits seek
    // afterwards.
    if (_pSource->Seek(&reached) != 0 || reached != from ||
        _pSource->Read(tail.data(), static_cast<uint32_t>(span), &got) != 0) {
        Seek(from);  // puts the buffer back in step with the source
        return;
    }
    Seek(from + got);
    const uint8_t* begin = tail.data();
    const uint8_t* end = begin + got;
    // Starting 16 bytes before the end guarantees that each 14- or 16-byte match has its bytes in
    // the tail.
    for (uint64_t back = 16; back <= got; ++back) {
        const uint8_t* p = end - back;
        if (mxf::Matches(p, mxf::kFooterPartition, 14)) {
            header.nFooter = from + (p - begin);
            return;
        }
        if (mxf::Matches(p, mxf::kRandomIndexPack, 16) && _ripPositions.empty()) {
            uint64_t length = 0;
            uint32_t berSize = 0;
            if (!mxf::ParseBerLength(p + 16, end, &length, &berSize))
                continue;
            const uint8_t* entries = p + 16 + berSize;
            // The pack ends with its own length (4 bytes); a shorter one has no entries.
            const uint64_t avail = static_cast<uint64_t>(end - entries);
            // Each entry is 12 bytes. For example, a length of 40 gives (40 - 4) / 12 = 3 entries.
            const uint64_t count = length < 4 ? 0 : std::min(length - 4, avail) / 12;
            for (uint64_t i = 0; i < count && i < kMaxPartitions; ++i) {
                // Skips each entry's first 4 bytes and reads the 8-byte offset after them.
                const uint64_t offset = mxf::Be64(entries + i * 12 + 4);
                // An offset that would pass the file once shifted by the run-in is dropped, and
                // the others are stored shifted.
                if (offset < static_cast<uint64_t>(size) - std::min<uint64_t>(static_cast<uint64_t>(size), _nRunIn))
                    _ripPositions.push_back(offset + _nRunIn);
            }
        }
    }
}

// Reads each partition that the random index names, in the order given, and then sets every
// partition's end.
bool CMXFEssenceReader::FollowRandomIndex(uint64_t size)
{
    const uint64_t headerPosition = _partitions.front()->nPosition;
    uint64_t last = headerPosition;
    for (uint64_t position : _ripPositions) {
        // Positions must go forwards through the file; others are not followed.
        if (position == headerPosition)
            continue;
        if (position <= last || position >= size) {
            theLogManager.LogTo(_szLogName, "(CMXFEssenceReader::Open) partition position %llu out of order",
                                static_cast<unsigned long long>(position));
            continue;
        }
        std::unique_ptr<CMXFPartition> partition;
        if (ReadPartitionAt(position, &partition) != 0) {
            // One unreadable partition discards all that were added, leaving only the header. The
            // false result sends ReadPartitions on to its other methods.
            _partitions.resize(1);
            return false;
        }
        _partitions.push_back(std::move(partition));
        last = position;
    }
    for (size_t i = 0; i < _partitions.size(); ++i)
        _partitions[i]->nEnd = i + 1 < _partitions.size() ? _partitions[i + 1]->nPosition : size;
    return true;
}

// Walks backwards from the footer through each pack's previous position, then appends the
// partitions to _partitions in file order.
bool CMXFEssenceReader::FollowFooterChain(uint64_t size)
{
    CMXFPartition& header = *_partitions.front();
    std::vector<std::unique_ptr<CMXFPartition>> backwards;
    uint64_t position = header.nFooter;
    // Each step must move towards the header, so the chain cannot loop.
    while (position > header.nPosition && backwards.size() < kMaxPartitions) {
        std::unique_ptr<CMXFPartition> partition;
        // A failed read leaves _partitions untouched, because partitions are only collected in a
        // local list until the walk ends.
        if (ReadPartitionAt(position, &partition) != 0)
            return false;
        const uint64_t previous = partition->nPrevious;
        backwards.push_back(std::move(partition));
        // A previous position that does not lie before this one would loop, so the walk stops with
        // what it has.
        if (previous >= position) {
            theLogManager.LogTo(_szLogName,
                                "(CMXFEssenceReader::Open) partition at %llu names %llu as its previous one",
                                static_cast<unsigned long long>(position), static_cast<unsigned long long>(previous));
            break;
        }
        position = previous;
    }
    uint64_t end = size;
    // For example, header at 0, body at 5000, footer at 9000 and size 10000: the footer ends at
    // 10000, the body at 9000 and the header at 5000.
    for (auto& partition : backwards) {
        partition->nEnd = end;
        end = partition->nPosition;
    }
    header.nEnd = end;
    for (auto it = backwards.rbegin(); it != backwards.rend(); ++it)
        _partitions.push_back(std::move(*it));
    return true;
}

// Reads a key and its BER length straight from the source without touching the buffer. The 25
// bytes hold 16 for the key and room for the length bytes, and at least 17 must arrive.
bool CMXFEssenceReader::PeekKey(uint64_t position, uint8_t* key, uint64_t* length, uint32_t* headerSize)
{
    uint8_t head[25];
    uint64_t reached = position;
    uint32_t got = 0;
    uint32_t berSize = 0;
    if (!_pSource || _pSource->Seek(&reached) != 0 || reached != position ||
        _pSource->Read(head, sizeof head, &got) != 0 || got < 17 ||
        !mxf::ParseBerLength(head + 16, head + got, length, &berSize))
        return false;
    std::memcpy(key, head, 16);
    *headerSize = 16 + berSize;
    return true;
}

void CMXFEssenceReader::ScanPartitionsForwards(uint64_t size)
{
    // Only the keys and lengths are read, straight from the source, so that a long clip costs one small read
    // per KLV; the buffer is put back in step at the end.
    uint64_t at = _partitions.front()->EssenceStart();
    // Steps from KLV to KLV by adding header size and length. The walk ends at the end of the
    // file, at a random index pack, at an unreadable key or at the partition cap.
    while (at < size && _partitions.size() < kMaxPartitions) {
        uint8_t key[16];
        uint64_t length = 0;
        uint32_t head = 0;
        if (!PeekKey(at, key, &length, &head) || mxf::Matches(key, mxf::kRandomIndexPack, 16))
            break;
        // Partition keys with byte 13 from 2 to 4 are read in full. The walk then resumes at that
        // partition's essence start, after its metadata and index.
        if (mxf::Matches(key, mxf::kPartitionPrefix, 13) && key[13] >= 2 && key[13] <= 4) {
            std::unique_ptr<CMXFPartition> partition;
            if (ReadPartitionAt(at, &partition) != 0)
                break;  // a pack or index the cut went through
            at = partition->EssenceStart();
            _partitions.push_back(std::move(partition));
            continue;
        }
        // A KLV the end of the file cuts through ends the walk.
        if (head > size - at || length > size - at - head)
            break;
        at += head + length;
    }
    for (size_t i = 0; i < _partitions.size(); ++i)
        _partitions[i]->nEnd = i + 1 < _partitions.size() ? _partitions[i + 1]->nPosition : size;
    // PeekKey moved the source, so a buffered seek puts the reader back at the header partition.
    Seek(_partitions.front()->nPosition);
}

int32_t CMXFEssenceReader::ReadPartitions()
{
    CMXFPartition& header = *_partitions.front();
    const int64_t signedSize = FileSize();
    // An unknown size is taken as the largest value, so that every position check passes.
    const uint64_t size = signedSize < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(signedSize);
    // A file cut short in transfer may have lost part of its footer or random index pack, though no essence:
    // what cannot be read there counts as absent, and the partitions are found from the header forwards.
    if (!_ripPositions.empty()) {
        // The random index is tried first and the footer chain second. The footer chain is used
        // only when the footer lies after the header and inside the file.
        if (FollowRandomIndex(size))
            return 0;
        theLogManager.LogTo(_szLogName,
                            "(CMXFEssenceReader::Open) a partition of the random index pack cannot be "
                            "read: partitions are found from the header");
    } else if (header.nFooter > header.nPosition && header.nFooter < size) {
        if (FollowFooterChain(size))
            return 0;
        theLogManager.LogTo(_szLogName,
                            "(CMXFEssenceReader::Open) the footer partition at %llu cannot be read: "
                            "partitions are found from the header",
                            static_cast<unsigned long long>(header.nFooter));
    }
    // When neither index is available, operational pattern 0x0102 is refused here.
    if (header.nOpPattern == 0x0102)
        return kNoPackage;
    // Without footer, a header partition that holds essence reaches to the end of the file (a clip still being
    // written): only when the essence lies in body partitions, or the footer is unreadable, are they looked for.
    const bool atom = header.nOpPattern == 0x0210 || header.nOpPattern == 0x0310;
    if (header.nFooter == 0 && header.nBodySID != 0 && !atom) {
        header.nEnd = size;
        return 0;
    }
    ScanPartitionsForwards(size);
    // The patterns 0x0210 and 0x0310 keep their essence in body partitions, so a scan that finds
    // none fails.
    if (atom && _partitions.size() < 2)
        return kNoBodyPartition;
    return 0;
}

// A linear search over all components by the 16-byte uid. With duplicate uids the first one wins,
// and no match gives null.
CMXFComponent* CMXFEssenceReader::FindComponent(const uint8_t* uid)
{
    for (auto& component : _components)
        if (std::memcmp(component->uid.data(), uid, 16) == 0)
            return component.get();
    return nullptr;
}

int32_t CMXFEssenceReader::ParseHeaderMetadata(const uint8_t* begin, const uint8_t* end)
{
    mxf::Klv klv;
    // Walks every KLV in the range and gives the value of each set of the given type to op. A
    // false return from op ends that walk early.
    auto forEachSet = [&](uint8_t type, auto op) {
        const uint8_t* p = begin;
        while (mxf::ParseKlv(p, end, &klv)) {
            if (mxf::IsSet(klv.pKey, type))
                if (!op(klv.pValue, klv.nLength))
                    return;
            p += klv.nTotal;
        }
    };
    // Finds a set's 16-byte uid, the value of local tag 0x3C0A, and stops at the first one found.
    auto uidOf = [](const uint8_t* value, uint64_t length, MXFUid* uid) {
        bool found = false;
        mxf::ForEachLocalTag(value, length, [&](uint16_t tag, const uint8_t* v, uint32_t size) {
            if (tag == 0x3C0A && size >= 16) {
                std::memcpy(uid->data(), v, 16);
                found = true;
                return false;
            }
            return true;
        });
        return found;
    };

    // The walks below run in this order because each one needs the one before it. The package
    // gives the track uids, tracks give sequence refs, sequences create components, clips fill
    // components, and container data matches the source packages that clips set.
    bool havePackage = false;
    // Only the first material package set is used, because op returns false after it.
    forEachSet(mxf::kMaterialPackage, [&](const uint8_t* value, uint64_t length) {
        _pPackage = std::make_unique<CMXFPackage>();
        mxf::ForEachLocalTag(value, length, [&](uint16_t tag, const uint8_t* v, uint32_t size) {
            if (tag == 0x3C0A && size >= 16)
                std::memcpy(_pPackage->uid.data(), v, 16);
            if (tag == 0x4403)
                mxf::ForEachBatchItem(v, size, 16, [&](const uint8_t* uid) {
                    // Track uids beyond kMaxComponents are ignored.
                    if (_pPackage->tracks.size() >= kMaxComponents)
                        return;
                    auto track = std::make_unique<CMXFTrack>();
                    std::memcpy(track->uid.data(), uid, 16);
                    _pPackage->tracks.push_back(std::move(track));
                });
            return true;
        });
        havePackage = true;
        return false;
    });
    if (!havePackage)
        return kNoPackage;

    forEachSet(mxf::kTrack, [&](const uint8_t* value, uint64_t length) {
        MXFUid uid;
        if (!uidOf(value, length, &uid))
            return true;
        // Every track whose uid matches gets the same sequence ref and edit rate.
        for (auto& track : _pPackage->tracks) {
            if (track->uid != uid)
                continue;
            mxf::ForEachLocalTag(value, length, [&](uint16_t tag, const uint8_t* v, uint32_t size) {
                if (tag == 0x4803 && size >= 16) {
                    std::memcpy(track->sequenceRef.data(), v, 16);
                    track->bHasSequenceRef = true;
                } else if (tag == 0x4B01 && size >= 8) {
                    const uint32_t num = mxf::Be32(v);
                    const uint32_t den = mxf::Be32(v + 4);
                    // For example, 30000/1001 gives about 29.97. A zero denominator gives -1,
                    // which TruncateRate later rejects.
                    track->dEditRate = den != 0 ? static_cast<double>(num) / den : -1.0;
                }
                return true;
            });
        }
        return true;
    });

    forEachSet(mxf::kSequence, [&](const uint8_t* value, uint64_t length) {
        MXFUid uid;
        if (!uidOf(value, length, &uid))
            return true;
        for (auto& track : _pPackage->tracks) {
            // A track that already has a sequence keeps it, so a duplicate sequence set is not
            // attached twice.
            if (!track->bHasSequenceRef || track->sequenceRef != uid || track->pSequence)
                continue;
            track->pSequence = std::make_unique<CMXFSequence>();
            CMXFSequence* sequence = track->pSequence.get();
            sequence->uid = uid;
            sequence->pTrack = track.get();
            _sequences.push_back(sequence);
            // Components are owned by _components while the sequence keeps raw pointers to them.
            // The list is never cleared except by Reset and ReadHeaderMetadata, so the pointers
            // stay valid in between.
            mxf::ForEachLocalTag(value, length, [&](uint16_t tag, const uint8_t* v, uint32_t size) {
                if (tag == 0x1001)
                    mxf::ForEachBatchItem(v, size, 16, [&](const uint8_t* component) {
                        if (_components.size() >= kMaxComponents)
                            return;
                        auto c = std::make_unique<CMXFComponent>();
                        std::memcpy(c->uid.data(), component, 16);
                        c->pSequence = sequence;
                        sequence->components.push_back(c.get());
                        _components.push_back(std::move(c));
                    });
                return true;
            });
        }
        return true;
    });

    // The data definition is tag 02 01 as writers store it; 01 02 is taken too.
    forEachSet(mxf::kTimecodeComponent, [&](const uint8_t* value, uint64_t length) {
        MXFUid uid;
        CMXFComponent* component = uidOf(value, length, &uid) ? FindComponent(uid.data()) : nullptr;
        if (!component)
            return true;
        mxf::ForEachLocalTag(value, length, [&](uint16_t tag, const uint8_t* v, uint32_t size) {
            if (tag == 0x0202 && size >= 8)
                component->nDuration = mxf::Be64(v);
            else if ((tag == 0x0201 || tag == 0x0102) && size >= 16)
                component->nKind = KindOf(v, false);
            else if (tag == 0x1501 && size >= 8)
                component->nStart = mxf::Be64(v);
            else if (tag == 0x1503 && size >= 1)
                component->nDropFrame = v[0] != 0 ? 1 : 0;
            return true;
        });
        // Returning false means only the first timecode component set is used.
        return false;
    });

    forEachSet(mxf::kSourceClip, [&](const uint8_t* value, uint64_t length) {
        MXFUid uid;
        if (!uidOf(value, length, &uid))
            return true;
        CMXFComponent* component = FindComponent(uid.data());
        mxf::ForEachLocalTag(value, length, [&](uint16_t tag, const uint8_t* v, uint32_t size) {
            if (component) {
                if (tag == 0x0202 && size >= 8)
                    component->nDuration = mxf::Be64(v);
                else if ((tag == 0x0201 || tag == 0x0102) && size >= 16)
                    component->nKind = KindOf(v, true);
                else if (tag == 0x1101 && size >= 32)
                    std::memcpy(component->sourcePackage.data(), v, 32);
            } else if (tag == 0x1201 && size >= 8 && !_components.empty() &&
                       static_cast<int64_t>(_components.front()->nStart) <= 0) {
                _components.front()->nStart = mxf::Be64(v);
            }
            return true;
        });
        return true;
    });

    forEachSet(mxf::kEssenceContainerData, [&](const uint8_t* value, uint64_t length) {
        MXFUmid linked{};
        bool hasLinked = false;
        bool hasSid = false;
        uint32_t sid = 0;
        mxf::ForEachLocalTag(value, length, [&](uint16_t tag, const uint8_t* v, uint32_t size) {
            if (tag == 0x2701 && size >= 32) {
                std::memcpy(linked.data(), v, 32);
                hasLinked = true;
            } else if (tag == 0x3F07 && size >= 4) {
                sid = mxf::Be32(v);
                hasSid = true;
            }
            return true;
        });
        // Only a set that has both tags updates components. Every component whose 32-byte source
        // package equals the linked one gets the SID.
        if (hasLinked && hasSid)
            for (auto& component : _components)
                if (component->sourcePackage == linked)
                    component->nBodySID = sid;
        return true;
    });
    return 0;
}

int32_t CMXFEssenceReader::ReadHeaderMetadata()
{
    // Loads a partition's whole metadata into the buffer and clears the earlier results, so each
    // parse starts empty.
    auto readFrom = [&](CMXFPartition& partition) -> int32_t {
        if (Seek(partition.nHeaderStart) != 0 || !GrowBuffer(partition.nHeaderByteCount) ||
            !Ensure(static_cast<uint32_t>(partition.nHeaderByteCount)))
            return kDoesNotFit;
        _pPackage.reset();
        _sequences.clear();
        _components.clear();
        return ParseHeaderMetadata(_pCursor, _pCursor + partition.nHeaderByteCount);
    };
    int32_t result = kNoPackage;
    // The first partition that IsClosed and has metadata is preferred.
    for (auto& partition : _partitions) {
        if (partition->IsClosed() && partition->nHeaderByteCount != 0) {
            result = readFrom(*partition);
            break;
        }
    }
    CMXFPartition& header = *_partitions.front();
    // If that gave no package or a package without tracks, the header partition's metadata is read
    // instead. The result is kNoPackage when no partition has metadata.
    if ((!_pPackage || _pPackage->tracks.empty()) && header.nHeaderByteCount != 0)
        result = readFrom(header);
    return result;
}

void CMXFEssenceReader::TakePictureAndTimecode()
{
    const uint16_t op = _partitions.front()->nOpPattern;
    // Takes the first known duration from component i onwards, where all-ones means unknown. For
    // example, durations of all-ones then 250 give 250. If all are unknown, the cast gives -1. The
    // edit rate comes from the component's track.
    auto takeDuration = [&](size_t i) {
        uint64_t duration = _components[i]->nDuration;
        for (size_t j = i + 1; duration == ~uint64_t{0} && j < _components.size(); ++j)
            if (_components[j]->nDuration != ~uint64_t{0})
                duration = _components[j]->nDuration;
        _nDuration = static_cast<int64_t>(duration);
        const CMXFSequence* sequence = _components[i]->pSequence;
        if (sequence && sequence->pTrack)
            _dEditRate = sequence->pTrack->dEditRate;
    };
    for (size_t i = 0; i < _components.size(); ++i) {
        const CMXFComponent& c = *_components[i];
        if (IsPictureKind(c.nKind)) {
            takeDuration(i);
            const int64_t start = static_cast<int64_t>(c.nStart);
            if (start > 0)
                _nStart = start;
            else if (start < 0)
                _nStart = 0;
            // A picture component of kind 2 lets the walk go on, so later components can still set
            // the start and duration.
            if (c.nKind != 2)
                break;
        } else if (c.nKind == 1) {
            if (static_cast<int64_t>(c.nStart) > 0)
                _nStart = static_cast<int64_t>(c.nStart);
            // Only these three patterns take their duration from the timecode component, and the
            // walk then stops.
            if (op == 0x0101 || op == 0x0102 || op == 0x0140) {
                takeDuration(i);
                break;
            }
        }
    }
}

// Builds essence segments from the first track, in package order, whose components give any.
int32_t CMXFEssenceReader::FormSegments()
{
    const uint16_t op = _partitions.front()->nOpPattern;
    const bool atom = op == 0x0210 || op == 0x0310;
    double trackRate = -1.0;
    for (auto& track : _pPackage->tracks) {
        const CMXFSequence* sequence = track->pSequence.get();
        if (!sequence || sequence->components.empty())
            continue;
        // A track whose first component has a negative body SID is skipped, except under the
        // patterns 0x0210 and 0x0310.
        if (sequence->components.front()->nBodySID < 0 && !atom)
            continue;
        int64_t first = 0;
        for (const CMXFComponent* c : sequence->components) {
            const int64_t duration = static_cast<int64_t>(c->nDuration);
            if (c->nBodySID >= 0) {
                // The first partition with the component's body SID gives the segment. first is
                // the running edit unit where the segment begins.
                for (auto& partition : _partitions) {
                    if (static_cast<int64_t>(partition->nBodySID) != c->nBodySID)
                        continue;
                    _segments.push_back({partition->EssenceStart(), first, duration, partition.get()});
                    break;
                }
            }
            // A component without a known length adds nothing.
            if (duration > 0 && first <= std::numeric_limits<int64_t>::max() - duration)
                first += duration;
        }
        if (!_segments.empty()) {
            trackRate = track->dEditRate;
            break;
        }
    }
    if (_segments.empty())
        return kNoSegment;
    int64_t summed = 0;
    for (const auto& segment : _segments)
        if (segment.nDuration > 0 && summed <= std::numeric_limits<int64_t>::max() - segment.nDuration)
            summed += segment.nDuration;
    // A one-track file counts its length in the track's own units (48000 for sound); the reader counts in its
    // edit rate.
    int64_t converted = summed;
    double reader = 0.0;
    double track = 0.0;
    int64_t h = 0;
    // Both rates are compared at hundredths precision, and h is not used afterwards. For example,
    // 96000 track units at 48000 with a reader rate of 25 become 50.
    if (op == 0x0310 && TruncateRate(trackRate, &track, &h) && TruncateRate(_dEditRate, &reader, &h) &&
        track != reader) {
        // Rates far apart scale a hostile length past any integer: the result is bounded to what a file can hold.
        const double scaled = static_cast<double>(summed) / trackRate * _dEditRate;
        converted = static_cast<int64_t>(std::clamp(scaled, 0.0, kMaxScaledDuration));
    }
    // An unknown duration takes the sum, or the converted sum under 0x0310. A known duration is
    // replaced only under 0x0310.
    if (_nDuration <= 0) {
        _nDuration = op == 0x0310 ? converted : summed;
    } else if (op == 0x0310) {
        const int64_t old = _nDuration;
        _nDuration = converted;
        // The start moves by the amount the duration shrank, saturating at the int64 limits. For
        // example, old 60 and converted 50 move the start forward by 10.
        const int64_t shift = old - converted;
        if ((shift > 0 && _nStart > std::numeric_limits<int64_t>::max() - shift) ||
            (shift < 0 && _nStart < std::numeric_limits<int64_t>::min() - shift))
            _nStart = shift > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
        else
            _nStart += shift;
    }
    return 0;
}

int32_t CMXFEssenceReader::ReadDescriptors()
{
    // Callers must have formed at least one segment: Open reaches this only after FormSegments
    // succeeds.
    CMXFEssenceSegment& segment = _segments.front();
    _nSegment = 0;
    if (!segment.pPartition)
        return kNoEssencePartition;
    // Descriptors are read from the first segment's partition if it has metadata, and otherwise
    // from the header partition.
    CMXFPartition* source = segment.pPartition->nHeaderByteCount != 0 ? segment.pPartition : HeaderPartition();
    const uint64_t count = source->nHeaderByteCount;
    if (count != 0) {
        if (Seek(source->nHeaderStart) != 0 || !GrowBuffer(count) || !Ensure(static_cast<uint32_t>(count)))
            return kDoesNotFit;
        const uint8_t* p = _pCursor;
        const uint8_t* end = _pCursor + count;
        mxf::Klv klv;
        // A remainder of 16 bytes or fewer cannot hold a key and a length, so the walk stops
        // there.
        while (end - p > 16 && mxf::ParseKlv(p, end, &klv)) {
            if (mxf::IsPictureDescriptor(klv.pKey)) {
                OnPictureDescriptor(klv.pValue, klv.nLength);
            } else if (mxf::IsSoundDescriptor(klv.pKey)) {
                OnSoundDescriptor(klv.pValue, klv.nLength);
            } else if (mxf::IsSet(klv.pKey, mxf::kPrivateEditUnitSet)) {
                static const uint8_t kTag[4] = {0xFF, 0xF1, 0x00, 0x04};
                // Scans the private set's value one byte at a time for the 4-byte pattern and
                // takes the big-endian 32-bit value after it. The first match wins.
                for (uint64_t i = 0; i + 8 <= klv.nLength; ++i)
                    if (mxf::Matches(klv.pValue + i, kTag, 4)) {
                        _nPrivateEditUnitSize = mxf::Be32(klv.pValue + i + 4);
                        break;
                    }
            }
            p += klv.nTotal;
        }
    }
    // Reading begins at the first segment's essence.
    if (Seek(segment.nEssenceStart) != 0)
        return kNoEssencePartition;
    // The edit unit size is taken in this order: the header's, then the segment partition's, then
    // the first nonzero one in any partition, then the private set's value.
    _nEditUnitSize = HeaderPartition()->nEditUnitByteCount;
    if (_nEditUnitSize == 0)
        _nEditUnitSize = segment.pPartition->nEditUnitByteCount;
    for (size_t i = 0; _nEditUnitSize == 0 && i < _partitions.size(); ++i)
        _nEditUnitSize = _partitions[i]->nEditUnitByteCount;
    if (_nEditUnitSize == 0)
        _nEditUnitSize = _nPrivateEditUnitSize;
    _nSegmentStart = segment.nEssenceStart;
    return 0;
}

void CMXFEssenceReader::DeriveSystem()
{
    double rate = 25.0;
    int64_t hundredths = 2500;
    // An unusable edit rate falls back to 25. A usable one is truncated to hundredths, so that it
    // can match the table exactly.
    if (!TruncateRate(_dEditRate, &rate, &hundredths)) {
        rate = 25.0;
        hundredths = 2500;
    }
    _dEditRate = rate;
    double systemRate = rate;
    // Only the first component of kind 2 is looked at. A usable rate on its track overrides both
    // the system rate and the hundredths.
    for (const auto& c : _components) {
        if (c->nKind != 2)
            continue;
        double trackRate = 0.0;
        int64_t trackHundredths = 0;
        if (c->pSequence && c->pSequence->pTrack &&
            TruncateRate(c->pSequence->pTrack->dEditRate, &trackRate, &trackHundredths)) {
            systemRate = trackRate;
            hundredths = trackHundredths;
        }
        break;
    }
    static const struct {
        int64_t nHundredths;
        uint8_t nSystem;
        uint32_t nFields;
    } kSystems[] = {{2397, 1, 2}, {2400, 2, 2}, {2500, 3, 2}, {2997, 4, 2},
                    {3000, 5, 2}, {5000, 6, 1}, {5994, 7, 1}, {6000, 8, 1}};
    _nTcSystem = 0;
    _nFieldsPerEditUnit = 2;
    // For example, 25.00 gives system 3 with 2 fields, so the field rate is 50. 50.00 gives system
    // 6 with 1 field. A rate that is not in the table leaves system 0, and GetInOut then counts in
    // milliseconds.
    for (const auto& s : kSystems)
        if (s.nHundredths == hundredths) {
            _nTcSystem = s.nSystem;
            _nFieldsPerEditUnit = s.nFields;
        }
    _dFieldRate = _nFieldsPerEditUnit * systemRate;
    // At 29.97 and 59.94 the file's own timecode says whether its labels drop frames.
    if (_nTcSystem == 4 || _nTcSystem == 7) {
        for (const auto& c : _components) {
            // The first kind-1 component with a known drop flag decides. A flag of 0 moves the
            // system to the next number.
            if (c->nKind == 1 && c->nDropFrame >= 0) {
                if (c->nDropFrame == 0)
                    ++_nTcSystem;
                break;
            }
        }
    }
}

// Every step runs only if the one before succeeded. A failure is logged and returned, and the
// reader stays not open. The argument is not used.
int32_t CMXFEssenceReader::Open(uint32_t)
{
    Reset();
    if (!_pSource)
        return kNotSupported;
    if (Seek(0) != 0)
        return kTooShort;
    int32_t result = FindHeaderPartition();
    // Byte 15 of the header key must be 0 before the pack is read.
    if (result == 0 && (!Ensure(16) || _pCursor[15] != 0))
        result = kBadHeaderKey;
    if (result == 0) {
        _partitions.push_back(std::make_unique<CMXFPartition>());
        CMXFPartition& header = *_partitions.front();
        result = ReadPartitionPack(header);
        if (result == 0)
            result = ReadIndexSegments(header);
        // The tail is searched only when the header pack names no footer lying after the header
        // itself.
        if (result == 0 && header.nFooter <= header.nThis)
            FindFooter(header);
    }
    if (result == 0)
        result = ReadPartitions();
    if (result == 0)
        result = ReadHeaderMetadata();
    if (result == 0) {
        TakePictureAndTimecode();
        result = FormSegments();
        // Starts and lengths beyond any real clip are cut, so that sums of them stay in range.
        _nStart = std::clamp<int64_t>(_nStart, 0, kMaxEditUnits);
        _nDuration = std::clamp<int64_t>(_nDuration, -1, kMaxEditUnits);
    }
    if (result == 0)
        result = ReadDescriptors();
    if (result != 0) {
        theLogManager.LogTo(_szLogName, "(CMXFEssenceReader::Open) result=%d", result);
        return result;
    }
    // The system is derived only once the file opened, because it needs the final edit rate and
    // components.
    DeriveSystem();
    _bOpened = true;
    return 0;
}

// --- descriptors ---

bool CMXFEssenceReader::ParsePictureDescriptor(const uint8_t* value, uint64_t length, uint8_t tcSystem, VideoInfo* info)
{
    // Only null arguments give false. Missing tags leave the type unknown and the sizes at 0.
    if (!value || !info)
        return false;
    VideoType type = Unknown_Video;
    uint8_t aspect = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    mxf::ForEachLocalTag(value, length, [&](uint16_t tag, const uint8_t* v, uint32_t size) {
        if (tag == 0x320E && size >= 8) {
            // Reads the low bytes of the two 32-bit halves of the aspect rational. 4 over 3 gives
            // 2, and anything else gives 3.
            aspect = v[3] == 4 && v[7] == 3 ? 2 : 3;
        } else if (tag == 0x3208 && size >= 4) {
            height = mxf::Be32(v);
        } else if (tag == 0x3209 && size >= 4) {
            width = mxf::Be32(v);
        } else if (tag == 0x3201 && size >= 16) {
            if (mxf::Matches(v, mxf::kImxCodingPrefix, 15)) {
                // An unknown variant is taken for 50 Mb/s.
                const imx::Rate* rate = imx::FindByCodingVariant(v[15]);
                const int megabits = rate ? rate->nMegabits : 50;
                type = megabits == 30 ? IMX30_Video : megabits == 40 ? IMX40_Video : IMX50_Video;
            } else if (mxf::Matches(v, mxf::kDvCodingPrefix, 14))
                type = DV25_Video;
            else if (mxf::Matches(v, mxf::kDvcProCodingPrefix, 14))
                type = v[14] == 1 || v[14] == 2   ? DVCPro25_Video
                       : v[14] == 3 || v[14] == 4 ? DVCPro50_Video
                                                  : DVCPro100_Video;
            else if (mxf::Matches(v, mxf::kDvContainerPrefix, 14))
                type = v[14] == 3 || v[14] == 4         ? DV25_Video
                       : v[14] == 0x40 || v[14] == 0x41 ? DVCPro25_Video
                       : v[14] == 0x50 || v[14] == 0x51 ? DVCPro50_Video
                                                        : DVCPro100_Video;
            else if (mxf::Matches(v, mxf::kHydrelCodingLabel, 16))
                type = Hydrel_Video;
        }
        // Returning false stops the tag walk once the type, aspect, width and height are all
        // known.
        return !(type != Unknown_Video && aspect != 0 && width != 0 && height != 0);
    });
    info->nVideoType = type;
    info->nAspect = aspect;
    info->nWidth = width;
    // Systems 6 and above, the one-field rates in DeriveSystem's table, are taken as progressive.
    info->bProgressive = tcSystem >= 6;
    // Interlaced heights are doubled. For example, a stored 288 becomes 576.
    info->nHeight = info->bProgressive ? height : height * 2;
    // These types count as standard 4 from 1080 lines and 3 below. Others count as 2 from 576
    // lines and 1 below.
    if (type == DVCPro100_Video || type == DVCPro720P_Video || type == Hydrel_Video)
        info->nStandard = info->nHeight >= 1080 ? 4 : 3;
    else
        info->nStandard = info->nHeight >= 576 ? 2 : 1;
    return true;
}
