// The listing rules apart from the window: kinds of file, the folder walk, the FTP listing lines, the ftp URL and
// the network-folder test.
#include <gtest/gtest.h>

#include "browser/CValdrinSettings.h"
#include "browser/ui/ValdrinListing.h"

using namespace valdrinlist;

namespace
{

TEST(ValdrinListing, ClipFilesByTheirExtension)
{
    struct Case {
        const char* name;
        bool clip;
    };
    for (const Case& c : {Case{"a.mxf", true}, Case{"a.MXF", true}, Case{"b.mxf2", true}, Case{"a.mov", false},
                          Case{"mxf", false}, Case{"a.mx", false}, Case{"x.mxf.txt", false}, Case{".mxf", true}})
        EXPECT_EQ(IsClipFileName(c.name), c.clip) << c.name;
}

TEST(ValdrinListing, FolderWalk)
{
    struct Case {
        const char* folder;
        const char* name;  // ".." goes up
        bool server;
        const char* expected;
    };
    const Case cases[] = {
        {"C:\\dir\\sub\\", "..", false, "C:\\dir\\"},
        {"C:\\dir\\", "..", false, "C:\\"},
        {"C:\\", "..", false, "C:\\"},
        {"\\\\srv\\share\\dir\\", "..", false, "\\\\srv\\share\\"},
        {"/srv/clips/day1/", "..", false, "/srv/clips/"},
        {"/srv/", "..", false, "/"},
        {"/", "..", false, "/"},
        {"\\", "..", true, "\\"},
        {"\\CLIPS\\", "..", true, "\\"},
        {"\\CLIPS\\DAY1\\", "..", true, "\\CLIPS\\"},
        {"C:\\dir\\", "sub", false, "C:\\dir\\sub\\"},
        {"/srv/", "sub", false, "/srv/sub/"},
        {"\\", "CLIPS", true, "\\CLIPS\\"},
    };
    for (const Case& c : cases) {
        const std::string next =
            std::string(c.name) == ".." ? ParentFolder(c.folder, c.server) : ChildFolder(c.folder, c.name);
        EXPECT_EQ(next, c.expected) << c.folder << " " << c.name;
    }
}

TEST(ValdrinListing, FtpListingLines)
{
    const std::string text =
        "total 3\r\n"
        "drwxr-xr-x 1 rix rix 0 Jan  1 00:00 CLIPS\r\n"
        "drwxr-xr-x 1 rix rix 0 Jan  1 00:00 .\r\n"
        "-rw-r--r-- 1 rix rix 4096 Jan  1 00:00 110B goal.CLP\r\n"
        "-rw-r--r--   1 rix   rix   12 Mar 14  2024 A.XML\n"
        "lrwxrwxrwx 1 rix rix 3 Jan  1 00:00 link -> A.XML\r\n"
        "-rw-r--r-- 1 rix\r\n";
    const auto entries = ParseFtpListing(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "CLIPS");
    EXPECT_TRUE(entries[0].folder);
    EXPECT_EQ(entries[1].name, "110B goal.CLP");
    EXPECT_FALSE(entries[1].folder);
    EXPECT_EQ(entries[2].name, "A.XML");
}

TEST(ValdrinListing, FtpUrlOfAServerClip)
{
    CValdrinSettings s;
    s._szRixAddress = "10.0.0.5";
    struct Case {
        const char* user;
        const char* password;
        const char* port;
        const char* expected;
    };
    const Case cases[] = {
        {"Korvo", "wqt", "21", "ftp://Korvo:wqt@10.0.0.5:21\\CLIPS\\A.CLP"},
        {"Korvo", "", "21", "ftp://Korvo@10.0.0.5:21\\CLIPS\\A.CLP"},
        {"", "wqt", "", "ftp://10.0.0.5\\CLIPS\\A.CLP"},
    };
    for (const Case& c : cases) {
        s._szRixUser = c.user;
        s._szRixPass = c.password;
        s._szRixPort = c.port;
        EXPECT_EQ(FtpUrl(s, "\\CLIPS\\", "A"), c.expected);
    }
}

TEST(ValdrinListing, NetworkFolderByItsMount)
{
    const std::string mounts =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:50 / /net rw,relatime shared:2 - nfs4 srv:/export rw\n"
        "41 22 0:51 / /mnt/share rw shared:3 master:1 - cifs //srv/share rw\n"
        "42 40 8:2 / /net/local rw - ext4 /dev/sdb1 rw\n"
        "43 22 0:52 / /netflix rw - ext4 /dev/sdc1 rw\n";
    struct Case {
        const char* folder;
        bool network;
    };
    for (const Case& c :
         {Case{"/net/clips/", true}, Case{"/net", true}, Case{"/mnt/share/a/", true}, Case{"/net/local/x/", false},
          Case{"/netflix/", false}, Case{"/home/", false}, Case{"\\\\srv\\share\\", true}})
        EXPECT_EQ(IsNetworkFolder(c.folder, mounts), c.network) << c.folder;
}

}  // namespace
