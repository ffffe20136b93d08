// The operator's ingest from the list view with the real pieces: a double-click makes the browser's job, the
// request library libAmbrel.so starts tessan, which loads the real libRecalo.so; the closing box and the media
// tessan wrote are checked against the clip the project's clip writer made, whole and trimmed, read in place and
// over the browser's TCP block stream.
#include <sys/resource.h>

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "browser/ui/CProgressDlg.h"
#include "browser/ui/CTcpBlockSource.h"
#include "browser/ui/ValdrinDialogs.h"
#include "common/CTimeCode.h"
#include "outside/qo/Generic/CompositionMobIF.h"
#include "outside/qo/Generic/ContainerIF.h"
#include "outside/qo/Generic/HelperIF.h"
#include "outside/rix/CRixClipTable.h"
#include "outside/rix/CRixSimRecorder.h"
#include "outside/rix/CRixSimServer.h"
#include "platform/Event.h"
#include "platform/Socket.h"
#include "platform/Wait.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/browser/ServerClipGolden.h"
#include "tests/browser/ui/ValdrinUiKit.h"
#include "tests/support/WaitUntil.h"
#include "writers/op1a/CIMXMXFWriter.h"

using namespace valdrintest;

namespace
{

// Pictures 3 to 8 of the clip: the short out point is one past the last picture.
constexpr uint32_t kTrimFirst = 3;
constexpr uint32_t kTrimCount = 6;

class ValdrinIngest : public ValdrinUiTest
{
protected:
    void SetUp() override
    {
        folder = testsupport::TestRoot() / "ingest" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(folder / "clips");
        writer = std::make_unique<parvexclip::ClipWriter>(realingest::kClip);
        writer->_describe = [](KorvoMXFInfo&, KorvoMXFClip& clip) {
            clip.SetName("Goal");
            clip._nShortIn = parvexclip::kFirstField + 2 * kTrimFirst;
            clip._nShortOut = parvexclip::kFirstField + 2 * (kTrimFirst + kTrimCount);
        };
        ASSERT_TRUE(writer->WriteAll((folder / "clips" / "goal.mxf").string()));
        realingest::UseRealService(folder / "out");
    }
    void TearDown() override
    {
        frame.reset();
        realingest::ForgetRealService();
    }

    // The window on the clip folder with 24-bit sound, the options given.
    void StartOnClips(bool trim, bool tcp)
    {
        Start();
        ValdrinTimings timings;
        timings.nPollMs = 20;
        timings.nTcpConnectMs = 10000;
        View().SetTimings(timings);
        CValdrinSettings& s = View().Settings();
        s._szCurrentFolder = (folder / "clips").string() + "/";
        s._b24BitsAudio = true;
        s._bTrimClip = trim;
        s._bTcpTransfer = tcp;
        View().Refresh();
    }

    // Double-clicks the clip; the action runs while the progress box is up.
    void Ingest(std::function<void(CProgressDlg&)> whileRunning = nullptr)
    {
        QTimer::singleShot(0, [&] {
            if (auto* dialog = qobject_cast<CProgressDlg*>(QApplication::activeModalWidget()))
                if (whileRunning)
                    whileRunning(*dialog);
        });
        DoubleClick("goal.mxf");
    }

    fs::path Media() const { return folder / "out" / "ingest-1"; }

