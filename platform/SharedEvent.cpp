/*
 * Keeps an event's state in a shared memory block that every opener maps. An atomic state word
 * lets the first opener set up a robust process-shared mutex and a condition timed by the steady
 * clock. The signalled and manualReset words are read and written only while that mutex is held.
 * Set raises the flag and wakes one or all waiters; Wait sleeps on the condition until the flag is
 * up or its deadline passes, and an auto-reset Wait lowers the flag again. Open must succeed
 * first: before it, Set and Reset return false and Wait returns kWaitFailed.
 */
#include "platform/SharedEvent.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "platform/SharedMutex.h"
#include "platform/SharedSync.h"

namespace platform
{

// Lives in shared memory and reads as zeros in a new object, so state starts at the value InitOnce
// takes as not yet set up.
struct SharedEvent::Block {
    std::atomic<uint32_t> state;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t signalled;
    uint32_t manualReset;
};

namespace
{
std::string ObjectOf(const std::string& name)
{
    return name + ".event";
}

// Runs once per object through InitOnce. The flags are written even when the condition fails to
// initialise, but a false return marks the block broken for every opener.
bool InitBlock(SharedEvent::Block* block, bool manualReset, bool initialState)
{
    pthread_condattr_t attr;
    if (!sharedsync::InitRobustMutex(&block->mutex) || pthread_condattr_init(&attr) != 0)
        return false;
    bool ok = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&block->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    block->manualReset = manualReset ? 1 : 0;
    block->signalled = initialState ? 1 : 0;
    return ok;
}

// The event's own mutex guards two words only, so a holder that died left nothing half-done.
bool LockBlock(SharedEvent::Block* block)
{
    uint32_t rc = sharedsync::LockRobust(&block->mutex, kInfinite);
    return rc == kWaitObject0 || rc == kWaitAbandoned;
}
}  // namespace

bool SharedEvent::Open(const std::string& name, bool manualReset, bool initialState)
{
    _block = nullptr;
    if (!_memory.Open(ObjectOf(name), sizeof(Block)))
        return false;
    auto* block = static_cast<Block*>(_memory.Data());
    // On failure the mapping is released, so IsOpen stays false.
    if (!sharedsync::InitOnce(block->state, [&] { return InitBlock(block, manualReset, initialState); })) {
        _memory.Close();
        return false;
    }
    _block = block;
    return true;
}

bool SharedEvent::Set()
{
    if (!_block || !LockBlock(_block))
        return false;
    _block->signalled = 1;
    // A manual-reset event wakes every waiter, since all of them may pass; an auto-reset event
    // wakes one, and that waiter takes the signal.
    if (_block->manualReset)
        pthread_cond_broadcast(&_block->cond);
    else
        pthread_cond_signal(&_block->cond);
    pthread_mutex_unlock(&_block->mutex);
    return true;
}

bool SharedEvent::Reset()
{
    if (!_block || !LockBlock(_block))
        return false;
    _block->signalled = 0;
    pthread_mutex_unlock(&_block->mutex);
    return true;
}

uint32_t SharedEvent::Wait(uint32_t timeoutMs)
{
    if (!_block || !LockBlock(_block))
        return kWaitFailed;
    // The deadline is fixed once, so waiting again inside the loop does not stretch the total;
    // with kInfinite it is never used.
    timespec deadline = sharedsync::DeadlineAfter(timeoutMs == kInfinite ? 0 : timeoutMs);
    uint32_t result = kWaitObject0;
    // A wake-up does not prove the flag is up: a spurious wake, or another waiter that took an
    // auto-reset signal first, sends this thread back to sleep.
    while (!_block->signalled) {
        // The clock is named in the call, not taken from the condition's attribute: a block made by an older
        // process, whose condition kept the wall clock, is waited on by the steady clock all the same.
        int rc = timeoutMs == kInfinite
                     ? pthread_cond_wait(&_block->cond, &_block->mutex)
                     : pthread_cond_clockwait(&_block->cond, &_block->mutex, CLOCK_MONOTONIC, &deadline);
        // A holder died while this thread waited. The mutex is held again and made usable, and the
        // loop checks the flag anew.
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&_block->mutex);
        } else if (rc == ETIMEDOUT) {
            result = kWaitTimeout;
            break;
        } else if (rc != 0) {
            result = kWaitFailed;
            break;
        }
    }
    // Only a successful wait consumes an auto-reset signal; a time-out or a failure leaves it for
    // the next waiter.
    if (result == kWaitObject0 && !_block->manualReset)
        _block->signalled = 0;
    pthread_mutex_unlock(&_block->mutex);
    return result;
}

bool SharedEvent::Remove(const std::string& name)
{
    return SharedMemory::Remove(ObjectOf(name));
}

}  // namespace platform
