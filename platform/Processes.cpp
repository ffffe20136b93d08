/*
 * Reads the process table from /proc using fixed buffers and raw system calls. ReadProcessStat
 * parses one /proc/<pid>/stat file into a parent pid and a state letter. NumericEntries lists a
 * folder's all-digit entries through getdents64. DescendantsAmong builds the tree outward from a
 * root over a given pid list, using parent links. Descendants ties these together: it sizes
 * vectors to kMaxProcesses, fills them from /proc and trims them to the result.
 */
#include "platform/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace platform
{
// "pid (name) state ppid ...": the name may hold spaces and parentheses, so the fields are read after its last ')'.
bool ReadProcessStat(pid_t pid, pid_t* parent, char* state)
{
    // The path is built by hand, writing the digits in reverse and then copying them back. For
    // example, pid 123 yields "321" and then "/proc/123/stat". A pid of zero or less yields no
    // digits and returns false. The buffer has room for 6 + 10 digits + "/stat" with its
    // terminator.
    char path[32] = "/proc/";
    char digits[12];
    int length = 0;
    for (pid_t rest = pid; rest > 0; rest /= 10)
        digits[length++] = static_cast<char>('0' + rest % 10);
    if (length == 0)
        return false;
    char* p = path + 6;
    while (length > 0)
        *p++ = digits[--length];
    std::memcpy(p, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[1024];
    // A single read of up to 1023 bytes, leaving room for the terminating NUL written below.
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // The last ')' ends the name even when the name itself holds ')'. After it comes " S 7 ...",
    // so the state is at close[2] and the parent's digits start at close[4]. For example, "42 (a)
    // b) S 7 ..." gives state 'S' and parent 7.
    const char* close = std::strrchr(text, ')');
    if (!close || close[1] != ' ' || close[2] == '\0' || close[3] != ' ')
        return false;
    *state = close[2];
    pid_t value = 0;
    for (const char* c = close + 4; *c >= '0' && *c <= '9'; ++c)
        value = value * 10 + (*c - '0');
    *parent = value;
    return true;
}

bool ProcessRuns(pid_t pid)
{
    pid_t parent = 0;
    char state = 0;
    // A missing process counts as not running, as do states 'Z' and 'X'.
    return ReadProcessStat(pid, &parent, &state) && state != 'Z' && state != 'X';
}

int NumericEntries(const char* folder, int* ids, int max)
{
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int count = 0;
    alignas(8) char buffer[8192];
    // Each call fills the buffer with records of varying length, each d_reclen bytes long. The
    // loop stops at 0 (end of folder) or a negative result (error). The buffer is 8-aligned
    // because records are read in place as dirent64.
    for (long n; (n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            int id = 0;
            const char* c = entry->d_name;
            // Only names made wholly of digits, with a value above zero, are kept, so "self" is
            // skipped. Entries beyond max are still read but dropped.
            for (; *c >= '0' && *c <= '9'; ++c)
                id = id * 10 + (*c - '0');
            if (*c == '\0' && id > 0 && count < max)
                ids[count++] = id;
        }
    }
    close(fd);
    return count;
}

int DescendantsAmong(pid_t root, const pid_t* pids, int n, pid_t* parents, char* states, pid_t* found)
{
    // A process that has gone gets parent 0, so it never matches.
    for (int i = 0; i < n; ++i)
        if (!ReadProcessStat(pids[i], &parents[i], &states[i]))
            parents[i] = 0;
    // Widened pass by pass down the tree: a process whose parent is root or one already found (kept by its index).
    // Zombies stay in the tree for their children's sake, and are left out at the end.
    int count = 0;
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < n; ++i) {
            // Setting parents[i] to 0 after a match marks the process as taken. Passes repeat
            // until one adds nothing, so a child listed before its parent is found on a later
            // pass. For example, with root 10, pids {30,20} and parents {20,10}, pass 1 takes 20,
            // pass 2 takes 30, and pass 3 ends the loop.
            bool ours = parents[i] == root && root != 0;
            for (int k = 0; k < count && !ours && parents[i] != 0; ++k)
                ours = pids[found[k]] == parents[i];
            if (ours) {
                found[count++] = i;
                parents[i] = 0;
                more = true;
            }
        }
    }
    // Found is reused in place: indices are overwritten with pids, skipping zombies. The write
    // position never passes the read position, so no index is overwritten before it is read.
    int running = 0;
    for (int k = 0; k < count; ++k)
        if (states[found[k]] != 'Z')
            found[running++] = pids[found[k]];
    return running;
}

std::vector<pid_t> Descendants(pid_t root)
{
    std::vector<pid_t> pids(kMaxProcesses);
    // The vector is allocated at full size so NumericEntries can write into it, then shrunk to the
    // count it returns.
    pids.resize(static_cast<size_t>(NumericEntries("/proc", pids.data(), kMaxProcesses)));
    const int n = static_cast<int>(pids.size());
    std::vector<pid_t> parents(pids.size()), found(pids.size());
    std::vector<char> states(pids.size());
    found.resize(
        static_cast<size_t>(DescendantsAmong(root, pids.data(), n, parents.data(), states.data(), found.data())));
    return found;
}

}  // namespace platform
