/*
 * Finds the block of a clip file that holds a given field and makes it current, through a read
 * callback that replaces the current block on each read. An indexed file is looked up in its clip
 * index. Otherwise the search estimates a block number from the current block's field span, then
 * steps one block at a time. A failed index lookup or a failed read falls back to the file's first
 * block, so the reader still has a current block.
 */
#include "receiver/CKorvoBlockSearch.h"

#include <algorithm>

#include "common/CLogManager.h"
#include "parvex/ParvexLayout.h"

namespace
{
constexpr uint64_t kHeaderArea = parvex::kHeaderAreaSize;  // blocks follow the file's header area
}  // namespace

// Rejects a block-0 entry that could not be read, that points into the header area, or that lies
// at or past end; 0 then means no first block.
uint64_t CKorvoBlockSearch::FirstIndexedBlock(const CMXF_Parvex_ClipInfo& clipInfo, uint64_t end)
{
    uint32_t first = 0;
    uint64_t offset = 0;
    if (clipInfo.GetBlockInfo(0, &first, &offset) != 0 || offset < kHeaderArea || offset >= end)
        return 0;
    return offset;
}

bool CKorvoBlockSearch::Find(const File& file, uint32_t serverField, uint32_t* elementsPerField)
{
    return file.indexed ? FindByIndex(file, serverField, elementsPerField)
                        : FindByStepping(file, serverField, elementsPerField);
}

void CKorvoBlockSearch::BackToFirstBlock(const File& file, uint32_t* elementsPerField)
{
    uint32_t first = 0;
    // Without an index, block 0 starts right after the header area; an indexed file uses the
    // index's block-0 offset instead.
    uint64_t offset = kHeaderArea;
    if (file.indexed)
        file.clipInfo.GetBlockInfo(0, &first, &offset);
    if (_readAt(offset) == 0 && elementsPerField)
        *elementsPerField = file.block.ElementsPerField();
}

bool CKorvoBlockSearch::FindByIndex(const File& file, uint32_t serverField, uint32_t* elementsPerField)
{
    int32_t n = -1;
    uint32_t first = 0;
    uint64_t offset = 0;
    file.clipInfo.GetBlockFromField(serverField, &n, &first, &offset);
    // Offset 0 is the index's "no such block": the file's header is no block.
    if (n < 0 || offset < kHeaderArea) {
        theLogManager.Log("CKorvoBlockFileReader::SetFirstField - Block %li NOT FOUND IN FILE !!!",
                          static_cast<long>(n));
        BackToFirstBlock(file, elementsPerField);
        return false;
    }
    if (_readAt(offset) != 0) {
        theLogManager.Log("CKorvoBlockFileReader::SetFirstField - Block %li READ FAILED !!!", static_cast<long>(n));
        BackToFirstBlock(file, elementsPerField);
        return false;
    }
    if (elementsPerField)
        *elementsPerField = file.block.ElementsPerField();
    return true;
}

bool CKorvoBlockSearch::FindByStepping(const File& file, uint32_t serverField, uint32_t* elementsPerField)
{
    // Estimate the block from the current one's fields, then step to it.
    const uint64_t blocksEnd = (file.dataEnd - kHeaderArea) / file.blockSize;
    // readPos is the end of the current block, so the minus one gives the current block's own
    // number.
    int64_t k = static_cast<int64_t>((file.readPos - kHeaderArea) / file.blockSize) - 1;
    // At most blocksEnd + 2 reads, so a search that steps back and forth cannot loop forever.
    for (uint64_t steps = 0; steps <= blocksEnd + 1; ++steps) {
        if (elementsPerField)
            *elementsPerField = file.block.ElementsPerField();
        const uint32_t first = file.block.GetFirstField();
        const uint32_t end = file.block.GetEndField();
        if (serverField >= first && serverField < end)
            return true;
        const int64_t perBlock = std::max<int64_t>(end - first, 1);
        // Only the first pass jumps. For example, a block holding [100, 150[ and serverField 320
        // gives (320 - 100) / 50 = 4 blocks ahead. A field less than one block-span away truncates
        // to 0 and moves by one.
        const int64_t estimate = steps == 0 ? (int64_t{serverField} - first) / perBlock : 0;
        const int64_t previous = k;
        k += estimate != 0 ? estimate : serverField >= end ? 1 : -1;
        // An estimate from a short last block may overshoot the file: it only moves within it.
        if (estimate != 0)
            k = std::clamp<int64_t>(k, 0, static_cast<int64_t>(blocksEnd) - 1);
        // When the clamp leaves k where it was, one step is forced so the pass still moves.
        if (k == previous)
            k += serverField >= end ? 1 : -1;
        // The field lies before block 0; the search ends true and the field is counted backward
        // from the current block.
        if (k < 0)
            return true;
        if (static_cast<uint64_t>(k) >= blocksEnd) {
            theLogManager.Log("--- NOT Found Src Block !!");
            return false;
        }
        if (_readAt(kHeaderArea + static_cast<uint64_t>(k) * file.blockSize) != 0) {
            theLogManager.Log("CKorvoBlockFileReader::SetFirstField - Block %li READ FAILED !!!", static_cast<long>(k));
            BackToFirstBlock(file, elementsPerField);
            return false;
        }
        theLogManager.Log("CKorvoBlockFileReader::SetFirstField - got block [%li, %li[",
                          static_cast<long>(file.block.GetFirstField()), static_cast<long>(file.block.GetEndField()));
    }
    theLogManager.Log("--- NOT Found Src Block !!");
    return false;
}
