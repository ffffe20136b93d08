// Two stations play out different clips under one clip name (target folder, clip id, Louth id and name) to one
// server, started together and with the second starting once the server took the first's first block: on vsftpd,
// ProFTPD, Pure-FTPd and pyftpdlib as they ship, ProFTPD with HiddenStores on, and the video server simulator. Station
// A plays 300 frames, station B 25 other frames. Never do both say complete over a mixed clip: a station that says
// complete holds its clip and its table on the server exactly as it sent them (the clip as the simulator stores the
// same station's playout, the table as the station's writer recorded it, fresh id included), and a station that does
// not names the files it leaves there. Where both say complete, one upload ended before the other began (vsftpd holds a
// second upload of a name until the first ended; on any server the second may come after the first's end) and the
// later one replaced the earlier: the server holds the later one exactly. Where the uploads wrote the name at once on
// a server that lets them, the clip holds both, and neither station may say complete.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "sender/CDornsend.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/ProftpdServer.h"
#include "tests/support/PureFtpdServer.h"
#include "tests/support/PyFtpServer.h"
#include "tests/support/VsftpdServer.h"
#include "tests/support/WaitUntil.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Files = std::map<std::string, std::string>;

constexpr int kFramesA = 300;  // IMX 50 with sound: five 8 MB blocks
constexpr int kFramesB = 25;   // one block
constexpr int kSoundTracks = 4;
// The folder every server serves the uploads in, and the clip's name there.
constexpr char kFolder[] = "served";
const std::string kClip = "000110A_MAINID01_Match final             ";
// Bounds a broken run only: a server that still carries out what a station left it.
constexpr auto kServerGoesOn = std::chrono::seconds(30);
// What a station says of a name another upload is writing, seen before it asks for the name.
constexpr char kOtherUpload[] = "holds the clip's name for another upload";

// One server of the table as the stations reach it and as the test reads its clip folder.
struct Served {
    std::shared_ptr<void> server;
    std::string address;   // as a target's address takes it: "user:password@127.0.0.1:port"
    std::string failure;   // why it does not run; empty when it runs
    bool missing = false;  // the machine lacks the program, or the root it needs: the test skips
    std::function<Files()> files;
    std::function<std::string()> log;
};

// The files of a folder on the disk, each with its bytes.
Files FolderFiles(const fs::path& folder)
{
    Files files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        files[entry.path().filename().string()] = testsupport::ReadWholeFile(entry.path());
    return files;
}

// A standard server's class started on root, its uploads in root/served.
template <class Server, class Options>
Served Standard(const fs::path& root, const char* program, const Options& options)
{
    auto server = std::make_shared<Server>(root, root / kFolder, options);
    Served served{server, server->IsRunning() ? server->Address() : "", server->Failure(), false, {}, {}};
    served.missing = !server->IsRunning() && (access(program, X_OK) != 0 || geteuid() != 0);
    served.files = [folder = root / kFolder] { return FolderFiles(folder); };
    served.log = [server] { return server->Log(); };
    return served;
}

Served Vsftpd(const fs::path& root)
{
    testsupport::VsftpdOptions options;
    options.logProtocol = true;
    return Standard<testsupport::VsftpdServer>(root, "/usr/sbin/vsftpd", options);
}

Served Proftpd(const fs::path& root, bool hiddenStores)
{
    testsupport::ProftpdOptions options;
    options.hiddenStores = hiddenStores;
    options.logProtocol = true;
    return Standard<testsupport::ProftpdServer>(root, testsupport::ProftpdServer::kProgram, options);
}

Served ProftpdAsShips(const fs::path& root)
{
    return Proftpd(root, false);
}

Served ProftpdHiddenStores(const fs::path& root)
{
    return Proftpd(root, true);
}

Served PureFtpd(const fs::path& root)
{
    testsupport::PureFtpdOptions options;
    options.logTransfers = true;
    return Standard<testsupport::PureFtpdServer>(root, testsupport::PureFtpdServer::kProgram, options);
}

Served Pyftpdlib(const fs::path& root)
{
    fs::create_directories(root / kFolder);
    auto server = std::make_shared<testsupport::PyFtpServer>(root);
    Served served{server, server->IsRunning() ? server->Address() : "",
                  server->IsRunning() ? "" : "pyftpdlib did not start", false, {}, {}};
    served.files = [folder = root / kFolder] { return FolderFiles(folder); };
    served.log = [] { return std::string("(pyftpdlib keeps no log here)"); };
    return served;
}

