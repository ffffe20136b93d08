// The transfer service's look at a clip file before an ingest that does not say it is recorded, and the browser's
// description of the same file, on the forms a clip file takes: whole without only its footer, given its room
// beforehand and written in place, recorded onto a share whose client keeps file sizes, held past the look's bound.
// Every file is written by the project's clip writer; the pictures that come are checked by ffmpeg's framemd5.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "browser/CAmbrelLibrary.h"
#include "browser/CValdrinViewCore.h"
#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/CRecordingSource.h"
#include "outside/tessan/MediaFolder.h"
#include "platform/File.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/BlockedThread.h"
#include "tests/support/FaultFs.h"
#include "tests/support/StuckInExec.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WaitUntil.h"

namespace fs = std::filesystem;
using namespace browsertest;

namespace
{

constexpr uint64_t kHeaderArea = 0x200000;
constexpr uint64_t kBlock = 0x200000;
// IMX 50 in 2 MB blocks, about eight pictures a block: 40 pictures fill five blocks.
constexpr parvexclip::ClipSpec kClip{"Imx50_2MB", KORVOMXF_FORMAT_BAVD_2MB, 2, 3, 4, 50, 2, "imx50.m2v", 250000, 40,
                                     false};

class ClipFileLookThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(parvexclip::MediaDir().empty());
        dir = testsupport::TestRoot() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir);
        fs::create_directories(dir / "clips");
        fs::create_directories(dir / "out");
        writer = std::make_unique<parvexclip::ClipWriter>(kClip);
        realingest::UseRealService(dir / "out");
    }
    void TearDown() override { realingest::ForgetRealService(); }

    // A view of the folder, whose transfers go through the request library to the real service.
    std::unique_ptr<CValdrinViewCore> View(CapturingSink& sink, const fs::path& folder)
    {
        auto view = std::make_unique<CValdrinViewCore>(sink);
        view->SetTimings(ValdrinTimings{20, 10000, 1, 1000, 2000});
        view->SetRequestLibrary(std::make_shared<CAmbrelLibrary>(KORVO_AMBREL_LIBRARY));
        view->SetFixedCopyPath((dir / "ingestdrag.xml").string());
        view->Settings()._szCurrentFolder = folder.string() + "/";
        view->Settings()._b24BitsAudio = true;
        return view;
    }

    // The transfer service in this process on the job the browser describes, as tessan runs it without --live.
    tessan::TransferResult Ingest(const std::string& job, const fs::path& out)
    {
        tessan::CIngestJob parsed;
        EXPECT_TRUE(parsed.Parse(job)) << parsed.Error();
        tessan::CIngestTransfer transfer(std::move(parsed), out.string());
        transfer.SetPlugin(KORVO_RECALO_LIBRARY);
        return transfer.Run();
    }

    // The whole clip, written and closed: its footer follows its last whole block.
    fs::path WriteWhole(const std::string& name)
    {
        const fs::path path = dir / "clips" / name;
        EXPECT_TRUE(writer->WriteAll(path.string()));
        return path;
    }

    fs::path dir;
    std::unique_ptr<parvexclip::ClipWriter> writer;
};

// A job for the clip file by bare marks from its first picture, as one is written by hand.
std::string BareJob(const fs::path& folder, const std::string& name, const std::string& markout)
{
    return tessantest::JobText({{"directory", folder.string()},
                                {"lookupname", name},
                                {"markin", "01:00:20:00"},
                                {"markout", markout},
                                {"KorvoFileType", "Korvo"},
                                {"KorvoDataType", "IMX"},
                                {"KorvoRate", "50"},
                                {"KorvonAudios", "8"},
                                {"KorvonAudioBits", "24"},
                                {"KorvoBlockSizeMB", "2"}});
}

// Everything after the last whole block goes: the footer alone (the writer's blocks fill whole blocks).
uint64_t WholeBlocksEnd(const fs::path& path)
{
    return kHeaderArea + (fs::file_size(path) - kHeaderArea) / kBlock * kBlock;
}

