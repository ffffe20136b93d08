// The transfer service's look at a clip file before an ingest that does not say it is recorded, and what it costs
// a finished clip, on a quiet machine and on one with 2,000 idle processes each holding 50 descriptors (a busy
// editing station; the benchmark starts them, and stops them by their ids at the end):
//   - the look at a finished 25-frame clip file, its count included (its own bytes tell it is finished);
//   - the kernel's answer for a file's writers (a read lease), asked only for a clip its bytes cannot tell;
//   - 50 ingests of the 25-frame clip in a row through the tessan program, beside the same 50 through each build
//     named in KORVO_BENCH_BEFORE (Release trees holding outside/tessan/tessan and receiver/libRecalo.so, separated
//     by ':'; the first is the build before the look, which the others are judged against), one of each in turn.
//     Each build's total, and its median ingest's time, minor page faults and maximum resident size, are printed.
// A line fails when an ingest does not complete, or when this build's median time, minor faults or resident size is
// more than 5 % above the first build before's; the benchmark then ends with 1.
// First, the look at finished clip files without their footer, of 1, 2, 14 and 60 whole 8 MB blocks, beside one read
// of the same file (direct reads of 8 MB), quiet and with every core kept busy (one spinning process a core, started
// and stopped by their ids): its time, its read calls (the kernel's count for this process) and, busy, the ingest of
// each through tessan. Such a line fails when the look takes more than 4 times the read of the clip and 100 ms or
// makes more than 100 read calls, when it does not count the clip whole, or when the ingest does not complete.
// Usage: bench_look [folder]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchArgs.h"
#include "bench/BenchClip.h"
#include "outside/tessan/CIngestJob.h"
#include "outside/tessan/CRecordingSource.h"
#include "parvex/ParvexLayout.h"
#include "platform/File.h"
#include "platform/PageBuffer.h"
#include "writers/parvex/KorvoMXFWriter.h"

namespace fs = std::filesystem;

namespace
{

constexpr uint32_t kFrames = 25;
constexpr uint32_t kFirstField = 2 * 10 * 3600 * 25;  // 10:00:00:00
constexpr int kIngests = 50;
constexpr int kProcesses = 2000;
constexpr int kDescriptors = 50;
constexpr double kAllowed = 1.05;
constexpr uint64_t kBlock = 0x800000;
constexpr uint32_t kFooterlessBlocks[] = {1, 2, 14, 60};
constexpr double kLookPerRead = 4;
constexpr double kLookSlackMs = 100;  // what a look costs besides its reads: its opens, threads and buffers
constexpr uint64_t kLookReadCalls = 100;

constexpr char kUsage[] =
    "usage: bench_look [folder]\n"
    "The look at a clip file before an ingest and 50 ingests of a 25-frame clip through tessan, quiet and with\n"
    "2,000 idle processes of 50 descriptors each; beside the builds KORVO_BENCH_BEFORE names (Release trees\n"
    "separated by ':', the first the build before the look). Ends with 1 when a line fails.\n";

double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An IMX 50 clip file of frames pictures with four tracks of sound, in 8 MB BAVD blocks, from 10:00:00:00.
bool WriteClip(const std::string& path, uint32_t frames)
{
    KorvoMXFInfo info;
    return bench::WriteImx50Clip(path, frames, kFirstField, info);
}

// The label of frames past 10:00:00:00 at 25 Hz.
std::string LabelAfter(uint32_t frames)
{
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", 10 + frames / 90000, frames / 1500 % 60, frames / 25 % 60,
                  frames % 25);
    return text;
}

// The job for the whole clip of frames pictures by its own timecode, as the browser writes it.
std::string Job(const fs::path& clip, uint32_t frames = kFrames)
{
    return "<?xml><ingestdrag><lookupname>" + clip.filename().string() + "</lookupname><directory>" +
           clip.parent_path().string() + "</directory><markin>10:00:00:00</markin><markout>" + LabelAfter(frames) +
           "</markout><private><KorvoFps>25</KorvoFps>"
           "<KorvonAudios>4</KorvonAudios><KorvoRate>50</KorvoRate><KorvoRixFstFld>" +
           std::to_string(kFirstField) +
           "</KorvoRixFstFld><KorvoBlockSizeMB>8</KorvoBlockSizeMB><KorvonAudioBits>24</KorvonAudioBits>"
           "<TrimClip>0</TrimClip><Tardix>0</Tardix><KorvoFileType>Korvo</KorvoFileType><KorvoDataType>IMX"
           "</KorvoDataType></private></ingestdrag>";
}

