/*
 * Runs the transfer service as a child process and follows it through its output. Start spawns the
 * service with stdout and stderr on one pseudo-terminal or pipe, then starts a reader thread on
 * the other end. ReadOutput splits the output into lines, and TakeLine turns each line into
 * progress, frame counts, the closing report or a note, all under _mx. At end of output the reader
 * reaps the child, removes a refused job's leftovers and sets _bOutputEnded. Status reports 0
 * until both output and child have ended. The destructor interrupts a running service, waits,
 * kills it if needed and joins the reader.
 */
#include "outside/ambrel/CTessanTransfer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The calling process's environment, handed unchanged to the spawned service.
extern char** environ;

namespace ambrel
{

namespace
{

// A pseudo-terminal: the reading side in fds[0], the side the child writes to in fds[1].
bool OpenTerminal(int (&fds)[2])
{
    // O_CLOEXEC keeps both ends out of the child, except the copies it gets through dup2.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return false;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return false;
    }
    const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        return false;
    }
    fds[0] = master;
    fds[1] = slave;
    return true;
}

// How the service begins the line that refuses a job.
constexpr const char* kJobRefused = "ingest job: ";

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::unique_ptr<CTessanTransfer> CTessanTransfer::Start(const std::string& program, const std::string& receiver,
                                                        const std::string& jobPath, const std::string& outFolder,
                                                        std::string* error)
{
    // The service shows its progress line only on a terminal: its output goes to a pseudo-terminal, or to a pipe
    // where none can be had.
    int fds[2] = {-1, -1};
    // OpenTerminal fills fds only on success, and pipe2 uses the same layout: read end in fds[0],
    // write end in fds[1].
    if (!OpenTerminal(fds) && pipe2(fds, O_CLOEXEC) != 0) {
        if (error)
            *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both stdout and stderr go to the one write end, so both streams arrive as a single sequence
    // of lines.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> args = {program, "ingest", jobPath, "--out", outFolder, "--plugin", receiver};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks the program up on PATH and returns an error number instead of setting
    // errno, which is why strerror takes spawned.
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copy of the write end. Otherwise the reader would never see end of
    // output after the child exits.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        if (error)
            *error = program + ": " + std::strerror(spawned);
        return nullptr;
    }
    std::unique_ptr<CTessanTransfer> transfer(new CTessanTransfer);
    transfer->_pid = pid;
    transfer->_fdOutput = fds[0];
    transfer->_strMedia = outFolder;
    transfer->_strJob = jobPath;
    // The thread holds a raw pointer. The object stays valid because the destructor joins the
    // thread before any member is destroyed.
    transfer->_reader = std::thread([t = transfer.get()] { t->ReadOutput(); });
    return transfer;
}

int CTessanTransfer::StopWaitMs()
{
    const char* text = std::getenv("AMBREL_STOP_WAIT_MS");
    const int value = text ? std::atoi(text) : 0;
    // An unset, zero, negative or non-numeric setting gives 5000.
    return value > 0 ? value : 5000;
}

CTessanTransfer::~CTessanTransfer()
{
    {
        // The lock is limited to this block because the reader thread needs _mx to finish. Holding
        // it through the join below would block forever.
        std::unique_lock lock(_mx);
        // Once the output has ended, Reap has already run, so no signal is sent.
        if (!_bOutputEnded) {
            if (!_bCancelled && !_bExited) {
                _bCancelled = true;
                kill(_pid, SIGINT);
            }
            // A service that does not stop on its cancel is ended; its output then closes.
            if (!_cvEnded.wait_for(lock, std::chrono::milliseconds(StopWaitMs()), [this] { return _bOutputEnded; }) &&
                !_bExited)
                kill(_pid, SIGKILL);
        }
    }
    if (_reader.joinable())
        _reader.join();
    if (_fdOutput >= 0)
        close(_fdOutput);
}

