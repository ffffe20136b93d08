/*
 * Reads a file through a sector-aligned buffer. Open resolves and opens the path, learns its
 * sector size, rounds the requested minimum and maximum read sizes to whole sectors and sizes the
 * buffer to the maximum. Seek sets the logical read position. ReadData serves it first from bytes
 * already buffered, then with aligned platform reads, going either straight into the caller's
 * memory or through the buffer. ReadAlignedAt reads aligned ranges directly and leaves the buffer
 * and positions untouched. Slow opens, closes and reads are logged to the named log and an
 * optional second log. OnReadComplete's result decides whether a ReadFileT read counts as done.
 */
#include "common/CFileReader.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "common/CLogFile.h"
#include "common/CLogManager.h"
#include "common/FormatText.h"
#include "common/NullDevice.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Registry.h"

namespace
{

constexpr uint32_t kAttributeNormal = 0x80;
constexpr uint32_t kFlagNoBuffering = 0x20000000;
// File offsets handed to the platform must fit a signed 64-bit value.
constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(INT64_MAX);

uint64_t AlignDown(uint64_t value, uint64_t sector)
{
    // The sector must be non-zero. AlignDown(1000, 512) is 512, and adding s - 1 first rounds up
    // instead.
    return value - value % sector;
}

// A UNC path names a file only with a share and a backslash after it ("\\srv\share\...").
bool HasDrive(const std::string& path)
{
    // Any text that does not start with "\\" counts as having a drive.
    if (path.rfind("\\\\", 0) != 0)
        return true;
    size_t afterServer = path.find('\\', 2);
    if (afterServer == std::string::npos || afterServer == 2)
        return false;
    size_t afterShare = path.find('\\', afterServer + 1);
    // "\\srv\share\x" passes. "\\srv\share" and "\\\x" do not, having no backslash after the share
    // or an empty server.
    return afterShare != std::string::npos && afterShare > afterServer + 1;
}

}  // namespace

CFileReader::CFileReader(std::string logName) : _szLogName(std::move(logName))
{
    auto noBuffering = platform::Registry::GetDword(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Common",
                                                    "FileReader NoBuffering");
    // A missing registry value reads as off. The flag only matters for files not on a local disk.
    _bDistantNoBuffering = noBuffering && *noBuffering != 0;
    if (_bDistantNoBuffering)
        theLogManager.LogTo(_szLogName, "%s: NO_BUFFERING enabled !", _szLogTag.c_str());
}

CFileReader::~CFileReader()
{
    // Closing before freeing means the close is logged and its name cleared.
    if (_file.IsOpen())
        CFileReader::Close();
    FreeBuffer();
}

void CFileReader::LogSlow(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = FormatTextV(format, args);
    va_end(args);
    theLogManager.LogTo(_szLogName, "%s", text.c_str());
    // Slow operations also go to the second log when one is set.
    if (_pSecondLog)
        _pSecondLog->Log("%s", text.c_str());
}

void CFileReader::SetSlowLimits(double openCloseSeconds, double readSeconds)
{
    _dSlowOpenClose = openCloseSeconds;
    _dSlowRead = readSeconds;
}

uint32_t CFileReader::SetMinMaxRd(uint32_t minRead, uint32_t maxRead)
{
    // The values are only stored here. They are rounded to the sector size at the next Open.
    _dwReqMinRd = minRead;
    _dwReqMaxRd = maxRead;
    theLogManager.LogTo(_szLogName, "%s (CFileReader::SetMinMaxRd) 0x%X - 0x%X", _szLogTag.c_str(), minRead, maxRead);
    return 0;
}

