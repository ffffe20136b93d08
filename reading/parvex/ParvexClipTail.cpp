/*
 * Works out what the last whole block of a Parvex clip file adds past the data reader's end,
 * opening the file by path on its own. It reads that block in full and, when that block qualifies,
 * the table of the block before, and decodes both with block-data objects of the header's block
 * type. Fields are added only under these conditions: the file ends exactly at the block, its
 * table is valid, it ends before the header's out point when one is set, its furthest picture
 * holds bytes and it follows the block before. Otherwise the tail keeps its defaults, with
 * unwritten set whenever the block's table is all zeros.
 */
#include "reading/parvex/ParvexClipTail.h"

#include <algorithm>
#include <memory>

#include "parvex/ParvexLayout.h"
#include "platform/File.h"
#include "platform/PageBuffer.h"
#include "reading/parvex/ParvexWrittenBlocks.h"
#include "serverblock/CBlockData.h"

ParvexClipTail LookAtParvexClipTail(const std::string& path, const CMXF_Parvex_ClipInfo& info)
{
    ParvexClipTail tail;
    constexpr uint64_t kDataStart = parvex::kHeaderAreaSize;
    const uint64_t blockSize = info._nBlockSize;
    // Block type 3 is read with block-data kind 2, and every other type as it is.
    const uint32_t kind = info._nBlockType == 3 ? 2 : info._nBlockType;
    std::unique_ptr<CBlockData> last = CreateBlockData(kind, info._nBlockSize);
    std::unique_ptr<CBlockData> before = CreateBlockData(kind, info._nBlockSize);
    platform::File file;
    if (!last || !before || blockSize == 0 ||
        !file.Open(path, platform::File::Access::Read, platform::File::Disposition::OpenExisting))
        return tail;
    const uint64_t size = file.Size().value_or(0);
    // Counts the whole blocks after the header area. With block size B and a file size of
    // kDataStart + 3B + 10, whole is 3 and the trailing 10 bytes are not counted. A size that
    // cannot be read counts as 0, giving the default tail.
    const uint64_t whole = size > kDataStart ? (size - kDataStart) / blockSize : 0;
    if (whole == 0)
        return tail;
    const uint64_t lastAt = kDataStart + (whole - 1) * blockSize;
    platform::PageBuffer bytes = platform::MakePageBuffer(info._nBlockSize);
    if (!bytes || file.ReadAt(bytes.get(), blockSize, lastAt) != static_cast<int64_t>(blockSize))
        return tail;
    const uint8_t* table = bytes.get() + last->GetTableOffset();
    tail.unwritten = std::all_of(table, table + last->GetTableSize(), [](uint8_t b) { return b == 0; });
    // A file that goes on past its last whole block has it counted by the reader already.
    if (tail.unwritten || whole < 2 || size != kDataStart + whole * blockSize || !last->IsValid(table) ||
        last->SetBlock(bytes.get()) != 0 || last->GetEndField() <= last->GetFirstField() ||
        (info._nOut > info._nIn && last->GetEndField() >= info._nOut))
        return tail;
    uint32_t pictureSize = 0;
    const uint8_t* picture = parvex::FurthestPicture(
        last->GetEndField() - last->GetFirstField(),
        [&last](uint32_t i, uint32_t* size) { return last->GetFieldData(i, size); }, &pictureSize);
    // The picture reaching furthest into the block is checked, not its last one. Zeros there mean
    // the block is not yet written through, so it adds nothing.
    if (!picture || parvex::IsAllZero(picture, pictureSize))
        return tail;
    platform::PageBuffer beforeTable = platform::MakePageBuffer(before->GetTableSize());
    // whole is at least 2 here, so the block before starts at or after kDataStart, and its table
    // lies at the same offset within it.
    const uint64_t beforeAt = lastAt - blockSize + before->GetTableOffset();
    if (beforeTable &&
        file.ReadAt(beforeTable.get(), before->GetTableSize(), beforeAt) ==
            static_cast<int64_t>(before->GetTableSize()) &&
        before->IsValid(beforeTable.get()) && before->SetTable(beforeTable.get()) == 0 &&
        before->GetEndField() == last->GetFirstField())
        tail.extraFields = last->GetEndField() - last->GetFirstField();
    return tail;
}
