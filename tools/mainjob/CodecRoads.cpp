// The roads of every codec family, with the jobs the browser's own code makes: ingests of the clip file (whole
// through libAmbrel.so as Valdrin asks, trimmed through libDravik.so), over the browser's TCP block stream and from
// the video server simulator; playouts of the ingested media with libDornsend.so to a clip file, to a main and a
// backup simulator and to an OP1a or QuickTime file, each ingested back (or read by ffmpeg). Every picture, every
// sound sample, the start timecode and the aspect are compared with the source.
#include "tools/mainjob/CodecRoads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "browser/CAmbrelLibrary.h"
#include "browser/CTcpBlockSender.h"
#include "browser/CValdrinViewCore.h"
#include "common/TcDate.h"
#include "outside/qo/Generic/CompositionMobIF.h"
#include "outside/qo/Generic/FileMobIF.h"
#include "outside/qo/Generic/HelperIF.h"
#include "outside/qo/Generic/Playlist.h"
#include "outside/rix/CRixClipTable.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CIngestJob.h"
#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "outside/tessan/MediaFolder.h"
#include "outside/tessan/PlayoutComposition.h"
#include "outside/tessan/WavFile.h"
#include "platform/Registry.h"

namespace mainjob
{

namespace fs = std::filesystem;

namespace
{

// The 0x200000 bytes (2 MiB) before this offset are never cut into blocks, so only the media
// blocks after the header area reach a simulator's store.
constexpr uint64_t kClipHeaderArea = 0x200000;  // blocks follow the clip file's header area

// The break switch: KORVO_MAIN_BREAK=<road name> makes that road expect one frame more than its clip has.
uint32_t Expected(const Road& road, uint32_t frames)
{
    // The variable is read anew on each call, and when it is unset every road keeps its own count.
    // Example: with KORVO_MAIN_BREAK set to a road's name and a 100-frame clip, that road's checks
    // wait for 101 pictures or frames and fail.
    const char* broken = std::getenv("KORVO_MAIN_BREAK");
    return broken && road.Name() == broken ? frames + 1 : frames;
}

// Keeps only the newest message text, which BrowserTransfer reads once the request returns to
// judge the outcome. Last takes the same lock as ShowMessage, so a read never sees a string that
// another thread is still assigning.
class MessageSink : public IMessageSink
{
public:
    void ShowMessage(const std::string& text, const std::string&, MessageIcon) override
    {
        std::lock_guard lock(_mutex);
        _last = text;
    }
    std::string Last()
    {
        std::lock_guard lock(_mutex);
        return _last;
    }

private:
    std::mutex _mutex;
    std::string _last;
};

// DoTransfer needs a progress object, and this one drops every caption and percentage.
class Progress : public ITransferProgress
{
public:
    void SetCaption(const std::string&) override {}
    void SetProgress(int) override {}
};

// The browser's block sender as the transfer request drives it, publishing a loopback address.
class TcpSource : public ITcpBlockSource
{
public:
    bool Listen(std::string& address) override
    {
        // True only when the sender listens (return 0) and fills the address for the loopback
        // host. Because of the short-circuit, no address is asked for after a failed listen.
        return _sender.Listen() == 0 && _sender.GetPublishedAddress("127.0.0.1", &address) == 0;
    }
    // The sender's calls return 0 on success, and each one maps to true here.
    bool WaitForReceiver(uint32_t timeoutMs) override { return _sender.WaitForConnection(timeoutMs) == 0; }
    bool StartSending(const std::string& path) override { return _sender.StartSending(path) == 0; }
    void Stop() override { _sender.Stop(); }

private:
    TCPBlockSender _sender;
};

// The browser's view on a folder of clip files or of a server, with the codec's sound width.
std::unique_ptr<CValdrinViewCore> MakeView(IMessageSink& sink, const Source& source, const fs::path& work)
{
    // The view reports its messages to the sink that is passed in, so the caller's sink must
    // outlive the view.
    auto view = std::make_unique<CValdrinViewCore>(sink);
    CValdrinSettings& s = view->Settings();
    // The folder keeps a trailing slash, because item names are later given as bare file names
    // inside it.
    s._szCurrentFolder = source.dir.string() + "/";
    // Sound is read 24-bit only for codecs whose bits are 24, and 16-bit otherwise.
    s._b24BitsAudio = source.codec->bits == 24;
    s._bTardix = false;
    ValdrinTimings timings;
    // The 20 ms poll and table-retry times keep the roads short. The FTP control timeout of 5 s
    // bounds each control exchange with a simulator.
    timings.nPollMs = 20;
    timings.nTableRetryMs = 20;
    timings.nFtpControlMs = 5000;
    view->SetTimings(timings);
    view->SetFixedCopyPath((work / "ingestdrag.xml").string());
    // Each view gets its own request library object and a factory that makes a fresh TcpSource for
    // every TCP request.
    view->SetRequestLibrary(std::make_shared<CAmbrelLibrary>(KORVO_AMBREL_LIBRARY));
    view->SetTcpSourceFactory([] { return std::make_unique<TcpSource>(); });
    return view;
}

// Switches the view from its clip folder to a simulator on the loopback address. FtpPort is read
// here, so the server must already be started, because its port is the one the system chose.
void UseServer(CValdrinViewCore& view, const rixsim::CRixSimServer& server, const std::string& folder)
{
    CValdrinSettings& s = view.Settings();
    s._bUseRix = true;
    s._szCurrentFolder = folder;
    s._szRixAddress = "127.0.0.1";
    s._szRixPort = std::to_string(server.FtpPort());
}

// The media folder of an ingest holds frames [first, first + count) of the source: pictures, sound, start
// timecode and aspect.
void CheckMedia(Road& road, const Source& source, const fs::path& media, uint32_t first, uint32_t count)
{
    const Codec& codec = *source.codec;
    const fs::path picture = media / ("video" + tessan::PictureExtension(codec.dataType));
    // One hash per decoded picture, with the file read as the codec's raw format rather than
    // probed.
    const std::vector<std::string> got = FrameMd5(std::string("-f ") + codec.format, picture);
    const uint32_t expected = Expected(road, count);
    // The range test runs before std::equal so that the source's hashes from index first are not
    // read past their end. Example: first 10, count 50, 100 source hashes gives a match of
    // got[0..49] against source frames 10..59.
    const bool same = got.size() == expected && first + count <= source.md5.size() &&
                      std::equal(got.begin(), got.end(), source.md5.begin() + first);
    road.Check(same, std::to_string(got.size()) + " pictures in " + picture.string() + ", " +
                         (same ? "each" : "not each") + " decoding as source frames " + std::to_string(first) + " to " +
                         std::to_string(first + expected));
    uint32_t sameTracks = 0;
    // Sound tracks are named from 1 for AudioName, while TrackPcm counts them from 0, hence t - 1.
    for (uint32_t t = 1; t <= codec.Tracks(); ++t) {
        tessan::CWavReader wav;
        Bytes samples;
        // A track counts only when its WAV loads, has the codec's sample width, gives up all its
        // samples, and matches byte for byte the source's PCM for the same frames.
        if (wav.Load((media / tessan::AudioName(static_cast<int32_t>(t))).string()) && wav.Bits() == codec.bits &&
            wav.Take(0, static_cast<uint32_t>(wav.Samples()), samples) &&
            samples == TrackPcm(source, t - 1, first, count, codec.bits))
            ++sameTracks;
    }
    road.Check(sameTracks == codec.Tracks(), std::to_string(sameTracks) + " of " + std::to_string(codec.Tracks()) +
                                                 " tracks of " + std::to_string(codec.bits) +
                                                 "-bit sound with every sample of the source");
    // The start is taken from the composition the ingest wrote into the media folder.
    const std::string start = tessan::CompositionStartDigits((media / tessan::kCompositionName).string());
    // The clip's own timecode of the first frame taken: its start plus the in point of a trimmed road.
    const std::string want = TimecodeAt(codec, first);
    road.Check(start == Digits(want),
               "start timecode " + start + ", the clip's own of frame " + std::to_string(first) + ": " + want);
    // The aspect is read from the picture file with the same format flag as the hashes.
    const std::string aspect = DisplayAspect(std::string("-f ") + codec.format, picture);
    road.Check(aspect == source.aspect, "aspect " + aspect + " as the source's " + source.aspect);
}

// The bytes of the pictures an ingest wrote, for the road's rate.
uint64_t PictureBytes(const Codec& codec, const fs::path& media)
{
    // The error_code overload turns a missing picture file into 0 bytes instead of an exception,
    // so a failed ingest still reports a size.
    std::error_code ec;
    const uintmax_t size = fs::file_size(media / ("video" + tessan::PictureExtension(codec.dataType)), ec);
    return ec ? 0 : size;
}

// Sets the request library's service for one road: tessan with libRecalo.so, its media under the folder.
void UseService(const fs::path& out)
{
    // The output folder is emptied and made again, so files from an earlier run cannot pass the
    // checks.
    fs::remove_all(out);
    fs::create_directories(out);
    // The environment is process-wide and is set anew before each request, so one road's folder
    // never carries over to the next road.
    setenv("AMBREL_TESSAN", KORVO_TESSAN_PROGRAM, 1);
    setenv("AMBREL_RECEIVER", KORVO_RECALO_LIBRARY, 1);
    setenv("AMBREL_OUT", out.c_str(), 1);
}

// The browser's whole request of one listed item; true when it closed with "Transfer Complete !".
bool BrowserTransfer(Road& road, CValdrinViewCore& view, MessageSink& sink, const std::string& item,
                     const fs::path& out)
{
    // The service is set up before the clock starts, so only the browser's own request is timed.
    UseService(out);
    Progress progress;
    road.StartClock();
    view.DoTransfer(item, progress);
    road.StopClock();
    // The sink holds only the last message, so the test relies on the closing message being the
    // final one shown.
    const std::string message = sink.Last();
    return road.Check(message.starts_with("Transfer Complete !"),
                      "the browser's request of " + item + " through libAmbrel.so ends: " + message);
}

// Runs a job the browser made through the transfer service in this process.
tessan::TransferResult ServiceIngest(Road& road, const std::string& job, const fs::path& out)
{
    // Emptied first, as in UseService, so the checks see only this transfer's output.
    fs::remove_all(out);
    fs::create_directories(out);
    tessan::CIngestJob parsed;
    // On a job that does not parse, the transfer is never run and an empty result is returned.
    if (!road.Check(parsed.Parse(job), "the browser's job is read" + parsed.Error()))
        return {};
    // The parsed job is moved into the transfer, and the transfer writes its media under out.
    tessan::CIngestTransfer transfer(std::move(parsed), out.string());
    transfer.SetPlugin(KORVO_RECALO_LIBRARY);
    road.StartClock();
    const tessan::TransferResult result = transfer.Run();
    road.StopClock();
    // The frame count and both texts are put in the message, so a failure shows how far the
    // transfer got.
    road.Check(result.complete,
               "the transfer service ends after " + std::to_string(result.frames) + " frames: " +
                   (result.complete ? "complete" : "not complete " + result.hostText + " " + result.pluginText));
    return result;
}

std::vector<rixsim::RixSimBytes> Blocks(const fs::path& clip, uint32_t blockSize, uint64_t headerArea)
{
    // Reads the whole file and cuts whole blocks from headerArea on, and a tail shorter than
    // blockSize is dropped. Example: a file of 0x200000 + 2.5 × 0x800000 bytes gives two blocks.
    const Bytes file = ReadAll(clip);
    std::vector<rixsim::RixSimBytes> blocks;
    for (uint64_t at = headerArea; at + blockSize <= file.size(); at += blockSize)
        blocks.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + blockSize));
    return blocks;
}

