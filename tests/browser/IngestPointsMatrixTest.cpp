// The points of an ingest job mean one thing on every road. A clip file written by the project's clip writer, or
// its blocks on the video server simulator with a clip table of the row's short points, is described by the
// browser's own code, with Trim Clip off, on, and on with a guard band, and ingested along every road: the clip
// file through libAmbrel.so and tessan with libRecalo.so (the browser's whole request) or through libDravik.so, the
// browser's TCP block stream, the server clip. Each row checks what arrives against the source: every picture
// (ffmpeg's framemd5 and the bytes), every sound sample of the range, the start timecode (the source's own of the
// first picture delivered) and the manifest's count. The pictures a row expects follow from the clip writer's own
// record of which fields each stored picture holds: every stored picture from the one that holds the first field
// the job names (a local clip's odd short in moves up a field in the two-field systems; the guard band moves it
// back) to the one that holds the last field asked for comes whole. Some clips begin on a second field of their
// timecode's frames: their pictures straddle two labels.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "automation/Host.h"
#include "browser/CAmbrelLibrary.h"
#include "browser/CTcpBlockSender.h"
#include "browser/CValdrinViewCore.h"
#include "common/TcDate.h"
#include "media/ImxFrames.h"
#include "outside/rix/CRixClipTable.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/MediaFolder.h"
#include "outside/tessan/PlayoutComposition.h"
#include "outside/tessan/WavFile.h"
#include "reading/factory/DataReaderFactory.h"
#include "reading/parvex/CParvexDataReader.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/reading/ParvexClipKit.h"
#include "tests/support/TestEnv.h"