// What one "tessan ingest" of the job took: its seconds, its minor page faults and its maximum resident size, its
// own: it runs as the child of a small launcher (bench_child_usage), since a child forked from this process would
// count this process's pages as its own until its exec.
struct Ingest {
    bool complete = false;
    double seconds = 0;
    double minorFaults = 0;
    double residentMB = 0;
};

Ingest RunTessan(const std::string& program, const std::string& plugin, const fs::path& job, const fs::path& out)
{
    std::error_code ec;
    fs::remove_all(out, ec);
    const std::string figures = out.string() + ".usage";
    fs::remove(figures, ec);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(KORVO_BENCH_CHILD_USAGE, KORVO_BENCH_CHILD_USAGE, figures.c_str(), program.c_str(), "ingest",
                job.c_str(), "--out", out.c_str(), "--plugin", plugin.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    Ingest ingest;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ingest;
    int exitStatus = -1;
    long minorFaults = 0, residentKiB = 0;
    std::ifstream in(figures);
    if (!(in >> exitStatus >> ingest.seconds >> minorFaults >> residentKiB))
        return Ingest();
    ingest.complete = exitStatus == 0;
    ingest.minorFaults = static_cast<double>(minorFaults);
    ingest.residentMB = static_cast<double>(residentKiB) / 1024.0;
    return ingest;
}

// A build whose tessan and receiver ingest: this one, or one named in KORVO_BENCH_BEFORE.
struct Build {
    std::string name;
    std::string program;
    std::string plugin;
    std::vector<Ingest> ingests;
};

double Median(std::vector<Ingest>& ingests, double Ingest::*value)
{
    std::vector<double> values;
    for (const Ingest& ingest : ingests)
        values.push_back(ingest.*value);
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The median of a few runs of what, in milliseconds.
template <class What>
double MedianMs(int runs, What what)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const double start = Now();
        what();
        ms.push_back((Now() - start) * 1000);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Processes the benchmark starts, each running body, and stops by their ids at the end.
class Children
{
public:
    template <class Body>
    Children(long count, Body body)
    {
        for (long i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                body();
                ::_exit(0);
            }
            if (pid > 0)
                _pids.push_back(pid);
        }
    }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;
    ~Children()
    {
        for (const pid_t pid : _pids)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : _pids)
            ::waitpid(pid, nullptr, 0);
    }
    size_t Count() const { return _pids.size(); }

private:
    std::vector<pid_t> _pids;
};

// Idle processes each holding descriptors as a station's programs do: files read, logs written, pipes.
Children IdleProcesses(int count, const fs::path& folder)
{
    const std::string log = (folder / "idle.log").string();
    return Children(count, [&log] {
        for (int d = 0; d + 2 <= kDescriptors; d += 2) {
            if (d % 10 == 8) {
                int ends[2];
                if (::pipe(ends) != 0)
                    ::_exit(1);
            } else {
                ::open(d % 4 == 0 ? "/proc/self/stat" : log.c_str(), d % 4 == 0 ? O_RDONLY : O_WRONLY | O_CREAT, 0644);
                ::open(log.c_str(), O_RDONLY);
            }
        }
        for (;;)
            ::pause();
    });
}

// Every core kept busy: one spinning process a core.
Children Spinners()
{
    return Children(::sysconf(_SC_NPROCESSORS_ONLN), [] {
        volatile uint64_t spin = 0;
        for (;;)
            spin = spin + 1;
    });
}

// The read calls this process has made, as the kernel counts them.
uint64_t ReadCalls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:")
            return value;
    return 0;
}

uint64_t WholeBlocks(const fs::path& path)
{
    return (fs::file_size(path) - parvex::kHeaderAreaSize) / kBlock;
}

