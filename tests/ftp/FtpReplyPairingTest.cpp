// Each reply goes to the command it answers, whatever its code and whenever it comes: a table of the commands the
// playout and the reader send during and after an upload (STAT, SIZE, NOOP, DELE, ABOR, the clip table's RETR), each
// with the answers servers give (a completion, a refusal, several lines, held a while, held past the transfer's end
// as a server that reads no command during a transfer does, none at all), on a scripted server. Ahead of each
// command's own reply stand those of the commands before it: the upload's end, and the poll of the upload (STAT)
// that such a server answers only after that end. Nothing goes behind an ABOR before its answers came.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ftp/CKorvoFtpClient.h"
#include "tests/support/ScriptedFtpServer.h"

namespace
{
using testsupport::ScriptedFtpServer;
using Clock = std::chrono::steady_clock;

const std::string kFile = "000110A_MAINID01_Match final             .CLP";
const std::string kTable = "000110A_MAINID01_Match final             .XML";
const std::string kTableText = "<?xml version=\"1.0\"?>\n<QVCLIPTABLE>\n<IN>1000</IN>\n</QVCLIPTABLE>\n";
// How long a held answer waits; the client's waits are longer.
constexpr auto kHold = std::chrono::milliseconds(1200);
constexpr auto kWait = std::chrono::seconds(8);

// When the server answers the command under test.
enum class When {
    Now,
    Held,              // kHold after it came
    AfterTheTransfer,  // once the upload's data ended, behind the upload's end reply
    Never,
};

struct ReplyRow {
    const char* name;
    const char* command;  // under test; the file is added where the command takes one
    const char* answer;   // the server's bytes for it
    When when;
    int code;             // what the client must report as the command's own reply; 0: none came
    const char* text;     // the start of that reply's text
};

// clang-format off
const ReplyRow kRows[] = {
    // The poll of a running upload.
    {"StatAnsweredAtOnce", "STAT", "213 Status: 4096 bytes so far\r\n", When::Now, 213, "213 Status"},
    {"StatAnsweredWithSeveralLines", "STAT", "213-Status of the upload\r\n 4096 bytes\r\n213 End of status\r\n",
     When::Now, 213, "213-Status of the upload"},
    {"StatRefusedAtOnce", "STAT", "450 STAT: data transfer in progress\r\n", When::Now, 450, "450 STAT"},
    {"StatHeld", "STAT", "211 In a transfer\r\n", When::Held, 211, "211 In a transfer"},
    {"StatAnsweredAfterTheTransfer", "STAT", "213 Status follows\r\n", When::AfterTheTransfer, 213, "213 Status"},
    {"StatRefusedAfterTheTransfer", "STAT", "550 Permission denied.\r\n", When::AfterTheTransfer, 550,
     "550 Permission denied."},
    {"StatNeverAnswered", "STAT", "", When::Never, 0, ""},
    // Commands after the upload's end, with the poll's reply still owed ahead of theirs.
    {"SizeAnswered", "SIZE", "213 4096\r\n", When::Now, 213, "213 4096"},
    {"SizeRefused", "SIZE", "550 Could not get file size.\r\n", When::Now, 550, "550 Could not get"},
    {"SizeHeld", "SIZE", "213 4096\r\n", When::Held, 213, "213 4096"},
    {"NoopAnswered", "NOOP", "200 NOOP ok.\r\n", When::Now, 200, "200 NOOP ok."},
    {"NoopRefused", "NOOP", "500 Unknown command.\r\n", When::Now, 500, "500 Unknown command."},
    {"NoopWithSeveralLines", "NOOP", "200-Zzz\r\n200 NOOP ok.\r\n", When::Now, 200, "200-Zzz"},
    {"DeleAnswered250", "DELE", "250 Delete operation successful.\r\n", When::Now, 250, "250 Delete"},
    {"DeleAnswered200", "DELE", "200 Deleted.\r\n", When::Now, 200, "200 Deleted."},
    {"DeleRefusedBusy", "DELE", "450 File busy.\r\n", When::Now, 450, "450 File busy."},
    {"DeleRefusedDenied", "DELE", "550 Permission denied.\r\n", When::Now, 550, "550 Permission denied."},
    {"DeleHeld", "DELE", "250 Deleted.\r\n", When::Held, 250, "250 Deleted."},
    {"DeleNeverAnswered", "DELE", "", When::Never, 0, ""},
    // The upload's abort: its answers (the upload's end and the abort's own), then a deletion behind them.
    {"AbortAnswered426And226", "ABOR", "426 Failure reading network stream.\r\n226 Abort successful.\r\n", When::Now,
     426, "426 Failure reading"},
    {"AbortAnswered226Alone", "ABOR", "226 Abort successful.\r\n", When::Now, 226, "226 Abort successful."},
    {"AbortAnsweredWithSeveralLines", "ABOR",
     "426 Transfer aborted\r\n451-Error during write to file\r\n451-Transfer aborted\r\n451 0.039 seconds\r\n",
     When::Now, 426, "426 Transfer aborted"},
    {"AbortHeld", "ABOR", "426 Connection closed; transfer aborted.\r\n226 ABOR command successful.\r\n", When::Held,
     426, "426 Connection closed"},
    // As vsftpd: no command read until the upload's data ended; then the upload's end, the poll's, the abort's.
    {"AbortAnsweredAfterTheTransfer", "ABOR", "225 No transfer to ABOR.\r\n", When::AfterTheTransfer, 426,
     "426 Failure writing"},
    {"AbortNeverAnswered", "ABOR", "", When::Never, 0, ""},
    // The clip table read back over the idle session.
    {"RetrAnswered", "RETR", "150 Opening BINARY mode data connection.\r\n", When::Now, 226, "226 Transfer complete."},
    {"RetrRefused", "RETR", "550 Permission denied.\r\n", When::Now, 550, "550 Permission denied."},
    {"RetrWithSeveralLines", "RETR", "125-Data connection already open\r\n125 Transfer starting.\r\n", When::Now, 226,
     "226 Transfer complete."},
    {"RetrHeld", "RETR", "150 Opening.\r\n", When::Held, 226, "226 Transfer complete."},
    // Pure-FTPd ends a download with the code it opened it with.
    {"RetrEndedWithItsOpeningCode", "RETR", "150-Accepted data connection\r\n150 1.0 kbytes to download\r\n", When::Now,
     150, "150 0.048 seconds (measured here)"},
};
// clang-format on

void PrintTo(const ReplyRow& row, std::ostream* out)
{
    *out << row.name;
}

std::string Verb(const std::string& command)
{
    return command.substr(0, command.find(' '));
}

class FtpReplyPairingThreads : public ::testing::TestWithParam<ReplyRow>
{
protected:
    void TearDown() override
    {
        if (_upload.valid())
            _upload.wait();
    }

