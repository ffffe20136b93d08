// Every program a person runs answers a mistake on its command line with the reason, naming the bad value, and a
// non-zero exit; --help gives the usage at once and makes nothing; a stopped benchmark leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Processes.h"
#include "tests/support/TestEnv.h"
#include "tests/tools/ProgramRun.h"

namespace
{
namespace fs = std::filesystem;
using toolstest::ProgramResult;
using toolstest::ReadText;
using toolstest::RunProgram;

// The programs' paths come from build macros; kBench and kTools end in '/', so a program's name is
// appended as is.
const std::string kRixsim = KORVO_RIXSIM;
const std::string kSubagent = KORVO_SNMP_SUBAGENT;
const std::string kValdrin = KORVO_VALDRIN;
const std::string kBench = std::string(KORVO_BENCH_DIR) + "/";
const std::string kTools = std::string(KORVO_SOURCE_DIR) + "/tools/";

// code is the exit code expected and said a piece of the output it must hold.
struct Case {
    std::string command;  // run by the shell in an empty folder holding "file" and "root/clips/"
    int code;
    std::string said;
};

// Commands run in the test folder, so "root", "root/clips" and "file" name what the test made
// there; paths are single-quoted so a build path with spaces still works.
std::vector<Case> Cases()
{
    const std::string rixsim = "'" + kRixsim + "'";
    const std::string subagent = "'" + kSubagent + "'";
    // Valdrin's cases set QT_QPA_PLATFORM=offscreen to start with no display, or unset DISPLAY,
    // WAYLAND_DISPLAY and QT_QPA_PLATFORM to reach its no-display check and usage errors.
    std::vector<Case> cases = {
        {rixsim, 2, "rixsim: --root <folder> is required"},
        {rixsim + " --root missing", 2, "rixsim: --root missing: no such folder"},
        {rixsim + " --root file", 2, "rixsim: --root file: not a folder"},
        {rixsim + " --root", 2, "rixsim: --root needs a value"},
        {rixsim + " --root root --port abc", 2, "rixsim: --port abc: not a port number (0 to 65535)"},
        {rixsim + " --root root --port 99999", 2, "rixsim: --port 99999: not a port number (0 to 65535)"},
        {rixsim + " --root root --gbe-port -1", 2, "rixsim: --gbe-port -1: not a port number (0 to 65535)"},
        {rixsim + " --root root --block-size 3", 2, "rixsim: --block-size 3: the block size is 2 or 8 (MB)"},
        {rixsim + " --root root --bogus 1", 2, "rixsim: unknown option --bogus"},
        {rixsim + " --root root --address myhost", 2, "rixsim: --address myhost: not an IPv4 address in dotted form"},
        {rixsim + " --root root --address 1.2.3", 2, "not an IPv4 address"},
        {rixsim + " --root root --record-rate 0", 2,
         "rixsim: --record-rate 0: fields a second, above 0 and up to 1000"},
        {rixsim + " --root root --record clips/none.CLP", 1,
         "rixsim: --record clips/none.CLP: not a clip of the folder"},
        {rixsim + " --help", 0, "0 lets the system choose"},
        {rixsim + " --help", 0, "names none is given the first sequence the server does not know, written\n"},
        {rixsim + " --help", 0, "retr:<fault>"},
        {rixsim + " --root root --fault retr:hold:5", 2, "rixsim: --fault retr:hold:5: not refuse:<code>:<bytes>"},
        {rixsim + " --root root --fault full:0", 2, "rixsim: --fault full:0: <sessions> is 1 to 1000000"},
        {subagent + " --bogus", 2, "nodwell-subagent: unknown option --bogus"},
        {subagent + " --bogus 1", 2, "nodwell-subagent: unknown option --bogus"},
        {subagent + " --trap-port x --library l", 2, "bad number for --trap-port: x"},
        {subagent + " --help", 0, "usage: "},
        {subagent + " --library l --agentx bogus:::", 2, "--agentx bogus:::: not an AgentX address"},
        {subagent + " --library l --agentx tcp:127.0.0.1:0", 2, "not an AgentX address"},
        {subagent + " --library l --state-dir /proc/nope", 2, "--state-dir /proc/nope: cannot make the folder"},
        {subagent + " --library l --state-dir file", 2, "--state-dir file: not a folder"},
        {"env QT_QPA_PLATFORM=offscreen KORVO_REGISTRY_ROOT=/proc/nope '" + kValdrin + "'", 1,
         "Valdrin: cannot keep its files in /proc/nope, KORVO_REGISTRY_ROOT (its settings): cannot make the folder"},
        {"env QT_QPA_PLATFORM=offscreen KORVO_REGISTRY_ROOT=root KORVO_DRIVE_ROOT=file '" + kValdrin + "'", 1,
         "Valdrin: cannot keep its files in file, KORVO_DRIVE_ROOT (its log): not a folder"},
        {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + kValdrin + "' --bogus", 2,
         "Valdrin: Unknown option 'bogus'.\nUsage: "},
        {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + kValdrin + "' extra-arg", 2,
         "Valdrin: takes no arguments, was given extra-arg\nUsage: "},
        {"env QT_QPA_PLATFORM=offscreen '" + kValdrin + "' --help", 0, "Usage: "},
        {"env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + kValdrin + "'", 2,
         "Valdrin: needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set; without one run it under xvfb-run"},
        {kTools + "check-layers --help", 0, "Usage: tools/check-layers [ROOT]"},
        {kTools + "check-layers --bogus", 2, "check-layers: unknown argument --bogus"},
        {kTools + "check-layers root", 2, "is no project root (it has no README.md)"},
        {kTools + "make-imx-samples --help", 0, "usage: make-imx-samples <dir>"},
        {kTools + "make-imx-samples --bogus", 1, "make-imx-samples: unknown option --bogus"},
        {"bash " + kTools + "make-test-media --help", 0, "usage: make-test-media <testdata>"},
        {"bash " + kTools + "make-test-media", 2, "usage: make-test-media <testdata>"},
        {kTools + "skipped-tests missing", 1, "skipped-tests: no build tree missing"},
        {kTools + "skipped-tests root", 1, "skipped-tests: no test run recorded in root"},
        {"bash " + kTools + "test --help", 0, "usage: tools/test"},
        {"bash " + kTools + "test --bogus", 2, "test: unknown argument --bogus"},
        {"bash " + kTools + "test -R Foo", 2, "test: unknown argument -R"},
        {"bash " + kTools + "main-job --help", 0, "usage: tools/main-job"},
        {"bash " + kTools + "main-job --bogus", 2, "main-job: unknown argument --bogus"},
        {"'" KORVO_MAIN_JOB "' --help", 0, "usage: korvo_main_job [WORK_FOLDER]"},
    };
    const char* benches[] = {"bench_dornsend", "bench_ftp",    "bench_imx_writer", "bench_mxf",
                             "bench_parvex",   "bench_recalo", "bench_receiver",   "bench_file_io"};
    // Each benchmark gets a --help case, whose usage names it, and an unknown-option case.
    for (const char* bench : benches) {
        cases.push_back({kBench + bench + " --help", 0, "usage: " + std::string(bench)});
        cases.push_back({kBench + bench + " --bogus", 2, "unknown option --bogus"});
    }
    // One order for all: [folder] [size in MiB] [the benchmark's own count].
    for (const char* bench : benches)
        cases.push_back({kBench + bench + " missing", 2, "no folder missing (give one that exists)"});
    // The five benchmarks that take a size reject "12x" as one.
    for (const char* bench : {"bench_dornsend", "bench_ftp", "bench_recalo", "bench_receiver", "bench_file_io"})
        cases.push_back({kBench + bench + " root 12x", 2, "size in MiB 12x: not a whole number from 1 to 65536"});
    // These three take only a folder, so a second argument is one too many.
    for (const char* bench : {"bench_parvex", "bench_mxf", "bench_imx_writer"})
        cases.push_back({kBench + bench + " root 16", 2, "one argument too many: 16"});
    // Third arguments, each the benchmark's own count: runs for bench_ftp and bench_receiver,
    // block size for bench_file_io.
    cases.push_back({kBench + "bench_ftp root 16 0", 2, "runs 0: not a whole number from 1 to 100"});
    cases.push_back({kBench + "bench_receiver root 1 0", 2, "runs 0: not a whole number from 1 to 100"});
    cases.push_back({kBench + "bench_file_io root 1 1000", 2, "block size 1000: not a whole number"});
    return cases;
}

// The folder's entries, so that a case that made or removed one is seen.
std::vector<std::string> Entries(const fs::path& folder)
{
    std::vector<std::string> names;
    // Paths relative to the folder, recursing into subfolders, so a file made deep in root/clips
    // is seen too.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(entry.path().lexically_relative(folder).string());
    // Sorted, since directory iteration has no fixed order, so two listings of the same tree
    // compare equal.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ProgramArguments, EachMistakeIsNamedAndHelpMakesNothing)
{
    const fs::path dir = testsupport::TestRoot() / "arguments";
    fs::remove_all(dir);
    fs::create_directories(dir / "root" / "clips");
    std::ofstream(dir / "file") << "a file";
    // Taken once; every case must leave exactly this tree, so a case that makes or removes
    // anything fails, --help runs included.
    const std::vector<std::string> before = Entries(dir);
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.command);
        // 60 s each bounds a program that waits instead of refusing.
        const ProgramResult run = RunProgram(c.command, dir, 60);
        EXPECT_EQ(c.code, run.code) << run.output;
        EXPECT_NE(std::string::npos, run.output.find(c.said)) << run.output;
        // A Python traceback or "terminate called" from an uncaught C++ exception means the
        // mistake escaped the program's own message.
        EXPECT_EQ(std::string::npos, run.output.find("Traceback")) << run.output;
        EXPECT_EQ(std::string::npos, run.output.find("terminate called")) << run.output;
        EXPECT_EQ(before, Entries(dir));
    }
}

