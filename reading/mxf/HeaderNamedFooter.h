#pragma once

#include <cstdint>
#include <optional>

namespace platform
{
class File;
}

namespace mxf
{

// Where the file's header partition (after a run-in of up to 64 KB, as MXF allows) names its footer partition: the
// footer's offset in the file. None when the header names none, or no header partition begins the file. A header
// names its footer before the footer is written (a file copied or uploaded in pieces): where the end will be, not
// that it has come.
std::optional<uint64_t> FooterNamedByHeader(platform::File& file);

// Whether the footer partition the header names is there: the writer reached its end.
bool HasFooterNamedByHeader(platform::File& file);

}  // namespace mxf
