// Every codec variant the system's tables name (media/ImxFrames.h, media/DvcproFrames.h, media/Vc3Compressions.h),
// one row each, along every road it goes: played out with libDornsend.so to a Parvex clip file in 2 MB blocks,
// which is ingested with libRecalo.so from the file and over the browser's TCP block stream; played out to a main
// and a backup video server simulator, which hold the same clip, ingested from the main one with the browser's job;
// IMX also as OP1a, DV 25 as QuickTime. Each is compared with the ffmpeg-made source: the framemd5 of every picture,
// every sound sample of every track, the start timecode with its drop flag, the aspect and the frame count. A road that
// does not carry a variant refuses it, and its text is checked.
// The playout matrix below crosses the families with the targets (Parvex clip files in 8 and 2 MB blocks, OP1a,
// QuickTime, a main server, a main and a backup one), the starts (ordinary, 00:00:00:00, across a minute, across
// midnight) and the holes the composition leaves in the video (none, at the start, in the middle, at the end), in a
// set of rows that plays every pair of values at least once; every picture ffprobe decodes must carry the clip's
// aspect, a hole ffmpeg's black frame of the family.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "browser/CTcpBlockSender.h"
#include "browser/CValdrinViewCore.h"
#include "common/CTimeCode.h"
#include "media/DvcproFrames.h"
#include "media/ImxFrames.h"
#include "media/Vc3Compressions.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CIngestJob.h"
#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "outside/tessan/MediaFolder.h"
#include "outside/tessan/WavFile.h"
#include "platform/Registry.h"
#include "sender/CDornsend.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/support/FileTestKit.h"
#include "tests/writers/WriterTestMedia.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;

enum class Family { IMX, DV, VC3 };
// The playout matrix's dimensions (the codec matrix's rows take every road, their own start and no hole).
enum class Target { Every, Parvex8MB, Parvex2MB, Op1a, QuickTime, MainServer, BackupServer };
enum class StartKind { Ordinary, Zero, AcrossMinute, AcrossMidnight };
enum class Holes { None, AtStart, Middle, AtEnd };
// What a layout-change row changes at its middle frame.
enum class Change { None, Family, Rate, Lines, Aspect, Vc3Kind, SampleWidth, TrackCount };

struct Variant {
    std::string name;
    Family family = Family::IMX;
    const imx::Rate* imx = nullptr;
    const dvcpro::Kind* dv = nullptr;
    const vc3::Compression* vc3 = nullptr;
    bool fiftyHz = true;
    bool wide = false;
    int tracks = 2;
    int bits = 24;
    int frames = 7;
    Target target = Target::Every;
    std::optional<Qo::Generic::TimeCode> start;      // none: Start's
    std::vector<std::pair<int32_t, int32_t>> holes;  // frames [first, end) the video track leaves to the sender
    bool acrossMidnight = false;
    std::string compressor;  // none: Compressor's
    Change change = Change::None;
    int partner = -1;  // the Variants() row whose pictures follow from the middle frame on; -1: the row's own

    bool Dv25() const { return dv && dv->nMegabits == 25; }
    bool Dv720() const { return dv && dv->nLines == 720; }
    bool Vc3Progressive720() const { return vc3 && vc3->nUnits == 1 && vc3->nFrameSize <= 0x70000; }
};

void PrintTo(const Variant& v, std::ostream* os)
{
    *os << v.name;
}

// The rows: each table's entries at each line standard (and each aspect for standard-definition DV), with the
// sound (2, 4, 8 tracks of 16 or 24 bits) and the length (7 to 13 frames) turning over from row to row.
std::vector<Variant> Variants()
{
    std::vector<Variant> rows;
    auto add = [&rows](Variant v) {
        static const int kSound[6][2] = {{2, 16}, {4, 24}, {8, 16}, {2, 24}, {4, 16}, {8, 24}};
        const size_t n = rows.size();
        v.tracks = kSound[n % 6][0];
        v.bits = kSound[n % 6][1];
        // Enough frames to fill a 2 MB block of the clip file and begin the next, where 13 do.
        const uint32_t picture = v.imx  ? (v.fiftyHz ? v.imx->nFrameSize625 : v.imx->nFrameSize525)
                                 : v.dv ? dvcpro::FrameSize(*v.dv, v.fiftyHz) / 10 * 9
                                        : v.vc3->nFrameSize;
        const uint32_t sound = 2u * (v.tracks <= 4 ? 4 : 8) * (v.fiftyHz ? 2944 : 2432);
        const int perBlock = static_cast<int>((0x200000 - 2048) / (picture + sound));
        v.frames = std::clamp(std::max(7 + static_cast<int>(n % 7), perBlock + 1), 7, 13);
        rows.push_back(std::move(v));
    };
    for (const imx::Rate& rate : imx::kRates)
        for (bool fifty : {true, false}) {
            Variant v;
            v.name = "IMX" + std::to_string(rate.nMegabits) + (fifty ? "_625" : "_525");
            v.imx = &rate;
            v.fiftyHz = fifty;
            add(v);
        }
    for (const dvcpro::Kind& kind : dvcpro::kKinds)
        for (bool fifty : {true, false})
            for (bool wide : {false, true}) {
                // High definition is always 16:9.
                if (kind.nMegabits == 100 && !wide)
                    continue;
                Variant v;
                v.family = Family::DV;
                v.dv = &kind;
                v.fiftyHz = fifty;
                v.wide = wide;
                v.name = kind.nMegabits == 100  ? "DVCPROHD" + std::to_string(kind.nLines)
                         : kind.nMegabits == 50 ? "DVCPRO50"
                                                : "DV25";
                v.name += fifty ? "_50Hz" : "_60Hz";
                if (kind.nMegabits != 100)
                    v.name += wide ? "_16x9" : "_4x3";
                add(v);
            }
    for (const vc3::Compression& c : vc3::kCompressions) {
        Variant v;
        v.family = Family::VC3;
        v.vc3 = &c;
        v.wide = true;
        v.name = "VC3_" + std::to_string(c.nId);
        add(v);
    }
    return rows;
}

const char* DataType(const Variant& v)
{
    return v.family == Family::IMX ? "IMX" : v.family == Family::DV ? "DVCPro" : "Hydrel";
}

const char* Demuxer(const Variant& v)
{
    return v.family == Family::IMX ? "mpegvideo" : v.family == Family::DV ? "dv" : "dnxhd";
}

std::string Compressor(const Variant& v)
{
    if (v.imx)
        return "Mirel::MPEG2::" + std::to_string(v.imx->nMegabits);
    if (v.dv)
        return v.Dv25() ? "Mirel::DV25" : "Mirel::DVCPRO::" + std::to_string(v.dv->nMegabits);
    return v.Vc3Progressive720() ? "Mirel::HD720p::Hydrel" : "Mirel::HD1080i::Hydrel";
}

// The job's KorvoRate.
int JobRate(const Variant& v)
{
    return v.imx ? v.imx->nMegabits : v.dv ? static_cast<int>(v.dv->nMegabits) : 120;
}

int32_t Standard(const Variant& v)
{
    return v.fiftyHz ? Qo::Generic::kVideoStandard25Hz : Qo::Generic::kVideoStandard2997Hz;
}

// The start: at 29.97 a drop-frame label just before a minute the count skips.
Qo::Generic::TimeCode Start(const Variant& v)
{
    if (v.start)
        return *v.start;
    return v.fiftyHz ? Qo::Generic::TimeCode(25, false, 10, 0, 59, 20) : Qo::Generic::TimeCode(30, true, 1, 9, 59, 25);
}

