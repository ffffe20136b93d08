/*
 * Runs an FTP client session: it picks a server from a list, pings, resolves and connects, logs in
 * and sets image type, then sends commands on the control connection and pairs each reply with the
 * command it answers. Every command goes through SendCtrl, which records it in _owed before
 * sending and first settles any reply still owed with a NOOP. ReadReply cuts reply lines out of
 * _replyBuffer, pairs them through _owed and keeps the result in _answers for AwaitReply, AnswerOf
 * and WasOpened. GetMsgReply waits for the newest command's reply, and AbortTransfer and Close end
 * a running transfer with a bounded wait. Socket failures go through OnFtpSocketError, which
 * closes both connections and forgets what was owed.
 */
#include "ftp/CKorvoFtpClient.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/CIcmpPing.h"
#include "common/CLogManager.h"
#include "ftp/FtpConnectText.h"

namespace
{
// Process-wide switches shared by every client: with recovery on, Connect probes REST support;
// passive is stored here and read through IsFtpPassive.
std::atomic<bool> g_bFtpRecovery{true};
std::atomic<bool> g_bFtpPassive{true};
// Set by the first ping that cannot be sent, so that note is logged once per process.
std::atomic<bool> g_bPingUnsentLogged{false};
// A Ping result that, even with nothing sent, counts as a failed ping rather than a missing ICMP
// socket.
constexpr int kPingUnresolved = 3;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A reply line starts with three digits; the fourth character then tells a last line (' ') from
// the first of several ('-').
bool StartsWithCode(std::string_view line)
{
    return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// The command line as logged: without its CR LF, and without the password.
std::string LoggedCommand(const std::string& line)
{
    std::string text = line.substr(0, line.find("\r\n"));
    // rfind at position 0 tests for a prefix; a bare PASS with an empty password has nothing to
    // hide and is logged as it is.
    if (text.rfind("PASS ", 0) == 0)
        text = "PASS ****";
    return text;
}

std::string Where(const FtpServerEntry& entry)
{
    return entry.szHost + ":" + std::to_string(entry.nPort);
}

// A reply as quoted in a text: on one line.
std::string Quoted(const std::string& reply)
{
    return OneLineReply(reply);
}

// The start of what came instead of a reply, fit to print: at most 40 bytes, anything but printable ASCII as \xNN.
std::string NoReplyExcerpt(std::string_view text)
{
    constexpr size_t kMost = 40;
    std::string excerpt = "\"";
    for (char c : text.substr(0, kMost)) {
        const auto byte = static_cast<unsigned char>(c);
        // Quotes and backslashes are escaped as well, so the excerpt stays one unambiguous quoted
        // string: a"b shows as a\x22b.
        if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            excerpt += escaped;
        } else {
            excerpt += c;
        }
    }
    // The closing quote is followed by ... when more than 40 bytes came.
    excerpt += text.size() > kMost ? "\"..." : "\"";
    return excerpt;
}

// A decimal number read as far as it goes; false when no digit comes first or it overflows.
bool ParseDecimal(std::string_view text, uint64_t limit, uint64_t* pValue)
{
    uint64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Checked before the multiply, so nothing wraps. Example with limit 65535: value 6553 and
        // digit 6 give (65535-6)/10 = 6552, so 65536 is refused; digit 5 gives 6553, not greater,
        // so 65535 passes.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    *pValue = value;
    // Text after the digits ends the read without failing ("21/x" reads 21); with no leading digit
    // the result is false and *pValue is set to 0.
    return i > 0;
}
}  // namespace

CKorvoFtpClient::CKorvoFtpClient(const std::string& logName) : _szLogName(logName), _dataSocket(logName)
{
    // The data socket's waits end on a session abort, a data-only abort, or the cut that
    // OnFtpSocketError sets.
    _dataSocket.SetAbortCheck([this] { return IsAborted() || IsDataAborted() || _bDataCut.load(); });
}

bool CKorvoFtpClient::IsAborted() const
{
    // The outside flag's pointer is loaded once, so the null test and the read use the same flag.
    const std::atomic<bool>* signal = _pAbortSignal.load();
    return _bAbort.load() || (signal && signal->load());
}

bool CKorvoFtpClient::IsDataAborted() const
{
    const std::atomic<bool>* signal = _pDataAbortSignal.load();
    return signal && signal->load();
}

// Waits for the reply paired with one ticket: 0 when it came with a code, 1 when the deadline
// passed or an abort came, -1 otherwise. With firstReply, a transfer's preliminary (1xx) answer
// counts as well.
int CKorvoFtpClient::AwaitReply(Ticket ticket, const DeadlineFn& deadline, int* pCode, bool firstReply)
{
    std::lock_guard lock(_lock);
    if (pCode)
        *pCode = 0;
    for (;;) {
        // Searched newest first among the kept answers, so the latest one for the ticket is taken.
        for (auto it = _answers.rbegin(); it != _answers.rend(); ++it) {
            if (it->nTicket != ticket || (!it->bFinal && !firstReply))
                continue;
            _szLastReply = it->szText;
            _nLastReplyCode = it->nCode;
            if (pCode)
                *pCode = it->nCode;
            return it->nCode > 0 ? 0 : -1;
        }
        // Checked after the kept answers: a ticket no longer owed with no answer kept was skipped
        // by a later reply, dropped when the session ended, or pushed out of the kept answers.
        if (!_owed.IsOwed(ticket)) {
            SetLastFailure("the server sent no reply to that command");
            return -1;
        }
        if (!_ctrlSocket.IsValid())
            return -1;
        Ticket got = 0;
        int code = 0;
        // keep is true: a time-out or abort returns 1 and leaves the connection open, so the
        // caller decides what follows.
        const int read = ReadReply(deadline, true, &got, &code);
        if (read == 1)
            return 1;
        if (read != 0)
            return -1;
    }
}

