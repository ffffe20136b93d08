#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport
{

// A standard FTP server that a test runs (vsftpd, ProFTPD, Pure-FTPd): its listener on a free port of 127.0.0.1, in a
// process group of its own, with its configuration in a temporary folder of its own. The destructor ends the listener
// with every process below it (its sessions, also those that lead sessions of their own, as vsftpd's do), then
// removes the folder; the uploads the sessions had open stay as far as they came.
class FtpdServer
{
public:
    FtpdServer(const FtpdServer&) = delete;
    FtpdServer& operator=(const FtpdServer&) = delete;

    bool IsRunning() const { return _port != 0; }
    uint16_t Port() const { return _port; }
    // Why the server is not running, in words; empty when it runs.
    const std::string& Failure() const { return _failure; }
    // Waits until the listener holds no session: each session's process has ended, with whatever its client left it
    // to do. False once the bound passed.
    bool WaitNoSessions(std::chrono::milliseconds bound) const
    {
        return NoSessionBy(std::chrono::steady_clock::now() + bound);
    }

    // Stops the listener and every session process (SIGSTOP), as a server whose machine stands still: its connections
    // stay open and take bytes until their buffers are full, then none, and nothing is answered. Thaw lets them go on.
    void Freeze();
    void Thaw();

protected:
    // The command line that runs the server on the port, its configuration written for that port first; empty, with
    // the reason in failure, when it cannot be made.
    using Command = std::function<std::vector<std::string>(uint16_t port, std::string& failure)>;

    // Makes the folder "korvo-<name>-XXXXXX" in the temporary folder; Failure() says why not.
    explicit FtpdServer(const std::string& name);
    ~FtpdServer();

    // Whether the programs are there, the test runs as root where the server needs it (to shut a session in its
    // root), and the folder was made; else Failure() says why.
    bool CanStart(std::initializer_list<const char*> programs, bool needsRoot);
    const std::filesystem::path& Folder() const { return _folder; }
    // Tries free ports until the server greets on one, its standard output and error into the folder's "<name>.out".
    // With probeMustEnd, the session of the probe that saw the greeting must have ended too: under a limit of sessions
    // per address it would take the test's place. Port() and Failure() tell how it went.
    void Start(const Command& command, bool probeMustEnd);
    // A file of the folder without its last line ends; empty when it cannot be read.
    std::string FolderText(const std::string& file) const;
    // Runs a helper program of the server's (Pure-FTPd's pure-pw) to its end: true when it ended with 0, else false
    // with its output in Failure().
    bool RunTool(const std::vector<std::string>& command);

    std::string _failure;

private:
    bool StartOn(uint16_t port, const std::vector<std::string>& command, bool probeMustEnd);
    // Waits until the listener holds no session: true, or false once the deadline passed.
    bool NoSessionBy(std::chrono::steady_clock::time_point deadline) const;
    void Stop();

    std::string _name;
    std::filesystem::path _folder;
    pid_t _pid = -1;
    uint16_t _port = 0;
};

// The account whose sessions write the uploads: the system's "ftp" account (vsftpd's package makes it) when the test
// runs as root, so that the server shuts its sessions out of everything but what the test hands them; else the
// test's own, the only one an unprivileged server can be.
struct FtpdAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};
// The account, with the folder made and handed to it; false with the reason in failure.
bool HandToSessions(const std::filesystem::path& writable, FtpdAccount& account, std::string& failure);

// The log-in of the servers' own password files: no system account has it.
inline constexpr char kFtpdUser[] = "korvo";
inline constexpr char kFtpdPassword[] = "mirel";
// crypt(3)'s SHA-512 form of kFtpdPassword with the salt "korvo" (openssl passwd -6 -salt korvo mirel).
inline constexpr char kFtpdPasswordHash[] =
    "$6$korvo$vyqdHXfOHU9kWfKpM7o0AgOaveSuMnr2Ro6CYnKs1GXqz99HktMjTa8fiKS1A2isY8ZpZgoGbjTok7SQ8wkfC1";

}  // namespace testsupport