std::vector<std::string> SplitEvery(const std::string& stream, size_t size)
{
    std::vector<std::string> frames;
    for (size_t at = 0; size && at + size <= stream.size(); at += size)
        frames.push_back(stream.substr(at, size));
    return frames;
}

uint32_t BigEndian32(const std::string& bytes, size_t at)
{
    if (bytes.size() < at + 4)
        return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// ffmpeg's arguments for frames of an IMX or a DV variant, from a test source ("testsrc2=", "color=c=black:").
std::string SdArguments(const Variant& v, const std::string& source, int frames)
{
    const std::string count = " -frames:v " + std::to_string(frames);
    if (v.imx) {
        const int mbps = v.imx->nMegabits;
        const std::string rate = std::to_string(mbps) + "M";
        std::string minrate = rate;
        // At 29.97 the muxers want the floor of the frame's share, which a slightly lower minimum gives.
        if (!v.fiftyHz && mbps != 30)
            minrate = std::to_string(mbps * 1000000 - (mbps == 50 ? 150 : 70));
        const std::string buffer = std::to_string(mbps * 40000);
        return "-f lavfi -i " + source + (v.fiftyHz ? "s=720x608:r=25" : "s=720x512:r=30000/1001") + count +
               " -aspect 4:3 -c:v mpeg2video -pix_fmt yuv422p -g 1 -bf 0 -flags +ildct+ilme -top 1 -b:v " + rate +
               " -minrate " + minrate + " -maxrate " + rate + " -bufsize " + buffer + " -rc_init_occupancy " + buffer +
               " -f mpeg2video";
    }
    const dvcpro::Kind& k = *v.dv;
    const char* pixels = k.nMegabits != 25 ? "yuv422p" : v.fiftyHz ? "yuv420p" : "yuv411p";
    // ffmpeg's DV encoder does not check the rate: the 720-line kind is coded at its own.
    const char* rate = v.fiftyHz ? (v.Dv720() ? "50" : "25") : (v.Dv720() ? "60000/1001" : "30000/1001");
    return "-f lavfi -i " + source + "s=" + std::to_string(dvcpro::Width(k, v.fiftyHz)) + "x" +
           std::to_string(dvcpro::Lines(k, v.fiftyHz)) + ":r=" + rate + count + " -pix_fmt " + pixels + " -aspect " +
           (v.wide ? "16:9" : "4:3") + " -c:v dvvideo -f dv";
}

// ffmpeg's stream of the variant (cached in the build tree), cut into its frames.
std::vector<std::string> SourceFrames(const Variant& v, fs::path& stream)
{
    if (v.imx) {
        stream = writertest::Cached("matrix-" + v.name + "-" + std::to_string(v.frames) + ".m2v",
                                    SdArguments(v, "testsrc2=", v.frames));
        return writertest::SplitFrames(testsupport::ReadWholeFile(stream));
    }
    if (v.dv) {
        stream = writertest::Cached("matrix-" + v.name + "-" + std::to_string(v.frames) + ".dv",
                                    SdArguments(v, "testsrc2=", v.frames));
        return SplitEvery(testsupport::ReadWholeFile(stream), dvcpro::FrameSize(*v.dv, v.fiftyHz));
    }
    const std::string count = " -frames:v " + std::to_string(v.frames);
    // VC-3: the id's geometry from its frame (two units: 1080 interlaced; one large unit: 1080 progressive; else
    // 720 lines), its rate near the frame size at 25 frames/s, in 8-bit samples or else 10-bit: the first encoding
    // ffmpeg makes whose frames carry the id.
    const vc3::Compression& c = *v.vc3;
    const bool interlaced = c.nUnits == 2;
    const bool hd1080 = interlaced || c.nFrameSize >= 0x94000;
    const int exact = static_cast<int>(uint64_t{c.nFrameSize} * 8 * 25 / 1000000);
    for (const char* pixels : {"yuv422p", "yuv422p10"})
        for (int megabits : {exact / 5 * 5, exact / 5 * 5 + 5}) {
            stream = writertest::MediaDir() / ("matrix-vc3-" + std::string(pixels) + "-" + std::to_string(megabits) +
                                               (interlaced ? "i-"
                                                : hd1080   ? "p-"
                                                           : "p720-") +
                                               std::to_string(v.frames) + ".dnxhd");
            if (!fs::exists(stream)) {
                const fs::path tmp = stream.string() + "." + std::to_string(::getpid());
                const std::string command = std::string("ffmpeg -nostdin -v quiet -y -f lavfi -i testsrc2=s=") +
                                            (hd1080 ? "1920x1080" : "1280x720") + ":r=25" + count + " -pix_fmt " +
                                            pixels + " -c:v dnxhd -b:v " + std::to_string(megabits) + "M" +
                                            (interlaced ? " -flags +ildct" : "") + " -f dnxhd " + tmp.string();
                if (std::system(command.c_str()) != 0)
                    continue;
                fs::rename(tmp, stream);
            }
            const std::vector<std::string> frames = SplitEvery(testsupport::ReadWholeFile(stream), c.nFrameSize);
            if (!frames.empty() && BigEndian32(frames[0], 0x28) == c.nId)
                return frames;
        }
    ADD_FAILURE() << "ffmpeg makes no VC-3 frames of id " << c.nId;
    return {};
}

std::string DisplayAspect(const fs::path& file, const std::string& demuxer)
{
    const std::string text =
        writertest::Trim(writertest::Shell("ffprobe -v error " + (demuxer.empty() ? "" : "-f " + demuxer) +
                                           " -select_streams v:0 -show_entries stream=display_aspect_ratio -of "
                                           "csv=p=0 '" +
                                           file.string() + "'"));
    return text.substr(0, text.find_first_of(",\n"));
}

// The samples of a frame as an ingest writes them (1600, then 1602 four times at 29.97): the media a playout
// plays out.
uint32_t IngestCadence(const Variant& v, int frame)
{
    return v.fiftyHz ? 1920 : frame % 5 == 0 ? 1600 : 1602;
}

std::string Hmsf(const Qo::Generic::TimeCode& tc)
{
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d", tc.hours, tc.minutes, tc.seconds, tc.drop ? ';' : ':',
                  tc.frames);
    return text;
}

// The start plus some frames, as "hh:mm:ss:ff" (drop-frame labels at 29.97).
std::string TimecodeAfter(const Variant& v, int frames)
{
    const Qo::Generic::TimeCode s = Start(v);
    const uint32_t fps = v.fiftyHz ? 25 : 30;
    uint32_t n = ((s.hours * 60u + s.minutes) * 60u + s.seconds) * fps + s.frames;
    if (!v.fiftyHz) {
        const uint32_t minutes = s.hours * 60u + s.minutes;
        n -= 2 * (minutes - minutes / 10);
        n += static_cast<uint32_t>(frames);
        const uint32_t d = n / 17982, m = n % 17982;
        n += 18 * d + (m < 2 ? 0 : 2 * ((m - 2) / 1798));
    } else {
        n += static_cast<uint32_t>(frames);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u:%02u", n / (fps * 3600), n / (fps * 60) % 60, n / fps % 60,
                  n % fps);
    return text;
}

class CodecMatrix : public ::testing::TestWithParam<Variant>
{
protected:
    void SetUp() override
    {
        InstallBlackFrames();
        const Variant& v = GetParam();
        _dir = testsupport::FreshDir("matrix-" + v.name);
        fs::path stream;
        _frames = SourceFrames(v, stream);
        ASSERT_EQ(_frames.size(), static_cast<size_t>(v.frames));
        _md5 = FrameMd5(stream, Demuxer(v));
        ASSERT_EQ(_md5.size(), static_cast<size_t>(v.frames));
        _aspect = DisplayAspect(stream, Demuxer(v));
        ASSERT_FALSE(_aspect.empty());
        WriteMedia(_dir / "media");
        for (auto& server : _servers) {
            rixsim::RixSimConfig config;
            config._nDataTimeoutMs = 2000;
            server = std::make_unique<rixsim::CRixSimServer>(config);
            server->Store().AddDirectory("/clips");
            ASSERT_TRUE(server->Start());
        }
    }

