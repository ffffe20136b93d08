#include "common/CLeftThreads.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/Paths.h"
#include "platform/SharedLibrary.h"

namespace
{
struct Left {
    std::mutex lock;
    std::vector<std::pair<std::thread, std::shared_ptr<const std::atomic<bool>>>> threads;

    // Joins those that have ended, under the lock.
    void Reap()
    {
        std::erase_if(threads, [](auto& entry) {
            if (!*entry.second)
                return false;
            entry.first.join();
            return true;
        });
    }
};

// Made at the first thread left and never destroyed: a destructor would have to join the threads still stuck, or
// end the process (a joinable std::thread), at the module's unload or the process's exit.
std::atomic<Left*> g_pLeft{nullptr};
std::once_flag g_leftOnce;

// At exit those that have ended are joined; those still stuck are not waited for.
struct ReapAtExit {
    const uint32_t makerPid = platform::ProcessId();
    ~ReapAtExit()
    {
        // A forked child has none of these threads: a join there would wait for ever.
        if (platform::ProcessId() != makerPid)
            return;
        if (Left* left = g_pLeft) {
            std::lock_guard hold(left->lock);
            left->Reap();
        }
    }
} g_reapAtExit;

Left& TheLeft()
{
    std::call_once(g_leftOnce, [] {
        platform::SharedLibrary::PinModuleOf(reinterpret_cast<const void*>(&TheLeft));
        g_pLeft = new Left;
    });
    return *g_pLeft;
}
}  // namespace

void CLeftThreads::Leave(std::thread thread, std::shared_ptr<const std::atomic<bool>> done)
{
    Left& left = TheLeft();
    std::lock_guard hold(left.lock);
    left.Reap();
    left.threads.emplace_back(std::move(thread), std::move(done));
}

size_t CLeftThreads::Running()
{
    Left* left = g_pLeft;
    if (!left)
        return 0;
    std::lock_guard hold(left->lock);
    left->Reap();
    return left->threads.size();
}
