#include "platform/NamedMutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "platform/Paths.h"

namespace platform
{

// One state per name and process: the file lock is taken once per process, by whichever thread
// owns the in-process part.
struct NamedMutex::Shared {
    std::string path;
    std::atomic<int> fd{-1};
    uint32_t makerPid = 0;
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    uint32_t depth = 0;

    ~Shared();
};

namespace
{

// The table of names is never destroyed: global objects (a module's log manager) still release their
// mutexes from their destructors after the function statics made on first use are gone. It lives in
// static storage, not on the heap, so a module unloaded with dlclose leaves no unreachable block behind.
using NameTable = std::map<std::string, std::weak_ptr<NamedMutex::Shared>>;

std::mutex& RegistryLock()
{
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex* m = new (storage) std::mutex;
    return *m;
}

NameTable& Names()
{
    alignas(NameTable) static unsigned char storage[sizeof(NameTable)];
    static NameTable* names = new (storage) NameTable;
    return *names;
}

bool TryFileLock(int fd, short type)
{
    struct flock fl {
    };
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Opens (makes) a name's lock file; a folder removed by the last user of another name is made again.
int OpenLockFile(const std::string& path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    }
    return -1;
}

// Whether the file the descriptor locks is still the one its name leads to: the last user of a name removes
// its file, so a lock won on a removed file is no lock.
bool StillNamed(int fd)
{
    struct stat st {
    };
    return fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

NamedMutex::Shared::~Shared()
{
    const int file = fd.load();
    if (file < 0)
        return;
    // The last user anywhere removes the file, so that a program leaves none behind. A lock won at once means no
    // other process holds it; one that opened the file and locks it later finds it removed and opens it anew. A
    // forked child shares its parent's lock and leaves the file to it.
    if (makerPid == ProcessId() && TryFileLock(file, F_WRLCK) && StillNamed(file)) {
        unlink(path.c_str());
        // The folder made for lock files by default (in /tmp, or the session's runtime folder) goes with its last
        // file; one given by KORVO_RUNTIME_DIR stays. A process making a file there meanwhile makes the folder again.
        if (const char* given = getenv("KORVO_RUNTIME_DIR"); !given || !*given)
            rmdir(std::filesystem::path(path).parent_path().c_str());
    }
    close(file);
}

std::string NamedMutex::LockFilePath(const std::string& name)
{
    std::string file;
    for (char c : name)
        file += (c == '/' || c == '\\' || c == '\0') ? '_' : c;
    return (RuntimeDir() / (file + ".lock")).string();
}

NamedMutex::NamedMutex(const std::string& name) : _nMakerPid(ProcessId())
{
    std::string path = LockFilePath(name);
    std::lock_guard lock(RegistryLock());
    auto& slot = Names()[path];
    _shared = slot.lock();
    if (_shared)
        return;
    _shared = std::make_shared<Shared>();
    _shared->path = path;
    _shared->makerPid = ProcessId();
    _shared->fd = OpenLockFile(path);
    slot = _shared;
}

NamedMutex::~NamedMutex()
{
    if (ProcessId() != _nMakerPid) {
        _shared.reset();
        return;
    }
    std::lock_guard lock(RegistryLock());
    _shared.reset();
    std::erase_if(Names(), [](const auto& entry) { return entry.second.expired(); });
}

bool NamedMutex::IsValid() const
{
    return _shared && _shared->fd >= 0;
}

uint32_t NamedMutex::Lock(uint32_t timeoutMs)
{
    if (!IsValid())
        return kWaitFailed;
    Shared& s = *_shared;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto self = std::this_thread::get_id();
    std::unique_lock lock(s.m);
    if (s.depth > 0 && s.owner == self) {
        ++s.depth;
        return kWaitObject0;
    }
    auto free = [&] { return s.depth == 0; };
    if (timeoutMs == kInfinite)
        s.cv.wait(lock, free);
    else if (!s.cv.wait_until(lock, deadline, free))
        return kWaitTimeout;
    // Own the in-process part while polling the file lock, so other threads of this process wait on the cv.
    s.owner = self;
    s.depth = 1;
    lock.unlock();
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        if (TryFileLock(s.fd, F_WRLCK)) {
            if (StillNamed(s.fd))
                break;
            // Its last user removed the file meanwhile: the name's lock is on the file made anew. Where none can be
            // made (its folder went too), the lock held stays the only one.
            const int fresh = OpenLockFile(s.path);
            if (fresh < 0)
                break;
            close(s.fd.exchange(fresh));
            continue;
        }
        bool busy = errno == EAGAIN || errno == EACCES || errno == EINTR;
        if (!busy || (timeoutMs != kInfinite && std::chrono::steady_clock::now() >= deadline)) {
            lock.lock();
            s.depth = 0;
            s.owner = {};
            lock.unlock();
            s.cv.notify_one();
            return busy ? kWaitTimeout : kWaitFailed;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    return kWaitObject0;
}

void NamedMutex::Unlock()
{
    if (!IsValid())
        return;
    Shared& s = *_shared;
    std::unique_lock lock(s.m);
    if (s.depth == 0 || s.owner != std::this_thread::get_id())
        return;
    if (--s.depth > 0)
        return;
    TryFileLock(s.fd, F_UNLCK);
    s.owner = {};
    lock.unlock();
    s.cv.notify_one();
}

}  // namespace platform