namespace
{

namespace fs = std::filesystem;
using parvexclip::Bytes;
using namespace browsertest;

constexpr uint32_t kFrames = 12;
constexpr uint32_t kTracks = 4;
constexpr uint64_t kHeaderArea = 0x200000;

// The clips: 625 lines at 25 frames, 525 lines at 29.97 with drop-frame labels across a minute, 625 lines across
// midnight. A clip's fields are numbered as its timecode counts them, so the source's own label of a frame is its
// field's.
struct Timing {
    const char* name;
    parvexclip::ClipSpec clip;
    int start[4];       // the label of the first field
    int tableFormat;    // the clip table's VIDEOFORMAT
    uint32_t oddFirst;  // 1: the clip begins on the second field of its first label
    bool fewRows;       // only the rows that tell where the first picture lies
};
// A picture's bytes at a rate, from the IMX table.
constexpr uint32_t FrameBytes(int megabits, bool fiftyHz)
{
    return imx::FrameSize(int64_t{megabits} * 1000000, fiftyHz);
}
const Timing kTimings[] = {
    {"Pal",
     {"Imx50", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 1, "imx50.m2v", FrameBytes(50, true), kFrames, false},
     {10, 0, 0, 0},
     1,
     0,
     false},
    {"NtscDropAcrossAMinute",
     {"Imx30", KORVOMXF_FORMAT_BAVD_8MB, 1, 4, 4, 30, 1, "imx30_525.m2v", FrameBytes(30, false), kFrames, false},
     {0, 0, 59, 25},
     4,
     0,
     false},
    {"AcrossMidnight",
     {"Imx50", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 1, "imx50.m2v", FrameBytes(50, true), kFrames, false},
     {23, 59, 59, 20},
     1,
     0,
     false},
    {"PalOnASecondField",
     {"Imx50", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 1, "imx50.m2v", FrameBytes(50, true), kFrames, false},
     {10, 0, 0, 0},
     1,
     1,
     true},
    {"NtscOnASecondField",
     {"Imx30", KORVOMXF_FORMAT_BAVD_8MB, 1, 4, 4, 30, 1, "imx30_525.m2v", FrameBytes(30, false), kFrames, false},
     {0, 0, 59, 25},
     4,
     1,
     true},
    {"Pal2MBBlocks",
     {"Imx50", KORVOMXF_FORMAT_BAVD_2MB, 2, 3, 4, 50, 1, "imx50.m2v", FrameBytes(50, true), kFrames, false},
     {10, 0, 0, 0},
     1,
     1,
     true},
    {"Imx50Ntsc",
     {"Imx50", KORVOMXF_FORMAT_BAVD_8MB, 1, 4, 4, 50, 1, "../receiver/imx50n.m2v", FrameBytes(50, false), kFrames,
      false},
     {10, 0, 0, 0},
     4,
     0,
     true},
};

uint32_t BlockBytes(const Timing& timing)
{
    return timing.clip.nBlockFormat == KORVOMXF_FORMAT_BAVD_2MB ? 0x200000 : 0x800000;
}

bool Ntsc(const Timing& timing)
{
    return timing.clip.nStandard == 4;
}

// Frames since midnight of a label, and back, at the clip's rate (drop-frame at 29.97).
uint32_t FrameOfLabel(const Timing& timing, const int (&label)[4])
{
    const uint32_t fps = Ntsc(timing) ? 30 : 25;
    uint32_t n = ((label[0] * 60u + label[1]) * 60u + label[2]) * fps + label[3];
    if (Ntsc(timing)) {
        const uint32_t minutes = label[0] * 60u + label[1];
        n -= 2 * (minutes - minutes / 10);
    }
    return n;
}

std::string LabelOfFrame(const Timing& timing, uint32_t n)
{
    const uint32_t fps = Ntsc(timing) ? 30 : 25;
    n %= Ntsc(timing) ? 17982u * 144 : 25u * 86400;
    if (Ntsc(timing)) {
        const uint32_t d = n / 17982, m = n % 17982;
        n += 18 * d + (m < 2 ? 0 : 2 * ((m - 2) / 1798));
    }
    char text[16];
    std::snprintf(text, sizeof text, "%02u%02u%02u%02u", n / (fps * 3600), n / (fps * 60) % 60, n / fps % 60, n % fps);
    return text;
}

// The clip's first stored field; stored picture i holds fields FirstField + 2i and FirstField + 2i + 1, as the
// clip writer is given them.
uint32_t FirstField(const Timing& timing)
{
    return 2 * FrameOfLabel(timing, timing.start) + timing.oddFirst;
}

// The source's own label of stored picture i: its first field's.
uint32_t LabelOfPicture(const Timing& timing, uint32_t i)
{
    return (FirstField(timing) + 2 * i) / 2;
}

// Samples of a field: 960 at 25 Hz; at 29.97 Hz 8008 every 5 frames, 1600 in a frame of the day's every fifth.
uint32_t FieldSamples(const Timing& timing, uint32_t field)
{
    return !Ntsc(timing) ? 960 : field / 2 % 5 == 0 ? 800 : 801;
}

// One field's sound as the clip writer takes it: per track a chunk of a byte, the count and the samples.
Bytes FieldAudio(const Timing& timing, uint32_t field)
{
    const uint32_t chunk = parvexclip::BytesPerChannelField(timing.clip);
    const uint32_t count = FieldSamples(timing, field);
    Bytes audio(size_t{kTracks} * chunk, 0);
    for (uint32_t t = 0; t < kTracks; ++t) {
        uint8_t* p = audio.data() + size_t{t} * chunk;
        p[0] = static_cast<uint8_t>(0xA0 + t);
        p[1] = static_cast<uint8_t>(count >> 8);
        p[2] = static_cast<uint8_t>(count);
        for (uint32_t i = 0; i < count; ++i)
            parvexclip::Sample(field, t, i, p + 3 + 3 * i);
    }
    return audio;
}

// The short points, in fields from the clip's first; -1 for none.
struct Points {
    const char* name;
    int32_t in;
    int32_t out;
};
const Points kPoints[] = {
    {"None", -1, -1},
    {"EqualToInOut", 0, 2 * kFrames},
    {"InsideOnFirstFields", 6, 16},
    {"InOnASecondField", 7, 16},
    {"OutOnASecondField", 6, 17},
    {"AtTheFirstAndLastFrames", 1, 2 * kFrames - 1},
    {"OneFrame", 8, 10},
};

struct Trim {
    const char* name;
    bool on;
    int32_t guardBand;  // fields
};
const Trim kTrims[] = {{"TrimOff", false, 0}, {"Trimmed", true, 0}, {"TrimmedWithGuardBand", true, 3}};

// The rows of a clip with fewer rows: where the first and last pictures lie, untrimmed and trimmed.
bool FewRowsTake(const Points& points, const Trim& trim)
{
    const std::string name = points.name;
    return trim.guardBand == 0 && (name == "None" || name == "InOnASecondField" || name == "InsideOnFirstFields" ||
                                   name == "OutOnASecondField" || name == "AtTheFirstAndLastFrames");
}

enum class Road { File, Tcp, Server };

// The stored pictures a row takes, from the writer's record: from the one holding the first field the job names
// to the one holding the last field asked for.
void Expected(const Timing& timing, const Points& points, const Trim& trim, bool server, uint32_t* first,
              uint32_t* count)
{
    if (!trim.on || points.in < 0) {
        *first = 0;
        *count = kFrames;
        return;
    }
    const uint32_t clipFirst = FirstField(timing);
    uint32_t named = clipFirst + static_cast<uint32_t>(points.in);
    // The local description writes an odd short in one field up.
    if (!server && named % 2 == 1)
        ++named;
    named = std::max<int64_t>(int64_t{named} - trim.guardBand, clipFirst);
    const uint32_t end = std::min<uint32_t>(static_cast<uint32_t>(points.out + trim.guardBand), 2 * kFrames);
    *first = (named - clipFirst) / 2;
    *count = (end - 1) / 2 + 1 - *first;
}

// One clip's source: its pictures, their framemd5, and clip files written with short points.
class Source
{
public:
    Source(const Timing& timing, const fs::path& dir) : _timing(timing), _dir(dir)
    {
        // IMX 50 at 525 lines comes from the receiver's media folder, made beside the clip readers' one.
        if (std::string(timing.clip.pszMedia).starts_with("../receiver/") && !parvexclip::MediaDir().empty()) {
            const std::string command = "bash " +
                                        (fs::path(KORVO_SOURCE_DIR) / "tools" / "make-receiver-media").string() + " " +
                                        std::string(KORVO_TEST_DATA_DIR) + " >/dev/null";
            EXPECT_EQ(std::system(command.c_str()), 0) << command;
        }
        _pictures = parvexclip::LoadMedia(timing.clip);
        fs::create_directories(dir);
        Bytes stream;
        for (uint32_t i = 0; i < kFrames; ++i)
            stream.insert(stream.end(), Picture(i).begin(), Picture(i).end());
        parvexclip::WriteFile(dir / "source.m2v", stream.data(), stream.size());
        _md5 = realingest::FrameMd5(dir / "source.m2v");
    }

