/*
 * Turns an ingest job text into checked values and a composition. Parse repairs the text into XML,
 * reads it with libxml2 and keeps the root's plain children, and those of <private>, as name/value
 * items in document order. Check then validates the numbers and works out the frame rate,
 * drop-frame counting, trim points and start frame. The getters, Attributes and MakeComposition
 * are meaningful only after Parse or Load succeeds. StartAt and EndAt may move the trims
 * afterwards, before MakeComposition builds the container from all of them.
 */
#include "outside/tessan/CIngestJob.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/CIngestPoints.h"
#include "outside/qo/Generic/ContainerIF.h"
#include "outside/qo/Generic/Filelist.h"
#include "outside/qo/Generic/HelperIF.h"
#include "outside/qo/Generic/MasterMobIF.h"
#include "outside/tessan/HelperPtr.h"

namespace tessan
{

namespace
{

// Parse refuses larger texts before repairing them.
constexpr size_t kMaxJobBytes = 4u << 20;
// The upper bound of KorvonAudios; Tracks gives one entry more than the audio count.
constexpr int32_t kMaxAudioTracks = 8;
constexpr const char* kAudioCompression = "Mirel::WAVE::Uncompressed";

// Timecode systems the job's metadata may name, for the drop-frame choice.
constexpr int kSystem30NonDrop = 5;
constexpr int kSystem60NonDrop = 8;

// Lets the unique_ptr in Parse free the libxml document on every return.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool EqualNoCase(const std::string& a, const std::string& b)
{
    // The lengths are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// True only when the whole text is a decimal integer within int64_t: "", " 12" and "12a" fail,
// "-12" passes.
bool ParseInt(const std::string& text, int64_t& value)
{
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && ptr == end;
}

// The browser's text opens with "<?xml>" and sends ampersands bare: make it XML. Its second replacement turned
// every "&amp;" into "&", so the only references left are those its document writes for '<' and '>'; every other
// ampersand is a byte of a name or value ("x&amp;y.mxf" and "R&D;.mxf" are names as they stand).
std::string Repair(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 64);
    size_t start = 0;
    // Leading white space is checked for the declaration and dropped from the output either way.
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    if (text.compare(start, 6, "<?xml>") == 0)
        start += 6;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '&')
            out += c;
        else if (text.compare(i, 4, "&lt;") == 0 || text.compare(i, 4, "&gt;") == 0)
            out += c;
        else
            out += "&amp;";
    }
    return out;
}

std::string NodeText(xmlNodePtr node)
{
    // Takes the text of the node and all its descendants joined; a null result becomes an empty
    // string.
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

// Elements that hold elements are containers and are never taken as values.
bool HasElementChildren(xmlNodePtr node)
{
    for (xmlNodePtr child = node->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE)
            return true;
    return false;
}

// Searches depth first in document order, below node only, and returns the first match.
xmlNodePtr FindElement(xmlNodePtr node, const char* name)
{
    for (xmlNodePtr child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        if (std::strcmp(reinterpret_cast<const char*>(child->name), name) == 0)
            return child;
        if (xmlNodePtr found = FindElement(child, name))
            return found;
    }
    return nullptr;
}

// Receiver attribute names of the job's values; empty for a value the receiver does not read.
struct Mapping {
    const char* value;
    const char* attribute;
    const char* category;
};
constexpr Mapping kMappings[] = {
    {"KorvoBlockSizeMB", "QO_KORVO_BLOCKSIZE", "_USER"},
    {"Tardix", "QO_KORVO_TARDIX", "_USER"},
    {"directory", "QO_KORVO_DIRNAME", "_USER"},
    {"lookupname", "QO_KORVO_CLIPNAME", "_USER"},
    {"TrimClip", "TRIM_SUBCLIP", "_EXPORT"},
};
// An unmapped Korvo item becomes QO_KORVO_ plus the rest of its name in upper case: "KorvoFps"
// gives "QO_KORVO_FPS".
constexpr const char* kKorvoPrefix = "Korvo";
constexpr const char* kAttributePrefix = "QO_KORVO_";
// The job's own live flag, the receiver's QO_KORVO_RECORDING.
constexpr const char* kRecordingItem = "KorvoRecording";
constexpr const char* kMetadataElement = "Korvo_Metadatas";

// Values checked as numbers: name, lowest, highest.
struct NumberRule {
    const char* name;
    int64_t low;
    int64_t high;
};
// Only values present are checked, and both bounds are inclusive. INT32_MIN to UINT32_MAX accepts
// a 32-bit count written either signed or unsigned.
constexpr NumberRule kNumberRules[] = {
    {"KorvoFps", 1, 120},
    {"KorvoTCIn", INT32_MIN, UINT32_MAX},
    {"KorvoTCOut", INT32_MIN, UINT32_MAX},
    {"KorvonAudios", 0, kMaxAudioTracks},
    {"KorvoRate", 1, 100000},
    {"KorvoClipIn", INT32_MIN, INT32_MAX},
    {"KorvoClipOut", INT32_MIN, INT32_MAX},
    {"KorvoRixFstFld", INT32_MIN, INT32_MAX},
    {"KorvoBlockSizeMB", 1, 100000000},
    {"KorvoPrimaryTC", INT32_MIN, INT32_MAX},
    {"KorvonAudioBits", 16, 24},
    {"KorvonVideoChannels", 0, UINT32_MAX},
    {"TrimClip", 0, 1},
    {"Tardix", 0, 1},
    {"TrimGuardBand", 0, UINT32_MAX},
    {"Rix_Offset_TC", INT32_MIN, UINT32_MAX},
    {"Rix_IN", 0, UINT32_MAX},
};

}  // namespace

