/*
 * Wraps IPv4 TCP sockets in POSIX calls and reports failures as kWsa codes translated from errno,
 * kept per socket in _lastError. Connect and Accept wait with poll against steady-clock deadlines.
 * When given an abort callback, they wake every kAbortSliceMs to ask it. PollFor lies under these
 * waits and under the Wait methods. Free functions resolve and format addresses in host byte order
 * and find the local address used toward a peer or on the default route. The descriptor is atomic,
 * so a Close from another thread takes it only once.
 */
#include "platform/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

namespace platform
{

// Translates an errno into the kWsa family; 0 stays 0, and any errno not listed becomes
// kWsaInvalid.
int SocketErrorFromErrno(int err)
{
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return kWsaInterrupted;
        case EACCES:
        case EPERM:
            return kWsaAccess;
        case EAGAIN:
        case EINPROGRESS:
            // EINPROGRESS maps together with EAGAIN, since a connect still under way reads like a
            // blocked call.
            return kWsaWouldBlock;
        case ENOTSOCK:
        case EBADF:
            return kWsaNotSocket;
        case EMSGSIZE:
            return kWsaMessageSize;
        case EADDRINUSE:
            return kWsaAddressInUse;
        case EADDRNOTAVAIL:
            return kWsaAddressNotAvailable;
        case ENETDOWN:
            return kWsaNetDown;
        case ENETUNREACH:
            return kWsaNetUnreachable;
        case ECONNABORTED:
            return kWsaConnectionAborted;
        case ECONNRESET:
        case EPIPE:
            return kWsaConnectionReset;
        case ENOBUFS:
        case ENOMEM:
            return kWsaNoBuffers;
        case ENOTCONN:
            return kWsaNotConnected;
        case ESHUTDOWN:
            return kWsaShutdown;
        case ETIMEDOUT:
            return kWsaTimedOut;
        case ECONNREFUSED:
            return kWsaConnectionRefused;
        case EHOSTUNREACH:
            return kWsaHostUnreachable;
        default:
            return kWsaInvalid;
    }
}

// Addresses come back in host byte order. A dotted literal is parsed without a lookup; otherwise
// only the first IPv4 result of the name lookup is used, and an empty name gives nullopt.
std::optional<uint32_t> ResolveIPv4(const std::string& host)
{
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1)
        return ntohl(a.s_addr);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return std::nullopt;
    uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return addr;
}

std::string FormatIPv4(uint32_t address)
{
    in_addr a{htonl(address)};
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::optional<uint32_t> LocalAddressToward(uint32_t peer)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);  // any port: nothing is sent
    sa.sin_addr.s_addr = htonl(peer);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    std::optional<uint32_t> address;
    // Connecting a datagram socket makes the kernel choose the route and source address; an
    // address of zero means none was chosen and gives nullopt.
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_addr.s_addr != 0)
        address = ntohl(local.sin_addr.s_addr);
    close(fd);
    return address;
}

namespace
{

sockaddr_in MakeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

// How often a wait that may be aborted asks whether it is.
constexpr uint32_t kAbortSliceMs = 20;

// Returns poll's result: above zero when ready, zero on time-out, and below zero on error with
// errno set. An interrupted poll resumes with only the time left, so signals do not lengthen the
// wait.
int PollFor(int fd, short events, uint32_t timeoutMs)
{
    pollfd p{fd, events, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (rc < 0 && errno == EINTR)
            continue;
        return rc;
    }
}

}  // namespace

Socket::~Socket()
{
    Close();
}

// Moving takes the descriptor and leaves the source at -1, so only one object ever closes it.
Socket::Socket(Socket&& other) noexcept : _fd(other._fd.exchange(-1)), _lastError(other._lastError) {}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other) {
        Close();
        _fd = other._fd.exchange(-1);
        _lastError = other._lastError;
    }
    return *this;
}

bool Socket::Check(bool ok)
{
    if (!ok)
        Fail();
    return ok;
}

// Returns -1 so that an int-returning method can end with return Fail(); the comma forms return
// false or an empty Socket after recording the error.
int Socket::Fail()
{
    _lastError = SocketErrorFromErrno(errno);
    return -1;
}

bool Socket::Connect(const std::string& host, uint16_t port, uint32_t timeoutMs)
{
    auto address = ResolveIPv4(host);
    if (!address) {
        _lastError = kWsaHostNotFound;
        return false;
    }
    return Connect(*address, port, timeoutMs);
}

bool Socket::Connect(uint32_t address, uint16_t port, uint32_t timeoutMs)
{
    return Connect(address, port, timeoutMs, nullptr);
}