    // The media folder the transfer service plays out: the pictures and every track's samples by the cadence.
    void WriteMedia(const fs::path& media)
    {
        const Variant& v = GetParam();
        WriteCadencedMedia(
            media, DataType(v), _frames, v.frames, v.tracks, v.bits,
            [&v](int frame) { return IngestCadence(v, frame); }, &_nSamples);
    }

    // Plays the media out to the targets given; the transfer's result.
    tessan::TransferResult Playout(const std::string& name, std::map<std::string, std::string> targets)
    {
        const Variant& v = GetParam();
        CompositionSpec layout;
        layout.duration = v.frames;
        layout.standard = Standard(v);
        layout.rate = v.fiftyHz ? 25 : 30;
        layout.soundWidth = v.bits;
        layout.compressors = {v.compressor.empty() ? Compressor(v) : v.compressor};
        layout.start = Start(v);
        layout.name = "Matrix";
        layout.tracks = {0};
        for (int t = 1; t <= v.tracks; ++t)
            layout.tracks.push_back(t);
        targets.insert({{"TGT-Name", "Matrix"},
                        {"TGT-Serial", "4711"},
                        {"TGT-LouthIdMain", "MAINID01"},
                        {"TGT-VarIdMain", "VARMAIN"},
                        {"TGT-LouthIdBackup", "BACKID02"},
                        {"TGT-VarIdBackup", "VARBACK"}});
        layout.targets = targets;
        layout.videoHoles = v.holes;
        const fs::path composition = _dir / (name + ".xml");
        WriteComposition(composition.string(), layout);
        tessan::CPlayoutTransfer playout(composition.string(), (_dir / "media").string());
        playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
        return playout.Run();
    }

    std::string ServerAddress(int n) const { return "127.0.0.1:" + std::to_string(_servers[n]->FtpPort()); }

    // A job for the played-out clip file: the browser's for IMX (it describes IMX clip files only), else the
    // transfer service's kit's with the clip's points.
    std::string FileJob(const fs::path& share, const std::string& clip, int blockMB = 2)
    {
        const Variant& v = GetParam();
        if (v.imx) {
            CValdrinViewCore view(_sink);
            view.SetFixedCopyPath((_dir / "ingestdrag.xml").string());
            view.Settings()._b24BitsAudio = v.bits == 24;
            view.Settings()._bTardix = false;
            view.Settings()._szCurrentFolder = share.string() + "/";
            std::string job;
            EXPECT_EQ(view.GetFileInfos(clip, job, nullptr), 0);
            return job;
        }
        // The clip's own timecodes, as the browser's description gives them: its first field and the field after
        // its last, counted from midnight.
        const Qo::Generic::TimeCode start = Start(v);
        const uint32_t fps = v.fiftyHz ? 25 : 30;
        const uint32_t minutes = start.hours * 60u + start.minutes;
        const uint32_t first =
            (minutes * 60u + start.seconds) * fps + start.frames - (v.fiftyHz ? 0 : 2 * (minutes - minutes / 10));
        return tessantest::JobText({{"directory", share.string() + "/"},
                                    {"lookupname", clip},
                                    {"markin", TimecodeAfter(v, 0)},
                                    {"markout", TimecodeAfter(v, v.frames)},
                                    {"KorvoTCIn", std::to_string(2 * first)},
                                    {"KorvoTCOut", std::to_string(2 * (first + static_cast<uint32_t>(v.frames)))},
                                    {"KorvoFps", v.fiftyHz ? "25" : "30"},
                                    {"KorvoFileType", "Korvo"},
                                    {"KorvoDataType", DataType(v)},
                                    {"KorvoRate", std::to_string(JobRate(v))},
                                    {"KorvonAudios", v.tracks <= 4 ? "4" : "8"},
                                    {"KorvonAudioBits", std::to_string(v.bits)},
                                    {"KorvoBlockSizeMB", std::to_string(blockMB)},
                                    {"Tardix", "0"},
                                    {"Rix_TC_System", v.fiftyHz ? "3" : "4"}});
    }

    // The browser's job for the main server's clip.
    std::string ServerJob(const std::string& clip, int server = 0)
    {
        const std::string job = browsertest::ServerClipJob(_sink, _dir / "ingestdrag.xml", "/clips/",
                                                           _servers[server]->FtpPort(), clip, GetParam().bits == 24);
        EXPECT_FALSE(job.empty()) << clip;
        return job;
    }

    tessan::TransferResult Ingest(const std::string& job, const fs::path& out)
    {
        tessan::CIngestJob parsed;
        EXPECT_TRUE(parsed.Parse(job)) << parsed.Error() << "\n" << job;
        tessan::CIngestTransfer ingest(std::move(parsed), out.string());
        ingest.SetPlugin(KORVO_RECALO_LIBRARY);
        return ingest.Run();
    }

    // The job with the clip file streamed by the browser's TCP block sender.
    tessan::TransferResult IngestOverTcp(std::string job, const fs::path& clip, const fs::path& out)
    {
        TCPBlockSender sender;
        EXPECT_EQ(sender.Listen(), 0);
        std::string address;
        EXPECT_EQ(sender.GetPublishedAddress("127.0.0.1", &address), 0);
        for (const auto& [tag, value] : {std::pair<std::string, std::string>{"KorvoFileType", "TCP"},
                                         std::pair<std::string, std::string>{"KorvoTCPPort", address}}) {
            const std::string open = "<" + tag + ">", close = "</" + tag + ">";
            const size_t at = job.find(open);
            if (at == std::string::npos) {
                const size_t end = job.find("</private>");
                job.insert(end, open + value + close);
            } else {
                job.replace(at + open.size(), job.find(close, at) - at - open.size(), value);
            }
        }
        std::future<int> sending = std::async(std::launch::async, [&sender, clip] {
            const int rc = sender.WaitForConnection(10000);
            return rc != 0 ? rc : sender.StartSending(clip.string());
        });
        const tessan::TransferResult result = Ingest(job, out);
        EXPECT_EQ(sending.get(), 0);
        sender.Stop();
        return result;
    }

    // An ingest's media folder against the source.
    void ExpectIngested(const tessan::TransferResult& result, const fs::path& out)
    {
        const Variant& v = GetParam();
        ASSERT_TRUE(result.complete) << result.hostText << " / " << result.pluginText;
        EXPECT_EQ(result.frames, v.frames);
        const fs::path pictures = out / ("video" + tessan::PictureExtension(DataType(v)));
        EXPECT_EQ(FrameMd5(pictures, Demuxer(v)), _md5) << "the pictures of " << pictures;
        EXPECT_EQ(DisplayAspect(pictures, Demuxer(v)), _aspect);
        OpenedComposition composition((out / tessan::kCompositionName).string());
        ASSERT_NE(composition.Get(), nullptr);
        Qo::Generic::TimeCode start;
        composition.Get()->GetStartTimeCode(start);
        EXPECT_EQ(Hmsf(start), Hmsf(Start(v)));
        // The clip holds 4 or 8 server channels: those above the source's are silent.
        const int channels = v.tracks <= 4 ? 4 : 8;
        for (int t = 1; t <= channels; ++t) {
            SCOPED_TRACE("track " + std::to_string(t));
            tessan::CWavReader wav;
            ASSERT_TRUE(wav.Load((out / tessan::AudioName(t)).string())) << wav.Error();
            ASSERT_EQ(wav.Bits(), v.bits);
            ASSERT_EQ(wav.Samples(), _nSamples);
            Bytes got;
            ASSERT_TRUE(wav.Take(0, _nSamples, got));
            const Bytes want = t <= v.tracks ? SourceBytes(0, _nSamples, t - 1, v.bits) : Bytes(got.size(), 0);
            size_t same = 0;
            while (same < got.size() && got[same] == want[same])
                ++same;
            EXPECT_EQ(same, got.size()) << "first difference at sample " << same / static_cast<size_t>(v.bits / 8);
        }
    }

