// curl as an independent FTP client of the simulator, in-process and through the program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "outside/rix/CRixClipTable.h"
#include "outside/rix/CRixSimServer.h"
#include "tests/outside/RixSimProgramRun.h"
#include "tests/outside/RixSimTestClient.h"
#include "tests/support/TestEnv.h"

using namespace rixsim;
using namespace rixsimtest;

namespace
{

// Runs `curl --version` through the shell, discarding its output. A zero exit means curl can be
// started, so the tests that need it skip rather than fail where it is missing.
bool HaveCurl()
{
    return std::system("curl --version >/dev/null 2>&1") == 0;
}

// Runs curl with the arguments; its exit code and what it wrote to stdout.
std::pair<int, std::string> Curl(const std::string& szArgs)
{
    // `-s` hides the progress meter while `-S` still reports errors on stderr, so stdout holds
    // only the listing or file body. `--max-time 20` makes a stalled transfer end with a nonzero
    // exit instead of hanging the test.
    std::string szCommand = "curl -s -S --max-time 20 " + szArgs;
    FILE* pipe = popen(szCommand.c_str(), "r");
    if (!pipe)
        return {-1, ""};
    std::string szOut;
    char buffer[4096];
    // Reads until `fread` returns 0 at end of stream and appends exactly n bytes each time, so NUL
    // bytes in a download survive into the string.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        szOut.append(buffer, n);
    int rc = pclose(pipe);
    // `pclose` gives a wait status rather than the exit code. A curl ended by a signal reports -1,
    // the same as a failed `popen`.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, szOut};
}

void WriteFile(const std::filesystem::path& path, const std::string& sz)
{
    // Creates the missing parent folders first, so callers can write into nested clip folders that
    // do not exist yet. Binary mode keeps the bytes unchanged.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << sz;
}

TEST(RixSimCurl, ListsDownloadsAndUploadsPlainFiles)
{
    if (!HaveCurl())
        GTEST_SKIP() << "curl is not installed";
    CRixSimServer server;
    // The pattern is the low eight bits of i*7; for example, i=37 gives 259, stored as 3. The
    // pattern repeats only every 256 bytes and is not all zeros, so a reordered or missing chunk
    // of the 3,000,000 bytes changes the result.
    std::string szBig(3000000, '\0');
    for (size_t i = 0; i < szBig.size(); ++i)
        szBig[i] = char(i * 7);
    server.Store().AddFile("/media/big.bin", RixSimBytes(szBig.begin(), szBig.end()));
    server.Store().AddFile("/media/note.txt", RixSimBytes{'h', 'i'});
    ASSERT_TRUE(server.Start());
    // The trailing slash makes curl list the folder. Appending a file name to this URL fetches
    // that file instead.
    std::string szUrl = "ftp://127.0.0.1:" + std::to_string(server.FtpPort()) + "/media/";

    auto [rcList, szList] = Curl(szUrl);
    EXPECT_EQ(rcList, 0);
    // The listing goes in ASCII mode: curl turns its CR LF into LF.
    EXPECT_EQ(szList,
              "-rw-r--r-- 1 rix rix 3000000 Jan  1 00:00 big.bin\n"
              "-rw-r--r-- 1 rix rix 2 Jan  1 00:00 note.txt\n");

    auto [rcGet, szGot] = Curl(szUrl + "big.bin");
    EXPECT_EQ(rcGet, 0);
    // Compares with `==` inside `EXPECT_TRUE` so that a failure prints only the byte count, not 3
    // MB of data.
    EXPECT_TRUE(szGot == szBig) << szGot.size() << " bytes";

    std::filesystem::path upload = testsupport::TestRoot() / "curl-upload.bin";
    // Uploads a prefix of 1,234,567 bytes, a length different from big.bin. The store check below
    // therefore proves the upload arrived whole and did not come from the existing file.
    WriteFile(upload, szBig.substr(0, 1234567));
    EXPECT_EQ(Curl("-T " + upload.string() + " " + szUrl + "up.bin").first, 0);
    EXPECT_TRUE(server.Store().FileData("/media/up.bin") == RixSimBytes(szBig.begin(), szBig.begin() + 1234567));
    EXPECT_TRUE(server.WaitForJournal("STOR up.bin", 0));
}

TEST(RixSimProgram, ServesAFolder)
{
    if (!HaveCurl())
        GTEST_SKIP() << "curl is not installed";
    std::filesystem::path root = testsupport::TestRoot() / "rixsim-folder";
    // Two 0x200000-byte blocks with different last arguments, so their order in a retrieval can be
    // told apart.
    RixSimBytes vBlock0 = BavdBlock(0, 10, 0x200000, 1), vBlock1 = BavdBlock(10, 10, 0x200000, 2);
    std::string szClip = Str(vBlock0) + Str(vBlock1);
    std::string szXml = CRixClipTable::ForClip("demo", 0, 19).ToXml();
    WriteFile(root / "clips" / "000110A_demo.CLP", szClip);
    WriteFile(root / "clips" / "000110A_demo.XML", szXml);
    // Starts the simulator program on the folder. A port of 0 means it did not come up, and
    // `Errors()` then explains why.
    RixSimProgramRun run(KORVO_RIXSIM_PROGRAM, root);
    const uint16_t nPort = run.Port();
    ASSERT_NE(nPort, 0) << run.Errors();
    auto client = std::make_unique<FtpClient>(nPort);
    client->Login();
    client->Cmd("CWD /clips");
    // The expected data is the second block followed by the first. With `SITE SEEK -15` sent
    // before retrieval, the transfer starts at the second block and wraps around to the first.
    EXPECT_TRUE(client->Retrieve("000110A_demo.CLP", "SITE SEEK -15").first == Str(vBlock1) + Str(vBlock0));
    client->Cmd("QUIT");
    // Fetches the XML file with curl, an independent client, after the test client has quit. The
    // program must serve the file byte for byte as written.
    EXPECT_EQ(Curl("ftp://127.0.0.1:" + std::to_string(nPort) + "/clips/000110A_demo.XML").second, szXml);
    EXPECT_EQ(run.Stop(), 0);
}

}  // namespace