uint32_t CFileReader::Open(const std::string& path)
{
    if (_file.IsOpen())
        Close();

    uint32_t result = kOpenOk;
    std::error_code ec;
    bool nullDevice = IsNullDevicePath(path);
    std::filesystem::path fullPath =
        nullDevice ? std::filesystem::path("/dev/null") : std::filesystem::absolute(platform::ToLocalPath(path), ec);
    if (ec || fullPath.empty()) {
        result = kOpenNoFullPath;
    } else if (!nullDevice && !HasDrive(path)) {
        result = kOpenNoDrive;
    } else {
        bool unbuffered = _bDistantNoBuffering && !nullDevice;  // the null device refuses O_DIRECT
        // Local disks are always unbuffered. Other files use the registry flag, and these flags
        // are built only for the log line.
        if (!nullDevice && platform::File::IsLocalDisk(fullPath)) {
            unbuffered = true;  // local disks are always read without the page cache
        } else {
            uint32_t flags = kAttributeNormal | (_bDistantNoBuffering ? kFlagNoBuffering : 0);
            theLogManager.LogTo(_szLogName, "NOT reading from fixed drive !!! --> using DistantReadFlags = 0x%X (%s)",
                                flags, _bDistantNoBuffering ? "NO Buffering" : "Buffering");
        }
        double start = platform::PerfSeconds();
        bool opened =
            _file.Open(fullPath, platform::File::Access::Read, platform::File::Disposition::OpenExisting, unbuffered);
        double elapsed = platform::PerfSeconds() - start;
        if (elapsed > _dSlowOpenClose)
            LogSlow("%s (CFileReader::Open)  CreateFile  SLOW (%f sec)  filename=%s", _szLogTag.c_str(), elapsed,
                    path.c_str());
        if (!opened) {
            result = kOpenFailed;
        } else {
            // Positions restart at 0 before the sector size is known, so a later failure still
            // leaves them reset.
            _qwFilePointer = 0;
            _qwReadPos = 0;
            _szFileName = path;
            auto sector = platform::File::SectorSize(fullPath);
            if (!sector || *sector == 0) {
                result = kOpenNoSectorSize;
            } else {
                _dwSectorSize = *sector;
                uint64_t s = _dwSectorSize;
                uint64_t largest = AlignDown(UINT32_MAX, s);
                uint64_t minRd = std::max<uint64_t>(_dwReqMinRd, s);
                // With sector 512, a requested minimum of 1000 gives max(1000, 512) = 1000,
                // rounded up to 1024. The result is capped at the largest sector multiple in 32
                // bits.
                minRd = std::min(AlignDown(minRd + s - 1, s), largest);
                // The maximum is rounded down but never below the minimum. With sector 512, a
                // request of 100000 gives 99840, and a request of 0 gives the minimum.
                uint64_t maxRd = std::max(AlignDown(_dwReqMaxRd, s), minRd);
                _dwMinRd = static_cast<uint32_t>(minRd);
                _dwMaxRd = static_cast<uint32_t>(maxRd);
                // The buffer is reallocated only when its size changes, so reopening with the same
                // limits reuses it.
                if (!_pBuffer || _dwBufferSize != _dwMaxRd) {
                    if (FreeBuffer() != 0)
                        result = kOpenFreeFailed;
                    else if (AllocBuffer(_dwMaxRd) != 0)
                        result = kOpenNoBuffer;
                }
                // Bytes buffered from a previous file must not answer reads from this one.
                DiscardBuffer();
                _bLastReadDirect = true;
            }
        }
    }
    // Any failure after the file opened closes it again, so the reader is left either fully open
    // or closed.
    if (result != kOpenOk && _file.IsOpen())
        Close();
    theLogManager.LogTo(_szLogName, "%s (CFileReader::Open) file=%s minrd=0x%x maxrd=0x%x result=%u", _szLogTag.c_str(),
                        path.c_str(), _dwMinRd, _dwMaxRd, result);
    return result;
}

uint32_t CFileReader::Close()
{
    uint32_t result = 0;
    double start = platform::PerfSeconds();
    DiscardBuffer();
    // The buffer is kept for the next Open. Only Release and the destructor free it.
    if (_file.IsOpen())
        _file.Close();
    double elapsed = platform::PerfSeconds() - start;
    if (elapsed > _dSlowOpenClose)
        LogSlow("%s (CFileReader::Close) CloseHandle SLOW (%f sec)  filename=%s", _szLogTag.c_str(), elapsed,
                _szFileName.c_str());
    theLogManager.LogTo(_szLogName, "%s (CFileReader::Close) result=%u  filename=%s", _szLogTag.c_str(), result,
                        _szFileName.c_str());
    _szFileName.clear();
    return result;
}

