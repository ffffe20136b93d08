// A program whose wall clock a test moves (run under korvo_clockshift): it makes one bounded wait of the project's
// and reports how long it took on the steady clock, or runs the SNMP agent's monitor.
//   mutex NAME MS | event NAME MS | local MS: "ready", then the wait, then "done <result> <elapsed ms>".
//   tick FOLDER MS: the agent started with a mutex wait of MS; "started"; after a line on the standard input,
//     "ready", one monitor tick, "done <1 when it went on> <elapsed ms>".
//   monitor FOLDER: the agent started with the timings of the environment; "started"; it runs until the
//     standard input ends.
//   wall: for each line on the standard input, the wall clock in seconds as clock_gettime, gettimeofday, time and
//     std::chrono::system_clock read it.
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <string>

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
    Say("ready");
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
    std::fprintf(stderr, "usage: %s mutex|event NAME MS | local MS | tick FOLDER MS | monitor FOLDER | wall\n",
                 argv[0]);
    return 2;
}
