#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace platform
{

// A program's answer to being asked to stop (SIGINT, SIGTERM, SIGHUP), as a console program's stop handler:
// onStop runs on a thread of its own, not inside a signal handler, so it may print, remove what the program made
// and stop the processes it started; then the program's other threads are held, the processes they started
// meanwhile are stopped too, and the process ends with 128 + the signal's number. While the stop runs, a second
// request does nothing. One StopSignal at a time; the programs it starts, also during the stop, and a forked
// child before its exec have the default handling.
class StopSignal
{
public:
    explicit StopSignal(std::function<void(int signal)> onStop);
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // "SIGTERM" for SIGTERM, and so on.
    static const char* Name(int signal);

private:
    std::function<void(int)> _onStop;
    int _pipe[2] = {-1, -1};
    std::thread _thread;
};

// Stops every process this one started, and the processes they started, found by their parent's id: SIGTERM,
// then SIGKILL for any still there after waitMs; looked for again until none is left, so that a process started
// meanwhile is stopped too. The number of processes found.
int StopChildProcesses(uint32_t waitMs);

}  // namespace platform
