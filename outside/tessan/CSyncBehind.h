#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/File.h"

namespace tessan
{

// Flushes a file being written to its disk on a thread of its own each time another stretch of it has been
// written, so that the sync at its close finds only the tail instead of the whole file. The thread starts with the
// first stretch; Stop waits for a flush in progress and ends it.
class CSyncBehind
{
public:
    // stretch 0: never flushes.
    explicit CSyncBehind(uint64_t stretch) : _nStretch(stretch) {}
    ~CSyncBehind();
    CSyncBehind(const CSyncBehind&) = delete;
    CSyncBehind& operator=(const CSyncBehind&) = delete;

    // Follows the file at the path, now empty.
    void Follow(const std::string& path);
    // Counts bytes written to it; wakes the thread when another stretch is complete.
    void Written(uint64_t bytes);
    // Ends the thread after the flush it is in; false when a flush failed, with its errno in Error().
    bool Stop();
    int Error() const;
    // Flushes done since Follow.
    uint32_t Flushes() const;
    // Called on the flushing thread after the first flush that fails, once Error() tells it, with the bytes counted
    // by Written by then: the writer, which looks at Error() before each write, writes at most one more after those.
    // Tests bound what follows a failure by it. Set before the first Written.
    void SetOnFailedFlush(std::function<void(uint64_t written)> hook) { _onFailedFlush = std::move(hook); }

private:
    void Run();

    const uint64_t _nStretch;
    std::string _strPath;
    std::atomic<uint64_t> _nWritten{0};  // the writer's own count, read by the thread at a failed flush
    uint64_t _nNextFlush = 0;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::function<void(uint64_t)> _onFailedFlush;
    // Under the mutex:
    uint32_t _nRequested = 0;
    uint32_t _nFlushes = 0;
    bool _bStop = false;
    int _nError = 0;
};

}  // namespace tessan
