// The main job as a person starts it: what it refuses before touching anything, the one run per folder, a stop
// half-way, and the build's own words when the build fails. No road runs long here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "platform/Processes.h"
#include "platform/SharedMemory.h"
#include "tests/support/TestEnv.h"
#include "tests/tools/ProgramRun.h"

namespace
{
namespace fs = std::filesystem;
using platform::Descendants;
using toolstest::ProgramResult;
using toolstest::ReadText;
using toolstest::RunProgram;

// The main job's program, taken from the KORVO_MAIN_JOB macro; every Job call and the forked first
// run start this path.
const std::string kJob = KORVO_MAIN_JOB;

// Each test gets a folder of its own under the test root, named after the test, so two tests never
// share a work folder or see each other's leftovers.
class MainJob : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name becomes the folder's name, so a rerun of one test finds and clears the
        // folder its last run left.
        _dir = testsupport::TestRoot() / "mainjob" / info->name();
        // Clearing before making means checks such as fs::is_empty or Entries see only what this
        // run made.
        fs::remove_all(_dir);
        fs::create_directories(_dir);
    }

    // The job in the test's folder with the environment given (NAME=value ...).
    ProgramResult Job(const std::string& environment, const std::string& args) const
    {
        // The environment and arguments go into the shell line as they are, so a value with spaces
        // must carry its own quotes, as in 'KORVO_MAIN_BREAK=IMX 50 file'; an empty environment
        // leaves a bare env, which runs the job with the inherited environment.
        return RunProgram("env " + environment + " '" + kJob + "' " + args, _dir);
    }

    // The folder Job runs in, so a relative work folder such as "work" lands inside it.
    fs::path _dir;
};

bool Holds(const std::string& text, const std::string& part)
{
    // A plain substring search; an empty part is found in any text.
    return text.find(part) != std::string::npos;
}

TEST_F(MainJob, RefusesAFolderItDidNotMakeAndLeavesItsFiles)
{
    fs::create_directories(_dir / "mine");
    std::ofstream(_dir / "mine" / "notes.txt") << "the user's";
    std::ofstream(_dir / "here.txt") << "the user's";
    // "." is the test folder itself, which holds here.txt and the folder mine, so both runs must
    // be refused.
    for (const char* folder : {"mine", "."}) {
        SCOPED_TRACE(folder);
        const ProgramResult run = Job("", folder);
        EXPECT_EQ(2, run.code) << run.output;
        EXPECT_TRUE(
            Holds(run.output, std::string("the work folder ") + folder + " holds files the main job did not make"))
            << run.output;
    }
    EXPECT_EQ("the user's", ReadText(_dir / "mine" / "notes.txt"));
    EXPECT_EQ("the user's", ReadText(_dir / "here.txt"));
    // The job's marker file must not appear in a folder it refused.
    EXPECT_FALSE(fs::exists(_dir / "mine" / ".korvo-main-job"));
}

TEST_F(MainJob, HelpGivesUsageAndAnUnknownOptionIsNamed)
{
    for (const char* help : {"--help", "-h"}) {
        const ProgramResult run = Job("", help);
        EXPECT_EQ(0, run.code) << run.output;
        EXPECT_TRUE(Holds(run.output, "usage: korvo_main_job [WORK_FOLDER]")) << run.output;
    }
    const ProgramResult bad = Job("", "--bogus");
    EXPECT_EQ(2, bad.code) << bad.output;
    EXPECT_TRUE(Holds(bad.output, "main job: unknown option --bogus")) << bad.output;
    // An unknown option must be refused before anything is made, or "--bogus" could end up as a
    // work folder in _dir.
    EXPECT_TRUE(fs::is_empty(_dir)) << "a folder named after an option was made";
}

