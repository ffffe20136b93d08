#include "writers/formatdata/CKorvoFormatAsynchronousFileWriter.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/CLogManager.h"
#include "platform/PageBuffer.h"
#include "platform/Registry.h"

namespace
{
constexpr char kCommonKey[] = "SOFTWARE\\Brennhall\\Common";
constexpr uint32_t kCloseWaitMs = 30000;

// SetDefaults'.
struct Defaults {
    std::mutex lock;
    uint32_t nCloseWaitMs = kCloseWaitMs;
    std::function<std::unique_ptr<CFileWriter>()> makeFileWriter;
};
Defaults& TheDefaults()
{
    static Defaults defaults;
    return defaults;
}

uint32_t LimitFromRegistry(const char* name, uint32_t fallback)
{
    auto value = platform::Registry::GetDword(platform::RegHive::LocalMachine, kCommonKey, name);
    return value && *value != 0 ? *value : fallback;
}

struct Buffer {
    platform::PageBuffer memory;
    size_t nCapacity = 0;
    uint32_t nLength = 0;
    uint64_t nFilePos = 0;
    bool bPlaced = false;  // nFilePos was recorded
    bool bSeek = false;    // no data: the thread moves the file position to nSeekTo, in its turn
    uint64_t nSeekTo = 0;
};
using BufferPtr = std::unique_ptr<Buffer>;

enum PassResult {
    kPassOk = 0,
    kPassReopenFailed = 1,
    kPassSeekFailed = 2,
    kPassFailedTwice = 3,
    kPassNoWriter = 4,
    kPassRetry = 5,
    kPassAbandoned = 6  // Close gave up waiting: the rest is dropped
};
}  // namespace

struct CKorvoFormatAsynchronousFileWriter::State {
    explicit State(std::shared_ptr<CHeldCall::Wake> wakeOf) : pWake(std::move(wakeOf)) {}

    // Set at Open, read only after.
    std::string szPrefix;
    std::string szLogName;
    std::vector<std::string> folders;
    std::string szFileName;
    uint32_t nMinTransfer = 0;
    uint32_t nMaxTransfer = 0;
    uint32_t nMaxBackBytes = kDefaultMaxBackBytes;
    uint32_t nRetryWaitMs = 1000;
    // The owner's MakeFileWriter: called under the lock and only until Close gives the state up.
    std::function<std::unique_ptr<CFileWriter>()> makeWriter;

    // The writer thread's call: its end and the state's changes wake the same waiters.
    const std::shared_ptr<CHeldCall::Wake> pWake;
    std::mutex& lock = pWake->lock;
    std::condition_variable& wake = pWake->changed;
    bool bDataQueued = false;
    bool bStop = false;
    bool bIdle = true;
    bool bThreadAlive = false;
    bool bFailed = false;   // data was lost; nothing more is taken
    bool bAbandon = false;  // Close stopped waiting for the thread, which now owns the state alone
    uint64_t nWrites = 0;  // writes done, for Close to see progress
    uint64_t nSeeksDone = 0;
    int nSeekResult = 0;  // of the last seek done
    std::deque<BufferPtr> queue;
    std::deque<BufferPtr> writtenBack;
    std::deque<BufferPtr> free;
    uint64_t nQueuedBytes = 0;
    uint64_t nWrittenBackBytes = 0;
    uint64_t nReleases = 0;  // counts buffers moved to the free list
    std::unique_ptr<CFileWriter> writer;
    size_t nFolder = 0;

    // The writer thread's own.
    bool bReopenNeeded = false;
    int nFailuresInRow = 0;
    bool bFailedBefore = false;
    uint64_t nLastFailurePos = 0;

    void Log(int level, const char* text, int64_t value = 0) const { LogAs(szPrefix, szLogName, level, text, value); }
    void Logf(int level, int64_t value, const char* format, ...) const __attribute__((format(printf, 4, 5)))
    {
        va_list args;
        va_start(args, format);
        LogAsV(szPrefix, szLogName, level, value, format, args);
        va_end(args);
    }
    // The path written now, under the lock.
    std::string Path() const { return nFolder < folders.size() ? folders[nFolder] + szFileName : szFileName; }

