#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/NamedMutex.h"
#include "platform/Paths.h"

using platform::kWaitObject0;
using platform::kWaitTimeout;
using platform::NamedMutex;

namespace
{

// Forks a child that takes the mutex, tells the parent through a pipe, then waits to be killed.
pid_t HoldInChild(const std::string& name)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        NamedMutex m(name);
        char ok = m.Lock(1000) == kWaitObject0 ? 'y' : 'n';
        (void)!write(fds[1], &ok, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    (void)!read(fds[0], &c, 1);
    close(fds[0]);
    close(fds[1]);
    return c == 'y' ? pid : -1;
}

}  // namespace

TEST(NamedMutex, ExcludesOtherProcessesAndIsReleasedWhenTheHolderDies)
{
    const std::string name = "LogMutex_qdz&@_Recalo";
    pid_t holder = HoldInChild(name);
    ASSERT_GT(holder, 0);
    NamedMutex m(name);
    ASSERT_TRUE(m.IsValid());
    EXPECT_EQ(m.Lock(50), kWaitTimeout);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(m.Lock(2000), kWaitObject0);
    m.Unlock();
}

// A program leaves no lock file: the last user of a name removes it. A process that opened the file before and locks
// it after finds it removed and locks the file made anew, so the lock still excludes.
TEST(NamedMutex, TheLastUserRemovesTheLockFileAndTheLockStillExcludes)
{
    const std::string name = "LeavesNoFile";
    const std::string path = NamedMutex::LockFilePath(name);
    {
        NamedMutex m(name);
        ASSERT_EQ(m.Lock(1000), kWaitObject0);
        m.Unlock();
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    auto tell = [](int fd, char c) { (void)!write(fd, &c, 1); };
    auto hear = [](int fd) {
        char c = 0;
        (void)!read(fd, &c, 1);
        return c;
    };
    std::optional<NamedMutex> mine(std::in_place, name);
    const pid_t child = fork();
    if (child == 0) {
        NamedMutex m(name);
        tell(toParent[1], 'o');
        hear(toChild[0]);
        tell(toParent[1], m.Lock(1000) == kWaitObject0 ? 'y' : 'n');
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(hear(toParent[0]), 'o');
    mine.reset();  // the child holds the file open, not locked: it goes
    EXPECT_FALSE(std::filesystem::exists(path));
    tell(toChild[1], 'g');
    EXPECT_EQ(hear(toParent[0]), 'y');
    NamedMutex again(name);
    EXPECT_EQ(again.Lock(100), kWaitTimeout);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(again.Lock(2000), kWaitObject0);
    again.Unlock();
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]})
        close(fd);
}

// The folder the lock files go to when none is given (the session's runtime folder, else one in /tmp) goes with its
// last file; one given by KORVO_RUNTIME_DIR stays.
TEST(NamedMutex, TheDefaultFolderGoesWithItsLastFileAGivenOneStays)
{
    const std::filesystem::path session = std::filesystem::path(platform::RuntimeDir()).parent_path() / "session";
    std::filesystem::create_directories(session);
    const pid_t child = fork();
    if (child == 0) {
        unsetenv("KORVO_RUNTIME_DIR");
        setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
        {
            NamedMutex m("InTheDefaultFolder");
            if (m.Lock(1000) != kWaitObject0 || !std::filesystem::exists(session / "korvo" / "InTheDefaultFolder.lock"))
                _exit(2);
            m.Unlock();
        }
        _exit(std::filesystem::exists(session / "korvo") ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    {
        NamedMutex m("InTheGivenFolder");
        ASSERT_EQ(m.Lock(1000), kWaitObject0);
        m.Unlock();
    }
    EXPECT_TRUE(std::filesystem::is_directory(platform::RuntimeDir()));
    EXPECT_FALSE(std::filesystem::exists(NamedMutex::LockFilePath("InTheGivenFolder")));
    std::filesystem::remove_all(session);
}

TEST(NamedMutexThreads, IsRecursiveForTheOwnerAndExcludesOtherThreads)
{
    NamedMutex a("shared-name");
    NamedMutex b("shared-name");
    ASSERT_EQ(a.Lock(), kWaitObject0);
    ASSERT_EQ(a.Lock(), kWaitObject0);
    std::atomic<uint32_t> other{1};
    std::thread t([&] { other = b.Lock(30); });
    t.join();
    EXPECT_EQ(other, kWaitTimeout);
    a.Unlock();
    std::thread t2([&] { other = b.Lock(30); });
    t2.join();
    EXPECT_EQ(other, kWaitTimeout);  // still held once
    a.Unlock();
    std::thread t3([&] {
        other = b.Lock(1000);
        b.Unlock();
    });
    t3.join();
    EXPECT_EQ(other, kWaitObject0);
}

TEST(NamedMutexThreads, CountsUnderContentionStayExact)
{
    NamedMutex m("counter");
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            NamedMutex mine("counter");
            for (int i = 0; i < 500; ++i) {
                ASSERT_EQ(mine.Lock(), kWaitObject0);
                ++counter;
                mine.Unlock();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 2000);
}
