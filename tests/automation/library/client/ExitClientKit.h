#pragma once
// What the client programs of libDravik.so share: they are built as automation clients are, against libDravik.so
// alone, and reach the client library's test controls only while libDravik.so holds it loaded.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "automation/Host.h"

namespace exitclient
{

// States of the status record as the client library reports them.
constexpr int32_t kRunning = 2;
constexpr int32_t kPaused = 3;
constexpr int32_t kComplete = 4;

using ControlFn = int (*)(const char* key, const char* value, char* reply, int replySize);

// Sets a value of the client library that libDravik.so has loaded.
inline bool Control(const char* key, const char* value)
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

// Says what failed on the standard error; the code is the program's exit status.
inline int Fail(int code, const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    return code;
}

inline std::string ReadFile(const char* path)
{
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Notes the moment the program begins to end, for the test that runs it (the file in KORVO_EXIT_NOTE).
inline void NoteTheEnd()
{
    if (const char* path = std::getenv("KORVO_EXIT_NOTE")) {
        std::ofstream note(path);
        note << std::chrono::steady_clock::now().time_since_epoch().count() << "\n";
    }
}

// A connection to the transfer service whose ingests run with the receiver into out; null when it fails.
inline MirelQla::AutomationAPI* Connect(MirelQla::Host*& host, const char* receiver)
{
    host = MirelQla::Host::NewHost();
    MirelQla::AutomationAPI* api = nullptr;
    if (!host || host->GetAutomationAPI(&api).GetStatusCode() != MirelQla::kSuccess)
        return nullptr;
    return Control("tessan.plugin", receiver) ? api : nullptr;
}

// Requests the ingest of the job into out; null when refused.
inline MirelQla::AutomationTransaction* Request(MirelQla::AutomationAPI& api, const std::string& job, const char* out)
{
    MirelQla::AutomationTransaction* transaction = nullptr;
    if (!Control("tessan.out", out) ||
        api.RequestTransferXML("ingest", "workspace", "", job.c_str(), &transaction).GetStatusCode() !=
            MirelQla::kSuccess)
        return nullptr;
    return transaction;
}

// Polls the transaction until done says its record is what was awaited (true), it fails to answer or limit passes.
template <class Done>
bool Follow(MirelQla::AutomationTransaction& transaction, MirelQla::TransferStatusRecord& record, Done done,
            std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!transaction.GetStatus(&record).IsSuccess())
            return false;
        if (done(record))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits until the test creates the file: the event it waits for (a write held) has come.
inline bool WaitForFile(const char* path, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!std::ifstream(path)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Pauses the ingest and waits until its receiver is open: paused, it stays live whatever its speed.
inline bool PauseOnceOpen(MirelQla::AutomationTransaction& transaction, MirelQla::TransferStatusRecord& record)
{
    return transaction.RequestAction1("").GetStatusCode() == MirelQla::kSuccess &&
           Follow(transaction, record, [](const auto& r) { return r.state != kPaused || r.value3 != -1; }) &&
           record.state == kPaused;
}

}  // namespace exitclient