    // Opens the file in the folder at index or a later one; false when none works.
    bool OpenKorvoWriter(size_t firstFolder, bool truncate);
    void Run();
    PassResult WritePass();
    PassResult Reopen();
    void DropAll();
};

CKorvoFormatAsynchronousFileWriter::CKorvoFormatAsynchronousFileWriter(uint32_t minTransfer, uint32_t maxTransfer)
    : CKorvoFormatDataWriter(minTransfer, maxTransfer)
{
    _szPrefix = "AsyncFileWriter: ";
    _nMaxBackBytes = LimitFromRegistry("Async Max Back Bytes", kDefaultMaxBackBytes);
    _nMaxBufferBytes = LimitFromRegistry("Async Max Buffer Bytes", kDefaultMaxBufferBytes);
    {
        std::lock_guard hold(TheDefaults().lock);
        _nCloseWaitMs = TheDefaults().nCloseWaitMs;
    }
    if (!theLogManager.IsOpen(""))
        theLogManager.OpenLog("C:\\AsyncWriter.log", 1u << 20, "");
}

CKorvoFormatAsynchronousFileWriter::~CKorvoFormatAsynchronousFileWriter()
{
    Close();
}

void CKorvoFormatAsynchronousFileWriter::SetDefaults(uint32_t closeWaitMs,
                                                     std::function<std::unique_ptr<CFileWriter>()> makeFileWriter)
{
    std::lock_guard hold(TheDefaults().lock);
    TheDefaults().nCloseWaitMs = closeWaitMs;
    TheDefaults().makeFileWriter = std::move(makeFileWriter);
}

std::unique_ptr<CFileWriter> CKorvoFormatAsynchronousFileWriter::MakeFileWriter()
{
    std::lock_guard hold(TheDefaults().lock);
    return TheDefaults().makeFileWriter ? TheDefaults().makeFileWriter() : std::make_unique<CFileWriter>();
}

bool CKorvoFormatAsynchronousFileWriter::IsOpen()
{
    if (!_state)
        return false;
    std::lock_guard lock(_state->lock);
    return _state->writer && _state->writer->IsHandleValid();
}

std::string CKorvoFormatAsynchronousFileWriter::CurrentFolder() const
{
    if (!_state)
        return std::string();
    std::lock_guard lock(_state->lock);
    return _state->nFolder < _state->folders.size() ? _state->folders[_state->nFolder] : std::string();
}

bool CKorvoFormatAsynchronousFileWriter::State::OpenKorvoWriter(size_t firstFolder, bool truncate)
{
    for (size_t i = firstFolder; i < folders.size(); ++i) {
        const std::string path = folders[i] + szFileName;
        Logf(kProgress, 0, "AsyncFileWriter::OpenKorvoWriter - %s", path.c_str());
        std::unique_ptr<CFileWriter> made;
        {
            std::lock_guard hold(lock);
            if (bAbandon)
                return false;  // its maker is gone
            made = makeWriter();
        }
        made->SetMinMaxWr(nMinTransfer, nMaxTransfer);
        uint32_t result = made->Open(path);
        if (result == 0 && truncate)
            result = made->SetSize(0);
        if (result != 0) {
            Log(kWarning, "FAILED to Open FileWriter !", result);
            theLogManager.Log("CKorvoFormatAsynchronousFileWriter: FAILED to Open FileWriter ! [%li - 0x%08X]",
                              static_cast<long>(result), result);
            continue;
        }
        Log(kProgress, "AsyncFileWriter::OpenKorvoWriter - SUCCESSFULL");
        std::lock_guard hold(lock);
        writer = std::move(made);
        nFolder = i;
        return true;
    }
    return false;
}