// Always false, so callers can return its result straight away.
bool CIngestJob::Fail(const std::string& reason)
{
    _strError = "ingest job: " + reason;
    return false;
}

bool CIngestJob::Load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fail("cannot read " + path + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eofbit, so only bad() counts as a read error.
    if (in.bad())
        return Fail("cannot read " + path + ": " + std::strerror(errno));
    return Parse(text);
}

std::string CIngestJob::XmlOf(const std::string& text)
{
    return Repair(text);
}

bool CIngestJob::Parse(const std::string& text)
{
    // Cleared first, so a failed parse leaves no items from an earlier job.
    _items.clear();
    if (text.size() > kMaxJobBytes)
        return Fail("the document is larger than " + std::to_string(kMaxJobBytes) + " bytes");
    const std::string xml = Repair(text);
    // NONET forbids fetches over the network. NOERROR and NOWARNING keep libxml from printing; the
    // reason comes from xmlGetLastError.
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
        const xmlError* error = xmlGetLastError();
        std::string reason = error && error->message ? error->message : "parse error";
        // Trailing newlines are stripped so the reason fits inside the one-line message.
        while (!reason.empty() && reason.back() == '\n')
            reason.pop_back();
        return Fail("not XML (" + reason + (error ? " at line " + std::to_string(error->line) : "") + ")");
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root || std::strcmp(reinterpret_cast<const char*>(root->name), "ingestdrag") != 0)
        return Fail("the root element is not <ingestdrag>");
    // Only the root's direct children and those of <private> become items. From the metadata
    // element, only the three named items are looked up, at any depth.
    for (xmlNodePtr node = root->children; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        std::string name = reinterpret_cast<const char*>(node->name);
        if (name == "private") {
            for (xmlNodePtr value = node->children; value; value = value->next) {
                if (value->type != XML_ELEMENT_NODE)
                    continue;
                std::string valueName = reinterpret_cast<const char*>(value->name);
                if (valueName == kMetadataElement) {
                    // The file items come first: their offset is the one the media's timecodes carry.
                    for (const char* item : {"Rix_TC_System", "Rix_Offset_TC", "Rix_IN"})
                        if (xmlNodePtr found = FindElement(value, item))
                            _items.push_back({item, NodeText(found)});
                } else if (!HasElementChildren(value)) {
                    // Duplicates are kept in order; Value and Has use the first.
                    _items.push_back({valueName, NodeText(value)});
                }
            }
        } else if (!HasElementChildren(node)) {
            _items.push_back({name, NodeText(node)});
        }
    }
    return Check();
}