    // The first ingest played out again by tessan with libDornsend.so to the simulator's "/clips": the sender's
    // server writer writes the clip and its clip table, as the system puts clips on a server.
    void PlayOutToServer(const rixsim::CRixSimServer& server, const std::string& name, const char* blocks8MB)
    {
        std::string composition = browsertest::ReadText(Media() / "composition.xml");
        const size_t compressor = composition.find("<compressor");
        ASSERT_NE(compressor, std::string::npos);
        std::string targets;
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"TGT-Mode", "RixFtp"},
                 {"TGT-Address", "ftp://Korvo:wqt@127.0.0.1:" + std::to_string(server.FtpPort()) + "/clips/110A"},
                 {"TGT-Name", "Sequence"},
                 {"TGT-LouthIdMain", name},
                 {"TGT-Serial", "10"},
                 {"TGT-8MBBlocks", blocks8MB}})
            targets += "    <attribute category=\"_USER\" name=\"" + key + "\">" + value + "</attribute>\n";
        composition.insert(composition.rfind('\n', compressor) + 1, targets);
        const fs::path file = folder / (name + ".xml");
        std::ofstream(file) << composition;
        const std::string playout = std::string(KORVO_TESSAN_PROGRAM) + " playout '" + file.string() + "' --media '" +
                                    Media().string() + "' --plugin '" + KORVO_DORNSEND_LIBRARY + "' >'" +
                                    (folder / (name + ".log")).string() + "' 2>&1";
        ASSERT_EQ(std::system(playout.c_str()), 0) << browsertest::ReadText(folder / (name + ".log"));
    }

    // The listed clip whose name holds the text; empty when there is none.
    std::string ClipItem(const std::string& name)
    {
        for (const std::string& item : Items())
            if (item.find(name) != std::string::npos && item.ends_with("|0"))
                return item.substr(0, item.size() - 2);
        return {};
    }

    // The window lists a folder of the simulator instead.
    void ListServer(const rixsim::CRixSimServer& server, const std::string& serverFolder)
    {
        CValdrinSettings& s = View().Settings();
        s._bUseRix = true;
        s._szRixAddress = "127.0.0.1";
        s._szRixPort = std::to_string(server.FtpPort());
        s._szRixUser = "Korvo";
        s._szRixPass = "wqt";
        s._szCurrentFolder = serverFolder;
        View().Refresh();
    }

    // A clip the server is still recording, its folder listed: a clip file's 8 MB blocks served as rixsim --record
    // serves a clip, held after its first block so that the request comes while it grows.
    struct ServerRecording {
        std::unique_ptr<parvexclip::ClipWriter> recorded;
        std::unique_ptr<rixsim::CRixSimServer> server;
        std::unique_ptr<rixsim::CRixSimRecorder> recorder;
        std::string clip;
    };
    static constexpr uint32_t kServerRecordingPictures = 75;
    void RecordOnServer(ServerRecording& rec)
    {
        parvexclip::ClipSpec recording = realingest::kClip;
        recording.nPictures = kServerRecordingPictures;
        rec.recorded = std::make_unique<parvexclip::ClipWriter>(recording);
        ASSERT_TRUE(rec.recorded->WriteAll((folder / "recorded.mxf").string()));
        const parvexclip::Bytes file = parvexclip::ReadFile(folder / "recorded.mxf");
        constexpr size_t kBlock = 0x800000;
        constexpr size_t kHeaderArea = 0x200000;
        std::vector<rixsim::RixSimBytes> blocks;
        for (size_t at = kHeaderArea; at + kBlock <= file.size(); at += kBlock)
            blocks.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                                file.begin() + static_cast<std::ptrdiff_t>(at + kBlock));
        ASSERT_EQ(blocks.size(), 3u);
        // The recording's sequence, which the server's status names by the table's SEQ.
        constexpr uint16_t kSequence = 7;
        rixsim::CRixClipTable table = rixsim::CRixClipTable::ForClip("live", parvexclip::kFirstField,
                                                                     parvexclip::kFirstField + 2 * recording.nPictures);
        table.Set("VIDEOFORMAT", 1).Set("AUDIOMODE", 4).Set("SEQ", kSequence);

        rec.server = browsertest::StartSimulatorInUtc();
        ASSERT_TRUE(rec.server);
        rec.server->Store().AddDirectory("/clips");
        const std::string path = "/clips/004512A_live.CLP";
        rec.server->Store().SetSequence(kSequence, {0, 0, 0, 0, path});
        rec.recorder = std::make_unique<rixsim::CRixSimRecorder>(rec.server->Store(), path, blocks, kBlock, 50.0, 1,
                                                                 table.ToXml());
        rec.recorder->PauseAfter(0, 3000);
        rec.recorder->Start();
        Start();
        View().Settings()._b24BitsAudio = true;
        ListServer(*rec.server, "\\clips\\");
        rec.clip = ClipItem("live");
        ASSERT_FALSE(rec.clip.empty()) << ::testing::PrintToString(Items());
        ASSERT_FALSE(rec.recorder->HasEnded());
    }

    fs::path folder;
    std::unique_ptr<parvexclip::ClipWriter> writer;
};

// The address of the default route's interface, as iproute2 tells it; empty without a default route.
std::string DefaultRouteAddressByIp()
{
    FILE* pipe = popen(
        "dev=$(ip -4 route show default | awk '{for(i=1;i<NF;i++) if($i==\"dev\") print $(i+1)}' | "
        "head -1); [ -n \"$dev\" ] && ip -4 -o addr show dev \"$dev\" | awk '{print $4}' | "
        "cut -d/ -f1 | head -1",
        "r");
    char line[64] = {};
    const bool read = pipe && std::fgets(line, sizeof line, pipe);
    if (pipe)
        pclose(pipe);
    std::string text = read ? line : "";
    return text.substr(0, text.find_first_of(" \r\n"));
}

// The start timecode of the composition an ingest wrote; rate 0 when there is none.
Qo::Generic::TimeCode CompositionStart(const fs::path& media)
{
    using namespace Qo::Generic;
    TimeCode start(0, false, 0, 0, 0, 0);
    const std::string path = (media / "composition.xml").string();
    HelperIF* helper = CreateHelper(path.c_str());
    ContainerBuffer* buffer = helper ? helper->BufferFromFile(path.c_str()) : nullptr;
    ContainerIF* container = buffer ? helper->OpenContainer(buffer, kOpenRead) : nullptr;
    if (container) {
        const std::vector<MobID> ids = container->GetCompositionMobIDs(true);
        if (MobIF* mob = ids.empty() ? nullptr : container->OpenMob(ids.front())) {
            mob->GetStartTimeCode(start);
            container->ReleaseMob(mob);
        }
        helper->ReturnContainer(container);
    }
    if (helper)
        DeleteHelper(helper);
    return start;
}

std::string Text(const Qo::Generic::TimeCode& tc)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d @%d", tc.hours, tc.minutes, tc.seconds, tc.drop ? ';' : ':',
                  tc.frames, tc.rate);
    return text;
}

