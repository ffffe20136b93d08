/*
 * Runs a pyftpdlib server as a python3 child in a process group of its own, the script given
 * inline and its settings as ten positional arguments. The script binds port 0 and prints the port
 * on its standard output, which the constructor reads through a pipe. The destructor kills the
 * whole group and removes the temporary folder. Ending sessions is tracked in one of two ways:
 * with session processes, by the children of the server's main thread; in one process, by a count
 * the script rewrites in the folder.
 */
#include "tests/support/PyFtpServer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport
{
namespace
{
// Binds port 0 itself and prints the port, so there is no race for a free port.
const char kScript[] = R"PY(
import sys, os, logging, threading
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer, MultiprocessFTPServer
root, host, user, password, refuse_rest, processes, max_per_ip, rate, state, log = sys.argv[1:11]
# Each command with its reply, and each transfer: its debug level would change what it does (its debug lines print a
# session whose upload failed through a closed file, and it then fails on each turn of its loop).
if log == '1':
    logging.basicConfig(filename=os.path.join(state, 'pyftpdlib.log'), level=logging.INFO,
                        format='%(asctime)s %(message)s')
    FTPHandler.log_cmds_list = list(FTPHandler.proto_cmds)
else:
    logging.basicConfig(level=logging.ERROR)
auth = DummyAuthorizer()
perm = 'elradfmwMT'
auth.add_user(user, password, root, perm=perm)
# The sessions open now, for the test to wait for their end: counted as each is made and as it closes (with its data
# connection and its file), in a file replaced whole each time.
sessions = [0]
def count(change):
    sessions[0] += change
    path = os.path.join(state, 'sessions')
    with open(path + '.new', 'w') as out:
        out.write(str(sessions[0]))
    os.replace(path + '.new', path)
class Handler(FTPHandler):
    def __init__(self, *args, **kwargs):
        self.counted = False
        FTPHandler.__init__(self, *args, **kwargs)
        if processes != '1' and not self._closed:
            self.counted = True
            count(1)
    def close(self):
        counted, self.counted = self.counted, False
        FTPHandler.close(self)
        if counted:
            count(-1)
if refuse_rest == '1':
    def ftp_REST(self, line):
        self.respond('500 Command "REST" not understood.')
    Handler.ftp_REST = ftp_REST
if int(rate) > 0:
    class Throttled(ThrottledDTPHandler):
        read_limit = int(rate)
        write_limit = int(rate)
    Handler.dtp_handler = Throttled
Handler.authorizer = auth
Handler.auth_failed_timeout = 0.1
class SessionProcesses(MultiprocessFTPServer):
    # The sessions share the server's exit flag, whose lock stays taken for good when a session is killed while it
    # holds it (it looks at the flag on every turn of its loop): every later session would then wait for it and
    # answer nothing. Each session keeps a flag of its own; the test ends the server by killing all of it.
    def _loop(self, handler):
        self._exit = threading.Event()
        MultiprocessFTPServer._loop(self, handler)
server = (SessionProcesses if processes == '1' else FTPServer)((host, 0), Handler)
server.max_cons_per_ip = int(max_per_ip)
count(0)
print(server.address[1], flush=True)
server.serve_forever()
)PY";
}  // namespace

// Delegates with default Options.
PyFtpServer::PyFtpServer(const std::filesystem::path& root) : PyFtpServer(root, Options()) {}

