/*
 * Tests the TCP block reader. It parses "host[:port]" source texts, receives a whole clip file
 * streamed by the browser's block sender and compares it block by block with the file, handles a
 * peer that closes in the middle of a block, is cancelled while waiting on a silent peer, and
 * reads the next block ahead from an in-memory byte stream. Each threaded test runs the peer on
 * its own thread or task, so the reader's blocking calls on the test thread can complete. The read
 * codes seen are kReadOk for each whole block, then kReadShort when the stream ends or is
 * cancelled, then kReadNotConnected on every later read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "browser/CTcpBlockSender.h"
#include "platform/Socket.h"
#include "receiver/CKorvoBlockTCPReader.h"
#include "receiver/ReceiverBlocks.h"
#include "receiver/ReceiverClips.h"
#include "support/FileTestKit.h"
#include "support/WaitUntil.h"

namespace
{

using parvexclip::Bytes;
using parvexclip::MediaDir;
using namespace receivertest;

TEST(TcpBlockReader, SourceTexts)
{
    // Each case gives a source text, whether parsing must succeed, and the host and port it must
    // yield. A text without a port is expected to give port 1666. A port of 0, a port above 65535,
    // a port with trailing letters, an empty port and an empty host are all rejected.
    const struct {
        const char* source;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"10.1.2.3", true, "10.1.2.3", 1666},
        {"10.1.2.3:7000", true, "10.1.2.3", 7000},
        {"host:65535", true, "host", 65535},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:7x", false, "", 0},
        {"host:", false, "", 0},
        {":7000", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        uint16_t port = 0;
        // Host and port are checked only for texts that parse; after a rejected text their values
        // are left unchecked.
        EXPECT_EQ(CKorvoBlockTCPReader::ParseSource(c.source, &host, &port), c.ok) << c.source;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
    // Port 99999 does not fit 16 bits, so Open returns 1 and the reader stays unconnected.
    CKorvoBlockTCPReader reader(0x200000);
    EXPECT_EQ(reader.Open("127.0.0.1:99999"), 1);
    // perField starts at 7, so the check below shows that a read without a connection overwrites
    // it with 0.
    uint32_t perField = 7;
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadNotConnected);
    EXPECT_EQ(perField, 0u);
}

class TcpBlockPairThreads : public ::testing::TestWithParam<ClipSpec>
{
};

// A clip file streamed by the browser's sender arrives block by block, byte for byte, in every layout.
TEST_P(TcpBlockPairThreads, BlocksArriveAsWritten)
{
    ASSERT_FALSE(MediaDir().empty());
    const ClipSpec& clipSpec = GetParam();
    const std::string path = (testsupport::FreshDir(std::string("tcp-pair-") + clipSpec.pszName) / "clip.mxf").string();
    ClipWriter writer(clipSpec);
    ASSERT_TRUE(writer.WriteAll(path));
    const Bytes file = parvexclip::ReadFile(path);
    // The reader is built with the block size of this layout, so each ReadNextBlock call takes one
    // block of the file.
    const uint32_t blockSize = BlockSizeOf(clipSpec);

    TCPBlockSender sender;
    ASSERT_EQ(sender.Listen(), 0);
    std::string address;
    ASSERT_EQ(sender.GetPublishedAddress("127.0.0.1", &address), 0);
    // WaitForConnection blocks, so it runs as an async task while this thread connects the reader;
    // get() afterwards collects its result, which must be 0.
    auto waiting = std::async(std::launch::async, [&] { return sender.WaitForConnection(5000); });
    CKorvoBlockTCPReader reader(blockSize);
    ASSERT_EQ(reader.Open(address), 0);
    ASSERT_EQ(waiting.get(), 0);
    // Sending starts only once the connection has been accepted.
    ASSERT_EQ(sender.StartSending(path), 0);

    // Find a field a little into the clip first, then read on to the end.
    uint32_t perField = 0;
    // Asks for the field three past the first; for every layout the test expects element 3 and one
    // unit per field.
    const int32_t element = reader.SetFirstField(kFirstField + 3, &perField);
    EXPECT_EQ(element, 3);
    EXPECT_EQ(perField, 1u);
    uint32_t blocks = 0;
    int rc = 0;
    do {
        // Block n of the stream is the file's bytes from kHeaderArea + n * blockSize. For example,
        // block 2 starts at kHeaderArea + 2 * blockSize. The first pass checks the block that
        // SetFirstField already loaded, because the loop compares before it reads.
        const uint64_t at = kHeaderArea + uint64_t{blocks} * blockSize;
        ASSERT_LE(at + blockSize, file.size());
        ASSERT_EQ(0, std::memcmp(reader.GetBlockBuffer(), file.data() + at, blockSize)) << blocks;
        ExpectBlockPictures(reader, writer, "stream");
        ++blocks;
    } while ((rc = reader.ReadNextBlock(&perField)) == 0);
    // The stream ends after the last whole piece: the reader reports the end, then that it is disconnected.
    EXPECT_EQ(rc, CKorvoBlockTCPReader::kReadShort);
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadNotConnected);
    // Only whole blocks past the header area arrive. For example, with 2.5 blocks of data after
    // the header, 2 blocks are counted.
    EXPECT_EQ(blocks * uint64_t{blockSize}, (file.size() - kHeaderArea) / blockSize * blockSize);
    sender.Stop();
    EXPECT_FALSE(sender.HasFailed());
}

INSTANTIATE_TEST_SUITE_P(Layouts, TcpBlockPairThreads, ::testing::ValuesIn(kClipFiles), ClipName);

// A sender that dies after one and a half blocks: one block, then the short end, then "not connected".
TEST(TcpBlockReaderThreads, SenderDyingMidBlockIsReported)
{
    // Both blocks are 2 MB BAVD blocks, and the second starts at the field right after the first
    // block's pictures.
    const receivertest::BlockSpec clipSpec{"", KORVOMXF_BLOCK_BAVD_2MB, 3, 1};
    const receivertest::WrittenBlock first = receivertest::WriteBlock(clipSpec, 5000, 1);
    const receivertest::WrittenBlock second =
        receivertest::WriteBlock(clipSpec, 5000 + static_cast<uint32_t>(first.pictures.size()), 2);
    platform::Socket listener;
    // Port 0 lets the system choose a port; LocalPort tells the reader which one it got.
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 1));
    std::thread peer([&] {
        platform::Socket s = listener.Accept(5000);
        s.SendAll(first.block.data(), first.block.size(), 5000);
        // Only half of the second block is sent before the close, so the second read comes up
        // short.
        s.SendAll(second.block.data(), second.block.size() / 2, 5000);
        s.Close();
    });
    CKorvoBlockTCPReader reader(0x200000);
    ASSERT_EQ(reader.Open("127.0.0.1:" + std::to_string(listener.LocalPort())), 0);
    uint32_t perField = 0;
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadOk);
    EXPECT_EQ(reader.GetBlockData()->GetFirstField(), 5000u);
    // The BAVD block is told by its marker although the stream's blocks are 2 MB.
    EXPECT_NE(dynamic_cast<const CKorvo8MBlockData*>(reader.GetBlockData()), nullptr);
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadShort);
    // After the short read, no field counts as being in the block.
    EXPECT_FALSE(reader.IsFieldInBlock(0));
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadNotConnected);
    peer.join();
}

// A cancel wakes a reader that waits on a silent sender.
TEST(TcpBlockReaderThreads, CancelEndsAWaitingRead)
{
    platform::Socket listener;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 1));
    // The accepted socket is kept outside the thread, so the connection stays open and silent
    // while the reader waits on it.
    platform::Socket accepted;
    std::thread peer([&] { accepted = listener.Accept(5000); });
    CKorvoBlockTCPReader reader(0x200000);
    ASSERT_EQ(reader.Open("127.0.0.1:" + std::to_string(listener.LocalPort())), 0);
    peer.join();
    std::thread canceller([&] {
        // The 100 ms delay lets ReadNextBlock be blocked on the silent peer before the cancel
        // comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        reader.Cancel();
    });
    uint32_t perField = 0;
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadShort);
    canceller.join();
    EXPECT_FALSE(reader.IsConnected());
}

// Bytes from memory, handed out as asked, counted.
class CountingStream : public IByteStream
{
public:
    // WaitReadable always reports data. Recv copies as much as was asked for, up to what is left,
    // and returns 0 once every byte has been handed out.
    explicit CountingStream(Bytes bytes) : _bytes(std::move(bytes)) {}
    int WaitReadable(uint32_t) override { return 1; }
    int64_t Recv(void* data, size_t size) override
    {
        const size_t at = _nHanded.load();
        const size_t n = std::min(size, _bytes.size() - at);
        std::memcpy(data, _bytes.data() + at, n);
        _nHanded += n;
        return static_cast<int64_t>(n);
    }
    int LastError() const override { return 0; }
    size_t Handed() const { return _nHanded.load(); }

private:
    const Bytes _bytes;
    // The count is atomic because the test thread polls Handed while the reader takes bytes in.
    std::atomic<size_t> _nHanded{0};
};

// The block after the current one is taken in while the current one is read; a cancel still ends the reads,
// also with a block taken in already.
TEST(TcpBlockReaderThreads, TheNextBlockIsTakenInWhileTheCurrentOneIsRead)
{
    const receivertest::BlockSpec clipSpec{"", KORVOMXF_BLOCK_BAVD_2MB, 3, 1};
    Bytes stream;
    uint32_t field = 5000;
    for (int i = 0; i < 3; ++i) {
        const receivertest::WrittenBlock block = receivertest::WriteBlock(clipSpec, field, static_cast<uint8_t>(i + 1));
        stream.insert(stream.end(), block.block.begin(), block.block.end());
        field += static_cast<uint32_t>(block.pictures.size());
    }
    // The stream is exactly three 2 MB blocks.
    ASSERT_EQ(stream.size(), 3u * 0x200000);
    CountingStream source(stream);
    platform::Socket listener;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, 1));
    CKorvoBlockTCPReader reader(0x200000);
    // The bytes come from source; the listener is there only so that Open has a peer to connect
    // to.
    reader.SetStream(&source);
    ASSERT_EQ(reader.Open("127.0.0.1:" + std::to_string(listener.LocalPort())), 0);
    uint32_t perField = 0;
    ASSERT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadOk);
    EXPECT_EQ(reader.GetBlockData()->GetFirstField(), 5000u);
    // The count reaches 4 MB while the first block is still current, which shows that the second
    // block was taken in before it was asked for.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return source.Handed() == 2u * 0x200000; }));
    EXPECT_EQ(0, std::memcmp(reader.GetBlockBuffer(), stream.data(), 0x200000));
    ASSERT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadOk);
    EXPECT_EQ(0, std::memcmp(reader.GetBlockBuffer(), stream.data() + 0x200000, 0x200000));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return source.Handed() == stream.size(); }));
    // The cancel comes with the third block already taken in, yet the next read still ends with
    // kReadShort instead of handing that block out.
    reader.Cancel();
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadShort);
    EXPECT_EQ(reader.ReadNextBlock(&perField), CKorvoBlockTCPReader::kReadNotConnected);
    EXPECT_EQ(reader.Close(), 0);
}

}  // namespace
