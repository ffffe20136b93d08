/*
 * Gives objects in shared memory two building blocks: a once-only set-up guarded by an atomic
 * word, and robust process-shared mutexes locked against steady-clock deadlines. The state word
 * starts at zero, as a new shared object reads, so the first caller to move it off zero runs the
 * set-up and every later caller waits for the result it publishes.
 */
#include "platform/SharedSync.h"

#include <cerrno>
#include <ctime>

#include "platform/Clock.h"
#include "platform/SharedMutex.h"
#include "platform/Wait.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform::sharedsync
{
namespace
{
constexpr uint32_t kStateFresh = 0;
constexpr uint32_t kStateInitialising = 1;
constexpr uint32_t kStateReady = 2;
constexpr uint32_t kStateBroken = 3;
constexpr uint32_t kInitWaitMs = 2000;
}  // namespace

bool InitOnce(std::atomic<uint32_t>& state, const std::function<bool()>& init)
{
    uint32_t expected = kStateFresh;
    // Exactly one caller wins this swap. The release store after init pairs with the acquire loads
    // below, so a waiter that sees the ready state also sees everything init wrote.
    if (state.compare_exchange_strong(expected, kStateInitialising, std::memory_order_acq_rel)) {
        bool ok = init();
        state.store(ok ? kStateReady : kStateBroken, std::memory_order_release);
        return ok;
    }
    // About two seconds of 1 ms sleeps. A word still in the initialising state after that, as when
    // its initialiser died, gives false.
    for (uint32_t waited = 0; waited < kInitWaitMs; ++waited) {
        uint32_t s = state.load(std::memory_order_acquire);
        if (s == kStateReady)
            return true;
        if (s == kStateBroken)
            return false;
        SleepMs(1);
    }
    return false;
}

bool InitRobustMutex(pthread_mutex_t* mutex)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

timespec DeadlineAfter(uint32_t timeoutMs)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 1500 ms from 10 s and 800,000,000 ns gives 11 s and 1,300,000,000 ns, which carries
    // over to 12 s and 300,000,000 ns.
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

uint32_t LockRobust(pthread_mutex_t* mutex, uint32_t timeoutMs)
{
    int rc;
    // kInfinite takes a plain lock with no deadline at all.
    if (timeoutMs == kInfinite) {
        rc = pthread_mutex_lock(mutex);
    } else {
        timespec deadline = DeadlineAfter(timeoutMs);
#if defined(__SANITIZE_THREAD__)
        // The thread checker follows timedlock but not clocklock: told here, it sees the later unlock as the owner's.
        __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
        rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#if defined(__SANITIZE_THREAD__)
        __tsan_mutex_post_lock(
            mutex,
            rc == 0 || rc == EOWNERDEAD ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
            0);
#endif
    }
    if (rc == 0)
        return kWaitObject0;
    if (rc == EOWNERDEAD) {
        // The holder died: the mutex is ours, and the data it guards may be half-written.
        pthread_mutex_consistent(mutex);
        return kWaitAbandoned;
    }
    if (rc == ETIMEDOUT)
        return kWaitTimeout;
    // Any other code, such as a mutex left unrecoverable, counts as failure.
    return kWaitFailed;
}

}  // namespace platform::sharedsync
