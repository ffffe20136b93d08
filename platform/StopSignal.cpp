#include "platform/StopSignal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace platform
{
namespace
{
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The write end of the running StopSignal's pipe, for the handler.
volatile sig_atomic_t g_stopPipe = -1;

void OnSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (g_stopPipe >= 0 && write(g_stopPipe, &byte, 1) < 0) {
        // A full pipe already holds a stop request.
    }
    errno = saved;
}

// The parent and the state of a process, from /proc/<pid>/stat ("pid (name) state ppid ..."; the name may hold
// spaces and parentheses, so the fields are read after its last ')').
bool ReadStat(int pid, int* parent, char* state)
{
    // Read with stdio: a process that ends while it is read makes the read fail, which a stream would throw.
    std::string text;
    if (FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buffer[1024];
        text.assign(buffer, std::fread(buffer, 1, sizeof buffer, file));
        std::fclose(file);
    }
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    return static_cast<bool>(fields >> *state >> *parent);
}

std::vector<int> AllProcesses()
{
    std::vector<int> pids;
    DIR* dir = opendir("/proc");
    if (!dir)
        return pids;
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && pid > 0)
            pids.push_back(static_cast<int>(pid));
    }
    closedir(dir);
    return pids;
}

// This process's descendants that still run (zombies are gone for this purpose).
std::vector<int> Descendants()
{
    std::multimap<int, int> children;
    std::map<int, char> states;
    for (int pid : AllProcesses()) {
        int parent = 0;
        char state = 0;
        if (ReadStat(pid, &parent, &state)) {
            children.emplace(parent, pid);
            states[pid] = state;
        }
    }
    std::vector<int> found;
    std::vector<int> parents = {static_cast<int>(getpid())};
    while (!parents.empty()) {
        const int parent = parents.back();
        parents.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
            parents.push_back(it->second);
            if (states[it->second] != 'Z')
                found.push_back(it->second);
        }
    }
    return found;
}
}  // namespace

StopSignal::StopSignal(std::function<void(int)> onStop) : _onStop(std::move(onStop))
{
    if (pipe2(_pipe, O_CLOEXEC) != 0)
        return;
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
        for (int signal : kSignals)
            ::signal(signal, SIG_IGN);
        _onStop(byte);
        std::fflush(nullptr);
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
    std::vector<int> pids = Descendants();
    const int count = static_cast<int>(pids.size());
    for (int pid : pids)
        kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!pids.empty() && std::chrono::steady_clock::now() < deadline) {
        usleep(20000);
        // By pid, not by descent: a process whose parent ended first has a new parent by now.
        std::vector<int> left;
        for (int pid : pids) {
            int parent = 0;
            char state = 0;
            if (ReadStat(pid, &parent, &state) && state != 'Z')
                left.push_back(pid);
        }
        pids = left;
    }
    for (int pid : pids)
        kill(pid, SIGKILL);
    return count;
}

}  // namespace platform
