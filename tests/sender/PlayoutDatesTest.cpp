// The dates a playout stamps, with the wall clock stopped at a time the test sets, in a time zone it sets: a clip
// file's creation time on both passes of the hour a daylight-saving change repeats and after 2038, as the file holds
// it and as the browser's job describes it; a server clip table's date stamps on the same days; and a date before
// 1970, which neither can hold, refused with a text that says why and nothing left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "browser/CValdrinViewCore.h"
#include "common/TcDate.h"
#include "outside/rix/CRixSimServer.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "sender/CDornsend.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/rixclient/RixTestHelpers.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/support/FileTestKit.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;

constexpr int kFrames = 6;

struct DateCase {
    const char* name;
    const char* zone;
    int64_t utc;           // the time the clock is stopped at, seconds since 1970
    const char* gmt;       // as the job prints it
    const char* local;     // the local wall clock at that time, as the job prints it
    int32_t zoneHours;     // the file's time zone item
    const char* localDay;  // the day the server's stamps carry, "" where the day is refused
};

// Paris 02:30 is CEST at 00:30 GMT and CET at 01:30 GMT on 2024-10-27; New York 01:30 is EDT at 05:30 GMT and EST at
// 06:30 GMT on 2024-11-03.
const DateCase kCases[] = {
    {"ParisFirstPass", "Europe/Paris", 1729989000, "2024/10/27 00:30:00", "2024/10/27 02:30:00", 2, "2024-10-27"},
    {"ParisSecondPass", "Europe/Paris", 1729992600, "2024/10/27 01:30:00", "2024/10/27 02:30:00", 1, "2024-10-27"},
    {"NewYorkFirstPass", "America/New_York", 1730611800, "2024/11/03 05:30:00", "2024/11/03 01:30:00", -4,
     "2024-11-03"},
    {"NewYorkSecondPass", "America/New_York", 1730615400, "2024/11/03 06:30:00", "2024/11/03 01:30:00", -5,
     "2024-11-03"},
    {"After2038", "America/New_York", 2214129600, "2040/02/29 12:00:00", "2040/02/29 07:00:00", -5, "2040-02-29"},
    {"Before1970", "UTC", -14182940, "", "", 0, ""},
};

