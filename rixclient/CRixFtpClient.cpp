/*
 * Client for a video server's FTP service, built on CKorvoFtpClient. It keeps a clip address split
 * into server, directory and name, and can resolve a name whose location is still open by sending
 * "SITE CMSK" and then probing with "SITE GNFN" until the server accepts a location. Clips are
 * opened, read, written, closed and deleted in the clip's directory. Reads and writes are split
 * into pieces sized from the socket buffers, and reads can be paced. A keep-alive thread polls a
 * running transfer with "STAT" under the shared _lock and records what it sees in
 * _szTransferFault; CloseClip and FinishUpload stop it before they touch the control connection.
 */
#include "rixclient/CRixFtpClient.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/CLogManager.h"
#include "ftp/FtpConnectText.h"
#include "platform/Clock.h"

namespace
{
// Bounds the probe loop of ResolveClipLocation: after 150 GNFN requests without a 200 reply,
// resolution fails.
constexpr int kMaxGnfnTries = 150;
// Lower and upper bounds (32768 bytes and 8 MiB) for the write piece that WriteData derives from
// the send buffer size.
constexpr uint32_t kMinWritePiece = 0x8000;
constexpr uint32_t kMaxWritePiece = 0x800000;
// For example, 1024 << 20 is 1073741824 bytes.
constexpr uint32_t kMaxBlockSizeMb = 1024;  // keeps the size in bytes within 32 bits
// Slice used by StopKeepAlive's cancellable wait and by the poll's reply read, so a cancel or a
// cut is noticed within about this many milliseconds.
constexpr uint32_t kKeepAliveSliceMs = 20;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The decimal number at the front of the text; false when there is no digit. Bounded to 9 digits.
bool LeadingNumber(const std::string& text, size_t at, uint32_t* pValue)
{
    uint32_t value = 0;
    size_t i = at;
    // For "000123abc" at 0 this gives 123 and true. A longer run of digits is read only up to 9 of
    // them, so the value stays below 10^9 and cannot overflow.
    for (; i < text.size() && IsDigit(text[i]) && i - at < 9; ++i)
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    *pValue = value;
    return i > at;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    // vsnprintf truncates longer output, so the result holds at most 511 characters.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}
}  // namespace

CRixFtpClient::CRixFtpClient(const std::string& logName) : CKorvoFtpClient(logName) {}

// StopKeepAlive joins the keep-alive thread; a std::thread still joinable when it is destroyed
// would call std::terminate.
CRixFtpClient::~CRixFtpClient()
{
    CloseRpcConnection();
    StopKeepAlive();
}

bool CRixFtpClient::OnConnectError(int code)
{
    // No welcome: this is not a video server; the others in the list would not answer either.
    return code != 5;
}

// Only a Korvo banner is read. The number after "B: " is the block size in megabytes: "B: 8" gives
// 8 << 20 = 8388608 bytes. A missing number, 0, or more than 1024 leaves the previous size
// (kDefaultBlockSize at first).
void CRixFtpClient::OnWelcomeMsg()
{
    const std::string& reply = GetLastReply();
    if (reply.find("220 Korvo FTP Server") == std::string::npos)
        return;
    size_t at = reply.find("B: ");
    uint32_t megabytes = 0;
    if (at == std::string::npos || !LeadingNumber(reply, at + 3, &megabytes))
        return;
    if (megabytes == 0 || megabytes > kMaxBlockSizeMb) {
        theLogManager.LogTo(_szLogName, "*** CRixFtpClient::OnWelcomeMsg() - block size %u MB refused", megabytes);
        return;
    }
    _nServerBlockSize = megabytes << 20;
}

// This method only logs, then returns the base's result.
int CRixFtpClient::OnFtpSocketError()
{
    theLogManager.LogTo(_szLogName, "CRixFtpClient::OnFtpSocketError() closing RPC connection.");
    return CKorvoFtpClient::OnFtpSocketError();
}

// The RPC connection is closed before the base closes the FTP sockets.
void CRixFtpClient::CloseSockets()
{
    CloseRpcConnection();
    CKorvoFtpClient::CloseSockets();
}

int CRixFtpClient::SetClipUrl(const std::string& address, bool connect)
{
    // Reset so that the next WriteData measures the send buffer again.
    _nWritePiece = -1;
    std::string rest = address;
    if (rest.rfind("ftp://", 0) == 0) {
        _servers.clear();
        _nLastServer = 0;
        rest.erase(0, 6);
        size_t separator = rest.find_first_of("/\\");
        _szServerName = rest.substr(0, separator);
        // An address with no separator after the host leaves nothing, so the clip name becomes
        // empty.
        rest = separator == std::string::npos ? std::string() : rest.substr(separator + 1);
        AddFtpServer(_szServerName, false);
    }
    size_t last = rest.find_last_of("/\\");
    if (last != std::string::npos) {
        // The directory gets a leading '/' and keeps its trailing separator, because GetClipUrl
        // joins it directly to the name.
        _szClipDirectory = "/" + rest.substr(0, last + 1);
        rest.erase(0, last + 1);
    }
    _szClipName = rest;
    // The result is Connect's only when a connection is asked for; otherwise it is 0.
    return connect ? Connect() : 0;
}

// Returns the resolution's result. The URL is built even after a failed resolution, from whatever
// name ResolveClipLocation left stored, which may be a server's proposal.
bool CRixFtpClient::GetClipUrl(std::string* pUrl, bool check)
{
    bool resolved = true;
    if (check || !IsClipNameResolved())
        resolved = ResolveClipLocation(check);
    // A clip of the server's root has no folder of its own: its address keeps the separator.
    if (pUrl)
        *pUrl = "ftp://" + _szServerName + (_szClipDirectory.empty() ? "/" : _szClipDirectory) + _szClipName;
    return resolved;
}

// A name is resolved when it has a '_' or '.' and no '?' or '[' before the first of them.
// "000110A_x" is resolved, "[35]?_x" is not, and "clip" (neither '_' nor '.') is not. When there
// is no '?' or '[' at all, npos is larger than end, so the name counts as resolved.
bool CRixFtpClient::IsClipNameResolved() const
{
    size_t end = _szClipName.find_first_of("_.");
    if (end == std::string::npos)
        return false;
    return _szClipName.find_first_of("?[") > end;
}

bool CRixFtpClient::ResolveClipLocation(bool check)
{
    if (SetDirectory(_szClipDirectory, false) != 0)
        return false;

    // The head is the part before the first '_' or '.'. It starts either with a page list
    // "[digits]", where each digit is one page ("[35]" gives pages 3 and 5), or with a plain run
    // of digits, which is stripped.
    std::string head = _szClipName.substr(0, _szClipName.find_first_of("_."));
    std::vector<uint32_t> pages;
    if (!head.empty() && head[0] == '[') {
        size_t close = head.find(']');
        if (close == std::string::npos)
            close = head.size();
        for (size_t i = 1; i < close; ++i) {
            if (!IsDigit(head[i])) {
                theLogManager.LogTo(_szLogName, "*** Bad page list in clip name [%s]", _szClipName.c_str());
                return false;
            }
            pages.push_back(static_cast<uint32_t>(head[i] - '0'));
        }
        head.erase(0, close < head.size() ? close + 1 : close);
    } else {
        size_t digits = 0;
        while (digits < head.size() && IsDigit(head[digits]))
            ++digits;
        head.erase(0, digits);
    }

    bool checkMode = false;
    bool lettersGiven = true;
    std::string letters;
    // After the location part, "[AB]" gives the camera letters, '?' leaves them open, and anything
    // else is taken as one letter, upper-cased.
    if (!head.empty() && head[0] == '[') {
        size_t close = head.find(']');
        letters = head.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else if (!head.empty() && head[0] == '?') {
        lettersGiven = false;
    } else {
        // With no page list and no check, a plain name is accepted as it is, after only the
        // directory change.
        if (pages.empty() && !check)
            return true;
        // Check mode verifies the name's own location with a single GNFN, and requires the server
        // to return that same location.
        checkMode = pages.empty();
        if (head.empty()) {
            theLogManager.LogTo(_szLogName, "*** No camera letter in clip name [%s]", _szClipName.c_str());
            return false;
        }
        letters.assign(1, static_cast<char>(std::toupper(static_cast<unsigned char>(head[0]))));
    }
    const char* mode = checkMode ? "Check" : "Get";

    size_t underscore = _szClipName.find('_');
    if (underscore == std::string::npos) {
        theLogManager.LogTo(_szLogName, "*** Clip name [%s] has no '_'", _szClipName.c_str());
        return false;
    }
    const std::string tail = _szClipName.substr(underscore);

    char camera = 'A';
    // Mask: the given letters; with no letters, "ABCDEF" when there is no page list, or the
    // current camera letter (starting at 'A') so that cameras can be stepped one at a time.
    std::string mask = lettersGiven ? letters : (pages.empty() ? std::string("ABCDEF") : std::string(1, camera));
    int code = 0;
    if (!SendCommand("SITE CMSK " + mask + "\r\n", &code))
        return false;
    // A refused mask does not end resolution: the page list is dropped below and the probe follows
    // the server's proposals from start instead.
    const bool maskRefused = code != 200;
    uint32_t start = 0;
    // Page list [3,5] gives start 310. Otherwise start is the name's leading number ("000245A_x"
    // gives 245), or 0 when the name starts with no digit.
    if (!pages.empty())
        start = pages[0] * 100 + 10;
    else
        LeadingNumber(_szClipName, 0, &start);
    if (maskRefused)
        pages.clear();

    size_t page = 0;
    uint32_t location = start;
    for (int attempt = 0; attempt < kMaxGnfnTries; ++attempt) {
        // A location whose last two digits are below 10 moves to slot 10 of its page: 305 becomes
        // 310, and 0 becomes 10.
        if (location % 100 < 10)
            location = location / 100 * 100 + 10;
        // Past 999 the probe wraps to 110.
        if (location > 999)
            location = 110;
        std::string reply;
        // %06u pads to six digits, so location 310 is sent as "SITE GNFN 000310?" followed by the
        // tail from the '_'.
        if (!SendCommand(Format("SITE GNFN %06u?", location) + tail + "\r\n", &code, &reply))
            return false;
        // On 200, the text from offset 4 (after the three-digit code and one separator) is the
        // resolved name, and its leading number must parse.
        if (code == 200) {
            uint32_t got = 0;
            if (reply.size() < 5 || !LeadingNumber(reply, 4, &got)) {
                theLogManager.LogTo(_szLogName, "*** FAILED to %s Location - SITE GNFN returned %s", mode,
                                    reply.c_str());
                return false;
            }
            if (checkMode && got != location) {
                theLogManager.LogTo("default", "--- Resolved GNFN [%li] returned different location [%li]",
                                    static_cast<long>(location), static_cast<long>(got));
                return false;
            }
            _szClipName = reply.substr(4);
            return true;
        }
        // Any code other than 451, or any refusal in check mode, ends resolution.
        if (code != 451 || checkMode) {
            theLogManager.LogTo(_szLogName, "*** FAILED to %s Location - SITE GNFN returned %s", mode, reply.c_str());
            return false;
        }
        theLogManager.LogTo(_szLogName, "--- SITE GNFN returned %s", reply.c_str());
        // The proposal follows the last separator of the quoted path, or the quote itself.
        std::string name = reply;
        size_t separator = name.find_last_of("/\\");
        if (separator != std::string::npos)
            name.erase(0, separator + 1);
        else if (size_t quote = name.find('\''); quote != std::string::npos)
            name.erase(0, quote + 1);
        name = name.substr(0, name.find('\''));
        uint32_t proposed = 0;
        if (!LeadingNumber(name, 0, &proposed)) {
            theLogManager.LogTo(_szLogName, "*** FAILED to %s Location - SITE GNFN returned %s", mode, reply.c_str());
            return false;
        }
        // The stored name is replaced by the proposal even when resolution then fails.
        _szClipName = name;
        // If the server proposes the location just asked for, following it would repeat the same
        // request.
        if (proposed == location) {
            theLogManager.LogTo(_szLogName, "*** Clip Location UNCHANGED -> INVALID Clip ID ??");
            return false;
        }
        // With pages [3,5], starting at 310: a proposal of 340 stays on page 3 and is followed. A
        // proposal of 420 moves on to 510. Leaving page 5 steps the camera to 'B' and returns to
        // 310. Stepping happens only when the mask came from the camera letter and was accepted,
        // and only up to 'F'.
        if (!pages.empty()) {
            if (proposed / 100 == location / 100) {
                location = proposed;
                continue;
            }
            if (++page >= pages.size()) {
                if (maskRefused || lettersGiven || camera >= 'F')
                    return false;
                ++camera;
                if (!SendCommand(Format("SITE CMSK %c\r\n", camera), &code))
                    return false;
                page = 0;
            }
            location = pages[page] * 100 + 10;
        } else {
            // Without pages, the proposal is followed. A probe below start whose proposal reaches
            // start again means every location has been tried. For example, with start 245,
            // probing 110 and getting a proposal of 250 gives up.
            const uint32_t tried = location;
            location = proposed;
            if (tried < start && proposed >= start) {
                theLogManager.LogTo(_szLogName, "*** ALL CLIP LOCATIONS TESTED -> Rix FULL !?!?");
                return false;
            }
        }
    }
    return false;
}

// Only a nonzero result is recorded as the transfer's end code; 0 leaves the earlier value in
// place.
int CRixFtpClient::FtpCloseFile(bool abort)
{
    int result = CKorvoFtpClient::FtpCloseFile(abort);
    if (result != 0)
        _nTransferEnd = result;
    return result;
}

int CRixFtpClient::OpenClip(int type, int64_t offset, int seekMode)
{
    // Cleared so that GetTransferEndCode reads 0 and the fault is empty while the new transfer
    // runs.
    _nTransferEnd = 0;
    _szTransferFault.clear();
    // For a store, an open name is resolved first, and the file is opened with whatever name the
    // resolution leaves.
    if (type == kStore && !IsClipNameResolved())
        ResolveClipLocation(false);
    _nBytesMoved = 0;
    // Reset so that the first read or write measures the socket buffer again.
    _nWritePiece = -1;
    _nReadPiece = -1;
    int result = SetDirectory(_szClipDirectory, false);
    if (result != 0)
        return result;
    return OpenFile(_szClipName, type, offset, seekMode);
}

int CRixFtpClient::OpenClip(int type, int64_t offset, int, int seekMode)
{
    return OpenClip(type, offset, seekMode);
}

int CRixFtpClient::OpenClipXml(int type)
{
    // "000310A_x.MXF" gives "000310A_x.XML". A name with no '.' gets ".XML" appended, because
    // rfind returns npos and substr then keeps the whole name.
    std::string name = _szClipName.substr(0, _szClipName.rfind('.')) + ".XML";
    int result = SetDirectory(_szClipDirectory, false);
    if (result != 0)
        return result;
    _nWritePiece = -1;
    _nReadPiece = -1;
    return OpenFile(name, type, 0, 1);
}

int CRixFtpClient::CloseClip(bool abort)
{
    return CloseClip(abort, _rixTimeouts.nAbortReceiveMs);
}

int CRixFtpClient::CloseClip(bool abort, uint32_t abortWaitMs)
{
    // The keep-alive is stopped first so that its STAT exchange does not run on the control
    // connection during the close.
    StopKeepAlive();
    // For an abort, the reply wait is raised only for the close, then reset to 0.
    if (abort)
        SetReplyWait(abortWaitMs);
    int result = FtpCloseFile(abort);
    if (abort)
        SetReplyWait(0);
    // Pacing is dropped so that the next paced read starts a new schedule.
    _bPacing = false;
    return result;
}

int CRixFtpClient::FinishUpload(const DeadlineFn& deadline, const std::atomic<bool>* cancel)
{
    const auto cancelled = [cancel] { return cancel && cancel->load(); };
    // A STAT in flight stays owed: its reply goes to it whenever it comes, before or after the end reply.
    StopKeepAlive(KeepAliveCut::LeaveConnection, 0);
    if (cancelled())
        return kFinishCancelled;
    // KeepClipAlive takes the same lock for each poll, so the wait below does not interleave with
    // a poll.
    std::lock_guard lock(_lock);
    const Ticket transfer = PendingTransfer();
    if (transfer != 0) {
        // The end reply comes once the server has the data's end and has stored the last block: awaited until the
        // close's deadline, and a cancel ends the wait so that the upload can still be aborted on this connection.
        if (_dataSocket.IsOpen())
            _dataSocket.Shutdown();
        // Over a slow link the server is still taking the data's last bytes: a server is lost only once none moves
        // for the data-write bound, counted from the last the server acknowledged.
        int64_t unacknowledged = _dataSocket.UnacknowledgedBytes();
        auto lastMoved = GetLastDataTaken();
        // Each call moves the deadline: if the unacknowledged count fell (say from 1000 to 600),
        // the last movement becomes now. The result is the later of the close's deadline and last
        // movement plus nDataSendMs. A cancel returns now, which ends the wait at once.
        const auto until = [&] {
            const auto now = std::chrono::steady_clock::now();
            if (cancelled())
                return now;
            const int64_t left = _dataSocket.UnacknowledgedBytes();
            if (left >= 0 && left < unacknowledged) {
                unacknowledged = left;
                lastMoved = now;
            }
            return std::max(deadline(), lastMoved + std::chrono::milliseconds(_timeouts.nDataSendMs));
        };
        int code = 0;
        // 0 means the end reply came. 1 is treated as no reply by the deadline and also handled as
        // a socket error. Any nonzero result clears the transfer type and sets the end code to -1.
        const int got = AwaitReply(transfer, until, &code);
        // A cancel with no reply returns before the data socket is closed, keeping the ticket owed
        // and the control connection usable for an abort.
        if (cancelled() && got != 0)
            return kFinishCancelled;
        _dataSocket.Close();
        if (got == 1) {
            SetLastFailure("no reply to the end of STOR " + GetFileName() + " by the close's deadline");
            theLogManager.LogTo(_szLogName, "[%08x] *** No end reply - %s", Handle(), GetLastFailure().c_str());
            OnFtpSocketError();
        }
        if (got != 0) {
            _nTransferType = 0;
            _nTransferEnd = -1;
            return -1;
        }
    }
    // The end reply, read here or by the keep-alive before.
    const int code = AnswerOf(_nTransferTicket);
    // With no upload ticket, the plain close handles the end.
    if (_nTransferTicket == 0) {
        const int result = FtpCloseFile(false);
        _bPacing = false;
        return result;
    }
    _dataSocket.Close();
    // ConfirmUpload turns the end reply's code into the result, which is also kept as the
    // transfer's end code.
    const int result = ConfirmUpload(code);
    _nTransferEnd = result;
    _bPacing = false;
    return result;
}

// The directory change comes first, and its failure is returned as is.
int CRixFtpClient::DeleteClip()
{
    int result = SetDirectory(_szClipDirectory, false);
    if (result != 0)
        return result;
    return DeleteFile(_szClipName);
}

bool CRixFtpClient::TryConnect(int* pCode)
{
    int result = Connect();
    if (pCode)
        *pCode = result;
    return result == 0;
}

int CRixFtpClient::SetDirectoryNoCreate(const char* path)
{
    // A null path gives -1 without any request to the server.
    if (!path)
        return -1;
    return SetDirectory(path, false);
}

int CRixFtpClient::ReadData(void* buffer, uint32_t length, uint32_t* pCount, uint32_t bytesPerSecond)
{
    if (pCount)
        *pCount = 0;
    // A null buffer gives 2, with the count already set to 0.
    if (!buffer)
        return 2;
    // The piece size is measured once per open: the receive buffer size, or the whole request
    // (capped at INT32_MAX) when the size is unknown, or 8192 when either of these is 0.
    if (_nReadPiece < 0) {
        int size = _dataSocket.ReceiveBufferSize();
        _nReadPiece = size < 0 ? static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX)) : size;
        if (_nReadPiece <= 0)
            _nReadPiece = 8192;
    }
    if (bytesPerSecond != 0) {
        // The first paced read starts now. Later reads sleep until _dPacingDue. A wait longer than
        // nPacingWaitMs drops pacing for this read instead of sleeping, and the next paced read
        // starts a new schedule.
        if (!_bPacing) {
            _bPacing = true;
            _dPacingDue = platform::PerfSeconds();
        } else {
            double wait = _dPacingDue - platform::PerfSeconds();
            if (wait * 1000 > _rixTimeouts.nPacingWaitMs)
                _bPacing = false;
            else if (wait > 0)
                platform::SleepMs(static_cast<uint32_t>(wait * 1000));
        }
    }

    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    int result = 0;
    while (done < length) {
        uint32_t piece = std::min<uint32_t>(length - done, static_cast<uint32_t>(_nReadPiece));
        int64_t count = 0;
        // No recovery below: a clip read by field position cannot be restarted by byte offset.
        result = FtpReadFile(bytes + done, piece, &count, false);
        if (result != 0)
            break;
        done += static_cast<uint32_t>(count);
        // A short read ends the loop, so fewer bytes than asked can come back without an error.
        if (count < piece)
            break;
    }
    if (pCount)
        *pCount = done;
    _nBytesMoved += done;
    // For example, 1000000 bytes at 4000000 bytes per second make the next read due 0.25 s after
    // this one ends.
    if (bytesPerSecond != 0 && _bPacing)
        _dPacingDue = platform::PerfSeconds() + static_cast<double>(done) / bytesPerSecond;
    return result;
}