PyFtpServer::PyFtpServer(const std::filesystem::path& root, const Options& options) : _root(root), _options(options)
{
    // The root is made before the script hands it to the user as home.
    std::filesystem::create_directories(root);
    std::string folder = (std::filesystem::temp_directory_path() / "korvo-pyftpdlib-XXXXXX").string();
    // mkdtemp fills in the X's in place; on failure no server runs and the port stays 0.
    if (!mkdtemp(folder.data()))
        return;
    _folder = folder;
    int out[2];
    // _folder is already set, so the destructor still removes the folder after this early return.
    if (pipe(out) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its standard output into the pipe and does not keep the read end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // A group of its own, so that the teardown ends the sessions too: a session left running would hold the test's
    // output open, and the test run would wait for it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes a new group whose id is the child's pid, which is why the destructor can
    // signal -_pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string rootText = root.string();
    // The order must match the script's unpacking of sys.argv[1:11]: root, host, user, password,
    // refuse_rest, processes, max_per_ip, rate, state, log.
    std::vector<std::string> args = {"/usr/bin/python3",
                                     "-c",
                                     kScript,
                                     rootText,
                                     _options.host,
                                     _options.user,
                                     _options.password,
                                     _options.refuseRest ? "1" : "0",
                                     _options.sessionProcesses ? "1" : "0",
                                     std::to_string(_options.maxPerIp),
                                     std::to_string(_options.rate),
                                     _folder.string(),
                                     _options.logProtocol ? "1" : "0"};
    // The pointers point into args, which must outlive the posix_spawn call.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&_pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // With the parent's write end closed, a script that exits before printing makes read return 0,
    // and the loop ends at once rather than waiting out the poll.
    close(out[1]);
    if (rc != 0) {
        // So that the destructor signals no group.
        _pid = -1;
        close(out[0]);
        return;
    }
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // Reads until a newline arrives; each wait is up to 15 seconds, and a time-out, an error or
    // the end of the pipe stops it with what came so far.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
        char buf[64];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    // atoi stops at the newline, e.g. "40123\n" gives 40123; empty or unreadable text gives 0, and
    // the port stays 0.
    int port = std::atoi(line.c_str());
    if (port > 0 && port < 65536)
        _port = static_cast<uint16_t>(port);
}

PyFtpServer::~PyFtpServer()
{
    if (_pid > 0) {
        // The whole group at once: a server asked to stop joins its sessions first, each for up to 5 seconds.
        kill(-_pid, SIGKILL);
        int status = 0;
        // Reaps the group's leader, retrying when a signal interrupts the wait.
        while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!_folder.empty()) {
        std::error_code error;
        // The error_code form keeps the teardown from throwing.
        std::filesystem::remove_all(_folder, error);
    }
}

std::string PyFtpServer::Address() const
{
    return _options.user + ":" + _options.password + "@" + _options.host + ":" + std::to_string(_port);
}

bool PyFtpServer::WaitNoSessions(std::chrono::milliseconds bound) const
{
    // A server of session processes holds a session as long as its process runs; one of one process counts them.
    const std::filesystem::path count =
        _options.sessionProcesses
            ? std::filesystem::path("/proc/" + std::to_string(_pid) + "/task/" + std::to_string(_pid) + "/children")
            : _folder / "sessions";
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::ifstream in(count);
        std::string text;
        in >> text;
        // A count file still missing or half read gives text that is not "0", so the wait goes on.
        if (_options.sessionProcesses ? text.empty() : text == "0")
            return true;
        // Without a process there is nothing to wait for; otherwise it polls every 5 ms until the
        // deadline.
        if (_pid <= 0 || std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string PyFtpServer::Log() const
{
    // Holds anything only with logProtocol, which is when the script logs into this file.
    std::ifstream in(_folder / "pyftpdlib.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int PyFtpServer::KillSessions()
{
    // Returns how many session processes the signal reached; 0 when no server runs.
    if (_pid <= 0)
        return 0;
    // The server forks each session from its main thread.
    std::ifstream list("/proc/" + std::to_string(_pid) + "/task/" + std::to_string(_pid) + "/children");
    int killed = 0;
    pid_t child = 0;
    // Only direct children of the main thread are listed; a pid that has already gone fails kill
    // and is not counted.
    while (list >> child)
        if (child > 0 && kill(child, SIGKILL) == 0)
            ++killed;
    return killed;
}

}  // namespace testsupport
