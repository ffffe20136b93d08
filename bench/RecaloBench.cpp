// Ingests an IMX 50 clip (1 GiB by default) through the transfer service with libRecalo.so and prints, for each
// source, the multiple of real time and the ratio against moving the same bytes into a file synced as the media
// folder is, in the same run:
//   - the clip file on a share (8 MB BAVD blocks) against "cat clip > out" and "sync out";
//   - the browser's TCP block stream of that file against the same stream received into a file and synced;
//   - the video server simulator over FTP against "curl -o out" from the same server and "sync out".
// Each road runs twice, reference and ingest in turn, and each line shows its stream and close phases beside the
// total: the stream up to the last byte, the close its sync (and the ingest's records); and how far the ingest
// raised the process's peak resident size.
// The page cache is dropped before every file read when the process may (root); the warm figures are printed too.
// Usage: bench_recalo [work folder] [size in MiB]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bench/BenchArgs.h"
#include "bench/BenchClip.h"
#include "browser/CTcpBlockSender.h"
#include "common/CTimeCode.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CIngestTransfer.h"
#include "platform/File.h"
#include "rixclient/CSockStream.h"
#include "writers/parvex/KorvoMXFWriter.h"

namespace fs = std::filesystem;

namespace
{

constexpr uint32_t kFirstField = 360000;
constexpr uint64_t kHeaderArea = 0x200000;
constexpr uint32_t kBlock = 0x800000;
constexpr int kRuns = 2;

// Seconds of a transfer, or a total of -1 when it failed; for an ingest, how far the process's resident size rose.
struct Timing {
    double total = -1;
    double stream = 0;
    double close = 0;
    double residentMiB = 0;
};

// A figure of /proc/self/status in KiB ("VmRSS:" now, "VmHWM:" the peak), 0 where it is not told.
uint64_t StatusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::strtoull(line.c_str() + field.size(), nullptr, 10);
    return 0;
}

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool DropCaches()
{
    ::sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    return static_cast<bool>(drop.flush());
}

// An IMX 50 clip file of frames pictures with four tracks of sound, in 8 MB BAVD blocks; info (made anew) keeps
// what the writer was handed.
bool WriteClip(const std::string& path, uint32_t frames, KorvoMXFInfo& info)
{
    return bench::WriteImx50Clip(path, frames, kFirstField, info);
}

// A clip's timecode of a field at 25 frames a second.
std::string Timecode(uint32_t field)
{
    char text[32];
    return CTimeCode(field, 3).Format(text, sizeof text, 2);
}

// The job marks the whole clip by its own timecode, as the browser does: the out point lies one past the last frame.
std::string Job(const KorvoMXFInfo& clipInfo, const std::string& fileType, const std::string& dir,
                const std::string& clip, const std::string& tcp, const std::string& server)
{
    return std::string("<?xml><ingestdrag><lookupname>") + clip + "</lookupname><directory>" + dir +
           "</directory><markin>" + Timecode(clipInfo._nFirstField) + "</markin><markout>" +
           Timecode(clipInfo._nOutField) +
           "</markout><private><KorvoFps>25</KorvoFps><KorvonAudios>4</KorvonAudios><KorvoRate>50</KorvoRate>"
           "<KorvoRixFstFld>" +
           std::to_string(clipInfo._nFirstField) +
           "</KorvoRixFstFld><KorvoBlockSizeMB>8</KorvoBlockSizeMB><KorvonAudioBits>24</KorvonAudioBits>"
           "<TrimClip>0</TrimClip><Tardix>0</Tardix><KorvoTCPPort>" +
           tcp + "</KorvoTCPPort><KorvoRixServer>" + server + "</KorvoRixServer><KorvoFileType>" + fileType +
           "</KorvoFileType><KorvoDataType>IMX</KorvoDataType></private></ingestdrag>";
}