void CTessanTransfer::ReadOutput()
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(_fdOutput, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, or any read error other than EINTR, ends reading.
        if (n <= 0)
            break;
        // pending carries a partial line from one read into the next.
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        // A terminal progress line is rewritten with a carriage return: both end a line here.
        while ((end = pending.find_first_of("\r\n")) != std::string::npos) {
            // For "\r\n" the second character yields an empty line, which TakeLine matches to
            // nothing.
            TakeLine(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // Takes the last text that had no line ending; when there is none, this is an empty line that
    // changes nothing.
    TakeLine(pending);
    // Blocks until the child has ended. It runs before _bOutputEnded is set, so Status never sees
    // ended output without the exit status.
    Reap();
    std::lock_guard lock(_mx);
    // A job the service refused started no ingest: neither its job file nor its (empty) media folder stays behind.
    if (!_report && !_bSignalled && _nExitStatus != 0 && _strNote.rfind(kJobRefused, 0) == 0) {
        std::error_code ec;
        // A missing folder sets ec and removes nothing. The job file goes only when the folder
        // existed and was empty.
        if (std::filesystem::is_empty(_strMedia, ec) && !ec) {
            std::filesystem::remove(_strMedia, ec);
            std::filesystem::remove(_strJob, ec);
        }
    }
    _bOutputEnded = true;
    _cvEnded.notify_all();
}

void CTessanTransfer::TakeLine(const std::string& line)
{
    // The report is tried first, so its line is never taken as progress or a note. A progress line
    // sets both the percent and the frames.
    static const std::string kOwn = "tessan: ";
    std::lock_guard lock(_mx);
    if (auto report = ParseReport(line)) {
        _report = report;
        _strReportLine = line.substr(kOwn.size());
    } else if (auto progress = ParseProgress(line)) {
        _dProgress = *progress;
        // A progress line with no frame count resets the frames to zero and not recording.
        _frames = ParseFrames(line).value_or(Frames());
    } else if (auto frames = ParseFrames(line)) {
        _frames = *frames;
    } else if (line.rfind(kOwn, 0) == 0 && line != "tessan: cancelling" && line.find("paused") == std::string::npos &&
               line != "tessan: resumed") {
        // Cancel, pause and resume messages are skipped, so the note keeps the last message of any
        // other kind.
        _strNote = line.substr(kOwn.size());
    }
}

void CTessanTransfer::Reap()
{
    {
        std::lock_guard lock(_mx);
        // The check is made under the lock, but waitpid runs outside it so that Status and the
        // other callers are not held up while the child runs.
        if (_bExited || _pid <= 0)
            return;
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(_pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    std::lock_guard lock(_mx);
    _bExited = true;
    // If waitpid fails, the child still counts as exited, with no signal and exit status -1.
    _bSignalled = done == _pid && WIFSIGNALED(status);
    _nExitStatus = done == _pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int32_t CTessanTransfer::Status(double* progress)
{
    std::lock_guard lock(_mx);
    if (progress)
        *progress = _dProgress;
    // Reports 0 with the latest percent until both the output and the child have ended.
    if (!_bOutputEnded || !_bExited)
        return 0;
    // Example: a service killed by a signal after a cancel, with no report, is cancelled, not
    // failed.
    if (_bSignalled && _bCancelled && !_report)
        return kStatusCancelled;
    int32_t status = FinalStatus(_report, _nExitStatus, _bSignalled);
    // A cancel that came after the last frame: the clip is in, whole.
    if (status == kStatusCancelled && _report && _report->code == 14 && ManifestSaysComplete(_strMedia))
        status = kStatusComplete;
    // A complete transfer always reports 100, whatever the last progress line said.
    if (status == kStatusComplete && progress)
        *progress = 100;
    return status;
}

bool CTessanTransfer::Recording(int64_t* framesCame, int64_t* framesDeclared)
{
    std::lock_guard lock(_mx);
    if (framesCame)
        *framesCame = _frames.came;
    if (framesDeclared)
        *framesDeclared = _frames.total;
    return _frames.recording;
}

int32_t CTessanTransfer::Cancel()
{
    std::lock_guard lock(_mx);
    // Returns 1 once the child has been reaped, when no child was started, or when the signal
    // cannot be sent. Each call sends another interrupt.
    if (_bExited || _pid <= 0)
        return 1;
    _bCancelled = true;
    // The service cancels cleanly on an interrupt, as on Ctrl-C at its terminal.
    return kill(_pid, SIGINT) == 0 ? 0 : 1;
}

std::string CTessanTransfer::StatusText()
{
    std::lock_guard lock(_mx);
    std::string text = _strReportLine;
    if (!_strNote.empty())
        text += (text.empty() ? "" : "; ") + _strNote;
    // With no report and no note, an ended service still gets a text, e.g. "tessan ended with
    // status 3".
    if (text.empty() && _bExited)
        text =
            _bSignalled ? "tessan was ended by a signal" : "tessan ended with status " + std::to_string(_nExitStatus);
    return text;
}

bool CTessanTransfer::ManifestSaysComplete(const std::string& mediaFolder)
{
    std::ifstream in(std::filesystem::path(mediaFolder) / "manifest.xml", std::ios::binary);
    // A missing manifest reads as empty and gives false.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the last result element is checked, and only its attributes up to the closing '>' (or
    // to the end of the file when there is none).
    const size_t result = text.rfind("<result ");
    if (result == std::string::npos)
        return false;
    const size_t end = text.find('>', result);
    return text.substr(result, end == std::string::npos ? std::string::npos : end - result).find(" complete=\"1\"") !=
           std::string::npos;
}

int32_t CTessanTransfer::FinalStatus(const std::optional<Report>& report, int exitStatus, bool signalled)
{
    // Without a report: complete only for a normal exit with status 0. A signal or any nonzero
    // status is an error.
    if (!report)
        return !signalled && exitStatus == 0 ? kStatusComplete : kStatusError;
    if (report->state == "cancelled" || report->code == 2)
        return kStatusCancelled;
    // Example: state "complete" with code 6 is an error; state "failed" is an error even with code
    // 14.
    return report->code == 14 && report->state != "failed" ? kStatusComplete : kStatusError;
}

std::optional<double> CTessanTransfer::ParseProgress(const std::string& line)
{
    const size_t percent = line.find('%');
    if (percent == std::string::npos || percent == 0)
        return std::nullopt;
    size_t start = percent;
    // Walks back over digits and dots from the first '%' only. In "(42%)" it stops at '4', and
    // strtod reads 42.
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(line[start - 1])) || line[start - 1] == '.'))
        --start;
    if (start == percent)
        return std::nullopt;
    const double value = std::strtod(line.c_str() + start, nullptr);
    // A value outside 0–100 is not taken as progress. Neither is a '%' at the start of the line or
    // one with no digits before it.
    if (value < 0 || value > 100)
        return std::nullopt;
    return value;
}

std::optional<CTessanTransfer::Frames> CTessanTransfer::ParseFrames(const std::string& line)
{
    static const std::string kPrefix = "ingest: ";
    static const std::string kFrames = " frames";
    if (line.rfind(kPrefix, 0) != 0)
        return std::nullopt;
    const char* at = line.c_str() + kPrefix.size();
    char* end = nullptr;
    Frames frames;
    frames.came = std::strtoll(at, &end, 10);
    if (end == at || frames.came < 0)
        return std::nullopt;
    if (*end == '/') {
        at = end + 1;
        frames.total = std::strtoll(at, &end, 10);
        if (end == at || frames.total < 0)
            return std::nullopt;
    }
    // The count must be followed at once by " frames". "ingest: 21/50 frames" passes; "ingest: 21
    // of 50" does not.
    if (line.compare(static_cast<size_t>(end - line.c_str()), kFrames.size(), kFrames) != 0)
        return std::nullopt;
    // The recording phrase counts only before the first double space after the count. With no
    // double space, the whole line is searched.
    const size_t rate = line.find("  ", static_cast<size_t>(end - line.c_str()));
    frames.recording = line.substr(0, rate).find(" of a recording") != std::string::npos;
    return frames;
}

std::optional<CTessanTransfer::Report> CTessanTransfer::ParseReport(const std::string& line)
{
    static const std::string kPrefix = "tessan: ingest ";
    static const std::string kCode = ", code ";
    if (line.rfind(kPrefix, 0) != 0)
        return std::nullopt;
    const size_t stateEnd = line.find(':', kPrefix.size());
    // Takes the first ", code " anywhere in the line, and the state is the text between "ingest "
    // and the first ':' after it.
    const size_t code = line.find(kCode);
    if (stateEnd == std::string::npos || code == std::string::npos)
        return std::nullopt;
    const char* digits = line.c_str() + code + kCode.size();
    char* end = nullptr;
    const long value = std::strtol(digits, &end, 10);
    if (end == digits)
        return std::nullopt;
    // Example: "tessan: ingest Complete: 250 of 250 frames, code 14" gives state "complete" and
    // code 14. The state is lowercased so the comparisons in FinalStatus match.
    return Report{Lower(line.substr(kPrefix.size(), stateEnd - kPrefix.size())), static_cast<int>(value)};
}

}  // namespace ambrel
