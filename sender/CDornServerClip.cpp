#include "sender/CDornServerClip.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <utility>

#include "common/CLogManager.h"
#include "ftp/FtpConnectText.h"
#include "platform/Socket.h"

namespace
{
using Clock = std::chrono::steady_clock;

uint64_t Fnv1a(const uint8_t* data, size_t length)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Whether a refusal says the file is not there: the video servers answer "550 <name>: No such file", other servers
// "No such file or directory", "not found" or "does not exist". A 550 for a file denied, busy or in use says
// nothing of whether it is gone.
bool SaysAbsent(const std::string& reply)
{
    std::string text = reply;
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* absent : {"no such file", "not found", "does not exist"})
        if (text.find(absent) != std::string::npos)
            return true;
    return false;
}

// Why the server did not open the clip: its refusal, or what became of the connection.
std::string OpenFault(CRixFtpClient& client)
{
    const std::string& server = client.GetServerName();
    if (client.GetLastReplyCode() >= 400)
        return server + " answered \"" + OneLineReply(client.GetLastReply()) + "\"";
    return server + ": " + (client.GetLastFailure().empty() ? "the clip was not opened" : client.GetLastFailure());
}

CKorvoFtpClient::DeadlineFn In(uint32_t ms)
{
    return [until = Clock::now() + std::chrono::milliseconds(ms)] { return until; };
}
}  // namespace

CKorvoFtpClient::DeadlineFn CDornServerClip::Waiting(uint32_t ms) const
{
    // Cut by a cancel: the clean-up has deadlines of its own.
    return [cancel = _pCancel, until = Clock::now() + std::chrono::milliseconds(ms)] {
        return cancel && cancel->load() ? Clock::now() : until;
    };
}

CDornServerClip::CDornServerClip(int destination, std::unique_ptr<CRixFtpClient> client, std::string url,
                                 uint32_t blockBytes, const Waits& waits, const std::atomic<bool>* cancel)
    : _nDestination(destination),
      _nBlockBytes(blockBytes),
      _pClient(std::move(client)),
      _szUrl(std::move(url)),
      _waits(waits),
      _pCancel(cancel)
{
}

CDornServerClip::~CDornServerClip()
{
    try {
        CloseSessions(false);
    } catch (...) {
        theLogManager.Log("CDornServerClip - EXCEPTION caught closing the sessions");
    }
}

std::string CDornServerClip::Server() const
{
    return _pClient->GetServerName();
}

std::string CDornServerClip::TableName() const
{
    const std::string& name = _pClient->GetClipName();
    const std::string directory = _pClient->GetClipDirectory().empty() ? "/" : _pClient->GetClipDirectory();
    return directory + name.substr(0, name.rfind('.')) + ".XML";
}

std::string CDornServerClip::TableUrl() const
{
    return _szUrl.substr(0, _szUrl.rfind('.')) + ".XML";
}

Clock::time_point CDornServerClip::LastAlive() const
{
    return std::max(_pClient->GetLastHeard(), _pClient->GetLastDataTaken());
}

bool CDornServerClip::OpenSide()
{
    _pSide = std::make_unique<CRixFtpClient>("");
    // One rule for a server that stands still: each of its replies is awaited as long as a block's write may take.
    FtpTimeouts timeouts = _waits.ftp;
    timeouts.nControlMs = std::max(timeouts.nControlMs, timeouts.nDataSendMs);
    _pSide->SetTimeouts(timeouts);
    // A second session that does not answer within the bound has its server lost: it is not opened again.
    _pSide->SetReconnects(false);
    if (_waits.bSet)
        _pSide->SetRixTimeouts(_waits.rix);
    _pSide->SetClipUrl(_szUrl, false);
    _pSide->SetAbortSignal(_pCancel);
    const bool connected = _pSide->TryConnect(nullptr);
    _pSide->SetAbortSignal(nullptr);
    if (!connected) {
        // A server that allows one session per client refuses it in place of its welcome, and says why.
        _szCause = "the clip table needs a second session: " +
                   (_pSide->GetLastFailure().empty() ? Server() + " refused it" : _pSide->GetLastFailure());
        theLogManager.Log("CDornServerClip - %s", _szCause.c_str());
        return false;
    }
    return true;
}