    // A media file (OP1a or QuickTime) read by ffmpeg: pictures, every track's samples, timecode and aspect.
    void ExpectMediaFile(const fs::path& file, bool tracksAsChannels)
    {
        const Variant& v = GetParam();
        ASSERT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(FrameMd5(file, ""), _md5);
        EXPECT_EQ(DisplayAspect(file, ""), _aspect);
        EXPECT_EQ(writertest::Trim(writertest::Shell("mediainfo --Inform='Video;%DisplayAspectRatio/String%' '" +
                                                     file.string() + "'")),
                  _aspect);
        const std::string pcm = v.bits == 24 ? "s24le" : "s16le";
        for (int t = 0; t < v.tracks; ++t) {
            SCOPED_TRACE("track " + std::to_string(t + 1));
            const std::string map = tracksAsChannels ? "-map 0:a:0 -af 'pan=mono|c0=c" + std::to_string(t) + "'"
                                                     : "-map 0:a:" + std::to_string(t);
            const std::string got = writertest::Shell("ffmpeg -nostdin -v error -i '" + file.string() + "' " + map +
                                                      " -c:a pcm_" + pcm + " -f " + pcm + " - 2>/dev/null");
            const Bytes want = SourceBytes(0, _nSamples, t, v.bits);
            // D-10 sound has a fixed count per frame (1602, 1601, ... at 29.97): a source that ends a sample or
            // two short of it is followed by silence.
            const size_t padding = tracksAsChannels && !v.fiftyHz ? 2 * static_cast<size_t>(v.bits / 8) : 0;
            EXPECT_TRUE(got.size() >= want.size() && got.size() <= want.size() + padding &&
                        std::memcmp(got.data(), want.data(), want.size()) == 0 &&
                        got.find_first_not_of('\0', want.size()) == std::string::npos)
                << got.size() << " bytes where the source has " << want.size();
        }
        const std::string tc =
            writertest::Trim(writertest::Shell("ffprobe -v error -show_entries format_tags=timecode:stream_tags="
                                               "timecode -of default=nw=1:nk=1 '" +
                                               file.string() + "' | head -1"));
        EXPECT_EQ(tc, Hmsf(Start(v)));
    }

    void ExpectRefused(const tessan::TransferResult& result, const std::string& text)
    {
        EXPECT_FALSE(result.complete);
        EXPECT_NE((result.hostText + " " + result.pluginText).find(text), std::string::npos)
            << result.hostText << " / " << result.pluginText;
    }

    fs::path _dir;
    std::unique_ptr<rixsim::CRixSimServer> _servers[2];
    std::vector<std::string> _frames;
    std::vector<std::string> _md5;
    std::string _aspect;
    uint32_t _nSamples = 0;
    browsertest::CapturingSink _sink;
};