    const Bytes& Picture(uint32_t i) const { return _pictures[(i * 5 + 3) % _pictures.size()]; }
    const std::vector<std::string>& Md5() const { return _md5; }
    bool Made() const { return _pictures.size() > 1 && _md5.size() == kFrames; }

    // The clip file with the short points (the clip's IN and OUT for none).
    bool Write(const fs::path& path, const Points& points) const
    {
        const parvexclip::ClipSpec& media = _timing.clip;
        const uint32_t first = FirstField(_timing);
        KorvoMXFInfo info;
        info._nStandard = media.nStandard;
        info._nVideoSystem = media.nVideoSystem;
        info._nAspectRatio = 3;
        info._nVideoFormat = media.nVideoFormat;
        info._nAudioFormat = 1;
        info._nAudioGroups = media.nAudioGroups;
        info._nAudioType = 2;
        info._nBitrate = media.nBitrate;
        info._nFirstField = first;
        info._nOutField = first + 2 * kFrames;
        MXFIdType2 id;
        id.SetSerial(56);
        id.SetSeconds(600000000);
        id.SetCounter(1);
        char material[9];
        info.SetMaterialId(id.Format(material));
        KorvoMXFClip clip;
        clip.SetUmId(material);
        clip.SetName("points");
        clip._nShortIn = points.in < 0 ? first : first + static_cast<uint32_t>(points.in);
        clip._nShortOut = points.in < 0 ? first + 2 * kFrames : first + static_cast<uint32_t>(points.out);
        clip._nTCSystem = static_cast<uint32_t>(media.nStandard);
        KorvoMXFWriter writer;
        if (info.AddClip(clip) != KORVOMXF_OK ||
            writer.Open(path.c_str(), KORVOMXF_OPEN_CREATE, media.nBlockFormat) != KORVOMXF_OK ||
            writer.SetInfo(info) != KORVOMXF_OK || writer.SetFirstField(first) != KORVOMXF_OK)
            return false;
        for (uint32_t i = 0; i < kFrames; ++i) {
            KorvoMXFVideoInfo video;
            video._nVideoFormat = static_cast<uint32_t>(media.nVideoFormat);
            video._nSize = static_cast<uint32_t>(Picture(i).size());
            video._nWidth = 720;
            video._nLines = media.nVideoSystem == 1 ? 512 : 608;
            std::vector<KorvoMXFAudioInfo> audioInfo;
            Bytes audio;
            for (uint32_t f = 0; f < 2; ++f) {
                const Bytes a = FieldAudio(_timing, first + 2 * i + f);
                audioInfo.push_back(KorvoMXFAudioInfo{1, static_cast<uint32_t>(a.size()), kTracks});
                audio.insert(audio.end(), a.begin(), a.end());
            }
            if (writer.AddPicture(1, &video, Picture(i).data(), static_cast<uint32_t>(audioInfo.size()),
                                  audioInfo.data(), audio.data(), 0, nullptr, nullptr) != KORVOMXF_OK)
                return false;
        }
        return writer.Close() == KORVOMXF_OK;
    }

private:
    const Timing& _timing;
    fs::path _dir;
    std::vector<Bytes> _pictures;
    std::vector<std::string> _md5;
};

class NoProgress : public ITransferProgress
{
public:
    void SetCaption(const std::string&) override {}
    void SetProgress(int) override {}
};

// The browser's block sender as its transfer request drives it, on loopback.
class TcpSource : public ITcpBlockSource
{
public:
    bool Listen(std::string& address) override
    {
        return _sender.Listen() == 0 && _sender.GetPublishedAddress("127.0.0.1", &address) == 0;
    }
    bool WaitForReceiver(uint32_t timeoutMs) override { return _sender.WaitForConnection(timeoutMs) == 0; }
    bool StartSending(const std::string& path) override { return _sender.StartSending(path) == 0; }
    void Stop() override { _sender.Stop(); }

private:
    TCPBlockSender _sender;
};

// The ingest through libDravik.so: the client library's stand-in runs the job with libRecalo.so into out.
class DravikClient
{
public:
    using ControlFn = int (*)(const char* key, const char* value, char* reply, int replySize);

