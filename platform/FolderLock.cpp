/*
 * Holds a folder by taking an exclusive, non-blocking flock on the folder's own descriptor and
 * keeping that descriptor open; Unlock closes it to release the lock.
 */
#include "platform/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform
{

bool FolderLock::TryLock(const std::string& folder)
{
    Unlock();
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int rc;
    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Kept across close so that the caller sees EWOULDBLOCK.
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    _fd = fd;
    return true;
}

void FolderLock::Unlock()
{
    if (_fd >= 0)
        close(_fd);
    _fd = -1;
}

}  // namespace platform
