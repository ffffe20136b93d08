// The clean-up of an open upload, "ABOR", "DELE <file>" and "NOOP" in one write, against the answers servers give:
// the abort answered 426 and 226, 226 alone, or 225 after the upload's own 226 (the data connection's end ended it
// before the server read the abort); the deletion answered 250, 200, 450 or 550; the NOOP 200 or 500; some held a
// while. Whatever comes around it, the reply the client reports as the deletion's is the deletion's own.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ftp/CKorvoFtpClient.h"
#include "tests/support/ScriptedFtpServer.h"

namespace
{
using testsupport::ScriptedFtpServer;

const std::string kFile = "000110A_MAINID01_Match final             .CLP";
// Bounds a broken run only: every row's replies all come long before.
constexpr auto kBrokenRun = std::chrono::seconds(10);

struct CleanUpRow {
    const char* name;
    const char* uploadEnd;  // the upload's own end reply, sent as the abort is read; "" none
    const char* abort;      // the replies to ABOR
    const char* deletion;   // the reply to DELE, the one the client must report
    const char* noop;
    int holdMs;  // the server holds its reply to DELE so long (a busy disk)
};

// clang-format off
const CleanUpRow kRows[] = {
    {"AbortAnswered426And226", "", "426 Failure writing network stream.\r\n226 Abort successful.\r\n",
     "250 Delete operation successful.", "200 NOOP ok.", 0},
    {"AbortAnswered226Alone", "", "226 Abort successful.\r\n", "250 Delete operation successful.", "200 NOOP ok.", 0},
    {"UploadEndedBeforeTheAbort", "226 Transfer complete.\r\n", "225 No transfer to ABOR.\r\n",
     "250 Delete operation successful.", "200 NOOP ok.", 0},
    {"UploadEndedBeforeTheAbortDeletionHeld", "226 Transfer complete.\r\n", "225 No transfer to ABOR.\r\n",
     "250 Delete operation successful.", "200 NOOP ok.", 1500},
    {"DeletionAnswered200", "", "426 Failure writing network stream.\r\n226 Abort successful.\r\n", "200 Deleted.",
     "200 NOOP ok.", 0},
    {"DeletionAnswered450", "", "426 Failure writing network stream.\r\n226 Abort successful.\r\n", "450 File busy.",
     "200 NOOP ok.", 0},
    {"DeletionAnswered550", "226 Transfer complete.\r\n", "225 No transfer to ABOR.\r\n",
     "550 Delete operation failed.", "200 NOOP ok.", 0},
    {"DeletionHeldAnswered550", "", "426 Failure writing network stream.\r\n226 Abort successful.\r\n",
     "550 Delete operation failed.", "200 NOOP ok.", 1500},
    {"NoopAnswered500", "", "426 Failure writing network stream.\r\n226 Abort successful.\r\n",
     "250 Delete operation successful.", "500 Unknown command.", 0},
    {"NoopAnswered500AfterTheUploadEnd", "226 Transfer complete.\r\n", "225 No transfer to ABOR.\r\n",
     "250 Delete operation successful.", "500 Unknown command.", 0},
};
// clang-format on

void PrintTo(const CleanUpRow& row, std::ostream* out)
{
    *out << row.name;
}

// What the client reports as the deletion's answer.
struct Reported {
    int code;
    std::string text;
};

// The clean-up as the playout calls it: the abort, the deletion and the NOOP in one write, the deletion's answer.
Reported DeleteUnderTheAbort(CKorvoFtpClient& client, const std::string& file)
{
    const auto deadline = std::chrono::steady_clock::now() + kBrokenRun;
    const int code = client.AbortUploadThen("DELE " + file, [deadline] { return deadline; });
    return {code, client.GetLastReply()};
}

class FtpCleanUpRepliesThreads : public ::testing::TestWithParam<CleanUpRow>
{
};

TEST_P(FtpCleanUpRepliesThreads, TheDeletionIsReportedWithItsOwnAnswer)
{
    const CleanUpRow& row = GetParam();
    ScriptedFtpServer server("220 ready\r\n", [&row](const std::string& command, ScriptedFtpServer&) {
        std::optional<std::string> reply;
        if (command.rfind("STOR ", 0) == 0)
            reply = "150 Ok to send data.\r\n";
        if (command == "ABOR")
            reply = std::string(row.uploadEnd) + row.abort;
        if (command.rfind("DELE ", 0) == 0) {
            // The peer holding its answer, as a server does whose disk is busy.
            std::this_thread::sleep_for(std::chrono::milliseconds(row.holdMs));
            reply = std::string(row.deletion) + "\r\n";
        }
        if (command == "NOOP")
            reply = std::string(row.noop) + "\r\n";
        return reply;
    });
    CKorvoFtpClient client("");
    FtpTimeouts timeouts;
    timeouts.nControlMs = timeouts.nAcceptMs = timeouts.nDataMs = timeouts.nDataSendMs = 10000;
    client.SetTimeouts(timeouts);
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0) << client.GetLastFailure();
    ASSERT_EQ(client.OpenFile(kFile, CKorvoFtpClient::kStore, 0, 0), 0) << client.GetLastFailure();
    const std::string part(4096, 'x');
    ASSERT_EQ(client.FtpWriteFile(part.data(), static_cast<uint32_t>(part.size())), 0);

    const Reported reported = DeleteUnderTheAbort(client, kFile);
    const std::string deletion = row.deletion;
    EXPECT_EQ(reported.code, std::stoi(deletion.substr(0, 3))) << reported.text;
    EXPECT_EQ(reported.text.substr(0, deletion.size()), deletion);
    // All three came, in that order, behind the upload.
    const std::vector<std::string> commands = server.Commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(commands.end() - 3, commands.end()),
              (std::vector<std::string>{"ABOR", "DELE " + kFile, "NOOP"}));
}

INSTANTIATE_TEST_SUITE_P(Rows, FtpCleanUpRepliesThreads, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