Served Rixsim(const fs::path&)
{
    auto server = std::make_shared<rixsim::CRixSimServer>();
    server->Store().AddDirectory(std::string("/") + kFolder);
    const bool started = server->Start();
    Served served{server, started ? "127.0.0.1:" + std::to_string(server->FtpPort()) : "",
                  started ? "" : "rixsim did not start", false, {}, {}};
    served.files = [server] {
        Files files;
        const std::string folder = std::string("/") + kFolder + "/";
        for (const std::string& name : server->Store().List(folder)) {
            const auto bytes = server->Store().FileData(folder + name);
            files[name] = std::string(bytes.begin(), bytes.end());
        }
        return files;
    };
    served.log = [server] {
        std::string log;
        for (const rixsim::RixSimJournalEntry& entry : server->Journal())
            log += entry._szText + "\n";
        return log;
    };
    return served;
}

CompositionSpec Plan(int frames, const std::string& address)
{
    return ServerClipPlan(frames, kSoundTracks, address + "/" + kFolder);
}

// A station: its pictures, and how its playout went.
struct Station {
    explicit Station(const char* label) : name(label) {}
    const char* name;
    std::vector<std::string> frames;
    fs::path composition;
    fs::path record;   // the clip table its writer sent, as the writer records it
    std::string clip;  // what the simulator stores of the same playout, once it says complete
    bool complete = false;
    std::string text;  // the sender's closing text
    Clock::time_point ended;
};

// A station's playout in process, as the transfer service runs it, its table recorded; then(blocks) after each
// picture went, with the count of blocks the connection has taken so far.
void Play(Station& station, const std::function<void(int64_t blocks)>& then = {})
{
    CDorn_RixFtp_Writer* writer = nullptr;
    const InProcessEnd end = PlayInProcess(
        station.composition.string(), station.frames, kSoundTracks,
        [&](CDorn_RixFtp_Writer& opened) {
            opened.SetMetadataCopyPath(station.record.string());
            writer = &opened;
        },
        [&](int) {
            if (then)
                then(writer ? writer->GetBlocksWritten() : 0);
        });
    station.complete = end.complete;
    station.text = end.text;
    station.ended = end.ended;
}

// The clip the simulator stores of a station's playout.
std::string Reference(const Station& station, const fs::path& dir)
{
    rixsim::CRixSimServer simulator;
    simulator.Store().AddDirectory(std::string("/") + kFolder);
    if (!simulator.Start())
        return std::string();
    Station alone = station;
    alone.composition = dir / (std::string(station.name) + "-reference.xml");
    alone.record = dir / (std::string(station.name) + "-reference-table.xml");
    WriteComposition(alone.composition.string(),
                     Plan(static_cast<int>(station.frames.size()), "127.0.0.1:" + std::to_string(simulator.FtpPort())));
    Play(alone);
    if (!alone.complete)
        return std::string();
    const auto bytes = simulator.Store().FileData(std::string("/") + kFolder + "/" + kClip + ".CLP");
    return std::string(bytes.begin(), bytes.end());
}

enum class Start { Together, Apart };

struct Meeting {
    const char* name;
    Served (*serve)(const fs::path& root);
    Start start;
    // The server keeps the name for the upload that holds it: a second STOR is refused, and stores nothing.
    const char* refusal;
    // The server holds a second STOR of the name until the first upload ended (vsftpd's lock_upload_files).
    bool waitsTurn;
};

void PrintTo(const Meeting& meeting, std::ostream* out)
{
    *out << meeting.name;
}

class DornsendOneNameStationsThreads : public ::testing::TestWithParam<Meeting>
{
protected:
    void SetUp() override
    {
        _dir = testsupport::FreshDir(std::string("DornsendOneNameStations_") + GetParam().name);
        _served = GetParam().serve(_dir / "root");
        if (_served.missing)
            GTEST_SKIP() << _served.failure;
        ASSERT_TRUE(_served.failure.empty()) << _served.failure;
        InstallBlackFrames();
        // A's and B's pictures differ: B's are the same source's 25 that follow A's.
        const auto source = ImxFrames(50, true, kFramesA + kFramesB);
        _a.frames.assign(source.begin(), source.begin() + kFramesA);
        _b.frames.assign(source.begin() + kFramesA, source.end());
        for (Station* station : {&_a, &_b}) {
            station->composition = _dir / (std::string(station->name) + ".xml");
            station->record = _dir / (std::string(station->name) + "-table.xml");
            WriteComposition(station->composition.string(),
                             Plan(static_cast<int>(station->frames.size()), _served.address));
        }
    }

    void TearDown() override
    {
        if (!HasFailure() || !_served.log)
            return;
        std::cout << "station A " << (_a.complete ? "complete" : "failed") << ": " << _a.text << "\n"
                  << "station B " << (_b.complete ? "complete" : "failed") << ": " << _b.text << "\n"
                  << "the server holds:";
        for (const auto& [name, bytes] : _served.files())
            std::cout << " [" << name << " " << bytes.size() << "]";
        std::cout << "\nthe server's log:\n" << _served.log() << "\n";
    }

