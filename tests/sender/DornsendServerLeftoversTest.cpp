// What a playout that fails on a video server leaves there, on both target forms (the clip in the server's root
// folder, as the README plays out, and in a folder), with one server and with a main and a backup: every server's
// files after the playout are compared with its files before. Where the server ended the playout's upload (a reset),
// nothing is deleted, for a clip of that name may be another client's from then on: the part clip and its table are
// left, each named; what another client made (a clip it is writing under the same name, with its table, or a finished
// clip of the name whose STOR the server denies the playout) is not touched; a server that confirmed every frame keeps
// the clip and is named. The closing text names the first cause and its server, and a playout complete on one server
// never says "failed".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser/CServerClipTable.h"
#include "ftp/CKorvoFtpClient.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"
#include "xml/CXmlDocument.h"

namespace
{
using namespace sendertest;
using rixsim::RixSimFaultKind;
namespace fs = std::filesystem;

constexpr int kFrames = 150;  // IMX 50 with sound: two full 8 MB blocks and a partial one

enum class Form { kRoot, kFolder };
enum class Fault {
    kResetAfter1MB,  // the server resets the clip's data connection after 1,000,000 bytes
    kClipBusy,       // another client is writing a clip of the same name (its STOR held open)
    kNoFolder,       // the target folder does not exist on the server
    kDeleteRefused,  // the data connection reset, and the server refuses every DELE
    kStoreDenied,    // another client's finished clip of the same name is there, and the server denies the STOR
};
enum class Where { kMainOnly, kOnMain, kOnBackup };

struct Leftover {
    const char* name;
    Form form;
    Fault fault;
    Where where;
    const char* cause;  // what the closing text says of the failed server, after its address
};

// Every file of a server with its bytes, directories with a trailing '/'.
using Files = std::map<std::string, rixsim::RixSimBytes>;

Files AllFiles(rixsim::CRixSimServer& server, const std::string& directory = "/")
{
    Files files;
    for (const std::string& name : server.Store().List(directory)) {
        const std::string path = (directory == "/" ? "/" : directory + "/") + name;
        if (name.ends_with("/")) {
            files[path];
            files.merge(AllFiles(server, path.substr(0, path.size() - 1)));
        } else {
            files[path] = server.Store().FileData(path);
        }
    }
    return files;
}

class DornsendServerLeftovers : public ::testing::TestWithParam<Leftover>
{
protected:
    void SetUp() override
    {
        const Leftover& c = GetParam();
        for (int n = 0; n < 2; ++n) {
            _servers[n] = std::make_unique<rixsim::CRixSimServer>(rixsim::RixSimConfig{});
            if (!(c.fault == Fault::kNoFolder && Failed(n)))
                _servers[n]->Store().AddDirectory("/clips");
            ASSERT_TRUE(_servers[n]->Start());
        }
        _dir = testsupport::FreshDir(std::string("DornsendServerLeftovers_") + c.name);
    }

    static bool Two() { return GetParam().where != Where::kMainOnly; }
    static bool Failed(int n) { return (n == 0) == (GetParam().where != Where::kOnBackup); }
    std::string Host(int n) const { return "127.0.0.1:" + std::to_string(_servers[n]->FtpPort()); }
    static std::string Folder() { return GetParam().form == Form::kRoot ? "/" : "/clips/"; }
    static std::string ClipPath(int n, const char* extension)
    {
        return Folder() + "000110A_" + (n == 0 ? "MAINID01" : "BACKID02") + "_Match final             " + extension;
    }

    void AddFault(int n, const char* command, RixSimFaultKind kind, uint64_t afterBytes, int times)
    {
        rixsim::RixSimFault fault;
        fault._szCommand = command;
        fault._eKind = kind;
        fault._nAfterBytes = afterBytes;
        fault._nTimes = times;
        if (std::string(command) == "STOR")
            fault._szFile = ".CLP";
        _servers[n]->AddFault(fault);
    }

    // A clip that confirmed every frame: whole blocks, its table declaring the frames sent.
    void ExpectKeptClip(int n, const Files& added)
    {
        ASSERT_EQ(added.size(), 2u);
        const auto& clip = added.at(ClipPath(n, ".CLP"));
        EXPECT_TRUE(!clip.empty() && clip.size() % CDorn_RixFtp_Writer::kBlockBytes == 0) << clip.size();
        const auto& xml = added.at(ClipPath(n, ".XML"));
        CXmlDocument doc;
        ASSERT_TRUE(doc.LoadXml(std::string(xml.begin(), xml.end())));
        CServerClipTable table;
        table.Read(doc);
        EXPECT_EQ((table._nOut - table._nIn) / 2, kFrames);
    }

