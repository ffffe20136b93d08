#include "outside/tessan/ClipFileRecording.h"

#include <algorithm>
#include <array>
#include <memory>

#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "platform/File.h"
#include "reading/factory/DataReaderFactory.h"
#include "reading/factory/FileTypeDetection.h"
#include "reading/framework/SourceReaderFactory.h"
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

// The big-endian number of bytes at data.
uint64_t BigEndian(const uint8_t* data, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = value << 8 | data[i];
    return value;
}

// An OP1a file whose header partition names its footer partition, and that partition's pack is there: the writer
// reached its end. A header names its footer before the footer is written (a file copied or uploaded in pieces).
bool HasItsOp1aFooter(const std::string& path)
{
    // A partition pack's key: 06 0e 2b 34 02 05 01 01 0d 01 02 01 01 kind status 00; the footer's kind is 04.
    constexpr std::array<uint8_t, 13> kPartitionKey = {0x06, 0x0e, 0x2b, 0x34, 0x02, 0x05, 0x01,
                                                       0x01, 0x0d, 0x01, 0x02, 0x01, 0x01};
    platform::File file;
    uint8_t header[64 * 1024];
    if (!file.Open(path, platform::File::Access::Read, platform::File::Disposition::OpenExisting))
        return false;
    const int64_t read = file.ReadAt(header, sizeof header, 0);
    // A run-in before the header partition is allowed; its key is found in the first 64 KB.
    for (int64_t at = 0; at + 80 <= read; ++at) {
        if (!std::equal(kPartitionKey.begin(), kPartitionKey.end(), header + at) || header[at + 13] != 0x02)
            continue;
        // The pack's BER length, then major, minor, KAG, this, previous, footer partition (8 bytes each).
        size_t value = static_cast<size_t>(at) + 16;
        value += header[value] & 0x80 ? 1 + (header[value] & 0x7f) : 1;
        if (value + 40 > static_cast<size_t>(read))
            return false;
        const uint64_t footer = BigEndian(header + value + 32, 8);
        uint8_t key[16];
        return footer > 0 &&
               file.ReadAt(key, sizeof key, static_cast<uint64_t>(at) + footer) == static_cast<int64_t>(sizeof key) &&
               std::equal(kPartitionKey.begin(), kPartitionKey.end(), key) && key[13] == 0x04;
    }
    return false;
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
    // Every picture its header declares in whole blocks: finished, only its footer missing.
    std::unique_ptr<CDataReader> video = CreateDataReader(path.c_str(), KorvoIMX_File, Video_Data, "tessan");
    const auto* parvex = dynamic_cast<const CParvexDataReader*>(video.get());
    int64_t storedIn = 0, storedOut = 0;
    if (!tail.unwritten && info._nOut > info._nIn && parvex && parvex->GetStoredInOut(&storedIn, &storedOut) == 0 &&
        storedOut - storedIn + tail.extraFields >= int64_t{info._nOut} - info._nIn) {
        *tells = true;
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

ClipFileState LookAtClipFile(const std::string& path, const std::atomic<bool>* stop, std::atomic<bool>* procOnly)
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
    if (platform::File::IsOpenForWriting(path, stop, procOnly))
        state.look = ClipFileLook::kWriterSeen;
    return state;
}

bool ClipFileGrows(const std::string& path, const std::atomic<bool>* stop)
{
    return platform::File::ChangesWithin(path, kClipFileGrowthWatch, stop);
}

}  // namespace tessan