bool CKorvoFtpClient::IsOwed(Ticket ticket)
{
    std::lock_guard lock(_lock);
    // Ticket 0 stands for no command and is never owed.
    return ticket != 0 && _owed.IsOwed(ticket);
}

// The final code of a ticket from the kept answers; 0 with empty text when none is kept (not come
// yet, or pushed out).
int CKorvoFtpClient::AnswerOf(Ticket ticket, std::string* pText)
{
    std::lock_guard lock(_lock);
    for (auto it = _answers.rbegin(); it != _answers.rend(); ++it) {
        if (it->nTicket == ticket && it->bFinal) {
            if (pText)
                *pText = it->szText;
            return it->nCode;
        }
    }
    if (pText)
        pText->clear();
    return 0;
}

bool CKorvoFtpClient::WasOpened(Ticket ticket)
{
    std::lock_guard lock(_lock);
    // A kept answer that is not final is a transfer's 1xx, so the server opened the transfer.
    return std::any_of(_answers.begin(), _answers.end(),
                       [ticket](const Answer& answer) { return answer.nTicket == ticket && !answer.bFinal; });
}

void CKorvoFtpClient::KeepAnswer(Ticket ticket, int code, const std::string& text)
{
    // Enough for every command an exchange may have in flight; older ones are read by nobody any more.
    constexpr size_t kKept = 64;
    Answer answer;
    answer.nTicket = ticket;
    answer.nCode = code;
    // Pair has already run for this reply: a final reply took the command out of _owed, while a
    // 1xx leaves the transfer owed and so is kept as not final. A reply that answers no command is
    // final.
    answer.bFinal = ticket == 0 || !_owed.IsOwed(ticket);
    answer.szText = text;
    _answers.push_back(std::move(answer));
    while (_answers.size() > kKept)
        _answers.pop_front();
}

void CKorvoFtpClient::TakeArrivedReplies()
{
    std::lock_guard lock(_lock);
    // Only takes replies already buffered or readable now: with a deadline of now, ReadReply
    // returns 1 at once when no whole reply is there, and a partial one stays buffered.
    while (!_owed.Empty() && IsReplyPending()) {
        Ticket ticket = 0;
        int code = 0;
        if (ReadReply([] { return std::chrono::steady_clock::now(); }, true, &ticket, &code) != 0)
            break;
    }
}

CKorvoFtpClient::Ticket CKorvoFtpClient::PendingTransfer()
{
    std::lock_guard lock(_lock);
    // The transfer command's ticket while its reply is still owed, else 0.
    return _nTransferTicket != 0 && _owed.IsOwed(_nTransferTicket) ? _nTransferTicket : 0;
}

std::chrono::steady_clock::time_point CKorvoFtpClient::GetLastDataTaken() const
{
    // _nLastDataTaken holds a steady_clock tick count, turned back into a time point; the later of
    // it and the data socket's send progress is returned.
    const auto taken = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(_nLastDataTaken.load()));
    return std::max(taken, _dataSocket.LastProgress());
}

// Ends an open transfer with ABOR: 0 when nothing was open or both the transfer's and the abort's
// replies came, 1 on a deadline or abort, -1 when the ABOR could not be sent or a read failed.
// dataGraceMs bounds how long an upload's data connection stays open while the server's answer is
// awaited.
int CKorvoFtpClient::AbortTransfer(const DeadlineFn& deadline, uint32_t dataGraceMs)
{
    std::lock_guard lock(_lock);
    // A transfer that ended already needs no abort.
    TakeArrivedReplies();
    const Ticket transfer = PendingTransfer();
    // Uploads get a reset below; downloads and listings get a plain close.
    const bool upload = _nTransferType == kStore || _nTransferType == kAppend || _nTransferType == kStoreAt;
    // Reset, not closed: a server that reads no command during a transfer would first read, at its own pace, all of
    // the data still on its way, and a closed upload tells it the data is whole.
    const auto endData = [this, upload] {
        if (!_dataSocket.IsOpen())
            return;
        if (upload) {
            theLogManager.LogTo(_szLogName, "[%08x] Data connection reset behind the ABOR", Handle());
            _dataSocket.Reset();
        } else {
            _dataSocket.Close();
        }
    };
    // Nothing owed: any data connection left is ended and the transfer forgotten, with no ABOR
    // sent.
    if (transfer == 0) {
        endData();
        _nTransferType = 0;
        return 0;
    }
    if (SendCtrl("ABOR\r\n") != 0) {
        endData();
        return -1;
    }
    // SendCtrl stores the ticket it pushed in _nLastSent.
    const Ticket abort = _nLastSent;
    // A download's data needs no grace: the server learns of the abort from its end as well.
    if (!upload)
        endData();
    const auto dataEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dataGraceMs);
    for (;;) {
        // Done once the transfer's end came and the ABOR either got its reply or may have been
        // answered by the transfer's own 2xx.
        if (!_owed.IsOwed(transfer) && _owed.IsSettled(abort))
            break;
        Ticket ticket = 0;
        int code = 0;
        // While the data connection is open the wait ends at the grace time at the latest; once it
        // is closed, only the caller's deadline counts.
        const int read = ReadReply(
            [&] { return _dataSocket.IsOpen() ? std::min(dataEnd, deadline()) : deadline(); }, true, &ticket, &code);
        // The grace ran out with time still left: the data connection is ended and the wait goes
        // on to the full deadline.
        if (read == 1 && _dataSocket.IsOpen() && std::chrono::steady_clock::now() < deadline()) {
            endData();
            continue;
        }
        if (read != 0) {
            endData();
            // 1 for a time-out or abort, -1 for a read that failed and ended the session.
            return read == 1 ? 1 : -1;
        }
        // The server answered: it needs no more of the data.
        endData();
    }
    endData();
    _nTransferType = 0;
    // The transfer's final reply text goes to _szEndReply; it stays empty when that reply is no
    // longer kept.
    _szEndReply.clear();
    AnswerOf(transfer, &_szEndReply);
    return 0;
}

