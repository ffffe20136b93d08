#include "outside/tessan/CSyncBehind.h"

#include <system_error>

namespace tessan
{

CSyncBehind::~CSyncBehind()
{
    Stop();
}

void CSyncBehind::Follow(const std::string& path)
{
    Stop();
    std::lock_guard lock(_mutex);
    _strPath = path;
    _nWritten = 0;
    _nNextFlush = _nStretch;
    _nRequested = 0;
    _nFlushes = 0;
    _bStop = false;
    _nError = 0;
}

void CSyncBehind::Written(uint64_t bytes)
{
    const uint64_t written = _nWritten += bytes;
    if (_nStretch == 0 || written < _nNextFlush || _strPath.empty())
        return;
    while (_nNextFlush <= written)
        _nNextFlush += _nStretch;
    {
        std::lock_guard lock(_mutex);
        if (_bStop)
            return;
        ++_nRequested;
    }
    if (!_thread.joinable()) {
        try {
            _thread = std::thread(&CSyncBehind::Run, this);
        } catch (const std::system_error&) {
            // No thread: the sync at the close does it all.
            return;
        }
    }
    _wake.notify_one();
}

bool CSyncBehind::Stop()
{
    {
        std::lock_guard lock(_mutex);
        _bStop = true;
    }
    _wake.notify_one();
    if (_thread.joinable())
        _thread.join();
    return Error() == 0;
}

int CSyncBehind::Error() const
{
    std::lock_guard lock(_mutex);
    return _nError;
}

uint32_t CSyncBehind::Flushes() const
{
    std::lock_guard lock(_mutex);
    return _nFlushes;
}

void CSyncBehind::Run()
{
    // A descriptor of its own: a flush of any descriptor flushes the file, and the writer's stays its alone.
    platform::File file;
    const bool opened = file.Open(_strPath, platform::File::Access::Read, platform::File::Disposition::OpenExisting);
    std::unique_lock lock(_mutex);
    if (!opened) {
        _nError = file.LastError();
        return;
    }
    for (uint32_t done = 0;;) {
        _wake.wait(lock, [&] { return _bStop || _nRequested != done; });
        if (_bStop)
            return;
        // Requests that came while flushing are covered by the next flush.
        done = _nRequested;
        lock.unlock();
        const bool flushed = file.Sync();
        lock.lock();
        ++_nFlushes;
        if (!flushed && _nError == 0) {
            _nError = file.LastError();
            if (_onFailedFlush) {
                // Read under the lock that sets the error: only the write in progress is counted after it.
                const uint64_t written = _nWritten;
                lock.unlock();
                _onFailedFlush(written);
                lock.lock();
            }
        }
    }
}

}  // namespace tessan
