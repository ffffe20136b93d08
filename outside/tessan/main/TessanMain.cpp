// tessan: the transfer service. Loads the receiver or sender plug-in and runs one ingest or playout.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "outside/tessan/CIngestJob.h"
#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "outside/tessan/ProgressLine.h"

namespace
{

// Usage prints this text to stdout for a help request and to stderr after a problem; its exit
// statuses are those of the constants below.
constexpr const char* kUsage =
    "usage: tessan ingest JOB.xml --out DIR [--live] [--plugin LIB]\n"
    "       tessan playout COMPOSITION.xml --media DIR [--plugin LIB]\n"
    "\n"
    "ingest   turns the ingest job document JOB.xml into a composition, opens the receiver plug-in\n"
    "         (libRecalo.so) on it and writes the media it delivers into DIR: the pictures in one\n"
    "         elementary-stream file, one WAV per audio track and manifest.xml; for a complete clip\n"
    "         also composition.xml, which plays it out again once its TGT- attributes are added.\n"
    "         The records of an earlier ingest in DIR are removed before its media are replaced.\n"
    "         --live treats the clip as still recording. Marks the clip does not hold are refused\n"
    "         before anything is written.\n"
    "playout  opens the sender plug-in (libDornsend.so) on the composition file and sends it the media\n"
    "         of DIR (laid out as an ingest writes it), null frames for a track without media. Media\n"
    "         of an incomplete ingest, or a track shorter than the composition, are refused.\n"
    "--plugin LIB  the plug-in to load: a path, or a name looked up as libLIB.so in $KORVO_LIBRARY_DIR.\n"
    "\n"
    "While it runs: Ctrl-C cancels (the plug-in is still closed), Ctrl-Z pauses and resumes.\n"
    "A progress line shows on a terminal; while it follows a recording it says so and counts against\n"
    "the length the recording declares, where it declares one. Exit status 0 only for a complete\n"
    "transfer, 1 when it failed or was cancelled, 2 for a usage error.\n"
    "\n"
    "It ends with one line: \"tessan: ingest|playout complete|failed|cancelled: N of M frames, code C\",\n"
    "then the plug-in's own text. N counts the frames the target confirmed: 0 for a playout that\n"
    "failed or was cancelled, as its target confirmed no clip; what the plug-in left on a server is named\n"
    "in its text, each file with why (\"failed, but left on the server: URL (cannot tell whether it is\n"
    "still ours: ...)\").\n"
    "C is the plug-in's last result: for an ingest 14 is the end of the\n"
    "clip's data (the normal end), 2 a cancel, 6 an internal or source error, 7 no media, 8 a bad\n"
    "composition; for a playout 0 is sent, 2 a cancel, 5 a failure; -1 means the plug-in was never\n"
    "reached. The reason of a failure follows on the standard error. A refused job starts no transfer:\n"
    "it ends with \"tessan: ingest job: REASON\" on the standard error alone.\n";

constexpr int kExitComplete = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The progress line's period, and the watcher's poll timeout when it has no end descriptor.
constexpr auto kProgressEvery = std::chrono::milliseconds(500);

// Returns 2 when it reports a problem and 0 for a plain help request.
int Usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "tessan: %s\n\n", problem);
    std::fputs(kUsage, problem ? stderr : stdout);
    return problem ? kExitUsage : kExitComplete;
}

// Waits for the terminal's signals on its own thread (they are blocked everywhere else) and turns
// them into cancel, pause and resume; shows the progress line meanwhile. Its end is told through a descriptor it
// waits on with the signals, so that the program ends as soon as its transfer has.
class SignalWatcher
{
public:
    // Either descriptor may be -1 if it could not be made; poll ignores a negative one and reports
    // no events on it.
    SignalWatcher(tessan::CTransfer& transfer, const char* direction, const sigset_t& signals)
        : _transfer(transfer),
          _direction(direction),
          _signals(signalfd(-1, &signals, SFD_CLOEXEC)),
          _end(eventfd(0, EFD_CLOEXEC))
    {
        // The thread starts in the body, after every member it reads has been set.
        _thread = std::thread([this] { Watch(); });
    }
    // The descriptors are closed only after the join, so the thread never polls a closed one. The
    // trailing newline lets the report start on its own line.
    ~SignalWatcher()
    {
        // Without the end's descriptor the watcher sees _done within a progress line's period.
        _done = true;
        const uint64_t one = 1;
        // An eventfd takes an 8-byte counter; any nonzero write makes it readable.
        if (_end >= 0 && write(_end, &one, sizeof one) != sizeof one)
            std::fprintf(stderr, "tessan: the signal watcher could not be woken\n");
        _thread.join();
        if (_progressShown)
            std::fputc('\n', stderr);
        for (const int fd : {_signals, _end})
            if (fd >= 0)
                close(fd);
    }

private:
    void Watch()
    {
        const auto begin = std::chrono::steady_clock::now();
        // The progress line is drawn only when stderr is a terminal.
        const bool terminal = isatty(STDERR_FILENO);
        auto nextLine = begin;
        while (!_done) {
            const auto now = std::chrono::steady_clock::now();
            if (terminal && now >= nextLine) {
                const double seconds = std::chrono::duration<double>(now - begin).count();
                const std::string line =
                    tessan::FormatProgress(_direction, _transfer.FramesDone(), _transfer.FramesExpected(), seconds,
                                           _transfer.IsPaused(), _transfer.FollowsRecording());
                // The carriage return goes back to the line's start, and the erase sequence clears
                // what a longer earlier line left.
                std::fprintf(stderr, "\r%s\033[K", line.c_str());
                _progressShown = true;
                nextLine = now + kProgressEvery;
            }
            // Nothing else is due but a signal or the end, unless a progress line is; without the end's descriptor
            // the watcher looks at _done with the progress line's period.
            int waitMs = -1;
            // With 120 ms left it waits 120; the floor of 1 keeps an overdue line from giving 0 or
            // a negative value, which poll would treat as no wait or an endless one.
            if (terminal)
                waitMs = static_cast<int>(std::max<int64_t>(
                    1, std::chrono::duration_cast<std::chrono::milliseconds>(nextLine - now).count()));
            if (_end < 0)
                waitMs = static_cast<int>(kProgressEvery.count());
            pollfd fds[2] = {{_signals, POLLIN, 0}, {_end, POLLIN, 0}};
            // A failed poll goes round the loop again.
            if (poll(fds, 2, waitMs) < 0)
                continue;
            // The end is checked before the signals, so a signal that comes with the end is not
            // acted on.
            if (fds[1].revents & POLLIN)
                break;
            signalfd_siginfo info{};
            // One signal is read per wake, and others stay queued in the signalfd for the next
            // round.
            if ((fds[0].revents & POLLIN) && read(_signals, &info, sizeof info) == sizeof info)
                OnSignal(static_cast<int>(info.ssi_signo));
        }
    }