TEST_P(CodecMatrix, EveryRoadCarriesTheSourceOrRefusesIt)
{
    const Variant& v = GetParam();
    const fs::path share = _dir / "share";
    fs::create_directories(share);

    {
        SCOPED_TRACE("playout to a clip file, ingested from the file and over the TCP block stream");
        const tessan::TransferResult played =
            Playout("file", {{"TGT-Address", share.string()}, {"TGT-8MBBlocks", "0"}});
        if (v.Dv25()) {
            // DV 25 goes to a share as QuickTime only.
            ASSERT_TRUE(played.complete) << played.hostText << " / " << played.pluginText;
            ExpectMediaFile(share / "Matrix.mov", false);
        } else if (v.Dv720()) {
            ExpectRefused(played, "DVCPRO HD 720p cannot be played out to a clip file");
        } else {
            ASSERT_TRUE(played.complete) << played.hostText << " / " << played.pluginText;
            const std::string job = FileJob(share, "Matrix.mxf");
            ExpectIngested(Ingest(job, _dir / "from-file"), _dir / "from-file");
            ExpectIngested(IngestOverTcp(job, share / "Matrix.mxf", _dir / "from-tcp"), _dir / "from-tcp");
        }
    }
    {
        SCOPED_TRACE("playout to a main and a backup simulator, the clip ingested from the simulator");
        const tessan::TransferResult played =
            Playout("servers", {{"TGT-Mode", "RixFtp"},
                                {"TGT-Address", "ftp://" + ServerAddress(0) + "+" + ServerAddress(1) + "/clips/110A"}});
        if (v.Dv25()) {
            ExpectRefused(played, "DV 25 cannot be played out to a video server");
        } else if (v.Dv720()) {
            ExpectRefused(played, "DVCPRO HD 720p cannot be played out to a video server");
        } else {
            ASSERT_TRUE(played.complete) << played.hostText << " / " << played.pluginText;
            // The backup server's clip is the main one's, byte for byte, under its own id: the main one is
            // ingested.
            const auto main = _servers[0]->Store().FileData("/clips/000110A_MAINID01_Matrix                  .CLP");
            const auto backup = _servers[1]->Store().FileData("/clips/000110A_BACKID02_Matrix                  .CLP");
            ASSERT_FALSE(main.empty());
            EXPECT_TRUE(main == backup);
            ExpectIngested(Ingest(ServerJob("000110A_MAINID01_Matrix                  "), _dir / "from-server"),
                           _dir / "from-server");
        }
    }
    if (v.imx) {
        SCOPED_TRACE("playout to OP1a");
        platform::Registry::SetString(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Common",
                                      "MXF Samples Path", writertest::SampleDir().string() + "/");
        const fs::path op1a = _dir / "op1a";
        fs::create_directories(op1a);
        const tessan::TransferResult played =
            Playout("op1a", {{"TGT-Address", op1a.string()}, {"TGT-Type", "MXF_OP1A"}});
        ASSERT_TRUE(played.complete) << played.hostText << " / " << played.pluginText;
        ExpectMediaFile(op1a / "Matrix.mxf", true);
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, CodecMatrix, ::testing::ValuesIn(Variants()),
                         [](const auto& info) { return info.param.name; });

// ---- The playout matrix: families x targets x starts x holes, a covering set of rows.

// The families: every IMX rate at both line standards, DV 25 (QuickTime only), 16:9 DVCPRO 50, DVCPRO HD 1080,
// VC-3 1080i and 1080p, as the codec matrix's rows make them from the system's tables.
std::vector<Variant> Families()
{
    std::vector<Variant> families;
    bool vc3i = false, vc3p = false;
    for (const Variant& v : Variants()) {
        const bool take = v.imx || (v.Dv25() && v.fiftyHz && !v.wide) ||
                          (v.dv && v.dv->nMegabits == 50 && v.fiftyHz && v.wide) ||
                          (v.dv && v.dv->nMegabits == 100 && v.dv->nLines == 1080 && v.fiftyHz) ||
                          (v.vc3 && v.vc3->nUnits == 2 && !std::exchange(vc3i, true)) ||
                          (v.vc3 && v.vc3->nUnits == 1 && v.vc3->nFrameSize >= 0x94000 && !std::exchange(vc3p, true));
        if (take)
            families.push_back(v);
    }
    return families;
}

// Whether a family goes to a target at all: OP1a takes IMX only, QuickTime DV 25 only, which goes nowhere else.
bool Takes(const Variant& family, Target target)
{
    if (family.Dv25())
        return target == Target::QuickTime;
    if (target == Target::QuickTime)
        return false;
    return target != Target::Op1a || family.imx;
}

const char* Name(Target t)
{
    static const char* const kNames[] = {"Every", "Parvex8MB", "Parvex2MB", "OP1a", "QuickTime", "Main", "Backup"};
    return kNames[static_cast<int>(t)];
}
const char* Name(StartKind k)
{
    static const char* const kNames[] = {"Ordinary", "Zero", "AcrossMinute", "AcrossMidnight"};
    return kNames[static_cast<int>(k)];
}
const char* Name(Holes h)
{
    static const char* const kNames[] = {"NoHole", "HoleAtStart", "HoleMiddle", "HoleAtEnd"};
    return kNames[static_cast<int>(h)];
}

// The start of a kind at the family's rate: at 29.97 every start is drop-frame, and "across a minute" crosses one
// whose first two labels are skipped.
Qo::Generic::TimeCode StartOf(StartKind kind, bool fiftyHz)
{
    const int32_t rate = fiftyHz ? 25 : 30;
    switch (kind) {
        case StartKind::Zero:
            return {rate, !fiftyHz, 0, 0, 0, 0};
        case StartKind::AcrossMinute:
            return fiftyHz ? Qo::Generic::TimeCode(25, false, 10, 0, 59, 20)
                           : Qo::Generic::TimeCode(30, true, 1, 0, 59, 25);
        case StartKind::AcrossMidnight:
            return fiftyHz ? Qo::Generic::TimeCode(25, false, 23, 59, 59, 20)
                           : Qo::Generic::TimeCode(30, true, 23, 59, 59, 25);
        default:
            return {rate, !fiftyHz, 10, 0, 0, 0};
    }
}

std::vector<std::pair<int32_t, int32_t>> HolesOf(Holes holes, int frames)
{
    switch (holes) {
        case Holes::AtStart:
            return {{0, 2}};
        case Holes::Middle:
            return {{3, 5}};
        case Holes::AtEnd:
            return {{frames - 2, frames}};
        default:
            return {};
    }
}

// The rows: every pair of values of two dimensions played at least once (greedily, the combination that plays the
// most pairs not yet played first), then the rows that show the filled pictures' aspect, the aspect of a clip that
// starts with a hole and a server clip starting at the day's first frame, where the set lacks them.
std::vector<Variant> PlayoutRows()
{
    const std::vector<Variant> families = Families();
    using Combo = std::tuple<size_t, Target, StartKind, Holes>;
    using Pair = std::tuple<int, int, int, int>;  // dimension, value, dimension, value
    auto pairs = [](const Combo& c) {
        const int values[4] = {static_cast<int>(std::get<0>(c)), static_cast<int>(std::get<1>(c)),
                               static_cast<int>(std::get<2>(c)), static_cast<int>(std::get<3>(c))};
        std::vector<Pair> out;
        for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b)
                out.emplace_back(a, values[a], b, values[b]);
        return out;
    };
    std::vector<Combo> combos;
    std::set<Pair> open;
    for (size_t f = 0; f < families.size(); ++f)
        for (Target t : {Target::Parvex8MB, Target::Parvex2MB, Target::Op1a, Target::QuickTime, Target::MainServer,
                         Target::BackupServer}) {
            if (!Takes(families[f], t))
                continue;
            for (StartKind k :
                 {StartKind::Ordinary, StartKind::Zero, StartKind::AcrossMinute, StartKind::AcrossMidnight})
                for (Holes h : {Holes::None, Holes::AtStart, Holes::Middle, Holes::AtEnd}) {
                    combos.emplace_back(f, t, k, h);
                    for (const Pair& p : pairs(combos.back()))
                        open.insert(p);
                }
        }
    std::vector<Combo> chosen;
    while (!open.empty()) {
        size_t best = 0, bestCount = 0;
        for (size_t i = 0; i < combos.size(); ++i) {
            size_t count = 0;
            for (const Pair& p : pairs(combos[i]))
                count += open.count(p);
            if (count > bestCount) {
                best = i;
                bestCount = count;
            }
        }
        for (const Pair& p : pairs(combos[best]))
            open.erase(p);
        chosen.push_back(combos[best]);
    }
    auto family = [&](const std::string& name) {
        for (size_t f = 0; f < families.size(); ++f)
            if (families[f].name == name)
                return f;
        ADD_FAILURE() << "no family " << name;
        return size_t{0};
    };
    for (const Combo& c :
         {Combo{family("IMX50_625"), Target::Parvex2MB, StartKind::Ordinary, Holes::Middle},
          Combo{family("IMX30_525"), Target::MainServer, StartKind::Ordinary, Holes::AtStart},
          Combo{family("IMX40_625"), Target::Op1a, StartKind::Ordinary, Holes::AtEnd},
          Combo{family("DVCPRO50_50Hz_16x9"), Target::Parvex8MB, StartKind::Ordinary, Holes::AtStart},
          Combo{family("DVCPRO50_50Hz_16x9"), Target::BackupServer, StartKind::Ordinary, Holes::AtStart},
          Combo{family("IMX50_625"), Target::MainServer, StartKind::Zero, Holes::None},
          Combo{family("IMX50_525"), Target::BackupServer, StartKind::Zero, Holes::None}})
        if (std::find(chosen.begin(), chosen.end(), c) == chosen.end())
            chosen.push_back(c);
    // A VC-3 clip's kind comes from its first own picture: black frames before it, and a clip file's black frames,
    // on every road that takes VC-3.
    for (size_t f = 0; f < families.size(); ++f)
        if (families[f].vc3)
            for (Target t : {Target::Parvex8MB, Target::Parvex2MB, Target::MainServer, Target::BackupServer})
                for (Holes h : {Holes::AtStart, Holes::Middle}) {
                    const Combo c{f, t, StartKind::Ordinary, h};
                    if ((h == Holes::AtStart || t == Target::Parvex8MB || t == Target::Parvex2MB) &&
                        std::find(chosen.begin(), chosen.end(), c) == chosen.end())
                        chosen.push_back(c);
                }
    std::vector<Variant> rows;
    for (const auto& [f, t, k, h] : chosen) {
        Variant v = families[f];
        v.target = t;
        v.start = StartOf(k, v.fiftyHz);
        v.acrossMidnight = k == StartKind::AcrossMidnight;
        v.holes = HolesOf(h, v.frames);
        // The compressor names the VC-3 kind, and so the black frame of a hole: the high rate for the 'H' ids.
        if (v.vc3 && v.vc3->cLetter == 'H')
            v.compressor = "Mirel::HD::Hydrel";
        v.name += std::string("_") + Name(t) + "_" + Name(k) + "_" + Name(h);
        rows.push_back(std::move(v));
    }
    // Black frames before the first picture of a 16:9 QuickTime DV clip take the clip's aspect.
    for (Variant v : Variants())
        if (v.Dv25() && v.fiftyHz && v.wide) {
            v.target = Target::QuickTime;
            v.start = StartOf(StartKind::Ordinary, true);
            v.holes = HolesOf(Holes::AtStart, v.frames);
            v.name += std::string("_") + Name(v.target) + "_" + Name(StartKind::Ordinary) + "_" + Name(Holes::AtStart);
            rows.push_back(std::move(v));
        }
    return rows;
}

