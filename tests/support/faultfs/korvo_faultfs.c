// A pass-through file system for tests whose reads, writes, flushes and closes stall, slow down or fail on command.
//
//   korvo_faultfs BACKING MOUNT [--attribute-cache=SECONDS] [-o fuse options]
//
// MOUNT shows the files of BACKING. With --attribute-cache each file's size and times are kept for that long and the
// kernel reads through its page cache, never past the size kept, as a share's client does; without it every call
// reaches this program. Commands are lines written to MOUNT/.faultfs, one per write:
//   stall OP PATTERN [from=BYTES]           the calls wait until the rule is cleared
//   slow OP PATTERN ms=N [from=BYTES]       each call waits N ms first
//   fail OP PATTERN err=EIO|ENOSPC|... [from=BYTES]
//   clear [OP PATTERN]                      drops every rule (or those given with OP and PATTERN) and lets the calls
//                                           they hold go on
// OP is read, write, sync (fsync and fdatasync), close (the flush that close(2) waits for, as a share writes back
// what it holds) or any; PATTERN is a shell pattern over the path from the mount's root ("/x/video.m2v"), '*'
// matching '/' too; from= limits a read or write rule to calls that reach that offset. The first rule that matches a
// call applies. Reading MOUNT/.faultfs gives "held N" (calls waiting now), "held-OP N" (those of one kind) and the
// count of calls each kind of rule acted on.
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

enum { kOpRead = 1, kOpWrite = 2, kOpSync = 4, kOpClose = 8, kOpAny = 15 };
static const char* const kOpNames[] = {"read", "write", "sync", "close"};
enum { kOpKinds = sizeof kOpNames / sizeof kOpNames[0] };
enum { kStall, kSlow, kFail };
enum { kMaxRules = 64, kPatternBytes = 512 };

static const char kControl[] = "/.faultfs";
static const uint64_t kControlHandle = UINT64_MAX;

struct Rule {
    int ops;
    int action;
    int ms;
    int err;
    uint64_t from;
    uint64_t id;
    char pattern[kPatternBytes];
};

static int g_root = -1;
static int g_attributeCache = 0;  // seconds
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
// Under g_lock:
static struct Rule g_rules[kMaxRules];
static int g_ruleCount;
static uint64_t g_nextId = 1;
static uint64_t g_held, g_stalled, g_slowed, g_failed;
static uint64_t g_heldOf[kOpKinds];  // g_held by kind: a call's op is one bit

static const char* Relative(const char* path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

static int ErrnoOf(const char* name)
{
    static const struct {
        const char* name;
        int value;
    } names[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS}, {"EACCES", EACCES},
                 {"ENOMEM", ENOMEM}, {"EAGAIN", EAGAIN}, {"ENXIO", ENXIO}};
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcmp(names[i].name, name) == 0)
            return names[i].value;
    return 0;
}

static int RuleExists(uint64_t id)
{
    for (int i = 0; i < g_ruleCount; ++i)
        if (g_rules[i].id == id)
            return 1;
    return 0;
}

// The op named, 0 when none is.
static int OpOf(const char* name)
{
    if (strcmp(name, "any") == 0)
        return kOpAny;
    for (int i = 0; i < kOpKinds; ++i)
        if (strcmp(name, kOpNames[i]) == 0)
            return 1 << i;
    return 0;
}

// 0 to go on with the call, or the error to answer.
static int Fault(int op, const char* path, uint64_t end)
{
    // A file unlinked while open may come without its path.
    if (!path)
        path = "";
    pthread_mutex_lock(&g_lock);
    for (int i = 0; i < g_ruleCount; ++i) {
        const struct Rule* rule = &g_rules[i];
        if (!(rule->ops & op) || end <= rule->from || fnmatch(rule->pattern, path, 0) != 0)
            continue;
        const uint64_t id = rule->id;
        int result = 0;
        if (rule->action == kStall) {
            ++g_stalled;
            ++g_held;
            ++g_heldOf[__builtin_ctz((unsigned)op)];
            // A file system told to end (unmounted, signalled) ends its waits too: its loop joins every thread
            // before it lets go of the mount.
            struct fuse_session* session = fuse_get_session(fuse_get_context()->fuse);
            while (RuleExists(id) && !fuse_session_exited(session)) {
                struct timespec until;
                clock_gettime(CLOCK_MONOTONIC, &until);
                until.tv_nsec += 100 * 1000000L;
                if (until.tv_nsec >= 1000000000L) {
                    until.tv_sec += 1;
                    until.tv_nsec -= 1000000000L;
                }
                // On the steady clock: a step of the wall clock must not stretch the slice.
                pthread_cond_clockwait(&g_changed, &g_lock, CLOCK_MONOTONIC, &until);
            }
            --g_held;
            --g_heldOf[__builtin_ctz((unsigned)op)];
        } else if (rule->action == kSlow) {
            ++g_slowed;
            const struct timespec wait = {rule->ms / 1000, (long)(rule->ms % 1000) * 1000000L};
            pthread_mutex_unlock(&g_lock);
            nanosleep(&wait, NULL);
            return 0;
        } else {
            ++g_failed;
            result = -rule->err;
        }
        pthread_mutex_unlock(&g_lock);
        return result;
    }
    pthread_mutex_unlock(&g_lock);
    return 0;
}

