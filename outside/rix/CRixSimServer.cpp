/*
 * Runs the simulator's listeners and the state its sessions share. Start opens the FTP socket and,
 * when configured, the GbE listening socket, then starts AcceptLoop. AcceptLoop makes one session
 * per accepted connection and reaps finished ones. Stop wakes every wait, shuts the listeners,
 * joins the accept thread, and then stops and joins every session. Faults, the journal, the freeze
 * time and held replies are kept under the one _mx, and _cv is notified on each change so that
 * HoldReply, WaitThaw, Sleep and the Wait methods check again.
 */
#include "outside/rix/CRixSimServer.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "outside/rix/CRixSimFtpSession.h"
#include "outside/rix/CRixSimGbeSession.h"

namespace rixsim
{

std::vector<std::string> RixSimWelcome(RixSimWelcomeStyle eStyle, const std::string& szVersion)
{
    const std::string szLine = "220 Korvo FTP Server (v) " + szVersion;
    // The styles differ only in the block-size tail and the extra leading lines; None gives no
    // welcome line at all.
    switch (eStyle) {
        case RixSimWelcomeStyle::Standard:
            return {szLine + " B: 8"};
        case RixSimWelcomeStyle::NoBlockSize:
            return {szLine};
        case RixSimWelcomeStyle::Block2:
            return {szLine + " B: 2"};
        case RixSimWelcomeStyle::MultiLine:
            return {"220-Rix video server", "220-Clip transfer service", szLine + " B: 8"};
        case RixSimWelcomeStyle::None:
            break;
    }
    return {};
}

CRixSimServer::CRixSimServer(RixSimConfig config) : _config(std::move(config)) {}

CRixSimServer::~CRixSimServer()
{
    Stop();
}

bool CRixSimServer::Start()
{
    // A running server is not started twice. Start clears _bStopping, so once Stop has joined the
    // accept thread the server can be started again.
    if (_thAccept.joinable())
        return false;
    // The config is copied under the lock, since SetConfig may run at the same time.
    RixSimConfig config = GetConfig();
    _bStopping = false;
    _szStartError.clear();
    int nError = 0;
    _sockFtp = CRixSimSocket::Listen(config._szBindAddress, config._nFtpPort, &nError);
    if (!_sockFtp.IsOpen())
        _szStartError = "FTP port " + std::to_string(config._nFtpPort) + ": " + std::strerror(nError);
    else if (config._bGbe) {
        _sockGbe = CRixSimSocket::Listen(config._szBindAddress, config._nGbePort, &nError);
        if (!_sockGbe.IsOpen())
            _szStartError = "GbE port " + std::to_string(config._nGbePort) + ": " + std::strerror(nError);
    }
    // When either port fails, both sockets are closed, so a failed Start leaves no listener open.
    if (!_szStartError.empty()) {
        _sockFtp.Close();
        _sockGbe.Close();
        return false;
    }
    // The ports are read back from the sockets, so a configured port 0 reports the port the system
    // chose.
    _nFtpPort = _sockFtp.LocalPort();
    _nGbePort = config._bGbe ? _sockGbe.LocalPort() : 0;
    _thAccept = std::thread([this] { AcceptLoop(); });
    return true;
}

void CRixSimServer::Stop()
{
    {
        std::lock_guard lock(_mx);
        // The flag is set under _mx, so a waiter between its check and its wait on _cv cannot miss
        // it.
        _bStopping = true;
        _cv.notify_all();
    }
    // This wakes sessions waiting in the store's WaitChange so they see the stop.
    _store.NotifyAll();
    // Shutting the listeners down makes a pending poll return. They are closed only after the
    // accept thread has been joined.
    _sockFtp.Shutdown();
    _sockGbe.Shutdown();
    if (_thAccept.joinable())
        _thAccept.join();
    // Every session is stopped and joined, done or not. _vSessions is only touched by the accept
    // thread and, once that thread is joined, here, so it needs no lock.
    Reap(true);
    _sockFtp.Close();
    _sockGbe.Close();
}

void CRixSimServer::AcceptLoop()
{
    while (!_bStopping) {
        pollfd fds[2] = {{_sockFtp.Fd(), POLLIN, 0}, {_sockGbe.Fd(), POLLIN, 0}};
        // The 100 ms time-out lets the loop see _bStopping and reap finished sessions when no
        // connection comes. The GbE socket is polled only when open; otherwise its revents stays 0
        // and it is skipped below.
        int rc = poll(fds, _sockGbe.IsOpen() ? 2 : 1, 100);
        Reap(false);
        if (rc <= 0 || _bStopping)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            CRixSimSocket sock = (i == 0 ? _sockFtp : _sockGbe).Accept(0);
            if (!sock.IsOpen())
                continue;
            std::unique_ptr<CRixSimSession> session;
            // Session numbers count from 1 for each service, so the first FTP connection is
            // session 1.
            if (i == 0)
                session = std::make_unique<CRixSimFtpSession>(*this, std::move(sock), ++_nFtpSessions);
            else
                session = std::make_unique<CRixSimGbeSession>(*this, std::move(sock), ++_nGbeSessions);
            session->Start();
            _vSessions.push_back(std::move(session));
        }
    }
}

