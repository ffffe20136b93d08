/*
 * Starts an FTP server program in a process group of its own, on a free loopback port, with its
 * output in a file inside a temporary folder, and waits until the server greets with 220. Start
 * asks the caller's Command for the argument list to use on each port it tries, and StartOn spawns
 * that command and probes it. The pid StartOn keeps is what Freeze, Thaw and Stop signal; they
 * reach the sessions, which leave the listener's group, through the children lists in /proc.
 * CanStart, HandToSessions and RunTool prepare a run and leave a reason in the failure text when
 * they cannot.
 */
#include "tests/support/FtpdServer.h"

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
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// The spawned programs get this process's environment.
extern char** environ;

namespace testsupport
{
namespace
{
// The system account vsftpd's package makes for anonymous sessions.
const char kSessionAccount[] = "ftp";
// Start tries this many ports, since a port found free may be taken before the server binds it.
constexpr int kPortAttempts = 5;
// Bounds both the wait for the greeting and the wait for the probe's session to end.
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
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads; a result
    // of 0 means no port was found.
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
        // The poll bounds the wait at 2 s, and MSG_WAITALL waits for all three code bytes, which
        // must read 220.
        greeted = poll(&p, 1, 2000) > 0 && recv(fd, reply, 3, MSG_WAITALL) == 3 && std::string(reply, 3) == "220";
    }
    close(fd);
    return greeted;
}

// Spawns the command with its output into the file, in a group of its own when ownGroup; -1 when it cannot start.
pid_t Spawn(const std::vector<std::string>& command, const std::filesystem::path& output, bool ownGroup)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null, and standard error goes to the same output file, which is
    // created with mode 0600 and emptied.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        // A group id of 0 makes the child lead a group numbered by its own pid, which is the group
        // Stop's kill(-pid) reaches.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // The words are copied because argv needs writable char pointers. posix_spawn takes argv[0] as
    // a path and does not search PATH.
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return rc == 0 ? pid : -1;
}

// Every process below pid. vsftpd's sessions lead sessions of their own, out of the listener's group.
std::vector<pid_t> Descendants(pid_t pid)
{
    std::vector<pid_t> found;
    std::vector<pid_t> todo = {pid};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        std::error_code error;
        // Each thread of a process lists its own children. The error code turns a process that
        // ended meanwhile into an empty list rather than an exception.
        for (const auto& task :
             std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
            std::ifstream children(task.path() / "children");
            pid_t child = 0;
            while (children >> child) {
                found.push_back(child);
                todo.push_back(child);
            }
        }
    }
    return found;
}

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    // Trailing newlines are dropped, so an empty children file reads as empty and a program's
    // output fits into a one-line failure.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

int WaitFor(pid_t pid)
{
    int status = 0;
    // Retries waitpid when a signal interrupts it, and returns the exit status.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}
}  // namespace

