#pragma once

#include <string>

namespace tessan
{

// Whether a clip file is still being recorded: a writer holds it open. The one place the transfer service decides it
// for a file.
bool IsClipFileBeingRecorded(const std::string& path);

}  // namespace tessan
