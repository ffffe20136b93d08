/*
 * Holds a file's bytes in fixed-size heap segments, so appending never moves bytes already stored.
 * Room always hands out the free space after the last byte, opening a new segment only when every
 * segment is full. Append and AppendFrom fill that space, and Read and View map an offset to a
 * segment index (offset / kSegmentSize) and a position inside it. The number of segments is kept
 * equal to Size rounded up to whole segments.
 */
#include "outside/rix/CRixSimFileData.h"

#include <algorithm>
#include <cstring>

namespace rixsim
{

void CRixSimFileData::Assign(const RixSimBytes& vBytes)
{
    _vSegments.clear();
    _nSize = 0;
    Append(vBytes.data(), vBytes.size());
}

void CRixSimFileData::Append(const uint8_t* pData, size_t nLength)
{
    while (nLength > 0) {
        size_t nRoom = 0;
        uint8_t* pRoom = Room(&nRoom);
        size_t n = std::min(nRoom, nLength);
        std::memcpy(pRoom, pData, n);
        _nSize += n;
        pData += n;
        nLength -= n;
    }
}

bool CRixSimFileData::AppendFrom(std::istream& in)
{
    // No room is taken for a stream already at its end: a file of whole segments gets no empty one after them.
    while (in.peek() != std::istream::traits_type::eof()) {
        size_t nRoom = 0;
        uint8_t* pRoom = Room(&nRoom);
        in.read(reinterpret_cast<char*>(pRoom), static_cast<std::streamsize>(nRoom));
        _nSize += static_cast<uint64_t>(in.gcount());
    }
    // Reaching the end of the stream sets failbit but not badbit, so only a real read error gives
    // false.
    return !in.bad();
}

void CRixSimFileData::Truncate(uint64_t nSize)
{
    if (nSize >= _nSize)
        return;
    _nSize = nSize;
    // Keeps one segment per started kSegmentSize bytes: cutting to kSegmentSize + 1 keeps two, and
    // cutting to 0 frees them all.
    _vSegments.resize(static_cast<size_t>((nSize + kSegmentSize - 1) / kSegmentSize));
}

size_t CRixSimFileData::Read(uint64_t nOffset, uint8_t* pBuffer, size_t nLength) const
{
    if (nOffset >= _nSize)
        return 0;
    // The count is clamped to the bytes left after nOffset, so a read running past the end copies
    // only the tail.
    size_t nCount = static_cast<size_t>(std::min<uint64_t>(nLength, _nSize - nOffset));
    for (size_t nDone = 0; nDone < nCount;) {
        uint64_t nAt = nOffset + nDone;
        size_t nInSegment = static_cast<size_t>(nAt % kSegmentSize);
        size_t n = std::min(nCount - nDone, kSegmentSize - nInSegment);
        std::memcpy(pBuffer + nDone, _vSegments[static_cast<size_t>(nAt / kSegmentSize)].get() + nInSegment, n);
        nDone += n;
    }
    return nCount;
}

RixSimBytes CRixSimFileData::Bytes() const
{
    RixSimBytes vBytes(static_cast<size_t>(_nSize));
    Read(0, vBytes.data(), vBytes.size());
    return vBytes;
}

const uint8_t* CRixSimFileData::View(uint64_t nOffset, size_t nLength, RixSimBytes& vScratch) const
{
    // The length is compared with the bytes after nOffset rather than adding it to nOffset, which
    // cannot overflow.
    if (nOffset > _nSize || nLength > _nSize - nOffset)
        return nullptr;
    size_t nInSegment = static_cast<size_t>(nOffset % kSegmentSize);
    // A zero length or a range crossing a segment boundary goes through vScratch, so the pointer
    // is valid only while vScratch stays unchanged.
    if (nLength > 0 && nInSegment + nLength <= kSegmentSize)
        return _vSegments[static_cast<size_t>(nOffset / kSegmentSize)].get() + nInSegment;
    vScratch.resize(nLength);
    Read(nOffset, vScratch.data(), nLength);
    return vScratch.data();
}

uint8_t* CRixSimFileData::Room(size_t* pRoom)
{
    size_t nUsed = static_cast<size_t>(_nSize % kSegmentSize);
    // A new segment is needed only when the size is an exact multiple and all segments are full,
    // for example size 0 with none, or size kSegmentSize with one.
    if (nUsed == 0 && _vSegments.size() * kSegmentSize == _nSize)
        _vSegments.push_back(std::make_unique_for_overwrite<uint8_t[]>(kSegmentSize));
    *pRoom = kSegmentSize - nUsed;
    return _vSegments.back().get() + nUsed;
}

}  // namespace rixsim
