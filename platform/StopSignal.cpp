#include "platform/StopSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "platform/Processes.h"

namespace platform
{
namespace
{
// How long the processes started in a stop's last moments get to end before SIGKILL.
constexpr uint32_t kLateChildWaitMs = 1000;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The write end of the running StopSignal's pipe, for the handler.
volatile sig_atomic_t g_stopPipe = -1;
// The process that made the StopSignal, and whether its stop has begun.
volatile sig_atomic_t g_ownerPid = 0;
volatile sig_atomic_t g_stopping = 0;

// The handler stays for the whole stop: a disposition of "ignored" would pass through exec to every program
// started meanwhile, which then no stop reaches. A second request finds the stop begun and does nothing.
void OnSignal(int signal)
{
    const int saved = errno;
    if (getpid() != g_ownerPid) {
        // A forked child before its exec: the default end, as it would have after exec.
        ::signal(signal, SIG_DFL);
        raise(signal);
    } else if (!g_stopping && g_stopPipe >= 0) {
        g_stopping = 1;
        const unsigned char byte = static_cast<unsigned char>(signal);
        if (write(g_stopPipe, &byte, 1) < 0) {
            // Nothing more to do: the stop is asked once.
        }
    }
    errno = saved;
}

// ---- The last sweep, after the stop's own work: the program's other threads are held, so that none starts a
// process the sweep does not see, and the sweep allocates nothing, as a held thread may hold the allocator's lock.

std::atomic<int> g_held{0};

void Hold(int)
{
    g_held.fetch_add(1);
    for (;;)
        pause();
}

int64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// This process's running descendants, as Descendants finds them, in memory of its own.
int DescendantsRaw(int* found)
{
    static int pids[kMaxProcesses];
    static int parents[kMaxProcesses];
    static char states[kMaxProcesses];
    return DescendantsAmong(getpid(), pids, NumericEntries("/proc", pids, kMaxProcesses), parents, states, found);
}

// Holds every other thread of the process (bounded: a thread in a call a disk holds never answers), then stops
// what they started while the stop ran: SIGTERM, then SIGKILL for any still there after waitMs.
void EndLateChildren(uint32_t waitMs)
{
    struct sigaction hold {
    };
    hold.sa_handler = Hold;
    sigfillset(&hold.sa_mask);
    const int signal = SIGRTMIN + 3;
    sigaction(signal, &hold, nullptr);
    static int tids[4096];
    static int asked[4096];
    int nAsked = 0;
    const int self = static_cast<int>(syscall(SYS_gettid));
    const int64_t holdEnd = NowMs() + 1000;
    for (bool fresh = true; fresh && NowMs() < holdEnd;) {
        fresh = false;
        const int n = NumericEntries("/proc/self/task", tids, 4096);
        for (int i = 0; i < n && nAsked < 4096; ++i) {
            bool known = tids[i] == self;
            for (int k = 0; k < nAsked && !known; ++k)
                known = asked[k] == tids[i];
            if (!known && syscall(SYS_tgkill, getpid(), tids[i], signal) == 0) {
                asked[nAsked++] = tids[i];
                fresh = true;
            }
        }
        while (g_held.load() < nAsked && NowMs() < holdEnd)
            usleep(1000);
    }
    static int found[kMaxProcesses];
    int count = DescendantsRaw(found);
    for (int k = 0; k < count; ++k)
        kill(found[k], SIGTERM);
    const int64_t end = NowMs() + waitMs;
    while ((count = DescendantsRaw(found)) > 0 && NowMs() < end)
        usleep(20000);
    for (int k = 0; k < count; ++k)
        kill(found[k], SIGKILL);
}

}  // namespace

StopSignal::StopSignal(std::function<void(int)> onStop) : _onStop(std::move(onStop))
{
    if (pipe2(_pipe, O_CLOEXEC) != 0)
        return;
    // The handler writes one byte a stop; non-blocking all the same, so a handler can never wait on the pipe.
    fcntl(_pipe[1], F_SETFL, O_NONBLOCK);
    g_ownerPid = getpid();
    g_stopping = 0;
    g_stopPipe = _pipe[1];
    struct sigaction action {
    };
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        sigaction(signal, &action, nullptr);
    _thread = std::thread([this] {
        unsigned char byte = 0;
        ssize_t n;
        do
            n = read(_pipe[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        // Zero: the destructor closed the pipe.
        if (n != 1)
            return;
        _onStop(byte);
        std::fflush(nullptr);
        EndLateChildren(kLateChildWaitMs);
        _exit(128 + byte);
    });
}

StopSignal::~StopSignal()
{
    if (_pipe[1] < 0)
        return;
    for (int signal : kSignals)
        ::signal(signal, SIG_DFL);
    g_stopPipe = -1;
    close(_pipe[1]);
    if (_thread.joinable())
        _thread.join();
    close(_pipe[0]);
}

const char* StopSignal::Name(int signal)
{
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

int StopChildProcesses(uint32_t waitMs)
{
    // Looked for again until a look finds none: a process started meanwhile (a thread of the program still at
    // work) is stopped too. Those asked are followed by pid, not by descent: a process whose parent ended first
    // has a new parent by now.
    std::set<int> asked;
    std::vector<int> left;
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto deadline = now() + std::chrono::milliseconds(waitMs);
    const auto last = deadline + std::chrono::milliseconds(kLateChildWaitMs);
    for (;;) {
        std::vector<int> pending;
        for (int pid : left) {
            if (ProcessRuns(pid))
                pending.push_back(pid);
        }
        for (int pid : Descendants(getpid())) {
            if (asked.insert(pid).second) {
                kill(pid, SIGTERM);
                pending.push_back(pid);
            }
        }
        left = pending;
        if (left.empty() || now() >= last)
            break;
        if (now() >= deadline)
            for (int pid : left)
                kill(pid, SIGKILL);
        usleep(20000);
    }
    return static_cast<int>(asked.size());
}

}  // namespace platform
