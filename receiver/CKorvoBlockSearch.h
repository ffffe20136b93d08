#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "receiver/CKorvoBlockData.h"

// Finds the block of a clip file that holds a field and reads it as the reader's current block: by the file's index
// when it has one, else by steps over its blocks, which follow one another, from an estimate. A search that fails
// goes back to the first block.
class CKorvoBlockSearch
{
public:
    // Reads the block at an offset as the reader's current one: 0 when it did.
    using ReadAt = std::function<int(uint64_t offset)>;
    // The reader's file as the search finds it.
    struct File {
        const CKorvoBlockData& block;    // the current block, which each read replaces
        CMXF_Parvex_ClipInfo& clipInfo;  // its index, when indexed
        bool indexed;
        uint32_t blockSize;
        uint64_t dataEnd;  // the end of the blocks that may be read
        uint64_t readPos;  // the end of the current block
    };

    explicit CKorvoBlockSearch(ReadAt readAt) : _readAt(std::move(readAt)) {}

    // The offset of an indexed file's first block, 0 when its index names none before end.
    static uint64_t FirstIndexedBlock(const CMXF_Parvex_ClipInfo& clipInfo, uint64_t end);
    // Reads the block that holds serverField as the current one: true when the field is then to be counted from it
    // (lying before it when it comes before the file's first block). *elementsPerField: the current block's, once
    // one was read.
    bool Find(const File& file, uint32_t serverField, uint32_t* elementsPerField);

private:
    bool FindByIndex(const File& file, uint32_t serverField, uint32_t* elementsPerField);
    bool FindByStepping(const File& file, uint32_t serverField, uint32_t* elementsPerField);
    // Back to the first block after a failed search.
    void BackToFirstBlock(const File& file, uint32_t* elementsPerField);

    ReadAt _readAt;
};
