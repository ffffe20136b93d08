// The data side of CKorvoFtpClient: opening, reading, writing and ending transfers, with recovery.
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "common/CLogManager.h"
#include "ftp/CBlockReadAhead.h"
#include "ftp/CKorvoFtpClient.h"
#include "ftp/FtpConnectText.h"

namespace
{
bool IsWritingType(int type)
{
    return type == CKorvoFtpClient::kStore || type == CKorvoFtpClient::kAppend || type == CKorvoFtpClient::kStoreAt;
}

bool IsFtpAddress(const std::string& path)
{
    static const char kPrefix[] = "ftp://";
    if (path.size() < 6)
        return false;
    for (size_t i = 0; i < 6; ++i)
        if (std::tolower(static_cast<unsigned char>(path[i])) != kPrefix[i])
            return false;
    return true;
}

std::string Format(const char* fmt, int64_t value)
{
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// Only these replies say the server has the whole file.
bool IsTransferComplete(int code)
{
    return code == 226 || code == 250;
}

// Reopenings in a row that move no byte before recovery gives up.
constexpr int kMaxFruitlessReopens = 3;
}  // namespace

bool CKorvoFtpClient::ParsePassiveReply(const std::string& reply, uint32_t* pAddress, uint16_t* pPort)
{
    size_t open = reply.rfind('(');
    if (open == std::string::npos)
        return false;
    unsigned v[6] = {};
    const char* p = reply.c_str() + open + 1;
    for (int i = 0; i < 6; ++i) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9' && value <= 255)
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
        // Every number is one byte of the address or the port.
        if (value > 255 || (i < 5 && *p++ != ','))
            return false;
        v[i] = value;
    }
    *pAddress = (v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
    *pPort = static_cast<uint16_t>(v[4] * 256 + v[5]);
    return true;
}

int CKorvoFtpClient::FtpOpenFile(int type, int64_t offset, int seekMode)
{
    // Not through the virtual table: a derived client reopening from its own thread must not end itself.
    if (_dataSocket.IsOpen())
        CKorvoFtpClient::FtpCloseFile(false);

    std::lock_guard lock(_lock);
    if (!_ctrlSocket.IsValid() || Noop() < 0) {
        if (!_bReconnects || Connect() != 0)
            return -1;
        if (!_szCurrentDir.empty()) {
            int result = SetDirectory(_szCurrentDir, false);
            if (result != 0)
                return result;
        }
    }

    const bool passive = IsFtpPassive();
    platform::Socket listener;
    std::string command = "PASV\r\n";
    if (!passive) {
        if (!listener.Listen("", 0, 1))
            return 1;
        uint32_t address = _ctrlSocket.LocalAddress();
        uint16_t port = listener.LocalPort();
        char text[64];
        std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", address >> 24, (address >> 16) & 0xFF,
                      (address >> 8) & 0xFF, address & 0xFF, port >> 8, port & 0xFF);
        command = std::string("PORT ") + text + "\r\n";
    }

    if (SendCtrl(command) != 0)
        return -2;
    int code = 0;
    if (GetMsgReply(&code) != 0)
        return -3;
    if (code >= 400) {
        OnFtpError(code);
        return code == 425 ? 9 : 3;
    }

    platform::Socket data;
    if (passive) {
        uint32_t address = 0;
        uint16_t port = 0;
        if (!ParsePassiveReply(_szLastReply, &address, &port)) {
            theLogManager.LogTo(_szLogName, "[%08x] *** Bad passive reply [%s]", Handle(), _szLastReply.c_str());
            return 4;
        }
        // The data connection goes where the control connection goes: a reply naming another host would
        // turn the client against a third party.
        const uint32_t peer = _ctrlSocket.PeerAddress();
        if (address != peer)
            theLogManager.LogTo(_szLogName, "[%08x] Passive reply names %s, connecting to the server's %s", Handle(),
                                platform::FormatIPv4(address).c_str(), platform::FormatIPv4(peer).c_str());
        address = peer;
        theLogManager.LogTo(_szLogName, "[%08x] Pasively connecting to %s:%hu", Handle(),
                            platform::FormatIPv4(address).c_str(), port);
        if (!data.Connect(address, port, _timeouts.nControlMs, [this] { return IsAborted(); })) {
            theLogManager.LogTo(_szLogName, "[%08x] *** FAILED to connect DATA socket ! [0x%08x]", Handle(),
                                static_cast<unsigned>(data.LastError()));
            if (data.LastError() == platform::kWsaInterrupted)
                SetLastFailure("cancelled");
            return 4;
        }
    }

