// The rixsim program's upload faults and announced version, as a client sees them on the wire.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "tests/outside/RixSimProgramRun.h"
#include "tests/support/FileTestKit.h"

using namespace rixsimtest;

namespace
{

struct UploadFaultCase {
    const char* pName;
    const char* pFault;
    const char* pVerb;
    const char* pFile;
    const char* pData;     // what the client uploads
    int nEnd;              // the upload's end reply, -1: the control connection closed without one
    const char* pEndText;  // the end reply's text, when one is checked
    const char* pHeld;     // what the server keeps of the file
    bool bReset;           // the client's data socket is reset (a close with every byte read would be orderly)
    int nLeastMs;          // the end reply comes no sooner after the client's end of its data
};

// A failed case is named, not dumped as bytes.
void PrintTo(const UploadFaultCase& c, std::ostream* out)
{
    *out << c.pName;
}

constexpr const char* kAborted = "426 Connection closed; transfer aborted";

// Each form of the option's help, on a STOR with data and on an APPE of nothing (as a client asking whether a clip
// is free sends it): the fault acts on the upload it meets.
const UploadFaultCase kUploadFaults[] = {
    {"Refuse452", "refuse:452:4", "STOR", "a.CLP", "abcdefgh", 452, "452 Insufficient storage space", "abcd", false, 0},
    {"Refuse426", "refuse:426:4", "STOR", "a.CLP", "abcdefgh", 426, kAborted, "abcd", false, 0},
    {"Refuse550AtTheEnd", "refuse:550:end", "STOR", "a.CLP", "abcdefgh", 550, "550 Permission denied", "abcdefgh",
     false, 0},
    {"Reset", "reset:4", "STOR", "a.CLP", "abcd", 426, kAborted, "abcd", true, 0},
    {"ResetAtTheEnd", "reset:end", "STOR", "a.CLP", "abcdefgh", 426, kAborted, "abcdefgh", true, 0},
    {"ResetBeforeItsBytesAtTheEnd", "reset:100", "STOR", "a.CLP", "abcdefgh", 426, kAborted, "abcdefgh", true, 0},
    {"CloseControl", "close-control:4", "STOR", "a.CLP", "abcdefgh", -1, nullptr, "abcd", false, 0},
    {"CloseControlAtTheEnd", "close-control:end", "STOR", "a.CLP", "abcdefgh", -1, nullptr, "abcdefgh", false, 0},
    {"StallAtTheEnd", "stall:end:400", "STOR", "a.CLP", "abcdefgh", 226, "226 Transfer complete", "abcdefgh", false,
     400},
    {"HoldEnd", "hold-end:400", "STOR", "a.CLP", "abcdefgh", 226, "226 Transfer complete", "abcdefgh", false, 400},
    {"AppendWithData", "reset:4", "APPE", "a.CLP", "abcdefgh", 426, kAborted, "abcd", true, 0},
    {"NotAClip", "refuse:452:4", "STOR", "a.txt", "abcdefgh", 226, "226 Transfer complete", "abcdefgh", false, 0},
    {"EmptyAppendRefused", "refuse:550:end", "APPE", "a.CLP", "", 550, "550 Permission denied", "", false, 0},
    {"EmptyAppendRefusedBeforeItsBytes", "refuse:452:4", "APPE", "a.CLP", "", 452, "452 Insufficient storage space", "",
     false, 0},
    {"EmptyAppendReset", "reset:end", "APPE", "a.CLP", "", 426, kAborted, "", true, 0},
    {"EmptyAppendClosesControl", "close-control:end", "APPE", "a.CLP", "", -1, nullptr, "", false, 0},
    {"EmptyAppendStalled", "stall:end:400", "APPE", "a.CLP", "", 226, "226 Transfer complete", "", false, 400},
    {"EmptyAppendHeld", "hold-end:400", "APPE", "a.CLP", "", 226, "226 Transfer complete", "", false, 400},
};

class RixSimUploadFault : public ::testing::TestWithParam<UploadFaultCase>
{
};

TEST_P(RixSimUploadFault, EndsTheUploadAsTheServerWould)
{
    const UploadFaultCase& c = GetParam();
    const auto root = testsupport::FreshDir(std::string("RixSimUploadFault_") + c.pName);
    std::filesystem::create_directories(root / "clips");
    RixSimProgramRun server(KORVO_RIXSIM_PROGRAM, root, {"--fault", c.pFault});
    ASSERT_NE(server.Port(), 0) << server.Errors();
    FtpClient client(server.Port());
    client.Login();
    client.Cmd("CWD /clips");
    CRixSimSocket data = client.Pasv();
    ASSERT_EQ(client.Cmd(std::string(c.pVerb) + " " + c.pFile).nCode, 150);
    data.SendAll(std::string(c.pData));
    const auto ended = std::chrono::steady_clock::now();
    shutdown(data.Fd(), SHUT_WR);
    const Reply end = client.Read();
    EXPECT_GE(std::chrono::steady_clock::now() - ended, std::chrono::milliseconds(c.nLeastMs));
    EXPECT_EQ(end.nCode, c.nEnd) << end.szText;
    if (c.pEndText)
        EXPECT_EQ(end.szText, c.pEndText);
    if (c.bReset) {
        char byte = 0;
        EXPECT_EQ(data.Receive(&byte, 1), -1);
        EXPECT_EQ(errno, ECONNRESET);
    }
    // What the server keeps, read back over a new connection.
    FtpClient reader(server.Port());
    reader.Login();
    reader.Cmd("CWD /clips");
    EXPECT_EQ(reader.Retrieve(c.pFile).first, c.pHeld);
}

INSTANTIATE_TEST_SUITE_P(Cases, RixSimUploadFault, ::testing::ValuesIn(kUploadFaults),
                         [](const auto& info) { return std::string(info.param.pName); });

// curl's append of nothing meets the fault set for it: a held end reply holds curl, a refusal or a reset fails it.
TEST(RixSimUploadFaultCurl, AnEmptyAppendMeetsItsFault)
{
    if (std::system("curl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "curl is not installed";
    struct Case {
        const char* pFault;
        int nExit;          // curl's exit code
        const char* pSaid;  // in what curl says on its standard error
        int nLeastMs;       // curl ends no sooner
    } const cases[] = {
        {"hold-end:400", 0, "", 400},
        {"refuse:550:end", 18, "server did not report OK, got 550", 0},
        {"reset:end", 18, "server did not report OK, got 426", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pFault);
        const auto root = testsupport::FreshDir(std::string("RixSimUploadFaultCurl_") + c.pFault);
        std::filesystem::create_directories(root / "clips");
        RixSimProgramRun server(KORVO_RIXSIM_PROGRAM, root, {"--fault", c.pFault});
        ASSERT_NE(server.Port(), 0) << server.Errors();
        const std::string command =
            "curl -s -S --max-time 20 --append -T /dev/null ftp://127.0.0.1:" + std::to_string(server.Port()) +
            "/clips/a.CLP 2>&1";
        const auto start = std::chrono::steady_clock::now();
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string said;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            said.append(buffer, n);
        const int status = pclose(pipe);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.nLeastMs));
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.nExit) << said;
        EXPECT_NE(said.find(c.pSaid), std::string::npos) << said;
    }
}

