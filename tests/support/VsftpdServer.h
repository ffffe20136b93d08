#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport
{

// How a test sets up the server beyond the defaults, each as a field sees it.
struct VsftpdOptions {
    int maxPerIp = 0;          // sessions one client address may hold at once (max_per_ip); 0: no limit
    uint64_t maxRate = 0;      // bytes per second of an anonymous session's transfers (anon_max_rate); 0: no limit
    bool asyncAbor = false;    // reads ABOR during a transfer (async_abor_enable)
    bool logProtocol = false;  // every command and reply, and each transfer, into Log()
};

// vsftpd on a free port of 127.0.0.1, with a configuration of its own in a temporary folder that it makes and
// removes: anonymous users (any password) log in to the root, read everything world-readable and write in the one
// folder handed to the server's user. No system service, account or file outside the two folders is touched.
// Started by the constructor, stopped (the sessions too) by the destructor.
class VsftpdServer
{
public:
    // vsftpd refuses a root its user may write: the writable folder, inside the root, gets the uploads.
    VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable);
    VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable,
                 const VsftpdOptions& options);
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    bool IsRunning() const { return _port != 0; }
    uint16_t Port() const { return _port; }
    // "anonymous:korvo@127.0.0.1:port", as a server list takes it.
    std::string Address() const;
    // Why the server is not running, in words; empty when it runs.
    const std::string& Failure() const { return _failure; }
    // The server's own log of the sessions (with logProtocol), for a failure's diagnosis.
    std::string Log() const;

private:
    bool Start(const std::filesystem::path& root, uint16_t port);
    // Waits until the listener holds no session: true, or false once the deadline passed.
    bool NoSessionBy(std::chrono::steady_clock::time_point deadline);
    void Stop();

    VsftpdOptions _options;
    std::filesystem::path _folder;  // the configuration's, made here
    pid_t _pid = -1;
    uint16_t _port = 0;
    std::string _failure;
};

}  // namespace testsupport
