#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Processes.h"
#include "platform/StopSignal.h"
#include "tests/support/TestEnv.h"

namespace
{
namespace fs = std::filesystem;

// Read with stdio: a /proc file of a process that just ended fails to read, which a stream would throw.
std::string ReadText(const fs::path& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

// A program asked to stop runs its stop work on a thread of its own, stops the processes it started (and theirs:
// a shell's child), and ends with 128 + the signal's number; the programs it started had the default handling.
TEST(StopSignal, StopsTheProcessesItStartedThenEndsWithTheSignalsCode)
{
    const fs::path dir = testsupport::TestRoot() / "stop-signal";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path said = dir / "said", pids = dir / "pids";
    const pid_t program = fork();
    if (program == 0) {
        platform::StopSignal stop([&](int signal) {
            const int stopped = platform::StopChildProcesses(3000);
            std::ofstream(said) << platform::StopSignal::Name(signal) << " " << stopped;
        });
        // A shell that starts a sleep of its own and says both pids with a builtin: a third process (an mv) could
        // still be ending when the stop comes, and be counted.
        const std::string script = "sleep 600 & echo $$ $! > " + pids.string() + "; wait";
        if (fork() == 0) {
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (;;)
            pause();
    }
    ASSERT_GT(program, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t shell = 0, sleeper = 0;
    // The line is whole once both pids read.
    while (!(std::istringstream(ReadText(pids)) >> shell >> sleeper) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(sleeper, 0) << "the program's processes did not start";
    ASSERT_EQ(0, kill(program, SIGTERM));
    int status = 0;
    waitpid(program, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_EQ("SIGTERM 2", ReadText(said));
    for (pid_t pid : {shell, sleeper}) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (platform::ProcessRuns(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(platform::ProcessRuns(pid)) << pid;
    }
}

// The signals a process ignores, from /proc/<pid>/status ("SigIgn:\t<hex mask>").
std::string IgnoredSignals(const std::string& status)
{
    const size_t at = status.find("SigIgn:");
    return at == std::string::npos ? "" : status.substr(at + 8, status.find('\n', at) - at - 8);
}

// A program whose thread goes on starting programs while it is being stopped: the stop ends them all, also those
// started after it began, and none of them starts with the stop's signals ignored.
TEST(StopSignal, EndsTheProcessesStartedWhileItRuns)
{
    const fs::path dir = testsupport::TestRoot() / "stop-signal-late";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path pids = dir / "pids", ignored = dir / "ignored";
    const std::string own = IgnoredSignals(ReadText("/proc/self/status"));
    const pid_t program = fork();
    if (program == 0) {
        std::atomic<bool> stopping{false};
        platform::StopSignal stop([&](int) {
            stopping = true;
            platform::StopChildProcesses(3000);
        });
        // Each says which signals it ignores, then sleeps; the first before the stop, ten while it runs.
        const std::string script = "grep ^SigIgn: /proc/$$/status >> " + ignored.string() + "; exec sleep 600";
        std::thread starter([&] {
            for (int i = 0; i < 11; ++i) {
                while (i == 1 && !stopping)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const pid_t pid = fork();
                if (pid == 0) {
                    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
                    _exit(127);
                }
                std::ofstream(pids, std::ios::app) << pid << "\n";
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        starter.detach();
        for (;;)
            pause();
    }
    ASSERT_GT(program, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadText(ignored).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(ReadText(ignored).empty()) << "the program's first process did not start";
    ASSERT_EQ(0, kill(program, SIGTERM));
    int status = 0;
    waitpid(program, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    std::vector<pid_t> started;
    std::istringstream list(ReadText(pids));
    for (pid_t pid; list >> pid;)
        started.push_back(pid);
    EXPECT_GT(started.size(), 1u);
    for (pid_t pid : started) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (platform::ProcessRuns(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(platform::ProcessRuns(pid)) << "process " << pid << " outlived the stop";
        if (platform::ProcessRuns(pid))
            kill(pid, SIGKILL);
    }
    std::istringstream lines(ReadText(ignored));
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(IgnoredSignals(line), own);
}

}  // namespace
