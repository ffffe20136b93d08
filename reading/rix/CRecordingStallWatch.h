#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

// Follows a recording's out point from one look at the server to the next: the recording has stalled once its out
// point has stood still for the stall time. The looks are paced in short slices, so that a cancel ends the wait.
class CRecordingStallWatch
{
public:
    static constexpr uint32_t kLookMs = 200;
    static constexpr uint32_t kSliceMs = 20;

    CRecordingStallWatch(int64_t out, uint32_t stallMs)
        : _nLastOut(out), _stall(stallMs), _moved(std::chrono::steady_clock::now())
    {
    }

    // Whether the out point, as looked at now, has stood still for the stall time.
    bool Stalled(int64_t out)
    {
        const auto now = std::chrono::steady_clock::now();
        if (out != _nLastOut) {
            _nLastOut = out;
            _moved = now;
            return false;
        }
        return now - _moved >= _stall;
    }

    // Waits until the next look, or less once cancelled() holds.
    static void WaitForNextLook(const std::function<bool()>& cancelled)
    {
        for (uint32_t waited = 0; waited < kLookMs && !cancelled(); waited += kSliceMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }

private:
    int64_t _nLastOut;
    std::chrono::milliseconds _stall;
    std::chrono::steady_clock::time_point _moved;
};
