// Runs a program as the child of this small process and says what it used, as wait4 tells it:
//   bench_child_usage OUT PROGRAM [ARGUMENTS...]
// writes to OUT one line: the program's exit status (-1 when it did not exit), its seconds, its minor page faults and
// its maximum resident size in KiB. A child forked straight from a large program (a benchmark holding clips and
// buffers) counts that program's pages as its own resident size until its exec, and wait4's maximum keeps them: the
// program's own peak is hidden under its parent's. Forked from this one, whose pages are few, the maximum is the
// program's own. Ends with 0 once OUT is written, 1 when the program could not be run or OUT written.
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double Now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    static const char kUsage[] =
        "usage: bench_child_usage OUT PROGRAM [ARGUMENTS...]\n"
        "Runs PROGRAM and writes to OUT its exit status, seconds, minor page faults and maximum resident size (KiB).\n";
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc < 3) {
        fputs(kUsage, stderr);
        return 1;
    }
    const double start = Now();
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return 1;
    const double seconds = Now() - start;
    FILE* out = fopen(argv[1], "w");
    if (!out)
        return 1;
    fprintf(out, "%d %.6f %ld %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, usage.ru_minflt,
            usage.ru_maxrss);
    return fclose(out) == 0 ? 0 : 1;
}
