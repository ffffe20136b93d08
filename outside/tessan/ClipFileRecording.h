#pragma once

#include <string>

namespace tessan
{

// Whether a clip file is still being recorded: a writer holds it open, or it is a clip file of ours whose footer is
// not written yet (a recorder writes the footer last). The one place the transfer service decides it for a file.
bool IsClipFileBeingRecorded(const std::string& path);

}  // namespace tessan
