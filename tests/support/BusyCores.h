#pragma once

#include <algorithm>
#include <thread>
#include <vector>

namespace testsupport
{

// Keeps every core of the machine busy for as long as it lives: a spinning thread per core, as a loaded machine has
// them, so that a test exposed to timing meets the scheduler's delays while its rows run.
class BusyCores
{
public:
    BusyCores()
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            _spinners.emplace_back([](std::stop_token stop) {
                while (!stop.stop_requested()) {
                }
            });
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

    unsigned Cores() const { return static_cast<unsigned>(_spinners.size()); }

private:
    std::vector<std::jthread> _spinners;
};

}  // namespace testsupport