// Leaves the file's pages out of the page cache, so that each look and each read finds the disk.
void Uncache(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// A finished clip of blocks whole blocks, as many pictures as they hold, without its footer: its pictures; 0 when
// the writer did not fill exactly that many blocks.
uint32_t WriteFooterless(const fs::path& path, uint32_t blocks, uint32_t perBlock)
{
    const uint32_t frames = blocks * perBlock;
    if (!WriteClip(path.string(), frames) || WholeBlocks(path) != blocks)
        return 0;
    fs::resize_file(path, parvex::kHeaderAreaSize + blocks * kBlock);
    return frames;
}

// The pictures the writer puts in a block: one less than the fewest that need two.
uint32_t PicturesPerBlock(const fs::path& scratch)
{
    uint32_t frames = 1;
    while (frames < 200 && WriteClip(scratch.string(), frames) && WholeBlocks(scratch) < 2)
        ++frames;
    fs::remove(scratch);
    return frames - 1;
}

// One read of the whole file in direct reads of 8 MB.
bool ReadOnce(const fs::path& path)
{
    platform::File file;
    platform::PageBuffer buffer = platform::MakePageBuffer(kBlock);
    if (!buffer ||
        !file.Open(path.string(), platform::File::Access::Read, platform::File::Disposition::OpenExisting, true))
        return false;
    for (uint64_t at = 0;; at += kBlock) {
        const int64_t n = file.ReadAt(buffer.get(), kBlock, at);
        if (n < 0)
            return false;
        if (n < static_cast<int64_t>(kBlock))
            return true;
    }
}

struct Footerless {
    fs::path path;
    uint32_t blocks = 0;
    uint32_t frames = 0;
};

// The look at each footerless clip beside one read of it; busy, each is also ingested through tessan.
bool FooterlessLines(const char* machine, const std::vector<Footerless>& clips, const fs::path& work, bool ingest)
{
    bool ok = true;
    for (const Footerless& clip : clips) {
        tessan::CIngestJob job;
        if (!job.Parse(Job(clip.path, clip.frames))) {
            std::printf("%-8s footerless clip of %u blocks: job: %s FAILED\n", machine, clip.blocks,
                        job.Error().c_str());
            ok = false;
            continue;
        }
        const tessan::CRecordingSource source(job);
        bool whole = true, read = true;
        uint64_t calls = 0;
        const double look = MedianMs(5, [&] {
            Uncache(clip.path);
            const uint64_t before = ReadCalls();
            const auto seen = source.LookNow({.count = true, .growth = true});
            calls = ReadCalls() - before;
            whole = whole && !seen.recording && seen.clipFrames == int64_t{clip.frames};
        });
        const double once = MedianMs(5, [&] {
            Uncache(clip.path);
            read = ReadOnce(clip.path) && read;
        });
        const bool slow = look > kLookPerRead * once + kLookSlackMs || calls > kLookReadCalls;
        std::printf(
            "%-8s look at a footerless clip of %2u blocks: %8.2f ms, %6llu read calls; one read of it %8.2f ms "
            "(%.2fx)%s%s%s\n",
            machine, clip.blocks, look, static_cast<unsigned long long>(calls), once, once > 0 ? look / once : 0,
            whole ? "" : "  FAILED (not counted whole)", read ? "" : "  FAILED (the read)",
            slow ? "  FAILED (slower or in more reads than allowed)" : "");
        ok = ok && whole && read && !slow;
        if (!ingest)
            continue;
        const fs::path jobFile = work / "footerless-job.xml";
        std::ofstream(jobFile) << Job(clip.path, clip.frames);
        Uncache(clip.path);
        const Ingest done = RunTessan(KORVO_TESSAN_PROGRAM, KORVO_RECALO_LIBRARY, jobFile, work / "footerless-out");
        std::printf("%-8s   its ingest through tessan: %8.2f ms%s\n", machine, done.seconds * 1000,
                    done.complete ? ", complete" : "  FAILED (not complete)");
        ok = ok && done.complete;
    }
    std::fflush(stdout);
    return ok;
}

// One round of every line; false when one failed.
bool Round(const char* machine, const fs::path& clip, const fs::path& work, std::vector<Build> builds)
{
    bool ok = true;
    tessan::CIngestJob job;
    if (!job.Parse(Job(clip))) {
        std::printf("%s: job: %s FAILED\n", machine, job.Error().c_str());
        return false;
    }
    const tessan::CRecordingSource source(job);
    bool finished = true;
    const double look = MedianMs(21, [&] {
        const auto seen = source.LookNow({.count = true});
        finished = finished && !seen.recording && !seen.footerless && seen.clipFrames == int64_t{kFrames};
    });
    std::printf("%-8s look at a finished clip, its count included: %8.3f ms%s\n", machine, look,
                finished ? "" : "  FAILED (not counted whole)");
    ok = ok && finished;
    bool held = false;
    const double scan = MedianMs(
        5, [&] { held = platform::File::IsOpenForWriting(clip.string()) == platform::File::Writing::kWritten; });
    std::printf("%-8s the kernel asked for writers (a clip its bytes cannot tell): %8.3f ms%s\n", machine, scan,
                held ? "  FAILED (a writer seen)" : "");
    ok = ok && !held;

    const fs::path jobFile = work / "job.xml";
    std::ofstream(jobFile) << Job(clip);
    for (int i = 0; i < kIngests && ok; ++i) {
        for (size_t b = 0; b < builds.size(); ++b) {
            Build& build = builds[b];
            build.ingests.push_back(
                RunTessan(build.program, build.plugin, jobFile, work / ("out-" + std::to_string(b))));
            if (!build.ingests.back().complete) {
                std::printf("%-8s ingest %d did not complete (%s) FAILED\n", machine, i + 1, build.name.c_str());
                ok = false;
            }
        }
    }
    if (ok) {
        // Judged by the median ingest: another program's burst on a shared machine lengthens a few ingests of
        // any build, not the one a cost of the build would lengthen every time.
        struct Figure {
            const char* what;
            double Ingest::*value;
            double scale;
            int decimals;
            const char* unit;
        };
        const Figure figures[] = {{"time", &Ingest::seconds, 1000, 1, " ms"},
                                  {"minor faults", &Ingest::minorFaults, 1, 0, ""},
                                  {"resident", &Ingest::residentMB, 1, 2, " MB"}};
        std::printf("%-8s %d ingests of %u frames in a row, medians of an ingest%s:\n", machine, kIngests, kFrames,
                    builds.size() > 1 ? " (each build beside the first build before)" : "");
        for (Build& build : builds) {
            double total = 0;
            for (const Ingest& ingest : build.ingests)
                total += ingest.seconds;
            std::printf("%-8s   %s: %.2f s in all", machine, build.name.c_str(), total);
            for (const Figure& figure : figures) {
                const double value = Median(build.ingests, figure.value);
                std::printf(", %s %.*f%s", figure.what, figure.decimals, value * figure.scale, figure.unit);
                if (builds.size() < 2 || &build == &builds[1])
                    continue;
                const double reference = Median(builds[1].ingests, figure.value);
                // This build fails a figure more than 5 % above the build before the look's.
                const bool above = &build == &builds[0] && value > reference * kAllowed;
                std::printf(" (%.3fx%s)", reference > 0 ? value / reference : 0, above ? " FAILED" : "");
                ok = ok && !above;
            }
            std::printf("\n");
        }
    }
    std::fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::ReadOptions(argc, argv, 1, kUsage);
    const bench::ScratchFolder scratch(argv[0], bench::FolderArgument(argc, argv, fs::temp_directory_path()),
                                       "bench_look");
    std::vector<Build> builds{{"this build", KORVO_TESSAN_PROGRAM, KORVO_RECALO_LIBRARY, {}}};
    const char* beforeTrees = std::getenv("KORVO_BENCH_BEFORE");
    for (std::string rest = beforeTrees ? beforeTrees : ""; !rest.empty();) {
        const size_t colon = rest.find(':');
        const std::string tree = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (tree.empty())
            continue;
        if (!fs::exists(tree + "/outside/tessan/tessan")) {
            std::fprintf(stderr, "bench_look: KORVO_BENCH_BEFORE: %s holds no outside/tessan/tessan\n", tree.c_str());
            return 2;
        }
        const std::string name = "before " + std::to_string(builds.size()) + " (" + tree + ")";
        builds.push_back({name, tree + "/outside/tessan/tessan", tree + "/receiver/libRecalo.so", {}});
    }
    const fs::path clip = scratch.Path() / "CLIP.MXF";
    if (!WriteClip(clip.string(), kFrames)) {
        std::fprintf(stderr, "bench_look: cannot write %s\n", clip.c_str());
        return 2;
    }
    std::vector<Footerless> footerless;
    const uint32_t perBlock = PicturesPerBlock(scratch.Path() / "probe.mxf");
    for (const uint32_t blocks : kFooterlessBlocks) {
        Footerless made{scratch.Path() / ("NF" + std::to_string(blocks) + ".MXF"), blocks, 0};
        made.frames = WriteFooterless(made.path, blocks, perBlock);
        if (made.frames == 0) {
            std::fprintf(stderr, "bench_look: cannot write a footerless clip of %u blocks\n", blocks);
            return 2;
        }
        footerless.push_back(made);
    }
    bool ok = FooterlessLines("quiet", footerless, scratch.Path(), false);
    {
        const Children spinners = Spinners();
        std::printf("(%zu spinning processes started, one a core)\n", spinners.Count());
        ok = FooterlessLines("busy", footerless, scratch.Path(), true) && ok;
    }
    for (const Footerless& clip : footerless)
        fs::remove(clip.path);
    ok = Round("quiet", clip, scratch.Path(), builds) && ok;
    {
        const Children idle = IdleProcesses(kProcesses, scratch.Path());
        std::printf("(%zu idle processes of %d descriptors started)\n", idle.Count(), kDescriptors);
        ok = Round("busy", clip, scratch.Path(), builds) && ok;
    }
    std::printf("%s\n", ok ? "every line held" : "a line FAILED");
    return ok ? 0 : 1;
}
