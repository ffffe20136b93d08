#include "tests/support/ProftpdServer.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace testsupport
{
namespace
{
std::string GroupName(gid_t gid)
{
    const group* found = getgrgid(gid);
    return found ? found->gr_name : std::to_string(gid);
}
}  // namespace

ProftpdServer::ProftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable,
                             const ProftpdOptions& options)
    : FtpdServer("proftpd"), _options(options)
{
    FtpdAccount account;
    if (!CanStart({kProgram}, true) || !HandToSessions(writable, account, _failure) || !WriteAccounts(root, account))
        return;
    Start([&](uint16_t port, std::string& failure) { return Command(root, account, port, failure); },
          _options.maxClientsPerHost > 0);
}

std::string ProftpdServer::Address() const
{
    return std::string(kFtpdUser) + ":" + kFtpdPassword + "@127.0.0.1:" + std::to_string(Port());
}

bool ProftpdServer::WriteAccounts(const std::filesystem::path& root, const FtpdAccount& account)
{
    // The server refuses a password file others may read.
    const mode_t before = umask(077);
    std::ofstream users(Folder() / "ftpd.passwd");
    users << kFtpdUser << ":" << kFtpdPasswordHash << ":" << account.uid << ":" << account.gid << "::" << root.string()
          << ":/bin/false\n";
    std::ofstream groups(Folder() / "ftpd.group");
    groups << GroupName(account.gid) << ":x:" << account.gid << ":" << kFtpdUser << "\n";
    umask(before);
    if (!users.flush() || !groups.flush()) {
        _failure = "cannot write the password files in " + Folder().string();
        return false;
    }
    return true;
}

std::vector<std::string> ProftpdServer::Command(const std::filesystem::path& root, const FtpdAccount& account,
                                                uint16_t port, std::string& failure) const
{
    const std::filesystem::path config = Folder() / "proftpd.conf";
    std::ofstream out(config);
    // The settings of Debian's shipped proftpd.conf that a session meets.
    out << "ServerType standalone\nServerName \"Debian\"\nDeferWelcome off\nShowSymlinks on\n"
        << "TimeoutNoTransfer 600\nTimeoutStalled 600\nTimeoutIdle 1200\nListOptions \"-l\"\nDenyFilter \\*.*/\n"
        << "MaxInstances 30\nUmask 022 022\nAllowOverwrite on\nControlsEngine off\n";
    // Ours: loopback only, every file of the server in its folder, the listener as the sessions' account, the log-in
    // from its own password file, each session shut in the root. The root is named, not "~": the server would
    // resolve "~" as the session's user, whom the test's private folders above the root do not let through.
    out << "Port " << port << "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
        << "PidFile " << (Folder() / "proftpd.pid").string() << "\n"
        << "ScoreboardFile " << (Folder() / "proftpd.scoreboard").string() << "\n"
        << "WtmpLog off\nUseReverseDNS off\n"
        // The log-in's delay against timing guesses would only slow the tests; its table would be in /run.
        << "DelayEngine off\n"
        << "User " << account.name << "\nGroup " << GroupName(account.gid) << "\n"
        << "AuthOrder mod_auth_file.c\nAuthUserFile " << (Folder() / "ftpd.passwd").string() << "\n"
        << "AuthGroupFile " << (Folder() / "ftpd.group").string() << "\nRequireValidShell off\n"
        << "DefaultRoot " << root.string() << "\n";
    if (_options.maxClientsPerHost > 0)
        out << "MaxClientsPerHost " << _options.maxClientsPerHost << "\n";
    // In KiB per second, fractions allowed.
    if (_options.transferRate > 0)
        out << "TransferRate STOR,STOU,APPE,RETR "
            << std::to_string(static_cast<double>(_options.transferRate) / 1024.0) << "\n";
    if (_options.hiddenStores)
        out << "HiddenStores on\n";
    if (_options.logProtocol)
        out << "LogFormat korvo \"%{iso8601} %a %r -> %s %S\"\nExtendedLog " << (Folder() / "proftpd.log").string()
            << " ALL korvo\nTransferLog " << (Folder() / "proftpd.log").string() << "\n";
    else
        out << "TransferLog none\n";
    if (!out.flush()) {
        failure = "cannot write " + config.string();
        return {};
    }
    // -n: in the foreground, so that the listener stays the child that the destructor ends.
    return {kProgram, "-n", "-c", config.string()};
}

}  // namespace testsupport
