#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/CFileWriter.h"
#include "common/CHeldCall.h"
#include "writers/formatdata/CKorvoFormatDataWriter.h"

// A file written by a thread of its own: WriteData only queues a copy. The folder part of the path may
// name alternatives separated by '|' (paths to the same storage); when a write fails the file is opened
// again in the next folder and the kept-back data is written again from its recorded position.
class CKorvoFormatAsynchronousFileWriter : public CKorvoFormatDataWriter
{
public:
    static constexpr uint32_t kDefaultMaxBackBytes = 0x1000000;
    static constexpr uint32_t kDefaultMaxBufferBytes = 0x10000000;
    static constexpr size_t kMaxFreeBuffers = 5;
    static constexpr uint32_t kBufferStep = 0x10000;

    CKorvoFormatAsynchronousFileWriter(uint32_t minTransfer, uint32_t maxTransfer);
    ~CKorvoFormatAsynchronousFileWriter() override;

    int Open(const char* path) override;
    // Waits until every queued byte is written, stops the thread and closes the file; -1 when data was lost. Close
    // waits as long as writes end; a write that does not end within the close wait (a stalled disk or share) is
    // given up: -1 at once with an error that names the file, the data still queued dropped, and the thread left
    // to end on its own with its file and the buffer it writes.
    int Close() override;
    // 0 with all bytes counted once queued; -1 when the writer thread has stopped. Above the queue limit the
    // caller waits for the writer to release a buffer, at most the release wait: -1 after it (the bytes stay
    // queued and counted).
    int WriteData(const void* data, uint32_t length, uint32_t* written) override;
    // Moves the file position once every byte queued before is written: the writer thread seeks in its turn.
    // Bounded as Close is: a write that does not end within the close wait gives the writer up as Close does (-1,
    // logged with the file, and -1 from the Close that follows).
    int SeekPos(uint32_t low, uint32_t high) override;
    bool IsOpen() override;

    // Waits of the writer: for a released buffer when the queue is full, and after a failed write (ms).
    void SetWaits(uint32_t releaseMs, uint32_t retryMs)
    {
        _nReleaseWaitMs = releaseMs;
        _nRetryWaitMs = retryMs;
    }
    // How long Close waits for one write to end before it gives up (30 s: a working disk, however slow, ends a
    // write well within it).
    void SetCloseWaitMs(uint32_t ms) { _nCloseWaitMs = ms; }
    // Module-wide, for the writers made from now on (tests: a disk that never answers behind a writer made by the
    // factory): the close wait, and the maker of each open's file writer (empty: CFileWriter).
    static void SetDefaults(uint32_t closeWaitMs, std::function<std::unique_ptr<CFileWriter>()> makeFileWriter);
    uint32_t GetMaxBackBytes() const { return _nMaxBackBytes; }
    uint32_t GetMaxBufferBytes() const { return _nMaxBufferBytes; }
    // The folder of the file being written now.
    std::string CurrentFolder() const;

protected:
    // The file writer of one open; tests hand in one that fails.
    virtual std::unique_ptr<CFileWriter> MakeFileWriter();

private:
    // The queue, the file and everything else the writer thread works on: shared with a thread that Close leaves
    // behind, so that it may outlive this object.
    struct State;

    // Under the state's lock: waits for ready() as long as writes keep ending; false when none ended within the
    // close wait.
    bool WaitWhileWriting(std::unique_lock<std::mutex>& hold, const std::function<bool()>& ready);
    // Gives up the thread whose write does not end (the caller holds no lock): logged under the operation's name
    // with the file and the bytes lost; the thread is left to end on its own with the state, counted with the
    // buffer it writes (CHeldCall).
    void LeaveStalledThread(const char* operation);

    std::shared_ptr<State> _state;
    bool _bStalled = false;  // a write never ended: the next Close reports the loss
    CHeldCall _writes;       // the writer thread
    uint32_t _nMaxBackBytes = kDefaultMaxBackBytes;
    uint32_t _nMaxBufferBytes = kDefaultMaxBufferBytes;
    uint32_t _nReleaseWaitMs = 1000;
    uint32_t _nRetryWaitMs = 1000;
    uint32_t _nCloseWaitMs;
};