    // Answers to go once the upload's data ended, behind its end reply.
    void AfterTheTransfer(const std::string& text)
    {
        std::lock_guard lock(_heldLock);
        _afterTheTransfer += text;
    }

    // The scripted server: an upload whose end reply goes once its data ended (426 once aborted), behind it the
    // answers held for that moment; for the command under test, the row's answer when the row says.
    std::optional<std::string> Answer(const std::string& command, ScriptedFtpServer& server)
    {
        const ReplyRow& row = GetParam();
        const std::string verb = Verb(command);
        const bool abortRow = std::string(row.command) == "ABOR";
        const bool underTest = verb == row.command && (_mine || verb == "STAT" || verb == "ABOR" || verb == "RETR");
        if (verb == "STOR") {
            _upload = std::async(std::launch::async, [this, &server] {
                server.ReceiveDataUntilClose();
                std::lock_guard lock(_heldLock);
                server.Reply((_endGiven ? "" : _aborted ? "426 Failure writing network stream.\r\n"
                                                        : "226 Transfer complete.\r\n") +
                             _afterTheTransfer);
            });
            return std::string("150 Ok to send data.\r\n");
        }
        if (verb == "RETR") {
            if (underTest && std::string(row.answer).rfind("550", 0) == 0)
                return std::string(row.answer);
            if (underTest && row.when == When::Held)
                std::this_thread::sleep_for(kHold);
            server.Reply(underTest ? row.answer : "150 Opening.\r\n");
            server.SendDataAndClose(kTableText);
            if (underTest && row.code == 150)
                return std::string("150 0.048 seconds (measured here), 1.94 Mbytes per second\r\n");
            return std::string("226 Transfer complete.\r\n");
        }
        if (verb == "STAT" && !underTest) {
            // A server that reads commands during a transfer answers the poll at once; one that does not, once the
            // upload ended, as vsftpd does.
            if (abortRow && row.when != When::AfterTheTransfer)
                return std::string("213 Status: in a transfer\r\n");
            AfterTheTransfer("213 Status follows\r\n");
            return std::string();
        }
        if (verb == "ABOR") {
            _aborted = true;
            if (row.when != When::AfterTheTransfer)
                _endGiven = true;  // the row's answer holds the upload's end
        }
        if (!underTest) {
            if (verb == "SIZE")
                return std::string("213 4096\r\n");
            if (verb == "DELE")
                return std::string("250 Deleted.\r\n");
            return std::nullopt;
        }
        switch (row.when) {
            case When::Now:
                return std::string(row.answer);
            case When::Held:
                std::this_thread::sleep_for(kHold);
                return std::string(row.answer);
            case When::AfterTheTransfer:
                AfterTheTransfer(row.answer);
                return std::string();
            case When::Never:
                return std::string();
        }
        return std::nullopt;
    }

