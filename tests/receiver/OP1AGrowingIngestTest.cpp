// tessan ingesting a D-10 OP1a file that another process still writes: a finished ffmpeg file (its header names
// its footer) copied into the watch folder in pieces, as a copy from a camera card or an upload writes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "outside/tessan/MediaFolder.h"
#include "outside/tessan/WavFile.h"
#include "receiver/FrameReaderMedia.h"
#include "receiver/KorvoReceiver.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/WaitUntil.h"

namespace
{

using namespace framereadertest;
using Clock = std::chrono::steady_clock;

// The lines a command prints, its status ignored.
std::vector<std::string> Lines(const std::string& command)
{
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return lines;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        text.erase(text.find_last_not_of(" \r\n,") + 1);
        if (!text.empty())
            lines.push_back(text);
    }
    pclose(pipe);
    return lines;
}

// What ffprobe and ffmpeg say of the source: where each picture lies, each frame's sound samples, and every track's
// samples as the job's bits.
struct Source {
    std::vector<uint64_t> pictureAt;    // the picture's first byte, per frame
    std::vector<uint64_t> pictureSize;  // per frame
    std::vector<uint64_t> samples;      // sound samples per frame
    std::vector<std::string> md5;       // per picture
    std::vector<Bytes> tracks;          // every sample of each track

    Source(const fs::path& file, uint32_t trackCount, int bits)
    {
        const std::string name = "'" + file.string() + "'";
        for (const std::string& line :
             Lines("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " + name)) {
            unsigned long long size = 0, pos = 0;
            if (std::sscanf(line.c_str(), "%llu,%llu", &size, &pos) == 2) {
                pictureSize.push_back(size);
                pictureAt.push_back(pos);
            }
        }
        for (const std::string& line :
             Lines("ffprobe -v error -select_streams a:0 -show_entries packet=duration -of csv=p=0 " + name))
            samples.push_back(std::stoull(line));
        md5 = FrameMd5(file, "mxf");
        const std::string pcm = bits == 24 ? "s24le" : "s16le";
        // Decoded once beside the source, under a name of this process's own until it is whole.
        const std::string raw = file.string() + "." + pcm;
        const std::string part = raw + "." + std::to_string(getpid());
        if (!fs::exists(raw))
            std::system(("ffmpeg -nostdin -v error -y -i " + name + " -map 0:a -c:a pcm_" + pcm + " -f " + pcm + " '" +
                         part + "' && mv -f '" + part + "' '" + raw + "'")
                            .c_str());
        const Bytes all = parvexclip::ReadFile(raw);
        const size_t width = static_cast<size_t>(bits / 8);
        const size_t channels = 8;  // the D-10 sound element holds 8, whatever the job takes
        tracks.resize(trackCount);
        for (size_t at = 0; at + channels * width <= all.size(); at += channels * width)
            for (uint32_t t = 0; t < trackCount; ++t)
                tracks[t].insert(tracks[t].end(), all.begin() + static_cast<std::ptrdiff_t>(at + t * width),
                                 all.begin() + static_cast<std::ptrdiff_t>(at + (t + 1) * width));
    }
    uint64_t SamplesOf(size_t frames) const
    {
        uint64_t sum = 0;
        for (size_t k = 0; k < frames && k < samples.size(); ++k)
            sum += samples[k];
        return sum;
    }
};

