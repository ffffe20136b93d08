#pragma once

// A program of the project run with its wall clock moved by korvo_clockshift: the test steps that clock while the
// program runs, and talks to it by lines on its standard input and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/BlockedThread.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace testsupport
{

class ShiftedClockProgram
{
public:
    // extraEnvironment: "NAME=value" entries added to the test's own.
    ShiftedClockProgram(const std::string& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& extraEnvironment = {})
    {
        static std::atomic<int> serial{0};
        const std::string shiftFile = (TestRoot() / ("clockshift-" + std::to_string(++serial))).string();
        const int fd = open(shiftFile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, sizeof(int64_t)) != 0)
            return;
        void* map = mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (map == MAP_FAILED)
            return;
        _shift = static_cast<int64_t*>(map);

        std::vector<std::string> env;
        std::string asan = "ASAN_OPTIONS=";
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
                asan = entry + ":";
            else if (entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("KORVO_CLOCK_SHIFT_FILE=", 0) != 0)
                env.push_back(entry);
        }
        // The preload comes ahead of the sanitizer's runtime, which would otherwise refuse to start.
        env.push_back(asan + "verify_asan_link_order=0");
        env.push_back(std::string("LD_PRELOAD=") + KORVO_CLOCKSHIFT_LIBRARY);
        env.push_back("KORVO_CLOCK_SHIFT_FILE=" + shiftFile);
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::vector<char*> envp;
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        _in = in[1];
        _out = out[0];
    }
    ~ShiftedClockProgram()
    {
        Stop();
        if (_shift)
            munmap(_shift, sizeof(int64_t));
    }
    ShiftedClockProgram(const ShiftedClockProgram&) = delete;
    ShiftedClockProgram& operator=(const ShiftedClockProgram&) = delete;

    bool Running() const { return _pid > 0 && _shift; }

    // Waits until the program's thread sleeps in its bounded wait, so that a step lands inside the wait, never
    // before it starts (a wait begun after the step would start from the stepped clock and prove nothing).
    bool WaitUntilWaiting(pid_t thread) const
    {
        return WaitUntil([&] { return ThreadInBoundedFutexWait(_pid, thread); });
    }

    // The program's wall clock from now on: the true time moved by the offset.
    void StepTo(std::chrono::nanoseconds offset) { __atomic_store_n(_shift, offset.count(), __ATOMIC_RELEASE); }

    // The next line the program writes; none when it wrote none within the limit (a bound for a broken run).
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const size_t n = _buffer.find('\n'); n != std::string::npos) {
                std::string line = _buffer.substr(0, n);
                _buffer.erase(0, n + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[256];
            const ssize_t got = read(_out, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            _buffer.append(chunk, static_cast<size_t>(got));
        }
    }

    // The thread that makes the program's wait, as its line "ready <thread id>" names it; 0 when none came.
    pid_t ReadyThread(std::chrono::milliseconds limit)
    {
        const std::optional<std::string> line = ReadLine(limit);
        int thread = 0;
        return line && std::sscanf(line->c_str(), "ready %d", &thread) == 1 ? thread : 0;
    }

    bool WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        return write(_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Ends the program's input, then its run: it gets the limit to end by itself, then is killed.
    int Stop(std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        if (_in >= 0)
            close(_in);
        _in = -1;
        int status = -1;
        if (_pid > 0) {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (waitpid(_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= end) {
                    kill(_pid, SIGKILL);
                    waitpid(_pid, &status, 0);
                    break;
                }
                usleep(10000);
            }
            _pid = -1;
        }
        if (_out >= 0)
            close(_out);
        _out = -1;
        return status;
    }

private:
    int64_t* _shift = nullptr;
    pid_t _pid = -1;
    int _in = -1;
    int _out = -1;
    std::string _buffer;
};

}  // namespace testsupport