    DravikClient()
    {
        const fs::path libraries = testsupport::TestRoot() / "lib";
        fs::create_directories(libraries);
        std::error_code ec;
        fs::remove(libraries / "libtessanapiVC7.so", ec);
        fs::create_symlink(KORVO_TESSANAPI_LIBRARY, libraries / "libtessanapiVC7.so", ec);
        setenv("KORVO_LIBRARY_DIR", libraries.c_str(), 1);
        _client = dlopen((libraries / "libtessanapiVC7.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        _control = _client ? reinterpret_cast<ControlFn>(dlsym(_client, "TessanApiControl")) : nullptr;
        _host.reset(MirelQla::Host::NewHost());
    }
    ~DravikClient()
    {
        _host.reset();
        if (_client)
            dlclose(_client);
    }

    // The transaction's end: its state, its frames and its text.
    std::string Ingest(const std::string& job, const fs::path& out, uint32_t* frames)
    {
        if (!_control || !_host)
            return "no client library";
        _control("tessan.out", out.c_str(), nullptr, 0);
        _control("tessan.plugin", KORVO_RECALO_LIBRARY, nullptr, 0);
        MirelQla::AutomationAPI* api = nullptr;
        if (_host->GetAutomationAPI(&api).GetStatusCode() != MirelQla::kSuccess || !api)
            return "no automation interface";
        MirelQla::AutomationTransaction* transaction = nullptr;
        const int32_t requested =
            api->RequestTransferXML("ingest", "workspace", "", job.c_str(), &transaction).GetStatusCode();
        if (requested != MirelQla::kSuccess || !transaction)
            return "request refused with status " + std::to_string(requested);
        MirelQla::TransferStatusRecord record;
        std::memset(&record, 0, sizeof record);
        // The transaction runs until its state leaves running (2) and paused (3).
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            transaction->GetStatus(&record);
        } while (record.state == 2 || record.state == 3);
        Qo::QoString text;
        transaction->GetStatusText(text);
        *frames = static_cast<uint32_t>(record.value1);
        const std::string said =
            "state " + std::to_string(record.state) + ": " + std::string(text.ToCString() ? text.ToCString() : "");
        MirelQla::AutomationTransaction::release(&transaction);
        return said;
    }

private:
    void* _client = nullptr;
    ControlFn _control = nullptr;
    std::unique_ptr<MirelQla::Host> _host;
};

struct Param {
    const Timing* timing;
    bool server;
};

class IngestPointsMatrix : public ::testing::TestWithParam<Param>
{
protected:
    void SetUp() override
    {
        const Timing& timing = *GetParam().timing;
        dir = testsupport::TestRoot() / (std::string(timing.name) + (GetParam().server ? "-server" : "-file"));
        fs::remove_all(dir);
        source = std::make_unique<Source>(timing, dir / "source");
        if (!source->Made())
            GTEST_SKIP() << "no source pictures or no ffmpeg";
        setenv("AMBREL_TESSAN", KORVO_TESSAN_PROGRAM, 1);
        setenv("AMBREL_RECEIVER", KORVO_RECALO_LIBRARY, 1);
        unsetenv("AMBREL_BACKEND");
    }
    void TearDown() override
    {
        for (const char* name : {"AMBREL_TESSAN", "AMBREL_RECEIVER", "AMBREL_OUT"})
            unsetenv(name);
        setenv("KORVO_LIBRARY_DIR", (testsupport::TestRoot() / "lib").c_str(), 1);
    }

