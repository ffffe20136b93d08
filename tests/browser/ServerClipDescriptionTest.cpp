// Server clips described from their clip tables, served by the video server simulator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "browser/CServerClipTable.h"
#include "browser/CValdrinViewCore.h"
#include "browser/IngestJobXml.h"
#include "common/TcDate.h"
#include "outside/rix/CRixSimServer.h"
#include "parvex/MXFId.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/browser/ServerClipGolden.h"
#include "xml/CXmlDocument.h"

using namespace browsertest;

namespace
{

// The folder the view browses and the simulator stores tables in; the golden job's directory
// element carries the same text.
constexpr const char* kFolder = "/CLIPS/";

// Substring test on the job text; tests pass several adjacent elements as one part, so a match
// also pins their order and shows that nothing lies between them.
bool Has(const std::string& job, const std::string& part)
{
    return job.find(part) != std::string::npos;
}

// Each test gets a fresh fixture: a running simulator, a sink that records every message box, and
// a view wired to that sink.
class ServerClipTest : public ::testing::Test
{
protected:
    // The simulator must run before BrowseServer, which needs its FTP port; the clock is fixed so
    // that the job's backup time matches the golden text. A failed ASSERT_TRUE ends SetUp and
    // gtest then skips the test body.
    void SetUp() override
    {
        server = StartSimulatorInUtc();
        ASSERT_TRUE(server);
        view.SetClock(FixedNow);
        BrowseServer(view, kFolder, server->FtpPort());
    }
    // Undoes the UTC time zone that StartSimulatorInUtc sets for the whole process, so later tests
    // see the normal local time.
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }

    // Stores the table as the clip's ".XML" file in the simulator's folder and asks the view to
    // describe that clip; returns the view's code, 0 on success in these tests, with the job left
    // in job.
    int Describe(const std::string& clipName, const std::string& table, std::string& job)
    {
        server->Store().AddFile(std::string(kFolder) + clipName + ".XML",
                                rixsim::RixSimBytes(table.begin(), table.end()));
        return view.GetFTPInfos(clipName, job);
    }

    std::unique_ptr<rixsim::CRixSimServer> server;
    CapturingSink sink;
    // Built on sink, which is declared first and so constructed first, so every box the view
    // raises lands in sink.Messages().
    CValdrinViewCore view{sink};
};

// Default settings: no message at all, and the job must equal the golden text byte for byte once
// the port is put in.
TEST_F(ServerClipTest, PlainClipGivesTheGoldenJob)
{
    std::string job;
    ASSERT_EQ(Describe("110B_plain", PlainTable(), job), 0);
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_EQ(job, WithPort(kGoldenPlain, server->FtpPort()));
}

