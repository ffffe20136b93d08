/*
 * Callers get their data copied into queued records and return at once. For store, append and
 * store-at transfers, one write thread takes records from the front of the queue, sends them over
 * the data connection and keeps the most recent sent ones. Three lists under _listLock pass
 * records around: the queue, the sent buffers, and a few free records whose memory later writes
 * reuse. After a failed send the thread reconnects, reads the server's file size, rewinds through
 * the sent buffers and reopens the file at a buffer's start. Closing stops the thread, compares
 * the server's size with the bytes sent, and resends the kept tail if the server's file is short.
 */
#include "ftp/AsyncFTP.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <new>

#include "common/CLogManager.h"
#include "ftp/CBlockReadAhead.h"
#include "platform/Registry.h"

AsyncFTP::AsyncFTP() : CKorvoFtpClient("")
{
    auto limit = platform::Registry::GetDword(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Common",
                                              "Async Max Buffer Bytes");
    // Without the registry value the limit is 256 MiB. The limit only changes what QueueRecord
    // returns; it never refuses data.
    _nQueueLimit = limit ? *limit : kDefaultQueueLimit;
}

AsyncFTP::~AsyncFTP()
{
    // The thread calls the virtual hooks: it must end while this object is whole.
    if (_writeThread.joinable())
        AsyncFTP::FtpCloseFile(false);
}

void AsyncFTP::GetBufferUsage(uint64_t* pQueued, uint32_t* pLimit)
{
    std::lock_guard lock(_listLock);
    if (pQueued)
        *pQueued = _nQueuedBytes;
    if (pLimit)
        *pLimit = _nQueueLimit;
}

int AsyncFTP::FtpOpenFile(int type, int64_t offset, int seekMode)
{
    // A transfer still running is closed first, so its thread and lists never mix with the new
    // file's.
    if (_writeThread.joinable())
        FtpCloseFile(false);
    int result = CKorvoFtpClient::FtpOpenFile(type, offset, seekMode);
    if (result != 0)
        return result;
    {
        std::lock_guard lock(_listLock);
        _nQueuedBytes = 0;
        _nRecordsAllocated = 0;
        _bDataQueued = false;
        _bStop = false;
        _bThreadDone = false;
    }
    // Other types keep the file the base opened but start no thread and return 1, so writes on
    // them get -1.
    if (type != kStore && type != kAppend && type != kStoreAt)
        return 1;
    // These are cleared before the thread starts, so an abort or reconnect left over from the last
    // transfer cannot act on the new one.
    _bAbort = false;
    _bReconnectNeeded = false;
    _writeThread = std::thread(&AsyncFTP::WriteThread, this);
    return 0;
}

// Returns 0 when queued, 2 when queued past the limit or for null data, 1 without memory, and -1
// without a write thread. The data is copied, so the caller may reuse its buffer on return.
int AsyncFTP::FtpWriteFile(const void* data, uint32_t length)
{
    if (length == 0)
        return 0;
    if (!data)
        return 2;
    if (!_writeThread.joinable()) {
        // Nothing would ever send it.
        theLogManager.LogTo(_szLogName, "AsyncFTP::FtpWriteFile - no transfer open !");
        return -1;
    }
    RecordPtr record = TakeRecord(length);
    if (!record)
        return 1;
    std::memcpy(record->memory.get(), data, length);
    return QueueRecord(std::move(record), length);
}

AsyncFTP::RecordPtr AsyncFTP::TakeRecord(size_t length)
{
    RecordPtr record;
    {
        std::lock_guard lock(_listLock);
        if (!_free.empty()) {
            record = std::move(_free.back());
            _free.pop_back();
        }
    }
    if (!record) {
        record.reset(new (std::nothrow) Record);
        if (!record)
            return nullptr;
    }
    // A reused record that is too small loses its memory and gets a new block; a large enough one
    // keeps its larger memory. RecordCapacity always rounds past a 64 KiB multiple: 100000 bytes
    // get 131072, and so does exactly 65536.
    if (record->nCapacity < length) {
        record->memory.reset();
        record->nCapacity = 0;
        size_t capacity = RecordCapacity(length);
        // Every byte sent is written first: the memory needs no clearing, and huge pages spare faulting it in.
        record->memory = platform::MakeBlockPageBuffer(capacity);
        if (!record->memory)
            return nullptr;
        record->nCapacity = capacity;
        ++_nRecordsAllocated;
    }
    return record;
}

