// A client program of libDravik.so whose process ends while a read of its ingest is stalled, and the read is
// answered during the exit, after the receiver's static objects are gone. Arguments: the job file (its clip on a file
// system that stalls reads on command), the output folder, the receiver plug-in, a file to wait for (the test makes
// it once a read is held) and a file to make as the exit's last step runs (the test then lets the read go on). The
// last step waits until every other thread of the process has ended. Exit status 0; the process must end cleanly.
#include <cstdlib>
#include <filesystem>

#include "tests/automation/library/client/ExitClientKit.h"

namespace
{
// Held until the process ends, as a client that never lets go holds them.
MirelQla::Host* g_host = nullptr;
MirelQla::AutomationTransaction* g_transaction = nullptr;
const char* g_exiting = nullptr;
size_t g_nOwnThreads = 0;  // the threads before anything was loaded (the sanitizer's own among them)

size_t Threads()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// Registered before anything is loaded, so it runs after every static object of libDravik.so, the client library
// and the receiver is gone.
void AnswerDuringExit()
{
    if (!g_exiting)
        return;
    std::ofstream(g_exiting) << "exiting\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Threads() > g_nOwnThreads && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

// The threads left to end on their own are never joined, by design: the thread checker is not to count them.
extern "C" const char* __tsan_default_options()
{
    return "report_thread_leaks=0";
}

int main(int argc, char** argv)
{
    using namespace exitclient;
    // A first thread started and ended makes a sanitizer start its own now, so that it counts among these.
    std::thread([] {}).join();
    g_nOwnThreads = Threads();
    std::atexit(AnswerDuringExit);
    if (argc != 6)
        return Fail(2, "usage: DravikStalledExitClient JOB OUT RECEIVER HELD EXITING");
    MirelQla::AutomationAPI* api = Connect(g_host, argv[3]);
    if (!api)
        return Fail(3, "connect");
    g_transaction = Request(*api, ReadFile(argv[1]), argv[2]);
    if (!g_transaction)
        return Fail(5, "request");
    if (!WaitForFile(argv[4]))
        return Fail(6, std::string("no ") + argv[4]);
    g_exiting = argv[5];
    NoteTheEnd();
    return 0;
}
