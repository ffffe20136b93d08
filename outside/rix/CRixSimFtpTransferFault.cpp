// The faults of an upload or a download as a server shows them on the wire: a refusal, a reset data connection,
// a closed control connection, a server that stops answering for a while, an end reply held.
#include <sys/socket.h>

#include "outside/rix/CRixSimFtpSession.h"
#include "outside/rix/CRixSimServer.h"

namespace rixsim
{

bool CRixSimFtpSession::TransferFault(Job& job, bool bAtEnd)
{
    const RixSimFault fault = *job._oFault;
    switch (fault._eKind) {
        case RixSimFaultKind::CutData:
            return bAtEnd;
        case RixSimFaultKind::StallData:
            return bAtEnd || Stall(job);
        case RixSimFaultKind::RefuseData: {
            // The file keeps what it took; the server closes the data connection and says why.
            job._szEnd = std::to_string(fault._nCode) + " " + fault._szText;
            std::lock_guard lock(_mxTransfer);
            _sockData.Close();
            return false;
        }
        case RixSimFaultKind::ResetData: {
            // Also at the upload's end: every byte is in, yet the connection ends with a reset, not the client's
            // close, and the upload is answered 426.
            std::lock_guard lock(_mxTransfer);
            const linger reset{1, 0};
            setsockopt(_sockData.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            _sockData.Close();
            return false;
        }
        case RixSimFaultKind::CloseControl: {
            job._szEnd = kNoEnd;
            _sock.Shutdown();
            std::lock_guard lock(_mxTransfer);
            _sockData.Close();
            return false;
        }
        case RixSimFaultKind::Freeze:
            job._oFault.reset();
            if (bAtEnd || job._eDirection != Direction::Receive) {
                // A server stopped as the upload ends owes its reply until it goes on; a download's data waits too.
                _server.Freeze(fault._nDelayMs);
                return _server.WaitThaw();
            }
            _server.Freeze(fault._nDelayMs);
            return true;
        case RixSimFaultKind::HoldReply:
            job._oFault.reset();
            // At the end the reply waits; mid-way the data does (nothing more is read) until the client ends it,
            // and what it sent is taken then. An ABOR ends the transfer either way.
            if (bAtEnd) {
                if (job._eDirection != Direction::Receive) {
                    // A download's data ends whole; only its end reply waits.
                    std::lock_guard lock(_mxTransfer);
                    _sockData.Close();
                }
                return _server.HoldReply(fault._nDelayMs, [this] { return _bAbort.load(); });
            }
            return _server.HoldReply(fault._nDelayMs, [this] { return _bAbort || _sockData.PeerGone(); }) || !_bAbort;
        default:
            job._oFault.reset();
            return true;
    }
}

}  // namespace rixsim
