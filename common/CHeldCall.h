#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// A call that a stalled disk or share may hold for ever (a read, a write pass, a whole transfer), run on a thread of
// its own so that its caller waits only as long as it chooses and stops waiting at a cancel. A call the caller stops
// waiting for is left to end on its own (CLeftThreads) with what its body holds, and counted, with the memory it
// holds, over the whole process until it ends: past a cap on either, no other call starts until one of them ends.
// Only left calls count, those a stalled disk holds past their caller's bound: calls in flight, however many a
// healthy transfer keeps, never hold the cap.
// The body's captures are dropped as soon as it returns, outside every lock, so what a left call holds (its
// buffer, the last reference to its file, whose close may take long) goes back then, not when its thread is joined.
class CHeldCall
{
public:
    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // The calls left running over the whole process, and the bytes they hold, past which no call starts.
    static constexpr uint32_t kMaxLeft = 8;
    static constexpr uint64_t kMaxLeftBytes = 160ull << 20;
    static uint32_t LeftCalls();
    static uint64_t LeftBytes();

    // What wakes a caller waiting for its calls: a call's end, or a change its owner makes under the lock (a
    // cancel) followed by Notify. One per owner, shared with the owner's calls; the owner may guard its own state
    // with the lock, and wait for several calls on it.
    struct Wake {
        std::mutex lock;
        std::condition_variable changed;
        // Wakes every waiter; taking the lock first, so that one about to sleep sees what changed before.
        void Notify();
    };

    enum class Begun {
        kStarted,   // running on a thread of its own
        kNoThread,  // no thread to be had: nothing ran, the caller may run the body itself
        kOverCap,   // the calls left hold the cap: nothing ran
    };

    CHeldCall() = default;
    // Joins a call that has ended; leaves one that has not (EndOrLeave): a destructor never waits for a disk.
    ~CHeldCall();
    CHeldCall(CHeldCall&& other) noexcept = default;
    CHeldCall& operator=(CHeldCall&& other) noexcept;

    // Starts body on a thread of its own; bytes is the memory it holds: checked against the cap now, counted once it
    // is left. kOverCap and kNoThread: why says so, in words. One call at a time: one started before is ended or
    // left first.
    Begun Begin(std::shared_ptr<Wake> wake, uint64_t bytes, std::function<void()> body, std::string* why = nullptr);
    bool Started() const { return _call != nullptr; }
    // Whether the call has returned; false when none was started.
    bool Ended() const;
    // Waits until the call has returned or over() holds, at most until the deadline (none: no bound). over runs under
    // the wake's lock, which hold holds; it is checked again every kPoll too, so a cancel flag set by one who does not
    // call Notify ends the wait as well. True when the call returned or over() held, or none was started (a body the
    // caller ran itself, kNoThread, has returned).
    static constexpr std::chrono::milliseconds kPoll{50};
    bool Wait(std::unique_lock<std::mutex>& hold, const std::function<bool()>& over, Deadline until = {}) const;
    bool Wait(const std::function<bool()>& over, Deadline until = {}) const;
    // The memory a left call holds, when it differs from what Begin was told (a writer left holding one buffer).
    void SetBytes(uint64_t bytes);
    // How long a call under way at a cancel is given to return before it is left to end on its own: one that only
    // takes long (a look on a busy machine) is told as cancelled and joined; only one its disk or server holds is left.
    static constexpr std::chrono::milliseconds kCancelGrace{300};
    // Joins a call that has returned: true. Else leaves it to end on its own, counted until it does: false. None
    // started: true. In a process that did not start it (a forked child), the thread does not exist: it is let go.
    // The caller holds no lock of the wake's.
    bool EndOrLeave();

private:
    struct Call;

    std::shared_ptr<Call> _call;
    std::thread _thread;
    uint32_t _nOwner = 0;  // the process that started the thread
};