int AsyncFTP::QueueRecord(RecordPtr record, size_t length)
{
    record->nLength = length;
    // -1 leaves the position to DrainQueue, which stamps it when the thread first takes the
    // record.
    record->nFilePos = -1;
    std::lock_guard lock(_listLock);
    _queue.push_back(std::move(record));
    _nQueuedBytes += length;
    _bDataQueued = true;
    _wake.notify_all();
    // The record is queued either way; 2 only asks the caller to wait, for instance through
    // WaitForBacklog.
    return _nQueuedBytes >= _nQueueLimit ? 2 : 0;
}

int AsyncFTP::SendUploadBlock(CBlockReadAhead& blocks, int64_t* pCount)
{
    RecordPtr record = TakeRecord(blocks.BlockSize());
    if (!record)
        return -10;
    *pCount = blocks.Next(&record->memory);
    // At the end of the data, or on a read failure, the record is dropped and 0 is returned; the
    // count tells which.
    if (*pCount <= 0)
        return 0;
    // Every buffer handed around holds a whole block.
    record->nCapacity = blocks.BlockSize();
    return QueueRecord(std::move(record), static_cast<size_t>(*pCount));
}

void AsyncFTP::WaitForBacklog(uint64_t bytes)
{
    std::unique_lock lock(_listLock);
    // A write thread waiting to retry after a failure sends nothing for a while: the caller is not held then.
    _wake.wait(lock, [&] { return _nQueuedBytes <= bytes || _bThreadDone || _bRetrying || _bAbort; });
}

int AsyncFTP::FtpCloseFile(bool abort)
{
    // Reached from the write thread through a reconnect: only the data connection ends there.
    if (std::this_thread::get_id() == _writeThread.get_id())
        return CKorvoFtpClient::FtpCloseFile(abort);
    // This is read before StopWriteThread joins the thread and leaves it unjoinable.
    const bool writing = _writeThread.joinable();
    StopWriteThread();
    uint64_t unsent = 0;
    {
        std::lock_guard lock(_listLock);
        for (const RecordPtr& record : _queue)
            unsent += record->nLength;
    }
    int result = CKorvoFtpClient::FtpCloseFile(abort);
    // Only a transfer that ended with an empty queue and no abort is checked against the server's
    // size. ResendLostTail may turn the result into -1.
    if (writing && unsent == 0 && !abort)
        result = ResendLostTail(result);
    {
        std::lock_guard lock(_listLock);
        // The sent and free buffers go too, so no record's memory outlives the transfer.
        _queue.clear();
        _sent.clear();
        _free.clear();
        _nQueuedBytes = 0;
    }
    if (unsent > 0) {
        theLogManager.LogTo(_szLogName, "*** AsyncFTP::FtpCloseFile - %" PRIu64 " Bytes NOT SENT !!", unsent);
        return -1;
    }
    return result;
}

int AsyncFTP::ResendLostTail(int closeResult)
{
    // Bytes the socket took just before a break are lost without a failed send: only the server's
    // size tells. The buffers kept still hold them.
    for (int attempt = 0;; ++attempt) {
        int64_t size = 0;
        // A failed size query, or a server file at least as long as what was sent, ends with the
        // close's own result.
        if (GetFileSize(_szCurrentDir + _szFileName, &size) != 0 || size >= _nTransferPos)
            return closeResult;
        theLogManager.LogTo(_szLogName,
                            "AsyncFTP::FtpCloseFile - server holds %" PRId64 " of %" PRId64 " Bytes, resending ...",
                            size, _nTransferPos);
        RecordPtr last;
        {
            std::lock_guard lock(_listLock);
            // This allows three resends; the fourth pass only checks the size.
            if (attempt == 3 || _sent.empty())
                break;
            last = std::move(_sent.back());
            _sent.pop_back();
        }
        // Only the newest sent buffer goes back, and Reopen walks back from it. Example: with 1
        // MiB buffers at 0, 1 MiB and 2 MiB and 1.5 MiB on the server, the 2 MiB buffer is queued
        // again and the 1 MiB one is written first.
        PushFront(std::move(last));
        _bReconnectNeeded = true;
        // DrainQueue runs here on the closing thread, because the write thread has already been
        // joined.
        if (DrainQueue() != 0)
            break;
        closeResult = CKorvoFtpClient::FtpCloseFile(false);
    }
    theLogManager.LogTo(_szLogName, "*** AsyncFTP::FtpCloseFile - file INCOMPLETE on the server !!");
    return -1;
}

