// Moves a clip of 8 MB BAVD blocks (1 GiB by default) through the receiver's block readers and prints each rate
// against curl downloading the same bytes from the same simulator in the same run:
//   - the server block reader (FTP with field seek, receive thread, double buffering) from the simulator;
//   - the TCP block stream: the browser's sender reading the clip file, the receiver's TCP reader.
// Usage: bench_receiver [size in MiB] [runs]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bench/BenchArgs.h"
#include "browser/CTcpBlockSender.h"
#include "outside/rix/CRixSimServer.h"
#include "receiver/CKorvoBlockRixFTPReader.h"
#include "receiver/CKorvoBlockTCPReader.h"
#include "tests/receiver/SdBlockWriter.h"

namespace fs = std::filesystem;

namespace
{

// Size of every block in the simulator's store, in the file and in both readers; 0x800000 is
// 8388608 bytes.
constexpr uint32_t kBlock = 0x800000;
// First field of block 0; BlockN numbers each later block on from it.
constexpr uint32_t kFirstField = 360000;
constexpr uint32_t kMediaHeader = 65;  // the block's first field, big-endian, opens the media header

// Steady clock in seconds, so timings are not disturbed by changes to the wall clock.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One block of the block writer: SD pictures with one audio group, as a server records them.
std::vector<uint8_t> TemplateBlock(uint32_t* fields)
{
    // Fills one zeroed block by adding the same picture until AddPicture returns anything but OK.
    // The count of accepted pictures goes to *fields, which BlockN uses as the step in first field
    // from one block to the next.
    KorvoMXFBlockWriter writer;
    writer.SetBlockType(KORVOMXF_BLOCK_BAVD_8MB);
    receivertest::ConfigureSdWriter(writer, 3, 1);
    std::vector<uint8_t> block(kBlock, 0);
    writer.SetFirstField(kFirstField);
    writer.SetBlockBuffer(block.data(), kBlock);
    std::vector<uint8_t> video(100000), audio(0x2E00);
    for (size_t i = 0; i < video.size(); ++i)
        video[i] = static_cast<uint8_t>(i * 31);
    KorvoMXFVideoInfo info{};
    info._nVideoFormat = 1;
    info._nSize = static_cast<uint32_t>(video.size());
    info._nWidth = 720;
    info._nLines = 576;
    KorvoMXFAudioInfo audioInfo{1, 0x2E00, 4};
    *fields = 0;
    // Ends on the first non-OK result of any kind; the bytes the writer never reached stay zero.
    while (writer.AddPicture(1, &info, video.data(), 1, &audioInfo, audio.data(), 0, nullptr, nullptr) == KORVOMXF_OK)
        ++*fields;
    return block;
}

std::vector<uint8_t> BlockN(const std::vector<uint8_t>& templateBlock, uint32_t fields, uint32_t n)
{
    // Each block is the template with only the four bytes at kMediaHeader replaced. With 60
    // pictures per block, block 2 gets 360000 + 120 = 360120 = 0x00057EB8, written as 00 05 7E B8.
    std::vector<uint8_t> block = templateBlock;
    const uint32_t first = kFirstField + n * fields;
    const uint8_t bytes[4] = {static_cast<uint8_t>(first >> 24), static_cast<uint8_t>(first >> 16),
                              static_cast<uint8_t>(first >> 8), static_cast<uint8_t>(first)};
    std::memcpy(block.data() + kMediaHeader, bytes, 4);
    return block;
}

// Seconds of a curl download, or -1.
double Curl(const std::string& url)
{
    const double start = Now();
    // The time includes starting curl itself; the download goes to /dev/null, so nothing is
    // written to disk.
    const int rc = std::system(("curl -s -S -o /dev/null " + url).c_str());
    return rc == 0 ? Now() - start : -1;
}

double ServerReader(const std::string& url, uint32_t blocks)
{
    // A failed Open or a block count other than expected turns the time into -1. Reading stops at
    // the first nonzero result of ReadNextBlock, and the per-field value is ignored.
    CKorvoBlockRixFTPReader reader(1, kFirstField);
    const double start = Now();
    if (reader.Open(url) != 0)
        return -1;
    uint32_t count = 0, perField = 0;
    while (reader.ReadNextBlock(&perField) == 0)
        ++count;
    const double seconds = Now() - start;
    // Closing comes after the clock stops, so it is not timed.
    reader.Close();
    return count == blocks ? seconds : -1;
}

double TcpPair(const fs::path& file, uint32_t blocks)
{
    TCPBlockSender sender;
    if (sender.Listen() != 0)
        return -1;
    std::string address;
    sender.GetPublishedAddress("127.0.0.1", &address);
    // The sender waits for the connection on another thread while the reader connects on this one,
    // so Listen must come before both. get() blocks until the accept succeeds or the 5000 timeout
    // passes.
    auto waiting = std::async(std::launch::async, [&] { return sender.WaitForConnection(5000); });
    CKorvoBlockTCPReader reader(kBlock);
    const double start = Now();
    // The clock covers the connection, the accept and the start of sending. If Open fails, the
    // future's destructor still waits for WaitForConnection to return before TcpPair gives back
    // -1.
    if (reader.Open(address) != 0 || waiting.get() != 0 || sender.StartSending(file.string()) != 0)
        return -1;
    uint32_t count = 0, perField = 0;
    while (reader.ReadNextBlock(&perField) == 0)
        ++count;
    const double seconds = Now() - start;
    sender.Stop();
    return count == blocks ? seconds : -1;
}

// Drops the page cache so that the sender reads the file from the disk; false when not allowed.
bool DropCaches()
{
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    // False when the write to drop_caches is refused, as it is without root.
    return static_cast<bool>(drop.flush());
}

// False for a line that FAILED.
bool Report(const char* what, double mine, double curl, uint64_t bytes)
{
    // Bytes counts only the blocks, not the zero header area at the front of the file.
    const double mib = static_cast<double>(bytes) / (1 << 20);
    // A run that failed leaves -1 in its best time, which prints FAILED here.
    if (mine <= 0 || curl <= 0) {
        std::printf("%-28s FAILED (reader %.3f s, curl %.3f s)\n", what, mine, curl);
        return false;
    }
    // The ratio is curl's time over the reader's: curl 2.0 s against a reader at 2.5 s gives 0.80.
    // The goal is only printed and does not affect the result.
    std::printf("%-28s reader %8.1f MiB/s   curl %8.1f MiB/s   ratio reader/curl %.2f (goal >= 0.90)\n", what,
                mib / mine, mib / curl, curl / mine);
    return true;
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_receiver [folder to work in, default the temporary one] [size in MiB, 1 to 65536, default 1024]\n"
    "                      [runs, 1 to 100, default 2]\n"
    "Reads a clip of 8 MB blocks through the server block reader from the video server simulator and through the\n"
    "TCP block stream, against curl moving the same bytes; the best of the runs. Its files lie in a folder of its\n"
    "own inside the one given, removed at the end.\n";

int main(int argc, char** argv)
{
    bench::ReadOptions(argc, argv, 3, kUsage);
    const uint64_t mib = bench::CountArgument(argc, argv, 2, 1, 65536, 1024, "size in MiB", kUsage);
    const int runs = static_cast<int>(bench::CountArgument(argc, argv, 3, 1, 100, 2, "runs", kUsage));
    // For example, 1024 MiB gives 128 blocks; sizes under 8 MiB still give 1 block, and any
    // remainder is dropped.
    const uint32_t blocks = static_cast<uint32_t>(std::max<uint64_t>(1, (mib << 20) / kBlock));
    const uint64_t bytes = uint64_t{blocks} * kBlock;
    uint32_t fields = 0;
    const std::vector<uint8_t> templateBlock = TemplateBlock(&fields);

    const bench::ScratchFolder scratch(argv[0], bench::FolderArgument(argc, argv, fs::temp_directory_path()),
                                       "korvo-bench-receiver");
    const fs::path root = scratch.Path();
    const fs::path file = root / "clip.mxf";
    rixsim::CRixSimServer server;
    {
        std::vector<rixsim::RixSimBytes> clip;
        // The file holds 2 MiB of zeros followed by the same blocks in the same order as the
        // store, so the TCP sender and the FTP server carry identical block data.
        std::ofstream out(file, std::ios::binary);
        const std::vector<char> header(0x200000, 0);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        // All blocks stay in memory until the end of this scope, so the default size holds about 1
        // GiB.
        for (uint32_t n = 0; n < blocks; ++n) {
            clip.push_back(BlockN(templateBlock, fields, n));
            out.write(reinterpret_cast<const char*>(clip.back().data()), kBlock);
        }
        server.Store().AddClip("/clips/004512A_bench.CLP", clip, kBlock);
    }
    if (!server.Start()) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.FtpPort()) + "/clips/004512A_bench.CLP";
    std::printf("%u blocks of 8 MB (%.0f MiB) on loopback, best of %d runs\n", blocks,
                static_cast<double>(bytes) / (1 << 20), runs);
    // Once a column has failed, its -1 stays through every later run.
    double best[4] = {1e9, 1e9, 1e9, 1e9};
    // Stays true only while every DropCaches call has succeeded, and decides the label of the
    // first TCP line.
    bool cold = true;
    for (int run = 0; run < runs; ++run) {
        // The braced list evaluates its elements left to right: the server reader, then curl, then
        // a cache drop followed by the cold TCP run, and last a TCP run on the file the previous
        // run just read.
        const double t[4] = {ServerReader(url, blocks), Curl(url), (cold = DropCaches() && cold, TcpPair(file, blocks)),
                             TcpPair(file, blocks)};
        for (int i = 0; i < 4; ++i)
            best[i] = t[i] < 0 || best[i] < 0 ? -1 : std::min(best[i], t[i]);
    }
    bool passed = Report("server block reader", best[0], best[1], bytes);
    passed &= Report(cold ? "TCP block stream (cold file)" : "TCP block stream (file)", best[2], best[1], bytes);
    passed &= Report("TCP block stream (warm file)", best[3], best[1], bytes);
    server.Stop();
    fs::remove_all(root);
    // A line that FAILED fails the benchmark.
    return passed ? 0 : 1;
}