// The server's copy of the clip file: its blocks and the clip table the browser reads.
std::string ServeClip(rixsim::CRixSimServer& server, const Source& source, bool trimmed, const fs::path& clip = {})
{
    const Codec& codec = *source.codec;
    // The codec's index in kCodecs, found by pointer difference, gives the name, so codec must
    // point into kCodecs. Example: index 2 gives "000202A_" followed by the key.
    const std::string name = "000" + std::to_string(200 + (&codec - kCodecs.data())) + "A_" + codec.key;
    // The table counts fields, two per frame. Example: 100 frames span from FirstField to
    // FirstField + 200.
    rixsim::CRixClipTable table =
        rixsim::CRixClipTable::ForClip(codec.key, codec.FirstField(), codec.FirstField() + 2 * codec.frames);
    // The short points are the fields of the trim's first frame and of the frame after its last.
    // Example: trimFirst 10 and trimCount 20 give FirstField + 20 and FirstField + 60.
    if (trimmed)
        table.Set("SHORTIN", codec.FirstField() + 2 * source.trimFirst)
            .Set("SHORTOUT", codec.FirstField() + 2 * (source.trimFirst + source.trimCount));
    // The timecode stamps of the clip's in point, as the servers record them.
    const TcDate date(codec.Ntsc() ? 2 : 0, 2026, 1, 2, static_cast<uint8_t>(codec.start[0]),
                      static_cast<uint8_t>(codec.start[1]), static_cast<uint8_t>(codec.start[2]),
                      static_cast<uint8_t>(codec.start[3]), 0);
    // All four stamps carry the same packed value of the clip's start.
    for (const char* element : {"TC_USR_SOURCE", "TC_TOD_SOURCE", "TC_USR_CURRENT", "TC_TOD_CURRENT"})
        table.Set(element, date.PackedHex());
    table.Set("VIDEOCOMPRESSIONTYPE", codec.tableCodec)
        .Set("VIDEOCOMPRESSIONRATE", codec.bitrate)
        .Set("VIDEOFORMAT", codec.tableFormat)
        .Set("ASPECTRATIO", codec.aspect == 3 ? 2 : 1)
        .Set("AUDIOMODE", codec.tableAudioMode);
    // The blocks are 0x800000 bytes each (8 MiB). An empty clip path serves the source clip, while
    // PlayoutFileRoad passes the file it played out.
    server.Store().AddClip("/clips/" + name + ".CLP",
                           Blocks(clip.empty() ? source.clip : clip, 0x800000, kClipHeaderArea), 0x800000,
                           table.ToXml());
    return name;
}

}  // namespace

