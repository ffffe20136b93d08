#include "ftp/CBlockReadAhead.h"

#include <cerrno>
#include <chrono>
#include <utility>

struct CBlockReadAhead::Shared {
    struct Slot {
        platform::PageBuffer memory;
        int64_t nCount = 0;
        int nError = 0;
        bool bFilled = false;
    };

    platform::File file;
    uint32_t nBlockSize = 0;
    std::shared_ptr<CHeldCall::Wake> pWake;
    Slot slots[kBuffers];
    // Under the wake's lock:
    bool bStop = false;
    bool bReading = false;  // the thread is in a read of the file

    int64_t ReadInto(Slot& slot, uint64_t offset)
    {
        const int64_t count = file.ReadAt(slot.memory.get(), nBlockSize, offset);
        const int error = count < 0 ? file.LastError() : 0;
        std::lock_guard lock(pWake->lock);
        bReading = false;
        slot.nCount = count;
        slot.nError = error;
        slot.bFilled = true;
        pWake->changed.notify_all();
        return count;
    }

    void ReadThread()
    {
        uint64_t offset = 0;
        for (size_t i = 0;; i = (i + 1) % kBuffers) {
            Slot& slot = slots[i];
            {
                std::unique_lock lock(pWake->lock);
                pWake->changed.wait(lock, [&] { return bStop || !slot.bFilled; });
                if (bStop)
                    return;
                bReading = true;
            }
            // The file ends where a read gives nothing, not where one falls short; nothing is read after a failure.
            const int64_t count = ReadInto(slot, offset);
            if (count <= 0)
                return;
            offset += static_cast<uint64_t>(count);
        }
    }
};

CBlockReadAhead::CBlockReadAhead(platform::File file, uint32_t blockSize, std::function<bool()> cancelled,
                                 uint32_t readWaitMs)
    : _shared(std::make_shared<Shared>()), _cancelled(std::move(cancelled)), _nReadWaitMs(readWaitMs)
{
    _shared->file = std::move(file);
    _shared->nBlockSize = blockSize;
    _shared->pWake = _wake;
    for (Shared::Slot& slot : _shared->slots) {
        // Every byte handed out is read first: block buffers need no clearing.
        slot.memory = platform::MakeBlockPageBuffer(blockSize);
        if (!slot.memory) {
            _szWhy = "no memory for a block of " + std::to_string(blockSize) + " bytes";
            return;
        }
    }
    // No thread to be had: Next reads each block itself.
    _bReady = _reads.Begin(
                  _wake, uint64_t{kBuffers} * blockSize, [shared = _shared] { shared->ReadThread(); }, &_szWhy) !=
              CHeldCall::Begun::kOverCap;
}

CBlockReadAhead::~CBlockReadAhead()
{
    if (!_reads.Started())
        return;
    {
        std::unique_lock lock(_wake->lock);
        _shared->bStop = true;
        _wake->changed.notify_all();
        // Out of a read the thread ends at once. A read on a working disk ends soon; one that the disk holds is
        // waited for only until the cancel or the end wait, then left with the file and the buffers.
        _reads.Wait(lock, [this] { return _shared->bReading; });
        // A read that outlived the read wait already is not waited for again.
        const bool noWait = (_cancelled && _cancelled()) || (_bEnded && _nLastError == ETIMEDOUT);
        _reads.Wait(
            lock, [this] { return _cancelled && _cancelled(); },
            std::chrono::steady_clock::now() + std::chrono::milliseconds(noWait ? 0 : kEndWaitMs));
    }
    _reads.EndOrLeave();
}

int64_t CBlockReadAhead::Next(const uint8_t** pData)
{
    *pData = nullptr;
    return Take(pData, nullptr);
}

int64_t CBlockReadAhead::Next(platform::PageBuffer* pBuffer)
{
    return Take(nullptr, pBuffer);
}

uint32_t CBlockReadAhead::BlockSize() const
{
    return _shared->nBlockSize;
}

int64_t CBlockReadAhead::Take(const uint8_t** pData, platform::PageBuffer* pSwap)
{
    if (!_bReady)
        return -1;
    if (_bEnded)
        return _nEnd;
    Shared& shared = *_shared;
    std::unique_lock lock(_wake->lock);
    if (_bHolding) {
        // The caller is done with the block handed out last: it may be read into again.
        shared.slots[(_nNext + kBuffers - 1) % kBuffers].bFilled = false;
        _bHolding = false;
        _wake->changed.notify_all();
    }
    Shared::Slot& slot = shared.slots[_nNext];
    if (_reads.Started()) {
        CHeldCall::Deadline until;
        if (_nReadWaitMs != 0)
            until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_nReadWaitMs);
        _reads.Wait(
            lock, [&] { return slot.bFilled || (_cancelled && _cancelled()); }, until);
        if (!slot.bFilled) {
            _bEnded = true;
            _nEnd = -1;
            _nLastError = _cancelled && _cancelled() ? ECANCELED : ETIMEDOUT;
            return -1;
        }
    } else {
        lock.unlock();
        shared.ReadInto(slot, _nOffset);
        lock.lock();
    }
    const int64_t count = slot.nCount;
    if (count <= 0) {
        _bEnded = true;
        _nEnd = count;
        _nLastError = slot.nError;
        return count;
    }
    if (pSwap) {
        // A filled slot is not read into: its buffer may change hands under the lock, and the slot is free again.
        std::swap(slot.memory, *pSwap);
        slot.bFilled = false;
        _wake->changed.notify_all();
    } else {
        *pData = slot.memory.get();
        _bHolding = true;
    }
    _nNext = (_nNext + 1) % kBuffers;
    _nOffset += static_cast<uint64_t>(count);
    return count;
}