bool Socket::Connect(uint32_t address, uint16_t port, uint32_t timeoutMs, const std::function<bool()>& aborted)
{
    Close();
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0)
        return Fail(), false;
    sockaddr_in sa = MakeAddress(address, port);
    // With no time-out and no abort check, the connect simply blocks; otherwise it runs
    // non-blocking and is waited for below.
    if (timeoutMs == 0 && !aborted) {
        if (connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return Fail(), Close(), false;
        return true;
    }
    int flags = fcntl(_fd, F_GETFL);
    fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS)
            return Fail(), Close(), false;
        // In slices when it may be aborted, so that the abort is seen at once. Without a time-out the system's
        // own ends the connect, which then shows as the socket's error.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int rc = 0;
        for (;;) {
            if (aborted && aborted()) {
                _lastError = kWsaInterrupted;
                Close();
                return false;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const uint32_t wait =
                timeoutMs == 0 ? kAbortSliceMs : static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
            // Example: timeoutMs 50 with an abort check polls for 20, 20 and 10 ms, then once more
            // for 0. If that last poll finds nothing, the loop breaks and reports kWsaTimedOut.
            // Without an abort check it is one poll for the whole time.
            rc = PollFor(_fd, POLLOUT, aborted ? std::min(wait, kAbortSliceMs) : wait);
            if (rc != 0 || wait == 0 || !aborted)
                break;
        }
        if (rc == 0) {
            _lastError = kWsaTimedOut;
            Close();
            return false;
        }
        // Being writable only says the connect has ended; SO_ERROR tells whether it failed.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (rc < 0 || err != 0) {
            _lastError = SocketErrorFromErrno(rc < 0 ? errno : err);
            Close();
            return false;
        }
    }
    // Restores blocking mode, so later Send and Recv block and their time-outs apply; this is also
    // reached when the non-blocking connect succeeded at once.
    fcntl(_fd, F_SETFL, flags);
    _lastError = 0;
    return true;
}

bool Socket::Listen(const std::string& address, uint16_t port, int backlog)
{
    Close();
    // An empty address listens on every interface.
    uint32_t addr = INADDR_ANY;
    if (!address.empty()) {
        auto a = ResolveIPv4(address);
        if (!a) {
            _lastError = kWsaHostNotFound;
            return false;
        }
        addr = *a;
    }
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0)
        return Fail(), false;
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while old connections on it are still in
    // TIME_WAIT.
    setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = MakeAddress(addr, port);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(_fd, backlog) != 0)
        return Fail(), Close(), false;
    return true;
}

Socket Socket::Accept(uint32_t timeoutMs)
{
    return Accept(timeoutMs, nullptr);
}