// A clip written whole and closed, with only its footer missing (a copy that stopped just before it, a recorder
// killed as it wrote it): every picture the header declares is there. The double-click describes it whole and it
// comes in whole; the service, given the job for all its pictures, counts them all and takes them.
TEST_F(ClipFileLookThreads, AWholeClipWithoutOnlyItsFooterComesInWhole)
{
    const fs::path path = WriteWhole("whole.mxf");
    const uint64_t footerless = WholeBlocksEnd(path);
    ASSERT_LT(footerless, fs::file_size(path));
    fs::resize_file(path, footerless);

    CapturingSink sink;
    RecordingProgress progress;
    auto view = View(sink, dir / "clips");
    std::string job;
    ASSERT_EQ(view->GetFileInfos("whole.mxf", job, nullptr), 0) << ::testing::PrintToString(sink.Messages());
    EXPECT_NE(job.find("<markin>01:00:20:00</markin><markout>01:00:21:15</markout>"), std::string::npos) << job;

    const tessan::TransferResult result = Ingest(job, dir / "service");
    EXPECT_TRUE(result.complete) << result.hostText << " / " << result.pluginText;
    EXPECT_EQ(result.frames, kClip.nPictures);
    realingest::ExpectMedia(*writer, dir / "service", 0, kClip.nPictures);

    view->DoTransfer("whole.mxf", progress);
    EXPECT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));
    realingest::ExpectMedia(*writer, dir / "out" / "ingest-1", 0, kClip.nPictures);
}

// What this process has read, as the kernel counts it: its read calls and their bytes.
std::pair<uint64_t, uint64_t> ReadsSoFar()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0, calls = 0, bytes = 0;
    while (io >> key >> value) {
        if (key == "syscr:")
            calls = value;
        else if (key == "rchar:")
            bytes = value;
    }
    return {calls, bytes};
}

// The look at a finished clip without its footer (every picture its header declares in its whole blocks) reads it in
// large reads, about as much as the file holds, whatever the sector size: a few dozen read calls, not one a sector.
TEST_F(ClipFileLookThreads, ALookAtAFooterlessClipReadsItInLargeReads)
{
    const fs::path path = WriteWhole("NF.MXF");
    fs::resize_file(path, WholeBlocksEnd(path));
    tessan::CIngestJob parsed;
    ASSERT_TRUE(parsed.Parse(BareJob(dir / "clips", "NF.MXF", "01:00:21:15"))) << parsed.Error();
    const tessan::CRecordingSource source(parsed);
    const auto [calls, bytes] = ReadsSoFar();
    const auto look = source.LookWithin({.count = true, .growth = true}, [] { return false; });
    const auto [callsAfter, bytesAfter] = ReadsSoFar();
    ASSERT_TRUE(look);
    EXPECT_FALSE(look->recording);
    EXPECT_FALSE(look->footerless);
    EXPECT_EQ(look->frames, kClip.nPictures);
    EXPECT_LT(callsAfter - calls, 100u);
    EXPECT_LT(bytesAfter - bytes, 4 * fs::file_size(path));
}

