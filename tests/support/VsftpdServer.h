#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport
{

// vsftpd on a free port of 127.0.0.1, with a configuration of its own in a temporary folder that it makes and
// removes: anonymous users (any password) log in to the root, read everything world-readable and write in the one
// folder handed to the server's user. No system service, account or file outside the two folders is touched.
// Started by the constructor, stopped (the sessions too) by the destructor.
class VsftpdServer
{
public:
    // vsftpd refuses a root its user may write: the writable folder, inside the root, gets the uploads.
    VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable);
    ~VsftpdServer();
    VsftpdServer(const VsftpdServer&) = delete;
    VsftpdServer& operator=(const VsftpdServer&) = delete;

    bool IsRunning() const { return _port != 0; }
    uint16_t Port() const { return _port; }
    // "anonymous:korvo@127.0.0.1:port", as a server list takes it.
    std::string Address() const;
    // Why the server is not running, in words; empty when it runs.
    const std::string& Failure() const { return _failure; }

private:
    bool Start(const std::filesystem::path& root, uint16_t port);
    void Stop();

    std::filesystem::path _folder;  // the configuration's, made here
    pid_t _pid = -1;
    uint16_t _port = 0;
    std::string _failure;
};

}  // namespace testsupport
