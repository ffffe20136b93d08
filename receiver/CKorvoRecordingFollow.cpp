#include "receiver/CKorvoRecordingFollow.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/CLogManager.h"
#include "parvex/ParvexLayout.h"
#include "platform/File.h"
#include "reading/parvex/ParvexWrittenBlocks.h"
#include "receiver/KorvoReceiver.h"

namespace
{
constexpr uint64_t kHeaderArea = parvex::kHeaderAreaSize;  // blocks follow the file's header area
}  // namespace

CKorvoRecordingFollow::CKorvoRecordingFollow(CKorvoBlockReadAhead& reads, std::function<bool(uint32_t)> sleep,
                                             std::function<void(const std::string&)> fail)
    : _reads(reads), _sleep(std::move(sleep)), _fail(std::move(fail))
{
    SetStallTime(0);
}

void CKorvoRecordingFollow::SetStallTime(uint32_t ms)
{
    _nGrowthWaitMs = (ms ? ms : KorvoReceiver::kDefaultStallMs) / 4 * 3;
}

uint64_t CKorvoRecordingFollow::WholeBlocksEnd(uint64_t fileSize) const
{
    const uint64_t blockSize = _reads.BlockSize();
    if (fileSize <= kHeaderArea)
        return kHeaderArea;
    return kHeaderArea + (fileSize - kHeaderArea) / blockSize * blockSize;
}

CKorvoRecordingFollow::Look CKorvoRecordingFollow::LookAtFile(bool probeWriter, uint64_t from)
{
    Look look;
    if (!_reads.EndReads())
        return look;
    struct Seen {
        bool held = false;
        bool letGo = false;
        bool untold = false;
        uint32_t info = 1;
        uint64_t essence = 0;
        uint64_t footer = 0;
        uint64_t size = 0;
        uint64_t written = 0;
        bool lastTable = false;  // the last whole block's table holds bytes
    };
    const auto seen = std::make_shared<Seen>();
    const uint64_t blockSize = _reads.BlockSize();
    const uint64_t fromBlock = from > kHeaderArea ? (from - kHeaderArea) / blockSize : 0;
    // The writer is looked for first: a file let go before its size is read has its final size. The kernel answers
    // for the file itself; where it cannot tell (a share), the file's own bytes and its growth decide. The look runs
    // as the reads do, where a cancel ends the wait for a disk that holds it.
    const bool probe = probeWriter && !_bWriterUntold;
    const bool looked = _reads.Call(
        "look at the file", [seen, probe, blockSize, fromBlock, tableOffset = _nTableOffset, tableSize = _nTableSize,
                             name = _reads.Name()](CKorvoBlockReadAhead::File& file) {
            const auto writing = probe ? platform::File::IsOpenForWriting(name) : platform::File::Writing::kCannotTell;
            seen->held = writing == platform::File::Writing::kWritten;
            seen->letGo = writing == platform::File::Writing::kNotWritten;
            seen->untold = probe && writing == platform::File::Writing::kCannotTell;
            file.DiscardBuffer();
            if (!seen->held)
                seen->info = file.GetFileInfo(&seen->essence, &seen->footer);
            seen->size = file.GetFileSize();
            const uint64_t whole = seen->size > kHeaderArea ? (seen->size - kHeaderArea) / blockSize : 0;
            seen->written = whole;
            const bool footer = !seen->held && ((seen->info == 0 && seen->essence > 0) || seen->footer > kHeaderArea);
            if (footer || tableSize == 0)
                return;
            std::vector<uint8_t> table(tableSize);
            uint32_t delivered = 0;
            seen->lastTable = whole > 0 && file.Seek(kHeaderArea + (whole - 1) * blockSize + tableOffset) == 0 &&
                              file.ReadData(table.data(), tableSize, &delivered) == 0 && delivered == tableSize &&
                              !parvex::IsAllZero(table.data(), tableSize);
            seen->written = parvex::WrittenBlocks(fromBlock, whole, [&](uint64_t n) {
                uint32_t delivered = 0;
                return file.Seek(kHeaderArea + n * blockSize + tableOffset) == 0 &&
                       file.ReadData(table.data(), tableSize, &delivered) == 0 && delivered == tableSize &&
                       parvex::IsAllZero(table.data(), tableSize);
            });
            // The blocks' bytes are read afresh, never from what the look left in the buffer.
            file.DiscardBuffer();
        });
    if (!looked)
        return look;
    look.held = seen->held;
    look.letGo = seen->letGo;
    _bWriterUntold = _bWriterUntold || seen->untold;
    look.size = seen->size;
    uint64_t whole = WholeBlocksEnd(seen->size);
    const uint64_t written = kHeaderArea + seen->written * blockSize;
    look.written = written;
    if (seen->size != _nLastSize || written != _nLastWritten) {
        // More written: a block found not written whole is read again.
        _nNotWrittenAt = 0;
        _nLastSize = seen->size;
        _nLastWritten = written;
        _lastGrowth = std::chrono::steady_clock::now();
    }
    // Room reserved ahead ends the file at the first block not written; the writer went past the block before it,
    // whose last picture tells whether it is whole (NotWrittenAt).
    const bool reservedAhead = written < whole;
    if (reservedAhead)
        whole = written;
    if (_nNotWrittenAt != 0 && _nNotWrittenAt < whole)
        whole = _nNotWrittenAt;
    const bool lastUnwritten = whole > kHeaderArea && seen->size == whole && !reservedAhead && !seen->lastTable;
    look.room = reservedAhead || _nNotWrittenAt != 0 || lastUnwritten;
    // The first block counts once the writer has begun the second.
    const uint64_t heldBack = uint64_t{kHeldBack} * blockSize;
    look.followed = whole - kHeaderArea > heldBack    ? whole - heldBack
                    : whole > kHeaderArea + blockSize ? kHeaderArea + blockSize
                                                      : kHeaderArea;
    if (look.held) {
        look.end = look.followed;
    } else if (seen->info == 0 && seen->essence > 0) {
        // A writer that finished names its essence in the header; the footer after it is no block.
        look.footer = true;
        look.end = kHeaderArea + seen->essence / blockSize * blockSize;
    } else if (seen->footer > kHeaderArea) {
        look.footer = true;
        look.end = WholeBlocksEnd(seen->footer);
    } else {
        // Without a footer the last whole block may have its room and not its bytes (a writer killed as it wrote
        // it): it counts when the file goes on past it, or when its own table holds bytes; its read then tells
        // whether its last picture is there (NotWrittenAt).
        look.end = lastUnwritten ? whole - blockSize : whole;
    }
    if (look.footer)
        look.followed = look.end;
    // The look ran: its end is never 0.
    look.end = std::max<uint64_t>(look.end, kHeaderArea);
    return look;
}

