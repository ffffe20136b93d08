#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/File.h"
#include "receiver/CReceiverOP1AReader.h"
#include "receiver/FrameReaderMedia.h"
#include "serverblock/ServerBlock.h"
#include "support/FaultFs.h"
#include "support/StuckInExec.h"
#include "support/WaitUntil.h"

namespace
{

using namespace framereadertest;

// A D-10 file that ffmpeg wrote from the sound ramp of make-receiver-media.
struct D10Case {
    const char* pszName;
    const char* pszFile;
    uint32_t nRampTracks;  // tracks that carry the ramp; the others are silent
    uint32_t nRampBytes;   // 2 or 3
    uint32_t nRampStep;
    uint32_t nRampOffset;
    int32_t nVideoSystem;
    int32_t nRate;
    int32_t nOutputBits;
};

const D10Case kD10Cases[] = {
    {"IMX50_625_s16_Out16", "d10_625_s16x8.mxf", 8, 2, 7, 4099, 3, 50, 16},
    {"IMX50_625_s16_Out24", "d10_625_s16x8.mxf", 8, 2, 7, 4099, 3, 50, 24},
    {"IMX30_525_s24_Out24", "d10_525_s24x4.mxf", 4, 3, 263, 1048583, 4, 30, 24},
    {"IMX30_525_s24_Out16", "d10_525_s24x4.mxf", 4, 3, 263, 1048583, 4, 30, 16},
};

// Sample n of a track as the reader must give it: the ramp value as a 24-bit sample (a 16-bit ramp fills the
// upper 16 bits), little-endian, cut to its upper 16 bits for a 16-bit output.
void AppendExpected(const D10Case& c, uint32_t track, uint64_t n, Bytes* out)
{
    uint32_t v = 0;
    if (track < c.nRampTracks) {
        v = static_cast<uint32_t>((n * c.nRampStep + uint64_t{track} * c.nRampOffset) &
                                  ((1ull << (8 * c.nRampBytes)) - 1));
        if (c.nRampBytes == 2)
            v <<= 8;
    }
    if (c.nOutputBits == 24)
        out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v >> 16));
}

class OP1AFrameReader : public ::testing::TestWithParam<D10Case>
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(ReceiverMediaDir().empty());
        _source = ReceiverMediaDir() / GetParam().pszFile;
    }
    fs::path _source;
};

TEST_P(OP1AFrameReader, HandsOutEveryPictureAndEveryChannelExactly)
{
    const D10Case& c = GetParam();
    CReceiverOP1AReader reader;
    ASSERT_EQ(reader.Open(_source.string(), c.nVideoSystem, c.nRate, 8, c.nOutputBits), 0);
    Bytes video;
    std::vector<Bytes> tracks(8);
    std::vector<uint32_t> counts;
    while (reader.ReadNextFrame()) {
        AppendAndRelease(reader.GetVideoFrame(), &video);
        uint32_t count = 0;
        for (int32_t t = 1; t <= 8; ++t) {
            KorvoFrame* frame = reader.GetTrackFrame(t);
            ASSERT_NE(frame, nullptr);
            EXPECT_EQ(frame->GetTypeCode(), t);
            count = frame->GetNumSamples();
            EXPECT_EQ(frame->GetSize(), count * (c.nOutputBits / 8));
            AppendAndRelease(frame, &tracks[t - 1]);
        }
        counts.push_back(count);
    }
    EXPECT_EQ(reader.GetTrackFrame(9), nullptr);
    ASSERT_EQ(counts.size(), 6u);
    uint64_t total = 0;
    for (size_t k = 0; k < counts.size(); ++k) {
        // 25 Hz: 1920 a frame; 29.97 Hz: 8008 samples in five frames of 1601 or 1602.
        if (c.nVideoSystem == 3)
            EXPECT_EQ(counts[k], 1920u);
        else
            EXPECT_TRUE(counts[k] == 1601 || counts[k] == 1602) << counts[k];
        total += counts[k];
    }
    if (c.nVideoSystem != 3) {
        EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3] + counts[4], 8008u);
    }
    for (uint32_t t = 0; t < 8; ++t) {
        Bytes expected;
        for (uint64_t n = 0; n < total; ++n)
            AppendExpected(c, t, n, &expected);
        ASSERT_EQ(tracks[t].size(), expected.size()) << "track " << t + 1;
        const auto differ = std::mismatch(tracks[t].begin(), tracks[t].end(), expected.begin());
        EXPECT_EQ(differ.first, tracks[t].end())
            << "track " << t + 1 << " differs from byte " << (differ.first - tracks[t].begin());
    }
    const fs::path dir = testsupport::FreshDir(std::string("op1a-") + c.pszName);
    parvexclip::WriteFile(dir / "handed.m2v", video.data(), video.size());
    const auto expected = FrameMd5(_source, "mxf");
    EXPECT_EQ(expected.size(), 6u);
    EXPECT_EQ(FrameMd5(dir / "handed.m2v", "mpegvideo"), expected);
}

