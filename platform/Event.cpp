/*
 * Gives set, reset and waited-on events: a manual-reset event stays set after a wait takes it,
 * while that wait clears an auto-reset one. Each Event keeps its state in a shared block. Any set
 * wakes every waiter, and each waiter rechecks its own events under the common lock.
 */
#include "platform/Event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform
{

// All events of the process share one lock and one condition: a wait on several events then needs
// no registration with each, and events here guard thread stops and hand-overs, not hot paths.
namespace
{
std::mutex& EventsLock()
{
    static std::mutex m;
    return m;
}
std::condition_variable& EventsChanged()
{
    static std::condition_variable cv;
    return cv;
}
}  // namespace

struct Event::State {
    bool manualReset;
    bool signalled;
};

Event::Event(bool manualReset, bool initialState) : _state(std::make_shared<State>(State{manualReset, initialState})) {}

void Event::Set()
{
    {
        std::lock_guard lock(EventsLock());
        _state->signalled = true;
    }
    EventsChanged().notify_all();
}

void Event::Reset()
{
    std::lock_guard lock(EventsLock());
    _state->signalled = false;
}

bool Event::IsSet() const
{
    std::lock_guard lock(EventsLock());
    return _state->signalled;
}

uint32_t Event::Wait(uint32_t timeoutMs) const
{
    return WaitForMultiple({this}, false, timeoutMs);
}

uint32_t Event::WaitForMultiple(const std::vector<const Event*>& events, bool waitAll, uint32_t timeoutMs)
{
    // An empty list fails at once instead of waiting on nothing.
    if (events.empty())
        return kWaitFailed;
    std::unique_lock lock(EventsLock());
    size_t index = 0;
    // In wait-any mode, index keeps the first signalled event in the given order. When two are
    // set, the lower index wins and only that event is cleared.
    auto ready = [&] {
        if (waitAll) {
            for (const Event* e : events)
                if (!e->_state->signalled)
                    return false;
            return true;
        }
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i]->_state->signalled) {
                index = i;
                return true;
            }
        }
        return false;
    };
    bool ok = true;
    if (timeoutMs == kInfinite)
        EventsChanged().wait(lock, ready);
    else
        ok = EventsChanged().wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs),
                                        ready);
    // A timeout returns before anything is cleared, so every event keeps its state.
    if (!ok)
        return kWaitTimeout;
    // Every auto-reset event is cleared under the same lock that saw them all set, so no other
    // waiter can take one in between.
    if (waitAll) {
        for (const Event* e : events)
            if (!e->_state->manualReset)
                e->_state->signalled = false;
        return kWaitObject0;
    }
    if (!events[index]->_state->manualReset)
        events[index]->_state->signalled = false;
    // For example, waiting on three events with only the second set returns kWaitObject0 + 1.
    return kWaitObject0 + static_cast<uint32_t>(index);
}

}  // namespace platform
