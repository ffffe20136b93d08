#include "receiver/CKorvoBlockRixFTPReader.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/CLogManager.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "receiver/KorvoReceiver.h"
#include "serverblock/Bavd.h"
#include "serverblock/ServerBlock.h"
#include "xml/CXmlDocument.h"

namespace
{
constexpr int kNoWelcome = 5;         // connect error: the server sent no welcome message
constexpr int kNotYetRecorded = 450;  // a seek to a field that a recording has not reached yet
constexpr int kNoSuchField = 550;     // a seek to a field that the clip does not hold
constexpr int kTransferComplete = 226;
constexpr int64_t kMaxClipTableBytes = 1 << 20;
constexpr uint32_t kRecordedAskMs = 2000;  // the side channel's connect and answer, when a recording is asked

// A whole number in the clip table's element, -1 when there is none.
int64_t TableNumber(const CXmlDocument& doc, const char* xpath)
{
    const auto node = doc.SelectSingleNode(xpath);
    std::istringstream text(node && !node->IsNull() ? node->GetText() : std::string());
    int64_t value = -1;
    return text >> value && (text >> std::ws).eof() && value >= 0 ? value : -1;
}

// The command of a clip's opening that the server refused, by OpenClip's result; empty for another failure.
std::string RefusedCommand(int result, const std::string& clip, int64_t field)
{
    switch (result) {
        case 8:  // the start position
            return "SITE SEEK " + std::to_string(field);
        case 5:
            return "RETR " + clip;
        case 3:
        case 9:
            return CKorvoFtpClient::IsFtpPassive() ? "PASV" : "PORT";
        default:
            return {};
    }
}

// The receiver's stall time: a recording that pauses for less is waited for.
uint32_t ReceiverStallMs()
{
    const auto seconds = platform::Registry::GetDword(platform::RegHive::LocalMachine, KorvoReceiver::kSettingsKey,
                                                      KorvoReceiver::kStallValue);
    if (!seconds)
        return KorvoReceiver::kDefaultStallMs;
    return *seconds > UINT32_MAX / 1000 ? UINT32_MAX : *seconds * 1000;
}
}  // namespace

CKorvoBlockRixFTPReader::CKorvoBlockRixFTPReader(int32_t instance, uint32_t firstServerField)
    : CKorvoBlockReader(kBlockSize2MB), CRixFtpClient(""), _nInstance(instance), _nFirstServerField(firstServerField)
{
    // The client's own recovery restarts at a byte position; this reader resumes at a field instead.
    SetFtpRecovery(false);
    _waits.nBlockMs = std::max(_waits.nBlockMs, ReceiverStallMs());
    // A cancel, or the stall watch's, ends the table's exchanges too; its side channel's, which it does not reach,
    // are kept short.
    _tableClient.SetAbortSignal(&_bCancelled);
    RixTimeouts rix;
    rix.nRpcMs = kRecordedAskMs;
    _tableClient.SetRixTimeouts(rix);
}

CKorvoBlockRixFTPReader::~CKorvoBlockRixFTPReader()
{
    Close();
}

uint32_t CKorvoBlockRixFTPReader::NoWelcomeWait(int random) const
{
    // rand() tops out anywhere from 32767 up: only its low 15 bits are used, centred on 0.
    const int64_t spread = (int64_t{random & 0x7FFF} - 16383) * _waits.nNoWelcomeSpreadMs / 16384;
    return static_cast<uint32_t>(std::max<int64_t>(0, int64_t{_waits.nNoWelcomeMs} + spread));
}

