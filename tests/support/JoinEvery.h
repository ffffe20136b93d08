#pragma once
// Joins a test server's threads, also those its threads start while the last ones are joined.

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport
{
inline void JoinEvery(std::mutex& lock, std::vector<std::thread>& threads)
{
    for (;;) {
        std::thread t;
        {
            std::lock_guard held(lock);
            if (threads.empty())
                return;
            t = std::move(threads.back());
            threads.pop_back();
        }
        t.join();
    }
}
}  // namespace testsupport
