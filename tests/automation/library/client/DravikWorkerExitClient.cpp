// A client program of libDravik.so that ends from a worker thread: with two ingests live (paused, their receivers
// open) and the main thread still asking their status, a worker calls exit(). Arguments: the job file, two output
// folders and the receiver plug-in. The process must end with the worker's status 0, whatever the main thread
// was doing.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/automation/library/client/ExitClientKit.h"

namespace
{
// Held until the process ends, as a client that never lets go holds them.
MirelQla::Host* g_host = nullptr;
MirelQla::AutomationTransaction* g_transactions[2] = {};
}  // namespace

int main(int argc, char** argv)
{
    using namespace exitclient;
    if (argc != 5)
        return Fail(2, "usage: DravikWorkerExitClient JOB OUT1 OUT2 RECEIVER");
    MirelQla::AutomationAPI* api = Connect(g_host, argv[4]);
    if (!api)
        return Fail(3, "connect");
    const std::string job = ReadFile(argv[1]);
    g_transactions[0] = Request(*api, job, argv[2]);
    g_transactions[1] = Request(*api, job, argv[3]);
    for (MirelQla::AutomationTransaction* transaction : g_transactions) {
        MirelQla::TransferStatusRecord record{};
        if (!transaction)
            return Fail(5, "request");
        if (!PauseOnceOpen(*transaction, record))
            return Fail(6, "an ingest did not open paused: state " + std::to_string(record.state));
    }
    std::atomic<bool> asking{false};
    std::thread worker([&asking] {
        while (!asking)
            std::this_thread::yield();
        NoteTheEnd();
        std::exit(0);
    });
    // Asks until the process ends: the transactions are the client's to use as long as it runs.
    for (;;) {
        for (MirelQla::AutomationTransaction* transaction : g_transactions) {
            MirelQla::TransferStatusRecord record{};
            transaction->GetStatus(&record);
            Qo::QoString text;
            transaction->GetStatusText(text);
        }
        asking = true;
    }
}
