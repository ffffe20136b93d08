// The description of a video server clip: its clip-table XML over FTP, the side channel for a recording train,
// and the ingest job built from them.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include "browser/CServerClipTable.h"
#include "browser/CValdrinViewCore.h"
#include "browser/IngestJobXml.h"
#include "browser/TimeConversions.h"
#include "common/CTimeCode.h"
#include "common/CodePages.h"
#include "common/FormatText.h"
#include "common/TcDate.h"
#include "ftp/CKorvoFtpClient.h"
#include "ftp/FtpConnectText.h"
#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "platform/Clock.h"
#include "rixclient/CRixFtpClient.h"
#include "xml/CXmlDocument.h"

using namespace ingestjob;

namespace
{

// Log name given to both FTP clients built here, the clip-table client and the side-channel client
// of AskTrainTimecode.
constexpr const char* kFtpLog = "ValdrinFtp";
// FTP reply code for a file that is unavailable. ReadClipTable compares the last reply code with
// it to tell a clip that has no table from any other failure to open one.
constexpr int kNoSuchFile = 550;

// The FTP client on exactly the configured account: user and password may hold any character.
class CClipTableFtpClient : public CKorvoFtpClient
{
public:
    // The one server entry given is appended to the base client's server list. ReadClipTable
    // builds that entry from the settings, with user and password as they are stored.
    explicit CClipTableFtpClient(const FtpServerEntry& server) : CKorvoFtpClient(kFtpLog)
    {
        _servers.push_back(server);
    }
};

// Maps codes 0 to 8 to their names; code 0 has a name here ("undefined system"). A negative code
// or one of 9 and above gives "unknown system". For example, 3 gives "sys_25 (PAL)".
std::string VideoSystemText(int32_t code)
{
    static const char* const kNames[] = {"undefined system", "sys_23.976",       "sys_24",
                                         "sys_25 (PAL)",     "sys_29.97 (NTSC)", "sys_30 (NTSC)",
                                         "sys_50",           "sys_59.94",        "sys_60"};
    if (code >= 0 && code < static_cast<int32_t>(std::size(kNames)))
        return kNames[code];
    return "unknown system";
}

// A server folder as the server names it: the browser keeps it with the separators of its listing (a backslash for
// the root).
std::string ServerFolderText(const std::string& folder)
{
    // Backslashes become slashes and a leading slash is added when missing. "\" gives "/",
    // "CLIPS\A" gives "/CLIPS/A", and an empty folder gives "/".
    std::string text = folder;
    std::replace(text.begin(), text.end(), '\\', '/');
    return text.empty() || text.front() != '/' ? "/" + text : text;
}

// A server clip's name without the blanks the server pads it with to its width.
std::string WithoutPadding(const std::string& name)
{
    // Only trailing blanks are dropped, so "CLIP01   " gives "CLIP01". A name of blanks only has
    // no non-blank character, and it comes back unchanged.
    const size_t end = name.find_last_not_of(' ');
    return end == std::string::npos ? name : name.substr(0, end + 1);
}

// Fields in a timecode of whole hours and minutes in the given system: its frame count times its
// fields per frame. In a system of 25 frames a second with two fields a frame, 0:01 gives 1500 × 2
// = 3000.
uint32_t FieldsOf(uint16_t hours, uint16_t minutes, uint32_t system)
{
    CTimeCode tc(hours, minutes, 0, 0, false, system);
    return tc.GetFrameCount() * tc.GetFieldsPerFrame();
}

// Adds in unsigned arithmetic, so a sum past the int32 range wraps modulo 2^32 instead of
// overflowing a signed value.
uint32_t Sum(int32_t a, int32_t b)
{
    return static_cast<uint32_t>(a) + static_cast<uint32_t>(b);
}

// Subtracts modulo 2^32 and reads the result back as signed, so Difference(5, 10) gives -5 with no
// signed overflow.
int32_t Difference(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

}  // namespace

// Connects to the configured server, opens <clipName>.XML in the current folder and reads it into
// text. Returns 0 on success; every failure is reported through JobFailed or DescriptionRefused
// and returns 1.
int CValdrinViewCore::ReadClipTable(const std::string& clipName, std::string& text)
{
    FtpServerEntry server;
    server.szHost = _settings._szRixAddress;
    // atoi gives 0 for an empty or non-numeric port, which falls back to 21, the FTP default.
    const int port = std::atoi(_settings._szRixPort.c_str());
    server.nPort = static_cast<uint16_t>(port == 0 ? 21 : port);
    server.szUser = _settings._szRixUser;
    server.szPassword = _settings._szRixPass;

    CClipTableFtpClient ftp(server);
    FtpTimeouts timeouts;
    timeouts.nControlMs = _timings.nFtpControlMs;
    timeouts.nDataMs = _timings.nFtpControlMs;
    ftp.SetTimeouts(timeouts);
    // The describe-cancel signal can abort the connect; a failed connect is then reported as a
    // cancellation at 473.
    ftp.SetAbortSignal(_pDescribeCancel);
    // A port outside 0..65535 skips Connect. The -1 stands for that case and is reported at 479 as
    // no port number.
    const int connected = port < 0 || port > 65535 ? -1 : ftp.Connect();
    // Cancellation is checked first, so a connect that fails because it was cancelled is not
    // reported as a server failure.
    if (connected != 0 && DescribeCancelled()) {
        JobFailed("GetFTPInfos", FormatText("cancelled while connecting to %s:%s", server.szHost.c_str(),
                                            _settings._szRixPort.c_str()));
        return 1;
    }
    if (connected != 0) {
        const std::string why =
            connected == -1 ? FormatText("port %s is not a port number", _settings._szRixPort.c_str())
                            : FtpConnectFailureText(server, connected, ftp.GetConnectError(), ftp.GetLastFailure());
        DescriptionRefused("GetFTPInfos",
                           FormatText("FAILED to connect to %s:%s as %s: %s", server.szHost.c_str(),
                                      _settings._szRixPort.c_str(), server.szUser.c_str(), why.c_str()),
                           "Failed to Connect to FTP Server !!\n" + why, MessageIcon::None);
        return 1;
    }

    const std::string fileName = clipName + ".XML";
    ftp.SetDirectory(_settings._szCurrentFolder, false);
    // What the server says the table holds tells a cut transfer from a short table.
    const int64_t size = ftp.GetFileSize(fileName);
    // The open is tried up to three times, with a pause of nTableRetryMs between tries and none
    // after the last.
    constexpr int kTries = 3;
    int result = -1;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        result = ftp.OpenFile(fileName, CKorvoFtpClient::kRetrieve, 0, 0);
        if (result == 0)
            break;
        if (attempt < kTries)
            platform::SleepMs(_timings.nTableRetryMs);
    }
    if (result != 0) {
        // The table's name as the server has it, in quotes (it may end in the padding of the clip's name).
        const std::string folder = ServerFolderText(_settings._szCurrentFolder);
        // The server's last reply is preferred; the client's own failure text is used when no
        // reply came.
        const std::string answer = ftp.GetLastReply().empty() ? ftp.GetLastFailure() : ftp.GetLastReply();
        // Reply 550 means the table is missing. The message names the clip without its padding,
        // and the table with its full name in quotes.
        if (ftp.GetLastReplyCode() == kNoSuchFile)
            JobFailed("GetFTPInfos", FormatText("the clip %s has no clip table to tell its length: \"%s\" is not in %s "
                                                "(a clip cut short, as a failed playout leaves one, has none)",
                                                WithoutPadding(clipName).c_str(), fileName.c_str(), folder.c_str()));
        else
            JobFailed("GetFTPInfos", FormatText("the clip table \"%s\" cannot be read from %s: %s", fileName.c_str(),
                                                folder.c_str(), answer.c_str()));
        ftp.Close(true, false);
        return 1;
    }