// An absent value and an empty one both give ""; Has tells them apart.
std::string CIngestJob::Value(const std::string& name) const
{
    for (const Item& item : _items)
        if (item.name == name)
            return item.value;
    return "";
}

bool CIngestJob::Has(const std::string& name) const
{
    return std::any_of(_items.begin(), _items.end(), [&name](const Item& item) { return item.name == name; });
}

bool CIngestJob::IsLive() const
{
    std::string name = Value("lookupname");
    // The suffix test ignores case, so "clip.trn" is live. A name shorter than four characters
    // never is.
    return _bLive || Value(kRecordingItem) == "1" ||
           (name.size() >= 4 && EqualNoCase(name.substr(name.size() - 4), ".TRN"));
}

bool CIngestJob::Check()
{
    // Numbers are checked before the required values, so the later stoi and stoll calls only see
    // integers already in range.
    for (const NumberRule& rule : kNumberRules) {
        if (!Has(rule.name))
            continue;
        int64_t value = 0;
        std::string text = Value(rule.name);
        if (!ParseInt(text, value) || value < rule.low || value > rule.high)
            return Fail(std::string(rule.name) + " \"" + text + "\" is not a number from " + std::to_string(rule.low) +
                        " to " + std::to_string(rule.high));
    }
    if (Value("lookupname").empty())
        return Fail("no <lookupname>");
    if (!Has("KorvoFps"))
        return Fail("no <KorvoFps>");
    _nFps = std::stoi(Value("KorvoFps"));
    // Passing the 1 to 120 rule is not enough; only these four rates are accepted.
    if (_nFps != 25 && _nFps != 30 && _nFps != 50 && _nFps != 60)
        return Fail("KorvoFps " + std::to_string(_nFps) + " is not 25, 30, 50 or 60");
    _nAudios = Has("KorvonAudios") ? std::stoi(Value("KorvonAudios")) : 0;

    // -1 stands for an absent value.
    auto number = [this](const char* name) { return Has(name) ? std::stoll(Value(name)) : -1; };
    // The timecodes are 32-bit field counts, which the server's description may write signed.
    auto fields = [&number, this](const char* name) {
        const int64_t value = number(name);
        // A stored -2 becomes 4294967294, while an absent value stays -1.
        return Has(name) && value < 0 ? value + (int64_t{1} << 32) : value;
    };
    // Two fields per frame up to 30 frames/s, one at 50 and 60.
    const uint32_t perFrame = _nFps <= 30 ? 2 : 1;
    // Builds the points for one counting, so the drop choice below can try both before the final
    // read.
    auto read = [&](bool drop) {
        CIngestPoints points(static_cast<uint32_t>(_nFps), drop, perFrame);
        points._nMarkIn = points.FramesOfLabel(Value("markin"));
        points._nMarkOut = points.FramesOfLabel(Value("markout"));
        points._nTcIn = fields("KorvoTCIn");
        points._nTcOut = fields("KorvoTCOut");
        points._nClipIn = number("KorvoClipIn");
        points._nClipOut = number("KorvoClipOut");
        points._bTrim = Value("TrimClip") == "1";
        // The browser writes a negative guard band as its unsigned 32-bit value.
        points._nGuardBand =
            Has("TrimGuardBand") ? static_cast<int32_t>(static_cast<uint32_t>(number("TrimGuardBand"))) : 0;
        points._nFirstField = Has("KorvoRixFstFld") ? number("KorvoRixFstFld") : 0;
        if (Has("Rix_Offset_TC"))
            points._nOffsetTc = number("Rix_Offset_TC");
        points._bServerMarks = EqualNoCase(Value("KorvoFileType"), "RixFTP");
        // A server clip's Rix_IN is the point selected; a clip file's is its first stored field.
        if (Has("Rix_IN") && !points._bServerMarks)
            points._nStoredFirst = number("Rix_IN");
        return points;
    };
    // Drop-frame labels at 29.97 and 59.94 unless the job tells otherwise: its timecode system, or untrimmed marks
    // that are the labels of its timecodes in one counting only.
    int64_t system = 0;
    // At 25 and 50 frames/s the count is never drop-frame.
    if (_nFps != 30 && _nFps != 60) {
        _bDrop = false;
    } else if (ParseInt(Value("Rix_TC_System"), system)) {
        // Drop-frame unless the system equals the non-drop one for this rate.
        _bDrop = system != (_nFps == 30 ? kSystem30NonDrop : kSystem60NonDrop);
    } else {
        auto labelsFit = [&](bool drop) {
            const CIngestPoints points = read(drop);
            return points._nTcIn >= 0 && points._nTcOut >= 0 && points._nMarkIn == points.LabelOfField(points._nTcIn) &&
                   points._nMarkOut == points.LabelOfField(points._nTcOut);
        };
        // Non-drop is chosen only when the marks fit the timecodes as non-drop labels and not as
        // drop labels; otherwise drop.
        _bDrop = labelsFit(true) || !labelsFit(false);
    }

    CIngestPoints points = read(_bDrop);
    // FramesOfLabel gives a negative value for a label it cannot read.
    if (points._nMarkIn < 0)
        return Fail("markin \"" + Value("markin") + "\" is not a timecode at " + std::to_string(_nFps) + " frames/s");
    if (points._nMarkOut < 0)
        return Fail("markout \"" + Value("markout") + "\" is not a timecode at " + std::to_string(_nFps) + " frames/s");
    std::string why;
    if (!points.Read(&why))
        return Fail(why);
    _nReceiverField = points.ReceiverFirstField();
    _nDuration = static_cast<int32_t>(points.Count());
    _nTrimIn = static_cast<int32_t>(points.FirstFrame());
    // The trim out is one past the last frame taken.
    _nTrimOut = _nTrimIn + _nDuration;
    _nStartFrame = points.StartFrame();
    _bClipTimecodes = points.ClipFields() >= 0;
    _nDescribedFields.reset();
    // A whole clip is reported only when it has timecodes, is untrimmed and both marks are exactly
    // their labels.
    if (_bClipTimecodes && !points._bTrim && points._nMarkIn == points.LabelOfField(points._nTcIn) &&
        points._nMarkOut == points.LabelOfField(points._nTcOut))
        _nDescribedFields = points.ClipFields();
    // The error text is cleared only on success, so a failure leaves its reason in Error().
    _strError.clear();
    return true;
}