// The display aspect of a picture ffprobe decodes: its sample aspect times its size, reduced.
std::string PictureAspect(uint64_t width, uint64_t height, const std::string& sar)
{
    uint64_t num = 1, den = 1;
    if (std::sscanf(sar.c_str(), "%lu:%lu", &num, &den) != 2 || num == 0 || den == 0)
        num = den = 1;
    uint64_t a = num * width, b = den * height;
    const uint64_t g = std::gcd(a, b);
    return std::to_string(a / g) + ":" + std::to_string(b / g);
}

class PlayoutMatrix : public CodecMatrix
{
protected:
    void SetUp() override
    {
        CodecMatrix::SetUp();
        if (HasFatalFailure())
            return;
        const Variant& v = GetParam();
        if (v.holes.empty())
            return;
        // A hole decodes as black: ffmpeg's black frame of the family, made as the source is, never the sender's
        // own (VC-3's as ffmpeg made them for the library).
        std::string filler;
        if (v.imx || v.dv) {
            const std::string name = v.imx ? "matrix-black-" + v.name + ".m2v" : "matrix-black-" + v.name + ".dv";
            filler = testsupport::ReadWholeFile(writertest::Cached(name, SdArguments(v, "color=c=black:", 1)));
        } else {
            // Two fields, or one progressive unit.
            filler =
                testsupport::ReadWholeFile(fs::path(KORVO_BLACKFRAMES_DIR) /
                                           (std::string("FRAME_Hydrel_") + (v.vc3->cLetter == 'H' ? "HI_" : "LO_") +
                                            (v.vc3->nUnits == 2      ? "1080I"
                                             : v.Vc3Progressive720() ? "720P"
                                                                     : "1080P") +
                                            (v.fiftyHz ? "50" : "60")));
        }
        ASSERT_FALSE(filler.empty());
        // Decoded within the clip's stream, as a decoder meets them: the source with the holes black.
        std::vector<std::string> pictures = _frames;
        for (const auto& [first, end] : v.holes)
            for (int32_t f = first; f < end; ++f)
                pictures[static_cast<size_t>(f)] = filler;
        std::string stream;
        for (const std::string& picture : pictures)
            stream += picture;
        const fs::path file = _dir / "expected.bin";
        testsupport::WriteWholeFile(file, stream);
        _md5 = FrameMd5(file, Demuxer(v));
        ASSERT_EQ(_md5.size(), static_cast<size_t>(v.frames));
    }

    // Every picture of a file decodes, each with the clip's display aspect.
    void ExpectEveryPicture(const fs::path& file, const std::string& demuxer)
    {
        const Variant& v = GetParam();
        const std::string out = writertest::Shell("ffprobe -v error " + (demuxer.empty() ? "" : "-f " + demuxer) +
                                                  " -select_streams v:0 -show_entries frame=width,height,"
                                                  "sample_aspect_ratio -of csv=p=0 '" +
                                                  file.string() + "' 2>&1");
        int pictures = 0;
        size_t at = 0;
        while (at < out.size()) {
            const size_t end = out.find('\n', at);
            const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? out.size() : end + 1;
            // The DV demuxer's word on the first frame's subcode timecode is about no picture.
            if (line.find_first_not_of(" \r") == std::string::npos || line.find("timecode") != std::string::npos)
                continue;
            unsigned long width = 0, height = 0;
            char sar[32] = {};
            if (std::sscanf(line.c_str(), "%lu,%lu,%31[^,]", &width, &height, sar) < 2) {
                ADD_FAILURE() << "ffprobe: " << line;
                continue;
            }
            // ffprobe gives raw VC-3 no stream aspect: high definition is 16:9.
            EXPECT_EQ(PictureAspect(width, height, sar), v.vc3 ? "16:9" : _aspect)
                << "picture " << pictures << " of " << file;
            ++pictures;
        }
        EXPECT_EQ(pictures, v.frames) << file;
    }

    // A clip across midnight, which no ingest job takes (its out point wraps), is checked where it lies: a clip
    // file's first field, or the browser's description of a server clip (the clip table's IN and its timecode).
    void ExpectStartOfDayClip(const fs::path& file, int server)
    {
        const Variant& v = GetParam();
        const Qo::Generic::TimeCode s = Start(v);
        const CTimeCode start(static_cast<uint16_t>(s.hours), static_cast<uint16_t>(s.minutes),
                              static_cast<uint16_t>(s.seconds), static_cast<uint16_t>(s.frames), false,
                              v.fiftyHz ? 3 : 4);
        if (server < 0) {
            CMXF_Parvex_FileReader reader("");
            ASSERT_EQ(reader.Open(file.string()), 0u) << file;
            CMXF_Parvex_ClipInfo info;
            int indexed = 0;
            ASSERT_EQ(reader.GetHeaderData(&info, 1, &indexed), 0);
            reader.Close();
            EXPECT_EQ(info._nIn, start.GetFrameCount() * 2);
            return;
        }
        const std::string id = server == 0 ? "MAINID01" : "BACKID02";
        const std::string job = ServerJob("000110A_" + id + "_Matrix                  ", server);
        EXPECT_NE(job.find("<markin>" + Hmsf(s).replace(8, 1, ":") + "</markin>"), std::string::npos) << job;
    }
};