void CKorvoFtpClient::SetReplyWait(uint32_t ms)
{
    std::lock_guard lock(_lock);
    _nReplyWaitMs = ms;
    // 0 restores the control time-out as the reply wait; the socket's own receive time-out is set
    // to match.
    _ctrlSocket.SetReceiveTimeout(ms ? ms : _timeouts.nControlMs);
}

// Returns WaitReadable's result once it is non-zero, -2 on an abort, and 0 when the deadline
// passed with nothing ready.
int CKorvoFtpClient::WaitControl(std::chrono::steady_clock::time_point deadline)
{
    // In slices, so that an abort from another thread is seen at once without touching the socket; what has come
    // already is taken, also once the deadline passed or an abort came.
    constexpr auto kSlice = std::chrono::milliseconds(50);
    for (;;) {
        // A zero wait first, so data already there is taken before the abort and deadline checks.
        const int now = Replies().WaitReadable(0);
        if (now != 0)
            return now;
        if (IsAborted())
            return -2;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return 0;
        const auto wait = std::min<std::chrono::steady_clock::duration>(left, kSlice);
        // +1 ms because the cast truncates: a remainder under a millisecond would otherwise give a
        // zero wait and spin.
        const int rc = Replies().WaitReadable(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1));
        if (rc != 0)
            return rc;
    }
}

CKorvoFtpClient::~CKorvoFtpClient()
{
    // QUIT is sent, and a running transfer ended, while the control connection still stands.
    if (_ctrlSocket.IsValid())
        Close(true, false);
    // The data connection is closed even when the control connection was gone already.
    _dataSocket.Close();
}

void CKorvoFtpClient::SetFtpRecovery(bool on)
{
    g_bFtpRecovery = on;
}

bool CKorvoFtpClient::IsFtpRecovery()
{
    return g_bFtpRecovery;
}

void CKorvoFtpClient::SetFtpPassive(bool on)
{
    g_bFtpPassive = on;
}

bool CKorvoFtpClient::IsFtpPassive()
{
    return g_bFtpPassive;
}

// Parses a '|'-separated list of [user[:password]@]host[:port] entries into _servers; entries with
// a bad port or no host, and hosts already listed, are skipped.
int CKorvoFtpClient::AddFtpServer(const std::string& list, bool connect)
{
    theLogManager.LogTo(_szLogName, "AddFtpServer: %s", list.c_str());
    size_t start = 0;
    // <= so that a trailing '|' yields one last empty piece, which is skipped; an empty list gives
    // a single empty piece.
    while (start <= list.size()) {
        size_t end = list.find('|', start);
        if (end == std::string::npos)
            end = list.size();
        std::string piece = list.substr(start, end - start);
        start = end + 1;

        FtpServerEntry entry;
        std::string host = piece;
        // The first '@' ends the account; within it, the first ':' ends the user name.
        size_t at = piece.find('@');
        if (at != std::string::npos) {
            std::string account = piece.substr(0, at);
            size_t colon = account.find(':');
            if (colon != std::string::npos) {
                entry.szUser = account.substr(0, colon);
                entry.szPassword = account.substr(colon + 1);
            } else {
                entry.szUser = account;
            }
            host = piece.substr(at + 1);
        }
        size_t colon = host.find(':');
        if (colon != std::string::npos) {
            uint64_t port = 0;
            // Port 0 and values over 65535 are refused, and the entry is skipped; text after the
            // digits is ignored, so host:21/dir keeps port 21.
            if (!ParseDecimal(std::string_view(host).substr(colon + 1), 65535, &port) || port == 0) {
                theLogManager.LogTo(_szLogName, "AddFtpServer: bad port in [%s] !", piece.c_str());
                continue;
            }
            entry.nPort = static_cast<uint16_t>(port);
            host.resize(colon);
        } else if (size_t slash = host.find('/'); slash != std::string::npos) {
            host.resize(slash);
        }
        entry.szHost = host;
        if (host.empty())
            continue;
        // Compared by host alone: a second entry for the same host with other credentials or
        // another port is dropped.
        bool known = false;
        for (const FtpServerEntry& e : _servers)
            known = known || e.szHost == host;
        if (!known)
            _servers.push_back(entry);
    }
    // One past the last index, so Connect's next round starts at index 0.
    _nLastServer = _servers.size();
    // A connection is made only when asked for and none is open.
    if (connect && !IsConnected())
        return Connect();
    return 0;
}

bool CKorvoFtpClient::IsConnected()
{
    std::lock_guard lock(_lock);
    return _ctrlSocket.IsValid();
}

// Tries each listed server once, starting after the one last used, then probes REST and runs
// OnConnected; returns 0 or the failing step's code.
int CKorvoFtpClient::Connect()
{
    std::lock_guard lock(_lock);
    if (_servers.empty())
        return -1;
    if (_ctrlSocket.IsValid())
        Close(true, false);
    _bServerClosed = false;

    const size_t count = _servers.size();
    // Example: with 3 servers and _nLastServer 1, the tries go 2, 0, 1, and the index that
    // connects is stored for the next round.
    size_t first = _nLastServer + 1 >= count ? 0 : _nLastServer + 1;
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        size_t index = (first + i) % count;
        result = ConnectServer(_servers[index]);
        if (result == 0) {
            _nLastServer = index;
            break;
        }
        // Each failed try is closed; the round ends early on an abort or when OnConnectError
        // returns false, which this class's own hook never does.
        Close(true, false);
        if (IsAborted() || !OnConnectError(result))
            return result;
    }
    if (result != 0)
        return result;

    if (IsFtpRecovery()) {
        // REST 0 tests resume support: only a 350 reply counts as support.
        if (SendCtrl("REST 0\r\n") != 0) {
            theLogManager.LogTo(_szLogName, "[%08x] FAILED to send REST Command !", Handle());
            return 8;
        }
        int code = 0;
        if (GetMsgReply(&code) != 0)
            return 8;
        _bRestSupported = code == 350;
        theLogManager.LogTo(_szLogName, "[%08x] FTP Server %s REST Command !!", Handle(),
                            _bRestSupported ? "SUPPORT" : "* DOES NOT SUPPORT *");
        Noop();
    } else {
        // With recovery off, REST is taken as supported without asking.
        _bRestSupported = true;
    }

    result = OnConnected();
    // A failure in OnConnected closes the new session again.
    if (result != 0)
        Close(true, false);
    else
        _szLastFailure.clear();  // a later text must not quote the cause of an earlier failure
    return result;
}

