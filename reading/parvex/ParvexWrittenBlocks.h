#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// A recorder may reserve its clip file's room ahead, up to the size it will have, and write its blocks in place one
// after another: the blocks it has not written yet read as zeros, their table too, where a damaged block's table
// holds bytes. How far such a file is written is told by its blocks' tables, not by its size.
namespace parvex
{

// Whether the table of block n reads as zeros (not written yet); false when it could not be read, so that the read
// of the block says what is wrong with it.
using TableIsZero = std::function<bool(uint64_t n)>;

// The blocks written of the `whole` the file's size holds, the first `from` known to be: the first whose table is
// zeros. Looked for from `from` and at the last block, then in growing steps and halved: a few small reads, however
// far ahead the room was reserved.
uint64_t WrittenBlocks(uint64_t from, uint64_t whole, const TableIsZero& isZero);

bool IsAllZero(const uint8_t* bytes, size_t size);

// The picture of a block whose bytes lie furthest into it, among count pictures that picture(i, &size) locates; null
// when none has bytes. A block is written front to back, and its writer may lay its pictures from its end backwards
// (this system's does, after the sound): the picture furthest in, not its last one, tells whether the whole block is
// written, since one of zeros has not been written yet (every coding's picture starts with a header of its own).
const uint8_t* FurthestPicture(uint32_t count, const std::function<const uint8_t*(uint32_t i, uint32_t* size)>& picture,
                               uint32_t* size);

}  // namespace parvex
