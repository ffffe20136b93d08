#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FtpdServer.h"

namespace testsupport
{

// How a test sets up the server beyond Debian's shipped settings, each as a field sees it.
struct ProftpdOptions {
    int maxClientsPerHost = 0;  // sessions one client address may hold at once (MaxClientsPerHost); 0: no limit
    uint64_t transferRate = 0;  // bytes per second of each upload and download (TransferRate); 0: no limit
    // An upload is written as ".in.NAME." and takes its name at its 226; an aborted one is removed, the old file
    // stays, and a second upload to the name meanwhile is refused (HiddenStores on).
    bool hiddenStores = false;
    bool logProtocol = false;  // every command with its last reply, and each transfer, into Log()
};

// ProFTPD 1.3.8 as Debian 12 ships it, unpacked by tools/setup into a folder of its own (its package conflicts with
// vsftpd's), on a free port of 127.0.0.1 with a configuration of its own in a temporary folder that it makes and
// removes: Debian's shipped settings (overwrite allowed, umask 022, its time-outs and limits), the user and password
// of Address() from a password file of its own, each session shut in the root (chroot, so it takes root, as the tests
// have on CI) and writing only in the folder handed to the sessions' account (see HandToSessions). No system service,
// account or file outside the two folders is touched. Started by the constructor, stopped (the sessions too) by the
// destructor.
class ProftpdServer : public FtpdServer
{
public:
    // The root is what a session sees as "/"; the writable folder, inside it, gets the uploads.
    ProftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable,
                  const ProftpdOptions& options = {});

    // Where tools/setup unpacks the server.
    static constexpr char kProgram[] = "/usr/local/lib/korvo-ftpd/proftpd/usr/sbin/proftpd";

    // "korvo:mirel@127.0.0.1:port", as a server list takes it.
    std::string Address() const;
    // The server's own log of the sessions (with logProtocol), for a failure's diagnosis.
    std::string Log() const { return FolderText("proftpd.log"); }

private:
    // The password and group files that give the sessions' account the log-in of Address(), its home the root.
    bool WriteAccounts(const std::filesystem::path& root, const FtpdAccount& account);
    // Writes the configuration for the port; the command line that runs it, or empty with the reason in failure.
    std::vector<std::string> Command(const std::filesystem::path& root, const FtpdAccount& account, uint16_t port,
                                     std::string& failure) const;

    ProftpdOptions _options;
};

}  // namespace testsupport
