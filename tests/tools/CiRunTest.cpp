// The continuous integration's entry as CI starts it: the README's two commands in their order, the run failing
// when either fails. Stand-ins of the two commands, in a copy of the entry, say they ran and end as told.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/TestEnv.h"
#include "tests/tools/ProgramRun.h"

namespace
{
namespace fs = std::filesystem;

TEST(CiRun, RunsTheMainJobThenTheTestsAndFailsWhenEitherFails)
{
    const fs::path root = testsupport::TestRoot() / "ci-run";
    const struct {
        int mainJob;
        int tests;
        int expected;
    } cases[] = {{0, 0, 0}, {3, 0, 3}, {0, 5, 5}, {3, 5, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("main job " + std::to_string(c.mainJob) + ", tests " + std::to_string(c.tests));
        fs::remove_all(root);
        fs::create_directories(root / ".ci");
        fs::create_directories(root / "tools");
        fs::copy_file(fs::path(KORVO_SOURCE_DIR) / ".ci" / "run", root / ".ci" / "run");
        std::ofstream(root / "tools" / "main-job") << "echo main-job ran in \"$PWD\"\nexit " << c.mainJob << "\n";
        std::ofstream(root / "tools" / "test") << "echo test ran in \"$PWD\"\nexit " << c.tests << "\n";
        // Started from another folder, as CI may: both commands run from the project's root.
        const toolstest::ProgramResult run = toolstest::RunProgram("bash '" + (root / ".ci" / "run").string() + "'",
                                                                   testsupport::TestRoot());
        EXPECT_EQ(run.code, c.expected) << run.output;
        const std::string here = " ran in " + root.string() + "\n";
        EXPECT_EQ(run.output, "main-job" + here + "test" + here);
    }
    fs::remove_all(root);
}

}  // namespace