int CKorvoFormatAsynchronousFileWriter::Open(const char* path)
{
    Close();
    if (!path)
        return -1;
    // A new state each time: one that Close gave up may still be held by its thread.
    _state = std::make_shared<State>(std::make_shared<CHeldCall::Wake>());
    State& state = *_state;
    state.szPrefix = _szPrefix;
    state.szLogName = _szLogName;
    state.nMinTransfer = _dwMinTransfer;
    state.nMaxTransfer = _dwMaxTransfer;
    state.nMaxBackBytes = _nMaxBackBytes;
    state.nRetryWaitMs = _nRetryWaitMs;
    state.makeWriter = [this] { return MakeFileWriter(); };
    std::string text = path;
    if (text.compare(0, 6, "async:") == 0)
        text.erase(0, 6);
    size_t separator = text.rfind('\\');
    if (separator == std::string::npos)
        separator = text.rfind('/');
    if (separator == std::string::npos) {
        state.szFileName = text;
        state.folders.push_back("");
    } else {
        state.szFileName = text.substr(separator + 1);
        const char sep = text[separator];
        std::string folders = text.substr(0, separator);
        size_t start = 0;
        for (;;) {
            size_t bar = folders.find('|', start);
            std::string folder = folders.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            if (!folder.empty())
                state.folders.push_back(folder + sep);
            if (bar == std::string::npos)
                break;
            start = bar + 1;
        }
    }
    if (state.folders.empty() || state.szFileName.empty()) {
        Log(kError, "NO valid output path found !", -1);
        return -1;
    }
    // The thread starts first: past the writers left on stalled disks, the file is not touched. What a left writer
    // holds is known only when it is left (the buffer it writes).
    state.bThreadAlive = true;
    std::string why;
    if (_writes.Begin(
            state.pWake, 0, [held = _state] { held->Run(); }, &why) != CHeldCall::Begun::kStarted) {
        Logf(kError, 1, "FAILED to start the writer thread: %s !", why.c_str());
        state.bThreadAlive = false;
        return 1;
    }
    if (!state.OpenKorvoWriter(0, true)) {
        Log(kError, "FAILED to OpenKorvoWriter !", 1);
        {
            std::lock_guard hold(state.lock);
            state.bStop = true;
            state.wake.notify_all();
        }
        // With nothing queued the thread ends at once.
        _writes.Wait([] { return false; });
        _writes.EndOrLeave();
        return 1;
    }
    Log(kProgress, "File Opened !");
    return 0;
}

int CKorvoFormatAsynchronousFileWriter::WriteData(const void* data, uint32_t length, uint32_t* written)
{
    if (written)
        *written = 0;
    if (length == 0)
        return 0;
    if (!data) {
        Log(kError, "NULL Data Buffer !!", 2);
        return 2;
    }
    BufferPtr buffer;
    {
        std::unique_lock lock = _state ? std::unique_lock(_state->lock) : std::unique_lock<std::mutex>();
        if (!_state || !_state->bThreadAlive || _state->bFailed) {
            // Nothing would ever write it.
            Log(kError, "WriteData - the writer thread has stopped, data refused !", -1);
            return -1;
        }
        if (!_state->free.empty()) {
            buffer = std::move(_state->free.front());
            _state->free.pop_front();
        }
    }
    if (!buffer)
        buffer.reset(new (std::nothrow) Buffer);
    if (buffer && buffer->nCapacity < length) {
        size_t capacity = (static_cast<size_t>(length) + kBufferStep - 1) / kBufferStep * kBufferStep;
        buffer->memory = platform::MakePageBuffer(capacity);
        buffer->nCapacity = buffer->memory ? capacity : 0;
    }
    if (!buffer || !buffer->memory) {
        Log(kError, "FAILED to Allocate Buffer Memory !", 1);
        return 1;
    }
    std::memcpy(buffer->memory.get(), data, length);
    buffer->nLength = length;
    buffer->bPlaced = false;

    State& state = *_state;
    std::unique_lock lock(state.lock);
    state.queue.push_back(std::move(buffer));
    state.nQueuedBytes += length;
    state.bDataQueued = true;
    state.wake.notify_all();
    if (written)
        *written = length;
    // Over the limit the caller waits a bounded time for the writer to release a buffer, so a hung disk does
    // not hold it for ever. The data stays queued either way.
    if (state.nQueuedBytes > _nMaxBufferBytes && !state.bFailed && state.bThreadAlive) {
        Log(kProgress, "PushBuffer reached MAXIMUM Memory allocation - waiting release ...");
        const uint64_t releases = state.nReleases;
        if (!state.wake.wait_for(lock, std::chrono::milliseconds(_nReleaseWaitMs), [&] {
                return state.nReleases != releases || state.nQueuedBytes <= _nMaxBufferBytes || state.bFailed ||
                       !state.bThreadAlive;
            })) {
            Log(kError, "PushBuffer reached MAXIMUM Memory allocation !", -1);
            return -1;
        }
    }
    if (state.bFailed || !state.bThreadAlive) {
        Log(kError, "PushBuffer - the writer thread has stopped, data lost !", -1);
        if (written)
            *written = 0;
        return -1;
    }
    return 0;
}

