// A clip file recorded at real time by the project's clip writer and ingested live through the transfer service with
// libRecalo.so while it records: the pictures checked by ffmpeg's framemd5 against the source, every track's PCM
// against the sound handed to the writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/MediaFolder.h"
#include "outside/tessan/WavFile.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "receiver/FrameReaderMedia.h"
#include "receiver/KorvoReceiver.h"
#include "receiver/ReceiverClips.h"
#include "support/FaultFs.h"
#include "support/StuckInExec.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/WaitUntil.h"

namespace
{

using namespace framereadertest;

// Four seconds of IMX 50 in 2 MB blocks, about eight pictures a block: the file grows a block every third of a second.
constexpr ClipSpec kRecording{"Imx50_2MB", KORVOMXF_FORMAT_BAVD_2MB, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 100, false};
constexpr int32_t kTracks = 4;
constexpr int32_t kBits = 24;

// The job the browser makes for the clip as far as it could read it: the first frames only, no recording flag.
tessantest::Values BrowserJob(const fs::path& dir)
{
    return {{"directory", dir.string()},
            {"lookupname", "CLIP.MXF"},
            {"markin", "00:00:00:00"},
            {"markout", "00:00:00:14"},
            {"KorvoFileType", "Korvo"},
            {"KorvoDataType", "IMX"},
            {"KorvoRate", "50"},
            {"KorvonAudios", std::to_string(kTracks)},
            {"KorvonAudioBits", std::to_string(kBits)},
            {"KorvoBlockSizeMB", "2"}};
}

// Records the clip at real time, a picture every 40 ms after the one before; added hears the count written after each
// picture, and may hold the recorder. True when the writer took every picture and closed the file.
bool RecordAtRealTime(parvexclip::ClipWriter& writer, const std::string& path,
                      const std::function<void(uint32_t)>& added = {})
{
    bool ok = writer.Open(path, kRecording.nPictures);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t i = 0; ok && i < kRecording.nPictures; ++i) {
        std::this_thread::sleep_until(next);
        next = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
        ok = writer.Add(i);
        if (ok && added)
            added(i + 1);
    }
    return writer.Close() && ok;
}

// The first pictures of the recording came in: every picture by ffmpeg's framemd5 against what the writer was given,
// every track's PCM against its sound.
void ExpectTheRecordingsFirst(uint32_t pictures, const parvexclip::ClipWriter& writer, const fs::path& dir)
{
    Bytes source;
    for (uint32_t i = 0; i < pictures; ++i)
        source.insert(source.end(), writer.MediaPicture(i).begin(), writer.MediaPicture(i).end());
    parvexclip::WriteFile(dir / "source", source.data(), source.size());
    const auto expected = FrameMd5(dir / "source", "mpegvideo");
    EXPECT_EQ(expected.size(), pictures);
    EXPECT_EQ(FrameMd5(dir / "out" / (std::string("video") + tessan::PictureExtension("IMX")), "mpegvideo"), expected);
    for (int32_t t = 1; t <= kTracks; ++t) {
        tessan::CWavReader wav;
        ASSERT_TRUE(wav.Load((dir / "out" / tessan::AudioName(t)).string())) << wav.Error();
        Bytes want;
        for (uint32_t k = 0; k < pictures; ++k) {
            const Bytes pcm = ExpectedTrackPcm(kRecording.nStandard, k, static_cast<uint32_t>(t), kBits);
            want.insert(want.end(), pcm.begin(), pcm.end());
        }
        Bytes got;
        ASSERT_EQ(wav.Samples(), want.size() / (kBits / 8)) << "track " << t;
        ASSERT_TRUE(wav.Take(0, static_cast<uint32_t>(wav.Samples()), got));
        EXPECT_TRUE(got == want) << "track " << t;
    }
}

void ExpectTheWholeRecording(const parvexclip::ClipWriter& writer, const fs::path& dir)
{
    ExpectTheRecordingsFirst(kRecording.nPictures, writer, dir);
}

// Complete with every frame of the recording, and the recording's count in the closing line.
void ExpectTheWholeRecordingCame(const tessan::TransferResult& result, const parvexclip::ClipWriter& writer,
                                 const fs::path& dir)
{
    EXPECT_TRUE(result.complete) << result.hostText << " / " << result.pluginText;
    EXPECT_EQ(result.code, 14);
    EXPECT_EQ(result.frames, kRecording.nPictures);
    EXPECT_EQ(result.expectedFrames, kRecording.nPictures);
    ExpectTheWholeRecording(writer, dir);
}