    std::future<void> _upload;
    std::mutex _heldLock;
    std::string _afterTheTransfer;
    std::atomic<bool> _aborted{false};
    std::atomic<bool> _endGiven{false};
    std::atomic<bool> _mine{false};  // the test sends the command under test now
};

TEST_P(FtpReplyPairingThreads, EachReplyGoesToItsOwnCommand)
{
    const ReplyRow& row = GetParam();
    const std::string verb = row.command;
    ScriptedFtpServer server("220 ready\r\n",
                             [this](const std::string& command, ScriptedFtpServer& s) { return Answer(command, s); });
    CKorvoFtpClient client("");
    FtpTimeouts timeouts;
    timeouts.nControlMs = timeouts.nAcceptMs = timeouts.nDataMs = timeouts.nDataSendMs = 10000;
    client.SetTimeouts(timeouts);
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0) << client.GetLastFailure();
    ASSERT_EQ(client.OpenFile(kFile, CKorvoFtpClient::kStore, 0, 0), 0) << client.GetLastFailure();
    const CKorvoFtpClient::Ticket upload = client.PendingTransfer();
    ASSERT_NE(upload, 0u);
    const std::string part(4096, 'x');
    ASSERT_EQ(client.FtpWriteFile(part.data(), static_cast<uint32_t>(part.size())), 0);
    const auto within = [](auto duration) { return [until = Clock::now() + duration] { return until; }; };
    const auto expectReply = [&](int code) {
        EXPECT_EQ(code, row.code) << client.GetLastReply();
        EXPECT_EQ(client.GetLastReply().rfind(row.text, 0), 0u) << client.GetLastReply();
    };

    // The poll of the running upload.
    ASSERT_EQ(client.SendCtrl("STAT " + kFile + "\r\n"), 0);
    const CKorvoFtpClient::Ticket poll = client.LastSent();
    int code = 0;
    const bool pollAnsweredNow = verb == "STAT" ? row.when == When::Now || row.when == When::Held
                                                : verb == "ABOR" && row.when != When::AfterTheTransfer;
    if (pollAnsweredNow) {
        ASSERT_EQ(client.AwaitReply(poll, within(kWait), &code), 0) << client.GetLastFailure();
        if (verb == "STAT")
            expectReply(code);
        // The upload goes on: its end is still owed.
        EXPECT_TRUE(client.IsOwed(upload));
    } else {
        EXPECT_EQ(client.AwaitReply(poll, within(std::chrono::milliseconds(300)), &code), 1);
    }