// A clip file given its room before it is written (fallocate to its final size) and written in place: its size never
// changes, and the room not yet written reads as zeros. Three blocks are written. While the recorder writes, out of
// this machine's sight (into the folder behind a share) or not, the service takes it as a recording by its changes.
// While it stops behind a share, where no writer can be seen, neither the service nor the browser can tell a pause
// from a recorder gone, and both refuse it saying it is being recorded. On this disk, where the kernel says no writer
// holds it, its recorder is gone: the browser describes it, and the service takes the three blocks it holds and ends
// not complete, within the look's bound.
TEST_F(ClipFileLookThreads, APreallocatedRecordingIsTakenAsOneOrRefusedAsBeingRecorded)
{
    const fs::path whole = WriteWhole("whole.mxf");
    const parvexclip::Bytes bytes = parvexclip::ReadFile(whole);
    const uint64_t room = WholeBlocksEnd(whole);
    constexpr uint64_t kWritten = kHeaderArea + 3 * kBlock;
    for (const bool share : {false, true}) {
        SCOPED_TRACE(share ? "behind a share" : "on this disk");
        testsupport::FaultFs mount;
        std::string why;
        if (share && !mount.Start(why))
            GTEST_SKIP() << why;
        const fs::path folder = share ? mount.Root() : dir / "clips";
        const fs::path path = (share ? mount.Backing() : folder) / "REC.MXF";
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fallocate(fd, 0, 0, static_cast<off_t>(room)), 0);
            ASSERT_EQ(::pwrite(fd, bytes.data(), kWritten, 0), static_cast<ssize_t>(kWritten));
            ::close(fd);
        }
        CapturingSink sink;
        auto view = View(sink, folder);
        std::string described;
        tessan::CIngestJob parsed;
        ASSERT_TRUE(parsed.Parse(BareJob(folder, "REC.MXF", "01:00:21:15"))) << parsed.Error();
        const tessan::CRecordingSource source(parsed);
        tessan::CIngestTransfer transfer(parsed, (dir / (share ? "refused" : "service")).string());
        transfer.SetPlugin(KORVO_RECALO_LIBRARY);
        if (share) {
            // The browser refuses what it cannot read, saying it is being recorded.
            EXPECT_NE(view->GetFileInfos("REC.MXF", described, nullptr), 0);
            ASSERT_EQ(sink.Messages().size(), 1u);
            EXPECT_EQ(sink.Messages()[0].text,
                      "------- File [ REC.MXF ] is being recorded: its file has room for pictures not written yet !\n");
            // The service on a job for the whole clip: refused before anything is written.
            const tessan::TransferResult result = transfer.Run();
            EXPECT_TRUE(result.refused);
            EXPECT_EQ(result.hostText,
                      "ingest job: REC.MXF is being recorded: its file has room for pictures not written yet; ingest "
                      "it live, or once its recording has ended");
            EXPECT_FALSE(fs::exists(dir / "refused"));
        } else {
            EXPECT_EQ(view->GetFileInfos("REC.MXF", described, nullptr), 0)
                << ::testing::PrintToString(sink.Messages());
            const auto began = std::chrono::steady_clock::now();
            const tessan::TransferResult result = transfer.Run();
            EXPECT_LT(std::chrono::steady_clock::now() - began, tessan::CRecordingSource::kLookBound);
            EXPECT_FALSE(result.refused) << result.hostText;
            EXPECT_FALSE(result.complete);
            const uint32_t held = realingest::PicturesInBlocks(kClip, 3, dir / "n.mxf");
            EXPECT_EQ(result.frames, held) << result.hostText << " / " << result.pluginText;
            EXPECT_EQ(result.expectedFrames, kClip.nPictures);
            realingest::ExpectMedia(*writer, dir / "service", 0, held);
        }

        // Written in place again, its fourth block every 300 ms until the look has answered, its room beyond never
        // reached: its changes, or its writer, tell a recording however long the look reads it first.
        const auto look = source.LookWithin({.count = true}, [] { return false; });
        ASSERT_TRUE(look);
        EXPECT_FALSE(look->recording);
        EXPECT_TRUE(look->footerless);
        EXPECT_TRUE(look->unwrittenTail);
        std::atomic<bool> stop{false};
        std::thread recorder([&] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            while (fd >= 0 && !stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (::pwrite(fd, bytes.data() + kWritten, kBlock, static_cast<off_t>(kWritten)) !=
                    static_cast<ssize_t>(kBlock))
                    break;
            }
            if (fd >= 0)
                ::close(fd);
        });
        const auto growth = source.LookWithin({.growth = true}, [] { return false; });
        stop = true;
        recorder.join();
        ASSERT_TRUE(growth);
        EXPECT_TRUE(growth->recording);
    }
}

