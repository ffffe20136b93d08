// Clip files that end where their header does not say, each taken by both roads a person uses: tessan on a job for
// every picture the header declares, and the browser's double-click, which runs tessan through the request library.
// Each road ends with one count, the pictures the writer put in the blocks the file keeps of those its header
// declares, and one cause; the two roads say the same. The counts come from the clip writer's own files: how many
// pictures it puts in a given number of blocks.
#include <QTimer>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "outside/tessan/CRecordingSource.h"
#include "parvex/ParvexLayout.h"
#include "platform/File.h"
#include "receiver/KorvoReceiver.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/browser/ui/ValdrinUiKit.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/FaultFs.h"
#include "tests/support/WaitUntil.h"

using namespace valdrintest;

namespace
{

constexpr uint64_t kHeaderArea = parvex::kHeaderAreaSize;
// The clips: IMX 50 at 25 Hz in 8 MB blocks, two audio groups; some in 2 MB blocks.
constexpr const parvexclip::ClipSpec& kSpec = realingest::kClip;
constexpr parvexclip::ClipSpec kSpec2MB{"Imx50_2MB", KORVOMXF_FORMAT_BAVD_2MB, 2, 3, 4, 50, 2, "imx50.m2v", 250000, 40,
                                        false};
// Pictures a recording declares when it starts: more than its file will hold.
constexpr uint32_t kDeclared = 100;

enum class Form {
    kFooterless,   // written whole, its footer cut off
    kKilled,       // the recorder killed after its last whole block: the file ends there
    kCutMidBlock,  // a copy that broke off half way through a block
    kRenamed,      // a copy's temporary dot-name, renamed at the copy's end before the transfer opens it
    // The recorder killed after it reserved the room of its next block: the file ends with that room, all zeros,
    // and no process holds it.
    kKilledInItsRoom,
    kKilledInItsBlock,     // ... half way through writing that block into its room
    kKilledAtAPicture,     // the recorder's process killed once it had taken a given picture
    kKilledInItsFooter,    // ... as it wrote its footer, its header the one it began with
    kFooterCutHalfWay,     // written whole, cut half way through its footer
    kOneByteShortOfItsEnd  // written whole, its last byte missing
};

struct EndCase {
    std::string name;
    Form form;
    uint32_t blocks;  // the whole blocks the file keeps
    bool share;       // read through a share, where the kernel cannot tell whether a writer holds it
    bool complete;
    const char* cause;  // in the failure's text; empty for a complete ingest
    uint32_t blockMB = 8;
    uint32_t pictures = 0;  // the pictures the recorder took (kKilledAtAPicture, kKilledInItsFooter) or holds whole
};

const parvexclip::ClipSpec& FormOf(const EndCase& c)
{
    return c.blockMB == 2 ? kSpec2MB : kSpec;
}

uint64_t BlockOf(const EndCase& c)
{
    return uint64_t{c.blockMB} << 20;
}

void PrintTo(const EndCase& c, std::ostream* os)
{
    *os << c.name;
}

uint32_t PicturesInBlocks(const EndCase& c, uint32_t n, const fs::path& scratch)
{
    return realingest::PicturesInBlocks(FormOf(c), n, scratch);
}

// A folder of its own for each test, whose transfers run the real service.
class ClipEndsTest : public ValdrinUiTest
{
protected:
    void SetUp() override
    {
        folder = testsupport::TestRoot() / "clipends" / std::to_string(::getpid()) /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(folder);
        fs::create_directories(folder / "work");
        realingest::UseRealService(folder / "out");
    }
    void TearDown() override
    {
        frame.reset();
        realingest::ForgetRealService();
        unsetenv("AMBREL_TESSAN");
    }

    // A job for the pictures the header declares, from 01:00:20:00, as a person writes one for tessan.
    fs::path HeaderJob(const fs::path& dir, const std::string& name, uint32_t declared, uint32_t blockMB)
    {
        const fs::path job = folder / "work" / "job.xml";
        const int markout = 20 * 25 + static_cast<int>(declared);
        const std::string label = "01:00:" + std::to_string(markout / 25) + ":" + (markout % 25 < 10 ? "0" : "") +
                                  std::to_string(markout % 25);
        std::ofstream(job) << tessantest::JobText({{"directory", dir.string()},
                                                   {"lookupname", name},
                                                   {"printname", "NF25"},
                                                   {"markin", "01:00:20:00"},
                                                   {"markout", label},
                                                   {"KorvoFileType", "Korvo"},
                                                   {"KorvoDataType", "IMX"},
                                                   {"KorvoRate", "50"},
                                                   {"KorvonAudios", "8"},
                                                   {"KorvonAudioBits", "24"},
                                                   {"KorvoBlockSizeMB", std::to_string(blockMB)}});
        return job;
    }

