// A client program of libDravik.so and nothing else, as automation clients are built: it requests the ingest of a
// job, pauses it and returns from main with the ingest live, its receiver open. Arguments: the job file, the output
// folder and the receiver plug-in. Exit status 0 when everything up to the return worked; the process must then end
// cleanly.
#include "tests/automation/library/client/ExitClientKit.h"

namespace
{
// Held until the process ends, as a client that never lets go holds them.
MirelQla::Host* g_host = nullptr;
MirelQla::AutomationTransaction* g_transaction = nullptr;
}  // namespace

int main(int argc, char** argv)
{
    using namespace exitclient;
    if (argc != 4)
        return Fail(2, "usage: DravikExitClient JOB OUT RECEIVER");
    MirelQla::AutomationAPI* api = Connect(g_host, argv[3]);
    if (!api)
        return Fail(3, "connect");
    g_transaction = Request(*api, ReadFile(argv[1]), argv[2]);
    if (!g_transaction)
        return Fail(5, "request");
    MirelQla::TransferStatusRecord record{};
    if (!PauseOnceOpen(*g_transaction, record))
        return Fail(6, "the ingest did not open paused: state " + std::to_string(record.state));
    NoteTheEnd();
    return 0;
}
