#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport
{

// What this process holds now, as the kernel counts it: threads, open descriptors and resident memory.
inline size_t CountEntries(const char* folder)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

inline size_t ThreadCount()
{
    return CountEntries("/proc/self/task");
}

inline size_t DescriptorCount()
{
    return CountEntries("/proc/self/fd");
}

inline uint64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            uint64_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
    return 0;
}

}  // namespace testsupport