void SourceRoad(Road& road, CodecState& state)
{
    // A missing source skips this road with that reason instead of failing it, and the later roads
    // then find no made clip.
    if (!state.media.sourceMissing.empty()) {
        road.Skip(state.media.sourceMissing);
        return;
    }
    MakeSource(road, state.source, state.media.work, state.encoded);
}

void IngestFileRoad(Road& road, CodecState& state)
{
    // state.ingested is set only when this transfer closes complete. The playout roads need it
    // through HaveIngest.
    if (!HaveInput(road, state.media, state.source.made, "no clip file (the source road failed)"))
        return;
    MessageSink sink;
    auto view = MakeView(sink, state.source, state.media.work);
    const fs::path out = state.source.dir / "ambrel-file";
    if (BrowserTransfer(road, *view, sink, state.source.clip.filename().string(), out)) {
        state.ingested = out / "ingest-1";
        CheckMedia(road, state.source, state.ingested, 0, state.source.codec->frames);
        // Moved counts the whole clip file's bytes, header area included.
        road.Moved(state.source.codec->frames, fs::file_size(state.source.clip));
    }
}

void IngestTrimmedRoad(Road& road, CodecState& state)
{
    if (!HaveInput(road, state.media, state.source.made, "no clip file (the source road failed)"))
        return;
    MessageSink sink;
    auto view = MakeView(sink, state.source, state.media.work);
    // Trim must be on before GetFileInfos, so that the job it writes covers only the trimmed
    // frames.
    view->Settings()._bTrimClip = true;
    std::string job;
    const int described = view->GetFileInfos(state.source.clip.filename().string(), job, nullptr);
    if (!road.Check(described == 0, "the browser describes the clip file trimmed (" + std::to_string(described) + ")"))
        return;
    const fs::path out = state.source.dir / "dravik-trimmed";
    // DravikIngest is given the count the break switch may raise, so its own frame check fails
    // together with CheckMedia.
    if (DravikIngest(road, state.media, job, out, Expected(road, state.source.trimCount)))
        CheckMedia(road, state.source, out, state.source.trimFirst, state.source.trimCount);
    // Reached even after a failed ingest, and PictureBytes then reports 0 bytes.
    road.Moved(state.source.trimCount, PictureBytes(*state.source.codec, out));
}

void IngestTcpRoad(Road& road, CodecState& state)
{
    if (!HaveInput(road, state.media, state.source.made, "no clip file (the source road failed)"))
        return;
    MessageSink sink;
    auto view = MakeView(sink, state.source, state.media.work);
    // With this set, the request sends the file through a TcpSource from the factory that MakeView
    // installed.
    view->Settings()._bTcpTransfer = true;
    const fs::path out = state.source.dir / "ambrel-tcp";
    if (BrowserTransfer(road, *view, sink, state.source.clip.filename().string(), out))
        CheckMedia(road, state.source, out / "ingest-1", 0, state.source.codec->frames);
    // Unlike IngestFileRoad, this road does not set state.ingested, and it reports the clip's size
    // whether or not the transfer closed complete.
    road.Moved(state.source.codec->frames, fs::file_size(state.source.clip));
}