void AsyncFTP::StopWriteThread()
{
    if (!_writeThread.joinable())
        return;
    std::unique_lock lock(_listLock);
    _bStop = true;
    _wake.notify_all();
    // The wait goes in slices of the retry wait. After each slice without the thread's end, a
    // pending reconnect leads to an abort and a socket shutdown; otherwise the owner is told
    // through kCloseWaiting.
    while (!_wake.wait_for(lock, std::chrono::milliseconds(_nRetryWaitMs), [this] { return _bThreadDone; })) {
        // The lock is released so the hook and the shutdown never run under _listLock, which the
        // thread needs in order to finish.
        lock.unlock();
        if (_bReconnectNeeded) {
            if (!_bAbort.exchange(true))
                theLogManager.LogTo(_szLogName, "AsyncFTP::FtpCloseFile - TERMINATING Write Thread !!");
            // Ends a send blocked on a dead connection; the thread sees the abort at its next step.
            _dataSocket.Shutdown();
        } else {
            OnAsyncEvent(kCloseWaiting);
            theLogManager.LogTo(_szLogName, "AsyncFTP::FtpCloseFile - still waiting write thread end ...");
        }
        lock.lock();
    }
    lock.unlock();
    _writeThread.join();
}

void AsyncFTP::WriteThread()
{
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lock(_listLock);
            _wake.wait(lock, [this] { return _bDataQueued || _bStop; });
            // A stop with an empty queue ends the thread; a stop with data still queued gets one
            // more pass first.
            if (_bStop && !_bDataQueued)
                break;
            stopping = _bStop;
        }
        int result = DrainQueue();
        // After the pass that saw the stop, the thread ends even if that pass failed. Records
        // pushed back stay queued, and FtpCloseFile reports them as not sent.
        if (stopping || _bAbort)
            break;
        if (result != 0) {
            std::unique_lock lock(_listLock);
            _bRetrying = true;
            _wake.notify_all();
            // A stop during the pause ends the thread. Otherwise the records pushed back have set
            // _bDataQueued, and the loop drains again.
            bool stop = _wake.wait_for(lock, std::chrono::milliseconds(_nRetryWaitMs), [this] { return _bStop; });
            _bRetrying = false;
            if (stop)
                break;
        }
    }
    std::lock_guard lock(_listLock);
    _bThreadDone = true;
    _wake.notify_all();
}

// Returns 0 once the queue is empty, or the first failed write's code with that record back at the
// front.
int AsyncFTP::DrainQueue()
{
    for (;;) {
        RecordPtr record;
        {
            std::lock_guard lock(_listLock);
            if (_queue.empty()) {
                _bDataQueued = false;
                return 0;
            }
            record = std::move(_queue.front());
            _queue.pop_front();
            _nQueuedBytes -= record->nLength;
            _wake.notify_all();
        }
        // A fresh record starts where the last sent byte ended.
        if (record->nFilePos < 0)
            record->nFilePos = _nTransferPos;
        else if (record->nFilePos != _nTransferPos)
            _bReconnectNeeded = true;  // taken again after a failure: the file must be reopened at its position
        int result = WriteRecord(record);
        if (result != 0)
            return result;
        std::lock_guard lock(_listLock);
        _sent.push_back(std::move(record));
        uint64_t sentBytes = 0;
        for (const RecordPtr& sent : _sent)
            sentBytes += sent->nLength;
        // At most 20 sent buffers stay and, beyond the newest, at most 32 MiB; the newest stays
        // even when it is larger. With 8 MiB records, a fifth makes 40 MiB, so the oldest goes and
        // four stay. Up to five dropped records are kept for reuse.
        while (_sent.size() > kMaxSentBuffers || (_sent.size() > 1 && sentBytes > kMaxSentBytes)) {
            RecordPtr oldest = std::move(_sent.front());
            _sent.pop_front();
            sentBytes -= oldest->nLength;
            if (_free.size() < kMaxFreeBuffers)
                _free.push_back(std::move(oldest));
        }
    }
}