    // Whether the server's folder holds the station's clip and table as it sent them, and nothing else.
    bool Holds(const Station& station) const
    {
        const Files files = _served.files();
        const auto clip = files.find(kClip + ".CLP");
        const auto table = files.find(kClip + ".XML");
        return files.size() == 2 && clip != files.end() && clip->second == station.clip && table != files.end() &&
               table->second == testsupport::ReadWholeFile(station.record);
    }

    fs::path _dir;
    Served _served;
    Station _a{"A"}, _b{"B"};
};

TEST_P(DornsendOneNameStationsThreads, NeitherSaysCompleteOverAMixedClip)
{
    const Meeting& meeting = GetParam();
    // B sets out together with A, or once A's first block is on the server.
    std::mutex lock;
    std::condition_variable changed;
    bool go = false;
    const auto letBGo = [&] {
        std::lock_guard held(lock);
        go = true;
        changed.notify_all();
    };
    std::thread b([&] {
        {
            std::unique_lock held(lock);
            changed.wait(held, [&] { return go; });
        }
        Play(_b);
    });
    if (meeting.start == Start::Together)
        letBGo();
    Play(_a, [&](int64_t blocks) {
        if (blocks >= 1)
            letBGo();
    });
    letBGo();
    b.join();
    // What the simulator stores of the same playout, for each station that says complete.
    for (Station* station : {&_a, &_b})
        if (station->complete) {
            station->clip = Reference(*station, _dir);
            ASSERT_FALSE(station->clip.empty()) << "the simulator did not store station " << station->name << "'s clip";
        }

    // Never two "complete" over one clip name unless one upload ended before the other began: the later one then
    // replaced the earlier one's clip and table, and the server holds it exactly.
    if (_a.complete && _b.complete) {
        const Station& later = _a.ended > _b.ended ? _a : _b;
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Holds(later); }, kServerGoesOn))
            << "both said complete, and the server does not hold " << later.name << "'s clip and table, the later";
    } else if (_a.complete || _b.complete) {
        // One complete: the server holds its clip and table exactly as it sent them.
        const Station& done = _a.complete ? _a : _b;
        EXPECT_TRUE(testsupport::WaitUntil([&] { return Holds(done); }, kServerGoesOn))
            << done.name << " said complete, and the server does not hold its clip and table as it sent them";
    } else {
        // Neither complete: whatever is left of the name is named by a station, with why.
        for (const auto& [name, bytes] : _served.files())
            EXPECT_TRUE(_a.text.find("/" + name + " (") != std::string::npos ||
                        _b.text.find("/" + name + " (") != std::string::npos)
                << name << " (" << bytes.size() << " bytes) is left on the server, and no station names it";
    }
    for (const Station* station : {&_a, &_b})
        if (!station->complete)
            EXPECT_NE(station->text.find("main server lost: "), std::string::npos)
                << station->name << ": " << station->text;
    // A server that keeps the name for the upload that holds it refuses the second, which stores nothing: one
    // station at least completes, and one that does not names the refusal.
    if (meeting.refusal) {
        EXPECT_TRUE(_a.complete || _b.complete);
        for (const Station* station : {&_a, &_b})
            if (!station->complete)
                EXPECT_TRUE(station->text.find(meeting.refusal) != std::string::npos ||
                            station->text.find(kOtherUpload) != std::string::npos)
                    << station->name << ": " << station->text;
    }
    // vsftpd carries the second upload out once the first ended: the second completes, and replaced the first.
    if (meeting.waitsTurn)
        EXPECT_TRUE(_a.complete || _b.complete);
}

// clang-format off
const Meeting kMeetings[] = {
    {"VsftpdTogether", Vsftpd, Start::Together, nullptr, true},
    {"VsftpdApart", Vsftpd, Start::Apart, nullptr, true},
    {"ProftpdTogether", ProftpdAsShips, Start::Together, nullptr, false},
    {"ProftpdApart", ProftpdAsShips, Start::Apart, nullptr, false},
    {"ProftpdHiddenStoresTogether", ProftpdHiddenStores, Start::Together, "Temporary hidden file", false},
    {"ProftpdHiddenStoresApart", ProftpdHiddenStores, Start::Apart, "Temporary hidden file", false},
    {"PureFtpdTogether", PureFtpd, Start::Together, nullptr, false},
    {"PureFtpdApart", PureFtpd, Start::Apart, nullptr, false},
    {"PyftpdlibTogether", Pyftpdlib, Start::Together, nullptr, false},
    {"PyftpdlibApart", Pyftpdlib, Start::Apart, nullptr, false},
    {"RixsimTogether", Rixsim, Start::Together, ".CLP: File busy", false},
    {"RixsimApart", Rixsim, Start::Apart, ".CLP: File busy", false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Servers, DornsendOneNameStationsThreads, ::testing::ValuesIn(kMeetings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
