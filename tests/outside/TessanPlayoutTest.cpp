/*
 * Tests CPlayoutTransfer against the fake sender plug-in, playing out a media folder produced by a
 * real ingest. SetUp ingests ten DVCPro frames with two 24-bit audio tracks into Out(), then
 * clears the journal so each test sees only the playout's calls. WriteComposition turns a
 * CompositionSpec into composition.xml, which holds one file mob per track and, unless told
 * otherwise, a composition mob. That mob carries the duration, video standard, start timecode,
 * compressor, target folder and playlist. MakePlayout pairs that file with Out() and the fake
 * sender. Tests compare the TransferResult, the fake's journal and the files the sender writes
 * under Target().
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outside/qo/Generic/CompositionMobIF.h"
#include "outside/qo/Generic/FileMobIF.h"
#include "outside/qo/Generic/HelperIF.h"
#include "outside/qo/Generic/Playlist.h"
#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/FileTestKit.h"

using namespace Qo::Generic;
using tessan::CPlayoutTransfer;
using tessan::TransferResult;

namespace
{

// The defaults give a ten-frame 25 Hz composition over track 0 (pictures) and sound tracks 1 and
// 2, which matches the ingested folder.
struct CompositionSpec {
    int32_t duration = 10;
    int32_t standard = kVideoStandard25Hz;
    int32_t rate = 25;
    int32_t soundWidth = 24;
    std::vector<int32_t> tracks{0, 1, 2};
    bool withComposition = true;
    // Tracks that hold this many frames of their media, then a filler to the end.
    std::map<int32_t, int32_t> fillerAfter;
};

class TessanPlayout : public tessantest::FakeRun
{
protected:
    void SetUp() override
    {
        FakeRun::SetUp();
        // The media folder comes from an ingest of ten frames with two 24-bit audio tracks.
        tessan::CIngestJob job;
        ASSERT_TRUE(job.Parse(tessantest::JobText({{"directory", Source().parent_path().string()},
                                                   {"lookupname", Source().filename().string()},
                                                   {"markin", "00:00:00:00"},
                                                   {"markout", "00:00:00:10"},
                                                   {"KorvoDataType", "DVCPro"}})));
        tessan::CIngestTransfer ingest(std::move(job), Out().string());
        ingest.SetPlugin(KORVO_FAKERECEIVER_LIBRARY);
        // A fatal failure in SetUp keeps the test body from running on a folder that is not a
        // complete ingest.
        ASSERT_TRUE(ingest.Run().complete);
        // Clearing here keeps the ingest's receiver calls out of the journal the playout tests
        // compare.
        ClearJournal();
        // The sender's sentN.bin files land in this folder, which the composition names as its
        // target.
        std::filesystem::create_directories(Target());
    }

    std::filesystem::path Target() const { return _dir / "target"; }

    std::string WriteComposition(const CompositionSpec& layout)
    {
        // The composition is written to _dir, outside the media folder Out().
        std::string path = (_dir / "composition.xml").string();
        HelperIF* helper = CreateHelper(kContainerAAF);
        ContainerBuffer* buffer = helper->NewContainerBuffer(0, 0);
        ContainerIF* container = helper->OpenNewContainer(buffer, 0, 3);
        Playlist playlist;
        // Every track gets its own file mob. Only tracks above 0 get a sample width, since track 0
        // carries the pictures.
        for (int32_t track : layout.tracks) {
            auto* file = dynamic_cast<FileMobIF*>(container->CreateMob(kFileMob));
            if (track > 0)
                file->SetSampleWidth(layout.soundWidth);
            const auto filler = layout.fillerAfter.find(track);
            // For example, duration 10 with fillerAfter {1, 5} gives track 1 a 5-frame segment of
            // its file plus a 5-frame segment with an empty MobID. Tracks not in the map get one
            // segment of 10.
            const int32_t own = filler == layout.fillerAfter.end() ? layout.duration : filler->second;
            Track& added = playlist.AddTrack(track);
            added.AddSegment(Segment(file->GetMobID(), own));
            if (own < layout.duration)
                added.AddSegment(Segment(MobID(), layout.duration - own));
            container->ReleaseMob(file);
        }
        // With withComposition false the file holds only file mobs, which sets up the "no
        // composition mob" failure.
        if (layout.withComposition) {
            auto* composition = dynamic_cast<CompositionMobIF*>(container->CreateMob(kCompositionMob));
            composition->SetDuration(layout.duration);
            composition->SetVideoStandard(layout.standard);
            composition->SetStartTimeCode(TimeCode(layout.rate, layout.rate == 30, 10, 0, 0, 0));
            composition->AddCompressorName("Mirel::DVCPRO::50");
            // The target folder travels as a user attribute and reappears in the sender's open
            // line as target=.
            composition->SetAttribute("_USER", "TGT-Address", Target().c_str());
            composition->SetPlaylist(playlist);
            container->ReleaseMob(composition);
        }
        helper->ReturnContainer(container);
        buffer->WriteToFile(path.c_str());
        DeleteHelper(helper);
        return path;
    }

    std::unique_ptr<CPlayoutTransfer> MakePlayout(const CompositionSpec& layout, const char* mode = "")
    {
        SetMode(mode);
        // Each call writes composition.xml anew, so an earlier case cannot leave a stale layout
        // behind.
        auto transfer = std::make_unique<CPlayoutTransfer>(WriteComposition(layout), Out().string());
        transfer->SetPlugin(KORVO_FAKESENDER_LIBRARY);
        return transfer;
    }

    TransferResult Playout(const CompositionSpec& layout, const char* mode = "")
    {
        return MakePlayout(layout, mode)->Run();
    }

    // The journal's lines that begin with a text.
    std::vector<std::string> JournalLines(const std::string& prefix) const
    {
        std::vector<std::string> lines;
        std::istringstream in(JournalText());
        // rfind from position 0 is a prefix test. Callers end the prefix with a space so that
        // track 1 does not also match track 10.
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                lines.push_back(line);
        return lines;
    }
};

TEST_F(TessanPlayout, PlaysAnIngestedClipOutFrameByFrame)
{
    // The default spec plays the whole clip. Each frame sends track 0, then 1, then 2, in the form
    // send <track> <frame> <bytes> <samples>.
    TransferResult result = Playout({});
    EXPECT_TRUE(result.complete) << result.hostText;
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(result.frames, 10);
    std::string journal = JournalText();
    EXPECT_TRUE(journal.starts_with(
        "version\ncreate\nopen duration=10 standard=1 tracks=0,1,2, width=24 "
        "compressors=Mirel::DVCPRO::50, target=" +
        Target().string() + "\nsend 0 0 144000 1\nsend 1 0 5760 1920\nsend 2 0 5760 1920\nsend 0 1 144000 1\n"))
        << journal;
    EXPECT_TRUE(journal.ends_with("send 2 9 5760 1920\nclose\ndelete\n")) << journal;
    // What the sender got is what the ingest wrote.
    EXPECT_EQ(testsupport::ReadWholeFile(Target() / "sent0.bin"), testsupport::ReadWholeFile(Out() / "video.dv"));
    for (int track : {1, 2})
        EXPECT_EQ(testsupport::ReadWholeFile(Target() / ("sent" + std::to_string(track) + ".bin")),
                  testsupport::ReadWholeFile(Out() / ("audio" + std::to_string(track) + ".wav")).substr(44));
}

// A sound track of five frames of its file, then a five-frame filler: the filler plays as silence (null frames), not
// as the file's sound on, and the other track keeps all of its own.
TEST_F(TessanPlayout, ASoundFillerPlaysAsSilence)
{
    CompositionSpec layout;
    // Track 1 plays frames 0 to 4 of its file, then the 5-frame filler.
    layout.fillerAfter = {{1, 5}};
    TransferResult result = Playout(layout);
    EXPECT_TRUE(result.complete) << result.hostText;
    EXPECT_EQ(result.frames, 10);
    EXPECT_EQ(JournalLines("send 1 ").size(), 5u);
    const std::vector<std::string> nulls = JournalLines("null 1 ");
    ASSERT_EQ(nulls.size(), 5u) << JournalText();
    // Track 1's null frames are frames 5 to 9, in order.
    for (size_t i = 0; i < nulls.size(); ++i)
        EXPECT_EQ(nulls[i].rfind("null 1 " + std::to_string(5 + i), 0), 0u) << nulls[i];
    EXPECT_EQ(JournalLines("send 2 ").size(), 10u);
    EXPECT_TRUE(JournalLines("null 2 ").empty());
    // The sender got only the first 5 × 5760 bytes of audio1's samples.
    EXPECT_EQ(testsupport::ReadWholeFile(Target() / "sent1.bin"),
              testsupport::ReadWholeFile(Out() / "audio1.wav").substr(44, 5 * 5760));
    EXPECT_EQ(testsupport::ReadWholeFile(Target() / "sent2.bin"),
              testsupport::ReadWholeFile(Out() / "audio2.wav").substr(44));
}

TEST_F(TessanPlayout, SendsNullFramesForATrackWithoutMedia)
{
    CompositionSpec layout;
    // Track 3 has a file mob, but the ingest wrote audio for tracks 1 and 2 only. All ten of its
    // frames therefore go out as null frames, and the other tracks send none.
    layout.tracks = {0, 1, 3};
    TransferResult result = Playout(layout);
    EXPECT_TRUE(result.complete) << result.hostText;
    EXPECT_EQ(result.frames, 10);
    EXPECT_EQ(JournalLines("null 0").size(), 0u);
    EXPECT_EQ(JournalLines("null 1").size(), 0u);
    EXPECT_EQ(JournalLines("null 3").size(), 10u);  // no media for track 3
}

// Media that cannot play the composition whole are refused before the sender opens: a track shorter than the
// composition is never padded, and a folder whose transfer did not complete is no clip.
TEST_F(TessanPlayout, RefusesMediaThatAreNotWhole)
{
    CompositionSpec longer;
    longer.duration = 12;
    struct Case {
        const char* name;
        CompositionSpec layout;
        std::function<void()> spoil;
        const char* hostText;
    };
    // Cases run in order and only the last one changes the manifest, so the first two see the
    // intact folder.
    const Case cases[] = {
        {"pictures short", longer, [] {}, "the media hold 10 pictures, the composition 12"},
        {"sound short",
         [] {
             CompositionSpec layout;
             layout.tracks = {1, 2};
             // Two sound tracks over 11 frames need 11 × 1920 = 21120 samples, but the files hold
             // 10 × 1920 = 19200.
             layout.duration = 11;
             return layout;
         }(),
         [] {}, "audio track 1 holds 19200 samples, the composition needs 21120"},
        {"transfer incomplete",
         {},
         [this] {
             const std::string manifest = testsupport::ReadWholeFile(Out() / "manifest.xml");
             std::string changed = manifest;
             // 12 is the length of complete="1", so only the flag's value changes.
             changed.replace(changed.find("complete=\"1\""), 12, "complete=\"0\"");
             testsupport::WriteWholeFile(Out() / "manifest.xml", changed);
         },
         "records no complete transfer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearJournal();
        c.spoil();
        TransferResult result = Playout(c.layout);
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.frames, 0);
        EXPECT_NE(result.hostText.find(c.hostText), std::string::npos) << result.hostText;
        // Refusal comes before the sender's Open, so the journal has no open line.
        EXPECT_EQ(JournalText().find("open "), std::string::npos) << JournalText();
    }
}

TEST_F(TessanPlayout, SendsTheAudioOfEachFrameByTheCadence)
{
    CompositionSpec layout;
    // A 29.97 Hz composition with one sound track, given a rate of 30 for its timecode.
    layout.standard = kVideoStandard2997Hz;
    layout.rate = 30;
    layout.tracks = {0, 1};
    ASSERT_TRUE(Playout(layout).complete);
    std::vector<std::string> audio = JournalLines("send 1 ");
    ASSERT_EQ(audio.size(), 10u);
    // Samples per frame repeat in a five-frame cycle that sums to 8008. Each send's byte count is
    // three times its samples, for 24-bit sound.
    const uint32_t cadence[] = {1602, 1601, 1602, 1601, 1602};
    for (size_t i = 0; i < audio.size(); ++i)
        EXPECT_EQ(audio[i], "send 1 " + std::to_string(i) + " " + std::to_string(cadence[i % 5] * 3) + " " +
                                std::to_string(cadence[i % 5]));
    // In both checked calls the result equals 48000 divided by the second argument: 960 and 800.
    EXPECT_EQ(tessan::CPlayoutTransfer::CadenceSamples(kVideoStandard25Hz, 50, 3), 960u);
    EXPECT_EQ(tessan::CPlayoutTransfer::CadenceSamples(kVideoStandard2997Hz, 60, 4), 800u);
}

TEST_F(TessanPlayout, ASenderThatFailsIsReportedAndStillClosedAndDeleted)
{
    struct Case {
        const char* mode;
        const char* version;
        int32_t code;
        const char* hostText;
        const char* pluginText;
        const char* journalEnd;
    };
    // version goes to the fake sender through FAKE_VERSION. "3" gives the incompatible case, whose
    // journal ends at version with no create or delete after it.
    const Case cases[] = {
        {"fail-open", "2", 5, "the sender did not open", "fake sender: no target", "create\ndelete\n"},
        {"throw-open", "2", -1, "the plug-in threw in Open: fake sender: Open throws", "", "create\ndelete\n"},
        {"error-at:3", "2", 5, "", "fake sender: Write FAILED", "send 2 2 5760 1920\nclose\ndelete\n"},
        {"throw-at:3", "2", 0, "the plug-in threw in Send: fake sender: Send throws", "",
         "send 2 2 5760 1920\nclose\ndelete\n"},
        {"", "3", -1, "incompatible sender: interface version 3", "", "version\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ClearJournal();
        setenv("FAKE_VERSION", c.version, 1);
        TransferResult result = Playout({}, c.mode);
        EXPECT_FALSE(result.complete);
        EXPECT_EQ(result.code, c.code);
        EXPECT_NE(result.hostText.find(c.hostText), std::string::npos) << result.hostText;
        EXPECT_EQ(result.pluginText, c.pluginText);
        EXPECT_TRUE(JournalText().ends_with(c.journalEnd)) << JournalText();
    }
}

TEST_F(TessanPlayout, ABadCompositionOrMediaFailsClearly)
{
    CompositionSpec layout;
    // The media were ingested at 24 bits but the composition says 16. The refusal carries an exact
    // message, and the journal still ends with close and delete.
    layout.soundWidth = 16;
    TransferResult result = Playout(layout);
    EXPECT_FALSE(result.complete);
    EXPECT_EQ(result.hostText, "audio track 1 holds 24-bit samples, the composition 16-bit");
    EXPECT_TRUE(JournalText().ends_with("close\ndelete\n"));

    // soundWidth stays 16 here, but the message must name the missing composition mob.
    layout.withComposition = false;
    result = Playout(layout);
    EXPECT_NE(result.hostText.find("holds no composition mob"), std::string::npos) << result.hostText;

    // A truncated element, so the composition file is not XML at all.
    testsupport::WriteWholeFile(_dir / "broken.xml", "<tolvenc kind=");
    CPlayoutTransfer broken((_dir / "broken.xml").string(), Out().string());
    result = broken.Run();
    EXPECT_NE(result.hostText.find("broken.xml: not XML"), std::string::npos) << result.hostText;

    // The composition written next is valid, so the failure comes from the media folder without
    // its manifest.
    std::filesystem::remove(Out() / "manifest.xml");
    CPlayoutTransfer noMedia(WriteComposition({}), Out().string());
    result = noMedia.Run();
    EXPECT_NE(result.hostText.find("cannot read the manifest"), std::string::npos) << result.hostText;
}

// Threaded: also run under ThreadSanitizer.
class TessanPlayoutThreads : public TessanPlayout
{
};

TEST_F(TessanPlayoutThreads, PauseResumeAndCancelComeFromAnotherThread)
{
    // Set before the transfer is made, so the fake sender reads it for this run.
    setenv("FAKE_DELAY_MS", "20", 1);
    CompositionSpec layout;
    layout.tracks = {0, 1, 2, 3, 4, 5, 6, 7, 8};  // null frames of the tracks without media make each frame last
    std::unique_ptr<CPlayoutTransfer> transfer = MakePlayout(layout);
    TransferResult result;
    // result is written on the worker and read only after join.
    std::thread worker([&] { result = transfer->Run(); });
    PauseResumeCancel(transfer.get());
    worker.join();
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(result.code, 2);
    EXPECT_LT(result.frames, 10);
    std::string journal = JournalText();
    EXPECT_NE(journal.find("pause\n"), std::string::npos);
    EXPECT_NE(journal.find("resume\n"), std::string::npos);
    // A send already under way when the cancel came may still complete; nothing after it.
    const size_t cancel = journal.rfind("cancel\n");
    ASSERT_NE(cancel, std::string::npos) << journal;
    // Adding 7 skips the "cancel\n" line itself.
    std::string tail = journal.substr(cancel + 7);
    // At most one send line may follow the cancel. It is dropped, and the rest must then be
    // exactly close and delete.
    if (tail.starts_with("send ")) {
        tail.erase(0, tail.find('\n') + 1);
    }
    EXPECT_EQ(tail, "close\ndelete\n") << journal;
}

}  // namespace