TEST_F(ServerClipTest, OptionsChangeOnlyTheirElements)
{
    // Settings are changed in place on the view and stay for every later Describe call in this
    // test.
    CValdrinSettings& s = view.Settings();
    s._bTrimClip = true;
    // The job writes -3 as an unsigned 32-bit value: 4294967296 - 3 = 4294967293.
    s._nTrimGuardBand = -3;
    s._b24BitsAudio = true;
    s._bTardix = false;
    s._bTcpTransfer = true;  // no meaning for a server clip
    std::string job;
    ASSERT_EQ(Describe("110B_plain", PlainTable(), job), 0);
    // Trimmed, the first field is SHORTIN 1100 instead of IN 1000, and 24-bit audio shows as
    // KorvonAudioBits 24.
    EXPECT_TRUE(Has(job, "<KorvoRixFstFld>1100</KorvoRixFstFld><KorvonAudioBits>24</KorvonAudioBits>"));
    EXPECT_TRUE(Has(job,
                    "<TrimClip>1</TrimClip><Tardix>0</Tardix><TrimGuardBand>4294967293</TrimGuardBand>"
                    "<KorvoFileType>RixFTP</KorvoFileType>"));
    // Rix_IN and Rix_OUT take the short points when trimmed; 90000 + 1100 = 91100 fields, 1822
    // seconds at 50 fields a second, is 00:30:22:00.
    EXPECT_TRUE(Has(job, "<Rix_IN>1100</Rix_IN><Rix_IN_TC_str>00:30:22:00</Rix_IN_TC_str><Rix_OUT>1301</Rix_OUT>"));
    // Neither TCP transfer element appears, although _bTcpTransfer is set.
    EXPECT_FALSE(Has(job, "KorvoTCPPort"));
    EXPECT_FALSE(Has(job, "KorvoBlockSizeMB"));
    // Trimmed, the marks are the timecodes of the short points.
    EXPECT_TRUE(Has(job, "<markin>00:30:22:00</markin><markout>00:30:26:00</markout>"));

    // A zero guard band drops the element even while trimmed.
    s._nTrimGuardBand = 0;
    ASSERT_EQ(Describe("110B_plain", PlainTable(), job), 0);
    EXPECT_FALSE(Has(job, "TrimGuardBand"));
    // With Trim Clip off the whole clip is asked for, under IN's timecode, whatever its short points.
    s._bTrimClip = false;
    ASSERT_EQ(Describe("110B_plain", PlainTable(), job), 0);
    EXPECT_TRUE(Has(job, "<markin>00:30:20:00</markin><markout>00:30:30:00</markout>"));
    EXPECT_TRUE(Has(job, "<KorvoRixFstFld>1000</KorvoRixFstFld>"));
    // A guard band without Trim Clip is not written either.
    s._nTrimGuardBand = 8;
    ASSERT_EQ(Describe("110B_plain", PlainTable(), job), 0);
    EXPECT_FALSE(Has(job, "TrimGuardBand"));
}

// A clip without short points, -1 or no elements at all, is described whole whatever Trim Clip says.
TEST_F(ServerClipTest, ClipWithoutShortPointsIsDescribedWhole)
{
    // Each case sets or omits SHORTIN and SHORTOUT and sets Trim Clip; every case must give the
    // same whole-clip job.
    struct Case {
        const char* shortIn;  // null: no element
        const char* shortOut;
        bool trim;
    };
    const Case cases[] = {
        {"-1", "-1", false},      {"-1", "-1", true},   {nullptr, nullptr, false},
        {nullptr, nullptr, true}, {"1100", "-1", true}, {"1100", nullptr, true},
    };
    // SCOPED_TRACE labels a failure with the case's points, "none" standing for an omitted
    // element.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shortIn ? c.shortIn : "none") + " " + (c.shortOut ? c.shortOut : "none") +
                     (c.trim ? " trimmed" : ""));
        std::vector<std::pair<std::string, std::string>> elements = {{"VIDEOCOMPRESSIONTYPE", "3"},
                                                                     {"VIDEOFORMAT", "1"},
                                                                     {"IN", "1000"},
                                                                     {"OUT", "1500"},
                                                                     {"OFFSETTC", "90000"}};
        if (c.shortIn)
            elements.push_back({"SHORTIN", c.shortIn});
        if (c.shortOut)
            elements.push_back({"SHORTOUT", c.shortOut});
        view.Settings()._bTrimClip = c.trim;
        std::string job;
        ASSERT_EQ(Describe("111A", Table(elements), job), 0);
        // 90000 + 1000 = 91000 fields is 1820 seconds, 00:30:20:00; 90000 + 1500 = 91500 is 1830
        // seconds, 00:30:30:00.
        EXPECT_TRUE(Has(job, "<markin>00:30:20:00</markin><markout>00:30:30:00</markout>"));
        // Without short points KorvoClipIn and KorvoClipOut are -1 and the first field is IN; with
        // no AUDIOMODE or VIDEOCOMPRESSIONRATE the job has 0 audios and rate 0.
        EXPECT_TRUE(Has(job,
                        "<KorvoTCIn>91000</KorvoTCIn><KorvoTCOut>91500</KorvoTCOut><KorvonAudios>0</KorvonAudios>"
                        "<KorvoRate>0</KorvoRate><KorvoClipIn>-1</KorvoClipIn><KorvoClipOut>-1</KorvoClipOut>"
                        "<KorvoRixFstFld>1000</KorvoRixFstFld>"));
        EXPECT_TRUE(Has(job, "<Rix_IN>1000</Rix_IN><Rix_IN_TC_str>00:30:20:00</Rix_IN_TC_str><Rix_OUT>1500</Rix_OUT>"));
    }
}