    std::unique_ptr<CValdrinViewCore> View(CapturingSink& sink, const fs::path& folder, const Trim& trim)
    {
        auto view = std::make_unique<CValdrinViewCore>(sink);
        CValdrinSettings& s = view->Settings();
        s._szCurrentFolder = folder.string() + "/";
        s._b24BitsAudio = true;
        s._bTardix = false;
        s._bTrimClip = trim.on;
        s._nTrimGuardBand = trim.guardBand;
        view->SetTimings(ValdrinTimings{20, 10000, 1, 1000, 5000});
        view->SetFixedCopyPath((dir / "ingestdrag.xml").string());
        view->SetRequestLibrary(std::make_shared<CAmbrelLibrary>(KORVO_AMBREL_LIBRARY));
        view->SetTcpSourceFactory([] { return std::make_unique<TcpSource>(); });
        return view;
    }

    // The browser's request of the item: through libAmbrel.so as Valdrin asks (its closing box), or the job it
    // describes handed to libDravik.so. The media folder of the ingest, empty when it did not complete.
    fs::path Request(CValdrinViewCore& view, CapturingSink& sink, const std::string& item, bool dravik,
                     const fs::path& out, uint32_t expected)
    {
        fs::remove_all(out);
        fs::create_directories(out);
        if (!dravik) {
            setenv("AMBREL_OUT", out.c_str(), 1);
            NoProgress progress;
            view.DoTransfer(item, progress);
            const auto messages = sink.Messages();
            EXPECT_TRUE(!messages.empty() && messages.back().text == "Transfer Complete !")
                << ::testing::PrintToString(messages);
            return !messages.empty() && messages.back().text == "Transfer Complete !" ? out / "ingest-1" : fs::path();
        }
        std::string job;
        const int described = GetParam().server ? view.GetFTPInfos(item, job) : view.GetFileInfos(item, job, nullptr);
        EXPECT_EQ(described, 0) << ::testing::PrintToString(sink.Messages());
        if (described != 0)
            return {};
        uint32_t frames = 0;
        const std::string said = dravik_.Ingest(job, out, &frames);
        EXPECT_TRUE(said.starts_with("state 4") && frames == expected) << said << ", " << frames << " frames";
        return said.starts_with("state 4") ? out : fs::path();
    }

