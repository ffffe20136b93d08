#pragma once

// A recording on the simulator, as a server makes one: the clip is there from its first block on and grows by a
// block each time that block's fields have been recorded at the recording rate. While it grows, readers that
// reach its end are held (RETR follows it), its clip table's OUT and its sequence's OUT move, and the sequence's
// flag word says it is being recorded; after the last block it stops growing. A pause holds the next block back.
// A recording with a clip table has a sequence: the table's SEQ, or, for a table that names none (as a clip played
// out to a server names none), the first sequence the server does not know yet, written into the table.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/rix/CRixSimStore.h"

namespace rixsim
{

class CRixSimRecorder
{
public:
    // The clip's blocks in recording order; the first nFirstBlocks are in the clip when Start returns. The clip
    // table, when given, is written beside the clip, with the recording's sequence.
    CRixSimRecorder(CRixSimStore& store, std::string szPath, std::vector<RixSimBytes> vBlocks, uint32_t nBlockSize,
                    double dFieldsPerSecond, size_t nFirstBlocks = 1, std::string szClipTableXml = {});
    ~CRixSimRecorder();
    CRixSimRecorder(const CRixSimRecorder&) = delete;
    CRixSimRecorder& operator=(const CRixSimRecorder&) = delete;

    // Once block nBlock (0-based) is in, the next one comes nMs later than the rate says.
    void PauseAfter(size_t nBlock, uint32_t nMs);
    void Start();
    // Ends the recording where it stands: the clip stops growing with the blocks it has.
    void Finish();
    // Stops adding blocks and leaves the clip growing, as a recorder that died.
    void Abandon();
    // Waits until the recording ended and the clip no longer grows; false after the time-out.
    bool WaitEnded(std::chrono::milliseconds tTimeout) const;
    // Waits until at least n blocks are in; false after the time-out or once the recording ended short of them.
    bool WaitBlocks(size_t n, std::chrono::milliseconds tTimeout) const;
    size_t BlocksIn() const;
    // Whether the recording ended (Finish, or its last block in): set before the clip stops growing, so a reader
    // that saw the end sees it set.
    bool HasEnded() const;
    // The recording's sequence, once Start has given it one; 0 for a recording without a clip table.
    uint16_t Sequence() const { return _nSequence; }

private:
    void Run();
    // Gives the recording its sequence and names it in the clip table.
    void TakeSequence();
    // Sleeps, or less when stopped; false when stopped.
    bool Sleep(std::chrono::nanoseconds t);

    CRixSimStore& _store;
    std::string _szPath;
    std::vector<RixSimBytes> _vBlocks;
    uint32_t _nBlockSize;
    double _dFieldsPerSecond;
    size_t _nFirstBlocks;
    std::string _szClipTableXml;
    uint16_t _nSequence = 0;
    std::map<size_t, uint32_t> _mapPauses;
    mutable std::mutex _mx;
    mutable std::condition_variable _cv;
    size_t _nIn = 0;
    bool _bStop = false;
    bool _bEnded = false;
    bool _bGrowthStopped = false;
    std::thread _th;
};

}  // namespace rixsim