CKorvoBlockRixFTPReader::ClipTable CKorvoBlockRixFTPReader::ReadClipTable(CRixFtpClient& ftp)
{
    ClipTable table;
    const std::string& clip = ftp.GetClipName();
    const std::string name = clip.substr(0, clip.rfind('.')) + ".XML";
    int64_t size = -1;
    if (ftp.GetFileSize(ftp.GetClipDirectory() + name, &size) != 0 && ftp.GetLastReplyCode() == kNoSuchField) {
        table.untold = "the server's clip has no clip table to tell its length";
        return table;
    }
    table.untold = "the server's clip table " + name + " cannot be read to tell the clip's length";
    if (size < 1 || size > kMaxClipTableBytes)
        return table;
    std::string text(static_cast<size_t>(size), '\0');
    uint32_t count = 0;
    const bool read = ftp.OpenClipXml(CKorvoFtpClient::kRetrieve) == 0 &&
                      ftp.ReadData(text.data(), static_cast<uint32_t>(size), &count, 0) == 0;
    ftp.FtpCloseFile(!read || count != size);
    CXmlDocument doc;
    if (!read || count != size || !doc.LoadXml(text))
        return table;
    table.in = TableNumber(doc, "//QVCLIPTABLE/IN");
    table.out = TableNumber(doc, "//QVCLIPTABLE/OUT");
    table.sequence = TableNumber(doc, "//QVCLIPTABLE/SEQ");
    if (table.in >= 0 && table.out >= table.in)
        table.untold.clear();
    return table;
}

bool CKorvoBlockRixFTPReader::OnConnectError(int code)
{
    return code != kNoWelcome;
}

std::string CKorvoBlockRixFTPReader::DumpPath() const
{
    char name[64];
    std::snprintf(name, sizeof name, "C:\\KorvoRixFtp_%05d.bin", _nInstance);
    return platform::ToLocalPath(name);
}

int CKorvoBlockRixFTPReader::Open(const std::string& url)
{
    Close();
    // A cancel that came before Open stays: the reader is done.
    if (IsCancelled()) {
        SetFailure("cancelled");
        return kOpenFailed;
    }
    _nReopenField = -1;
    _szConnectFailure.clear();
    SetClipUrl(url, false);
    int code = 0;
    for (uint32_t counted = 0; !TryConnect(&code);) {
        // A cancel that cut the attempt hides what the server answered before.
        if (!IsCancelled())
            _szConnectFailure = GetLastFailure();
        uint32_t waitMs = _waits.nConnectRetryMs;
        // A peer that answered with what is no FTP reply would answer so again.
        const bool noReply = IsLastAnswerNoReply();
        if (code == kNoWelcome && !noReply) {
            // A server that is starting answers without a welcome: try again without limit, spread out.
            waitMs = NoWelcomeWait(std::rand());
        } else if (noReply || ++counted > _waits.nConnectRetries) {
            theLogManager.Log("CKorvoBlockRixFTPReader:%i: FAILED to connect to FTP Server !!", _nInstance);
            SetFailure(GetLastFailure());
            theLogManager.Log("CKorvoBlockRixFTPReader:%i: %s", _nInstance, GetLastFailure().c_str());
            return kOpenFailed;
        }
        if (IsCancelled() || !Sleep(waitMs)) {
            theLogManager.Log("CKorvoBlockRixFTPReader:%i: connect cancelled", _nInstance);
            SetFailure("cancelled while connecting (" + _szConnectFailure + ")");
            return kOpenFailed;
        }
    }
    _szConnectFailure.clear();
    int64_t size = -1;
    if (GetFileSize(GetClipDirectory() + GetClipName(), &size) != 0)
        size = -1;
    _nBytesLeft = size;
    // The table first, while no transfer holds the connection: it bounds the read.
    _szUrl = url;
    _bTableEnded = false;
    const ClipTable table = ReadClipTable(*this);
    _nTableIn = table.untold.empty() ? table.in : -1;
    _nTableOut = table.untold.empty() ? table.out : -1;
    SetUntoldLength(table.untold);
    if (!table.untold.empty())
        theLogManager.Log("CKorvoBlockRixFTPReader:%i: %s", _nInstance, table.untold.c_str());
    if (const int opened = OpenClip(kRetrieve, _nFirstServerField, 0, kSiteSeek); opened != 0) {
        theLogManager.Log("CKorvoBlockRixFTPReader:%i: FAILED to Open Src File !! [%i]", _nInstance, opened);
        // The refused command is named: a server that cannot position a read (no video server) refuses SITE SEEK.
        const std::string command = RefusedCommand(opened, GetClipName(), _nFirstServerField);
        const std::string reply = GetLastReply().empty() ? GetLastFailure() : GetLastReply();
        const std::string refusal = "cannot open " + GetClipName() + " on the server" +
                                    (command.empty() ? std::string() : ": it refused \"" + command + "\"") +
                                    (reply.empty() ? std::string() : ": " + reply);
        // A clip that holds no field at all, whatever its table declares, is named so.
        if (GetLastReplyCode() == kNoSuchField && size == 0)
            CheckClipEnd(nullptr, 0);
        SetFailure(refusal);
        CKorvoFtpClient::Close(true, false);
        return kOpenFailed;
    }
    _nBlockSize = kBlockSize8MB;
    // A block is used only once received whole.
    _pBuffers[0] = platform::MakeUnclearedPageBuffer(_nBlockSize);
    _pBuffers[1] = platform::MakeUnclearedPageBuffer(_nBlockSize);
    _nFillIndex = 0;
    if (!_pBuffers[0] || !_pBuffers[1]) {
        theLogManager.Log("CKorvoBlockRixFTPReader:%i: FAILED to Allocate Memory !!!", _nInstance);
        _bOpen = true;
        Close();
        return kOpenNoMemory;
    }
    if (!_pBlockData)
        _pBlockData = std::make_unique<CKorvo8MBlockData>();
    _bStop = false;
    _nRefused = kReadOk;
    _bClipEnded = false;
    _nextBlockRequest.Reset();
    _blockReceived.Reset();
    _threadEnded.Reset();
    _bFetching = true;
    _bOpen = true;
    try {
        _receiveThread = std::thread(&CKorvoBlockRixFTPReader::ReceiveThread, this);
    } catch (const std::system_error&) {
        theLogManager.Log("CKorvoBlockRixFTPReader:%i: FAILED to Start Receive Thread !!!", _nInstance);
        Close();
        return kOpenNoThread;
    }
    {
        std::lock_guard lock(_keepAliveLock);
        if (!_bStop)
            StartKeepAlive();
    }
    return kOpenOk;
}

