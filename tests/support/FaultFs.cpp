/*
 * Runs a separate FUSE program, whose path is fixed at build time, that mounts a backing folder
 * onto a mount folder inside a fresh temporary folder. Tests steer it by writing one-line commands
 * to a control file at the mount's root and read name/value counters back from the same file.
 * Start must succeed before Command or Counter do anything, since both refuse while unmounted.
 * Freeze stops or resumes the program with signals. Stop, also run by the destructor, resumes it,
 * releases held calls, detaches the mount, ends the process and deletes the folder.
 */
#include "tests/support/FaultFs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/WaitUntil.h"

extern char** environ;

namespace testsupport
{

namespace
{

#ifdef KORVO_FAULTFS
constexpr const char* kProgram = KORVO_FAULTFS;
#else
// Left empty when the program was not built, which Start reports instead of spawning.
constexpr const char* kProgram = "";
#endif
// Relative to the mount root, so its calls go through the FUSE program itself.
constexpr const char* kControl = ".faultfs";

// Any falls through to "any", as would any value not listed.
const char* OpName(FaultFs::Op op)
{
    switch (op) {
        case FaultFs::Op::Read:
            return "read";
        case FaultFs::Op::Write:
            return "write";
        case FaultFs::Op::Sync:
            return "sync";
        case FaultFs::Op::Close:
            return "close";
        case FaultFs::Op::Any:
            break;
    }
    return "any";
}

std::string FromPart(uint64_t from)
{
    // A start of 0 adds nothing to the command; 3 gives " from=3".
    return from ? " from=" + std::to_string(from) : "";
}

// Whether the process ended (reaped), waiting up to the limit.
bool Reaped(pid_t pid, std::chrono::milliseconds limit)
{
    int status = 0;
    return WaitUntil(
        [&] {
            // ECHILD also counts as reaped, so a process already collected elsewhere ends the wait
            // at once.
            const pid_t rc = waitpid(pid, &status, WNOHANG);
            return rc == pid || (rc < 0 && errno == ECHILD);
        },
        limit);
}

// Whether every thread of the process is stopped, as /proc tells each one's state.
bool IsStopped(pid_t pid)
{
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        std::getline(in, line);
        // The state follows the name, which is in parentheses and may hold blanks.
        const size_t close = line.rfind(')');
        // A thread whose stat is gone or cut short counts as not stopped.
        if (close == std::string::npos || close + 2 >= line.size())
            return false;
        // The state letter sits two characters after the last ')', e.g. in "41 (a b) T 1" it is
        // 'T'.
        const char state = line[close + 2];
        if (state != 'T' && state != 't')
            return false;
        any = true;
    }
    // An empty or unreadable task folder means the process is gone, which is not stopped.
    return any && !ec;
}

}  // namespace

FaultFs::~FaultFs()
{
    Stop();
}

bool FaultFs::Start(std::string& why)
{
    if (*kProgram == '\0') {
        why = "libfuse3 was not found when the tests were built (tools/setup installs libfuse3-dev)";
        return false;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        why = std::string("/dev/fuse is missing or closed to this user: ") + std::strerror(errno);
        return false;
    }
    char folder[] = "/tmp/korvo-faultfs-XXXXXX";
    if (!mkdtemp(folder)) {
        why = std::string("no folder for the mount: ") + std::strerror(errno);
        return false;
    }
    _folder = folder;
    _backing = _folder / "backing";
    _mount = _folder / "mount";
    std::error_code ec;
    // Errors are ignored here; a missing folder shows later as a mount that never answers.
    std::filesystem::create_directories(_backing, ec);
    std::filesystem::create_directories(_mount, ec);
    const std::string log = (_folder / "faultfs.log").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both stdout and stderr go to the log, which is read back to explain a failed mount.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> words = {kProgram, _backing.string(), _mount.string()};
    if (_attributeCache.count() > 0)
        words.push_back("--attribute-cache=" + std::to_string(_attributeCache.count()));
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // argv points into words, which lives until after the spawn.
    const int rc = posix_spawn(&_pid, kProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // No process exists, so Stop only removes the folder.
        _pid = -1;
        why = std::string("cannot start ") + kProgram + ": " + std::strerror(rc);
        Stop();
        return false;
    }
    // Mounted once the control file answers; a program that could not mount ends and says why in its log.
    bool ended = false;
    _bMounted = WaitUntil(
        [&] {
            struct stat st {
            };
            if (::stat((_mount / kControl).c_str(), &st) == 0)
                return true;
            int status = 0;
            // waitpid reaps an ended program here, so _pid is cleared below and Stop does not
            // signal a reused pid.
            ended = waitpid(_pid, &status, WNOHANG) == _pid;
            return ended;
        },
        std::chrono::seconds(20));
    // A program that ended makes the wait return true without mounting.
    _bMounted = _bMounted && !ended;
    if (!_bMounted) {
        if (ended)
            _pid = -1;
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        why = "FUSE cannot mount here: " + (text.str().empty() ? std::string("no answer in 20 s") : text.str());
        // Trailing newlines of the log are dropped so the reason reads as one message.
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        Stop();
        return false;
    }
    return true;
}

