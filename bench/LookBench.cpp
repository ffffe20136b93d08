// The transfer service's look at a clip file before an ingest that does not say it is recorded, and what it costs
// a finished clip, on a quiet machine and on one with 2,000 idle processes each holding 50 descriptors (a busy
// editing station; the benchmark starts them, and stops them by their ids at the end):
//   - the look at a finished 25-frame clip file, its count included (its own bytes tell it is finished);
//   - the look for a file's writers through /proc, which runs only for a clip its bytes cannot tell;
//   - 50 ingests of the 25-frame clip in a row through the tessan program, beside the same 50 through the build
//     before the look (KORVO_BENCH_BEFORE: a Release tree of it, holding outside/tessan/tessan and
//     receiver/libRecalo.so), one of each in turn.
// A line fails when an ingest does not complete, or when the median of the 50 is longer than the build before's by
// more than a tenth; the benchmark then ends with 1.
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
constexpr double kAllowed = 1.10;

constexpr char kUsage[] =
    "usage: bench_look [folder]\n"
    "The look at a clip file before an ingest and 50 ingests of a 25-frame clip through tessan, quiet and with\n"
    "2,000 idle processes of 50 descriptors each; beside the build before the look when KORVO_BENCH_BEFORE names\n"
    "its Release tree. Ends with 1 when a line fails.\n";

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

// One "tessan ingest" of the job: its seconds, or a negative number when it did not complete.
double RunTessan(const std::string& program, const std::string& plugin, const fs::path& job, const fs::path& out)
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
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    const double seconds = Now() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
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
bool Round(const char* machine, const fs::path& clip, const fs::path& work, const std::string& before)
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
        const auto seen = source.LookNow(true);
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
    double mine = 0, theirs = 0;
    std::vector<double> mineEach, theirsEach;
    for (int i = 0; i < kIngests && ok; ++i) {
        const double one = RunTessan(KORVO_TESSAN_PROGRAM, KORVO_RECALO_LIBRARY, jobFile, work / "out");
        const double old = before.empty() ? 0
                                          : RunTessan(before + "/outside/tessan/tessan",
                                                      before + "/receiver/libRecalo.so", jobFile, work / "out-before");
        if (one < 0 || old < 0) {
            std::printf("%-8s ingest %d did not complete (%s) FAILED\n", machine, i + 1,
                        one < 0 ? "this build" : "before");
            ok = false;
        }
        mine += one;
        theirs += old;
        mineEach.push_back(one);
        theirsEach.push_back(old);
    }
    if (ok) {
        // Judged by the median ingest: another program's burst on a shared machine lengthens a few ingests of
        // either build, not the one the look would lengthen every time.
        const auto median = [](std::vector<double> seconds) {
            std::sort(seconds.begin(), seconds.end());
            return seconds[seconds.size() / 2];
        };
        const double mineMedian = median(mineEach);
        const double theirsMedian = before.empty() ? 0 : median(theirsEach);
        const bool slower = !before.empty() && mineMedian > theirsMedian * kAllowed;
        std::printf("%-8s %d ingests of %u frames in a row: %6.2f s, median %6.1f ms", machine, kIngests, kFrames, mine,
                    mineMedian * 1000);
        if (!before.empty())
            std::printf(", the build before: %6.2f s, median %6.1f ms (%.2fx)%s", theirs, theirsMedian * 1000,
                        mineMedian / theirsMedian, slower ? "  FAILED" : "");
        std::printf("\n");
        ok = !slower;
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
    const char* beforeTree = std::getenv("KORVO_BENCH_BEFORE");
    const std::string before = beforeTree ? beforeTree : "";
    if (!before.empty() && !fs::exists(before + "/outside/tessan/tessan")) {
        std::fprintf(stderr, "bench_look: KORVO_BENCH_BEFORE=%s holds no outside/tessan/tessan\n", before.c_str());
        return 2;
    }
    const fs::path clip = scratch.Path() / "CLIP.MXF";
    if (!WriteClip(clip.string(), kFrames)) {
        std::fprintf(stderr, "bench_look: cannot write %s\n", clip.c_str());
        return 2;
    }
    bool ok = Round("quiet", clip, scratch.Path(), before);
    {
        const IdleProcesses idle(kProcesses, scratch.Path());
        std::printf("(%zu idle processes of %d descriptors started)\n", idle.Count(), kDescriptors);
        ok = Round("busy", clip, scratch.Path(), before) && ok;
    }
    std::printf("%s\n", ok ? "every line held" : "a line FAILED");
    return ok ? 0 : 1;
}
