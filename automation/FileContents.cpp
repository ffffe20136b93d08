/*
 * Reads a whole file into memory and fills a caller's buffer with the local host name.
 * ReadFileContents wraps ReadWholeFile in a status code, and OpenSized measures the file before
 * ReadWholeFile reads it in fixed pieces. The host name comes from the TCP/IP service's registry
 * value, or from the platform when that value is empty or absent.
 */
#include "automation/FileContents.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/Paths.h"
#include "platform/Registry.h"
#include "platform/Socket.h"

namespace MirelQla
{

namespace
{
// Each fread asks for at most 256 KiB, so a 600 KiB file takes three reads: 256, 256 and 88 KiB.
constexpr size_t kPiece = 0x40000;
const char kTcpipKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens the file and gives its size; the size must fit a request's 32-bit size field.
FilePtr OpenSized(const std::string& fileName, size_t& size)
{
    FilePtr file(std::fopen(platform::ToLocalPath(fileName).c_str(), "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0)
        return nullptr;
    long end = std::ftell(file.get());
    // ftell answers -1 on failure, and a size above INT32_MAX is refused. The seek back to the
    // start lets the reads begin at the first byte.
    if (end < 0 || end > std::numeric_limits<int32_t>::max() || std::fseek(file.get(), 0, SEEK_SET) != 0)
        return nullptr;
    size = static_cast<size_t>(end);
    return file;
}
}  // namespace

StatusCode ReadFileContents(const std::string& fileName, std::vector<char>& contents)
{
    if (fileName.empty())
        return kQlaErrorUninitializedParameter;
    // Only an empty name reports an uninitialized parameter; a failure to open, measure, allocate
    // or read all report file not found.
    return ReadWholeFile(fileName, contents) ? kSuccess : kQlaErrorFileNotFound;
}

bool ReadWholeFile(const std::string& fileName, std::vector<char>& contents)
{
    size_t size = 0;
    FilePtr file = OpenSized(fileName, size);
    if (!file)
        return false;
    try {
        contents.assign(size, 0);
    } catch (...) {
        return false;
    }
    for (size_t done = 0; done < size;) {
        size_t piece = std::min(kPiece, size - done);
        if (std::fread(contents.data() + done, 1, piece, file.get()) != piece) {
            // A short read empties contents, so a caller never keeps part of a file as if it were
            // all of it.
            contents.clear();
            return false;
        }
        done += piece;
    }
    return true;
}

StatusCode GetLocalHostName(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return kQlaErrorUninitializedParameter;
    std::memset(buffer, 0, static_cast<size_t>(size));
    std::string name =
        platform::Registry::GetString(platform::RegHive::LocalMachine, kTcpipKey, "Hostname").value_or("");
    if (name.empty())
        name = platform::HostName();
    // A name longer than size - 1 characters is cut and still ends in a terminator, and the call
    // still succeeds.
    std::snprintf(buffer, static_cast<size_t>(size), "%s", name.c_str());
    return kSuccess;
}

}  // namespace MirelQla
