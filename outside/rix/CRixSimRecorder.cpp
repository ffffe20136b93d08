/*
 * Plays a recording into the store on a thread of its own. Start gives the clip its sequence, puts
 * the first blocks in as a growing clip, and starts Run, which adds one block after each sleep
 * timed by that block's fields and the rate. The state the thread and callers share (_nIn, the
 * pauses, the stop and end flags) is kept under _mx. _cv wakes both the thread's sleep and the
 * Wait methods. Finish ends the recording with the clip no longer growing; Abandon and the
 * destructor only stop and join the thread, and leave the clip growing.
 */
#include "outside/rix/CRixSimRecorder.h"

#include <algorithm>
#include <charconv>

namespace rixsim
{

CRixSimRecorder::CRixSimRecorder(CRixSimStore& store, std::string szPath, std::vector<RixSimBytes> vBlocks,
                                 uint32_t nBlockSize, double dFieldsPerSecond, size_t nFirstBlocks,
                                 std::string szClipTableXml)
    : _store(store),
      _szPath(std::move(szPath)),
      _vBlocks(std::move(vBlocks)),
      _nBlockSize(nBlockSize),
      _dFieldsPerSecond(dFieldsPerSecond > 0 ? dFieldsPerSecond : 50),
      _nFirstBlocks(std::clamp<size_t>(nFirstBlocks, 1, std::max<size_t>(1, _vBlocks.size()))),
      _szClipTableXml(std::move(szClipTableXml))
{
}

CRixSimRecorder::~CRixSimRecorder()
{
    Abandon();
}

void CRixSimRecorder::PauseAfter(size_t nBlock, uint32_t nMs)
{
    std::lock_guard lock(_mx);
    _mapPauses[nBlock] = nMs;
}

void CRixSimRecorder::TakeSequence()
{
    const std::string kOpen = "<SEQ>", kClose = "</SEQ>", kTableEnd = "</QVCLIPTABLE>";
    const size_t nOpen = _szClipTableXml.find(kOpen);
    const size_t nClose = nOpen == std::string::npos ? nOpen : _szClipTableXml.find(kClose, nOpen);
    const size_t nTableEnd = _szClipTableXml.rfind(kTableEnd);
    // With neither a SEQ nor the table's end, the recording gets no sequence and the table stays
    // as it is.
    if (nClose == std::string::npos && nTableEnd == std::string::npos)
        return;
    uint32_t nNamed = 0;
    if (nClose != std::string::npos) {
        const char* pFirst = _szClipTableXml.data() + nOpen + kOpen.size();
        const char* pLast = _szClipTableXml.data() + nClose;
        const auto [ptr, ec] = std::from_chars(pFirst, pLast, nNamed);
        // A SEQ that is empty, not all digits or above 65535 counts as naming none; e.g.
        // "<SEQ>70000</SEQ>" gets a free number written over 70000.
        if (ec != std::errc() || ptr != pLast || nNamed > UINT16_MAX)
            nNamed = 0;
    }
    // Sequence 0 names none: a client asking for it is told "a bad sequence id".
    _nSequence = static_cast<uint16_t>(nNamed);
    // Takes the lowest number the store does not know; with every number taken, the recording
    // stays without one.
    for (uint32_t n = 1; _nSequence == 0 && n <= UINT16_MAX; ++n)
        if (!_store.Sequence(static_cast<uint16_t>(n)))
            _nSequence = static_cast<uint16_t>(n);
    if (_nSequence == 0)
        return;
    if (nNamed == 0) {
        const std::string szValue = std::to_string(_nSequence);
        if (nClose != std::string::npos)
            _szClipTableXml.replace(nOpen + kOpen.size(), nClose - nOpen - kOpen.size(), szValue);
        else
            _szClipTableXml.insert(nTableEnd, kOpen + szValue + kClose + "\n");
    }
    // IN, OUT and flags stay 0 here because the store's Sequence reads them from the clip on each
    // call. A named sequence the store already holds is overwritten.
    _store.SetSequence(_nSequence, {0, 0, 0, 0, _szPath});
}

void CRixSimRecorder::Start()
{
    // This runs before AddClip, so the clip table written beside the clip already names the
    // sequence.
    TakeSequence();
    std::vector<RixSimBytes> vFirst(
        _vBlocks.begin(), _vBlocks.begin() + static_cast<std::ptrdiff_t>(std::min(_nFirstBlocks, _vBlocks.size())));
    _store.AddClip(_szPath, vFirst, _nBlockSize, _szClipTableXml, true);
    // The clip table's OUT is what is recorded so far.
    _store.AppendBlocks(_szPath, {});
    {
        std::lock_guard lock(_mx);
        _nIn = vFirst.size();
    }
    // _nIn is set before the thread starts, so Run begins at the first block not yet in.
    _th = std::thread([this] { Run(); });
}

bool CRixSimRecorder::Sleep(std::chrono::nanoseconds t)
{
    std::unique_lock lock(_mx);
    return !_cv.wait_for(lock, t, [this] { return _bStop; });
}

void CRixSimRecorder::Run()
{
    for (;;) {
        size_t nNext = 0;
        uint32_t nPauseMs = 0;
        {
            std::lock_guard lock(_mx);
            nNext = _nIn;
            // This looks up the pause of the block just in; e.g. PauseAfter(2, 300) delays block 3
            // by 300 ms on top of its rate time.
            auto it = _mapPauses.find(nNext - 1);
            nPauseMs = it == _mapPauses.end() ? 0 : it->second;
        }
        if (nNext >= _vBlocks.size())
            break;
        const RixSimBytes& vBlock = _vBlocks[nNext];
        auto fields = RixSimBlockFields(vBlock.data(), vBlock.size());
        // Fields 100..150 at 50 a second wait 1 s; a block whose fields cannot be read comes at
        // once.
        const double dSeconds = fields ? (fields->second - fields->first) / _dFieldsPerSecond : 0.0;
        const auto tWait =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(dSeconds)) +
            std::chrono::milliseconds(nPauseMs);
        // When stopped by Abandon or Finish, Run leaves without calling Finish, so an abandoned
        // clip keeps growing.
        if (!Sleep(tWait))
            return;
        _store.AppendBlocks(_szPath, {vBlock});
        std::lock_guard lock(_mx);
        ++_nIn;
        _cv.notify_all();
    }
    Finish();
}

