// The rixsim program's upload faults and announced version, as a client sees them on the wire.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "tests/outside/RixSimProgramRun.h"
#include "tests/support/FileTestKit.h"

using namespace rixsimtest;

namespace
{

struct UploadFaultCase {
    const char* pName;
    const char* pFault;
    const char* pFile;
    const char* pData;     // what the client uploads
    int nEnd;              // the upload's end reply, -1: the control connection closed without one
    const char* pEndText;  // the end reply's text, when one is checked
    const char* pHeld;     // what the server keeps of the file
    bool bReset;           // the client's data socket is reset (a close with every byte read would be orderly)
};

const UploadFaultCase kUploadFaults[] = {
    {"Refuse452", "refuse:452:4", "a.CLP", "abcdefgh", 452, "452 Insufficient storage space", "abcd", false},
    {"Refuse426", "refuse:426:4", "a.CLP", "abcdefgh", 426, "426 Connection closed; transfer aborted", "abcd", false},
    {"Refuse550AtTheEnd", "refuse:550:end", "a.CLP", "abcdefgh", 550, "550 Permission denied", "abcdefgh", false},
    {"Reset", "reset:4", "a.CLP", "abcd", 426, "426 Connection closed; transfer aborted", "abcd", true},
    {"CloseControl", "close-control:4", "a.CLP", "abcdefgh", -1, nullptr, "abcd", false},
    {"CloseControlAtTheEnd", "close-control:end", "a.CLP", "abcdefgh", -1, nullptr, "abcdefgh", false},
    {"HoldEnd", "hold-end:300", "a.CLP", "abcdefgh", 226, "226 Transfer complete", "abcdefgh", false},
    {"NotAClip", "refuse:452:4", "a.txt", "abcdefgh", 226, "226 Transfer complete", "abcdefgh", false},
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
    ASSERT_EQ(client.Cmd(std::string("STOR ") + c.pFile).nCode, 150);
    data.SendAll(std::string(c.pData));
    shutdown(data.Fd(), SHUT_WR);
    const Reply end = client.Read();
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
