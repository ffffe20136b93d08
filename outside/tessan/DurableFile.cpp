#include "outside/tessan/DurableFile.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/File.h"
#include "platform/Paths.h"

namespace tessan
{

bool WriteFileDurably(const std::string& path, const std::string& bytes, std::string& error, bool sync)
{
    // A name of the writer's own (process and call): another writer of the same path, in this process or
    // another, never writes into this one's temporary file or renames it away.
    static std::atomic<uint64_t> calls{0};
    const std::string temporary =
        path + "." + std::to_string(platform::ProcessId()) + "-" + std::to_string(++calls) + ".part";
    bool ok = false;
    {
        platform::File file;
        ok = file.Open(temporary, platform::File::Access::Write, platform::File::Disposition::CreateNew) &&
             file.Write(bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size()) && (!sync || file.Sync());
        // A short write sets no error: the disk is full.
        if (!ok)
            error = "cannot write " + path + ": " + platform::ErrorText(file.LastError() ? file.LastError() : ENOSPC);
    }
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(temporary, path, ec);
        if (ec)
            error = "cannot write " + path + ": " + ec.message();
        ok = !ec;
    }
    if (!ok) {
        std::filesystem::remove(temporary, ec);
        return false;
    }
    if (!sync)
        return true;
    // The rename itself lasts only once the folder is synced.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    if (!platform::File::SyncFolder(folder.empty() ? "." : folder)) {
        error = "cannot sync the folder of " + path + ": " + platform::ErrorText(errno);
        return false;
    }
    return true;
}

}  // namespace tessan
