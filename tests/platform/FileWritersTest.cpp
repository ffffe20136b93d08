#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/File.h"
#include "tests/support/TestEnv.h"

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
        bool writing;
    };
    const Case cases[] = {
        {"write only, appending", O_WRONLY | O_APPEND, true},
        {"read and write", O_RDWR, true},
        {"read only", O_RDONLY, false},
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
        EXPECT_FALSE(platform::File::IsOpenForWriting(path));
    }
    // This system's writer by its lock, which answers where no descriptor of this machine shows the writer (another
    // account, another host): asked of the lock itself, since this process's own descriptor is seen anyway.
    platform::File own;
    ASSERT_TRUE(own.Open(path, platform::File::Access::Write, platform::File::Disposition::OpenExisting));
    EXPECT_TRUE(platform::File::IsHeldForWritingHere(path));
    EXPECT_FALSE(platform::File::IsLockedForWriting(path));
    ASSERT_TRUE(own.LockForWriting());
    EXPECT_TRUE(platform::File::IsLockedForWriting(path));
    EXPECT_TRUE(platform::File::IsOpenForWriting(path));
    own.Close();
    EXPECT_FALSE(platform::File::IsLockedForWriting(path));
    EXPECT_FALSE(platform::File::IsOpenForWriting(path));
    // Another file on the same folder written by a program does not count for this one.
    const std::string other = (dir / "other.mxf").string();
    std::ofstream(other) << "x";
    Holder holder(other, O_WRONLY);
    for (int i = 0; i < 60000 && !holder.HasOpened(other); ++i)
        usleep(1000);
    EXPECT_FALSE(platform::File::IsOpenForWriting(path));
    EXPECT_TRUE(platform::File::IsOpenForWriting(other));
    EXPECT_FALSE(platform::File::IsOpenForWriting((dir / "missing.mxf").string()));
}

}  // namespace