// The number of frames the manifest records for a complete ingest; empty when it is not complete.
std::string CompleteFrames(const fs::path& media)
{
    const std::string result = realingest::ManifestResult(media);
    const std::string complete = "complete=\"1\" frames=\"";
    const size_t at = result.find(complete);
    if (at == std::string::npos)
        return "";
    const size_t from = at + complete.size();
    return result.substr(from, result.find('"', from) - from);
}

struct IngestCase {
    const char* name;
    bool trim;
    bool tcp;
    uint32_t first, count;
};

TEST_F(ValdrinIngest, EveryRoadOfAClipFileEndsCompleteWithExactlyItsFrames)
{
    const IngestCase cases[] = {
        {"whole", false, false, 0, realingest::kClip.nPictures},
        {"trimmed", true, false, kTrimFirst, kTrimCount},
        {"whole over TCP", false, true, 0, realingest::kClip.nPictures},
        {"trimmed over TCP", true, true, kTrimFirst, kTrimCount},
    };
    int n = 0;
    for (const IngestCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        frame.reset();
        browsertest::CapturingSink caseSink;
        StartOnClips(c.trim, c.tcp);
        const size_t before = sink.Messages().size();
        Ingest();
        const auto messages = sink.Messages();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back(), (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
        const fs::path media = folder / "out" / ("ingest-" + std::to_string(n));
        realingest::ExpectMedia(*writer, media, c.first, c.count);
        EXPECT_NE(realingest::ManifestResult(media).find("code=\"14\" complete=\"1\""), std::string::npos);
    }
}

// A clip file cut short, as a broken copy leaves it (no footer, no writer holding it, half a block past its first):
// the double-click is never refused while whole pictures are there. The pictures of its whole block come, exact, and
// the transfer ends with one box that counts them against those its header declares and names the cause.
TEST_F(ValdrinIngest, ATruncatedClipFileComesWithItsWholeBlocksAndEndsShortSayingSo)
{
    fs::resize_file(folder / "clips" / "goal.mxf", 0x200000 + 0x800000 + 0x400000);
    const uint32_t held = realingest::PicturesInBlocks(realingest::kClip, 1, folder / "n.mxf");
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "over TCP" : "in place");
        frame.reset();
        StartOnClips(false, tcp);
        const size_t before = sink.Messages().size();
        Ingest();
        // One box: the transfer's, the reason on its second line.
        const auto messages = sink.Messages();
        ASSERT_EQ(messages.size(), before + 1);
        const std::string& text = messages[before].text;
        EXPECT_TRUE(text.starts_with("Transfer ERROR !\ningest failed: " + std::to_string(held) + " of " +
                                     std::to_string(realingest::kClip.nPictures) + " frames"))
            << text;
        EXPECT_EQ(messages[before].caption, "ERROR");
        realingest::ExpectMedia(*writer, Media(), 0, held);
        fs::remove_all(folder / "out");
    }
}

TEST_F(ValdrinIngest, AnUnresolvableTransferHostPublishesTheDefaultRoutesAddress)
{
    ASSERT_FALSE(platform::ResolveIPv4("Mirel")) << "this machine resolves Mirel";
    const std::string expected = DefaultRouteAddressByIp();
    // Run in a network namespace without a default route, the test must take that road.
    if (std::getenv("KORVO_REQUIRE_NO_DEFAULT_ROUTE"))
        ASSERT_EQ(expected, "");
    StartOnClips(false, true);
    EXPECT_EQ(View().Settings()._szTargetHost, "Mirel");
    Ingest();
    const std::string copy = browsertest::ReadText(fixedCopy);
    if (expected.empty()) {
        // No default route: nothing is published, and the box says which setting to make.
        ASSERT_EQ(sink.Messages().size(), 1u);
        EXPECT_TRUE(
            sink.Messages()[0].text.starts_with("TCP Transfer Connection NOT established !\nthe transfer "
                                                "host \"Mirel\" does not resolve"))
            << sink.Messages()[0];
        EXPECT_NE(sink.Messages()[0].text.find("KORVO_TCP_ADDRESS"), std::string::npos);
        return;
    }
    EXPECT_NE(copy.find("<KorvoTCPPort>" + expected + ":"), std::string::npos) << copy.substr(0, 800);
    EXPECT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));
    realingest::ExpectMedia(*writer, Media(), 0, realingest::kClip.nPictures);
}

TEST_F(ValdrinIngest, ACancelPressedAfterTheLastFrameSaysTheClipCameInWhole)
{
    StartOnClips(false, false);
    Ingest([this](CProgressDlg& dialog) {
        // The press follows the manifest's claim at once: a wait in QTRY's 50 ms steps let the transfer end first.
        ASSERT_TRUE(testsupport::WaitUntil([this] {
            QApplication::processEvents();
            return realingest::ManifestResult(Media()).find("complete=\"1\"") != std::string::npos;
        }));
        dialog.CancelButton()->click();
    });
    EXPECT_EQ(sink.Messages(),
              (std::vector<Message>{{"Transfer Complete !\nThe cancel came after the last frame: the whole clip was "
                                     "ingested.",
                                     "Success", MessageIcon::Information}}));
    realingest::ExpectMedia(*writer, Media(), 0, realingest::kClip.nPictures);
}

