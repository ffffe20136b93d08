/*
 * Resolves the folders the platform layer keeps state in, each from an environment variable or
 * else a fallback under the user's state or runtime folder, and creates the registry, drive and
 * runtime folders when they are asked for. Maps Windows drive and UNC paths onto folders under
 * DriveRoot. Reports why a folder cannot hold files by writing and removing a probe file. Also
 * reads the process id and the program's name from the running process.
 */
#include "platform/Paths.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace platform
{

namespace
{

// Uses XDG_STATE_HOME when it is set and non-empty, then $HOME/.local/state, then /var/tmp.
// Nothing is created here; FromEnv creates the final folder.
std::filesystem::path StateHome()
{
    if (const char* xdg = getenv("XDG_STATE_HOME"); xdg && *xdg)
        return xdg;
    if (const char* home = getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local/state";
    return "/var/tmp";
}

// The variable replaces the fallback only when it is non-empty. A failure to create the folder is
// swallowed into ec, so the path comes back even when it could not be made; FolderUnwritableReason
// can say why.
std::filesystem::path FromEnv(const char* name, const std::filesystem::path& fallback)
{
    std::filesystem::path p = fallback;
    if (const char* v = getenv(name); v && *v)
        p = v;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return p;
}

}  // namespace

std::filesystem::path RegistryRoot()
{
    return FromEnv("KORVO_REGISTRY_ROOT", StateHome() / "korvo/registry");
}

std::filesystem::path DriveRoot()
{
    return FromEnv("KORVO_DRIVE_ROOT", StateHome() / "korvo/drives");
}

std::string FolderUnwritableReason(const std::filesystem::path& folder)
{
    std::error_code made;
    // This error is kept apart from ec so that, when the folder is still missing afterwards, its
    // message can explain the failure.
    std::filesystem::create_directories(folder, made);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return std::filesystem::exists(folder, ec) ? "not a folder" : "cannot make the folder: " + made.message();
    // The probe name carries the pid, so two processes checking the same folder at once do not
    // remove each other's probe.
    const std::filesystem::path probe = folder / (".write-probe-" + std::to_string(getpid()));
    bool written = static_cast<bool>(std::ofstream(probe) << "probe");
    // Removal runs even when the write failed, and a probe that cannot be removed also counts as a
    // failure.
    written = std::filesystem::remove(probe, ec) && written;
    return written ? std::string() : "cannot write in the folder";
}

std::filesystem::path RuntimeDir()
{
    std::filesystem::path fallback;
    if (const char* xdg = getenv("XDG_RUNTIME_DIR"); xdg && *xdg)
        fallback = std::filesystem::path(xdg) / "korvo";
    else
        fallback = "/tmp/korvo-" + std::to_string(getuid());
    return FromEnv("KORVO_RUNTIME_DIR", fallback);
}

std::filesystem::path LibraryDir()
{
    if (const char* v = getenv("KORVO_LIBRARY_DIR"); v && *v)
        return v;
    std::error_code ec;
    // /proc/self/exe links to the running binary. When it cannot be read, "." is used.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path(".") : self.parent_path();
}

std::string ToLocalPath(const std::string& windowsPath)
{
    std::string p = windowsPath;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    // For example, "c:\dir\a.log" first becomes "c:/dir/a.log". Leading slashes are then cut from
    // "/dir/a.log", which gives DriveRoot/C/dir/a.log. "C:" alone gives DriveRoot/C.
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        std::string rest = p.substr(2);
        while (!rest.empty() && rest.front() == '/')
            rest.erase(rest.begin());
        std::string drive(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
        return rest.empty() ? (DriveRoot() / drive).string() : (DriveRoot() / drive / rest).string();
    }
    // The original string is checked for a backslash so that a local path beginning with "//" is
    // not taken as UNC. "\\srv\share" becomes "//srv/share", which maps to
    // DriveRoot/UNC/srv/share.
    if (p.size() >= 2 && p[0] == '/' && p[1] == '/' && windowsPath[0] == '\\')
        return (DriveRoot() / "UNC" / p.substr(2)).string();
    return p;
}

uint32_t ProcessId()
{
    return static_cast<uint32_t>(getpid());
}

std::string ProgramName()
{
    // The kernel keeps a short name here on a single line. An unreadable file gives an empty
    // string.
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace platform
