// A program whose wall clock a test moves (run under korvo_clockshift): it makes one bounded wait of the project's
// and reports how long it took on the steady clock, or runs the SNMP agent's monitor.
//   mutex NAME MS | event NAME MS | local MS: "ready <thread id>", then the wait on that thread, then
//     "done <result> <elapsed ms>".
//   tick FOLDER MS: the agent started with a mutex wait of MS; "started"; after a line on the standard input,
//     "ready <thread id>", one monitor tick, "done <1 when it went on> <elapsed ms>".
//   walllock MS | wallcond MS: a wait bounded by the wall clock MS ahead, as pthread_mutex_timedlock (of a mutex
//     another thread holds) and pthread_cond_timedwait (of a condition nobody signals) make it: "ready <thread
//     id>", the wait, "done <its error number> <elapsed ms>". What the preload itself moves, for the tests to prove
//     it does.
//   monitor FOLDER: the agent started with the timings of the environment; "started"; it runs until the
//     standard input ends.
//   wall: for each line on the standard input, the wall clock in seconds as clock_gettime, gettimeofday, time and
//     std::chrono::system_clock read it.
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "platform/SharedEvent.h"
#include "platform/SharedMutex.h"
#include "snmpagent/CNodwellAgent.h"

namespace
{
void Say(const std::string& line)
{
    std::cout << line << std::endl;
}

int Timed(const std::function<uint32_t()>& wait)
{
    Say("ready " + std::to_string(syscall(SYS_gettid)));
    const auto start = std::chrono::steady_clock::now();
    const uint32_t result = wait();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    Say("done " + std::to_string(result) + " " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    return 0;
}

uint32_t Ms(const char* text)
{
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// The wall clock ms from now.
timespec WallBound(uint32_t ms)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long ns = ts.tv_nsec + static_cast<long long>(ms % 1000) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ts;
}

int WallLock(uint32_t ms)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    std::promise<void> held, release;
    std::thread holder([&] {
        pthread_mutex_lock(&mutex);
        held.set_value();
        release.get_future().wait();
        pthread_mutex_unlock(&mutex);
    });
    held.get_future().wait();
    Timed([&] {
        const timespec bound = WallBound(ms);
        const int rc = pthread_mutex_timedlock(&mutex, &bound);
        if (rc == 0)
            pthread_mutex_unlock(&mutex);
        return static_cast<uint32_t>(rc);
    });
    release.set_value();
    holder.join();
    return 0;
}

int WallCond(uint32_t ms)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;  // on the wall clock
    pthread_mutex_lock(&mutex);
    Timed([&] {
        const timespec bound = WallBound(ms);
        int rc = 0;
        // Nobody signals: every return before the bound is a wake-up without cause.
        while ((rc = pthread_cond_timedwait(&cond, &mutex, &bound)) == 0) {
        }
        return static_cast<uint32_t>(rc);
    });
    pthread_mutex_unlock(&mutex);
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "mutex" && argc == 4) {
        platform::SharedMutex mutex;
        if (!mutex.Open(argv[2]))
            return 2;
        return Timed([&] {
            const uint32_t r = mutex.Lock(Ms(argv[3]));
            if (r == platform::kWaitObject0 || r == platform::kWaitAbandoned)
                mutex.Unlock();
            return r;
        });
    }
    if (mode == "event" && argc == 4) {
        platform::SharedEvent event;
        if (!event.Open(argv[2], false, false))
            return 2;
        return Timed([&] { return event.Wait(Ms(argv[3])); });
    }
    if (mode == "local" && argc == 3) {
        platform::Event event(false, false);
        return Timed([&] { return event.Wait(Ms(argv[2])); });
    }
    if (mode == "walllock" && argc == 3)
        return WallLock(Ms(argv[2]));
    if (mode == "wallcond" && argc == 3)
        return WallCond(Ms(argv[2]));
    if (mode == "tick" && argc == 4) {
        snmpagent::AgentTimings timings;
        timings.firstTickMs = 3600000;
        timings.tickMs = 3600000;
        timings.mutexWaitMs = Ms(argv[3]);
        snmpagent::CNodwellAgent agent(timings);
        if (!agent.Start(argv[2]))
            return 2;
        Say("started");
        std::string go;
        if (!std::getline(std::cin, go))
            return 3;
        return Timed([&] { return agent.MonitorTick() ? 1u : 0u; });
    }
    if (mode == "monitor" && argc == 3) {
        snmpagent::CNodwellAgent agent;
        if (!agent.Start(argv[2]))
            return 2;
        Say("started");
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        agent.Stop();
        return 0;
    }
    if (mode == "wall" && argc == 2) {
        std::string line;
        while (std::getline(std::cin, line)) {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            timeval tv{};
            gettimeofday(&tv, nullptr);
            const auto system = std::chrono::system_clock::now().time_since_epoch();
            Say(std::to_string(ts.tv_sec) + " " + std::to_string(tv.tv_sec) + " " + std::to_string(std::time(nullptr)) +
                " " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(system).count()));
        }
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: %s mutex|event NAME MS | local MS | walllock|wallcond MS | tick FOLDER MS | monitor FOLDER | wall\n",
        argv[0]);
    return 2;
}
