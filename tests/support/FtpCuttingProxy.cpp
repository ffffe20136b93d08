/*
 * Relays an FTP client's control connections to the server, one thread each, and rewrites each 227
 * reply so that the client opens its passive data connection to a fresh loopback listener of the
 * proxy, whose thread then relays it to the server's own data address. Each relay asks RuleFor
 * once, at its start, for its connection's byte limit. Data relays also ask DataBudget before each
 * read and report what they read through SpendData, so the rate, the stall and the total cut are
 * shared under _lock across every data connection. Setting _bStop ends every loop, and the
 * destructor joins the threads that Start collected.
 */
#include "tests/support/FtpCuttingProxy.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "tests/support/JoinEvery.h"

namespace testsupport
{

FtpCuttingProxy::FtpCuttingProxy(const std::string& serverHost, uint16_t serverPort)
    : _serverHost(serverHost), _serverPort(serverPort)
{
    // When listening fails, _port stays 0.
    if (_listener.Listen("127.0.0.1", 0))
        _port = _listener.LocalPort();
    Start(std::thread(&FtpCuttingProxy::AcceptControl, this));
}

FtpCuttingProxy::~FtpCuttingProxy()
{
    // Each loop checks _bStop between short waits (poll timeouts of 20 or 5 ms in Relay), so every
    // thread comes to an end for the join.
    _bStop = true;
    JoinEvery(_lock, _threads);
}

void FtpCuttingProxy::Start(std::thread thread)
{
    // Both the accepting thread and the control relays (through RewritePassive) add threads, so
    // the list is guarded.
    std::lock_guard lock(_lock);
    _threads.push_back(std::move(thread));
}

void FtpCuttingProxy::CutDataAfter(int connection, uint64_t clientBytes, bool reset)
{
    std::lock_guard lock(_lock);
    _rules.push_back({true, connection, clientBytes, reset});
}

void FtpCuttingProxy::CutDataAtTotal(uint64_t bytes, bool reset)
{
    std::lock_guard lock(_lock);
    _rules.push_back({true, -1, bytes, reset});
}

void FtpCuttingProxy::SetDataRate(uint64_t bytesPerSecond)
{
    std::lock_guard lock(_lock);
    _nDataRate = bytesPerSecond;
    // The budget restarts empty from now, so the first reads after a change of rate wait until a
    // packet's worth has built up.
    _dDataTokens = 0;
    _lastRefill = std::chrono::steady_clock::now();
}

void FtpCuttingProxy::StallDataAfter(uint64_t bytes)
{
    std::lock_guard lock(_lock);
    _nStallAfter = bytes;
}

bool FtpCuttingProxy::DataStalled() const
{
    std::lock_guard lock(_lock);
    return _nDataBytes >= _nStallAfter;
}

uint64_t FtpCuttingProxy::DataRate() const
{
    std::lock_guard lock(_lock);
    return _nDataRate;
}

uint64_t FtpCuttingProxy::DataBytes() const
{
    std::lock_guard lock(_lock);
    return _nDataBytes;
}

uint64_t FtpCuttingProxy::DataBudget(uint64_t want)
{
    std::lock_guard lock(_lock);
    // Once the stall's byte count is reached, nothing more is read. Before that, want is trimmed
    // so that reads end exactly at that count: 1000 bytes left against a 64 KiB want gives 1000.
    if (_nDataBytes >= _nStallAfter)
        return 0;
    want = std::min(want, _nStallAfter - _nDataBytes);
    if (_nDataRate == 0)
        return want;
    // A twentieth of a second's bytes at most at once, and a packet's at least, so that the link flows evenly.
    const auto now = std::chrono::steady_clock::now();
    // At 100000 bytes a second, most is 5000. If 30 ms passed since the last refill, 3000 tokens
    // are added, capped at 5000.
    const double most = std::max(static_cast<double>(_nDataRate) / 20.0, 1460.0);
    _dDataTokens = std::min(most, _dDataTokens + static_cast<double>(_nDataRate) *
                                                     std::chrono::duration<double>(now - _lastRefill).count());
    _lastRefill = now;
    // Since most is never under 1460, this waits for a full packet's worth: with 3000 tokens the
    // call returns min(want, 3000), and with fewer than 1460 it returns 0.
    if (_dDataTokens < std::min(most, 1460.0))
        return 0;
    return std::min(want, static_cast<uint64_t>(_dDataTokens));
}

void FtpCuttingProxy::SpendData(uint64_t n)
{
    std::lock_guard lock(_lock);
    // Every byte read counts, even bytes a cut keeps from being forwarded. Tokens go negative when
    // two connections spend one budget, and later reads wait until the refill covers the debt.
    _nDataBytes += n;
    if (_nDataRate != 0)
        _dDataTokens -= static_cast<double>(n);
}

uint64_t FtpCuttingProxy::TakeTotal(uint64_t n, bool* cut)
{
    std::lock_guard lock(_lock);
    *cut = false;
    // After the one total cut, every later data connection passes without a limit.
    if (_bTotalCut)
        return n;
    for (const Rule& r : _rules) {
        if (r.data && r.connection < 0) {
            // Only the first total rule counts. r.bytes exceeds _nTotalPassed here, because
            // reaching it sets _bTotalCut. For example, with 800 of 1000 passed and 500 read, take
            // is 200 and this connection is cut.
            const uint64_t take = std::min(n, r.bytes - _nTotalPassed);
            _nTotalPassed += take;
            *cut = _bTotalCut = _nTotalPassed >= r.bytes;
            return take;
        }
    }
    return n;
}

void FtpCuttingProxy::CutControlAfter(int connection, uint64_t clientBytes)
{
    std::lock_guard lock(_lock);
    // A control cut always resets the client's side.
    _rules.push_back({false, connection, clientBytes, true});
}

FtpCuttingProxy::Rule FtpCuttingProxy::RuleFor(bool data, int connection) const
{
    std::lock_guard lock(_lock);
    // The first matching rule wins, and a total rule (connection -1) matches every data
    // connection. With no match, the connection runs without a limit.
    for (const Rule& r : _rules)
        if (r.data == data && (r.connection == connection || (data && r.connection < 0)))
            return r;
    return {data, connection, std::numeric_limits<uint64_t>::max(), true};
}

void FtpCuttingProxy::AcceptControl()
{
    while (!_bStop) {
        platform::Socket client = _listener.Accept(50);
        if (client.IsValid())
            Start(std::thread(&FtpCuttingProxy::RelayControl, this, std::move(client), _controlCount++));
    }
}

void FtpCuttingProxy::RelayControl(platform::Socket client, int index)
{
    platform::Socket server;
    if (!server.Connect(_serverHost, _serverPort, 5000))
        return;
    Relay(client, server, RuleFor(false, index));
}

void FtpCuttingProxy::RelayData(platform::Socket listener, uint32_t address, uint16_t port)
{
    // Data connections are numbered in the order their relay threads start.
    int index = _dataCount++;
    platform::Socket client;
    while (!_bStop && !client.IsValid())
        client = listener.Accept(50);
    platform::Socket server;
    if (!client.IsValid() || !server.Connect(address, port, 5000))
        return;
    Relay(client, server, RuleFor(true, index));
}

std::string FtpCuttingProxy::RewritePassive(const std::string& line)
{
    unsigned v[6];
    size_t open = line.rfind('(');
    // Any line other than a 227 with six numbers in parentheses passes unchanged. So does every
    // line when no listener can be opened.
    if (line.rfind("227", 0) != 0 || open == std::string::npos ||
        std::sscanf(line.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return line;
    platform::Socket listener;
    if (!listener.Listen("127.0.0.1", 0, 1))
        return line;
    // A slow link acknowledges the client's bytes as slowly as it carries them: the relay's receive buffer is kept
    // to a tenth of a second's bytes, which the accepted connection inherits, so that a client's send queue drains
    // at the link's rate rather than into the relay.
    if (const uint64_t rate = DataRate(); rate != 0) {
        // For example, 1000000 bytes a second gives 100000; 10000 gives 1000, raised to 4096; the
        // top is 1 MiB.
        const int bytes = static_cast<int>(std::clamp<uint64_t>(rate / 10, 4096, 1 << 20));
        setsockopt(listener.Fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    uint16_t port = listener.LocalPort();
    uint32_t address = (v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
    Start(std::thread(&FtpCuttingProxy::RelayData, this, std::move(listener), address,
                      static_cast<uint16_t>(v[4] * 256 + v[5])));
    return "227 Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF) +
           ").\r\n";
}

void FtpCuttingProxy::Relay(platform::Socket& client, platform::Socket& server, const Rule& rule)
{
    const bool control = !rule.data;
    const bool total = rule.data && rule.connection < 0;
    // Under the total rule the per-connection limit is off, and TakeTotal decides both how much
    // passes and whether this connection is cut.
    const uint64_t limit = total ? std::numeric_limits<uint64_t>::max() : rule.bytes;
    const int epoch = _cutControlEpoch;
    uint64_t passed = 0;
    bool cut = false;
    std::string lines;  // server text not yet forwarded, when replies are rewritten
    std::vector<char> buf(1 << 16);
    // Moves one read of at most room bytes from one side to the other; false when the link ends.
    auto pass = [&](platform::Socket& from, platform::Socket& to, bool fromServer, size_t room) {
        int64_t n = from.Recv(buf.data(), room);
        if (n <= 0)
            return false;
        if (rule.data)
            SpendData(static_cast<uint64_t>(n));
        // With a limit of 1000, 900 passed and 500 read, 100 are forwarded and the link is cut;
        // the rest is dropped.
        uint64_t forward = std::min<uint64_t>(static_cast<uint64_t>(n), limit - passed);
        bool totalCut = false;
        if (total)
            forward = TakeTotal(static_cast<uint64_t>(n), &totalCut);
        passed += forward;
        std::string out(buf.data(), forward);
        // Server text on a control connection is kept until a whole CRLF line has arrived, so a
        // 227 reply split across reads is still rewritten.
        if (control && fromServer) {
            lines += out;
            out.clear();
            for (size_t eol; (eol = lines.find("\r\n")) != std::string::npos;) {
                out += RewritePassive(lines.substr(0, eol + 2));
                lines.erase(0, eol + 2);
            }
        }
        if (!out.empty() && !to.SendAll(out.data(), out.size(), 5000))
            return false;
        cut = total ? totalCut : passed >= limit;
        return !cut;
    };
    while (!_bStop) {
        // CutControl raises the epoch, and each control relay compares it with the value it saw
        // when it started.
        if (control && _cutControlEpoch != epoch) {
            cut = true;
            break;
        }
        // A paced or stalled data connection reads only what the link may pass now; the rest waits in the buffers.
        const size_t room = rule.data ? static_cast<size_t>(DataBudget(buf.size())) : buf.size();
        const short events = room > 0 ? POLLIN : 0;
        pollfd p[2] = {{client.Fd(), events, 0}, {server.Fd(), events, 0}};
        // With no budget, poll watches no events and only sleeps 5 ms before the budget is asked
        // for again.
        if (poll(p, 2, room > 0 ? 20 : 5) <= 0)
            continue;
        if (p[0].revents && !pass(client, server, false, room))
            break;
        if (p[1].revents && !pass(server, client, true, room))
            break;
    }
    if (cut)
        ++_cuts;
    // A cut resets the client's side at once, as a broken link would, unless a plain close is asked.
    if (cut && rule.reset)
        client.SetLinger(true, 0);
    server.Close();
    client.Close();
}

}  // namespace testsupport