// Short points outside the clip are refused with Trim Clip on, naming them; with it off the clip is taken whole.
TEST_F(ServerClipTest, ShortPointsOutsideTheClipAreRefusedWhenTrimmed)
{
    // The first pair starts before IN 1000, the second ends after OUT 1500.
    for (const auto& [shortIn, shortOut] : {std::pair<const char*, const char*>{"990", "1200"}, {"1100", "1510"}}) {
        SCOPED_TRACE(std::string(shortIn) + " " + shortOut);
        const std::string table = Table({{"VIDEOCOMPRESSIONTYPE", "3"},
                                         {"VIDEOFORMAT", "1"},
                                         {"IN", "1000"},
                                         {"OUT", "1500"},
                                         {"SHORTIN", shortIn},
                                         {"SHORTOUT", shortOut},
                                         {"OFFSETTC", "90000"}});
        view.Settings()._bTrimClip = true;
        std::string job;
        // -5 is the refusal code; the last message must name both pairs of fields.
        EXPECT_EQ(Describe("111A", table, job), -5);
        ASSERT_FALSE(sink.Messages().empty());
        EXPECT_NE(sink.Messages().back().text.find(std::string("its short in and out (fields ") + shortIn + " to " +
                                                   shortOut + ") do not lie within the clip (fields 1000 to 1500)"),
                  std::string::npos)
            << sink.Messages().back().text;
        // The same table with Trim Clip off succeeds and is described from IN to OUT.
        view.Settings()._bTrimClip = false;
        ASSERT_EQ(Describe("111A", table, job), 0);
        EXPECT_TRUE(Has(job, "<markin>00:30:20:00</markin><markout>00:30:30:00</markout>"));
    }
}