namespace
{

// The program announces the block size of the clips it serves, or the one asked for, and refuses a folder that
// would need two.
TEST(RixSimProgram, AnnouncesTheBlockSizeOfItsClips)
{
    const std::filesystem::path base = testsupport::TestRoot() / "rixsim-blocks";
    const std::string two = Str(BavdBlock(0, 10, 0x200000, 1)), eight = Str(BavdBlock(0, 10, 0x800000, 2));
    WriteFile(base / "two" / "clips" / "000110A_two.CLP", two);
    WriteFile(base / "eight" / "clips" / "000111A_eight.CLP", eight);
    // Four 2 MB blocks with their tables: 8 MB of bytes, still 2 MB blocks.
    WriteFile(base / "table" / "000112A_table.CLP", Str(TableBlock(0, 10, 1)) + Str(TableBlock(10, 20, 2)) +
                                                        Str(TableBlock(20, 30, 3)) + Str(TableBlock(30, 40, 4)));
    WriteFile(base / "mixed" / "a" / "000110A_two.CLP", two);
    WriteFile(base / "mixed" / "b" / "000111A_eight.CLP", eight);
    // The empty folder has no clips to decide the block size; the table shows it defaults to 8
    // unless `--block-size` is given.
    std::filesystem::create_directories(base / "empty");
    struct Case {
        const char* folder;
        std::vector<std::string> options;
        const char* welcomeEnd;  // "" when refused
        int exitCode;
        const char* error;
    };
    const Case cases[] = {
        {"two", {}, " B: 2", 0, ""},
        {"eight", {}, " B: 8", 0, ""},
        {"table", {}, " B: 2", 0, ""},
        {"empty", {}, " B: 8", 0, ""},
        {"empty", {"--block-size", "2"}, " B: 2", 0, ""},
        {"two", {"--block-size", "2"}, " B: 2", 0, ""},
        {"mixed", {}, "", 1, "mixes 2 MB clips (/a/000110A_two.CLP) and 8 MB clips (/b/000111A_eight.CLP)"},
        {"two", {"--block-size", "8"}, "", 1, "/clips/000110A_two.CLP holds 2 MB blocks, not the 8 MB of --block-size"},
        {"two", {"--block-size", "4"}, "", 2, "--block-size 2|8"},
    };
    for (const Case& c : cases) {
        // Labels each failure with the folder and the last option, for example "two 8", because
        // several cases share a folder.
        SCOPED_TRACE(std::string(c.folder) + (c.options.empty() ? "" : " " + c.options.back()));
        RixSimProgramRun run(KORVO_RIXSIM_PROGRAM, base / c.folder, c.options);
        // `ends_with("")` is always true, so for refused cases only the next check has any force.
        EXPECT_TRUE(run.Welcome().ends_with(c.welcomeEnd)) << run.Welcome();
        // The welcome must be empty exactly when the case is refused, that is, when `welcomeEnd`
        // is the empty string.
        EXPECT_EQ(run.Welcome().empty(), *c.welcomeEnd == '\0') << run.Welcome();
        EXPECT_EQ(run.Stop(), c.exitCode);
        // `find("")` returns 0, so accepted cases with no expected error always pass this check.
        EXPECT_NE(run.Errors().find(c.error), std::string::npos) << run.Errors();
    }
}

// The program reads a clip straight into its store: a large clip is held once, never with a second copy beside it.
TEST(RixSimProgram, HoldsALargeClipOnce)
{
    const std::filesystem::path base = testsupport::TestRoot() / "rixsim-large";
    // Clears earlier runs so that only the two folders written below are read.
    std::filesystem::remove_all(base);
    constexpr uint32_t kBlock = 0x800000;
    constexpr uint32_t kBlocks = 8;
    WriteFile(base / "small" / "clips" / "000110A_small.CLP", Str(BavdBlock(0, 10, kBlock, 1)));
    std::string szLarge;
    // Eight 0x800000-byte blocks make a 64 MiB clip. Each block has its own fill value and a start
    // 10 apart, so a misordered retrieval fails the comparison.
    for (uint32_t b = 0; b < kBlocks; ++b)
        szLarge += Str(BavdBlock(10 * b, 10, kBlock, static_cast<uint8_t>(b + 1)));
    WriteFile(base / "large" / "clips" / "000111A_large.CLP", szLarge);

    uint64_t peak[2] = {};
    for (int i = 0; i < 2; ++i) {
        RixSimProgramRun run(KORVO_RIXSIM_PROGRAM, base / (i == 0 ? "small" : "large"));
        ASSERT_NE(run.Port(), 0) << run.Errors();
        // The peak is read right after startup, before any transfer. Any growth therefore comes
        // from loading the folder, not from serving it.
        peak[i] = run.PeakResidentBytes();
        ASSERT_GT(peak[i], 0u);
        if (i == 1) {
            FtpClient client(run.Port());
            client.Login();
            client.Cmd("CWD /clips");
            EXPECT_TRUE(client.Retrieve("000111A_large.CLP").first == szLarge);
        }
        EXPECT_EQ(run.Stop(), 0);
    }
    // The large folder adds its clip once: a second copy beside it would take the growth past one and a half clips.
    const uint64_t clip = uint64_t{kBlock} * kBlocks;
    // `std::min` keeps the unsigned subtraction from wrapping if the large run peaks lower. The
    // bound is 96 MiB. For example, peaks of 20 MB and 90 MB give 70 MB of growth and pass, while
    // two 64 MiB copies would exceed it.
    EXPECT_LT(peak[1] - std::min(peak[1], peak[0]), clip * 3 / 2)
        << "peak " << (peak[1] >> 20) << " MB with the clip, " << (peak[0] >> 20) << " MB without";
    // Removes the 64 MiB clip so it does not stay on disk after the test.
    std::filesystem::remove_all(base);
}

}  // namespace