int CDornServerClip::Open()
{
    // The second session first: a server that refuses it has then stored nothing of the playout.
    if (!OpenSide())
        return -1;
    if (NameBeingWritten()) {
        _szCause = Server() + " holds the clip's name for another upload: it grows without its clip table";
        theLogManager.Log("CDornServerClip - %s", _szCause.c_str());
        _bBusy = true;
        return -1;
    }
    // A cancel cuts the wait for the STOR's answer, not the session: the server may still make the clip.
    _pClient->SetDataAbortSignal(_pCancel);
    const int opened = _pClient->OpenClipAtStart(CKorvoFtpClient::kStore);
    _pClient->SetDataAbortSignal(nullptr);
    if (opened != 0) {
        _nStore = _pClient->PendingTransfer();
        if (_nStore != 0) {
            // The server owes its answer to the STOR: the clip it may make yet is ours.
            theLogManager.Log("*** OpenRixClip UNANSWERED ***");
            _clip.eState = FileState::Owed;
            _szCause = Server() + ": " + _pClient->GetLastFailure();
        } else {
            // Refused (another client's upload holds the name, its finished clip is denied to us, no such folder):
            // nothing there is ours.
            theLogManager.Log("*** OpenRixClip FAILED ***");
            _szCause = OpenFault(*_pClient);
            _bBusy = _pClient->GetLastReplyCode() == 450;
        }
        return -1;
    }
    _nStore = _pClient->PendingTransfer();
    _clip.eState = FileState::Uploading;
    if (!SettleName())
        return -1;
    _pClient->StartKeepAlive();
    return 0;
}