// Returns 0 when connected and logged in; otherwise a code for the step that failed, with
// _szLastFailure set on most paths.
int CKorvoFtpClient::ConnectServer(const FtpServerEntry& entry)
{
    theLogManager.LogTo(_szLogName, "Trying to open ftp server [ %s:%hu ]", entry.szHost.c_str(), entry.nPort);
    // The ping and the name lookup take their own time: a cancel given before them spares it.
    if (IsAborted()) {
        SetLastFailure("cancelled");
        return 4;
    }
    CIcmpPing ping;
    int32_t roundTrip = -1;
    int pingResult = ping.Ping(entry.szHost.c_str(), _timeouts.nPingMs, &roundTrip);
    // A ping that could not be sent is no failure unless the name did not resolve; that case, like
    // any failed ping, ends with 10.
    if (!ping.IsSent() && pingResult != kPingUnresolved) {
        // Ordinary users may have no ICMP socket at all: then the connection's own time-out decides.
        if (!g_bPingUnsentLogged.exchange(true))
            theLogManager.LogTo(_szLogName, "*** Ping cannot be sent [ %i / 0x%08x ] - connecting without it",
                                pingResult, static_cast<unsigned>(ping.GetLastError()));
    } else if (pingResult != 0 || roundTrip < 0) {
        theLogManager.LogTo(_szLogName, "*** Server [%s] Ping FAILED [ %i ] !!", entry.szHost.c_str(), pingResult);
        SetLastFailure(entry.szHost + " does not answer a ping");
        return 10;
    }
    if (IsAborted()) {
        SetLastFailure("cancelled");
        return 4;
    }
    auto address = platform::ResolveIPv4(entry.szHost);
    if (!address) {
        SetLastFailure("cannot resolve " + entry.szHost);
        return 2;
    }
    if (IsAborted()) {
        SetLastFailure("cancelled");
        return 4;
    }
    // Holds the socket error of the last failed connect, 0 once one worked.
    _nConnectError = 0;
    // A cancel from another thread ends the connect itself, not only the waits after it.
    if (!_ctrlSocket.Connect(*address, entry.nPort, _timeouts.nControlMs, [this] { return IsAborted(); })) {
        _nConnectError = _ctrlSocket.LastError();
        if (_nConnectError == platform::kWsaInterrupted) {
            theLogManager.LogTo(_szLogName, "*** Connection to [ %s ] cancelled", Where(entry).c_str());
            SetLastFailure("cancelled");
            return 4;
        }
        theLogManager.LogTo(_szLogName, "*** FAILED to connect socket ! [0x%08x]",
                            static_cast<unsigned>(_nConnectError));
        SetLastFailure("cannot connect to " + Where(entry) + ": " + SocketErrorText(_nConnectError));
        return 4;
    }
    // Each new session starts with the control time-out as its reply wait.
    _nReplyWaitMs = 0;
    _ctrlSocket.SetReceiveTimeout(_timeouts.nControlMs);
    _ctrlSocket.SetSendTimeout(_timeouts.nControlMs);
    _ctrlSocket.SetNoDelay(true);
    // A command sink set from outside takes the place of the send thread, which is made only
    // without one.
    if (!_pCommandSink) {
        _pCtrlSend = std::make_unique<CAsyncSendSocket>(_ctrlSocket, _timeouts.nControlMs, "default");
        _pCtrlSend->SetAbortCheck([this] { return IsAborted(); });
    }
    // The reply buffer and the owed list start empty, with the welcome owed, so GetMsgReply awaits
    // it as the newest ticket.
    _nReplyPending = 0;
    _owed.Clear();
    _owed.PushWelcome();

    int code = 0;
    if (GetMsgReply(&code) != 0) {
        theLogManager.LogTo(_szLogName, "[%08x] FAILED to receive welcome message !", Handle());
        // _szLastFailure already holds GetMsgReply's cause, which is quoted after the server's
        // address.
        SetLastFailure("no welcome from " + Where(entry) + ": " + _szLastFailure);
        return 5;
    }
    // A server that cannot take the session now ("421 Too many connections") says so in place of its welcome
    // and closes: that is no welcome, and its words are the cause.
    if (code >= 400) {
        theLogManager.LogTo(_szLogName, "[%08x] *** Server refused the session !", Handle());
        SetLastFailure(Where(entry) + " refused the session: \"" + Quoted(_szLastReply) + "\"");
        OnFtpError(code);
        return 5;
    }
    OnWelcomeMsg();

    // An empty user name is sent as a bare USER.
    if (SendCtrl(entry.szUser.empty() ? "USER\r\n" : "USER " + entry.szUser + "\r\n") != 0) {
        theLogManager.LogTo(_szLogName, "[%08x] FAILED to send USER message !", Handle());
        return 6;
    }
    if (GetMsgReply(&code) != 0) {
        theLogManager.LogTo(_szLogName, "[%08x] receive USER response failed !", Handle());
        SetLastFailure("no log-in reply from " + Where(entry) + ": " + _szLastFailure);
        return 7;
    }
    // 331 asks for a password; a 230 without one means already logged in, and any other code falls
    // to the refusal below.
    if (code == 331) {
        if (SendCtrl(entry.szPassword.empty() ? "PASS\r\n" : "PASS " + entry.szPassword + "\r\n") != 0) {
            theLogManager.LogTo(_szLogName, "[%08x] FAILED to send PASS message !", Handle());
            return 8;
        }
        if (GetMsgReply(&code) != 0) {
            SetLastFailure("no log-in reply from " + Where(entry) + ": " + _szLastFailure);
            return 7;
        }
    }
    if (code != 230) {
        SetLastFailure("log-in refused by " + Where(entry) + ": " + Quoted(_szLastReply));
        OnFtpError(code);
        return 7;
    }
    // Servers start in ASCII mode, which rewrites line ends in the data: media must go as image.
    int typeCode = 0;
    // SendCommand fails only without a reply; a refused TYPE is passed to OnFtpError but does not
    // fail the connect.
    if (!SendCommand("TYPE I\r\n", &typeCode))
        return 7;
    if (typeCode >= 400)
        OnFtpError(typeCode);
    return 0;
}