// The TCP block server held in its start, so that the box still says "Initializing Transfer ...".
class HeldTcpSource : public ITcpBlockSource
{
public:
    HeldTcpSource(platform::Event& starting, platform::Event& release, const std::string& host)
        : _starting(starting), _release(release), _source(host)
    {
    }
    bool Listen(std::string& address) override
    {
        _starting.Set();
        return _release.Wait(60000) == platform::kWaitObject0 && _source.Listen(address);
    }
    bool WaitForReceiver(uint32_t timeoutMs) override { return _source.WaitForReceiver(timeoutMs); }
    bool StartSending(const std::string& path) override { return _source.StartSending(path); }
    void Stop() override { _source.Stop(); }

private:
    platform::Event& _starting;
    platform::Event& _release;
    CTcpBlockSource _source;
};

// Escape before the request is out: the service never hears of the clip and makes no ingest folder.
TEST_F(ValdrinIngest, EscapeWhileTheTransferInitialisesSendsNothing)
{
    StartOnClips(false, true);
    platform::Event starting{true, false}, release{true, false};
    View().SetTcpSourceFactory([&] { return std::make_unique<HeldTcpSource>(starting, release, "127.0.0.1"); });
    std::string title;
    Ingest([&](CProgressDlg& dialog) {
        ASSERT_EQ(starting.Wait(60000), platform::kWaitObject0);
        title = dialog.windowTitle().toStdString();
        QTest::keyClick(&dialog, Qt::Key_Escape);
        release.Set();
    });
    release.Set();
    EXPECT_EQ(title, "Initializing Transfer ...");
    EXPECT_EQ(sink.Messages(),
              (std::vector<Message>{{"Transfer CANCELED !\nThe cancel came before the request: nothing was sent.",
                                     "Interrupted", MessageIcon::Exclamation}}));
    EXPECT_FALSE(fs::exists(Media()));
    EXPECT_FALSE(fs::exists(fixedCopy));
}