    if (verb == "ABOR") {
        const auto started = Clock::now();
        const int aborted = client.AbortTransfer(within(row.when == When::Never ? std::chrono::seconds(2) : kWait));
        if (row.when == When::Never) {
            EXPECT_EQ(aborted, 1);
            EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
            // Nothing went behind the unanswered abort.
            EXPECT_EQ(server.Commands().back(), "ABOR");
            return;
        }
        ASSERT_EQ(aborted, 0) << client.GetLastFailure();
        std::string end;
        EXPECT_EQ(client.AnswerOf(upload, &end), row.code);
        EXPECT_EQ(end.rfind(row.text, 0), 0u) << end;
        // The deletion behind the abort gets its own answer, and went only once the abort's answers came.
        ASSERT_EQ(client.SendCtrl("DELE " + kFile + "\r\n"), 0);
        ASSERT_EQ(client.AwaitReply(client.LastSent(), within(kWait), &code), 0) << client.GetLastFailure();
        EXPECT_EQ(code, 250) << client.GetLastReply();
        const auto behind = server.CommandsAnsweredWithMoreBehind();
        EXPECT_EQ(std::count(behind.begin(), behind.end(), "ABOR"), 0) << "a command went behind the ABOR";
        EXPECT_EQ(client.AnswerOf(poll), 213);
        return;
    }

    // The upload's data ends: the server confirms it, and answers the poll where it held that answer.
    ASSERT_EQ(client.FtpCloseFile(false), 226) << client.GetLastFailure();
    EXPECT_EQ(client.AnswerOf(upload), 226);
    if (verb == "STAT") {
        if (row.when == When::Never) {
            // The end's checks went behind a NOOP, whose answer showed the poll would get none.
            EXPECT_EQ(client.AwaitReply(poll, within(std::chrono::milliseconds(300)), &code), -1);
            EXPECT_EQ(client.AnswerOf(poll), 0);
        } else {
            ASSERT_EQ(client.AwaitReply(poll, within(kWait), &code), 0);
            expectReply(code);
        }
        return;
    }
    if (verb == "RETR") {
        const int opened = client.OpenFile(kTable, CKorvoFtpClient::kRetrieve, 0, 0);
        if (row.code == 550) {
            EXPECT_EQ(opened, 5);
            expectReply(client.GetLastReplyCode());
        } else {
            ASSERT_EQ(opened, 0) << client.GetLastFailure();
            if (row.code == 150) {
                // What the playout's read-back does: so many bytes, then the transfer closed, its end awaited.
                std::string read(kTableText.size(), '\0');
                int64_t count = 0;
                ASSERT_EQ(client.FtpReadFile(read.data(), static_cast<uint32_t>(read.size()), &count), 0);
                EXPECT_EQ(read, kTableText);
                const auto asked = Clock::now();
                EXPECT_EQ(client.FtpCloseFile(false), 150);
                EXPECT_LT(Clock::now() - asked, kHold);
                EXPECT_EQ(client.GetEndReply().rfind(row.text, 0), 0u) << client.GetEndReply();
                EXPECT_EQ(client.AnswerOf(poll), 213);
                return;
            }
            std::string read(kTableText.size() + 1, '\0');
            int64_t count = 0;
            ASSERT_EQ(client.FtpReadFile(read.data(), static_cast<uint32_t>(read.size()), &count), 0);
            read.resize(static_cast<size_t>(count));
            EXPECT_EQ(read, kTableText);
            EXPECT_EQ(client.GetEndReply().rfind(row.text, 0), 0u) << client.GetEndReply();
        }
        EXPECT_EQ(client.AnswerOf(poll), 213);
        return;
    }
    // The command after the upload: the poll's reply, held past the transfer's end, stood ahead of its own.
    _mine = true;
    ASSERT_EQ(client.SendCtrl(verb + (verb == "NOOP" ? "" : " " + kFile) + "\r\n"), 0);
    const CKorvoFtpClient::Ticket ticket = client.LastSent();
    if (row.when == When::Never) {
        EXPECT_EQ(client.AwaitReply(ticket, within(std::chrono::milliseconds(500)), &code), 1);
        EXPECT_TRUE(client.IsOwed(ticket));
    } else {
        ASSERT_EQ(client.AwaitReply(ticket, within(kWait), &code), 0) << client.GetLastFailure();
        expectReply(code);
    }
    EXPECT_EQ(client.AnswerOf(poll), 213);
}

