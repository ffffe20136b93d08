// A client program of libDravik.so that forks while its ingest runs, and whose child ends at once with exit(), as a
// program that starts a helper process does: the parent's ingest goes on to complete. Arguments: the job file (a
// stream its sender sends once connected), the output folder, the receiver plug-in and the pictures the clip holds.
// Exit status 0 when the child ended with 0 and the parent's ingest completed with every picture.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/automation/library/client/ExitClientKit.h"

namespace
{
// Held in the child until it ends, as a client that never lets go holds them.
MirelQla::Host* g_host = nullptr;
MirelQla::AutomationTransaction* g_transaction = nullptr;
bool g_bChild = false;
}  // namespace

// The leak check at exit does not hold in the forked child: the parent's threads, whose stacks hold what they work
// on, do not exist there, and the check waits for them. It runs in the parent.
extern "C" int __lsan_is_turned_off()
{
    return g_bChild ? 1 : 0;
}

int main(int argc, char** argv)
{
    using namespace exitclient;
    if (argc != 5)
        return Fail(2, "usage: DravikForkExitClient JOB OUT RECEIVER PICTURES");
    MirelQla::AutomationAPI* api = Connect(g_host, argv[3]);
    if (!api)
        return Fail(3, "connect");
    const int64_t pictures = std::atoi(argv[4]);
    g_transaction = Request(*api, ReadFile(argv[1]), argv[2]);
    MirelQla::AutomationTransaction*& transaction = g_transaction;
    if (!transaction)
        return Fail(5, "request");
    // Once the first frame has come, the stream is connected; paused then, the ingest holds it open, most of the clip
    // still to come, while the child lives.
    MirelQla::TransferStatusRecord record{};
    if (!Follow(*transaction, record, [](const auto& r) { return r.state != kRunning || r.value1 > 0; }) ||
        transaction->RequestAction1("").GetStatusCode() != MirelQla::kSuccess ||
        !Follow(*transaction, record, [](const auto& r) { return r.state != kRunning; }) || record.state != kPaused ||
        record.value1 >= pictures)
        return Fail(6, "the ingest did not pause on its way: state " + std::to_string(record.state) + " after " +
                           std::to_string(record.value1) + " frames");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        g_bChild = true;
        std::exit(0);
    }
    if (pid < 0)
        return Fail(7, "fork");
    // The child's end, within a bound: one that hangs is killed and reported.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    const bool done = pidfd >= 0 && poll(&ended, 1, 20000) == 1;
    if (!done)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool childOk = done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::string child = done ? "the child ended with status " + std::to_string(status) : "the child did not end";
    if (transaction->RequestAction2("").GetStatusCode() != MirelQla::kSuccess)
        return Fail(9, "resume");
    if (!Follow(*transaction, record, [](const auto& r) { return r.state != kRunning && r.state != kPaused; }))
        return Fail(10, child + "; the ingest did not end");
    Qo::QoString text;
    transaction->GetStatusText(text);
    const std::string ingest = "the ingest ended in state " + std::to_string(record.state) + " after " +
                               std::to_string(record.value1) + " frames: " + (text.ToCString() ? text.ToCString() : "");
    if (!childOk || record.state != kComplete || record.value1 != pictures)
        return Fail(8, child + "; " + ingest);
    MirelQla::AutomationTransaction::release(&transaction);
    delete g_host;
    return 0;
}