void IngestLiveFileRoad(Road& road, CodecState& state)
{
    if (!HaveInput(road, state.media, state.source.made, "no clip file (the source road failed)"))
        return;
    // A copy of the source with its own folder and clip path, so the recording never touches the
    // source clip.
    Source recording = state.source;
    recording.dir = state.source.dir / "live";
    recording.clip = recording.dir / "CLIP.MXF";
    fs::remove_all(recording.dir);
    fs::create_directories(recording.dir);
    const Codec& codec = *recording.codec;
    // The frames at the clip's own rate, from the first on, as a recorder writes them. Once the file holds its
    // first block the recorder holds until the browser has described the clip, then goes on at its rate: the
    // browser sees the clip while it grows, however busy the machine is.
    const auto frameTime = std::chrono::microseconds(codec.Ntsc() ? 33367 : 40000);
    constexpr uint32_t kBlocksBeforeDescribed = 1;
    // Every flag below is read and written under lock. The one exception is written, which only
    // the recorder sets and which is read after the join.
    std::mutex lock;
    std::condition_variable_any changed;
    bool holding = false;
    bool described = false;
    bool recorded = false;
    uint32_t heldAt = 0;
    bool written = false;
    road.StartClock();
    // Its stop, when the road ends early, ends the hold; joined however the road ends.
    std::jthread recorder([&](std::stop_token stop) {
        auto start = std::chrono::steady_clock::now();
        bool held = false;
        // WriteClip calls back for each frame f with the number of blocks written so far. The held
        // flag makes the hold happen once.
        written = WriteClip(recording, kBlockSize, [&](uint32_t f, uint32_t blocks) {
            if (!held && blocks >= kBlocksBeforeDescribed) {
                held = true;
                std::unique_lock hold(lock);
                holding = true;
                heldAt = f;
                changed.notify_all();
                // Returns when the browser has described the clip or a stop is requested.
                changed.wait(hold, stop, [&] { return described; });
                // Moves the clock so that frame f is due now and the frames after it keep the
                // clip's rate from here. Example: f = 12 at 25 Hz sets start 480 ms back, so the
                // sleep below returns at once.
                start = std::chrono::steady_clock::now() - frameTime * f;
            }
            std::this_thread::sleep_until(start + frameTime * f);
        });
        // Set once WriteClip returns, whether it succeeded or not, so the main thread's wait also
        // ends on a failed recording.
        std::lock_guard end(lock);
        recorded = true;
        changed.notify_all();
    });
    // The bound only ends a broken run: the recorder holds or ends long before.
    bool early = false;
    std::string when;
    {
        std::unique_lock wait(lock);
        // Waits until the recorder holds or ends, for at most 60 s.
        changed.wait_for(wait, std::chrono::seconds(60), [&] { return holding || recorded; });
        // Counts as early only when the recorder held before the recording ended.
        early = holding && !recorded;
        const std::string block = "block " + std::to_string(kBlocksBeforeDescribed);
        when = holding    ? "the recorder holds after " + block + ", before frame " + std::to_string(heldAt) + " of " +
                                std::to_string(codec.frames)
               : recorded ? "the recording ended before its " + block + " was written"
                          : "the recorder neither held nor ended within 60 s";
    }
    MessageSink sink;
    auto view = MakeView(sink, recording, state.media.work);
    std::string job;
    // Run while the recorder is held, so the browser reads a file that holds only its first block
    // or blocks.
    const int rc = view->GetFileInfos(recording.clip.filename().string(), job, nullptr);
    {
        // The release comes before any check that could return, so the recorder goes on at once
        // instead of waiting for the jthread's stop.
        std::lock_guard release(lock);
        described = true;
        changed.notify_all();
    }
    road.Check(early, "the browser describes the clip while it is recorded (" + when + ")");
    tessan::CIngestJob parsed;
    if (!road.Check(rc == 0 && parsed.Parse(job),
                    "the browser describes the growing clip file (" + std::to_string(rc) + ")" + parsed.Error()))
        return;
    // The job is marked live before the transfer runs on the file that is still growing.
    parsed.SetLive(true);
    const fs::path out = recording.dir / "ingest";
    fs::create_directories(out);
    tessan::CIngestTransfer transfer(std::move(parsed), out.string());
    transfer.SetPlugin(KORVO_RECALO_LIBRARY);
    const tessan::TransferResult result = transfer.Run();
    road.StopClock();
    // The join comes before written is read, because the recorder thread writes it.
    recorder.join();
    road.Check(written, "the clip writer records " + recording.clip.string() + " at real time (2 MB blocks)");
    // Beyond completion, the frames taken must equal the clip's count, and the frames the transfer
    // expected must agree with them.
    road.Check(
        result.complete && result.frames == Expected(road, codec.frames) && result.expectedFrames == result.frames,
        "the live ingest ends after the recording, " + std::to_string(result.frames) + " of " +
            std::to_string(result.expectedFrames) +
            " frames: " + (result.complete ? "complete" : "not complete " + result.hostText + " " + result.pluginText));
    // The recording is a copy of the source with the same codec and hashes, so it is compared from
    // frame 0 over the whole clip.
    CheckMedia(road, recording, out, 0, codec.frames);
    road.Moved(codec.frames, PictureBytes(codec, out));
}

