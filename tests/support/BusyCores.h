#pragma once

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport
{

// Every core this process may run on kept busy for the life of the object, as a loaded station's are: one spinning
// shell loop per core, at the test's own priority, each ended by its pid.
class BusyCores
{
public:
    BusyCores()
    {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        const int count = sched_getaffinity(0, sizeof cores, &cores) == 0
                              ? CPU_COUNT(&cores)
                              : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        for (int i = 0; i < count; ++i) {
            std::string shell = "/bin/sh", option = "-c", loop = "while :; do :; done";
            char* argv[] = {shell.data(), option.data(), loop.data(), nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0)
                _pids.push_back(pid);
        }
    }
    ~BusyCores()
    {
        for (const pid_t pid : _pids)
            kill(pid, SIGKILL);
        for (const pid_t pid : _pids) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    // How many spin: as many as the cores, unless a spawn failed.
    size_t Count() const { return _pids.size(); }

private:
    std::vector<pid_t> _pids;
};

}  // namespace testsupport