void CKorvoBlockRixFTPReader::StopThread()
{
    _bStop = true;
    _nextBlockRequest.Set();
    // Wakes a wait on the control connection (by a flag: the thread may be replacing that socket) and a read
    // blocked on the data connection (its handle is guarded against the thread's reconnects). The flag comes
    // first, so that the read it wakes leaves the transfer to the close.
    Abort();
    _dataSocket.Shutdown();
    if (_receiveThread.joinable())
        _receiveThread.join();
}

int CKorvoBlockRixFTPReader::Close()
{
    if (!_bOpen)
        return 0;
    // Only a block being fetched is worth the wait: none is after the thread ended or while it awaits a request.
    if (_receiveThread.joinable() && _bFetching)
        platform::Event::WaitForMultiple({&_blockReceived, &_threadEnded}, false, _waits.nCloseBlockMs);
    // The keep-alive ends before the abort that wakes the thread is raised: that abort would end a keep-alive
    // exchange it met, and the control connection with it, before the QUIT. A recovery of the thread does not
    // start it again once the stop is set.
    {
        std::lock_guard lock(_keepAliveLock);
        _bStop = true;
        StopKeepAlive(KeepAliveCut::LeaveConnection);
    }
    StopThread();
    // The thread is gone: what is left are the close's own waits, which are bounded. A transfer still running is
    // aborted before the QUIT, as the server expects, also after a cancel.
    ClearAbort();
    CKorvoFtpClient::Close(true, true);
    _tableClient.CloseRpcConnection();
    _tableClient.Close(true, false);
    _pBuffers[0].reset();
    _pBuffers[1].reset();
    _pBlockData.reset();
    _bOpen = false;
    return 0;
}

void CKorvoBlockRixFTPReader::Cancel()
{
    CKorvoBlockReader::Cancel();
    {
        // A poll awaiting its reply would meet the abort below and drop the control connection that the close's
        // ABOR and QUIT go on. No recovery starts the keep-alive again once the stop is set.
        std::lock_guard lock(_keepAliveLock);
        _bStop = true;
        StopKeepAlive(KeepAliveCut::LeaveConnection);
    }
    _nextBlockRequest.Set();
    Abort();
    _dataSocket.Shutdown();
}