    // Up to the end of the file or the size a clip table may have; one byte more tells a longer file.
    std::string buffer(kMaxClipTableBytes + 1, '\0');
    int64_t count = 0;
    // count receives the number of bytes actually read, at most kMaxClipTableBytes.
    const int readResult = ftp.FtpReadFile(buffer.data(), static_cast<uint32_t>(kMaxClipTableBytes), &count, false);
    if (readResult != 0) {
        JobFailed("GetFTPInfos",
                  FormatText("FAILED to read the clip table %s [error %i]", fileName.c_str(), readResult));
        ftp.Close(true, true);
        return 1;
    }
    ftp.FtpCloseFile(ftp.IsDataOpen());
    ftp.Close(true, false);
    // Fails when fewer bytes came than the server announced, capped at kMaxClipTableBytes. With a
    // reported size of 1000 and 800 read, the table is refused. With a size above the cap, reading
    // the full cap is enough.
    if (size >= 0 && count < std::min<int64_t>(size, static_cast<int64_t>(kMaxClipTableBytes))) {
        JobFailed("GetFTPInfos", FormatText("clip table %s read short: %" PRId64 " of %" PRId64 " bytes",
                                            fileName.c_str(), count, size));
        return 1;
    }
    // A read that fills the cap is kept, but it is logged as possibly cut.
    if (count == static_cast<int64_t>(kMaxClipTableBytes))
        _log.Log("CValdrinView::GetFTPInfos : clip table %s cut at %zu bytes", fileName.c_str(), kMaxClipTableBytes);
    // Drops the unread zero bytes, so text holds exactly what was read.
    buffer.resize(static_cast<size_t>(count));
    text = std::move(buffer);
    return 0;
}

