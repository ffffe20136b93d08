#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "receiver/CKorvoBlockReadAhead.h"
#include "receiver/CKorvoBlockReader.h"
#include "receiver/CKorvoBlockSearch.h"
#include "receiver/CKorvoRecordingFollow.h"

// Reads the blocks of a local Parvex clip file, also while another program still records it: it follows the file
// until the recording ends, and a recording cut short is a failure that says so (CKorvoRecordingFollow). Each block is
// read on a thread of its own, which the caller waits for until Cancel: a read that a stalled disk does not answer is
// then left to end on its own, and gives back its buffers and file when it does; the open's reads of the header and
// footer run so too, so that a cancel ends an Open that the disk holds. Read front to back, the next blocks are read
// together while the caller takes the current one apart (CKorvoBlockReadAhead). A field is found by the file's index,
// or by steps over its blocks (CKorvoBlockSearch).
class CKorvoBlockFileReader : public CKorvoBlockReader
{
public:
    // ReadNextBlock results.
    enum : int {
        kReadOk = 0,
        kReadNotOpen = 1,
        kReadEnd = 2,
        kReadError = 3,
        kReadShort = 4,
        kReadDamaged = 5,     // the block's tables do not describe it
        kReadNotWritten = 6,  // room the recorder reserved and has not filled yet: the file ends there for now
    };
    // Blocks held back from the end of a file that a writer holds: it may have reserved them and not written them
    // yet. They are read once it has written past them or let go of the file.
    static constexpr uint32_t kHeldBack = CKorvoRecordingFollow::kHeldBack;
    // Blocks read at once ahead of the one handed out, by a reader going front to back; each holds a block's buffer.
    static constexpr uint32_t kReadAhead = CKorvoBlockReadAhead::kBlocks;
    CKorvoBlockFileReader();
    ~CKorvoBlockFileReader() override;

    int Open(const std::string& fileName) override;
    int Close() override;
    void Cancel() override;
    int32_t StartFieldOffset(int32_t fields, uint32_t* elementsPerField) override;
    int32_t SetFirstField(uint32_t serverField, uint32_t* elementsPerField) override;

    void SetStallTime(uint32_t ms) override { _follow.SetStallTime(ms); }
    void SetRecording(bool recording) override { _follow.SetRecording(recording); }
    // Wait between two looks at a growing file (1000 ms); tests shorten it.
    void SetGrowWaitMs(uint32_t ms) { _follow.SetGrowWaitMs(ms); }
    // How long a file short of what its header declares, with no footer and no writer seen, is watched for growth.
    void SetGrowthWaitMs(uint32_t ms) { _follow.SetGrowthWaitMs(ms); }
    // Called after each look at a growing file that has not grown enough; tests pace a writer by it.
    void SetOnGrowWait(std::function<void()> hook) { _follow.SetOnGrowWait(std::move(hook)); }
    // How long Close waits for the reads ahead nobody will use (2000 ms, none after a cancel); those still running
    // then are left to end on its own, with the file and the buffers they read.
    void SetCloseWaitMs(uint32_t ms) { _nCloseWaitMs = ms; }
    bool IsIndexed() const { return _bIndexed; }
    uint64_t GetDataEnd() const { return _nDataEnd; }
    CMXF_Parvex_ClipInfo& GetClipInfo() { return *_pClipInfo; }

protected:
    int LoadNextBlock(uint32_t* elementsPerField) override;

private:
    int ReadBlockAt(uint64_t offset);
    // Whether the block read, in a file without index, is written whole: its last picture is there.
    bool IsWrittenWhole() const;
    // Closes the file and drops the blocks, keeping a cancel.
    void CloseFile();

    CKorvoBlockReadAhead _reads;
    CKorvoRecordingFollow _follow;
    CKorvoBlockSearch _search;
    std::shared_ptr<CMXF_Parvex_ClipInfo> _pClipInfo = std::make_shared<CMXF_Parvex_ClipInfo>();  // filled by the open
    bool _bIndexed = false;
    uint64_t _nDataEnd = 0;
    uint64_t _nReadPos = 0;
    uint32_t _nReadEndField = 0;  // the end field of the last block read, 0 before the first
    uint32_t _nTableOffset = 0;   // where a block's table lies in it
    uint32_t _nTableSize = 0;
    uint32_t _nCloseWaitMs = 2000;
};