namespace
{

// A port taken by another program is named in the error, FTP or GbE, with the cause.
TEST(RixSimProgram, NamesThePortThatIsBusy)
{
    const std::filesystem::path root = testsupport::TestRoot() / "rixsim-busy";
    std::filesystem::create_directories(root);
    // Port 0 lets the system pick a free port. `busy` keeps it listening for the whole loop, so
    // the program's own listen on it must fail.
    const CRixSimSocket busy = CRixSimSocket::Listen("127.0.0.1", 0);
    ASSERT_TRUE(busy.IsOpen());
    const std::string port = std::to_string(busy.LocalPort());
    for (const char* option : {"--port", "--gbe-port"}) {
        SCOPED_TRACE(option);
        RixSimProgramRun run(KORVO_RIXSIM_PROGRAM, root, {option, port});
        EXPECT_EQ(run.Welcome(), "");
        EXPECT_EQ(run.Stop(), 1);
        // The error names the FTP port for `--port` and the GbE port for `--gbe-port`.
        const std::string which = std::string(option) == "--port" ? "FTP" : "GbE";
        EXPECT_NE(run.Errors().find("rixsim: cannot listen on 127.0.0.1, " + which + " port " + port +
                                    ": Address already in use"),
                  std::string::npos)
            << run.Errors();
    }
}

}  // namespace
