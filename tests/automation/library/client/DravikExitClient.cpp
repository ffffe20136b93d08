// A client program of libDravik.so and nothing else, as automation clients are built: it requests the ingest of a
// job and returns from main with the ingest live. Arguments: the job file, the output folder, the receiver plug-in
// and, optionally, a file to wait for. Without it the ingest is paused and the program returns once the receiver is
// open; with it the ingest runs on, and the program returns once the test has made the file (a write of the ingest
// hangs). Exit status 0 when everything up to the return worked; the process must then end cleanly and promptly.
#include "tests/automation/library/client/ExitClientKit.h"

namespace
{
// Held until the process ends, as a client that never lets go holds them.
MirelQla::Host* g_host = nullptr;
MirelQla::AutomationTransaction* g_transaction = nullptr;
bool g_bWriteHangs = false;
}  // namespace

// The leak check at exit stops every thread, and one held in a write that never returns never stops.
extern "C" int __lsan_is_turned_off()
{
    return g_bWriteHangs ? 1 : 0;
}

int main(int argc, char** argv)
{
    using namespace exitclient;
    if (argc != 4 && argc != 5)
        return Fail(2, "usage: DravikExitClient JOB OUT RECEIVER [FILE]");
    MirelQla::AutomationAPI* api = Connect(g_host, argv[3]);
    if (!api)
        return Fail(3, "connect");
    g_transaction = Request(*api, ReadFile(argv[1]), argv[2]);
    if (!g_transaction)
        return Fail(5, "request");
    MirelQla::TransferStatusRecord record{};
    g_bWriteHangs = argc == 5;
    if (argc == 5 && !WaitForFile(argv[4]))
        return Fail(6, std::string("no ") + argv[4]);
    if (argc == 4 && !PauseOnceOpen(*g_transaction, record))
        return Fail(6, "the ingest did not open paused: state " + std::to_string(record.state));
    NoteTheEnd();
    return 0;
}