// The project's clip writer killed once it had reserved the room of its next block, after one whole block and after
// three, of a recording that declares 100 pictures. While a process still holds the file open for writing (the writer
// alive and paused), the service follows it as a recording and never ends it, let alone complete; the double-click
// describes it as a recording and its transfer ends only at the receiver's stall time, not complete. Once that
// process is gone, the ingest ends at once with the pictures of the whole blocks the file holds, of the 100 it
// declares, not complete, saying the recording ended short; a job for a part its whole blocks hold comes complete.
TEST_F(ClipFileLookThreads, AKilledRecordersFileIsFollowedWhileHeldAndEndsShortOnceLetGo)
{
    constexpr uint32_t kDeclared = 100;
    for (const uint32_t blocks : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(blocks) + " whole blocks");
        const fs::path path = dir / "clips" / "KILLED.MXF";
        const uint32_t held =
            realingest::WriteKilledRecording(kClip, kDeclared, blocks, path, dir, realingest::KilledIn::kItsRoom);
        const int writerFd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writerFd, 0);
        if (blocks > 1) {
            CapturingSink sink;
            RecordingProgress progress;
            auto view = View(sink, dir / "clips");
            std::string described;
            EXPECT_EQ(view->GetFileInfos("KILLED.MXF", described, nullptr), 0)
                << ::testing::PrintToString(sink.Messages());
            view->DoTransfer("KILLED.MXF", progress);
            ASSERT_EQ(sink.Messages().size(), 1u) << ::testing::PrintToString(sink.Messages());
            EXPECT_TRUE(sink.Messages()[0].text.starts_with("Transfer ERROR !")) << sink.Messages()[0].text;
            EXPECT_NE(realingest::ManifestResult(dir / "out" / "ingest-1").find("complete=\"0\""), std::string::npos);
        }
        tessan::CIngestJob parsed;
        ASSERT_TRUE(parsed.Parse(BareJob(dir / "clips", "KILLED.MXF", "01:00:24:00"))) << parsed.Error();
        const fs::path out = dir / ("service-" + std::to_string(blocks));
        tessan::CIngestTransfer transfer(std::move(parsed), out.string());
        transfer.SetPlugin(KORVO_RECALO_LIBRARY);
        auto ingest = std::async(std::launch::async, [&] { return transfer.Run(); });
        const auto ended = [&] { return ingest.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        // Followed: with three blocks, the first comes while the writer holds the file; the last ones may be room.
        const int64_t first = blocks > 1 ? realingest::PicturesInBlocks(kClip, 1, dir / "n.mxf") : 0;
        EXPECT_TRUE(testsupport::WaitUntil(
            [&] { return (transfer.FollowsRecording() && transfer.FramesDone() >= first) || ended(); }));
        EXPECT_FALSE(ended()) << "the ingest ended while the writer held its file";
        ::close(writerFd);
        // Let go, its end is told by the kernel's answer, not by a wait for growth: within the look's bound.
        const auto letGo = std::chrono::steady_clock::now();
        ASSERT_EQ(ingest.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - letGo, tessan::CRecordingSource::kLookBound);
        const tessan::TransferResult result = ingest.get();
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.frames, held) << result.hostText << " / " << result.pluginText;
        EXPECT_EQ(result.expectedFrames, kDeclared);
        EXPECT_NE(result.pluginText.find("the recording ended without its footer, short of the frames its header "
                                         "declares"),
                  std::string::npos)
            << result.pluginText;
        realingest::ExpectMedia(*writer, out, 0, held);

        // A job for its first five pictures, which its whole blocks hold: they come, complete.
        tessan::CIngestJob part;
        ASSERT_TRUE(part.Parse(BareJob(dir / "clips", "KILLED.MXF", "01:00:20:05"))) << part.Error();
        const fs::path partOut = dir / ("part-" + std::to_string(blocks));
        tessan::CIngestTransfer partTransfer(std::move(part), partOut.string());
        partTransfer.SetPlugin(KORVO_RECALO_LIBRARY);
        const tessan::TransferResult partResult = partTransfer.Run();
        EXPECT_TRUE(partResult.complete) << partResult.hostText << " / " << partResult.pluginText;
        EXPECT_EQ(partResult.frames, 5);
        realingest::ExpectMedia(*writer, partOut, 0, 5);
        fs::remove(path);
    }
}

