#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/File.h"
#include "platform/PageBuffer.h"

// Reads a local file block after block on a thread of its own, ahead of the caller by up to all but one of its
// buffers: a block is ready when the caller's work on the one before ends, and no thread is started per block (a
// loaded machine makes that slow). Without a thread to be had, each block is read when it is asked for.
class CBlockReadAhead
{
public:
    static constexpr size_t kBuffers = 3;

    // The file stays open and unmoved while this object lives.
    CBlockReadAhead(platform::File& file, uint32_t blockSize);
    ~CBlockReadAhead();
    CBlockReadAhead(const CBlockReadAhead&) = delete;
    CBlockReadAhead& operator=(const CBlockReadAhead&) = delete;

    // False when the buffers could not be had.
    bool IsReady() const { return _bReady; }
    // The next block's bytes in *pData and their count: 0 at the end of the file, -1 when a read failed (LastError).
    // The block stays valid until the next call.
    int64_t Next(const uint8_t** pData);
    // errno of the failed read.
    int LastError() const { return _nLastError; }
    // Where the next block starts in the file.
    uint64_t Offset() const { return _nOffset; }

private:
    struct Slot {
        platform::PageBuffer memory;
        int64_t nCount = 0;
        int nError = 0;
        bool bFilled = false;
    };

    void ReadThread();
    int64_t ReadInto(Slot& slot, uint64_t offset);

    platform::File& _file;
    const uint32_t _nBlockSize;
    bool _bReady = false;
    Slot _slots[kBuffers];
    size_t _nNext = 0;       // the caller's next slot
    bool _bHolding = false;  // the caller holds the slot before _nNext
    uint64_t _nOffset = 0;   // of the caller's next block
    bool _bEnded = false;    // the end or a failure was handed out: _nEnd again from then on
    int64_t _nEnd = 0;
    int _nLastError = 0;

    std::mutex _mutex;
    std::condition_variable _cv;
    bool _bStop = false;
    std::thread _thread;
};