INSTANTIATE_TEST_SUITE_P(D10, OP1AFrameReader, ::testing::ValuesIn(kD10Cases),
                         [](const auto& info) { return std::string(info.param.pszName); });

class OP1AFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(ReceiverMediaDir().empty());
        _dir = testsupport::FreshDir("op1a-file");
        _bytes = parvexclip::ReadFile(ReceiverMediaDir() / "d10_625_s16x8.mxf");
        CReceiverOP1AReader reader;
        ASSERT_EQ(reader.Open((ReceiverMediaDir() / "d10_625_s16x8.mxf").string(), 3, 50, 8, 16), 0);
        _nEditUnit = reader.GetEditUnitSize();
        _nFirst = *reader.GetFilePosition();
        _nSound = reader.GetSoundOffset();
        ASSERT_EQ(_nEditUnit, 312832u);
    }
    std::string Write(const char* name, const Bytes& bytes)
    {
        const fs::path path = _dir / name;
        parvexclip::WriteFile(path, bytes.data(), bytes.size());
        return path.string();
    }
    // The file's first bytes as its recorder leaves them while it records: its header names no footer yet.
    Bytes AsRecorded(size_t end) const
    {
        Bytes bytes(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(end));
        std::fill(bytes.begin() + 44, bytes.begin() + 52, uint8_t{0});
        return bytes;
    }
    // The edit units ffmpeg wrote: those before the footer partition its header names.
    uint32_t Units() const
    {
        uint64_t footer = 0;
        for (int i = 44; i < 52; ++i)
            footer = footer << 8 | _bytes[static_cast<size_t>(i)];
        return static_cast<uint32_t>((footer - _nFirst) / _nEditUnit);
    }
    fs::path _dir;
    Bytes _bytes;
    uint32_t _nEditUnit = 0;
    uint64_t _nFirst = 0;
    uint32_t _nSound = 0;
};