bool CDornServerClip::NameBeingWritten()
{
    const std::string directory = _pClient->GetClipDirectory().empty() ? "/" : _pClient->GetClipDirectory();
    const std::string name = directory + _pClient->GetClipName();
    int64_t before = -1;
    if (_pSide->GetFileSize(name, &before) != 0 || before == 0)
        return false;  // no such name, one still empty, or a server that does not tell: its answer to the STOR decides
    int64_t table = -1;
    if (_pSide->GetFileSize(TableName(), &table) == 0)
        return false;  // a whole clip of an earlier playout
    const auto until = Clock::now() + std::chrono::milliseconds(kGrowthWatchMs);
    while (Clock::now() < until && !(_pCancel && _pCancel->load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t after = -1;
    if (_pSide->GetFileSize(name, &after) != 0 || after == before)
        return false;
    theLogManager.Log("CDornServerClip - [%s] went from %lld to %lld bytes without its table", name.c_str(),
                      static_cast<long long>(before), static_cast<long long>(after));
    return true;
}

bool CDornServerClip::SettleName()
{
    const std::string& name = _pClient->GetClipName();
    const std::string directory = _pClient->GetClipDirectory().empty() ? "/" : _pClient->GetClipDirectory();
    // Right after the server accepted the STOR, before any byte of it: an upload that writes the name itself made it
    // empty; a server that keeps the upload aside until its end (ProFTPD's HiddenStores, Pure-FTPd's -0) shows the
    // name as it was, an earlier clip or no file.
    int64_t size = -1;
    const int asked = _pSide->GetFileSize(directory + name, &size);
    const int code = _pSide->GetLastReplyCode();
    if (asked == 0) {
        _bWritesName = size == 0;
        _nNameBefore = size;
    } else if (asked == 2 && code == 550) {
        _bWritesName = false;
        _nNameBefore = -1;
    } else if (asked == 2 && (code == 500 || code == 502)) {
        _bWritesName = true;  // no SIZE command: most servers write the name itself
    } else {
        _szCause = Server() + " did not answer SIZE of the clip on its second session: " +
                   (_pSide->GetLastReplyCode() >= 400 ? "\"" + OneLineReply(_pSide->GetLastReply()) + "\""
                                                     : _pSide->GetLastFailure());
        return false;
    }
    if (!_bWritesName) {
        theLogManager.Log("CDornServerClip - %s keeps the upload aside until it ends: the name [%s] stays as it is",
                          Server().c_str(), name.c_str());
        return true;
    }
    // A table beside the name the upload holds describes a clip the upload replaced, or none: it would claim
    // frames this clip lacks.
    int64_t tableSize = -1;
    if (_pSide->GetFileSize(TableName(), &tableSize) != 0) {
        if (!_pSide->IsConnected()) {
            _szCause = Server() + " did not answer SIZE of the clip table on its second session: " +
                       _pSide->GetLastFailure();
            return false;
        }
        return true;  // none there (or none the server tells of)
    }
    const std::string why =
        Delete(*_pSide, TableName(), Waiting(std::max(_waits.ftp.nControlMs, _waits.ftp.nDataSendMs)));
    if (why.empty()) {
        theLogManager.Log("CDornServerClip - the table of an earlier clip beside [%s] deleted", name.c_str());
    } else {
        _szStaleTable = why;
        theLogManager.Log("CDornServerClip - the table beside [%s] could not be deleted: %s", name.c_str(),
                          why.c_str());
    }
    return true;
}

int CDornServerClip::WriteBlock(const uint8_t* data, uint32_t length)
{
    uint32_t written = 0;
    // A cancel cuts a write the server holds; the upload stays open, holding the clip's name for the clean-up.
    _pClient->SetDataAbortSignal(_pCancel);
    int result = _pClient->WriteData(data, length, &written);
    _pClient->SetDataAbortSignal(nullptr);
    if (result == 0 && written != length)
        result = -1;
    if (result == 0) {
        _blockSamples.push_back(Fnv1a(data, std::min(length, kSampleBytes)));
        return 0;
    }
    if (_pCancel && _pCancel->load() && _pClient->IsDataOpen())
        return result;
    // The upload went: the server ended it (its refusal, a reset) or stands still.
    _pClient->StopKeepAlive();
    const std::string server = Server();
    std::string fault;
    if (!_pClient->GetTransferFault().empty()) {
        fault = server + " " + _pClient->GetTransferFault();
    } else if (result == platform::kWsaTimedOut) {
        fault = server + " took no data for " + std::to_string(_waits.ftp.nDataSendMs / 1000) + " s";
    } else {
        fault = "the data connection to " + server + " broke (" + SocketErrorText(result) + ")";
        // A server that ended the transfer says why on its control connection, its reply to the upload.
        const CKorvoFtpClient::Ticket transfer = _pClient->PendingTransfer();
        std::string text;
        int code = 0;
        int awaited = 1;
        if (transfer != 0 && _pClient->IsConnected())
            awaited = _pClient->AwaitReply(transfer, In(_waits.ftp.nControlMs), &code);
        if (awaited == 0)
            fault += "; " + server + " answered \"" + OneLineReply(_pClient->GetLastReply()) + "\"";
        else if (transfer == 0 && _pClient->AnswerOf(_nStore, &text) >= 400)
            fault += "; " + server + " answered \"" + OneLineReply(text) + "\"";
        // A control connection that went with it (the server closed the session) is the cause.
        else if ((awaited < 0 || _pClient->ServerClosedSession()) && !_pClient->GetLastFailure().empty())
            fault += "; " + server + ": " + _pClient->GetLastFailure();
    }
    _szCause = fault;
    _clip.eState = FileState::Ended;
    _bSilent = result == platform::kWsaTimedOut;
    // The upload is over: the server ended it, or stands still. Its session goes without an exchange.
    _pClient->Drop();
    return result;
}

std::string CDornServerClip::StoreTable(const std::string& text, const CKorvoFtpClient::DeadlineFn& deadline)
{
    _szTableSent = text;
    if (!_pSide || !_pSide->IsConnected())
        return Server() + ": the clip table's session ended";
    // A cancel cuts every wait; after the STOR the session stays for the table's deletion. Each reply of the
    // table's opening is awaited until the deadline, which counts from the server's last sign of life.
    const FtpTimeouts usual = _pSide->GetTimeouts();
    FtpTimeouts bounded = usual;
    const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now()).count();
    bounded.nControlMs = static_cast<uint32_t>(std::clamp<int64_t>(leftMs, 1, usual.nControlMs));
    _pSide->SetTimeouts(bounded);
    _pSide->SetDataAbortSignal(_pCancel);
    int result = _pSide->OpenClipXml(CKorvoFtpClient::kStore);
    _pSide->SetDataAbortSignal(nullptr);
    _pSide->SetTimeouts(usual);
    if (result != 0) {
        // Also a STOR the server has not answered yet: the table it may make is ours.
        _nTableStore = _pSide->PendingTransfer();
        _table.eState = _nTableStore != 0 ? FileState::Owed : FileState::None;
        if (_pCancel && _pCancel->load())
            return "cancelled";
        if (_pSide->GetLastReplyCode() >= 400 && !_pSide->GetLastReply().empty())
            return Server() + " answered \"" + OneLineReply(_pSide->GetLastReply()) + "\"";
        if (_nTableStore != 0)
            _bSilent = true;
        return Server() + ": " + _pSide->GetLastFailure();
    }
    _nTableStore = _pSide->PendingTransfer();
    _table.eState = FileState::Uploading;
    uint32_t written = 0;
    _pSide->SetDataAbortSignal(_pCancel);
    result = _pSide->WriteData(text.data(), static_cast<uint32_t>(text.size()), &written);
    _pSide->SetDataAbortSignal(nullptr);
    if (result != 0) {
        if (_pCancel && _pCancel->load() && _pSide->IsDataOpen())
            return "cancelled";
        _table.eState = FileState::Ended;
        return "the data connection to " + Server() + " broke (" + SocketErrorText(result) + ")";
    }
    // The end reply comes once the server stored the whole text.
    const int closed = _pSide->FinishUpload(deadline, _pCancel);
    if (closed == CRixFtpClient::kFinishCancelled)
        return "cancelled";
    if (closed == 226 || closed == 250) {
        _table.eState = FileState::Confirmed;
        return std::string();
    }
    _table.eState = FileState::Ended;
    if (_pSide->AnswerOf(_nTableStore) == 0 && !_pSide->ServerClosedSession()) {
        // No end reply by the deadline: the server may still store it once it goes on. One that closed the session
        // ended the upload unconfirmed.
        _bSilent = true;
        _table.eState = FileState::Unknown;
        _table.szWhy = "the server does not answer";
    }
    if (!_pSide->GetEndReply().empty() && closed >= 400)
        return Server() + " answered \"" + OneLineReply(_pSide->GetEndReply()) + "\"";
    return Server() + ": " + (_pSide->GetLastFailure().empty() ? "the table's end was not confirmed [" +
                                                                      std::to_string(closed) + "]"
                                                                : _pSide->GetLastFailure());
}

bool CDornServerClip::Finish(const CKorvoFtpClient::DeadlineFn& deadline)
{
    const int closed = _pClient->FinishUpload(deadline, _pCancel);
    if (closed == CRixFtpClient::kFinishCancelled)
        return false;
    // From here the upload has ended: the name is free for any client.
    _clip.eState = FileState::Ended;
    if (_pClient->AnswerOf(_nStore) == 0 && !_pClient->ServerClosedSession()) {
        // No end reply by the deadline: the server may still store the clip once it goes on. One that closed the
        // session ended the upload unconfirmed.
        _bSilent = true;
        _clip.eState = FileState::Unknown;
        _clip.szWhy = "the server does not answer";
    }
    if (closed != 226 && closed != 250) {
        const std::string server = Server();
        std::string fault;
        if (!_pClient->GetTransferFault().empty())
            fault = server + " " + _pClient->GetTransferFault();
        else if (!_pClient->GetEndReply().empty() && closed >= 400)
            fault = server + " answered \"" + OneLineReply(_pClient->GetEndReply()) + "\"";
        else if (!_pClient->GetLastFailure().empty())
            fault = server + ": " + _pClient->GetLastFailure();
        else
            fault = server + " did not confirm the clip [" + std::to_string(closed) + "]";
        theLogManager.Log("CDorn_RixFtp_Writer - %s server did not confirm the clip [%i]",
                          _nDestination == 0 ? "MAIN" : "BACKUP", closed);
        _szCause = "the clip's end was not confirmed: " + fault;
        return false;
    }
    // The server confirmed the clip and its size. A server that lets a second upload write the same name
    // confirms a mix as well: the clip's table and a sample of each block are read back as sent.
    std::string why;
    const int table = TableReadsBack(&why);
    if (table != 1) {
        _szCause = table == 0 ? Server() + " holds another clip table than the one stored: another upload wrote the "
                                           "clip's name"
                              : "the clip table could not be read back from " + Server() + ": " + why;
        return false;
    }
    why = BlocksReadBack();
    if (!why.empty()) {
        _szCause = why;
        return false;
    }
    _clip.eState = FileState::Confirmed;
    return true;
}

int CDornServerClip::TableReadsBack(std::string* pWhy)
{
    pWhy->clear();
    if (!_pSide || !_pSide->IsConnected()) {
        *pWhy = "its session ended";
        return -1;
    }
    if (_pSide->OpenClipXml(CKorvoFtpClient::kRetrieve) != 0) {
        if (_pSide->GetLastReplyCode() == 550 && SaysAbsent(_pSide->GetLastReply()))
            return 0;  // gone: not ours to delete
        *pWhy = _pSide->GetLastReplyCode() >= 400 ? "RETR answered \"" + OneLineReply(_pSide->GetLastReply()) + "\""
                                                  : _pSide->GetLastFailure();
        return -1;
    }
    std::string read(_szTableSent.size() + 1, '\0');
    uint32_t count = 0;
    // One byte more than ours is asked: the read ends short at the file's end, which its end reply confirms.
    const int got = _pSide->ReadData(read.data(), static_cast<uint32_t>(read.size()), &count, 0);
    const int closed = _pSide->CloseClip(false);
    theLogManager.Log("CDorn_RixFtp_Writer - the clip table read back: %u bytes of the %zu sent [%i]", count,
                      _szTableSent.size(), closed);
    if (got != 0 || (closed != 0 && closed != 226 && closed != 250)) {
        *pWhy = "its read ended unconfirmed" +
                (_pSide->GetEndReply().empty() ? std::string()
                                               : " (\"" + OneLineReply(_pSide->GetEndReply()) + "\")");
        return -1;
    }
    return count == _szTableSent.size() && read.compare(0, count, _szTableSent) == 0 ? 1 : 0;
}

std::string CDornServerClip::BlocksReadBack()
{
    std::vector<uint8_t> sample(kSampleBytes);
    for (size_t block = 0; block < _blockSamples.size(); ++block) {
        const int64_t at = static_cast<int64_t>(block) * _nBlockBytes;
        if (_pSide->OpenClip(CKorvoFtpClient::kRetrieve, at, 1) != 0)
            return "the clip could not be read back from " + Server() + ": " +
                   (_pSide->GetLastReplyCode() >= 400 ? "RETR answered \"" + OneLineReply(_pSide->GetLastReply()) + "\""
                                                      : _pSide->GetLastFailure());
        uint32_t count = 0;
        const int got = _pSide->ReadData(sample.data(), kSampleBytes, &count, 0);
        // The rest of the block is not wanted: the transfer ends with the data connection.
        _pSide->CloseClip(false);
        if (got != 0)
            return "the clip could not be read back from " + Server() + ": " + SocketErrorText(got);
        const uint32_t expected =
            static_cast<uint32_t>(std::min<uint64_t>(kSampleBytes, _nBlockBytes));
        if (count != expected || Fnv1a(sample.data(), count) != _blockSamples[block]) {
            theLogManager.Log("CDornServerClip - block %zu read back from %s is not the one sent (%u bytes)", block,
                              Server().c_str(), count);
            return Server() + " holds another clip than the one sent: block " + std::to_string(block + 1) + " of " +
                   std::to_string(_blockSamples.size()) + " differs (another upload wrote the clip's name)";
        }
    }
    return std::string();
}

std::string CDornServerClip::Delete(CRixFtpClient& session, const std::string& name,
                                    const CKorvoFtpClient::DeadlineFn& deadline)
{
    if (!session.IsConnected())
        return "its session ended";
    int code = 0;
    if (session.SendCtrl("DELE " + name + "\r\n") != 0)
        return "its session ended";
    const CKorvoFtpClient::Ticket deletion = session.LastSent();
    const int got = session.AwaitReply(deletion, deadline, &code);
    if (got == 1)
        return "the server does not answer";
    if (got != 0)
        return "its session ended: " + session.GetLastFailure();
    const std::string answer = OneLineReply(session.GetLastReply());
    theLogManager.Log("CDorn_RixFtp_Writer - DELE %s: %s", name.c_str(), answer.c_str());
    if (code >= 200 && code < 300)
        return std::string();
    // Servers answer 550 for denied and in use as well as for a file they do not have: only a refused SIZE that says
    // it is not there counts as gone.
    if (code == 550 && SaysAbsent(answer))
        return std::string();
    if (code == 550) {
        int64_t size = 0;
        if (session.GetFileSize(name, &size) == 2 && session.GetLastReplyCode() == 550 &&
            SaysAbsent(session.GetLastReply()))
            return std::string();
    }
    return answer;
}

std::vector<std::string> CDornServerClip::Release(const CKorvoFtpClient::DeadlineFn& deadline, bool cancelled)
{
    std::vector<std::string> left;
    const auto leave = [&](const std::string& url, const std::string& why) {
        if (why.empty())
            return;
        theLogManager.Log("*** Transfer %s -> created clip NOT deleted [ %s ] ***", cancelled ? "CANCELLED" : "FAILED",
                          url.c_str());
        left.push_back(url + " (" + why + ")");
    };
    // Each reply of a plain exchange, a connection's welcome included, is awaited until the deadline at most.
    const auto bounded = [&](CRixFtpClient& session) {
        FtpTimeouts timeouts = _waits.ftp;
        const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now()).count();
        timeouts.nControlMs = static_cast<uint32_t>(std::clamp<int64_t>(leftMs, 1, timeouts.nControlMs));
        session.SetTimeouts(timeouts);
        return &session;
    };
    _pClient->StopKeepAlive(CRixFtpClient::KeepAliveCut::LeaveConnection, 0);
    bool sideOpen = _pSide && _pSide->IsConnected();
    const std::string clipName =
        (_pClient->GetClipDirectory().empty() ? std::string("/") : _pClient->GetClipDirectory()) +
        _pClient->GetClipName();
    // While the clip's upload is open the server holds the clip's name for it, and so the table's (a station stores
    // its table only under its own clip's hold): both are deleted then, the table first. It has half of what is
    // left at most: a table's session that does not answer leaves the clip's its own time.
    const bool held = (_clip.eState == FileState::Uploading || _clip.eState == FileState::Owed) && _pClient->IsConnected();
    const auto half = Clock::now() + (deadline() - Clock::now()) / 2;
    const CKorvoFtpClient::DeadlineFn tableDeadline = [&] { return std::min(half, deadline()); };
    if (held)
        theLogManager.Log(cancelled ? "+++ Transfer CANCELLED -> DELETING created clip !!! +++"
                                    : "+++ Transfer FAILED -> DELETING created clip !!! +++");
    if (_table.eState == FileState::Owed || _table.eState == FileState::Uploading) {
        // Its own upload holds its name until aborted; nothing goes behind the abort before its answers.
        std::string why;
        if (!sideOpen)
            why = "cannot tell whether the server made it: its session ended";
        else if (bounded(*_pSide)->AbortTransfer(tableDeadline, 0) != 0) {
            why = "the server does not answer";
            sideOpen = false;  // nothing goes behind an abort not answered
        }
        else if (_table.eState == FileState::Owed && _pSide->AnswerOf(_nTableStore) >= 400 &&
                 !_pSide->WasOpened(_nTableStore))
            _table.eState = FileState::None;  // refused after all: nothing was made
        else
            why = Delete(*_pSide, TableName(), tableDeadline);
        if (_table.eState != FileState::None)
            _table.eState = why.empty() ? FileState::Released : FileState::Unknown;
        leave(TableUrl(), why);
    } else if (_table.eState == FileState::Confirmed && _clip.eState != FileState::Confirmed) {
        std::string why;
        if (!sideOpen) {
            why = "cannot tell whether it is still ours: its session ended";
        } else if (held) {
            why = Delete(*bounded(*_pSide), TableName(), tableDeadline);
        } else {
            // The clip's upload ended unconfirmed after its table went: the table would declare frames the clip may
            // lack. Another station stores its table only once it wrote a whole clip of this name: one that reads
            // back as ours, deleted right then, is ours.
            const int ours = (bounded(*_pSide), TableReadsBack(&why));
            if (ours == 1)
                why = Delete(*_pSide, TableName(), deadline);
            else if (ours == 0)
                theLogManager.Log("CDorn_RixFtp_Writer - %s: not the table this playout stored", TableUrl().c_str());
            else
                why = "cannot tell whether it is still ours: reading it back failed: " + why;
        }
        _table.eState = why.empty() ? FileState::Released : FileState::Unknown;
        leave(TableUrl(), why);
    } else if (_table.eState == FileState::Ended) {
        leave(TableUrl(), "cannot tell whether it is still ours: its upload ended unconfirmed");
    } else if (_table.eState == FileState::Unknown) {
        leave(TableUrl(), _table.szWhy);
    }
    if (!_szStaleTable.empty() && _clip.eState != FileState::Confirmed)
        leave(TableUrl(), "the table of an earlier clip of this name, which this playout's clip replaced, could not "
                          "be deleted: " +
                              _szStaleTable);
    switch (_clip.eState) {
        case FileState::Uploading:
        case FileState::Owed: {
            if (!_pClient->IsConnected()) {
                leave(_szUrl, "cannot tell whether it is still ours: its upload ended unconfirmed");
                break;
            }
            std::string why;
            if (_clip.eState == FileState::Uploading && _bWritesName && sideOpen) {
                // The name is the upload's while it is open: deleted through the second session first, so that no
                // other client's upload can have taken the name meanwhile; then the upload is aborted.
                why = Delete(*bounded(*_pSide), clipName, deadline);
                if (why.empty()) {
                    _clip.eState = FileState::Released;
                    bounded(*_pClient)->AbortTransfer(deadline);
                    break;
                }
                theLogManager.Log("CDornServerClip - %s not deleted while written (%s): aborted first",
                                  clipName.c_str(), why.c_str());
            }
            // A server that deletes no file being written: the upload is aborted, nothing behind the abort before
            // its answers, then the clip is deleted through its own session.
            if (bounded(*_pClient)->AbortTransfer(deadline) != 0) {
                _clip.eState = FileState::Unknown;
                leave(_szUrl, "the server does not answer");
                break;
            }
            const int stored = _pClient->AnswerOf(_nStore);
            if (_clip.eState == FileState::Owed && stored >= 400 && !_pClient->WasOpened(_nStore)) {
                _clip.eState = FileState::None;  // the STOR was refused after all: nothing was made
                break;
            }
            if (!_bWritesName && _clip.eState == FileState::Uploading) {
                // Kept aside by the server until its end: an aborted upload leaves the name as it was, unless the
                // server put its part in place (Pure-FTPd's -0 does): the name's size against the one before tells.
                int64_t now = -1;
                const int asked = _pClient->GetFileSize(clipName, &now);
                if ((asked == 0 && now == _nNameBefore) ||
                    (asked == 2 && _pClient->GetLastReplyCode() == 550 && _nNameBefore < 0)) {
                    _clip.eState = FileState::Released;
                    break;
                }
                if (asked != 0) {
                    _clip.eState = FileState::Unknown;
                    leave(_szUrl, "cannot tell whether the server kept the aborted upload: it answered SIZE " +
                                      (_pClient->GetLastReplyCode() >= 400
                                           ? "\"" + OneLineReply(_pClient->GetLastReply()) + "\""
                                           : std::string("with no reply")));
                    break;
                }
            }
            why = Delete(*_pClient, clipName, deadline);
            _clip.eState = why.empty() ? FileState::Released : FileState::Unknown;
            leave(_szUrl, why);
            break;
        }
        case FileState::Ended:
            leave(_szUrl, "cannot tell whether it is still ours: its upload ended unconfirmed");
            break;
        case FileState::Confirmed:
            leave(_szUrl, "complete: the server confirmed it as the cancel came");
            break;
        case FileState::Unknown:
            leave(_szUrl, _clip.szWhy);
            break;
        default:
            break;
    }
    // A server that answered within the deadline gets its QUIT; one that did not is let go of at once.
    for (CRixFtpClient* session : {_pClient.get(), _pSide.get()}) {
        if (!session)
            continue;
        if (!_bSilent && Clock::now() < deadline() && session->IsConnected() && !session->PendingTransfer())
            bounded(*session)->Close(true, false);
        else
            session->Drop();
    }
    return left;
}

void CDornServerClip::CloseSessions(bool quit)
{
    if (_pClient && _pClient->IsConnected())
        _pClient->Close(quit, false);
    if (_pSide && _pSide->IsConnected())
        _pSide->Close(quit, false);
}