// The clip goes to the video server simulator as the system puts clips there: the first ingest's folder is
// played out again by tessan with libDornsend.so, whose server writer writes the clip and its clip table; the
// browser then lists the server and ingests the clip from it.
TEST_F(ValdrinIngest, AServerClipWrittenByTheSendersServerWriterIngestsWholeIn2And8MBBlocks)
{
    StartOnClips(false, false);
    Ingest();
    ASSERT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));

    auto server = browsertest::StartSimulatorInUtc();
    ASSERT_TRUE(server);
    server->Store().AddDirectory("/clips");
    int n = 1;
    for (const char* blocks : {"0", "1"}) {
        SCOPED_TRACE(std::string("8 MB blocks: ") + blocks);
        const std::string name = std::string("GOAL") + blocks;
        PlayOutToServer(*server, name, blocks);

        ListServer(*server, "\\clips\\");
        const std::string clip = ClipItem(name);
        ASSERT_FALSE(clip.empty()) << ::testing::PrintToString(Items());
        const size_t before = sink.Messages().size();
        QTimer::singleShot(0, [] {});
        DoubleClick(clip);
        ++n;
        ASSERT_EQ(sink.Messages().size(), before + 1);
        EXPECT_EQ(sink.Messages().back(), (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
        realingest::ExpectMedia(*writer, folder / "out" / ("ingest-" + std::to_string(n)), 0,
                                realingest::kClip.nPictures);
        // The README recipe's test takes the server's clip and table as its my-clip.CLP and my-clip.XML.
        if (const char* keep = std::getenv("VALDRIN_KEEP_SERVER_CLIP"))
            for (const char* extension : {".CLP", ".XML"}) {
                const auto data = server->Store().FileData("/clips/" + clip + extension);
                ASSERT_FALSE(data.empty()) << clip << extension;
                parvexclip::WriteFile(fs::path(keep) / (std::string("my-clip") + extension), data.data(), data.size());
            }
    }
}

struct RecordingCase {
    const char* name;
    uint32_t nBlockFormat;
    uint32_t nPictures;
    uint32_t nClickAfter;  // the pictures the recorder has written when the operator double-clicks: two blocks
    bool bTcp;
    bool bPreallocated = false;  // the recorder gives the file its final size first and writes it in place
};

// The operator double-clicks a clip file while it is being recorded at real time (the job says nothing of it). Read
// in place, the transfer service follows the recording and the clip comes in whole, complete only once the
// recording ended, also from a recorder that gives its file its final size first (the rest zeros until written).
// Over the browser's TCP stream, which sends what the file holds when it reads it, the recording cannot be followed:
// the box says the clip was still being recorded and how much came.
TEST_F(ValdrinIngest, AClipFileDoubleClickedWhileItIsRecordedComesInWholeOrSaysItWasStillRecorded)
{
    const RecordingCase cases[] = {
        {"8 MB blocks", KORVOMXF_FORMAT_BAVD_8MB, 100, 60, false},
        {"2 MB blocks", KORVOMXF_FORMAT_BAVD_2MB, 100, 16, false},
        {"2 MB blocks over TCP", KORVOMXF_FORMAT_BAVD_2MB, 100, 16, true},
        {"8 MB blocks, the file preallocated", KORVOMXF_FORMAT_BAVD_8MB, 100, 60, false, true},
        {"2 MB blocks, the file preallocated", KORVOMXF_FORMAT_BAVD_2MB, 200, 16, false, true},
    };
    int n = 0;
    for (const RecordingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        frame.reset();
        StartOnClips(false, c.bTcp);
        const std::string name = "rec" + std::to_string(n) + ".mxf";
        realingest::RealTimeRecorder recorder(c.nBlockFormat, c.nPictures, c.nClickAfter, folder / "clips" / name,
                                              c.bPreallocated);
        recorder.WaitClickable();
        ASSERT_FALSE(recorder.HasEnded());
        View().Refresh();
        const size_t before = sink.Messages().size();
        DoubleClick(name);
        const bool endedBeforeTheBox = recorder.HasEnded();
        recorder.Join();
        ASSERT_FALSE(recorder.Failed());
        ASSERT_EQ(sink.Messages().size(), before + 1);
        const Message box = sink.Messages().back();
        const fs::path media = folder / "out" / ("ingest-" + std::to_string(n));
        if (c.bTcp) {
            EXPECT_EQ(box.caption, "ERROR");
            EXPECT_TRUE(box.text.starts_with("Transfer ERROR !\ningest failed: ")) << box.text;
            EXPECT_NE(box.text.find("the clip was still being recorded: "), std::string::npos) << box.text;
            EXPECT_NE(realingest::ManifestResult(media).find("complete=\"0\""), std::string::npos);
            continue;
        }
        EXPECT_EQ(box, (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
        EXPECT_TRUE(endedBeforeTheBox);
        realingest::ExpectMedia(recorder.Writer(), media, 0, c.nPictures);
        EXPECT_NE(
            realingest::ManifestResult(media).find("complete=\"1\" frames=\"" + std::to_string(c.nPictures) + "\""),
            std::string::npos);
    }
}

// A clip the server is still recording, double-clicked while it grows (the job says nothing of it): the transfer
// service asks the server, follows the recording and the clip comes in whole, complete only once it ended.
TEST_F(ValdrinIngest, AServerClipDoubleClickedWhileItIsRecordedComesInWholeOnceItsRecordingEnds)
{
    ServerRecording rec;
    RecordOnServer(rec);
    ASSERT_FALSE(HasFatalFailure());
    DoubleClick(rec.clip);
    const bool endedBeforeTheBox = rec.recorder->HasEnded();
    ASSERT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));
    EXPECT_TRUE(endedBeforeTheBox);
    realingest::ExpectMedia(*rec.recorded, Media(), 0, kServerRecordingPictures);
    EXPECT_NE(realingest::ManifestResult(Media()).find("complete=\"1\" frames=\"" +
                                                       std::to_string(kServerRecordingPictures) + "\""),
              std::string::npos);
}

// The operator's bar while a clip file is recorded: it counts against the frames the clip's header declares, so it
// never reads full while frames are still to be written, and is full once the recording came in whole.
TEST_F(ValdrinIngest, TheBarOfARecordedClipFileCountsAgainstTheFramesItsHeaderDeclares)
{
    StartOnClips(false, false);
    realingest::RealTimeRecorder recorder(KORVOMXF_FORMAT_BAVD_2MB, 100, 16, folder / "clips" / "rec.mxf");
    recorder.WaitClickable();
    ASSERT_FALSE(recorder.HasEnded());
    View().Refresh();
    browsertest::RecordingProgress progress;
    std::vector<std::pair<std::string, uint32_t>> shown;  // what the box showed, and the pictures written by then
    progress.OnShown([&](const std::string& text) { shown.emplace_back(text, recorder.Written()); });
    View().DoTransfer("rec.mxf", progress);
    recorder.Join();
    ASSERT_FALSE(recorder.Failed());
    EXPECT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().first, "100%");
    // How far the ingest got while the recording went on depends on the machine's load; what it shows never does.
    for (const auto& [text, written] : shown) {
        // The header declares the length: the bar counts against it, and no more frames came than were written.
        ASSERT_TRUE(text.ends_with("%")) << text;
        const uint32_t percent = static_cast<uint32_t>(std::stoi(text));
        EXPECT_LE(percent, written * 100 / recorder.Declared()) << text << " with " << written << " written";
    }
}

// The operator's bar while the server records a clip, which declares no length of its own: the box says it follows
// a recording and how many frames came, never a full bar, until the clip came in whole.
TEST_F(ValdrinIngest, TheBarOfAServerRecordingSaysItFollowsARecordingUntilItCameInWhole)
{
    ServerRecording rec;
    RecordOnServer(rec);
    ASSERT_FALSE(HasFatalFailure());
    browsertest::RecordingProgress progress;
    View().DoTransfer(rec.clip, progress);
    EXPECT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));
    std::vector<std::string> shown = progress.Shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), "100%");
    shown.pop_back();
    ASSERT_FALSE(shown.empty());
    // Before the service has found the recording nothing has come: the bar stands empty.
    int64_t came = 0;
    bool following = false;
    for (const std::string& text : shown) {
        const std::string kFollowing = "following a recording: ";
        if (!following && text == "0%")
            continue;
        ASSERT_TRUE(text.starts_with(kFollowing)) << text;
        following = true;
        const int64_t frames = std::stoll(text.substr(kFollowing.size()));
        EXPECT_GE(frames, came) << text;
        came = frames;
    }
    EXPECT_GT(came, 0) << ::testing::PrintToString(shown);
}