void CRixSimRecorder::Finish()
{
    {
        std::lock_guard lock(_mx);
        // _bEnded is set before SetGrowing, so a reader that sees the clip stop growing finds
        // HasEnded true. A second Finish returns here.
        if (_bEnded)
            return;
        _bStop = true;
        _bEnded = true;
        _cv.notify_all();
    }
    // This runs outside _mx, because the store takes its own lock and wakes its readers.
    _store.SetGrowing(_szPath, false);
    std::lock_guard lock(_mx);
    _bGrowthStopped = true;
    _cv.notify_all();
}

void CRixSimRecorder::Abandon()
{
    {
        std::lock_guard lock(_mx);
        _bStop = true;
        _cv.notify_all();
    }
    // The join is skipped when Abandon runs on the recorder's own thread, which cannot join
    // itself.
    if (_th.joinable() && _th.get_id() != std::this_thread::get_id())
        _th.join();
}

bool CRixSimRecorder::WaitEnded(std::chrono::milliseconds tTimeout) const
{
    std::unique_lock lock(_mx);
    return _cv.wait_for(lock, tTimeout, [this] { return _bGrowthStopped; });
}

bool CRixSimRecorder::WaitBlocks(size_t n, std::chrono::milliseconds tTimeout) const
{
    std::unique_lock lock(_mx);
    // A stop also wakes this wait, which then returns false unless enough blocks got in before it.
    return _cv.wait_for(lock, tTimeout, [&] { return _nIn >= n || _bStop; }) && _nIn >= n;
}

size_t CRixSimRecorder::BlocksIn() const
{
    std::lock_guard lock(_mx);
    return _nIn;
}

bool CRixSimRecorder::HasEnded() const
{
    std::lock_guard lock(_mx);
    return _bEnded;
}

}  // namespace rixsim
