// Server clips shorter than their clip tables, as a server's own fault leaves them: cut on the server's disk at 0
// bytes, in its first block, in a later one, at a block boundary, and one frame short of their table; and server
// clips whose length no table tells: the part clip a playout through libDornsend.so leaves without a table where the
// server refused or reset its upload, one cut on the disk beside no table, a whole one beside none, and one beside a
// table that is no XML. Each is read by libRecalo.so through the transfer service's program, with and without --live
// and with the job the browser writes for it (its box where it cannot write one): never complete, the cause naming
// the frames the clip holds against those its table declares, or that no table tells its length. A whole clip beside
// its table is read complete on each road. What the clip holds is counted from the blocks the server keeps, by the
// simulator's parse of their headers; what its table declares is what the test wrote there, or what the playout
// played.
//
// Server clips longer than their tables: a table that declares fewer frames from the start (in a block, at a block's
// end), one stored shorter between the browser's description and the ingest, one stored shorter while the read was
// held past it, and one stored shorter once the clip's recording ended while the read was held before it. Each is
// read through tessan with and without --live and by the browser's double-click through libAmbrel.so: never past what
// the table declares at the end; complete with exactly those pictures (against the clip writer's), or refused or
// failed naming the change.
//
// A recording served by the rixsim program behind a server that reads no command while a transfer runs, followed by
// tessan --live and by the double-click: whole and complete.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "browser/CAmbrelLibrary.h"
#include "browser/CValdrinViewCore.h"
#include "outside/rix/CRixClipTable.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/rix/CRixSimStore.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "receiver/FrameReaderMedia.h"
#include "receiver/ReceiverClips.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/outside/RixSimProgramRun.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/FtpHoldingRelay.h"
#include "tests/support/VsftpdServer.h"

namespace
{

using namespace framereadertest;
namespace fs = std::filesystem;

constexpr uint32_t kPictures = 75;  // IMX 50 with four tracks: three 8 MB blocks
constexpr int32_t kPlayed = 150;    // the playout's: IMX 50 with four tracks, three 8 MB blocks
constexpr uint64_t kBlock = 0x800000;

// What the server keeps beside the clip.
enum class Table {
    kDeclares,    // a clip table declaring the case's frames
    kNone,        // no clip table at all
    kUnreadable,  // a clip table that is no XML
};

struct ShortClip {
    const char* name;
    // The clip's bytes kept: whole blocks, and this many bytes of the next; blocks < 0: none at all.
    int blocks;
    uint64_t extraBytes;
    uint32_t tableFrames;  // what its table declares; what the playout played; what the job asks without a table
    Table table = Table::kDeclares;
    bool playedOut = false;  // kept by the server that refused or reset a playout's upload after those bytes
    rixsim::RixSimFaultKind fault = rixsim::RixSimFaultKind::RefuseData;
    bool atItsEnd = false;  // ... or refused it once it had every byte: the whole clip
};

// clang-format off
const ShortClip kShortClips[] = {
    {"CutAtZeroBytes", -1, 0, kPictures},
    {"CutInItsFirstBlock", 0, 0x100000, kPictures},
    {"CutInABlock", 1, 3 * 0x100000, kPictures},
    {"CutAtABlockBoundary", 2, 0, kPictures},
    {"OneFrameShort", 3, 0, kPictures + 1},
    {"CutWithoutATable", 2, 0, kPictures, Table::kNone},
    {"WholeWithoutATable", 3, 0, kPictures, Table::kNone},
    {"CutBesideATableThatIsNoXml", 2, 0, kPictures, Table::kUnreadable},
    {"LeftByARefusedPlayout", 1, 0x100000, kPlayed, Table::kNone, true, rixsim::RixSimFaultKind::RefuseData},
    {"LeftByAResetPlayout", 1, 0x100000, kPlayed, Table::kNone, true, rixsim::RixSimFaultKind::ResetData},
    {"LeftByAPlayoutRefusedAtItsEnd", 0, 0, kPlayed, Table::kNone, true, rixsim::RixSimFaultKind::RefuseData, true},
    {"Whole", 3, 0, kPictures},
};
// clang-format on

struct Road {
    const char* name;
    bool browserJob;
    bool live;
};
const Road kRoads[] = {{"tessan --live", false, true}, {"tessan", false, false}, {"the browser's job", true, false}};

// The frames the whole blocks of a server clip hold, as their headers tell them: each begins where the one before
// ended.
uint32_t FramesOfWholeBlocks(const uint8_t* clip, uint64_t size)
{
    std::optional<uint32_t> first, end;
    for (uint64_t at = 0; at + kBlock <= size; at += kBlock) {
        const auto fields = rixsim::RixSimBlockFields(clip + at, kBlock);
        EXPECT_TRUE(fields && (!end || fields->first == *end));
        if (!fields)
            break;
        first = first.value_or(fields->first);
        end = fields->second;
    }
    return first ? (*end - *first) / 2 : 0;
}

// The job a person writes by hand for the clip of the server's clips folder on this loopback port: its frames from
// its first field.
std::string ServerClipJob(const std::string& name, uint16_t port, uint32_t firstField, uint32_t frames)
{
    char markout[32];
    std::snprintf(markout, sizeof markout, "00:00:%02u:%02u", frames / 25, frames % 25);
    return tessantest::JobText({{"lookupname", name + ".CLP"},
                                {"directory", "/clips/"},
                                {"markin", "00:00:00:00"},
                                {"markout", markout},
                                {"KorvoFileType", "RixFTP"},
                                {"KorvoRixServer", "127.0.0.1:" + std::to_string(port)},
                                {"KorvoRixFstFld", std::to_string(firstField)},
                                {"KorvoDataType", "IMX"},
                                {"KorvoRate", "50"},
                                {"KorvonAudios", "4"},
                                {"KorvonAudioBits", "16"},
                                {"KorvoBlockSizeMB", "8"},
                                {"Tardix", "0"}});
}

// The transfer service's program on the job, its media folder dir/round-out: its exit status and its output.
std::pair<int, std::string> RunTessanProgram(const fs::path& dir, const std::string& job, bool live,
                                             const std::string& round)
{
    const fs::path jobPath = dir / (round + ".xml");
    parvexclip::WriteFile(jobPath, reinterpret_cast<const uint8_t*>(job.data()), job.size());
    const fs::path out = dir / (round + "-out");
    const fs::path said = dir / (round + ".stdout");
    const std::string command = std::string(KORVO_TESSAN_PROGRAM) + " ingest '" + jobPath.string() + "' --out '" +
                                out.string() + "'" + (live ? " --live" : "") + " --plugin '" + KORVO_RECALO_LIBRARY +
                                "' >'" + said.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::ReadWholeFile(said)};
}

