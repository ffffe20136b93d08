/*
 * Wraps one POSIX descriptor for positioned reads and writes that retry on EINTR, and for
 * allocation, syncing and OFD write locks; static members probe paths without keeping anything
 * open. Each instance method that fails stores errno in _lastError through Fail, except
 * ReadAtShared, which hands the error back through a pointer so that concurrent readers change
 * nothing in the object. Read and Write ask Tell for the pointer, transfer at that offset, then
 * Seek past the bytes moved. Whether a file is being written is asked first of the kernel, through
 * a read lease and the OFD write lock, and then by polling its size and modification time.
 * SectorSize answers a size forced through a process-wide atomic before it reads the device's
 * sysfs entry.
 */
#include "platform/File.h"

#include <fcntl.h>
#include <signal.h>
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
#include <thread>
#include <utility>
#include <vector>

namespace platform
{

std::string ErrorText(int err)
{
    char buf[256];
    // This strerror_r returns a pointer to either buf or a static string, so its return value is
    // used, not buf, and it is copied into the string before buf ends.
    return strerror_r(err, buf, sizeof buf);
}

File::~File()
{
    Close();
}

// The moved-from object is left with -1, so its destructor closes nothing.
File::File(File&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _unbuffered(other._unbuffered), _lastError(other._lastError)
{
}

File& File::operator=(File&& other) noexcept
{
    // Without this check a self-move would close the descriptor it then tries to keep.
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
    // Returns false so that callers can write "ok || Fail()" or "Fail(), -1".
    _lastError = errno;
    return false;
}

bool File::Open(const std::string& path, Access access, Disposition disposition, bool unbuffered)
{
    // A reopen closes the old descriptor first, so a failed Open leaves the object closed.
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
        // Without O_CREAT, a missing file fails here with ENOENT.
        case Disposition::TruncateExisting:
            flags |= O_TRUNC;
            break;
    }
    if (unbuffered)
        flags |= O_DIRECT;
    do {
        // The mode only applies when O_CREAT makes the file, and the umask still narrows it.
        _fd = open(path.c_str(), flags, 0644);
    } while (_fd < 0 && errno == EINTR);
    if (_fd < 0)
        return Fail();
    struct stat st {
    };
    // A read-only open of a folder succeeds, so it is turned down here with EISDIR; when fstat
    // itself fails, the open stands.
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
    // _lastError changes only on failure, so a successful read keeps the error an earlier call
    // left.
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
        // Example: firstSize 4096 and secondSize 512. At done 1000 the first part is 3096 bytes at
        // first+1000 and the second is all 512 bytes; at done 4200, intoSecond is 104 and only 408
        // bytes at second+104 remain.
        const size_t intoSecond = done > firstSize ? done - firstSize : 0;
        if (secondSize > intoSecond)
            parts[count++] = {static_cast<char*>(second) + intoSecond, secondSize - intoSecond};
        const auto at = static_cast<off_t>(offset + done);
        // One part is read with pread; two are gathered by preadv in a single request.
        ssize_t n = count == 1 ? pread(_fd, parts[0].iov_base, parts[0].iov_len, at) : preadv(_fd, parts, count, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno;
            return -1;
        }
        // End of file: the bytes read so far come back as a short count. A size of 0 returns 0
        // without any call.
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
        // Once some bytes are written, the count is returned with no error recorded; -1 comes back
        // only when nothing was written.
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
    // The pointer moves only by the bytes actually read; on 0 or -1 it stays where it was.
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
    // Above INT64_MAX the position would turn negative as an off_t, so it is refused with EINVAL
    // before any system call.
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
    // stat follows symbolic links, so a link to this same file counts as the same; a path that no
    // longer exists gives false with ENOENT.
    if (fstat(_fd, &mine) != 0 || stat(path.c_str(), &named) != 0)
        return Fail();
    // Both are compared because inode numbers repeat across file systems.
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
    // The end must also fit an off_t: offset INT64_MAX-10 with length 20 is refused.
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - offset) {
        _lastError = EINVAL;
        return Allocation::Failed;
    }
    // fallocate itself, not posix_fallocate: the library's fallback for file systems without it writes single
    // bytes, which an unbuffered file refuses.
    int rc;
    do {
        // Mode 0 also grows the file's size when the range runs past its end.
        rc = fallocate(_fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return Allocation::Done;
    _lastError = errno;
    // Only these errors mean no reservation is kept here; others, such as ENOSPC or EFBIG, are
    // Failed.
    return errno == EOPNOTSUPP || errno == ENOSYS || errno == ENODEV || errno == ESPIPE ? Allocation::Unsupported
                                                                                        : Allocation::Failed;
}

bool File::SyncFolder(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    // errno is saved across close so that the caller sees fsync's error.
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

bool File::Sync()
{
    // fdatasync skips metadata not needed to read the data back, such as the modification time,
    // but not a changed size.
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
    // When fstat fails, the lock is still tried.
    if (fstat(_fd, &st) == 0 && !S_ISREG(st.st_mode))
        return true;
    // l_start and l_len left at zero cover the whole file, including anything past its current
    // end.
    struct flock fl {
    };
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // The lock belongs to this open file description and does not wait: one held elsewhere fails
    // at once with EAGAIN or EACCES.
    return fcntl(_fd, F_OFD_SETLK, &fl) == 0 || Fail();
}

bool File::IsLockedForWriting(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // F_OFD_GETLK needs l_pid to be zero, which the value-initialization gives.
    struct flock fl {
    };
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    // Only a write lock conflicts with a read lock, so l_type comes back as F_WRLCK exactly when
    // one is held; otherwise it is F_UNLCK.
    bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_WRLCK;
    close(fd);
    return locked;
}

namespace
{
// A caller that no longer waits for the answer sets its stop.
bool Stopped(const std::atomic<bool>* stop)
{
    // A null stop never stops.
    return stop && stop->load();
}

// Local disk file systems, by statfs's type.
bool IsLocalDiskType(uint64_t type)
{
    switch (type) {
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

// File systems whose every writer passes through this kernel (a local disk, memory): a lease granted on one of their
// files says no descriptor anywhere holds it for writing. On a share it says so only of this machine.
bool OnlyThisKernelWrites(int fd)
{
    constexpr uint64_t kTmpfs = 0x01021994;
    struct statfs fs {
    };
    // When fstatfs fails, the file counts as not covered, so the answer stays kCannotTell.
    return fstatfs(fd, &fs) == 0 &&
           (IsLocalDiskType(static_cast<uint64_t>(fs.f_type)) || static_cast<uint64_t>(fs.f_type) == kTmpfs);
}
}  // namespace

File::Writing File::IsOpenForWriting(const std::string& path)
{
    // O_NONBLOCK keeps this open from waiting on a lease held by someone else or on a FIFO's other
    // end.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Writing::kCannotTell;
    struct stat st {
    };
    Writing answer = Writing::kCannotTell;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A writer that opens the file while the lease stands waits until it is given back, at once; the lease's
        // break is told by a signal whose default is to be ignored, never by SIGIO, which would end the process.
        fcntl(fd, F_SETSIG, SIGURG);
        // A read lease is refused with EAGAIN while any descriptor holds the file open for
        // writing; other refusals, such as EACCES for a file owned by another account, leave
        // kCannotTell.
        if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
            fcntl(fd, F_SETLEASE, F_UNLCK);
            // A granted lease speaks for all writers only on local disks and tmpfs; elsewhere the
            // answer stays kCannotTell.
            if (OnlyThisKernelWrites(fd))
                answer = Writing::kNotWritten;
        } else if (errno == EAGAIN) {
            answer = Writing::kWritten;
        }
    }
    // The lock check below runs after kCannotTell and after kNotWritten alike, and a held lock
    // overrides either.
    close(fd);
    // A writer of this system also locks the file, which a share passes on to the other hosts.
    if (answer != Writing::kWritten && IsLockedForWriting(path))
        answer = Writing::kWritten;
    return answer;
}

bool File::IsBeingWritten(const std::string& path, std::chrono::milliseconds watch, const std::atomic<bool>* stop)
{
    // ChangesWithin runs only when the kernel has not already named a writer, so a known writer is
    // answered without waiting.
    return IsOpenForWriting(path) == Writing::kWritten || ChangesWithin(path, watch, stop);
}

bool File::ChangesWithin(const std::string& path, std::chrono::milliseconds watch, const std::atomic<bool>* stop)
{
    // Its size, or for a file written in place (room taken beforehand) the time of its last write.
    const auto look = [&path]() -> std::optional<std::pair<uint64_t, timespec>> {
        struct stat st {
        };
        // Missing files and anything that is not a regular file give no look.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::nullopt;
        return std::pair{static_cast<uint64_t>(st.st_size), st.st_mtim};
    };
    const auto first = look();
    // A file already missing at the start is not being written; one that disappears during the
    // watch counts as a change.
    if (!first)
        return false;
    const auto until = std::chrono::steady_clock::now() + watch;
    constexpr std::chrono::milliseconds kStep{50};
    while (std::chrono::steady_clock::now() < until && !Stopped(stop)) {
        // The min keeps the last sleep from passing the deadline: a watch of 120 ms sleeps 50, 50
        // and 20. The stop is seen at most one step late.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kStep, until - std::chrono::steady_clock::now()));
        const auto now = look();
        // Nanoseconds are compared too, so that two writes within the same second still count as a
        // change.
        if (!now || now->first != first->first || now->second.tv_sec != first->second.tv_sec ||
            now->second.tv_nsec != first->second.tv_nsec)
            return true;
    }
    return false;
}

namespace
{

// The nearest existing path at or above the given one.
std::optional<std::filesystem::path> Existing(const std::string& path)
{
    std::error_code ec;
    // An empty path stands for the current folder.
    std::filesystem::path p = std::filesystem::absolute(path.empty() ? "." : path, ec);
    if (ec)
        return std::nullopt;
    // Walks up until a path exists: with only /data present, /data/new/clip.mxf gives /data. The
    // root is its own parent, which ends the walk.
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
    // A zero or unreadable value gives nullopt, so the caller tries its next candidate.
    if (in >> v && v > 0)
        return v;
    return std::nullopt;
}

// Zero means no forced size.
std::atomic<uint32_t> g_forcedSectorSize{0};

}  // namespace

void File::ForceSectorSize(uint32_t bytes)
{
    g_forcedSectorSize = bytes;
}

std::optional<uint32_t> File::SectorSize(const std::string& path)
{
    // A forced size is returned without looking at the path at all.
    if (uint32_t forced = g_forcedSectorSize)
        return forced;
    auto p = Existing(path);
    struct stat st {
    };
    if (!p || stat(p->c_str(), &st) != 0)
        return std::nullopt;
    // Keyed by the major and minor numbers of the device holding the path: major 8 and minor 1
    // give /sys/dev/block/8:1.
    std::filesystem::path dev =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    // A partition has no queue of its own; its disk's queue is one folder up.
    for (const char* queue : {"queue/logical_block_size", "../queue/logical_block_size"})
        if (auto v = ReadNumber(dev / queue))
            return v;
    // Reached when neither queue file yields a size, as on a file system with no block device
    // behind it.
    return 512;
}

bool File::IsLocalDisk(const std::string& path)
{
    auto p = Existing(path);
    struct statfs fs {
    };
    if (!p || statfs(p->c_str(), &fs) != 0)
        return false;
    return IsLocalDiskType(static_cast<uint64_t>(fs.f_type));
}

std::optional<uint64_t> File::SizeOf(const std::string& path)
{
    struct stat st {
    };
    // stat follows links; folders, devices and missing paths give nullopt.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace platform
