// Server clips shorter than their clip tables, as a server's own fault leaves them: cut on the server's disk at 0
// bytes, in its first block, in a later one, at a block boundary, and one frame short of their table; and server
// clips whose length no table tells: the part clip a playout through libDornsend.so leaves without a table where the
// server refused or reset its upload, one cut on the disk beside no table, and one beside a table that is no XML.
// Each is read by libRecalo.so through the transfer service's program, with and without --live and with the job the
// browser writes for it (its box where it cannot write one): never complete, the cause naming the frames the clip
// holds against those its table declares, or that no table tells its length. A whole clip beside its table is read
// complete on each road. What the clip holds is counted from the blocks the server keeps, by the simulator's parse of
// their headers; what its table declares is what the test wrote there, or what the playout played.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "browser/CValdrinViewCore.h"
#include "outside/rix/CRixClipTable.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/rix/CRixSimStore.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "receiver/FrameReaderMedia.h"
#include "receiver/ReceiverClips.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/outside/RixSimProgramRun.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/support/FileTestKit.h"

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
};

// clang-format off
const ShortClip kShortClips[] = {
    {"CutAtZeroBytes", -1, 0, kPictures},
    {"CutInItsFirstBlock", 0, 0x100000, kPictures},
    {"CutInABlock", 1, 3 * 0x100000, kPictures},
    {"CutAtABlockBoundary", 2, 0, kPictures},
    {"OneFrameShort", 3, 0, kPictures + 1},
    {"CutWithoutATable", 2, 0, kPictures, Table::kNone},
    {"CutBesideATableThatIsNoXml", 2, 0, kPictures, Table::kUnreadable},
    {"LeftByARefusedPlayout", 1, 0x100000, kPlayed, Table::kNone, true, rixsim::RixSimFaultKind::RefuseData},
    {"LeftByAResetPlayout", 1, 0x100000, kPlayed, Table::kNone, true, rixsim::RixSimFaultKind::ResetData},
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
        refusal._nAfterBytes = c.blocks * kBlock + c.extraBytes;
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
        EXPECT_EQ(kept.size(), refusal._nAfterBytes);
        const auto first = rixsim::RixSimBlockFields(kept.data(), std::min<size_t>(kept.size(), kBlock));
        EXPECT_TRUE(first);
        _firstField = first ? first->first : 0;
        return FramesOfWholeBlocks(kept.data(), kept.size());
    }

    std::string HandJob(uint16_t port) const
    {
        char markout[32];
        std::snprintf(markout, sizeof markout, "00:00:%02u:%02u", GetParam().tableFrames / 25,
                      GetParam().tableFrames % 25);
        return tessantest::JobText({{"lookupname", _name + ".CLP"},
                                    {"directory", "/clips/"},
                                    {"markin", "00:00:00:00"},
                                    {"markout", markout},
                                    {"KorvoFileType", "RixFTP"},
                                    {"KorvoRixServer", "127.0.0.1:" + std::to_string(port)},
                                    {"KorvoRixFstFld", std::to_string(_firstField)},
                                    {"KorvoDataType", "IMX"},
                                    {"KorvoRate", "50"},
                                    {"KorvonAudios", "4"},
                                    {"KorvonAudioBits", "16"},
                                    {"KorvoBlockSizeMB", "8"},
                                    {"Tardix", "0"}});
    }

    // The job the browser writes for the clip; else, empty, with the box its double-click shows.
    std::string BrowserJob(uint16_t port, std::string& box) const
    {
        browsertest::CapturingSink sink;
        CValdrinViewCore view{sink};
        browsertest::BrowseServer(view, "/clips/", port);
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

    // tessan's exit status and its output.
    std::pair<int, std::string> RunTessan(const std::string& job, bool live, const std::string& round)
    {
        const fs::path jobPath = _dir / (round + ".xml");
        parvexclip::WriteFile(jobPath, reinterpret_cast<const uint8_t*>(job.data()), job.size());
        const fs::path out = _dir / (round + "-out");
        const fs::path said = _dir / (round + ".stdout");
        const std::string command = std::string(KORVO_TESSAN_PROGRAM) + " ingest '" + jobPath.string() + "' --out '" +
                                    out.string() + "'" + (live ? " --live" : "") + " --plugin '" +
                                    KORVO_RECALO_LIBRARY + "' >'" + said.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::ReadWholeFile(said)};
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
        case Table::kNone:
            cause = "the server's clip has no clip table to tell its length";
            box = "Failed to get File's information\nclip table " + _name + ".XML NOT FOUND in /clips/";
            break;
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

}  // namespace
