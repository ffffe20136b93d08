#include "outside/tessan/ClipFileRecording.h"

#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "platform/File.h"
#include "reading/factory/FileTypeDetection.h"
#include "reading/parvex/CMXF_Parvex_FileReader.h"

namespace tessan
{

namespace
{

constexpr uint32_t kHeaderPieces = 2;  // 64 KB pieces of header before the footer and its index

// A clip file without its footer: one still recorded, or one cut short.
bool LacksItsFooter(const std::string& path)
{
    int32_t subCode = 0;
    if (GetFileTypeFromSource(path.c_str(), &subCode, "tessan") != KorvoIMX_File)
        return false;
    CMXF_Parvex_FileReader reader("tessan");
    if (reader.Open(path) != 0)
        return false;
    CMXF_Parvex_ClipInfo info;
    int footer = 0;
    const bool read = reader.GetHeaderData(&info, kHeaderPieces, &footer) == 0;
    reader.Close();
    return read && footer == 0;
}

}  // namespace

ClipFileLook LookAtClipFile(const std::string& path, const std::atomic<bool>* stop)
{
    if (platform::File::IsOpenForWriting(path, stop))
        return ClipFileLook::kWriterSeen;
    // Stopped: the answer is no longer wanted, and the footer's read would only hold its thread.
    if (stop && stop->load())
        return ClipFileLook::kWhole;
    return LacksItsFooter(path) ? ClipFileLook::kWithoutFooter : ClipFileLook::kWhole;
}

bool ClipFileGrows(const std::string& path, const std::atomic<bool>* stop)
{
    return platform::File::IsBeingWritten(path, kClipFileGrowthWatch, stop);
}

}  // namespace tessan
