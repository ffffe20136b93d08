// Playouts through the transfer service and libDornsend.so to video server simulators that cannot take the
// session now ("421 Too many connections" in place of the welcome, or to USER): the server is asked again within
// the plug-in's bound; a playout it lets in later is complete, and one it never lets in fails there, its closing
// line naming the server and its answer rather than a closed connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "tests/rixclient/RixTestHelpers.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;

constexpr int kFrames = 25;

struct BusyServer {
    const char* name;
    const char* command;  // what the main server answers with 421
    int32_t times;        // -1: every time
    bool backup;          // a backup that takes the clip
    // What the closing line says of the main server after "main server lost: " (%u its port); null: the main
    // takes the clip in the end.
    const char* cause;
};

class DornsendBusyServers : public ::testing::TestWithParam<BusyServer>
{
protected:
    void SetUp() override
    {
        for (auto& server : _servers) {
            server = std::make_unique<rixsim::CRixSimServer>(rixsim::RixSimConfig());
            server->Store().AddDirectory("/clips");
            ASSERT_TRUE(server->Start());
        }
        _dir = testsupport::FreshDir(std::string("DornsendBusyServers_") + GetParam().name);
    }

    std::string Host(int n) const { return "127.0.0.1:" + std::to_string(_servers[n]->FtpPort()); }
    static std::string ClipPath(int n, const char* extension)
    {
        return std::string("/clips/000110A_") + (n == 0 ? "MAINID01" : "BACKID02") + "_Match final             " +
               extension;
    }

    std::unique_ptr<rixsim::CRixSimServer> _servers[2];
    fs::path _dir;
};

TEST_P(DornsendBusyServers, ABusyServerIsAskedAgainWithinTheBoundAndNamed)
{
    const BusyServer& c = GetParam();
    _servers[0]->AddFault(rixtest::TooManyConnections(c.command, c.times));

    const std::vector<std::string> frames = ImxFrames(50, true, kFrames);
    CompositionSpec plan;
    plan.duration = kFrames;
    plan.tracks = {0, 1, 2};
    plan.targets = {{"TGT-Mode", "RixFtp"},
                    {"TGT-Name", "Match/final"},
                    {"TGT-LouthIdMain", "MAINID01"},
                    {"TGT-LouthIdBackup", "BACKID02"},
                    {"TGT-Serial", "12340"},
                    {"TGT-Address", "ftp://" + Host(0) + (c.backup ? "+" + Host(1) : std::string()) + "/clips/110A"}};
    const fs::path media = _dir / "media";
    WriteMediaFolder(media, "IMX", frames, plan, 1920);
    const std::string composition = (_dir / "composition.xml").string();
    WriteComposition(composition, plan);
    tessan::CPlayoutTransfer playout(composition, media.string());
    playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
    const auto start = std::chrono::steady_clock::now();
    const tessan::TransferResult result = playout.Run();
    const auto took = std::chrono::steady_clock::now() - start;

    // Asked again: more sessions than the one refused.
    EXPECT_GE(_servers[0]->FtpSessions(), 2u);
    // The plug-in gives a server that will not take the session 30 s; a moment more for a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(36));
    EXPECT_EQ(result.complete, !c.cause || c.backup) << result.pluginText;
    if (!c.cause) {
        EXPECT_EQ(result.frames, kFrames) << result.pluginText;
        EXPECT_TRUE(_servers[0]->Store().Info(ClipPath(0, ".CLP")));
        return;
    }
    char cause[200];
    std::snprintf(cause, sizeof cause, c.cause, static_cast<unsigned>(_servers[0]->FtpPort()));
    EXPECT_NE(result.pluginText.find(std::string("main server lost: ") + cause), std::string::npos)
        << result.pluginText;
    for (const char* extension : {".CLP", ".XML"})
        EXPECT_FALSE(_servers[0]->Store().Info(ClipPath(0, extension))) << extension;
    if (c.backup) {
        EXPECT_TRUE(_servers[1]->Store().Info(ClipPath(1, ".CLP")));
        EXPECT_NE(result.pluginText.find("the clip is kept on the backup server: ftp://" + Host(1)), std::string::npos)
            << result.pluginText;
    }
}

// clang-format off
const BusyServer kBusyServers[] = {
    {"BusyAtTheWelcomeTwice", "WELCOME", 2, false, nullptr},
    {"BusyAtTheLogIn", "USER", -1, false, "log-in refused by 127.0.0.1:%u: 421 Too many connections"},
    {"MainBusyAtTheWelcome", "WELCOME", -1, true, "127.0.0.1:%u refused the session: \"421 Too many connections\""},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DornsendBusyServers, ::testing::ValuesIn(kBusyServers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
