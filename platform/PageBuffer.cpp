#include "platform/PageBuffer.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVO_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KORVO_ASAN)
#define KORVO_ASAN 1
#endif
#ifdef KORVO_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace platform
{
namespace
{
// From this size on, memory is mapped: the system zeroes a page when it is first touched, so a block buffer
// costs nothing for the parts never filled, where clearing it all at once costs milliseconds per megabyte.
constexpr size_t kMappedFrom = size_t{1} << 20;
// Freed mappings kept for the next buffer of their size, up to this many and this much in all: a reader opened
// clip after clip then clears its blocks' pages instead of having the system fault each one in and unmap it.
constexpr size_t kKeptCount = 16;
constexpr size_t kKeptMax = size_t{64} << 20;
// A huge page of the system's, where a buffer asked to be on huge pages starts.
constexpr size_t kHugePageSize = size_t{2} << 20;

struct Mapping {
    size_t bytes;  // asked for
    size_t total;  // mapped, guard pages included
};

// The tables are never destroyed: buffers held by other statics are freed at exit too. They live in static
// storage, not on the heap, so a module unloaded with dlclose leaves no unreachable block behind once its buffers
// are freed.
struct Tables {
    std::mutex lock;
    std::map<void*, Mapping> mapped;  // by the address handed out
    void* kept[kKeptCount] = {};
    size_t keptTotal[kKeptCount] = {};
    size_t keptBytes = 0;
    bool keeping = true;  // false once the module's statics are going
};

Tables& TheTables()
{
    alignas(Tables) static unsigned char storage[sizeof(Tables)];
    static Tables* tables = [] {
        Tables* made = new (storage) Tables;
        // A fork while another thread holds the lock would leave it held for ever in the child, whose exit frees
        // buffers too: the fork waits for the lock, and both sides let it go.
        pthread_atfork([] { TheTables().lock.lock(); }, [] { TheTables().lock.unlock(); },
                       [] { TheTables().lock.unlock(); });
        return made;
    }();
    return *tables;
}

// Unmaps the kept mappings when the module is unloaded or the process ends; a buffer freed after that is
// unmapped at once.
struct ReleaseKept {
    // The tables are made as the module loads, before any thread takes a buffer: a fork then never copies their
    // making half done, which would hold the child at their first use for ever.
    ReleaseKept() { TheTables(); }
    ~ReleaseKept()
    {
        Tables& t = TheTables();
        std::lock_guard lock(t.lock);
        t.keeping = false;
        for (size_t i = 0; i < kKeptCount; ++i) {
            if (!t.kept[i])
                continue;
#ifdef KORVO_ASAN
            ASAN_UNPOISON_MEMORY_REGION(t.kept[i], t.keptTotal[i] - 2 * kPageSize);
#endif
            munmap(static_cast<uint8_t*>(t.kept[i]) - kPageSize, t.keptTotal[i]);
            t.kept[i] = nullptr;
        }
        t.keptBytes = 0;
    }
} g_releaseKept;

// Hands out a mapping as a buffer of bytes: what lies past them is off limits to the sanitizer, and what the
// buffer points to stays reachable for the leak checker, which does not look into mappings.
void* HandOut(void* p, size_t bytes, size_t total)
{
    Tables& t = TheTables();
    std::lock_guard lock(t.lock);
#ifdef KORVO_ASAN
    // Under the tables' lock, which a fork waits for: the leak checker's own lock is then never copied held.
    const size_t rounded = total - 2 * kPageSize;
    ASAN_POISON_MEMORY_REGION(static_cast<uint8_t*>(p) + bytes, rounded - bytes);
    __lsan_register_root_region(p, bytes);
#endif
    t.mapped.emplace(p, Mapping{bytes, total});
    return p;
}

// Clears a kept mapping: pages in memory are overwritten, the others dropped, which the system then gives back
// zeroed when they are touched. A buffer that used only part of its pages (a header read into a block-sized buffer)
// so never has the rest brought in only to be cleared: each such page costs a fault, tens of microseconds on a
// virtual machine. What the residency look tells only picks the cheaper way: either way leaves zeros.
void ClearKept(uint8_t* p, size_t rounded)
{
    constexpr size_t kPagesAtOnce = 256;
    unsigned char resident[kPagesAtOnce];
    for (size_t done = 0; done < rounded;) {
        const size_t span = std::min(rounded - done, kPagesAtOnce * kPageSize);
        uint8_t* at = p + done;
        if (mincore(at, span, resident) != 0) {
            std::memset(at, 0, span);
        } else {
            const size_t pages = span / kPageSize;
            for (size_t i = 0; i < pages;) {
                const bool in = resident[i] & 1;
                size_t j = i + 1;
                while (j < pages && (resident[j] & 1) == in)
                    ++j;
                uint8_t* run = at + i * kPageSize;
                const size_t bytes = (j - i) * kPageSize;
                if (in || madvise(run, bytes, MADV_DONTNEED) != 0)
                    std::memset(run, 0, bytes);
                i = j;
            }
        }
        done += span;
    }
}

// A kept mapping of that size, cleared when asked; nullptr when none is kept. One asked on huge pages must start on a
// huge page's boundary, as MapPages would make it.
void* TakeKept(size_t bytes, size_t rounded, bool clear, bool huge)
{
    const size_t total = rounded + 2 * kPageSize;
    const uintptr_t alignment = huge && rounded >= kHugePageSize ? kHugePageSize : kPageSize;
    void* p = nullptr;
    {
        Tables& t = TheTables();
        std::lock_guard lock(t.lock);
        for (size_t i = 0; i < kKeptCount && !p; ++i) {
            if (t.kept[i] && t.keptTotal[i] == total && reinterpret_cast<uintptr_t>(t.kept[i]) % alignment == 0) {
                p = t.kept[i];
                t.kept[i] = nullptr;
                t.keptBytes -= total;
            }
        }
    }
    if (!p)
        return nullptr;
#ifdef KORVO_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, rounded);
#endif
    if (clear)
        ClearKept(static_cast<uint8_t*>(p), rounded);
    return HandOut(p, bytes, total);
}

// A mapping with an inaccessible page on each side, so that running off either end faults as it would past an
// allocation's red zone. On huge pages, the buffer starts on a huge page's boundary: the system backs only whole
// aligned huge pages so, and the hint is all it takes (a system without them faults small pages in as before).
void* MapPages(size_t bytes, size_t rounded, bool huge)
{
    const size_t total = rounded + 2 * kPageSize;
    huge = huge && rounded >= kHugePageSize;
    const size_t slack = huge ? kHugePageSize : 0;
    void* mapped = mmap(nullptr, total + slack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    uint8_t* base = static_cast<uint8_t*>(mapped);
    if (huge) {
        // Only the aligned part stays mapped.
        const uintptr_t first = reinterpret_cast<uintptr_t>(base) + kPageSize;
        const size_t lead = ((first + kHugePageSize - 1) & ~(kHugePageSize - 1)) - first;
        if (lead > 0)
            munmap(base, lead);
        if (slack - lead > 0)
            munmap(base + lead + total, slack - lead);
        base += lead;
    }
    uint8_t* p = base + kPageSize;
    if (mprotect(p, rounded, PROT_READ | PROT_WRITE) != 0) {
        munmap(base, total);
        return nullptr;
    }
    if (huge)
        madvise(p, rounded, MADV_HUGEPAGE);
    return HandOut(p, bytes, total);
}

void* Allocate(size_t bytes, bool clear, bool huge = false)
{
    if (bytes == 0 || bytes > SIZE_MAX - 3 * kPageSize)
        return nullptr;
    size_t rounded = (bytes + kPageSize - 1) / kPageSize * kPageSize;
    if (bytes >= kMappedFrom) {
        void* kept = TakeKept(bytes, rounded, clear, huge);
        return kept ? kept : MapPages(bytes, rounded, huge);
    }
    void* p = std::aligned_alloc(kPageSize, rounded);
    if (p && clear)
        std::memset(p, 0, rounded);
    return p;
}
}  // namespace

void* AllocPages(size_t bytes)
{
    return Allocate(bytes, true);
}

void* AllocUnclearedPages(size_t bytes)
{
    return Allocate(bytes, false);
}

void* AllocBlockPages(size_t bytes)
{
    return Allocate(bytes, false, true);
}

void FreePages(void* p)
{
    if (!p)
        return;
    Mapping mapping{0, 0};
    bool kept = false;
    {
        Tables& t = TheTables();
        std::lock_guard lock(t.lock);
        auto it = t.mapped.find(p);
        if (it != t.mapped.end()) {
            mapping = it->second;
            t.mapped.erase(it);
            size_t slot = kKeptCount;
            if (t.keeping && t.keptBytes + mapping.total <= kKeptMax)
                for (size_t i = 0; i < kKeptCount && slot == kKeptCount; ++i)
                    if (!t.kept[i])
                        slot = i;
            kept = slot < kKeptCount;
#ifdef KORVO_ASAN
            __lsan_unregister_root_region(p, mapping.bytes);
            // A kept buffer is off limits until handed out again; unmapped addresses may be mapped again by
            // others. Before it is listed: another thread may take it at once.
            if (kept)
                ASAN_POISON_MEMORY_REGION(p, mapping.total - 2 * kPageSize);
            else
                ASAN_UNPOISON_MEMORY_REGION(p, mapping.total - 2 * kPageSize);
#endif
            if (kept) {
                t.kept[slot] = p;
                t.keptTotal[slot] = mapping.total;
                t.keptBytes += mapping.total;
            }
        }
    }
    if (mapping.total == 0)
        std::free(p);
    else if (!kept)
        munmap(static_cast<uint8_t*>(p) - kPageSize, mapping.total);
}

}  // namespace platform