int CKorvoFtpClient::Close(bool sendQuit, bool abort)
{
    // After a download or an abort nothing more is owed: a stopped server must not hold the close up.
    const bool bounded = abort || _nTransferType == kRetrieve || _nTransferType == kList;
    // GetMsgReply and SettleOwed end their waits at this deadline when it comes before their own.
    if (bounded)
        _closeDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_timeouts.nCloseMs);
    // Clears the close deadline on every return, so later waits are no longer cut by it.
    struct EndBound {
        CKorvoFtpClient& self;
        ~EndBound() { self._closeDeadline.reset(); }
    } endBound{*this};
    // A transfer whose data connection a cancel cut already still runs on the server: it is ended too.
    if (_dataSocket.IsOpen() || PendingTransfer() != 0)
        FtpCloseFile(abort);
    std::lock_guard lock(_lock);
    if (_ctrlSocket.IsValid()) {
        theLogManager.LogTo(_szLogName, "[%08x] Close Ftp ...", Handle());
        if (sendQuit && SendCtrl("QUIT\r\n") == 0) {
            // What becomes of the QUIT is no cause: a server that refused the session closes before its reply.
            const std::string failure = _szLastFailure;
            const bool noReply = _bLastAnswerNoReply;
            // Waits for the QUIT's reply; the failure text and flag saved above are put back after
            // it.
            GetMsgReply(nullptr);
            _szLastFailure = failure;
            _bLastAnswerNoReply = noReply;
        }
    }
    // Closes the control connection and forgets what was owed, whether or not the QUIT went.
    CloseSockets();
    return 0;
}

// Lets the session go without QUIT or ABOR: an upload's data connection is reset, so it does not
// end as a closed, whole upload; any other is closed.
void CKorvoFtpClient::Drop()
{
    std::lock_guard lock(_lock);
    if (_dataSocket.IsOpen()) {
        if (_nTransferType == kStore || _nTransferType == kAppend || _nTransferType == kStoreAt)
            _dataSocket.Reset();
        else
            _dataSocket.Close();
    }
    if (_ctrlSocket.IsValid())
        theLogManager.LogTo(_szLogName, "[%08x] Session let go of, %zu command(s) unanswered", Handle(), _owed.Count());
    _nTransferType = 0;
    CloseSockets();
}

int CKorvoFtpClient::Noop()
{
    std::lock_guard lock(_lock);
    if (SendCtrl("NOOP\r\n") != 0)
        return -1;
    int code = 0;
    const int result = GetMsgReply(&code);
    // Negative for a failed read; otherwise the NOOP's reply code.
    return result < 0 ? result : code;
}

bool CKorvoFtpClient::IsReplyPending()
{
    std::lock_guard lock(_lock);
    if (!_ctrlSocket.IsValid())
        return false;
    // A reply that came in the same segment as the previous one waits in the buffer.
    return _nReplyPending > 0 || Replies().WaitReadable(0) == 1;
}

// 0 when sent, 1 with no control connection, 2 with nowhere to send, 4 when settling earlier
// replies failed, 3 when the send failed or fell short.
int CKorvoFtpClient::SendCtrl(const std::string& line)
{
    std::lock_guard lock(_lock);
    if (!_ctrlSocket.IsValid())
        return 1;
    IByteSink* commands = _pCommandSink ? _pCommandSink : _pCtrlSend.get();
    if (!commands)
        return 2;
    // Each command's answers come before the next goes: one still owed with no transfer open (a poll that a server
    // answers only once its transfer ended, or drops) is settled first by a NOOP, whose own answer tells them apart.
    if (!_bSettling && !_owed.Empty() && PendingTransfer() == 0) {
        // Guards against recursion: SettleOwed's own NOOP comes back through here.
        _bSettling = true;
        const bool settled = SettleOwed();
        _bSettling = false;
        if (!settled)
            return 4;
    }
    theLogManager.LogTo(_szLogName, "[%08x] > CTRL: %s", Handle(), LoggedCommand(line).c_str());
    // Owed from now: its reply may come before the send returns.
    _nLastSent = _owed.Push(line);
    // A failed or short send ends the session through OnFtpSocketError, which also clears the
    // entry just pushed.
    if (commands->Send(line.data(), line.size()) != static_cast<int64_t>(line.size())) {
        OnFtpSocketError();
        return 3;
    }
    return 0;
}

// Sends a NOOP and waits for its reply: since replies come in order, reading up to it pairs or
// skips every command owed before it.
bool CKorvoFtpClient::SettleOwed()
{
    std::lock_guard lock(_lock);
    theLogManager.LogTo(_szLogName, "[%08x] %zu command(s) still owed a reply: settled by a NOOP", Handle(),
                        _owed.Count());
    if (SendCtrl("NOOP\r\n") != 0)
        return false;
    const Ticket noop = _nLastSent;
    const uint32_t waitMs = _nReplyWaitMs ? _nReplyWaitMs : _timeouts.nControlMs;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int code = 0;
    // AwaitReply returns 1 on a time-out or abort, which here ends the session.
    const int got = AwaitReply(
        noop, [&] { return _closeDeadline && *_closeDeadline < until ? *_closeDeadline : until; }, &code);
    if (got == 1) {
        SetLastFailure("no reply within " + std::to_string(waitMs) + " ms");
        OnFtpSocketError();
    }
    // True only when the NOOP's reply came with a code.
    return got == 0;
}

