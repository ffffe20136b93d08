// The receiver's block streams as they arrive: server blocks read by the TCP block reader or by the video server
// block reader over a transfer (its commands answered in memory as the simulator does), and taken apart by a frame
// reader, which for DVCPRO unpacks every frame. The stream's bytes come from memory through the readers' streams,
// so an input costs no transfer of its zeros and no wait on a peer; the connections are still made to the loopback
// peer. Input: byte 0 picks the frame reader (bits 0-1: IMX, DVCPRO, VC-3, none: blocks only), the transport (bit
// 2: TCP, server), the block size (bit 3: 2 MB, 8 MB) and whether the stream ends after the last piece (bit 4)
// instead of at a block's end; byte 1 the video system, track count and sample width as FrameParserFuzzer does.
// The rest are pieces of the stream, each a block number (one byte, modulo 3), a 24-bit big-endian offset in the
// block, a 16-bit big-endian length and its bytes; everything else is zero. Seeds are blocks of the project's block
// writer with their zero runs left out.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "receiver/CKorvoBlockRixFTPReader.h"
#include "receiver/CKorvoBlockTCPReader.h"
#include "receiver/CReceiverKorvoDVCProReader.h"
#include "receiver/CReceiverKorvoIMXReader.h"
#include "receiver/CReceiverKorvoVC3Reader.h"
#include "serverblock/ServerBlock.h"
#include "tests/fuzz/FuzzFrames.h"
#include "tests/fuzz/FuzzPeer.h"
#include "tests/fuzz/FuzzStream.h"

namespace
{

using fuzzframes::g_nSink;
constexpr uint32_t kFirstField = 360000;

// The bytes of one command's answer: before, the transfer when asked for, after.
struct SimulatedAnswer {
    std::string before;
    bool transfer = false;
    std::string after;
};

// The answers of the video server simulator, with the stream as the retrieved clip.
SimulatedAnswer Simulator(const std::string& command, size_t clipBytes)
{
    const std::string verb = command.substr(0, command.find(' '));
    const std::string argument = command.size() > verb.size() + 1 ? command.substr(verb.size() + 1) : "";
    SimulatedAnswer answer;
    if (verb == "USER")
        answer.before = "331 Password required\r\n";
    else if (verb == "PASS")
        answer.before = "230 User logged in\r\n";
    else if (verb == "NOOP")
        answer.before = "200 NOOP command successful\r\n";
    else if (verb == "TYPE")
        answer.before = "200 Type set to " + argument + "\r\n";
    else if (verb == "CWD")
        answer.before = "250 CWD command successful\r\n";
    else if (verb == "SIZE")
        answer.before = "213 " + std::to_string(clipBytes) + "\r\n";
    else if (verb == "PASV")
        answer.before = fuzzpeer::Peer::Get().PassiveReply();
    else if (verb == "REST")
        answer.before = "350 Restarting at " + argument + "\r\n";
    else if (verb == "SITE" && argument.rfind("SEEK ", 0) == 0)
        answer.before = "200 Seek position set to " + argument.substr(5) + "\r\n";
    else if (verb == "RETR") {
        answer.before = "150 Opening BINARY mode data connection for " + argument + "\r\n";
        answer.transfer = true;
        answer.after = "226 Transfer complete\r\n";
    } else if (verb == "STAT")
        answer.before = "211 Transfer of " + argument + " in progress\r\n";
    else if (verb == "ABOR")
        answer.before = "226 ABOR command successful\r\n";
    else if (verb == "QUIT")
        answer.before = "221 Goodbye\r\n";
    else
        answer.before = "500 " + verb + " not understood\r\n";
    return answer;
}

// Cancels a reader, from another thread as the receiver does, when an input takes longer than a few seconds: a
// server that answers without a welcome is tried again until then, and so is a peer too slow to answer on a
// loaded machine. One thread for the process looks now and then, so that an input starts no thread for it.
class Watchdog
{
public:
    static Watchdog& Get()
    {
        static Watchdog watchdog;
        return watchdog;
    }

    // Watches one input while it lives; a cancel under way has ended when it goes.
    class Watch
    {
    public:
        explicit Watch(std::function<void()> cancel) { Get().Arm(std::move(cancel)); }
        ~Watch() { Get().Arm(nullptr); }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
    };

private:
    Watchdog() : _thread([this] { Run(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(_lock);
            _bStop = true;
        }
        _wake.notify_one();
        _thread.join();
    }

    void Arm(std::function<void()> cancel)
    {
        std::lock_guard lock(_lock);
        _cancel = std::move(cancel);
        _deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    }

    void Run()
    {
        std::unique_lock lock(_lock);
        while (!_wake.wait_for(lock, std::chrono::milliseconds(250), [this] { return _bStop; })) {
            if (_cancel && std::chrono::steady_clock::now() >= _deadline) {
                // Under the lock: the input's reader outlives the cancel.
                _cancel();
                _cancel = nullptr;
            }
        }
    }

    std::mutex _lock;
    std::condition_variable _wake;
    bool _bStop = false;
    std::function<void()> _cancel;
    std::chrono::steady_clock::time_point _deadline;
    std::thread _thread;
};

// The server block reader talking to the simulator in memory: each command is answered at once into the replies,
// and every control connection (to the loopback peer, which only takes it) starts with the welcome again. The
// transfer's data connection is the peer's passive port, its bytes the stream.
class SimulatedServerReader : public CKorvoBlockRixFTPReader
{
public:
    SimulatedServerReader(std::string welcome, size_t clipBytes)
        : CKorvoBlockRixFTPReader(1, kFirstField),
          _welcome(std::move(welcome)),
          _commands([this, clipBytes](const std::string& command) { Respond(command, clipBytes); })
    {
        _replies.Restart(_welcome);
        SetReplyStream(&_replies);
        SetCommandSink(&_commands);
        // A dump is 8 MB written to a file, for every refused block.
        SetBlockDumps(false);
    }
    ~SimulatedServerReader() override
    {
        // Its threads and its last commands end while the simulator is still there.
        Close();
        CKorvoFtpClient::Close(true, false);
        SetReplyStream(nullptr);
        SetCommandSink(nullptr);
    }

protected:
    void CloseSockets() override
    {
        CKorvoBlockRixFTPReader::CloseSockets();
        _replies.Restart(_welcome);
    }

private:
    void Respond(const std::string& command, size_t clipBytes)
    {
        const SimulatedAnswer answer = Simulator(command, clipBytes);
        _replies.Append(answer.before);
        if (answer.transfer)
            _transfers.push_back(fuzzpeer::Peer::Get().AcceptPassive(500));
        _replies.Append(answer.after);
    }