class RecaloShortServerClipThreads : public ::testing::TestWithParam<ShortClip>
{
protected:
    void SetUp() override
    {
        _dir = testsupport::FreshDir(std::string("recalo-short-server-clip-") + GetParam().name);
        ClipSpec clip{
            "IMX50_Bavd8MB_4x16", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 1, "imx50.m2v", 250000, kPictures, false};
        parvexclip::ClipWriter writer(clip);
        writer._fieldAudio = [clip](uint32_t field) { return RampFieldAudio(clip, field); };
        ASSERT_TRUE(writer.WriteAll((_dir / "CLIP.MXF").string()));
        const Bytes file = parvexclip::ReadFile(_dir / "CLIP.MXF");
        // A server keeps the blocks after the clip file's header area.
        _clip.assign(
            file.begin() + receivertest::kHeaderArea,
            file.begin() + receivertest::kHeaderArea + (file.size() - receivertest::kHeaderArea) / kBlock * kBlock);
        ASSERT_EQ(_clip.size(), 3 * kBlock);
    }

    // The server's folder with the clip cut as the case says; the frames its whole blocks hold.
    uint32_t ServeCutClip(const fs::path& root)
    {
        const ShortClip& c = GetParam();
        const uint64_t kept = c.blocks < 0 ? 0 : std::min<uint64_t>(c.blocks * kBlock + c.extraBytes, _clip.size());
        const fs::path clips = root / "clips";
        fs::create_directories(clips);
        parvexclip::WriteFile(clips / (_name + ".CLP"), _clip.data(), kept);
        const std::string table =
            c.table == Table::kUnreadable
                ? std::string("<QVCLIPTABLE><IN>")
                : rixsim::CRixClipTable::ForClip("short", kFirstField, kFirstField + 2 * c.tableFrames)
                      .Set("VIDEOFORMAT", 1)
                      .Set("AUDIOMODE", 3)
                      .ToXml();
        if (c.table != Table::kNone)
            parvexclip::WriteFile(clips / (_name + ".XML"), reinterpret_cast<const uint8_t*>(table.data()),
                                  table.size());
        _program = std::make_unique<rixsimtest::RixSimProgramRun>(KORVO_RIXSIM_PROGRAM, root);
        _port = _program->Port();
        _firstField = kFirstField;
        return FramesOfWholeBlocks(_clip.data(), kept);
    }

