/*
 * Writes one file front to back. Open checks the block size and creates the file, and Append
 * either gathers bytes in a block buffer or sends large ones straight out. Write, Flush and
 * Overwrite all pass through Write, which splits data into chunks, starts each chunk's write-back
 * and reports it to _syncBehind. The first failure from a write or the sync-behind is kept in
 * _nError, and every later call stops on it. Close writes what is gathered, stops the sync-behind,
 * then syncs.
 */
#include "outside/tessan/CBlockFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tessan
{

CBlockFileWriter::~CBlockFileWriter()
{
    Close();
}

bool CBlockFileWriter::Open(const std::string& path)
{
    // Closing first ends any earlier file before the counters reset, so one writer can be
    // reopened.
    Close();
    _nError = 0;
    _nBlockPos = 0;
    _nFill = 0;
    if (_nBlockSize == 0 || _nBlockSize % platform::kPageSize != 0) {
        _nError = EINVAL;
        return false;
    }
    if (!_file.Open(path, platform::File::Access::Write, platform::File::Disposition::CreateAlways)) {
        _nError = _file.LastError();
        return false;
    }
    _syncBehind.Follow(path);
    return true;
}

bool CBlockFileWriter::Failed()
{
    // The sync-behind's error is taken only while none is held, so _nError keeps the first
    // failure.
    if (_nError == 0)
        _nError = _syncBehind.Error();
    return _nError != 0;
}

bool CBlockFileWriter::Write(const uint8_t* data, size_t size, uint64_t offset)
{
    while (size > 0) {
        if (Failed())
            return false;
        // A 2.5 MiB write goes out as 1 MiB, 1 MiB and then 0.5 MiB, with the offset moving each
        // time.
        const size_t chunk = std::min<size_t>(size, kWriteChunk);
        if (_file.WriteAt(data, chunk, offset) != static_cast<int64_t>(chunk)) {
            // A short write with no system error counts as a full disk.
            _nError = _file.LastError() != 0 ? _file.LastError() : ENOSPC;
            return false;
        }
        // The disk writes while the transfer goes on: the sync at the close then finds little left.
        _file.StartWriteBack(offset, chunk);
        _syncBehind.Written(chunk);
        data += chunk;
        size -= chunk;
        offset += chunk;
    }
    return true;
}

bool CBlockFileWriter::Flush()
{
    if (_nFill == 0)
        return true;
    if (!Write(_buffer.get(), _nFill, _nBlockPos))
        return false;
    // The position moves only after a successful write; on failure the gathered bytes stay where
    // they are.
    _nBlockPos += _nFill;
    _nFill = 0;
    return true;
}

bool CBlockFileWriter::Append(const uint8_t* data, size_t size)
{
    if (!_file.IsOpen() || Failed())
        return false;
    if (size >= kStraightAppend) {
        // Gathering would only copy it: what was gathered goes first, then the append from the caller's memory.
        if (!Flush() || !Write(data, size, _nBlockPos))
            return false;
        _nBlockPos += size;
        return true;
    }
    // The buffer is made for the first append gathered: a file of large appends needs none.
    if (!_buffer)
        _buffer = platform::MakeUnclearedPageBuffer(_nBlockSize);
    if (!_buffer) {
        _nError = ENOMEM;
        return false;
    }
    while (size > 0) {
        // Copies at most the room left in the block. With 10 bytes free, a 30-byte append copies
        // 10, flushes, then copies 20.
        const auto n = static_cast<uint32_t>(std::min<size_t>(size, _nBlockSize - _nFill));
        std::memcpy(_buffer.get() + _nFill, data, n);
        _nFill += n;
        data += n;
        size -= n;
        if (_nFill == _nBlockSize && !Flush())
            return false;
    }
    return true;
}

bool CBlockFileWriter::Overwrite(uint64_t offset, const uint8_t* data, size_t size)
{
    // Writing the test as size > Size() - offset keeps offset + size from overflowing.
    if (!_file.IsOpen() || _nError != 0 || offset > Size() || size > Size() - offset)
        return false;
    // Bytes before _nBlockPos are already in the file and are rewritten there. The rest are
    // patched in the buffer and go out on the next Flush.
    if (offset < _nBlockPos) {
        const auto written = static_cast<size_t>(std::min<uint64_t>(size, _nBlockPos - offset));
        if (!Write(data, written, offset))
            return false;
        offset += written;
        data += written;
        size -= written;
    }
    if (size > 0)
        std::memcpy(_buffer.get() + (offset - _nBlockPos), data, size);
    return true;
}

bool CBlockFileWriter::Close(bool sync)
{
    if (!_file.IsOpen())
        return _nError == 0;
    // A failed flush sets _nError, which skips the sync and makes the result false.
    Flush();
    // The flushes behind the writes end first: the close's own covers what they left.
    if (!_syncBehind.Stop() && _nError == 0)
        _nError = _syncBehind.Error();
    if (sync && _nError == 0 && !_file.Sync())
        _nError = _file.LastError();
    _file.Close();
    return _nError == 0;
}

std::string CBlockFileWriter::ErrorText() const
{
    return platform::ErrorText(_nError);
}

}  // namespace tessan