    _nTransferPos = 0;
    _bTransferPositioned = false;
    std::string position;
    const char* positionFormat = seekMode == kSiteSeek ? "SITE SEEK %" PRId64 "\r\n" : "REST %" PRId64 "\r\n";
    if (type == kStoreAt || offset > 0 || (offset < 0 && seekMode == kSiteSeek))
        position = Format(positionFormat, offset);
    if (!position.empty()) {
        if (SendCtrl(position) != 0)
            return -7;
        if (GetMsgReply(&code) != 0)
            return -8;
        // A refused start position would move every byte of the transfer.
        if (code >= 400 && offset != 0) {
            theLogManager.LogTo(_szLogName, "[%08x] *** Start position %" PRId64 " REFUSED [%s]", Handle(), offset,
                                _szLastReply.c_str());
            OnFtpError(code);
            return 8;
        }
        _nTransferPos = offset;
        _bTransferPositioned = true;
    }

    switch (type) {
        case kStore:
        case kStoreAt:
            command = "STOR " + _szFileName + "\r\n";
            break;
        case kRetrieve:
            command = "RETR " + _szFileName + "\r\n";
            break;
        case kAppend:
            command = "APPE " + _szFileName + "\r\n";
            break;
        default:
            command = "LIST\r\n";
            break;
    }
    if (SendCtrl(command) != 0)
        return -4;
    const Ticket transfer = _nLastSent;
    _nTransferTicket = transfer;
    _nConfirmedSize = -1;
    _szEndReply.clear();
    if (IsWritingType(type)) {
        // A server may create the file before it answers: a STOR it has not answered yet (held, or the wait cut by
        // an abort) keeps the session and the data connection, so that the upload can be aborted and the file
        // deleted behind it.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(_timeouts.nControlMs);
        const int got = AwaitReply(
            transfer, [&] { return IsDataAborted() ? std::chrono::steady_clock::now() : bound; }, &code, true);
        if (got == 1) {
            SetLastFailure(IsDataAborted() || IsAborted()
                               ? "cancelled while the server owed its reply to " + command.substr(0, 4)
                               : "no reply to " + command.substr(0, 4) + " within " +
                                     std::to_string(_timeouts.nControlMs) + " ms");
            theLogManager.LogTo(_szLogName, "[%08x] *** %s", Handle(), _szLastFailure.c_str());
            if (data.IsValid())
                _dataSocket.Attach(std::move(data), _timeouts.nDataMs, true, _timeouts.nDataSendMs);
            _nTransferType = type;
            return -5;
        }
        if (got != 0)
            return -5;
    } else {
        // The first reply within the control wait; a server silent that long has gone.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(_timeouts.nControlMs);
        const int got = AwaitReply(transfer, [&] { return bound; }, &code, true);
        if (got == 1) {
            SetLastFailure("no reply to " + command.substr(0, 4) + " within " + std::to_string(_timeouts.nControlMs) +
                           " ms");
            OnFtpSocketError();
        }
        if (got != 0)
            return -5;
    }
    if (code >= 400) {
        theLogManager.LogTo(_szLogName, "[%08x] *** FtpOpenFile FAILED [error %i - %s]", Handle(), code,
                            _szLastReply.c_str());
        _nTransferTicket = 0;
        OnFtpError(code);
        return 5;
    }

