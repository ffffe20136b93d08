/*
 * Keeps the simulator's files, directories, sequences and GbE clip records in memory behind one
 * mutex, and reads clip structure from raw block bytes. Paths from outside are made absolute by
 * Resolve. Read, BeginWrite, Write, EndWrite and FindBlock use a path as given, so their callers
 * pass a resolved one. Each change ends with NotifyAll, which wakes WaitChange so that readers
 * following a growing or written file look again. NotifyAll takes _mx itself, so each changing
 * method releases its lock first. Clip fields come from RixSimBlockFields on the first and last
 * block and feed the clip table's OUT and a sequence's IN, OUT and flags.
 */
#include "outside/rix/CRixSimStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace rixsim
{

namespace
{
// A block that begins with "BAVD" must be at least this long. At offset 14 it holds the big-endian
// offset of a header whose first four bytes give the first field, and at 26 the big-endian 16-bit
// field count.
constexpr size_t kBavdBootstrap = 65;
constexpr size_t kBavdMediaHeaderOffset = 14;
constexpr size_t kBavdFieldCount = 26;
// A block of exactly 2 MiB without that tag holds its first and end field, little-endian, 2048
// bytes before its end.
constexpr size_t k2kBlockSize = 0x200000;
constexpr size_t k2kTableOffset = 0x1FF800;

uint32_t Be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t Le32(const uint8_t* p)
{
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}
}  // namespace

// Returns the fields a block covers as [first, end); e.g. a first field of 1000 with a count of 50
// gives (1000, 1050).
std::optional<std::pair<uint32_t, uint32_t>> RixSimBlockFields(const uint8_t* pBlock, size_t nLength)
{
    if (nLength >= kBavdBootstrap && std::memcmp(pBlock, "BAVD", 4) == 0) {
        uint64_t nMediaHeader = Be32(pBlock + kBavdMediaHeaderOffset);
        uint64_t nCount = (uint64_t(pBlock[kBavdFieldCount]) << 8) | pBlock[kBavdFieldCount + 1];
        // The header offset must leave four bytes inside the block for the first field.
        if (nMediaHeader > nLength || nLength - nMediaHeader < 4)
            return std::nullopt;
        uint64_t nFirst = Be32(pBlock + nMediaHeader);
        // A count of 0, or an end that would pass 32 bits, gives no fields.
        if (nCount == 0 || nCount > 0xFFFFFFFFull - nFirst)
            return std::nullopt;
        return std::make_pair(uint32_t(nFirst), uint32_t(nFirst + nCount));
    }
    if (nLength == k2kBlockSize) {
        uint32_t nFirst = Le32(pBlock + k2kTableOffset);
        uint32_t nEnd = Le32(pBlock + k2kTableOffset + 4);
        // The 2 MiB form counts only when the end lies past the first field; otherwise the block
        // has no fields.
        if (nEnd > nFirst)
            return std::make_pair(nFirst, nEnd);
    }
    return std::nullopt;
}

std::string CRixSimStore::Resolve(const std::string& szDirectory, const std::string& szPath)
{
    // Relative paths hang off szDirectory; e.g. Resolve("/a/b", "../c/./d") gives "/a/c/d". A ".."
    // at the root stays there, empty and "." parts are dropped, and an empty result is "/".
    std::string szFull = (!szPath.empty() && szPath[0] == '/') ? szPath : szDirectory + "/" + szPath;
    std::vector<std::string> parts;
    size_t nPos = 0;
    // The <= makes the loop also take the part after the last slash, which is empty after a
    // trailing slash.
    while (nPos <= szFull.size()) {
        size_t nEnd = szFull.find('/', nPos);
        if (nEnd == std::string::npos)
            nEnd = szFull.size();
        std::string szPart = szFull.substr(nPos, nEnd - nPos);
        if (szPart == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!szPart.empty() && szPart != ".") {
            parts.push_back(szPart);
        }
        nPos = nEnd + 1;
    }
    std::string szResult;
    for (const auto& szPart : parts)
        szResult += "/" + szPart;
    return szResult.empty() ? "/" : szResult;
}

std::string CRixSimStore::Parent(const std::string& szPath)
{
    size_t nSlash = szPath.rfind('/');
    // For example, "/a/b" gives "/a", and both "/a" and a name without a slash give "/".
    return (nSlash == std::string::npos || nSlash == 0) ? "/" : szPath.substr(0, nSlash);
}

std::string CRixSimStore::BaseName(const std::string& szPath)
{
    size_t nSlash = szPath.rfind('/');
    return nSlash == std::string::npos ? szPath : szPath.substr(nSlash + 1);
}

void CRixSimStore::AddDirectoryLocked(const std::string& szPath)
{
    // The caller holds _mx and passes a resolved path. The path and each of its ancestors are
    // added, stopping before "/", which is never added here.
    for (std::string sz = szPath; sz != "/"; sz = Parent(sz))
        _setDirectories.insert(sz);
}

void CRixSimStore::AddDirectory(const std::string& szPath)
{
    std::lock_guard lock(_mx);
    AddDirectoryLocked(Resolve("/", szPath));
}

void CRixSimStore::PutFile(const std::string& szPath, CRixSimFileData data, uint32_t nBlockSize)
{
    std::string szFull = Resolve("/", szPath);
    {
        std::lock_guard lock(_mx);
        AddDirectoryLocked(Parent(szFull));
        // An existing entry keeps its growing and writing flags; only its data and block size are
        // replaced.
        File& file = _mapFiles[szFull];
        file._data = std::move(data);
        file._nBlockSize = nBlockSize;
    }
    // This is called after the lock is released, since NotifyAll takes _mx.
    NotifyAll();
}

void CRixSimStore::AddFile(const std::string& szPath, RixSimBytes vData, uint32_t nBlockSize)
{
    CRixSimFileData data;
    data.Assign(vData);
    PutFile(szPath, std::move(data), nBlockSize);
}

bool CRixSimStore::LoadFile(const std::string& szPath, const std::filesystem::path& source, uint32_t nBlockSize)
{
    // Read outside the lock: a large clip takes a while, and sessions may already be served.
    std::ifstream in(source, std::ios::binary);
    CRixSimFileData data;
    // A source that cannot be opened or read leaves the store as it was.
    if (!in || !data.AppendFrom(in))
        return false;
    PutFile(szPath, std::move(data), nBlockSize);
    return true;
}

void CRixSimStore::AddClip(const std::string& szPath, const std::vector<RixSimBytes>& vBlocks, uint32_t nBlockSize,
                           const std::string& szClipTableXml, bool bGrowing)
{
    CRixSimFileData data;
    for (const auto& vBlock : vBlocks)
        data.Append(vBlock.data(), vBlock.size());
    std::string szFull = Resolve("/", szPath);
    PutFile(szFull, std::move(data), nBlockSize);
    SetGrowing(szFull, bGrowing);
    if (!szClipTableXml.empty()) {
        // The clip table sits beside the clip with its last extension replaced by ".XML"; e.g.
        // "/clips/A.CLP" gives "/clips/A.XML", and a path without any dot gets ".XML" appended.
        std::string szXml = szFull.substr(0, std::min(szFull.rfind('.'), szFull.size())) + ".XML";
        AddFile(szXml, RixSimBytes(szClipTableXml.begin(), szClipTableXml.end()));
    }
}

bool CRixSimStore::AppendBlocks(const std::string& szPath, const std::vector<RixSimBytes>& vBlocks)
{
    const std::string szFull = Resolve("/", szPath);
    {
        std::lock_guard lock(_mx);
        auto it = _mapFiles.find(szFull);
        // An unknown clip is not created here; the method returns false.
        if (it == _mapFiles.end())
            return false;
        for (const auto& vBlock : vBlocks)
            it->second._data.Append(vBlock.data(), vBlock.size());
    }
    // The clip table says what the server holds: its OUT grows with the recording.
    auto fields = ClipFields(szFull);
    const std::string szXml = szFull.substr(0, std::min(szFull.rfind('.'), szFull.size())) + ".XML";
    if (fields) {
        std::lock_guard lock(_mx);
        auto it = _mapFiles.find(szXml);
        if (it != _mapFiles.end()) {
            RixSimBytes vXml = it->second._data.Bytes();
            std::string szText(vXml.begin(), vXml.end());
            const size_t nOpen = szText.find("<OUT>");
            const size_t nClose = nOpen == std::string::npos ? nOpen : szText.find("</OUT>", nOpen);
            if (nClose != std::string::npos) {
                // 5 is the length of "<OUT>"; e.g. a last block covering fields 1000..1050 writes
                // <OUT>1050</OUT>. With no OUT element, no table, or unreadable fields, the table
                // stays unchanged.
                szText.replace(nOpen + 5, nClose - nOpen - 5, std::to_string(fields->second));
                it->second._data.Assign(RixSimBytes(szText.begin(), szText.end()));
            }
        }
    }
    // The notify is sent even for an empty block list, which Start uses only to set the table's
    // OUT.
    NotifyAll();
    return true;
}

bool CRixSimStore::SetGrowing(const std::string& szPath, bool bGrowing)
{
    {
        std::lock_guard lock(_mx);
        auto it = _mapFiles.find(Resolve("/", szPath));
        if (it == _mapFiles.end())
            return false;
        it->second._bGrowing = bGrowing;
    }
    NotifyAll();
    return true;
}

RixSimBytes CRixSimStore::FileData(const std::string& szPath) const
{
    std::lock_guard lock(_mx);
    auto it = _mapFiles.find(Resolve("/", szPath));
    // The bytes are returned as a copy; an unknown path gives the same empty result as an empty
    // file.
    return it == _mapFiles.end() ? RixSimBytes{} : it->second._data.Bytes();
}

bool CRixSimStore::AnyWriting() const
{
    std::lock_guard lock(_mx);
    return std::any_of(_mapFiles.begin(), _mapFiles.end(), [](const auto& entry) { return entry.second._bWriting; });
}

bool CRixSimStore::IsDirectory(const std::string& szPath) const
{
    std::lock_guard lock(_mx);
    return _setDirectories.count(Resolve("/", szPath)) != 0;
}

std::optional<CRixSimStore::FileInfo> CRixSimStore::Info(const std::string& szPath) const
{
    std::lock_guard lock(_mx);
    auto it = _mapFiles.find(Resolve("/", szPath));
    if (it == _mapFiles.end())
        return std::nullopt;
    return FileInfo{it->second._data.Size(), it->second._nBlockSize, it->second._bGrowing, it->second._bWriting};
}

std::vector<std::string> CRixSimStore::List(const std::string& szDirectory) const
{
    std::string szDir = Resolve("/", szDirectory);
    std::lock_guard lock(_mx);
    std::vector<std::string> names;
    // Subdirectories come first, marked with a trailing "/", then the files lying directly in
    // szDir.
    for (const auto& sz : _setDirectories)
        if (sz != "/" && Parent(sz) == szDir)
            names.push_back(BaseName(sz) + "/");
    for (const auto& [sz, file] : _mapFiles)
        if (Parent(sz) == szDir)
            names.push_back(BaseName(sz));
    return names;
}

bool CRixSimStore::MakeDirectory(const std::string& szPath)
{
    std::string szFull = Resolve("/", szPath);
    std::lock_guard lock(_mx);
    // Returns false when the path is already a directory or a file, or when its parent is not a
    // directory.
    if (_setDirectories.count(szFull) || _mapFiles.count(szFull) || !_setDirectories.count(Parent(szFull)))
        return false;
    _setDirectories.insert(szFull);
    return true;
}

bool CRixSimStore::Delete(const std::string& szPath)
{
    {
        std::lock_guard lock(_mx);
        auto it = _mapFiles.find(Resolve("/", szPath));
        // A file that is being written cannot be deleted.
        if (it == _mapFiles.end() || it->second._bWriting)
            return false;
        _mapFiles.erase(it);
    }
    NotifyAll();
    return true;
}

size_t CRixSimStore::Read(const std::string& szPath, uint64_t nOffset, uint8_t* pBuffer, size_t nLength) const
{
    std::lock_guard lock(_mx);
    auto it = _mapFiles.find(szPath);
    // An unknown path reads 0 bytes.
    if (it == _mapFiles.end())
        return 0;
    return it->second._data.Read(nOffset, pBuffer, nLength);
}

bool CRixSimStore::BeginWrite(const std::string& szPath, uint64_t nOffset, uint32_t nBlockSize)
{
    {
        std::lock_guard lock(_mx);
        // The parent must be a directory, and the path itself must not be one.
        if (!_setDirectories.count(Parent(szPath)) || _setDirectories.count(szPath))
            return false;
        File& file = _mapFiles[szPath];
        // Only one writer is allowed at a time, and the start may lie anywhere up to the current
        // end; e.g. a 1000-byte file takes offsets 0 to 1000.
        if (file._bWriting || nOffset > file._data.Size())
            return false;
        // The file is cut at the start offset; e.g. an offset of 400 on that file keeps bytes
        // 0..399 and appends after them, and an offset of 0 empties it.
        file._data.Truncate(nOffset);
        file._nBlockSize = nBlockSize;
        file._bWriting = true;
    }
    NotifyAll();
    return true;
}

void CRixSimStore::Write(const std::string& szPath, const uint8_t* pData, size_t nLength)
{
    {
        std::lock_guard lock(_mx);
        auto it = _mapFiles.find(szPath);
        // Bytes for an unknown path are dropped; known files only ever grow here.
        if (it != _mapFiles.end())
            it->second._data.Append(pData, nLength);
    }
    NotifyAll();
}

void CRixSimStore::EndWrite(const std::string& szPath)
{
    {
        std::lock_guard lock(_mx);
        auto it = _mapFiles.find(szPath);
        if (it != _mapFiles.end())
            it->second._bWriting = false;
    }
    NotifyAll();
}

std::optional<uint64_t> CRixSimStore::FindBlock(const std::string& szPath, uint32_t nField) const
{
    std::lock_guard lock(_mx);
    auto it = _mapFiles.find(szPath);
    // A block size of 0 means the file is not a clip.
    if (it == _mapFiles.end() || it->second._nBlockSize == 0)
        return std::nullopt;
    const CRixSimFileData& data = it->second._data;
    uint64_t nBlockSize = it->second._nBlockSize;
    RixSimBytes vScratch;
    // Walks the blocks in order and returns the index of the first whose [first, end) holds
    // nField; the last block may be short. E.g. with blocks covering 0..50 and 50..100, field 75
    // is in block 1 and field 100 is in none.
    for (uint64_t nOffset = 0, nIndex = 0; nOffset < data.Size(); nOffset += nBlockSize, ++nIndex) {
        size_t nLength = static_cast<size_t>(std::min<uint64_t>(nBlockSize, data.Size() - nOffset));
        auto fields = RixSimBlockFields(data.View(nOffset, nLength, vScratch), nLength);
        if (fields && fields->first <= nField && nField < fields->second)
            return nIndex;
    }
    return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> CRixSimStore::ClipFields(const std::string& szPath) const
{
    std::lock_guard lock(_mx);
    auto it = _mapFiles.find(Resolve("/", szPath));
    if (it == _mapFiles.end() || it->second._nBlockSize == 0 || it->second._data.Size() == 0)
        return std::nullopt;
    const CRixSimFileData& data = it->second._data;
    uint64_t nBlockSize = it->second._nBlockSize;
    // This is the start of the last block, full or not: 5000 bytes in 2048-byte blocks give 4096
    // with 904 bytes left, while exactly 4096 bytes give 2048 with a full block.
    uint64_t nLast = (data.Size() - 1) / nBlockSize * nBlockSize;
    size_t nFirstLength = static_cast<size_t>(std::min<uint64_t>(nBlockSize, data.Size()));
    size_t nLastLength = static_cast<size_t>(data.Size() - nLast);
    RixSimBytes vFirst, vLast;
    auto first = RixSimBlockFields(data.View(0, nFirstLength, vFirst), nFirstLength);
    auto last = RixSimBlockFields(data.View(nLast, nLastLength, vLast), nLastLength);
    // Both ends must parse; the clip then spans from the first block's first field to the last
    // block's end field.
    if (!first || !last)
        return std::nullopt;
    return std::make_pair(first->first, last->second);
}

void CRixSimStore::WaitChange(std::chrono::milliseconds tTimeout) const
{
    std::unique_lock lock(_mx);
    // There is no predicate, so the wait returns on any change anywhere in the store or on the
    // time-out, and the caller checks its own condition again.
    _cvChanged.wait_for(lock, tTimeout);
}

void CRixSimStore::NotifyAll() const
{
    std::lock_guard lock(_mx);
    _cvChanged.notify_all();
}

void CRixSimStore::SetOccupied(char cCamera, const std::set<uint32_t>& locations)
{
    std::lock_guard lock(_mx);
    // The camera's whole set is replaced.
    _mapOccupied[cCamera] = locations;
}

bool CRixSimStore::IsOccupied(const std::string& szDirectory, uint32_t nLocation, char cCamera) const
{
    char prefix[16];
    // For example, location 1234 and camera 'B' give the prefix "001234B".
    std::snprintf(prefix, sizeof prefix, "%06u%c", nLocation, cCamera);
    std::string szDir = Resolve("/", szDirectory);
    std::lock_guard lock(_mx);
    auto it = _mapOccupied.find(cCamera);
    // A location is taken when it is listed as occupied for the camera, or when a file in the
    // directory starts with the prefix.
    if (it != _mapOccupied.end() && it->second.count(nLocation))
        return true;
    for (const auto& [sz, file] : _mapFiles)
        if (Parent(sz) == szDir && BaseName(sz).compare(0, 7, prefix) == 0)
            return true;
    return false;
}

void CRixSimStore::SetSequence(uint16_t nSequence, const RixSimSequence& sequence)
{
    std::lock_guard lock(_mx);
    _mapSequences[nSequence] = sequence;
}

std::optional<RixSimSequence> CRixSimStore::Sequence(uint16_t nSequence) const
{
    std::optional<RixSimSequence> result;
    {
        std::lock_guard lock(_mx);
        auto it = _mapSequences.find(nSequence);
        if (it == _mapSequences.end())
            return std::nullopt;
        result = it->second;
    }
    // IN, OUT and flags are read from the clip now, outside the lock, since ClipFields and Info
    // take it. Flags is 1 while the clip grows or is being written, and a clip that is gone or has
    // no readable fields gives 0 for IN, OUT and flags.
    if (!result->_szClip.empty()) {
        auto fields = ClipFields(result->_szClip);
        auto info = Info(result->_szClip);
        result->_nIn = fields ? fields->first : 0;
        result->_nOut = fields ? fields->second : 0;
        result->_nFlags = info && (info->_bGrowing || info->_bWriting) ? 1 : 0;
    }
    return result;
}

void CRixSimStore::AddGbeClip(const RixSimGbeClip& clip)
{
    std::lock_guard lock(_mx);
    auto it = std::find_if(_vGbeClips.begin(), _vGbeClips.end(), [&](const RixSimGbeClip& c) {
        // A clip with the same rix number, clip number and camera replaces the entry instead of
        // being added twice.
        return c._nRixNumber == clip._nRixNumber && c._nClipNumber == clip._nClipNumber && c._cCamera == clip._cCamera;
    });
    if (it != _vGbeClips.end())
        *it = clip;
    else
        _vGbeClips.push_back(clip);
}

std::optional<RixSimGbeClip> CRixSimStore::FindGbeClip(const std::string& szUmId, uint32_t nRixNumber,
                                                       uint32_t nClipNumber, char cCamera) const
{
    std::lock_guard lock(_mx);
    for (const auto& clip : _vGbeClips) {
        // With a UMID, only the UMID is compared; without one, the three numbers are. The first
        // match is returned.
        bool bMatch = szUmId.empty() ? (clip._nRixNumber == nRixNumber && clip._nClipNumber == nClipNumber &&
                                        clip._cCamera == cCamera)
                                     : clip._szUmId == szUmId;
        if (bMatch)
            return clip;
    }
    return std::nullopt;
}

}  // namespace rixsim