// What the box shows of a recording followed without a length: a busy bar and the frames that came; the bar comes
// back with the next percentage.
TEST_F(ValdrinIngest, TheProgressBoxShowsABusyBarAndTheFramesWhileItFollowsARecording)
{
    Start();
    CProgressDlg box(View(), "rec.mxf");
    box.SetFollowing(180);
    QCoreApplication::sendPostedEvents(&box);
    EXPECT_EQ(box.ProgressBar()->maximum(), 0);
    EXPECT_TRUE(box.FollowingLabel()->isVisibleTo(&box));
    EXPECT_EQ(box.FollowingLabel()->text().toStdString(), "Following a recording: 180 frames came");
    box.SetProgress(40);
    QCoreApplication::sendPostedEvents(&box);
    EXPECT_EQ(box.ProgressBar()->maximum(), 100);
    EXPECT_EQ(box.ProgressBar()->value(), 40);
    EXPECT_FALSE(box.FollowingLabel()->isVisibleTo(&box));
}

// The operator's settings as the menus leave them: Src Drive on the clip folder, an ingest from it, then Src Rix
// FTP. After a restart the window lists the server's root, and the server's clip ingests whole.
TEST_F(ValdrinIngest, AServerChosenAfterALocalFolderIsListedFromItsRootAfterARestartAndItsClipIngests)
{
    Start();
    View().SetFolderChooser([this] { return std::optional<std::string>((folder / "clips").string()); });
    frame->Action(kCmdSrcDrive)->trigger();
    frame->Action(kCmd24BitsAudio)->trigger();
    ASSERT_TRUE(View().Settings()._b24BitsAudio);
    Ingest();
    ASSERT_EQ(sink.Messages().back(), (Message{"Transfer Complete !", "Success", MessageIcon::Information}));

    auto server = browsertest::StartSimulatorInUtc();
    ASSERT_TRUE(server);
    server->Store().AddDirectory("/clips");
    PlayOutToServer(*server, "GOAL", "0");
    answer = [&](QDialog& dialog) {
        auto& ftp = dynamic_cast<CFTPSrvDlg&>(dialog);
        ftp.AddressEdit()->setText("127.0.0.1");
        ftp.PortEdit()->setText(QString::number(server->FtpPort()));
        ftp.accept();
        return ftp.result();
    };
    frame->Action(kCmdSrcRixFtp)->trigger();
    answer = nullptr;
    EXPECT_EQ(RegString("Drive"), "\\");

    frame.reset();
    Start();
    EXPECT_EQ(View().Settings()._szCurrentFolder, "\\");
    EXPECT_EQ(Items(), (std::vector<std::string>{"clips|3"}));
    DoubleClick("clips");
    const std::string clip = ClipItem("GOAL");
    ASSERT_FALSE(clip.empty()) << ::testing::PrintToString(Items());
    const size_t before = sink.Messages().size();
    DoubleClick(clip);
    ASSERT_EQ(sink.Messages().size(), before + 1);
    EXPECT_EQ(sink.Messages().back(), (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
    realingest::ExpectMedia(*writer, folder / "out" / "ingest-2", 0, realingest::kClip.nPictures);
}

// An OP1a (D-10) file as the system's OP1a writer writes it, four 24-bit sound channels, read in place.
TEST_F(ValdrinIngest, AnOp1aFileWrittenByTheSystemIngestsWhole)
{
    const fs::path samples = folder / "imx-samples";
    ASSERT_EQ(std::system(("/usr/bin/python3 '" KORVO_SOURCE_DIR "/tools/make-imx-samples' '" + samples.string() +
                           "' >/dev/null 2>&1")
                              .c_str()),
              0);
    constexpr int kChannels = 4;
    constexpr uint32_t kFrames = 12;
    constexpr int kSamples = 1920;
    auto level = [](int channel, size_t index) {
        return 0.8f * std::sin(static_cast<float>(index) * (0.02f + 0.005f * static_cast<float>(channel)));
    };
    {
        CIMXMXFWriter op1a(24, (samples.string() + "/").c_str(), 0);
        MediaWriterClipInfo info;
        info.standardCode = 3;
        info.videoBitRate = 50000000;
        info.aspectCode = 2;
        info.startTimecode = CTimeCode(10, 0, 0, 0, false, 3);
        ASSERT_EQ(op1a.Open((folder / "clips" / "news_op1a.mxf").c_str()), 0);
        ASSERT_EQ(op1a.Begin(info), 0);
        for (uint32_t f = 0; f < kFrames; ++f) {
            std::vector<std::vector<float>> sound(kChannels, std::vector<float>(kSamples));
            std::vector<const float*> pointers;
            for (int c = 0; c < kChannels; ++c) {
                for (int i = 0; i < kSamples; ++i)
                    sound[c][i] = level(c, size_t{f} * kSamples + i);
                pointers.push_back(sound[c].data());
            }
            const parvexclip::Bytes& picture = writer->MediaPicture(f);
            ASSERT_EQ(op1a.AddFrame(picture.data(), static_cast<uint32_t>(picture.size()), pointers.data(), kSamples,
                                    kChannels),
                      0);
        }
        ASSERT_EQ(op1a.Close(), 0);
    }
    StartOnClips(false, false);
    const size_t before = sink.Messages().size();
    QTimer::singleShot(0, [] {});
    DoubleClick("news_op1a.mxf");
    ASSERT_EQ(sink.Messages().size(), before + 1);
    EXPECT_EQ(sink.Messages().back(), (Message{"Transfer Complete !", "Success", MessageIcon::Information}));

    parvexclip::Bytes source;
    for (uint32_t f = 0; f < kFrames; ++f)
        source.insert(source.end(), writer->MediaPicture(f).begin(), writer->MediaPicture(f).end());
    parvexclip::WriteFile(folder / "op1a-source.m2v", source.data(), source.size());
    const auto want = realingest::FrameMd5(folder / "op1a-source.m2v");
    ASSERT_EQ(want.size(), kFrames);
    EXPECT_EQ(realingest::FrameMd5(Media() / "video.m2v"), want);
    for (int t = 1; t <= kChannels; ++t) {
        parvexclip::Bytes want;
        for (size_t index = 0; index < size_t{kFrames} * kSamples; ++index) {
            const auto v = static_cast<int32_t>(std::nearbyint(level(t - 1, index) * 8388607.0));
            want.insert(want.end(),
                        {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)});
        }
        tessan::CWavReader wav;
        ASSERT_TRUE(wav.Load((Media() / tessan::AudioName(t)).string())) << wav.Error();
        parvexclip::Bytes got;
        ASSERT_EQ(wav.Samples(), want.size() / 3) << "track " << t;
        ASSERT_TRUE(wav.Take(0, static_cast<uint32_t>(wav.Samples()), got));
        EXPECT_TRUE(got == want) << "track " << t;
    }
}

// A trimmed clip file starts at the clip's own timecode of its first ingested picture, read in place and over the
// TCP block stream, at 25 Hz and in 29.97 Hz drop-frame across a minute whose first labels are dropped.
TEST_F(ValdrinIngest, ATrimmedClipFileStartsAtTheClipsOwnTimecodeOfItsFirstPicture)
{
    constexpr parvexclip::ClipSpec k625{"Imx50", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 2, "imx50.m2v", 250000, 48,
                                        false};
    constexpr parvexclip::ClipSpec k525{"Imx30_525", KORVOMXF_FORMAT_BAVD_8MB, 1,      4,  4,    30,
                                        2,           "imx30_525.m2v",          125125, 12, false};
    struct StartCase {
        const char* name;
        const parvexclip::ClipSpec& layout;
        uint32_t startField;  // the clip's timecode of its first field, in fields since midnight
        uint32_t trimFirst, trimCount;
        bool tcp;
        Qo::Generic::TimeCode start;
    };
    // 10:00:00:00; 01:00:59;28 is frame 109690 of the day in drop-frame counting.
    const StartCase cases[] = {
        {"625 file", k625, 2 * 25 * 36000, 40, 2, false, {25, false, 10, 0, 1, 15}},
        {"625 over TCP", k625, 2 * 25 * 36000, 40, 2, true, {25, false, 10, 0, 1, 15}},
        {"525 drop-frame file", k525, 2 * 109690, 3, 4, false, {30, true, 1, 1, 0, 3}},
        {"525 drop-frame over TCP", k525, 2 * 109690, 3, 4, true, {30, true, 1, 1, 0, 3}},
    };
    int n = 0;
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        parvexclip::ClipWriter clip(c.layout);
        clip._describe = [&c](KorvoMXFInfo&, KorvoMXFClip& described) {
            described._nOffset = c.startField - parvexclip::kFirstField;
            described._nShortIn = parvexclip::kFirstField + 2 * c.trimFirst;
            described._nShortOut = parvexclip::kFirstField + 2 * (c.trimFirst + c.trimCount);
        };
        const std::string name = "start" + std::to_string(++n) + ".mxf";
        ASSERT_TRUE(clip.WriteAll((folder / "clips" / name).string()));
        frame.reset();
        StartOnClips(true, c.tcp);
        const size_t before = sink.Messages().size();
        QTimer::singleShot(0, [] {});
        DoubleClick(name);
        ASSERT_EQ(sink.Messages().size(), before + 1);
        EXPECT_EQ(sink.Messages().back(), (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
        const fs::path media = folder / "out" / ("ingest-" + std::to_string(n));
        EXPECT_EQ(Text(CompositionStart(media)), Text(c.start));
        EXPECT_EQ(CompleteFrames(media), std::to_string(c.trimCount));
        realingest::ExpectPictures(clip, media, c.trimFirst, c.trimCount);
    }
}

// A server clip the operator never trimmed (short points -1, or none in its clip table) comes in whole, at its
// own timecode, with Trim Clip off and on.
TEST_F(ValdrinIngest, AServerClipWithoutShortPointsIngestsWholeWithTrimClipOffAndOn)
{
    const parvexclip::Bytes file = parvexclip::ReadFile(folder / "clips" / "goal.mxf");
    std::vector<rixsim::RixSimBytes> blocks;
    constexpr size_t kHeaderArea = 0x200000, kBlock = 0x800000;
    for (size_t at = kHeaderArea; at + kBlock <= file.size(); at += kBlock)
        blocks.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + kBlock));
    auto server = browsertest::StartSimulatorInUtc();
    ASSERT_TRUE(server);
    server->Store().AddDirectory("/clips");
    const uint32_t in = parvexclip::kFirstField;
    const uint32_t out = in + 2 * realingest::kClip.nPictures;
    for (const bool absent : {false, true}) {
        rixsim::CRixClipTable table = rixsim::CRixClipTable::ForClip("Goal", in, out);
        table.Set("AUDIOMODE", 4).Remove("TC_TOD_CURRENT").Remove("TC_USR_CURRENT");
        if (absent)
            table.Remove("SHORTIN").Remove("SHORTOUT");
        else
            table.Set("SHORTIN", -1).Set("SHORTOUT", -1);
        server->Store().AddClip(std::string("/clips/00011") + (absent ? "1" : "0") + "A_goal.CLP", blocks, kBlock,
                                table.ToXml());
    }
    struct ServerCase {
        const char* clip;
        bool trim;
    };
    const ServerCase cases[] = {
        {"000110A_goal", false},
        {"000110A_goal", true},
        {"000111A_goal", false},
        {"000111A_goal", true},
    };
    int n = 0;
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + (c.trim ? " Trim Clip on" : " Trim Clip off"));
        frame.reset();
        StartOnClips(c.trim, false);
        ListServer(*server, "/clips/");
        const size_t before = sink.Messages().size();
        QTimer::singleShot(0, [] {});
        DoubleClick(c.clip);
        ++n;
        ASSERT_EQ(sink.Messages().size(), before + 1);
        EXPECT_EQ(sink.Messages().back(), (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
        const fs::path media = folder / "out" / ("ingest-" + std::to_string(n));
        // The table's field numbers are the timecode: 01:00:20:00.
        EXPECT_EQ(Text(CompositionStart(media)), Text({25, false, 1, 0, 20, 0}));
        realingest::ExpectMedia(*writer, media, 0, realingest::kClip.nPictures);
    }
}

