#include "outside/tessan/ClipFileRecording.h"

#include "platform/File.h"
#include "reading/parvex/CMXF_Parvex_FileReader.h"

namespace tessan
{

bool IsClipFileBeingRecorded(const std::string& path)
{
    if (platform::File::IsOpenForWriting(path))
        return true;
    // Not ours, or no header to read: nothing tells of a recording.
    CMXF_Parvex_FileReader reader("tessan");
    if (reader.Open(path) != 0)
        return false;
    uint64_t essence = 0, footer = 0;
    const uint32_t info = reader.GetFileInfo(&essence, &footer);
    reader.Close();
    // A finished file names its essence in the header or has its footer.
    return info == 0 && essence == 0 && footer == 0;
}

}  // namespace tessan