void CFileReader::Release()
{
    if (_file.IsOpen())
        _file.Close();
    FreeBuffer();
    _szFileName.clear();
}

// Returning 0 makes ReadFileT report the read as failed. Returning 1 lets it stand.
int CFileReader::OnReadComplete(const std::string&, uint32_t, double)
{
    return 1;
}

uint32_t CFileReader::Seek(uint64_t position)
{
    uint32_t offset = 0;
    uint32_t available = 0;
    // A position inside the buffered bytes only moves the read position, and it works even with
    // the file closed.
    if (FindInBuffer(position, &offset, &available)) {
        _qwReadPos = position;
        return 0;
    }
    if (!_file.IsOpen() || position > kMaxFileOffset)
        return 1;
    // The file pointer lands on the sector holding the position: 1300 with sector 512 gives 1024.
    _qwFilePointer = AlignDown(position, _dwSectorSize);
    _qwReadPos = position;
    return 0;
}

bool CFileReader::FindInBuffer(uint64_t position, uint32_t* offset, uint32_t* available) const
{
    // The buffered range runs from _qwBufferPos and excludes _qwBufferPos + _dwBufferedBytes.
    if (_dwBufferedBytes == 0 || position < _qwBufferPos || position - _qwBufferPos >= _dwBufferedBytes)
        return false;
    *offset = static_cast<uint32_t>(position - _qwBufferPos);
    *available = _dwBufferedBytes - *offset;
    return true;
}

uint32_t CFileReader::AllocBuffer(uint32_t size)
{
    // The old buffer is freed first, so a failed allocation leaves no buffer and a size of 0.
    FreeBuffer();
    // Only bytes a read put there are ever taken from it: clearing megabytes first would only cost each open.
    _pBuffer = platform::MakeUnclearedPageBuffer(size);
    if (!_pBuffer) {
        theLogManager.LogTo(_szLogName, "%s (CFileReader::AllocBuffer) VirtualAlloc failed", _szLogTag.c_str());
        return 2;
    }
    _dwBufferSize = size;
    return 0;
}

uint32_t CFileReader::FreeBuffer()
{
    _pBuffer.reset();
    _dwBufferSize = 0;
    // Zeroing the buffered range makes FindInBuffer miss until a new read fills it.
    _dwBufferedBytes = 0;
    _qwBufferPos = 0;
    return 0;
}

int CFileReader::ReadFileT(platform::File& file, void* memory, uint32_t count, uint64_t offset, uint32_t* bytesRead)
{
    return ReadFileT(file, memory, count, nullptr, 0, offset, bytesRead);
}

int CFileReader::ReadFileT(platform::File& file, void* memory, uint32_t count, void* tail, uint32_t tailCount,
                           uint64_t offset, uint32_t* bytesRead)
{
    double start = platform::PerfSeconds();
    int64_t n =
        tailCount ? file.ReadAtSplit(memory, count, tail, tailCount, offset) : file.ReadAt(memory, count, offset);
    // The sum is used only in the slow-read log.
    count += tailCount;
    double elapsed = platform::PerfSeconds() - start;
    *bytesRead = n > 0 ? static_cast<uint32_t>(n) : 0;
    int result = OnReadComplete(_szFileName, *bytesRead, elapsed);
    // A platform error overrides the hook: the result is 0 and bytesRead is 0.
    if (n < 0)
        result = 0;
    if (elapsed > _dSlowRead)
        LogSlow(
            "%s (CFileReader::ReadFileT) ReadFile SLOW (%f sec) (filename=%s)\r\n%24s| %u (0x%x) bytes to read - "
            "%u (0x%x) bytes read",
            _szLogTag.c_str(), elapsed, _szFileName.c_str(), "", count, count, *bytesRead, *bytesRead);
    return result;
}