namespace
{

// An ingest of the clip from the simulator, whole or trimmed, through libAmbrel.so or libDravik.so; a clip with
// short points asked for with Trim Clip off comes whole.
void ServerIngest(Road& road, CodecState& state, bool trimmed, bool dravik, bool shortPoints = false)
{
    if (!HaveInput(road, state.media, state.source.made, "no clip file (the source road failed)"))
        return;
    // Each call makes its own simulator, which it stops at the end of the road.
    rixsim::CRixSimServer server{rixsim::RixSimConfig()};
    // The table carries short points when trimmed or shortPoints is set. Trim Clip below follows
    // trimmed alone, so a whole request is still made with short points present.
    const std::string name = ServeClip(server, state.source, trimmed || shortPoints);
    // Started before its port is read: the port is the one the system chose.
    const bool started = server.Start();
    if (!road.Check(started, "simulator on port " + std::to_string(server.FtpPort())))
        return;
    MessageSink sink;
    auto view = MakeView(sink, state.source, state.media.work);
    UseServer(*view, server, "/clips/");
    view->Settings()._bTrimClip = trimmed;
    // A trimmed ingest is compared from the trim's first frame. The whole and short-point ingests
    // are compared from 0 over all frames.
    const uint32_t first = trimmed ? state.source.trimFirst : 0;
    const uint32_t count = trimmed ? state.source.trimCount : state.source.codec->frames;
    const fs::path out =
        state.source.dir / (std::string(dravik ? "dravik" : "ambrel") + (shortPoints ? "-server-short" : "-server"));
    fs::path media;
    // The libDravik.so road describes the clip itself and ingests into out. The libAmbrel.so road
    // leaves its media in out/ingest-1.
    if (dravik) {
        std::string job;
        if (road.Check(view->GetFTPInfos(name, job) == 0, "the browser describes the server clip") &&
            DravikIngest(road, state.media, job, out, Expected(road, count)))
            media = out;
    } else if (BrowserTransfer(road, *view, sink, name, out)) {
        media = out / "ingest-1";
    }
    if (!media.empty()) {
        CheckMedia(road, state.source, media, first, count);
        // Only a whole ingest of a table without short points replaces state.ingested. This may
        // overwrite the folder that the file road set.
        if (!trimmed && !shortPoints)
            state.ingested = media;
    }
    // A road without media reports 0 bytes for the count it asked for.
    road.Moved(count, media.empty() ? 0 : PictureBytes(*state.source.codec, media));
    server.Stop();
}

}  // namespace

void IngestServerRoad(Road& road, CodecState& state)
{
    // Trimmed, through libAmbrel.so.
    ServerIngest(road, state, true, false);
}

void IngestServerShortPointsRoad(Road& road, CodecState& state)
{
    // Short points in the table, Trim Clip off, through libAmbrel.so: the clip must come whole.
    ServerIngest(road, state, false, false, true);
}

void IngestServerWholeRoad(Road& road, CodecState& state)
{
    // Whole, through libAmbrel.so; this road's media can feed the playouts.
    ServerIngest(road, state, false, false);
}

void IngestServerTrimmedDravikRoad(Road& road, CodecState& state)
{
    // Trimmed, through libDravik.so.
    ServerIngest(road, state, true, true);
}

namespace
{

// A composition of the ingested media, starting where the ingest's composition starts, to the targets given.
bool PlayoutComposition(const CodecState& state, const fs::path& path,
                        const std::map<std::string, std::string>& targets)
{
    using namespace Qo::Generic;
    const Codec& codec = *state.source.codec;
    // The composition is written as an AAF container. With no helper there is nothing to delete,
    // so the function returns at once.
    HelperIF* helper = CreateHelper(kContainerAAF);
    if (!helper)
        return false;
    ContainerBuffer* buffer = helper->NewContainerBuffer(0, 0);
    ContainerIF* container = buffer ? helper->OpenNewContainer(buffer, 0, 3) : nullptr;
    // ok stays false when either the buffer or the container could not be made, and the helper is
    // still deleted below.
    bool ok = container != nullptr;
    if (ok) {
        Playlist playlist;
        // Track 0 is the picture and tracks 1 to Tracks() are sound, so the sample width is set
        // only on sound tracks. Each track gets one segment the clip's length long, from a new
        // file mob.
        for (uint32_t track = 0; track <= codec.Tracks(); ++track) {
            auto* file = dynamic_cast<FileMobIF*>(container->CreateMob(kFileMob));
            if (track > 0)
                file->SetSampleWidth(codec.bits);
            playlist.AddTrack(static_cast<int32_t>(track))
                .AddSegment(Segment(file->GetMobID(), static_cast<int32_t>(codec.frames)));
            container->ReleaseMob(file);
        }
        auto* composition = dynamic_cast<CompositionMobIF*>(container->CreateMob(kCompositionMob));
        composition->SetName(codec.key);
        composition->SetTapeID("MAINJOB");
        composition->SetDuration(static_cast<int32_t>(codec.frames));
        composition->SetVideoStandard(codec.Ntsc() ? kVideoStandard2997Hz : kVideoStandard25Hz);
        // The start digits come from the ingest's own composition, so the playout keeps the
        // timecode the ingest recorded. Example: "01000000" becomes 01:00:00:00.
        const std::string start = tessan::CompositionStartDigits((state.ingested / tessan::kCompositionName).string());
        const int rate = codec.Ntsc() ? 30 : 25;
        composition->SetStartTimeCode(TimeCode(rate, codec.Ntsc(), std::stoi(start.substr(0, 2)),
                                               std::stoi(start.substr(2, 2)), std::stoi(start.substr(4, 2)),
                                               std::stoi(start.substr(6, 2))));
        composition->AddCompressorName(codec.compressor);
        for (const auto& [key, value] : targets)
            composition->SetAttribute("_USER", key.c_str(), value.c_str());
        composition->SetPlaylist(playlist);
        container->ReleaseMob(composition);
        // The container is returned before the buffer is written. ok then reflects only the write.
        helper->ReturnContainer(container);
        ok = buffer->WriteToFile(path.c_str());
    }
    DeleteHelper(helper);
    return ok;
}

tessan::TransferResult Playout(Road& road, const CodecState& state, const fs::path& dir,
                               const std::map<std::string, std::string>& targets, tessan::CPlayoutTransfer** running)
{
    const fs::path composition = dir / "composition.xml";
    // A composition that cannot be made returns an empty result without starting the playout.
    if (!road.Check(PlayoutComposition(state, composition, targets), "a composition of the ingested media"))
        return {};
    tessan::CPlayoutTransfer playout(composition.string(), state.ingested.string());
    playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
    // When running is given, it points at the local playout only while Run is in progress and is
    // cleared before the playout goes out of scope.
    if (running)
        *running = &playout;
    road.StartClock();
    const tessan::TransferResult result = playout.Run();
    road.StopClock();
    if (running)
        *running = nullptr;
    return result;
}

bool HaveIngest(Road& road, const CodecState& state)
{
    // Needs both a made source and a folder that a whole ingest recorded in state.ingested.
    return HaveInput(road, state.media, state.source.made && !state.ingested.empty(),
                     "no ingested media to play out (the file ingest road failed)");
}

bool PlayedOut(Road& road, const tessan::TransferResult& result, uint32_t frames)
{
    // Passes only when the playout completed with exactly the clip's frame count.
    return road.Check(result.complete && result.frames == frames,
                      "libDornsend.so plays " + std::to_string(result.frames) + " frames: " +
                          (result.complete ? "complete" : "not complete " + result.hostText + " " + result.pluginText));
}

std::map<std::string, std::string> ServerTargets(const rixsim::CRixSimServer& main, const rixsim::CRixSimServer& backup)
{
    // The main and backup addresses are joined by '+' with the simulators' chosen ports, so both
    // servers must be started before this is called.
    return {{"TGT-Mode", "RixFtp"},
            {"TGT-Address", "ftp://127.0.0.1:" + std::to_string(main.FtpPort()) +
                                "+127.0.0.1:" + std::to_string(backup.FtpPort()) + "/clips/110A"},
            {"TGT-Name", "mainjob"},
            {"TGT-Serial", "4242"},
            {"TGT-LouthIdMain", "MAINJOB1"},
            {"TGT-LouthIdBackup", "MAINJOB2"}};
}

// The clips a server holds, by name without ".CLP".
std::vector<std::string> ServerClips(rixsim::CRixSimServer& server)
{
    // Only names ending in ".CLP" count, with the suffix removed. Example: "X.CLP" gives "X".
    std::vector<std::string> clips;
    for (const std::string& name : server.Store().List("/clips"))
        if (name.ends_with(".CLP"))
            clips.push_back(name.substr(0, name.size() - 4));
    return clips;
}

}  // namespace

