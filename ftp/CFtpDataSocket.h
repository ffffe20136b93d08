#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ftp/CAsyncSendSocket.h"
#include "ftp/IByteStream.h"
#include "platform/Socket.h"

// One FTP data connection. Reads, writes, attach and close run under the socket's own lock, so that
// another thread may close it safely; Shutdown() wakes a call blocked on it without that lock.
class CFtpSocket
{
public:
    explicit CFtpSocket(const std::string& logName) : _szLogName(logName) {}
    virtual ~CFtpSocket();
    CFtpSocket(const CFtpSocket&) = delete;
    CFtpSocket& operator=(const CFtpSocket&) = delete;

    virtual int Close();
    // Closes with a reset: the peer drops what it has not read yet and learns of the end at once, where a plain
    // close lets it read the data still on its way first (at its own pace).
    int Reset();
    virtual bool IsReserved() const { return false; }
    virtual int Write(const void* data, uint32_t length, int64_t* pCount) = 0;
    virtual int Read(void* buffer, uint32_t size, int64_t* pCount) = 0;

    bool IsOpen() const;
    // When a byte last moved on the sending side (taken from a writer, or acknowledged by the peer).
    std::chrono::steady_clock::time_point LastProgress() const;
    // The bytes written that the peer has not acknowledged yet; -1 when the socket cannot tell.
    int64_t UnacknowledgedBytes() const;
    // The socket's receive buffer size, -1 when closed or unknown.
    int ReceiveBufferSize();
    // Wakes a read or write blocked on the socket; the next call fails and closes it.
    void Shutdown();
    // The socket's send buffer size, -1 when closed or unknown.
    int SendBufferSize();
    // Reads come from this stream instead of the socket, which is still connected (fuzz targets feed the reads
    // from memory); null: the socket's own.
    void SetStream(IByteStream* stream);
    // Asked while a read or write waits: true ends the wait within a moment (kWsaInterrupted) and closes the
    // connection. Set before the first attach.
    void SetAbortCheck(std::function<bool()> aborted) { _abortCheck = std::move(aborted); }

protected:
    // The handle as logged.
    int Handle() const { return _nHandle; }
    void TakeSocket(platform::Socket socket);

    std::recursive_mutex _lock;
    platform::Socket _socket;
    std::unique_ptr<CAsyncSendSocket> _pSendSocket;
    std::string _szLogName;
    CSocketByteStream _ownStream{_socket};
    IByteStream* _pStream = &_ownStream;
    std::function<bool()> _abortCheck;
    uint32_t _nTimeoutMs = 0;  // of a read, as attached

    // Replaces the send thread (null: none), keeping its last progress.
    void SetSendSocket(std::unique_ptr<CAsyncSendSocket> sendSocket);

private:
    mutable std::mutex _handleLock;  // guards the handle against Shutdown from another thread
    int _nHandle = -1;
    mutable std::mutex _sendLock;  // guards the send thread's pointer against LastProgress from another thread
    std::chrono::steady_clock::time_point _lastProgress{};
};

class CFtpDataSocket : public CFtpSocket
{
public:
    using CFtpSocket::CFtpSocket;

    int Write(const void* data, uint32_t length, int64_t* pCount) override;
    int Read(void* buffer, uint32_t size, int64_t* pCount) override;
    virtual bool Attach(platform::Socket socket, uint32_t timeoutMs, bool withSendThread, uint32_t sendTimeoutMs);
};