void CKorvoFormatAsynchronousFileWriter::State::Run()
{
    std::unique_lock hold(lock);
    for (;;) {
        bIdle = true;
        wake.notify_all();
        wake.wait(hold, [&] { return bDataQueued || bStop; });
        if (!bDataQueued && queue.empty())
            break;  // stopped with nothing left
        bDataQueued = false;
        bIdle = false;
        hold.unlock();
        PassResult result = WritePass();
        hold.lock();
        if (result == kPassOk)
            continue;
        if (result != kPassRetry) {
            bFailed = true;
            break;
        }
        // The next pass reopens in the next folder; a stop does not cut the wait short of that retry.
        if (!bStop)
            wake.wait_for(hold, std::chrono::milliseconds(nRetryWaitMs), [&] { return bStop; });
        bDataQueued = true;
    }
    bThreadAlive = false;
    bIdle = true;
    wake.notify_all();
    if (bAbandon) {
        // Nobody closes the file for a thread that Close gave up.
        std::unique_ptr<CFileWriter> left = std::move(writer);
        hold.unlock();
        if (left)
            left->Close();
    }
}

PassResult CKorvoFormatAsynchronousFileWriter::State::Reopen()
{
    if (!OpenKorvoWriter(nFolder + 1, false)) {
        theLogManager.Log("CKorvoFormatAsynchronousFileWriter: FAILED to Re-OpenKorvoWriter !");
        return kPassReopenFailed;
    }
    uint64_t fileSize = writer->GetSizeAtOpen();
    uint64_t position = 0;
    {
        std::lock_guard hold(lock);
        Logf(kWarning, 0, "File Reopened, writing %li Bytes back [%i Buffers]", static_cast<long>(nWrittenBackBytes),
             static_cast<int>(writtenBack.size()));
        while (!writtenBack.empty()) {
            nQueuedBytes += writtenBack.back()->nLength;
            queue.push_front(std::move(writtenBack.back()));
            writtenBack.pop_back();
        }
        nWrittenBackBytes = 0;
        if (queue.empty() || !queue.front()->bPlaced)
            return kPassOk;
        position = queue.front()->nFilePos;
    }
    Logf(kWarning, 0, "Current File Size: %" PRIu64 " Bytes [0x%" PRIX64 "]", fileSize, fileSize);
    Logf(kWarning, 0, "Seeking File Writer at index 0x%" PRIX64 " [%" PRIu64 "]", position, position);
    if (position > fileSize) {
        // The bytes between would be missing from the file.
        Log(kError, "Restart Index further than File Size !!", 2);
        return kPassSeekFailed;
    }
    if (writer->SetFilePos(position) != 0) {
        Log(kError, "AsyncWrite - SetFilePos FAILED !!", 2);
        std::lock_guard hold(lock);
        writer.reset();
        return kPassSeekFailed;
    }
    return kPassOk;
}