void PlayoutFileRoad(Road& road, CodecState& state)
{
    if (!HaveIngest(road, state))
        return;
    const Codec& codec = *state.source.codec;
    const fs::path dir = state.source.dir / "playout-file";
    fs::remove_all(dir);
    // The share folder must exist before the playout, because it is the target address.
    fs::create_directories(dir / "share");
    const auto result = Playout(road, state, dir,
                                {{"TGT-Address", (dir / "share").string()},
                                 {"TGT-Name", "Sequence"},
                                 {"TGT-Serial", "4242"},
                                 {"TGT-8MBBlocks", "1"},
                                 {"TGT-LouthIdMain", "MAINJOB1"},
                                 {"TGT-VarIdMain", "MAINJOB1"}},
                                nullptr);
    if (!PlayedOut(road, result, codec.frames))
        return;
    std::string clip;
    // The road takes a .mxf file from the share. If there are several, the directory order decides
    // which one.
    for (const auto& entry : fs::directory_iterator(dir / "share"))
        if (entry.path().extension() == ".mxf")
            clip = entry.path().filename().string();
    if (!road.Check(!clip.empty(), "the played-out clip file " + clip))
        return;
    road.Moved(codec.frames, fs::file_size(dir / "share" / clip));
    // The browser describes clip files of IMX only: the others are described as a server keeping the file's blocks.
    MessageSink sink;
    auto view = MakeView(sink, state.source, state.media.work);
    view->Settings()._szCurrentFolder = (dir / "share").string() + "/";
    rixsim::CRixSimServer server{rixsim::RixSimConfig()};
    std::string job;
    // The first branch reads the played-out file directly from the share. The second serves its
    // blocks, through ServeClip, from a simulator.
    if (codec.videoFormat == 4) {
        if (!road.Check(view->GetFileInfos(clip, job, nullptr) == 0, "the browser describes " + clip))
            return;
    } else {
        const std::string name = ServeClip(server, state.source, false, dir / "share" / clip);
        const bool started = server.Start();
        // UseServer comes after Start, because it reads the port the system chose.
        UseServer(*view, server, "/clips/");
        if (!road.Check(started && view->GetFTPInfos(name, job) == 0,
                        "the browser describes the blocks of " + clip + " on a simulator"))
            return;
    }
    // The played-out clip is ingested back and compared with the source over all its frames.
    if (ServiceIngest(road, job, dir / "back").complete)
        CheckMedia(road, state.source, dir / "back", 0, codec.frames);
    server.Stop();
}

void PlayoutServersRoad(Road& road, CodecState& state)
{
    if (!HaveIngest(road, state))
        return;
    const Codec& codec = *state.source.codec;
    const fs::path dir = state.source.dir / "playout-servers";
    fs::remove_all(dir);
    fs::create_directories(dir);
    rixsim::CRixSimServer main{rixsim::RixSimConfig()}, backup{rixsim::RixSimConfig()};
    // Each simulator needs a /clips folder for the playout to write its clip into.
    main.Store().AddDirectory("/clips");
    backup.Store().AddDirectory("/clips");
    // Because of the short-circuit, the backup is not started when the main fails.
    const bool started = main.Start() && backup.Start();
    if (!road.Check(started, "main simulator on port " + std::to_string(main.FtpPort()) + ", backup on " +
                                 std::to_string(backup.FtpPort())))
        return;
    const auto result = Playout(road, state, dir, ServerTargets(main, backup), nullptr);
    if (PlayedOut(road, result, codec.frames)) {
        int n = 0;
        for (rixsim::CRixSimServer* server : {&main, &backup}) {
            const char* which = n++ == 0 ? "main" : "backup";
            const std::vector<std::string> clips = ServerClips(*server);
            // Each simulator must hold exactly one clip. If not, that server is skipped and the
            // other one is still checked.
            if (!road.Check(clips.size() == 1, std::string("one clip on the ") + which +
                                                   " simulator: " + (clips.empty() ? "none" : clips.front())))
                continue;
            // Each server gets its own view, pointed at that server's port.
            MessageSink sink;
            auto view = MakeView(sink, state.source, state.media.work);
            UseServer(*view, *server, "/clips/");
            std::string job;
            if (!road.Check(view->GetFTPInfos(clips.front(), job) == 0,
                            std::string("the browser describes the ") + which + " simulator's clip"))
                continue;
            const fs::path back = dir / (std::string("back-") + which);
            if (ServiceIngest(road, job, back).complete)
                CheckMedia(road, state.source, back, 0, codec.frames);
            // Reported for each server, with 0 bytes when its ingest left no picture file.
            road.Moved(codec.frames, PictureBytes(codec, back));
        }
    }
    main.Stop();
    backup.Stop();
}