// Returns 0 when the whole record went out. Otherwise the record is back at the queue's front and
// the code gives the cause: 5 for an abort, 4 for a break again just after a reopen, or else
// Reopen's code.
int AsyncFTP::WriteRecord(RecordPtr& record)
{
    size_t done = 0;
    bool reopened = false;
    for (;;) {
        if (_bAbort) {
            PushFront(std::move(record));
            return 5;
        }
        if (_bReconnectNeeded) {
            int result = Reopen(record, &done);
            if (result != 0)
                return result;
            reopened = true;
        }
        // This is also true straight after an append reopen that found the whole record on the
        // server.
        if (done >= record->nLength)
            return 0;
        int64_t count = 0;
        int error =
            _dataSocket.Write(record->memory.get() + done, static_cast<uint32_t>(record->nLength - done), &count);
        if (error == 0) {
            done += static_cast<size_t>(count);
            _nTransferPos += count;
            reopened = false;
            continue;
        }
        {
            // The server's pending reply about the broken transfer is read on the control
            // connection while _lock keeps other commands off it.
            std::lock_guard lock(_lock);
            if (_ctrlSocket.IsValid()) {
                theLogManager.LogTo(_szLogName, "Waiting Transfer End message ...");
                int code = 0;
                theLogManager.LogTo(_szLogName, GetMsgReply(&code) == 0 ? "... RECEIVED !" : "... FAILED !");
            }
        }
        _bReconnectNeeded = true;
        if (reopened) {
            // Broken again before a byte went through: let the thread pause before the next try.
            PushFront(std::move(record));
            return 4;
        }
        // A first failure goes back round the loop and reopens at once.
        OnAsyncEvent(kWriteFailed);
    }
}

// Returns 0 with *pDone set to the record's bytes the server holds already. On failure the record
// is back in the queue, with 1 for no connection, 2 for no size, 3 for a failed open and 6 for a
// gap.
int AsyncFTP::Reopen(RecordPtr& record, size_t* pDone)
{
    {
        std::lock_guard lock(_lock);
        // A control connection that still answers is kept; only a dead one is connected again.
        if (_ctrlSocket.IsValid() && Noop() >= 0) {
            theLogManager.LogTo(_szLogName, "FTP Server still connected ...");
        } else if (Connect() != 0) {
            PushFront(std::move(record));
            OnAsyncEvent(kReconnectFailed);
            return 1;
        }
    }
    int64_t size = 0;
    if (GetFileSize(_szCurrentDir + _szFileName, &size) != 0) {
        theLogManager.LogTo(_szLogName, "Get File Size FAILURE !!");
        PushFront(std::move(record));
        return 2;
    }
    // Go back through the buffers kept until one starts inside what the server holds.
    while (record->nFilePos >= size) {
        std::lock_guard lock(_listLock);
        if (_sent.empty())
            break;
        _queue.push_front(std::move(record));
        _nQueuedBytes += _queue.front()->nLength;
        record = std::move(_sent.back());
        _sent.pop_back();
    }
    if (record->nFilePos > size) {
        // The bytes between are in no buffer any more: writing here would shift the rest of the file.
        theLogManager.LogTo(_szLogName,
                            "*** AsyncFTP - server file ends at %" PRId64 ", data resumes at %" PRId64
                            " - CANNOT RESEND !!",
                            size, record->nFilePos);
        PushFront(std::move(record));
        OnAsyncEvent(kReopenFailed);
        return 6;
    }
    theLogManager.LogTo(_szLogName,
                        "Socket connection reestablished - last file index: %" PRId64 " / overwrite: %" PRId64,
                        _nTransferPos, record->nFilePos);
    size_t done = 0;
    int result;
    // Example: a 1 MiB buffer at 2 MiB with 2.5 MiB on the server. With REST it is sent whole from
    // 2 MiB, overwriting; when appending, its first 0.5 MiB are skipped.
    if (_bRestSupported) {
        result = CKorvoFtpClient::FtpOpenFile(kStore, record->nFilePos, 1);
    } else {
        result = CKorvoFtpClient::FtpOpenFile(kAppend, 0, 0);
        // Appending goes on at the server's end: skip what it holds already.
        done = static_cast<size_t>(std::min<int64_t>(size - record->nFilePos, static_cast<int64_t>(record->nLength)));
    }
    if (result != 0) {
        theLogManager.LogTo(_szLogName, "Open File FAILURE !!");
        OnAsyncEvent(kReopenFailed);
        PushFront(std::move(record));
        return 3;
    }
    OnAsyncEvent(kReopened);
    // Records moved back into the queue by the rewind then start exactly where this one ends, so
    // they need no reopen.
    _nTransferPos = record->nFilePos + static_cast<int64_t>(done);
    _bReconnectNeeded = false;
    *pDone = done;
    return 0;
}

// Marks data as queued so the thread's wait passes, but wakes no waiter itself.
void AsyncFTP::PushFront(RecordPtr record)
{
    std::lock_guard lock(_listLock);
    _nQueuedBytes += record->nLength;
    _queue.push_front(std::move(record));
    _bDataQueued = true;
}