// The browser describes a growing file as what it can read when asked: the job names only the first frames. The
// job carries the recording flag itself, as a job for a clip being recorded does, without the program's --live. The
// same beside a process caught in its exec by a share that stopped answering, whose descriptors the kernel holds
// every look at: the recording's writer is asked of the kernel for the clip file itself.
TEST(RecaloLiveIngest, AClipRecordedAtRealTimeComesInWholeOnceItsRecordingEnds)
{
    ASSERT_FALSE(ReceiverMediaDir().empty());
    testsupport::FaultFs dead;
    std::string why;
    if (!dead.Start(why))
        GTEST_SKIP() << why;
    for (const bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "beside a process stuck on a dead share" : "quiet");
        std::unique_ptr<testsupport::StuckInExec> process;
        if (stuck) {
            process = std::make_unique<testsupport::StuckInExec>(dead);
            if (!process->Stuck())
                GTEST_SKIP() << process->Why();
        }
        const fs::path dir = testsupport::FreshDir(stuck ? "recalo-live-ingest-stuck" : "recalo-live-ingest");
        const std::string path = (dir / "CLIP.MXF").string();
        parvexclip::ClipWriter writer(kRecording);
        writer._fieldAudio = [](uint32_t field) { return RampFieldAudio(kRecording, field); };
        std::atomic<bool> written{false}, failed{false};
        std::atomic<uint32_t> pictures{0};
        // Joined however the test ends.
        std::jthread recorder([&] {
            failed = !RecordAtRealTime(writer, path, [&](uint32_t count) { pictures = count; });
            written = true;
        });
        // Two blocks of about eight pictures are on disk, by the writer's own count.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return pictures >= 16 || written; }));

        tessantest::Values job = BrowserJob(dir);
        job.push_back({"KorvoRecording", "1"});
        tessan::CIngestJob parsed;
        ASSERT_TRUE(parsed.Parse(tessantest::JobText(job))) << parsed.Error();
        ASSERT_TRUE(parsed.IsLive());
        tessan::CIngestTransfer transfer(std::move(parsed), (dir / "out").string());
        transfer.SetPlugin(KORVO_RECALO_LIBRARY);
        const bool startedEarly = !written;
        // Beside the test, so that an ingest the stuck process holds fails here and is let go by the thaw.
        auto ingest = std::async(std::launch::async, [&] { return transfer.Run(); });
        if (ingest.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the ingest is held by a process stuck on another share";
            process.reset();
        }
        const tessan::TransferResult result = ingest.get();
        recorder.join();
        EXPECT_FALSE(failed);
        EXPECT_TRUE(startedEarly);
        ExpectTheWholeRecordingCame(result, writer, dir);
        // Its progress counted against the length its header declares, which a look beside the receiver read.
        EXPECT_EQ(transfer.FramesExpected(), kRecording.nPictures);
    }
}

// An operator cancels a live ingest that came only in part: its closing count is what the recording held when it
// ended, the writer's own count, not the frames that came. The ingest is held by a pause until the recording ended.
TEST(RecaloLiveIngest, ALiveIngestEndedEarlyCountsWhatTheRecordingHeld)
{
    ASSERT_FALSE(ReceiverMediaDir().empty());
    const fs::path dir = testsupport::FreshDir("recalo-live-ingest-cancel");
    const std::string path = (dir / "CLIP.MXF").string();
    parvexclip::ClipWriter writer(kRecording);
    std::atomic<uint32_t> written{0};
    std::atomic<bool> failed{false}, ended{false};
    std::jthread recorder([&] {
        failed = !RecordAtRealTime(writer, path, [&](uint32_t count) { written = count; });
        ended = true;
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return written >= 24; }));

    tessan::CIngestJob parsed;
    ASSERT_TRUE(parsed.Parse(tessantest::JobText(BrowserJob(dir)))) << parsed.Error();
    tessan::CIngestTransfer transfer(std::move(parsed), (dir / "out").string());
    transfer.SetPlugin(KORVO_RECALO_LIBRARY);
    tessan::TransferResult result;
    std::jthread ingest([&] { result = transfer.Run(); });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return transfer.FramesDone() >= 2 || ended; }));
    transfer.Pause();
    recorder.join();
    ASSERT_FALSE(failed);
    transfer.Cancel();
    ingest.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.complete);
    EXPECT_LT(result.frames, kRecording.nPictures);
    EXPECT_EQ(result.expectedFrames, kRecording.nPictures);
}

