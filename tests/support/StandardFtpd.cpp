/*
 * Starts one of four test FTP servers by kind, mapping the shared options onto that server's own
 * settings with its session or transfer log on. Each server lives in its own unique_ptr; vsftpd,
 * ProFTPD and Pure-FTPd are also reached through _ftpd, pyftpdlib only through _pyftpdlib, so
 * Port, Failure and WaitNoSessions branch on whether _ftpd is null. _log is bound in the
 * constructor to whichever server was made.
 */
#include "tests/support/StandardFtpd.h"

#include <unistd.h>

#include "tests/support/ProftpdServer.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/VsftpdServer.h"

namespace testsupport
{
namespace
{
const char kVsftpdProgram[] = "/usr/sbin/vsftpd";
}  // namespace

StandardFtpd::StandardFtpd(FtpdKind kind, const std::filesystem::path& root, const std::filesystem::path& writable,
                           const StandardFtpdOptions& options)
    : _kind(kind)
{
    switch (kind) {
        case FtpdKind::kVsftpd: {
            VsftpdOptions vsftpd;
            vsftpd.maxPerIp = options.sessionsPerClient;
            vsftpd.maxRate = options.rate;
            // asyncAbor reaches vsftpd only; the other servers never see it.
            vsftpd.asyncAbor = options.asyncAbor;
            vsftpd.logProtocol = true;
            _vsftpd = std::make_unique<VsftpdServer>(root, writable, vsftpd);
            _ftpd = _vsftpd.get();
            // Captures this and reads _vsftpd each time it is called.
            _log = [this] { return _vsftpd->Log(); };
            break;
        }
        case FtpdKind::kProftpd: {
            ProftpdOptions proftpd;
            proftpd.maxClientsPerHost = options.sessionsPerClient;
            proftpd.transferRate = options.rate;
            proftpd.logProtocol = true;
            _proftpd = std::make_unique<ProftpdServer>(root, writable, proftpd);
            _ftpd = _proftpd.get();
            _log = [this] { return _proftpd->Log(); };
            break;
        }
        case FtpdKind::kPureFtpd: {
            PureFtpdOptions pureFtpd;
            pureFtpd.maxClientsPerIp = options.sessionsPerClient;
            pureFtpd.bandwidth = options.rate;
            pureFtpd.logTransfers = true;
            _pureFtpd = std::make_unique<PureFtpdServer>(root, writable, pureFtpd);
            _ftpd = _pureFtpd.get();
            _log = [this] { return _pureFtpd->Log(); };
            break;
        }
        case FtpdKind::kPyftpdlib: {
            std::error_code error;
            // PyFtpServer takes no writable folder, so it is made here; a failure to create it is
            // ignored through error.
            std::filesystem::create_directories(writable, error);
            PyFtpServer::Options pyftpdlib;
            // Set so that the user and password Login returns are the ones this server accepts.
            pyftpdlib.user = kFtpdUser;
            pyftpdlib.password = kFtpdPassword;
            pyftpdlib.maxPerIp = options.sessionsPerClient;
            pyftpdlib.rate = options.rate;
            pyftpdlib.logProtocol = true;
            _pyftpdlib = std::make_unique<PyFtpServer>(root, pyftpdlib);
            _log = [this] { return _pyftpdlib->Log(); };
            break;
        }
    }
}

StandardFtpd::~StandardFtpd() = default;

const char* StandardFtpd::Name(FtpdKind kind)
{
    switch (kind) {
        case FtpdKind::kVsftpd:
            return "Vsftpd";
        case FtpdKind::kProftpd:
            return "Proftpd";
        case FtpdKind::kPureFtpd:
            return "PureFtpd";
        case FtpdKind::kPyftpdlib:
            return "Pyftpdlib";
    }
    // Returned for a value outside the enum.
    return "";
}

bool StandardFtpd::IsRunning() const
{
    // A server that failed to start keeps port 0.
    return Port() != 0;
}

std::string StandardFtpd::Failure() const
{
    if (_ftpd)
        return _ftpd->Failure();
    // Empty when pyftpdlib runs.
    return _pyftpdlib->IsRunning() ? std::string() : "pyftpdlib did not start (tools/setup installs python3-pyftpdlib)";
}

bool StandardFtpd::Unavailable() const
{
    switch (_kind) {
        case FtpdKind::kVsftpd:
            return access(kVsftpdProgram, X_OK) != 0;
        case FtpdKind::kProftpd:
            // ProFTPD and Pure-FTPd also need an effective user id of 0; pyftpdlib is never
            // reported unavailable, so its failure to start fails the test.
            return access(ProftpdServer::kProgram, X_OK) != 0 || geteuid() != 0;
        case FtpdKind::kPureFtpd:
            return access(PureFtpdServer::kProgram, X_OK) != 0 || access(PureFtpdServer::kPasswordTool, X_OK) != 0 ||
                   geteuid() != 0;
        case FtpdKind::kPyftpdlib:
            return false;
    }
    // Reached only for a value outside the enum.
    return true;
}

uint16_t StandardFtpd::Port() const
{
    return _ftpd ? _ftpd->Port() : _pyftpdlib->Port();
}

std::string StandardFtpd::Login() const
{
    // vsftpd takes anonymous sessions, any password; the others the user of their own password files.
    return _vsftpd ? std::string("anonymous:korvo") : std::string(kFtpdUser) + ":" + kFtpdPassword;
}

std::string StandardFtpd::Log() const
{
    return _log();
}

bool StandardFtpd::WaitNoSessions(std::chrono::milliseconds bound) const
{
    // As in Port, the call goes to the pyftpdlib server when _ftpd is null.
    return _ftpd ? _ftpd->WaitNoSessions(bound) : _pyftpdlib->WaitNoSessions(bound);
}

}  // namespace testsupport
