#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

// The threads that a close stopped waiting for, each stuck in a call that a stalled disk or share does not answer.
// Each keeps what it works on (its file, its buffer) and ends on its own once the call returns. They are joined
// once they have ended; nothing waits for one that has not, neither a module's unload nor the process's exit.
class CLeftThreads
{
public:
    // Takes the thread; done turns true when it has ended. The module that holds this code, and so the thread's,
    // stays loaded from then on: an unload would pull the code from under the thread.
    static void Leave(std::thread thread, std::shared_ptr<const std::atomic<bool>> done);
    // The threads left and not yet seen ended.
    static size_t Running();
};
