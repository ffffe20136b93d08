#include "outside/tessan/ClipFileRecording.h"

#include <memory>

#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "platform/File.h"
#include "reading/factory/DataReaderFactory.h"
#include "reading/factory/FileTypeDetection.h"
#include "reading/framework/SourceReaderFactory.h"
#include "reading/mxf/HeaderNamedFooter.h"
#include "reading/parvex/CMXF_Parvex_FileReader.h"
#include "reading/parvex/CParvexDataReader.h"
#include "reading/parvex/ParvexClipTail.h"

namespace tessan
{

namespace
{

constexpr uint32_t kHeaderPieces = 2;  // 64 KB pieces of header before the footer and its index

bool Stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load();
}

// An OP1a file whose footer partition, named by its header, is there: the writer reached its end.
bool HasItsOp1aFooter(const std::string& path)
{
    platform::File file;
    return file.Open(path, platform::File::Access::Read, platform::File::Disposition::OpenExisting) &&
           mxf::HasFooterNamedByHeader(file);
}

// A clip file of ours: whole by its own bytes, or without its footer and short of what its header declares.
ClipFileState LookAtParvexBytes(const std::string& path, bool* tells)
{
    ClipFileState state;
    *tells = false;
    // A finished clip is told by the index its footer holds, read once with the header by the reader that counts it.
    if ((state.indexed = OpenIndexedClipFile(path))) {
        *tells = true;
        return state;
    }
    CMXF_Parvex_FileReader reader("tessan");
    if (reader.Open(path) != 0)
        return state;
    CMXF_Parvex_ClipInfo info;
    int footer = 0;
    const bool read = reader.GetHeaderData(&info, kHeaderPieces, &footer) == 0;
    reader.Close();
    if (!read)
        return state;
    if (footer != 0) {
        *tells = true;
        return state;
    }
    const ParvexClipTail tail = LookAtParvexClipTail(path, info);
    state.unwrittenTail = tail.unwritten;
    state.extraFields = tail.extraFields;
    // Every picture its header declares in whole blocks: finished, only its footer missing. Its count is taken from
    // the same reader: opening another would read its last block and its first again.
    std::shared_ptr<CDataReader> video = CreateDataReader(path.c_str(), KorvoIMX_File, Video_Data, "tessan");
    const auto* parvex = dynamic_cast<const CParvexDataReader*>(video.get());
    int64_t storedIn = 0, storedOut = 0;
    if (!tail.unwritten && info._nOut > info._nIn && parvex && parvex->GetStoredInOut(&storedIn, &storedOut) == 0 &&
        storedOut - storedIn + tail.extraFields >= int64_t{info._nOut} - info._nIn) {
        *tells = true;
        state.indexed = std::move(video);
        return state;
    }
    state.look = ClipFileLook::kWithoutFooter;
    return state;
}

}  // namespace

std::shared_ptr<CDataReader> OpenIndexedClipFile(const std::string& path)
{
    auto clip = std::make_shared<CParvexDataReader>("tessan");
    if (clip->AttachSourceReader(CreateSourceReader(path.c_str(), 0, 0, "tessan"), 1) == 0 && clip->IsIndexed())
        return clip;
    return nullptr;
}

ClipFileState LookAtClipFile(const std::string& path, const std::atomic<bool>* stop)
{
    ClipFileState state;
    // A writer of ours locks the file while it records: its bytes may show a footer and index it rewrites as the
    // recording goes on, so the lock, which costs one call, comes before them.
    if (platform::File::IsLockedForWriting(path)) {
        state.look = ClipFileLook::kWriterSeen;
        return state;
    }
    int32_t subCode = 0;
    const FileType type = GetFileTypeFromSource(path.c_str(), &subCode, "tessan");
    bool tells = false;
    if (type == KorvoIMX_File)
        state = LookAtParvexBytes(path, &tells);
    else if (type == IMX_File)
        tells = HasItsOp1aFooter(path);
    state.type = type;
    if (tells || Stopped(stop))
        return state;
    state.onShare = !platform::File::IsLocalDisk(path);
    switch (platform::File::IsOpenForWriting(path)) {
        case platform::File::Writing::kWritten:
            state.look = ClipFileLook::kWriterSeen;
            break;
        case platform::File::Writing::kCannotTell:
            // Never taken as finished: its changes decide.
            state.look = ClipFileLook::kWithoutFooter;
            break;
        case platform::File::Writing::kNotWritten:
            state.noWriter = true;
            break;
    }
    return state;
}

bool ClipFileGrows(const std::string& path, const std::atomic<bool>* stop)
{
    return platform::File::ChangesWithin(path, kClipFileGrowthWatch, stop);
}

}  // namespace tessan
