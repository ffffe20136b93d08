#pragma once

// A program run as a person runs it, from a shell in a folder of its own: its exit code and what it printed.
#include <sys/types.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// The parent and state of a process from /proc/<pid>/stat, read after the name's last ')'; false when it is gone.
inline bool ProcessStat(const std::string& pid, pid_t* parent, char* state)
{
    const std::string stat = ReadText("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size())
        return false;
    *state = stat[close + 2];
    *parent = static_cast<pid_t>(std::stol(stat.substr(close + 4)));
    return true;
}

// The process runs (a zombie has ended).
inline bool ProcessRuns(pid_t pid)
{
    pid_t parent = 0;
    char state = 0;
    return ProcessStat(std::to_string(pid), &parent, &state) && state != 'Z';
}

// The running processes descending from root.
inline std::vector<pid_t> Descendants(pid_t root)
{
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        pid_t parent = 0;
        char state = 0;
        if (name.find_first_not_of("0123456789") == std::string::npos && ProcessStat(name, &parent, &state) &&
            state != 'Z')
            children.emplace(parent, static_cast<pid_t>(std::stol(name)));
    }
    std::vector<pid_t> found, parents = {root};
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
            found.push_back(it->second);
            parents.push_back(it->second);
        }
    }
    return found;
}

}  // namespace toolstest
