/*
 * Wraps one data connection's socket with attach, read, write and close, plus an optional send
 * thread for writes. Three locks split the work: the recursive _lock serializes attach, read,
 * write and close on the owner's side, _handleLock guards the socket and its logged handle so
 * Shutdown and UnacknowledgedBytes can run from another thread, and _sendLock guards the
 * send-thread pointer against LastProgress. Close ends the send thread before the socket it sends
 * on, and Attach closes any earlier connection before it takes a new one. Read waits in short
 * slices when an abort check is set, and a failed Read or Write closes the connection.
 */
#include "ftp/CFtpDataSocket.h"

#include <algorithm>
#include <chrono>

#include "common/CLogManager.h"

CFtpSocket::~CFtpSocket()
{
    // The qualified call runs this class's Close, ending the send thread and the socket while the
    // members they use still exist.
    CFtpSocket::Close();
}

bool CFtpSocket::IsOpen() const
{
    // Judged by the logged handle, which TakeSocket sets to the new descriptor and Close sets back
    // to -1.
    std::lock_guard lock(_handleLock);
    return _nHandle >= 0;
}

std::chrono::steady_clock::time_point CFtpSocket::LastProgress() const
{
    std::lock_guard lock(_sendLock);
    // The later of the progress kept from earlier send threads and the current thread's own; with
    // no send thread, the kept value alone.
    return _pSendSocket ? std::max(_lastProgress, _pSendSocket->LastProgress()) : _lastProgress;
}

void CFtpSocket::SetSendSocket(std::unique_ptr<CAsyncSendSocket> sendSocket)
{
    std::unique_ptr<CAsyncSendSocket> old;
    {
        std::lock_guard lock(_sendLock);
        // The outgoing thread's progress is folded in first, so LastProgress never moves back when
        // a thread is replaced or removed.
        if (_pSendSocket)
            _lastProgress = std::max(_lastProgress, _pSendSocket->LastProgress());
        old = std::move(_pSendSocket);
        _pSendSocket = std::move(sendSocket);
    }
    // Its thread ends outside the lock: a reader of the progress does not wait for it.
    old.reset();
}

int CFtpSocket::ReceiveBufferSize()
{
    std::lock_guard lock(_lock);
    return _socket.ReceiveBufferSize();
}

int CFtpSocket::SendBufferSize()
{
    std::lock_guard lock(_lock);
    return _socket.SendBufferSize();
}

void CFtpSocket::Shutdown()
{
    std::lock_guard lock(_handleLock);
    _socket.Shutdown();
}

int64_t CFtpSocket::UnacknowledgedBytes() const
{
    std::lock_guard lock(_handleLock);
    return _socket.UnacknowledgedBytes();
}

void CFtpSocket::TakeSocket(platform::Socket socket)
{
    std::lock_guard lock(_handleLock);
    // The handle is copied out for IsOpen and the logs, under the same lock that Shutdown takes.
    _socket = std::move(socket);
    _nHandle = _socket.Fd();
}

int CFtpSocket::Close()
{
    std::lock_guard lock(_lock);
    // The send thread goes first: it must not outlive the handle it sends on.
    SetSendSocket(nullptr);
    // Taken only after the send thread is gone: SetSendSocket takes _sendLock, so the two are
    // never held at once here.
    std::lock_guard handleLock(_handleLock);
    if (_socket.IsValid()) {
        theLogManager.LogTo(_szLogName, "[%08x] Closing Data socket !!", _nHandle);
        _socket.Close();
    }
    // -1 marks the socket closed for IsOpen even when no socket was valid.
    _nHandle = -1;
    return 0;
}

int CFtpSocket::Reset()
{
    {
        std::lock_guard handleLock(_handleLock);
        // Linger on with a zero wait makes the close below end the connection with a reset instead
        // of an orderly end.
        if (_socket.IsValid())
            _socket.SetLinger(true, 0);
    }
    // The handle lock is let go first: Close takes it again, and it is not recursive.
    return Close();
}