// The project's clip writer killed after three whole blocks of a recording that declares 100 pictures, its file read
// through a share, where no writer can be seen: the double-click describes it with every whole block it holds, the
// last one included, as the writer put them there.
TEST_F(ClipFileLookThreads, AKilledRecordingReadThroughAShareIsDescribedWithEveryWholeBlock)
{
    testsupport::FaultFs share;
    std::string why;
    if (!share.Start(why))
        GTEST_SKIP() << why;
    const uint32_t held = realingest::WriteKilledRecording(kClip, 100, 3, share.Backing() / "K.MXF", dir,
                                                           realingest::KilledIn::kNextBlock);
    CapturingSink sink;
    auto view = View(sink, share.Root());
    std::string job;
    ASSERT_EQ(view->GetFileInfos("K.MXF", job, nullptr), 0) << ::testing::PrintToString(sink.Messages());
    const std::string out = "<KorvoTCOut>" + std::to_string(parvexclip::kFirstField + 2 * held) + "</KorvoTCOut>";
    EXPECT_NE(job.find(out), std::string::npos) << out << " in " << job;
}

// A job whose markin lies past the clip's first picture: the look counts from the job's first frame both the
// pictures the clip holds and those its header declares (what a recording's progress counts against).
TEST_F(ClipFileLookThreads, ALookCountsFromTheJobsFirstFrame)
{
    WriteWhole("whole.mxf");
    CapturingSink sink;
    auto view = View(sink, dir / "clips");
    std::string job;
    ASSERT_EQ(view->GetFileInfos("whole.mxf", job, nullptr), 0) << ::testing::PrintToString(sink.Messages());
    // Trimmed: the marks are short points from the clip's first picture, from its ninth here.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"<markin>01:00:20:00</markin>", "<markin>00:00:00:08</markin>"},
             {"<markout>01:00:21:15</markout>", "<markout>00:00:01:15</markout>"},
             {"<KorvoClipIn>0</KorvoClipIn>", "<KorvoClipIn>16</KorvoClipIn>"},
             {"<KorvoRixFstFld>181000</KorvoRixFstFld>", "<KorvoRixFstFld>181016</KorvoRixFstFld>"},
             {"<TrimClip>0</TrimClip>", "<TrimClip>1</TrimClip>"}}) {
        const size_t at = job.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << job;
        job.replace(at, from.size(), to);
    }
    tessan::CIngestJob parsed;
    ASSERT_TRUE(parsed.Parse(job)) << parsed.Error();
    const auto look = tessan::CRecordingSource(parsed).LookWithin({.count = true}, [] { return false; });
    ASSERT_TRUE(look);
    EXPECT_EQ(look->frames, int64_t{kClip.nPictures} - 8);
    EXPECT_EQ(look->declaredFrames, int64_t{kClip.nPictures} - 8);
}

