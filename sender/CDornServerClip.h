#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rixclient/CRixFtpClient.h"

// One video server's copy of a played-out clip: the clip's upload over the session the playout opened, and a
// second session of the server's own for what goes beside the upload (the clip table, the checks of what the
// server holds, the deletions while the upload holds the clip's name). Each file the playout may have made there
// has one state, from what the server said of it; the clean-up acts on that state alone, and names every file it
// leaves with why.
class CDornServerClip
{
public:
    // What the server said of a file of the playout.
    enum class FileState {
        None,       // never stored: nothing of it is ours there
        Owed,       // its STOR went and is not answered: the server may make it yet
        Uploading,  // its STOR accepted and its upload open: the server holds its name for this upload
        Confirmed,  // the server confirmed it whole (its end reply and size), and it read back as sent
        Ended,      // its upload ended unconfirmed: whether the name still holds ours cannot be told
        Released,   // deleted, by the server's own answer
        Unknown,    // what became of it cannot be told (why in the file's text)
    };

    struct Waits {
        FtpTimeouts ftp;
        RixTimeouts rix;
        bool bSet = false;  // else the clients' own
    };

    // client: the clip's session, connected and with the clip's name resolved; url: the clip's address.
    CDornServerClip(int destination, std::unique_ptr<CRixFtpClient> client, std::string url, uint32_t blockBytes,
                    const Waits& waits, const std::atomic<bool>* cancel);
    ~CDornServerClip();
    CDornServerClip(const CDornServerClip&) = delete;
    CDornServerClip& operator=(const CDornServerClip&) = delete;

    // Opens the second session, then the clip's upload. 0 once the server accepted it; else why the server is
    // lost is in Cause(), and what the server may have made is in the clip's state (Owed: it owes its answer).
    int Open();
    // One block of the clip; 0 once the connection took it. A cancel cuts the write and leaves the upload open,
    // holding the clip's name for the clean-up; any other failure ends it (Cause()).
    int WriteBlock(const uint8_t* data, uint32_t length);
    // Whether the server refused the clip's STOR as busy: another client's upload holds the name.
    bool IsNameBusy() const { return _bBusy; }
    // Stores the clip table beside the open upload: empty once the server confirmed it, else why not.
    std::string StoreTable(const std::string& text, const CKorvoFtpClient::DeadlineFn& deadline);
    // Ends the clip's upload and checks that the server holds the clip and its table as sent: true once it does
    // (the clip Confirmed); else Cause() says why not.
    bool Finish(const CKorvoFtpClient::DeadlineFn& deadline);
    // What the playout stored here, deleted within the deadline where it is still the playout's own; the files
    // left, each "<url> (why)".
    std::vector<std::string> Release(const CKorvoFtpClient::DeadlineFn& deadline, bool cancelled);
    // Ends the sessions (after Release, or once confirmed).
    void CloseSessions(bool quit);

    int Destination() const { return _nDestination; }
    const std::string& Url() const { return _szUrl; }
    const std::string& Cause() const { return _szCause; }
    FileState ClipState() const { return _clip.eState; }
    FileState TableState() const { return _table.eState; }
    CRixFtpClient& Client() { return *_pClient; }
    // Steady-clock time of the server's last sign of life: its last reply, or the last byte of the clip it took.
    std::chrono::steady_clock::time_point LastAlive() const;

    // Bytes of each block the checks read back, from its start (its header and the first of its pictures).
    static constexpr uint32_t kSampleBytes = 0x9000;
    // How long a name without its table is watched for growth: longer than a block's time at the pace of play.
    static constexpr uint32_t kGrowthWatchMs = 1500;

private:
    struct File {
        FileState eState = FileState::None;
        std::string szWhy;  // for Unknown: why it cannot be told
    };

    // The second session, connected to the clip's server and folder; false with Cause() set.
    bool OpenSide();
    // The clip's name holds the upload itself (created or emptied by its STOR), or the server keeps the upload aside
    // until it ends; a table beside a name the upload holds describes no clip of ours and goes.
    bool SettleName();
    // Whether another client's upload is writing the clip's name now, on a server that lets a second upload write a
    // name being written (ProFTPD, Pure-FTPd and pyftpdlib as they ship): the name holds bytes but not its table,
    // which a station stores only once its clip is whole, and it changes within a block's time. An earlier clip with its
    // table, or a part clip that no longer grows, is replaced.
    bool NameBeingWritten();
    // The clip table as the server has it: 1 when it is the one sent, 0 when not, -1 when it cannot be read
    // (*pWhy says why).
    int TableReadsBack(std::string* pWhy);
    // Each block's sample as the server has it against the one sent: empty when all match, else what differs or
    // why it cannot be read.
    std::string BlocksReadBack();
    // Deletes a file through a session: empty once the server deleted it (its answer, or a refusal that its SIZE
    // confirms as no such file), else why not; the session is left as it is.
    std::string Delete(CRixFtpClient& session, const std::string& name, const CKorvoFtpClient::DeadlineFn& deadline);
    // A deadline this long from now, brought to now by a cancel.
    CKorvoFtpClient::DeadlineFn Waiting(uint32_t ms) const;
    std::string TableName() const;
    std::string TableUrl() const;
    std::string Server() const;

    int _nDestination;
    uint32_t _nBlockBytes;
    std::unique_ptr<CRixFtpClient> _pClient;
    std::unique_ptr<CRixFtpClient> _pSide;
    std::string _szUrl;
    Waits _waits;
    const std::atomic<bool>* _pCancel;
    File _clip, _table;
    bool _bWritesName = true;  // the clip's upload writes its own name (SettleName)
    int64_t _nNameBefore = -1;  // where it does not: the name's size as the upload began, -1 no file
    CKorvoFtpClient::Ticket _nStore = 0;       // the clip's STOR
    CKorvoFtpClient::Ticket _nTableStore = 0;  // the table's STOR
    std::string _szStaleTable;  // why a table beside the name the upload holds could not be deleted
    std::string _szTableSent;
    std::vector<uint64_t> _blockSamples;  // a hash of each block's sample as sent
    std::string _szCause;
    bool _bBusy = false;
    bool _bSilent = false;  // the server stood still past a bound: its sessions go without an exchange
};