int32_t CIngestJob::VideoStandard() const
{
    // 30 and 60 frames/s map to the 29.97 Hz standard; every other rate maps to 25 Hz.
    return _nFps == 30 || _nFps == 60 ? Qo::Generic::kVideoStandard2997Hz : Qo::Generic::kVideoStandard25Hz;
}

std::vector<int32_t> CIngestJob::Tracks() const
{
    std::vector<int32_t> tracks;
    // With two audio tracks this gives {0, 1, 2}.
    for (int32_t track = 0; track <= _nAudios; ++track)
        tracks.push_back(track);
    return tracks;
}

std::vector<Qo::Generic::Attribute> CIngestJob::Attributes() const
{
    std::vector<Qo::Generic::Attribute> attributes;
    for (const Item& item : _items) {
        auto mapping = std::find_if(std::begin(kMappings), std::end(kMappings),
                                    [&item](const Mapping& m) { return item.name == m.value; });
        if (mapping != std::end(kMappings)) {
            // After StartAt the job's own TrimClip is dropped, and TRIM_SUBCLIP "1" is added once
            // at the end.
            if (_bStartedAt && item.name == "TrimClip")
                continue;
            attributes.push_back({mapping->category, mapping->attribute, item.value});
        } else if (item.name == kRecordingItem) {
            // The receiver's live flag is IsLive's, given once below.
            continue;
        } else if (item.name.starts_with(kKorvoPrefix) && item.name.size() > std::strlen(kKorvoPrefix)) {
            std::string name = kAttributePrefix + item.name.substr(std::strlen(kKorvoPrefix));
            std::transform(name.begin(), name.end(), name.begin(), [](char c) { return std::toupper(c); });
            // The guard band before a trimmed clip's in is taken by starting the receiver that much earlier.
            const bool firstField = item.name == "KorvoRixFstFld";
            // KorvoRixFstFld carries _nReceiverField, which StartAt sets to 0.
            attributes.push_back({"_USER", name, firstField ? std::to_string(_nReceiverField) : item.value});
        }
    }
    if (IsLive())
        attributes.push_back({"_USER", "QO_KORVO_RECORDING", "1"});
    if (_bStartedAt)
        attributes.push_back({"_EXPORT", "TRIM_SUBCLIP", "1"});
    return attributes;
}