// Builds an FTP URL to <clipName>.TRN, opens the RPC side channel of that clip and asks for the
// timecode of one field. Returns the first value of the answer, or -1 when the connection, the RPC
// port or the request fails. GetFTPInfos treats any negative value as no answer.
int64_t CValdrinViewCore::AskTrainTimecode(const std::string& clipName, uint8_t tcSource, char camera, uint32_t field)
{
    // Leading and trailing slashes and backslashes are stripped, so the URL holds one slash on
    // each side of the folder. "\CLIPS\" gives ".../CLIPS/NAME.TRN", and an empty folder gives
    // ".../NAME.TRN".
    std::string folder = _settings._szCurrentFolder;
    while (!folder.empty() && (folder.front() == '/' || folder.front() == '\\'))
        folder.erase(0, 1);
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    const std::string url =
        FormatText("ftp://%s:%s@%s:%s/%s%s%s.TRN", _settings._szRixUser.c_str(), _settings._szRixPass.c_str(),
                   _settings._szRixAddress.c_str(), _settings._szRixPort.c_str(), folder.c_str(),
                   folder.empty() ? "" : "/", clipName.c_str());
    CRixFtpClient client(kFtpLog);
    RixTimeouts rix;
    rix.nRpcMs = _timings.nRpcReplyMs;
    client.SetRixTimeouts(rix);
    FtpTimeouts timeouts;
    timeouts.nControlMs = _timings.nFtpControlMs;
    client.SetTimeouts(timeouts);
    if (client.SetClipUrl(url, true) != 0) {
        _log.Log("CValdrinView::GetFTPInfos : side channel of %s.TRN: FTP connection FAILED", clipName.c_str());
        return -1;
    }
    // A port of 0 means the server offers no RPC port, so no connection is opened.
    const uint16_t port = client.GetRpcPort(nullptr, 0);
    if (port == 0 || client.OpenRpcConnection(port) != 0) {
        _log.Log("CValdrinView::GetFTPInfos : side channel of %s.TRN: RPC port %hu NOT opened", clipName.c_str(), port);
        return -1;
    }
    uint32_t first = 0;
    TcDate date;
    const int16_t result = client.RpcField2Tc(tcSource, static_cast<uint8_t>(camera), field, &first, &date,
                                              static_cast<uint16_t>(_timings.nRpcReplyMs));
    if (result != 0) {
        _log.Log("CValdrinView::GetFTPInfos : side channel of %s.TRN: field %u to timecode FAILED [%i]",
                 clipName.c_str(), field, result);
        return -1;
    }
    return first;
}

