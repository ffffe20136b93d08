#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "outside/tessan/CSyncBehind.h"
#include "platform/File.h"
#include "platform/PageBuffer.h"

namespace tessan
{

// Writes a file front to back, gathering small appends in a page-aligned buffer of a block; large appends go out
// straight from the caller's memory. Every write is of kWriteChunk bytes at most, and its write-back starts at
// once. Closing syncs the file, so a folder reported complete is on the disk; with a sync stretch, a thread of its
// own flushes the file each time that much more is written, and the close flushes only the tail.
class CBlockFileWriter
{
public:
    // A disk takes writes of this size as they come; larger ones stall the writer while the earlier ones drain.
    static constexpr uint32_t kWriteChunk = 1u << 20;
    // Appends of this size and more are not gathered.
    static constexpr uint32_t kStraightAppend = 64u << 10;

    explicit CBlockFileWriter(uint32_t blockSize, uint64_t syncStretch = 0)
        : _nBlockSize(blockSize), _syncBehind(syncStretch)
    {
    }
    ~CBlockFileWriter();
    CBlockFileWriter(const CBlockFileWriter&) = delete;
    CBlockFileWriter& operator=(const CBlockFileWriter&) = delete;

    // Creates or empties the file.
    bool Open(const std::string& path);
    bool Append(const uint8_t* data, size_t size);
    // Replaces bytes already appended.
    bool Overwrite(uint64_t offset, const uint8_t* data, size_t size);
    // Writes what is gathered, syncs (unless told not to: media that no one keeps need not wait for the disk) and
    // closes: false when any write or flush failed.
    bool Close(bool sync = true);
    bool IsOpen() const { return _file.IsOpen(); }
    uint64_t Size() const { return _nBlockPos + _nFill; }
    // The system's text for the first failure.
    std::string ErrorText() const;
    // Called when a flush behind the writes fails (see CSyncBehind::SetOnFailedFlush); set before Open.
    void SetOnFailedFlush(std::function<void(uint64_t written)> hook) { _syncBehind.SetOnFailedFlush(std::move(hook)); }

private:
    // Whether a write or a flush behind the writes has failed: the first failure ends the writing.
    bool Failed();
    bool Write(const uint8_t* data, size_t size, uint64_t offset);
    // Writes what is gathered, however little.
    bool Flush();

    const uint32_t _nBlockSize;
    platform::File _file;
    CSyncBehind _syncBehind;
    platform::PageBuffer _buffer;
    uint64_t _nBlockPos = 0;  // the file position of the buffer's first byte
    uint32_t _nFill = 0;
    int _nError = 0;
};

}  // namespace tessan
