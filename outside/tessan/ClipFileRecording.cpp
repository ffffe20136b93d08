#include "outside/tessan/ClipFileRecording.h"

#include "platform/File.h"

namespace tessan
{

bool IsClipFileBeingRecorded(const std::string& path)
{
    return platform::File::IsOpenForWriting(path);
}

}  // namespace tessan