// Copies INDEXKEY0 to INDEXKEY4 into Rix_Keyword_1 to Rix_Keyword_5. A missing element adds no
// node. Key i is hex-coded Unicode when bit 0x10 >> i is set: INDEXKEY0 uses 0x10 and INDEXKEY4
// uses 0x01.
void CValdrinViewCore::AddFTPKeywords(CXmlDocument& table, CXmlNode& clip, uint32_t unicodeFlags)
{
    for (int i = 0; i < 5; ++i) {
        auto text = CServerClipTable::ReadText(table, FormatText("INDEXKEY%i", i));
        if (!text)
            continue;
        const uint32_t bit = 0x10u >> i;
        const std::string name = FormatText("Rix_Keyword_%i", i + 1);
        AddText(clip, name.c_str(), unicodeFlags & bit ? CServerClipTable::DecodeUnicodeHex(*text) : *text);
    }
}

// Reads and parses the clip table, then works out the clip's points and timecode offset, with a
// train's taken from the side channel. It checks them as the transfer service would and builds the
// job with its metadata tree. Returns ReadClipTable's code, -1 for an unsupported clip, -2 for a
// malformed table or a failed job start, -5 for refused points, and otherwise FinishClipJob's
// result.
int CValdrinViewCore::GetFTPInfos(const std::string& clipName, std::string& job)
{
    _log.Log("Entering CValdrinView::GetFTPInfos.");
    std::string text;
    if (int result = ReadClipTable(clipName, text); result != 0)
        return result;

    _log.Log("CValdrinView::GetFTPInfos : Parsing QVCLIPTABLE");
    CXmlDocument table;
    // The server writes its names in its 8-bit page; a table that is no UTF-8 is read in that page.
    if (!table.LoadXml(text) && (IsAscii(text) || !table.LoadXml(ConvertCodePage(text, 0, 65001)))) {
        JobFailed("GetFTPInfos", FormatText("clip table of %s is not well-formed", clipName.c_str()));
        return -2;
    }
    CServerClipTable values;
    values.Read(table);
    if (!values.IsSupported()) {
        DescriptionRefused("GetFTPInfos", FormatText("%s is NOT a supported File", clipName.c_str()),
                           FormatText("------- File [ %s ] is NOT a supported File !\n", clipName.c_str()),
                           MessageIcon::Stop);
        return -1;
    }
    // Taken once here and written at 760 as Parvex_Backup_Time_str.
    const std::string backupTime = BackupTimeText();
    const uint32_t system = static_cast<uint32_t>(values._nVideoSystem);
    const bool trim = _settings._bTrimClip;

    int32_t in = values._nIn;
    int32_t out = values._nOut;
    int32_t shortIn = values._nShortIn;
    int32_t shortOut = values._nShortOut;
    int32_t offset = values._nOffsetTc;
    // -1 means no primary timecode; KorvoPrimaryTC is then left out of the job at 712.
    int64_t primary = -1;
    // A clip without short points is taken whole, Trim Clip or not.
    const bool shortPoints = values.IsTrain() || values.HasShortPoints();
    // Trimming applies only when Trim Clip is on and the clip has short points; a train always
    // counts as having them.
    const bool trimmed = trim && shortPoints;
    // A train is read as a window of ten minutes that starts one minute before its table OUT. With
    // 3000 fields a minute and OUT 90000, in is 87000 and out is 117000, and the short points
    // become that window.
    if (values.IsTrain()) {
        in = Difference(values._nOut, static_cast<int32_t>(FieldsOf(0, 1, system)));
        out = static_cast<int32_t>(Sum(in, static_cast<int32_t>(FieldsOf(0, 10, system))));
        shortIn = in;
        shortOut = out;
        const char camera = values._szCamera.empty() ? 'A' : values._szCamera[0];
        // Source 1 is asked when the primary selector is 0, and 0 otherwise; the camera defaults
        // to 'A' when the table names none.
        primary = AskTrainTimecode(clipName, values._nPrimarySelector == 0 ? 1 : 0, camera, static_cast<uint32_t>(in));
        // Without an answer the entry keeps the table's offset and no primary timecode.
        if (primary >= 0)
            offset = Difference(static_cast<int32_t>(primary), in);
    } else {
        // A selector other than 0 takes the user timecode stamp; 0 takes the time-of-day stamp.
        const char* element = values._nPrimarySelector != 0 ? "TC_USR_CURRENT" : "TC_TOD_CURRENT";
        if (auto stamp = CServerClipTable::ReadText(table, element)) {
            uint8_t packed[TcDate::kPackedSize] = {};
            HexTextToBytes(stamp->c_str(), packed, sizeof packed);
            TcDate date;
            // The stamp counts only when it unpacks to the full packed size; otherwise it is
            // logged and the table's offset stays.
            if (date.Unpack(false, packed) == TcDate::kPackedSize) {
                primary = date.GetFieldOfDay();
                offset = Difference(static_cast<int32_t>(primary), in);
                // Moves the primary timecode to the short in. With primary 1000, in 200 and short
                // in 500, offset is 800 and primary becomes 1300, which equals short in plus
                // offset.
                if (trimmed)
                    primary = static_cast<int32_t>(Sum(static_cast<int32_t>(primary), Difference(shortIn, in)));
            } else {
                _log.Log("CValdrinView::GetFTPInfos : %s [%s] is no timecode stamp", element, stamp->c_str());
            }
        }
    }
    const int32_t selectedIn = trimmed ? shortIn : in;
    const int32_t selectedOut = trimmed ? shortOut : out;

    std::string printName;
    auto clipNameText = CServerClipTable::ReadText(table, "CLIPNAME");
    // Bit 0x200 marks a Unicode clip name; the print name then shows only "UNICODE", while
    // Rix_ClipName at 782 gets the decoded text.
    if (clipNameText && !clipNameText->empty())
        printName = values._nUnicodeFlags & 0x200 ? "UNICODE" : *clipNameText;
    if (printName.empty())
        printName = FormatText("%03d", values._nClipNumber) + values._szCamera;
    _log.Log("CValdrinView::GetFTPInfos szClipName : %s", printName.c_str());

    // Short points taken must follow each other within the clip: a short in before IN would read as no short point
    // at all.
    if (trimmed) {
        const std::string why = ShortPointsFault(shortIn, shortOut, in, out);
        if (!why.empty()) {
            DescriptionRefused(
                "GetFTPInfos", FormatText("%s: %s", clipName.c_str(), why.c_str()),
                FormatText("------- File [ %s ] cannot be ingested: %s !\n", clipName.c_str(), why.c_str()),
                MessageIcon::Stop);
            return -5;
        }
    }
    // The marks of the short points when they are taken; with Trim Clip off the whole clip is asked for, whatever
    // its short points: IN to OUT under IN's timecode.
    const std::string markIn = TimecodeText(Sum(selectedIn, offset), system);
    const std::string markOut = TimecodeText(Sum(selectedOut, offset), system);
    const int32_t firstField = trimmed ? shortIn : in;
    // The job as the transfer service will read it: one it cannot honour is refused here, with its reason.
    CIngestPoints points =
        ClipPoints(system, Sum(in, offset), Sum(out, offset), shortPoints ? Difference(shortIn, in) : -1,
                   shortPoints ? Difference(shortOut, in) : -1, trim, _settings._nTrimGuardBand);
    points._nMarkIn = points.FramesOfLabel(markIn);
    points._nMarkOut = points.FramesOfLabel(markOut);
    points._nFirstField = firstField;
    points._nOffsetTc = offset;
    points._bServerMarks = true;
    // A clip without fields is described as such; the transfer service refuses to ingest it.
    std::string why;
    // Points are checked only for a clip that has fields.
    if (points.ClipFields() != 0 && !points.Read(&why)) {
        DescriptionRefused("GetFTPInfos", FormatText("%s: %s", clipName.c_str(), why.c_str()),
                           FormatText("------- File [ %s ] cannot be ingested: %s !\n", clipName.c_str(), why.c_str()),
                           MessageIcon::Stop);
        return -5;
    }
    const int32_t fps = static_cast<int32_t>(CTimeCode(0, system).GetFrameRate());
    // A train is looked up by its .TRN name and any other clip by its .CLP name.
    const std::string lookupName = clipName + (values.IsTrain() ? ".TRN" : ".CLP");

    CXmlDocument doc;
    auto priv = StartClipJob(doc, "GetFTPInfos", {printName, lookupName, {}, {}, {}, markIn, markOut, fps});
    if (!priv)
        return -2;
    // KorvoTCIn and KorvoTCOut carry the offset; KorvoClipIn and KorvoClipOut are fields from IN.
    AddLong(*priv, "KorvoTCIn", static_cast<int32_t>(Sum(in, offset)));
    AddLong(*priv, "KorvoTCOut", static_cast<int32_t>(Sum(out, offset)));
    AddInt(*priv, "KorvonAudios", values._nAudios);
    AddInt(*priv, "KorvoRate", values._nRate);
    AddLong(*priv, "KorvoClipIn", shortPoints ? Difference(shortIn, in) : -1);
    AddLong(*priv, "KorvoClipOut", shortPoints ? Difference(shortOut, in) : -1);
    AddLong(*priv, "KorvoRixFstFld", firstField);
    if (primary >= 0)
        AddLong(*priv, "KorvoPrimaryTC", static_cast<int32_t>(primary));
    AddText(*priv, "KorvonAudioBits", _settings._b24BitsAudio ? "24" : "16");
    AddInt(*priv, "KorvonVideoChannels", values._nVideoChannels);
    AddFlag(*priv, "TrimClip", trim);
    AddFlag(*priv, "Tardix", _settings._bTardix);
    if (trim && _settings._nTrimGuardBand != 0)
        AddULong(*priv, "TrimGuardBand", static_cast<uint32_t>(_settings._nTrimGuardBand));
    AddText(*priv, "KorvoFileType", "RixFTP");
    AddText(*priv, "KorvoDataType", values._szDataType);
    // Server access for the transfer, given as user:password@host:port with the values from the
    // settings.
    AddText(*priv, "KorvoRixServer",
            FormatText("%s:%s@%s:%s", _settings._szRixUser.c_str(), _settings._szRixPass.c_str(),
                       _settings._szRixAddress.c_str(), _settings._szRixPort.c_str()));

    MetadataNodes tree =
        AddMetadataTree(*priv, FormatText("Korvo Mirel Browser %s (RixFtp)", CValdrinSettings::kVersion));
    CXmlNode* file = tree.file.get();
    CXmlNode* clip = tree.clip.get();
    // Filled only so that GetVideoCodecString can name the table's codec code at 744.
    CMXF_Parvex_ClipInfo codec;
    codec._nVideoCodec = static_cast<uint32_t>(values._nCodec);
    AddText(*file, "Rix_Material_ID", values._szMaterialId);
    AddLong(*file, "Rix_Offset_TC", offset);
    // With trimming, the file node's IN, OUT and duration are those of the short points.
    AddULong(*file, "Rix_IN", static_cast<uint32_t>(selectedIn));
    AddText(*file, "Rix_IN_TC_str", TimecodeText(Sum(selectedIn, offset), system));
    AddULong(*file, "Rix_OUT", static_cast<uint32_t>(selectedOut));
    AddText(*file, "Rix_OUT_TC_str", TimecodeText(Sum(selectedOut, offset), system));
    AddULong(*file, "Rix_Duration", static_cast<uint32_t>(Difference(selectedOut, selectedIn)));
    AddText(*file, "Rix_Duration_str",
            TimecodeText(static_cast<uint32_t>(Difference(selectedOut, selectedIn)), system));
    AddInt(*file, "Rix_TC_System", values._nTcSystem);
    AddText(*file, "Rix_TC_System_str", TcSystemText(values._nTcSystem));
    AddInt(*file, "Rix_Video_Codec", values._nCodec);
    AddText(*file, "Rix_Video_Codec_str", codec.GetVideoCodecString());
    AddInt(*file, "Rix_Video_Std", values._nStandard);
    AddText(*file, "Rix_Video_Std_str", values._szStandard);
    AddInt(*file, "Rix_Video_System", values._nVideoSystem);
    AddText(*file, "Rix_Video_System_str", VideoSystemText(values._nVideoSystem));
    // A 720-line clip is written as not interlaced, and any other clip as interlaced.
    AddText(*file, "Rix_Video_Interlaced", values._b720Lines ? "0" : "1");
    AddInt(*file, "Rix_Video_Aspect_Ratio", values._nAspect);
    AddText(*file, "Rix_Video_Aspect_Ratio_str", AspectText(values._nAspect));
    AddInt(*file, "Rix_Video_Bitrate", values._nRate);
    // The audio codec is always written as 0, PCM, whatever the table holds.
    AddText(*file, "Rix_Audio_Codec", "0");
    AddText(*file, "Rix_Audio_Codec_str", "PCM");
    AddInt(*file, "Rix_Nb_Audio_Monos", values._nAudios);
    AddInt(*file, "Rix_Nb_Videos", values._nVideoChannels);
    // Creation times come from the material id only; no creation time stored with the clip is
    // given here.
    if (!AddCreationTimes(*file, values._szMaterialId))
        _log.Log("CValdrinView::GetFTPInfos() failed to initialize Rix_Creation_Time from MaterialID [%s]",
                 values._szMaterialId.c_str());
    AddText(*file, "Parvex_Backup_Time_str", backupTime);

    // Bit 0x100 marks a hex-coded Unicode clip id, which is decoded before it is written.
    if (auto umid = CServerClipTable::ReadText(table, "CLIPID"))
        AddText(*clip, "Rix_UmID", values._nUnicodeFlags & 0x100 ? CServerClipTable::DecodeUnicodeHex(*umid) : *umid);
    if (auto varId = CServerClipTable::ReadVarId(table))
        AddText(*clip, "Rix_VarID", values._nUnicodeFlags & 0x2000 ? "UNICODE" : *varId);
    AddText(*clip, "Rix_NumClip", FormatText("%03d", values._nClipNumber));
    AddText(*clip, "Rix_Camera", values._szCamera);
    AddText(*clip, "Rix_Camera_Pref", values._szCameraPref);
    AddText(*clip, "Rix_Camera_Label", values._szCameraLabel);
    AddText(*clip, "Rix_Rating", values._szRating);
    AddInt(*clip, "Rix_TC_System", values._nTcSystem);
    AddText(*clip, "Rix_TC_System_str", TcSystemText(values._nTcSystem));
    AddLong(*clip, "Rix_Offset_TC", offset);
    AddULong(*clip, "Rix_Short_IN", static_cast<uint32_t>(shortIn));
    AddText(*clip, "Rix_Short_IN_TC_str", TimecodeText(Sum(shortIn, offset), system));
    AddULong(*clip, "Rix_Short_REF", static_cast<uint32_t>(values._nShortRef));
    AddText(*clip, "Rix_Short_REF_TC_str", TimecodeText(Sum(values._nShortRef, offset), system));
    AddULong(*clip, "Rix_Short_OUT", static_cast<uint32_t>(shortOut));
    AddText(*clip, "Rix_Short_OUT_TC_str", TimecodeText(Sum(shortOut, offset), system));
    AddULong(*clip, "Rix_Clip_Duration", static_cast<uint32_t>(Difference(shortOut, shortIn)));
    AddText(*clip, "Rix_Clip_Duration_str", TimecodeText(static_cast<uint32_t>(Difference(shortOut, shortIn)), system));
    if (clipNameText)
        AddText(*clip, "Rix_ClipName",
                values._nUnicodeFlags & 0x200 ? CServerClipTable::DecodeUnicodeHex(*clipNameText) : *clipNameText);
    AddFTPKeywords(table, *clip, values._nUnicodeFlags);
    // The clip node and the fill-and-key values of the table complete the job; FinishClipJob's
    // result is returned as is.
    return FinishClipJob(doc, clip, values._szClipIdSrc, values._nFillAndKeyType, values._szFillAndKey, "GetFTPInfos",
                         job);
}
