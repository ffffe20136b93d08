#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/WaitUntil.h"

namespace testsupport
{

// What /proc/net/tcp says of the loopback connections to a port, but those from the local ports left out: how many
// still wait for the answer to their SYN, and how many bytes wait in their send queues.
struct TcpToPort {
    int nSynSent = 0;
    uint64_t nSendQueued = 0;
};

inline TcpToPort TcpTo(uint16_t port, const std::vector<uint16_t>& leftOut = {})
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    TcpToPort result;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        unsigned remotePort = 0, localPort = 0;
        unsigned long long sendQueue = 0;
        if (std::sscanf(remote.c_str(), "%*8X:%4X", &remotePort) != 1 || remotePort != port ||
            std::sscanf(local.c_str(), "%*8X:%4X", &localPort) != 1 ||
            std::find(leftOut.begin(), leftOut.end(), localPort) != leftOut.end())
            continue;
        if (state == "02")
            ++result.nSynSent;
        if (std::sscanf(queues.c_str(), "%llX", &sendQueue) == 1)
            result.nSendQueued += sendQueue;
    }
    return result;
}

// A loopback host that takes no connection at all: a listener whose accept queue is full, so the kernel drops every
// further SYN and a connect to it waits for an answer that never comes.
class DeafListener
{
public:
    DeafListener()
    {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(_fd, 0) != 0 ||
            getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        const uint16_t port = ntohs(address.sin_port);
        // A backlog of 0 still takes one connection; the next ones fill what is left of the queue. Their own
        // connections are told apart by their local ports: how many of them wait, and when, is the kernel's.
        for (int i = 0; i < 3; ++i) {
            _fillers.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
            connect(_fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
            sockaddr_in local{};
            socklen_t size = sizeof local;
            if (getsockname(_fillers.back(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
                return;
            _fillerPorts.push_back(ntohs(local.sin_port));
        }
        if (!WaitUntil([&] { return TcpTo(port).nSynSent >= 1; }))
            return;
        _nPort = port;
    }
    ~DeafListener()
    {
        for (int fd : _fillers)
            close(fd);
        if (_fd >= 0)
            close(_fd);
    }
    DeafListener(const DeafListener&) = delete;
    DeafListener& operator=(const DeafListener&) = delete;

    // 0 when no full listener could be made.
    uint16_t Port() const { return _nPort; }
    // Connections of others that wait for an answer from it.
    int Waiting() const { return TcpTo(_nPort, _fillerPorts).nSynSent; }

private:
    int _fd = -1;
    uint16_t _nPort = 0;
    std::vector<int> _fillers;
    std::vector<uint16_t> _fillerPorts;
};

}  // namespace testsupport