TEST_F(OP1AFile, RefusesEditUnitSizesItCannotUse)
{
    const uint64_t index = _nFirst - 512;
    for (const uint32_t size : {0u, 100u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        Bytes bytes = _bytes;
        WriteBigEndian32(bytes.data() + index + 80, size);
        CReceiverOP1AReader reader;
        EXPECT_EQ(reader.Open(Write("eu.mxf", bytes), 3, 50, 8, 16), CReceiverOP1AReader::kOpenNotD10) << size;
    }
    Bytes sound = _bytes;
    WriteBigEndian32(sound.data() + index + 131, _nEditUnit - 10);
    CReceiverOP1AReader reader;
    EXPECT_EQ(reader.Open(Write("sound.mxf", sound), 3, 50, 8, 16), CReceiverOP1AReader::kOpenNotD10);
    EXPECT_EQ(reader.Open(Write("short.mxf", Bytes(_bytes.begin(), _bytes.begin() + 600)), 3, 50, 8, 16),
              CReceiverOP1AReader::kOpenNotD10);
    EXPECT_EQ(reader.Open((_dir / "missing.mxf").string(), 3, 50, 8, 16), CReceiverOP1AReader::kOpenFailed);
}

TEST_F(OP1AFile, LengthsPastTheEditUnitGiveNoFrame)
{
    Bytes bytes = _bytes;
    uint8_t* unit = bytes.data() + _nFirst;
    unit[529] = 0xFF;  // a picture of 16 MB
    uint8_t* second = unit + _nEditUnit;
    second[_nSound + 21] = 0xFF;
    second[_nSound + 22] = 0xFF;  // 65535 samples: cut to 1920, which fit
    CReceiverOP1AReader reader;
    ASSERT_EQ(reader.Open(Write("lengths.mxf", bytes), 3, 50, 8, 24), 0);
    ASSERT_TRUE(reader.ReadNextFrame());
    EXPECT_EQ(reader.GetVideoFrame(), nullptr);
    ASSERT_TRUE(reader.ReadNextFrame());
    KorvoFrame* frame = reader.GetTrackFrame(8);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetNumSamples(), 1920u);
    frame->Release();
}

TEST_F(OP1AFile, SoundPastTheEditUnitGivesNoFrame)
{
    // The sound element moved to the edit unit's end: its header fits, 1920 samples do not.
    Bytes bytes = _bytes;
    const uint32_t offset = _nEditUnit - 100;
    WriteBigEndian32(bytes.data() + _nFirst - 512 + 131, offset);
    bytes[_nFirst + offset + 21] = 0x80;
    bytes[_nFirst + offset + 22] = 0x07;
    CReceiverOP1AReader reader;
    ASSERT_EQ(reader.Open(Write("tail.mxf", bytes), 3, 50, 8, 16), 0);
    ASSERT_TRUE(reader.ReadNextFrame());
    EXPECT_EQ(reader.GetTrackFrame(1), nullptr);
    KorvoFrame* video = reader.GetVideoFrame();
    ASSERT_NE(video, nullptr);
    video->Release();
}

// The end of the essence is read from the file, whether or not a writer is seen: the footer partition where an edit
// unit would begin; a header that names its footer; else a file that stopped growing was cut short. Only the first
// ends complete.
TEST_F(OP1AFile, TheEndOfTheEssenceIsReadFromTheFile)
{
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t frames;
        std::string failure;
    };
    const size_t cut = _nFirst + _nEditUnit * 7 / 2;
    const Case cases[] = {
        {"footer", _bytes, Units(), ""},
        {"stopped inside the essence", AsRecorded(cut), 3,
         "the recording ended without its footer: 3 frames can be read"},
        {"cut, its header naming a footer", Bytes(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(cut)), 3,
         "the file ends before the footer its header names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CReceiverOP1AReader reader;
        reader.SetGrowthWaitMs(200);
        reader.SetRetryWaitMs(20);
        ASSERT_EQ(reader.Open(Write("end.mxf", c.bytes), 3, 50, 8, 16), 0);
        uint32_t frames = 0;
        while (reader.ReadNextFrame())
            ++frames;
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(reader.GetFailure(), c.failure);
    }
}

TEST_F(OP1AFile, APartialEditUnitIsLeftForTheNextRead)
{
    // Two and a half edit units after the first, short of the footer its header names: the last half is no
    // picture.
    const Bytes cut(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(_nFirst + _nEditUnit * 5 / 2));
    CReceiverOP1AReader reader;
    reader.SetGrowthWaitMs(200);
    ASSERT_EQ(reader.Open(Write("cut.mxf", cut), 3, 50, 8, 16), 0);
    ASSERT_TRUE(reader.ReadNextFrame());
    EXPECT_EQ(reader.GetUnitsInBuffer(), 2u);
    EXPECT_EQ(*reader.GetFilePosition(), _nFirst + 2ull * _nEditUnit);
    EXPECT_TRUE(reader.ReadNextFrame());
    EXPECT_FALSE(reader.ReadNextFrame());
}