PassResult CKorvoFormatAsynchronousFileWriter::State::WritePass()
{
    for (;;) {
        if (bReopenNeeded) {
            if (std::lock_guard hold(lock); bAbandon)
                return kPassAbandoned;
            PassResult result = Reopen();
            if (result != kPassOk)
                return result;
            bReopenNeeded = false;
        }
        if (!writer) {
            Log(kError, "AsyncWrite - NULL Writer !!", 4);
            return kPassNoWriter;
        }
        Buffer* buffer = nullptr;
        {
            std::lock_guard hold(lock);
            if (bAbandon)
                return kPassAbandoned;
            if (queue.empty())
                return kPassOk;
            buffer = queue.front().get();
        }
        // Only this thread takes buffers off the queue's head, so the pointer stays valid unlocked.
        if (buffer->bSeek) {
            // The file writer's own buffer goes to the disk first: the seek may wait for the disk as a write does.
            const int result = static_cast<int>(writer->SetFilePos(buffer->nSeekTo));
            std::lock_guard hold(lock);
            ++nWrites;
            ++nSeeksDone;
            nSeekResult = result;
            queue.pop_front();
            wake.notify_all();
            continue;
        }
        buffer->nFilePos = writer->GetCurrentPos();
        buffer->bPlaced = true;
        uint32_t taken = 0;
        uint32_t result = writer->WriteData(buffer->memory.get(), buffer->nLength, &taken);
        if (result == 0 && taken == buffer->nLength) {
            nFailuresInRow = 0;
            std::lock_guard hold(lock);
            ++nWrites;
            nQueuedBytes -= buffer->nLength;
            nWrittenBackBytes += buffer->nLength;
            writtenBack.push_back(std::move(queue.front()));
            queue.pop_front();
            wake.notify_all();  // a caller may wait for the queue to shrink
            while (nWrittenBackBytes > nMaxBackBytes && !writtenBack.empty()) {
                nWrittenBackBytes -= writtenBack.front()->nLength;
                if (free.size() < kMaxFreeBuffers)
                    free.push_back(std::move(writtenBack.front()));
                writtenBack.pop_front();
                ++nReleases;
                wake.notify_all();
            }
            continue;
        }
        const uint64_t position = buffer->nFilePos;
        Logf(kWarning, result, "AsyncWrite - FAILURE [0x%08X] at index 0x%" PRIX64 " [%" PRIu64 "]", result, position,
             position);
        {
            std::lock_guard hold(lock);
            writer.reset();
        }
        if (++nFailuresInRow > 1)
            return kPassFailedTwice;
        if (bFailedBefore && position <= nLastFailurePos) {
            Log(kError, "Wrong Failure Index !!", 4);
            return kPassNoWriter;
        }
        bFailedBefore = true;
        nLastFailurePos = position;
        bReopenNeeded = true;
        Log(kWarning, "FAILED to AsyncWriteData !", result);
        theLogManager.Log("CKorvoFormatAsynchronousFileWriter: FAILED to AsyncWriteData ! [%li - 0x%08X]",
                          static_cast<long>(result), result);
        return kPassRetry;
    }
}

void CKorvoFormatAsynchronousFileWriter::State::DropAll()
{
    queue.clear();
    writtenBack.clear();
    free.clear();
    nQueuedBytes = nWrittenBackBytes = 0;
}

int CKorvoFormatAsynchronousFileWriter::SeekPos(uint32_t low, uint32_t high)
{
    if (!_state)
        return 100;
    State& state = *_state;
    auto seek = std::make_unique<Buffer>();
    seek->bSeek = true;
    seek->nSeekTo = (static_cast<uint64_t>(high) << 32) | low;
    std::unique_lock hold(state.lock);
    if (!state.bThreadAlive && !state.bFailed)
        return 100;
    // The thread seeks after the data queued before: waited for as long as writes end.
    const uint64_t seeks = state.nSeeksDone;
    if (!state.bFailed) {
        state.queue.push_back(std::move(seek));
        state.bDataQueued = true;
        state.wake.notify_all();
        if (!WaitWhileWriting(hold,
                              [&] { return state.nSeeksDone != seeks || !state.bThreadAlive || state.bFailed; })) {
            hold.unlock();
            LeaveStalledThread("SeekPos");
            return -1;
        }
    }
    if (state.nSeeksDone == seeks) {
        Log(kError, "Async Write Failure, skipping left data !", -1);
        Log(kError, "SeekPos - Wait DataWritten FAILED !", -1);
        return -1;
    }
    if (state.nSeekResult != 0)
        Log(kError, "FAILED to SetFilePos !", state.nSeekResult);
    return state.nSeekResult;
}

