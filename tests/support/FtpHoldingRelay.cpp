#include "tests/support/FtpHoldingRelay.h"

#include <poll.h>
#include <strings.h>

#include <cctype>

#include "tests/support/JoinEvery.h"

namespace testsupport
{

FtpHoldingRelay::FtpHoldingRelay(uint16_t serverPort) : _serverPort(serverPort)
{
    if (_listener.Listen("127.0.0.1", 0))
        _port = _listener.LocalPort();
    // The accepting thread adds each relay's thread to the same list.
    std::lock_guard lock(_lock);
    _threads.emplace_back(&FtpHoldingRelay::Accept, this);
}

FtpHoldingRelay::~FtpHoldingRelay()
{
    _bStop = true;
    Release();
    JoinEvery(_lock, _threads);
}

void FtpHoldingRelay::HoldReply(const std::string& verb, const std::string& suffix, const std::string& code)
{
    std::lock_guard lock(_lock);
    _holds.push_back({verb, suffix, code});
}

bool FtpHoldingRelay::WaitHeld(std::chrono::milliseconds bound)
{
    std::unique_lock lock(_lock);
    return _changed.wait_for(lock, bound, [this] { return _nHeldSinceRelease > 0; });
}

void FtpHoldingRelay::Release()
{
    std::lock_guard lock(_lock);
    ++_nReleases;
    _nHeldSinceRelease = 0;
    _changed.notify_all();
}

std::vector<std::string> FtpHoldingRelay::Commands() const
{
    std::lock_guard lock(_lock);
    return _commands;
}

void FtpHoldingRelay::Accept()
{
    while (!_bStop) {
        platform::Socket client = _listener.Accept(50);
        if (!client.IsValid())
            continue;
        std::lock_guard lock(_lock);
        _threads.emplace_back(&FtpHoldingRelay::Relay, this, std::move(client), _nConnections++);
    }
}

void FtpHoldingRelay::Arm(const std::string& command, int connection)
{
    std::lock_guard lock(_lock);
    _commands.push_back(command);
    const std::string verb = command.substr(0, command.find(' '));
    for (Hold& hold : _holds)
        if (strcasecmp(verb.c_str(), hold.verb.c_str()) == 0 && command.size() >= hold.suffix.size() &&
            command.compare(command.size() - hold.suffix.size(), hold.suffix.size(), hold.suffix) == 0)
            hold.armedBy = connection;
}

bool FtpHoldingRelay::Holds(const std::string& line, int connection)
{
    // A final reply's code is followed by a blank; a preliminary one (1xx) is asked for by its code.
    if (line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[0])) || line[3] != ' ')
        return false;
    std::lock_guard lock(_lock);
    for (auto it = _holds.begin(); it != _holds.end(); ++it) {
        if (it->armedBy == connection && (it->code.empty() ? line[0] != '1' : line.compare(0, it->code.size(), it->code) == 0)) {
            _holds.erase(it);
            return true;
        }
    }
    return false;
}

void FtpHoldingRelay::Relay(platform::Socket client, int connection)
{
    platform::Socket server;
    if (!server.Connect("127.0.0.1", _serverPort, 5000))
        return;
    std::string fromClient, fromServer;
    char buffer[4096];
    bool open = true;
    bool held = false;
    uint64_t heldAt = 0;  // the releases before the hold
    bool transferAsked = false;  // a transfer command went, its first reply not yet
    bool transferOpen = false;
    while (open && !_bStop) {
        // What the server sent is passed line by line; a held line waits, and the lines after it, until a release,
        // while what the client sends goes on to the server.
        if (held) {
            std::lock_guard lock(_lock);
            if (_nReleases != heldAt) {
                held = false;
                --_nHeld;
            }
        }
        for (size_t eol; !held && (eol = fromServer.find("\r\n")) != std::string::npos;) {
            const std::string line = fromServer.substr(0, eol + 2);
            if (Holds(line, connection)) {
                std::lock_guard lock(_lock);
                held = true;
                heldAt = _nReleases;
                ++_nHeld;
                ++_nHeldSinceRelease;
                _changed.notify_all();
                break;
            }
            if (!client.SendAll(line.data(), line.size(), 5000))
                open = false;
            fromServer.erase(0, eol + 2);
            // A transfer runs from its preliminary reply to its end reply.
            const bool final = line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ';
            if (final && transferAsked && line[0] == '1') {
                transferAsked = false;
                transferOpen = true;
            } else if (final && line[0] != '1') {
                if (transferOpen)
                    transferOpen = false;
                else
                    transferAsked = false;
            }
        }
        // The client's commands go on to the server line by line, but while a transfer runs where the relay plays
        // a server that reads none then.
        for (size_t eol; open && !(transferOpen && _bHoldDuringTransfers) &&
                         (eol = fromClient.find("\r\n")) != std::string::npos;
             fromClient.erase(0, eol + 2)) {
            const std::string command = fromClient.substr(0, eol);
            Arm(command, connection);
            const std::string verb = command.substr(0, command.find(' '));
            for (const char* transfer : {"RETR", "STOR", "APPE", "STOU", "LIST", "NLST"})
                transferAsked = transferAsked || strcasecmp(verb.c_str(), transfer) == 0;
            open = server.SendAll(fromClient.data(), eol + 2, 5000);
        }
        pollfd p[2] = {{client.Fd(), POLLIN, 0}, {server.Fd(), POLLIN, 0}};
        if (!open || poll(p, 2, 20) <= 0)
            continue;
        if (p[0].revents) {
            const int64_t n = client.Recv(buffer, sizeof buffer);
            open = n > 0;
            if (n > 0)
                fromClient.append(buffer, static_cast<size_t>(n));
        }
        if (open && p[1].revents) {
            const int64_t n = server.Recv(buffer, sizeof buffer);
            open = n > 0;
            if (n > 0)
                fromServer.append(buffer, static_cast<size_t>(n));
        }
    }
    if (held) {
        std::lock_guard lock(_lock);
        --_nHeld;
    }
    server.Close();
    client.Close();
}

}  // namespace testsupport
