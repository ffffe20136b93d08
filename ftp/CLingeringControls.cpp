/*
 * Holds shut-for-sending control sockets in one process-wide list, guarded by a mutex, until the
 * peer closes too or a deadline passes. Keep and Count both sweep the list under the lock before
 * acting, so finished entries are dropped lazily. Sweep drains pending input without blocking,
 * which tells a peer still open from one that has closed.
 */
#include "ftp/CLingeringControls.h"

#include <sys/socket.h>

#include <cerrno>

CLingeringControls& CLingeringControls::Instance()
{
    static CLingeringControls instance;
    return instance;
}

void CLingeringControls::Keep(platform::Socket socket)
{
    if (!socket.IsValid())
        return;
    socket.ShutdownSend();
    CLingeringControls& self = Instance();
    std::lock_guard lock(self._lock);
    self.Sweep();
    self._kept.push_back({std::move(socket), std::chrono::steady_clock::now() + kBound});
}

size_t CLingeringControls::Count()
{
    CLingeringControls& self = Instance();
    std::lock_guard lock(self._lock);
    self.Sweep();
    return self._kept.size();
}

void CLingeringControls::Sweep()
{
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(_kept, [now](Kept& kept) {
        // The replies that came are read and dropped: nobody awaits them any more.
        char discard[4096];
        for (;;) {
            const ssize_t n = ::recv(kept.socket.Fd(), discard, sizeof discard, MSG_DONTWAIT);
            if (n > 0)
                continue;
            // With nothing pending on a live connection, the entry stays only until its deadline.
            // A recv of 0 (peer closed) or any other error removes it at once.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return now >= kept.until;
            return true;  // the server closed its side too, or the connection broke
        }
    });
}
