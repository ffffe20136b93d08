/*
 * Builds the ingest job's XML and the texts around it. CreateJobDocument makes the document and
 * root, AddJobHead writes the head and returns the "private" node, and AddMetadataTree hangs the
 * file and clip nodes under that node; the Add* helpers then fill those nodes with text-only
 * children. FinishJobText and FixedCopyText rewrite a serialised text with ReplaceAll: one for the
 * service, one for the copy WriteFixedCopy puts on disk. NameRefusal and ShownName walk a name one
 * UTF-8 character at a time to decide whether the job can carry it and how to show it.
 */
#include "browser/IngestJobXml.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "browser/TimeConversions.h"
#include "common/CTimeCode.h"
#include "common/CodePages.h"
#include "common/FormatText.h"
#include "parvex/MXFId.h"
#include "platform/File.h"
#include "platform/Paths.h"

namespace ingestjob
{

namespace
{

constexpr const char* kFullDeclaration = "<?xml version=\"1.0\"?>";
constexpr const char* kShortDeclaration = "<?xml>";

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Scanning resumes after the inserted text, so a replacement is never scanned again:
        // replacing "&amp;" with "&" in "&amp;amp;" leaves "&amp;", not "&".
        at += to.size();
    }
    return text;
}

// The length of the character at name[at] as the job's XML holds it: a UTF-8 character other than U+FFFE and
// U+FFFF, which XML cannot hold; 0 when none starts there.
size_t XmlCharacterLength(const std::string& name, size_t at)
{
    const size_t length = Utf8CharLength(name, at);
    // The first two bytes are compared as a block, and the third byte picks one of the two refused
    // characters; any other three-byte character keeps its length.
    if (length == 3 && name.compare(at, 2, "\xEF\xBF") == 0 && (name[at + 2] == '\xBE' || name[at + 2] == '\xBF'))
        return 0;
    return length;
}

}  // namespace

std::string NameRefusal(const std::string& name)
{
    // The control test sees only the first byte of each character, since the loop steps over whole
    // characters; tab and newline are refused too.
    for (size_t at = 0; at < name.size();) {
        const size_t length = XmlCharacterLength(name, at);
        if (length == 0)
            return "is not UTF-8, which the job's XML cannot carry";
        if (static_cast<unsigned char>(name[at]) < 0x20)
            return "holds a control character, which the job's XML cannot carry";
        at += length;
    }
    // References are checked only after the whole name passed as UTF-8, so the first refusal found
    // is the one returned.
    return ReferenceRefusal(name);
}

std::string ReferenceRefusal(const std::string& name)
{
    // "&lt;" is tried before "&gt;": for "a&lt;b" the text is holds "&lt;", which the job text
    // gives as "<".
    for (const char* reference : {"&lt;", "&gt;"})
        if (name.find(reference) != std::string::npos)
            return FormatText("holds \"%s\", which the job text gives as \"%c\"", reference,
                              reference[1] == 'l' ? '<' : '>');
    return {};
}

