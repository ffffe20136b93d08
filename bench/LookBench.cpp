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
// Usage: bench_look [folder]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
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
#include "platform/File.h"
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

// The job for the whole clip by its own timecode, as the browser writes it.
std::string Job(const fs::path& clip)
{
    return "<?xml><ingestdrag><lookupname>" + clip.filename().string() + "</lookupname><directory>" +
           clip.parent_path().string() +
           "</directory><markin>10:00:00:00</markin><markout>10:00:01:00</markout><private><KorvoFps>25</KorvoFps>"
           "<KorvonAudios>4</KorvonAudios><KorvoRate>50</KorvoRate><KorvoRixFstFld>" +
           std::to_string(kFirstField) +
           "</KorvoRixFstFld><KorvoBlockSizeMB>8</KorvoBlockSizeMB><KorvonAudioBits>24</KorvonAudioBits>"
           "<TrimClip>0</TrimClip><Tardix>0</Tardix><KorvoFileType>Korvo</KorvoFileType><KorvoDataType>IMX"
           "</KorvoDataType></private></ingestdrag>";
}

// What one "tessan ingest" of the job took: its seconds, its minor page faults and its maximum resident size.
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
    const double start = Now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(program.c_str(), program.c_str(), "ingest", job.c_str(), "--out", out.c_str(), "--plugin",
                plugin.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    Ingest ingest;
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid)
        return ingest;
    ingest.seconds = Now() - start;
    ingest.complete = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ingest.minorFaults = static_cast<double>(usage.ru_minflt);
    ingest.residentMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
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

// Idle processes each holding descriptors as a station's programs do: files read, logs written, pipes.
class IdleProcesses
{
public:
    IdleProcesses(int count, const fs::path& folder)
    {
        const std::string log = (folder / "idle.log").string();
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                for (int d = 0; d + 2 <= kDescriptors; d += 2) {
                    if (d % 10 == 8) {
                        int ends[2];
                        if (::pipe(ends) != 0)
                            ::_exit(1);
                    } else {
                        ::open(d % 4 == 0 ? "/proc/self/stat" : log.c_str(), d % 4 == 0 ? O_RDONLY : O_WRONLY | O_CREAT,
                               0644);
                        ::open(log.c_str(), O_RDONLY);
                    }
                }
                for (;;)
                    ::pause();
            }
            if (pid > 0)
                _pids.push_back(pid);
        }
    }
    ~IdleProcesses()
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
    bool ok = Round("quiet", clip, scratch.Path(), builds);
    {
        const IdleProcesses idle(kProcesses, scratch.Path());
        std::printf("(%zu idle processes of %d descriptors started)\n", idle.Count(), kDescriptors);
        ok = Round("busy", clip, scratch.Path(), builds) && ok;
    }
    std::printf("%s\n", ok ? "every line held" : "a line FAILED");
    return ok ? 0 : 1;
}