// A clip file cut short behind a share (no footer, fewer pictures than its header declares, no writer the share can
// show), whose share stops answering while the look watches the file for changes: the look has one bound for all it
// asks, its watch included, and the ingest ends within it, saying the clip did not answer within that bound.
TEST_F(ClipFileLookThreads, AShareThatStopsAnsweringDuringTheWatchEndsTheLookWithinItsOneBound)
{
    testsupport::FaultFs share;
    std::string why;
    if (!share.Start(why))
        GTEST_SKIP() << why;
    const fs::path path = share.Backing() / "CUT.MXF";
    ASSERT_TRUE(writer->WriteAll(path.string()));
    fs::resize_file(path, kHeaderArea + 5 * kBlock / 2);
    tessan::CIngestJob parsed;
    ASSERT_TRUE(parsed.Parse(BareJob(share.Root(), "CUT.MXF", "01:00:20:05"))) << parsed.Error();
    tessan::CIngestTransfer transfer(std::move(parsed), (dir / "service").string());
    transfer.SetPlugin(KORVO_RECALO_LIBRARY);
    const auto began = std::chrono::steady_clock::now();
    auto ingest = std::async(std::launch::async, [&] { return transfer.Run(); });
    // The watch sleeps between two looks at the file's size: the share stops answering then.
    const bool watching = testsupport::WaitUntil(
        [&] {
            return testsupport::AThreadBlockedIn({SYS_clock_nanosleep, SYS_nanosleep}) ||
                   ingest.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(share.Freeze(true));
    // The bound, and a few seconds for a loaded machine; the share answers only after.
    const bool ended = ingest.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(share.Freeze(false));
    const tessan::TransferResult result = ingest.get();
    ASSERT_TRUE(watching);
    EXPECT_TRUE(ended) << "the ingest waited for the share";
    EXPECT_LT(took, std::chrono::seconds(10 + 3)) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.hostText, "ingest job: the clip file CUT.MXF did not answer within 10 s");
    EXPECT_FALSE(fs::exists(dir / "service"));
}

// A clip file cut short (a copy that broke off: no footer, fewer pictures than its header declares, no writer, no
// change) and a job for every picture it declares: never refused while whole pictures are there, it comes with the
// pictures of its whole blocks and ends short of what its header names, saying so; a finished clip comes in whole. The
// same beside a process caught in its exec by a share that stopped answering, whose descriptors the kernel holds every
// look at: the look asks the kernel of the clip file itself, so the answer and its time are those of a quiet machine
// (within a second).
TEST_F(ClipFileLookThreads, ALookBesideAProcessStuckOnADeadShareGivesTheSameAnswer)
{
    const fs::path cut = WriteWhole("cut.mxf");
    WriteWhole("whole.mxf");
    CapturingSink sink;
    auto view = View(sink, dir / "clips");
    std::string cutJob, wholeJob;
    ASSERT_EQ(view->GetFileInfos("cut.mxf", cutJob, nullptr), 0);
    ASSERT_EQ(view->GetFileInfos("whole.mxf", wholeJob, nullptr), 0);
    // Two and a half blocks: nobody writes it and it does not change, so both whole blocks are there.
    fs::resize_file(cut, kHeaderArea + 5 * kBlock / 2);
    const uint32_t held = realingest::PicturesInBlocks(kClip, 2, dir / "n.mxf");
    testsupport::FaultFs dead;
    std::string why;
    if (!dead.Start(why))
        GTEST_SKIP() << why;
    std::chrono::steady_clock::duration quiet[2] = {};
    for (const bool stuck : {false, true}) {
        std::unique_ptr<testsupport::StuckInExec> process;
        if (stuck) {
            process = std::make_unique<testsupport::StuckInExec>(dead);
            if (!process->Stuck())
                GTEST_SKIP() << process->Why();
        }
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(std::string(whole ? "a finished clip" : "a clip cut short") +
                         (stuck ? ", beside a process stuck on a dead share" : ""));
            const fs::path out = dir / ((whole ? "whole-" : "cut-") + std::string(stuck ? "stuck" : "quiet"));
            const auto began = std::chrono::steady_clock::now();
            // Beside the test, so that an ingest the stuck process holds fails here and is let go by the thaw.
            auto ingest = std::async(std::launch::async, [&] { return Ingest(whole ? wholeJob : cutJob, out); });
            if (ingest.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                ADD_FAILURE() << "the ingest is held by a process stuck on another share";
                process.reset();
            }
            const tessan::TransferResult result = ingest.get();
            const auto took = std::chrono::steady_clock::now() - began;
            if (stuck)
                EXPECT_LT(took, quiet[whole] + std::chrono::seconds(1));
            else
                quiet[whole] = took;
            if (whole) {
                EXPECT_TRUE(result.complete) << result.hostText << " / " << result.pluginText;
                EXPECT_EQ(result.frames, kClip.nPictures);
                realingest::ExpectMedia(*writer, out, 0, kClip.nPictures);
                continue;
            }
            EXPECT_FALSE(result.refused) << result.hostText;
            EXPECT_FALSE(result.complete);
            EXPECT_EQ(result.frames, held);
            EXPECT_EQ(result.expectedFrames, kClip.nPictures);
            // A finished clip's header names where its essence ends: the copy ends short of it.
            EXPECT_NE(result.pluginText.find("the file ends short of what its header names"), std::string::npos)
                << result.pluginText;
            realingest::ExpectMedia(*writer, out, 0, held);
        }
    }
}

