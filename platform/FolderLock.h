#pragma once

#include <string>

namespace platform
{

// Holds a folder for one writer at a time among the processes of a machine: an advisory lock on the folder
// itself, kept while the object is and released by the kernel when the holder dies.
class FolderLock
{
public:
    FolderLock() = default;
    ~FolderLock() { Unlock(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // False with errno set: EWOULDBLOCK while another holds the folder, else why it could not be opened.
    bool TryLock(const std::string& folder);
    void Unlock();
    bool IsHeld() const { return _fd >= 0; }

private:
    int _fd = -1;
};

}  // namespace platform
