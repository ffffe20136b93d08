/*
 * Builds a Pure-FTPd server for a test: the constructor checks for the programs and root, hands
 * the writable folder to the sessions' account, writes a one-user text file and turns it into the
 * server's database with pure-pw, then starts the server through FtpdServer::Start. Command maps
 * the options onto command-line switches, and the database it names is the one WriteUsers made, so
 * WriteUsers must succeed first.
 */
#include "tests/support/PureFtpdServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace testsupport
{

PureFtpdServer::PureFtpdServer(const std::filesystem::path& root, const std::filesystem::path& writable,
                               const PureFtpdOptions& options)
    : FtpdServer("pure-ftpd"), _options(options)
{
    FtpdAccount account;
    // The checks short-circuit in order: the temporary folder must exist before the password file
    // goes in it, and the account must be known before its uid and gid are written.
    if (!CanStart({kProgram, kPasswordTool}, true) || !HandToSessions(writable, account, _failure) ||
        !WriteUsers(root, account))
        return;
    // The lambda leaves failure alone because Command writes nothing that could fail; a limit per
    // address makes Start wait for the probe's session to end.
    Start([&](uint16_t port, std::string&) { return Command(port); }, _options.maxClientsPerIp > 0);
}

std::string PureFtpdServer::Address() const
{
    return std::string(kFtpdUser) + ":" + kFtpdPassword + "@127.0.0.1:" + std::to_string(Port());
}

std::string PureFtpdServer::Log() const
{
    const std::string transfers = FolderText("transfers.log");
    const std::string output = FolderText("pure-ftpd.out");
    // The newline goes between the two only when both have text, so one alone comes back
    // unchanged.
    return transfers.empty() || output.empty() ? transfers + output : transfers + "\n" + output;
}

bool PureFtpdServer::WriteUsers(const std::filesystem::path& root, const FtpdAccount& account)
{
    const std::filesystem::path users = Folder() / "pureftpd.passwd";
    {
        const mode_t before = umask(077);
        std::ofstream out(users);
        // The file was created when the stream opened, under the tight mask, so the old mask can
        // come back at once.
        umask(before);
        // user:password:uid:gid:gecos:home, then the per-user limits, none; "/./" shuts the session in the home.
        out << kFtpdUser << ":" << kFtpdPasswordHash << ":" << account.uid << ":" << account.gid
            << "::" << root.string() << "/./" << std::string(12, ':') << "\n";
        if (!out.flush()) {
            _failure = "cannot write " + users.string();
            return false;
        }
    }
    // pure-pw turns the text file into the database that Command passes with -l; on failure
    // RunTool leaves its output in Failure().
    return RunTool({kPasswordTool, "mkdb", (Folder() / "pureftpd.pdb").string(), "-f", users.string()});
}

std::vector<std::string> PureFtpdServer::Command(uint16_t port) const
{
    // The virtual users alone (-E: no anonymous log-in), no name look-ups (-H), no syslog (-f none).
    std::vector<std::string> words = {kProgram,
                                      "-f",
                                      "none",
                                      "-S",
                                      "127.0.0.1," + std::to_string(port),
                                      "-l",
                                      "puredb:" + (Folder() / "pureftpd.pdb").string(),
                                      "-E",
                                      "-H"};
    if (_options.maxClientsPerIp > 0)
        words.insert(words.end(), {"-C", std::to_string(_options.maxClientsPerIp)});
    // Whole KiB per second, never below the rate asked for.
    if (_options.bandwidth > 0) {
        // Rounds up to whole KiB, e.g. 1500 bytes per second gives (1500 + 1023) / 1024 = 2 KiB,
        // and 1024 gives exactly 1.
        const std::string kib = std::to_string((_options.bandwidth + 1023) / 1024);
        words.insert(words.end(), {"-T", kib + ":" + kib});
    }
    if (_options.noTruncate)
        words.push_back("-0");
    if (_options.logTransfers)
        words.insert(words.end(), {"-O", "w3c:" + (Folder() / "transfers.log").string()});
    return words;
}

}  // namespace testsupport
