/*
 * Tests CIngestJob, which parses an ingestdrag job document (built by JobText from default values
 * plus per-case overrides) into receiver attributes, a duration, trim points, a video standard, a
 * start timecode and an AAF composition. Parse runs first; every other query reads what it
 * derived, and SetLive can change liveness afterward. Timecodes in the documents are counted in
 * fields: at 25 and 30 frames a second there are two fields per frame, and at 50 and 60 there is
 * one. Failures are reported through Error, which always starts with "ingest job: ".
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside/qo/Generic/Filelist.h"
#include "outside/qo/Generic/HelperIF.h"
#include "outside/qo/Generic/MasterMobIF.h"
#include "outside/tessan/CIngestJob.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/FileTestKit.h"

using tessan::CIngestJob;
using tessantest::JobText;

namespace
{

// Flattens attributes to "category name=value" strings so that whole lists compare in order.
std::vector<std::string> Lines(const std::vector<Qo::Generic::Attribute>& attributes)
{
    std::vector<std::string> lines;
    for (const auto& a : attributes)
        lines.push_back(a.category + " " + a.name + "=" + a.value);
    return lines;
}

TEST(TessanIngestJob, EveryValueBecomesItsReceiverAttribute)
{
    CIngestJob job;
    ASSERT_TRUE(job.Parse(JobText({{"KorvoRixServer", "user:p&w@10.0.0.9:21"}, {"KorvoPrimaryTC", "1800000"}})))
        << job.Error();
    // The list is compared whole, so its order is part of what is checked. The server value keeps
    // its '&' as given, and each override appears under its own attribute name.
    EXPECT_EQ(Lines(job.Attributes()), (std::vector<std::string>{
                                           "_USER QO_KORVO_CLIPNAME=NEWS & WEATHER.CLP",
                                           "_USER QO_KORVO_DIRNAME=/media/clips",
                                           "_USER QO_KORVO_FPS=25",
                                           "_USER QO_KORVO_TCIN=1800000",
                                           "_USER QO_KORVO_TCOUT=1800200",
                                           "_USER QO_KORVO_NAUDIOS=2",
                                           "_USER QO_KORVO_RATE=50",
                                           "_USER QO_KORVO_CLIPIN=-1",
                                           "_USER QO_KORVO_CLIPOUT=-1",
                                           "_USER QO_KORVO_RIXFSTFLD=0",
                                           "_USER QO_KORVO_BLOCKSIZE=8",
                                           "_USER QO_KORVO_NAUDIOBITS=24",
                                           "_USER QO_KORVO_NVIDEOCHANNELS=1",
                                           "_EXPORT TRIM_SUBCLIP=0",
                                           "_USER QO_KORVO_TARDIX=1",
                                           "_USER QO_KORVO_TCPPORT=192.168.1.2:1666",
                                           "_USER QO_KORVO_FILETYPE=TCP",
                                           "_USER QO_KORVO_DATATYPE=IMX",
                                           "_USER QO_KORVO_RIXSERVER=user:p&w@10.0.0.9:21",
                                           "_USER QO_KORVO_PRIMARYTC=1800000",
                                       }));
    // 1800200 - 1800000 = 200 fields, which is 100 frames at 25 frames a second.
    EXPECT_EQ(job.Value("printname"), "News & Weather");
    EXPECT_FALSE(job.IsLive());
    EXPECT_EQ(job.Duration(), 100);
    EXPECT_EQ(job.VideoStandard(), Qo::Generic::kVideoStandard25Hz);
    // The default job names two audios and gives three tracks.
    EXPECT_EQ(job.Tracks(), (std::vector<int32_t>{0, 1, 2}));
}

// Liveness is one answer, given to the receiver once: a recording train, the --live flag, or the job's own
// recording flag.
TEST(TessanIngestJob, ARecordingTrainOrLiveFlagMarksTheClipAsRecording)
{
    struct Case {
        const char* what;
        tessantest::Values values;
        bool flag;  // --live
        bool live;
    };
    const Case cases[] = {
        {"a clip", {}, false, false},
        {"a recording train", {{"lookupname", "MATCH.trn"}}, false, true},
        {"--live", {}, true, true},
        {"the job's flag", {{"KorvoRecording", "1"}}, false, true},
        {"the job's flag off, --live", {{"KorvoRecording", "0"}}, true, true},
        {"the job's flag off", {{"KorvoRecording", "0"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CIngestJob job;
        ASSERT_TRUE(job.Parse(JobText(c.values))) << job.Error();
        // SetLive is called after Parse, and the --live flag wins over a job flag of 0.
        job.SetLive(c.flag);
        EXPECT_EQ(job.IsLive(), c.live);
        std::vector<std::string> recording;
        for (const std::string& line : Lines(job.Attributes()))
            if (line.find("RECORDING") != std::string::npos)
                recording.push_back(line);
        // The recording attribute appears once when live and is absent otherwise, never with the
        // value 0.
        EXPECT_EQ(recording,
                  c.live ? std::vector<std::string>{"_USER QO_KORVO_RECORDING=1"} : std::vector<std::string>{});
    }
}

TEST(TessanIngestJob, MarkPointsAndTrimGiveTheDurationAndTrimPoints)
{
    struct Case {
        const char* fps;
        const char* system;  // the metadata's timecode system, "" for none
        const char* tcIn;
        const char* tcOut;
        const char* markin;
        const char* markout;
        const char* trim;
        const char* clipIn;
        const char* clipOut;
        int32_t duration, in, out, standard;
    };
    const Case cases[] = {
        // Untrimmed, the marks are the labels of the clip's timecodes; out points lie one past the last frame.
        {"25", "3", "1800000", "1800200", "10:00:00:00", "10:00:04:00", "0", "-1", "-1", 100, 0, 100, 1},
        {"25", "3", "1800000", "1800002", "10:00:00:00", "10:00:00:01", "0", "-1", "-1", 1, 0, 1, 1},
        // Trim Clip: the clip points in fields, the marks their labels as field counts; pictures 4-9 are in 4,
        // out 10.
        {"25", "3", "1800000", "1800200", "00:00:00:04", "00:00:00:10", "1", "8", "20", 6, 4, 10, 1},
        {"25", "3", "1800000", "1800200", "00:00:00:05", "00:00:04:00", "1", "10", "200", 95, 5, 100, 1},
        // An in or out field in the middle of a frame takes that frame whole.
        {"25", "3", "1800000", "1800200", "00:00:00:05", "00:00:03:24", "1", "11", "199", 95, 5, 100, 1},
        // Trim Clip without clip information keeps the clip's marks.
        {"25", "3", "1800000", "1800020", "10:00:00:00", "10:00:00:10", "1", "-1", "-1", 10, 0, 10, 1},
        // 29.97 drop-frame: 00:01:00:00 and :01 do not exist.
        {"30", "4", "3596", "3602", "00:00:59:28", "00:01:00:03", "0", "-1", "-1", 3, 0, 3, 2},
        {"30", "5", "3596", "3606", "00:00:59:28", "00:01:00:03", "0", "-1", "-1", 5, 0, 5, 2},
        {"30", "", "35962", "35966", "00:09:59:29", "00:10:00:01", "0", "-1", "-1", 2, 0, 2, 2},
        // Marks wrap at midnight.
        {"25", "3", "4319970", "20", "23:59:59:10", "00:00:00:10", "0", "-1", "-1", 25, 0, 25, 1},
        // 50 and 59.94: one field a frame.
        {"50", "", "1800000", "1800200", "00:00:00:00", "00:00:02:00", "1", "0", "100", 100, 0, 100, 1},
        {"60", "", "0", "60", "00:00:00:00", "00:00:01:00", "0", "-1", "-1", 60, 0, 60, 2},
    };
    // Worked example: field 1800000 is frame 900000, which is 10:00:00:00 at 25 frames a second,
    // and 200 more fields is 10:00:04:00. Trimmed at fields 8 and 20, the frames are 4 to 10,
    // giving a duration of 6. In the drop-frame case, 59;28 and 59;29 are followed by 01:00;02, so
    // 3 frames lie before 01:00;03; without drop the count is 5. Over midnight, 4319970 fields is
    // 23:59:59:10, so 15 frames come before midnight and 10 after, giving 25.
    for (const Case& c : cases) {
        CIngestJob job;
        SCOPED_TRACE(std::string(c.fps) + " " + c.markin + "-" + c.markout);
        ASSERT_TRUE(job.Parse(JobText({{"KorvoFps", c.fps},
                                       {"Rix_TC_System", c.system},
                                       {"markin", c.markin},
                                       {"markout", c.markout},
                                       {"TrimClip", c.trim},
                                       {"KorvoClipIn", c.clipIn},
                                       {"KorvoClipOut", c.clipOut},
                                       {"KorvoTCIn", c.tcIn},
                                       {"KorvoTCOut", c.tcOut}})))
            << job.Error();
        EXPECT_EQ(job.Duration(), c.duration);
        EXPECT_EQ(job.TrimIn(), c.in);
        EXPECT_EQ(job.TrimOut(), c.out);
        // Standard 1 is expected for 25 and 50 frames a second and 2 for 30 and 60.
        EXPECT_EQ(job.VideoStandard(), c.standard);
    }
}

TEST(TessanIngestJob, TheStartIsTheClipsOwnTimecodeOfItsFirstFrame)
{
    struct Case {
        const char* fps;
        const char* system;
        const char* tcIn;  // empty: the job has none
        const char* tcOut;
        const char* markin;
        const char* markout;
        const char* trim;
        const char* clipIn;
        const char* clipOut;
        Qo::Generic::TimeCode start;
    };
    const Case cases[] = {
        // Trimmed: the label of the picture that holds the clip in point, counted from the media's first field.
        {"25", "3", "1800000", "1800200", "00:00:01:15", "00:00:04:00", "1", "80", "200", {25, false, 10, 0, 1, 15}},
        {"25", "3", "1800000", "1800200", "00:00:01:15", "00:00:04:00", "1", "81", "200", {25, false, 10, 0, 1, 15}},
        // 01:00:59;28 is frame 109690 in drop-frame counting; three frames on, the labels ;00 and ;01 are skipped.
        {"30", "4", "219380", "219400", "00:00:00:03", "00:00:00:10", "1", "6", "20", {30, true, 1, 1, 0, 3}},
        {"30", "4", "219380", "219400", "00:00:00:01", "00:00:00:10", "1", "2", "20", {30, true, 1, 0, 59, 29}},
        // A tenth minute keeps its first labels; non-drop counting keeps them all.
        {"30", "4", "35962", "35982", "00:00:00:01", "00:00:00:10", "1", "2", "20", {30, true, 0, 10, 0, 0}},
        {"30", "5", "3596", "3616", "00:00:00:03", "00:00:00:10", "1", "6", "20", {30, false, 0, 1, 0, 1}},
        // One field a frame at 59.94 drop-frame: four labels dropped.
        {"60", "", "3596", "3616", "00:00:00:04", "00:00:00:20", "1", "4", "20", {60, true, 0, 1, 0, 4}},
        // Past midnight the day starts again.
        {"25", "3", "4319990", "30", "00:00:00:10", "00:00:00:20", "1", "20", "40", {25, false, 0, 0, 0, 5}},
        // Untrimmed: the label of the clip's first field; without the media's timecode: the mark in.
        {"25", "3", "1800000", "1800040", "10:00:00:00", "10:00:00:20", "0", "-1", "-1", {25, false, 10, 0, 0, 0}},
        {"25", "3", "", "", "00:00:01:15", "00:00:04:00", "1", "80", "200", {25, false, 0, 0, 1, 15}},
        // A clip that begins on a second field: its first picture carries the label of that field.
        {"25", "3", "1800001", "1800025", "10:00:00:00", "10:00:00:12", "0", "-1", "-1", {25, false, 10, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        CIngestJob job;
        std::string text = JobText({{"KorvoFps", c.fps},
                                    {"Rix_TC_System", c.system},
                                    {"markin", c.markin},
                                    {"markout", c.markout},
                                    {"TrimClip", c.trim},
                                    {"KorvoClipIn", c.clipIn},
                                    {"KorvoClipOut", c.clipOut},
                                    {"KorvoTCIn", c.tcIn},
                                    {"KorvoTCOut", c.tcOut}});
        // JobText writes an empty element for an empty value, so those elements are removed here
        // to make the job carry no media timecode at all.
        for (const char* name : {"KorvoTCIn", "KorvoTCOut"}) {
            const std::string empty = std::string("<") + name + "></" + name + ">";
            if (const size_t at = text.find(empty); at != std::string::npos)
                text.erase(at, empty.size());
        }
        ASSERT_TRUE(job.Parse(text)) << job.Error();
        SCOPED_TRACE(std::string(c.fps) + " " + c.tcIn + " + " + c.clipIn);
        Qo::Generic::TimeCode start = job.StartTimeCode();
        // Worked example: 1800000 + 80 fields is frame 900040, which is 10:00:01:15. Field 81 lies
        // in the same frame. Past midnight, 4319990 + 20 fields is frame 2160005, which wraps to
        // 00:00:00:05.
        EXPECT_EQ(start, c.start) << start.hours << ":" << start.minutes << ":" << start.seconds << ":" << start.frames
                                  << (start.drop ? " drop" : "");
    }
}

// The first field the job names picks the receiver's first picture; the transfer service moves it back by the
// guard band.
TEST(TessanIngestJob, TheFirstFieldNamedPicksTheFirstPicture)
{
    struct Case {
        const char* name;
        tessantest::Values values;
        int32_t duration, in;
        const char* receiverField;
        Qo::Generic::TimeCode start;
    };
    // A local clip trimmed at field 81 of the media: the odd short in named one field up, picture 41.
    const tessantest::Values local = {
        {"Rix_Offset_TC", "0"}, {"markin", "00:00:01:15"}, {"markout", "00:00:04:00"},   {"TrimClip", "1"},
        {"KorvoClipIn", "81"},  {"KorvoClipOut", "200"},   {"KorvoRixFstFld", "1800082"}};
    // A copy of the local values with a guard band of 3 fields added.
    tessantest::Values guarded = local;
    guarded.push_back({"TrimGuardBand", "3"});
    // With the guard band, the receiver's field moves from 1800082 to 1800079, and the in point
    // and start timecode move back one frame each to match.
    const Case cases[] = {
        {"LocalInOnASecondField", local, 59, 41, "1800082", {25, false, 10, 0, 1, 16}},
        {"LocalWithGuardBand", guarded, 61, 39, "1800079", {25, false, 10, 0, 1, 14}},
        // A clip whose first stored field is a second field: field 1800002 lies in its first picture.
        {"OddFirstUntrimmed",
         {{"Rix_Offset_TC", "0"},
          {"KorvoTCIn", "1800001"},
          {"KorvoTCOut", "1800025"},
          {"markin", "10:00:00:00"},
          {"markout", "10:00:00:12"},
          {"KorvoRixFstFld", "1800002"}},
         12,
         0,
         "1800002",
         {25, false, 10, 0, 0, 0}},
        // A server clip trimmed at a second field: the short in as it stands.
        {"ServerInOnASecondField",
         {{"KorvoFileType", "RixFTP"},
          {"Rix_Offset_TC", "90000"},
          {"KorvoTCIn", "91000"},
          {"KorvoTCOut", "91500"},
          {"markin", "00:30:22:00"},
          {"markout", "00:30:26:00"},
          {"TrimClip", "1"},
          {"KorvoClipIn", "101"},
          {"KorvoClipOut", "300"},
          {"KorvoRixFstFld", "1101"}},
         100,
         50,
         "1101",
         {25, false, 0, 30, 22, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CIngestJob job;
        ASSERT_TRUE(job.Parse(JobText(c.values))) << job.Error();
        EXPECT_EQ(job.Duration(), c.duration);
        EXPECT_EQ(job.TrimIn(), c.in);
        EXPECT_EQ(job.StartTimeCode(), c.start);
        bool found = false;
        // Only one QO_KORVO_RIXFSTFLD attribute is looked for; its value is the field the receiver
        // is told to start at.
        for (const auto& a : job.Attributes())
            if (a.name == "QO_KORVO_RIXFSTFLD") {
                EXPECT_EQ(a.value, c.receiverField);
                found = true;
            }
        EXPECT_TRUE(found);
    }
}

TEST(TessanIngestJob, ABadValueOrDocumentGivesAClearError)
{
    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {JobText({{"KorvonAudios", "9"}}), "KorvonAudios \"9\" is not a number from 0 to 8"},
        {JobText({{"KorvoRate", "fifty"}}), "KorvoRate \"fifty\" is not a number"},
        {JobText({{"KorvonAudioBits", "20x"}}), "KorvonAudioBits \"20x\""},
        {JobText({{"TrimClip", "yes"}}), "TrimClip \"yes\""},
        {JobText({{"KorvoFps", "24"}}), "KorvoFps 24 is not 25, 30, 50 or 60"},
        {JobText({{"KorvoFps", ""}}), "KorvoFps \"\""},
        {JobText({{"markin", "25:00:00:00"}}), "markin \"25:00:00:00\" is not a timecode at 25 frames/s"},
        {JobText({{"markout", "10:00:00:25"}}), "markout \"10:00:00:25\" is not a timecode"},
        // Marks that are not the clip's own, or not its short points', are refused by name.
        {JobText({{"markout", "09:59:59:24"}, {"KorvoTCOut", "1800200"}}),
         "markin 10:00:00:00 and markout 09:59:59:24 are not the clip's timecodes 10:00:00:00 and 10:00:04:00 "
         "(KorvoTCIn 1800000, KorvoTCOut 1800200)"},
        {JobText({{"markin", "11:00:00:00"},
                  {"markout", "11:00:04:00"},
                  {"KorvoTCIn", "1800000"},
                  {"KorvoTCOut", "1800200"}}),
         "markin 11:00:00:00 and markout 11:00:04:00 are not the clip's timecodes 10:00:00:00 and 10:00:04:00"},
        // A server clip asked whole under marks of its short points: neither the clip nor the marks.
        {JobText({{"KorvoFileType", "RixFTP"},
                  {"KorvoTCIn", "91000"},
                  {"KorvoTCOut", "91500"},
                  {"markin", "00:30:22:00"},
                  {"markout", "00:30:26:00"},
                  {"KorvoClipIn", "100"},
                  {"KorvoClipOut", "300"}}),
         "markin 00:30:22:00 and markout 00:30:26:00 are not the clip's timecodes 00:30:20:00 and 00:30:30:00"},
        {JobText({{"KorvoFileType", "RixFTP"}, {"TrimClip", "1"}, {"KorvoClipIn", "100"}, {"KorvoClipOut", "-101"}}),
         "KorvoClipIn 100 and KorvoClipOut -101: a short point lies before the clip"},
        {JobText({{"Rix_Offset_TC", "0"}, {"KorvoRixFstFld", "1800300"}}),
         "KorvoRixFstFld 1800300 is not the first field asked: the media begins at field 1800000"},
        {JobText({{"TrimClip", "1"}, {"KorvoClipIn", "20"}, {"KorvoClipOut", "201"}}),
         "KorvoClipIn 20 and KorvoClipOut 201 do not lie within the clip's 200 fields (KorvoTCIn 1800000, "
         "KorvoTCOut 1800200)"},
        {JobText({{"markout", "10:00:00:00"}, {"KorvoTCOut", "1800200"}}),
         "markin 10:00:00:00 and markout 10:00:00:00 are not the clip's"},
        {JobText({{"TrimClip", "1"}, {"KorvoClipIn", "20"}, {"KorvoClipOut", "10"}}),
         "KorvoClipOut 10 does not lie after"},
        {JobText({{"TrimClip", "1"}, {"KorvoClipIn", "20"}, {"KorvoClipOut", "20"}}),
         "KorvoClipOut 20 does not lie after"},
        {JobText({{"lookupname", ""}}), "no <lookupname>"},
        {"<?xml><ingestdrag><lookupname>A</lookupname>", "not XML"},
        {"<?xml><transfer/>", "the root element is not <ingestdrag>"},
        {"", "not XML"},
    };
    // Errors are matched as substrings, so each case pins down only the words that name its fault.
    for (const Case& c : cases) {
        CIngestJob job;
        EXPECT_FALSE(job.Parse(c.text)) << c.text;
        EXPECT_NE(job.Error().find(c.error), std::string::npos) << job.Error() << "\nexpected: " << c.error;
        // A prefix check: rfind from position 0 finds the text only at the start.
        EXPECT_EQ(job.Error().rfind("ingest job: ", 0), 0u);
    }
    CIngestJob job;
    // A path that does not exist makes Load fail with a read error, before any parsing.
    EXPECT_FALSE(job.Load((testsupport::TestRoot() / "no-such-job.xml").string()));
    EXPECT_NE(job.Error().find("cannot read"), std::string::npos);
}

TEST(TessanIngestJob, TheCompositionCarriesTheMasterMobTheReceiverReads)
{
    CIngestJob job;
    ASSERT_TRUE(job.Parse(JobText({{"TrimClip", "1"},
                                   {"KorvoClipIn", "20"},
                                   {"KorvoClipOut", "59"},
                                   {"markin", "00:00:00:10"},
                                   {"markout", "00:00:01:04"}})))
        << job.Error();
    // An empty composition means the job could not build one, and Error says why.
    std::string composition = job.MakeComposition();
    ASSERT_FALSE(composition.empty()) << job.Error();

    // Reads the composition back through the same container library a receiver would use.
    Qo::Generic::HelperIF* helper = Qo::Generic::CreateHelper(Qo::Generic::kContainerAAF);
    Qo::Generic::ContainerBuffer* buffer =
        helper->BufferFromMemory(composition.data(), static_cast<uint32_t>(composition.size()), 0);
    Qo::Generic::ContainerIF* container = helper->OpenContainer(buffer, Qo::Generic::kOpenRead);
    ASSERT_NE(container, nullptr);
    std::vector<Qo::Generic::MobID> masters = container->GetMasterMobIDs();
    ASSERT_EQ(masters.size(), 1u);
    auto* master = dynamic_cast<Qo::Generic::MasterMobIF*>(container->OpenMob(masters[0]));
    ASSERT_NE(master, nullptr);
    // Clip fields 20 to 59 give frames 10 to 30 (field 59 lies in frame 29, so the out point is
    // 30), a duration of 20.
    EXPECT_EQ(master->GetDuration(), 20);
    EXPECT_EQ(master->GetInPoint(), 10);
    EXPECT_EQ(master->GetOutPoint(), 30);
    EXPECT_EQ(master->GetVideoStandard(), Qo::Generic::kVideoStandard25Hz);
    std::string value;
    // TRIM_SUBCLIP is under _EXPORT, and the next checks show it is not also under _USER.
    EXPECT_TRUE(master->GetAttribute("_EXPORT", "TRIM_SUBCLIP", value));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(master->GetAttribute("_USER", "QO_KORVO_BLOCKSIZE", value));
    EXPECT_EQ(value, "8");
    EXPECT_FALSE(master->GetAttribute("_USER", "TRIM_SUBCLIP", value));
    // The master mob holds exactly as many attributes as the job made.
    EXPECT_EQ(master->GetAttributeList().size(), job.Attributes().size());
    Qo::Generic::Filelist* list = master->GetFilelist();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->GetTrackList(), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(list->GetRate(), 25);
    EXPECT_EQ(list->GetVideoCompression(), "Mirel::MPEG2::50");
    // Everything taken from the helper is handed back in reverse order: the file list, then the
    // mob, then the container, and last the helper itself.
    master->ReleaseFilelist(list);
    Qo::Generic::TimeCode start;
    master->GetStartTimeCode(start);
    // The media's first field is 10:00:00:00; the clip in point 20 fields later is its tenth frame.
    EXPECT_EQ(start, Qo::Generic::TimeCode(25, false, 10, 0, 0, 10));
    container->ReleaseMob(master);
    helper->ReturnContainer(container);
    Qo::Generic::DeleteHelper(helper);
}

}  // namespace
