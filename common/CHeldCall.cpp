#include "common/CHeldCall.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/CLeftThreads.h"
#include "platform/Paths.h"

namespace
{
// The calls left running over the whole process: those a stalled disk holds past the bound their caller gave them.
// Calls in flight are not counted: a healthy transfer keeps several, and they end. Under g_leftLock, taken after a
// wake's lock, never before.
std::mutex g_leftLock;
uint32_t g_nLeft = 0;
uint64_t g_nLeftBytes = 0;
}  // namespace

struct CHeldCall::Call {
    std::shared_ptr<Wake> pWake;
    std::function<void()> body;  // the call's own thread drops it once it returns
    std::atomic<bool> bDone{false};
    // Under the wake's lock:
    uint64_t nBytes = 0;
    bool bLeft = false;

    void Run()
    {
        body();
        // What the body holds goes back now, outside every lock: it may hold the last reference to a file.
        body = nullptr;
        std::lock_guard hold(pWake->lock);
        if (bLeft) {
            std::lock_guard count(g_leftLock);
            --g_nLeft;
            g_nLeftBytes -= nBytes;
        }
        bDone = true;
        pWake->changed.notify_all();
    }
};

void CHeldCall::Wake::Notify()
{
    {
        std::lock_guard hold(lock);
    }
    changed.notify_all();
}

uint32_t CHeldCall::LeftCalls()
{
    std::lock_guard hold(g_leftLock);
    return g_nLeft;
}

uint64_t CHeldCall::LeftBytes()
{
    std::lock_guard hold(g_leftLock);
    return g_nLeftBytes;
}

CHeldCall::~CHeldCall()
{
    EndOrLeave();
}

CHeldCall& CHeldCall::operator=(CHeldCall&& other) noexcept
{
    if (this != &other) {
        EndOrLeave();
        _call = std::move(other._call);
        _thread = std::move(other._thread);
        _nOwner = other._nOwner;
    }
    return *this;
}

CHeldCall::Begun CHeldCall::Begin(std::shared_ptr<Wake> wake, uint64_t bytes, std::function<void()> body,
                                  std::string* why)
{
    EndOrLeave();
    {
        std::lock_guard hold(g_leftLock);
        if (g_nLeft >= kMaxLeft || g_nLeftBytes + bytes > kMaxLeftBytes) {
            if (why)
                *why = std::to_string(g_nLeft) + " calls that a stalled disk did not answer hold " +
                       std::to_string(g_nLeftBytes >> 20) + " MB: no other starts until one of them ends";
            return Begun::kOverCap;
        }
    }
    auto call = std::make_shared<Call>();
    call->pWake = std::move(wake);
    call->body = std::move(body);
    call->nBytes = bytes;
    try {
        _thread = std::thread([call] { call->Run(); });
    } catch (const std::system_error&) {
        if (why)
            *why = "no thread to be had";
        return Begun::kNoThread;
    }
    _call = std::move(call);
    _nOwner = platform::ProcessId();
    return Begun::kStarted;
}

bool CHeldCall::Ended() const
{
    return _call && _call->bDone;
}

bool CHeldCall::Wait(std::unique_lock<std::mutex>& hold, const std::function<bool()>& over, Deadline until) const
{
    if (!_call)
        return true;
    auto ready = [&] { return (_call && _call->bDone) || over(); };
    while (!ready()) {
        const auto now = std::chrono::steady_clock::now();
        if (until && now >= *until)
            return false;
        const auto slice = until ? std::min(*until, now + kPoll) : now + kPoll;
        _call->pWake->changed.wait_until(hold, slice, ready);
    }
    return true;
}

bool CHeldCall::Wait(const std::function<bool()>& over, Deadline until) const
{
    if (!_call)
        return true;
    std::unique_lock hold(_call->pWake->lock);
    return Wait(hold, over, until);
}

void CHeldCall::SetBytes(uint64_t bytes)
{
    if (!_call)
        return;
    std::lock_guard hold(_call->pWake->lock);
    if (_call->bLeft && !_call->bDone) {
        std::lock_guard count(g_leftLock);
        g_nLeftBytes = g_nLeftBytes - _call->nBytes + bytes;
    }
    _call->nBytes = bytes;
}

bool CHeldCall::EndOrLeave()
{
    if (!_call)
        return true;
    const std::shared_ptr<Call> call = std::move(_call);
    if (platform::ProcessId() != _nOwner) {
        if (_thread.joinable())
            _thread.detach();
        return false;
    }
    bool left = false;
    {
        std::lock_guard hold(call->pWake->lock);
        if (!call->bDone) {
            left = call->bLeft = true;
            std::lock_guard count(g_leftLock);
            ++g_nLeft;
            g_nLeftBytes += call->nBytes;
        }
    }
    if (!left) {
        _thread.join();
        return true;
    }
    // Only the end flag is watched: the call keeps what it works on.
    CLeftThreads::Leave(std::move(_thread), std::shared_ptr<const std::atomic<bool>>(call, &call->bDone));
    return false;
}
