#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "platform/File.h"
#include "tests/support/FaultFs.h"
#include "tests/support/StuckInExec.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WaitUntil.h"

namespace
{

namespace fs = std::filesystem;

// Another program holding the file open as it was told (a shell's redirection, as a recorder's output), until the
// test ends it.
class Holder
{
public:
    Holder(const std::string& path, int flags)
    {
        _pid = fork();
        if (_pid == 0) {
            const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0)
                _exit(2);
            execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
            _exit(3);
        }
    }
    ~Holder() { End(); }
    // Ends the program; its descriptors close with it.
    void End()
    {
        if (_pid <= 0)
            return;
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
    // Whether the program has its file open yet: its standard output names it.
    bool HasOpened(const std::string& path) const
    {
        std::error_code ec;
        return fs::equivalent(fs::read_symlink("/proc/" + std::to_string(_pid) + "/fd/1", ec), path, ec);
    }

private:
    pid_t _pid = -1;
};

// A recording has ended only when no program holds its file open for writing, whoever wrote it.
TEST(FileWriters, AnyProgramWritingTheFileIsSeen)
{
    const fs::path dir = testsupport::TestRoot() / "file-writers";
    fs::create_directories(dir);
    const std::string path = (dir / "clip.mxf").string();
    std::ofstream(path) << "recording";
    struct Case {
        const char* what;
        int flags;
        platform::File::Writing writing;
    };
    using Writing = platform::File::Writing;
    const Case cases[] = {
        {"write only, appending", O_WRONLY | O_APPEND, Writing::kWritten},
        {"read and write", O_RDWR, Writing::kWritten},
        {"read only", O_RDONLY, Writing::kNotWritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Holder holder(path, c.flags);
        for (int i = 0; i < 60000 && !holder.HasOpened(path); ++i)
            usleep(1000);
        ASSERT_TRUE(holder.HasOpened(path));
        EXPECT_FALSE(platform::File::IsLockedForWriting(path));
        EXPECT_EQ(platform::File::IsOpenForWriting(path), c.writing);
        holder.End();
        EXPECT_EQ(platform::File::IsOpenForWriting(path), Writing::kNotWritten);
    }
    // This system's writer by its lock, which answers where no descriptor of this machine shows the writer (another
    // account, another host): asked of the lock itself, since this process's own descriptor is seen anyway.
    platform::File own;
    ASSERT_TRUE(own.Open(path, platform::File::Access::Write, platform::File::Disposition::OpenExisting));
    EXPECT_EQ(platform::File::IsOpenForWriting(path), Writing::kWritten);
    EXPECT_FALSE(platform::File::IsLockedForWriting(path));
    ASSERT_TRUE(own.LockForWriting());
    EXPECT_TRUE(platform::File::IsLockedForWriting(path));
    EXPECT_EQ(platform::File::IsOpenForWriting(path), Writing::kWritten);
    own.Close();
    EXPECT_FALSE(platform::File::IsLockedForWriting(path));
    EXPECT_EQ(platform::File::IsOpenForWriting(path), Writing::kNotWritten);
    // Another file on the same folder written by a program does not count for this one.
    const std::string other = (dir / "other.mxf").string();
    std::ofstream(other) << "x";
    Holder holder(other, O_WRONLY);
    for (int i = 0; i < 60000 && !holder.HasOpened(other); ++i)
        usleep(1000);
    EXPECT_EQ(platform::File::IsOpenForWriting(path), Writing::kNotWritten);
    EXPECT_EQ(platform::File::IsOpenForWriting(other), Writing::kWritten);
    EXPECT_EQ(platform::File::IsOpenForWriting((dir / "missing.mxf").string()), Writing::kCannotTell);
}

// The kernel answers for the file itself: on a local disk it sees every writer; through a share it sees only this
// machine's, so a file the share's other side writes, or none writes, cannot be told. A process caught in its exec by
// another share that stopped answering (the kernel holds every look at its descriptors) changes no answer and holds
// none.
TEST(FileWriters, TheKernelAnswersForTheFileItselfBesideAProcessStuckOnADeadShare)
{
    using Writing = platform::File::Writing;
    testsupport::FaultFs share;
    testsupport::FaultFs dead;
    std::string why;
    if (!share.Start(why) || !dead.Start(why))
        GTEST_SKIP() << why;
    const fs::path local = testsupport::TestRoot() / "file-writers-kernel";
    fs::create_directories(local);
    std::ofstream(local / "clip.mxf") << "recording";
    std::ofstream(share.Backing() / "clip.mxf") << "recording";
    struct Case {
        const char* what;
        fs::path written;  // where a program holds it for writing, if anywhere
        fs::path asked;
        Writing writing;
    };
    const Case cases[] = {
        {"local, written", local / "clip.mxf", local / "clip.mxf", Writing::kWritten},
        {"local, not written", {}, local / "clip.mxf", Writing::kNotWritten},
        {"through a share, written here", share.Root() / "clip.mxf", share.Root() / "clip.mxf", Writing::kWritten},
        {"through a share, written on its other side", share.Backing() / "clip.mxf", share.Root() / "clip.mxf",
         Writing::kCannotTell},
        {"through a share, not written here", {}, share.Root() / "clip.mxf", Writing::kCannotTell},
    };
    for (const bool stuck : {false, true}) {
        std::unique_ptr<testsupport::StuckInExec> process;
        if (stuck) {
            process = std::make_unique<testsupport::StuckInExec>(dead);
            if (!process->Stuck())
                GTEST_SKIP() << process->Why();
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (stuck ? ", beside a process stuck on a dead share" : ""));
            std::unique_ptr<Holder> holder;
            if (!c.written.empty()) {
                holder = std::make_unique<Holder>(c.written.string(), O_WRONLY | O_APPEND);
                ASSERT_TRUE(testsupport::WaitUntil([&] { return holder->HasOpened(c.written.string()); }));
            }
            // Asked beside the test, so that an answer the stuck process holds fails here.
            auto answer =
                std::async(std::launch::async, [&] { return platform::File::IsOpenForWriting(c.asked.string()); });
            if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << "the answer is held by a process stuck elsewhere";
                process.reset();
            }
            EXPECT_EQ(answer.get(), c.writing);
            if (holder) {
                holder->End();
                // Once its writer has closed it, a local file is told not written.
                EXPECT_EQ(platform::File::IsOpenForWriting(c.asked.string()),
                          c.writing == Writing::kWritten && c.asked.native().starts_with(local.native())
                              ? Writing::kNotWritten
                              : Writing::kCannotTell);
            }
        }
    }
}

}  // namespace
