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
// descriptors and memory. The destructor thaws the share, so that the exec ends, and reaps the process.
class StuckInExec
{
public:
    // fs: started, not frozen.
    explicit StuckInExec(FaultFs& fs, const std::string& name = "held.bin") : _fs(fs)
    {
        const std::string path = (fs.Root() / name).string();
        int ready[2] = {-1, -1};
        int go[2] = {-1, -1};
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0)
            return;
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
        if (opened && _fs.Freeze(true)) {
            byte = 1;
            // Stuck once its close waits for the share: the kernel's count of the mount's calls waiting for an
            // answer (the fuse control file system) says so. Nothing of the process is read in /proc: the kernel
            // holds its stat, descriptors and memory meanwhile.
            _stuck = !waiting.empty() && write(go[1], &byte, 1) == 1 && WaitUntil([&waiting] {
                std::ifstream in(waiting);
                int64_t count = 0;
                return in >> count && count > 0;
            });
        }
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

private:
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
};

}  // namespace testsupport
