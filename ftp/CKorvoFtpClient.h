#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ftp/CAsyncSendSocket.h"
#include "ftp/CFtpDataSocket.h"
#include "ftp/CFtpOwedReplies.h"
#include "ftp/IByteStream.h"
#include "platform/File.h"
#include "platform/Socket.h"

class CBlockReadAhead;

struct FtpServerEntry {
    std::string szHost;  // a name or a dotted IPv4 address
    uint16_t nPort = 21;
    std::string szUser;
    std::string szPassword;
};

// Waits of the client, in milliseconds; tests shorten them.
struct FtpTimeouts {
    uint32_t nPingMs = 250;
    uint32_t nControlMs = 5000;    // control connect, send, and a whole reply (also one that comes byte by byte)
    uint32_t nAcceptMs = 5000;     // active mode: the server's data connection
    uint32_t nDataMs = 15000;      // data socket send and receive
    uint32_t nDataSendMs = 30000;  // a whole data write through the send thread
    uint32_t nCloseMs = 2000;      // Close after a download or an abort: every reply together
};

// The system's own FTP client, on plain stream sockets: a server list with fail-over, the control
// exchange, passive or active data connections with a server-side start position, and recovery of
// interrupted transfers. Derived clients adapt it through the virtual hooks.
class CKorvoFtpClient
{
public:
    // Transfer types of FtpOpenFile.
    static constexpr int kStore = 1;
    static constexpr int kRetrieve = 2;
    static constexpr int kAppend = 3;
    static constexpr int kStoreAt = 4;  // the start position is sent even when 0
    static constexpr int kList = 100;
    // Seek mode that positions with "SITE SEEK"; any other uses "REST".
    static constexpr int kSiteSeek = 2;

    explicit CKorvoFtpClient(const std::string& logName);
    virtual ~CKorvoFtpClient();
    CKorvoFtpClient(const CKorvoFtpClient&) = delete;
    CKorvoFtpClient& operator=(const CKorvoFtpClient&) = delete;

    // Process-wide switches, both on at start.
    static void SetFtpRecovery(bool on);
    static bool IsFtpRecovery();
    static void SetFtpPassive(bool on);
    static bool IsFtpPassive();

    void SetTimeouts(const FtpTimeouts& timeouts) { _timeouts = timeouts; }
    const FtpTimeouts& GetTimeouts() const { return _timeouts; }
    // Whether a session found dead (or silent to a NOOP) is opened again before a command; a session that must be
    // this very one, or whose server is lost once silent, is not.
    void SetReconnects(bool reconnects) { _bReconnects = reconnects; }
    // The control replies and the transfers' data are read from these streams instead of the connections, which
    // are still made (fuzz targets feed the parsers from memory); null: the connections' own.
    void SetReplyStream(IByteStream* stream) { _pReplyStream = stream; }
    void SetDataStream(IByteStream* stream) { _dataSocket.SetStream(stream); }
    // The control commands go to this sink instead of the connection's send thread, which is then not started;
    // null: the connection's own.
    void SetCommandSink(IByteSink* sink) { _pCommandSink = sink; }

    // Ends every wait on the control connection within a moment, from any thread; the connection is then
    // dropped. Stays in force until ClearAbort. A signal set from outside (a cancel flag) does the same.
    void Abort() { _bAbort = true; }
    void ClearAbort() { _bAbort = false; }
    // Also while the keep-alive's exchange reads it from its thread.
    void SetAbortSignal(const std::atomic<bool>* flag) { _pAbortSignal = flag; }
    bool IsAborted() const;
    // A signal (a cancel flag) that cuts only a wait of the data connection, a write the server holds: the control
    // connection, and a keep-alive's exchange on it, stay for what follows the cut.
    void SetDataAbortSignal(const std::atomic<bool>* flag) { _pDataAbortSignal = flag; }
    // The steady-clock deadline of a wait, asked again as the wait goes on: a cancel may bring it nearer.
    using DeadlineFn = std::function<std::chrono::steady_clock::time_point()>;