void PrintTo(const DateCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string Element(const std::string& text, const std::string& name)
{
    const std::string open = "<" + name + ">";
    const size_t at = text.find(open);
    if (at == std::string::npos)
        return "(none)";
    const size_t from = at + open.size();
    return text.substr(from, text.find("</" + name + ">", from) - from);
}

class PlayoutDates : public ::testing::TestWithParam<DateCase>
{
protected:
    void SetUp() override
    {
        const char* zone = std::getenv("TZ");
        _savedZone = zone ? std::optional<std::string>(zone) : std::nullopt;
        setenv("TZ", GetParam().zone, 1);
        tzset();
        platform::SetWallClockForTests(GetParam().utc);
        // Ids continue from the last one given when it lies later than now: each row's ids start at its own time.
        platform::Registry::DeleteValue(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\KorvoMXF IdGen",
                                        "PrevIdStr");
        _dir = testsupport::FreshDir(std::string("dates-") + GetParam().name);
        _frames = ImxFrames(50, true, kFrames);
        _spec.duration = kFrames;
        _spec.tracks = {0};
        _spec.name = "Dates";
    }
    void TearDown() override
    {
        platform::SetWallClockForTests(std::nullopt);
        if (_savedZone)
            setenv("TZ", _savedZone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Plays the pictures out to the targets; the code of the open, else of the first failing call, else of Close.
    int32_t Playout(std::map<std::string, std::string> targets, std::string& errorText,
                    const std::function<void(CDorn_RixFtp_Writer&)>& serverHook = {})
    {
        targets.insert({{"TGT-Name", "Dates"}, {"TGT-Serial", "4710"}});
        _spec.targets = targets;
        const std::string path = (_dir / "composition.xml").string();
        WriteComposition(path, _spec);
        OpenedComposition composition(path);
        auto sender = std::make_unique<CDornsend>();
        if (serverHook)
            sender->SetServerWriterHook(serverHook);
        int32_t code = sender->Open(composition.Get());
        for (int i = 0; code == 0 && i < kFrames; ++i) {
            const std::string& frame = _frames[static_cast<size_t>(i)];
            code = sender->Send(Record(0, i, reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), 1));
        }
        const int32_t closed = sender->Close();
        if (code == 0)
            code = closed;
        errorText = sender->GetErrorText();
        return code;
    }

    fs::path _dir;
    std::vector<std::string> _frames;
    CompositionSpec _spec;
    std::optional<std::string> _savedZone;
};

TEST_P(PlayoutDates, AClipFileHoldsTheTrueCreationTime)
{
    const DateCase& c = GetParam();
    const fs::path share = _dir / "share";
    fs::create_directories(share);
    std::string text;
    const int32_t code = Playout({{"TGT-Address", share.string()}}, text);
    if (!*c.localDay) {
        EXPECT_NE(code, 0);
        EXPECT_NE(text.find("the clock lies outside the clip id's range"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(share / "Dates.mxf"));
        return;
    }
    ASSERT_EQ(code, 0) << text;
    ExpectParvexClip((share / "Dates.mxf").string(), _frames, 0, 24);
    CMXF_Parvex_FileReader reader("");
    ASSERT_EQ(reader.Open((share / "Dates.mxf").string()), 0u);
    CMXF_Parvex_ClipInfo info;
    int indexed = 0;
    ASSERT_EQ(reader.GetHeaderData(&info, 1, &indexed), 0);
    reader.Close();
    EXPECT_EQ(info._qwCreationTimeGMT, c.utc);
    EXPECT_EQ(info._nTimeZone, c.zoneHours);

    // The browser's description of the file, as an ingest job carries it.
    browsertest::CapturingSink sink;
    CValdrinViewCore view(sink);
    view.SetFixedCopyPath((_dir / "ingestdrag.xml").string());
    view.Settings()._bTardix = false;
    view.Settings()._szCurrentFolder = share.string() + "/";
    std::string job;
    ASSERT_EQ(view.GetFileInfos("Dates.mxf", job, nullptr), 0);
    EXPECT_EQ(Element(job, "Rix_Creation_Time"), std::to_string(c.utc)) << job;
    EXPECT_EQ(Element(job, "Rix_Creation_Time_str"), c.local) << job;
    EXPECT_EQ(Element(job, "Rix_Creation_Time_GMT_str"), c.gmt) << job;
}

TEST_P(PlayoutDates, AServerClipIsStampedWithTheLocalDay)
{
    const DateCase& c = GetParam();
    rixsim::RixSimConfig config;
    config._nDataTimeoutMs = 2000;
    rixsim::CRixSimServer server(config);
    server.Store().AddDirectory("/clips");
    ASSERT_TRUE(server.Start());
    std::string text;
    const int32_t code =
        Playout({{"TGT-Mode", "RixFtp"},
                 {"TGT-Address", "ftp://127.0.0.1:" + std::to_string(server.FtpPort()) + "/clips/110A"},
                 {"TGT-LouthIdMain", "MAINID01"}},
                text, [](CDorn_RixFtp_Writer& writer) {
                    writer.SetClientTimeouts(rixtest::ShortFtpTimeouts(), rixtest::ShortRixTimeouts());
                    writer.SetRetryPolicy({2, 10, 2, 10});
                });
    if (!*c.localDay) {
        EXPECT_NE(code, 0);
        EXPECT_NE(text.find("the date 1969-07-20 lies outside the dates a server's clip table holds"),
                  std::string::npos)
            << text;
        EXPECT_TRUE(server.Store().List("/clips").empty());
        return;
    }
    ASSERT_EQ(code, 0) << text;
    const auto table = server.Store().FileData("/clips/000110A_MAINID01_Dates                   .XML");
    const std::string xml(table.begin(), table.end());
    for (const char* name : {"TC_USR_SOURCE", "TC_TOD_SOURCE", "TC_USR_CURRENT", "TC_TOD_CURRENT"}) {
        SCOPED_TRACE(name);
        const std::string hex = Element(xml, name);
        ASSERT_EQ(hex.size(), 16u) << xml;
        uint8_t packed[TcDate::kPackedSize];
        for (size_t i = 0; i < sizeof packed; ++i)
            packed[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        TcDate date;
        ASSERT_EQ(date.Unpack(false, packed), TcDate::kPackedSize);
        TcDateFields fields;
        date.GetDateTime(fields);
        char day[16];
        std::snprintf(day, sizeof day, "%04u-%02u-%02u", unsigned{fields.nYear}, unsigned{fields.nMonth},
                      unsigned{fields.nDay});
        EXPECT_STREQ(day, c.localDay);
    }
}

INSTANTIATE_TEST_SUITE_P(Clock, PlayoutDates, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