bool CKorvoBlockRixFTPReader::WaitRequest(uint32_t ms)
{
    const uint32_t rc = _nextBlockRequest.Wait(ms);
    return !_bStop && (rc == platform::kWaitObject0 || ms != platform::kInfinite);
}

CKorvoBlockRixFTPReader::Resume CKorvoBlockRixFTPReader::Reconnect(int recoveriesLeft, bool atBlockStart)
{
    theLogManager.Log("--- CKorvoBlockRixFTPReader:%i:ReceiveThread - Trying to connect Rix Ftp ... [Left %i]",
                      _nInstance, recoveriesLeft);
    ++_nRecoveryCount;
    // The keep-alive polls on the control connection that is about to be replaced.
    {
        std::lock_guard lock(_keepAliveLock);
        StopKeepAlive();
    }
    CKorvoFtpClient::Close(false, true);
    int code = 0;
    while (!TryConnect(&code)) {
        if (code != kNoWelcome) {
            theLogManager.Log("CKorvoBlockRixFTPReader:%i:ReceiveThread - FTP Server ERROR [%i] !!", _nInstance, code);
            SetFailure("the connection broke and the server could not be reached again: " + GetLastFailure());
            return Resume::kFailed;
        }
        if (_nextBlockRequest.Wait(_waits.nReconnectMs) == platform::kWaitObject0 || _bStop)
            return Resume::kFailed;
    }
    // A recording that pauses answers "not yet recorded" for the field until its next block is in: it is asked
    // again for as long as a block may take.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_waits.nBlockMs);
    while (OpenClip(kRetrieve, _nReopenField.load(), 0, kSiteSeek) != 0) {
        const int reply = GetLastReplyCode();
        if (reply == kNotYetRecorded && std::chrono::steady_clock::now() < deadline) {
            if (_nextBlockRequest.Wait(_waits.nReconnectMs) == platform::kWaitObject0 || _bStop)
                return Resume::kFailed;
            continue;
        }
        // A clip that is no longer recorded and holds no such field ended with the block before.
        if (reply == kNoSuchField && atBlockStart) {
            theLogManager.Log("CKorvoBlockRixFTPReader:%i:ReceiveThread - the clip ends before field %li", _nInstance,
                              static_cast<long>(_nReopenField.load()));
            return Resume::kClipEnded;
        }
        theLogManager.Log("*** CKorvoBlockRixFTPReader:%i:ReceiveThread - FTP File SEEK FAILED !!!", _nInstance);
        SetFailure("the connection broke and the clip could not be reopened: " + GetLastReply());
        return Resume::kFailed;
    }
    std::lock_guard lock(_keepAliveLock);
    if (_bStop)
        return Resume::kFailed;
    StartKeepAlive();
    return Resume::kResumed;
}

uint32_t CKorvoBlockRixFTPReader::FetchBlock()
{
    uint8_t* buffer = _pBuffers[_nFillIndex.load()].get();
    uint32_t received = 0;
    int recoveriesLeft = static_cast<int>(_waits.nRecoveries);
    while (received < _nBlockSize && !_bStop) {
        int64_t count = 0;
        const int rc = FtpReadFile(buffer + received, _nBlockSize - received, &count, false);
        if (rc == 0 && count > 0) {
            received += static_cast<uint32_t>(count);
            continue;
        }
        if (_bStop)
            break;
        const int64_t reopen = _nReopenField.load();
        // Only the server's "transfer complete" ends the clip: a clip read to its end, or a recording that ended;
        // in a block, the server sent all it holds of one cut short, which no reconnect brings whole. A transfer
        // that broke is resumed at the block's first field, whatever the clip's size was at the opening: a
        // recording grows past it.
        if (GetTransferEndCode() == kTransferComplete) {
            _bClipEnded = true;
            theLogManager.Log("CKorvoBlockRixFTPReader:%i:ReceiveThread - the server ended the clip [%li, %u bytes]",
                              _nInstance, static_cast<long>(reopen), received);
            break;
        }
        if (reopen == -1) {
            SetFailure("the connection broke in the first block");
            theLogManager.Log("CKorvoBlockRixFTPReader:%i:ReceiveThread - NOT TRYING TO REOPEN FILE !! [%li - 0x%llx]",
                              _nInstance, static_cast<long>(reopen),
                              static_cast<unsigned long long>(_nBytesLeft.load()));
            break;
        }
        if (recoveriesLeft-- <= 0) {
            SetFailure("the connection broke " + std::to_string(_waits.nRecoveries + 1) + " times in one block");
            break;
        }
        const Resume resumed = Reconnect(recoveriesLeft, received == 0);
        if (resumed == Resume::kClipEnded)
            _bClipEnded = true;
        if (resumed != Resume::kResumed)
            break;
        received = 0;  // the block comes again from its start
    }
    return received;
}

