#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport
{

// A file system for tests whose reads, writes, flushes and closes stall, slow down or fail on command: a FUSE
// pass-through of a fresh folder (tests/support/faultfs), mounted by Start and removed, with its folders, by the
// destructor. Where FUSE cannot mount, Start says why, and the test skips with that reason.
class FaultFs
{
public:
    // The calls a rule acts on. Close: the flush that close(2) waits for, as a share writes back what it holds.
    enum class Op { Read, Write, Sync, Close, Any };

    FaultFs() = default;
    ~FaultFs();
    FaultFs(const FaultFs&) = delete;
    FaultFs& operator=(const FaultFs&) = delete;

    // Mounts; false with the reason in why.
    bool Start(std::string& why);
    // Before Start: each file's size and times are kept for this long and the kernel reads through its page cache,
    // never past the size kept, as an NFS, SMB or sshfs client does; by default every call reaches the file system.
    void CacheAttributes(std::chrono::seconds keep) { _attributeCache = keep; }
    // The mount point: paths under it go through the rules.
    const std::filesystem::path& Root() const { return _mount; }
    // The same files, reached without the rules.
    const std::filesystem::path& Backing() const { return _backing; }

    // Rules over paths from the mount's root matching a shell pattern ('*' matches '/' too); a read or write rule
    // with from acts only on calls that reach that offset. The first rule that matches a call applies.
    bool Stall(Op op, const std::string& pattern, uint64_t from = 0);
    bool Slow(Op op, const std::string& pattern, std::chrono::milliseconds each, uint64_t from = 0);
    // error: an errno name, "EIO" or "ENOSPC".
    bool Fail(Op op, const std::string& pattern, const std::string& error, uint64_t from = 0);
    // Drops every rule; the calls held go on.
    bool Clear();
    // Drops the rules given for op over pattern, as they were given; the calls they held go on.
    bool Clear(Op op, const std::string& pattern);

    // The calls held by a stall now (all, or those of one kind), and the calls the rules of each kind acted on so
    // far; -1 when unreadable.
    int64_t Held() const { return Counter("held"); }
    int64_t Held(Op op) const;
    int64_t Stalled() const { return Counter("stalled"); }
    int64_t Slowed() const { return Counter("slowed"); }
    int64_t Failed() const { return Counter("failed"); }
    // Waits until n calls are held at once (a bound for a broken run, not a timing).
    bool WaitHeld(int64_t n, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    // Stops the file system's process, so that every call on the mount waits, stat and open too, as on a share that
    // stopped answering; false thaws it. Frozen, it returns once every thread of the process is stopped (false when
    // they are not within a minute). The destructor thaws it first.
    bool Freeze(bool frozen);

    // One command line as the file system takes it (see korvo_faultfs.c).
    bool Command(const std::string& line);

private:
    int64_t Counter(const std::string& name) const;
    void Stop();

    std::filesystem::path _folder;
    std::filesystem::path _backing;
    std::filesystem::path _mount;
    pid_t _pid = -1;
    bool _bMounted = false;
    bool _bFrozen = false;
    std::chrono::seconds _attributeCache{0};
};

}  // namespace testsupport