bool FaultFs::Freeze(bool frozen)
{
    // _pid is -1 before Start and after Stop, so no signal goes out then.
    if (_pid <= 0 || kill(_pid, frozen ? SIGSTOP : SIGCONT) != 0)
        return false;
    // Recorded so Stop resumes the program before it writes to the control file.
    _bFrozen = frozen;
    // The stop reaches each of its threads on its own, after kill returns: frozen once every one of them is stopped,
    // so that no call made from now on is answered.
    return !frozen || WaitUntil([this] { return IsStopped(_pid); });
}

void FaultFs::Stop()
{
    if (_pid > 0) {
        // A stopped program cannot answer the Clear write below, which would then block.
        if (_bFrozen)
            Freeze(false);
        if (_bMounted) {
            // The calls held go on first, so that nothing keeps the mount busy; a lazy unmount does not wait for
            // the files still open.
            Clear();
            umount2(_mount.c_str(), MNT_DETACH);
        }
        kill(_pid, SIGTERM);
        // SIGTERM first, SIGKILL only if it has not ended in 10 seconds.
        if (!Reaped(_pid, std::chrono::seconds(10))) {
            kill(_pid, SIGKILL);
            Reaped(_pid, std::chrono::seconds(10));
        }
        _pid = -1;
        _bMounted = false;
    }
    // Runs even when the spawn or mount failed.
    if (!_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(_folder, ec);
        _folder.clear();
    }
}

bool FaultFs::Command(const std::string& line)
{
    if (!_bMounted)
        return false;
    // Each command opens, writes one whole line and closes; a short write reports false.
    const int fd = ::open((_mount / kControl).c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const std::string text = line + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

bool FaultFs::Stall(Op op, const std::string& pattern, uint64_t from)
{
    return Command(std::string("stall ") + OpName(op) + " " + pattern + FromPart(from));
}

bool FaultFs::Slow(Op op, const std::string& pattern, std::chrono::milliseconds each, uint64_t from)
{
    return Command(std::string("slow ") + OpName(op) + " " + pattern + " ms=" + std::to_string(each.count()) +
                   FromPart(from));
}

bool FaultFs::Fail(Op op, const std::string& pattern, const std::string& error, uint64_t from)
{
    return Command(std::string("fail ") + OpName(op) + " " + pattern + " err=" + error + FromPart(from));
}

bool FaultFs::Clear()
{
    return Command("clear");
}

bool FaultFs::Clear(Op op, const std::string& pattern)
{
    return Command(std::string("clear ") + OpName(op) + " " + pattern);
}

int64_t FaultFs::Held(Op op) const
{
    // Other kinds read their own counter, e.g. Read reads "held-read".
    return op == Op::Any ? Held() : Counter(std::string("held-") + OpName(op));
}

int64_t FaultFs::Counter(const std::string& name) const
{
    if (!_bMounted)
        return -1;
    std::ifstream in(_mount / kControl);
    std::string word;
    int64_t value = 0;
    // Scans word/value pairs and stops at the first pair that does not parse; an absent name gives
    // -1, as does an unmounted state.
    while (in >> word >> value)
        if (word == name)
            return value;
    return -1;
}

bool FaultFs::WaitHeld(int64_t n, std::chrono::milliseconds limit) const
{
    // Polls until at least n calls are held or the limit passes.
    return WaitUntil([&] { return Held() >= n; }, limit);
}

}  // namespace testsupport