TEST_F(OP1AFile, SetFirstFieldSkipsWholeEditUnits)
{
    CReceiverOP1AReader reader;
    ASSERT_EQ(reader.Open(Write("whole.mxf", _bytes), 3, 50, 8, 16), 0);
    reader.SetFirstField(7);
    EXPECT_EQ(*reader.GetFilePosition(), _nFirst + 3ull * _nEditUnit);
    int frames = 0;
    while (reader.ReadNextFrame())
        ++frames;
    EXPECT_EQ(frames, 3);
}

// A writer thread and a cancelling thread beside the reader.
class OP1AFileThreads : public OP1AFile
{
};

TEST_F(OP1AFileThreads, AFileAWriterHoldsIsReadAgainUntilItGrowsOrTheReadIsCancelled)
{
    // Less than an edit unit: the first read hands out nothing.
    const size_t head = _nFirst + _nEditUnit / 2;
    const std::string path = Write("growing.mxf", AsRecorded(head));
    platform::File writer;
    ASSERT_TRUE(writer.Open(path, platform::File::Access::Write, platform::File::Disposition::OpenExisting));
    ASSERT_TRUE(writer.LockForWriting());
    CReceiverOP1AReader reader;
    reader.SetRetryWaitMs(20);
    reader.SetGrowthWaitMs(600000);  // never the reason for the end here
    // The writer grows the file to five edit units once the reader has waited on it.
    int shortReads = 0;
    reader.SetOnShortRead([&] {
        if (++shortReads == 1)
            EXPECT_EQ(writer.WriteAt(_bytes.data() + head, _nFirst + 5ull * _nEditUnit - head, head),
                      static_cast<int64_t>(_nFirst + 5ull * _nEditUnit - head));
    });
    ASSERT_EQ(reader.Open(path, 3, 50, 8, 16), 0);
    ASSERT_TRUE(reader.ReadNextFrame());
    EXPECT_EQ(shortReads, 1);
    EXPECT_EQ(reader.GetUnitsInBuffer(), 5u);

    // Held and not growing: only a cancel ends the wait.
    for (int i = 1; i < 5; ++i)
        ASSERT_TRUE(reader.ReadNextFrame());
    std::thread cancel([&] {
        platform::SleepMs(100);
        reader.Cancel();
    });
    EXPECT_FALSE(reader.ReadNextFrame());
    cancel.join();
}

// A writer that appends its last edit units and its footer, and lets go, between the reader's short read and its
// next look: the look that follows still reads to the end, so nothing is lost.
TEST_F(OP1AFileThreads, AWriterThatFinishesBetweenAReadAndTheNextLookLosesNothing)
{
    const size_t head = _nFirst + _nEditUnit * 5 / 2;
    const std::string path = Write("bursts.mxf", AsRecorded(head));
    platform::File writer;
    ASSERT_TRUE(writer.Open(path, platform::File::Access::Write, platform::File::Disposition::OpenExisting));
    ASSERT_TRUE(writer.LockForWriting());
    CReceiverOP1AReader reader;
    reader.SetRetryWaitMs(20);
    reader.SetGrowthWaitMs(600000);  // never the reason for the end here
    int shortReads = 0;
    reader.SetOnShortRead([&] {
        if (++shortReads != 1)
            return;
        // The second burst: the rest of the essence and the footer; the header still names none.
        EXPECT_EQ(writer.WriteAt(_bytes.data() + head, _bytes.size() - head, head),
                  static_cast<int64_t>(_bytes.size() - head));
        writer.Close();
    });
    ASSERT_EQ(reader.Open(path, 3, 50, 8, 16), 0);
    uint32_t frames = 0;
    while (reader.ReadNextFrame())
        ++frames;
    EXPECT_GE(shortReads, 1);
    EXPECT_EQ(frames, Units());
    EXPECT_EQ(reader.GetFailure(), "");
}

