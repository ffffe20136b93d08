#include "platform/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/Paths.h"

namespace platform
{
namespace
{
// The bytes of the object that its locks cover (a lock may lie past the end of the object).
constexpr off_t kInUseByte = 0;  // shared by every opener while open
constexpr off_t kGateByte = 1;   // exclusive, for the moments of an Open or a Close
constexpr int kOpenAttempts = 100;

// FNV-1a of the runtime folder: a short, stable scope for names.
uint32_t ScopeHash()
{
    uint32_t h = 2166136261u;
    for (unsigned char c : RuntimeDir().string()) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// An open-file-description lock on one byte: it belongs to this handle alone (not to the process, as a classic
// record lock would), and the kernel drops it when the handle's process dies.
bool LockByte(int fd, off_t byte, short type, bool wait)
{
    struct flock fl {
    };
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    int rc;
    do
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}
}  // namespace

SharedMemory::~SharedMemory()
{
    Close();
}

std::string SharedMemory::ObjectName(const std::string& name)
{
    char scope[16];
    std::snprintf(scope, sizeof scope, "%08x", ScopeHash());
    std::string out = "/korvo-";
    out += scope;
    out += '-';
    for (char c : name)
        out += (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    return out;
}

bool SharedMemory::Fail(int error)
{
    _error = error;
    return false;
}

bool SharedMemory::Open(const std::string& name, size_t size)
{
    Close();
    if (size == 0)
        return Fail(EINVAL);
    const std::string objectName = ObjectName(name);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        const int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return Fail(errno);
        struct stat st {
        };
        if (!LockByte(fd, kGateByte, F_WRLCK, true) || fstat(fd, &st) != 0) {
            const int error = errno;
            close(fd);
            return Fail(error);
        }
        // Its last opener closed it between our shm_open and the gate, and removed the name: open it anew.
        if (st.st_nlink == 0) {
            close(fd);
            continue;
        }
        // No other handle holds it: a new object, or one whose openers all died without closing. Either way it
        // starts as a new object does, with zeros.
        const bool alone = LockByte(fd, kInUseByte, F_WRLCK, false);
        bool ok = !alone || st.st_size == 0 || ftruncate(fd, 0) == 0;
        const uint64_t current = alone ? 0 : static_cast<uint64_t>(st.st_size);
        // Every opener grows the object to the size it needs: growing zero-fills, so an opener never maps past
        // the end of an object whose creator has not sized it yet.
        ok = ok && LockByte(fd, kInUseByte, F_RDLCK, false) &&
             (current >= size || ftruncate(fd, static_cast<off_t>(size)) == 0);
        void* p = ok ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        const int error = errno;
        if (p == MAP_FAILED) {
            close(fd);  // drops both locks
            return Fail(error);
        }
        LockByte(fd, kGateByte, F_UNLCK, false);
        _data = p;
        _size = size;
        _fd = fd;
        _openerPid = getpid();
        _objectName = objectName;
        _created = alone;
        _error = 0;
        return true;
    }
    return Fail(EAGAIN);
}

void SharedMemory::Close()
{
    if (_data)
        munmap(_data, _size);
    _data = nullptr;
    _size = 0;
    if (_fd < 0)
        return;
    // The last handle removes the name, unless Remove already did (and another object may have it now).
    if (_openerPid == getpid() && LockByte(_fd, kGateByte, F_WRLCK, true)) {
        LockByte(_fd, kInUseByte, F_UNLCK, false);
        struct stat st {
        };
        if (LockByte(_fd, kInUseByte, F_WRLCK, false) && fstat(_fd, &st) == 0 && st.st_nlink > 0)
            shm_unlink(_objectName.c_str());
    }
    close(_fd);
    _fd = -1;
}

bool SharedMemory::Remove(const std::string& name)
{
    return shm_unlink(ObjectName(name).c_str()) == 0;
}

}  // namespace platform