    if (!passive) {
        // The listener's backlog holds the server's connection until it is taken here.
        data = listener.Accept(_timeouts.nAcceptMs, [this] { return IsAborted(); });
        if (!data.IsValid()) {
            theLogManager.LogTo(_szLogName, "[%08x] *** Active connection NOT ESTABLISHED !?!?", Handle());
            if (listener.LastError() == platform::kWsaInterrupted)
                SetLastFailure("cancelled");
            return 7;
        }
    }
    int handle = data.Fd();
    _bDataCut = false;
    if (!_dataSocket.Attach(std::move(data), _timeouts.nDataMs, IsWritingType(type), _timeouts.nDataSendMs)) {
        theLogManager.LogTo(_szLogName, "[%08x] Data Connection [%08x] FAILED !", Handle(), handle);
        return 7;
    }
    theLogManager.LogTo(_szLogName, "[%08x] Data Connection [%08x] established !", Handle(), handle);
    _nTransferType = type;
    return 0;
}

int CKorvoFtpClient::FtpCloseFile(bool abort)
{
    std::lock_guard lock(_lock);
    const bool aborting = abort;
    const bool upload = IsWritingType(_nTransferType);
    // The replies that came meanwhile first: the transfer may have ended already, needing no abort.
    TakeArrivedReplies();
    const Ticket transfer = _nTransferTicket;
    const bool owed = transfer != 0 && _owed.IsOwed(transfer);
    if (owed && abort && _ctrlSocket.IsValid()) {
        // The abort alone: a server may drop what comes behind it before it answered.
        const DeadlineFn deadline = [this, until = std::chrono::steady_clock::now() +
                                                   std::chrono::milliseconds(_nReplyWaitMs ? _nReplyWaitMs
                                                                                           : _timeouts.nControlMs)] {
            return _closeDeadline && *_closeDeadline < until ? *_closeDeadline : until;
        };
        if (AbortTransfer(deadline) != 0)
            theLogManager.LogTo(_szLogName, "[%08x] *** KorvoFtpClient::FtpCloseFile() - ABORT FAILED !!!", Handle());
    } else if (_dataSocket.IsOpen()) {
        // An upload's data closed in order ends it: the server then confirms what it holds. An aborted upload's is
        // reset, so that the server takes nothing of it for whole.
        if (upload && abort)
            _dataSocket.Reset();
        else
            _dataSocket.Close();
        if (owed && _ctrlSocket.IsValid()) {
            theLogManager.LogTo(_szLogName, "[%08x] Waiting Transfer End message ...", Handle());
            int code = 0;
            const uint32_t waitMs = _nReplyWaitMs ? _nReplyWaitMs : _timeouts.nControlMs;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
            const int got = AwaitReply(
                transfer,
                [&] { return _closeDeadline && *_closeDeadline < until ? *_closeDeadline : until; }, &code);
            theLogManager.LogTo(_szLogName, got == 0 ? "[%08x] ... RECEIVED !" : "[%08x] ... FAILED !", Handle());
            if (got == 1) {
                SetLastFailure("no reply to the end of the transfer within " + std::to_string(waitMs) + " ms");
                OnFtpSocketError();
            }
        }
    }
    int result = transfer != 0 ? AnswerOf(transfer, &_szEndReply) : 0;
    if (result == 426 || result == 221)
        OnFtpError(result);
    _nTransferTicket = 0;
    return EndTransfer(result, aborting);
}

int CKorvoFtpClient::ConfirmUpload(int endCode)
{
    std::lock_guard lock(_lock);
    if (_nTransferTicket != 0)
        AnswerOf(_nTransferTicket, &_szEndReply);
    _nTransferTicket = 0;
    if (endCode == 426)
        OnFtpError(endCode);
    return EndTransfer(endCode, false);
}