// ffmpeg recording a D-10 file at real time (-re) for the given seconds, until the test ends or kills it.
class FfmpegRecording
{
public:
    FfmpegRecording(const std::string& path, int seconds)
    {
        const std::string command =
            "exec ffmpeg -nostdin -v error -re -f lavfi -i testsrc2=s=720x608:r=25 -re -f lavfi -i sine=r=48000 -t " +
            std::to_string(seconds) +
            " -c:v mpeg2video -pix_fmt yuv422p -g 1 -bf 0 -flags +ildct+ilme -top 1 -b:v 50M -minrate 50M "
            "-maxrate 50M -bufsize 2000000 -rc_init_occupancy 2000000 -ac 8 -c:a pcm_s16le -d10_channelcount 8 "
            "-f mxf_d10 '" +
            path + "'";
        _pid = fork();
        if (_pid == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~FfmpegRecording() { Kill(); }
    bool Started() const { return _pid > 0; }
    void Kill()
    {
        if (_pid <= 0)
            return;
        kill(_pid, SIGKILL);
        Wait();
    }
    // ffmpeg's exit status once it has ended; -1 when it did not exit by itself.
    int Wait()
    {
        int status = 0;
        if (_pid <= 0 || waitpid(_pid, &status, 0) != _pid)
            return -1;
        _pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t _pid = -1;
};

// What a follow of a recording found: its frames, the pictures handed out, and its failure.
struct Followed {
    uint32_t frames = 0;
    Bytes video;
    std::string failure;
};

// Follows the file as the receiver does, every channel checked; onFrame is told each frame's number.
Followed Follow(CReceiverOP1AReader& reader, const std::function<void(uint32_t)>& onFrame = {})
{
    Followed followed;
    while (reader.ReadNextFrame()) {
        AppendAndRelease(reader.GetVideoFrame(), &followed.video);
        for (int32_t t = 1; t <= 8; ++t) {
            KorvoFrame* frame = reader.GetTrackFrame(t);
            EXPECT_NE(frame, nullptr);
            if (!frame)
                return followed;
            EXPECT_EQ(frame->GetNumSamples(), 1920u);
            frame->Release();
        }
        if (onFrame)
            onFrame(followed.frames);
        ++followed.frames;
    }
    followed.failure = reader.GetFailure();
    return followed;
}

// ffmpeg records a D-10 file at real time while the reader follows it: on the local disk, where ffmpeg is seen
// holding the file, and written underneath a share (a pass-through mount: ffmpeg fills the folder behind it, as a
// recorder on another machine fills a share), where no writer is seen and only the file tells. The reader ends only
// once ffmpeg has finished the file, with every picture ffmpeg wrote.
TEST(OP1ARecordingThreads, FollowsFfmpegRecordingAtRealTimeToItsEnd)
{
    ASSERT_FALSE(ReceiverMediaDir().empty());
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "written underneath a share" : "local");
        const fs::path dir = testsupport::FreshDir("op1a-recording");
        testsupport::FaultFs fs;
        std::string why;
        if (share && !fs.Start(why))
            GTEST_SKIP() << why;
        const std::string written = ((share ? fs.Backing() : dir) / "recording.mxf").string();
        const std::string path = ((share ? fs.Root() : dir) / "recording.mxf").string();
        FfmpegRecording ffmpeg(written, 3);
        ASSERT_TRUE(ffmpeg.Started());
        // The reader opens once the header and the first edit units are there.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return platform::File::SizeOf(path).value_or(0) > 64 * 1024; }));
        CReceiverOP1AReader reader;
        reader.SetRetryWaitMs(20);
        ASSERT_EQ(reader.Open(path, 3, 50, 8, 16), 0);
        const Followed followed = Follow(reader);
        // The end came once ffmpeg had written its last byte.
        const uint64_t sizeAtEnd = platform::File::SizeOf(path).value_or(0);
        EXPECT_EQ(followed.failure, "");
        EXPECT_EQ(ffmpeg.Wait(), 0);
        EXPECT_EQ(platform::File::SizeOf(path).value_or(0), sizeAtEnd);
        parvexclip::WriteFile(dir / "handed.m2v", followed.video.data(), followed.video.size());
        const auto expected = FrameMd5(written, "mxf");
        EXPECT_EQ(expected.size(), 75u);
        EXPECT_EQ(followed.frames, expected.size());
        EXPECT_EQ(FrameMd5(dir / "handed.m2v", "mpegvideo"), expected);
    }
}

// ffmpeg killed as it records (no footer partition), seen or not: the recording is never complete, and its end
// comes only after the kill, once the file has stopped growing. The same beside a process caught in its exec by a
// share that stopped answering, whose descriptors the kernel holds every look at.
TEST(OP1ARecordingThreads, AKilledRecorderLeavesARecordingThatFailsAfterTheKill)
{
    ASSERT_FALSE(ReceiverMediaDir().empty());
    for (const char* where : {"local", "written underneath a share", "local, beside a process stuck on a dead share"}) {
        SCOPED_TRACE(where);
        const bool share = where[0] == 'w';
        const bool stuck = std::string(where).find("stuck") != std::string::npos;
        const fs::path dir = testsupport::FreshDir("op1a-killed");
        testsupport::FaultFs fs;
        std::string why;
        if ((share || stuck) && !fs.Start(why))
            GTEST_SKIP() << why;
        std::unique_ptr<testsupport::StuckInExec> process;
        if (stuck) {
            process = std::make_unique<testsupport::StuckInExec>(fs);
            if (!process->Stuck())
                GTEST_SKIP() << process->Why();
        }
        const std::string written = ((share ? fs.Backing() : dir) / "recording.mxf").string();
        const std::string path = ((share ? fs.Root() : dir) / "recording.mxf").string();
        FfmpegRecording ffmpeg(written, 60);
        ASSERT_TRUE(ffmpeg.Started());
        ASSERT_TRUE(testsupport::WaitUntil([&] { return platform::File::SizeOf(path).value_or(0) > 64 * 1024; }));
        CReceiverOP1AReader reader;
        reader.SetRetryWaitMs(20);
        reader.SetGrowthWaitMs(5000);
        ASSERT_EQ(reader.Open(path, 3, 50, 8, 16), 0);
        std::chrono::steady_clock::time_point killed{};
        const Followed followed = Follow(reader, [&](uint32_t frame) {
            if (frame == 10) {
                ffmpeg.Kill();
                killed = std::chrono::steady_clock::now();
            }
        });
        ASSERT_NE(killed, std::chrono::steady_clock::time_point{}) << "the tenth frame never came";
        EXPECT_GE(std::chrono::steady_clock::now(), killed);
        // The growth wait runs from the recording's last write, which a busy machine may put well before the kill.
        const auto ended = std::chrono::system_clock::now();
        struct stat info = {};
        ASSERT_EQ(stat(written.c_str(), &info), 0);
        const auto lastWrite =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        EXPECT_GE(ended, lastWrite + std::chrono::milliseconds(5000));
        // ... and ends with it, whatever else the machine holds (a few seconds for a busy machine's reads).
        EXPECT_LT(ended, lastWrite + std::chrono::milliseconds(5000) + std::chrono::seconds(5));
        // The frames the killed recorder left whole, from ffprobe: each picture's content package begins a KAG
        // (512 bytes: its system item and package metadata) before the picture, and is as long as the distance
        // between two pictures.
        std::vector<uint64_t> pictures;
        {
            FILE* probe = popen(
                ("ffprobe -v error -select_streams v:0 -show_entries packet=pos -of csv=p=0 '" + written + "'").c_str(),
                "r");
            ASSERT_NE(probe, nullptr);
            unsigned long long pos = 0;
            while (std::fscanf(probe, "%llu", &pos) == 1)
                pictures.push_back(pos);
            pclose(probe);
        }
        ASSERT_GT(pictures.size(), 11u);
        const uint64_t unit = pictures[1] - pictures[0];
        const uint64_t size = platform::File::SizeOf(written).value_or(0);
        const auto whole = static_cast<uint32_t>(
            std::count_if(pictures.begin(), pictures.end(), [&](uint64_t at) { return at - 512 + unit <= size; }));
        EXPECT_GT(whole, 10u);
        EXPECT_EQ(followed.frames, whole);
        EXPECT_EQ(followed.failure,
                  "the recording ended without its footer: " + std::to_string(whole) + " frames can be read");
        parvexclip::WriteFile(dir / "handed.m2v", followed.video.data(), followed.video.size());
        const auto expected = FrameMd5(written, "mxf");
        ASSERT_GE(expected.size(), whole);
        EXPECT_EQ(FrameMd5(dir / "handed.m2v", "mpegvideo"),
                  std::vector<std::string>(expected.begin(), expected.begin() + whole));
    }
}

// A process holding a file on a share that stopped answering is none of the follow's business: a local recording
// is followed to its end whole, and a cancel acts within seconds.
TEST(OP1ARecordingThreads, AFileHeldOnAShareThatStoppedAnsweringHoldsNoFollow)
{
    ASSERT_FALSE(ReceiverMediaDir().empty());
    testsupport::FaultFs fs;
    std::string why;
    if (!fs.Start(why))
        GTEST_SKIP() << why;
    // Frozen before the holder's exec, whose close of its descriptor there then waits for the share: the kernel
    // holds every look at that process's descriptors.
    testsupport::StuckInExec holder(fs);
    if (!holder.Stuck())
        GTEST_SKIP() << holder.Why();

    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "to its end");
        const fs::path dir = testsupport::FreshDir("op1a-hung-share");
        const std::string path = (dir / "recording.mxf").string();
        FfmpegRecording ffmpeg(path, 3);
        ASSERT_TRUE(ffmpeg.Started());
        ASSERT_TRUE(testsupport::WaitUntil([&] { return platform::File::SizeOf(path).value_or(0) > 64 * 1024; }));
        CReceiverOP1AReader reader;
        reader.SetRetryWaitMs(20);
        ASSERT_EQ(reader.Open(path, 3, 50, 8, 16), 0);
        std::thread canceller;
        std::chrono::steady_clock::time_point cancelled{};
        // The follow runs beside the test, so that one the share holds fails here and is let go by the thaw.
        auto following = std::async(std::launch::async, [&] {
            return Follow(reader, [&](uint32_t frame) {
                if (cancel && frame == 5)
                    canceller = std::thread([&] {
                        cancelled = std::chrono::steady_clock::now();
                        reader.Cancel();
                    });
            });
        });
        if (following.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the follow is held by the share that stopped answering";
            fs.Freeze(false);
        }
        const Followed followed = following.get();
        const auto ended = std::chrono::steady_clock::now();
        if (cancel) {
            ASSERT_TRUE(canceller.joinable()) << "the fifth frame never came";
            canceller.join();
            EXPECT_LT(ended - cancelled, std::chrono::seconds(3));
            EXPECT_LT(followed.frames, 75u);
            continue;
        }
        EXPECT_EQ(followed.failure, "");
        EXPECT_EQ(ffmpeg.Wait(), 0);
        EXPECT_EQ(followed.frames, FrameMd5(path, "mxf").size());
        EXPECT_EQ(followed.frames, 75u);
    }
}

}  // namespace
