// Ingests through the transfer service with libRecalo.so of a clip file on a disk that stops answering (a FUSE file
// system holding its reads): a cancel or the stall time ends the ingest within a second or two, with its cause, and
// an ingest whose source stalled never goes on to complete when the disk answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/MediaFolder.h"
#include "platform/Registry.h"
#include "receiver/KorvoReceiver.h"
#include "receiver/ReceiverClips.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/FaultFs.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/ProcessCounts.h"
#include "tests/support/WaitUntil.h"

namespace
{

using Clock = std::chrono::steady_clock;
using tessan::CIngestJob;
using tessan::CIngestTransfer;
using tessan::TransferResult;
using testsupport::FaultFs;

// IMX 50 in 2 MB blocks, 48 frames: eight blocks, more than the file reader's buffer holds.
constexpr parvexclip::ClipSpec kClip = {
    "IMX50_Table2MB_Stalled", KORVOMXF_FORMAT_TBL2K_2MB, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 48, false};
constexpr int kStallSeconds = 2;

// The descriptors of this process open on the clip.
size_t OpenOnTheClip()
{
    size_t n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec))
        n += std::filesystem::read_symlink(fd.path(), ec).filename() == "CLIP.MXF";
    return n;
}

class RecaloStalledDiskThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(parvexclip::MediaDir().empty());
        std::string why;
        if (!_fs.Start(why))
            GTEST_SKIP() << why;
        parvexclip::ClipWriter writer(kClip);
        ASSERT_TRUE(writer.WriteAll((_fs.Backing() / "CLIP.MXF").string()));
        ASSERT_TRUE(platform::Registry::SetDword(platform::RegHive::LocalMachine, KorvoReceiver::kSettingsKey,
                                                 KorvoReceiver::kStallValue, kStallSeconds));
    }
    void TearDown() override
    {
        platform::Registry::SetDword(platform::RegHive::LocalMachine, KorvoReceiver::kSettingsKey,
                                     KorvoReceiver::kStallValue, 30);
    }

    // live: the job says its clip is being recorded, so the service does not look at the clip first.
    std::unique_ptr<CIngestTransfer> MakeIngest(bool live)
    {
        CIngestJob job;
        EXPECT_TRUE(job.Parse(tessantest::JobText({{"directory", _fs.Root().string()},
                                                   {"lookupname", "CLIP.MXF"},
                                                   {"markin", "00:00:00:00"},
                                                   {"markout", "00:00:01:23"},
                                                   {"KorvoFileType", "Korvo"},
                                                   {"KorvoDataType", "IMX"},
                                                   {"KorvoRate", "50"},
                                                   {"KorvonAudios", "4"},
                                                   {"KorvonAudioBits", "24"},
                                                   {"KorvoBlockSizeMB", "2"},
                                                   {"Tardix", "0"},
                                                   {"KorvoRecording", live ? "1" : "0"}})))
            << job.Error();
        auto transfer = std::make_unique<CIngestTransfer>(std::move(job), (_fs.Root() / "out").string());
        transfer->SetPlugin(KORVO_RECALO_LIBRARY);
        return transfer;
    }

    FaultFs _fs;
};

// The disk holds the clip's reads, from the open on or from the third frame on (the ingest's own writes slowed so
// that it is still reading then). Cancelled, or left to the stall time, the ingest ends within a second or two of
// it with its cause; the disk answers only after, and the read left gives back its thread and descriptor. Its count
// is what came of the 48 frames the clip holds and declares, also for a recording whose end cannot be looked at.
TEST_F(RecaloStalledDiskThreads, ACancelOrTheStallTimeEndsAnIngestOnAStalledDisk)
{
    struct Case {
        const char* name;
        bool cancel;
        bool atOpen;
        bool live;
        int code;
        const char* text;  // the receiver's
        const char* host;  // the service's
        int seconds;       // the bound that ends it
    };
    // An open that does not end fails with its cause; the service's look at the clip, which waits for its disk longer
    // than the receiver's stall time here, says the clip did not answer.
    const Case cases[] = {
        {"cancelled while reading", true, false, false, 2, "", "", 0},
        // Its end counts the recording, which a cancel leaves only the grace.
        {"cancelled while reading a recording", true, false, true, 2, "", "", 0},
        {"stall time while reading", false, false, false, 6, "KorvoReceiver: the source sent nothing for 2 s", "",
         kStallSeconds},
        {"cancelled at the look", true, true, false, 7, "Cancelled", "", 0},
        {"stall time at the open", false, true, true, 7, "KorvoReceiver::Open: the source did not answer within 2 s",
         "", kStallSeconds},
        {"the look's bound at the open", false, true, false, -1, "",
         "ingest job: the clip file CLIP.MXF did not answer within 10 s", 10},
    };
    for (const Case& c : cases) {
        const bool cancel = c.cancel;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(_fs.Clear());
        std::filesystem::remove_all(_fs.Backing() / "out");
        const size_t threads = testsupport::ThreadCount();
        ASSERT_TRUE(_fs.Slow(FaultFs::Op::Write, "/out/*", std::chrono::milliseconds(50)));
        if (c.atOpen)
            ASSERT_TRUE(_fs.Stall(FaultFs::Op::Read, "/CLIP.MXF"));
        std::unique_ptr<CIngestTransfer> transfer = MakeIngest(c.live);
        auto running = std::async(std::launch::async, [&] { return transfer->Run(); });
        if (!c.atOpen) {
            ASSERT_TRUE(testsupport::WaitUntil([&] { return transfer->FramesDone() >= 2; }));
            ASSERT_TRUE(_fs.Stall(FaultFs::Op::Read, "/CLIP.MXF"));
        }
        const bool held = _fs.WaitHeld(1);
        const auto from = Clock::now();
        if (cancel)
            transfer->Cancel();
        // The stall time, and a few seconds for a loaded machine; the disk never answers before.
        const bool ended = running.wait_for(std::chrono::seconds(c.seconds + 6)) == std::future_status::ready;
        const auto took = Clock::now() - from;
        ASSERT_TRUE(_fs.Clear());
        const TransferResult result = running.get();
        ASSERT_TRUE(held) << "no read reached the disk";
        EXPECT_TRUE(ended) << "the ingest waited for the disk";
        EXPECT_LT(took, std::chrono::seconds(cancel ? 2 : c.seconds + 2))
            << std::chrono::duration<double>(took).count() << " s";
        EXPECT_FALSE(result.complete);
        EXPECT_LT(result.frames, 48);
        EXPECT_EQ(result.expectedFrames, 48);
        EXPECT_EQ(result.cancelled, cancel);
        EXPECT_EQ(result.code, c.code);
        if (*c.text)
            EXPECT_EQ(result.pluginText, c.text);
        if (*c.host)
            EXPECT_EQ(result.hostText, c.host);
        // An ingest that began says it did not complete.
        if (!c.atOpen) {
            const std::string manifest = testsupport::ReadWholeFile(_fs.Backing() / "out" / tessan::kManifestName);
            EXPECT_NE(manifest.find("complete=\"0\""), std::string::npos) << manifest;
        }
        EXPECT_FALSE(std::filesystem::exists(_fs.Backing() / "out" / tessan::kCompositionName));

        EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ThreadCount() <= threads; }))
            << testsupport::ThreadCount() << " threads, " << threads << " before";
        // The receiver's library stays loaded with its logs open once a read was left: only the clip's count.
        EXPECT_TRUE(testsupport::WaitUntil([] { return OpenOnTheClip() == 0; })) << "the clip stays open";
    }
}

}  // namespace