int CKorvoFtpClient::EndTransfer(int result, bool aborting)
{
    const bool writing = IsWritingType(_nTransferType);
    // Written from its start, the file holds exactly what was sent; written from a position (REST, APPE), what lies
    // past the bytes sent stays the file's own.
    const bool whole = _nTransferType == kStore && !_bTransferPositioned;
    _nTransferType = 0;
    _nTransferTicket = 0;
    if (writing && !aborting && IsTransferComplete(result) && _ctrlSocket.IsValid()) {
        // A server that saw its data connection end reports success for whatever reached it, and one that lets a
        // second upload write the same file reports it for the mix: only the size it gives now confirms the file as
        // sent. A server that has no SIZE command has only its end reply to say.
        int64_t held = 0;
        if (ServerFileSize(_szFileName, &held)) {
            _nConfirmedSize = held;
            if (whole ? held != _nTransferPos : held < _nTransferPos) {
                theLogManager.LogTo(_szLogName,
                                    "[%08x] *** Server holds %" PRId64 " of %" PRId64 " Bytes - file INCOMPLETE !!",
                                    Handle(), held, _nTransferPos);
                SetLastFailure("the server holds " + std::to_string(held) + " bytes of the file, " +
                               std::to_string(_nTransferPos) + " were sent");
                result = -1;
            }
        } else if (_nLastReplyCode != 500 && _nLastReplyCode != 502) {
            theLogManager.LogTo(_szLogName, "[%08x] *** No size of the file confirmed - file NOT CONFIRMED !!",
                                Handle());
            SetLastFailure(_nLastReplyCode == 0 ? "the server gave no size of the file it confirmed: " + _szLastFailure
                                                : "the server gave no size of the file it confirmed: it answered SIZE \"" +
                                                      OneLineReply(_szLastReply) + "\"");
            result = -1;
        }
    } else if (writing && !aborting && !IsTransferComplete(result)) {
        theLogManager.LogTo(_szLogName, "[%08x] *** Upload ended without the server's confirmation [%i] !!", Handle(),
                            result);
        if (result <= 0)
            result = -1;
    }
    if (_ctrlSocket.IsValid())
        Noop();
    return result;
}

int CKorvoFtpClient::ReopenForWrite(uint32_t length, int64_t* pHeld)
{
    const int64_t start = _nTransferPos;
    {
        std::lock_guard lock(_lock);
        if (!_ctrlSocket.IsValid() || Noop() < 0) {
            if (Connect() != 0)
                return -1;
            // A new session starts in the login folder: the file goes on where it was begun.
            if (!_szCurrentDir.empty() && ChangeDir(false) != 0) {
                theLogManager.LogTo(_szLogName, "[%08x] *** Upload folder %s NOT RESTORED !!", Handle(),
                                    _szCurrentDir.c_str());
                return -2;
            }
        }
    }
    // Bytes the socket took before the break may never have reached the server: only its size tells.
    int64_t held = 0;
    if (!ServerFileSize(_szFileName, &held)) {
        theLogManager.LogTo(_szLogName, "[%08x] *** No size of %s - upload NOT RESUMED !!", Handle(),
                            _szFileName.c_str());
        return -2;
    }
    if (held < start || held - start > static_cast<int64_t>(length)) {
        theLogManager.LogTo(_szLogName,
                            "[%08x] *** Server holds %" PRId64 " Bytes, the data kept covers %" PRId64 " to %" PRId64
                            " - CANNOT RESUME !!",
                            Handle(), held, start, start + static_cast<int64_t>(length));
        return -2;
    }
    theLogManager.LogTo(_szLogName, "[%08x] Resuming upload at %" PRId64 " [%s]", Handle(), held,
                        _bRestSupported ? "REST" : "APPE");
    // Where the server cannot restart, it appends at its end, which is where its size says.
    int result = _bRestSupported ? FtpOpenFile(kStore, held, 1) : FtpOpenFile(kAppend, 0, 1);
    _nTransferPos = start;
    if (result != 0)
        return -2;
    *pHeld = held;
    return 0;
}