    const std::string _welcome;
    fuzzstream::ReplyQueue _replies;
    fuzzstream::LineSink _commands;
    std::vector<platform::Socket> _transfers;
};

std::unique_ptr<CKorvoBlockReader> MakeBlockReader(bool server, uint32_t blockSize, fuzzstream::MemoryStream& stream)
{
    if (!server) {
        auto reader = std::make_unique<CKorvoBlockTCPReader>(blockSize);
        reader->SetStream(&stream);
        return reader;
    }
    const std::string welcome = "220 Korvo FTP Server (v) 7.07 B: " + std::to_string(blockSize >> 20) + "\r\n";
    auto reader = std::make_unique<SimulatedServerReader>(welcome, stream.Length());
    reader->SetDataStream(&stream);
    RixBlockReaderWaits waits;
    waits.nNoWelcomeMs = 1;
    waits.nNoWelcomeSpreadMs = 1;
    waits.nConnectRetryMs = 1;
    waits.nConnectRetries = 1;
    waits.nBlockMs = 2000;
    waits.nReconnectMs = 1;
    waits.nCloseBlockMs = 100;
    waits.nRecoveries = 1;
    reader->SetWaits(waits);
    FtpTimeouts timeouts;
    timeouts.nPingMs = 20;
    timeouts.nControlMs = 1000;
    timeouts.nDataMs = 500;
    reader->SetTimeouts(timeouts);
    RixTimeouts rixTimeouts;
    rixTimeouts.nKeepAliveMs = 1000;
    rixTimeouts.nKeepAliveStopMs = 100;
    rixTimeouts.nPacingWaitMs = 10;
    rixTimeouts.nAbortReceiveMs = 100;
    reader->SetRixTimeouts(rixTimeouts);
    return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t kind = data[0] & 3;
    const bool server = (data[0] & 4) != 0;
    const uint32_t blockSize = data[0] & 8 ? kBlockSize8MB : kBlockSize2MB;
    const bool cut = (data[0] & 16) != 0;
    const int32_t system = 3 + (data[1] & 0x07) % 6;
    const int32_t tracks = (data[1] >> 3) % 9;
    const int32_t bits = data[1] & 0x80 ? 24 : 16;

    fuzzstream::MemoryStream stream;
    size_t end = 0, whole = 0;
    for (size_t at = 2; at + 6 <= size;) {
        const uint32_t block = data[at] % 3;
        const uint32_t offset = (uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 | data[at + 3]) % blockSize;
        const size_t length =
            std::min<size_t>({size_t{data[at + 4]} << 8 | data[at + 5], size - at - 6, blockSize - offset});
        const size_t from = size_t{block} * blockSize + offset;
        stream.Add(from, std::string(reinterpret_cast<const char*>(data + at + 6), length));
        end = std::max(end, from + length);
        whole = std::max(whole, (block + 1) * size_t{blockSize});
        at += 6 + length;
    }
    stream.Resize(cut ? end : whole);

    // The peer only takes the connections: the server's side of the conversation is simulated in memory.
    fuzzpeer::Peer& peer = fuzzpeer::Peer::Get();
    const std::string source =
        server ? "ftp://Korvo:wqt@127.0.0.1:" + std::to_string(peer.ControlPort()) + "/clips/004512A_news.CLP"
               : "127.0.0.1:" + std::to_string(peer.StreamPort());

    std::unique_ptr<CKorvoBlockReader> blocks = MakeBlockReader(server, blockSize, stream);
    if (kind == 3) {
        Watchdog::Watch watch([&blocks] { blocks->Cancel(); });
        if (blocks->Open(source) == 0) {
            uint32_t perField = 0;
            for (int n = 0; n < 4 && blocks->ReadNextBlock(&perField) == 0; ++n)
                g_nSink = perField;
        }
        blocks->Close();
        return 0;
    }
    std::unique_ptr<CReceiverFReader> reader;
    if (kind == 0)
        reader = std::make_unique<CReceiverKorvoIMXReader>(std::move(blocks), false, 1);
    else if (kind == 1)
        reader = std::make_unique<CReceiverKorvoDVCProReader>(std::move(blocks), false, 1);
    else
        reader = std::make_unique<CReceiverKorvoVC3Reader>(std::move(blocks), false, 1);
    Watchdog::Watch watch([&reader] { reader->Cancel(); });
    if (reader->Open(source, system, 50, tracks, bits) == 0)
        fuzzframes::ReadAll(*reader, tracks);
    else
        reader->Close();
    return 0;
}
