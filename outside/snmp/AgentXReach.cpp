/*
 * Dials an AgentX master address once and hangs up, to report why it cannot be reached. The
 * address is parsed into a Unix socket path or a host and port, resolved, and passed to a helper
 * that connects without blocking and waits at most the timeout; an empty result means it
 * connected.
 */
#include "outside/snmp/AgentXReach.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace snmphost
{

namespace
{
// Connects without waiting longer than timeoutMs; the errno text of the failure, empty once connected.
std::string TryConnect(int family, const sockaddr* address, socklen_t length, uint32_t timeoutMs)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    std::string why;
    if (connect(fd, address, length) != 0) {
        if (errno != EINPROGRESS) {
            why = std::strerror(errno);
        } else {
            // An in-progress connect finishes when the socket turns writable; SO_ERROR then tells
            // whether it succeeded.
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            if (poll(&p, 1, int(timeoutMs)) <= 0)
                why = "no answer within " + std::to_string(timeoutMs) + " ms";
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                why = std::strerror(error ? error : errno);
        }
    }
    // Closed on every path once opened: only reachability is tested, nothing is sent.
    close(fd);
    return why;
}
}  // namespace

std::string AgentXUnreachableReason(const std::string& address, uint32_t timeoutMs)
{
    if (address.rfind("unix:", 0) == 0 || (!address.empty() && address[0] == '/')) {
        const std::string path = address[0] == '/' ? address : address.substr(5);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // The path needs room for its terminating NUL, which the copy below includes.
        if (path.size() >= sizeof un.sun_path)
            return "the socket path is too long";
        std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
        return TryConnect(AF_UNIX, reinterpret_cast<const sockaddr*>(&un), sizeof un, timeoutMs);
    }
    std::string rest = address;
    for (const char* scheme : {"tcp:", "tcp6:"})
        if (rest.rfind(scheme, 0) == 0)
            rest = rest.substr(std::strlen(scheme));
    // The last colon separates the port, so IPv6 colons stay in the host: tcp6:[::1]:705 gives
    // host ::1 and port 705.
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos)
        return "no port in the address";
    std::string host = rest.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), rest.substr(colon + 1).c_str(), &hints, &found) != 0 || !found)
        return "cannot resolve " + host;
    // Only the first resolved address is tried.
    const std::string why = TryConnect(found->ai_family, found->ai_addr, found->ai_addrlen, timeoutMs);
    freeaddrinfo(found);
    return why;
}

}  // namespace snmphost