int CKorvoFtpClient::FtpWriteFile(const void* data, uint32_t length)
{
    if (!data)
        return 2;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    int lastError = 0;
    int fruitless = 0;
    int64_t lastHeld = -1;
    // A server stands still when no byte moves for the data-write bound (the send thread keeps it from the last
    // byte the connection took or the server acknowledged): a slow link is slow, not lost.
    while (done < length) {
        if (!_dataSocket.IsOpen()) {
            if (IsAborted() || IsDataAborted())
                return lastError != 0 ? lastError : platform::kWsaInterrupted;
            if (!IsFtpRecovery()) {
                theLogManager.LogTo(_szLogName, "[%08x] CKorvoFtpClient::FtpWriteFile - Ftp Recovery DISABLED !",
                                    Handle());
                return lastError != 0 ? lastError : -1;
            }
            int64_t held = 0;
            int result = ReopenForWrite(length, &held);
            if (result != 0)
                return result;
            fruitless = held > lastHeld ? 0 : fruitless + 1;
            if (fruitless > kMaxFruitlessReopens) {
                theLogManager.LogTo(_szLogName, "[%08x] *** Upload makes no progress at %" PRId64 " - GIVING UP !!",
                                    Handle(), held);
                return -2;
            }
            lastHeld = held;
            done = static_cast<uint32_t>(held - _nTransferPos);
            if (done == length)
                break;
        }
        int64_t count = 0;
        int error = _dataSocket.Write(bytes + done, length - done, &count);
        // A cancel ends the write; the upload stays open for its owner to end.
        if (error == platform::kWsaInterrupted && (IsAborted() || IsDataAborted()))
            return error;
        if (error != 0) {
            if (error == platform::kWsaTimedOut)
                theLogManager.LogTo(_szLogName, "[%08x] *** No byte moved for %u ms - server STANDS STILL !!",
                                    Handle(), _timeouts.nDataSendMs);
            lastError = error;
            continue;
        }
        done += static_cast<uint32_t>(count);
        _nLastDataTaken = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    _nTransferPos += length;
    _nLastDataTaken = std::chrono::steady_clock::now().time_since_epoch().count();
    return 0;
}

int CKorvoFtpClient::FtpReadFile(void* buffer, uint32_t length, int64_t* pCount, bool recover)
{
    if (!buffer)
        return 2;
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    const int64_t start = _nTransferPos;
    uint32_t done = 0;
    uint32_t doneAtReopen = 0;
    int fruitless = 0;
    int lastError = 0;
    int reopenFailure = 0;  // -1: the last reconnection failed; -2: the last reopening
    while (done < length) {
        if (!_dataSocket.IsOpen()) {
            if (IsAborted())
                return lastError != 0 ? lastError : platform::kWsaInterrupted;
            if (!IsFtpRecovery() || !recover) {
                theLogManager.LogTo(_szLogName, "[%08x] CKorvoFtpClient::FtpReadFile - Ftp Recovery DISABLED !",
                                    Handle());
                return lastError != 0 ? lastError : -1;
            }
            fruitless = done > doneAtReopen ? 0 : fruitless + 1;
            doneAtReopen = done;
            if (fruitless > kMaxFruitlessReopens) {
                theLogManager.LogTo(_szLogName, "[%08x] *** Download makes no progress at %" PRId64 " - GIVING UP !!",
                                    Handle(), start + done);
                return reopenFailure != 0 ? reopenFailure : (lastError != 0 ? lastError : -2);
            }
            // A server whose session just died may not greet the next one at once: a failed reconnection or
            // reopening is one more fruitless turn, not the end.
            bool connected = true;
            {
                std::lock_guard lock(_lock);
                if (!_ctrlSocket.IsValid() || Noop() < 0)
                    connected = Connect() == 0;
            }
            if (!connected && IsAborted())
                return -1;
            if (!connected) {
                theLogManager.LogTo(_szLogName, "[%08x] *** Download NOT RECONNECTED at %" PRId64 " !!", Handle(),
                                    start + done);
                reopenFailure = -1;
                continue;
            }
            ChangeDir(false);
            // Every byte received so far is good: go on after it.
            int result = FtpOpenFile(kRetrieve, start + done, 1);
            _nTransferPos = start;
            if (result != 0) {
                theLogManager.LogTo(_szLogName, "[%08x] *** Download NOT REOPENED at %" PRId64 " [%i] !!", Handle(),
                                    start + done, result);
                reopenFailure = -2;
                continue;
            }
            reopenFailure = 0;
        }
        int64_t count = 0;
        int error = _dataSocket.Read(bytes + done, length - done, &count);
        if (error != 0) {
            lastError = error;
            continue;
        }
        if (count == 0) {
            // A read woken by a cancel: the transfer's end is left to the close, which aborts it.
            if (IsAborted())
                return platform::kWsaInterrupted;
            theLogManager.LogTo(_szLogName, "[%08x] KorvoFtpClient - recv returned 0 Bytes -> Connection closed ?",
                                Handle());
            // A data connection also ends when the server's session dies or gives up: only its reply
            // says that the file is complete.
            int end = FtpCloseFile(false);
            if (IsTransferComplete(end))
                break;
            theLogManager.LogTo(_szLogName,
                                "[%08x] *** Data connection ended at %" PRId64 " without the end of transfer [%i] !!",
                                Handle(), start + done, end);
            lastError = end > 0 ? end : -1;
            continue;
        }
        done += static_cast<uint32_t>(count);
    }
    _nTransferPos = start + done;
    if (pCount)
        *pCount = done;
    return 0;
}

int CKorvoFtpClient::OpenFile(const std::string& pathOrAddress, int type, int64_t offset, int seekMode)
{
    std::string path = pathOrAddress;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (IsFtpAddress(path)) {
        path.erase(0, 6);
        size_t slash = path.find('/');
        std::string servers = path.substr(0, slash);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
        int result = AddFtpServer(servers, true);
        if (result != 0)
            return result;
    }
    std::string name = path;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        int result = SetDirectory(path.substr(0, slash + 1), type != kRetrieve);
        if (result != 0)
            return result;
        name = path.substr(slash + 1);
    }
    if (name.empty())
        return 0;
    _szFileName = name;
    theLogManager.LogTo(_szLogName, "[%08x] Opening file [ %s ] [ %s ]", Handle(), _szCurrentDir.c_str(), name.c_str());
    return FtpOpenFile(type, offset, seekMode);
}

