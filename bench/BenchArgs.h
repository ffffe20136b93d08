#pragma once
// What the benchmarks share in reading their command line and in keeping their files.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "platform/StopSignal.h"

namespace bench
{

// A whole decimal number from lowest to highest; false for anything else, so that a mistyped argument never runs a
// benchmark of another size.
inline bool ReadCount(const char* text, uint64_t lowest, uint64_t highest, uint64_t* pValue)
{
    uint64_t value = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (value > (highest - static_cast<uint64_t>(*p - '0')) / 10)
            return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (p == text || *p != '\0' || value < lowest)
        return false;
    *pValue = value;
    return true;
}

// The command line of a benchmark taking at most maxArgs arguments: --help prints the usage and ends with 0 before
// any work; an option, or one argument too many, is named and ends with 2.
inline void ReadOptions(int argc, char** argv, int maxArgs, const char* usage)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(usage, stdout);
            std::exit(0);
        }
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-' || i > maxArgs) {
            std::fprintf(stderr, "%s: %s %s\n%s", argv[0],
                         argv[i][0] == '-' ? "unknown option" : "one argument too many:", argv[i], usage);
            std::exit(2);
        }
}

// The count argument at index, or fallback when it is not given; a bad one is named and ends with 2.
inline uint64_t CountArgument(int argc, char** argv, int index, uint64_t lowest, uint64_t highest, uint64_t fallback,
                              const char* what, const char* usage)
{
    uint64_t value = fallback;
    if (argc > index && !ReadCount(argv[index], lowest, highest, &value)) {
        std::fprintf(stderr, "%s: %s %s: not a whole number from %llu to %llu\n%s", argv[0], what, argv[index],
                     static_cast<unsigned long long>(lowest), static_cast<unsigned long long>(highest), usage);
        std::exit(2);
    }
    return value;
}

// The folder argument, always the first: every benchmark takes [folder] [size in MiB] [its own count], in that
// order, so that one command line reads the same for all of them.
inline std::filesystem::path FolderArgument(int argc, char** argv, const std::filesystem::path& fallback)
{
    return argc > 1 ? std::filesystem::path(argv[1]) : fallback;
}

// A folder of the benchmark's own inside a folder that must exist (a benchmark makes no folder it is given),
// removed with everything in it when the benchmark ends, or is stopped by SIGINT or SIGTERM: then the processes
// it started (an FTP server, a tool) are stopped first.
class ScratchFolder
{
public:
    // Ends the benchmark with 2 and the reason when the folder cannot be made.
    ScratchFolder(const char* program, const std::filesystem::path& parent, const std::string& prefix)
    {
        std::error_code ec;
        const std::filesystem::path path = parent / (prefix + "-" + std::to_string(::getpid()));
        if (!std::filesystem::is_directory(parent, ec)) {
            std::fprintf(stderr, "%s: no folder %s (give one that exists)\n", program, parent.c_str());
            std::exit(2);
        }
        if (!std::filesystem::create_directory(path, ec)) {
            std::fprintf(stderr, "%s: cannot make %s: %s\n", program, path.c_str(),
                         ec ? ec.message().c_str() : "it exists");
            std::exit(2);
        }
        _path = path;
        _stop = std::make_unique<platform::StopSignal>([path](int signal) {
            std::fprintf(stderr, "\nstopped by %s: removing %s\n", platform::StopSignal::Name(signal), path.c_str());
            // The benchmark's own threads may still be making files there: the folder is moved aside at once, so
            // that they make no more under its name, and removed from there once its processes are stopped.
            std::error_code moved;
            const std::filesystem::path aside = path.string() + ".stopped";
            std::filesystem::rename(path, aside, moved);
            platform::StopChildProcesses(3000);
            std::error_code ignored;
            std::filesystem::remove_all(moved ? path : aside, ignored);
        });
    }
    ~ScratchFolder()
    {
        _stop.reset();
        std::error_code ignored;
        if (!_path.empty())
            std::filesystem::remove_all(_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& Path() const { return _path; }

private:
    std::filesystem::path _path;
    std::unique_ptr<platform::StopSignal> _stop;
};

}  // namespace bench
