#pragma once

// A program run as a person runs it, from a shell in a folder of its own: its exit code and what it printed.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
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

// The file's text; what could be read of it when a read fails (a /proc file of a process that just ended).
inline std::string ReadText(const std::filesystem::path& path)
{
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            text.append(buffer, n);
        std::fclose(file);
    }
    return text;
}

}  // namespace toolstest
