/*
 * Tests for the Registry: typed values set and read back, with key and value names matched
 * regardless of case and a value's type checked on read; values and subkeys listed in the order
 * they were made; hand-written hive files with bad lines or missing parent sections; and writes
 * from two processes or against a hive whose lock another descriptor holds. The tests write hive
 * files straight under platform::RegistryRoot(), such as HKEY_CURRENT_USER.reg, and use the .lock
 * file beside a hive. Each test ends by deleting the top key it wrote under.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/Registry.h"

using platform::RegHive;
using platform::Registry;

namespace
{
const char* kKey = "SOFTWARE\\Brennhall\\Test";
}

TEST(Registry, TypedValuesRoundTripAndKeepTheirType)
{
    ASSERT_TRUE(Registry::SetString(RegHive::LocalMachine, kKey, "Logs Path", "C:\\"));
    ASSERT_TRUE(Registry::SetDword(RegHive::LocalMachine, kKey, "Max Log Size In Mb", 4));
    ASSERT_TRUE(Registry::SetQword(RegHive::LocalMachine, kKey, "Big", 0x123456789ABCDEF0ull));
    ASSERT_TRUE(Registry::SetBinary(RegHive::LocalMachine, kKey, "Blob", {0, 1, 0xFF}));
    // The quotes in the name, and the newline, backslash, control byte and UTF-8 bytes in the
    // data, must all survive the hive's escaping and read back unchanged.
    ASSERT_TRUE(
        Registry::SetString(RegHive::LocalMachine, kKey, "Odd \"name\"", "line\nwith\\ and \x01 and caf\xc3\xa9"));

    // Read with lowercase "logs path", so value names match without regard to case; the next line
    // does the same for the key path.
    EXPECT_EQ(Registry::GetString(RegHive::LocalMachine, kKey, "logs path"), "C:\\");
    EXPECT_EQ(Registry::GetDword(RegHive::LocalMachine, "software\\brennhall\\test", "Max Log Size In Mb"), 4u);
    EXPECT_EQ(Registry::GetQword(RegHive::LocalMachine, kKey, "Big"), 0x123456789ABCDEF0ull);
    EXPECT_EQ(Registry::GetBinary(RegHive::LocalMachine, kKey, "Blob"), (std::vector<uint8_t>{0, 1, 0xFF}));
    EXPECT_EQ(Registry::GetString(RegHive::LocalMachine, kKey, "Odd \"name\""),
              "line\nwith\\ and \x01 and caf\xc3\xa9");
    // A value of another type is not read as a string or number.
    EXPECT_FALSE(Registry::GetString(RegHive::LocalMachine, kKey, "Max Log Size In Mb"));
    EXPECT_FALSE(Registry::GetDword(RegHive::LocalMachine, kKey, "Logs Path"));
    // The hives are apart.
    EXPECT_FALSE(Registry::GetString(RegHive::CurrentUser, kKey, "Logs Path"));
    // Deleting the parent key takes kKey, its subkey, with it.
    EXPECT_TRUE(Registry::DeleteKey(RegHive::LocalMachine, "SOFTWARE\\Brennhall"));
    EXPECT_FALSE(Registry::KeyExists(RegHive::LocalMachine, kKey));
}

TEST(Registry, EnumeratesInInsertionOrderAndOverwritesInPlace)
{
    for (const char* name : {"zeta", "alpha", "mid"})
        Registry::SetDword(RegHive::CurrentUser, "Software\\Brennhall\\Valdrin", name, 1);
    // "ALPHA" overwrites "alpha" in place: the count stays three, the value keeps position 1, and
    // it takes the new spelling of the name.
    Registry::SetDword(RegHive::CurrentUser, "Software\\Brennhall\\Valdrin", "ALPHA", 7);
    Registry::CreateKey(RegHive::CurrentUser, "Software\\Brennhall\\Zed");
    // Making Abc\Deep also makes Abc, which lists as a direct child of Brennhall after Valdrin and
    // Zed, in creation order; Deep does not appear in that list.
    Registry::CreateKey(RegHive::CurrentUser, "Software\\Brennhall\\Abc\\Deep");

    auto values = Registry::EnumValues(RegHive::CurrentUser, "Software\\Brennhall\\Valdrin");
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, "zeta");
    EXPECT_EQ(values[1].name, "ALPHA");
    EXPECT_EQ(Registry::GetDword(RegHive::CurrentUser, "Software\\Brennhall\\Valdrin", "alpha"), 7u);
    EXPECT_EQ(Registry::EnumSubKeys(RegHive::CurrentUser, "Software\\Brennhall"),
              (std::vector<std::string>{"Valdrin", "Zed", "Abc"}));
    EXPECT_TRUE(Registry::DeleteValue(RegHive::CurrentUser, "Software\\Brennhall\\Valdrin", "mid"));
    // Deleting a value that is already gone returns false.
    EXPECT_FALSE(Registry::DeleteValue(RegHive::CurrentUser, "Software\\Brennhall\\Valdrin", "mid"));
    Registry::DeleteKey(RegHive::CurrentUser, "Software");
}

TEST(Registry, MissingHiveIsEmptyAndBadLinesAreSkipped)
{
    EXPECT_FALSE(Registry::Query(RegHive::LocalMachine, "SOFTWARE\\Nothing", "x"));
    {
        std::ofstream out(platform::RegistryRoot() / "HKEY_CURRENT_USER.reg");
        // Only "good" is well formed; its hex 0000002a reads as 42. Every other line is malformed,
        // and only "bad" and "s" are checked: both read as absent.
        out << "[Software\\Hand]\n\"good\"=dword:0000002a\ngarbage line\n\"bad\"=dword:zz\n\"s\"=sz:\"unterminated\n"
            << "\"\\xZZ\"=dword:1\n\"t\"=sz:\"\\x4\"\n";
    }
    EXPECT_EQ(Registry::GetDword(RegHive::CurrentUser, "Software\\Hand", "good"), 42u);
    EXPECT_FALSE(Registry::Query(RegHive::CurrentUser, "Software\\Hand", "bad"));
    EXPECT_FALSE(Registry::Query(RegHive::CurrentUser, "Software\\Hand", "s"));
    Registry::DeleteKey(RegHive::CurrentUser, "Software");
}

// A hand-written hive of leaf sections alone: their parents exist as keys, found level by level.
TEST(Registry, SectionsWithoutTheirParentsStillHaveThem)
{
    {
        std::ofstream out(platform::RegistryRoot() / "HKEY_LOCAL_MACHINE.reg");
        // There are no sections for SOFTWARE, Nodwell or Config; only the leaf and
        // SOFTWARE\Brennhall have one.
        out << "[SOFTWARE\\Brennhall\\Nodwell\\Config\\Player]\n\"Type\"=dword:00000003\n"
            << "[SOFTWARE\\Brennhall]\n\"x\"=dword:00000001\n";
    }
    for (const char* key : {"SOFTWARE", "SOFTWARE\\Brennhall", "SOFTWARE\\Brennhall\\Nodwell",
                            "SOFTWARE\\Brennhall\\Nodwell\\Config", "SOFTWARE\\Brennhall\\Nodwell\\Config\\Player"})
        EXPECT_TRUE(Registry::KeyExists(RegHive::LocalMachine, key)) << key;
    EXPECT_EQ(Registry::EnumSubKeys(RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Nodwell\\Config"),
              std::vector<std::string>{"Player"});
    // An empty path names the hive's root, whose only subkey here is SOFTWARE.
    EXPECT_EQ(Registry::EnumSubKeys(RegHive::LocalMachine, ""), std::vector<std::string>{"SOFTWARE"});
    EXPECT_EQ(Registry::GetDword(RegHive::LocalMachine, "SOFTWARE\\Brennhall", "x"), 1u);
    // Saved again, the parents are written as sections of their own.
    ASSERT_TRUE(Registry::SetDword(RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Nodwell\\Config\\Player", "Type", 4));
    std::ifstream in(platform::RegistryRoot() / "HKEY_LOCAL_MACHINE.reg");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, text.find("[SOFTWARE\\Brennhall\\Nodwell]\n"));
    Registry::DeleteKey(RegHive::LocalMachine, "SOFTWARE");
}

// Two processes writing the same hive at once lose none of each other's values.
TEST(Registry, ConcurrentWritersInTwoProcessesLoseNothing)
{
    constexpr int kPerProcess = 150;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            bool ok = true;
            // The call sits left of && so that it runs every time, even after an earlier failure
            // has made ok false.
            for (int i = 0; i < kPerProcess; ++i)
                ok = Registry::SetDword(RegHive::LocalMachine, "SOFTWARE\\Race",
                                        "p" + std::to_string(c) + "_" + std::to_string(i), i) &&
                     ok;
            // _exit ends the child without running exit handlers or flushing stdio buffers copied
            // from the parent.
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto values = Registry::EnumValues(RegHive::LocalMachine, "SOFTWARE\\Race");
    // Both children write to one key, giving 2 × 150 = 300 names. A change lost between processes
    // would leave fewer.
    EXPECT_EQ(values.size(), 2u * kPerProcess);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kPerProcess; ++i)
            EXPECT_EQ(Registry::GetDword(RegHive::LocalMachine, "SOFTWARE\\Race",
                                         "p" + std::to_string(c) + "_" + std::to_string(i)),
                      static_cast<uint32_t>(i));
    Registry::DeleteKey(RegHive::LocalMachine, "SOFTWARE\\Race");
}

// Another program holding the hive's lock: a change waits no longer than it is given and changes nothing; once
// the lock is free, one change puts the key's values exactly as asked.
TEST(Registry, AChangeWaitsForTheHeldHiveOnlyItsBoundAndChangesNothing)
{
    const std::string key = "SOFTWARE\\Held";
    ASSERT_TRUE(Registry::SetString(RegHive::LocalMachine, key, "1", "one"));
    ASSERT_TRUE(Registry::SetString(RegHive::LocalMachine, key, "2", "two"));
    // The Dword is stored as its four little-endian bytes, so {1, 0, 0, 0} is 1.
    const std::vector<platform::RegValue> values = {{"x", platform::RegType::String, {'a'}},
                                                    {"y", platform::RegType::Dword, {1, 0, 0, 0}}};
    const int held =
        open((platform::RegistryRoot() / "HKEY_LOCAL_MACHINE.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    struct flock lock {
    };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // An open-file-description lock conflicts with locks taken through any other open of the file,
    // including this process's own, which a classic process-owned POSIX lock would not.
    ASSERT_EQ(0, fcntl(held, F_OFD_SETLK, &lock));
    // With the lock held, the change fails once its bound of 50 runs out.
    EXPECT_FALSE(Registry::ReplaceValues(RegHive::LocalMachine, key, values, 50));
    // Closing the only descriptor of that open releases its lock.
    close(held);
    auto names = [&] {
        std::string out;
        for (const platform::RegValue& v : Registry::EnumValues(RegHive::LocalMachine, key))
            out += v.name + "=" + std::string(v.data.begin(), v.data.end()) + ";";
        return out;
    };
    EXPECT_EQ(names(), "1=one;2=two;");
    EXPECT_TRUE(Registry::ReplaceValues(RegHive::LocalMachine, key, values, 50));
    // The length 11 (x=a; is 4, y= is 2, the data is 4 bytes, then ;) is given explicitly because
    // the data holds zero bytes, which a plain C string would stop at. Values "1" and "2" are
    // gone.
    EXPECT_EQ(names(), std::string("x=a;y=\x01\x00\x00\x00;", 11));
    Registry::DeleteKey(RegHive::LocalMachine, key);
}