// 0 with the reply's code; a negative ReadReply result on failure, or -2 when a later command's
// reply shows the awaited one never came.
int CKorvoFtpClient::GetMsgReply(int* pCode)
{
    std::lock_guard lock(_lock);
    _szLastReply.clear();
    if (pCode)
        *pCode = 0;
    if (!_ctrlSocket.IsValid()) {
        theLogManager.LogTo(_szLogName, "GetMsgReply() - INVALID Control Socket !");
        return -1;
    }
    // The whole reply within the wait: a peer that sends a byte now and then does not hold the client.
    const uint32_t waitMs = _nReplyWaitMs ? _nReplyWaitMs : _timeouts.nControlMs;
    // The deadline counts from this call across all reads: waitMs 30000 started at t gives t+30 s,
    // or the close deadline when that comes first.
    const DeadlineFn deadline = [this, waitMs, start = std::chrono::steady_clock::now()] {
        const auto until = start + std::chrono::milliseconds(waitMs);
        return _closeDeadline && *_closeDeadline < until ? *_closeDeadline : until;
    };
    // The reply to the last command sent, those to the commands before it read on the way for their own; with none
    // owed, whatever comes next.
    const Ticket awaited = _owed.Newest();
    // Nothing owed: the next reply is taken whatever it answers, paired with ticket 0.
    if (awaited == 0) {
        Ticket ticket = 0;
        int code = 0;
        const int read = ReadReply(deadline, false, &ticket, &code);
        if (read != 0)
            return read;
        if (pCode)
            *pCode = code;
        return 0;
    }
    for (;;) {
        Ticket ticket = 0;
        int code = 0;
        const int read = ReadReply(deadline, false, &ticket, &code);
        if (read != 0)
            return read;
        // Done only when the awaited ticket's final reply came; a transfer's 1xx leaves it owed,
        // and reading goes on.
        if (ticket == awaited && !_owed.IsOwed(awaited)) {
            if (pCode)
                *pCode = code;
            return 0;
        }
        if (!_owed.IsOwed(awaited)) {
            // It never came: the server answered a later command.
            SetLastFailure("the server sent no reply to that command");
            return -2;
        }
    }
}