void CKorvoBlockRixFTPReader::ReceiveThread()
{
    while (!_bStop && IsConnected()) {
        const uint32_t received = FetchBlock();
        if (_bClipEnded && !_bStop) {
            bool asked = false;
            {
                // The table is asked on the control connection that the keep-alive polls; the transfer has ended.
                std::lock_guard lock(_keepAliveLock);
                if (!_bStop) {
                    StopKeepAlive();
                    asked = true;
                }
            }
            if (asked)
                CheckClipEnd(received > 0 ? _pBuffers[_nFillIndex.load()].get() : nullptr, received);
        }
        _bFetching = false;
        _nBytesReceived = received;
        if (_nBytesLeft.load() > 0)
            _nBytesLeft -= std::min<int64_t>(received, _nBytesLeft.load());
        _blockReceived.Set();
        if (received != _nBlockSize)
            break;
        if (!WaitRequest(platform::kInfinite)) {
            if (!_bStop)
                theLogManager.Log("CKorvoBlockRixFTPReader:%i:ReceiveThread - Receive Next Block Event wait FAILED !!",
                                  _nInstance);
            break;
        }
    }
    _threadEnded.Set();
}

void CKorvoBlockRixFTPReader::CheckClipEnd(const uint8_t* cutBlock, uint32_t cutBytes)
{
    // What the clip holds ends with the last whole block read, or where the block it cut begins.
    int64_t held = _nReopenField.load();
    Bavd cut;
    const bool cutTold = cutBlock && cut.LoadFromBuffer(cutBlock, cutBytes) == kBavdOk;
    if (held < 0 && cutTold)
        held = cut.GetFirstField();
    // Without its table nothing tells whether the clip holds all it should: the read is not taken as whole.
    const ClipTable table = ReadClipTable(*this);
    SetUntoldLength(table.untold);
    if (!table.untold.empty()) {
        theLogManager.Log("CKorvoBlockRixFTPReader:%i: %s", _nInstance, table.untold.c_str());
        SetFailure(table.untold);
        return;
    }
    const int64_t in = table.in, out = table.out;
    _nTableIn = in;
    _nTableOut = out;
    held = std::max(held, in);
    const int64_t perPicture = _nFieldsPerPicture;
    const int64_t declared = (out - in + perPicture - 1) / perPicture;
    const int64_t holds = (held - in) / perPicture;
    // What came was declared when it came: a table that declares less now was stored again during the read.
    if (holds > declared) {
        const std::string cause = "the server's clip table declares " + std::to_string(declared) + " frames now, " +
                                  std::to_string(holds) + " came: it changed during the ingest";
        theLogManager.Log("CKorvoBlockRixFTPReader:%i: %s [table %li - %li]", _nInstance, cause.c_str(),
                          static_cast<long>(in), static_cast<long>(out));
        SetFailure(cause);
        return;
    }
    if (held >= out)
        return;
    std::string cause = "the server's clip holds " + std::to_string(holds) + " of the " + std::to_string(declared) +
                        " frames its table declares";
    if (cutBlock)
        cause += (holds > 0 ? "; the block after them" : "; its first block") + std::string(" is cut short at ") +
                 std::to_string(cutBytes) + " bytes";
    theLogManager.Log("CKorvoBlockRixFTPReader:%i: %s [table %li - %li, held to %li]", _nInstance, cause.c_str(),
                      static_cast<long>(in), static_cast<long>(out), static_cast<long>(held));
    SetFailure(cause);
}