void CRixSimServer::Reap(bool bAll)
{
    for (auto it = _vSessions.begin(); it != _vSessions.end();) {
        // Each session is stopped before it is joined, so its thread can leave its loop.
        if (bAll || (*it)->IsDone()) {
            (*it)->Stop();
            (*it)->Join();
            it = _vSessions.erase(it);
        } else {
            ++it;
        }
    }
}

RixSimConfig CRixSimServer::GetConfig() const
{
    std::lock_guard lock(_mx);
    return _config;
}

void CRixSimServer::SetConfig(const RixSimConfig& config)
{
    std::lock_guard lock(_mx);
    _config = config;
}

void CRixSimServer::AddFault(const RixSimFault& fault)
{
    std::lock_guard lock(_mx);
    _vFaults.push_back(fault);
}

void CRixSimServer::ClearFaults()
{
    std::lock_guard lock(_mx);
    _vFaults.clear();
}

std::optional<RixSimFault> CRixSimServer::TakeFault(const std::string& szVerb, const std::string& szArg)
{
    std::lock_guard lock(_mx);
    for (auto& fault : _vFaults) {
        // Spent faults (_nTimes 0) and other verbs are skipped, and the verb is compared without
        // case.
        if (fault._nTimes == 0 || strcasecmp(fault._szCommand.c_str(), szVerb.c_str()) != 0)
            continue;
        // A fault naming a file matches an argument that ends in that name, compared without case;
        // e.g. "A.CLP" matches "/clips/a.clp" but not "B.CLP" or "A".
        if (!fault._szFile.empty() &&
            (szArg.size() < fault._szFile.size() ||
             strcasecmp(szArg.c_str() + szArg.size() - fault._szFile.size(), fault._szFile.c_str()) != 0))
            continue;
        // Only a positive count is used up. A count of 2 serves two commands, after which the
        // fault is skipped. The caller gets the fault with its count already lowered.
        if (fault._nTimes > 0)
            --fault._nTimes;
        return fault;
    }
    return std::nullopt;
}

void CRixSimServer::Record(const std::string& szChannel, uint32_t nSession, const std::string& szText)
{
    std::lock_guard lock(_mx);
    _vJournal.push_back({szChannel, nSession, szText});
    // This wakes WaitForJournal.
    _cv.notify_all();
}

std::vector<RixSimJournalEntry> CRixSimServer::Journal() const
{
    std::lock_guard lock(_mx);
    return _vJournal;
}

void CRixSimServer::ClearJournal()
{
    std::lock_guard lock(_mx);
    _vJournal.clear();
}

bool CRixSimServer::WaitForJournal(const std::string& szText, uint32_t nTimeoutMs) const
{
    std::unique_lock lock(_mx);
    return _cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
        return std::any_of(_vJournal.begin(), _vJournal.end(), [&](const auto& e) { return e._szText == szText; });
    });
}

void CRixSimServer::Freeze(uint32_t nMs)
{
    std::lock_guard lock(_mx);
    // A later Freeze replaces the thaw time, even with an earlier one.
    _tThaw = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    _cv.notify_all();
}

bool CRixSimServer::IsFrozen() const
{
    std::lock_guard lock(_mx);
    return std::chrono::steady_clock::now() < _tThaw;
}

bool CRixSimServer::HoldReply(uint32_t nMs, const std::function<bool()>& cut)
{
    // The cut is asked in slices: an ABOR sets it from the session's own thread, which does not notify.
    constexpr auto kSlice = std::chrono::milliseconds(10);
    // An nMs of 0 means the hold has no time limit.
    const auto tEnd = nMs ? std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs)
                          : std::chrono::steady_clock::time_point::max();
    std::unique_lock lock(_mx);
    // Only Release calls made after this point count; a Release made before the hold does not let
    // it through.
    const uint64_t nReleases = _nReleases;
    // _nHeld rises for the length of the hold, and the notify lets WaitHeld see it begin.
    ++_nHeld;
    _cv.notify_all();
    bool bGoesOn = false;
    while (!_bStopping) {
        if (_nReleases != nReleases || std::chrono::steady_clock::now() >= tEnd) {
            bGoesOn = true;
            break;
        }
        // A cut ends the hold with false, as the server's stop does.
        if (cut && cut())
            break;
        _cv.wait_for(lock, kSlice);
    }
    --_nHeld;
    _cv.notify_all();
    return bGoesOn;
}

void CRixSimServer::Release()
{
    std::lock_guard lock(_mx);
    ++_nReleases;
    _cv.notify_all();
}

bool CRixSimServer::WaitHeld(uint32_t nTimeoutMs) const
{
    std::unique_lock lock(_mx);
    return _cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] { return _nHeld > 0; });
}

bool CRixSimServer::WaitThaw() const
{
    std::unique_lock lock(_mx);
    // This returns at once when the thaw time has already passed; a stop wakes it early and makes
    // the result false.
    _cv.wait_until(lock, _tThaw, [&] { return _bStopping.load(); });
    return !_bStopping;
}

bool CRixSimServer::Sleep(uint32_t nMs) const
{
    std::unique_lock lock(_mx);
    return !_cv.wait_for(lock, std::chrono::milliseconds(nMs), [&] { return _bStopping.load(); });
}

}  // namespace rixsim
