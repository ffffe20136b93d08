#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "platform/PageBuffer.h"
#include "receiver/CKorvoBlockReader.h"
#include "rixclient/CRixFtpClient.h"

// Waits of the server block reader, in milliseconds; tests shorten them.
struct RixBlockReaderWaits {
    uint32_t nNoWelcomeMs = 3000;        // before connecting again to a server that sent no welcome, give or take
    uint32_t nNoWelcomeSpreadMs = 1000;  // this much at random
    uint32_t nConnectRetryMs = 5000;     // after any other connect failure
    uint32_t nConnectRetries = 12;       // counted failures before Open gives up
    uint32_t nBlockMs = 30000;     // for the receive thread to deliver a block; at least the receiver's stall time
    uint32_t nReconnectMs = 1500;  // between two connects of a recovery
    uint32_t nCloseBlockMs = 500;  // Close: for a block in transfer
    uint32_t nRecoveries = 6;      // per block
};

// Reads a clip straight from a video server, 8 MB BAVD block by block: a receive thread fetches the next block
// into the second buffer while the caller cuts the current one into frames. A broken transfer is resumed by
// reconnecting and seeking to the first field of the block that was being fetched. A clip still being recorded
// is followed as the server sends it: the read ends cleanly (no failure) only when the server ends the transfer
// between two blocks, or says the clip holds no field past the last block read, and the clip's table then declares
// no field past it; a clip that ends short of its table (a server's own fault), or beside no table that tells its
// length (the part clip a cut playout leaves), ends the read with that cause.
// The clip's table bounds the read: no field past the OUT it declares is handed out. A block that reaches past the
// OUT last read has the table asked again (on a connection of its own, the transfer runs on this one): while the
// server records the clip (its sequence's status), its blocks are its recording; otherwise the block ends where the
// table does, and so does the read. A table that declares fewer fields than came once the clip has ended (stored
// again meanwhile) ends the read with that change named.
class CKorvoBlockRixFTPReader : public CKorvoBlockReader, public CRixFtpClient
{
public:
    // Open results.
    enum : int { kOpenOk = 0, kOpenFailed = 1, kOpenNoMemory = 4, kOpenNoThread = 5 };
    // ReadNextBlock results.
    enum : int {
        kReadOk = 0,
        kReadEnded = 1,  // the clip's end, or the receive thread ended
        kReadTimedOut = 2,
        kReadIncomplete = 3,  // the transfer broke and could not be resumed
        kReadNotBavd = 4,
        kReadDamaged = 5,
        kReadNotOpen = -1,
    };

    CKorvoBlockRixFTPReader(int32_t instance, uint32_t firstServerField);
    ~CKorvoBlockRixFTPReader() override;

    // "ftp://server/directory/clip".
    int Open(const std::string& url) override;
    int Close() override;
    int32_t StartFieldOffset(int32_t fields, uint32_t* elementsPerField) override;
    int32_t SetFirstField(uint32_t serverField, uint32_t* elementsPerField) override;
    void Cancel() override;

    void SetFieldsPerPicture(uint32_t fields) override { _nFieldsPerPicture = std::max<uint32_t>(fields, 1); }
    void SetWaits(const RixBlockReaderWaits& waits) { _waits = waits; }
    std::string GetConnectFailure() const override { return _szConnectFailure; }
    std::string GetUntoldLength() const override;
    int64_t GetBytesLeft() const { return _nBytesLeft.load(); }
    // Recoveries the receive thread started, in all.
    uint32_t GetRecoveryCount() const { return _nRecoveryCount.load(); }
    // Where an invalid block is dumped.
    std::string DumpPath() const;
    // Whether an invalid block is dumped there (it is at first): a fuzz target refuses blocks by the thousand.
    void SetBlockDumps(bool on) { _bBlockDumps = on; }
    // The wait before connecting again to a server that sent no welcome, for a value of rand().
    uint32_t NoWelcomeWait(int random) const;

protected:
    int LoadNextBlock(uint32_t* elementsPerField) override;
    bool OnConnectError(int code) override;

private:
    void ReceiveThread();
    // Fills the buffer at the fill index: the bytes received.
    uint32_t FetchBlock();
    enum class Resume { kResumed, kClipEnded, kFailed };
    // Reconnects and seeks to the reopen field, waiting while a recording has not reached it yet. atBlockStart:
    // nothing of the block came, so a clip without the field ended before it.
    Resume Reconnect(int recoveriesLeft, bool atBlockStart);
    // Where the server ended the clip: a cause when its table declares more than it holds. cutBlock: the bytes of the
    // block the server sent short, else null.
    void CheckClipEnd(const uint8_t* cutBlock, uint32_t cutBytes);
    // How the table bounds the block just read: within it, ending in it (the block is ended there), or past it.
    enum class Bound { kWithin, kEndsHere, kPast };
    Bound BoundByTable();
    // A clip's table as the server has it: its points and its sequence, else why it tells no length, in words.
    struct ClipTable {
        int64_t in = -1;
        int64_t out = -1;
        int64_t sequence = -1;
        std::string untold;
    };
    // Reads the table beside the client's clip over its control connection, which no transfer may hold.
    static ClipTable ReadClipTable(CRixFtpClient& ftp);
    // The table read again by the table's client, for the block from that field on, which passed the OUT read last.
    ClipTable AskTableAgain(int64_t field);
    // Whether the server says it still records the clip of that sequence (the table's client asks it).
    bool IsRecorded(int64_t sequence);
    void SetUntoldLength(const std::string& why);
    // Waits for the next-block request or a stop; false when stopping.
    bool WaitRequest(uint32_t ms);
    void StopThread();

    int32_t _nInstance;
    uint32_t _nFirstServerField;
    RixBlockReaderWaits _waits;
    bool _bOpen = false;
    bool _bBlockDumps = true;
    std::thread _receiveThread;
    platform::Event _nextBlockRequest{false, false};
    platform::Event _blockReceived{false, false};
    platform::Event _threadEnded{true, false};
    std::atomic<bool> _bStop{false};
    // The keep-alive is started and stopped by Open, Close and the thread's recoveries: one at a time, and none
    // started once the close has begun.
    std::mutex _keepAliveLock;
    platform::PageBuffer _pBuffers[2];
    std::atomic<uint32_t> _nFillIndex{0};
    std::atomic<uint32_t> _nBytesReceived{0};
    std::atomic<int64_t> _nReopenField{-1};
    std::atomic<int64_t> _nBytesLeft{0};
    std::atomic<uint32_t> _nRecoveryCount{0};
    std::atomic<bool> _bFetching{false};   // a block is asked for and not delivered yet
    std::atomic<bool> _bClipEnded{false};  // the server ended the transfer between two blocks, or in one it cut
    uint32_t _nFieldsPerPicture = 2;
    std::string _szConnectFailure;  // of Open's last attempt that failed by itself
    // The clip's table: its IN and the OUT that bounds the read, as last read; -1 while no table told them.
    std::atomic<int64_t> _nTableIn{-1};
    std::atomic<int64_t> _nTableOut{-1};
    bool _bTableEnded = false;  // the block handed out last ends where the table does: the read ends with it
    mutable std::mutex _untoldLock;
    std::string _szUntoldLength;
    // Asks the clip's table again while the transfer runs on the reader's own connection; a cancel ends its waits.
    CRixFtpClient _tableClient{""};
    std::string _szUrl;
};