TEST_P(PlayoutMatrix, EveryPictureComesBackWithTheClipsAspectAndStart)
{
    const Variant& v = GetParam();
    const fs::path share = _dir / "share";
    fs::create_directories(share);
    switch (v.target) {
        case Target::Parvex8MB:
        case Target::Parvex2MB: {
            const bool big = v.target == Target::Parvex8MB;
            const tessan::TransferResult played =
                Playout("file", {{"TGT-Address", share.string()}, {"TGT-8MBBlocks", big ? "1" : "0"}});
            ASSERT_TRUE(played.complete) << played.hostText << " / " << played.pluginText;
            if (v.acrossMidnight)
                return ExpectStartOfDayClip(share / "Matrix.mxf", -1);
            const fs::path out = _dir / "from-file";
            ExpectIngested(Ingest(FileJob(share, "Matrix.mxf", big ? 8 : 2), out), out);
            ExpectEveryPicture(out / ("video" + tessan::PictureExtension(DataType(v))), Demuxer(v));
            break;
        }
        case Target::Op1a:
        case Target::QuickTime: {
            platform::Registry::SetString(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Common",
                                          "MXF Samples Path", writertest::SampleDir().string() + "/");
            const bool op1a = v.target == Target::Op1a;
            std::map<std::string, std::string> targets = {{"TGT-Address", share.string()}};
            if (op1a)
                targets["TGT-Type"] = "MXF_OP1A";
            const tessan::TransferResult played = Playout(op1a ? "op1a" : "quicktime", targets);
            ASSERT_TRUE(played.complete) << played.hostText << " / " << played.pluginText;
            const fs::path file = share / (op1a ? "Matrix.mxf" : "Matrix.mov");
            ExpectMediaFile(file, op1a);
            ExpectEveryPicture(file, "");
            if (!op1a) {
                // Each DV frame states its own aspect too, as a DV reader takes it.
                const fs::path dv = _dir / "pictures.dv";
                writertest::Shell("ffmpeg -nostdin -v error -y -i '" + file.string() + "' -map 0:v -c copy -f dv '" +
                                  dv.string() + "'");
                // The display select bits of each frame's video source control pack: 0 is 4:3, 2 is 16:9.
                const std::vector<std::string> frames =
                    SplitEvery(testsupport::ReadWholeFile(dv), dvcpro::FrameSize(*v.dv, v.fiftyHz));
                ASSERT_EQ(frames.size(), static_cast<size_t>(v.frames));
                for (size_t f = 0; f < frames.size(); ++f)
                    EXPECT_EQ(frames[f][dvcpro::kAspectByte] & 0x07, v.wide ? 2 : 0) << "picture " << f;
            }
            break;
        }
        default: {
            const bool backup = v.target == Target::BackupServer;
            const std::string address =
                "ftp://" + ServerAddress(0) + (backup ? "+" + ServerAddress(1) : "") + "/clips/110A";
            const tessan::TransferResult played =
                Playout("servers", {{"TGT-Mode", "RixFtp"}, {"TGT-Address", address}});
            ASSERT_TRUE(played.complete) << played.hostText << " / " << played.pluginText;
            if (v.acrossMidnight)
                return ExpectStartOfDayClip({}, backup ? 1 : 0);
            const std::string clip =
                std::string("000110A_") + (backup ? "BACKID02" : "MAINID01") + "_Matrix                  ";
            const fs::path out = _dir / "from-server";
            ExpectIngested(Ingest(ServerJob(clip, backup ? 1 : 0), out), out);
            ExpectEveryPicture(out / ("video" + tessan::PictureExtension(DataType(v))), Demuxer(v));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, PlayoutMatrix, ::testing::ValuesIn(PlayoutRows()),
                         [](const auto& info) { return info.param.name; });

// VC-3 holes no black frame fills: the composition names another rate family than the clip's 720-line frames (the
// black frame is of another size), and a 1080-line progressive clip that begins with more black frames than the
// writer holds for its first picture (they go out as two fields). The playout fails; a clip file is not left.
std::vector<Variant> UnfilledRows()
{
    std::vector<Variant> rows;
    for (const Variant& family : Variants()) {
        if (!family.vc3 || family.vc3->nUnits != 1)
            continue;
        Variant v = family;
        if (v.vc3->nId == 1250) {
            v.target = Target::Parvex2MB;
            v.holes = {{3, 5}};
        } else if (v.vc3->nId == 1235) {
            v.target = Target::MainServer;
            v.frames = 36;
            v.holes = {{0, 32}};
            v.compressor = "Mirel::HD::Hydrel";
        } else {
            continue;
        }
        v.name += std::string("_") + Name(v.target);
        rows.push_back(std::move(v));
    }
    return rows;
}

using UnfilledHoles = PlayoutMatrix;

TEST_P(UnfilledHoles, FailThePlayout)
{
    const Variant& v = GetParam();
    const fs::path share = _dir / "share";
    fs::create_directories(share);
    const bool file = v.target == Target::Parvex2MB;
    const tessan::TransferResult played =
        file ? Playout("file", {{"TGT-Address", share.string()}, {"TGT-8MBBlocks", "0"}})
             : Playout("servers",
                       {{"TGT-Mode", "RixFtp"}, {"TGT-Address", "ftp://" + ServerAddress(0) + "/clips/110A"}});
    ExpectRefused(played, "Write FAILED");
    if (file)
        EXPECT_FALSE(fs::exists(share / "Matrix.mxf"));
}

INSTANTIATE_TEST_SUITE_P(Vc3, UnfilledHoles, ::testing::ValuesIn(UnfilledRows()),
                         [](const auto& info) { return info.param.name; });

// ---- Layout changes: a clip whose pictures or sound change at the middle frame (another family, another rate of
// the family, the other line standard, the other aspect, another VC-3 kind, another sample width, a track the clip
// has not), played out frame by frame as the transfer service sends them, to every target that takes the family.
// Each is refused at the middle frame with a text naming the change, and no complete clip is left.

const char* Name(Change c)
{
    static const char* const kNames[] = {"None",   "Family",  "Rate",        "Lines",
                                         "Aspect", "Vc3Kind", "SampleWidth", "TrackCount"};
    return kNames[static_cast<int>(c)];
}

// The name the refusal gives the kind of a row's pictures.
std::string KindName(const Variant& v)
{
    if (v.imx)
        return "IMX " + std::to_string(v.imx->nMegabits);
    if (v.dv)
        return v.Dv25() ? "DV 25" : v.dv->nMegabits == 50 ? "DVCPRO 50" : "DVCPRO HD";
    return "VC-3 " + std::to_string(v.vc3->nId);
}

// The kind group of a row (the rows of one group share the targets and the changes that apply).
std::string Group(const Variant& v)
{
    return v.imx ? "IMX" : v.dv ? KindName(v) : "VC-3";
}

// The rows, generated from the codec matrix's rows of the tables: for each group of kinds and each change that
// applies to it, two of its rows, each to the next target of those that take the group.
std::vector<Variant> ChangeRows()
{
    const std::vector<Variant> all = Variants();
    auto find = [&all](auto&& fits) {
        for (size_t i = 0; i < all.size(); ++i)
            if (!all[i].Dv720() && fits(all[i]))
                return static_cast<int>(i);
        return -1;
    };
    std::vector<Variant> rows;
    std::map<std::string, int> taken;
    std::map<std::string, size_t> turn;
    for (const Variant& v : all) {
        // No road takes the 720-line DVCPRO HD kind: it is a change's partner only.
        if (v.Dv720())
            continue;
        for (Change c : {Change::Family, Change::Rate, Change::Lines, Change::Aspect, Change::Vc3Kind,
                         Change::SampleWidth, Change::TrackCount}) {
            int partner = -1;
            bool applies = true;
            switch (c) {
                case Change::Family:
                    partner = find([&v](const Variant& o) {
                        return (v.imx  ? o.dv && !o.Dv25()
                                : v.dv ? o.vc3 != nullptr
                                       : o.imx != nullptr) &&
                               o.fiftyHz == v.fiftyHz;
                    });
                    break;
                case Change::Rate:
                    applies = !v.vc3;
                    partner = find([&v](const Variant& o) {
                        if (v.imx)
                            return o.imx && o.imx != v.imx && o.fiftyHz == v.fiftyHz;
                        return v.dv && o.dv && o.dv->nLines != 720 && o.dv->nMegabits != v.dv->nMegabits &&
                               (v.dv->nMegabits == 100 || o.dv->nMegabits != 100) && o.fiftyHz == v.fiftyHz &&
                               o.wide == (v.wide || v.dv->nMegabits == 100);
                    });
                    break;
                case Change::Lines:
                    applies = !v.vc3;
                    partner = find([&v](const Variant& o) {
                        return o.imx == v.imx && o.dv == v.dv && o.wide == v.wide && o.fiftyHz != v.fiftyHz;
                    });
                    break;
                case Change::Aspect:
                    // IMX pictures take the other aspect in their sequence header; DV the other row of its kind.
                    applies = v.imx || (v.dv && v.dv->nMegabits != 100);
                    if (v.dv)
                        partner = find([&v](const Variant& o) {
                            return o.dv == v.dv && o.fiftyHz == v.fiftyHz && o.wide != v.wide;
                        });
                    break;
                case Change::Vc3Kind:
                    applies = v.vc3 != nullptr;
                    partner = find([&v](const Variant& o) {
                        return v.vc3 && o.vc3 && o.vc3->nUnits != v.vc3->nUnits &&
                               o.vc3->nFrameSize == v.vc3->nFrameSize;
                    });
                    if (applies && partner < 0)
                        partner = find([&v](const Variant& o) { return v.vc3 && o.vc3 && o.vc3 != v.vc3; });
                    break;
                default:
                    break;
            }
            if (!applies || (c != Change::SampleWidth && c != Change::TrackCount && c != Change::Aspect && partner < 0))
                continue;
            const std::string key = Group(v) + Name(c);
            if (taken[key]++ >= 2)
                continue;
            std::vector<Target> targets;
            for (Target t : {Target::Parvex8MB, Target::Parvex2MB, Target::Op1a, Target::QuickTime, Target::MainServer,
                             Target::BackupServer})
                if (Takes(v, t))
                    targets.push_back(t);
            Variant row = v;
            row.change = c;
            row.partner = partner;
            row.target = targets[turn[Group(v)]++ % targets.size()];
            row.name += std::string("_") + Name(c) + "_" + Name(row.target);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

class LayoutChanges : public CodecMatrix
{
protected:
    static constexpr int kFrames = 4;
    static constexpr int kMiddle = 2;

    void SetUp() override
    {
        const Variant& v = GetParam();
        _dir = testsupport::FreshDir("layout-" + v.name);
        fs::path stream;
        _frames = SourceFrames(v, stream);
        ASSERT_GE(_frames.size(), static_cast<size_t>(kFrames));
        _frames.resize(kFrames);
        if (v.partner >= 0) {
            const std::vector<std::string> other = SourceFrames(Variants()[static_cast<size_t>(v.partner)], stream);
            ASSERT_GE(other.size(), static_cast<size_t>(kFrames));
            std::copy(other.begin() + kMiddle, other.begin() + kFrames, _frames.begin() + kMiddle);
        } else if (v.change == Change::Aspect) {
            // aspect_ratio_information, the high half of the sequence header's byte 7: 3 is 16:9.
            for (int f = kMiddle; f < kFrames; ++f)
                _frames[static_cast<size_t>(f)][7] =
                    static_cast<char>(0x30 | (_frames[static_cast<size_t>(f)][7] & 0x0F));
        }
        if (v.target == Target::MainServer || v.target == Target::BackupServer)
            for (auto& server : _servers) {
                server = std::make_unique<rixsim::CRixSimServer>(rixsim::RixSimConfig{});
                server->Store().AddDirectory("/clips");
                ASSERT_TRUE(server->Start());
            }
    }

    // What the refusal says of the row's change.
    std::string Expected() const
    {
        const Variant& v = GetParam();
        const std::optional<Variant> other =
            v.partner >= 0 ? std::optional<Variant>(Variants()[static_cast<size_t>(v.partner)]) : std::nullopt;
        if (v.change == Change::SampleWidth)
            return "sound frame 2 of track 1 is " + std::to_string(v.bits == 24 ? 16 : 24) + "-bit in a " +
                   std::to_string(v.bits) + "-bit clip";
        if (v.change == Change::TrackCount)
            return "sound frame 2 of track " + std::to_string(v.tracks) + " is in a clip without that track";
        std::string clip = KindName(v), picture = other ? KindName(*other) : clip;
        if (clip == picture) {
            if (v.change == Change::Aspect) {
                clip += v.wide ? " 16:9" : " 4:3";
                picture += v.wide ? " 4:3" : " 16:9";
            } else if (v.dv && v.dv->nMegabits == 100) {
                clip += v.fiftyHz ? " 50 Hz" : " 59.94 Hz";
                picture += v.fiftyHz ? " 59.94 Hz" : " 50 Hz";
            } else {
                clip += v.fiftyHz ? " 625" : " 525";
                picture += v.fiftyHz ? " 525" : " 625";
            }
        }
        return "picture 2 is " + picture + " (" + std::to_string(_frames[kMiddle].size()) + " bytes) in " +
               (clip[0] == 'I' ? "an " : "a ") + clip + " clip";
    }
};

TEST_P(LayoutChanges, AreRefusedNamingTheChangeAndLeaveNoCompleteClip)
{
    const Variant& v = GetParam();
    const fs::path share = _dir / "share";
    fs::create_directories(share);
    CompositionSpec layout;
    layout.duration = kFrames;
    layout.standard = Standard(v);
    layout.rate = v.fiftyHz ? 25 : 30;
    layout.soundWidth = v.bits;
    layout.compressors = {Compressor(v)};
    layout.name = "Layout";
    // A track-count row's clip has one sound track fewer than come from the middle frame on.
    const int clipTracks = v.change == Change::TrackCount ? v.tracks - 1 : v.tracks;
    layout.tracks = {0};
    for (int t = 1; t <= clipTracks; ++t)
        layout.tracks.push_back(t);
    layout.targets = {{"TGT-Name", "Layout"},
                      {"TGT-Serial", "4711"},
                      {"TGT-LouthIdMain", "MAINID01"},
                      {"TGT-VarIdMain", "VARMAIN"},
                      {"TGT-LouthIdBackup", "BACKID02"},
                      {"TGT-VarIdBackup", "VARBACK"}};
    if (v.target == Target::MainServer || v.target == Target::BackupServer) {
        std::string address = "ftp://127.0.0.1:" + std::to_string(_servers[0]->FtpPort());
        if (v.target == Target::BackupServer)
            address += "+127.0.0.1:" + std::to_string(_servers[1]->FtpPort());
        layout.targets["TGT-Mode"] = "RixFtp";
        layout.targets["TGT-Address"] = address + "/clips/110A";
    } else {
        layout.targets["TGT-Address"] = share.string();
        // The side-car and the job file are written only for a complete clip.
        layout.targets["TGT-Xml"] = "Parvex";
        layout.targets["TGT-XmlPath"] = share.string();
        layout.targets["TGT-GenerateKorvo_METADATAS"] = "1";
        layout.targets["TGT-8MBBlocks"] = v.target == Target::Parvex8MB ? "1" : "0";
        if (v.target == Target::Op1a) {
            layout.targets["TGT-Type"] = "MXF_OP1A";
            platform::Registry::SetString(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Common",
                                          "MXF Samples Path", writertest::SampleDir().string() + "/");
        }
    }
    const fs::path path = _dir / "composition.xml";
    WriteComposition(path.string(), layout);
    OpenedComposition composition(path.string());
    ASSERT_NE(composition.Get(), nullptr);
    std::unique_ptr<CDornsend, void (*)(CDornsend*)> sender(new CDornsend(), [](CDornsend* s) { s->Delete(); });
    ASSERT_EQ(sender->Open(composition.Get()), 0) << sender->GetErrorText();

    int32_t code = 0;
    int frame = 0;
    uint32_t first = 0;
    for (; frame < kFrames && code == 0; ++frame) {
        const std::string& picture = _frames[static_cast<size_t>(frame)];
        code = sender->Send(Record(0, frame, reinterpret_cast<const uint8_t*>(picture.data()), picture.size(), 1));
        const uint32_t samples = IngestCadence(v, frame);
        const bool changed = frame >= kMiddle;
        const int bits = changed && v.change == Change::SampleWidth ? 40 - v.bits : v.bits;
        const int tracks = changed && v.change == Change::TrackCount ? v.tracks : clipTracks;
        for (int t = 1; t <= tracks && code == 0; ++t) {
            const Bytes audio = SourceBytes(first, samples, t - 1, bits);
            code = sender->Send(Record(t, frame, audio.data(), audio.size(), samples));
        }
        first += samples;
    }
    EXPECT_EQ(code, 5);
    EXPECT_EQ(frame, kMiddle + 1) << "the playout ends at the middle frame";
    const std::string text = sender->GetErrorText();
    EXPECT_EQ(text, "Dornsend::Send - Write FAILED !! " + Expected());
    EXPECT_EQ(sender->Close(), 5);
    // Neither the clip file nor a side file is left (a server keeps what a failed server playout leaves).
    EXPECT_TRUE(fs::is_empty(share)) << share;
}

INSTANTIATE_TEST_SUITE_P(Tables, LayoutChanges, ::testing::ValuesIn(ChangeRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
