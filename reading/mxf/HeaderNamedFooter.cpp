#include "reading/mxf/HeaderNamedFooter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "media/MxfLabels.h"
#include "platform/File.h"

namespace mxf
{

namespace
{
constexpr uint64_t kMaxRunIn = 64 * 1024;
// A partition pack's key, its BER length (at most 9 bytes), then major and minor version, KAG, this partition,
// previous partition (20 bytes) before the footer partition's offset (8 bytes).
constexpr uint64_t kFooterFieldAfterLength = 2 + 2 + 4 + 8 + 8;
constexpr uint64_t kPackPrefix = 16 + 9 + kFooterFieldAfterLength + 8;
constexpr size_t kKindByte = 13;  // 02 header, 03 body, 04 footer

uint64_t BigEndian(const uint8_t* data, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = value << 8 | data[i];
    return value;
}
}  // namespace

std::optional<uint64_t> FooterNamedByHeader(platform::File& file)
{
    std::vector<uint8_t> start(kMaxRunIn + kPackPrefix);
    const int64_t read = file.ReadAt(start.data(), start.size(), 0);
    if (read <= 0)
        return std::nullopt;
    const uint8_t* const begin = start.data();
    const uint8_t* const end = begin + read;
    // The first partition key found is the header's: a run-in holds none.
    const uint8_t* const searched = std::min(end, begin + kMaxRunIn + sizeof kPartitionPrefix);
    const uint8_t* at = std::search(begin, searched, std::begin(kPartitionPrefix), std::end(kPartitionPrefix));
    if (at == searched || end - at < 17 || at[kKindByte] != kHeaderPartition[kKindByte])
        return std::nullopt;
    const uint8_t* value = at + 16;
    value += *value & 0x80 ? 1 + (*value & 0x7f) : 1;
    if (value > end || end - value < static_cast<std::ptrdiff_t>(kFooterFieldAfterLength + 8))
        return std::nullopt;
    const uint64_t footer = BigEndian(value + kFooterFieldAfterLength, 8);
    if (footer == 0)
        return std::nullopt;
    return static_cast<uint64_t>(at - begin) + footer;
}

bool HasFooterNamedByHeader(platform::File& file)
{
    const auto footer = FooterNamedByHeader(file);
    uint8_t key[16];
    return footer && file.ReadAt(key, sizeof key, *footer) == static_cast<int64_t>(sizeof key) &&
           std::memcmp(key, kPartitionPrefix, sizeof kPartitionPrefix) == 0 &&
           key[kKindByte] == kFooterPartition[kKindByte];
}

}  // namespace mxf
