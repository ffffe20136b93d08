#include "ftp/CAsyncSendSocket.h"

#include <atomic>
#include <chrono>

#include "common/CLogManager.h"
#include "platform/Clock.h"

namespace
{
std::atomic<uint32_t> g_nextThreadId{1};
constexpr uint32_t kStopWaitMs = 5000;
// How long the send thread waits for room at a time, between looks at its caller and at the peer's progress.
constexpr uint32_t kWaitSliceMs = 20;
}  // namespace

CAsyncSendSocket::CAsyncSendSocket(platform::Socket& socket, uint32_t timeoutMs, const std::string& logName)
    : _socket(socket), _nSocket(socket.Fd()), _nTimeoutMs(timeoutMs), _szLogName(logName)
{
    _nThreadId = g_nextThreadId.fetch_add(1);
    _thread = std::thread(&CAsyncSendSocket::ThreadMain, this);
    theLogManager.LogTo("default", "[%08x] - Async ThreadID: %li", _nSocket, static_cast<long>(_nThreadId));
}

CAsyncSendSocket::~CAsyncSendSocket()
{
    theLogManager.LogTo("default", "[%08x] --- Closing Async socket ...", _nSocket);
    StopThread();
}

bool CAsyncSendSocket::IsSlowSend(size_t length, double seconds)
{
    if (length < 1024)
        return false;
    if (seconds <= 0)
        return false;
    return static_cast<double>(length) * 8.0 / seconds <= 2500000.0;
}

int64_t CAsyncSendSocket::Send(const void* data, size_t length)
{
    std::unique_lock lock(_mutex);
    if (!_thread.joinable()) {
        _nLastError = platform::kWsaNotSocket;
        return -1;
    }
    _pData = data;
    _nLength = length;
    _bDone = false;
    _bGiveUp = false;
    _bStart = true;
    NoteProgress();
    _cv.notify_all();
    // In slices: the time-out counts from the last byte that moved, and an abort is seen at once.
    constexpr auto kSlice = std::chrono::milliseconds(20);
    bool aborted = false;
    for (;;) {
        if (_cv.wait_for(lock, kSlice, [this] { return _bDone; })) {
            _pData = nullptr;
            return _nResult;
        }
        if (std::chrono::steady_clock::now() - LastProgress() >= std::chrono::milliseconds(_nTimeoutMs))
            break;
        aborted = _abortCheck && _abortCheck();
        if (aborted)
            break;
    }
    theLogManager.LogTo(
        _szLogName, aborted ? ">> [%08x] CAsyncSendSocket::Send Cancelled" : ">> [%08x] CAsyncSendSocket::Send TimeOut",
        _nSocket);
    // The thread still reads the caller's buffer: it ends its send within a slice, before the buffer goes back. The
    // connection stays as it is: after a cancel the caller still decides its end (an upload's abort).
    _bGiveUp = true;
    _cv.wait(lock, [this] { return _bDone; });
    _pData = nullptr;
    _nLastError = aborted ? platform::kWsaInterrupted : platform::kWsaTimedOut;
    return -1;
}

std::chrono::steady_clock::time_point CAsyncSendSocket::LastProgress() const
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(_nLastProgress.load()));
}

void CAsyncSendSocket::NoteProgress()
{
    _nLastProgress = std::chrono::steady_clock::now().time_since_epoch().count();
}

void CAsyncSendSocket::StopThread()
{
    {
        std::unique_lock lock(_mutex);
        if (!_thread.joinable())
            return;
        _bRunning = false;
        _cv.notify_all();
        if (!_cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [this] { return !_bStart; })) {
            theLogManager.LogTo("default", "[%08x] ---- Async Thread [%li] LOCKED -> Terminating !!!", _nSocket,
                                static_cast<long>(_nThreadId));
            _socket.Shutdown();
        }
    }
    _thread.join();
}

int CAsyncSendSocket::LastError() const
{
    std::lock_guard lock(_mutex);
    return _nLastError;
}

uint64_t CAsyncSendSocket::BytesSent() const
{
    std::lock_guard lock(_mutex);
    return _nBytesSent;
}

void CAsyncSendSocket::ThreadMain()
{
    std::unique_lock lock(_mutex);
    for (;;) {
        _cv.wait(lock, [this] { return _bStart || !_bRunning; });
        if (!_bRunning) {
            theLogManager.LogTo("default", "[%08x] --- Thread %li END REQUESTED", _nSocket,
                                static_cast<long>(_nThreadId));
            break;
        }
        const void* data = _pData;
        size_t length = _nLength;
        lock.unlock();
        SendOne(data, length);
        lock.lock();
        _bStart = false;
        _bDone = true;
        _cv.notify_all();
    }
    theLogManager.LogTo("default", "[%08x] --- Thread %li Exit ...", _nSocket, static_cast<long>(_nThreadId));
}

void CAsyncSendSocket::SendOne(const void* data, size_t length)
{
    double start = platform::PerfSeconds();
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    int64_t unacknowledged = _socket.UnacknowledgedBytes();
    int error = 0;
    // Without waiting in the send itself: a byte the peer acknowledges while the connection takes none (a slow
    // link) is progress too, and a caller that gives the send up ends it at once.
    while (done < length) {
        const int64_t n = _socket.SendNow(bytes + done, length - done);
        if (n < 0) {
            error = _socket.LastError();
            break;
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            NoteProgress();
            unacknowledged = _socket.UnacknowledgedBytes();
            continue;
        }
        {
            std::lock_guard lock(_mutex);
            if (_bGiveUp || !_bRunning) {
                error = platform::kWsaTimedOut;
                break;
            }
        }
        if (_socket.WaitWritable(kWaitSliceMs) < 0) {
            error = _socket.LastError();
            break;
        }
        const int64_t now = _socket.UnacknowledgedBytes();
        if (now >= 0 && now < unacknowledged)
            NoteProgress();
        unacknowledged = now;
    }
    const int64_t sent = error != 0 && done == 0 ? -1 : static_cast<int64_t>(done);
    double elapsed = platform::PerfSeconds() - start;
    if (sent >= 0 && static_cast<size_t>(sent) < length)
        theLogManager.LogTo(_szLogName, "*** [%08x] NOT ALL BYTES SENT [ %li / %li ] !!", _nSocket,
                            static_cast<long>(sent), static_cast<long>(length));
    if (IsSlowSend(length, elapsed))
        theLogManager.LogTo(_szLogName, "*** SLOW send [%li Bytes in %.03f s - %.03f bits/s]",
                            static_cast<long>(length), elapsed, static_cast<double>(length) * 8.0 / elapsed);
    std::lock_guard lock(_mutex);
    _nResult = sent;
    if (sent < 0) {
        // A connection reset by the peer is no time-out: the caller names what broke.
        _nLastError = error != 0 ? error : platform::kWsaTimedOut;
        theLogManager.LogTo(_szLogName, "*** [%08x] Socket TimedOut !! [0x%08X] [ Measured %.03f s ]", _nSocket,
                            static_cast<unsigned>(error), elapsed);
    } else {
        _nBytesSent += static_cast<uint64_t>(sent);
    }
}
