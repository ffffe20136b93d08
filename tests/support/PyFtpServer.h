#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport
{

// A real FTP server for tests: pyftpdlib under /usr/bin/python3, serving a folder with write access
// on a free port of the given loopback address. Started by the constructor, stopped by the destructor.
class PyFtpServer
{
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::string user = "korvo";
        std::string password = "mirel";
        bool refuseRest = false;        // answer 500 to REST, as a server without restart support
        bool sessionProcesses = false;  // each session in a process of its own, which KillSessions ends
        int maxPerIp = 0;               // sessions one client address may hold at once (max_cons_per_ip); 0: no limit
        uint64_t rate = 0;              // bytes per second of each transfer, either way (ThrottledDTPHandler); 0: none
        bool logProtocol = false;       // every command and reply into Log()
    };

    explicit PyFtpServer(const std::filesystem::path& root);
    PyFtpServer(const std::filesystem::path& root, const Options& options);
    ~PyFtpServer();
    PyFtpServer(const PyFtpServer&) = delete;
    PyFtpServer& operator=(const PyFtpServer&) = delete;

    bool IsRunning() const { return _port != 0; }
    uint16_t Port() const { return _port; }
    const std::string& Host() const { return _options.host; }
    // "user:password@host:port", as a server list takes it.
    std::string Address() const;
    // Kills the session processes open now, as a crashing server would: their sockets just close.
    int KillSessions();
    // Waits until the server holds no session: each has closed its connections and the files it had open. False once
    // the bound passed.
    bool WaitNoSessions(std::chrono::milliseconds bound) const;
    // The server's own log of the sessions (with logProtocol), for a failure's diagnosis.
    std::string Log() const;

private:
    std::filesystem::path _root;
    Options _options;
    std::filesystem::path _folder;  // the session count and the log, removed with the server
    pid_t _pid = -1;
    uint16_t _port = 0;
};

}  // namespace testsupport