// A recorder on another machine fills a share that this machine's client mounts keeping file sizes for 20 s (as
// sshfs, NFS and SMB clients do): through the mount the file shows neither growth nor a writer. The operator
// double-clicks it three blocks in: the clip without its footer, short of what its header declares, is described as
// a recording, not refused as cut short; the service, given a job for every picture the header declares, follows it
// as a recording rather than refuse the marks the cached size does not reach, and it comes in whole; so does the
// operator's transfer of it.
TEST_F(ClipFileLookThreads, ARecordingReadThroughASharesCacheIsTakenAsOne)
{
    testsupport::FaultFs share;
    share.CacheAttributes(std::chrono::seconds(20));
    std::string why;
    if (!share.Start(why))
        GTEST_SKIP() << why;
    const fs::path path = share.Backing() / "CLIP.MXF";
    std::atomic<uint32_t> written{0};
    std::atomic<bool> go{false}, failed{false};
    std::jthread recorder([&] {
        bool ok = writer->Open(path.string(), kClip.nPictures);
        auto next = std::chrono::steady_clock::now();
        for (uint32_t i = 0; ok && i < kClip.nPictures; ++i) {
            // Held after three blocks until the description has ended, then at real time.
            while (i == 24 && !go)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_until(next);
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
            ok = writer->Add(i);
            written = i + 1;
        }
        failed = !(writer->Close() && ok);
    });
    const std::unique_ptr<void, std::function<void(void*)>> release(&recorder, [&](void*) { go = true; });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return written >= 24 || failed; }));
    ASSERT_FALSE(failed);

    CapturingSink sink;
    auto view = View(sink, share.Root());
    std::string job;
    EXPECT_EQ(view->GetFileInfos("CLIP.MXF", job, nullptr), 0) << ::testing::PrintToString(sink.Messages());
    EXPECT_TRUE(sink.Messages().empty()) << ::testing::PrintToString(sink.Messages());

    // Described with every whole block written so far, as the writer filled them; asked for the header's 40, from
    // 01:00:20:00.
    const uint32_t described =
        realingest::PicturesInBlocks(kClip, (WholeBlocksEnd(path) - kHeaderArea) / kBlock, dir / "n.mxf");
    const std::string label = "01:00:" + std::to_string(20 + described / 25) + ":" + (described % 25 < 10 ? "0" : "") +
                              std::to_string(described % 25);
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"<markout>" + label + "</markout>", "<markout>01:00:21:15</markout>"},
             {"<KorvoTCOut>" + std::to_string(parvexclip::kFirstField + 2 * described) + "</KorvoTCOut>",
              "<KorvoTCOut>181080</KorvoTCOut>"}}) {
        const size_t at = job.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << job;
        job.replace(at, from.size(), to);
    }
    go = true;
    const tessan::TransferResult result = Ingest(job, dir / "service");
    recorder.join();
    EXPECT_FALSE(failed);
    EXPECT_FALSE(result.refused) << result.hostText;
    EXPECT_FALSE(result.hostText.starts_with("ingest job:")) << result.hostText;
    EXPECT_TRUE(fs::exists(dir / "service" / tessan::kManifestName));
    // Followed until the client shows the recording's end: whole, never complete short of it.
    EXPECT_TRUE(result.complete) << result.hostText << " / " << result.pluginText;
    EXPECT_EQ(result.frames, kClip.nPictures);
    realingest::ExpectMedia(*writer, dir / "service", 0, kClip.nPictures);

    // The operator's transfer of the clip described while it was recorded: whole too.
    RecordingProgress progress;
    view->DoTransfer("CLIP.MXF", progress);
    EXPECT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));
    realingest::ExpectMedia(*writer, dir / "out" / "ingest-1", 0, kClip.nPictures);
}

}  // namespace