// A recorder on another machine fills a share: the operator double-clicks the clip while it grows, and the job says
// nothing of a recording. No writer can be seen through the share; the file, without its footer, grows: the transfer
// service takes it as a recording and it comes in whole once its recording ended. The same through a client that
// keeps file sizes and pages for 20 s (as sshfs, NFS and SMB clients do): the file shows no growth for longer than
// the recording lasts, and its end is read only once the client looks again.
class RecaloShareIngest : public ::testing::TestWithParam<int>
{
};

TEST_P(RecaloShareIngest, AClipRecordedOntoAShareComesInWholeThoughNoWriterIsSeen)
{
    ASSERT_FALSE(ReceiverMediaDir().empty());
    testsupport::FaultFs share;
    share.CacheAttributes(std::chrono::seconds(GetParam()));
    std::string why;
    if (!share.Start(why))
        GTEST_SKIP() << why;
    const fs::path dir = testsupport::FreshDir("recalo-share-ingest-" + std::to_string(GetParam()));
    parvexclip::ClipWriter writer(kRecording);
    writer._fieldAudio = [](uint32_t field) { return RampFieldAudio(kRecording, field); };
    // The recorder holds after three blocks until the ingest starts, then goes on at real time.
    constexpr uint32_t kHoldAfter = 24;
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, go = false;
    std::atomic<bool> failed{false};
    std::jthread recorder([&] {
        failed = !RecordAtRealTime(writer, (share.Backing() / "CLIP.MXF").string(), [&](uint32_t count) {
            if (count != kHoldAfter)
                return;
            std::unique_lock hold(lock);
            held = true;
            changed.notify_all();
            changed.wait(hold, [&] { return go; });
        });
    });
    const auto release = [&] {
        std::lock_guard hold(lock);
        go = true;
        changed.notify_all();
    };
    // However the test ends, the recorder is let go before it is joined.
    const std::unique_ptr<void, std::function<void(void*)>> releaseAtEnd(&recorder, [&](void*) { release(); });
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(60), [&] { return held; }));
    }

    tessan::CIngestJob parsed;
    ASSERT_TRUE(parsed.Parse(tessantest::JobText(BrowserJob(share.Root())))) << parsed.Error();
    ASSERT_FALSE(parsed.IsLive());
    tessan::CIngestTransfer transfer(std::move(parsed), (dir / "out").string());
    transfer.SetPlugin(KORVO_RECALO_LIBRARY);
    release();
    const tessan::TransferResult result = transfer.Run();
    recorder.join();
    EXPECT_FALSE(failed);
    ExpectTheWholeRecordingCame(result, writer, dir);
}

// Seconds the share's client keeps sizes and pages: none, and longer than the recording lasts.
INSTANTIATE_TEST_SUITE_P(RecaloLiveIngest, RecaloShareIngest, ::testing::Values(0, 20),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Cache" + std::to_string(info.param) + "s";
                         });

}  // namespace