void CIngestJob::StartAt(int64_t first)
{
    // The duration is kept: first 100 with duration 250 gives a trim of 100 to 350.
    _nTrimIn = static_cast<int32_t>(first);
    _nTrimOut = _nTrimIn + _nDuration;
    // The receiver takes a first field over the trim.
    _nReceiverField = 0;
    _bStartedAt = true;
}

void CIngestJob::EndAt(int64_t end)
{
    // An end before the trim in is raised to it: trim in 100 with end 80 gives duration 0.
    _nTrimOut = static_cast<int32_t>(std::max<int64_t>(end, _nTrimIn));
    _nDuration = _nTrimOut - _nTrimIn;
}

Qo::Generic::TimeCode CIngestJob::StartTimeCode() const
{
    // Uses the same fields-per-frame rule as Check.
    const CIngestPoints points(static_cast<uint32_t>(_nFps), _bDrop, _nFps <= 30 ? 2 : 1);
    int32_t hours = 0, minutes = 0, seconds = 0, frames = 0;
    points.LabelOfFrames(_nStartFrame, &hours, &minutes, &seconds, &frames);
    return Qo::Generic::TimeCode(_nFps, _bDrop, hours, minutes, seconds, frames);
}

std::string CIngestJob::VideoCompression() const
{
    std::string dataType = Value("KorvoDataType");
    if (EqualNoCase(dataType, "DVCPro"))
        return "Mirel::DVCPRO::" + Value("KorvoRate");
    if (EqualNoCase(dataType, "Hydrel"))
        return "Mirel::HD::Hydrel";
    return "Mirel::MPEG2::" + Value("KorvoRate");
}

std::string CIngestJob::ClipName() const
{
    // printname is preferred when it is not empty.
    return Value("printname").empty() ? Value("lookupname") : Value("printname");
}

std::string CIngestJob::MakeComposition()
{
    HelperPtr helper(Qo::Generic::CreateHelper(Qo::Generic::kContainerAAF));
    if (!helper) {
        Fail("cannot create a composition helper");
        return "";
    }
    // The container's bytes land in this buffer and are read back after ReturnContainer.
    Qo::Generic::ContainerBuffer* buffer = helper->NewContainerBuffer(0, 0);
    Qo::Generic::ContainerIF* container = helper->OpenNewContainer(buffer, 0, 3);
    if (!container) {
        Fail(std::string("cannot make a composition: ") + helper->GetLastError());
        return "";
    }
    Qo::Generic::Filelist filelist(Tracks(), StartTimeCode(), ClipName().c_str(), Qo::Generic::TapeMobIF::TapeVitals(),
                                   VideoCompression().c_str(), kAudioCompression, _nFps);
    for (const Qo::Generic::Attribute& a : Attributes())
        filelist.SetSubATTR(a.category.c_str(), a.name.c_str(), a.value.c_str());
    bool ok = filelist.PutIntoFile(container);
    std::vector<Qo::Generic::MobID> masters = container->GetMasterMobIDs();
    // A master mob is opened only when the file list went in and the container holds exactly one
    // master.
    auto* master = ok && masters.size() == 1
                       ? dynamic_cast<Qo::Generic::MasterMobIF*>(container->OpenMob(masters.front()))
                       : nullptr;
    if (master) {
        master->SetDuration(_nDuration);
        master->SetTrim(_nTrimIn, _nTrimOut);
        master->SetVideoStandard(VideoStandard());
        // The mob is released before the container is handed back.
        container->ReleaseMob(master);
    }
    // The container goes back to the helper even when no master was set, before the failure is
    // reported.
    if (!helper->ReturnContainer(container) || !master) {
        Fail("cannot make the composition's master mob");
        return "";
    }
    // The container's bytes are copied with their length, so NUL bytes survive.
    return std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetSize());
}

}  // namespace tessan
