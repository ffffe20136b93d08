// Server clips shorter than their clip tables, as a cut playout or a server's own fault leaves them: cut on the
// server's disk at 0 bytes, in a block, at a block boundary, and one frame short of their table. Each is read by
// libRecalo.so through the transfer service's program, with and without --live and with the job the browser writes
// for it: never complete, the cause naming the frames the clip holds against those its table declares. What the clip
// holds is counted from the blocks on the server's disk, by the simulator's parse of their headers.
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
#include "outside/rix/CRixSimStore.h"
#include "receiver/FrameReaderMedia.h"
#include "receiver/ReceiverClips.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/outside/RixSimProgramRun.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/FileTestKit.h"

namespace
{

using namespace framereadertest;
namespace fs = std::filesystem;

constexpr uint32_t kPictures = 75;  // IMX 50 with four tracks: three 8 MB blocks
constexpr uint64_t kBlock = 0x800000;
constexpr const char* kName = "004512A_short";

struct ShortClip {
    const char* name;
    // The clip's bytes kept: whole blocks, and this many bytes of the next; blocks < 0: none at all.
    int blocks;
    uint64_t extraBytes;
    uint32_t tableFrames;  // what its table declares
};

// clang-format off
const ShortClip kShortClips[] = {
    {"CutAtZeroBytes", -1, 0, kPictures},
    {"CutInABlock", 1, 3 * 0x100000, kPictures},
    {"CutAtABlockBoundary", 2, 0, kPictures},
    {"OneFrameShort", 3, 0, kPictures + 1},
};
// clang-format on

struct Road {
    const char* name;
    bool browserJob;
    bool live;
};
const Road kRoads[] = {{"tessan --live", false, true}, {"tessan", false, false}, {"the browser's job", true, false}};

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
        parvexclip::WriteFile(clips / (std::string(kName) + ".CLP"), _clip.data(), kept);
        const std::string table =
            rixsim::CRixClipTable::ForClip("short", kFirstField, kFirstField + 2 * c.tableFrames)
                .Set("VIDEOFORMAT", 1)
                .Set("AUDIOMODE", 3)
                .ToXml();
        parvexclip::WriteFile(clips / (std::string(kName) + ".XML"), reinterpret_cast<const uint8_t*>(table.data()),
                              table.size());
        // The frames of the whole blocks on the disk, as their headers tell them.
        uint32_t end = kFirstField;
        for (uint64_t at = 0; at + kBlock <= kept; at += kBlock) {
            const auto fields = rixsim::RixSimBlockFields(_clip.data() + at, kBlock);
            EXPECT_TRUE(fields && fields->first == end);
            end = fields ? fields->second : end;
        }
        return (end - kFirstField) / 2;
    }

    std::string HandJob(uint16_t port) const
    {
        char markout[32];
        std::snprintf(markout, sizeof markout, "00:00:%02u:%02u", GetParam().tableFrames / 25,
                      GetParam().tableFrames % 25);
        return tessantest::JobText({{"lookupname", std::string(kName) + ".CLP"},
                                    {"directory", "/clips/"},
                                    {"markin", "00:00:00:00"},
                                    {"markout", markout},
                                    {"KorvoFileType", "RixFTP"},
                                    {"KorvoRixServer", "127.0.0.1:" + std::to_string(port)},
                                    {"KorvoRixFstFld", std::to_string(kFirstField)},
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
        EXPECT_EQ(view.GetFTPInfos(kName, job), 0);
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
};

TEST_P(RecaloShortServerClipThreads, IsNeverCompleteAndSaysWhatItHoldsOfItsTable)
{
    const ShortClip& c = GetParam();
    const uint32_t held = ServeCutClip(_dir / "server");
    ASSERT_LT(held, c.tableFrames);
    rixsimtest::RixSimProgramRun server(KORVO_RIXSIM_PROGRAM, _dir / "server");
    ASSERT_NE(server.Port(), 0);
    const std::string cause = "the server's clip holds " + std::to_string(held) + " of the " +
                              std::to_string(c.tableFrames) + " frames its table declares";
    int round = 0;
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        const std::string job = road.browserJob ? BrowserJob(server.Port()) : HandJob(server.Port());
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
