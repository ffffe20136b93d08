#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/CHeldCall.h"
#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "reading/parvex/CMXF_Parvex_FileReader.h"
#include "receiver/CKorvoBlockReader.h"

// Reads the blocks of a local Parvex clip file, also while another program still records it: a file open for writing
// is read only up to a few blocks behind its end, and followed for as long as its writer holds it, however slowly it
// grows (the caller's stall watch or cancel bounds a writer that stops). The recording has ended when its footer is
// written or nothing holds the file open for writing; only then is the end of the file the end of the clip. A
// recording that ended without its footer holds the blocks a finished file would show to every reader; one that
// holds fewer pictures than its header declares was cut short, and its end is a failure that says so.
// Each block is read on a thread of its own, which the caller waits for until Cancel: a read that a stalled disk does
// not answer is then left to end on its own (CHeldCall, whose cap over the process it counts in), and gives back its
// buffers and file when it does.
// The open's reads of the header and footer run so too: a cancel ends an Open that the disk holds.
// Read front to back, the next blocks are read together while the caller takes the current one apart, so that the
// disk always has direct reads to serve.
class CKorvoBlockFileReader : public CKorvoBlockReader
{
public:
    // ReadNextBlock results.
    enum : int {
        kReadOk = 0,
        kReadNotOpen = 1,
        kReadEnd = 2,
        kReadError = 3,
        kReadShort = 4,
        kReadDamaged = 5,  // the block's tables do not describe it
    };
    // Blocks held back from the end of a file that a writer holds: it may have reserved them and not written them
    // yet. They are read once it has written past them or let go of the file.
    static constexpr uint32_t kHeldBack = 5;
    // Blocks read at once ahead of the one handed out, by a reader going front to back; each holds a block's buffer.
    static constexpr uint32_t kReadAhead = 2;
    CKorvoBlockFileReader();
    ~CKorvoBlockFileReader() override;

    int Open(const std::string& fileName) override;
    int Close() override;
    void Cancel() override;
    int32_t StartFieldOffset(int32_t fields, uint32_t* elementsPerField) override;
    int32_t SetFirstField(uint32_t serverField, uint32_t* elementsPerField) override;

    // Wait between two looks at a file that a writer holds (1000 ms); tests shorten it.
    void SetGrowWaitMs(uint32_t ms) { _nGrowWaitMs = ms; }
    // Called after each look at a file that a writer holds and that has not grown enough; tests pace a writer by it.
    void SetOnGrowWait(std::function<void()> hook) { _onGrowWait = std::move(hook); }
    // How long Close waits for the reads ahead nobody will use (2000 ms, none after a cancel); those still running
    // then are left to end on its own, with the file and the buffers they read.
    void SetCloseWaitMs(uint32_t ms) { _nCloseWaitMs = ms; }
    bool IsIndexed() const { return _bIndexed; }
    uint64_t GetDataEnd() const { return _nDataEnd; }
    CMXF_Parvex_ClipInfo& GetClipInfo() { return *_pClipInfo; }

protected:
    int LoadNextBlock(uint32_t* elementsPerField) override;

private:
    struct BlockRead;
    using Deadline = CHeldCall::Deadline;

    class FileReader : public CMXF_Parvex_FileReader
    {
    public:
        FileReader() : CMXF_Parvex_FileReader("default") {}
        // The last of the reads left behind on a file closes it, without a log line: it may end as the process exits.
        ~FileReader() override { Release(); }
        int OnReadComplete(const std::string&, uint32_t, double) override { return 1; }
    };

    // What a look at the file finds: whether a writer holds it, and where its readable blocks end.
    struct Look {
        bool held = false;
        bool footer = false;  // the writer closed it with its footer
        uint64_t end = 0;     // 0: the look did not run (cancelled, too many reads left running)
    };
    // The end of whole blocks in a file of this size.
    uint64_t WholeBlocksEnd(uint64_t fileSize) const;
    // Looks at the file as a cancellable call: held, the end of its whole blocks less those held back; else the
    // essence that its header names when the writer closed it with a footer, else its blocks as a finished file
    // without footer shows them (its last whole block only when the file goes on past it). probeWriter false:
    // the file is taken as let go (an indexed file is finished).
    Look LookAtFile(bool probeWriter);
    // After the last block of a recording that ended without its footer: the failure when it holds fewer pictures
    // than its header declares; true when it holds them all.
    bool HoldsWhatItDeclares();
    int ReadBlockAt(uint64_t offset);
    // Closes the file and drops the blocks, keeping a cancel.
    void CloseFile();
    // Starts body on a thread of its own that a cancel may leave, holding bytes (or runs it here when no thread is to
    // be had); false when the calls left hold the cap, with the cause kept.
    bool BeginCall(CHeldCall& call, uint64_t bytes, const std::function<void()>& body);
    // Runs body on the file on a thread of its own and waits until it ends or the cancel; false when it did not run
    // or was cancelled first: it is then left to end on its own with the file, and the reader goes on without one.
    // body writes only to what it holds itself, never to the reader, which may be gone when it ends.
    bool CallFile(const char* what, std::function<void(FileReader&)> body);
    // Starts the read of a block into a spare buffer after the reads in flight; false when no read may start
    // (cancelled, too many reads left running, no memory), with the cause kept. The file is touched otherwise only
    // while no read is in flight.
    bool StartRead(uint64_t offset);
    // After a block handed out in order, starts the reads of the blocks after those in flight, up to kReadAhead.
    // Reads at whole sectors run together; one elsewhere (an index may point anywhere) moves the file's position
    // and runs alone.
    void ReadAhead();
    // Waits for the oldest read in flight until it ends, the cancel, or the deadline (none: no bound), and takes it
    // off the reads in flight. Null when it still runs: every read in flight is then left (LeaveReads).
    std::shared_ptr<BlockRead> EndOldestRead(Deadline until);
    // Waits for every read in flight as EndOldestRead does, within ms in all (none: no bound); their buffers are
    // spare again. False when one still ran and all were left.
    bool EndReads(std::optional<uint32_t> ms = std::nullopt);
    // Takes back the reads that ended and leaves those still running to end on their own; these keep the file,
    // and the reader goes on without one.
    void LeaveReads();
    void KeepSpare(platform::PageBuffer buffer);
    // Back to the first block after a failed search: element 0.
    int32_t BackToFirstBlock(uint32_t* elementsPerField);

    struct InFlight {
        std::shared_ptr<BlockRead> pRead;
        CHeldCall call;
    };

    std::shared_ptr<FileReader> _file = std::make_shared<FileReader>();  // shared with a read-ahead
    std::shared_ptr<CMXF_Parvex_ClipInfo> _pClipInfo = std::make_shared<CMXF_Parvex_ClipInfo>();  // filled by the open
    std::string _szFileName;
    bool _bIndexed = false;
    uint64_t _nDataEnd = 0;
    uint64_t _nReadPos = 0;
    uint32_t _nGrowWaitMs = 1000;
    std::function<void()> _onGrowWait;
    uint32_t _nCloseWaitMs = 2000;
    std::vector<platform::PageBuffer> _spareBuffers;  // block buffers between reads, made once and used again
    // Shared with the reads: a read's end and Cancel wake the waiter.
    std::shared_ptr<CHeldCall::Wake> _pWake = std::make_shared<CHeldCall::Wake>();
    std::deque<InFlight> _reads;   // blocks one after another, the oldest first
};