uint32_t CFileReader::ReadData(void* destination, uint32_t count, uint32_t* delivered)
{
    *delivered = 0;
    auto* dest = static_cast<uint8_t*>(destination);
    uint32_t remaining = count;

    uint32_t offset = 0;
    uint32_t available = 0;
    // Bytes already buffered at the read position are served first, without touching the file.
    if (remaining > 0 && FindInBuffer(_qwReadPos, &offset, &available)) {
        uint32_t n = std::min(available, remaining);
        std::memcpy(dest, _pBuffer.get() + offset, n);
        _qwReadPos += n;
        dest += n;
        *delivered += n;
        remaining -= n;
    }
    if (remaining == 0)
        return 0;
    // Reaching the file with it closed returns 1 even when part of the request came from the
    // buffer.
    if (!_file.IsOpen()) {
        LogSlow("%s (CFileReader::ReadData) ReadFile failed: %s  filename=%s", _szLogTag.c_str(),
                platform::ErrorText(EBADF).c_str(), _szFileName.c_str());
        return 1;
    }

    const uint64_t s = _dwSectorSize;
    bool split = false;
    while (remaining > 0) {
        // Every platform read starts on the sector that holds the read position; a short read at
        // the end of the file must not leave the next one at an unaligned offset.
        if (_qwReadPos > kMaxFileOffset)
            return 3;
        _qwFilePointer = AlignDown(_qwReadPos, s);
        auto skip = static_cast<uint32_t>(_qwReadPos - _qwFilePointer);
        // Read position 1300 with sector 512 gives a file pointer of 1024 and a skip of 276. With
        // 2000 bytes left, the chunk is max(2276, minimum read), rounded up to 2560 and capped at
        // the maximum read.
        uint64_t chunk = std::max<uint64_t>(uint64_t{skip} + remaining, _dwMinRd);
        chunk = std::min(AlignDown(chunk + s - 1, s), uint64_t{_dwMaxRd});

        // When the caller's memory lies against the sectors as the file position does and the request spans a
        // minimum read, its aligned middle goes straight into that memory and only the edges pass the buffer,
        // one sector each: reading ahead would make the next request's middle a copy.
        const bool sameSkew = reinterpret_cast<uintptr_t>(dest) % s == skip;
        if (sameSkew) {
            const uint64_t head = skip == 0 ? 0 : s - skip;
            const uint64_t middle = remaining > head ? AlignDown(remaining - head, s) : 0;
            // Once a pass splits, every later pass of the same call keeps splitting.
            split = split || (middle > 0 && AlignDown(uint64_t{skip} + remaining + s - 1, s) >= _dwMinRd);
            if (split)
                chunk = middle == 0 || skip != 0 ? s : std::min<uint64_t>(middle, _dwMaxRd);
        }

        uint32_t got = 0;
        if (skip == 0 && sameSkew && chunk <= remaining) {
            DiscardBuffer();
            _bLastReadDirect = true;
            // A tail shorter than a sector comes in the same request, into the buffer: one request per call, and the
            // rest of its sector stays buffered for the next call's head.
            const uint64_t tail = remaining - chunk;
            // The tail is captured only when the buffer can hold a whole sector.
            const uint32_t tailSector = tail > 0 && tail < s && s <= _dwBufferSize ? static_cast<uint32_t>(s) : 0;
            // Example: sector 512, aligned memory and position, 1300 bytes wanted, minimum 1024.
            // 1024 bytes go straight into memory and 512 into the buffer. 276 of those are copied,
            // and the other 236 stay buffered for the next call.
            if (!ReadFileT(_file, dest, static_cast<uint32_t>(chunk), _pBuffer.get(), tailSector, _qwFilePointer,
                           &got)) {
                LogSlow("%s (CFileReader::ReadData) ReadFile failed: %s  filename=%s", _szLogTag.c_str(),
                        platform::ErrorText(_file.LastError()).c_str(), _szFileName.c_str());
                return 1;
            }
            uint32_t intoBuffer = 0;
            if (got > chunk) {
                intoBuffer = got - static_cast<uint32_t>(chunk);
                got = static_cast<uint32_t>(chunk);
            }
            _qwFilePointer += got;
            _qwReadPos += got;
            dest += got;
            *delivered += got;
            remaining -= got;
            if (intoBuffer > 0) {
                _qwBufferPos = _qwFilePointer;
                _dwBufferedBytes = intoBuffer;
                _qwFilePointer += intoBuffer;
                _bLastReadDirect = false;
                const uint32_t n = std::min(intoBuffer, remaining);
                std::memcpy(dest, _pBuffer.get(), n);
                _qwReadPos += n;
                dest += n;
                *delivered += n;
                remaining -= n;
            }
            // A short read means the file ended. Stopping avoids asking again past the end.
            if (got < chunk || (tailSector && intoBuffer < tailSector))
                break;
            continue;
        }

        _bLastReadDirect = false;
        DiscardBuffer();
        // This is the buffered path. The aligned chunk is read into the buffer and copied from the
        // skip offset.
        if (!ReadFileT(_file, _pBuffer.get(), static_cast<uint32_t>(chunk), _qwFilePointer, &got)) {
            LogSlow("%s (CFileReader::ReadData) ReadFile failed: %s  filename=%s", _szLogTag.c_str(),
                    platform::ErrorText(_file.LastError()).c_str(), _szFileName.c_str());
            return 2;
        }
        _qwBufferPos = _qwFilePointer;
        _dwBufferedBytes = got;
        _qwFilePointer += got;
        // If the read ended before the read position, nothing is copied.
        uint32_t n = got > skip ? std::min(got - skip, remaining) : 0;
        if (n > 0)
            std::memcpy(dest, _pBuffer.get() + skip, n);
        _qwReadPos += n;
        dest += n;
        *delivered += n;
        remaining -= n;
        if (got < chunk) {
            theLogManager.LogTo(_szLogName,
                                "%s (CFileReader::ReadData) ReadFile: dwBytesRd(%u) != dwSize(%u)  filename=%s",
                                _szLogTag.c_str(), got, static_cast<uint32_t>(chunk), _szFileName.c_str());
            break;
        }
    }
    // A partial read still returns 0. The caller learns the shortfall from *delivered.
    if (remaining > 0)
        theLogManager.LogTo(_szLogName,
                            "%s (CFileReader::ReadData) Incomplete read: *pdwNbBytesRead(%u), dwNbBytesToRead(%u) left",
                            _szLogTag.c_str(), *delivered, remaining);
    return 0;
}