// False with nothing changed for an invalid socket; otherwise any earlier connection is closed
// before the new one is taken.
bool CFtpDataSocket::Attach(platform::Socket socket, uint32_t timeoutMs, bool withSendThread, uint32_t sendTimeoutMs)
{
    if (!socket.IsValid())
        return false;
    std::lock_guard lock(_lock);
    Close();
    // Both time-outs bound blocking calls on the socket itself; with no delay, small writes go out
    // at once instead of being held back to merge.
    socket.SetSendTimeout(timeoutMs);
    socket.SetReceiveTimeout(timeoutMs);
    socket.SetNoDelay(true);
    TakeSocket(std::move(socket));
    // Kept for Read's sliced wait, which stands in for the socket's receive time-out when an abort
    // check is set.
    _nTimeoutMs = timeoutMs;
    if (withSendThread) {
        // The send thread sends on _socket, which outlives it: Close and SetSendSocket end the
        // thread before the socket closes.
        auto sendSocket = std::make_unique<CAsyncSendSocket>(_socket, sendTimeoutMs, _szLogName);
        // The abort check is copied here, so only one set before Attach reaches the send thread.
        sendSocket->SetAbortCheck(_abortCheck);
        SetSendSocket(std::move(sendSocket));
    }
    return true;
}

int CFtpDataSocket::Read(void* buffer, uint32_t size, int64_t* pCount)
{
    std::lock_guard lock(_lock);
    *pCount = -1;
    if (!_socket.IsValid())
        return platform::kWsaNotSocket;
    if (_abortCheck) {
        // The receive time-out waited in slices, so that a cancel is seen at once.
        constexpr uint32_t kSliceMs = 20;
        // The deadline counts from this call, across all slices.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_nTimeoutMs);
        for (;;) {
            if (_abortCheck()) {
                theLogManager.LogTo(_szLogName, "[%08x] - Read cancelled !!", Handle());
                // The connection is closed, so later calls fail with kWsaNotSocket until a new
                // attach.
                Close();
                return platform::kWsaInterrupted;
            }
            // Example: with _nTimeoutMs 1000 and 990 ms gone, left is 10 and the wait is 10 ms;
            // once left reaches 0 the wait is 0 and a quiet socket fails with kWsaTimedOut. With a
            // time-out of 0 the wait stays at 20 ms and never reaches 0.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // No time-out (0) waits as the socket itself would: for ever.
            const uint32_t wait =
                _nTimeoutMs == 0 ? kSliceMs : static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
            const int ready = _pStream->WaitReadable(std::min(wait, kSliceMs));
            // Any result but 0 leaves the wait; the Recv below then reports data, the peer's end
            // or an error.
            if (ready != 0)
                break;
            if (wait == 0) {
                theLogManager.LogTo(_szLogName, "[%08x] - Socket read error [0x%08x] !!", Handle(),
                                    static_cast<unsigned>(platform::kWsaTimedOut));
                Close();
                return platform::kWsaTimedOut;
            }
        }
    }
    // Reads from _pStream: the socket's own stream unless SetStream gave another.
    int64_t n = _pStream->Recv(buffer, size);
    if (n < 0) {
        int err = _pStream->LastError();
        theLogManager.LogTo(_szLogName, "[%08x] - Socket read error [0x%08x] !!", Handle(), static_cast<unsigned>(err));
        Close();
        return err;
    }
    // The peer's orderly end is returned as success with *pCount 0; the socket stays open for the
    // owner to close.
    if (n == 0)
        theLogManager.LogTo(_szLogName, "[%08x] - 0 Bytes Received, Data Socket CLOSED !!", Handle());
    *pCount = n;
    return 0;
}

void CFtpSocket::SetStream(IByteStream* stream)
{
    std::lock_guard lock(_lock);
    // Null puts the socket's own stream back.
    _pStream = stream ? stream : &_ownStream;
}

int CFtpDataSocket::Write(const void* data, uint32_t length, int64_t* pCount)
{
    std::lock_guard lock(_lock);
    *pCount = -1;
    if (!_socket.IsValid())
        return platform::kWsaNotSocket;
    // With a send thread the send is bounded by its progress time-out; without one, by the send
    // time-out set at attach.
    int64_t n = _pSendSocket ? _pSendSocket->Send(data, length) : _socket.Send(data, length);
    if (n < 0) {
        int err = _pSendSocket ? _pSendSocket->LastError() : _socket.LastError();
        theLogManager.LogTo(_szLogName, "*** [%08x] Socket write error [0x%08x] !!", Handle(),
                            static_cast<unsigned>(err));
        // A cancel leaves the connection to its owner, who ends the transfer. Otherwise given up: what is still
        // queued for the peer is dropped, not handed over at its pace.
        if (err != platform::kWsaInterrupted)
            Reset();
        return err;
    }
    *pCount = n;
    return 0;
}