int CKorvoBlockRixFTPReader::LoadNextBlock(uint32_t* elementsPerField)
{
    if (elementsPerField)
        *elementsPerField = 0;
    if (!_bOpen || !_receiveThread.joinable())
        return kReadNotOpen;
    // The last block ended where the clip's table does.
    if (_bTableEnded)
        return kReadEnded;
    const uint32_t rc =
        platform::Event::WaitForMultiple({&_blockReceived, &_threadEnded, &_cancelEvent}, false, _waits.nBlockMs);
    // A cancel cuts the transfer too, so the block it breaks off may be seen first: it is the cancel, not the block.
    if (rc == platform::kWaitObject0 + 2 || IsCancelled()) {
        SetFailure("cancelled");
        return kReadEnded;
    }
    if (rc == platform::kWaitObject0 + 1)
        return kReadEnded;
    if (rc != platform::kWaitObject0) {
        SetFailure("no block within " + std::to_string(_waits.nBlockMs) + " ms");
        return kReadTimedOut;
    }
    const uint32_t received = _nBytesReceived.load();
    if (received == 0 && _bClipEnded)
        return kReadEnded;
    if (received != _nBlockSize) {
        theLogManager.Log(">> RixFTPBlockReader:%i: - Uncomplete block received !!", _nInstance);
        SetFailure("an incomplete block of " + std::to_string(received) + " bytes");
        return kReadIncomplete;
    }
    const uint32_t index = _nFillIndex.load();
    const uint8_t* block = _pBuffers[index].get();
    if (!IsBavdBlock(block, _nBlockSize)) {
        uint32_t marker = 0;
        std::memcpy(&marker, block, 4);
        theLogManager.Log(">>>> CRixFtpBlockReader:%i:ReadNextBlock - received a NON VALID BAVD Block [%08X] !?!?",
                          _nInstance, marker);
        if (_bBlockDumps) {
            const std::string path = DumpPath();
            std::error_code error;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(block), _nBlockSize);
            theLogManager.Log(">>>> CRixFtpBlockReader:%i:ReadNextBlock - Dumping invalid Block in %s", _nInstance,
                              path.c_str());
        }
        SetFailure("a block that is not BAVD");
        _nRefused = kReadNotBavd;
        return _nRefused;
    }
    if (_pBlockData->SetBlockData(block, _nBlockSize) != kBlockDataOk) {
        theLogManager.Log(">>>> CRixFtpBlockReader:%i:ReadNextBlock - SetBlockData FAILED !!", _nInstance);
        SetFailure("a damaged block");
        _nRefused = kReadDamaged;
        return _nRefused;
    }
    const Bound bound = BoundByTable();
    if (bound == Bound::kPast) {
        _bTableEnded = true;
        _pBlockData->Clear();
        return kReadEnded;
    }
    if (elementsPerField)
        *elementsPerField = _pBlockData->ElementsPerField();
    _nReopenField = _pBlockData->GetEndField();
    // The thread fills the other buffer while this one is read; none is asked past the table's end.
    _nFillIndex = index ^ 1;
    if (bound == Bound::kEndsHere) {
        _bTableEnded = true;
        return kReadOk;
    }
    _bFetching = true;
    _nextBlockRequest.Set();
    return kReadOk;
}

