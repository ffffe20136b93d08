#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/CHeldCall.h"
#include "platform/File.h"
#include "platform/PageBuffer.h"

// Reads a local file block after block on a thread of its own, ahead of the caller by up to all but one of its
// buffers: a block is ready when the caller's work on the one before ends, and no thread is started per block (a
// loaded machine makes that slow). Without a thread to be had, each block is read when it is asked for.
// A read that a stalled disk or share holds is waited for until the cancel or the read wait; the thread is then left
// to end on its own (CHeldCall) with the file and the buffers, which go back when the read returns.
class CBlockReadAhead
{
public:
    static constexpr size_t kBuffers = 3;
    // How long the destructor waits for a read nobody will use (none after a cancel) before it leaves it.
    static constexpr uint32_t kEndWaitMs = 2000;

    // Takes the file. cancelled (polled) ends a wait for a block; readWaitMs bounds it (0: no bound).
    CBlockReadAhead(platform::File file, uint32_t blockSize, std::function<bool()> cancelled = {},
                    uint32_t readWaitMs = 0);
    ~CBlockReadAhead();
    CBlockReadAhead(const CBlockReadAhead&) = delete;
    CBlockReadAhead& operator=(const CBlockReadAhead&) = delete;

    // False when the buffers or the thread could not be had (Why).
    bool IsReady() const { return _bReady; }
    const std::string& Why() const { return _szWhy; }
    // The next block's bytes in *pData and their count: 0 at the end of the file, -1 when a read failed, did not
    // return within the read wait (ETIMEDOUT) or until the cancel (ECANCELED): LastError. The block stays valid
    // until the next call.
    int64_t Next(const uint8_t** pData);
    // The same, but the block's buffer is exchanged for *pBuffer, which holds at least BlockSize bytes: the caller
    // keeps the block without a copy, and later blocks are read into the buffer given.
    int64_t Next(platform::PageBuffer* pBuffer);
    uint32_t BlockSize() const;
    // errno of the failed read.
    int LastError() const { return _nLastError; }
    // Where the next block starts in the file.
    uint64_t Offset() const { return _nOffset; }

private:
    // What the read thread works on, under the wake's lock: one left in a read keeps it.
    struct Shared;

    // Next's wait and hand-over: the block's address in *pData, or its buffer swapped with *pSwap.
    int64_t Take(const uint8_t** pData, platform::PageBuffer* pSwap);

    std::shared_ptr<CHeldCall::Wake> _wake = std::make_shared<CHeldCall::Wake>();
    std::shared_ptr<Shared> _shared;
    CHeldCall _reads;
    std::function<bool()> _cancelled;
    const uint32_t _nReadWaitMs;
    bool _bReady = false;
    std::string _szWhy;
    size_t _nNext = 0;       // the caller's next slot
    bool _bHolding = false;  // the caller holds the slot before _nNext
    uint64_t _nOffset = 0;   // of the caller's next block
    bool _bEnded = false;    // the end or a failure was handed out: _nEnd again from then on
    int64_t _nEnd = 0;
    int _nLastError = 0;
};