    // A playout through the sender plug-in to a server that refuses its upload, or resets its data connection, once
    // it holds the case's bytes; the frames the whole blocks of the part clip it keeps hold.
    uint32_t PlayOutRefused()
    {
        const ShortClip& c = GetParam();
        rixsim::RixSimConfig config;
        config._nDataTimeoutMs = 2000;
        _server = std::make_unique<rixsim::CRixSimServer>(config);
        _server->Store().AddDirectory("/clips");
        EXPECT_TRUE(_server->Start());
        _port = _server->FtpPort();
        rixsim::RixSimFault refusal;
        refusal._szCommand = "STOR";
        refusal._eKind = c.fault;
        // An upload that ends before the bytes meets the refusal at its end.
        refusal._nAfterBytes = c.atItsEnd ? UINT64_MAX : c.blocks * kBlock + c.extraBytes;
        refusal._nCode = 452;
        refusal._szText = "Insufficient storage space";
        refusal._szFile = ".CLP";
        _server->AddFault(refusal);

        sendertest::CompositionSpec plan;
        plan.duration = kPlayed;
        plan.tracks = {0, 1, 2, 3, 4};
        plan.targets = {{"TGT-Mode", "RixFtp"},
                        {"TGT-Name", "Short"},
                        {"TGT-LouthIdMain", "MAINID01"},
                        {"TGT-Serial", "12340"},
                        {"TGT-Address", "ftp://127.0.0.1:" + std::to_string(_port) + "/clips/110A"}};
        sendertest::WriteMediaFolder(_dir / "media", "IMX", sendertest::ImxFrames(50, true, kPlayed), plan, 1920);
        sendertest::WriteComposition((_dir / "composition.xml").string(), plan);
        tessan::CPlayoutTransfer playout((_dir / "composition.xml").string(), (_dir / "media").string());
        playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
        const tessan::TransferResult played = playout.Run();
        EXPECT_FALSE(played.complete) << played.pluginText;

        // The part clip the refused playout left, and no table beside it.
        const std::vector<std::string> left = _server->Store().List("/clips");
        EXPECT_EQ(left.size(), 1u) << played.pluginText;
        if (left.size() != 1 || !left[0].ends_with(".CLP"))
            return 0;
        _name = left[0].substr(0, left[0].size() - 4);
        const auto kept = _server->Store().FileData("/clips/" + left[0]);
        if (!c.atItsEnd)
            EXPECT_EQ(kept.size(), refusal._nAfterBytes);
        const auto first = rixsim::RixSimBlockFields(kept.data(), std::min<size_t>(kept.size(), kBlock));
        EXPECT_TRUE(first);
        _firstField = first ? first->first : 0;
        return FramesOfWholeBlocks(kept.data(), kept.size());
    }

    std::string HandJob(uint16_t port) const { return ServerClipJob(_name, port, _firstField, GetParam().tableFrames); }

    // The job the browser writes for the clip; else, empty, with the box its double-click shows.
    std::string BrowserJob(uint16_t port, std::string& box) const
    {
        browsertest::CapturingSink sink;
        CValdrinViewCore view{sink};
        // The folder as the window names it, a double-click into the server's clips folder.
        browsertest::BrowseServer(view, "\\clips\\", port);
        view.Settings()._bTrimClip = false;
        view.Settings()._b24BitsAudio = false;
        std::string job;
        if (view.GetFTPInfos(_name, job) == 0)
            return job;
        browsertest::RecordingProgress progress;
        view.DoTransfer(_name, progress);
        const auto shown = sink.Messages();
        box = shown.empty() ? std::string() : shown.back().text;
        return {};
    }

    std::pair<int, std::string> RunTessan(const std::string& job, bool live, const std::string& round)
    {
        return RunTessanProgram(_dir, job, live, round);
    }

    fs::path _dir;
    Bytes _clip;
    std::string _name = "004512A_short";
    std::unique_ptr<rixsimtest::RixSimProgramRun> _program;
    std::unique_ptr<rixsim::CRixSimServer> _server;
    uint16_t _port = 0;
    uint32_t _firstField = 0;
};