// A child process that copies the source into place in the pieces it is told, holding the copy open for writing
// from the first piece, as a copy from a camera card does; it closes the copy when told, or is killed.
class PieceWriter
{
public:
    PieceWriter(const fs::path& source, const fs::path& target)
    {
        const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const int to = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int orders[2] = {-1, -1}, answers[2] = {-1, -1};
        if (from >= 0 && to >= 0 && pipe2(orders, O_CLOEXEC) == 0 && pipe2(answers, O_CLOEXEC) == 0)
            _pid = fork();
        if (_pid == 0)
            Copy(from, to, orders[0], answers[1]);
        for (const int fd : {from, to, orders[0], answers[1]})
            if (fd >= 0)
                close(fd);
        _orders = orders[1];
        _answers = answers[0];
    }
    ~PieceWriter()
    {
        Kill();
        for (const int fd : {_orders, _answers})
            if (fd >= 0)
                close(fd);
    }
    bool Started() const { return _pid > 0; }
    uint64_t Written() const { return _nWritten; }
    // Copies the source up to end; true once the child has written it.
    bool WriteTo(uint64_t end) { return Order(end) && (_nWritten = end, true); }
    // The copy closed whole or short; true once the child has let go of it.
    bool Close()
    {
        const bool closed = Order(kClose);
        Wait();
        return closed;
    }
    void Kill()
    {
        if (_pid <= 0)
            return;
        kill(_pid, SIGKILL);
        Wait();
    }

private:
    static constexpr uint64_t kClose = ~uint64_t{0};