int CRixFtpClient::WriteData(const void* data, uint32_t length, uint32_t* pCount)
{
    if (pCount)
        *pCount = 0;
    // Without an open data connection the result is -1 and nothing is written.
    if (!IsDataOpen())
        return -1;
    // Sized once per open from the send buffer: 65536 is kept, 4096 is raised to 32768, and an
    // unknown size (negative) gives 8 MiB.
    if (_nWritePiece < 0) {
        int size = _dataSocket.SendBufferSize();
        uint32_t piece = size < 0 ? kMaxWritePiece : std::clamp<uint32_t>(size, kMinWritePiece, kMaxWritePiece);
        _nWritePiece = static_cast<int32_t>(piece);
        theLogManager.LogTo(_szLogName, "--- Using %li Bytes transfer buffer [0x%08x]", static_cast<long>(piece),
                            piece);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    int result = 0;
    while (done < length) {
        uint32_t piece = std::min<uint32_t>(length - done, static_cast<uint32_t>(_nWritePiece));
        result = FtpWriteFile(bytes + done, piece);
        if (result != 0)
            break;
        // A piece counts only once FtpWriteFile returns 0; a failing piece adds nothing to the
        // count.
        done += piece;
    }
    if (pCount)
        *pCount = done;
    _nBytesMoved += done;
    return result;
}

void CRixFtpClient::StartKeepAlive()
{
    // A running thread is left as it is.
    if (_keepAliveThread.joinable())
        return;
    if (!_pKeepAliveStop)
        _pKeepAliveStop = std::make_unique<platform::Event>(false, false);
    // Both events and the cut flag are reset before the thread starts, so signals left from an
    // earlier stop do not end the new thread at once.
    _pKeepAliveStop->Reset();
    _keepAliveEnded.Reset();
    _bKeepAliveCut = false;
    // The command is built from the name at start; a name changed later is not polled.
    _szKeepAliveCommand = "STAT " + _szClipName + "\r\n";
    // The thread uses this object, and it is joined by StopKeepAlive, which the destructor also
    // calls.
    _keepAliveThread = std::thread([this] { KeepRixClipAliveThread(); });
}

void CRixFtpClient::StopKeepAlive(KeepAliveCut cut)
{
    StopKeepAlive(cut, _rixTimeouts.nKeepAliveStopMs);
}

void CRixFtpClient::StopKeepAlive(uint32_t waitMs)
{
    StopKeepAlive(KeepAliveCut::CloseConnection, waitMs);
}

void CRixFtpClient::StopKeepAlive(KeepAliveCut cut, uint32_t waitMs, const std::atomic<bool>* cancel)
{
    if (!_keepAliveThread.joinable())
        return;
    _bKeepAliveLeavesConnection = cut == KeepAliveCut::LeaveConnection;
    // The stop event ends the thread's wait between polls. The ended event tells whether the
    // thread finished within waitMs.
    _pKeepAliveStop->Set();
    bool ended = false;
    if (!cancel) {
        ended = _keepAliveEnded.Wait(waitMs) == platform::kWaitObject0;
    } else {
        // In slices: a cancel gives the poll up at once, and leaves the connection for the upload's abort.
        const uint32_t started = platform::TickCount();
        while (!(ended = _keepAliveEnded.Wait(kKeepAliveSliceMs) == platform::kWaitObject0) &&
               platform::TickCount() - started < waitMs) {
            if (cancel->load()) {
                _bKeepAliveLeavesConnection = true;
                break;
            }
        }
    }
    if (!ended) {
        theLogManager.LogTo(_szLogName, "RixFtpClient::KeepAlive Thread LOCKED ! -> Terminating ...");
        // It waits for a reply: it gives up the wait; the STAT stays owed, its reply paired whenever it comes.
        _bKeepAliveCut = true;
    }
    // The join always happens, so the thread object is reusable by the next StartKeepAlive.
    _keepAliveThread.join();
}

void CRixFtpClient::KeepRixClipAliveThread()
{
    try {
        KeepClipAlive();
    } catch (const std::exception& e) {
        theLogManager.LogTo(_szLogName, "ERROR\t CRixFtpClient::KeepRixClipAliveThread failed - Error 0x%08X : %s\r\n",
                            0u, e.what());
    }
    // Set even after an exception, so a StopKeepAlive waiting on it is not held up until its
    // bound.
    _keepAliveEnded.Set();
}

int CRixFtpClient::KeepClipAlive()
{
    for (;;) {
        // Each round waits nKeepAliveMs on the stop event; any result other than a timeout ends
        // the thread.
        if (_pKeepAliveStop->Wait(_rixTimeouts.nKeepAliveMs) != platform::kWaitTimeout)
            return 0;
        // The lock is held for one poll and released at the end of the round, before the next
        // wait.
        std::lock_guard lock(_lock);
        const Ticket transfer = PendingTransfer();
        if (transfer == 0)
            return 0;
        if (SendCtrl(_szKeepAliveCommand) != 0)
            return 0;
        const Ticket poll = LastSent();
        // The reply is awaited in slices, so that a stop can cut a wait that lasts; a reply that comes meanwhile
        // goes to its own command (the transfer's end, on a server that reads no command during a transfer).
        const uint32_t started = platform::TickCount();
        // Replies are read until the poll's own reply arrives, until a stop cuts the wait, or
        // until nControlMs passes. ReadReply pairs each reply with its ticket, so the transfer's
        // end reply can also be read here.
        while (IsOwed(poll) && !_bKeepAliveCut && platform::TickCount() - started < _timeouts.nControlMs) {
            Ticket ticket = 0;
            int code = 0;
            const auto slice = std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeepAliveSliceMs);
            const int read = ReadReply([slice] { return slice; }, true, &ticket, &code);
            if (read < 0) {
                _szTransferFault = "did not answer STAT: " + GetLastFailure();
                return 0;
            }
        }
        // The transfer ended before its close: a refusal is what the close must report.
        const int end = AnswerOf(transfer);
        // A refusal (code 400 or more) is recorded only when no fault is recorded yet, so a read
        // failure already set is kept.
        if (!IsOwed(transfer) && end >= 400 && _szTransferFault.empty()) {
            std::string text;
            AnswerOf(transfer, &text);
            _szTransferFault = "answered \"" + OneLineReply(text) + "\"";
        }
        if (!IsOwed(transfer))
            return 0;
        if (IsOwed(poll)) {
            // A server that reads no command during a transfer answers once the transfer ends, and the reply goes to
            // this poll then. Its silence says nothing of the transfer: the data's own bound watches that.
            theLogManager.LogTo(_szLogName,
                                _bKeepAliveCut ? "*** KeepAlive: no reply to STAT yet, given up for the close"
                                               : "KeepAlive: no reply to STAT within %u ms: the server answers it once "
                                                 "the transfer ends; no more polls",
                                _timeouts.nControlMs);
            return 0;
        }
    }
}
