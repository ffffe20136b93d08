#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"

namespace testsupport
{

// A TCP proxy in front of an FTP server that cuts a control or data connection after a number of bytes
// (both ways together), or the control connections at once, to show recovery; or that carries the data connections
// as a slow link does, or as a link that stands still. It rewrites "227" replies so that passive data connections pass
// through it too. Connections are counted from 0 in the order they are opened.
class FtpCuttingProxy
{
public:
    FtpCuttingProxy(const std::string& serverHost, uint16_t serverPort);
    ~FtpCuttingProxy();
    FtpCuttingProxy(const FtpCuttingProxy&) = delete;
    FtpCuttingProxy& operator=(const FtpCuttingProxy&) = delete;

    uint16_t Port() const { return _port; }
    // reset false ends the client's side with a plain close, as a server whose session dies would.
    void CutDataAfter(int connection, uint64_t bytes, bool reset = true);
    // Cuts, once, the data connection that carries the proxy's data past this many bytes, counted over every data
    // connection (both ways together): the cut comes where the bytes are, whichever connection a recovery opened.
    void CutDataAtTotal(uint64_t bytes, bool reset = true);
    void CutControlAfter(int connection, uint64_t bytes);
    // Cuts every control connection open now.
    void CutControl() { _cutControlEpoch++; }
    // Carries the data connections, both ways and all together, at this many bytes a second, as a slow link does: what
    // it has not passed yet waits in the connections' buffers. 0: as fast as they go.
    void SetDataRate(uint64_t bytesPerSecond);
    uint64_t DataRate() const;
    // Reads no more of the data connections once this many bytes passed, counted over all of them (both ways
    // together), as a link that stands still: the client's sends fill the buffers, then take nothing.
    void StallDataAfter(uint64_t bytes);
    // Whether the stall came: the bytes of StallDataAfter passed.
    bool DataStalled() const;
    // Data bytes passed so far, every connection both ways.
    uint64_t DataBytes() const;
    int DataConnections() const { return _dataCount; }
    int ControlConnections() const { return _controlCount; }
    int Cuts() const { return _cuts; }

private:
    struct Rule {
        bool data;
        int connection;  // -1: every data connection, with bytes counted over all of them
        uint64_t bytes;
        bool reset;
    };
    Rule RuleFor(bool data, int connection) const;
    void AcceptControl();
    void RelayControl(platform::Socket client, int index);
    void RelayData(platform::Socket listener, uint32_t address, uint16_t port);
    // Moves bytes both ways until one side ends or limit bytes have passed.
    void Relay(platform::Socket& client, platform::Socket& server, const Rule& rule);
    // Of n bytes read on a data connection under the total rule, how many may pass before its cut; cut tells
    // whether this connection is the one to cut.
    uint64_t TakeTotal(uint64_t n, bool* cut);
    // How many bytes a data connection may read now, at most want: 0 while the rate's budget is spent or the link
    // stands still.
    uint64_t DataBudget(uint64_t want);
    void SpendData(uint64_t n);
    std::string RewritePassive(const std::string& line);
    void Start(std::thread thread);

    std::string _serverHost;
    uint16_t _serverPort;
    platform::Socket _listener;
    uint16_t _port = 0;
    std::atomic<bool> _bStop{false};
    std::atomic<int> _controlCount{0};
    std::atomic<int> _dataCount{0};
    std::atomic<int> _cuts{0};
    std::atomic<int> _cutControlEpoch{0};
    mutable std::mutex _lock;
    std::vector<Rule> _rules;
    uint64_t _nTotalPassed = 0;  // data bytes passed under the total rule, before its cut
    bool _bTotalCut = false;
    uint64_t _nDataRate = 0;
    double _dDataTokens = 0;  // the rate's budget; below 0 after two connections spent the same bytes
    std::chrono::steady_clock::time_point _lastRefill;
    uint64_t _nStallAfter = std::numeric_limits<uint64_t>::max();
    uint64_t _nDataBytes = 0;
    std::vector<std::thread> _threads;
};

}  // namespace testsupport