    // Every command sent is owed its reply, and each reply read goes to the command it answers (CFtpOwedReplies):
    // a command's ticket names it. The ticket of the last command sent.
    using Ticket = CFtpOwedReplies::Ticket;
    Ticket LastSent() const { return _nLastSent; }
    // Waits until the command's reply came, reading the replies before it for their own commands: 0 with the reply
    // (GetLastReply, *pCode), 1 when the deadline passed or an abort came first (the reply is still owed and the
    // connection kept), -1 when the connection failed. firstReply: a transfer's preliminary reply (1xx) will do.
    int AwaitReply(Ticket ticket, const DeadlineFn& deadline, int* pCode, bool firstReply = false);
    // Whether the command's reply is still owed.
    bool IsOwed(Ticket ticket);
    // The reply a command got: its code, or 0 while it is owed or when it never came (*pText empty then).
    int AnswerOf(Ticket ticket, std::string* pText = nullptr);
    // Whether a transfer command got its preliminary reply (1xx): the server opened the transfer, whatever its end.
    bool WasOpened(Ticket ticket);
    // Reads the replies that have come already, without waiting, each for its own command.
    void TakeArrivedReplies();
    // The open transfer's command (STOR, RETR, ...) while its end is owed; 0 when none.
    Ticket PendingTransfer();
    // Aborts the open transfer with ABOR alone, nothing behind it until its answers came: the transfer's end and
    // the abort's own reply (or the one 2xx a server gives for both). An upload's data connection is reset once the
    // server answers, or after dataGraceMs (a server that reads no command during a transfer reads the ABOR once
    // its data ends; a reset, unlike a close, does not tell it its data is whole). 0 once the answers came (the
    // transfer's end in AnswerOf(ticket)), 1 when the deadline came first (still owed, the connection kept), -1 when
    // the connection failed. 0 at once without an open transfer.
    int AbortTransfer(const DeadlineFn& deadline, uint32_t dataGraceMs = kAbortDataGraceMs);
    static constexpr uint32_t kAbortDataGraceMs = 500;
    // Why the last connect or reply failed, in words (refused, no reply within the wait, closed by the server,
    // the server's refusal); empty when nothing failed yet.
    const std::string& GetLastFailure() const { return _szLastFailure; }
    // When the server last answered on the control connection (the data a transfer hands to the network says
    // nothing of the server: its buffers take it also from a stopped one).
    std::chrono::steady_clock::time_point GetLastHeard() const
    {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(_nLastHeard.load()));
    }
    // When a byte of an upload last moved: taken by the connection, or acknowledged by the server. Of a server that
    // reads no command during a transfer, it is what tells that the server goes on.
    std::chrono::steady_clock::time_point GetLastDataTaken() const;
    // Whether the last reply awaited failed on an answer that is no FTP reply: the peer is no FTP server, or not
    // the one meant, and asking it again gets no other answer.
    bool IsLastAnswerNoReply() const { return _bLastAnswerNoReply; }
    // Whether the server closed the control connection: its session is over, with every command still owed.
    bool ServerClosedSession() const { return _bServerClosed; }

    int AddFtpServer(const std::string& list, bool connect);
    const std::vector<FtpServerEntry>& GetServerList() const { return _servers; }

    int Connect();
    int Close(bool sendQuit, bool abort);
    // Lets go of the session at once, with no exchange: a server that does not answer keeps what it made. An open
    // upload's data connection is reset, so that the server takes nothing of it for whole.
    void Drop();
    int Noop();
    // Whether a reply has come that nobody read yet.
    bool IsReplyPending();
    bool IsConnected();

    int SendCtrl(const std::string& line);
    int GetMsgReply(int* pCode);
    int GetReplyCode();
    bool SendCommand(const std::string& line, int* pCode, std::string* pReply = nullptr);

    int SetDirectory(const std::string& directory, bool create);
    int ChangeDir(bool create = false);
    int GetFileSize(const std::string& path, int64_t* pSize);
    // The size, or -1 when the server gives none.
    int64_t GetFileSize(const std::string& path);
    int DeleteFile(const std::string& path);

    // An upload whose STOR (or APPE) the server does not answer by the control wait, or whose wait a data abort
    // cut, fails (-5) with its command still owed (PendingTransfer): the session and the data connection are kept,
    // for the file the server may still make is the caller's to abort and delete.
    int OpenFile(const std::string& path, int type, int64_t offset, int seekMode);
    // The server block size: each block costs a hand-over to the send thread, which a loaded machine makes slow,
    // and a queueing client's kept buffers (32 MiB) still hold several of them for reuse.
    static constexpr uint32_t kUploadBlockSize = 8 << 20;

    virtual int FtpOpenFile(int type, int64_t offset, int seekMode);
    virtual int FtpCloseFile(bool abort);
    virtual int FtpWriteFile(const void* data, uint32_t length);
    // recover false: a broken or missing data connection fails the read; the caller recovers.
    virtual int FtpReadFile(void* buffer, uint32_t length, int64_t* pCount, bool recover = true);
    // Waits until no more than bytes of what was written wait to be sent; a client that sends as it writes
    // has nothing waiting.
    virtual void WaitForBacklog(uint64_t bytes) { (void)bytes; }
    // Stores a local file at the path or "ftp://" address in blocks of blockSize bytes, reading the next block
    // while the current one is written. 0 once the server confirms the whole file; else the open's failure,
    // -10 when the local file cannot be opened or read (or no memory), a write's failure, or the reply of the close.
    virtual int UploadFile(const std::string& source, const std::string& target, uint32_t blockSize = kUploadBlockSize);

    bool IsDataOpen() const { return _dataSocket.IsOpen(); }
    int64_t GetTransferPos() const { return _nTransferPos; }
    const std::string& GetDirectory() const { return _szCurrentDir; }
    const std::string& GetFileName() const { return _szFileName; }
    const std::string& GetLastReply() const { return _szLastReply; }
    // The reply that ended the last transfer at its close ("226 Transfer complete", "452 ..."); empty when none
    // came.
    const std::string& GetEndReply() const { return _szEndReply; }
    // Of an upload confirmed by its end reply: the size the server then gave for the file, -1 when it gave none.
    int64_t GetConfirmedSize() const { return _nConfirmedSize; }
    int GetLastReplyCode() const { return _nLastReplyCode; }
    // The socket error of the last control connection that failed to connect (10061 refused, 10060 timed out).
    int GetConnectError() const { return _nConnectError; }
    bool IsRestSupported() const { return _bRestSupported; }

    // The address and port of a 227 reply's "(h1,h2,h3,h4,p1,p2)"; false when malformed.
    static bool ParsePassiveReply(const std::string& reply, uint32_t* pAddress, uint16_t* pPort);