FtpdServer::FtpdServer(const std::string& name) : _name(name)
{
    std::string pattern = (std::filesystem::temp_directory_path() / ("korvo-" + name + "-XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place. Without the folder, CanStart returns false and
    // FolderText gives empty text.
    if (mkdtemp(pattern.data()))
        _folder = pattern;
    else
        _failure = "cannot make a folder for the configuration";
}

FtpdServer::~FtpdServer()
{
    Stop();
    if (!_folder.empty()) {
        std::error_code error;
        std::filesystem::remove_all(_folder, error);
    }
}

bool FtpdServer::CanStart(std::initializer_list<const char*> programs, bool needsRoot)
{
    for (const char* program : programs)
        if (access(program, X_OK) != 0) {
            _failure = std::string(program) + " is not there (tools/setup installs it)";
            return false;
        }
    if (needsRoot && geteuid() != 0) {
        _failure = _name + " shuts each session in its root folder, which takes root";
        return false;
    }
    // Returns false when no folder was made, with _failure already set by the constructor.
    return !_folder.empty();
}

std::string FtpdServer::FolderText(const std::string& file) const
{
    return _folder.empty() ? std::string() : ReadText(_folder / file);
}

void FtpdServer::Start(const Command& command, bool probeMustEnd)
{
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
        const uint16_t port = FreePort();
        // An attempt that finds no port still counts toward the five.
        if (port == 0)
            continue;
        const std::vector<std::string> words = command(port, _failure);
        // An empty argument list ends Start at once, with whatever reason the command wrote into
        // _failure.
        if (words.empty())
            return;
        if (StartOn(port, words, probeMustEnd)) {
            // If all five attempts fail, _port stays 0 and _failure holds the last attempt's
            // reason.
            _port = port;
            _failure.clear();
            return;
        }
    }
}

bool FtpdServer::StartOn(uint16_t port, const std::vector<std::string>& command, bool probeMustEnd)
{
    const std::filesystem::path output = _folder / (_name + ".out");
    _pid = Spawn(command, output, true);
    if (_pid < 0) {
        _failure = "cannot start " + command.front();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG, waitpid returns the pid only when the server has already ended.
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            // Most often the port was taken meanwhile.
            _pid = -1;
            _failure = _name + " ended at start: " + ReadText(output);
            return false;
        }
        if (Greets(port)) {
            // The greeting probe itself opened a session. With probeMustEnd, success also waits,
            // within the same deadline, until the listener has no child left.
            if (!probeMustEnd || NoSessionBy(deadline))
                return true;
            _failure = "the start's probe session of " + _name + " did not end";
            Stop();
            return false;
        }
        // The greeting is tried again every 20 ms until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    _failure = _name + " did not answer on port " + std::to_string(port);
    Stop();
    return false;
}

bool FtpdServer::NoSessionBy(std::chrono::steady_clock::time_point deadline) const
{
    // The listener forks a process per session and counts it per address until it has reaped it.
    const std::filesystem::path children =
        "/proc/" + std::to_string(_pid) + "/task/" + std::to_string(_pid) + "/children";
    // Only the children of the listener's main thread are read, every 5 ms.
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadText(children).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void FtpdServer::Freeze()
{
    if (_pid <= 0)
        return;
    // The listener first, so that no session starts while the others are found.
    kill(_pid, SIGSTOP);
    for (const pid_t session : Descendants(_pid))
        kill(session, SIGSTOP);
}

void FtpdServer::Thaw()
{
    if (_pid <= 0)
        return;
    // The sessions resume before the listener, in the reverse of Freeze's order.
    for (const pid_t session : Descendants(_pid))
        kill(session, SIGCONT);
    kill(_pid, SIGCONT);
}

void FtpdServer::Stop()
{
    if (_pid <= 0)
        return;
    // Held first, so that no session starts while the others are found.
    kill(_pid, SIGSTOP);
    // Each session is killed by its pid, because it has left the group. The group kill then takes
    // the listener and anything still in its group, and the listener is reaped.
    for (const pid_t session : Descendants(_pid))
        kill(session, SIGKILL);
    kill(-_pid, SIGKILL);
    WaitFor(_pid);
    // Clearing the pid makes a second Stop, such as the destructor's, do nothing.
    _pid = -1;
    _port = 0;
}

bool HandToSessions(const std::filesystem::path& writable, FtpdAccount& account, std::string& failure)
{
    std::error_code error;
    std::filesystem::create_directories(writable, error);
    // Without root, the sessions use this user, named from its passwd entry or by its uid number,
    // and the folder keeps its owner.
    if (geteuid() != 0) {
        const passwd* own = getpwuid(geteuid());
        account = {own ? own->pw_name : std::to_string(geteuid()), geteuid(), getegid()};
        return true;
    }
    const passwd* user = getpwnam(kSessionAccount);
    if (!user) {
        failure = std::string("no account \"") + kSessionAccount + "\" for the sessions (vsftpd's package makes it)";
        return false;
    }
    account = {kSessionAccount, user->pw_uid, user->pw_gid};
    // As root, the folder is handed to the session account, so that processes running as that
    // account can write there.
    if (chown(writable.c_str(), user->pw_uid, user->pw_gid) != 0) {
        failure = "cannot hand " + writable.string() + " to the server's user";
        return false;
    }
    return true;
}

bool FtpdServer::RunTool(const std::vector<std::string>& command)
{
    const std::filesystem::path output =
        _folder / (std::filesystem::path(command.front()).filename().string() + ".out");
    // It is spawned in this process's group and waited for to its end here.
    const pid_t pid = Spawn(command, output, false);
    const int status = pid > 0 ? WaitFor(pid) : -1;
    // Only a normal exit with status 0 succeeds. A failed spawn, a signal or any other status
    // leaves the output's text as the reason.
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    _failure = command.front() + " failed: " + ReadText(output);
    return false;
}

}  // namespace testsupport
