#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FtpdServer.h"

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
class VsftpdServer : public FtpdServer
{
public:
    // vsftpd refuses a root its user may write: the writable folder, inside the root, gets the uploads.
    VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable);
    VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable,
                 const VsftpdOptions& options);

    // "anonymous:korvo@127.0.0.1:port", as a server list takes it.
    std::string Address() const;
    // The server's own log of the sessions (with logProtocol), for a failure's diagnosis.
    std::string Log() const { return FolderText("vsftpd.log"); }

private:
    // Writes the configuration for the port; the command line that runs it, or empty with the reason in failure.
    std::vector<std::string> Command(const std::filesystem::path& root, const FtpdAccount& account, uint16_t port,
                                     std::string& failure) const;

    VsftpdOptions _options;
};

}  // namespace testsupport