protected:
    bool IsDataAborted() const;
    virtual bool OnConnectError(int code);
    virtual void OnWelcomeMsg() {}
    virtual int OnConnected() { return 0; }
    virtual int OnFtpError(int code);
    virtual int OnFtpSocketError();
    virtual void CloseSockets();

    int Handle() const { return _ctrlSocket.Fd(); }
    // Where the control replies are read.
    IByteStream& Replies() { return _pReplyStream ? *_pReplyStream : _ctrlReplies; }
    // How long one reply may take (0: nControlMs); sets the socket's own receive time-out too.
    void SetReplyWait(uint32_t ms);
    void SetLastFailure(const std::string& text) { _szLastFailure = text; }
    int ConnectServer(const FtpServerEntry& entry);
    // After a broken upload: reconnects, restores the folder and reopens the file where the server's copy
    // ends, which must lie within this write of length bytes. Gives the server's size.
    // SIZE of a file in the current folder, without reporting a refusal to OnFtpError.
    bool ServerFileSize(const std::string& name, int64_t* pSize);
    int ReopenForWrite(uint32_t length, int64_t* pHeld);
    // Opens UploadFile's local file into pFile: 0, or -10 when it cannot be read or blockSize is 0.
    int OpenUploadSource(const std::string& source, uint32_t blockSize, platform::File* pFile);
    // Reads one whole reply and gives it to the command it answers. 0 read; 1 the deadline passed or an abort came
    // (keep: the bytes read so far wait for the rest, the connection stays; else the connection is given up and
    // -3 returned); -2 no reply in the buffer, -3 a receive error, -4 the server closed the connection.
    int ReadReply(const DeadlineFn& deadline, bool keep, Ticket* pTicket, int* pCode);
    // An upload whose end reply (endCode, the last reply read) came: the server's size checked against what was sent
    // when it confirmed; the result as FtpCloseFile gives it.
    int ConfirmUpload(int endCode);
    // UploadFile's result from the reply of the close.
    static int EndUpload(int closeResult);
    // Gives UploadFile's next block to the transfer: *pCount is the read's (CBlockReadAhead::Next), the result the
    // write's (2 asks the caller to slow down), -10 without memory for the block.
    virtual int SendUploadBlock(CBlockReadAhead& blocks, int64_t* pCount);

    std::string _szLogName;
    std::string _szLastReply;
    int _nLastReplyCode = 0;
    int _nConnectError = 0;
    bool _bRestSupported = false;
    std::string _szCurrentDir;
    std::string _szFileName;
    std::vector<FtpServerEntry> _servers;
    size_t _nLastServer = 0;
    int64_t _nTransferPos = 0;
    bool _bTransferPositioned = false;
    bool _bReconnects = true;  // the transfer began at a position (REST, SITE SEEK)
    int _nTransferType = 0;  // of the open transfer, 0 when none
    std::unique_ptr<CAsyncSendSocket> _pCtrlSend;
    CFtpDataSocket _dataSocket;
    platform::Socket _ctrlSocket;
    char _replyBuffer[4096] = {};
    uint16_t _nReplyPending = 0;
    std::recursive_mutex _lock;
    FtpTimeouts _timeouts;
    // The open transfer's command, from its sending until its close; its end may be owed yet.
    Ticket _nTransferTicket = 0;

