#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/CHeldCall.h"
#include "platform/PageBuffer.h"
#include "reading/parvex/CMXF_Parvex_FileReader.h"

// The calls a clip file's block reader makes on its file, and its blocks read ahead. Each call runs on a thread of its
// own, which the reader waits for until its cancel: a call that a stalled disk does not answer is then left to end on
// its own (CHeldCall, whose cap over the process it counts in) with the file and the buffers it uses, which go back
// when it returns, and the reader goes on with a fresh file, unopened. Read front to back, the next blocks are read
// together while the caller takes the current one apart, so that the disk always has direct reads to serve.
class CKorvoBlockReadAhead
{
public:
    // Blocks read at once ahead of the one handed out; each holds a block's buffer.
    static constexpr uint32_t kBlocks = 2;

    class File : public CMXF_Parvex_FileReader
    {
    public:
        File() : CMXF_Parvex_FileReader("default") {}
        // The last of the calls left behind on a file closes it, without a log line: it may end as the process exits.
        ~File() override { Release(); }
        int OnReadComplete(const std::string&, uint32_t, double) override { return 1; }
    };

    enum class Result { kOk, kShort, kFailed };

    // cancelled tells whether the reader is cancelled (any thread); fail keeps the first cause of a failure.
    CKorvoBlockReadAhead(std::function<bool()> cancelled, std::function<void(const std::string&)> fail);

    // The file's name, for the log.
    void SetName(const std::string& name) { _szName = name; }
    const std::string& Name() const { return _szName; }
    // The size of the blocks read.
    void SetBlockSize(uint32_t size) { _nBlockSize = size; }
    uint32_t BlockSize() const { return _nBlockSize; }
    // The file, for what its open set (whether it is open, its sizes): calls in flight change nothing of that.
    const File& GetFile() const { return *_file; }
    // Wakes every wait for a call; cancelled() holds before.
    void Wake();

    // Runs body on the file on a thread of its own and waits until it ends or the cancel; false when it did not run
    // or was cancelled first: it is then left to end on its own with the file, and the reader goes on without one.
    // body writes only to what it holds itself, never to the reader, which may be gone when it ends.
    bool Call(const char* what, std::function<void(File&)> body);
    // The block at offset, read ahead or read now, in *block, whose buffer before is kept for later reads; reads
    // ahead of other blocks end first (a search reads one block at a time). A block that comes in as the cancel does
    // is not handed out. Every failure keeps its cause; a short read is left to the caller, for whom the file may
    // not show its end yet.
    Result Read(uint64_t offset, platform::PageBuffer* block);
    // After a block handed out in order, starts the reads of the blocks after those in flight (from next when none
    // is) that end by end, up to kBlocks. Reads at whole sectors run together; one elsewhere (an index may point
    // anywhere) moves the file's position and runs alone.
    void ReadAhead(uint64_t next, uint64_t end);
    // Waits for every read in flight until it ends or the cancel, within ms in all (none: no bound); their buffers
    // are spare again. False when one still ran and all were left (LeaveReads).
    bool EndReads(std::optional<uint32_t> ms = std::nullopt);
    // Takes back the reads that ended and leaves those still running to end on their own; these keep the file,
    // and the reader goes on without one.
    void LeaveReads();
    // Ends the reads within waitMs, closes the file unless a read left running keeps it, and drops the buffers.
    void Close(uint32_t waitMs);

private:
    struct BlockRead;
    struct InFlight {
        std::shared_ptr<BlockRead> pRead;
        CHeldCall call;
    };

    // Starts body as a call that a cancel may leave, holding bytes (or runs it here when no thread is to be had);
    // false when the calls left hold the cap, with the cause kept.
    bool Begin(CHeldCall& call, uint64_t bytes, const std::function<void()>& body);
    // Starts the read of a block into a spare buffer after the reads in flight; false when no read may start
    // (cancelled, too many calls left running, no memory), with the cause kept.
    bool StartRead(uint64_t offset);
    // Waits for the oldest read in flight until it ends, the cancel, or the deadline (none: no bound), and takes it
    // off the reads in flight. Null when it still runs: every read in flight is then left (LeaveReads).
    std::shared_ptr<BlockRead> EndOldestRead(CHeldCall::Deadline until);
    void KeepSpare(platform::PageBuffer buffer);

    std::function<bool()> _cancelled;
    std::function<void(const std::string&)> _fail;
    std::string _szName;
    uint32_t _nBlockSize = 0;
    std::shared_ptr<File> _file = std::make_shared<File>();  // shared with the calls
    // Shared with the calls: a call's end and the cancel wake the waiter.
    std::shared_ptr<CHeldCall::Wake> _pWake = std::make_shared<CHeldCall::Wake>();
    std::deque<InFlight> _reads;                      // blocks one after another, the oldest first
    std::vector<platform::PageBuffer> _spareBuffers;  // block buffers between reads, made once and used again
};
