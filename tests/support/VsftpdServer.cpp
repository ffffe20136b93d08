#include "tests/support/VsftpdServer.h"

#include <unistd.h>

#include <fstream>

namespace testsupport
{
namespace
{
const char kProgram[] = "/usr/sbin/vsftpd";
}  // namespace

VsftpdServer::VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable)
    : VsftpdServer(root, writable, VsftpdOptions())
{
}

VsftpdServer::VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable,
                           const VsftpdOptions& options)
    : FtpdServer("vsftpd"), _options(options)
{
    FtpdAccount account;
    if (!CanStart({kProgram}, false) || !HandToSessions(writable, account, _failure))
        return;
    std::error_code error;
    // The unprivileged part of the server is shut in this empty folder.
    std::filesystem::create_directory(Folder() / "empty", error);
    // With a limit per address, the probe's own session must be gone first, or it takes the test's place.
    Start([&](uint16_t port, std::string& failure) { return Command(root, account, port, failure); },
          _options.maxPerIp > 0);
}

std::string VsftpdServer::Address() const
{
    return "anonymous:korvo@127.0.0.1:" + std::to_string(Port());
}

std::vector<std::string> VsftpdServer::Command(const std::filesystem::path& root, const FtpdAccount& account,
                                               uint16_t port, std::string& failure) const
{
    const std::filesystem::path config = Folder() / "vsftpd.conf";
    std::ofstream out(config);
    out << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port << "\n"
        << "background=NO\n"
        << "anonymous_enable=YES\nlocal_enable=NO\nanon_root=" << root.string() << "\n"
        << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
        << "anon_umask=022\n"
        << "secure_chroot_dir=" << (Folder() / "empty").string() << "\n"
        << "pasv_enable=YES\npasv_address=127.0.0.1\nconnect_from_port_20=NO\n"
        << "syslog_enable=NO\ndirmessage_enable=NO\n"
        // The sandboxes need kernel features a container may lack; the server only serves loopback here.
        << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n";
    if (_options.logProtocol)
        out << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file="
            << (Folder() / "vsftpd.log").string() << "\n";
    else
        out << "xferlog_enable=NO\n";
    if (_options.maxPerIp > 0)
        out << "max_per_ip=" << _options.maxPerIp << "\n";
    if (_options.maxRate > 0)
        out << "anon_max_rate=" << _options.maxRate << "\n";
    out << "async_abor_enable=" << (_options.asyncAbor ? "YES" : "NO") << "\n";
    // Without root the server cannot change user or shut itself in: it runs as whoever started it.
    if (geteuid() == 0)
        out << "ftp_username=" << account.name << "\n";
    else
        out << "run_as_launching_user=YES\n";
    if (!out) {
        failure = "cannot write " + config.string();
        return {};
    }
    return {kProgram, config.string()};
}

}  // namespace testsupport
