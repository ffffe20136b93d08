#include "platform/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace platform
{

std::string ErrorText(int err)
{
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

File::~File()
{
    Close();
}

File::File(File&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _unbuffered(other._unbuffered), _lastError(other._lastError)
{
}

File& File::operator=(File&& other) noexcept
{
    if (this != &other) {
        Close();
        _fd = std::exchange(other._fd, -1);
        _unbuffered = other._unbuffered;
        _lastError = other._lastError;
    }
    return *this;
}

bool File::Fail()
{
    _lastError = errno;
    return false;
}

bool File::Open(const std::string& path, Access access, Disposition disposition, bool unbuffered)
{
    Close();
    int flags = O_CLOEXEC;
    flags |= access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
    switch (disposition) {
        case Disposition::OpenExisting:
            break;
        case Disposition::OpenAlways:
            flags |= O_CREAT;
            break;
        case Disposition::CreateAlways:
            flags |= O_CREAT | O_TRUNC;
            break;
        case Disposition::CreateNew:
            flags |= O_CREAT | O_EXCL;
            break;
        case Disposition::TruncateExisting:
            flags |= O_TRUNC;
            break;
    }
    if (unbuffered)
        flags |= O_DIRECT;
    do {
        _fd = open(path.c_str(), flags, 0644);
    } while (_fd < 0 && errno == EINTR);
    if (_fd < 0)
        return Fail();
    struct stat st {
    };
    if (fstat(_fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        Close();
        errno = EISDIR;
        return Fail();
    }
    _unbuffered = unbuffered;
    return true;
}

void File::Close()
{
    if (_fd >= 0)
        close(_fd);
    _fd = -1;
}

int64_t File::ReadAt(void* data, size_t size, uint64_t offset)
{
    return ReadAtSplit(data, size, nullptr, 0, offset);
}

int64_t File::ReadAtShared(void* data, size_t size, uint64_t offset, int* error) const
{
    return ReadInto(data, size, nullptr, 0, offset, error);
}

int64_t File::ReadAtSplit(void* first, size_t firstSize, void* second, size_t secondSize, uint64_t offset)
{
    int error = 0;
    const int64_t n = ReadInto(first, firstSize, second, secondSize, offset, &error);
    if (n < 0)
        _lastError = error;
    return n;
}

int64_t File::ReadInto(void* first, size_t firstSize, void* second, size_t secondSize, uint64_t offset,
                       int* error) const
{
    *error = 0;
    const size_t size = firstSize + secondSize;
    size_t done = 0;
    while (done < size) {
        iovec parts[2];
        int count = 0;
        if (done < firstSize)
            parts[count++] = {static_cast<char*>(first) + done, firstSize - done};
        const size_t intoSecond = done > firstSize ? done - firstSize : 0;
        if (secondSize > intoSecond)
            parts[count++] = {static_cast<char*>(second) + intoSecond, secondSize - intoSecond};
        const auto at = static_cast<off_t>(offset + done);
        ssize_t n = count == 1 ? pread(_fd, parts[0].iov_base, parts[0].iov_len, at) : preadv(_fd, parts, count, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
        if (_unbuffered)  // a direct read comes back short only at the end of the file
            break;
    }
    return static_cast<int64_t>(done);
}

int64_t File::WriteAt(const void* data, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(_fd, static_cast<const char*>(data) + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return done > 0 ? static_cast<int64_t>(done) : (Fail(), -1);
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

int64_t File::Read(void* data, size_t size)
{
    auto pos = Tell();
    if (!pos)
        return -1;
    int64_t n = ReadAt(data, size, *pos);
    if (n > 0)
        Seek(*pos + static_cast<uint64_t>(n));
    return n;
}

int64_t File::Write(const void* data, size_t size)
{
    auto pos = Tell();
    if (!pos)
        return -1;
    int64_t n = WriteAt(data, size, *pos);
    if (n > 0)
        Seek(*pos + static_cast<uint64_t>(n));
    return n;
}

bool File::Seek(uint64_t position)
{
    if (position > static_cast<uint64_t>(INT64_MAX)) {
        _lastError = EINVAL;
        return false;
    }
    return lseek(_fd, static_cast<off_t>(position), SEEK_SET) >= 0 || Fail();
}

std::optional<uint64_t> File::Tell()
{
    off_t pos = lseek(_fd, 0, SEEK_CUR);
    if (pos < 0)
        return Fail(), std::nullopt;
    return static_cast<uint64_t>(pos);
}

std::optional<uint64_t> File::Size()
{
    struct stat st {
    };
    if (fstat(_fd, &st) != 0)
        return Fail(), std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool File::IsSameFileAs(const std::string& path)
{
    struct stat mine {
    };
    struct stat named {
    };
    if (fstat(_fd, &mine) != 0 || stat(path.c_str(), &named) != 0)
        return Fail();
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

bool File::Truncate(uint64_t size)
{
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        _lastError = EINVAL;
        return false;
    }
    return ftruncate(_fd, static_cast<off_t>(size)) == 0 || Fail();
}

File::Allocation File::Allocate(uint64_t offset, uint64_t length)
{
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) {
        _lastError = EINVAL;
        return Allocation::Failed;
    }
    // fallocate itself, not posix_fallocate: the library's fallback for file systems without it writes single
    // bytes, which an unbuffered file refuses.
    int rc;
    do {
        rc = fallocate(_fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return Allocation::Done;
    _lastError = errno;
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == ENODEV || errno == ESPIPE ? Allocation::Unsupported
                                                                                        : Allocation::Failed;
}

bool File::SyncFolder(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

bool File::Sync()
{
    return fdatasync(_fd) == 0 || Fail();
}

void File::StartWriteBack(uint64_t offset, uint64_t length)
{
    // Only a hint: a failure here shows again at the sync.
    if (_fd >= 0)
        sync_file_range(_fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool File::LockForWriting()
{
    // Devices (/dev/null, /dev/full) are shared by every process: only regular files are locked.
    struct stat st {
    };
    if (fstat(_fd, &st) == 0 && !S_ISREG(st.st_mode))
        return true;
    struct flock fl {
    };
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(_fd, F_OFD_SETLK, &fl) == 0 || Fail();
}

bool File::IsLockedForWriting(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock fl {
    };
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
    close(fd);
    return locked;
}

namespace
{
// What /proc tells of one descriptor ("flags:\t0100002", "mnt_id:\t24", "ino:\t3"), read without touching the file
// it names: a file on a share that stopped answering cannot hold the look.
struct DescriptorInfo {
    unsigned long flags = 0;
    long mountId = -1;
    unsigned long long inode = 0;
    bool inodeKnown = false;
};

DescriptorInfo ReadDescriptorInfo(int fdinfoDir, const char* name)
{
    DescriptorInfo info;
    const int fd = openat(fdinfoDir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return info;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return info;
    text[n] = '\0';
    for (const char* line = text; *line;) {
        if (std::strncmp(line, "flags:", 6) == 0)
            info.flags = std::strtoul(line + 6, nullptr, 8);
        else if (std::strncmp(line, "mnt_id:", 7) == 0)
            info.mountId = std::strtol(line + 7, nullptr, 10);
        else if (std::strncmp(line, "ino:", 4) == 0) {
            info.inode = std::strtoull(line + 4, nullptr, 10);
            info.inodeKnown = true;
        }
        const char* next = std::strchr(line, '\n');
        if (!next)
            break;
        line = next + 1;
    }
    return info;
}

// The mounts of this process's view whose device is dev, by their ids (mountinfo's first field, its third
// "major:minor"): the same file seen through a bind mount has another mount id and the same device.
std::vector<long> MountsOfDevice(dev_t dev)
{
    std::vector<long> ids;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        long id = -1;
        long parent = -1;
        unsigned devMajor = 0;
        unsigned devMinor = 0;
        if (std::sscanf(line.c_str(), "%ld %ld %u:%u", &id, &parent, &devMajor, &devMinor) == 4 &&
            makedev(devMajor, devMinor) == dev)
            ids.push_back(id);
    }
    return ids;
}

// A caller that no longer waits for the answer sets its stop.
bool Stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load();
}

// Whether one process holds a descriptor opened for writing on the file. A descriptor's link in /proc carries its
// access in its mode and names what it is open on: only a file's opened for writing has its info read, so a busy
// machine's sockets, pipes and files open for reading cost one stat each.
bool ProcessWrites(int procDir, const char* pid, const struct stat& target, const std::vector<long>& mounts,
                   const std::atomic<bool>* stop)
{
    const std::string fdFolder = std::string(pid) + "/fd";
    const int fdDir = openat(procDir, fdFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDir < 0)
        return false;  // gone, or another account's
    const std::string infoFolder = fdFolder + "info";
    int infoDir = -1;
    DIR* fds = fdopendir(fdDir);
    if (!fds) {
        close(fdDir);
        return false;
    }
    bool writes = false;
    while (const dirent* entry = Stopped(stop) ? nullptr : readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat link {
        };
        if (fstatat(dirfd(fds), entry->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !(link.st_mode & S_IWUSR))
            continue;
        char named[2];
        const ssize_t length = readlinkat(dirfd(fds), entry->d_name, named, sizeof named);
        if (length <= 0 || named[0] != '/')
            continue;  // a socket, a pipe, an anonymous inode
        if (infoDir < 0 && (infoDir = openat(procDir, infoFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0)
            break;
        const DescriptorInfo info = ReadDescriptorInfo(infoDir, entry->d_name);
        if (info.inodeKnown && info.inode == target.st_ino && (info.flags & O_ACCMODE) != O_RDONLY &&
            std::find(mounts.begin(), mounts.end(), info.mountId) != mounts.end()) {
            writes = true;
            break;
        }
    }
    if (infoDir >= 0)
        close(infoDir);
    closedir(fds);
    return writes;
}

std::function<void()> g_writerLookHook;
}  // namespace

void File::SetWriterLookHook(std::function<void()> hook)
{
    g_writerLookHook = std::move(hook);
}

bool File::IsOpenForWriting(const std::string& path, const std::atomic<bool>* stop, std::atomic<bool>* procOnly)
{
    return IsLockedForWriting(path) || IsHeldForWritingHere(path, stop, procOnly);
}

bool File::IsBeingWritten(const std::string& path, std::chrono::milliseconds watch, const std::atomic<bool>* stop)
{
    return IsOpenForWriting(path, stop) || ChangesWithin(path, watch, stop);
}

bool File::ChangesWithin(const std::string& path, std::chrono::milliseconds watch, const std::atomic<bool>* stop)
{
    // Its size, or for a file written in place (room taken beforehand) the time of its last write.
    const auto look = [&path]() -> std::optional<std::pair<uint64_t, timespec>> {
        struct stat st {
        };
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        return std::pair{static_cast<uint64_t>(st.st_size), st.st_mtim};
    };
    const auto first = look();
    if (!first)
        return false;
    const auto until = std::chrono::steady_clock::now() + watch;
    constexpr std::chrono::milliseconds kStep{50};
    while (std::chrono::steady_clock::now() < until && !Stopped(stop)) {
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kStep, until - std::chrono::steady_clock::now()));
        const auto now = look();
        if (!now || now->first != first->first || now->second.tv_sec != first->second.tv_sec ||
            now->second.tv_nsec != first->second.tv_nsec)
            return true;
    }
    return false;
}

bool File::IsHeldForWritingHere(const std::string& path, const std::atomic<bool>* stop, std::atomic<bool>* procOnly)
{
    struct stat target {
    };
    if (stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode))
        return false;
    // From here on only /proc is read.
    struct ProcOnly {
        std::atomic<bool>* flag;
        explicit ProcOnly(std::atomic<bool>* f) : flag(f)
        {
            if (flag)
                *flag = true;
        }
        ~ProcOnly()
        {
            if (flag)
                *flag = false;
        }
    } marked(procOnly);
    if (g_writerLookHook)
        g_writerLookHook();
    const std::vector<long> mounts = MountsOfDevice(target.st_dev);
    if (mounts.empty())
        return false;
    // Every process this user may look at, by what /proc says of its descriptors, never by the files they name: a
    // process that ends or closes meanwhile is passed. The first writer found ends the look; a stop ends it between
    // two descriptors.
    DIR* proc = opendir("/proc");
    if (!proc)
        return false;
    bool held = false;
    while (const dirent* entry = held || Stopped(stop) ? nullptr : readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        held = ProcessWrites(dirfd(proc), entry->d_name, target, mounts, stop);
    }
    closedir(proc);
    return held;
}

namespace
{

// The nearest existing path at or above the given one.
std::optional<std::filesystem::path> Existing(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path.empty() ? "." : path, ec);
    if (ec)
        return std::nullopt;
    while (!std::filesystem::exists(p, ec)) {
        if (!p.has_parent_path() || p.parent_path() == p)
            return std::nullopt;
        p = p.parent_path();
    }
    return p;
}

std::optional<uint32_t> ReadNumber(const std::filesystem::path& file)
{
    std::ifstream in(file);
    uint32_t v = 0;
    if (in >> v && v > 0)
        return v;
    return std::nullopt;
}

std::atomic<uint32_t> g_forcedSectorSize{0};

}  // namespace

void File::ForceSectorSize(uint32_t bytes)
{
    g_forcedSectorSize = bytes;
}

std::optional<uint32_t> File::SectorSize(const std::string& path)
{
    if (uint32_t forced = g_forcedSectorSize)
        return forced;
    auto p = Existing(path);
    struct stat st {
    };
    if (!p || stat(p->c_str(), &st) != 0)
        return std::nullopt;
    std::filesystem::path dev =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // A partition has no queue of its own; its disk's queue is one folder up.
    for (const char* queue : {"queue/logical_block_size", "../queue/logical_block_size"})
        if (auto v = ReadNumber(dev / queue))
            return v;
    return 512;
}

bool File::IsLocalDisk(const std::string& path)
{
    auto p = Existing(path);
    struct statfs fs {
    };
    if (!p || statfs(p->c_str(), &fs) != 0)
        return false;
    switch (static_cast<uint64_t>(fs.f_type)) {
        case 0xEF53:      // ext2/3/4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0x4D44:      // vfat
        case 0x5346544E:  // ntfs
        case 0x7366746E:  // ntfs3
        case 0x2011BAB0:  // exfat
            return true;
        default:
            return false;
    }
}

std::optional<uint64_t> File::SizeOf(const std::string& path)
{
    struct stat st {
    };
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace platform
