#include "tests/support/VsftpdServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport
{
namespace
{
const char kProgram[] = "/usr/sbin/vsftpd";
// The system account vsftpd's package makes for anonymous sessions.
const char kAnonymousUser[] = "ftp";
constexpr int kPortAttempts = 5;
constexpr auto kStartWait = std::chrono::seconds(10);

// A loopback port free now; another process may take it before the server binds it, which the caller retries.
uint16_t FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// True once the server on the port greets a connection.
bool Greets(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool greeted = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        pollfd p{fd, POLLIN, 0};
        char reply[4] = {};
        greeted = poll(&p, 1, 2000) > 0 && recv(fd, reply, 3, MSG_WAITALL) == 3 && std::string(reply, 3) == "220";
    }
    close(fd);
    return greeted;
}

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}
}  // namespace

VsftpdServer::VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable)
    : VsftpdServer(root, writable, VsftpdOptions())
{
}

VsftpdServer::VsftpdServer(const std::filesystem::path& root, const std::filesystem::path& writable,
                           const VsftpdOptions& options)
    : _options(options)
{
    if (access(kProgram, X_OK) != 0) {
        _failure = std::string(kProgram) + " is not installed (tools/setup installs it)";
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "korvo-vsftpd-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        _failure = "cannot make a folder for the configuration";
        return;
    }
    _folder = pattern;
    std::error_code error;
    // The unprivileged part of the server is shut in this empty folder.
    std::filesystem::create_directory(_folder / "empty", error);
    std::filesystem::create_directories(writable, error);
    if (geteuid() == 0) {
        const passwd* user = getpwnam(kAnonymousUser);
        if (!user) {
            _failure = std::string("no account \"") + kAnonymousUser + "\" for the anonymous sessions";
            return;
        }
        if (chown(writable.c_str(), user->pw_uid, user->pw_gid) != 0) {
            _failure = "cannot hand " + writable.string() + " to the server's user";
            return;
        }
    }
    for (int attempt = 0; attempt < kPortAttempts && !IsRunning(); ++attempt) {
        const uint16_t port = FreePort();
        if (port != 0 && Start(root, port))
            _port = port;
    }
    if (IsRunning())
        _failure.clear();
}

VsftpdServer::~VsftpdServer()
{
    Stop();
    if (!_folder.empty()) {
        std::error_code error;
        std::filesystem::remove_all(_folder, error);
    }
}

std::string VsftpdServer::Log() const
{
    return _folder.empty() ? std::string() : ReadText(_folder / "vsftpd.log");
}

std::string VsftpdServer::Address() const
{
    return "anonymous:korvo@127.0.0.1:" + std::to_string(_port);
}

bool VsftpdServer::Start(const std::filesystem::path& root, uint16_t port)
{
    const std::filesystem::path config = _folder / "vsftpd.conf";
    const std::filesystem::path output = _folder / "vsftpd.out";
    {
        std::ofstream out(config);
        out << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << port << "\n"
            << "background=NO\n"
            << "anonymous_enable=YES\nlocal_enable=NO\nanon_root=" << root.string() << "\n"
            << "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
            << "anon_umask=022\n"
            << "secure_chroot_dir=" << (_folder / "empty").string() << "\n"
            << "pasv_enable=YES\npasv_address=127.0.0.1\nconnect_from_port_20=NO\n"
            << "syslog_enable=NO\ndirmessage_enable=NO\n"
            // The sandboxes need kernel features a container may lack; the server only serves loopback here.
            << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n";
        if (_options.logProtocol)
            out << "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file="
                << (_folder / "vsftpd.log").string() << "\n";
        else
            out << "xferlog_enable=NO\n";
        if (_options.maxPerIp > 0)
            out << "max_per_ip=" << _options.maxPerIp << "\n";
        if (_options.maxRate > 0)
            out << "anon_max_rate=" << _options.maxRate << "\n";
        out << "async_abor_enable=" << (_options.asyncAbor ? "YES" : "NO") << "\n";
        // Without root the server cannot change user or shut itself in: it runs as whoever started it.
        if (geteuid() == 0)
            out << "ftp_username=" << kAnonymousUser << "\n";
        else
            out << "run_as_launching_user=YES\n";
        if (!out) {
            _failure = "cannot write " + config.string();
            return false;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A group of its own, so that the teardown ends the sessions too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string program = kProgram;
    std::string configText = config.string();
    std::vector<char*> argv = {program.data(), configText.data(), nullptr};
    const int rc = posix_spawn(&_pid, kProgram, &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        _pid = -1;
        _failure = "cannot start " + program;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            // Most often the port was taken meanwhile.
            _pid = -1;
            _failure = "vsftpd ended at start: " + ReadText(output);
            return false;
        }
        // With a limit per address, the probe's own session must be gone first, or it takes the test's place.
        if (Greets(port))
            return _options.maxPerIp == 0 || NoSessionBy(deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    _failure = "vsftpd did not answer on port " + std::to_string(port);
    Stop();
    return false;
}

bool VsftpdServer::NoSessionBy(std::chrono::steady_clock::time_point deadline)
{
    // The listener forks a process per session and counts it per address until it has reaped it.
    const std::filesystem::path children =
        "/proc/" + std::to_string(_pid) + "/task/" + std::to_string(_pid) + "/children";
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadText(children).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _failure = "the start's probe session of vsftpd did not end";
    Stop();
    return false;
}

void VsftpdServer::Stop()
{
    if (_pid <= 0)
        return;
    kill(-_pid, SIGKILL);
    int status = 0;
    while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
    }
    _pid = -1;
    _port = 0;
}

}  // namespace testsupport