    // The window on the folder, as an operator sets it up before a double-click.
    void StartIn(const fs::path& dir)
    {
        Start();
        ValdrinTimings timings;
        timings.nPollMs = 20;
        timings.nTcpConnectMs = 10000;
        View().SetTimings(timings);
        View().Settings()._szCurrentFolder = dir.string() + "/";
        View().Settings()._b24BitsAudio = true;
        View().Refresh();
    }

    // A program that renames the clip file, as rsync does at its end, then runs tessan: the job names the file by
    // a name it no longer has by the time the transfer opens it.
    void RenameBeforeTessan(const fs::path& from, const fs::path& to)
    {
        const fs::path script = folder / "work" / "rsync-then-tessan";
        std::ofstream(script) << "#!/bin/sh\nmv '" << from.string() << "' '" << to.string() << "' || exit 99\nexec '"
                              << KORVO_TESSAN_PROGRAM << "' \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all);
        setenv("AMBREL_TESSAN", script.c_str(), 1);
    }

    fs::path folder;
};

class ValdrinClipEnds : public ClipEndsTest, public ::testing::WithParamInterface<EndCase>
{
protected:
    // The clip file in the case's form, in dir under name; the pictures its header declares. held: the pictures in
    // its whole blocks, by the writer's own count where a process of it was killed; none of a file gone.
    uint32_t MakeClip(const EndCase& c, const fs::path& dir, const std::string& name, uint32_t* held)
    {
        const fs::path work = folder / "work";
        uint32_t declared = kDeclared;
        if (c.form == Form::kFooterless)
            declared = PicturesInBlocks(c, c.blocks, work / "n.mxf");
        else if (c.form == Form::kFooterCutHalfWay || c.form == Form::kOneByteShortOfItsEnd)
            declared = c.pictures;
        parvexclip::ClipSpec form = FormOf(c);
        form.nPictures = declared;
        parvexclip::ClipWriter writer(form);
        const fs::path path = dir / name;
        const uint64_t blocksEnd = kHeaderArea + uint64_t{c.blocks} * BlockOf(c);
        *held = c.form == Form::kRenamed ? 0 : PicturesInBlocks(c, c.blocks, work / "n.mxf");
        switch (c.form) {
            case Form::kKilled:
            case Form::kKilledInItsRoom:
            case Form::kKilledInItsBlock:
                realingest::WriteKilledRecording(form, declared, c.blocks, path, work,
                                                 c.form == Form::kKilled            ? realingest::KilledIn::kNextBlock
                                                 : c.form == Form::kKilledInItsRoom ? realingest::KilledIn::kItsRoom
                                                                                    : realingest::KilledIn::kItsBlock);
                return declared;
            case Form::kKilledAtAPicture:
                // The writer's own count of the blocks it wrote: those the case says that picture leaves.
                *held = realingest::KillRecorderAfter(form, declared, c.pictures, path, work);
                EXPECT_EQ(*held, PicturesInBlocks(c, c.blocks, work / "n.mxf"));
                return declared;
            case Form::kKilledInItsFooter:
                realingest::WriteRecordingKilledInItsFooter(form, declared, c.pictures, path);
                *held = c.pictures;
                return declared;
            case Form::kFooterCutHalfWay:
            case Form::kOneByteShortOfItsEnd: {
                EXPECT_TRUE(writer.WriteAll(path.string()));
                const uint64_t size = fs::file_size(path);
                const uint64_t footer = kHeaderArea + (size - kHeaderArea) / BlockOf(c) * BlockOf(c);
                fs::resize_file(path, c.form == Form::kOneByteShortOfItsEnd ? size - 1 : footer + (size - footer) / 2);
                *held = declared;
                return declared;
            }
            default:
                break;
        }
        EXPECT_TRUE(writer.WriteAll(path.string()));
        uint64_t keep = fs::file_size(path);
        if (c.form != Form::kRenamed)
            keep = blocksEnd + (c.form == Form::kCutMidBlock ? BlockOf(c) / 2 : 0);
        EXPECT_LE(keep, fs::file_size(path));
        fs::resize_file(path, keep);
        if (c.form == Form::kFooterless)
            *held = declared;
        return declared;
    }
};

// When the pictures of a transfer first reached its media folder and when they last grew, watched from its start to
// its end: the look before the first, the end's wait after the last. A road that waits for a recording's growth
// waits after its last picture; one that reads a killed recorder's file ends at once.
class PictureWrites
{
public:
    using Clock = std::chrono::steady_clock;
    explicit PictureWrites(fs::path pictures)
        : _began(Clock::now()), _thread([this, pictures](std::stop_token stop) {
              uint64_t size = 0;
              while (!stop.stop_requested()) {
                  std::error_code ec;
                  const uint64_t now = fs::exists(pictures, ec) ? fs::file_size(pictures, ec) : 0;
                  if (!ec && now > size) {
                      std::lock_guard lock(_mx);
                      size = now;
                      _last = Clock::now();
                      _first = _first.value_or(*_last);
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    // The road ended: the time from its start to its first picture (to its end without any), and from its last
    // picture to its end.
    void Ended(Clock::duration* look, Clock::duration* end)
    {
        const auto ended = Clock::now();
        _thread.request_stop();
        _thread.join();
        std::lock_guard lock(_mx);
        *look = _first.value_or(ended) - _began;
        *end = ended - _last.value_or(ended);
    }

private:
    Clock::time_point _began;
    std::mutex _mx;
    std::optional<Clock::time_point> _first, _last;
    std::jthread _thread;
};

// A road on a clip file no process writes and that does not change decides within the look's bound for each of its
// looks, the growth watch included, and ends at once after its last picture, without a wait for growth.
void ExpectWithinTheLooksBound(PictureWrites& writes, int looks)
{
    PictureWrites::Clock::duration look{}, end{};
    writes.Ended(&look, &end);
    EXPECT_LT(look, looks * tessan::CRecordingSource::kLookBound)
        << "to the first picture: " << std::chrono::duration<double>(look).count() << " s";
    EXPECT_LT(end, tessan::CRecordingSource::kLookBound)
        << "after the last picture: " << std::chrono::duration<double>(end).count() << " s";
}

// All that tessan says of the job: the reason of a failure, its closing line and the plug-in's text.
std::string RunTessan(const fs::path& job, const fs::path& out, const fs::path& log, bool live = false)
{
    const std::string command = std::string("'") + KORVO_TESSAN_PROGRAM + "' ingest '" + job.string() + "' --out '" +
                                out.string() + "' --plugin '" + KORVO_RECALO_LIBRARY + "'" + (live ? " --live" : "") +
                                " >'" + log.string() + "' 2>&1 </dev/null";
    std::system(command.c_str());
    return browsertest::ReadText(log);
}

// Its closing line.
std::string ClosingLine(const std::string& said)
{
    const size_t at = said.find("tessan: ingest");
    return at == std::string::npos ? std::string() : said.substr(at, said.find('\n', at) - at);
}

// Every frame count the text gives: "N of M frames", "declares N frames", "N can be read" and "N frames can be read".
std::vector<std::string> Counts(const std::string& text)
{
    std::vector<std::string> found;
    const auto number = [&](size_t at) {
        size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        return end;
    };
    for (size_t at = 0; at < text.size(); ++at) {
        if (!std::isdigit(static_cast<unsigned char>(text[at])) ||
            (at > 0 && std::isdigit(static_cast<unsigned char>(text[at - 1]))))
            continue;
        const size_t end = number(at);
        for (const std::string tail : {" of ", " frames can be read", " can be read"}) {
            if (text.compare(end, tail.size(), tail) != 0)
                continue;
            size_t stop = end + tail.size();
            if (tail == " of ") {
                const size_t second = number(stop);
                if (second == stop || text.compare(second, 7, " frames") != 0)
                    continue;
                stop = second + 7;
            }
            found.push_back(text.substr(at, stop - at));
            break;
        }
        if (at >= 9 && text.compare(at - 9, 9, "declares ") == 0 && text.compare(end, 7, " frames") == 0)
            found.push_back(text.substr(at - 9, end + 7 - (at - 9)));
    }
    return found;
}

TEST_P(ValdrinClipEnds, EachRoadEndsWithOneCountAndOneCause)
{
    const EndCase& c = GetParam();
    testsupport::FaultFs share;
    std::string why;
    if (c.share && !share.Start(why))
        GTEST_SKIP() << why;
    // Through a share the file is written behind it and read through it.
    const fs::path written = c.share ? share.Backing() : folder / "clips";
    const fs::path read = c.share ? share.Root() : folder / "clips";
    fs::create_directories(written);
    const std::string name = c.form == Form::kRenamed ? ".NF25.MXF" : "NF25.MXF";
    const std::string finalName = "NF25.MXF";

    // tessan on a job for every picture the header declares, from 01:00:20:00.
    uint32_t expected = 0;
    const uint32_t declared = MakeClip(c, written, name, &expected);
    // A recording whose recorder is gone is told so within the look's bound, the growth watch included, on each road.
    const bool local = !c.share && c.form != Form::kRenamed && c.form != Form::kFooterless;
    const std::vector<std::string> count{std::to_string(expected) + " of " + std::to_string(declared) + " frames"};
    {
        SCOPED_TRACE("tessan");
        const fs::path job = HeaderJob(read, name, declared, c.blockMB);
        if (c.form == Form::kRenamed)
            fs::rename(written / name, written / finalName);
        PictureWrites writes(folder / "tessan" / "video.m2v");
        const std::string said = RunTessan(job, folder / "tessan", folder / "work" / "tessan.log");
        if (local)
            ExpectWithinTheLooksBound(writes, 1);
        EXPECT_EQ(Counts(said), count) << said;
        // What came is what the writer put in the whole blocks the file holds, whatever the end.
        if (local && expected > 0)
            realingest::ExpectPictures(parvexclip::ClipWriter(FormOf(c)), folder / "tessan", 0, expected);
        if (c.complete) {
            EXPECT_TRUE(ClosingLine(said).starts_with("tessan: ingest complete: " + count[0] + ", code 14")) << said;
            realingest::ExpectPictures(parvexclip::ClipWriter(FormOf(c)), folder / "tessan", 0, expected);
        } else {
            EXPECT_TRUE(ClosingLine(said).starts_with("tessan: ingest failed: " + count[0])) << said;
            EXPECT_NE(said.find(c.cause), std::string::npos) << said;
        }
        if (c.form == Form::kRenamed)
            fs::rename(written / finalName, written / name);
    }
    {
        SCOPED_TRACE("the browser's double-click");
        StartIn(read);
        if (c.form == Form::kRenamed)
            RenameBeforeTessan(written / name, written / finalName);
        QTimer::singleShot(0, [] {});
        PictureWrites writes(folder / "out" / "ingest-1" / "video.m2v");
        DoubleClick(name);
        // Its description and its transfer each look at the file once, each within the look's bound.
        if (local)
            ExpectWithinTheLooksBound(writes, 2);
        const auto boxes = sink.Messages();
        ASSERT_EQ(boxes.size(), 1u) << ::testing::PrintToString(boxes);
        const fs::path media = folder / "out" / "ingest-1";
        if (c.complete) {
            EXPECT_EQ(boxes[0], (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
            EXPECT_NE(
                realingest::ManifestResult(media).find("complete=\"1\" frames=\"" + std::to_string(expected) + "\""),
                std::string::npos)
                << realingest::ManifestResult(media);
            realingest::ExpectPictures(parvexclip::ClipWriter(FormOf(c)), media, 0, expected);
        } else {
            EXPECT_EQ(Counts(boxes[0].text), count) << boxes[0].text;
            EXPECT_NE(boxes[0].text.find(c.cause), std::string::npos) << boxes[0].text;
        }
        if (local && expected > 0)
            realingest::ExpectPictures(parvexclip::ClipWriter(FormOf(c)), media, 0, expected);
        // Nothing that nobody writes and that does not change is said to be recorded.
        EXPECT_EQ(boxes[0].text.find("being recorded"), std::string::npos) << boxes[0].text;
    }
}

constexpr const char* kEndedShort = "the recording ended without its footer, short of the frames its header declares";

// The recorder's process killed at each picture of its second block: once it had filled its first block (still in
// memory, the file holding none), at each picture it took into the second (the first one written), and once it had put
// the second one out and written it. The pictures a block holds, IMX 50 of the test media with eight sound tracks: 28
// in 8 MB and 6 in 2 MB, as the writer's own count of each case's blocks checks.
void AddKillsAtEachPicture(std::vector<EndCase>& cases, uint32_t blockMB, uint32_t perBlock)
{
    for (uint32_t taken = perBlock; taken <= 2 * perBlock + 1; ++taken) {
        const uint32_t blocks = taken == perBlock ? 0 : taken <= 2 * perBlock ? 1 : 2;
        cases.push_back(
            {"ARecordingOf" + std::to_string(blockMB) + "MBBlocksKilledAfter" + std::to_string(taken) + "Pictures",
             Form::kKilledAtAPicture, blocks, false, false, kEndedShort, blockMB, taken});
    }
}

std::vector<EndCase> Cases()
{
    std::vector<EndCase> cases = {
        {"OneBlockWithoutItsFooter", Form::kFooterless, 1, false, true, ""},
        {"TwoBlocksWithoutTheirFooter", Form::kFooterless, 2, false, true, ""},
        {"ARecordingKilledAfterItsThirdBlockReadThroughAShare", Form::kKilled, 3, true, false,
         "the recording ended without its footer"},
        {"ACopyCutShortInItsFourthBlockReadThroughAShare", Form::kCutMidBlock, 3, true, false,
         "the file ends short of what its header names"},
        {"ACopysTemporaryFileRenamedBeforeTheTransferOpensIt", Form::kRenamed, 0, false, false,
         "the clip file .NF25.MXF is gone: renamed or removed"},
        // The recorder killed once it had reserved the room of its next block, after none, one and several whole
        // blocks; and half way through writing that block.
        {"ARecordingKilledInTheRoomOfItsFirstBlock", Form::kKilledInItsRoom, 0, false, false, kEndedShort},
        {"ARecordingKilledInTheRoomOfItsSecondBlock", Form::kKilledInItsRoom, 1, false, false, kEndedShort},
        {"ARecordingKilledInTheRoomOfItsFourthBlock", Form::kKilledInItsRoom, 3, false, false, kEndedShort},
        {"ARecordingOf2MBBlocksKilledInTheRoomOfItsSecondBlock", Form::kKilledInItsRoom, 1, false, false, kEndedShort,
         2},
        {"ARecordingOf2MBBlocksKilledInTheRoomOfItsSixthBlock", Form::kKilledInItsRoom, 5, false, false, kEndedShort,
         2},
        {"ARecordingKilledWhileItWroteItsSecondBlock", Form::kKilledInItsBlock, 1, false, false, kEndedShort},
        {"ARecordingOf2MBBlocksKilledWhileItWroteItsSecondBlock", Form::kKilledInItsBlock, 1, false, false, kEndedShort,
         2},
        // Killed as it wrote its footer: all it took is in its blocks, fewer pictures than it declared at its start.
        {"ARecordingKilledWhileItWroteItsFooter", Form::kKilledInItsFooter, 2, false, false, kEndedShort, 8, 65},
        {"ARecordingOf2MBBlocksKilledWhileItWroteItsFooter", Form::kKilledInItsFooter, 2, false, false, kEndedShort, 2,
         17},
        // A finished clip whose copy broke off within its footer: every picture is in its whole blocks.
        {"AFinishedClipCutHalfWayThroughItsFooter", Form::kFooterCutHalfWay, 3, false, true, "", 8, 62},
        {"AFinishedClipOneByteShortOfItsEnd", Form::kOneByteShortOfItsEnd, 3, false, true, "", 8, 62},
        {"AFinishedClipOf2MBBlocksCutHalfWayThroughItsFooter", Form::kFooterCutHalfWay, 3, false, true, "", 2, 17},
        {"AFinishedClipOf2MBBlocksOneByteShortOfItsEnd", Form::kOneByteShortOfItsEnd, 3, false, true, "", 2, 17},
    };
    AddKillsAtEachPicture(cases, 8, 28);
    AddKillsAtEachPicture(cases, 2, 6);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(ClipFiles, ValdrinClipEnds, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// A recorder that opens its clip file for each block and closes it between them (a process each time), pausing between
// its blocks: most of the time the kernel sees no writer. A live ingest begun after its first block follows it while it
// grows, through pauses up to the receiver's growth wait (three quarters of its stall time), and ends whole and
// complete once it has written its footer; so does the double-click once two are written, where its looks see it grow
// (a pause shorter than their watch: a longer one, as they look, cannot be told from a recorder killed then).
struct ReopenedCase {
    std::string name;
    std::chrono::milliseconds pause;
    bool live;                  // tessan --live on a job for what the header declares; else the double-click
    uint32_t stallSeconds = 0;  // the receiver's stall time; 0: its own
};

void PrintTo(const ReopenedCase& c, std::ostream* os)
{
    *os << c.name;
}

class ValdrinReopenedRecording : public ClipEndsTest, public ::testing::WithParamInterface<ReopenedCase>
{
};

TEST_P(ValdrinReopenedRecording, IsFollowedWhileItGrowsAndComesInWhole)
{
    const ReopenedCase& c = GetParam();
    if (c.stallSeconds)
        ASSERT_TRUE(platform::Registry::SetDword(platform::RegHive::LocalMachine, KorvoReceiver::kSettingsKey,
                                                 KorvoReceiver::kStallValue, c.stallSeconds));
    struct StallBack {
        ~StallBack()
        {
            platform::Registry::DeleteValue(platform::RegHive::LocalMachine, KorvoReceiver::kSettingsKey,
                                            KorvoReceiver::kStallValue);
        }
    } stallBack;
    constexpr uint32_t kRecorded = 120;  // four 8 MB blocks
    parvexclip::ClipSpec form = kSpec;
    form.nPictures = kRecorded;
    const fs::path clips = folder / "clips";
    fs::create_directories(clips);
    const fs::path path = clips / "REC.MXF";
    realingest::BlockByBlockRecorder recorder(form, path, folder / "work", c.pause);
    ASSERT_FALSE(recorder.Failed());
    const std::string count = std::to_string(kRecorded) + " of " + std::to_string(kRecorded) + " frames";
    if (c.live) {
        const std::string said = RunTessan(HeaderJob(clips, "REC.MXF", kRecorded, 8), folder / "tessan",
                                           folder / "work" / "tessan.log", true);
        EXPECT_TRUE(ClosingLine(said).starts_with("tessan: ingest complete: " + count + ", code 14")) << said;
        realingest::ExpectMedia(recorder.Writer(), folder / "tessan", 0, kRecorded);
    } else {
        ASSERT_TRUE(testsupport::WaitUntil([&] {
            return platform::File::SizeOf(path.string()).value_or(0) >= kHeaderArea + 2 * (uint64_t{8} << 20) ||
                   recorder.Failed();
        }));
        StartIn(clips);
        DoubleClick("REC.MXF");
        EXPECT_EQ(sink.Messages(),
                  (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));
        const fs::path media = folder / "out" / "ingest-1";
        EXPECT_NE(realingest::ManifestResult(media).find("complete=\"1\" frames=\"" + std::to_string(kRecorded) + "\""),
                  std::string::npos)
            << realingest::ManifestResult(media);
        realingest::ExpectMedia(recorder.Writer(), media, 0, kRecorded);
    }
    recorder.Join();
    EXPECT_FALSE(recorder.Failed());
}

const ReopenedCase kReopenedCases[] = {
    {"EveryHalfSecondFollowedLive", std::chrono::milliseconds(500), true},
    {"Every3SecondsFollowedLive", std::chrono::milliseconds(3000), true},
    {"EveryHalfSecondDoubleClicked", std::chrono::milliseconds(500), false},
    {"EverySecondAndAHalfDoubleClicked", std::chrono::milliseconds(1500), false},
    // A stall time of 5 s waits 3.75 s for growth.
    {"AfterPausesNearTheGrowthWaitFollowedLive", std::chrono::milliseconds(3300), true, 5},
};

INSTANTIATE_TEST_SUITE_P(BlockByBlock, ValdrinReopenedRecording, ::testing::ValuesIn(kReopenedCases),
                         [](const ::testing::TestParamInfo<ReopenedCase>& info) { return info.param.name; });

}  // namespace
