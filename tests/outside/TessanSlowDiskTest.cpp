#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/MediaFolder.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/FaultFs.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/ProcessCounts.h"
#include "tests/support/WaitUntil.h"

// Ingests into a folder on a disk whose flushes are slow or fail (a FUSE file system that does so on command): a
// cancel is not held up by flushes nobody needs, a finished ingest flushes each file once, and the first failed
// flush ends the ingest.
namespace
{

using Clock = std::chrono::steady_clock;
using tessan::CIngestJob;
using tessan::CIngestTransfer;
using tessan::TransferResult;
using testsupport::FaultFs;

class TessanSlowDiskThreads : public tessantest::FakeRun
{
protected:
    void SetUp() override
    {
        FakeRun::SetUp();
        std::string why;
        if (!_fs.Start(why))
            GTEST_SKIP() << why;
    }

    // A DV clip of this many frames, made once per build tree.
    static std::filesystem::path LongSource(int frames)
    {
        const auto path = Source().parent_path() / ("LONG" + std::to_string(frames) + ".DV");
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) != frames * tessantest::kDvFrameBytes) {
            const std::string temp = path.string() + "." + std::to_string(getpid());
            const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=s=720x576:r=25 -frames:v " +
                                        std::to_string(frames) + " -c:v dvvideo -pix_fmt yuv420p -f dv '" + temp + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
            std::filesystem::rename(temp, path, ec);
        }
        return path;
    }

    std::unique_ptr<CIngestTransfer> MakeIngest(const std::filesystem::path& source, const std::string& markout)
    {
        CIngestJob job;
        EXPECT_TRUE(job.Parse(tessantest::JobText({{"directory", source.parent_path().string()},
                                                   {"lookupname", source.filename().string()},
                                                   {"markin", "00:00:00:00"},
                                                   {"markout", markout},
                                                   {"KorvoDataType", "DVCPro"}})))
            << job.Error();
        auto transfer = std::make_unique<CIngestTransfer>(std::move(job), Out().string());
        transfer->SetPlugin(KORVO_FAKERECEIVER_LIBRARY);
        return transfer;
    }

    std::filesystem::path Out() const { return _fs.Root() / "out"; }
    std::string Manifest() const { return testsupport::ReadWholeFile(_fs.Backing() / "out" / tessan::kManifestName); }

    FaultFs _fs;
};

// Every flush of the media takes 3 s. A cancel ends the ingest without flushing media no one keeps (they were
// flushed twice each, and the manifest too, after the cancel); a finished ingest flushes each file once.
TEST_F(TessanSlowDiskThreads, ACancelIsNotHeldUpBySlowFlushesAndAFinishedIngestFlushesEachFileOnce)
{
    constexpr auto kFlush = std::chrono::milliseconds(3000);
    const size_t descriptors = testsupport::DescriptorCount();
    {
        SCOPED_TRACE("cancelled");
        ASSERT_TRUE(_fs.Slow(FaultFs::Op::Sync, "/out/*", kFlush));
        setenv("FAKE_DELAY_MS", "20", 1);
        std::unique_ptr<CIngestTransfer> transfer = MakeIngest(Source(), "00:00:00:12");
        TransferResult result;
        std::thread worker([&] { result = transfer->Run(); });
        ASSERT_TRUE(testsupport::WaitUntil([&] { return transfer->FramesDone() >= 3; }));
        const auto cancelled = Clock::now();
        transfer->Cancel();
        worker.join();
        const auto took = Clock::now() - cancelled;
        unsetenv("FAKE_DELAY_MS");
        // Any flush at all would take 3 s; the old close flushed seven times.
        EXPECT_LT(took, 2 * kFlush) << std::chrono::duration<double>(took).count() << " s";
        EXPECT_TRUE(result.cancelled);
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.code, 2);
        const std::string manifest = Manifest();
        EXPECT_NE(manifest.find("complete=\"0\""), std::string::npos) << manifest;
        EXPECT_FALSE(std::filesystem::exists(_fs.Backing() / "out" / tessan::kCompositionName));
    }
    {
        SCOPED_TRACE("finished");
        ASSERT_TRUE(_fs.Clear());
        ASSERT_TRUE(_fs.Slow(FaultFs::Op::Sync, "/out/video.dv", std::chrono::milliseconds(1)));
        ASSERT_TRUE(_fs.Slow(FaultFs::Op::Sync, "/out/audio*.wav", std::chrono::milliseconds(1)));
        const int64_t before = _fs.Slowed();
        TransferResult result = MakeIngest(Source(), "00:00:00:10")->Run();
        EXPECT_TRUE(result.complete) << result.hostText << " / " << result.pluginText;
        EXPECT_EQ(result.frames, 10);
        // The pictures and two sound tracks, once each.
        EXPECT_EQ(_fs.Slowed() - before, 3);
        const std::string manifest = Manifest();
        EXPECT_NE(manifest.find("complete=\"1\""), std::string::npos) << manifest;
    }
    EXPECT_EQ(testsupport::DescriptorCount(), descriptors);
}

// The pictures' flush behind the writes fails (an I/O error, a thin device out of space): the ingest ends at the
// next picture, with the cause, not after reading its whole source on.
TEST_F(TessanSlowDiskThreads, TheFirstFailedFlushEndsTheIngest)
{
    // The receiver holds still a few pictures past the first flush behind the writes until that flush has failed:
    // however late the flushing thread runs, pictures are left to read on after the failure.
    constexpr int kHoldAt = static_cast<int>(tessan::kPictureSyncStretch / tessantest::kDvFrameBytes) + 8;
    constexpr int kFrames = 500;
    static_assert(kHoldAt + 2 < kFrames);
    const std::filesystem::path source = LongSource(kFrames);
    struct Case {
        const char* error;
        const char* text;
    };
    for (const Case& c : {Case{"EIO", "Input/output error"}, Case{"ENOSPC", "No space left on device"}}) {
        SCOPED_TRACE(c.error);
        ASSERT_TRUE(_fs.Clear());
        ASSERT_TRUE(_fs.Fail(FaultFs::Op::Sync, "/out/video.dv", c.error));
        SetMode(("pause-at:" + std::to_string(kHoldAt)).c_str());
        std::unique_ptr<CIngestTransfer> transfer = MakeIngest(source, "00:00:20:00");
        // The picture bytes the writer had taken when it could first see the failure.
        std::atomic<int64_t> writtenAtFailure{-1};
        transfer->SetOnFailedPictureFlush([&](uint64_t written) { writtenAtFailure = static_cast<int64_t>(written); });
        TransferResult result;
        std::thread worker([&] { result = transfer->Run(); });
        const bool failed = testsupport::WaitUntil([&] { return writtenAtFailure >= 0; });
        transfer->Resume();
        worker.join();
        ASSERT_TRUE(failed) << "no flush behind the writes failed";
        EXPECT_FALSE(result.complete);
        EXPECT_NE(result.hostText.find(c.text), std::string::npos) << result.hostText;
        // The picture being written when the flush failed, at most.
        const int64_t framesAtFailure = writtenAtFailure / static_cast<int64_t>(tessantest::kDvFrameBytes);
        EXPECT_LE(result.frames, framesAtFailure + 1) << "frames read on after the failed flush";
        const std::string manifest = Manifest();
        EXPECT_NE(manifest.find("complete=\"0\""), std::string::npos);
        EXPECT_NE(manifest.find(c.text), std::string::npos);
    }
}

}  // namespace