    // Ctrl-C and SIGTERM cancel; Ctrl-Z toggles the pause, and the process itself is not stopped
    // because the signal arrives blocked, through the descriptor.
    void OnSignal(int sig)
    {
        if (sig == SIGINT || sig == SIGTERM) {
            std::fprintf(stderr, "\ntessan: cancelling\n");
            _transfer.Cancel();
        } else if (sig == SIGTSTP) {
            const bool pause = !_transfer.IsPaused();
            std::fprintf(stderr, pause ? "\ntessan: paused (Ctrl-Z resumes)\n" : "\ntessan: resumed\n");
            pause ? _transfer.Pause() : _transfer.Resume();
        }
    }

    tessan::CTransfer& _transfer;
    const char* _direction;
    const int _signals;
    const int _end;
    std::atomic<bool> _done{false};
    // It is written only by the watcher thread and read by the destructor after the join.
    bool _progressShown = false;
    std::thread _thread;
};

// A refused job is reported on stderr alone with exit 1. Otherwise one line goes to stdout, and
// complete is named before cancelled. Any host text then follows on stderr.
int Report(const char* direction, const tessan::TransferResult& result)
{
    // A job refused once its source was counted is told as one refused when it was read.
    if (result.refused) {
        std::fprintf(stderr, "tessan: %s\n", result.hostText.c_str());
        return kExitFailed;
    }
    std::printf("tessan: %s %s: %lld of %lld frames, code %d", direction,
                result.complete ? "complete" : (result.cancelled ? "cancelled" : "failed"),
                static_cast<long long>(result.frames), static_cast<long long>(result.expectedFrames), result.code);
    if (!result.pluginText.empty())
        std::printf(", plug-in: %s", result.pluginText.c_str());
    std::printf("\n");
    if (!result.hostText.empty())
        std::fprintf(stderr, "tessan: %s\n", result.hostText.c_str());
    std::fflush(stdout);
    return result.complete ? kExitComplete : kExitFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage("no command");
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help")
        return Usage(nullptr);
    if (command != "ingest" && command != "playout")
        return Usage(("unknown command \"" + command + "\"").c_str());
    std::string document, folder, plugin;
    bool live = false;
    // Options are read after the command; a flag that belongs to the other command is an
    // unexpected argument.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // At the end of the arguments, next gives the default: an empty folder is then refused
        // below, and an empty plug-in keeps the transfer's own.
        auto next = [&](const char* what) -> const char* { return i + 1 < argc ? argv[++i] : what; };
        if (arg == "--help" || arg == "-h")
            return Usage(nullptr);
        if ((command == "ingest" && arg == "--out") || (command == "playout" && arg == "--media")) {
            folder = next("");
        } else if (arg == "--plugin") {
            plugin = next("");
        } else if (arg == "--live" && command == "ingest") {
            live = true;
        } else if (!arg.empty() && arg[0] != '-' && document.empty()) {
            document = arg;
        } else {
            return Usage(("unexpected argument \"" + arg + "\"").c_str());
        }
    }
    const char* folderOption = command == "ingest" ? "--out" : "--media";
    if (document.empty())
        return Usage(command == "ingest" ? "no job document" : "no composition file");
    if (folder.empty())
        return Usage((std::string("no ") + folderOption + " folder").c_str());

    // The signals go to the watcher thread only, also when the caller left them ignored.
    for (int sig : {SIGINT, SIGTERM, SIGTSTP})
        signal(sig, SIG_DFL);
    // The mask is set before any thread starts, so threads made later by this one inherit the
    // block. The watcher reads the signals through its signalfd, which needs them blocked.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    if (command == "ingest") {
        tessan::CIngestJob job;
        // A job that cannot be loaded starts no transfer and exits with 1.
        if (!job.Load(document)) {
            std::fprintf(stderr, "tessan: %s\n", job.Error().c_str());
            return kExitFailed;
        }
        job.SetLive(live);
        tessan::CIngestTransfer transfer(std::move(job), folder);
        if (!plugin.empty())
            transfer.SetPlugin(plugin);
        tessan::TransferResult result;
        {
            SignalWatcher watcher(transfer, "ingest", set);
            result = transfer.Run();
        }
        return Report("ingest", result);
    }
    // Everything not an ingest is a playout, since the command was checked to be one of the two.
    tessan::CPlayoutTransfer transfer(document, folder);
    if (!plugin.empty())
        transfer.SetPlugin(plugin);
    tessan::TransferResult result;
    {
        SignalWatcher watcher(transfer, "playout", set);
        result = transfer.Run();
    }
    return Report("playout", result);
}