TEST(RixSimUploadStall, AnswersNothingForTheStallThenGoesOn)
{
    const auto root = testsupport::FreshDir("RixSimUploadStall");
    std::filesystem::create_directories(root / "clips");
    RixSimProgramRun server(KORVO_RIXSIM_PROGRAM, root, {"--fault", "stall:4:1500"});
    ASSERT_NE(server.Port(), 0) << server.Errors();
    FtpClient client(server.Port());
    client.Login();
    client.Cmd("CWD /clips");
    CRixSimSocket data = client.Pasv();
    ASSERT_EQ(client.Cmd("STOR a.CLP").nCode, 150);
    const auto start = std::chrono::steady_clock::now();
    data.SendAll(std::string("abcdefgh"));
    data.Close();
    // The server stands still once it holds 4 bytes: the end reply and a new session's welcome wait for it.
    FtpClient watcher(server.Port());
    EXPECT_EQ(client.Read().nCode, 226);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(watcher.Read().nCode, 220);
    watcher.Cmd("USER rix");
    watcher.Cmd("PASS rix");
    EXPECT_EQ(watcher.Retrieve("/clips/a.CLP").first, "abcdefgh");
}

TEST(RixSimVersion, TheWelcomeAnnouncesTheVersionGiven)
{
    const auto root = testsupport::FreshDir("RixSimVersion");
    RixSimProgramRun server(KORVO_RIXSIM_PROGRAM, root, {"--version", "7.05"});
    EXPECT_EQ(server.Welcome(), "220 Korvo FTP Server (v) 7.05 B: 8");
    RixSimProgramRun refused(KORVO_RIXSIM_PROGRAM, root, {"--fault", "refuse:500:4"});
    EXPECT_EQ(refused.Port(), 0);
    EXPECT_NE(refused.Errors().find("--fault refuse:500:4: the reply code is 452, 426 or 550"), std::string::npos)
        << refused.Errors();
}

}  // namespace
