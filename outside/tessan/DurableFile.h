#pragma once

#include <string>

namespace tessan
{

// Writes the bytes to the path through a temporary name of the writer's own in the same folder (the path, the
// process and the call, then ".part"), synced and then renamed into place, so that the path never names a partial
// file; false with the cause in error (no file is left). Without sync
// the file and the folder are not flushed: a file that may be lost in a crash, as one that claims nothing.
bool WriteFileDurably(const std::string& path, const std::string& bytes, std::string& error, bool sync = true);

}  // namespace tessan
