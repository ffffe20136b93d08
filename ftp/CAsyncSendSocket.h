#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ftp/IByteStream.h"
#include "platform/Socket.h"

// Sends through a thread of its own, so that a send hanging in the network stack ends for the caller
// after a time-out (error 10060) instead of blocking it. The time-out counts from the last byte that moved: one the
// connection took from the caller, or one the peer acknowledged; so a slow link is slow, and a peer that takes
// nothing is given up once no byte moved for the time-out. Logs slow sends.
// The socket belongs to the owner, who keeps it alive (open or closed) as long as this object lives.
class CAsyncSendSocket : public IByteSink
{
public:
    CAsyncSendSocket(platform::Socket& socket, uint32_t timeoutMs, const std::string& logName);
    ~CAsyncSendSocket() override;
    CAsyncSendSocket(const CAsyncSendSocket&) = delete;
    CAsyncSendSocket& operator=(const CAsyncSendSocket&) = delete;

    // Bytes sent, or -1 (LastError() tells why: 10060 on a time-out). The caller's buffer is never
    // touched after the return: on a time-out the socket is shut down to end the hung send first.
    int64_t Send(const void* data, size_t length) override;
    void StopThread();
    // Asked while Send waits: true ends the send as a time-out does, with error 10004. Set before the first Send.
    void SetAbortCheck(std::function<bool()> aborted) { _abortCheck = std::move(aborted); }

    int LastError() const override;
    uint64_t BytesSent() const;
    // When a byte last moved (steady clock): taken from a caller, or acknowledged by the peer.
    std::chrono::steady_clock::time_point LastProgress() const;

    // The slow-send rule: buffers of 1024 bytes or more moved at 2500000 bits/s or less.
    static bool IsSlowSend(size_t length, double seconds);

private:
    void ThreadMain();
    void SendOne(const void* data, size_t length);
    void NoteProgress();

    platform::Socket& _socket;
    const int _nSocket;  // the handle as logged
    const uint32_t _nTimeoutMs;
    const std::string _szLogName;
    uint32_t _nThreadId = 0;
    std::function<bool()> _abortCheck;

    mutable std::mutex _mutex;
    std::condition_variable _cv;
    bool _bRunning = true;
    bool _bStart = false;  // a buffer is ready
    bool _bDone = false;   // the thread let go of it
    const void* _pData = nullptr;
    size_t _nLength = 0;
    int64_t _nResult = 0;
    int _nLastError = 0;
    uint64_t _nBytesSent = 0;
    bool _bGiveUp = false;  // the caller gave the send up: the thread ends it
    std::atomic<std::chrono::steady_clock::rep> _nLastProgress{0};
    std::thread _thread;
};