CKorvoBlockRixFTPReader::Bound CKorvoBlockRixFTPReader::BoundByTable()
{
    const int64_t first = _pBlockData->GetFirstField();
    const int64_t end = _pBlockData->GetEndField();
    // A clip whose length no table tells is read as the server sends it, and is never complete.
    if (_nTableOut < 0 || end <= _nTableOut)
        return Bound::kWithin;
    // Past the OUT the table declared when it was read: it is asked again.
    const ClipTable table = AskTableAgain(first);
    int64_t in = _nTableIn, out = _nTableOut;
    if (!table.untold.empty()) {
        // A table that went, or that cannot be read now, declares nothing more: the read stops where it stood.
        theLogManager.Log("CKorvoBlockRixFTPReader:%i: %s", _nInstance, table.untold.c_str());
        SetUntoldLength(table.untold);
        SetFailure(table.untold);
    } else if (table.out >= end) {
        _nTableIn = table.in;
        _nTableOut = table.out;
        return Bound::kWithin;
    } else if (IsRecorded(table.sequence)) {
        // The server records it: what it sends is recorded, and its table follows.
        return Bound::kWithin;
    } else {
        in = table.in;
        out = table.out;
        _nTableIn = in;
        _nTableOut = out;
    }
    // The block ends with the picture that holds the field before the table's OUT.
    const int64_t perPicture = _nFieldsPerPicture;
    const int64_t stop = out <= first ? first : first + (out - first + perPicture - 1) / perPicture * perPicture;
    theLogManager.Log(
        "CKorvoBlockRixFTPReader:%i: the clip's table ends at field %li [table %li - %li, block %li - %li]", _nInstance,
        static_cast<long>(stop), static_cast<long>(in), static_cast<long>(out), static_cast<long>(first),
        static_cast<long>(end));
    _pBlockData->EndAtField(static_cast<uint32_t>(stop));
    if (stop > first)
        return Bound::kEndsHere;
    // A table that declares less than came already was stored again during the read.
    const int64_t came = (first - in) / perPicture;
    const int64_t declared = (out - in + perPicture - 1) / perPicture;
    if (table.untold.empty() && came > declared)
        SetFailure("the server's clip table declares " + std::to_string(declared) + " frames now, " +
                   std::to_string(came) + " came: it changed during the ingest");
    return Bound::kPast;
}

CKorvoBlockRixFTPReader::ClipTable CKorvoBlockRixFTPReader::AskTableAgain(int64_t field)
{
    ClipTable table;
    // A session kept from an earlier question may have been let go by the server meanwhile: a fresh one is tried.
    for (bool fresh = !_tableClient.IsConnected(); !IsCancelled(); fresh = true) {
        if (fresh && _tableClient.SetClipUrl(_szUrl, true) != 0) {
            table.untold = "cannot ask the server's clip table whether it declares the fields from " +
                           std::to_string(field) + " on: " + _tableClient.GetLastFailure();
            return table;
        }
        table = ReadClipTable(_tableClient);
        if (table.untold.empty() || fresh)
            return table;
        _tableClient.Close(true, false);
    }
    table.untold = "cancelled";
    return table;
}

bool CKorvoBlockRixFTPReader::IsRecorded(int64_t sequence)
{
    if (sequence <= 0 || sequence > UINT16_MAX)
        return false;
    // A side channel kept from an earlier question may have been let go meanwhile: a fresh one is tried. No answer
    // cannot tell that the server records the clip: the table bounds the read.
    for (int attempt = 0; attempt < 2 && !IsCancelled(); ++attempt) {
        uint32_t first = 0, in = 0, out = 0;
        bool recording = false;
        if (_tableClient.OpenRpcConnection(0) == 0 &&
            _tableClient.RpcSeqStatus(static_cast<uint16_t>(sequence), &first, &in, &out, &recording,
                                      static_cast<uint16_t>(kRecordedAskMs)) == 0)
            return recording;
        _tableClient.CloseRpcConnection();
    }
    return false;
}

void CKorvoBlockRixFTPReader::SetUntoldLength(const std::string& why)
{
    std::lock_guard lock(_untoldLock);
    _szUntoldLength = why;
}

std::string CKorvoBlockRixFTPReader::GetUntoldLength() const
{
    std::lock_guard lock(_untoldLock);
    return _szUntoldLength;
}

int32_t CKorvoBlockRixFTPReader::StartFieldOffset(int32_t, uint32_t* elementsPerField)
{
    if (elementsPerField)
        *elementsPerField = _pBlockData && _pBlockData->IsValid() ? _pBlockData->ElementsPerField() : 0;
    return 0;
}

int32_t CKorvoBlockRixFTPReader::SetFirstField(uint32_t serverField, uint32_t* elementsPerField)
{
    return ReadForwardToField(serverField, elementsPerField);
}