void PlayoutMediaFileRoad(Road& road, CodecState& state)
{
    if (!HaveIngest(road, state))
        return;
    const Codec& codec = *state.source.codec;
    // An OP1a target is chosen by the codec's media type, and every other type goes to QuickTime.
    const bool op1a = std::string(codec.mediaType) == "MXF_OP1A";
    const fs::path dir = state.source.dir / "playout-media";
    fs::remove_all(dir);
    fs::create_directories(dir / "share");
    // The OP1a writer builds its files from the IMX sample files of the machine's samples folder.
    if (op1a) {
        int rc = 0;
        // Any output of the script is folded into what Shell returns, and rc carries its exit
        // status.
        Shell(
            "/usr/bin/python3 '" KORVO_SOURCE_DIR "/tools/make-imx-samples' '" + (dir / "samples").string() + "' 2>&1",
            &rc);
        // The samples path is set before rc is tested, so it is set even when the script failed.
        platform::Registry::SetString(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Common",
                                      "MXF Samples Path", (dir / "samples").string() + "/");
        if (!road.Check(rc == 0, "the IMX sample files made"))
            return;
    }
    std::map<std::string, std::string> targets = {
        {"TGT-Address", (dir / "share").string()}, {"TGT-Name", "clip"}, {"TGT-Serial", "4242"}};
    // TGT-Type is set only for OP1a, and without it the playout writes QuickTime.
    if (op1a)
        targets["TGT-Type"] = codec.mediaType;
    const auto result = Playout(road, state, dir, targets, nullptr);
    if (!PlayedOut(road, result, codec.frames))
        return;
    // The file name is "clip" from TGT-Name plus the codec's extension.
    const fs::path file = dir / "share" / (std::string("clip") + codec.mediaExtension);
    if (!road.Check(fs::exists(file), std::string(op1a ? "OP1a" : "QuickTime") + " file " + file.string()))
        return;
    road.Moved(codec.frames, fs::file_size(file));
    // No format flag is given, so ffmpeg finds the container by itself. The hashes are compared
    // from the source's frame 0.
    const std::vector<std::string> md5 = FrameMd5("", file);
    road.Check(
        md5.size() == Expected(road, codec.frames) && std::equal(md5.begin(), md5.end(), state.source.md5.begin()),
        "ffmpeg decodes " + std::to_string(md5.size()) + " pictures, each as the source's");
    // OP1a carries the tracks as the channels of one stream, QuickTime one stream per track.
    const std::string pcm = codec.bits == 24 ? "s24le" : "s16le";
    uint32_t sameTracks = 0;
    for (uint32_t t = 0; t < codec.Tracks(); ++t) {
        // For OP1a, a pan filter takes channel t of the single stream as mono. For QuickTime,
        // sound stream t is mapped.
        const std::string map =
            op1a ? "-map 0:a:0 -af 'pan=mono|c0=c" + std::to_string(t) + "'" : "-map 0:a:" + std::to_string(t);
        const std::string got = Shell("ffmpeg -nostdin -v error -i '" + file.string() + "' " + map + " -c:a pcm_" +
                                      pcm + " -f " + pcm + " - 2>/dev/null");
        const Bytes want = TrackPcm(state.source, t, 0, codec.frames, codec.bits);
        // A track counts only when the sizes match and every byte matches.
        sameTracks += got.size() == want.size() && std::memcmp(got.data(), want.data(), want.size()) == 0 ? 1 : 0;
    }
    road.Check(sameTracks == codec.Tracks(), std::to_string(sameTracks) + " of " + std::to_string(codec.Tracks()) +
                                                 " tracks read by ffmpeg with every sample of the source");
    // ffprobe prints every timecode tag of the container and its streams, one per line, and only
    // the first line is used.
    const std::string tc = Shell(
        "ffprobe -v error -show_entries format_tags=timecode:stream_tags=timecode -of "
        "default=nw=1:nk=1 '" +
        file.string() + "' 2>/dev/null");
    road.Check(
        Digits(tc.substr(0, tc.find('\n'))) == Digits(TimecodeAt(codec, 0)),
        "ffprobe reads the start timecode " + tc.substr(0, tc.find('\n')) + ", the source's " + TimecodeAt(codec, 0));
    const std::string aspect = DisplayAspect("", file);
    road.Check(aspect == state.source.aspect, "aspect " + aspect + " as the source's " + state.source.aspect);
}

