// Server clips shorter than their clip tables, as a cut playout or a server's own fault leaves them: cut on the
// server's disk at 0 bytes, in its first block, in a later one, at a block boundary, and one frame short of their
// table; and the clip a playout through libDornsend.so leaves where the server refused its upload. Each is read by
// libRecalo.so through the transfer service's program, with and without --live and with the job the browser writes
// for it: never complete, the cause naming the frames the clip holds against those its table declares. What the clip
// holds is counted from the blocks the server keeps, by the simulator's parse of their headers; what its table
// declares is what the test wrote there, or what the playout played.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "browser/CServerClipTable.h"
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
#include "xml/CXmlDocument.h"

namespace
{

using namespace framereadertest;
namespace fs = std::filesystem;

constexpr uint32_t kPictures = 75;  // IMX 50 with four tracks: three 8 MB blocks
constexpr int32_t kPlayed = 150;    // the playout's: IMX 50 with four tracks, three 8 MB blocks
constexpr uint64_t kBlock = 0x800000;

struct ShortClip {
    const char* name;
    // The clip's bytes kept: whole blocks, and this many bytes of the next; blocks < 0: none at all.
    int blocks;
    uint64_t extraBytes;
    uint32_t tableFrames;  // what its table declares
    bool playedOut;        // kept by the server that refused or reset a playout's upload after those bytes
    rixsim::RixSimFaultKind fault = rixsim::RixSimFaultKind::RefuseData;
};

// clang-format off
const ShortClip kShortClips[] = {
    {"CutAtZeroBytes", -1, 0, kPictures, false},
    {"CutInItsFirstBlock", 0, 0x100000, kPictures, false},
    {"CutInABlock", 1, 3 * 0x100000, kPictures, false},
    {"CutAtABlockBoundary", 2, 0, kPictures, false},
    {"OneFrameShort", 3, 0, kPictures + 1, false},
    {"LeftByARefusedPlayout", 1, 0x100000, kPlayed, true, rixsim::RixSimFaultKind::RefuseData},
    {"LeftByAResetPlayout", 1, 0x100000, kPlayed, true, rixsim::RixSimFaultKind::ResetData},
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
        ClipSpec spec{"IMX50_Bavd8MB_4x16", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 1, "imx50.m2v", 250000, kPictures,
                      false};
        parvexclip::ClipWriter writer(spec);
        writer._fieldAudio = [spec](uint32_t field) { return RampFieldAudio(spec, field); };
        ASSERT_TRUE(writer.WriteAll((_dir / "CLIP.MXF").string()));
        const Bytes file = parvexclip::ReadFile(_dir / "CLIP.MXF");
        // A server keeps the blocks after the clip file's header area.
        _clip.assign(file.begin() + receivertest::kHeaderArea,
                     file.begin() + receivertest::kHeaderArea +
                         (file.size() - receivertest::kHeaderArea) / kBlock * kBlock);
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
            rixsim::CRixClipTable::ForClip("short", kFirstField, kFirstField + 2 * c.tableFrames)
                .Set("VIDEOFORMAT", 1)
                .Set("AUDIOMODE", 3)
                .ToXml();
        parvexclip::WriteFile(clips / (_name + ".XML"), reinterpret_cast<const uint8_t*>(table.data()), table.size());
        _program = std::make_unique<rixsimtest::RixSimProgramRun>(KORVO_RIXSIM_PROGRAM, root);
        _port = _program->Port();
        _firstField = kFirstField;
        return FramesOfWholeBlocks(_clip.data(), kept);
    }

    // A playout through the sender plug-in to a server that refuses its upload, or resets its data connection, once
    // it holds the case's bytes; the frames the whole blocks it keeps hold.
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

        sendertest::CompositionSpec spec;
        spec.duration = kPlayed;
        spec.tracks = {0, 1, 2, 3, 4};
        spec.targets = {{"TGT-Mode", "RixFtp"},
                        {"TGT-Name", "Short"},
                        {"TGT-LouthIdMain", "MAINID01"},
                        {"TGT-Serial", "12340"},
                        {"TGT-Address", "ftp://127.0.0.1:" + std::to_string(_port) + "/clips/110A"}};
        sendertest::WriteMediaFolder(_dir / "media", "IMX", sendertest::ImxFrames(50, true, kPlayed), spec, 1920);
        sendertest::WriteComposition((_dir / "composition.xml").string(), spec);
        tessan::CPlayoutTransfer playout((_dir / "composition.xml").string(), (_dir / "media").string());
        playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
        const tessan::TransferResult played = playout.Run();
        EXPECT_FALSE(played.complete) << played.pluginText;

        // The clip and its table that the refused playout left.
        std::string clip;
        for (const std::string& name : _server->Store().List("/clips"))
            if (name.ends_with(".CLP"))
                clip = name.substr(0, name.size() - 4);
        EXPECT_FALSE(clip.empty()) << played.pluginText;
        _name = clip;
        const auto xml = _server->Store().FileData("/clips/" + clip + ".XML");
        CXmlDocument doc;
        EXPECT_TRUE(doc.LoadXml(std::string(xml.begin(), xml.end()))) << played.pluginText;
        CServerClipTable table;
        table.Read(doc);
        EXPECT_EQ((table._nOut - table._nIn) / 2, kPlayed);
        _firstField = static_cast<uint32_t>(table._nIn);
        const auto kept = _server->Store().FileData("/clips/" + clip + ".CLP");
        EXPECT_EQ(kept.size(), refusal._nAfterBytes);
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

    std::string BrowserJob(uint16_t port) const
    {
        browsertest::CapturingSink sink;
        CValdrinViewCore view{sink};
        browsertest::BrowseServer(view, "/clips/", port);
        view.Settings()._bTrimClip = false;
        view.Settings()._b24BitsAudio = false;
        std::string job;
        EXPECT_EQ(view.GetFTPInfos(_name, job), 0);
        return job;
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

TEST_P(RecaloShortServerClipThreads, IsNeverCompleteAndSaysWhatItHoldsOfItsTable)
{
    const ShortClip& c = GetParam();
    const uint32_t held = c.playedOut ? PlayOutRefused() : ServeCutClip(_dir / "server");
    ASSERT_FALSE(HasFailure());
    ASSERT_LT(held, c.tableFrames);
    ASSERT_NE(_port, 0);
    const std::string cause = "the server's clip holds " + std::to_string(held) + " of the " +
                              std::to_string(c.tableFrames) + " frames its table declares";
    int round = 0;
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        const std::string job = road.browserJob ? BrowserJob(_port) : HandJob(_port);
        ASSERT_FALSE(job.empty());
        const auto [status, out] = RunTessan(job, road.live, "round" + std::to_string(++round));
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(out.find("tessan: ingest failed: " + std::to_string(held) + " of " + std::to_string(c.tableFrames) +
                           " frames, code "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(cause), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, RecaloShortServerClipThreads, ::testing::ValuesIn(kShortClips),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