std::string ShownName(const std::string& name)
{
    std::string shown;
    for (size_t at = 0; at < name.size();) {
        const size_t length = XmlCharacterLength(name, at);
        if (length == 0) {
            shown += FormatText("\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(name[at])));
            // Only the bad byte is skipped, so the walk picks up again at the next byte: 'a',
            // 0xFF, 'b' shows as "a\xFFb".
            ++at;
        } else {
            shown.append(name, at, length);
            at += length;
        }
    }
    return shown;
}

std::string FinishJobText(const std::string& serialised)
{
    // After this pass "&lt;" and "&gt;" are the only references left, which is why
    // ReferenceRefusal turns names holding them away.
    return ReplaceAll(ReplaceAll(serialised, kFullDeclaration, kShortDeclaration), "&amp;", "&");
}

std::string FixedCopyText(const std::string& jobText)
{
    // On a finished text a surviving "&amp;" is reduced once more, to "&".
    return ReplaceAll(ReplaceAll(jobText, kShortDeclaration, kFullDeclaration), "&amp;", "&");
}

bool WriteFixedCopy(const std::string& jobText, const std::string& path)
{
    const std::string text = FixedCopyText(jobText);
    const std::string local = platform::ToLocalPath(path);
    // The log folder may not exist yet on a fresh machine.
    std::error_code ec;
    // The error_code overload keeps a failure here from throwing; Open then decides the result.
    std::filesystem::create_directories(std::filesystem::path(local).parent_path(), ec);
    platform::File file;
    if (!file.Open(local, platform::File::Access::Write, platform::File::Disposition::CreateAlways))
        return false;
    // A short write counts as a failure, like a failed open.
    return file.Write(text.data(), text.size()) == static_cast<int64_t>(text.size());
}

std::unique_ptr<CXmlNode> CreateJobDocument(CXmlDocument& doc)
{
    if (!doc.Create())
        return nullptr;
    // The declaration goes in before the root, so it precedes the root in the document.
    doc.AddProcessingInstruction("xml", "version=\"1.0\"");
    return doc.CreateRootNode("ingestdrag");
}

std::unique_ptr<CXmlNode> AddJobHead(CXmlNode& root, const JobHead& head)
{
    // The names the clip is found by go in as their bytes or not at all: a conversion would name another file.
    const auto addName = [&root](const char* name, const std::string& text) {
        // No code-page fallback here: a name that SetTextString refuses leaves its element empty.
        if (auto node = root.AddChildNode(name))
            node->SetTextString(text.c_str());
    };
    AddText(root, "printname", head.printName);
    addName("lookupname", head.lookupName);
    AddText(root, "hostname", head.hostName);
    addName("directory", head.directory);
    AddText(root, "dllname", head.dllName);
    AddText(root, "dllversion", kDllVersion);
    AddText(root, "markin", head.markIn);
    AddText(root, "markout", head.markOut);
    auto priv = root.AddChildNode("private");
    // KorvoFps is written only when "private" was made; a null node is still returned for the
    // caller to test.
    if (priv)
        AddInt(*priv, "KorvoFps", head.fps);
    return priv;
}

MetadataNodes AddMetadataTree(CXmlNode& priv, const std::string& processingDevice)
{
    MetadataNodes nodes;
    auto metadata = priv.AddChildNode("Korvo_Metadatas");
    // Without the metadata node both returned nodes stay null; each must be checked on its own.
    if (!metadata)
        return nodes;
    if (auto general = metadata->AddChildNode("General_Infos"))
        nodes.file = general->AddChildNode("Parvex_File_Infos");
    if (nodes.file) {
        AddText(*nodes.file, "Rix_Device_Src", "Korvo Rix");
        AddText(*nodes.file, "Rix_Processing_Device", processingDevice);
    }
    if (auto clips = metadata->AddChildNode("Clips_Infos")) {
        if (auto clip = clips->AddChildNode("Clip"))
            nodes.clip = clip->AddChildNode("Parvex_Clip_Infos");
    }
    return nodes;
}

void AddText(CXmlNode& parent, const char* name, const std::string& text)
{
    auto node = parent.AddChildNode(name);
    // A text that is no UTF-8 is the system's 8-bit page.
    if (node && !node->SetTextString(text.c_str()) && !IsAscii(text))
        node->SetTextString(ConvertCodePage(text, 0, 65001).c_str());
}

void AddInt(CXmlNode& parent, const char* name, int32_t value)
{
    if (auto node = parent.AddChildNode(name))
        node->SetTextInt(value);
}

void AddLong(CXmlNode& parent, const char* name, int32_t value)
{
    if (auto node = parent.AddChildNode(name))
        node->SetTextLong(value);
}

void AddULong(CXmlNode& parent, const char* name, uint32_t value)
{
    if (auto node = parent.AddChildNode(name))
        node->SetTextULong(value);
}

void AddInt64(CXmlNode& parent, const char* name, int64_t value)
{
    if (auto node = parent.AddChildNode(name))
        node->SetTextInt64(value);
}

void AddFlag(CXmlNode& parent, const char* name, bool on)
{
    // Through AddText, so a flag is stored as the text "1" or "0".
    AddText(parent, name, on ? "1" : "0");
}

std::string TcSystemText(int32_t code)
{
    switch (code) {
        case 3:
            return "sys_25 (PAL)";
        case 4:
            return "sys_29.97 (NTSC)";
        case 5:
            return "sys_30 (NTSC)";
        default:
            return "undefined";
    }
}

std::string AspectText(int32_t code)
{
    switch (code) {
        case 1:
            return "1.0 (square)";
        case 2:
            return "4/3";
        case 3:
            return "16/9";
        case 4:
            return "2.21/1";
        default:
            return FormatText("unknown aspect %d ", static_cast<int>(code));
    }
}

std::string TimecodeText(uint32_t fields, uint32_t tcSystem)
{
    // Called on the class before tc is built, on every call.
    CTimeCode::SetDayWrapping(true);
    CTimeCode tc(fields, tcSystem);
    char text[CTimeCode::kTextSize];
    return tc.Format(text, sizeof text, 2);
}

CIngestPoints ClipPoints(uint32_t tcSystem, int64_t tcIn, int64_t tcOut, int64_t clipIn, int64_t clipOut, bool trim,
                         int32_t guardBand)
{
    // Built at field 0 only to read the system's frame rate, drop-frame setting and fields per
    // frame.
    const CTimeCode timing(0, tcSystem);
    CIngestPoints points(timing.GetFrameRate(), timing.IsDropFrame(), timing.GetFieldsPerFrame());
    points._nTcIn = tcIn;
    points._nTcOut = tcOut;
    points._nClipIn = clipIn;
    points._nClipOut = clipOut;
    points._bTrim = trim;
    points._nGuardBand = guardBand;
    return points;
}

std::string CalendarText(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    std::tm fields{};
    // gmtime_r prints the seconds as they stand, with no zone shift; a time it cannot break down
    // gives an empty text.
    if (!gmtime_r(&t, &fields))
        return {};
    char text[64];
    if (std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &fields) == 0)
        return {};
    return text;
}

bool AddCreationTimes(CXmlNode& parent, const std::string& materialId, std::optional<int64_t> gmt)
{
    // An empty id counts as success with nothing written.
    if (materialId.empty())
        return true;
    const int64_t created = MXFIdToTime(materialId.c_str());
    const std::string local = CalendarText(created);
    // Nothing is written when the first time cannot be printed.
    if (local.empty())
        return false;
    AddText(parent, "Rix_Creation_Time_str", local);
    int32_t hours = 0;
    // A GMT time the caller gives is used as it is; only without one is the id's time converted
    // from local.
    const std::string gmtText = CalendarText(gmt ? *gmt : LocalTimeToUtc(created, &hours));
    if (gmtText.empty())
        return false;
    AddText(parent, "Rix_Creation_Time_GMT_str", gmtText);
    return true;
}

}  // namespace ingestjob
