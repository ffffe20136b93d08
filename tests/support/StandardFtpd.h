#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace testsupport
{

class FtpdServer;
class VsftpdServer;
class ProftpdServer;
class PureFtpdServer;
class PyFtpServer;

// The standard FTP servers a station meets in the field.
enum class FtpdKind { kVsftpd, kProftpd, kPureFtpd, kPyftpdlib };

// What a test sets beyond the server as it ships; each server takes it in its own setting.
struct StandardFtpdOptions {
    int sessionsPerClient = 0;  // sessions one client address may hold at once; 0: as it ships, no limit
    uint64_t rate = 0;          // bytes per second of each transfer (Pure-FTPd: whole KiB, rounded up); 0: none
    bool asyncAbor = false;     // vsftpd alone: reads ABOR during a transfer (async_abor_enable)
};

// One of the standard FTP servers, as the tests' own classes run it (each on a free port of 127.0.0.1, its log of the
// sessions on), behind one face: the log-in a station is given, the server's own log, and the end of its sessions.
// The root is what a session sees as "/"; the writable folder, inside it, gets the uploads.
class StandardFtpd
{
public:
    StandardFtpd(FtpdKind kind, const std::filesystem::path& root, const std::filesystem::path& writable,
                 const StandardFtpdOptions& options = {});
    ~StandardFtpd();
    StandardFtpd(const StandardFtpd&) = delete;
    StandardFtpd& operator=(const StandardFtpd&) = delete;

    static const char* Name(FtpdKind kind);

    bool IsRunning() const;
    // Why the server is not running, in words.
    std::string Failure() const;
    // Whether this machine cannot run the server at all: its program is not unpacked, or it needs root to shut its
    // sessions in their root and the test has none. A test skips then; any other failure to start is a failure.
    bool Unavailable() const;
    uint16_t Port() const;
    // "user:password", the log-in a station's server list gives before "@host:port".
    std::string Login() const;
    // The server's own log of the sessions, for a failure's diagnosis.
    std::string Log() const;
    // Waits until the server holds no session: each has ended, with whatever its client left it to do. False once
    // the bound passed.
    bool WaitNoSessions(std::chrono::milliseconds bound) const;

private:
    FtpdKind _kind;
    std::unique_ptr<VsftpdServer> _vsftpd;
    std::unique_ptr<ProftpdServer> _proftpd;
    std::unique_ptr<PureFtpdServer> _pureFtpd;
    std::unique_ptr<PyFtpServer> _pyftpdlib;
    FtpdServer* _ftpd = nullptr;  // whichever of the first three runs
    std::function<std::string()> _log;
};

}  // namespace testsupport
