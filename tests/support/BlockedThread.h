#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace testsupport
{

// The calling thread's id, as the kernel lists it under /proc/self/task.
inline pid_t ThisThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Whether the thread of this process sleeps in one of these system calls now: the kernel's own account
// (/proc/self/task/<id>/syscall), so a test knows that a call has begun and waits, rather than hoping it has.
inline bool ThreadBlockedIn(pid_t thread, std::initializer_list<long> calls)
{
    std::ifstream entry("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string first;
    if (!(entry >> first) || first == "running")
        return false;
    const long number = std::strtol(first.c_str(), nullptr, 10);
    for (long call : calls)
        if (number == call)
            return true;
    return false;
}

// Whether a thread of the process sleeps in a futex wait that has a bound (a timed lock of a mutex, a timed wait of a
// condition), by the kernel's account of the call and its arguments: number, address, operation, value, timeout.
// A lock or wait without a bound passes no timeout, so only the bounded wait itself answers yes.
inline bool ThreadInBoundedFutexWait(pid_t process, pid_t thread)
{
    std::ifstream entry("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/syscall");
    std::string number, address, operation, value, timeout;
    if (!(entry >> number >> address >> operation >> value >> timeout) || number != std::to_string(SYS_futex))
        return false;
    return std::strtoull(timeout.c_str(), nullptr, 16) != 0;
}

// Whether any thread of this process sleeps in one of these system calls now.
inline bool AThreadBlockedIn(std::initializer_list<long> calls)
{
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec))
        if (ThreadBlockedIn(static_cast<pid_t>(std::stol(task.path().filename().string())), calls))
            return true;
    return false;
}

}  // namespace testsupport