// A refused job gives its points in one box, the transfer's, on its second line, in the words of the clip's short
// points (as the refusal of points outside the clip does).
TEST_F(ServerClipTest, ARefusedJobGivesItsReasonInTheTransferBox)
{
    struct Case {
        const char* shortOut;
        const char* why;
    };
    // Both cases keep SHORTIN 1100 inside the clip and put SHORTOUT before it, so one refusal
    // wording covers both.
    const Case cases[] = {
        // A SHORTOUT before IN: KorvoClipOut would be negative, no short point at all to a reader.
        {"900", "its short out (field 900) does not lie after its short in (field 1100)"},
        // A SHORTOUT before SHORTIN: the points contradict each other.
        {"1050", "its short out (field 1050) does not lie after its short in (field 1100)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shortOut);
        const std::string table = Table({{"VIDEOCOMPRESSIONTYPE", "3"},
                                         {"VIDEOFORMAT", "1"},
                                         {"IN", "1000"},
                                         {"OUT", "1500"},
                                         {"SHORTIN", "1100"},
                                         {"SHORTOUT", c.shortOut},
                                         {"OFFSETTC", "90000"}});
        // DoTransfer fetches the table itself, so it is stored directly rather than through
        // Describe.
        server->Store().AddFile(std::string(kFolder) + "111A.XML", rixsim::RixSimBytes(table.begin(), table.end()));
        view.Settings()._bTrimClip = true;
        RecordingProgress progress;
        // Messages from earlier loop turns stay in sink; counting from before checks that this
        // transfer adds exactly one.
        const size_t before = sink.Messages().size();
        view.DoTransfer("111A", progress);
        const auto messages = sink.Messages();
        ASSERT_EQ(messages.size(), before + 1) << ::testing::PrintToString(messages);
        // Message compares text, title and icon; the reason follows the clip name on the line
        // after the fixed heading.
        EXPECT_EQ(messages[before], (Message{std::string("Failed to get File's information\n111A: ") + c.why,
                                             "Transfer Error", MessageIcon::Error}));
    }
}

TEST_F(ServerClipTest, FixedCopyOfAJobWithoutAmpersandIsWellFormed)
{
    std::string job;
    // With no name in the table, printname and lookupname come from the clip name, and the job
    // opens with a bare "<?xml>" line.
    ASSERT_EQ(Describe("111A", Table({{"VIDEOCOMPRESSIONTYPE", "3"}, {"OUT", "100"}}), job), 0);
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(job.rfind("<?xml>\n<ingestdrag><printname>111A</printname><lookupname>111A.CLP</lookupname>", 0), 0u);
    const auto path = testsupport::TestRoot() / "copy.xml";
    // WriteFixedCopy writes the job to path with a declaration that carries version="1.0"; xmllint
    // --noout exits 0 only if the copy parses.
    ASSERT_TRUE(ingestjob::WriteFixedCopy(job, path.string()));
    const std::string copy = ReadText(path);
    EXPECT_EQ(copy.rfind("<?xml version=\"1.0\"?>\n<ingestdrag>", 0), 0u);
    EXPECT_EQ(std::system(("xmllint --noout " + path.string()).c_str()), 0);
}

TEST_F(ServerClipTest, TimeOfDayStampGivesThePrimaryTimecode)
{
    TcDate date(0, 2024, 1, 2, 10, 0, 0, 0);  // 10:00:00:00 at 25 frames
    // Pack fills 8 bytes, written below as 16 hex digits in TC_TOD_CURRENT.
    uint8_t packed[8];
    date.Pack(false, packed);
    std::string hex;
    for (uint8_t b : packed) {
        char pair[3];
        // A size of 3 holds the two digits and the terminator.
        std::snprintf(pair, sizeof pair, "%02x", b);  // lower case reads as upper case
        hex += pair;
    }
    // VIDEOCOMPRESSIONTYPE 7 with rate 100 and VIDEOFORMAT 33 must give a DVCPro job on the
    // HD_1080 standard.
    auto table = Table({{"VIDEOCOMPRESSIONTYPE", "7"},
                        {"VIDEOCOMPRESSIONRATE", "100"},
                        {"VIDEOFORMAT", "33"},
                        {"IN", "400"},
                        {"OUT", "600"},
                        {"SHORTIN", "450"},
                        {"SHORTOUT", "550"},
                        {"OFFSETTC", "5"},
                        {"TC_TOD_CURRENT", hex}});
    std::string job;
    ASSERT_EQ(Describe("111A", table, job), 0);
    // The time-of-day stamp replaces OFFSETTC + IN: 10 hours is 36000 seconds, 1800000 fields at
    // 50 a second; OUT - IN = 200 fields brings the out to 1800200 and markout to 10:00:04:00.
    EXPECT_TRUE(Has(job, "<KorvoTCIn>1800000</KorvoTCIn><KorvoTCOut>1800200</KorvoTCOut>"));
    EXPECT_TRUE(Has(job, "<KorvoPrimaryTC>1800000</KorvoPrimaryTC>"));
    EXPECT_TRUE(Has(job, "<markin>10:00:00:00</markin><markout>10:00:04:00</markout>"));
    EXPECT_TRUE(Has(job, "<KorvoDataType>DVCPro</KorvoDataType>"));
    EXPECT_TRUE(Has(job,
                    "<Rix_Video_Codec_str>DVCPRO HD</Rix_Video_Codec_str><Rix_Video_Std>3</Rix_Video_Std>"
                    "<Rix_Video_Std_str>HD_1080</Rix_Video_Std_str>"));
    // With Trim Clip the primary timecode moves to the short in point.
    view.Settings()._bTrimClip = true;
    ASSERT_EQ(Describe("111A", table, job), 0);
    // 1800000 + (SHORTIN 450 - IN 400) = 1800050.
    EXPECT_TRUE(Has(job, "<KorvoPrimaryTC>1800050</KorvoPrimaryTC>"));
    // The user timecode is read when it is the primary one (only the selector's low 8 bits count); missing, the
    // table's offset stays.
    auto userTable = [&](const char* selector) {
        return Table({{"VIDEOCOMPRESSIONTYPE", "3"},
                      {"IN", "400"},
                      {"OUT", "600"},
                      {"OFFSETTC", "5"},
                      {"CURRENT_PRIMARY_TC", selector},
                      {"TC_USR_CURRENT", hex}});
    };
    view.Settings()._bTrimClip = false;
    // Selector 1 reads the user timecode, the same packed stamp, so the primary timecode is again
    // 1800000.
    ASSERT_EQ(Describe("111A", userTable("1"), job), 0);
    EXPECT_TRUE(Has(job, "<KorvoPrimaryTC>1800000</KorvoPrimaryTC>"));
    // 256 has its low 8 bits at 0, so the user timecode is not read: no primary timecode, and
    // KorvoTCIn falls back to OFFSETTC 5 + IN 400 = 405.
    ASSERT_EQ(Describe("111A", userTable("256"), job), 0);
    EXPECT_FALSE(Has(job, "<KorvoPrimaryTC>"));
    EXPECT_TRUE(Has(job, "<KorvoTCIn>405</KorvoTCIn>"));
}

TEST_F(ServerClipTest, RecordingTrainAsksTheSideChannel)
{
    // NUMCLIPLenmark 16384 makes this a recording train; the job then looks up a .TRN file instead
    // of .CLP.
    auto table = Table({{"VIDEOCOMPRESSIONTYPE", "3"},
                        {"NUMCLIPLenmark", "16384"},
                        {"OUT", "200000"},
                        {"CAMERA", "C"},
                        {"OFFSETTC", "7"}});
    std::string job;
    ASSERT_EQ(Describe("000020C_rec", table, job), 0);
    EXPECT_TRUE(Has(job, "<lookupname>000020C_rec.TRN</lookupname>"));
    // A window from one minute before OUT, ten minutes long.
    EXPECT_TRUE(Has(job, "<KorvoRixFstFld>197000</KorvoRixFstFld>"));
    EXPECT_TRUE(Has(job, "<KorvoClipIn>0</KorvoClipIn><KorvoClipOut>30000</KorvoClipOut>"));
    // The primary timecode comes from the side channel's answer, here the window's first field.
    EXPECT_TRUE(Has(job, "<KorvoPrimaryTC>197000</KorvoPrimaryTC>"));
    bool asked = false;
    // The journal keeps every command the simulator got; an RPC-channel entry starting "RPC 2 "
    // shows that the view asked.
    for (const auto& entry : server->Journal())
        asked = asked || (entry._szChannel == "RPC" && entry._szText.rfind("RPC 2 ", 0) == 0);
    EXPECT_TRUE(asked);

    // A side channel that gives no answer: the table's offset stays and no primary timecode is claimed.
    server->AddFault({"RPC 2", rixsim::RixSimFaultKind::ReturnCode, -1, 0, 1, 0, 3, 0});
    ASSERT_EQ(Describe("000020C_rec", table, job), 0);
    EXPECT_FALSE(Has(job, "KorvoPrimaryTC"));
    // Without the answer KorvoTCIn is OFFSETTC 7 + 197000 = 197007.
    EXPECT_TRUE(Has(job, "<KorvoTCIn>197007</KorvoTCIn>"));
}

TEST_F(ServerClipTest, ClipTableLongerThanOneReceiveAndTooLong)
{
    std::vector<std::pair<std::string, std::string>> elements = {{"VIDEOCOMPRESSIONTYPE", "3"}, {"OUT", "100"}};
    // 15000 bytes of padding take the table past one receive but under the 16384-byte limit.
    elements.push_back({"PADDING", std::string(15000, 'p')});
    std::string job;
    EXPECT_EQ(Describe("111A", Table(elements), job), 0);
    elements.back().second.assign(17000, 'p');
    EXPECT_EQ(Describe("111A", Table(elements), job), -2);  // cut at 16384 bytes, no longer parses
    // Exactly 16384 bytes is read whole.
    std::string exact = Table({{"VIDEOCOMPRESSIONTYPE", "3"}, {"PADDING", ""}});
    // The padding goes before the closing tag, sized so that the whole text is exactly 16384
    // bytes.
    exact.insert(exact.find("</PADDING>"), std::string(16384 - exact.size(), 'q'));
    ASSERT_EQ(exact.size(), 16384u);
    EXPECT_EQ(Describe("111A", exact, job), 0);
}

TEST_F(ServerClipTest, ServerFailures)
{
    std::string job = "untouched";
    // No clip table after three tries: 1, no message.
    EXPECT_EQ(view.GetFTPInfos("missing", job), 1);
    EXPECT_TRUE(sink.Messages().empty());
    size_t retrieves = 0;
    for (const auto& entry : server->Journal())
        retrieves += entry._szText == "RETR missing.XML";
    EXPECT_EQ(retrieves, 3u);
    // Not well-formed.
    EXPECT_EQ(Describe("bad", "<QVCLIPTABLE><IN>1</QVCLIPTABLE>", job), -2);
    // A data connection cut in the middle of the table: a clear failure, not half a table.
    server->AddFault({"RETR", rixsim::RixSimFaultKind::CutData, 1, 0, 1, 10, 450, 0});
    // 9000 bytes of padding make the table long enough for the cut to fall inside it; the result
    // is 1 with no message, as for a missing table.
    EXPECT_EQ(Describe("cut", Table({{"VIDEOCOMPRESSIONTYPE", "3"}, {"PADDING", std::string(9000, 'x')}}), job), 1);
    EXPECT_TRUE(sink.Messages().empty());
    // The login refused: the box quotes the server's refusal, not its answer to the QUIT that follows.
    view.Settings()._szRixPass = "wrong";
    // Only the failed login adds a message in this test, so it is the first one.
    EXPECT_EQ(Describe("111A", Table({{"VIDEOCOMPRESSIONTYPE", "3"}}), job), 1);
    ASSERT_EQ(sink.Messages().size(), 1u);
    EXPECT_EQ(sink.Messages()[0].text, "Failed to Connect to FTP Server !!\nlog-in refused by 127.0.0.1:" +
                                           std::to_string(server->FtpPort()) + ": 530 Login incorrect");
    // None of the failed calls above wrote to job.
    EXPECT_EQ(job, "untouched");
}

TEST_F(ServerClipTest, UnsupportedCodecIsRefusedWithTheMessage)
{
    // Every type listed must give -1 and one Stop box.
    for (const char* type : {"0", "1", "2", "5", "9"}) {
        // A fresh sink and view for each type, so each message list holds only that type's box;
        // the settings are copied from the fixture's view.
        CapturingSink caseSink;
        CValdrinViewCore caseView{caseSink};
        caseView.Settings() = view.Settings();
        std::string job;
        // The table is built in an immediately called lambda so that the bytes come from a named
        // string.
        server->Store().AddFile(std::string(kFolder) + "222B.XML", [&] {
            const std::string t = Table({{"VIDEOCOMPRESSIONTYPE", type}});
            return rixsim::RixSimBytes(t.begin(), t.end());
        }());
        EXPECT_EQ(caseView.GetFTPInfos("222B", job), -1) << type;
        EXPECT_EQ(
            caseSink.Messages(),
            (std::vector<Message>{{"------- File [ 222B ] is NOT a supported File !\n", "ERROR", MessageIcon::Stop}}))
            << type;
    }
}

// The clip-table reader on its own: defaults and derived values.
CServerClipTable ReadTable(const std::string& text, CXmlDocument& doc)
{
    // The document belongs to the caller so that the static ReadVarId can be asked of the same
    // loaded document after Read.
    EXPECT_TRUE(doc.LoadXml(text));
    CServerClipTable table;
    table.Read(doc);
    return table;
}

TEST(ServerClipTableTest, DefaultsAndDerivedValues)
{
    CXmlDocument doc;
    auto t = ReadTable(Table({{"VIDEOCOMPRESSIONTYPE", "3"}}), doc);
    // With no NUMCLIPLenmark or CAMERA the clip number is 111 and the camera "A"; video channels
    // default to 1 and the camera preference to empty.
    EXPECT_EQ(t._nClipNumber, 111);
    EXPECT_EQ(t._szCamera, "A");
    EXPECT_EQ(t._nVideoChannels, 1);
    EXPECT_EQ(t._szCameraPref, "");
    EXPECT_FALSE(t.IsTrain());

    t = ReadTable(Table({{"VIDEOCOMPRESSIONTYPE", "3"},
                         {"NUMCLIPLenmark", ""},
                         {"CAMERA", ""},
                         {"NBCHANNELAV", ""},
                         {"CAMPREF", ""}}),
                  doc);
    // Empty elements differ from absent ones: an empty NBCHANNELAV gives 0 video channels and an
    // empty CAMPREF gives "1", while clip number and camera keep their defaults.
    EXPECT_EQ(t._nClipNumber, 111);
    EXPECT_EQ(t._szCamera, "A");
    EXPECT_EQ(t._nVideoChannels, 0);
    EXPECT_EQ(t._szCameraPref, "1");

    struct AudioCase {
        const char* mode;
        int32_t channels;
    };
    // AUDIOMODE 0 gives no audio, 1 and 3 give 4 channels, 4 and -1 give 8.
    for (AudioCase c : {AudioCase{"0", 0}, {"1", 4}, {"3", 4}, {"4", 8}, {"-1", 8}}) {
        t = ReadTable(Table({{"VIDEOCOMPRESSIONTYPE", "3"}, {"AUDIOMODE", c.mode}}), doc);
        EXPECT_EQ(t._nAudios, c.channels) << c.mode;
    }

    struct FormatCase {
        int format;
        int32_t standard, tcSystem, videoSystem;
        bool hd720;
    };
    // Each format fixes standard, timecode system, video system and the 720-line flag; only 0x12
    // and 0x14 are 720-line here, with timecode systems 5 and 4.
    for (FormatCase c : {FormatCase{0x12, 2, 5, 7, true},
                         {0x21, 3, 3, 3, false},
                         {0x14, 2, 4, 7, true},
                         {0x08, 0, 3, 3, false},
                         {0x01, 1, 3, 3, false},
                         {0x04, 0, 4, 4, false}}) {
        t = ReadTable(
            Table({{"VIDEOCOMPRESSIONTYPE", "3"}, {"VIDEOFORMAT", std::to_string(c.format)}, {"ASPECTRATIO", "1"}}),
            doc);
        EXPECT_EQ(t._nStandard, c.standard) << c.format;
        EXPECT_EQ(t._nTcSystem, c.tcSystem) << c.format;
        EXPECT_EQ(t._nVideoSystem, c.videoSystem) << c.format;
        EXPECT_EQ(t._b720Lines, c.hd720) << c.format;
        // With ASPECTRATIO 1 the aspect is 3 for standards 2 and up, otherwise 2.
        EXPECT_EQ(t._nAspect, c.standard >= 2 ? 3 : 2) << c.format;
    }

    struct CodecCase {
        const char* type;
        const char* rate;
        int32_t codec;
    };
    // Type 3 picks the codec by rate (30, 40, 45 give 2, 3, 4); type 4 gives 9 at 185 and 220 but
    // 8 at 145; type 7 gives 22 at 50 and 23 at 51; type 5 gives -1.
    for (CodecCase c : {CodecCase{"3", "30", 2},
                        {"3", "40", 3},
                        {"3", "45", 4},
                        {"4", "185", 9},
                        {"4", "220", 9},
                        {"4", "145", 8},
                        {"6", "50", 23},
                        {"7", "50", 22},
                        {"7", "51", 23},
                        {"8", "100", 22},
                        {"5", "50", -1}}) {
        t = ReadTable(Table({{"VIDEOCOMPRESSIONTYPE", c.type}, {"VIDEOCOMPRESSIONRATE", c.rate}}), doc);
        EXPECT_EQ(t._nCodec, c.codec) << c.type << "/" << c.rate;
    }
}

TEST(ServerClipTableTest, HexadecimalTexts)
{
    // The trailing zero unit ends the text.
    EXPECT_EQ(CServerClipTable::DecodeUnicodeHex("4100420043000000"), "ABC");
    // At most 30 bytes: a longer key is cut to 15 units.
    std::string twenty;
    // 20 units of four digits are 40 bytes; cut at 30 bytes, 15 units remain.
    for (int i = 0; i < 20; ++i)
        twenty += "5A00";
    EXPECT_EQ(CServerClipTable::DecodeUnicodeHex(twenty), std::string(15, 'Z'));
    CXmlDocument doc;
    // 66 digits with CURSIZE 0 give 32 characters; with CURSIZE 3 only 3 are kept.
    ReadTable(Table({{"VARID32", std::string(64, '4') + "42"}, {"VARID32_CURSIZE", "0"}}), doc);
    EXPECT_EQ(CServerClipTable::ReadVarId(doc), std::string(32, 'D'));
    ReadTable(Table({{"VARID32", std::string(64, '4')}, {"VARID32_CURSIZE", "3"}}), doc);
    EXPECT_EQ(CServerClipTable::ReadVarId(doc), "DDD");
    // Without CURSIZE the text stops at the zero byte.
    ReadTable(Table({{"VARID32", "41420043"}}), doc);
    EXPECT_EQ(CServerClipTable::ReadVarId(doc), "AB");
    // A table without VARID32 gives nullopt.
    ReadTable(Table({{"OUT", "1"}}), doc);
    EXPECT_EQ(CServerClipTable::ReadVarId(doc), std::nullopt);
}

TEST_F(ServerClipTest, UnicodeNamesAndKeywords)
{
    // UNICODEFLAG appears twice; the job follows the first value, 528.
    auto table = Table({{"VIDEOCOMPRESSIONTYPE", "3"},
                        {"UNICODEFLAG", "528"},  // 0x200 CLIPNAME, 0x10 INDEXKEY0
                        {"CLIPNAME", "4E006F00EB006C00"},
                        {"INDEXKEY0", "4100420043000000"},
                        {"INDEXKEY1", "4100420043000000"},
                        {"VARID32", "41"},
                        {"UNICODEFLAG", "0"}});
    std::string job;
    ASSERT_EQ(Describe("111A", table, job), 0);
    // A Unicode clip name puts the literal "UNICODE" in printname, while Rix_ClipName gets the
    // name as UTF-8.
    EXPECT_TRUE(Has(job, "<printname>UNICODE</printname>"));
    // INDEXKEY1 is not flagged, so Rix_Keyword_2 keeps its hex digits as they stand.
    EXPECT_TRUE(Has(job,
                    "<Rix_ClipName>No\xC3\xABl</Rix_ClipName><Rix_Keyword_1>ABC</Rix_Keyword_1>"
                    "<Rix_Keyword_2>4100420043000000</Rix_Keyword_2>"));
    // Without a name the clip number and camera stand for it.
    ASSERT_EQ(
        Describe(
            "111A",
            Table({{"VIDEOCOMPRESSIONTYPE", "3"}, {"UNICODEFLAG", "8192"}, {"VARID32", "41"}, {"CLIPNAME", "   "}}),
            job),
        0);
    // A CLIPNAME of spaces counts as no name: printname becomes clip number 111 and camera A, and
    // Rix_ClipName may be either form of empty element.
    EXPECT_TRUE(Has(job, "<printname>111A</printname>"));
    // With UNICODEFLAG 8192, Rix_VarID is the literal "UNICODE".
    EXPECT_TRUE(Has(job, "<Rix_VarID>UNICODE</Rix_VarID>"));
    EXPECT_TRUE(Has(job, "<Rix_ClipName></Rix_ClipName>") || Has(job, "<Rix_ClipName/>"));
}

TEST_F(ServerClipTest, EightBitNamesAreReadInTheServersPage)
{
    std::string job;
    // The byte 0xE9 must come out as its two-byte UTF-8 form C3 A9.
    ASSERT_EQ(Describe("111A", Table({{"VIDEOCOMPRESSIONTYPE", "3"}, {"CLIPNAME", "Caf\xE9"}}), job), 0);
    EXPECT_TRUE(Has(job, "<printname>Caf\xC3\xA9</printname>"));
}

TEST_F(ServerClipTest, EmptyMaterialIdLeavesOutTheCreationTimes)
{
    std::string job;
    // Without IDMATERIAL both creation-time elements are left out, so Rix_Nb_Videos runs straight
    // into Parvex_Backup_Time_str.
    ASSERT_EQ(Describe("111A", Table({{"VIDEOCOMPRESSIONTYPE", "3"}}), job), 0);
    EXPECT_FALSE(Has(job, "Rix_Creation_Time"));
    EXPECT_TRUE(Has(job, "<Rix_Nb_Videos>1</Rix_Nb_Videos><Parvex_Backup_Time_str>"));
}

}  // namespace
