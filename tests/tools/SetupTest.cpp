// The machine set-up as the test command runs it: it leaves no service of its packages' own that nobody asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tests/tools/ProgramRun.h"

namespace
{
namespace fs = std::filesystem;

// vsftpd's own service would start an FTP server on port 21 at boot; the tests and the benchmark start vsftpd
// themselves, each on a port of its own.
TEST(ToolsSetup, LeavesVsftpdsOwnServiceOff)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the set-up turns services off as root only";
    const toolstest::ProgramResult setup = toolstest::RunProgram(
        "bash '" + std::string(KORVO_SOURCE_DIR) + "/tools/setup'", testsupport::TestRoot(), 1800);
    ASSERT_EQ(setup.code, 0) << setup.output;
    if (!fs::exists("/usr/sbin/vsftpd"))
        GTEST_SKIP() << "vsftpd is not installed";
    std::vector<fs::path> starts;
    for (const char* folder : {"/etc/rc2.d", "/etc/rc3.d", "/etc/rc4.d", "/etc/rc5.d"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("S") && name.ends_with("vsftpd"))
                starts.push_back(entry.path());
        }
    }
    const fs::path wanted = "/etc/systemd/system/multi-user.target.wants/vsftpd.service";
    if (fs::exists(fs::symlink_status(wanted)))
        starts.push_back(wanted);
    EXPECT_TRUE(starts.empty()) << "vsftpd starts at boot through " << starts.front();
}

}  // namespace
