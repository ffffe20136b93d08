#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/Socket.h"

// Control connections let go of while their server still owes the commands left with it. Closed at once, the
// connection would answer the server's next reply with a reset, and a server that reads no command during a
// transfer (it reads them once its data ends) would end its session before it reads them. So the sending side is
// shut (the server reads the commands, then the end) and the connection is kept until the server closes it too, or
// for kBound at most; the kept ones are looked at, and the done ones closed, each time one more is kept, and all
// are closed as the library unloads.
class CLingeringControls
{
public:
    static constexpr std::chrono::seconds kBound{120};

    static void Keep(platform::Socket socket);
    // How many are kept now (tests).
    static size_t Count();

private:
    struct Kept {
        platform::Socket socket;
        std::chrono::steady_clock::time_point until;
    };
    static CLingeringControls& Instance();
    // Closes those whose server closed too, or whose bound passed.
    void Sweep();

    std::mutex _lock;
    std::vector<Kept> _kept;
};