    std::unique_ptr<rixsim::CRixSimServer> _servers[2];
    fs::path _dir;
    CompositionSpec _spec;
};

// Through tessan and libDornsend.so, as the README runs a playout.
TEST_P(DornsendServerLeftovers, AFailedServerKeepsNothingOfThePlayoutAndNothingElseIsTouched)
{
    const Leftover& c = GetParam();
    const int failed = Failed(0) ? 0 : 1;
    std::string address = "ftp://Korvo:wqt@" + Host(0);
    if (Two())
        address += "+Korvo:wqt@" + Host(1);
    _spec.targets = {{"TGT-Mode", "RixFtp"},
                     {"TGT-Address", address + Folder() + "110A"},
                     {"TGT-Name", "Match/final"},
                     {"TGT-LouthIdMain", "MAINID01"},
                     {"TGT-LouthIdBackup", "BACKID02"},
                     {"TGT-Serial", "12340"}};
    if (c.fault == Fault::kResetAfter1MB || c.fault == Fault::kDeleteRefused)
        AddFault(failed, "STOR", RixSimFaultKind::ResetData, 1000000, 1);
    if (c.fault == Fault::kDeleteRefused)
        AddFault(failed, "DELE", RixSimFaultKind::Busy, 0, -1);

    // Another client writing a clip of the playout's name: its table stored, its clip's STOR held open.
    CKorvoFtpClient other("");
    if (c.fault == Fault::kClipBusy) {
        ASSERT_EQ(other.AddFtpServer(Host(failed), true), 0);
        const std::string table = "<QVCLIPTABLE>another client's</QVCLIPTABLE>\n";
        ASSERT_EQ(other.OpenFile(ClipPath(failed, ".XML"), CKorvoFtpClient::kStore, 0, 1), 0);
        ASSERT_EQ(other.FtpWriteFile(table.data(), static_cast<uint32_t>(table.size())), 0);
        other.FtpCloseFile(false);
        // The server's 150 says the upload is open; its bytes follow once the playout is over.
        ASSERT_EQ(other.OpenFile(ClipPath(failed, ".CLP"), CKorvoFtpClient::kStore, 0, 1), 0);
    }
    if (c.fault == Fault::kStoreDenied) {
        _servers[failed]->Store().AddFile(ClipPath(failed, ".CLP"), rixsim::RixSimBytes(4096, 7));
        _servers[failed]->Store().AddFile(ClipPath(failed, ".XML"), rixsim::RixSimBytes(64, 1));
        rixsim::RixSimFault denied;
        denied._szCommand = "STOR";
        denied._eKind = RixSimFaultKind::Busy;
        denied._nCode = 550;
        denied._szText = "Permission denied";
        denied._szFile = ".CLP";
        _servers[failed]->AddFault(denied);
    }
    Files before[2];
    for (int n = 0; n < 2; ++n)
        before[n] = AllFiles(*_servers[n]);
    const bool busyOnMain = Two() && failed == 0 && c.fault == Fault::kClipBusy;

    const std::vector<std::string> frames = ImxFrames(50, true, kFrames);
    _spec.duration = kFrames;
    _spec.tracks = {0, 1, 2, 3, 4};
    const fs::path media = _dir / "media";
    WriteMediaFolder(media, "IMX", frames, _spec, 1920);
    const std::string composition = (_dir / "composition.xml").string();
    WriteComposition(composition, _spec);
    tessan::CPlayoutTransfer playout(composition, media.string());
    playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
    const tessan::TransferResult result = playout.Run();
    const std::string& text = result.pluginText;

    for (int n = 0; n < (Two() ? 2 : 1); ++n) {
        SCOPED_TRACE(n == 0 ? "main" : "backup");
        Files after = AllFiles(*_servers[n]);
        // The main busy with another station's playout of the clip: the backup is not asked, so that the two
        // never air two stations' clips.
        if (n != failed && busyOnMain) {
            EXPECT_TRUE(after == before[n]);
            for (const rixsim::RixSimJournalEntry& entry : _servers[n]->Journal())
                EXPECT_EQ(entry._szText.find("STOR"), std::string::npos) << entry._szText;
        } else if (n != failed) {
            Files added;
            for (auto& [path, bytes] : after)
                if (!before[n].count(path))
                    added[path] = bytes;
            ExpectKeptClip(n, added);
            EXPECT_NE(text.find(std::string("the clip is kept on the ") + (n == 0 ? "main" : "backup") +
                                " server: ftp://Korvo:wqt@" + Host(n) + ClipPath(n, ".CLP")),
                      std::string::npos)
                << text;
        } else if (c.fault == Fault::kResetAfter1MB || c.fault == Fault::kDeleteRefused) {
            // The part clip alone, named: its table goes only once every block is written, so none claims frames
            // the clip lacks; no DELE of the clip is asked once the server ended the upload (nor of a server that
            // would refuse it). The only DELE is of a table beside the name, asked while the upload held it.
            EXPECT_EQ(after.size(), before[n].size() + 1);
            EXPECT_TRUE(after.count(ClipPath(n, ".CLP")));
            EXPECT_NE(text.find("ftp://Korvo:wqt@" + Host(n) + ClipPath(n, ".CLP") +
                                " (cannot tell whether it is still ours: its upload ended unconfirmed)"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find(ClipPath(n, ".XML")), std::string::npos) << text;
            for (const rixsim::RixSimJournalEntry& entry : _servers[n]->Journal())
                EXPECT_TRUE(entry._szText.rfind("DELE", 0) != 0 || entry._szText == "DELE " + ClipPath(n, ".XML"))
                    << entry._szText;
        } else {
            // A refused upload stored nothing: nothing is deleted there.
            if (c.fault == Fault::kClipBusy || c.fault == Fault::kNoFolder || c.fault == Fault::kStoreDenied)
                for (const rixsim::RixSimJournalEntry& entry : _servers[n]->Journal())
                    EXPECT_NE(entry._szText.rfind("DELE", 0), 0u) << entry._szText;
            for (const auto& [path, bytes] : after)
                EXPECT_TRUE(before[n].count(path) && before[n].at(path) == bytes) << path;
            for (const auto& [path, bytes] : before[n])
                EXPECT_TRUE(after.count(path)) << path << " is gone";
        }
    }
    if (c.fault == Fault::kClipBusy) {
        const std::string bytes(1000000, 'o');
        EXPECT_EQ(other.FtpWriteFile(bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
        EXPECT_EQ(other.FtpCloseFile(false), 226);
        const auto kept = _servers[failed]->Store().FileData(ClipPath(failed, ".CLP"));
        EXPECT_TRUE(std::string(kept.begin(), kept.end()) == bytes);
    }

    // Complete where a server confirmed every frame; the first cause with its server, never "failed" then.
    const bool complete = Two() && !busyOnMain;
    EXPECT_EQ(result.complete, complete) << text;
    EXPECT_EQ(result.frames, complete ? kFrames : 0);
    const std::string lost = std::string(failed == 0 ? "main" : "backup") + " server lost: ";
    EXPECT_EQ(text.find(lost), text.rfind(lost)) << text;
    EXPECT_NE(text.find(lost), std::string::npos) << text;
    EXPECT_NE(text.find(Host(failed), text.find(lost)), std::string::npos) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    if (complete)
        EXPECT_EQ(text.find("failed, "), std::string::npos) << text;
    if (c.fault != Fault::kDeleteRefused && c.fault != Fault::kResetAfter1MB)
        EXPECT_EQ(text.find("left on"), std::string::npos) << text;
    else
        EXPECT_NE(text.find(complete ? "part clip left on the lost server: " : "failed, but left on the server: "),
                  std::string::npos)
            << text;
}

constexpr const char* kReset = "426 Connection closed; transfer aborted";
constexpr const char* kBusy = ": File busy\"";
constexpr const char* kNoSuchFolder = ": No such directory\"";
constexpr const char* kDenied = "550 Permission denied\"";

// clang-format off
const Leftover kLeftovers[] = {
    {"RootResets", Form::kRoot, Fault::kResetAfter1MB, Where::kMainOnly, kReset},
    {"RootResetsOnTheMain", Form::kRoot, Fault::kResetAfter1MB, Where::kOnMain, kReset},
    {"RootResetsOnTheBackup", Form::kRoot, Fault::kResetAfter1MB, Where::kOnBackup, kReset},
    {"FolderResets", Form::kFolder, Fault::kResetAfter1MB, Where::kMainOnly, kReset},
    {"FolderResetsOnTheMain", Form::kFolder, Fault::kResetAfter1MB, Where::kOnMain, kReset},
    {"FolderResetsOnTheBackup", Form::kFolder, Fault::kResetAfter1MB, Where::kOnBackup, kReset},
    {"RootClipBusy", Form::kRoot, Fault::kClipBusy, Where::kMainOnly, kBusy},
    {"RootClipBusyOnTheMain", Form::kRoot, Fault::kClipBusy, Where::kOnMain, kBusy},
    {"FolderClipBusy", Form::kFolder, Fault::kClipBusy, Where::kMainOnly, kBusy},
    {"FolderClipBusyOnTheBackup", Form::kFolder, Fault::kClipBusy, Where::kOnBackup, kBusy},
    {"NoFolder", Form::kFolder, Fault::kNoFolder, Where::kMainOnly, kNoSuchFolder},
    {"NoFolderOnTheMain", Form::kFolder, Fault::kNoFolder, Where::kOnMain, kNoSuchFolder},
    {"RootDeleteRefused", Form::kRoot, Fault::kDeleteRefused, Where::kMainOnly, kReset},
    {"RootDeleteRefusedOnTheMain", Form::kRoot, Fault::kDeleteRefused, Where::kOnMain, kReset},
    {"FolderDeleteRefusedOnTheMain", Form::kFolder, Fault::kDeleteRefused, Where::kOnMain, kReset},
    {"RootStoreDenied", Form::kRoot, Fault::kStoreDenied, Where::kMainOnly, kDenied},
    {"FolderStoreDeniedOnTheMain", Form::kFolder, Fault::kStoreDenied, Where::kOnMain, kDenied},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, DornsendServerLeftovers, ::testing::ValuesIn(kLeftovers),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