CKorvoRecordingFollow::Growth CKorvoRecordingFollow::Grow(uint64_t* end, const std::function<bool()>& shortOfDeclared)
{
    for (;;) {
        const Look look = LookAtFile(true, *end);
        // 0: the look did not run (cancelled, or too many calls left running).
        if (look.end == 0)
            return Growth::kFailed;
        // No writer seen and no footer: only the file's growth tells a recording that goes on (its last blocks
        // held back as from a writer) from one cut short.
        const bool growing = std::chrono::steady_clock::now() - _lastGrowth < std::chrono::milliseconds(_nGrowthWaitMs);
        // A footer that names blocks a read did not reach: the share's client shows an older size than its header's
        // (it keeps sizes a while): waited for as a recording is, then the short read is the failure; at once where
        // the kernel says no writer holds the file.
        const bool behind = look.footer && _nNotWrittenAt != 0 && _nNotWrittenAt < look.end;
        if (behind && (!growing || look.letGo)) {
            _fail("the file ends short of what its header names: a short read at offset " +
                  std::to_string(_nNotWrittenAt));
            return Growth::kFailed;
        }
        // Growth is waited for where the kernel cannot tell whether a writer holds the file, and where it says none
        // does but the job says the clip is being recorded: a recorder may let go of it between its blocks. Room
        // reserved and let go of is what a recorder that is gone leaves.
        const bool ended = look.letGo && (!_bRecording || look.room);
        const bool goesOn = look.held || behind || (!look.footer && !ended && shortOfDeclared() && growing);
        // Let go of, its whole blocks are all there: only a writer's last blocks may have their room before their
        // bytes.
        const uint64_t reach = behind ? _nNotWrittenAt : goesOn && !look.letGo ? look.followed : look.end;
        if (reach > *end) {
            *end = reach;
            return Growth::kGrown;
        }
        if (!goesOn)
            return look.footer ? Growth::kEnded : Growth::kEndedWithoutFooter;
        if (_onGrowWait)
            _onGrowWait();
        if (!_sleep(_nGrowWaitMs)) {
            _fail("cancelled");
            return Growth::kFailed;
        }
    }
}

bool CKorvoRecordingFollow::IsShortOfDeclared(const CMXF_Parvex_ClipInfo& info, uint32_t readEnd)
{
    const uint32_t end = readEnd ? readEnd : info._nIn;
    return info._nOut <= info._nIn || end < info._nOut;
}

bool CKorvoRecordingFollow::HoldsWhatItDeclares(const CMXF_Parvex_ClipInfo& info, uint32_t readEnd)
{
    const uint32_t end = readEnd ? readEnd : info._nIn;
    if (info._nOut <= info._nIn || end >= info._nOut)
        return true;
    const uint32_t perFrame = ((info._nVideoFormat >> 24) & 0xF) < 6 ? 2 : 1;
    // The counts go to the log; the transfer's own line counts what came of what the header declares.
    theLogManager.Log(
        "CKorvoBlockFileReader: the recording ended without its footer: its header declares %u frames, "
        "%u can be read (%s)",
        (info._nOut - info._nIn) / perFrame, end > info._nIn ? (end - info._nIn) / perFrame : 0, _reads.Name().c_str());
    _fail("the recording ended without its footer, short of the frames its header declares");
    return false;
}
