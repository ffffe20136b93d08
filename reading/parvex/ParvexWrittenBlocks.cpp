#include "reading/parvex/ParvexWrittenBlocks.h"

#include <algorithm>

namespace parvex
{

uint64_t WrittenBlocks(uint64_t from, uint64_t whole, const TableIsZero& isZero)
{
    if (from >= whole)
        return whole;
    if (isZero(from))
        return from;
    // A file that grows as it is written has its last block written (or only that one still to come).
    if (from + 1 == whole || !isZero(whole - 1))
        return whole;
    // Block lo is written, block hi is not.
    uint64_t lo = from;
    uint64_t hi = whole - 1;
    for (uint64_t step = 1; lo + step < hi; step *= 2) {
        if (isZero(lo + step)) {
            hi = lo + step;
            break;
        }
        lo += step;
    }
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        (isZero(mid) ? hi : lo) = mid;
    }
    return hi;
}

bool IsAllZero(const uint8_t* bytes, size_t size)
{
    return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

const uint8_t* FurthestPicture(uint32_t count, const std::function<const uint8_t*(uint32_t i, uint32_t* size)>& picture,
                               uint32_t* size)
{
    const uint8_t* furthest = nullptr;
    *size = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t bytes = 0;
        const uint8_t* at = picture(i, &bytes);
        if (at && bytes > 0 && (!furthest || at + bytes > furthest + *size)) {
            furthest = at;
            *size = bytes;
        }
    }
    return furthest;
}

}  // namespace parvex