bool CKorvoFormatAsynchronousFileWriter::WaitWhileWriting(std::unique_lock<std::mutex>& hold,
                                                          const std::function<bool()>& ready)
{
    State& state = *_state;
    uint64_t writes = state.nWrites;
    while (!ready()) {
        if (!_writes.Wait(
                hold, [&] { return ready() || state.nWrites != writes; },
                std::chrono::steady_clock::now() + std::chrono::milliseconds(_nCloseWaitMs)))
            return false;
        writes = state.nWrites;
    }
    return true;
}

void CKorvoFormatAsynchronousFileWriter::LeaveStalledThread(const char* operation)
{
    State& state = *_state;
    uint64_t lost = 0;
    uint64_t held = 0;
    std::string path;
    {
        std::lock_guard hold(state.lock);
        state.bStop = true;
        state.bAbandon = true;
        lost = state.nQueuedBytes;
        path = state.Path();
        // The thread keeps only the buffer it writes (the queue's head).
        while (state.queue.size() > 1)
            state.queue.pop_back();
        state.writtenBack.clear();
        state.free.clear();
        state.nQueuedBytes = state.queue.empty() ? 0 : state.queue.front()->nLength;
        held = state.queue.empty() ? 0 : state.queue.front()->nCapacity;
        state.nWrittenBackBytes = 0;
        state.wake.notify_all();
    }
    Logf(kError, -1,
         "%s - no write to %s ended within %u ms: %" PRIu64 " Bytes NOT WRITTEN, the writer is left to end on its own",
         operation, path.c_str(), _nCloseWaitMs, lost);
    _writes.SetBytes(held);
    _writes.EndOrLeave();
    _state.reset();
    _bStalled = true;
}

int CKorvoFormatAsynchronousFileWriter::Close()
{
    if (!_writes.Started()) {
        // A write that never ended lost the data: told once, by this Close.
        const bool stalled = std::exchange(_bStalled, false);
        return stalled ? -1 : 0;
    }
    State& state = *_state;
    {
        std::lock_guard hold(state.lock);
        state.bStop = true;
        state.wake.notify_all();
    }
    Log(kProgress, "Close - WaitForFileOp.");
    // The thread writes everything queued before it ends, or stops at a failure it cannot get past. Close waits as
    // long as writes end, however slowly; one that does not end within the close wait (a stalled disk or share) is
    // not waited for: the thread is left with the state, to end on its own.
    bool stalled = false;
    {
        std::unique_lock hold(state.lock);
        stalled = !WaitWhileWriting(hold, [&] { return !state.bThreadAlive; });
    }
    if (stalled) {
        LeaveStalledThread("Close");
        _bStalled = false;
        return -1;
    }
    // Past its last step: the thread ends at once.
    _writes.Wait([] { return false; });
    _writes.EndOrLeave();
    Log(kProgress, "Close - File Operation allowed");
    uint64_t lost = 0;
    bool failed = false;
    std::unique_ptr<CFileWriter> writer;
    {
        std::lock_guard hold(state.lock);
        lost = state.nQueuedBytes;
        failed = state.bFailed;
        state.DropAll();
        writer = std::move(state.writer);
    }
    int result = writer ? static_cast<int>(writer->Close()) : 0;
    if (failed || lost > 0) {
        Logf(kError, -1, "Close - %" PRIu64 " Bytes NOT WRITTEN !", lost);
        result = -1;
    }
    Log(result == 0 ? kProgress : kError, "File Closed !", result);
    return result;
}