INSTANTIATE_TEST_SUITE_P(Rows, FtpReplyPairingThreads, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace
{
// The reader's road: a clip read while its poll (STAT) is answered only once the read's transfer ended, as vsftpd and
// ProFTPD answer it, or at once with a refusal, as Pure-FTPd does; then the clip table's SIZE. Each goes to its own:
// the read ends complete, the poll gets the poll's reply, and the table's size is the table's.
struct ReadRow {
    const char* name;
    const char* poll;     // the poll's answer
    bool afterTheRead;    // given once the read's transfer ended, behind its end reply
};

const ReadRow kReadRows[] = {
    {"PollAnsweredAfterTheRead", "213-Status follows:\r\n-rw-r--r-- 1 0 0 65536 clip\r\n213 End of status\r\n", true},
    {"PollRefusedAfterTheRead", "550 Permission denied.\r\n", true},
    {"PollRefusedAtOnce", "500 Unknown command\r\n", false},
};

class FtpReadPairingThreads : public ::testing::TestWithParam<ReadRow>
{
};

TEST_P(FtpReadPairingThreads, TheReadThePollAndTheTableSizeEachGetTheirOwn)
{
    const ReadRow& row = GetParam();
    const std::string clip(65536, 'c');
    std::mutex heldLock;
    std::string held;
    std::future<void> read;
    ScriptedFtpServer server("220 ready\r\n", [&](const std::string& command, ScriptedFtpServer& s) {
        std::optional<std::string> reply;
        const std::string verb = Verb(command);
        if (verb == "RETR") {
            read = std::async(std::launch::async, [&] {
                // The read's data goes once the poll came; its end reply, and what waited for it, once it is sent.
                while (s.Commands().empty() || Verb(s.Commands().back()) != "STAT")
                    std::this_thread::yield();
                s.SendDataAndClose(clip);
                std::lock_guard lock(heldLock);
                s.Reply("226 Transfer complete.\r\n" + held);
            });
            reply = "150 Opening BINARY mode data connection.\r\n";
        } else if (verb == "STAT" && row.afterTheRead) {
            std::lock_guard lock(heldLock);
            held += row.poll;
            reply = "";
        } else if (verb == "STAT") {
            reply = row.poll;
        } else if (verb == "SIZE") {
            reply = "213 1020\r\n";
        }
        return reply;
    });
    CKorvoFtpClient client("");
    FtpTimeouts timeouts;
    timeouts.nControlMs = timeouts.nAcceptMs = timeouts.nDataMs = timeouts.nDataSendMs = 10000;
    client.SetTimeouts(timeouts);
    ASSERT_EQ(client.AddFtpServer(server.Address(), true), 0) << client.GetLastFailure();
    ASSERT_EQ(client.OpenFile(kFile, CKorvoFtpClient::kRetrieve, 0, 0), 0) << client.GetLastFailure();
    const CKorvoFtpClient::Ticket transfer = client.PendingTransfer();
    ASSERT_EQ(client.SendCtrl("STAT " + kFile + "\r\n"), 0);
    const CKorvoFtpClient::Ticket poll = client.LastSent();
    std::string got(clip.size() + 1, '\0');
    int64_t count = 0;
    ASSERT_EQ(client.FtpReadFile(got.data(), static_cast<uint32_t>(got.size()), &count), 0);
    got.resize(static_cast<size_t>(count));
    EXPECT_EQ(got, clip);
    EXPECT_EQ(client.AnswerOf(transfer), 226);
    int64_t size = 0;
    ASSERT_EQ(client.GetFileSize(kTable, &size), 0) << client.GetLastFailure();
    EXPECT_EQ(size, 1020);
    std::string pollText;
    EXPECT_EQ(client.AnswerOf(poll, &pollText), std::stoi(std::string(row.poll).substr(0, 3)));
    EXPECT_EQ(pollText.substr(0, 3), std::string(row.poll).substr(0, 3));
    read.wait();
}

INSTANTIATE_TEST_SUITE_P(Rows, FtpReadPairingThreads, ::testing::ValuesIn(kReadRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