// Reads until one whole reply is buffered, pairs it and returns 0. Otherwise: 1 on a deadline or
// abort when keep is set, -2 when the buffer fills with no reply, -3 with no connection or on a
// time-out, abort or read error, and -4 when the server closed.
int CKorvoFtpClient::ReadReply(const DeadlineFn& deadline, bool keep, Ticket* pTicket, int* pCode)
{
    std::lock_guard lock(_lock);
    *pTicket = 0;
    *pCode = 0;
    if (!_ctrlSocket.IsValid())
        return -3;
    size_t scan = 0;  // start of the first line not looked at yet
    size_t replyStart = std::string::npos;
    std::string noReply;  // the first line that came and is no reply
    // Prefers the first stray line's excerpt to the generic reason, and records which of the two
    // was used in _bLastAnswerNoReply.
    auto failWith = [&](const std::string& reason) {
        _bLastAnswerNoReply = !noReply.empty();
        SetLastFailure(noReply.empty() ? reason : "an answer that is no FTP reply: " + noReply);
    };
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        for (;;) {
            // Scans from the first line not looked at yet; bytes after the last CR LF wait for
            // more data.
            std::string_view rest(_replyBuffer + scan, _nReplyPending - scan);
            size_t eol = rest.find("\r\n");
            if (eol == std::string_view::npos)
                break;
            std::string_view line = rest.substr(0, eol);
            size_t lineStart = scan;
            scan += eol + 2;
            bool code = StartsWithCode(line);
            // The last line of a reply: three digits and a space. Example: "250-Start" then "250
            // End" give one text from replyStart up to the end of "250 End", with code 250.
            if (code && line.size() > 3 && line[3] == ' ') {
                // A single-line reply starts here; a multi-line one started at its '-' line.
                if (replyStart == std::string::npos)
                    replyStart = lineStart;
                // Built from the three digits StartsWithCode checked, so it lies between 0 and
                // 999.
                int value = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
                std::string text(_replyBuffer + replyStart, lineStart + eol - replyStart);
                // Keep what follows the reply: the next one may have come in the same segment.
                _bLastAnswerNoReply = false;
                NoteHeard();
                std::memmove(_replyBuffer, _replyBuffer + scan, _nReplyPending - scan);
                _nReplyPending = static_cast<uint16_t>(_nReplyPending - scan);
                // Pairing updates _owed before KeepAnswer runs, which relies on that to mark the
                // answer final.
                const CFtpOwedReplies::Pairing pairing = _owed.Pair(value);
                theLogManager.LogTo(_szLogName, "[%08x] < Reply: %s", Handle(), text.c_str());
                for (const std::string& verb : pairing.skipped)
                    theLogManager.LogTo(_szLogName, "[%08x] *** No reply came for %s: the server answered the next command",
                                        Handle(), verb.c_str());
                if (pairing.ticket == 0)
                    theLogManager.LogTo(_szLogName, "[%08x] *** The reply answers no command sent", Handle());
                else if (pairing.bToLater)
                    theLogManager.LogTo(_szLogName, "[%08x] ... the reply to %s, sent during the transfer", Handle(),
                                        pairing.szVerb.c_str());
                KeepAnswer(pairing.ticket, value, text);
                _szLastReply = text;
                _nLastReplyCode = value;
                *pTicket = pairing.ticket;
                *pCode = value;
                // The session ends: nothing owed comes any more.
                if (value == 421)
                    _owed.Clear();
                return 0;
            }
            // Every line inside a multi-line reply belongs to it, even one without a code.
            if (replyStart != std::string::npos)
                continue;  // inside a multi-line reply
            // A '-' after the code opens a multi-line reply, which ends at the next line of three
            // digits and a space.
            if (code && line.size() > 3 && line[3] == '-') {
                replyStart = lineStart;
            } else if (code) {
                theLogManager.LogTo(
                    _szLogName, "WARNING - [%08x] GetMsgReply() - Bad ftp reply, no <space> or '-' after xxx [%c] !",
                    Handle(), line.size() > 3 ? line[3] : '\r');
                // Only the first stray line is quoted in a later failure.
                if (noReply.empty())
                    noReply = NoReplyExcerpt(line);
            } else {
                if (noReply.empty())
                    noReply = NoReplyExcerpt(line);
                char c[3] = {' ', ' ', ' '};
                for (size_t i = 0; i < 3 && i < line.size(); ++i)
                    c[i] = line[i];
                theLogManager.LogTo(
                    _szLogName, "WARNING - [%08x] GetMsgReply() - Bad ftp reply, not starting with 3 digits ! [%c%c%c]",
                    Handle(), c[0], c[1], c[2]);
            }
        }
        // The buffer is full with no whole reply, so no more can arrive to complete one: its
        // contents are dropped.
        if (_nReplyPending >= sizeof _replyBuffer) {
            theLogManager.LogTo(
                _szLogName, "[%08x] *** GetMsgReply() - no valid full reply found in the received data buffer !!! ***",
                Handle());
            if (noReply.empty())
                noReply = NoReplyExcerpt(std::string_view(_replyBuffer, _nReplyPending));
            _nReplyPending = 0;
            failWith("no FTP reply in " + std::to_string(sizeof _replyBuffer) + " bytes");
            return -2;
        }
        // In slices, so that a deadline brought nearer is seen.
        const auto until = std::min(deadline(), std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
        const int ready = WaitControl(until);
        // An abort ends the read at once; a quiet slice ends it only once the caller's own
        // deadline passed.
        if (ready == -2 || (ready == 0 && std::chrono::steady_clock::now() >= deadline())) {
            // With keep the caller decides: the connection stays open and a partial reply stays
            // buffered.
            if (keep)
                return 1;
            if (ready == -2) {
                SetLastFailure("cancelled");
            } else {
                // Reports the time allowed, from the start of this read to the deadline.
                const auto waited = std::chrono::round<std::chrono::milliseconds>(deadline() - started);
                failWith("no reply within " + std::to_string(waited.count()) + " ms");
            }
            theLogManager.LogTo(_szLogName, "[%08x] GetMsgReply() - %s !", Handle(), _szLastFailure.c_str());
            _nReplyPending = 0;
            // A time-out or abort without keep ends the session.
            OnFtpSocketError();
            return -3;
        }
        if (ready == 0)
            continue;
        // A negative ready is the wait's own error, taken as a failed read without calling Recv.
        const int64_t n =
            ready < 0 ? -1 : Replies().Recv(_replyBuffer + _nReplyPending, sizeof _replyBuffer - _nReplyPending);
        if (n < 0) {
            theLogManager.LogTo(_szLogName, "[%08x] GetMsgReply() - recv ERROR [0x%08x] !", Handle(),
                                static_cast<unsigned>(Replies().LastError()));
            SetLastFailure(SocketErrorText(Replies().LastError()));
            _nReplyPending = 0;
            OnFtpSocketError();
            return -3;
        }
        // The server closed the connection: nothing owed will come, and the control socket is left
        // for the caller to close.
        if (n == 0) {
            theLogManager.LogTo(_szLogName, "[%08x] GetMsgReply() - recv returned 0 bytes ...", Handle());
            failWith("the server closed the connection");
            _bServerClosed = true;
            _nReplyPending = 0;
            _owed.Clear();
            return -4;
        }
        // The sum stays within the buffer's size, because Recv was given only the free space.
        _nReplyPending = static_cast<uint16_t>(_nReplyPending + n);
    }
}

int CKorvoFtpClient::GetReplyCode()
{
    int code = 0;
    int result = GetMsgReply(&code);
    return result < 0 ? result : code;
}

// True only when the command went and a reply came; a refusal still returns true with its code.
// The reply text is given only on success.
bool CKorvoFtpClient::SendCommand(const std::string& line, int* pCode, std::string* pReply)
{
    std::lock_guard lock(_lock);
    int code = 0;
    bool ok = SendCtrl(line) == 0 && GetMsgReply(&code) == 0;
    if (pCode)
        *pCode = code;
    if (pReply)
        *pReply = ok ? _szLastReply : std::string();
    return ok;
}

int CKorvoFtpClient::SetDirectory(const std::string& directory, bool create)
{
    // Built apart: the argument may be the current directory itself.
    std::string path = directory.empty() ? "/" : directory[0] == '/' ? directory : _szCurrentDir + directory;
    // Paths always end in '/' so that a relative argument can be appended: current /a/ and b give
    // /a/b/.
    if (path.back() != '/')
        path += '/';
    _szCurrentDir = std::move(path);
    return ChangeDir(create);
}