Socket Socket::Accept(uint32_t timeoutMs, const std::function<bool()>& aborted)
{
    // Slices the wait as Connect does; a timeoutMs of 0 polls once without waiting. Each failure
    // leaves its error on this listening socket and returns a closed Socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc = 0;
    for (;;) {
        if (aborted && aborted()) {
            _lastError = kWsaInterrupted;
            return Socket();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const uint32_t wait = static_cast<uint32_t>(std::max<int64_t>(0, left.count()));
        rc = PollFor(_fd, POLLIN, aborted ? std::min(wait, kAbortSliceMs) : wait);
        if (rc != 0 || wait == 0 || !aborted)
            break;
    }
    if (rc == 0) {
        _lastError = kWsaTimedOut;
        return Socket();
    }
    if (rc < 0)
        return Fail(), Socket();
    // The accepted descriptor goes to the returned Socket.
    int fd = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return Fail(), Socket();
    return Socket(fd);
}

int64_t Socket::Send(const void* data, size_t size)
{
    for (;;) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
        // The count sent is returned and can be less than size.
        ssize_t n = send(_fd, data, size, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        // A send time-out shows as EAGAIN on a blocking socket.
        if (errno == EAGAIN) {
            _lastError = kWsaTimedOut;
            return -1;
        }
        return Fail();
    }
}

int64_t Socket::SendNow(const void* data, size_t size)
{
    for (;;) {
        // Never blocks: a return of 0 means the send buffer was full and nothing was queued.
        ssize_t n = send(_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return Fail();
    }
}

int64_t Socket::UnacknowledgedBytes() const
{
    int queued = 0;
    // SIOCOUTQ gives the bytes still in the send queue; the result is -1 when the socket is closed
    // or the call fails.
    if (_fd < 0 || ioctl(_fd, SIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
}

int64_t Socket::Recv(void* data, size_t size)
{
    for (;;) {
        ssize_t n = recv(_fd, data, size, 0);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            _lastError = kWsaTimedOut;
            return -1;
        }
        return Fail();
    }
}

bool Socket::SendAll(const void* data, size_t size, uint32_t timeoutMs)
{
    const char* p = static_cast<const char*>(data);
    // Each chunk waits up to timeoutMs for room, so the whole send may take longer than timeoutMs.
    // A partial send moves the pointer on, and the loop sends the rest.
    while (size > 0) {
        int ready = WaitWritable(timeoutMs);
        if (ready <= 0) {
            if (ready == 0)
                _lastError = kWsaTimedOut;
            return false;
        }
        ssize_t n = send(_fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // Room that poll reported can be gone again by the time of the send; the loop simply
            // waits anew.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return Fail(), false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int Socket::WaitReadable(uint32_t timeoutMs)
{
    int rc = PollFor(_fd, POLLIN, timeoutMs);
    // Returns 1 when ready, 0 on time-out, and -1 with _lastError set on failure.
    return rc < 0 ? Fail() : (rc > 0 ? 1 : 0);
}

int Socket::WaitWritable(uint32_t timeoutMs)
{
    int rc = PollFor(_fd, POLLOUT, timeoutMs);
    return rc < 0 ? Fail() : (rc > 0 ? 1 : 0);
}

namespace
{
bool SetTimeout(int fd, int option, uint32_t ms)
{
    // Example: 2500 ms gives 2 s and 500000 µs. A value of 0 means calls wait with no time-out.
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}
}  // namespace

bool Socket::SetReceiveTimeout(uint32_t ms)
{
    return Check(SetTimeout(_fd, SO_RCVTIMEO, ms));
}

bool Socket::SetSendTimeout(uint32_t ms)
{
    return Check(SetTimeout(_fd, SO_SNDTIMEO, ms));
}

bool Socket::SetNoDelay(bool on)
{
    int v = on;
    return Check(setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0);
}

bool Socket::SetKeepAlive(bool on)
{
    int v = on;
    return Check(setsockopt(_fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) == 0);
}

bool Socket::SetBufferSizes(int sendBytes, int receiveBytes)
{
    bool ok = true;
    // Each size is tried even when the other fails; a size of zero or less leaves that buffer as
    // it is.
    if (sendBytes > 0)
        ok = setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) == 0 && ok;
    if (receiveBytes > 0)
        ok = setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes) == 0 && ok;
    return Check(ok);
}

int Socket::ReceiveBufferSize() const
{
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (_fd < 0 || getsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &bytes, &length) != 0)
        return -1;
    return bytes;
}

int Socket::SendBufferSize() const
{
    int bytes = 0;
    socklen_t length = sizeof bytes;
    if (_fd < 0 || getsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &bytes, &length) != 0)
        return -1;
    return bytes;
}

std::optional<uint32_t> DefaultRouteAddress()
{
    // The kernel's routing table: interface, destination, gateway, flags, ..., mask, all in hexadecimal.
    std::ifstream table("/proc/net/route");
    std::string line;
    std::getline(table, line);
    std::string device;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name;
        // destination and mask start non-zero, so a line that fails to parse cannot pass as the
        // default route.
        unsigned long destination = 1, gateway = 0, flags = 0, refs = 0, use = 0, metric = 0, mask = 1;
        fields >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refs >> use >> metric >>
            std::hex >> mask;
        constexpr unsigned long kRouteUp = 0x1;
        // The first route that is up and has a zero destination and zero mask is the default
        // route; its interface name is kept.
        if (fields && destination == 0 && mask == 0 && (flags & kRouteUp)) {
            device = name;
            break;
        }
    }
    if (device.empty())
        return std::nullopt;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<uint32_t> address;
    // The first IPv4 address on that interface is taken, in host byte order.
    for (ifaddrs* a = list; a && !address; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && device == a->ifa_name)
            address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    freeifaddrs(list);
    return address;
}

std::string HostName()
{
    char name[256] = {};
    // The name may fill at most one byte less than the zeroed buffer, so a cut-off name still ends
    // in a terminator.
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

bool Socket::SetLinger(bool on, int seconds)
{
    // Turning linger on with 0 seconds makes Close drop unsent data and reset the connection
    // instead of closing it normally.
    linger l{on ? 1 : 0, seconds};
    return Check(setsockopt(_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0);
}

void Socket::Shutdown()
{
    // Leaves the descriptor open for Close; the peer sees the end of the stream.
    if (const int fd = _fd; fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

void Socket::ShutdownSend()
{
    // Ends only the sending side, so replies can still be read.
    if (const int fd = _fd; fd >= 0)
        shutdown(fd, SHUT_WR);
}

void Socket::Close()
{
    // Taken once: a close from two threads closes the descriptor once.
    if (const int fd = _fd.exchange(-1); fd >= 0)
        close(fd);
}

// Gives 0 when the socket is closed or not bound; after Listen on port 0 it reports the port the
// kernel chose.
uint16_t Socket::LocalPort() const
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    return getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? ntohs(sa.sin_port) : 0;
}

uint32_t Socket::LocalAddress() const
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    return getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? ntohl(sa.sin_addr.s_addr) : 0;
}

// Gives 0 when the socket is not connected.
uint32_t Socket::PeerAddress() const
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    return getpeername(_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? ntohl(sa.sin_addr.s_addr) : 0;
}

uint16_t Socket::PeerPort() const
{
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    return getpeername(_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? ntohs(sa.sin_port) : 0;
}

}  // namespace platform
