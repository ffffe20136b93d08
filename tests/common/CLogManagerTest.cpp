/*
 * Tests CLogManager, which keeps logs by name and treats the empty name and "default" as the same
 * log, and also tests CReadWriteLock. Most tests open logs under a new folder from FreshDir and
 * write through Log, LogTo and Write. They then read the file back with Messages and compare the
 * messages in order, including the "* LOG FILE OPENED *" and "* LOG FILE CLOSED *" lines the
 * manager writes itself. Other tests cover a manager after End, a forked child, a module loaded
 * and unloaded while logging to the same file, and many threads writing while another thread opens
 * and closes a log.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/CLogManager.h"
#include "platform/SharedLibrary.h"
#include "tests/common/LogText.h"
#include "tests/support/FaultFs.h"

namespace fs = std::filesystem;
using namespace logtest;

namespace
{

// Gives the messages of a log file in file order, passing each line through Message. Empty lines
// and kStars separator lines are skipped, so only logged text and the manager's open and close
// markers are compared.
std::vector<std::string> Messages(const fs::path& path)
{
    std::vector<std::string> out;
    for (const std::string& line : Lines(ReadAll(path)))
        if (!line.empty() && line != kStars)
            out.push_back(Message(line));
    return out;
}

}  // namespace

TEST(CLogManager, NothingIsWrittenBeforeALogIsOpen)
{
    CLogManager manager;
    // With no log open, every write, query, reset and close returns 0; none of them opens a log by
    // itself.
    EXPECT_EQ(manager.Log("dropped %d", 1), 0);
    EXPECT_EQ(manager.LogTo("", "dropped"), 0);
    EXPECT_EQ(manager.Write("dropped"), 0);
    EXPECT_EQ(manager.NewLine(), 0);
    EXPECT_FALSE(manager.IsOpen());
    EXPECT_FALSE(manager.IsOpen("other"));
    EXPECT_EQ(manager.Reset("other"), 0);
    EXPECT_EQ(manager.CloseLog("other"), 0);
    EXPECT_EQ(manager.Close(), 0);
    // The global one starts just as empty.
    EXPECT_FALSE(theLogManager.IsOpen(""));
}

TEST(CLogManager, EmptyNameIsTheDefaultLog)
{
    fs::path dir = FreshDir("manager-default");
    CLogManager manager;
    // The empty name opens the default log, so the name-free calls below all reach d.log.
    ASSERT_EQ(manager.OpenLog((dir / "d.log").string(), 1 << 20, ""), 1);
    EXPECT_TRUE(manager.IsOpen());
    EXPECT_TRUE(manager.IsOpen("default"));
    EXPECT_EQ(manager.Log("plain %d", 1), 1);
    EXPECT_EQ(manager.LogTo("", "by empty name %d", 2), 1);
    EXPECT_EQ(manager.LogTo("default", "by name %d", 3), 1);
    // Through the base class the manager is the default log too.
    CLogFile& asLog = manager;
    // A call through a CLogFile reference goes to the default log as well, so code written against
    // the base class logs there unchanged.
    EXPECT_EQ(asLog.Log("as a log %d", 4), 1);
    // A raw write carries no stamp, so it appears in Messages as "<no stamp>" rather than as its
    // text.
    EXPECT_EQ(manager.Write("raw\r\n", ""), 1);
    EXPECT_EQ(manager.CloseLog(""), 1);
    // Once the default log is closed, writes return 0 and add nothing after the closing marker.
    EXPECT_EQ(manager.Log("after close"), 0);
    EXPECT_EQ(Messages(dir / "d.log"),
              (std::vector<std::string>{"* LOG FILE OPENED *", "plain 1", "by empty name 2", "by name 3", "as a log 4",
                                        "<no stamp>", "* LOG FILE CLOSED *"}));
}

// What the module's manager becomes at the module's end: its logs closed, nothing logged or opened after, and the
// object still there for a thread that logs late.
TEST(CLogManager, AnEndedManagerClosesItsLogsAndTakesNoMore)
{
    fs::path dir = FreshDir("manager-ended");
    CLogManager manager;
    ASSERT_EQ(manager.OpenLog((dir / "a.log").string(), 1 << 20, "a"), 1);
    EXPECT_EQ(manager.LogTo("a", "before"), 1);
    // End writes the closing marker to every open log, then refuses any later open or write.
    manager.End();
    EXPECT_FALSE(manager.IsOpen("a"));
    EXPECT_EQ(manager.LogTo("a", "after"), 0);
    std::string error;
    // An open after End fails, puts a reason containing "closed" into the error string, and never
    // creates the file.
    EXPECT_EQ(manager.OpenLog((dir / "b.log").string(), 1 << 20, "b", &error), 0);
    EXPECT_NE(error.find("closed"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir / "b.log"));
    EXPECT_EQ(Messages(dir / "a.log"),
              (std::vector<std::string>{"* LOG FILE OPENED *", "before", "* LOG FILE CLOSED *"}));
}

TEST(CLogManager, NamesAreOpenedOnce)
{
    fs::path dir = FreshDir("manager-names");
    CLogManager manager;
    ASSERT_EQ(manager.OpenLog((dir / "first.log").string(), 1 << 20, "A"), 1);
    // A second open under a name that is already open returns 1 but keeps the first file;
    // second.log is not created.
    EXPECT_EQ(manager.OpenLog((dir / "second.log").string(), 1 << 20, "A"), 1);
    EXPECT_FALSE(fs::exists(dir / "second.log"));
    EXPECT_EQ(manager.LogTo("A", "to A"), 1);
    // Only "A" is open, so a write to the default log is dropped.
    EXPECT_EQ(manager.Log("to default"), 0);
    EXPECT_EQ(Messages(dir / "first.log").back(), "to A");
    EXPECT_EQ(manager.CloseLog("A"), 1);
    // After CloseLog the name is free again, and the new path is used.
    EXPECT_EQ(manager.OpenLog((dir / "second.log").string(), 1 << 20, "A"), 1);
    EXPECT_EQ(manager.LogTo("A", "kept"), 1);
    EXPECT_EQ(manager.Reset("A"), 1);
    // Reset leaves the old content in a file whose name ends in "~" in place of the path's last
    // character, so "kept" is found in second.lo~.
    EXPECT_EQ(Messages(dir / "second.lo~").back(), "kept");
}

// A log whose folder refuses the open (missing) fails, says why, and is opened at the next open once the folder
// is there: by name, and as the default log through Open.
TEST(CLogManager, AFailedOpenFailsSaysWhyAndIsTriedAgain)
{
    fs::path dir = FreshDir("manager-retry");
    const fs::path folder = dir / "later";
    // Runs once for a named log and once for the default log, each time with a fresh manager and
    // with the folder removed.
    for (const std::string name : {"B", "default"}) {
        SCOPED_TRACE(name);
        fs::remove_all(folder);
        const fs::path path = folder / (name + ".log");
        CLogManager manager;
        std::string error;
        EXPECT_EQ(manager.OpenLog(path.string(), 1 << 20, name, &error), 0);
        // The error gives both the path and the system's reason for failing to open.
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
        EXPECT_FALSE(manager.IsOpen(name));
        // A second try while the folder is still missing also fails, and writes to the name are
        // dropped.
        EXPECT_EQ(
            name == "default" ? manager.Open(path.string(), 1 << 20) : manager.OpenLog(path.string(), 1 << 20, name),
            0);
        EXPECT_EQ(manager.LogTo(name, "lost"), 0);

        fs::create_directories(folder);
        error.clear();
        // Once the folder exists, the next open of the same name succeeds: the earlier failures
        // leave nothing behind that would block it.
        EXPECT_EQ(name == "default" ? manager.Open(path.string(), 1 << 20)
                                    : manager.OpenLog(path.string(), 1 << 20, name, &error),
                  1);
        // A successful open leaves the error string empty.
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_TRUE(manager.IsOpen(name));
        EXPECT_EQ(manager.LogTo(name, "kept"), 1);
        EXPECT_NE(ReadAll(path).find("kept"), std::string::npos);
    }
}

TEST(CLogManager, DestructionClosesEveryLog)
{
    fs::path dir = FreshDir("manager-exit");
    {
        CLogManager manager;
        ASSERT_EQ(manager.OpenLog((dir / "one.log").string(), 1 << 20, "one"), 1);
        ASSERT_EQ(manager.OpenLog((dir / "two.log").string(), 1 << 20, ""), 1);
    }
    // Leaving the scope destroys the manager, which writes the closing marker to both the named
    // log and the default log.
    EXPECT_EQ(Messages(dir / "one.log").back(), "* LOG FILE CLOSED *");
    EXPECT_EQ(Messages(dir / "two.log").back(), "* LOG FILE CLOSED *");
}

// A child forked while a thread of the parent is inside a log write inherits that hold, but not the thread: its end
// (at its exit) must not wait for it. The parent's writer is held by a disk that stalls the log's writes.
TEST(CLogManager, AForkedChildsEndDoesNotWaitForTheParentsWriters)
{
    testsupport::FaultFs disk;
    std::string why;
    // FaultFs needs support that not every machine has; when Start fails, the test is skipped with
    // its reason.
    if (!disk.Start(why))
        GTEST_SKIP() << why;
    CLogManager manager;
    ASSERT_EQ(manager.OpenLog((disk.Root() / "held.log").string(), 1 << 20, "held"), 1);
    // From here on, writes to held.log block until Clear, so the writer thread stays inside LogTo.
    ASSERT_TRUE(disk.Stall(testsupport::FaultFs::Op::Write, "*held.log"));
    std::thread writer([&] { manager.LogTo("held", "held by the disk"); });
    // Forking only after the disk holds one write makes sure the child starts while the parent's
    // writer is mid-write.
    ASSERT_TRUE(disk.WaitHeld(1));
    const pid_t child = ::fork();
    if (child == 0) {
        const auto start = std::chrono::steady_clock::now();
        manager.End();
        // The child reports by exit code whether End returned within two seconds. _exit skips the
        // inherited test harness and exit handlers.
        _exit(std::chrono::steady_clock::now() - start < std::chrono::seconds(2) ? 0 : 1);
    }
    int status = 0;
    // The child is reaped before the disk is released, so a child that waits on the held write
    // shows up as exit code 1.
    const bool reaped = child > 0 && ::waitpid(child, &status, 0) == child;
    // Clear must come before join: the writer is blocked on the stalled write, and joining first
    // would never return.
    disk.Clear();
    writer.join();
    manager.End();
    // This check comes only after the writer is joined, so a failed assert cannot leave a joinable
    // std::thread to be destroyed.
    ASSERT_TRUE(reaped);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's end waited for the parent's writer";
}

TEST(CLogManager, ModuleUnloadedWhileTheProgramGoesOnLogging)
{
    fs::path path = FreshDir("module") / "Module.log";
    CLogManager manager;
    ASSERT_EQ(manager.OpenLog(path.string(), 1 << 20, ""), 1);
    // Two rounds show that a module can be loaded again after unloading and can reopen the same
    // file.
    for (int round = 0; round < 2; ++round) {
        platform::SharedLibrary module;
        ASSERT_TRUE(module.Open(KORVO_TEST_LOG_MODULE)) << module.LastError();
        auto open = reinterpret_cast<int (*)(const char*)>(module.Symbol("LogModuleOpen"));
        auto log = reinterpret_cast<int (*)(const char*)>(module.Symbol("LogModuleLog"));
        ASSERT_TRUE(open && log);
        // Before LogModuleOpen, the module's own manager has no log, so its write returns 0.
        EXPECT_EQ(log("before open"), 0);
        // The module opens the program's file with its own manager, so the file gets a second
        // opened marker while the program's log stays open.
        ASSERT_EQ(open(path.c_str()), 1);
        EXPECT_EQ(manager.Log("program %d", round), 1);
        EXPECT_EQ(log("loaded"), 1);
        // Unloading destroys the module's own manager, which closes its log.
        module.Close();
        EXPECT_EQ(manager.Log("program after unload %d", round), 1);
    }
    // Module messages carry a "module: " prefix. Each unload adds one closed marker, while the
    // program's log stays open and keeps receiving lines.
    EXPECT_EQ(Messages(path), (std::vector<std::string>{
                                  "* LOG FILE OPENED *", "* LOG FILE OPENED *", "program 0", "module: loaded",
                                  "* LOG FILE CLOSED *", "program after unload 0", "* LOG FILE OPENED *", "program 1",
                                  "module: loaded", "* LOG FILE CLOSED *", "program after unload 1"}));
}

TEST(CLogManagerThreads, ManyWritersWhileLogsOpenAndClose)
{
    fs::path dir = FreshDir("manager-threads");
    CLogManager manager;
    // Six writers share two logs: even-numbered writers use the default log and odd ones use "x".
    ASSERT_EQ(manager.OpenLog((dir / "d.log").string(), 1 << 24, ""), 1);
    ASSERT_EQ(manager.OpenLog((dir / "x.log").string(), 1 << 24, "x"), 1);
    constexpr int kWriters = 6, kLines = 200;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    // One thread keeps opening and closing a third log under the write lock.
    std::thread churn([&] {
        for (int i = 0; !stop; ++i) {
            // Open, write and close run in a tight loop on their own name, so the manager's set of
            // logs changes while the writers are inside it.
            manager.OpenLog((dir / "churn.log").string(), 1 << 24, "churn");
            manager.LogTo("churn", "churn %d", i);
            manager.CloseLog("churn");
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kLines; ++i) {
                bool ok = (w % 2 ? manager.LogTo("x", "w%d n%d", w, i) : manager.Log("w%d n%d", w, i)) == 1;
                // The result is discarded; the call only adds another reader of the name lookup
                // while churn changes it.
                manager.IsOpen("churn");
                failures += ok ? 0 : 1;
            }
        });
    for (auto& t : writers)
        t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
    size_t lines = 0;
    for (const char* file : {"d.log", "x.log"})
        for (const std::string& msg : Messages(dir / file)) {
            // Lines that are unstamped or contain "<cut>" would show writes from different threads
            // interleaved inside one line.
            EXPECT_NE(msg, "<no stamp>");
            EXPECT_EQ(msg.find("<cut>"), std::string::npos);
            lines += msg[0] == 'w' ? 1 : 0;
        }
    // Each writer line starts with 'w', so exactly 6 × 200 = 1200 of them must reach the two files
    // with none lost.
    EXPECT_EQ(lines, size_t{kWriters * kLines});
}

TEST(CLogManagerThreads, ReadWriteLockSharesReadersAndExcludesWriters)
{
    CReadWriteLock lock;
    // The writer re-enters and reads freely while it holds the lock.
    ASSERT_TRUE(lock.WriteLock(0));
    // The write lock is re-entrant: the second WriteLock succeeds at once, and a ReadLock by the
    // same holder does not block.
    ASSERT_TRUE(lock.WriteLock(0));
    lock.ReadLock();
    lock.ReadUnlock();
    lock.WriteUnlock();
    std::atomic<bool> taken{false};
    // After one of the two WriteUnlock calls the lock is still held, so another thread's 20 ms
    // attempt fails.
    std::thread other([&] { taken = lock.WriteLock(20); });
    other.join();
    EXPECT_FALSE(taken);  // still held once
    lock.WriteUnlock();

    // Readers share the lock; a writer waits until the last reader leaves.
    std::atomic<int> inside{0};
    std::thread reader([&] {
        lock.ReadLock();
        ++inside;
        // Each side waits until both hold the read lock at once, which proves readers share it.
        while (inside < 2)
            std::this_thread::yield();
        lock.ReadUnlock();
    });
    lock.ReadLock();
    ++inside;
    while (inside < 2)
        std::this_thread::yield();
    // This attempt comes while both this thread and the other reader hold read locks, and it times
    // out.
    EXPECT_FALSE(lock.WriteLock(20)) << "a reader holds the lock";
    lock.ReadUnlock();
    reader.join();
    ASSERT_TRUE(lock.WriteLock(platform::kInfinite));
    // Readers of other threads wait for the writer.
    std::atomic<bool> read{false};
    std::thread late([&] {
        lock.ReadLock();
        read = true;
        lock.ReadUnlock();
    });
    // The late reader gets 20 ms to get in; it must still be blocked because this thread holds the
    // write lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(read);
    lock.WriteUnlock();
    late.join();
    EXPECT_TRUE(read);
}
