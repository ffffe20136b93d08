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

#include "outside/tessan/CRecordingSource.h"
#include "parvex/ParvexLayout.h"
#include "platform/File.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/browser/ui/ValdrinUiKit.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/FaultFs.h"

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
};

struct EndCase {
    const char* name;
    Form form;
    uint32_t blocks;  // the whole blocks the file keeps
    bool share;       // read through a share, where the kernel cannot tell whether a writer holds it
    bool complete;
    const char* cause;  // in the failure's text; empty for a complete ingest
    uint32_t blockMB = 8;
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

class ValdrinClipEnds : public ValdrinUiTest, public ::testing::WithParamInterface<EndCase>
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

    // The clip file in the case's form, in dir under name; the pictures its header declares.
    uint32_t MakeClip(const EndCase& c, const fs::path& dir, const std::string& name)
    {
        const uint32_t declared =
            c.form == Form::kFooterless ? PicturesInBlocks(c, c.blocks, folder / "work" / "n.mxf") : kDeclared;
        parvexclip::ClipSpec form = FormOf(c);
        form.nPictures = declared;
        parvexclip::ClipWriter writer(form);
        const fs::path path = dir / name;
        const uint64_t blocksEnd = kHeaderArea + uint64_t{c.blocks} * BlockOf(c);
        if (c.form == Form::kKilled || c.form == Form::kKilledInItsRoom) {
            realingest::WriteKilledRecording(form, declared, c.blocks, path, folder / "work",
                                             c.form == Form::kKilledInItsRoom);
            return declared;
        }
        EXPECT_TRUE(writer.WriteAll(path.string()));
        uint64_t keep = fs::file_size(path);
        if (c.form != Form::kRenamed)
            keep = blocksEnd + (c.form == Form::kCutMidBlock ? BlockOf(c) / 2 : 0);
        EXPECT_LE(keep, fs::file_size(path));
        fs::resize_file(path, keep);
        return declared;
    }

    // The number the case's text counts: the pictures in the blocks kept; none of a file gone.
    uint32_t Expected(const EndCase& c, uint32_t declared)
    {
        if (c.form == Form::kRenamed)
            return 0;
        return c.form == Form::kFooterless ? declared : PicturesInBlocks(c, c.blocks, folder / "work" / "n.mxf");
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

// All that tessan says of the job: the reason of a failure, its closing line and the plug-in's text.
std::string RunTessan(const fs::path& job, const fs::path& out, const fs::path& log)
{
    const std::string command = std::string("'") + KORVO_TESSAN_PROGRAM + "' ingest '" + job.string() + "' --out '" +
                                out.string() + "' --plugin '" + KORVO_RECALO_LIBRARY + "' >'" + log.string() +
                                "' 2>&1 </dev/null";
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
    const uint32_t declared = MakeClip(c, written, name);
    const uint32_t expected = Expected(c, declared);
    const std::vector<std::string> count{std::to_string(expected) + " of " + std::to_string(declared) + " frames"};
    {
        SCOPED_TRACE("tessan");
        const fs::path job = folder / "work" / "job.xml";
        const int markout = 20 * 25 + static_cast<int>(declared);
        const std::string label = "01:00:" + std::to_string(markout / 25) + ":" + (markout % 25 < 10 ? "0" : "") +
                                  std::to_string(markout % 25);
        std::ofstream(job) << tessantest::JobText({{"directory", read.string()},
                                                   {"lookupname", name},
                                                   {"printname", "NF25"},
                                                   {"markin", "01:00:20:00"},
                                                   {"markout", label},
                                                   {"KorvoFileType", "Korvo"},
                                                   {"KorvoDataType", "IMX"},
                                                   {"KorvoRate", "50"},
                                                   {"KorvonAudios", "8"},
                                                   {"KorvonAudioBits", "24"},
                                                   {"KorvoBlockSizeMB", std::to_string(c.blockMB)}});
        if (c.form == Form::kRenamed)
            fs::rename(written / name, written / finalName);
        const auto began = std::chrono::steady_clock::now();
        const std::string said = RunTessan(job, folder / "tessan", folder / "work" / "tessan.log");
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(Counts(said), count) << said;
        // A recording whose recorder is gone is told so within the look's bound, the growth watch included.
        if (c.form == Form::kKilledInItsRoom) {
            EXPECT_LT(took, tessan::CRecordingSource::kLookBound) << std::chrono::duration<double>(took).count();
            realingest::ExpectPictures(parvexclip::ClipWriter(FormOf(c)), folder / "tessan", 0, expected);
        }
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
        Start();
        ValdrinTimings timings;
        timings.nPollMs = 20;
        timings.nTcpConnectMs = 10000;
        View().SetTimings(timings);
        View().Settings()._szCurrentFolder = read.string() + "/";
        View().Settings()._b24BitsAudio = true;
        View().Refresh();
        if (c.form == Form::kRenamed)
            RenameBeforeTessan(written / name, written / finalName);
        QTimer::singleShot(0, [] {});
        const auto clicked = std::chrono::steady_clock::now();
        DoubleClick(name);
        const auto took = std::chrono::steady_clock::now() - clicked;
        // Its description and its transfer each watch the file once: together within the look's bound.
        if (c.form == Form::kKilledInItsRoom)
            EXPECT_LT(took, tessan::CRecordingSource::kLookBound) << std::chrono::duration<double>(took).count();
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
        if (c.form == Form::kKilledInItsRoom)
            realingest::ExpectPictures(parvexclip::ClipWriter(FormOf(c)), media, 0, expected);
    }
}

const EndCase kCases[] = {
    {"OneBlockWithoutItsFooter", Form::kFooterless, 1, false, true, ""},
    {"TwoBlocksWithoutTheirFooter", Form::kFooterless, 2, false, true, ""},
    {"ARecordingKilledAfterItsThirdBlockReadThroughAShare", Form::kKilled, 3, true, false,
     "the recording ended without its footer"},
    {"ACopyCutShortInItsFourthBlockReadThroughAShare", Form::kCutMidBlock, 3, true, false,
     "the file ends short of what its header names"},
    {"ACopysTemporaryFileRenamedBeforeTheTransferOpensIt", Form::kRenamed, 0, false, false,
     "the clip file .NF25.MXF is gone: renamed or removed"},
    // The recorder killed once it had reserved the room of its next block, after one and after several whole blocks.
    {"ARecordingKilledInTheRoomOfItsSecondBlock", Form::kKilledInItsRoom, 1, false, false,
     "the recording ended without its footer"},
    {"ARecordingKilledInTheRoomOfItsFourthBlock", Form::kKilledInItsRoom, 3, false, false,
     "the recording ended without its footer"},
    {"ARecordingOf2MBBlocksKilledInTheRoomOfItsSecondBlock", Form::kKilledInItsRoom, 1, false, false,
     "the recording ended without its footer", 2},
    {"ARecordingOf2MBBlocksKilledInTheRoomOfItsSixthBlock", Form::kKilledInItsRoom, 5, false, false,
     "the recording ended without its footer", 2},
};

INSTANTIATE_TEST_SUITE_P(ClipFiles, ValdrinClipEnds, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