Timing Ingest(const std::string& jobText, const fs::path& out, uint32_t frames)
{
    tessan::CIngestJob job;
    if (!job.Parse(jobText)) {
        std::fprintf(stderr, "job: %s\n", job.Error().c_str());
        return {};
    }
    fs::remove_all(out);
    tessan::CIngestTransfer transfer(std::move(job), out.string());
    transfer.SetPlugin(KORVO_RECALO_LIBRARY);
    // The peak starts again from the size now.
    std::ofstream("/proc/self/clear_refs") << "5\n";
    const uint64_t resident = StatusKiB("VmRSS:");
    const double start = Now();
    const tessan::TransferResult result = transfer.Run();
    const double seconds = Now() - start;
    const double risen = static_cast<double>(StatusKiB("VmHWM:")) - static_cast<double>(resident);
    if (!result.complete || result.frames != frames) {
        std::fprintf(stderr, "ingest: code %d, %lld frames: %s%s\n", result.code, static_cast<long long>(result.frames),
                     result.pluginText.c_str(), result.hostText.c_str());
        return {};
    }
    fs::remove_all(out);
    return {seconds, transfer.LastPhases().stream, transfer.LastPhases().close, risen / 1024};
}

// Syncs a copy whose bytes were all written by `streamed`, times the sync as its close, and removes it.
Timing SyncAndTime(platform::File& file, const fs::path& out, double start, double streamed)
{
    Timing timing;
    if (!file.Sync())
        return timing;
    file.Close();
    timing.close = Now() - streamed;
    timing.stream = streamed - start;
    timing.total = timing.stream + timing.close;
    fs::remove(out);
    return timing;
}

// A command that writes the file, then the file synced as the media folder's are.
Timing CopyAndSync(const std::string& command, const fs::path& out)
{
    Timing timing;
    const double start = Now();
    if (std::system(command.c_str()) != 0)
        return timing;
    platform::File file;
    if (!file.Open(out.string(), platform::File::Access::Write, platform::File::Disposition::OpenExisting))
        return timing;
    return SyncAndTime(file, out, start, Now());
}

// The browser's block stream received as it comes into a file, synced at the end.
Timing ReceiveAndSync(const std::string& address, const fs::path& out)
{
    Timing timing;
    const size_t colon = address.rfind(':');
    const std::string host = address.substr(0, colon);
    const auto port = static_cast<uint16_t>(std::stoul(address.substr(colon + 1)));
    const double start = Now();
    CSockStream stream;
    platform::File file;
    if (stream.Connect(host, port) != 0 ||
        !file.Open(out.string(), platform::File::Access::Write, platform::File::Disposition::CreateAlways))
        return timing;
    std::vector<uint8_t> piece(1 << 20);
    for (uint32_t count = 0; stream.Receive(piece.data(), static_cast<uint32_t>(piece.size()), &count) == 0;)
        if (file.Write(piece.data(), count) != count)
            return timing;
    return SyncAndTime(file, out, start, Now());
}

// False for a line that FAILED.
bool Report(const char* what, const Timing& ingest, const char* reference, const Timing& copy, uint32_t frames,
            const char* cache, int run, double goal = 0.8)
{
    if (ingest.total <= 0 || copy.total <= 0) {
        std::printf("%-32s %s %d  FAILED (ingest %.3f s, %s %.3f s)\n", what, cache, run, ingest.total, reference,
                    copy.total);
        std::fflush(stdout);
        return false;
    }
    std::printf(
        "%-32s %s %d  ingest %5.2f s (stream %5.2f, close %5.2f) %6.1fx real time, peak +%3.0f MiB   %s %5.2f s "
        "(stream %5.2f, close %5.2f)   ratio %.2f (goal >= %.2f)\n",
        what, cache, run, ingest.total, ingest.stream, ingest.close, frames / 25.0 / ingest.total, ingest.residentMiB,
        reference, copy.total, copy.stream, copy.close, copy.total / ingest.total, goal);
    std::fflush(stdout);
    return true;
}

}  // namespace

constexpr char kUsage[] =
    "usage: bench_recalo [folder to work in, default the temporary one] [size in MiB, 1 to 65536, default 1024]\n"
    "Ingests an IMX 50 clip of that size through the transfer service with libRecalo.so from a clip file, the TCP\n"
    "block stream and the video server simulator, against cat, recv and curl moving the same bytes. Its files lie\n"
    "in a folder of its own inside the one given, removed at the end.\n";

