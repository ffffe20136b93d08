// Reads the video of a 1 GiB IMX 50 D-10 file frame by frame with the OP1a picture reader and compares the time
// with `ffmpeg -i FILE -map 0:v -c copy -f null -` on the same file in the same run. Figures are taken with a
// cold cache (sync and drop_caches before every run, where permitted) and again warm.
//
// Usage: bench_mxf [folder=/var/tmp]   (the file is made with ffmpeg in a folder of its own inside it, removed at
// the end)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/BenchArgs.h"
#include "platform/Clock.h"
#include "reading/framework/SourceReaderFactory.h"
#include "reading/mxf/CMXFOP1aReader.h"

namespace
{

namespace fs = std::filesystem;

// Set by each DropCaches call to whether that call's write to drop_caches succeeded. It stays
// false when sync fails or no cold run has happened yet; main uses it to label the cold line
// "cold?" and to print the closing note.
bool g_canDropCaches = false;
// Frame count of the most recent ReadOurs call, set whether or not the read succeeded; main prints
// it after the first, untimed read.
uint64_t g_frames = 0;

// Syncs first so dirty pages are written out and can be dropped. When the sync shell fails it
// returns without touching g_canDropCaches. Writing 3 frees the page cache along with dentries and
// inodes, and the write fails without root, which leaves the stream not good.
void DropCaches()
{
    if (std::system("sync") != 0)
        return;
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3\n";
    drop.flush();
    g_canDropCaches = drop.good();
}

// True only for exit status 0, so a failing or missing command counts as failure.
bool Shell(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

// About 1 GiB of 312832-byte frames, encoded once.
bool MakeFile(const fs::path& file)
{
    // An existing file is reused as it stands, without any check.
    if (fs::exists(file))
        return true;
    // The encode goes to a temporary name that is renamed only on success, so a partial file from
    // a failed or interrupted run is never taken as finished by the exists check above.
    const fs::path tmp = file.string() + ".tmp.mxf";
    // Success needs both ffmpeg's exit status 0 and a size above 1 GiB minus 16 MiB (1073741824 -
    // 16777216 = 1056964608 bytes); a shorter output is removed.
    const bool made =
        Shell(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=720x608:r=25 -f lavfi -i sine=r=48000 "
            "-frames:v 3433 -c:v mpeg2video -pix_fmt yuv422p -g 1 -bf 0 -flags +ildct+ilme -top 1 -b:v 50M "
            "-minrate 50M -maxrate 50M -bufsize 2000000 -rc_init_occupancy 2000000 -c:a pcm_s16le -ac 2 "
            "-d10_channelcount 8 -shortest -f mxf_d10 " +
            tmp.string()) &&
        fs::file_size(tmp) > (1u << 30) - (16u << 20);
    if (made)
        fs::rename(tmp, file);
    else
        fs::remove(tmp);
    return made;
}

bool ReadOurs(const fs::path& file)
{
    // A new reader is built on every call, so each timed run includes opening and attaching the
    // source.
    CMXFOP1aPictureReader reader("");
    auto source = CreateSourceReader(file.c_str(), 0, 0, "");
    if (!source || reader.AttachSourceReader(std::move(source), 0) != 0)
        return false;
    std::vector<uint8_t> frame(1 << 20);
    uint64_t frames = 0;
    for (;;) {
        // The pointer is reset to the buffer before each call, because its address is handed to
        // GetNextData.
        uint8_t* p = frame.data();
        uint32_t size = 0;
        const int32_t result = reader.GetNextData(&p, static_cast<uint32_t>(frame.size()), &size, nullptr);
        if (result != 0) {
            g_frames = frames;
            // A run succeeds only when the reader ends with kNoMoreData after exactly GetDuration
            // frames, e.g. 3433 frames read with a duration of 3433. Any other ending prints the
            // count and the code.
            if (result != CDataReader::kNoMoreData || static_cast<int64_t>(frames) != reader.GetDuration())
                std::fprintf(stderr, "read %llu frames, then %d\n", static_cast<unsigned long long>(frames), result);
            return result == CDataReader::kNoMoreData && static_cast<int64_t>(frames) == reader.GetDuration();
        }
        ++frames;
    }
}

// Stream copy into the null muxer makes ffmpeg demux and pass packets on without decoding them.
bool ReadFfmpeg(const fs::path& file)
{
    return Shell("ffmpeg -nostdin -v error -i " + file.string() + " -map 0:v -c copy -f null - ");
}

std::vector<double> Time(bool cold, const std::vector<std::function<bool()>>& runs)
{
    // Starts each run at 1e30 so that its first time always replaces the starting value; the
    // result is the minimum of three rounds.
    std::vector<double> best(runs.size(), 1e30);
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < runs.size(); ++i) {
            if (cold)
                DropCaches();
            const double start = platform::PerfSeconds();
            if (!runs[i]()) {
                std::fprintf(stderr, "run %zu failed\n", i);
                std::exit(1);
            }
            best[i] = std::min(best[i], platform::PerfSeconds() - start);
        }
    return best;
}

}  // namespace

int main(int argc, char** argv)
{
    constexpr char kUsage[] =
        "usage: bench_mxf [folder, default /var/tmp]\n"
        "Reads the video of a 1 GiB IMX 50 D-10 file with the OP1a picture reader against ffmpeg -c copy -f null,\n"
        "the file made by ffmpeg in a folder of its own inside the one given, removed at the end.\n";
    bench::ReadOptions(argc, argv, 1, kUsage);
    const bench::ScratchFolder scratch(argv[0], bench::FolderArgument(argc, argv, "/var/tmp"), "korvo-bench-mxf");
    const fs::path dir = scratch.Path();
    const fs::path file = dir / "korvo-bench-imx50.mxf";
    if (!MakeFile(file)) {
        std::fprintf(stderr, "could not make %s\n", file.c_str());
        return 1;
    }
    // File size in MiB, used as the amount read for both readers' MiB/s.
    const double mib = static_cast<double>(fs::file_size(file)) / (1 << 20);
    // An untimed first read checks the reader and sets g_frames before any timing starts.
    if (!ReadOurs(file))
        return 1;
    std::printf("IMX 50 D-10, %.0f MiB, %llu frames: OP1a picture reader against ffmpeg -c copy -f null\n", mib,
                static_cast<unsigned long long>(g_frames));
    const std::vector<std::function<bool()>> runs = {[&] { return ReadOurs(file); }, [&] { return ReadFfmpeg(file); }};
    for (bool cold : {true, false}) {
        const std::vector<double> best = Time(cold, runs);
        // The speed-up is ffmpeg's time over ours, so above 1 means the picture reader is faster:
        // ffmpeg 2.0 s and ours 0.5 s print 4.00.
        std::printf("  %-5s ours %7.3f s (%8.1f MiB/s)   ffmpeg %7.3f s (%8.1f MiB/s)   speed-up %.2f\n",
                    cold ? (g_canDropCaches ? "cold" : "cold?") : "warm", best[0], mib / best[0], best[1],
                    mib / best[1], best[1] / best[0]);
    }
    if (!g_canDropCaches)
        std::printf("  (drop_caches not permitted: the cold figures ran with whatever the cache held)\n");
    return 0;
}
