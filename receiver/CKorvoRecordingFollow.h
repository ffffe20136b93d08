#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "receiver/CKorvoBlockData.h"
#include "receiver/CKorvoBlockReadAhead.h"

// Follows a clip file that another program may still record: a file open for writing is read only up to a few blocks
// behind its end, and followed for as long as its writer holds it, however slowly it grows (the caller's stall watch
// or cancel bounds a writer that stops). The recording has ended when its footer is written, or when the kernel says
// no writer holds the file (its recorder was killed). That answer is true of a moment: a recorder may open the file
// for each block and close it between them, so a file the job says is being recorded is followed while it grows
// within the growth wait, whether or not a writer holds it, unless it ends with room reserved and not written, which
// only a recorder that is gone leaves behind. A writer the kernel sees on the file says only that it goes on;
// where the kernel cannot tell (a share, another host, another account), a file
// without its footer that holds fewer pictures than its header declares is watched for growth over the growth wait
// (most of the receiver's stall time) and followed while it grows. One that stopped growing was cut short, and its
// end is a failure that says so; one that holds what it declares has ended. A recorder may also reserve the file's
// room ahead and write it in place: its blocks not written yet read as zeros, so the file is taken to end at the
// first of them, and its growth is that of its written blocks.
class CKorvoRecordingFollow
{
public:
    // Blocks held back from the end of a file that a writer holds: it may have reserved them and not written them
    // yet. They are read once it has written past them or let go of the file.
    static constexpr uint32_t kHeldBack = 5;

    // What a look at the file finds: whether a writer holds it, and where its readable blocks end.
    struct Look {
        bool held = false;
        bool letGo = false;   // the kernel says no writer holds it: its growth need not be waited for, unless recorded
        bool room = false;    // it ends with room reserved and not written (all of it, or a block begun)
        bool footer = false;  // the writer closed it with its footer
        uint64_t end = 0;     // 0: the look did not run (cancelled, too many calls left running)
        // The end while the recording may go on: blocks held back as from a writer, which may have reserved them
        // and not written them yet; the same as end once a footer is written.
        uint64_t followed = 0;
        uint64_t size = 0;
        uint64_t written = 0;  // the end of its written blocks: the end of its whole blocks unless room lies ahead
    };
    enum class Growth {
        kGrown,               // the file holds more blocks
        kEnded,               // its writer let go of it, with its footer
        kEndedWithoutFooter,  // its writer let go of it without: HoldsWhatItDeclares tells whether it was cut short
        kFailed,              // cancelled, or the file could not be looked at, the cause kept
    };

    // The looks run as the reads' calls; sleep waits up to ms or until the cancel (false then); fail keeps the first
    // cause of a failure.
    CKorvoRecordingFollow(CKorvoBlockReadAhead& reads, std::function<bool(uint32_t)> sleep,
                          std::function<void(const std::string&)> fail);

    // Wait between two looks at a growing file (1000 ms); tests shorten it.
    void SetGrowWaitMs(uint32_t ms) { _nGrowWaitMs = ms; }
    // How long a file short of what it declares, with no footer and no writer seen, is watched for growth (three
    // quarters of the receiver's stall time, so that the reader tells why before the stall watch does).
    void SetGrowthWaitMs(uint32_t ms) { _nGrowthWaitMs = ms; }
    void SetStallTime(uint32_t ms);
    // The job says the clip is being recorded: a file no writer holds is still followed while it grows within the
    // growth wait, as a recorder that closes it between its blocks leaves it.
    void SetRecording(bool recording) { _bRecording = recording; }
    // Where a block's table lies in it, which reads as zeros until the block is written.
    void SetTable(uint32_t offset, uint32_t size)
    {
        _nTableOffset = offset;
        _nTableSize = size;
    }
    // Called after each look at a growing file that has not grown enough; tests pace a writer by it.
    void SetOnGrowWait(std::function<void()> hook) { _onGrowWait = std::move(hook); }

    // A file opened afresh: its growth is watched from now.
    void Restart()
    {
        _nLastSize = 0;
        _nLastWritten = 0;
        _nNotWrittenAt = 0;
        _bWriterUntold = false;
        _lastGrowth = std::chrono::steady_clock::now();
    }
    // Looks at the file as a cancellable call, once the reads in flight have ended: held, the end of its whole blocks
    // less those held back (followed too); else the essence that its header names when the writer closed it with a
    // footer, else its blocks as a finished file without footer shows them (its last whole block only when the file
    // goes on past it). probeWriter false: the file is taken as let go (an indexed file is finished). from: the end of
    // the blocks known to be written.
    Look LookAtFile(bool probeWriter, uint64_t from);
    // The block at offset, read, is not written whole yet (its last picture is zeros): the file is taken to end there
    // until more of it is written.
    void NotWrittenAt(uint64_t offset) { _nNotWrittenAt = offset; }
    // With the blocks up to *end read: looks at the file again and again, until it holds more (*end moves on) or its
    // recording ended: its footer is written, or no writer is seen and the file either holds what it declares
    // (shortOfDeclared false) or has not grown for the growth wait. Followed for as long as a writer holds it,
    // however long it takes: a writer that stops with the file open is ended by the caller's stall watch or cancel,
    // never taken for the end of the recording.
    Growth Grow(uint64_t* end, const std::function<bool()>& shortOfDeclared);
    // Whether a file without its footer goes on being written: a writer holds it, or it is short of what it declares
    // and has grown within the growth wait. The OP1a reader ends a growing file by this rule, as Grow does.
    static bool GoesOn(bool held, bool shortOfDeclared, std::chrono::steady_clock::time_point lastGrowth,
                       std::chrono::milliseconds growthWait)
    {
        return held || (shortOfDeclared && std::chrono::steady_clock::now() - lastGrowth < growthWait);
    }
    // Whether the file, read up to the end field of its last block read (0: none), holds fewer pictures than its
    // header declares; a header that declares none tells nothing, so it counts as short.
    static bool IsShortOfDeclared(const CMXF_Parvex_ClipInfo& info, uint32_t readEnd);
    // After the last block of a recording that ended without its footer (readEnd: the end field of the last block
    // read, 0 for none): the failure when it holds fewer pictures than its header declares; true when it holds them
    // all.
    bool HoldsWhatItDeclares(const CMXF_Parvex_ClipInfo& info, uint32_t readEnd);

private:
    // The end of whole blocks in a file of this size.
    uint64_t WholeBlocksEnd(uint64_t fileSize) const;

    CKorvoBlockReadAhead& _reads;
    std::function<bool(uint32_t)> _sleep;
    std::function<void(const std::string&)> _fail;
    uint32_t _nGrowWaitMs = 1000;
    uint32_t _nGrowthWaitMs;
    bool _bRecording = false;
    std::function<void()> _onGrowWait;
    uint32_t _nTableOffset = 0;
    uint32_t _nTableSize = 0;
    // The file's size and the end of its written blocks at the last look, and when either last changed.
    uint64_t _nLastSize = 0;
    uint64_t _nLastWritten = 0;
    uint64_t _nNotWrittenAt = 0;  // 0: none
    // The kernel could not tell whether a writer holds the file (a share): it is not asked again while the file is
    // followed, since each look takes a lease that other processes may meet (docs/file-leases.md).
    bool _bWriterUntold = false;
    std::chrono::steady_clock::time_point _lastGrowth = std::chrono::steady_clock::now();
};
