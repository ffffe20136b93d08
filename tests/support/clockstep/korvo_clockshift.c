// Preloaded into a program under test, it moves that program's wall clock by an offset a test changes at run time:
// the first 8 bytes of the file named by KORVO_CLOCK_SHIFT_FILE, nanoseconds (signed, native order). Every reading
// of the wall clock (clock_gettime, gettimeofday, time) is moved, and so is every wait bounded by an absolute wall
// time: such a wait ends, as the kernel's would after a step of the clock, once the moved clock passes its bound.
// Waits on the steady clock pass through untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static const int64_t kSliceNs = 5000000;
static const int64_t kNsPerS = 1000000000;
static volatile int64_t* g_shift;

__attribute__((constructor)) static void OpenShift(void)
{
    const char* path = getenv("KORVO_CLOCK_SHIFT_FILE");
    if (!path)
        return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    void* map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map != MAP_FAILED)
        g_shift = (volatile int64_t*)map;
}

static int64_t Shift(void)
{
    return g_shift ? __atomic_load_n(g_shift, __ATOMIC_ACQUIRE) : 0;
}

static int IsWall(clockid_t clock)
{
    return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

static int64_t Ns(const struct timespec* ts)
{
    return (int64_t)ts->tv_sec * kNsPerS + ts->tv_nsec;
}

static struct timespec Ts(int64_t ns)
{
    struct timespec ts = {(time_t)(ns / kNsPerS), (long)(ns % kNsPerS)};
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += kNsPerS;
        ts.tv_sec -= 1;
    }
    return ts;
}

static int64_t RealWallNs(void)
{
    struct timespec ts;
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return Ns(&ts);
}

int clock_gettime(clockid_t clock, struct timespec* ts)
{
    if (syscall(SYS_clock_gettime, clock, ts) != 0)
        return -1;
    if (IsWall(clock))
        *ts = Ts(Ns(ts) + Shift());
    return 0;
}

int gettimeofday(struct timeval* tv, void* tz)
{
    (void)tz;
    struct timespec ts = Ts(RealWallNs() + Shift());
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out)
{
    struct timespec ts = Ts(RealWallNs() + Shift());
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

// The end of the next slice of a wait bounded by the moved wall time `bound`, on the real wall clock; 0 once the
// moved clock has passed the bound.
static int NextSlice(const struct timespec* bound, struct timespec* sliceEnd)
{
    const int64_t real = RealWallNs();
    const int64_t left = Ns(bound) - (real + Shift());
    if (left <= 0)
        return 0;
    *sliceEnd = Ts(real + (left < kSliceNs ? left : kSliceNs));
    return 1;
}

typedef int (*MutexTimedLock)(pthread_mutex_t*, const struct timespec*);
typedef int (*MutexClockLock)(pthread_mutex_t*, clockid_t, const struct timespec*);
typedef int (*CondTimedWait)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
typedef int (*CondClockWait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);

static int WallMutexLock(pthread_mutex_t* mutex, const struct timespec* bound)
{
    static MutexTimedLock next;
    if (!next)
        next = (MutexTimedLock)dlsym(RTLD_NEXT, "pthread_mutex_timedlock");
    struct timespec slice;
    while (NextSlice(bound, &slice)) {
        int rc = next(mutex, &slice);
        if (rc != ETIMEDOUT)
            return rc;
    }
    int rc = pthread_mutex_trylock(mutex);
    return rc == EBUSY ? ETIMEDOUT : rc;
}

static int WallCondWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* bound)
{
    static CondTimedWait next;
    if (!next)
        next = (CondTimedWait)dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2");
    if (!next)
        next = (CondTimedWait)dlsym(RTLD_NEXT, "pthread_cond_timedwait");
    struct timespec slice;
    if (!NextSlice(bound, &slice))
        return ETIMEDOUT;
    // One slice, then back to the caller as a wake-up without cause, which every caller checks for anyway: a signal
    // that came as the slice ended is then never lost.
    int rc = next(cond, mutex, &slice);
    return rc == ETIMEDOUT ? (NextSlice(bound, &slice) ? 0 : ETIMEDOUT) : rc;
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const struct timespec* bound)
{
    return WallMutexLock(mutex, bound);
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* bound)
{
    if (IsWall(clock))
        return WallMutexLock(mutex, bound);
    static MutexClockLock next;
    if (!next)
        next = (MutexClockLock)dlsym(RTLD_NEXT, "pthread_mutex_clocklock");
    return next(mutex, clock, bound);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* bound)
{
    // glibc keeps a condition's clock in bit 1 of __wrefs: set for CLOCK_MONOTONIC.
    if (cond->__data.__wrefs & 2) {
        static CondClockWait next;
        if (!next)
            next = (CondClockWait)dlsym(RTLD_NEXT, "pthread_cond_clockwait");
        return next(cond, mutex, CLOCK_MONOTONIC, bound);
    }
    return WallCondWait(cond, mutex, bound);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* bound)
{
    if (IsWall(clock))
        return WallCondWait(cond, mutex, bound);
    static CondClockWait next;
    if (!next)
        next = (CondClockWait)dlsym(RTLD_NEXT, "pthread_cond_clockwait");
    return next(cond, mutex, clock, bound);
}