private:
    // The close of a transfer once its end is known: the checks of an upload, then a NOOP.
    int EndTransfer(int result, bool aborting);
    // 1 readable, 0 the deadline passed, -1 socket error, -2 aborted.
    int WaitControl(std::chrono::steady_clock::time_point deadline);
    // Sends a NOOP and awaits it: every command owed before it is answered then, or never will be.
    bool SettleOwed();
    // Keeps the reply paired with a command, for its owner.
    void KeepAnswer(Ticket ticket, int code, const std::string& text);

    CSocketByteStream _ctrlReplies{_ctrlSocket};
    IByteStream* _pReplyStream = nullptr;
    IByteSink* _pCommandSink = nullptr;
    std::atomic<bool> _bAbort{false};
    std::atomic<const std::atomic<bool>*> _pAbortSignal{nullptr};
    std::atomic<const std::atomic<bool>*> _pDataAbortSignal{nullptr};
    // The session broke while a transfer's read or write held the data connection: it gives up at once rather than
    // run its own bound, which a peer that still trickles data would renew.
    std::atomic<bool> _bDataCut{false};
    uint32_t _nReplyWaitMs = 0;
    // While Close runs after a download or abort, no reply is awaited past it.
    std::optional<std::chrono::steady_clock::time_point> _closeDeadline;
    std::string _szLastFailure;
    std::atomic<bool> _bLastAnswerNoReply{false};
    std::atomic<bool> _bServerClosed{false};
    CFtpOwedReplies _owed;
    Ticket _nLastSent = 0;
    bool _bSettling = false;
    // The replies paired lately, newest last: each owner finds its command's own there.
    struct Answer {
        Ticket nTicket = 0;
        int nCode = 0;
        bool bFinal = true;
        std::string szText;
    };
    std::deque<Answer> _answers;
    int64_t _nConfirmedSize = -1;

protected:
    void NoteHeard() { _nLastHeard = std::chrono::steady_clock::now().time_since_epoch().count(); }

private:
    std::atomic<std::chrono::steady_clock::rep> _nLastHeard{0};
    std::atomic<std::chrono::steady_clock::rep> _nLastDataTaken{0};
    std::string _szEndReply;
};
