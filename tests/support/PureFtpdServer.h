#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/FtpdServer.h"

namespace testsupport
{

// How a test sets up the server beyond its defaults, each as a field sees it.
struct PureFtpdOptions {
    int maxClientsPerIp = 0;  // sessions one client address may hold at once (-C); 0: no limit
    uint64_t bandwidth = 0;   // bytes per second of each session's uploads and downloads, in whole KiB (-T); 0: none
    // Every upload goes to a temporary ".pureftpd-upload.*" beside its name and takes the name at its end, in one
    // rename that replaces the file there (-0, --notruncate): the name is never seen part written. The end may be an
    // abort or a failure too: what came then replaces the old file all the same.
    bool noTruncate = false;
    bool logTransfers = false;  // each transfer into Log(): the server logs its commands to syslog only
};

// Pure-FTPd 1.0.50 as Debian 12 ships it, unpacked by tools/setup into a folder of its own (its package conflicts
// with vsftpd's), on a free port of 127.0.0.1 with a user database of its own in a temporary folder that it makes and
// removes: the user and password of Address() (a virtual user, no anonymous log-in), each session shut in the root
// (chroot, so it takes root, as the tests have on CI) and writing only in the folder handed to the sessions' account
// (see HandToSessions). No system service, account or file outside the two folders is touched; nothing goes to
// syslog. Started by the constructor, stopped (the sessions too) by the destructor.
class PureFtpdServer : public FtpdServer
{
public:
    // The root is what a session sees as "/"; the writable folder, inside it, gets the uploads.
    PureFtpdServer(const std::filesystem::path& root, const std::filesystem::path& writable,
                   const PureFtpdOptions& options = {});

    // Where tools/setup unpacks the server, and its user database's tool.
    static constexpr char kProgram[] = "/usr/local/lib/korvo-ftpd/pure-ftpd/usr/sbin/pure-ftpd";
    static constexpr char kPasswordTool[] = "/usr/local/lib/korvo-ftpd/pure-ftpd/usr/bin/pure-pw";

    // "korvo:mirel@127.0.0.1:port", as a server list takes it.
    std::string Address() const;
    // The transfers (with logTransfers) and what the server said on its output, for a failure's diagnosis.
    std::string Log() const;

private:
    // The user database that gives the sessions' account the log-in of Address(), shut in the root.
    bool WriteUsers(const std::filesystem::path& root, const FtpdAccount& account);
    std::vector<std::string> Command(uint16_t port) const;

    PureFtpdOptions _options;
};

}  // namespace testsupport
