#pragma once

// A program run as a person runs it, from a shell in a folder of its own: its exit code and what it printed.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace toolstest
{

struct ProgramResult {
    int code = -1;
    std::string output;  // standard output and error together
};

// Runs the command line through the shell in the folder, bounded to limitSeconds.
inline ProgramResult RunProgram(const std::string& command, const std::filesystem::path& folder, int limitSeconds = 120)
{
    ProgramResult result;
    const std::string line =
        "cd '" + folder.string() + "' && timeout " + std::to_string(limitSeconds) + " " + command + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace toolstest