// As root, an unreadable folder is made so for the user the simulator runs as; as another user, for that user.
TEST(ProgramArguments, RixsimNamesAFolderItCannotRead)
{
    // Named with the process id so two runs at once use different folders.
    const fs::path dir = fs::temp_directory_path() / ("korvo-rixsim-unreadable-" + std::to_string(getpid()));
    fs::create_directories(dir / "root" / "clips" / "locked");
    // The folders on the way to locked are readable and traversable by group and others, so a run
    // as another user reaches clips and fails only at locked.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    for (const fs::path& sub : {dir / "root", dir / "root" / "clips"})
        fs::permissions(sub, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // locked alone has no permission bits, so listing it fails with "Permission denied".
    fs::permissions(dir / "root" / "clips" / "locked", fs::perms::none);
    // Run as root, the simulator would read past the permission bits, so setpriv runs it under
    // another user and group with no supplementary groups; another user runs it directly.
    const std::string as = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    const ProgramResult run = RunProgram(
        "env ASAN_OPTIONS=detect_leaks=0 " + as + "'" + kRixsim + "' --root root --port 0 --gbe-port 0", dir, 60);
    // Restored before remove_all, which cannot enter a folder with no permissions; cleanup comes
    // before the checks, so a failed expectation still leaves nothing behind.
    fs::permissions(dir / "root" / "clips" / "locked", fs::perms::owner_all);
    fs::remove_all(dir);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("rixsim: cannot read root/clips/locked: Permission denied"))
        << run.output;
}

