#include "outside/tessan/CRecordingSource.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>

#include "common/CHeldCall.h"
#include "common/CTimeCode.h"
#include "outside/tessan/ClipFileRecording.h"
#include "platform/Paths.h"
#include "reading/factory/DataReaderFactory.h"
#include "reading/factory/FileTypeDetection.h"
#include "reading/parvex/CParvexDataReader.h"
#include "rixclient/CRixFtpClient.h"
#include "xml/CXmlDocument.h"

namespace tessan
{

namespace
{

constexpr int64_t kMaxClipTableBytes = 1 << 20;

using Clock = std::chrono::steady_clock;

bool Stopped(const std::atomic<bool>* stop)
{
    return stop && stop->load();
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    for (size_t i = 0; prefix[i]; ++i)
        if (i >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

int64_t NumberIn(const CXmlDocument& doc, const char* xpath)
{
    auto node = doc.SelectSingleNode(xpath);
    if (!node || node->IsNull())
        return -1;
    const std::string text = node->GetText();
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return -1;
    const size_t end = text.find_last_not_of(" \t\r\n") + 1;
    int64_t value = -1;
    const auto [ptr, ec] = std::from_chars(text.data() + first, text.data() + end, value);
    return ec == std::errc() && ptr == text.data() + end ? value : -1;
}

// The clip table and the sequence status of one server clip.
class CServerClipLook : public CRixFtpClient
{
public:
    CServerClipLook() : CRixFtpClient("tessan") {}
    ~CServerClipLook() override { Close(true, true); }

    // The clip's recording state and its first field and one past its last; false when the server could not tell
    // by until, the end of the look's bound.
    bool Read(const std::string& url, Clock::time_point until, bool* recording, int64_t* first, int64_t* end)
    {
        if (SetClipUrl(url, true) != 0)
            return false;
        const std::string& clip = GetClipName();
        const std::string name = clip.substr(0, clip.rfind('.')) + ".XML";
        int64_t size = -1;
        if (SetDirectoryNoCreate(GetClipDirectory().c_str()) != 0 || GetFileSize(name, &size) != 0 || size < 1 ||
            size > kMaxClipTableBytes)
            return false;
        std::string text(static_cast<size_t>(size), '\0');
        uint32_t count = 0;
        const bool read =
            OpenClipXml(kRetrieve) == 0 && ReadData(text.data(), static_cast<uint32_t>(size), &count, 0) == 0;
        FtpCloseFile(!read || count != size);
        CXmlDocument doc;
        if (!read || count != size || !doc.LoadXml(text))
            return false;
        const int64_t in = NumberIn(doc, "//QVCLIPTABLE/IN");
        const int64_t out = NumberIn(doc, "//QVCLIPTABLE/OUT");
        const int64_t sequence = NumberIn(doc, "//QVCLIPTABLE/SEQ");
        if (in < 0 || out < in)
            return false;
        *first = in;
        *end = out;
        *recording = false;
        if (sequence <= 0 || sequence > UINT16_MAX)
            return true;
        // The sequence status says whether the server still records the clip, and where its out point is now, while
        // it does; once it has ended, its table says where the clip ends. Its connection and answer wait for what is
        // left of the look's bound, and none left cannot tell.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        const auto wait = static_cast<uint16_t>(std::min<int64_t>(left, UINT16_MAX));
        RixTimeouts timeouts;
        timeouts.nRpcMs = wait;
        SetRixTimeouts(timeouts);
        uint32_t rpcFirst = 0, rpcIn = 0, rpcOut = 0;
        bool flag = false;
        if (OpenRpcConnection(0) == 0 &&
            RpcSeqStatus(static_cast<uint16_t>(sequence), &rpcFirst, &rpcIn, &rpcOut, &flag, wait) == 0) {
            *recording = flag;
            if (flag && rpcOut >= rpcIn) {
                *first = rpcIn;
                *end = rpcOut;
            }
        }
        CloseRpcConnection();
        return true;
    }
};

// Pictures are stored whole: a clip whose first field is a frame's second is stored from that frame's first, and
// one whose last field is a frame's first ends with that frame.
int64_t StoredFirstField(int64_t first, int64_t perFrame)
{
    return first - first % perFrame;
}

int64_t PicturesFrom(int64_t storedFirst, int64_t out, int64_t perFrame)
{
    return (out - storedFirst + perFrame - 1) / perFrame;
}

}  // namespace

CRecordingSource::CRecordingSource(const CIngestJob& job) : _job(job) {}

CRecordingSource::Underway::Underway(Body body)
    : _look(std::make_shared<std::optional<Look>>()),
      _stop(std::make_shared<std::atomic<bool>>(false)),
      _until(Clock::now() + kLookBound)
{
    // A held call: one the bound or a cancel leaves keeps its module loaded until it ends, so a library that drives
    // tessan in-process can be unloaded while a look still waits for its disk or server.
    _begun = _call.Begin(std::make_shared<CHeldCall::Wake>(), 0,
                         [look = _look, stop = _stop, until = _until, body = std::move(body)] {
                             *look = body(*stop, until);
                         });
}

CRecordingSource::Underway::~Underway()
{
    // Its answer is no longer wanted: what only takes long (a growth watch) ends at once.
    if (_stop && _call.Started() && !_call.Ended())
        *_stop = true;
}

std::optional<CRecordingSource::Look> CRecordingSource::Underway::Answer(const std::function<bool()>& cancelled,
                                                                        AtCancel atCancel)
{
    if (!_call.Started())
        return std::nullopt;
    const auto never = [] { return false; };
    _call.Wait(cancelled, _until);
    bool ended = _call.Ended();
    if (!ended && atCancel == AtCancel::kGrace && cancelled()) {
        _call.Wait(never, std::min(_until, Clock::now() + CHeldCall::kCancelGrace));
        ended = _call.Ended();
    }
    // One no longer waited for is stopped: what only takes long (a growth watch) ends within the grace and is
    // joined, so that the module goes with its last user; only one its disk or server holds is left. Its answer,
    // cut short, is none.
    if (!ended) {
        *_stop = true;
        _call.Wait(never, Clock::now() + CHeldCall::kCancelGrace);
    }
    return _call.EndOrLeave() && ended ? *_look : std::nullopt;
}

CRecordingSource::Underway CRecordingSource::Begin(Asked asked) const
{
    return Underway([asked, source = *this](const std::atomic<bool>& stop, Clock::time_point until) {
        return source.LookNow(asked, &stop, until);
    });
}

std::optional<CRecordingSource::Look> CRecordingSource::Within(const Underway::Body& body,
                                                               const std::function<bool()>& cancelled,
                                                               AtCancel atCancel)
{
    Underway look(body);
    if (look._begun == CHeldCall::Begun::kNoThread)
        return body(*look._stop, look._until);
    return look.Answer(cancelled, atCancel);
}

std::optional<CRecordingSource::Look> CRecordingSource::LookWithin(Asked asked, const std::function<bool()>& cancelled,
                                                                   AtCancel atCancel) const
{
    return Within(
        [asked, source = *this](const std::atomic<bool>& stop, Clock::time_point until) {
            return source.LookNow(asked, &stop, until);
        },
        cancelled, atCancel);
}

std::optional<CRecordingSource::Look> CRecordingSource::GoneWithin(const std::function<bool()>& cancelled) const
{
    return Within(
        [path = FilePath()](const std::atomic<bool>&, Clock::time_point) {
            Look look;
            std::error_code error;
            look.gone = std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found;
            return look;
        },
        cancelled, AtCancel::kEnd);
}

bool CRecordingSource::CanBeFollowed() const
{
    return !StartsWithNoCase(_job.Value("KorvoFileType"), "TCP");
}

bool CRecordingSource::IsServerClip() const
{
    return StartsWithNoCase(_job.Value("KorvoFileType"), "Rix");
}

CRecordingSource::Look CRecordingSource::LookNow(Asked asked, const std::atomic<bool>* stop,
                                                std::optional<Clock::time_point> until) const
{
    return FromFirstFrame(IsServerClip() ? LookAtServerClip(until.value_or(Clock::now() + kLookBound))
                                         : LookAtFile(asked, stop));
}

CRecordingSource::Look CRecordingSource::FromFirstFrame(Look look) const
{
    look.clipFrames = look.frames;
    if (look.frames)
        look.frames = std::max<int64_t>(0, *look.frames - _job.TrimIn());
    if (look.declaredFrames)
        look.declaredFrames = std::max<int64_t>(0, *look.declaredFrames - _job.TrimIn());
    return look;
}

std::string CRecordingSource::FilePath() const
{
    std::string dir = _job.Value("directory");
    if (dir.empty() || dir.back() != '\\')
        dir += '\\';
    return platform::ToLocalPath(dir + _job.Value("lookupname"));
}

CRecordingSource::Look CRecordingSource::LookAtFile(Asked asked, const std::atomic<bool>* stop) const
{
    Look look;
    const std::string path = FilePath();
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) {
        look.gone = true;
        return look;
    }
    const ClipFileState file = LookAtClipFile(path, stop);
    look.recording = file.look == ClipFileLook::kWriterSeen;
    look.footerless = file.look == ClipFileLook::kWithoutFooter;
    look.unwrittenTail = file.unwrittenTail;
    look.onShare = file.onShare;
    look.noWriter = file.noWriter;
    if (asked.growth && look.footerless && !Stopped(stop))
        look.recording = ClipFileGrows(path, stop);
    if (asked.count)
        CountFile(look, file);
    return look;
}

void CRecordingSource::CountFile(Look& look, const ClipFileState& file) const
{
    if (file.indexed) {
        CountFrom(*file.indexed, look, file.extraFields);
        return;
    }
    // One without its footer that no writer records any more (none seen, none changing it while watched) holds every
    // whole block it has, its last one too once its last picture is there.
    const bool noLongerWritten = look.footerless && !look.recording;
    const uint32_t extraFields = noLongerWritten ? 0 : file.extraFields;
    const std::string path = FilePath();
    int32_t subCode = 0;
    const FileType type = file.type ? *file.type : GetFileTypeFromSource(path.c_str(), &subCode, "tessan");
    // The look tried the index of a clip file of ours whose bytes it read; one its writer locks it did not read.
    if (!file.type && type == KorvoIMX_File) {
        if (const auto clip = OpenIndexedClipFile(path)) {
            CountFrom(*clip, look, extraFields);
            return;
        }
    }
    const std::unique_ptr<CDataReader> video =
        type == Unknown_File ? nullptr : CreateDataReader(path.c_str(), type, Video_Data, "tessan", noLongerWritten);
    if (video)
        CountFrom(*video, look, extraFields);
}

void CRecordingSource::CountFrom(CDataReader& video, Look& look, uint32_t extraFields) const
{
    int32_t in = 0, out = 0, system = 0;
    if (video.GetInOut(&in, &out, &system) != 0 || out < in || in < 0)
        return;
    const int64_t perFrame = _job.FramesPerSecond() <= 30 ? 2 : 1;
    if (system == -1) {
        // Milliseconds: a file without timecode.
        const double rate = _job.FramesPerSecond() % 30 == 0 ? _job.FramesPerSecond() / 1.001 : _job.FramesPerSecond();
        look.frames = std::llround((int64_t{out} - in) * rate / 1000.0);
        return;
    }
    look.clipFields = int64_t{out} - in + extraFields;
    int64_t stored = StoredFirstField(in, perFrame);
    int64_t end = out;
    // A clip file of ours tells the fields its pictures hold, where its in and out points are whole frames only.
    if (const auto* parvex = dynamic_cast<const CParvexDataReader*>(&video)) {
        int64_t storedIn = 0, storedOut = 0;
        if (parvex->GetStoredInOut(&storedIn, &storedOut) == 0 && storedIn <= in && storedOut >= out) {
            stored = storedIn;
            end = storedOut + extraFields;
        }
        if (const CMXF_Parvex_ClipInfo* info = parvex->GetClipInfo(); info && info->_nOut > info->_nIn)
            look.declaredFrames = PicturesFrom(stored, info->_nOut, perFrame);
    }
    look.frames = PicturesFrom(stored, end, perFrame);
    // Its timecode places the job's marks when it counts the job's labels.
    if (system > 0 && static_cast<uint32_t>(system) < CTimeCode::kSystemCount) {
        const CTimeCode counting(0, static_cast<TcSystem>(system));
        if (counting.GetFieldsPerFrame() == perFrame && counting.IsDropFrame() == _job.DropFrame() &&
            counting.GetFrameRate() == static_cast<uint32_t>(_job.FramesPerSecond()))
            look.firstField = stored;
    }
}

CRecordingSource::Look CRecordingSource::LookAtServerClip(Clock::time_point until) const
{
    Look look;
    CServerClipLook server;
    int64_t first = 0, end = 0;
    const std::string url =
        "ftp://" + _job.Value("KorvoRixServer") + _job.Value("directory") + _job.Value("lookupname");
    const int64_t perFrame = _job.FramesPerSecond() <= 30 ? 2 : 1;
    if (server.Read(url, until, &look.recording, &first, &end)) {
        look.frames = PicturesFrom(StoredFirstField(first, perFrame), end, perFrame);
        look.clipFields = end - first;
    }
    return look;
}

}  // namespace tessan