uint32_t CFileReader::ReadAlignedAt(void* destination, uint32_t count, uint64_t offset, uint32_t* delivered)
{
    *delivered = 0;
    const uint64_t s = _dwSectorSize;
    // Offset, count and memory must all be sector multiples, and offset + count must stay within
    // the signed 64-bit range. Otherwise the call returns 3 without reading.
    if (!_file.IsOpen() || s == 0 || offset % s != 0 || count % s != 0 ||
        reinterpret_cast<uintptr_t>(destination) % s != 0 || offset > kMaxFileOffset - count)
        return 3;
    auto* dest = static_cast<uint8_t*>(destination);
    while (*delivered < count) {
        // Large requests are split into pieces no bigger than the maximum read size.
        const uint32_t chunk = std::min(count - *delivered, _dwMaxRd);
        const double start = platform::PerfSeconds();
        int error = 0;
        const int64_t n = _file.ReadAtShared(dest + *delivered, chunk, offset + *delivered, &error);
        const double elapsed = platform::PerfSeconds() - start;
        if (elapsed > _dSlowRead)
            LogSlow("%s (CFileReader::ReadAlignedAt) ReadFile SLOW (%f sec) (filename=%s) %u bytes at 0x%llX",
                    _szLogTag.c_str(), elapsed, _szFileName.c_str(), chunk,
                    static_cast<unsigned long long>(offset + *delivered));
        if (n < 0) {
            LogSlow("%s (CFileReader::ReadAlignedAt) ReadFile failed: %s  filename=%s", _szLogTag.c_str(),
                    platform::ErrorText(error).c_str(), _szFileName.c_str());
            return 1;
        }
        *delivered += static_cast<uint32_t>(n);
        // A short piece ends the call with 0 and a partial *delivered.
        if (static_cast<uint64_t>(n) < chunk)
            break;
    }
    return 0;
}