    // What arrived is frames [first, first + count) of the source, under the label of the first.
    void Check(const fs::path& media, uint32_t first, uint32_t count)
    {
        const Timing& timing = *GetParam().timing;
        Bytes want;
        for (uint32_t i = first; i < first + count; ++i)
            want.insert(want.end(), source->Picture(i).begin(), source->Picture(i).end());
        // Each picture as the source's, byte for byte: what a block table rounds up past the frame is not a picture's.
        const Bytes got = parvexclip::ReadFile(media / "video.m2v");
        EXPECT_TRUE(got == want) << "pictures: " << got.size() << " bytes, the source's range " << want.size();
        EXPECT_EQ(realingest::FrameMd5(media / "video.m2v"),
                  std::vector<std::string>(source->Md5().begin() + first, source->Md5().begin() + first + count));
        for (int t = 1; t <= static_cast<int>(kTracks); ++t) {
            Bytes expected;
            for (uint32_t field = FirstField(timing) + 2 * first; field < FirstField(timing) + 2 * (first + count);
                 ++field)
                for (uint32_t s = 0; s < FieldSamples(timing, field); ++s) {
                    uint8_t big[3];
                    parvexclip::Sample(field, static_cast<uint32_t>(t - 1), s, big);
                    expected.insert(expected.end(), {big[2], big[1], big[0]});
                }
            tessan::CWavReader wav;
            ASSERT_TRUE(wav.Load((media / tessan::AudioName(t)).string())) << wav.Error();
            Bytes samples;
            ASSERT_TRUE(wav.Take(0, static_cast<uint32_t>(wav.Samples()), samples));
            EXPECT_TRUE(samples == expected)
                << "track " << t << ": " << samples.size() / 3 << " samples, the range's " << expected.size() / 3;
        }
        EXPECT_EQ(tessan::CompositionStartDigits((media / tessan::kCompositionName).string()),
                  LabelOfFrame(timing, LabelOfPicture(timing, first)));
        EXPECT_NE(realingest::ManifestResult(media).find("complete=\"1\" frames=\"" + std::to_string(count) + "\""),
                  std::string::npos)
            << realingest::ManifestResult(media);
    }

