#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "tests/support/FaultFs.h"
#include "tests/support/WaitUntil.h"

namespace testsupport
{

// A process caught in its exec by a share that stopped answering, as a station meets one beside a dead mount: it
// holds a file on the share open for writing with O_CLOEXEC, the share's daemon is stopped, then it execs, and the
// exec's close of that descriptor waits for the share. Meanwhile the kernel holds the looks at that process's
// descriptors and memory. The destructor thaws the share, so that the exec ends, and reaps the process. Where the
// machine does not let it make that state, Stuck() is false and Why() says why: the test skips with that reason.
class StuckInExec
{
public:
    // fs: started, not frozen.
    explicit StuckInExec(FaultFs& fs, const std::string& name = "held.bin") : _fs(fs)
    {
        const std::string path = (fs.Root() / name).string();
        int ready[2] = {-1, -1};
        int go[2] = {-1, -1};
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
            _why = "no pipes for the process caught in its exec";
            return;
        }
        _pid = fork();
        if (_pid == 0) {
            const int opened = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            char byte = opened >= 0 ? 1 : 0;
            if (write(ready[1], &byte, 1) != 1 || !byte || read(go[0], &byte, 1) != 1)
                _exit(2);
            execl("/bin/true", "true", static_cast<char*>(nullptr));
            _exit(3);
        }
        close(ready[1]);
        close(go[0]);
        char byte = 0;
        const bool opened = _pid > 0 && read(ready[0], &byte, 1) == 1 && byte == 1;
        // Asked before the freeze, which holds every call on the mount.
        struct stat root = {};
        const std::string waiting = ::stat(fs.Root().c_str(), &root) == 0 ? WaitingFile(root.st_dev) : "";
        if (!opened)
            _why = "the process could not open a file on the share for writing";
        else if (waiting.empty())
            _why =
                "the fuse control file system, which counts a mount's calls waiting for an answer, is not at "
                "/sys/fs/fuse/connections and cannot be mounted there";
        else if (!_fs.Freeze(true))
            _why = "the share's daemon did not stop within a minute";
        else
            _stuck = CatchInExec(go[1], waiting);
        close(ready[0]);
        close(go[1]);
    }
    ~StuckInExec()
    {
        _fs.Freeze(false);
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }
    StuckInExec(const StuckInExec&) = delete;
    StuckInExec& operator=(const StuckInExec&) = delete;

    // Whether the process is in its exec, held by the share.
    bool Stuck() const { return _stuck; }
    // Why it is not, when it is not.
    const std::string& Why() const { return _why; }

private:
    // Lets the process exec, the share frozen: it is stuck once its close of the descriptor waits for the share, as
    // the kernel's count of the mount's calls waiting for an answer (the fuse control file system) says. Nothing of
    // the process is read in /proc: the kernel holds its stat, descriptors and memory meanwhile. A process that ended
    // instead went through its exec without the share.
    bool CatchInExec(int go, const std::string& waiting)
    {
        const char byte = 1;
        if (write(go, &byte, 1) != 1) {
            _why = "the process caught in its exec could not be told to exec";
            return false;
        }
        bool ended = false;
        const bool waits = WaitUntil([&] {
            std::ifstream in(waiting);
            int64_t count = 0;
            if (in >> count && count > 0)
                return true;
            int status = 0;
            ended = waitpid(_pid, &status, WNOHANG) == _pid;
            return ended;
        });
        if (ended) {
            _pid = -1;
            _why = "the process's exec closed its descriptor on the share without waiting for it";
        } else if (!waits) {
            _why = "the process's exec did not wait for the share within a minute";
        }
        return waits && !ended;
    }

    // The fuse control file system's count of a mount's calls waiting for an answer, mounted where it is not yet.
    static std::string WaitingFile(dev_t device)
    {
        constexpr const char* kControl = "/sys/fs/fuse/connections";
        const std::string file = std::string(kControl) + "/" + std::to_string(minor(device)) + "/waiting";
        if (access(file.c_str(), R_OK) != 0)
            ::mount("fusectl", kControl, "fusectl", 0, nullptr);
        return access(file.c_str(), R_OK) == 0 ? file : "";
    }

    FaultFs& _fs;
    pid_t _pid = -1;
    bool _stuck = false;
    std::string _why;
};

}  // namespace testsupport
