/*
 * Runs the tessan program as a child process and checks its exit status, stdout and stderr for
 * help and bad usage, ingest, playout of an ingested clip, failures, pause, resume and cancel by
 * signal, and the refusal of a second ingest into a busy folder; it also checks the progress-line
 * formatter directly. TessanProgram builds on FakeRun: WriteJob writes a job file that points at
 * the fake run's source clip, Start forks and execs the program with its output sent to files
 * under the test directory, and Finish waits for the child and reads those files back. Tessan
 * pairs Start and Finish for runs that need no signals. Signal tests call Start, watch the fake
 * plug-in's journal and send signals, then call Finish. Exit status 0 means success, 1 a failure
 * or cancel, and 2 bad usage.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "outside/qo/Generic/HelperIF.h"
#include "outside/qo/Generic/MobIF.h"
#include "outside/tessan/ProgressLine.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/support/FileTestKit.h"

namespace
{

class TessanProgram : public tessantest::FakeRun
{
protected:
    // A child's result. status stays -1 when waitpid fails or the child did not exit normally, for
    // example when it was killed by a signal.
    struct Outcome {
        int status = -1;
        std::string out;
        std::string err;
    };

    // A run's output goes to stdout<run>.txt and stderr<run>.txt, so that runs at once keep theirs apart.
    pid_t Start(const std::vector<std::string>& args, const std::string& run = "")
    {
        // argv holds pointers into the strings of args, so args must outlive the execv call. The
        // const_cast is needed because execv takes non-const char pointers. The program path goes
        // first, as argv[0].
        std::vector<char*> argv{const_cast<char*>(KORVO_TESSAN_PROGRAM)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        // execv needs a null pointer to end the argument array.
        argv.push_back(nullptr);
        // Both paths are built in the parent, so the child only opens them and redirects its
        // output.
        std::string out = (_dir / ("stdout" + run + ".txt")).string(),
                    err = (_dir / ("stderr" + run + ".txt")).string();
        pid_t pid = fork();
        if (pid == 0) {
            // O_TRUNC makes a rerun under the same run name replace the earlier output rather than
            // append to it.
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDOUT_FILENO);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the atexit handlers and test framework
            // teardown that the forked child inherited, and Finish then sees status 127.
            _exit(127);
        }
        return pid;
    }

    // Must get the pid from Start and the same run suffix, or it reads another run's output files.
    Outcome Finish(pid_t pid, const std::string& run = "")
    {
        Outcome outcome;
        int status = 0;
        // When the child was killed by a signal, WIFEXITED is false and status stays -1.
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        outcome.out = testsupport::ReadWholeFile(_dir / ("stdout" + run + ".txt"));
        outcome.err = testsupport::ReadWholeFile(_dir / ("stderr" + run + ".txt"));
        return outcome;
    }

    Outcome Tessan(const std::vector<std::string>& args, const std::string& run = "")
    {
        return Finish(Start(args, run), run);
    }

    // The defaults select the fake run's source clip, marks 00:00:00:00 to 00:00:00:10 and DVCPro,
    // which give the 10 frames the tests expect. changes are appended after the defaults, as the
    // busy-folder test does with markin 00:00:00:01 and markout 00:00:00:09.
    std::string WriteJob(const tessantest::Values& changes = {}, const char* name = "job.xml")
    {
        tessantest::Values values = {{"directory", Source().parent_path().string()},
                                     {"lookupname", Source().filename().string()},
                                     {"markin", "00:00:00:00"},
                                     {"markout", "00:00:00:10"},
                                     {"KorvoDataType", "DVCPro"}};
        values.insert(values.end(), changes.begin(), changes.end());
        std::string path = (_dir / name).string();
        testsupport::WriteWholeFile(path, tessantest::JobText(values));
        return path;
    }
};

// Help exits 0 and prints usage on stdout. Each bad command line exits 2 with its own message on
// stderr.
TEST_F(TessanProgram, GivesHelpAndRefusesBadUsage)
{
    Outcome help = Tessan({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: tessan ingest JOB.xml --out DIR"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Ctrl-C cancels"), std::string::npos);
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{}, "tessan: no command"},
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"ingest", "job.xml"}, "no --out folder"},
        {{"playout", "--media", "dir"}, "no composition file"},
        {{"ingest", "job.xml", "--out", "dir", "--bogus"}, "unexpected argument \"--bogus\""},
    };
    for (const Case& c : cases) {
        Outcome outcome = Tessan(c.args);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    }
}

TEST_F(TessanProgram, IngestsAndReportsTheResult)
{
    // With the fake receiver the ingest stops at end of data, which the program reports as code 14
    // together with the plug-in's text.
    Outcome outcome = Tessan({"ingest", WriteJob(), "--out", Out().string(), "--plugin", KORVO_FAKERECEIVER_LIBRARY});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "tessan: ingest complete: 10 of 10 frames, code 14, plug-in: fake receiver: End Of Data\n");
    // 10 frames, each kDvFrameBytes long, must all reach video.dv.
    EXPECT_EQ(std::filesystem::file_size(Out() / "video.dv"), 10 * tessantest::kDvFrameBytes);

    // --live marks the clip as recording.
    outcome = Tessan({"ingest", WriteJob(), "--out", Out().string(), "--live", "--plugin", KORVO_FAKERECEIVER_LIBRARY});
    // Only the journal is checked for this run, not its exit status.
    EXPECT_NE(JournalText().find(" live=1\n"), std::string::npos);
}

TEST_F(TessanProgram, AnIngestedClipPlaysOutAgainFromItsFolder)
{
    ASSERT_EQ(Tessan({"ingest", WriteJob(), "--out", Out().string(), "--plugin", KORVO_FAKERECEIVER_LIBRARY}).status,
              0);
    // The ingest writes composition.xml into the output folder, and xmllint must find it
    // well-formed.
    std::string composition = (Out() / "composition.xml").string();
    ASSERT_EQ(std::system(("xmllint --noout '" + composition + "'").c_str()), 0);
    // The user names the target.
    std::filesystem::create_directories(_dir / "target");
    {
        // Opens the composition read-write and sets the _USER attribute TGT-Address of its first
        // composition mob to the target folder. It releases the mob and returns the container
        // before writing the buffer back to the file.
        Qo::Generic::HelperIF* helper = Qo::Generic::CreateHelper(composition.c_str());
        Qo::Generic::ContainerBuffer* buffer = helper->BufferFromFile(composition.c_str());
        Qo::Generic::ContainerIF* container = helper->OpenContainer(buffer, Qo::Generic::kOpenReadWrite);
        ASSERT_NE(container, nullptr);
        Qo::Generic::MobIF* mob = container->OpenMob(container->GetCompositionMobIDs(true).at(0));
        mob->SetAttribute("_USER", "TGT-Address", (_dir / "target").c_str());
        container->ReleaseMob(mob);
        helper->ReturnContainer(container);
        buffer->WriteToFile(composition.c_str());
        Qo::Generic::DeleteHelper(helper);
    }
    // Clearing the journal leaves only the playout's entries for the checks below.
    ClearJournal();
    Outcome outcome = Tessan({"playout", composition, "--media", Out().string(), "--plugin", KORVO_FAKESENDER_LIBRARY});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "tessan: playout complete: 10 of 10 frames, code 0\n");
    EXPECT_NE(JournalText().find("open duration=10 standard=1 tracks=0,1,2, width=24 compressors=Mirel::DVCPRO::50, "),
              std::string::npos)
        << JournalText();
    // The fake sender writes what it sent into the target folder, and those bytes must equal the
    // ingested video.
    EXPECT_EQ(testsupport::ReadWholeFile(_dir / "target" / "sent0.bin"),
              testsupport::ReadWholeFile(Out() / "video.dv"));
}

TEST_F(TessanProgram, FailsClearlyWithExitStatusOne)
{
    struct Case {
        std::vector<std::string> args;
        const char* mode;
        std::string error;
    };
    std::string missing = (_dir / "missing.xml").string();
    const Case cases[] = {
        {{"ingest", WriteJob({{"KorvonAudios", "9"}}, "bad.xml"), "--out", Out().string()},
         "",
         "tessan: ingest job: KorvonAudios \"9\" is not a number from 0 to 8"},
        {{"ingest", missing, "--out", Out().string()},
         "",
         "tessan: ingest job: cannot read " + missing + ": No such file or directory"},
        {{"ingest", WriteJob(), "--out", Out().string(), "--plugin", KORVO_FAKERECEIVER_LIBRARY},
         "throw-at:2",
         "tessan: the plug-in threw in Recv: fake receiver: Recv throws"},
        {{"playout", missing, "--media", Out().string(), "--plugin", KORVO_FAKESENDER_LIBRARY},
         "",
         "tessan: composition " + missing + ": cannot read"},
    };
    for (const Case& c : cases) {
        // Every case sets the mode, so the throw-at:2 of the third case does not carry over into
        // the fourth.
        SetMode(c.mode);
        Outcome outcome = Tessan(c.args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find(c.error), std::string::npos) << outcome.err;
    }
}

TEST_F(TessanProgram, CtrlZPausesAndResumesAndCtrlCCancelsWithTheReceiverStillClosed)
{
    // A 30 ms delay per frame stretches the 10 frames to at least 300 ms, so the signals arrive
    // mid-run.
    setenv("FAKE_DELAY_MS", "30", 1);
    pid_t pid = Start({"ingest", WriteJob(), "--out", Out().string(), "--plugin", KORVO_FAKERECEIVER_LIBRARY});
    // The journal must show frame 2 read before the test pauses the run.
    ASSERT_TRUE(WaitFor([this] { return JournalText().find("read 2\n") != std::string::npos; }));
    // SIGTSTP toggles the run: the first one pauses it and the second resumes it.
    kill(pid, SIGTSTP);
    ASSERT_TRUE(WaitFor([this] { return JournalText().find("pause\n") != std::string::npos; }));
    kill(pid, SIGTSTP);
    ASSERT_TRUE(WaitFor([this] { return JournalText().find("resume\n") != std::string::npos; }));
    kill(pid, SIGINT);
    Outcome outcome = Finish(pid);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.out.find("tessan: ingest cancelled:"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.err.find("tessan: paused (Ctrl-Z resumes)"), std::string::npos);
    EXPECT_NE(outcome.err.find("tessan: cancelling"), std::string::npos);
    // The journal must end with the receiver cancelled, closed and deleted, and live=0 since no
    // --live was given.
    EXPECT_TRUE(JournalText().ends_with("cancel\nclose\ndelete live=0\n")) << JournalText();
    // A cancelled ingest still writes a manifest, and it marks the clip incomplete.
    EXPECT_NE(testsupport::ReadWholeFile(Out() / "manifest.xml").find("complete=\"0\""), std::string::npos);
}

// A second ingest into the folder another is writing (paused, its media half written) is refused, naming the
// folder, and touches nothing there: the first completes with its own clip whole under its manifest.
TEST_F(TessanProgram, ASecondIngestIntoAFolderBeingWrittenIsRefused)
{
    // Saved so that FAKE_JOURNAL can point back at the first run's journal after the second run.
    const std::string journal = (_dir / "journal.txt").string();
    // The first holds itself after frame 2 until resumed: on a busy machine it could otherwise end before the Ctrl-Z.
    SetMode("pause-at:3");
    pid_t first = Start({"ingest", WriteJob(), "--out", Out().string(), "--plugin", KORVO_FAKERECEIVER_LIBRARY});
    // Reset right after Start, so only the first run holds at frame 3 and the second runs without
    // it.
    SetMode("");
    ASSERT_TRUE(WaitFor([this] { return JournalText().find("read 2\n") != std::string::npos; }));
    kill(first, SIGTSTP);
    ASSERT_TRUE(WaitFor([this] { return JournalText().find("pause\n") != std::string::npos; }));

    // Another clip: frames 1 to 8, its plug-in's journal apart.
    setenv("FAKE_JOURNAL", (_dir / "second-journal.txt").c_str(), 1);
    // The -second suffix keeps this run's stdout and stderr files apart from the first run's.
    Outcome second = Tessan({"ingest", WriteJob({{"markin", "00:00:00:01"}, {"markout", "00:00:00:09"}}, "other.xml"),
                             "--out", Out().string(), "--plugin", KORVO_FAKERECEIVER_LIBRARY},
                            "-second");
    setenv("FAKE_JOURNAL", journal.c_str(), 1);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("the media folder " + Out().string() + " is being written by another ingest"),
              std::string::npos)
        << second.err;

    // This second SIGTSTP resumes the first run, which then finishes normally.
    kill(first, SIGTSTP);
    Outcome outcome = Finish(first);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "tessan: ingest complete: 10 of 10 frames, code 14, plug-in: fake receiver: End Of Data\n");
    // The video must equal the source's first 10 frames. Had the refused ingest of frames 1 to 9
    // written anything there, the bytes would differ.
    EXPECT_EQ(testsupport::ReadWholeFile(Out() / "video.dv"),
              testsupport::ReadWholeFile(Source()).substr(0, 10 * tessantest::kDvFrameBytes));
    EXPECT_NE(testsupport::ReadWholeFile(Out() / "manifest.xml").find("complete=\"1\" frames=\"10\""),
              std::string::npos);
    // No .part file may be left in the folder by either run.
    for (const auto& entry : std::filesystem::directory_iterator(Out()))
        EXPECT_FALSE(entry.path().string().ends_with(".part")) << entry.path();
}

// The arguments are the verb, frames done, total, seconds and paused. The rate is frames over
// seconds: 50 / 2.0 gives 25.0, and 50 of 200 gives 25%. A total of 0 drops the total and the
// percent.
TEST(TessanProgressLine, ShowsFramesRateAndTime)
{
    EXPECT_EQ(tessan::FormatProgress("ingest", 50, 200, 2.0, false),
              "ingest: 50/200 frames (25%)  25.0 frames/s  2.0 s");
    EXPECT_EQ(tessan::FormatProgress("playout", 0, 200, 0.0, true),
              "playout: 0/200 frames (0%)  0.0 frames/s  0.0 s  [paused]");
    EXPECT_EQ(tessan::FormatProgress("ingest", 75, 0, 3.0, false), "ingest: 75 frames  25.0 frames/s  3.0 s");
    // Whole percent reached: 100 only once every frame came.
    EXPECT_EQ(tessan::FormatProgress("ingest", 599, 600, 23.96, false),
              "ingest: 599/600 frames (99%)  25.0 frames/s  24.0 s");
}

// A recording counts against the length it declares; without one, or past it, the line gives no total.
TEST(TessanProgressLine, SaysItFollowsARecordingAndCountsAgainstItsDeclaredLength)
{
    // The sixth argument marks a recording. 180 / 7.2 gives 25.0 frames/s. In the third case, 612
    // frames are past the declared 600, so the total is dropped.
    EXPECT_EQ(tessan::FormatProgress("ingest", 180, 600, 7.2, false, true),
              "ingest: 180/600 frames (30%) of a recording  25.0 frames/s  7.2 s");
    EXPECT_EQ(tessan::FormatProgress("ingest", 180, 0, 7.2, false, true),
              "ingest: 180 frames of a recording  25.0 frames/s  7.2 s");
    EXPECT_EQ(tessan::FormatProgress("ingest", 612, 600, 24.48, true, true),
              "ingest: 612 frames of a recording  25.0 frames/s  24.5 s  [paused]");
}

}  // namespace