void CancelledPlayoutRoad(Road& road, CodecState& state)
{
    if (!HaveIngest(road, state))
        return;
    const fs::path dir = state.source.dir / "playout-cancelled";
    fs::remove_all(dir);
    fs::create_directories(dir);
    rixsim::CRixSimServer main{rixsim::RixSimConfig()}, backup{rixsim::RixSimConfig()};
    main.Store().AddDirectory("/clips");
    backup.Store().AddDirectory("/clips");
    // The servers take the first MB of the clip, then hold the data for 5 s: the playout is mid-clip when
    // cancelled, also when the road is slow to see it begun on a busy machine.
    for (rixsim::CRixSimServer* server : {&main, &backup})
        for (const char* verb : {"STOR", "APPE"})
            server->AddFault({verb, rixsim::RixSimFaultKind::StallData, -1, 5000, 1, 1u << 20});
    // Because of the short-circuit, the backup is not started when the main fails.
    if (!road.Check(main.Start() && backup.Start(), "main and backup simulators"))
        return;
    const fs::path composition = dir / "composition.xml";
    if (!road.Check(PlayoutComposition(state, composition, ServerTargets(main, backup)),
                    "a composition of the ingested media"))
        return;
    tessan::CPlayoutTransfer playout(composition.string(), state.ingested.string());
    playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
    road.StartClock();
    // Run goes on a separate thread, so this thread can watch and cancel. The lambda holds playout
    // by reference, and every path below waits for the future before playout goes out of scope.
    std::future<tessan::TransferResult> worker = std::async(std::launch::async, [&] { return playout.Run(); });
    // Cancelled once the clip is begun on both servers and the sender holds frames.
    const bool begun = WaitUntil(
        [&] { return playout.FramesDone() > 0 && !ServerClips(main).empty() && !ServerClips(backup).empty(); },
        std::chrono::seconds(60));
    road.Check(begun, "the clip begun on both simulators after " + std::to_string(playout.FramesDone()) + " frames");
    // The cancel is sent even when the wait for the clip to begin ran out.
    playout.Cancel();
    // A cancel acts within seconds; one that does not is a failure, and the servers' stop ends the playout.
    const bool ended = worker.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    road.Check(ended, "the cancel ends the playout within 30 s");
    if (!ended) {
        main.Stop();
        backup.Stop();
    }
    // get blocks until Run returns. If the wait above ran out, the servers' stop is what lets it
    // return.
    const tessan::TransferResult result = worker.get();
    road.StopClock();
    // A cancel must end the playout as cancelled, not complete, and with fewer frames than the
    // clip.
    road.Check(result.cancelled && !result.complete && result.frames < Expected(road, state.source.codec->frames),
               "the playout ends cancelled after " + std::to_string(result.frames) + " frames");
    // A server that did not answer within the cancel's seconds was left its ABOR and DELE: it carries them out once
    // its stall ends.
    for (rixsim::CRixSimServer* server : {&main, &backup}) {
        // Lists every file in /clips, not only clips, so any partial file left by the playout
        // keeps the list from being empty.
        WaitUntil([&] { return server->Store().List("/clips").empty(); }, std::chrono::seconds(30));
        const std::vector<std::string> left = server->Store().List("/clips");
        road.Check(left.empty(), std::string(server == &main ? "main" : "backup") + " simulator keeps " +
                                     std::to_string(left.size()) + " files" + (left.empty() ? "" : ": " + left[0]));
    }
    main.Stop();
    backup.Stop();
}

void KilledServerIngestRoad(Road& road, CodecState& state)
{
    if (!HaveInput(road, state.media, state.source.made, "no clip file (the source road failed)"))
        return;
    // Held by pointer, so the server can be destroyed while the transfer is still reading.
    auto server = std::make_unique<rixsim::CRixSimServer>(rixsim::RixSimConfig());
    const std::string name = ServeClip(*server, state.source, false);
    const bool started = server->Start();
    if (!road.Check(started, "simulator on port " + std::to_string(server->FtpPort())))
        return;
    MessageSink sink;
    auto view = MakeView(sink, state.source, state.media.work);
    UseServer(*view, *server, "/clips/");
    std::string job;
    // The clip is described before the stall is added, so the browser's reads are not stalled.
    if (!road.Check(view->GetFTPInfos(name, job) == 0, "the browser describes the server clip"))
        return;
    // The server sends the first MB of the clip, then nothing until it is killed.
    server->AddFault({"RETR", rixsim::RixSimFaultKind::StallData, -1, 0, 1, 1u << 20});
    // The journal is cleared after describing, so the watch below sees only the transfer's
    // commands.
    server->ClearJournal();
    const fs::path out = state.source.dir / "killed-server";
    fs::remove_all(out);
    fs::create_directories(out);
    tessan::CIngestJob parsed;
    if (!road.Check(parsed.Parse(job), "the browser's job is read" + parsed.Error()))
        return;
    tessan::CIngestTransfer transfer(std::move(parsed), out.string());
    transfer.SetPlugin(KORVO_RECALO_LIBRARY);
    tessan::TransferResult result;
    road.StartClock();
    // result is written by the worker and read only after the join.
    std::thread worker([&] { result = transfer.Run(); });
    // Killed once the receiver has begun reading the clip: the transfer service's look before it reads only the
    // clip table (.XML).
    const bool reading = WaitUntil(
        [&] {
            const auto journal = server->Journal();
            return std::any_of(journal.begin(), journal.end(), [](const auto& entry) {
                // Any RETR that is not of the .XML table shows that the clip's data is being read.
                return entry._szText.starts_with("RETR") && !entry._szText.ends_with(".XML");
            });
        },
        std::chrono::seconds(60));
    road.Check(reading, "the receiver reads the clip");
    // Stopping and destroying the server cuts the stalled RETR. The transfer must then end with an
    // error.
    server->Stop();
    server.reset();
    worker.join();
    road.StopClock();
    // The ingest must end neither complete nor cancelled, and with fewer frames than the clip.
    road.Check(!result.complete && !result.cancelled && result.frames < Expected(road, state.source.codec->frames),
               "the ingest ends with an error after " + std::to_string(result.frames) + " frames: " + result.hostText +
                   " " + result.pluginText);
    std::ifstream manifest(out / tessan::kManifestName);
    // Reads the whole manifest into a string. A missing manifest gives an empty text, and the
    // check fails.
    const std::string text((std::istreambuf_iterator<char>(manifest)), {});
    road.Check(text.find("complete=\"0\"") != std::string::npos && !fs::exists(out / tessan::kCompositionName),
               "the media folder is marked incomplete and has no playout composition");
}

}  // namespace mainjob