namespace
{

// A recorder process that gives its clip file its final size as it opens it and writes the blocks in place at real
// time: the file never grows, and what is not written yet reads as zeros. It tells the test each picture it wrote.
class PreallocatingRecorder
{
public:
    PreallocatingRecorder(parvexclip::ClipWriter& writer, const std::string& path) : _path(path)
    {
        // The size the finished clip has: the same clip written once, whole.
        parvexclip::ClipWriter whole(kRecording);
        const std::string sized = path + ".sized";
        _bSized = whole.WriteAll(sized);
        writer._nReserve = _bSized ? fs::file_size(sized) : 0;
        fs::remove(sized);
        if (!_bSized || pipe(_fds) != 0)
            return;
        _pid = fork();
        if (_pid == 0) {
            close(_fds[0]);
            const bool ok = RecordAtRealTime(writer, _path, [this](uint32_t count) {
                [[maybe_unused]] const ssize_t n = write(_fds[1], &count, sizeof count);
            });
            _exit(ok ? 0 : 1);
        }
        close(_fds[1]);
        _fds[1] = -1;
    }
    ~PreallocatingRecorder()
    {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            Wait();
        }
        if (_fds[0] >= 0)
            close(_fds[0]);
    }
    bool Started() const { return _bSized && _pid > 0; }
    // Waits until the recorder has written the pictures given, or has ended; its count.
    uint32_t WaitWritten(uint32_t pictures)
    {
        uint32_t count = 0;
        while (_nWritten < pictures && read(_fds[0], &count, sizeof count) == sizeof count)
            _nWritten = count;
        return _nWritten;
    }
    // Kills the recorder; the pictures it wrote in all.
    uint32_t Kill()
    {
        kill(_pid, SIGKILL);
        Wait();
        return WaitWritten(UINT32_MAX);
    }
    // Waits for the recorder to end: true when it wrote the whole clip and closed it.
    bool Ended()
    {
        WaitWritten(UINT32_MAX);
        return Wait() == 0;
    }

private:
    int Wait()
    {
        int status = 0;
        const pid_t pid = std::exchange(_pid, -1);
        if (pid <= 0 || waitpid(pid, &status, 0) != pid)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string _path;
    bool _bSized = false;
    int _fds[2] = {-1, -1};
    pid_t _pid = -1;
    uint32_t _nWritten = 0;
};

struct PreallocatedCase {
    const char* name;
    bool bShare;          // read through the pass-through file system, where no writer is seen
    uint32_t nKillAfter;  // 0: the recording runs to its end
};

// A recorder that preallocates its clip file to its final size writes it in place at real time: the file does not
// grow, and its blocks not written yet are zeros. The live ingest follows what is written and comes in whole once the
// recording ended, also where no writer is seen; a recorder killed part-way leaves a correct first part, refused as a
// recording that ended short, not as a damaged file.
TEST(RecaloLiveIngest, APreallocatedRecordingIsFollowedAsItIsWrittenInPlace)
{
    ASSERT_FALSE(ReceiverMediaDir().empty());
    const PreallocatedCase cases[] = {
        {"a local folder", false, 0},
        {"the pass-through", true, 0},
        {"a local folder, the recorder killed", false, 60},
        {"the pass-through, the recorder killed", true, 60},
    };
    // A recording killed ends once it has not changed for three quarters of this, before the stall watch, which
    // counts from the last frame, five blocks of the recording behind.
    ASSERT_TRUE(platform::Registry::SetDword(platform::RegHive::LocalMachine, KorvoReceiver::kSettingsKey,
                                             KorvoReceiver::kStallValue, 8));
    struct StallBack {
        ~StallBack()
        {
            platform::Registry::SetDword(platform::RegHive::LocalMachine, KorvoReceiver::kSettingsKey,
                                         KorvoReceiver::kStallValue, 30);
        }
    } stallBack;
    int n = 0;
    for (const PreallocatedCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FaultFs share;
        std::string why;
        if (c.bShare && !share.Start(why)) {
            std::printf("skipped %s: %s\n", c.name, why.c_str());
            continue;
        }
        const fs::path dir = testsupport::FreshDir("recalo-preallocated-" + std::to_string(++n));
        const fs::path folder = c.bShare ? share.Backing() : dir;
        parvexclip::ClipWriter writer(kRecording);
        writer._fieldAudio = [](uint32_t field) { return RampFieldAudio(kRecording, field); };
        PreallocatingRecorder recorder(writer, (folder / "CLIP.MXF").string());
        ASSERT_TRUE(recorder.Started());
        // Two blocks of about eight pictures are written, by the recorder's own count.
        ASSERT_GE(recorder.WaitWritten(16), 16u);
        ASSERT_EQ(fs::file_size(folder / "CLIP.MXF"), writer._nReserve);

        tessantest::Values job = BrowserJob(c.bShare ? share.Root() : dir);
        job.push_back({"KorvoRecording", "1"});
        tessan::CIngestJob parsed;
        ASSERT_TRUE(parsed.Parse(tessantest::JobText(job))) << parsed.Error();
        tessan::CIngestTransfer transfer(std::move(parsed), (dir / "out").string());
        transfer.SetPlugin(KORVO_RECALO_LIBRARY);
        tessan::TransferResult result;
        std::jthread ingest([&] { result = transfer.Run(); });
        if (c.nKillAfter == 0) {
            const bool recorded = recorder.Ended();
            ingest.join();
            EXPECT_TRUE(recorded);
            EXPECT_TRUE(result.complete) << result.hostText << " / " << result.pluginText;
            EXPECT_EQ(result.code, 14);
            EXPECT_EQ(result.frames, kRecording.nPictures);
            ExpectTheWholeRecording(writer, dir);
            continue;
        }
        recorder.WaitWritten(c.nKillAfter);
        const uint32_t written = recorder.Kill();
        ingest.join();
        ASSERT_LT(written, kRecording.nPictures);
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.pluginText.find("damaged"), std::string::npos) << result.pluginText;
        EXPECT_NE(
            result.pluginText.find("the recording ended without its footer, short of the frames its header declares"),
            std::string::npos)
            << result.pluginText;
        // A correct first part: at least the blocks written whole before the last two.
        EXPECT_GE(result.frames, int64_t{c.nKillAfter} - 24);
        EXPECT_LE(result.frames, int64_t{written});
        ExpectTheRecordingsFirst(static_cast<uint32_t>(result.frames), writer, dir);
    }
}

}  // namespace
