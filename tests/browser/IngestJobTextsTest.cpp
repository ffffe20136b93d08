// The points of the browser's ingest jobs, as its two descriptions write them: every text written by hand from the
// rules the transfer service and the setup library read (outside this system), for Trim Clip off and on, a short in
// on a frame's first and second field, with and without a user timecode.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "browser/CValdrinViewCore.h"
#include "common/TcDate.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CIngestJob.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/browser/ServerClipGolden.h"
#include "tests/reading/MXFTestMedia.h"
#include "tests/reading/ParvexClipKit.h"

using namespace browsertest;
namespace fs = std::filesystem;

namespace
{

// The texts of a job's points: markin, markout, KorvoTCIn, KorvoTCOut, KorvoClipIn, KorvoClipOut, KorvoRixFstFld,
// KorvoPrimaryTC ("" for none).
struct Texts {
    const char* markIn;
    const char* markOut;
    const char* tcIn;
    const char* tcOut;
    const char* clipIn;
    const char* clipOut;
    const char* firstField;
    const char* primary;
};

std::string Element(const std::string& job, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const size_t at = job.find(open);
    if (at == std::string::npos)
        return "";
    const size_t end = job.find("</" + name + ">", at);
    return end == std::string::npos ? "(unclosed)" : job.substr(at + open.size(), end - at - open.size());
}

void ExpectTexts(const std::string& job, const Texts& want)
{
    EXPECT_EQ(Element(job, "markin"), want.markIn);
    EXPECT_EQ(Element(job, "markout"), want.markOut);
    EXPECT_EQ(Element(job, "KorvoTCIn"), want.tcIn);
    EXPECT_EQ(Element(job, "KorvoTCOut"), want.tcOut);
    EXPECT_EQ(Element(job, "KorvoClipIn"), want.clipIn);
    EXPECT_EQ(Element(job, "KorvoClipOut"), want.clipOut);
    EXPECT_EQ(Element(job, "KorvoRixFstFld"), want.firstField);
    EXPECT_EQ(Element(job, "KorvoPrimaryTC"), want.primary);
}

std::string Stamp(int hours)
{
    return TcDate(0, 2024, 5, 6, static_cast<uint8_t>(hours), 0, 0, 0).PackedHex();
}

// A clip file of ten IMX 50 pictures from field 181000 (01:00:20:00 at 25 frames), short out 15 fields on.
struct LocalCase {
    const char* name;
    bool trim;
    uint32_t shortIn;   // fields from the first
    bool userTimecode;  // the head clip's user timecode 10:00:00:00 is primary
    Texts want;
};
const LocalCase kLocalCases[] = {
    // Untrimmed: the marks are the texts of KorvoTCIn and KorvoTCOut, the first field the first indexed one.
    {"TrimOffInOnAFirstField",
     false,
     4,
     false,
     {"01:00:20:00", "01:00:20:10", "181000", "181020", "4", "15", "181000", ""}},
    {"TrimOffInOnASecondField",
     false,
     5,
     false,
     {"01:00:20:00", "01:00:20:10", "181000", "181020", "5", "15", "181000", ""}},
    // Trimmed: the marks are the short points taken as field counts; the first field the short in, one above it
    // when odd.
    {"TrimOnInOnAFirstField",
     true,
     4,
     false,
     {"00:00:00:02", "00:00:00:07", "181000", "181020", "4", "15", "181004", ""}},
    {"TrimOnInOnASecondField",
     true,
     5,
     false,
     {"00:00:00:02", "00:00:00:07", "181000", "181020", "5", "15", "181006", ""}},
    // The user timecode moves the timecodes, not the short points nor the fields of the media.
    {"UserTimecodeTrimOff",
     false,
     5,
     true,
     {"10:00:00:00", "10:00:00:10", "1800000", "1800020", "5", "15", "181000", ""}},
    {"UserTimecodeTrimOn",
     true,
     5,
     true,
     {"00:00:00:02", "00:00:00:07", "1800000", "1800020", "5", "15", "181006", ""}},
};

class LocalJobTexts : public ::testing::TestWithParam<LocalCase>
{
};

TEST_P(LocalJobTexts, AreThoseOfTheRules)
{
    const LocalCase& c = GetParam();
    const fs::path folder = testsupport::TestRoot() / "texts" / c.name;
    fs::create_directories(folder);
    constexpr parvexclip::ClipSpec kImx50{"Imx50", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 2, "imx50.m2v", 250000, 10,
                                          false};
    parvexclip::ClipWriter writer(kImx50);
    writer._describe = [&c](KorvoMXFInfo&, KorvoMXFClip& clip) {
        clip._nShortIn = parvexclip::kFirstField + c.shortIn;
        clip._nShortOut = parvexclip::kFirstField + 15;
        if (c.userTimecode) {
            TcDate date(0, 2024, 5, 6, 10, 0, 0, 0);
            uint8_t packed[8];
            date.Pack(false, packed);
            clip.SetTime(KorvoMXFClip::kTimeUser, packed);
            clip._nPrimaryTC = 1;
        }
    };
    ASSERT_TRUE(writer.WriteAll((folder / "clip.mxf").string()));
    CapturingSink sink;
    CValdrinViewCore view(sink);
    view.Settings()._szCurrentFolder = folder.string() + "/";
    view.Settings()._bTrimClip = c.trim;
    std::string job;
    ASSERT_EQ(view.GetFileInfos("clip.mxf", job, nullptr), 0) << ::testing::PrintToString(sink.Messages());
    ExpectTexts(job, c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalJobTexts, ::testing::ValuesIn(kLocalCases),
                         [](const ::testing::TestParamInfo<LocalCase>& info) { return info.param.name; });

// A server clip from field 1000 to 1500 under OFFSETTC 90000 (00:30:20:00 at 25 frames), short out 1300.
struct ServerCase {
    const char* name;
    bool trim;
    int shortIn;
    bool userTimecode;  // a user timecode stamp of 10:00:00:00 for IN, selected as primary
    Texts want;
};
const ServerCase kServerCases[] = {
    // Asked whole with Trim Clip off: IN to OUT under IN's timecode.
    {"TrimOffInOnAFirstField",
     false,
     1100,
     false,
     {"00:30:20:00", "00:30:30:00", "91000", "91500", "100", "300", "1000", ""}},
    {"TrimOffInOnASecondField",
     false,
     1101,
     false,
     {"00:30:20:00", "00:30:30:00", "91000", "91500", "101", "300", "1000", ""}},
    // Trimmed: the marks are the timecodes of the short points, the first field the short in as it stands.
    {"TrimOnInOnAFirstField",
     true,
     1100,
     false,
     {"00:30:22:00", "00:30:26:00", "91000", "91500", "100", "300", "1100", ""}},
    {"TrimOnInOnASecondField",
     true,
     1101,
     false,
     {"00:30:22:00", "00:30:26:00", "91000", "91500", "101", "300", "1101", ""}},
    // The stamp gives the primary timecode of IN and the offset; trimmed, the primary timecode moves by
    // short in - in.
    {"UserTimecodeTrimOff",
     false,
     1101,
     true,
     {"10:00:00:00", "10:00:10:00", "1800000", "1800500", "101", "300", "1000", "1800000"}},
    {"UserTimecodeTrimOn",
     true,
     1101,
     true,
     {"10:00:02:00", "10:00:06:00", "1800000", "1800500", "101", "300", "1101", "1800101"}},
};

class ServerJobTexts : public ::testing::TestWithParam<ServerCase>
{
};

TEST_P(ServerJobTexts, AreThoseOfTheRules)
{
    const ServerCase& c = GetParam();
    auto server = StartSimulatorInUtc();
    ASSERT_TRUE(server);
    CapturingSink sink;
    CValdrinViewCore view(sink);
    BrowseServer(view, "/CLIPS/", server->FtpPort());
    view.Settings()._bTrimClip = c.trim;
    std::vector<std::pair<std::string, std::string>> elements = {{"VIDEOCOMPRESSIONTYPE", "3"},
                                                                 {"VIDEOCOMPRESSIONRATE", "50"},
                                                                 {"VIDEOFORMAT", "1"},
                                                                 {"IN", "1000"},
                                                                 {"OUT", "1500"},
                                                                 {"SHORTIN", std::to_string(c.shortIn)},
                                                                 {"SHORTOUT", "1300"},
                                                                 {"OFFSETTC", "90000"}};
    if (c.userTimecode) {
        elements.push_back({"CURRENT_PRIMARY_TC", "1"});
        elements.push_back({"TC_USR_CURRENT", Stamp(10)});
        elements.push_back({"TC_TOD_CURRENT", Stamp(20)});
    }
    const std::string table = Table(elements);
    server->Store().AddFile("/CLIPS/111A.XML", rixsim::RixSimBytes(table.begin(), table.end()));
    std::string job;
    ASSERT_EQ(view.GetFTPInfos("111A", job), 0) << ::testing::PrintToString(sink.Messages());
    ExpectTexts(job, c.want);
    server->Stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerJobTexts, ::testing::ValuesIn(kServerCases),
                         [](const ::testing::TestParamInfo<ServerCase>& info) { return info.param.name; });

// A non-drop 29.97 OP1a file keeps its labels from its description to the ingest: the marks are its own non-drop
// labels, and the transfer service reads them so.
TEST(NonDropFileJob, KeepsItsLabelsFromDescriptionToIngest)
{
    const std::string media = mxftest::Media("imx30_525_ndf");
    const std::string probed = mxftest::ProbeTimecode(media);
    ASSERT_EQ(probed, "00:10:00:10") << "ffprobe reads the source's start so";
    const fs::path folder = testsupport::TestRoot() / "ndf";
    fs::create_directories(folder);
    fs::copy_file(media, folder / "ndf.mxf", fs::copy_options::overwrite_existing);
    CapturingSink sink;
    CValdrinViewCore view(sink);
    view.Settings()._szCurrentFolder = folder.string() + "/";
    std::string job;
    ASSERT_EQ(view.GetFileInfos("ndf.mxf", job, nullptr), 0) << ::testing::PrintToString(sink.Messages());
    EXPECT_EQ(Element(job, "markin"), probed);
    EXPECT_EQ(Element(job, "KorvoFps"), "30");
    tessan::CIngestJob read;
    ASSERT_TRUE(read.Parse(job)) << read.Error();
    EXPECT_FALSE(read.DropFrame());
    EXPECT_EQ(read.StartTimeCode(), Qo::Generic::TimeCode(30, false, 0, 10, 0, 10));
}

}  // namespace
