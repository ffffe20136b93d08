#pragma once

#include <cstdint>
#include <string>

#include "parvex/CMXF_Parvex_ClipInfo.h"

// What the last whole block of a clip file without its footer holds. The data reader leaves that block out when the
// file ends with it, since a recording's block may have its room before its bytes, unless the block reaches the end
// the header declares; a file no longer written holds it once it is written through its last picture and follows the
// block before. A block whose table is zeros has its
// room and none of its bytes: the file was given its room beforehand (preallocated) and is written in place.
struct ParvexClipTail {
    // Fields the last whole block holds past the data reader's end; 0 when it adds none.
    uint32_t extraFields = 0;
    // The last whole block has not been written.
    bool unwritten = false;
};
// info: the file's header (CMXF_Parvex_FileReader::GetHeaderData).
ParvexClipTail LookAtParvexClipTail(const std::string& path, const CMXF_Parvex_ClipInfo& info);
