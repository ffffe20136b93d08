#include "ftp/CBlockReadAhead.h"

#include <system_error>

CBlockReadAhead::CBlockReadAhead(platform::File& file, uint32_t blockSize) : _file(file), _nBlockSize(blockSize)
{
    for (Slot& slot : _slots) {
        // Every byte handed out is read first: block buffers need no clearing.
        slot.memory = platform::MakeBlockPageBuffer(blockSize);
        if (!slot.memory)
            return;
    }
    _bReady = true;
    try {
        _thread = std::thread(&CBlockReadAhead::ReadThread, this);
    } catch (const std::system_error&) {
        // No thread to be had: Next reads each block itself.
    }
}

CBlockReadAhead::~CBlockReadAhead()
{
    {
        std::lock_guard lock(_mutex);
        _bStop = true;
    }
    _cv.notify_all();
    if (_thread.joinable())
        _thread.join();
}

int64_t CBlockReadAhead::ReadInto(Slot& slot, uint64_t offset)
{
    const int64_t count = _file.ReadAt(slot.memory.get(), _nBlockSize, offset);
    const int error = count < 0 ? _file.LastError() : 0;
    std::lock_guard lock(_mutex);
    slot.nCount = count;
    slot.nError = error;
    slot.bFilled = true;
    return count;
}

void CBlockReadAhead::ReadThread()
{
    uint64_t offset = 0;
    for (size_t i = 0;; i = (i + 1) % kBuffers) {
        Slot& slot = _slots[i];
        {
            std::unique_lock lock(_mutex);
            _cv.wait(lock, [&] { return _bStop || !slot.bFilled; });
            if (_bStop)
                return;
        }
        const int64_t count = ReadInto(slot, offset);
        _cv.notify_all();
        // The file ends where a read gives nothing, not where one falls short; nothing is read after a failure.
        if (count <= 0)
            return;
        offset += static_cast<uint64_t>(count);
    }
}

int64_t CBlockReadAhead::Next(const uint8_t** pData)
{
    *pData = nullptr;
    if (!_bReady)
        return -1;
    if (_bEnded)
        return _nEnd;
    std::unique_lock lock(_mutex);
    if (_bHolding) {
        // The caller is done with the block handed out last: it may be read into again.
        _slots[(_nNext + kBuffers - 1) % kBuffers].bFilled = false;
        _bHolding = false;
        _cv.notify_all();
    }
    Slot& slot = _slots[_nNext];
    if (_thread.joinable()) {
        _cv.wait(lock, [&] { return slot.bFilled; });
    } else {
        lock.unlock();
        ReadInto(slot, _nOffset);
        lock.lock();
    }
    const int64_t count = slot.nCount;
    if (count <= 0) {
        _bEnded = true;
        _nEnd = count;
        _nLastError = slot.nError;
        return count;
    }
    *pData = slot.memory.get();
    _bHolding = true;
    _nNext = (_nNext + 1) % kBuffers;
    _nOffset += static_cast<uint64_t>(count);
    return count;
}
