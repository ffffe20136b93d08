// The video server client's side of a server that says anything: the welcome message and its block size, the
// resolution of a clip location ("SITE CMSK", "SITE GNFN" and its proposals), the RPC port reply ("SITE RPCP")
// and the binary RPC replies. Input: byte 0 picks the clip name to resolve (bits 0-1) and whether a resolved name
// is checked (bit 2), bytes 1-2 the control length (big-endian), then the control bytes (everything the server
// replies on the control connection, in one piece), then the RPC replies, each a 16-bit big-endian length and its
// bytes, one received for each request. The replies are read from memory through the client's streams and the
// commands and requests kept there, so an input costs no wait and no send thread; the connections are still made,
// to the loopback peer's ports, whatever a reply names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rixclient/CRixFtpClient.h"
#include "tests/fuzz/FuzzPeer.h"
#include "tests/fuzz/FuzzStream.h"

namespace
{

volatile uint32_t g_nSink;

constexpr const char* kClipNames[] = {
    "[12]?_news.CLP",       // pages, any camera
    "004512?_news.CLP",     // a location, any camera
    "004512[AC]_news.CLP",  // a location, cameras given
    "004512A_news.CLP",     // resolved: checked
};

// The RPC replies in turn, one per receive; after the last the server has closed the connection.
class RpcReplies : public IByteStream
{
public:
    explicit RpcReplies(std::vector<fuzzstream::MemoryStream>& replies) : _replies(replies) {}
    int WaitReadable(uint32_t) override { return 1; }
    int64_t Recv(void* data, size_t size) override
    {
        if (_nNext >= _replies.size())
            return 0;
        const int64_t n = _replies[_nNext].Recv(data, size);
        ++_nNext;
        return n;
    }
    int LastError() const override { return 0; }

private:
    std::vector<fuzzstream::MemoryStream>& _replies;
    size_t _nNext = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const char* clipName = kClipNames[data[0] % 4];
    const size_t controlLength = std::min<size_t>(size_t{data[1]} << 8 | data[2], size - 3);
    fuzzstream::MemoryStream replies(std::string(reinterpret_cast<const char*>(data + 3), controlLength));
    // Each RPC reply is one receive: the stream of a reply ends where the next begins.
    std::vector<fuzzstream::MemoryStream> rpcReplies;
    for (size_t at = 3 + controlLength; at + 2 <= size;) {
        const size_t length = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
        rpcReplies.emplace_back(std::string(reinterpret_cast<const char*>(data + at + 2), length));
        at += 2 + length;
    }
    RpcReplies rpc(rpcReplies);
    // The peer only takes the connections.
    fuzzpeer::Peer& peer = fuzzpeer::Peer::Get();

    CRixFtpClient client("fuzz");
    FtpTimeouts timeouts;
    timeouts.nPingMs = 20;
    timeouts.nControlMs = 30;
    client.SetTimeouts(timeouts);
    RixTimeouts rixTimeouts;
    rixTimeouts.nRpcMs = 30;
    rixTimeouts.nKeepAliveStopMs = 30;
    client.SetRixTimeouts(rixTimeouts);
    client.SetReplyStream(&replies);
    client.SetRpcReplyStream(&rpc);
    // The commands and requests stay in memory: the replies do not depend on them.
    fuzzstream::LineSink commands, requests;
    client.SetCommandSink(&commands);
    client.SetRpcRequestSink(&requests);
    client.SetClipUrl("ftp://Korvo:wqt@127.0.0.1:" + std::to_string(peer.ControlPort()) + "/clips/" + clipName, false);
    if (client.Connect() == 0) {
        g_nSink = client.GetServerBlockSize();
        std::string url;
        client.GetClipUrl(&url, (data[0] & 4) != 0);
        g_nSink = static_cast<uint32_t>(url.size());
        if (client.OpenRpcConnection(peer.StreamPort()) == 0) {
            uint32_t first = 0, in = 0, out = 0;
            bool flag = false;
            TcDate date{};
            client.RpcSeqInOut(3, &in, &out, 1);
            client.RpcSeqStatus(3, &first, &in, &out, &flag, 1);
            client.RpcField2Tc(1, 0, 360000, &first, &date, 1);
            g_nSink = first + in + out + flag;
        }
    }
    client.CloseRpcConnection();
    client.Close(true, false);
    return 0;
}
