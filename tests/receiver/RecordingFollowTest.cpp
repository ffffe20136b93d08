#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/File.h"
#include "receiver/CKorvoBlockFileReader.h"
#include "receiver/CReceiverKorvoDVCProReader.h"
#include "receiver/CReceiverKorvoIMXReader.h"
#include "receiver/FrameReaderMedia.h"
#include "receiver/ReceiverClips.h"
#include "support/FaultFs.h"
#include "support/WaitUntil.h"

namespace
{

using namespace framereadertest;
using receivertest::BlockSizeOf;
using receivertest::kHeaderArea;

// A recording written by the system's own writer while the frame reader of its codec follows it. The writer is
// paced by the reader: once the reader has opened, each picture goes in only after the reader has looked at the file
// again, as a writer at real time is slow beside a reader. A pause holds the file open for a number of looks; a
// writer that stops with its file open is ended by a cancel.
struct Recording {
    ClipSpec clip;
    bool bDv;
    uint32_t nPerLook;     // pictures the writer adds after each look of the reader: a block in a few looks
    uint32_t nPauseAt;     // the picture before which the writer pauses (0: none)
    uint32_t nPauseLooks;  // looks of the reader the pause lasts
    bool bStopsOpen;       // the writer never goes on: the reader is cancelled in the pause, or on a share ends
    bool bShare;           // written underneath a share: no writer is seen, only the file's growth tells
};

constexpr uint32_t kBavd2 = KORVOMXF_FORMAT_BAVD_2MB;
constexpr uint32_t kBavd8 = KORVOMXF_FORMAT_BAVD_8MB;

// name, block layout, video system, standard, video format, bit rate, groups, media, frame bytes, pictures, packed
constexpr Recording kRecordings[] = {
    {{"Imx50_8MB", kBavd8, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 300, false}, false, 8, 0, 0, false, false},
    {{"Imx50_2MB", kBavd2, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 80, false}, false, 2, 0, 0, false, false},
    {{"Dv25_8MB", kBavd8, 2, 3, 9, 25, 1, "dv25.dif", 144000, 480, false}, true, 12, 0, 0, false, false},
    {{"Imx50_8MB_Pause", kBavd8, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 300, false}, false, 8, 248, 40, false, false},
    {{"Imx50_2MB_StopsOpen", kBavd2, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 80, false}, false, 2, 60, 40, true, false},
    {{"Imx50_8MB_Share", kBavd8, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 300, false}, false, 8, 0, 0, false, true},
    {{"Imx50_2MB_Share", kBavd2, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 80, false}, false, 2, 0, 0, false, true},
    {{"Imx50_8MB_SharePause", kBavd8, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 300, false}, false, 8, 248, 40, false, true},
    {{"Imx50_2MB_ShareStops", kBavd2, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 80, false}, false, 2, 60, 0, true, true},
};

// How long a share's file is watched for growth: past any pause, which lasts a number of looks however long they
// take on a busy machine; short where the writer stops for good.
constexpr uint32_t kShareGrowthWaitMs = 600000;
constexpr uint32_t kStoppedShareGrowthWaitMs = 3000;

void PrintTo(const Recording& recording, std::ostream* out)
{
    *out << recording.clip.pszName;
}

class BlockFileReaderRecordingThreads : public ::testing::TestWithParam<Recording>
{
};

TEST_P(BlockFileReaderRecordingThreads, FollowsTheRecordingUntilItsWriterLetsGo)
{
    ASSERT_FALSE(ReceiverMediaDir().empty());
    const Recording& recording = GetParam();
    const ClipSpec& clipSpec = recording.clip;
    const uint32_t blockSize = BlockSizeOf(clipSpec);
    const fs::path dir = testsupport::FreshDir(std::string("receiver-recording-") + clipSpec.pszName);
    testsupport::FaultFs share;
    std::string why;
    if (recording.bShare && !share.Start(why))
        GTEST_SKIP() << why;
    // On a share the writer fills the folder behind the mount, as a recorder on another machine does; the reader
    // reads through the mount.
    const std::string writtenPath = ((recording.bShare ? share.Backing() : dir) / "clip.mxf").string();
    const std::string path = ((recording.bShare ? share.Root() : dir) / "clip.mxf").string();
    const uint64_t opening = kHeaderArea + 2 * uint64_t{blockSize};  // the reader opens once two blocks are there

    auto owned = std::make_unique<CKorvoBlockFileReader>();
    CKorvoBlockFileReader& blocks = *owned;
    std::unique_ptr<CReceiverFReader> reader;
    if (recording.bDv)
        reader = std::make_unique<CReceiverKorvoDVCProReader>(std::move(owned), false, 1);
    else
        reader = std::make_unique<CReceiverKorvoIMXReader>(std::move(owned), false, 1);
    blocks.SetGrowWaitMs(1);
    blocks.SetGrowthWaitMs(recording.bStopsOpen ? kStoppedShareGrowthWaitMs : kShareGrowthWaitMs);
    std::mutex lock;
    std::condition_variable changed;
    uint64_t looks = 0;
    bool opened = false, cancelled = false, closing = false, stop = false;
    blocks.SetOnGrowWait([&] {
        std::lock_guard hold(lock);
        ++looks;
        changed.notify_all();
    });
    std::atomic<bool> failed{false};
    std::chrono::steady_clock::time_point cancelledAt;
    parvexclip::ClipWriter writer(clipSpec);
    writer._fieldAudio = [clipSpec](uint32_t field) { return RampFieldAudio(clipSpec, field); };
    std::thread writerThread([&] {
        bool ok = writer.Open(writtenPath, clipSpec.nPictures);
        std::unique_lock hold(lock);
        uint64_t seen = 0;
        for (uint32_t i = 0; ok && i < clipSpec.nPictures; ++i) {
            if (i == recording.nPauseAt && i != 0) {
                const uint64_t until = looks + recording.nPauseLooks;
                changed.wait(hold, [&] { return looks >= until || stop; });
                if (recording.bStopsOpen) {
                    cancelledAt = std::chrono::steady_clock::now();
                    cancelled = true;
                    // Where the writer is seen, only a cancel ends the wait; on a share, the file's growth.
                    if (!recording.bShare)
                        reader->Cancel();
                    changed.wait(hold, [&] { return stop; });
                    break;
                }
            }
            // Until the reader opens, the writer waits once two blocks are there.
            if (!opened && platform::File::SizeOf(writtenPath).value_or(0) >= opening)
                changed.wait(hold, [&] { return opened || stop; });
            if (opened && i % recording.nPerLook == 0) {
                changed.wait(hold, [&] { return looks > seen || stop; });
                seen = looks;
            }
            hold.unlock();
            ok = writer.Add(i);
            hold.lock();
        }
        closing = true;
        hold.unlock();
        failed = !(writer.Close() && ok);
    });
    auto end = [&] {
        std::lock_guard hold(lock);
        stop = true;
        changed.notify_all();
    };
    struct Joiner {
        std::thread& t;
        std::function<void()> end;
        ~Joiner()
        {
            end();
            if (t.joinable())
                t.join();
        }
    } joiner{writerThread, end};

    ASSERT_TRUE(testsupport::WaitUntil([&] { return platform::File::SizeOf(path).value_or(0) >= opening; }));
    ASSERT_EQ(reader->Open(path, 3, clipSpec.nBitrate, 4, 24), 0);
    {
        std::lock_guard hold(lock);
        opened = true;
        EXPECT_FALSE(closing);
    }
    changed.notify_all();
    // The writer holds the file: the reader keeps clear of the blocks it may not have written yet.
    EXPECT_LE(blocks.GetDataEnd(), kHeaderArea + blockSize);
    Bytes video;
    uint32_t frames = 0;
    while (reader->ReadNextFrame()) {
        AppendAndRelease(reader->GetVideoFrame(), &video);
        for (int32_t t = 1; t <= 4; ++t) {
            KorvoFrame* frame = reader->GetTrackFrame(t);
            ASSERT_NE(frame, nullptr) << "frame " << frames << " track " << t;
            const Bytes expected = ExpectedTrackPcm(clipSpec.nStandard, frames, static_cast<uint32_t>(t), 24);
            EXPECT_EQ(Bytes(frame->GetData(), frame->GetData() + frame->GetSize()), expected)
                << "frame " << frames << " track " << t;
            frame->Release();
        }
        ++frames;
    }
    const auto returned = std::chrono::steady_clock::now();
    bool endedAfterClose = false, wasCancelled = false;
    {
        std::lock_guard hold(lock);
        endedAfterClose = closing;
        wasCancelled = cancelled;
    }
    end();
    writerThread.join();
    EXPECT_FALSE(failed);
    const uint32_t written = recording.bStopsOpen ? recording.nPauseAt : clipSpec.nPictures;
    if (recording.bStopsOpen && recording.bShare) {
        // A writer nobody sees stopped for good: the recording fails as cut short once it has not grown for the
        // growth wait, never before the stop (which comes after a pause of its own).
        EXPECT_EQ(reader->GetFailure(),
                  "the recording ended without its footer, short of the frames its header declares");
        ASSERT_TRUE(wasCancelled);
        EXPECT_GT(returned, cancelledAt);
        EXPECT_FALSE(endedAfterClose);
        EXPECT_LT(frames, written);
    } else if (recording.bStopsOpen) {
        // Cancelled in the pause, within seconds, and never taken for the end of the recording.
        EXPECT_EQ(reader->GetFailure(), "cancelled");
        ASSERT_TRUE(wasCancelled);
        EXPECT_LT(returned - cancelledAt, std::chrono::seconds(5));
        EXPECT_FALSE(endedAfterClose);
        EXPECT_LT(frames, written);
    } else {
        // The end only once the writer let go, with every picture handed to it.
        EXPECT_EQ(reader->GetFailure(), "");
        EXPECT_TRUE(endedAfterClose);
        EXPECT_EQ(frames, written);
    }
    // The file held more blocks than the reader holds back: it followed the file as it grew.
    EXPECT_GT(platform::File::SizeOf(path).value_or(0),
              kHeaderArea + uint64_t{CKorvoBlockFileReader::kHeldBack + 2} * blockSize);
    Bytes source;
    for (uint32_t i = 0; i < frames; ++i)
        source.insert(source.end(), writer.MediaPicture(i).begin(), writer.MediaPicture(i).end());
    parvexclip::WriteFile(dir / "handed", video.data(), video.size());
    parvexclip::WriteFile(dir / "source", source.data(), source.size());
    const char* format = recording.bDv ? "dv" : "mpegvideo";
    const auto expected = FrameMd5(dir / "source", format);
    EXPECT_EQ(expected.size(), frames);
    EXPECT_EQ(FrameMd5(dir / "handed", format), expected);
}

INSTANTIATE_TEST_SUITE_P(Recordings, BlockFileReaderRecordingThreads, ::testing::ValuesIn(kRecordings),
                         [](const ::testing::TestParamInfo<Recording>& info) { return info.param.clip.pszName; });

}  // namespace
