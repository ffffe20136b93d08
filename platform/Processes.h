#pragma once

// The processes of this machine as /proc lists them: a process's parent and state, and the descendants of one.
// All but Descendants allocate nothing, so a program may call them while other threads are held mid-allocation.
#include <sys/types.h>

#include <vector>

namespace platform
{

// The most processes a look at /proc takes in.
constexpr int kMaxProcesses = 32768;

// The parent and the state ('R', 'S', 'Z', ...) of a process, from /proc/<pid>/stat; false when it is gone.
bool ReadProcessStat(pid_t pid, pid_t* parent, char* state);

// The process runs: its first thread has not ended (a zombie, or one being reaped, has).
bool ProcessRuns(pid_t pid);

// The numeric entries of a /proc folder (/proc: the processes; /proc/self/task: this process's threads), into ids,
// at most max of them; their count.
int NumericEntries(const char* folder, int* ids, int max);

// The running descendants of root among the n processes pids: into found, their count. parents and states are
// room for n each.
int DescendantsAmong(pid_t root, const pid_t* pids, int n, pid_t* parents, char* states, pid_t* found);

// The running descendants of root.
std::vector<pid_t> Descendants(pid_t root);

}  // namespace platform