int CKorvoFtpClient::OpenUploadSource(const std::string& source, uint32_t blockSize, platform::File* pFile)
{
    if (blockSize == 0)
        return -10;
    if (!pFile->Open(source, platform::File::Access::Read, platform::File::Disposition::OpenExisting)) {
        theLogManager.LogTo(_szLogName, "[%08x] *** Cannot read %s [%s]", Handle(), source.c_str(),
                            platform::ErrorText(pFile->LastError()).c_str());
        return -10;
    }
    return 0;
}

int CKorvoFtpClient::EndUpload(int closeResult)
{
    return IsTransferComplete(closeResult) ? 0 : (closeResult != 0 ? closeResult : -1);
}

int CKorvoFtpClient::UploadFile(const std::string& source, const std::string& target, uint32_t blockSize)
{
    platform::File file;
    int result = OpenUploadSource(source, blockSize, &file);
    if (result != 0)
        return result;
    // The first blocks are read while the transfer opens, the next ones while the current one is written. A source
    // that stalls ends the upload at the abort, or when a read gives nothing within the data wait.
    CBlockReadAhead blocks(
        std::move(file), blockSize, [this] { return IsAborted(); }, _timeouts.nDataMs);
    if (!blocks.IsReady()) {
        theLogManager.LogTo(_szLogName, "[%08x] *** Cannot read %s [%s]", Handle(), source.c_str(),
                            blocks.Why().c_str());
        return -10;
    }
    result = OpenFile(target, kStore, 0, 0);
    if (result != 0)
        return result;
    for (;;) {
        const uint64_t offset = blocks.Offset();
        int64_t count = 0;
        result = SendUploadBlock(blocks, &count);
        // 2 from a queueing client asks the caller to slow down; the data is taken all the same.
        if (result != 0 && result != 2) {
            FtpCloseFile(true);
            return result;
        }
        if (count < 0) {
            theLogManager.LogTo(_szLogName, "[%08x] *** Reading %s FAILED at %" PRIu64 " [%s]", Handle(),
                                source.c_str(), offset, platform::ErrorText(blocks.LastError()).c_str());
            FtpCloseFile(true);
            return -10;
        }
        if (count == 0)
            break;
        // A queueing client keeps at most the block just given: its buffers are then reused, not made anew.
        WaitForBacklog(static_cast<uint64_t>(count));
    }
    return EndUpload(FtpCloseFile(false));
}

int CKorvoFtpClient::SendUploadBlock(CBlockReadAhead& blocks, int64_t* pCount)
{
    const uint8_t* data = nullptr;
    *pCount = blocks.Next(&data);
    return *pCount > 0 ? FtpWriteFile(data, static_cast<uint32_t>(*pCount)) : 0;
}