// One command line; 0 or -EINVAL.
static int Command(char* line)
{
    char* save = NULL;
    const char* verb = strtok_r(line, " \t\r\n", &save);
    if (!verb)
        return 0;
    if (strcmp(verb, "clear") == 0) {
        const char* op = strtok_r(NULL, " \t\r\n", &save);
        const char* pattern = op ? strtok_r(NULL, " \t\r\n", &save) : NULL;
        const int ops = op ? OpOf(op) : 0;
        if (op && (!ops || !pattern))
            return -EINVAL;
        pthread_mutex_lock(&g_lock);
        int kept = 0;
        for (int i = 0; i < g_ruleCount; ++i)
            if (op && (g_rules[i].ops != ops || strcmp(g_rules[i].pattern, pattern) != 0))
                g_rules[kept++] = g_rules[i];
        g_ruleCount = kept;
        pthread_cond_broadcast(&g_changed);
        pthread_mutex_unlock(&g_lock);
        return 0;
    }
    struct Rule rule;
    memset(&rule, 0, sizeof rule);
    if (strcmp(verb, "stall") == 0)
        rule.action = kStall;
    else if (strcmp(verb, "slow") == 0)
        rule.action = kSlow;
    else if (strcmp(verb, "fail") == 0)
        rule.action = kFail;
    else
        return -EINVAL;
    const char* op = strtok_r(NULL, " \t\r\n", &save);
    const char* pattern = strtok_r(NULL, " \t\r\n", &save);
    if (!op || !pattern || strlen(pattern) >= kPatternBytes)
        return -EINVAL;
    rule.ops = OpOf(op);
    if (!rule.ops)
        return -EINVAL;
    strcpy(rule.pattern, pattern);
    for (const char* word; (word = strtok_r(NULL, " \t\r\n", &save));) {
        if (strncmp(word, "ms=", 3) == 0)
            rule.ms = atoi(word + 3);
        else if (strncmp(word, "err=", 4) == 0)
            rule.err = ErrnoOf(word + 4);
        else if (strncmp(word, "from=", 5) == 0)
            rule.from = strtoull(word + 5, NULL, 10);
        else
            return -EINVAL;
    }
    if ((rule.action == kFail && rule.err == 0) || (rule.action == kSlow && rule.ms <= 0))
        return -EINVAL;
    pthread_mutex_lock(&g_lock);
    int result = -ENOSPC;
    if (g_ruleCount < kMaxRules) {
        rule.id = g_nextId++;
        g_rules[g_ruleCount++] = rule;
        result = 0;
    }
    pthread_mutex_unlock(&g_lock);
    return result;
}