    // The child: only calls that are safe after a fork.
    [[noreturn]] static void Copy(int from, int to, int orders, int answers)
    {
        static char buffer[1 << 16];
        uint64_t done = 0;
        for (;;) {
            uint64_t end = 0;
            if (read(orders, &end, sizeof end) != sizeof end)
                _exit(1);
            if (end == kClose) {
                const char ok = close(to) == 0 ? 1 : 0;
                (void)!write(answers, &ok, 1);
                _exit(0);
            }
            while (done < end) {
                const ssize_t n =
                    pread(from, buffer, std::min<uint64_t>(sizeof buffer, end - done), static_cast<off_t>(done));
                if (n <= 0 || write(to, buffer, static_cast<size_t>(n)) != n)
                    _exit(2);
                done += static_cast<uint64_t>(n);
            }
            const char ok = 1;
            (void)!write(answers, &ok, 1);
        }
    }
    bool Order(uint64_t value)
    {
        char ok = 0;
        return _pid > 0 && write(_orders, &value, sizeof value) == sizeof value && read(_answers, &ok, 1) == 1 && ok;
    }
    void Wait()
    {
        if (_pid > 0)
            waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

    pid_t _pid = -1;
    int _orders = -1;
    int _answers = -1;
    uint64_t _nWritten = 0;
};

// tessan ingesting the job into out, its standard output kept.
class Tessan
{
public:
    Tessan(const fs::path& job, const fs::path& out, bool live, const fs::path& said)
    {
        _pid = fork();
        if (_pid == 0) {
            dup2(open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
            dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
            if (live)
                execl(KORVO_TESSAN_PROGRAM, KORVO_TESSAN_PROGRAM, "ingest", "--live", job.c_str(), "--out", out.c_str(),
                      "--plugin", KORVO_RECALO_LIBRARY, static_cast<char*>(nullptr));
            else
                execl(KORVO_TESSAN_PROGRAM, KORVO_TESSAN_PROGRAM, "ingest", job.c_str(), "--out", out.c_str(),
                      "--plugin", KORVO_RECALO_LIBRARY, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Tessan()
    {
        if (Running())
            kill(_pid, SIGKILL);
        Exit(std::chrono::seconds(10));
    }
    bool Running()
    {
        int status = 0;
        if (_pid <= 0 || _status >= -1)
            return false;
        if (waitpid(_pid, &status, WNOHANG) != _pid)
            return true;
        _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    // The exit status, -2 when it did not end within the wait.
    int Exit(std::chrono::seconds wait)
    {
        testsupport::WaitUntil([this] { return !Running(); }, wait);
        return _status;
    }
    // How far tessan has read the file: the furthest position of its descriptors of it.
    uint64_t Took(const fs::path& file)
    {
        uint64_t took = 0;
        std::error_code error;
        const std::string fds = "/proc/" + std::to_string(_pid) + "/fd";
        for (const auto& fd : fs::directory_iterator(fds, error)) {
            if (fs::read_symlink(fd.path(), error) != file)
                continue;
            // tessan's look opens and closes the file too: a descriptor closed meanwhile is passed.
            std::string info;
            try {
                info = testsupport::ReadWholeFile(fds + "info/" + fd.path().filename().string());
            } catch (const std::exception&) {
                continue;
            }
            if (const size_t at = info.find("pos:"); at != std::string::npos)
                took = std::max<uint64_t>(took, std::stoull(info.substr(at + 4)));
        }
        return took;
    }

private:
    pid_t _pid = -1;
    int _status = -2;
};

struct Media {
    const char* pszName;
    const char* pszFile;
    const char* pszFps;
    const char* pszRate;
    const char* pszMarkout;  // the last frame's end, from the frame count ffprobe gives
    uint32_t nTracks;
    int nBits;
};

const Media kImx50 = {"IMX50_625", "d10_625_s16x8_37.mxf", "25", "50", "00:00:01:12", 8, 16};
const Media kImx30 = {"IMX30_525", "d10_525_s24x4_37.mxf", "30", "30", "00:00:01:07", 4, 24};

enum class End { kWhole, kClosedShort, kKilled };

struct Case {
    const Media* media;
    bool live;
    End end;
};

std::string NameOf(const Case& c)
{
    const char* ends[] = {"Whole", "ClosedShort", "Killed"};
    return std::string(c.media->pszName) + (c.live ? "_Live_" : "_") + ends[static_cast<int>(c.end)];
}

class OP1AGrowingIngest : public ::testing::TestWithParam<Case>
{
};

// The copy is written in random pieces; after about half of them the writer waits until tessan has read all it
// wrote, so that tessan meets the file's end again and again. A copy closed whole comes in complete and exact, with
// and without --live; one that stops short of its footer (closed or killed inside a picture) fails once it has not
// grown for the growth wait, after the whole frames before it, each exact.
TEST_P(OP1AGrowingIngest, AFileCopiedInPiecesIsFollowedToItsFooter)
{
    const Case& c = GetParam();
    ASSERT_FALSE(ReceiverMediaDir().empty());
    const fs::path sourceFile = ReceiverMediaDir() / c.media->pszFile;
    const Source source(sourceFile, c.media->nTracks, c.media->nBits);
    const size_t frames = source.md5.size();
    ASSERT_EQ(frames, 37u);
    ASSERT_EQ(source.pictureAt.size(), frames);
    ASSERT_EQ(source.samples.size(), frames);
    const uint64_t size = fs::file_size(sourceFile);

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto between = [&](uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(random);
    };
    const uint64_t unit = source.pictureAt[1] - source.pictureAt[0];
    // A copy stopped short ends inside the picture of frame cut: the frames before it are whole.
    const size_t cut = c.end == End::kWhole ? frames : static_cast<size_t>(between(3, frames - 3));
    const uint64_t stop = c.end == End::kWhole ? size : source.pictureAt[cut] + between(0, source.pictureSize[cut] - 1);

    const fs::path dir = testsupport::FreshDir("op1a-growing-" + NameOf(c));
    fs::create_directories(dir / "watch");
    const fs::path file = dir / "watch" / "CLIP.MXF";
    const std::string job = tessantest::JobText({{"directory", (dir / "watch").string()},
                                                 {"lookupname", "CLIP.MXF"},
                                                 {"markin", "00:00:00:00"},
                                                 {"markout", c.media->pszMarkout},
                                                 {"KorvoFps", c.media->pszFps},
                                                 {"KorvoRate", c.media->pszRate},
                                                 {"KorvonAudios", std::to_string(c.media->nTracks)},
                                                 {"KorvonAudioBits", std::to_string(c.media->nBits)},
                                                 {"KorvoFileType", "MXF"},
                                                 {"KorvoDataType", "IMX"},
                                                 {"KorvoBlockSizeMB", "2"}});
    testsupport::WriteWholeFile(dir / "job.xml", job);

    PieceWriter writer(sourceFile, file);
    ASSERT_TRUE(writer.Started());
    // tessan starts once the copy holds the header and the first picture's start.
    ASSERT_TRUE(writer.WriteTo(source.pictureAt[0] + between(0, unit)));
    Tessan tessan(dir / "job.xml", dir / "out", c.live, dir / "said.txt");
    // The pieces before the last end before frame cut - 1, so that the last brings a frame with its growth.
    const uint64_t lastFrom = c.end == End::kWhole ? size : source.pictureAt[cut - 1];
    while (writer.Written() < lastFrom) {
        // Half the pieces leave less than a frame to read, so that tessan meets a file short of a frame and waits.
        const uint64_t piece = between(0, 1) == 0 ? between(1, unit / 2) : between(unit, 4 * unit);
        ASSERT_TRUE(writer.WriteTo(std::min(lastFrom, writer.Written() + piece)));
        if (between(0, 1) == 0)
            ASSERT_TRUE(testsupport::WaitUntil([&] {
                return tessan.Took(file) >= writer.Written() || !tessan.Running();
            })) << "tessan took "
                << tessan.Took(file) << " of " << writer.Written();
    }
    ASSERT_TRUE(writer.WriteTo(stop));
    if (c.end == End::kKilled)
        writer.Kill();
    else
        ASSERT_TRUE(writer.Close());
    const auto stopped = Clock::now();

    const int status = tessan.Exit(std::chrono::seconds(120));
    const std::string said = testsupport::ReadWholeFile(dir / "said.txt");
    const std::string manifest = testsupport::ReadWholeFile(dir / "out" / "manifest.xml");
    const auto md5 = FrameMd5(dir / "out" / "video.m2v", "mpegvideo");
    const std::vector<std::string> prefix(source.md5.begin(), source.md5.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(md5, prefix);
    const std::string count = std::to_string(cut) + " of " + std::to_string(frames) + " frames";
    if (c.end == End::kWhole) {
        EXPECT_EQ(status, 0) << said;
        EXPECT_NE(said.find("tessan: ingest complete: " + count), std::string::npos) << said;
        EXPECT_NE(manifest.find("complete=\"1\""), std::string::npos) << manifest;
    } else {
        EXPECT_EQ(status, 1) << said;
        EXPECT_NE(said.find("tessan: ingest failed: " + count), std::string::npos) << said;
        EXPECT_NE(said.find("the file ends before the footer its header names"), std::string::npos) << said;
        EXPECT_EQ(manifest.find("complete=\"1\""), std::string::npos) << manifest;
        // Only once it had stopped growing for the growth wait, three quarters of the receiver's stall time.
        EXPECT_GE(Clock::now() - stopped, std::chrono::milliseconds(KorvoReceiver::kDefaultStallMs / 4 * 3));
    }
    const uint64_t samples = source.SamplesOf(cut);
    const size_t width = static_cast<size_t>(c.media->nBits / 8);
    for (uint32_t t = 0; t < c.media->nTracks; ++t) {
        tessan::CWavReader wav;
        ASSERT_TRUE(wav.Load((dir / "out" / tessan::AudioName(static_cast<int32_t>(t + 1))).string())) << wav.Error();
        Bytes got;
        ASSERT_EQ(wav.Samples(), samples) << "track " << t + 1;
        ASSERT_TRUE(wav.Take(0, static_cast<uint32_t>(samples), got));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), source.tracks[t].begin()) && got.size() == samples * width)
            << "track " << t + 1;
    }
}

const Case kCases[] = {
    {&kImx50, false, End::kWhole},  {&kImx50, true, End::kWhole},        {&kImx30, false, End::kWhole},
    {&kImx30, true, End::kWhole},   {&kImx50, false, End::kClosedShort}, {&kImx50, true, End::kKilled},
    {&kImx30, false, End::kKilled}, {&kImx30, true, End::kClosedShort},
};

INSTANTIATE_TEST_SUITE_P(D10, OP1AGrowingIngest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return NameOf(info.param); });

}  // namespace