int main(int argc, char** argv)
{
    bench::ReadOptions(argc, argv, 2, kUsage);
    const uint64_t mib = bench::CountArgument(argc, argv, 2, 1, 65536, 1024, "size in MiB", kUsage);
    const bench::ScratchFolder scratch(argv[0], bench::FolderArgument(argc, argv, fs::temp_directory_path()),
                                       "bench-recalo");
    const fs::path work = scratch.Path();
    setenv("KORVO_REGISTRY_ROOT", (work / "registry").c_str(), 1);
    setenv("KORVO_DRIVE_ROOT", (work / "drives").c_str(), 1);
    setenv("KORVO_RUNTIME_DIR", (work / "run").c_str(), 1);
    const uint32_t frames = static_cast<uint32_t>(mib * (1 << 20) / (bench::kImx50Picture + 2 * 4 * 2944));
    const fs::path clip = work / "BENCH.MXF";
    KorvoMXFInfo clipInfo;
    if (!WriteClip(clip.string(), frames, clipInfo)) {
        std::fprintf(stderr, "cannot write the clip\n");
        return 1;
    }
    const uint64_t bytes = fs::file_size(clip);
    std::printf("IMX 50 clip of %u frames (%.1f s), %.0f MiB in 8 MB blocks\n", frames, frames / 25.0,
                static_cast<double>(bytes) / (1 << 20));

    bool passed = true;
    // The ingest reads the clip and writes its media folder, synced at the end: the references do the same.
    const fs::path copyPath = work / "copy.bin";
    const std::string cat = "cat '" + clip.string() + "' > '" + copyPath.string() + "'";
    for (bool cold : {true, false}) {
        if (cold && !DropCaches()) {
            std::printf("(not allowed to drop the page cache: warm figures only)\n");
            continue;
        }
        const char* cache = cold ? "cold" : "warm";
        for (int run = 1; run <= kRuns; ++run) {
            if (cold)
                DropCaches();
            const Timing copy = CopyAndSync(cat, copyPath);
            if (cold)
                DropCaches();
            passed &= Report("clip file",
                             Ingest(Job(clipInfo, "Korvo", work.string(), "BENCH.MXF", "", ""), work / "out", frames),
                             "cat > out, sync", copy, frames, cache, run, cold ? 0.9 : 0.8);
        }
        for (int run = 1; run <= kRuns; ++run) {
            Timing timings[2];
            for (int ingest = 0; ingest < 2; ++ingest) {
                TCPBlockSender sender;
                std::string address;
                if (sender.Listen() != 0 || sender.GetPublishedAddress("127.0.0.1", &address) != 0) {
                    std::printf("TCP block stream: the sender cannot listen\n");
                    break;
                }
                if (cold)
                    DropCaches();
                auto sending = std::async(std::launch::async, [&] {
                    return sender.WaitForConnection(10000) == 0 ? sender.StartSending(clip.string()) : -1;
                });
                timings[ingest] = ingest
                                      ? Ingest(Job(clipInfo, "TCP", "", "BENCH.MXF", address, ""), work / "out", frames)
                                      : ReceiveAndSync(address, copyPath);
                sending.get();
                sender.Stop();
            }
            passed &=
                Report("browser TCP block stream", timings[1], "recv > out, sync", timings[0], frames, cache, run);
        }
    }

    std::vector<rixsim::RixSimBytes> blocks;
    {
        std::ifstream in(clip, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(kHeaderArea));
        rixsim::RixSimBytes block(kBlock);
        while (in.read(reinterpret_cast<char*>(block.data()), kBlock))
            blocks.push_back(block);
    }
    rixsim::CRixSimServer server{rixsim::RixSimConfig()};
    server.Store().AddClip("/clips/000200A_bench.CLP", blocks, kBlock);
    blocks.clear();
    if (!server.Start()) {
        std::printf("the simulator did not start\n");
        return 1;
    }
    const std::string host = "127.0.0.1:" + std::to_string(server.FtpPort());
    for (int run = 1; run <= kRuns; ++run) {
        const Timing curl = CopyAndSync(
            "curl -s -S -o '" + copyPath.string() + "' ftp://" + host + "/clips/000200A_bench.CLP", copyPath);
        passed &=
            Report("video server simulator over FTP",
                   Ingest(Job(clipInfo, "RixFTP", "/clips/", "000200A_bench.CLP", "", host), work / "out", frames),
                   "curl -o out, sync", curl, frames, "warm", run);
    }
    server.Stop();
    fs::remove(clip);
    // A line that FAILED fails the benchmark.
    return passed ? 0 : 1;
}