static void* Init(struct fuse_conn_info* conn, struct fuse_config* cfg)
{
    (void)conn;
    // Every call reaches this program, nothing is answered from the kernel's caches; or sizes and times are kept.
    // Sizes are kept here, not by the kernel, so that they are kept no longer than asked.
    cfg->direct_io = g_attributeCache == 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static void Destroy(void* data)
{
    (void)data;
    pthread_mutex_lock(&g_lock);
    g_ruleCount = 0;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

// A share's client answers the kernel's own looks from the sizes it keeps too (sshfs's cache), so a read past the
// size the kernel holds, which makes it ask again, still ends there until the time is up.
enum { kKeptFiles = 64 };
static struct {
    char path[256];
    struct stat st;
    struct timespec at;
} g_kept[kKeptFiles];
static pthread_mutex_t g_keptLock = PTHREAD_MUTEX_INITIALIZER;

static int KeptAttributes(const char* path, struct stat* st)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int found = 0;
    pthread_mutex_lock(&g_keptLock);
    for (int i = 0; i < kKeptFiles && !found; ++i) {
        const int64_t age =
            (int64_t)(now.tv_sec - g_kept[i].at.tv_sec) * 1000000000 + now.tv_nsec - g_kept[i].at.tv_nsec;
        if (g_kept[i].path[0] && strcmp(g_kept[i].path, path) == 0 && age < (int64_t)g_attributeCache * 1000000000) {
            *st = g_kept[i].st;
            found = 1;
        }
    }
    pthread_mutex_unlock(&g_keptLock);
    return found;
}

static void KeepAttributes(const char* path, const struct stat* st)
{
    if (strlen(path) >= sizeof g_kept[0].path)
        return;
    pthread_mutex_lock(&g_keptLock);
    int slot = 0;
    for (int i = 0; i < kKeptFiles; ++i) {
        if (strcmp(g_kept[i].path, path) == 0 || !g_kept[i].path[0]) {
            slot = i;
            break;
        }
        if (g_kept[i].at.tv_sec < g_kept[slot].at.tv_sec)
            slot = i;
    }
    strcpy(g_kept[slot].path, path);
    g_kept[slot].st = *st;
    clock_gettime(CLOCK_MONOTONIC, &g_kept[slot].at);
    pthread_mutex_unlock(&g_keptLock);
}

static int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    if (strcmp(path, kControl) == 0) {
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0666;
        st->st_nlink = 1;
        return 0;
    }
    if (g_attributeCache > 0 && KeptAttributes(path, st))
        return 0;
    const int rc = fi && fi->fh != kControlHandle ? fstat((int)fi->fh, st)
                                                  : fstatat(g_root, Relative(path), st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0)
        return -errno;
    if (g_attributeCache > 0 && S_ISREG(st->st_mode))
        KeepAttributes(path, st);
    return 0;
}

static int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                   enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)fi;
    (void)flags;
    const int fd = openat(g_root, Relative(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int err = errno;
        close(fd);
        return -err;
    }
    for (struct dirent* entry; (entry = readdir(dir));) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)entry->d_type << 12;
        if (fill(buffer, entry->d_name, &st, 0, 0))
            break;
    }
    closedir(dir);
    return 0;
}

static int MkDir(const char* path, mode_t mode)
{
    return mkdirat(g_root, Relative(path), mode) == 0 ? 0 : -errno;
}

static int Unlink(const char* path)
{
    return unlinkat(g_root, Relative(path), 0) == 0 ? 0 : -errno;
}