// The sender's own box comes only when it failed while the receiver still wanted data: a long clip trimmed over
// the TCP block stream, a cancel and a folder that fills up each end with the closing box alone, which says why.
TEST_F(ValdrinIngest, TheSendersBoxComesOnlyWhileTheReceiverStillWantsData)
{
    constexpr parvexclip::ClipSpec kLong{"Imx50", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 2, "imx50.m2v", 250000, 240,
                                         false};
    parvexclip::ClipWriter clip(kLong);
    clip._describe = [](KorvoMXFInfo&, KorvoMXFClip& described) {
        described._nShortIn = parvexclip::kFirstField + 2 * 4;
        described._nShortOut = parvexclip::kFirstField + 2 * 10;
    };
    ASSERT_TRUE(clip.WriteAll((folder / "clips" / "long.mxf").string()));

    // Pictures 4 to 9 of 240: the receiver closes its end once it has them.
    StartOnClips(true, true);
    QTimer::singleShot(0, [] {});
    DoubleClick("long.mxf");
    EXPECT_EQ(sink.Messages(), (std::vector<Message>{{"Transfer Complete !", "Success", MessageIcon::Information}}));
    realingest::ExpectMedia(clip, Media(), 4, 6);

    // The whole clip, cancelled as soon as the transfer runs.
    frame.reset();
    StartOnClips(false, true);
    size_t before = sink.Messages().size();
    QTimer::singleShot(0, [] {
        if (auto* dialog = qobject_cast<CProgressDlg*>(QApplication::activeModalWidget())) {
            ASSERT_TRUE(testsupport::WaitUntil([dialog] {
                QApplication::processEvents();
                return dialog->windowTitle() == "Transfer Running ...";
            }));
            dialog->CancelButton()->click();
        }
    });
    DoubleClick("long.mxf");
    ASSERT_EQ(sink.Messages().size(), before + 1) << ::testing::PrintToString(sink.Messages());
    EXPECT_EQ(sink.Messages().back().caption, "Interrupted");
    EXPECT_TRUE(sink.Messages().back().text.starts_with("Transfer CANCELED !\nThe clip did not come in whole"))
        << sink.Messages().back().text;

    // The whole clip into a folder that takes no file above 4 MB: the service's write fails.
    frame.reset();
    StartOnClips(false, true);
    before = sink.Messages().size();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit full = saved;
    full.rlim_cur = 4 << 20;
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    QTimer::singleShot(0, [] {});
    DoubleClick("long.mxf");
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_EQ(sink.Messages().size(), before + 1) << ::testing::PrintToString(sink.Messages());
    EXPECT_EQ(sink.Messages().back().caption, "ERROR");
    EXPECT_TRUE(sink.Messages().back().text.starts_with("Transfer ERROR !\n")) << sink.Messages().back().text;
    EXPECT_NE(sink.Messages().back().text.find("cannot write the pictures"), std::string::npos)
        << sink.Messages().back().text;
}

}  // namespace
