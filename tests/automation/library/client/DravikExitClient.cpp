// A client program of libDravik.so and nothing else, as automation clients are built: it requests the ingest of a
// job, pauses it and returns from main with the ingest live, its receiver open. Arguments: the job file, the output
// folder and the receiver plug-in. Exit status 0 when everything up to the return worked; the process must then end
// cleanly.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "automation/Host.h"

namespace
{
constexpr int32_t kPaused = 3;  // the client library's state of a paused transfer
using ControlFn = int (*)(const char* key, const char* value, char* reply, int replySize);

// Held until the process ends, as a client that never lets go holds them.
MirelQla::Host* g_host = nullptr;
MirelQla::AutomationTransaction* g_transaction = nullptr;

// Sets a value of the client library that libDravik.so has loaded.
bool Control(const char* key, const char* value)
{
    const char* folder = std::getenv("KORVO_LIBRARY_DIR");
    const std::string path = std::string(folder ? folder : ".") + "/libtessanapiVC7.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!library)
        return false;
    auto control = reinterpret_cast<ControlFn>(dlsym(library, "TessanApiControl"));
    if (control)
        control(key, value, nullptr, 0);
    dlclose(library);
    return control != nullptr;
}

int Fail(int code, const char* what)
{
    std::fprintf(stderr, "DravikExitClient: %s\n", what);
    return code;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return Fail(2, "usage: DravikExitClient JOB OUT RECEIVER");
    std::ifstream file(argv[1]);
    const std::string job{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    g_host = MirelQla::Host::NewHost();
    MirelQla::AutomationAPI* api = nullptr;
    if (!g_host || g_host->GetAutomationAPI(&api).GetStatusCode() != MirelQla::kSuccess)
        return Fail(3, "connect");
    if (!Control("tessan.out", argv[2]) || !Control("tessan.plugin", argv[3]))
        return Fail(4, "client library controls");
    if (api->RequestTransferXML("ingest", "workspace", "", job.c_str(), &g_transaction).GetStatusCode() !=
            MirelQla::kSuccess ||
        !g_transaction)
        return Fail(5, "request");
    // Paused, the ingest stays live whatever its speed; it returns once the receiver is open.
    if (g_transaction->RequestAction1("").GetStatusCode() != MirelQla::kSuccess)
        return Fail(6, "pause");
    MirelQla::TransferStatusRecord record{};
    do {
        if (!g_transaction->GetStatus(&record).IsSuccess())
            return Fail(7, "status");
        if (record.state != kPaused)
            return Fail(8, "the ingest is no longer paused");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (record.value3 == -1);
    return 0;
}