TEST_P(RecaloShortServerClipThreads, IsCompleteOnlyWhereItsTableDeclaresWhatItHolds)
{
    const ShortClip& c = GetParam();
    const uint32_t held = c.playedOut ? PlayOutRefused() : ServeCutClip(_dir / "server");
    ASSERT_FALSE(HasFailure());
    ASSERT_LE(held, c.tableFrames);
    ASSERT_NE(_port, 0);
    const bool whole = held == c.tableFrames && c.table == Table::kDeclares;
    // A read counts against what the source declares, or, where no table declares it, what the job asked: the hand
    // job asks the frames the table declares, or would.
    const auto frames = [&](bool) { return std::to_string(held) + " of " + std::to_string(c.tableFrames) + " frames"; };
    std::string cause, box;
    switch (c.table) {
        case Table::kDeclares:
            cause = "the server's clip holds " + std::to_string(held) + " of the " + std::to_string(c.tableFrames) +
                    " frames its table declares";
            break;
        case Table::kNone: {
            cause = "the server's clip has no clip table to tell its length";
            // The clip's name without the padding of its width; its table's as the server names it, quoted.
            const std::string shown = _name.substr(0, _name.find_last_not_of(' ') + 1);
            box = "Failed to get File's information\nthe clip " + shown + " has no clip table to tell its length: \"" +
                  _name + ".XML\" is not in /clips/ (a clip cut short, as a failed playout leaves one, has none)";
            break;
        }
        case Table::kUnreadable:
            cause = "the server's clip table " + _name + ".XML cannot be read to tell the clip's length";
            box = "Failed to get File's information\nclip table of " + _name + " is not well-formed";
            break;
    }
    int round = 0;
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        std::string shown;
        const std::string job = road.browserJob ? BrowserJob(_port, shown) : HandJob(_port);
        // Without a table the browser cannot describe the clip: its box says why, and nothing is ingested.
        if (road.browserJob && c.table != Table::kDeclares) {
            EXPECT_TRUE(job.empty());
            EXPECT_EQ(shown, box);
            continue;
        }
        ASSERT_FALSE(job.empty()) << shown;
        const auto [status, out] = RunTessan(job, road.live, "round" + std::to_string(++round));
        if (whole) {
            EXPECT_EQ(status, 0) << out;
            EXPECT_NE(out.find("tessan: ingest complete: " + frames(road.live) + ", code "), std::string::npos) << out;
            continue;
        }
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(out.find("tessan: ingest failed: " + frames(road.live) + ", code "), std::string::npos) << out;
        EXPECT_NE(out.find(cause), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, RecaloShortServerClipThreads, ::testing::ValuesIn(kShortClips),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that refuses a command of the read's opening: vsftpd as it ships, which positions no read (it has no
// SITE SEEK), and the simulator refusing SITE SEEK or the RETR. Through tessan with and without --live, the closing
// line names the command refused with the server's own answer, and never "no media".
struct Refusal {
    const char* name;
    bool vsftpd;
    const char* verb;  // the simulator's refusal: the command it refuses, "550 Permission denied."
};
const Refusal kRefusals[] = {
    {"VsftpdAsItShips", true, ""},
    {"SiteSeekRefused", false, "SITE SEEK"},
    {"RetrRefused", false, "RETR"},
};

class RecaloServerRefusalThreads : public ::testing::TestWithParam<Refusal>
{
};

TEST_P(RecaloServerRefusalThreads, NamesTheCommandRefused)
{
    const Refusal& c = GetParam();
    const fs::path dir = testsupport::FreshDir(std::string("recalo-server-refusal-") + c.name);
    const ClipSpec clip{
        "IMX50_Bavd8MB_4x16", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 1, "imx50.m2v", 250000, kPictures, false};
    parvexclip::ClipWriter writer(clip);
    ASSERT_TRUE(writer.WriteAll((dir / "CLIP.MXF").string()));
    const Bytes file = parvexclip::ReadFile(dir / "CLIP.MXF");
    const std::string name = "004512A_refused";
    const fs::path clips = dir / "root" / "clips";
    fs::create_directories(clips);
    parvexclip::WriteFile(clips / (name + ".CLP"), file.data() + receivertest::kHeaderArea,
                          (file.size() - receivertest::kHeaderArea) / kBlock * kBlock);
    const std::string table = rixsim::CRixClipTable::ForClip("refused", kFirstField, kFirstField + 2 * kPictures)
                                  .Set("VIDEOFORMAT", 1)
                                  .Set("AUDIOMODE", 3)
                                  .ToXml();
    parvexclip::WriteFile(clips / (name + ".XML"), reinterpret_cast<const uint8_t*>(table.data()), table.size());
    fs::permissions(dir / "root", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);

    std::unique_ptr<testsupport::VsftpdServer> vsftpd;
    std::unique_ptr<rixsim::CRixSimServer> rixsim;
    std::string server;
    std::string command;
    if (c.vsftpd) {
        vsftpd = std::make_unique<testsupport::VsftpdServer>(dir / "root", dir / "root" / "upload");
        if (!vsftpd->IsRunning())
            GTEST_SKIP() << vsftpd->Failure();
        server = vsftpd->Address();
        command = "SITE SEEK " + std::to_string(kFirstField);
    } else {
        const std::string verb = c.verb;
        rixsim = std::make_unique<rixsim::CRixSimServer>(rixsim::RixSimConfig());
        std::vector<rixsim::RixSimBytes> blocks;
        for (uint64_t at = receivertest::kHeaderArea; at + kBlock <= file.size(); at += kBlock)
            blocks.emplace_back(file.begin() + at, file.begin() + at + kBlock);
        rixsim->Store().AddClip("/clips/" + name + ".CLP", blocks, kBlock, table);
        rixsim::RixSimFault refusal;
        refusal._szCommand = verb;
        refusal._eKind = rixsim::RixSimFaultKind::Busy;
        refusal._nTimes = -1;
        refusal._nCode = 550;
        refusal._szText = "Permission denied.";
        // The clip's RETR only: its table is read as before.
        refusal._szFile = verb == "RETR" ? ".CLP" : "";
        rixsim->AddFault(refusal);
        ASSERT_TRUE(rixsim->Start());
        server = "127.0.0.1:" + std::to_string(rixsim->FtpPort());
        command = verb == "RETR" ? "RETR " + name + ".CLP" : verb + " " + std::to_string(kFirstField);
    }
    std::string job = ServerClipJob(name, 0, kFirstField, kPictures);
    const std::string placeholder = "<KorvoRixServer>127.0.0.1:0</KorvoRixServer>";
    ASSERT_NE(job.find(placeholder), std::string::npos);
    job.replace(job.find(placeholder), placeholder.size(), "<KorvoRixServer>" + server + "</KorvoRixServer>");
    int round = 0;
    for (const bool live : {true, false}) {
        SCOPED_TRACE(live ? "tessan --live" : "tessan");
        const auto [status, said] = RunTessanProgram(dir, job, live, "round" + std::to_string(++round));
        EXPECT_NE(status, 0) << said;
        EXPECT_NE(said.find("tessan: ingest failed: 0 of "), std::string::npos) << said;
        EXPECT_NE(said.find("it refused \"" + command + "\": 5"), std::string::npos) << said;
        if (!c.vsftpd)
            EXPECT_NE(said.find("it refused \"" + command + "\": 550 Permission denied."), std::string::npos) << said;
        EXPECT_EQ(said.find("no media"), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RecaloServerRefusalThreads, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// When the table of a clip longer than it is changes, as the case says.
enum class Change {
    kNone,             // it declares fewer frames from the start
    kBeforeTheIngest,  // stored shorter between the browser's description and the ingest
    kDuringTheRead,    // stored shorter while the read is held past what it then declares
    kOnceRecorded,     // stored shorter once the clip's recording ended, while the read is held past its first block
};

struct LongClip {
    const char* name;
    uint32_t wholeBlocks;   // the table at the end declares the pictures of so many whole blocks,
    uint32_t morePictures;  // and so many of the next
    Change change;
};

// clang-format off
const LongClip kLongClips[] = {
    {"DeclaresFewerInABlock", 1, 15, Change::kNone},
    {"DeclaresFewerAtABlocksEnd", 2, 0, Change::kNone},
    {"StoredShorterBeforeTheIngest", 1, 15, Change::kBeforeTheIngest},
    {"StoredShorterDuringTheRead", 1, 15, Change::kDuringTheRead},
    {"StoredShorterOnceItsRecordingEnded", 1, 15, Change::kOnceRecorded},
};
// clang-format on

enum class Way { kLive, kLooked, kDoubleClick };
struct LongRoad {
    const char* name;
    Way way;
};
const LongRoad kLongRoads[] = {
    {"tessan --live", Way::kLive}, {"tessan", Way::kLooked}, {"the double-click", Way::kDoubleClick}};

// What a road must end with.
enum class Ending { kComplete, kRefused, kChangeNamed };

constexpr uint16_t kRecordingSequence = 4242;
constexpr uint32_t kHeldBound = 60000;  // bounds a broken run only

// The browser's view whose description of a clip is followed by a step of the test, before the request goes out.
class ViewThatDescribesThen : public CValdrinViewCore
{
public:
    ViewThatDescribesThen(IMessageSink& sink, std::function<void()> then)
        : CValdrinViewCore(sink), _then(std::move(then))
    {
    }

protected:
    int BuildJob(const std::string& itemName, const std::string& tcpAddress, std::string& job) override
    {
        const int described = CValdrinViewCore::BuildJob(itemName, tcpAddress, job);
        _then();
        return described;
    }

private:
    std::function<void()> _then;
};

// What a road ended with.
struct Outcome {
    int status = -1;
    std::string said;  // tessan's output, or the double-click's closing box
    fs::path media;
};

// The browser's double-click on a clip of the server's clips folder, its request carried out by libAmbrel.so and the
// real service, its media under out: described runs once the browser described the clip, before the request goes
// out; meanwhile, while the double-click runs.
Outcome DoubleClickServerClip(uint16_t port, const std::string& name, const fs::path& copyPath, const fs::path& out,
                              std::function<void()> described, const std::function<void()>& meanwhile)
{
    Outcome outcome;
    browsertest::CapturingSink sink;
    ViewThatDescribesThen view(sink, std::move(described));
    browsertest::BrowseServer(view, "\\clips\\", port);
    ValdrinTimings timings;
    timings.nPollMs = 20;
    timings.nTableRetryMs = 1;
    view.SetTimings(timings);
    view.Settings()._bTrimClip = false;
    view.Settings()._b24BitsAudio = false;
    view.Settings()._bTardix = false;
    view.SetFixedCopyPath(copyPath.string());
    view.SetRequestLibrary(std::make_shared<CAmbrelLibrary>(KORVO_AMBREL_LIBRARY));
    realingest::UseRealService(out);
    browsertest::RecordingProgress progress;
    std::thread running([&] { view.DoTransfer(name, progress); });
    meanwhile();
    running.join();
    realingest::ForgetRealService();
    const auto shown = sink.Messages();
    if (!shown.empty()) {
        outcome.said = shown.back().text;
        outcome.status =
            shown.back() == browsertest::Message{"Transfer Complete !", "Success", MessageIcon::Information} ? 0 : 1;
    }
    outcome.media = out / "ingest-1";
    return outcome;
}

class RecaloLongServerClipThreads : public ::testing::TestWithParam<LongClip>
{
protected:
    void SetUp() override
    {
        _dir = testsupport::FreshDir(std::string("recalo-long-server-clip-") + GetParam().name);
        const ClipSpec clip{
            "IMX50_Bavd8MB_4x16", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 1, "imx50.m2v", 250000, kPictures, false};
        _writer = std::make_unique<parvexclip::ClipWriter>(clip);
        _writer->_fieldAudio = [clip](uint32_t field) { return RampFieldAudio(clip, field); };
        ASSERT_TRUE(_writer->WriteAll((_dir / "CLIP.MXF").string()));
        const Bytes file = parvexclip::ReadFile(_dir / "CLIP.MXF");
        // A server keeps the blocks after the clip file's header area.
        for (uint64_t at = receivertest::kHeaderArea; at + kBlock <= file.size(); at += kBlock)
            _blocks.emplace_back(file.begin() + at, file.begin() + at + kBlock);
        ASSERT_EQ(_blocks.size(), 3u);
        const auto first = rixsim::RixSimBlockFields(_blocks[0].data(), kBlock);
        const auto later = rixsim::RixSimBlockFields(_blocks[GetParam().wholeBlocks].data(), kBlock);
        ASSERT_TRUE(first && later);
        _firstField = first->first;
        // The pictures the table declares at the end, counted from the blocks' own fields.
        _declared = (later->first - first->first) / 2 + GetParam().morePictures;
        ASSERT_LT(_declared, kPictures);
        _recordedOut = first->second;
        for (uint32_t i = 0; i < _declared; ++i)
            _pictures.insert(_pictures.end(), _writer->MediaPicture(i).begin(), _writer->MediaPicture(i).end());
    }

    std::string TableOut(uint32_t out) const
    {
        return rixsim::CRixClipTable::ForClip("long", _firstField, out, 1, kRecordingSequence)
            .Set("VIDEOFORMAT", 1)
            .Set("AUDIOMODE", 3)
            .ToXml();
    }
    void StoreTable(uint32_t pictures)
    {
        const std::string table = TableOut(_firstField + 2 * pictures);
        _server->Store().AddFile(kPath + ".XML", rixsim::RixSimBytes(table.begin(), table.end()));
    }

    // A fresh server holding the clip as the case begins, and the hold the case's change waits for.
    void Stage()
    {
        _server = std::make_unique<rixsim::CRixSimServer>(rixsim::RixSimConfig());
        _server->Store().AddDirectory("/clips");
        ASSERT_TRUE(_server->Start());
        const Change change = GetParam().change;
        if (change == Change::kOnceRecorded) {
            // Recorded so far: its first block, which its table's OUT ends, and its sequence, which records it.
            _server->Store().AddClip(kPath + ".CLP", {_blocks[0]}, kBlock, TableOut(_recordedOut), true);
            _server->Store().SetSequence(kRecordingSequence, {0, 0, 0, 0, kPath + ".CLP"});
        } else {
            _server->Store().AddClip(kPath + ".CLP", _blocks, kBlock,
                                     TableOut(_firstField + 2 * (change == Change::kNone ? _declared : kPictures)));
        }
        if (change == Change::kDuringTheRead || change == Change::kOnceRecorded) {
            rixsim::RixSimFault hold;
            hold._szCommand = "RETR";
            hold._eKind = rixsim::RixSimFaultKind::HoldReply;
            hold._nDelayMs = 0;
            hold._szFile = ".CLP";
            // The data past what the table will declare, or past what was recorded when the read began: the read
            // waits on its data, never on a reply.
            hold._nAfterBytes = change == Change::kDuringTheRead ? 2 * kBlock : kBlock;
            _server->AddFault(hold);
        }
    }

    // What the test does while the road runs: the change that waits for the read's hold, then its release.
    void ChangeWhileHeld()
    {
        const Change change = GetParam().change;
        if (change != Change::kDuringTheRead && change != Change::kOnceRecorded)
            return;
        if (change == Change::kOnceRecorded) {
            // Once the read has begun (its table read before its RETR), the recording goes on to its end; the read
            // is held before the blocks that came meanwhile, and the table is stored shorter.
            EXPECT_TRUE(_server->WaitForJournal("RETR " + kName + ".CLP", kHeldBound));
            _server->Store().AppendBlocks(kPath + ".CLP", {_blocks[1], _blocks[2]});
            EXPECT_TRUE(_server->WaitHeld(kHeldBound));
            _server->Store().SetGrowing(kPath + ".CLP", false);
        } else {
            EXPECT_TRUE(_server->WaitHeld(kHeldBound));
        }
        StoreTable(_declared);
        _server->Release();
    }

    Outcome Run(const LongRoad& road, const std::string& round)
    {
        Outcome outcome;
        const Change change = GetParam().change;
        const uint16_t port = _server->FtpPort();
        if (road.way != Way::kDoubleClick) {
            // A person's job for the whole clip, as it was described: from the clip writer's record.
            const std::string job = ServerClipJob(kName, port, _firstField, kPictures);
            if (change == Change::kBeforeTheIngest)
                StoreTable(_declared);
            std::thread running([&] {
                std::tie(outcome.status, outcome.said) = RunTessanProgram(_dir, job, road.way == Way::kLive, round);
            });
            ChangeWhileHeld();
            running.join();
            outcome.media = _dir / (round + "-out");
            return outcome;
        }
        const auto described = [&] {
            if (change == Change::kBeforeTheIngest)
                StoreTable(_declared);
        };
        return DoubleClickServerClip(port, kName, _dir / "ingestdrag.xml", _dir / (round + "-ambrel"), described,
                                     [&] { ChangeWhileHeld(); });
    }

    // The media folder's pictures are exactly those the table declares, each the clip writer's, byte for byte.
    void ExpectPictures(const fs::path& media) const
    {
        const Bytes got = parvexclip::ReadFile(media / "video.m2v");
        EXPECT_TRUE(got == _pictures) << media << ": " << got.size() << " bytes of pictures, " << _pictures.size()
                                      << " in the pictures the table declares";
    }

    static Ending EndingOf(Change change, Way way)
    {
        switch (change) {
            case Change::kNone:
                // A job for more than the table declares is refused as it is looked at; one taken live stops there.
                return way == Way::kLooked ? Ending::kRefused : Ending::kComplete;
            case Change::kBeforeTheIngest:
                return way == Way::kLive ? Ending::kComplete : Ending::kRefused;
            case Change::kDuringTheRead:
                return Ending::kChangeNamed;
            case Change::kOnceRecorded:
                return Ending::kComplete;
        }
        return Ending::kComplete;
    }

    inline static const std::string kName = "004512A_long";
    inline static const std::string kPath = "/clips/" + kName;
    fs::path _dir;
    std::unique_ptr<parvexclip::ClipWriter> _writer;
    std::vector<rixsim::RixSimBytes> _blocks;
    uint32_t _firstField = 0;
    uint32_t _declared = 0;
    uint32_t _recordedOut = 0;
    Bytes _pictures;  // the clip writer's pictures that the table declares at the end
    std::unique_ptr<rixsim::CRixSimServer> _server;
};

TEST_P(RecaloLongServerClipThreads, IsNeverReadPastWhatItsTableDeclaresAtTheEnd)
{
    const LongClip& c = GetParam();
    const std::string declared = std::to_string(_declared);
    int round = 0;
    for (const LongRoad& road : kLongRoads) {
        SCOPED_TRACE(road.name);
        ASSERT_NO_FATAL_FAILURE(Stage());
        const Outcome outcome = Run(road, "round" + std::to_string(++round));
        const std::string result = realingest::ManifestResult(outcome.media);
        switch (EndingOf(c.change, road.way)) {
            case Ending::kComplete:
                EXPECT_EQ(outcome.status, 0) << outcome.said;
                if (road.way != Way::kDoubleClick)
                    EXPECT_NE(outcome.said.find("tessan: ingest complete: " + declared + " of " + declared + " frames"),
                              std::string::npos)
                        << outcome.said;
                EXPECT_NE(result.find("complete=\"1\" frames=\"" + declared + "\""), std::string::npos) << result;
                // Exactly the pictures the table declares, each the clip writer's.
                ExpectPictures(outcome.media);
                break;
            case Ending::kRefused:
                EXPECT_NE(outcome.status, 0) << outcome.said;
                EXPECT_NE(outcome.said.find("lies past the clip's end"), std::string::npos) << outcome.said;
                EXPECT_NE(outcome.said.find("(" + declared + " frames)"), std::string::npos) << outcome.said;
                EXPECT_EQ(result.find("complete=\"1\""), std::string::npos) << result;
                break;
            case Ending::kChangeNamed:
                EXPECT_NE(outcome.status, 0) << outcome.said;
                EXPECT_NE(outcome.said.find("the server's clip table declares " + declared + " frames now, " +
                                            std::to_string(kPictures) + " came: it changed during the ingest"),
                          std::string::npos)
                    << outcome.said;
                EXPECT_EQ(result.find("complete=\"1\""), std::string::npos) << result;
                break;
        }
        _server.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, RecaloLongServerClipThreads, ::testing::ValuesIn(kLongClips),
                         [](const auto& info) { return std::string(info.param.name); });

// A recording behind a server that reads no command while a transfer runs, as vsftpd: a relay before the rixsim
// program's recording (--record) passes a command sent during a RETR only once that RETR ended. The keep-alive's STAT,
// sent during the recording's RETR, is answered then, as the read asks the table at the clip's end. Followed by tessan
// --live and by the double-click: whole and complete, every picture the clip writer's.
const LongRoad kRecordingRoads[] = {{"TessanLive", Way::kLive}, {"DoubleClick", Way::kDoubleClick}};

class RecaloRecordingBehindAHoldingServerThreads : public ::testing::TestWithParam<LongRoad>
{
};

TEST_P(RecaloRecordingBehindAHoldingServerThreads, IsWholeAndComplete)
{
    // Twelve seconds of recording at real time: the keep-alive polls during its RETR.
    constexpr uint32_t kRecorded = 300;
    const fs::path dir = testsupport::FreshDir(std::string("recalo-held-recording-") + GetParam().name);
    const ClipSpec clip{
        "IMX50_Bavd8MB_4x16", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 1, "imx50.m2v", 250000, kRecorded, false};
    parvexclip::ClipWriter writer(clip);
    writer._fieldAudio = [clip](uint32_t field) { return RampFieldAudio(clip, field); };
    ASSERT_TRUE(writer.WriteAll((dir / "CLIP.MXF").string()));
    const Bytes file = parvexclip::ReadFile(dir / "CLIP.MXF");
    const auto fields = rixsim::RixSimBlockFields(file.data() + receivertest::kHeaderArea, kBlock);
    ASSERT_TRUE(fields);
    // The clip and its table as a playout left them (no sequence), served again as a recording.
    const std::string name = "004514A_held";
    const fs::path clips = dir / "root" / "clips";
    fs::create_directories(clips);
    parvexclip::WriteFile(clips / (name + ".CLP"), file.data() + receivertest::kHeaderArea,
                          (file.size() - receivertest::kHeaderArea) / kBlock * kBlock);
    const std::string table = rixsim::CRixClipTable::ForClip("held", fields->first, fields->first + 2 * kRecorded)
                                  .Remove("SEQ")
                                  .Set("VIDEOFORMAT", 1)
                                  .Set("AUDIOMODE", 3)
                                  .ToXml();
    parvexclip::WriteFile(clips / (name + ".XML"), reinterpret_cast<const uint8_t*>(table.data()), table.size());
    rixsimtest::RixSimProgramRun server(KORVO_RIXSIM_PROGRAM, dir / "root", {"--record", "clips/" + name + ".CLP"});
    ASSERT_NE(server.Port(), 0) << server.Errors();
    testsupport::FtpHoldingRelay relay(server.Port());
    relay.HoldCommandsDuringTransfers();
    ASSERT_NE(relay.Port(), 0);

    Outcome outcome;
    if (GetParam().way == Way::kLive) {
        // A person's job for the whole recording, from the clip writer's record.
        std::tie(outcome.status, outcome.said) =
            RunTessanProgram(dir, ServerClipJob(name, relay.Port(), fields->first, kRecorded), true, "live");
        outcome.media = dir / "live-out";
        EXPECT_NE(outcome.said.find("tessan: ingest complete: " + std::to_string(kRecorded) + " of " +
                                    std::to_string(kRecorded) + " frames"),
                  std::string::npos)
            << outcome.said;
    } else {
        outcome = DoubleClickServerClip(
            relay.Port(), name, dir / "ingestdrag.xml", dir / "ambrel", [] {}, [] {});
    }
    EXPECT_EQ(outcome.status, 0) << outcome.said;
    const std::string result = realingest::ManifestResult(outcome.media);
    EXPECT_NE(result.find("complete=\"1\" frames=\"" + std::to_string(kRecorded) + "\""), std::string::npos) << result;
    Bytes pictures;
    for (uint32_t i = 0; i < kRecorded; ++i)
        pictures.insert(pictures.end(), writer.MediaPicture(i).begin(), writer.MediaPicture(i).end());
    const Bytes got = parvexclip::ReadFile(outcome.media / "video.m2v");
    EXPECT_TRUE(got == pictures) << got.size() << " bytes of pictures, " << pictures.size() << " recorded";
    // The relay held a poll of the recording's transfer to its end: the case this test is about.
    const std::vector<std::string> commands = relay.Commands();
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(),
                            [](const std::string& command) { return command.starts_with("STAT "); }));
}

INSTANTIATE_TEST_SUITE_P(Roads, RecaloRecordingBehindAHoldingServerThreads, ::testing::ValuesIn(kRecordingRoads),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