// A FIFO among the clips would hold the simulator before it serves, for as long as nothing writes to it.
TEST(ProgramArguments, RixsimNamesAFileThatIsNotRegular)
{
    const fs::path dir = testsupport::TestRoot() / "rixsim-fifo";
    fs::remove_all(dir);
    fs::create_directories(dir / "root" / "clips");
    // Opening a FIFO for reading waits for a writer, so a simulator that opened X.CLP would hang;
    // the 30 s limit bounds that case.
    ASSERT_EQ(0, mkfifo((dir / "root" / "clips" / "X.CLP").c_str(), 0644));
    const ProgramResult run = RunProgram("'" + kRixsim + "' --root root --port 0 --gbe-port 0", dir, 30);
    fs::remove_all(dir);
    EXPECT_EQ(1, run.code) << run.output;
    EXPECT_NE(std::string::npos, run.output.find("rixsim: cannot read root/clips/X.CLP: not a regular file"))
        << run.output;
}

// A benchmark stopped by SIGTERM while it works stops the server it started and removes its files.
TEST(ProgramArguments, ABenchmarkStoppedBySigtermLeavesNoServerAndNoFiles)
{
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "python3 not installed";
    const fs::path dir = testsupport::TestRoot() / "stopped-bench";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string program = kBench + "bench_ftp";
    const pid_t pid = fork();
    if (pid == 0) {
        // TMPDIR points the benchmark's temporary files into dir, which must be empty again at the
        // end.
        setenv("TMPDIR", dir.c_str(), 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        // Standard output goes to dir.out, beside dir rather than in it, so it is not counted
        // among the benchmark's files; standard error is dropped. Arguments: folder, 1024 MiB, 1
        // run.
        if (freopen((dir.string() + ".out").c_str(), "w", stdout) && freopen("/dev/null", "w", stderr))
            execl(program.c_str(), program.c_str(), dir.c_str(), "1024", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Its FTP server runs and its files are there.
    std::vector<pid_t> server;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls every 20 ms until a child process appears, the benchmark ends, or 120 s pass; an empty
    // list then means it started no server.
    while ((server = platform::Descendants(pid)).empty() && platform::ProcessRuns(pid) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(server.empty()) << "bench_ftp started no server: " << ReadText(dir.string() + ".out");
    // Files already in dir show the benchmark wrote before the signal, so the final empty check
    // proves it removed them.
    EXPECT_FALSE(fs::is_empty(dir));
    ASSERT_EQ(0, kill(pid, SIGTERM));
    int status = 0;
    waitpid(pid, &status, 0);
    // 128 plus SIGTERM's number, the shell's convention for a run ended by a handled signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    // Each server process gets up to 10 s to end after the benchmark exits.
    for (pid_t child : server) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (platform::ProcessRuns(child) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(platform::ProcessRuns(child))
            << child << ": " << ReadText("/proc/" + std::to_string(child) + "/cmdline");
    }
    // The message is built only when the check fails, so front() runs on a non-empty list and
    // names one leftover entry.
    EXPECT_TRUE(fs::is_empty(dir)) << Entries(dir).front();
}

}  // namespace