// The switches are read before the folder is touched: a refused run makes and clears nothing.
TEST_F(MainJob, SwitchesThatNameNoRoadOrAnUnbreakableOneAreRefused)
{
    struct Case {
        std::string environment;
        std::string said;
    };
    // Each environment is one or more shell words; a value with spaces is quoted whole so that env
    // sees NAME=value as one word.
    const Case cases[] = {
        {"KORVO_MAIN_ROADS=zzz", "KORVO_MAIN_ROADS=\"zzz\" is in no road's name; the roads:"},
        {"KORVO_MAIN_BREAK=zzz", "KORVO_MAIN_BREAK=\"zzz\" is no road's name"},
        {"'KORVO_MAIN_BREAK=IMX 50 file'", "KORVO_MAIN_BREAK=\"IMX 50 file\" is no road's name"},
        {"'KORVO_MAIN_BREAK=VC-3 playout cancelled'", "names a road that cannot be broken"},
        {"'KORVO_MAIN_BREAK=IMX 50 simulator killed'", "names a road that cannot be broken"},
        {"'KORVO_MAIN_BREAK=SNMP agent via snmpd'", "names a road that cannot be broken"},
        {"'KORVO_MAIN_ROADS=SNMP' 'KORVO_MAIN_BREAK=IMX 50 file via libAmbrel'",
         "names a road that KORVO_MAIN_ROADS leaves out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.environment);
        const ProgramResult run = Job(c.environment, "work");
        EXPECT_EQ(2, run.code) << run.output;
        EXPECT_TRUE(Holds(run.output, c.said)) << run.output;
        // The list names every road, so that the next try can be right.
        EXPECT_TRUE(Holds(run.output, "\n  IMX 50 file via libAmbrel")) << run.output;
        EXPECT_TRUE(Holds(run.output, "\n  SNMP agent via snmpd  (cannot be broken)")) << run.output;
        // No "work" folder shows the switches were read before the folder was made.
        EXPECT_FALSE(fs::exists(_dir / "work"));
    }
}

TEST_F(MainJob, AFolderItCannotMakeIsAClearError)
{
    std::ofstream(_dir / "file") << "a file";
    // "file" is a regular file, so making file/work fails with the system's "Not a directory",
    // which must reach the output in the job's own message.
    const ProgramResult run = Job("KORVO_MAIN_ROADS=SNMP", "file/work");
    EXPECT_EQ(2, run.code) << run.output;
    EXPECT_TRUE(Holds(run.output, "main job: cannot make the work folder file/work: Not a directory")) << run.output;
    // "terminate" would mean the failure escaped as an uncaught exception instead of that message.
    EXPECT_FALSE(Holds(run.output, "terminate")) << run.output;
}

// Polls done every 50 ms; done is checked before the deadline, so it runs at least once even with
// a zero limit, and false comes back only once the limit has passed with done still false.
template <class Done>
bool WaitFor(Done done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A second run in the folder of one that runs is refused and changes nothing there; the first, stopped by
// SIGTERM with its output in a file, keeps every line it printed and leaves no snmpd, snmptrapd, sub-agent or
// shared object behind.
TEST_F(MainJob, ASecondRunIsRefusedWhileTheFirstRunsAndSigtermLeavesNothingRunning)
{
    if (!fs::exists("/usr/sbin/snmpd") || !fs::exists("/usr/sbin/snmptrapd"))
        GTEST_SKIP() << "snmpd and snmptrapd not installed (Debian packages snmpd and snmptrapd)";
    const fs::path work = _dir / "work";
    const fs::path output = _dir / "first.out";
    // The child sends its standard output and error to first.out, which the test polls, limits the
    // job to the snmpd road, and runs it with the work folder as its one argument; 127 means the
    // exec failed.
    const pid_t first = fork();
    if (first == 0) {
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("KORVO_MAIN_ROADS", "SNMP agent via snmpd", 1);
        execl(kJob.c_str(), kJob.c_str(), work.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(first, 0);
    // The daemons and the sub-agent run once the agent answers through them.
    const bool serving =
        WaitFor([&] { return Holds(ReadText(output), "the sub-agent host serves"); }, std::chrono::seconds(120));
    // On timeout the first run is killed so it does not outlive the failed test.
    if (!serving)
        kill(first, SIGKILL);
    ASSERT_TRUE(serving) << ReadText(output);

    // The first run is frozen so its process tree cannot change while Descendants reads it and
    // while the second run is tried; the second's refusal then cannot come from the first having
    // already ended.
    kill(first, SIGSTOP);
    const std::vector<pid_t> started = Descendants(first);
    const ProgramResult second = Job("'KORVO_MAIN_ROADS=SNMP agent via snmpd'", "work");
    // Resumed before the checks, so an early ASSERT return leaves it running, not stopped.
    kill(first, SIGCONT);
    EXPECT_EQ(2, second.code) << second.output;
    EXPECT_TRUE(Holds(second.output, "another main job runs in work")) << second.output;
    EXPECT_TRUE(fs::exists(work / "snmp" / "snmpd.conf")) << "the second run cleared the first's folder";
    // At least three descendants: snmpd, snmptrapd and the sub-agent, as the message says.
    EXPECT_GE(started.size(), 3u) << "snmpd, snmptrapd and the sub-agent";

    ASSERT_EQ(0, kill(first, SIGTERM));
    int status = 0;
    waitpid(first, &status, 0);
    // A run stopped by a signal it handles reports 128 plus the signal's number, the shell's
    // convention for such an end.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    const std::string said = ReadText(output);
    EXPECT_TRUE(Holds(said, "main job: work folder ")) << said;
    EXPECT_TRUE(Holds(said, "the sub-agent host serves libNodwell.so")) << said;
    EXPECT_TRUE(Holds(said, "main job: stopped by SIGTERM")) << said;
    // Each process seen while the first run was frozen gets up to 10 s to end after SIGTERM.
    for (pid_t pid : started)
        EXPECT_TRUE(WaitFor([&] { return !platform::ProcessRuns(pid); }, std::chrono::seconds(10)))
            << pid << " still runs: " << ReadText("/proc/" + std::to_string(pid) + "/cmdline");

    // The shared objects of the job's runtime folder (its scope) end with the sub-agent.
    const char* saved = std::getenv("KORVO_RUNTIME_DIR");
    const std::string savedValue = saved ? saved : "";
    // ObjectName is worked out with KORVO_RUNTIME_DIR set to the job's run folder, so it yields
    // the prefix the job's own shared objects carry; substr(1) drops the first character, and the
    // rest is matched against the names in /dev/shm.
    setenv("KORVO_RUNTIME_DIR", (work / "run").c_str(), 1);
    const std::string scope = platform::SharedMemory::ObjectName("").substr(1);
    // The variable is restored, or unset when it was unset before, so later tests in this process
    // see the environment as it was.
    saved ? setenv("KORVO_RUNTIME_DIR", savedValue.c_str(), 1) : unsetenv("KORVO_RUNTIME_DIR");
    for (const auto& entry : fs::directory_iterator("/dev/shm"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(scope)) << entry.path();
}

// The build of tools/main-job fails in a tree whose cmake breaks: the build's own words are shown.
TEST_F(MainJob, ABuildFailureShowsTheBuildsOutput)
{
    fs::create_directories(_dir / "bin");
    // This cmake, first on PATH, fails only when called with --build, printing a compiler-style
    // error line; other calls succeed.
    std::ofstream(_dir / "bin" / "cmake")
        << "#!/bin/sh\n"
           "case \"$*\" in *--build*) echo 'Broken.cpp:1:1: error: broken on purpose';"
           " exit 1;; esac\n";
    // owner_all makes it executable, without which the shell would skip it and find the next cmake
    // on PATH.
    fs::permissions(_dir / "bin" / "cmake", fs::perms::owner_all);
    // KORVO_MAIN_BUILD puts the build folder inside the test folder; the script must exit 1, pass
    // on the build's own line and add its message.
    const ProgramResult run = RunProgram("env PATH='" + (_dir / "bin").string() + "':\"$PATH\" KORVO_MAIN_BUILD='" +
                                             (_dir / "build").string() + "' bash " KORVO_SOURCE_DIR "/tools/main-job",
                                         _dir);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_TRUE(Holds(run.output, "Broken.cpp:1:1: error: broken on purpose")) << run.output;
    EXPECT_TRUE(Holds(run.output, "main-job: the build failed")) << run.output;
    // A failed build must leave no main-job program behind in the build folder.
    EXPECT_FALSE(fs::exists(_dir / "build" / "main-job"));
}

// A build or work folder tools/main-job cannot make is named with its variable (a cmake that builds nothing
// stands in for the build).
TEST_F(MainJob, AFolderTheScriptCannotMakeNamesItsVariable)
{
    fs::create_directories(_dir / "bin");
    // A cmake that exits 0 for every call, so each run reaches the folder checks.
    std::ofstream(_dir / "bin" / "cmake") << "#!/bin/sh\nexit 0\n";
    fs::permissions(_dir / "bin" / "cmake", fs::perms::owner_all);
    std::ofstream(_dir / "file") << "a file";
    const std::string build = (_dir / "build").string();
    const std::string file = (_dir / "file").string();
    const struct {
        std::string environment;
        std::string said;
    } cases[] = {
        {"KORVO_MAIN_BUILD=/proc/x", "main-job: cannot make the build folder /proc/x (KORVO_MAIN_BUILD): No such file"},
        {"KORVO_MAIN_BUILD=" + file + "/build",
         "main-job: cannot make the build folder " + file + "/build (KORVO_MAIN_BUILD): Not a directory"},
        {"KORVO_MAIN_BUILD=/proc", "main-job: cannot write in the build folder /proc (KORVO_MAIN_BUILD)"},
        {"KORVO_MAIN_BUILD=" + build + " KORVO_MAIN_WORK=/proc/x",
         "main-job: cannot make the work folder /proc/x (KORVO_MAIN_WORK): No such file"},
        {"KORVO_MAIN_BUILD=" + build + " KORVO_MAIN_WORK=" + file,
         "main-job: cannot make the work folder " + file + " (KORVO_MAIN_WORK): File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment);
        const ProgramResult run = RunProgram("env PATH='" + (_dir / "bin").string() + "':\"$PATH\" " +
                                                 c.environment + " bash " KORVO_SOURCE_DIR "/tools/main-job",
                                             _dir);
        EXPECT_EQ(1, run.code) << run.output;
        EXPECT_TRUE(Holds(run.output, c.said)) << run.output;
        // No "mkdir:" line: the script's message, naming the variable, is the only report of the
        // failure.
        EXPECT_FALSE(Holds(run.output, "mkdir:")) << run.output;
    }
}

}  // namespace
