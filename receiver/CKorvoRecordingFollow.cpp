#include "receiver/CKorvoRecordingFollow.h"

#include <memory>
#include <utility>

#include "common/CLogManager.h"
#include "parvex/ParvexLayout.h"
#include "platform/File.h"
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

CKorvoRecordingFollow::Look CKorvoRecordingFollow::LookAtFile(bool probeWriter)
{
    Look look;
    if (!_reads.EndReads())
        return look;
    struct Seen {
        bool held = false;
        uint32_t info = 1;
        uint64_t essence = 0;
        uint64_t footer = 0;
        uint64_t size = 0;
    };
    const auto seen = std::make_shared<Seen>();
    // The writer is looked for first: a file let go before its size is read has its final size. The look walks
    // every process's descriptors, so it runs as the reads do, where a cancel ends the wait for it.
    if (!_reads.Call("look at the file", [seen, probeWriter, name = _reads.Name()](CKorvoBlockReadAhead::File& file) {
            seen->held = probeWriter && platform::File::IsOpenForWriting(name);
            file.DiscardBuffer();
            if (!seen->held)
                seen->info = file.GetFileInfo(&seen->essence, &seen->footer);
            seen->size = file.GetFileSize();
        }))
        return look;
    const uint64_t blockSize = _reads.BlockSize();
    look.held = seen->held;
    look.size = seen->size;
    if (seen->size != _nLastSize) {
        _nLastSize = seen->size;
        _lastGrowth = std::chrono::steady_clock::now();
    }
    const uint64_t whole = WholeBlocksEnd(seen->size);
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
        // it): it counts only when the file goes on past it, as the file's other readers hold it.
        look.end = whole > kHeaderArea && seen->size == whole ? whole - blockSize : whole;
    }
    if (look.footer)
        look.followed = look.end;
    return look;
}

CKorvoRecordingFollow::Growth CKorvoRecordingFollow::Grow(uint64_t* end, const std::function<bool()>& shortOfDeclared)
{
    for (;;) {
        const Look look = LookAtFile(true);
        // 0: the look did not run (cancelled, or too many calls left running).
        if (look.end == 0)
            return Growth::kFailed;
        // No writer seen and no footer: only the file's growth tells a recording that goes on (its last blocks
        // held back as from a writer) from one cut short.
        const bool goesOn = look.held || (!look.footer && shortOfDeclared() &&
                                          std::chrono::steady_clock::now() - _lastGrowth <
                                              std::chrono::milliseconds(_nGrowthWaitMs));
        const uint64_t reach = goesOn ? look.followed : look.end;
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

bool CKorvoRecordingFollow::IsShortOfDeclared(const CMXF_Parvex_ClipInfo& info, const CKorvoBlockData* block)
{
    const uint32_t end = block && block->IsValid() ? block->GetEndField() : info._nIn;
    return info._nOut <= info._nIn || end < info._nOut;
}

bool CKorvoRecordingFollow::HoldsWhatItDeclares(const CMXF_Parvex_ClipInfo& info, const CKorvoBlockData* block)
{
    const uint32_t end = block && block->IsValid() ? block->GetEndField() : info._nIn;
    if (info._nOut <= info._nIn || end >= info._nOut)
        return true;
    const uint32_t perFrame = ((info._nVideoFormat >> 24) & 0xF) < 6 ? 2 : 1;
    const std::string text = "the recording ended without its footer: its header declares " +
                             std::to_string((info._nOut - info._nIn) / perFrame) + " frames, " +
                             std::to_string(end > info._nIn ? (end - info._nIn) / perFrame : 0) + " can be read";
    theLogManager.Log("CKorvoBlockFileReader: %s (%s)", text.c_str(), _reads.Name().c_str());
    _fail(text);
    return false;
}
