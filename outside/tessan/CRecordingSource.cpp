#include "outside/tessan/CRecordingSource.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "common/CHeldCall.h"
#include "outside/tessan/ClipFileRecording.h"
#include "platform/Paths.h"
#include "reading/factory/DataReaderFactory.h"
#include "reading/factory/FileTypeDetection.h"
#include "rixclient/CRixFtpClient.h"
#include "xml/CXmlDocument.h"

namespace tessan
{

namespace
{

constexpr int64_t kMaxClipTableBytes = 1 << 20;
// The server's answer to one status request, and its control replies, are bounded: a silent server ends the look.
constexpr uint16_t kRpcWaitMs = 5000;
constexpr std::chrono::milliseconds kCancelGrace{500};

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

    // The clip's recording state and its length in fields; false when the server could not tell.
    bool Read(const std::string& url, bool* recording, int64_t* fields)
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
        *fields = out - in;
        *recording = false;
        // The sequence status says whether the server still records the clip, and where its out point is now.
        uint32_t first = 0, rpcIn = 0, rpcOut = 0;
        bool flag = false;
        if (sequence > 0 && sequence <= UINT16_MAX && OpenRpcConnection(0) == 0 &&
            RpcSeqStatus(static_cast<uint16_t>(sequence), &first, &rpcIn, &rpcOut, &flag, kRpcWaitMs) == 0) {
            *recording = flag;
            if (rpcOut >= rpcIn)
                *fields = int64_t{rpcOut} - rpcIn;
        }
        CloseRpcConnection();
        return true;
    }
};

}  // namespace

CRecordingSource::CRecordingSource(const CIngestJob& job) : _job(job) {}

std::optional<CRecordingSource::Look> CRecordingSource::LookWithin(bool count, std::chrono::milliseconds bound,
                                                                   const std::function<bool()>& cancelled) const
{
    return Held([count, source = *this] { return source.LookNow(count); }, bound, cancelled);
}

std::optional<CRecordingSource::Look> CRecordingSource::GrowthWithin(std::chrono::milliseconds bound,
                                                                     const std::function<bool()>& cancelled) const
{
    return Held(
        [path = FilePath()] {
            Look look;
            look.recording = ClipFileGrows(path);
            return look;
        },
        bound, cancelled);
}

std::optional<CRecordingSource::Look> CRecordingSource::Held(std::function<Look()> body,
                                                             std::chrono::milliseconds bound,
                                                             const std::function<bool()>& cancelled)
{
    // A held call: one the bound or a cancel leaves keeps its module loaded until it ends, so a library that drives
    // tessan in-process can be unloaded while a look still waits for its disk or server.
    auto look = std::make_shared<std::optional<Look>>();
    CHeldCall call;
    const auto begun = call.Begin(std::make_shared<CHeldCall::Wake>(), 0, [look, body] { *look = body(); });
    if (begun == CHeldCall::Begun::kNoThread)
        *look = body();
    if (begun != CHeldCall::Begun::kStarted)
        return *look;
    const auto until = std::chrono::steady_clock::now() + bound;
    call.Wait(cancelled, until);
    // A cancel still gives a look that is about to end a moment to do so: only one its disk or server holds is left.
    if (!call.Ended())
        call.Wait([] { return false; }, std::min(until, std::chrono::steady_clock::now() + kCancelGrace));
    const bool ended = call.Ended();
    return call.EndOrLeave() && ended ? *look : std::nullopt;
}

bool CRecordingSource::CanBeFollowed() const
{
    return !StartsWithNoCase(_job.Value("KorvoFileType"), "TCP");
}

bool CRecordingSource::IsServerClip() const
{
    return StartsWithNoCase(_job.Value("KorvoFileType"), "Rix");
}

CRecordingSource::Look CRecordingSource::LookNow(bool count) const
{
    Look look = IsServerClip() ? LookAtServerClip() : LookAtFile(count);
    // Counted from the job's first frame, as the ingest counts them.
    if (look.frames)
        look.frames = std::max<int64_t>(0, *look.frames - _job.TrimIn());
    return look;
}

std::string CRecordingSource::FilePath() const
{
    std::string dir = _job.Value("directory");
    if (dir.empty() || dir.back() != '\\')
        dir += '\\';
    return platform::ToLocalPath(dir + _job.Value("lookupname"));
}

CRecordingSource::Look CRecordingSource::LookAtFile(bool count) const
{
    Look look;
    const std::string path = FilePath();
    const ClipFileLook file = LookAtClipFile(path);
    look.recording = file == ClipFileLook::kWriterSeen;
    look.footerless = file == ClipFileLook::kWithoutFooter;
    if (!count)
        return look;
    int32_t subCode = 0;
    const FileType type = GetFileTypeFromSource(path.c_str(), &subCode, "tessan");
    std::unique_ptr<CDataReader> video =
        type == Unknown_File ? nullptr : CreateDataReader(path.c_str(), type, Video_Data, "tessan");
    int32_t in = 0, out = 0, system = 0;
    if (video && video->GetInOut(&in, &out, &system) == 0 && out >= in)
        look.frames = (int64_t{out} - in) / (_job.FramesPerSecond() <= 30 ? 2 : 1);
    return look;
}

CRecordingSource::Look CRecordingSource::LookAtServerClip() const
{
    Look look;
    CServerClipLook server;
    int64_t fields = 0;
    const std::string url =
        "ftp://" + _job.Value("KorvoRixServer") + _job.Value("directory") + _job.Value("lookupname");
    if (server.Read(url, &look.recording, &fields))
        look.frames = fields / (_job.FramesPerSecond() <= 30 ? 2 : 1);
    return look;
}

}  // namespace tessan
