#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"

namespace testsupport
{

// A relay of FTP control connections in front of one server on the loopback, that holds the server's reply to a
// given command until the test releases it, while every other connection (another station's) goes on. Data
// connections go to the server itself: a client connects them to its control connection's address, which is the
// server's too. Lets a test order two clients' commands as the server sees them, not as timing has it.
class FtpHoldingRelay
{
public:
    explicit FtpHoldingRelay(uint16_t serverPort);
    ~FtpHoldingRelay();
    FtpHoldingRelay(const FtpHoldingRelay&) = delete;
    FtpHoldingRelay& operator=(const FtpHoldingRelay&) = delete;

    uint16_t Port() const { return _port; }
    // Holds, once, the server's first reply whose code begins so ("150", or "1" for any preliminary one; empty: its
    // first final reply) to a command of this verb whose argument ends with suffix; the later replies on that
    // connection wait behind it.
    void HoldReply(const std::string& verb, const std::string& suffix, const std::string& code);
    // Waits until a reply is held that the last Release did not let go; false after the bound.
    bool WaitHeld(std::chrono::milliseconds bound);
    // Lets the held replies go, and every one after them.
    void Release();
    // From now on, as a server that reads no command during a transfer (vsftpd): a command a client sends while a
    // transfer of its connection runs (from the transfer's preliminary reply to its end reply) reaches the server
    // only once that transfer ended, and so its reply comes only then.
    void HoldCommandsDuringTransfers() { _bHoldDuringTransfers = true; }
    // The command lines the clients sent, in order.
    std::vector<std::string> Commands() const;

private:
    struct Hold {
        std::string verb, suffix, code;
        int armedBy = -1;  // the connection that sent the command, whose reply is awaited; -1: not sent yet
    };
    void Accept();
    void Relay(platform::Socket client, int connection);
    // Whether a reply line from the server on a connection is held; a hold is armed by the command it awaits.
    bool Holds(const std::string& line, int connection);
    void Arm(const std::string& command, int connection);

    uint16_t _serverPort;
    uint16_t _port = 0;
    platform::Socket _listener;
    std::atomic<bool> _bStop{false};
    std::atomic<bool> _bHoldDuringTransfers{false};
    mutable std::mutex _lock;
    std::condition_variable _changed;
    std::vector<Hold> _holds;
    std::vector<std::string> _commands;
    int _nHeld = 0;
    int _nHeldSinceRelease = 0;
    int _nConnections = 0;
    uint64_t _nReleases = 0;
    std::vector<std::thread> _threads;
};

}  // namespace testsupport