int CKorvoFtpClient::ChangeDir(bool create)
{
    std::lock_guard lock(_lock);
    // A closed or silent session is reconnected only when _bReconnects allows it.
    if ((!_ctrlSocket.IsValid() || Noop() < 0) && (!_bReconnects || Connect() != 0))
        return -1;
    theLogManager.LogTo(_szLogName, "[%08x] Changing directory to %s [Create %s]", Handle(), _szCurrentDir.c_str(),
                        create ? "ENABLED" : "DISABLED");
    int code = 0;
    if (!SendCommand("CWD " + _szCurrentDir + "\r\n", &code))
        return -3;
    // The one-step CWD to the whole path worked.
    if (code == 250)
        return 0;

    theLogManager.LogTo(_szLogName, "[%08x] Atomic CWD Failed, trying relative changes ...", Handle());
    std::string_view rest = _szCurrentDir;
    // An absolute path restarts at the root and is then walked level by level.
    if (!rest.empty() && IsSeparator(rest[0])) {
        if (!SendCommand("CWD /\r\n", &code))
            return -2;
        if (code >= 400) {
            OnFtpError(code);
            return 2;
        }
        while (!rest.empty() && IsSeparator(rest[0]))
            rest.remove_prefix(1);
    }
    bool created = false;  // the level was made once already: a second refusal ends the walk
    while (!rest.empty()) {
        size_t end = 0;
        while (end < rest.size() && !IsSeparator(rest[end]))
            ++end;
        std::string level(rest.substr(0, end));
        if (!SendCommand("CWD " + level + "\r\n", &code))
            return -3;
        if (code == 250) {
            rest.remove_prefix(end);
            while (!rest.empty() && IsSeparator(rest[0]))
                rest.remove_prefix(1);
            created = false;
            continue;
        }
        // After a MKDIR that worked, a second refused CWD is final, so the walk cannot loop.
        if (!create || created) {
            theLogManager.LogTo(_szLogName, "[%08x] *** Directory %s NOT FOUND", Handle(), level.c_str());
            OnFtpError(code);
            return 3;
        }
        if (!SendCommand("MKDIR " + level + "\r\n", &code))
            return -4;
        // Plain servers know only the standard word.
        if ((code == 500 || code == 502) && !SendCommand("MKD " + level + "\r\n", &code))
            return -4;
        // 257 is the only success for either word.
        if (code != 257) {
            theLogManager.LogTo(_szLogName, "[%08x] *** FAILED to create Directory %s", Handle(), level.c_str());
            OnFtpError(code);
            return 4;
        }
        created = true;
    }
    return 0;
}

namespace
{
// Splits "dir/name" after the last '/', with every '\' made a '/'.
bool SplitPath(std::string path, std::string* pDirectory, std::string* pName)
{
    // Backslashes become '/' first, so paths with either separator split alike.
    for (char& c : path)
        if (c == '\\')
            c = '/';
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        pDirectory->clear();
        *pName = path;
        // False: no directory part, so callers stay in the current directory.
        return false;
    }
    *pDirectory = path.substr(0, slash + 1);
    *pName = path.substr(slash + 1);
    return true;
}
}  // namespace

// 0 with the size, 100 with nowhere to put it, 1 when the directory cannot be entered, -1 with no
// reply, and 2 on a refused or unreadable SIZE.
int CKorvoFtpClient::GetFileSize(const std::string& path, int64_t* pSize)
{
    if (!pSize)
        return 100;
    std::lock_guard lock(_lock);
    std::string directory, name;
    if (SplitPath(path, &directory, &name) && SetDirectory(directory, false) != 0)
        return 1;
    if (ServerFileSize(name, pSize))
        return 0;
    // 0 means SIZE got no reply at all; a refusal or an unreadable 213 leaves its code here.
    if (_nLastReplyCode == 0)
        return -1;
    OnFtpError(_nLastReplyCode);
    return 2;
}

bool CKorvoFtpClient::ServerFileSize(const std::string& name, int64_t* pSize)
{
    std::lock_guard lock(_lock);
    int code = 0;
    // Cleared so GetFileSize can tell a missing reply from a refusal, even when replies to other
    // commands were read before SendCommand failed.
    _nLastReplyCode = 0;
    if (!SendCommand("SIZE " + name + "\r\n", &code)) {
        _nLastReplyCode = 0;
        return false;
    }
    theLogManager.LogTo(_szLogName, "FSz Reply: %i - %s", code, _szLastReply.c_str());
    uint64_t size = 0;
    // The number starts after "213 "; the limit keeps it within int64_t.
    if (code != 213 || !ParseDecimal(std::string_view(_szLastReply).substr(4), INT64_MAX, &size))
        return false;
    *pSize = static_cast<int64_t>(size);
    theLogManager.LogTo(_szLogName, "[%08x] Get File Size returned %" PRId64, Handle(), *pSize);
    return true;
}

int64_t CKorvoFtpClient::GetFileSize(const std::string& path)
{
    int64_t size = -1;
    // -1 stands for any failure.
    return GetFileSize(path, &size) == 0 ? size : -1;
}

int CKorvoFtpClient::DeleteFile(const std::string& path)
{
    std::lock_guard lock(_lock);
    std::string directory, name;
    if (SplitPath(path, &directory, &name) && SetDirectory(directory, false) != 0)
        return 1;
    int code = 0;
    if (!SendCommand("DELE " + name + "\r\n", &code))
        return -2;
    if (code == 250)
        return 0;
    if (code > 0)
        OnFtpError(code);
    // 550 gives -1; other refusals and no reply give -2, and only a real code reaches OnFtpError.
    return code == 550 ? -1 : -2;
}

// Called for each failed server; true goes on to the next one.
bool CKorvoFtpClient::OnConnectError(int)
{
    return true;
}

// Hook for a refusal code; this class's own does nothing.
int CKorvoFtpClient::OnFtpError(int)
{
    return 0;
}

int CKorvoFtpClient::OnFtpSocketError()
{
    theLogManager.LogTo(_szLogName, "CKorvoFtpClient::OnFtpSocketError().");
    // A read or write under way holds the data connection's lock, and takes it again at once: it is told first.
    _bDataCut = true;
    if (_dataSocket.IsOpen())
        _dataSocket.Close();
    std::lock_guard lock(_lock);
    CloseSockets();
    return 0;
}

void CKorvoFtpClient::CloseSockets()
{
    std::lock_guard lock(_lock);
    // The send thread goes before the socket it sends on.
    _pCtrlSend.reset();
    _ctrlSocket.Close();
    _nReplyPending = 0;
    _owed.Clear();
    // No transfer stays pending once the control connection is gone.
    _nTransferTicket = 0;
}