    fs::path dir;
    std::unique_ptr<Source> source;
    DravikClient dravik_;
};

// The clip file with the row's short points, along the file and TCP roads.
TEST_P(IngestPointsMatrix, EveryRowDeliversItsRange)
{
    const Timing& timing = *GetParam().timing;
    std::unique_ptr<rixsim::CRixSimServer> server;
    std::string clipName;
    if (GetParam().server) {
        // One clip file's blocks serve every row; the rows differ by the clip table.
        ASSERT_TRUE(source->Write(dir / "served.mxf", kPoints[0]));
        const Bytes file = parvexclip::ReadFile(dir / "served.mxf");
        std::vector<rixsim::RixSimBytes> blocks;
        const uint32_t blockBytes = BlockBytes(timing);
        for (uint64_t at = kHeaderArea; at + blockBytes <= file.size(); at += blockBytes)
            blocks.emplace_back(file.begin() + static_cast<long>(at),
                                file.begin() + static_cast<long>(at + blockBytes));
        server = std::make_unique<rixsim::CRixSimServer>(rixsim::RixSimConfig());
        ASSERT_TRUE(server->Start());
        const uint32_t first = FirstField(timing);
        // The server's timecode stamp of the clip's IN, as the servers record it.
        const TcDate date(Ntsc(timing) ? 2 : 0, 2026, 1, 2, static_cast<uint8_t>(timing.start[0]),
                          static_cast<uint8_t>(timing.start[1]), static_cast<uint8_t>(timing.start[2]),
                          static_cast<uint8_t>(timing.start[3]), static_cast<uint8_t>(timing.oddFirst));
        for (const Points& points : kPoints) {
            rixsim::CRixClipTable table = rixsim::CRixClipTable::ForClip("points", first, first + 2 * kFrames);
            if (points.in >= 0)
                table.SetShortPoints(first + points.in, first + points.out);
            for (const char* element : {"TC_USR_SOURCE", "TC_TOD_SOURCE", "TC_USR_CURRENT", "TC_TOD_CURRENT"})
                table.Set(element, date.PackedHex());
            table.Set("VIDEOCOMPRESSIONTYPE", 3)
                .Set("VIDEOCOMPRESSIONRATE", timing.clip.nBitrate)
                .Set("VIDEOFORMAT", timing.tableFormat)
                .Set("AUDIOMODE", 3);
            server->Store().AddClip(std::string("/clips/") + points.name + ".CLP", blocks, blockBytes, table.ToXml());
        }
    }
    int rows = 0;
    for (const Points& points : kPoints) {
        // A clip file always carries its short points: "none" is the server's alone.
        if (points.in < 0 && !GetParam().server)
            continue;
        if (!GetParam().server) {
            fs::create_directories(dir / points.name);
            ASSERT_TRUE(source->Write(dir / points.name / "clip.mxf", points));
            // The fields the reader says the pictures hold are the writer's: a clip beginning on a second field holds
            // one more picture than its whole frames.
            const std::string path = (dir / points.name / "clip.mxf").string();
            const std::unique_ptr<CDataReader> reader = CreateDataReader(path.c_str(), KorvoIMX_File, Video_Data);
            const auto* parvex = dynamic_cast<const CParvexDataReader*>(reader.get());
            int64_t storedIn = 0, storedOut = 0;
            ASSERT_TRUE(parvex && parvex->GetStoredInOut(&storedIn, &storedOut) == 0);
            EXPECT_EQ(storedIn, FirstField(timing));
            EXPECT_EQ(storedOut, FirstField(timing) + 2 * kFrames);
        }
        for (const Trim& trim : kTrims) {
            if (timing.fewRows && !FewRowsTake(points, trim))
                continue;
            for (Road road :
                 GetParam().server ? std::vector<Road>{Road::Server} : std::vector<Road>{Road::File, Road::Tcp}) {
                const std::string row = std::string(points.name) + " " + trim.name + " " +
                                        (road == Road::Server ? "server"
                                         : road == Road::Tcp  ? "TCP"
                                                              : "file");
                SCOPED_TRACE(row);
                uint32_t first = 0, count = 0;
                Expected(timing, points, trim, road == Road::Server, &first, &count);
                CapturingSink sink;
                auto view = View(sink, dir / points.name, trim);
                if (road == Road::Server) {
                    CValdrinSettings& s = view->Settings();
                    s._bUseRix = true;
                    s._szCurrentFolder = "/clips/";
                    s._szRixAddress = "127.0.0.1";
                    s._szRixPort = std::to_string(server->FtpPort());
                }
                view->Settings()._bTcpTransfer = road == Road::Tcp;
                // The rows with a guard band go through libDravik.so; the TCP stream needs the browser's request.
                const bool dravik = trim.guardBand != 0 && road != Road::Tcp;
                const fs::path media = Request(
                    *view, sink, road == Road::Server ? points.name : "clip.mxf", dravik,
                    dir / "out" /
                        (std::string(points.name) + "-" + trim.name + "-" + std::to_string(static_cast<int>(road))),
                    count);
                if (!media.empty())
                    Check(media, first, count);
                ++rows;
            }
        }
        if (!GetParam().server)
            fs::remove_all(dir / points.name);
    }
    EXPECT_EQ(rows, timing.fewRows ? (GetParam().server ? 10 : 16) : (GetParam().server ? 21 : 36));
    if (server)
        server->Stop();
}

std::vector<Param> Params()
{
    std::vector<Param> params;
    for (const Timing& timing : kTimings)
        for (bool server : {false, true})
            // The servers keep their clips in 8 MB blocks only, and the receiver reads them so.
            if (!server || BlockBytes(timing) == 0x800000)
                params.push_back({&timing, server});
    return params;
}

INSTANTIATE_TEST_SUITE_P(Roads, IngestPointsMatrix, ::testing::ValuesIn(Params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                             return std::string(info.param.timing->name) +
                                    (info.param.server ? "Server" : "FileAndTcp");
                         });

}  // namespace
