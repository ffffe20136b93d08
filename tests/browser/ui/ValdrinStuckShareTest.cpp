// The operator's double-click on a clip file still being written, on a station where one unrelated process is caught
// in its exec by a share that stopped answering (tests/support/StuckInExec.h): the kernel holds every look at that
// process, and whether the clip file is written is asked of the kernel for that file alone. A recording made at real
// time and a finished clip that cp is copying in each come in whole, or end not complete with their cause; never
// complete with part of the clip.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include "browser/ui/CProgressDlg.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/browser/ui/ValdrinUiKit.h"
#include "tests/support/FaultFs.h"
#include "tests/support/StuckInExec.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

using namespace valdrintest;

namespace
{

class ValdrinStuckShare : public ValdrinUiTest
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!dead.Start(why))
            GTEST_SKIP() << why;
        folder = testsupport::TestRoot() / "stuck-share" /
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder / "clips");
        stuck = std::make_unique<testsupport::StuckInExec>(dead);
        if (!stuck->Stuck())
            GTEST_SKIP() << stuck->Why();
        realingest::UseRealService(folder / "out");
    }
    void TearDown() override
    {
        frame.reset();
        stuck.reset();
        realingest::ForgetRealService();
    }

    // The window on the clip folder, 24-bit sound, the clip read in place.
    void StartOnClips()
    {
        Start();
        ValdrinTimings timings;
        timings.nPollMs = 20;
        View().SetTimings(timings);
        View().Settings()._szCurrentFolder = (folder / "clips").string() + "/";
        View().Settings()._b24BitsAudio = true;
        View().Refresh();
    }

    // Double-clicks the clip; whether its box came within the bound. One that the stuck process holds past it fails,
    // and its share is thawed, so that the process's exec ends and lets the double-click go.
    bool DoubleClickWithin(const std::string& name, std::chrono::seconds bound)
    {
        std::mutex mx;
        std::condition_variable cv;
        bool came = false;
        bool held = false;
        std::jthread watch([&] {
            std::unique_lock lock(mx);
            if (!cv.wait_for(lock, bound, [&] { return came; })) {
                held = true;
                dead.Freeze(false);
            }
        });
        DoubleClick(name);
        {
            std::lock_guard lock(mx);
            came = true;
        }
        cv.notify_all();
        watch.join();
        return !held;
    }

    // The ingest's box, and the media it wrote, are the whole clip, exact, or not complete with their cause.
    void ExpectWholeOrNotComplete(const Message& box, const parvexclip::ClipWriter& clip, uint32_t pictures)
    {
        const std::string result = realingest::ManifestResult(Media());
        if (box.caption != "Success") {
            // Refused before the request or by the transfer service, or an ingest that says it is not complete.
            EXPECT_EQ(result.find("complete=\"1\""), std::string::npos) << box << result;
            // The box's first line says the transfer failed; its cause follows.
            const size_t cause = box.text.find('\n');
            EXPECT_TRUE(cause != std::string::npos && cause + 1 < box.text.size()) << box;
            return;
        }
        EXPECT_EQ(box, (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
        EXPECT_NE(result.find("complete=\"1\" frames=\"" + std::to_string(pictures) + "\""), std::string::npos)
            << result;
        realingest::ExpectMedia(clip, Media(), 0, pictures);
    }

    fs::path Media() const { return folder / "out" / "ingest-1"; }

    testsupport::FaultFs dead;
    std::unique_ptr<testsupport::StuckInExec> stuck;
    fs::path folder;
};

// Twelve seconds of IMX 50 in 8 MB blocks, double-clicked once two blocks are written.
constexpr uint32_t kRecordedPictures = 300;
constexpr uint32_t kClickAfter = 60;

TEST_F(ValdrinStuckShare, AClipFileDoubleClickedWhileItIsRecordedComesInWholeOnceItsRecordingEnds)
{
    StartOnClips();
    realingest::RealTimeRecorder recorder(KORVOMXF_FORMAT_BAVD_8MB, kRecordedPictures, kClickAfter,
                                          folder / "clips" / "rec.mxf");
    recorder.WaitClickable();
    ASSERT_FALSE(recorder.HasEnded());
    View().Refresh();
    const bool came = DoubleClickWithin("rec.mxf", std::chrono::seconds(90));
    const bool endedBeforeTheBox = recorder.HasEnded();
    recorder.Join();
    ASSERT_FALSE(recorder.Failed());
    EXPECT_TRUE(came) << "the double-click is held by a process stuck on another share";
    ASSERT_EQ(sink.Messages().size(), 1u) << ::testing::PrintToString(sink.Messages());
    EXPECT_EQ(sink.Messages().back(), (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
    EXPECT_TRUE(endedBeforeTheBox);
    EXPECT_NE(realingest::ManifestResult(Media())
                  .find("complete=\"1\" frames=\"" + std::to_string(kRecordedPictures) + "\""),
              std::string::npos)
        << realingest::ManifestResult(Media());
    realingest::ExpectMedia(recorder.Writer(), Media(), 0, kRecordedPictures);
}

// A real cp process copies a file out of a pipe that the test fills: its first bytes at once, the rest at the pace
// of a slow source (512 KB each 200 ms) until the source is held, then, once let go, at once.
class PipedCopy
{
public:
    PipedCopy(const fs::path& from, const fs::path& to, size_t quick) : _fifo(from.string() + ".fifo"), _nQuick(quick)
    {
        fs::remove(_fifo);
        if (mkfifo(_fifo.c_str(), 0600) != 0)
            return;
        std::string fifo = _fifo.string(), target = to.string();
        char* argv[] = {const_cast<char*>("cp"), fifo.data(), target.data(), nullptr};
        if (posix_spawnp(&_pid, "cp", nullptr, nullptr, argv, environ) != 0)
            _pid = -1;
        // The pipe opens once cp opened its end.
        if (_pid > 0)
            testsupport::WaitUntil([this] { return (_fd = open(_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
        if (_fd < 0 || fcntl(_fd, F_SETFL, 0) != 0)
            return;
        _bytes = parvexclip::ReadFile(from);
        _thread = std::jthread([this] { Feed(); });
    }
    ~PipedCopy()
    {
        {
            std::lock_guard lock(_mx);
            _stop = true;
            _cv.notify_all();
        }
        if (_thread.joinable())
            _thread.join();
        if (_fd >= 0)
            close(_fd);
        if (_pid > 0)
            waitpid(_pid, nullptr, 0);
    }
    PipedCopy(const PipedCopy&) = delete;
    PipedCopy& operator=(const PipedCopy&) = delete;

    // Waits until the pipe took the bytes given (cp holds all but what the pipe and its buffer keep), or the feed
    // ended; whether it took them.
    bool WaitFed(size_t bytes)
    {
        std::unique_lock lock(_mx);
        _cv.wait(lock, [&] { return _fed >= bytes || _ended; });
        return _fed >= bytes;
    }
    // The source gives nothing until let go.
    void Hold()
    {
        std::lock_guard lock(_mx);
        _held = true;
    }
    void LetGo()
    {
        std::lock_guard lock(_mx);
        _held = false;
        _letGo = true;
        _cv.notify_all();
    }
    // Whether the pipe took the whole file.
    bool Fed()
    {
        std::lock_guard lock(_mx);
        return _ended && _fed == _bytes.size();
    }
    // Waits until cp ended; whether it copied the whole file.
    bool Copied()
    {
        LetGo();
        if (_thread.joinable())
            _thread.join();
        if (_fd >= 0)
            close(_fd);
        _fd = -1;
        int status = -1;
        const bool ended = _pid > 0 && waitpid(_pid, &status, 0) == _pid;
        _pid = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && Fed();
    }

private:
    void Feed()
    {
        constexpr size_t kChunk = 512 * 1024;
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at < _bytes.size();) {
            {
                std::unique_lock lock(_mx);
                if (at >= _nQuick)
                    _cv.wait_until(lock, next, [this] { return _stop || _letGo; });
                _cv.wait(lock, [this] { return !_held || _stop; });
                if (_stop)
                    break;
            }
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            const size_t size = std::min(kChunk, _bytes.size() - at);
            for (size_t done = 0; done < size;) {
                const ssize_t wrote = write(_fd, _bytes.data() + at + done, size - done);
                if (wrote <= 0) {
                    End();
                    return;
                }
                done += static_cast<size_t>(wrote);
            }
            at += size;
            std::lock_guard lock(_mx);
            _fed = at;
            _cv.notify_all();
        }
        close(_fd);
        _fd = -1;
        End();
    }
    void End()
    {
        std::lock_guard lock(_mx);
        _ended = true;
        _cv.notify_all();
    }

    fs::path _fifo;
    size_t _nQuick;
    pid_t _pid = -1;
    int _fd = -1;
    parvexclip::Bytes _bytes;
    std::mutex _mx;
    std::condition_variable _cv;
    size_t _fed = 0;
    bool _ended = false;
    bool _held = false;
    bool _letGo = false;
    bool _stop = false;
    std::jthread _thread;
};

// A finished clip copied in by cp and double-clicked during the copy: cp holds the file for writing, so the clip
// is followed to its end; it comes in whole, or not complete with its cause, never complete with part. The copy's
// source gives nothing from the moment the request is out until the first frames came, so that only whether cp holds
// the file, not its growth, can tell the transfer service that the clip goes on.
TEST_F(ValdrinStuckShare, AFinishedClipDoubleClickedWhileCpCopiesItInIsNeverCompleteWithPart)
{
    constexpr uint32_t kPictures = 300;
    parvexclip::ClipSpec spec = realingest::kClip;
    spec.nPictures = kPictures;
    parvexclip::ClipWriter clip(spec);
    ASSERT_TRUE(clip.WriteAll((folder / "finished.mxf").string()));
    std::signal(SIGPIPE, SIG_IGN);  // a cp that ended early fails the feed's write, not the test program
    StartOnClips();
    // The header area and two 8 MB blocks at once: more than the pipe and cp's buffer hold, so cp has written the
    // header once the pipe took them.
    constexpr size_t kQuick = 0x200000 + 2 * 0x800000;
    PipedCopy copy(folder / "finished.mxf", folder / "clips" / "CLIP.MXF", kQuick);
    ASSERT_TRUE(copy.WaitFed(kQuick));
    View().Refresh();
    ASSERT_FALSE(copy.Fed());
    bool held = false, letGo = false;
    QTimer box;
    box.callOnTimeout([&] {
        auto* dialog = qobject_cast<CProgressDlg*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        if (!held && dialog->windowTitle() == "Transfer Running ...") {
            copy.Hold();
            held = true;
        }
        if (held && !letGo &&
            (dialog->ProgressBar()->value() > 0 || dialog->FollowingLabel()->isVisibleTo(dialog))) {
            copy.LetGo();
            letGo = true;
        }
    });
    box.start(5);
    const bool came = DoubleClickWithin("CLIP.MXF", std::chrono::seconds(90));
    box.stop();
    EXPECT_TRUE(copy.Copied());
    EXPECT_TRUE(came) << "the double-click is held by a process stuck on another share";
    EXPECT_TRUE(held);
    ASSERT_EQ(sink.Messages().size(), 1u) << ::testing::PrintToString(sink.Messages());
    ExpectWholeOrNotComplete(sink.Messages().back(), clip, kPictures);
}

}  // namespace