static int RmDir(const char* path)
{
    return unlinkat(g_root, Relative(path), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

static int Rename(const char* from, const char* to, unsigned int flags)
{
    return renameat2(g_root, Relative(from), g_root, Relative(to), flags) == 0 ? 0 : -errno;
}

static int ChMod(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    (void)fi;
    return fchmodat(g_root, Relative(path), mode, 0) == 0 ? 0 : -errno;
}

static int ChOwn(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi)
{
    (void)fi;
    return fchownat(g_root, Relative(path), uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int Truncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    if (fi && fi->fh != kControlHandle)
        return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
    const int fd = openat(g_root, Relative(path), O_WRONLY);
    if (fd < 0)
        return -errno;
    const int rc = ftruncate(fd, size) == 0 ? 0 : -errno;
    close(fd);
    return rc;
}

static int UTimeNs(const char* path, const struct timespec times[2], struct fuse_file_info* fi)
{
    (void)fi;
    return utimensat(g_root, Relative(path), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int Open(const char* path, struct fuse_file_info* fi)
{
    fi->direct_io = 1;
    if (strcmp(path, kControl) == 0) {
        fi->fh = kControlHandle;
        return 0;
    }
    // A client that keeps sizes reads through its page cache, up to the size it keeps.
    fi->direct_io = g_attributeCache == 0;
    // The kernel has already taken what O_DIRECT asks; the backing folder may refuse it.
    const int fd = openat(g_root, Relative(path), fi->flags & ~(O_DIRECT | O_CREAT | O_EXCL | O_NOCTTY));
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int Create(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    fi->direct_io = 1;
    const int fd = openat(g_root, Relative(path), (fi->flags & ~O_DIRECT) | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int Read(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi)
{
    if (fi->fh == kControlHandle) {
        char text[512];
        pthread_mutex_lock(&g_lock);
        int n = snprintf(text, sizeof text, "held %llu\nstalled %llu\nslowed %llu\nfailed %llu\nrules %d\n",
                         (unsigned long long)g_held, (unsigned long long)g_stalled, (unsigned long long)g_slowed,
                         (unsigned long long)g_failed, g_ruleCount);
        for (int i = 0; i < kOpKinds; ++i)
            n += snprintf(text + n, sizeof text - (size_t)n, "held-%s %llu\n", kOpNames[i],
                          (unsigned long long)g_heldOf[i]);
        pthread_mutex_unlock(&g_lock);
        if (offset >= n)
            return 0;
        const size_t count = (size_t)n - (size_t)offset < size ? (size_t)n - (size_t)offset : size;
        memcpy(buffer, text + offset, count);
        return (int)count;
    }
    const int fault = Fault(kOpRead, path, (uint64_t)offset + size);
    if (fault)
        return fault;
    const ssize_t n = pread((int)fi->fh, buffer, size, offset);
    return n >= 0 ? (int)n : -errno;
}

static int Write(const char* path, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi)
{
    if (fi->fh == kControlHandle) {
        char line[1024];
        if (size >= sizeof line)
            return -EINVAL;
        memcpy(line, buffer, size);
        line[size] = '\0';
        char* save = NULL;
        for (char* one = strtok_r(line, "\n", &save); one; one = strtok_r(NULL, "\n", &save)) {
            const int rc = Command(one);
            if (rc)
                return rc;
        }
        return (int)size;
    }
    const int fault = Fault(kOpWrite, path, (uint64_t)offset + size);
    if (fault)
        return fault;
    const ssize_t n = pwrite((int)fi->fh, buffer, size, offset);
    return n >= 0 ? (int)n : -errno;
}

static int StatFs(const char* path, struct statvfs* st)
{
    (void)path;
    return fstatvfs(g_root, st) == 0 ? 0 : -errno;
}

static int Flush(const char* path, struct fuse_file_info* fi)
{
    if (fi->fh == kControlHandle)
        return 0;
    return Fault(kOpClose, path, UINT64_MAX);
}

static int Release(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    if (fi->fh != kControlHandle)
        close((int)fi->fh);
    return 0;
}

static int FSync(const char* path, int dataOnly, struct fuse_file_info* fi)
{
    if (fi->fh == kControlHandle)
        return 0;
    const int fault = Fault(kOpSync, path, UINT64_MAX);
    if (fault)
        return fault;
    return (dataOnly ? fdatasync((int)fi->fh) : fsync((int)fi->fh)) == 0 ? 0 : -errno;
}

static int FSyncDir(const char* path, int dataOnly, struct fuse_file_info* fi)
{
    (void)dataOnly;
    (void)fi;
    return Fault(kOpSync, path, UINT64_MAX);
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttr,
    .mkdir = MkDir,
    .unlink = Unlink,
    .rmdir = RmDir,
    .rename = Rename,
    .chmod = ChMod,
    .chown = ChOwn,
    .truncate = Truncate,
    .open = Open,
    .read = Read,
    .write = Write,
    .statfs = StatFs,
    .flush = Flush,
    .release = Release,
    .fsync = FSync,
    .readdir = ReadDir,
    .fsyncdir = FSyncDir,
    .init = Init,
    .destroy = Destroy,
    .create = Create,
    .utimens = UTimeNs,
};

int main(int argc, char* argv[])
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s BACKING MOUNT [--attribute-cache=SECONDS] [-o fuse options]\n", argv[0]);
        return 2;
    }
    g_root = open(argv[1], O_RDONLY | O_DIRECTORY);
    if (g_root < 0) {
        fprintf(stderr, "korvo_faultfs: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    // The mount in the foreground, many threads: each stalled call holds one.
    char* args[64];
    int n = 0;
    args[n++] = argv[0];
    args[n++] = argv[2];
    args[n++] = "-f";
    args[n++] = "-o";
    args[n++] = "max_threads=256,max_idle_threads=64";
    for (int i = 3; i < argc && n < 63; ++i) {
        if (strncmp(argv[i], "--attribute-cache=", 18) == 0)
            g_attributeCache = atoi(argv[i] + 18);
        else
            args[n++] = argv[i];
    }
    args[n] = NULL;
    return fuse_main(n, args, &kOperations, NULL);
}
