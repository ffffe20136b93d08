/*
 * Writes and reads a media folder: one picture file, one WAV file per audio track and an XML
 * manifest that names them and records the transfer's result. CMediaWriter is used in order: Open
 * (take the folder's lock, drop temporary and earlier records, sync the folder, open the picture
 * file), then Add per frame, then Close, which closes the media before writing the manifest
 * through WriteFileDurably. CMediaReader parses that manifest with libxml2, accepts it only when
 * its result says complete, and rebuilds each picture's byte range from the recorded calls for
 * random reads.
 */
#include "outside/tessan/MediaFolder.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "outside/tessan/DurableFile.h"
#include "platform/File.h"

namespace tessan
{

namespace
{

// The picture file's name without its extension, which PictureExtension adds from the data type.
constexpr const char* kPictureBase = "video";
// Audio tracks run from 1 to this; both the writer and the reader refuse any other track number.
constexpr int32_t kMaxAudioTrack = 8;
// Bytes of one picture or one audio frame that the folder accepts.
constexpr uint32_t kMaxFrameBytes = 64u << 20;

// Deleter for the unique_ptr in CMediaReader::Open, so the parsed document is freed on every
// return path.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// libxml2 takes names as unsigned char strings; this casts a C string to that type.
const xmlChar* X(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

// The text as XML character data, fit for an attribute too: markup characters and line ends as references, and
// what XML cannot hold (control characters, bytes that are no UTF-8) as "?".
void AppendEscaped(std::string& xml, const std::string& text)
{
    // The index advances by a whole UTF-8 sequence when one is accepted, else by one byte.
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Example: "é" as C3 A9 gives length 2 with a valid continuation byte and is copied as it
        // is; a lone C0 or any continuation byte as a lead gives length 0 and becomes "?".
        if (c >= 0x80) {
            // The length of a well-formed UTF-8 sequence starting here, 0 for none.
            const size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                                  : c >= 0xE0 && c <= 0xEF ? 3
                                  : c >= 0xF0 && c <= 0xF4 ? 4
                                                           : 0;
            // A sequence cut off by the end of the text is not whole.
            bool whole = length != 0 && i + length <= text.size();
            for (size_t k = 1; whole && k < length; ++k)
                whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
            // No surrogates, nothing past U+10FFFF, no overlong three- or four-byte forms, no U+FFFE or U+FFFF.
            const auto next = whole ? static_cast<unsigned char>(text[i + 1]) : 0;
            const auto third = whole && length > 2 ? static_cast<unsigned char>(text[i + 2]) : 0;
            // Example: ED A0 80, a surrogate, fails the ED test; EF BF BE, U+FFFE, fails the last
            // test.
            whole = whole && !(c == 0xE0 && next < 0xA0) && !(c == 0xED && next >= 0xA0) &&
                    !(c == 0xF0 && next < 0x90) && !(c == 0xF4 && next >= 0x90) &&
                    !(c == 0xEF && next == 0xBF && third >= 0xBE);
            if (whole)
                xml.append(text, i, length);
            else
                xml += '?';
            // Only the lead byte is consumed on failure, so each following byte is judged on its
            // own and stray continuation bytes each become "?".
            i += whole ? length : 1;
            continue;
        }
        // ASCII: markup characters and the quote become entities; tab and line ends become numeric
        // references, so an attribute keeps them through the parser's normalization.
        switch (c) {
            case '&':
                xml += "&amp;";
                break;
            case '<':
                xml += "&lt;";
                break;
            case '>':
                xml += "&gt;";
                break;
            case '"':
                xml += "&quot;";
                break;
            case '\t':
                xml += "&#9;";
                break;
            case '\n':
                xml += "&#10;";
                break;
            case '\r':
                xml += "&#13;";
                break;
            default:
                // Other control characters are not allowed in XML 1.0.
                xml += c < 0x20 ? '?' : static_cast<char>(c);
                break;
        }
        ++i;
    }
}

// Reads the whole attribute as a decimal int64: false when it is missing, empty, has trailing
// characters or overflows. For "12x", from_chars stops at "x" and the call returns false, although
// value may already hold 12.
bool Prop(xmlNodePtr node, const char* name, int64_t& value)
{
    xmlChar* text = xmlGetProp(node, X(name));
    if (!text)
        return false;
    const char* begin = reinterpret_cast<const char*>(text);
    const char* end = begin + std::strlen(begin);
    auto [ptr, ec] = std::from_chars(begin, end, value);
    bool ok = begin != end && ec == std::errc() && ptr == end;
    // Freed after parsing, whatever the result, since libxml2 allocated the text.
    xmlFree(text);
    return ok;
}

// A missing attribute reads as an empty string.
std::string Prop(xmlNodePtr node, const char* name)
{
    xmlChar* text = xmlGetProp(node, X(name));
    std::string value = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return value;
}

bool IsElement(xmlNodePtr node, const char* name)
{
    // Only element nodes are compared, so the text and whitespace nodes between elements are
    // passed over.
    return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// A file name from the manifest stays inside the folder.
bool IsPlainName(const std::string& name)
{
    // Refuses any slash and the dot names, so a manifest's "../x" or "a/b" is never opened.
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

std::string AudioName(int32_t track)
{
    // For example, track 3 gives "audio3.wav"; the writer, the manifest and the error texts all
    // use this name.
    return "audio" + std::to_string(track) + ".wav";
}

std::string PictureExtension(const std::string& dataType)
{
    // An exact match ignoring case: "dvcpro" gives ".dv", while "DVCPro50" differs in length and
    // falls through to ".m2v".
    auto is = [&dataType](const char* name) {
        return dataType.size() == std::strlen(name) &&
               std::equal(dataType.begin(), dataType.end(), name,
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    };
    if (is("DVCPro"))
        return ".dv";
    if (is("Hydrel"))
        return ".dnxhd";
    return ".m2v";
}

// ---- writing

bool CMediaWriter::Fail(const std::string& reason)
{
    // Only the first failure is kept; later ones still return false without replacing it.
    if (_strError.empty())
        _strError = reason;
    return false;
}

bool CMediaWriter::Open(const std::string& folder, const std::string& dataType)
{
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return Fail("cannot make the folder " + folder + ": " + ec.message());
    // One ingest at a time writes a folder: two would mix their media under one record.
    if (!_lock.TryLock(folder))
        return Fail(errno == EWOULDBLOCK ? "the media folder " + folder + " is being written by another ingest"
                                         : "cannot hold the folder " + folder + ": " + platform::ErrorText(errno));
    // Held, the folder's temporary records are those of writers that died before renaming them.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        for (const char* record : {kManifestName, kCompositionName})
            if (name.starts_with(std::string(record) + ".") && name.ends_with(".part"))
                std::filesystem::remove(entry.path(), ec);
    }
    // An earlier ingest in the folder loses its records before any of its media is touched: killed from here
    // on, the folder claims nothing over media being replaced. The manifest goes first, as it holds the claim.
    for (const char* record : {kManifestName, kCompositionName}) {
        const std::filesystem::path path = std::filesystem::path(folder) / record;
        // Removing a record that is not there leaves ec clear, so a fresh folder passes.
        std::filesystem::remove(path, ec);
        if (ec)
            return Fail("cannot remove the earlier " + path.string() + ": " + ec.message());
    }
    // The removals must last before any media file is rewritten; otherwise a crash could leave an
    // old manifest over new media.
    if (!platform::File::SyncFolder(folder))
        return Fail("cannot sync the folder " + folder + ": " + platform::ErrorText(errno));
    _strFolder = folder;
    _strPictureName = kPictureBase + PictureExtension(dataType);
    std::string path = (std::filesystem::path(folder) / _strPictureName).string();
    // Opened last: a failure here leaves _strFolder set but no picture file open.
    if (!_pictures.Open(path))
        return Fail("cannot write " + path + ": " + _pictures.ErrorText());
    return true;
}

bool CMediaWriter::Add(int32_t track, const uint8_t* data, uint32_t size, uint32_t samples)
{
    // Pictures on track 0 get only these checks; audio must also match a sample width below.
    if (!data || size == 0 || size > kMaxFrameBytes)
        return Fail("track " + std::to_string(track) + ": a frame of " + std::to_string(size) + " bytes");
    if (track == 0) {
        if (!_pictures.Append(data, size))
            return Fail("cannot write the pictures: " + _pictures.ErrorText());
        return true;
    }
    if (track < 1 || track > kMaxAudioTrack)
        return Fail("a frame of track " + std::to_string(track));
    // The sample width is what the receiver delivers: the bytes per sample.
    if (samples == 0 || size % samples != 0 || (size / samples != 2 && size / samples != 3))
        return Fail("track " + std::to_string(track) + ": " + std::to_string(size) + " bytes for " +
                    std::to_string(samples) + " samples are not 16- or 24-bit samples");
    int32_t bits = static_cast<int32_t>(size / samples * 8);
    auto& wav = _audio[track];
    // A track's WAV file is made at its first frame with that frame's width; every later frame
    // must keep it.
    if (!wav) {
        wav = std::make_unique<CWavWriter>();
        std::string path = (std::filesystem::path(_strFolder) / AudioName(track)).string();
        if (!wav->Open(path, bits))
            return Fail("cannot write " + path + ": " + std::strerror(errno));
    } else if (wav->Bits() != bits) {
        return Fail("track " + std::to_string(track) + " changes from " + std::to_string(wav->Bits()) + " to " +
                    std::to_string(bits) + "-bit samples");
    }
    if (!wav->Append(data, size))
        return Fail("cannot write the samples of track " + std::to_string(track) + ": " + std::strerror(errno));
    return true;
}

// Ordered by track number, as the map holds them.
std::map<int32_t, int32_t> CMediaWriter::AudioBits() const
{
    std::map<int32_t, int32_t> bits;
    for (const auto& [track, wav] : _audio)
        bits[track] = wav->Bits();
    return bits;
}

bool CMediaWriter::Close(int32_t code, bool complete, int64_t frames, const std::string& text)
{
    // The manifest says complete only when every media file also closed whole; it is still written
    // when a close fails, to record the result, and either failure makes Close return false.
    const bool closed = CloseMedia(complete);
    return WriteManifest(code, complete && closed, frames, text) && closed;
}

bool CMediaWriter::CloseMedia(bool whole)
{
    // Each writer's close is the file's one flush.
    bool ok = true;
    if (_pictures.IsOpen() && !_pictures.Close(whole))
        ok = Fail("cannot write the pictures: " + _pictures.ErrorText());
    for (auto& [track, wav] : _audio)
        if (!wav->Close(whole))
            ok = Fail("cannot write " + AudioName(track) + ": " + std::strerror(errno));
    return ok;
}

bool CMediaWriter::WriteManifest(int32_t code, bool complete, int64_t frames, const std::string& text)
{
    // Written as text: a document of a node per call costs more than the rest of the close.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tessanmedia>\n  <video track=\"0\" file=\"";
    AppendEscaped(xml, _strPictureName);
    xml += "\"/>\n";
    for (auto& [track, wav] : _audio)
        xml += "  <audio track=\"" + std::to_string(track) + "\" file=\"" + AudioName(track) + "\" bits=\"" +
               std::to_string(wav->Bits()) + "\"/>\n";
    // Reserves about 64 bytes per call line, plus the text and the closing elements.
    xml.reserve(xml.size() + _calls.size() * 64 + text.size() + 128);
    char line[128];
    for (const ManifestCall& call : _calls) {
        // Each call line is formatted into a fixed buffer, and n bytes of it are appended.
        const int n =
            std::snprintf(line, sizeof line, "  <call track=\"%d\" size=\"%u\" samples=\"%u\" code=\"%d\"/>\n",
                          call.track, call.size, call.samples, call.code);
        xml.append(line, static_cast<size_t>(n));
    }
    xml += "  <result code=\"" + std::to_string(code) + "\" complete=\"" + (complete ? "1" : "0") + "\" frames=\"" +
           std::to_string(frames) + "\">";
    AppendEscaped(xml, text);
    xml += "</result>\n</tessanmedia>\n";
    std::string path = (std::filesystem::path(_strFolder) / kManifestName).string();
    std::string error;
    // A complete manifest is synced with its folder; an incomplete one is not flushed, as it
    // claims nothing.
    if (!WriteFileDurably(path, xml, error, complete))
        return Fail(error);
    return true;
}

// ---- reading

bool CMediaReader::Fail(const std::string& reason)
{
    _strError = reason;
    return false;
}

bool CMediaReader::Open(const std::string& folder)
{
    std::filesystem::path dir(folder);
    std::string manifest = (dir / kManifestName).string();
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadFile(manifest.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc)
        return Fail("cannot read the manifest " + manifest);
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root || !IsElement(root, "tessanmedia"))
        return Fail(manifest + " is not a media manifest");
    std::string pictureName;
    uint64_t offset = 0;
    bool complete = false;
    // Picture i spans offsets i to i+1. Example: picture calls of 100 and 200 bytes give {0, 100,
    // 300}.
    _pictureOffsets.assign(1, 0);
    for (xmlNodePtr node = root->children; node; node = node->next) {
        // Reset for each node, so an attribute that fails to parse never carries over a value from
        // an earlier entry.
        int64_t track = 0, size = 0, code = 0;
        if (IsElement(node, "video")) {
            pictureName = Prop(node, "file");
        } else if (IsElement(node, "audio")) {
            std::string name = Prop(node, "file");
            // A repeated audio track replaces the earlier entry's reader.
            if (!Prop(node, "track", track) || track < 1 || track > kMaxAudioTrack || !IsPlainName(name))
                return Fail(manifest + ": a bad <audio> entry");
            auto wav = std::make_unique<CWavReader>();
            if (!wav->Load((dir / name).string()))
                return Fail(wav->Error());
            _audio[static_cast<int32_t>(track)] = std::move(wav);
        } else if (IsElement(node, "result")) {
            complete = Prop(node, "complete") == "1";
        } else if (IsElement(node, "call")) {
            if (!Prop(node, "track", track) || !Prop(node, "size", size) || !Prop(node, "code", code) || size < 0 ||
                size > kMaxFrameBytes)
                return Fail(manifest + ": a bad <call> entry");
            // Only successful, non-empty picture calls advance the offset, matching the bytes the
            // picture file holds.
            if (track == 0 && code == 0 && size > 0) {
                offset += static_cast<uint64_t>(size);
                _pictureOffsets.push_back(offset);
            }
        }
    }
    // Media of a transfer that did not end whole is no clip to play out, however much of it is there.
    if (!complete)
        return Fail(manifest + " records no complete transfer");
    if (!IsPlainName(pictureName))
        return Fail(manifest + " names no picture file");
    std::string picturePath = (dir / pictureName).string();
    std::error_code ec;
    uintmax_t fileSize = std::filesystem::file_size(picturePath, ec);
    if (ec)
        return Fail("cannot read " + picturePath);
    // The picture file must hold every byte the calls list; bytes past the last listed picture are
    // allowed.
    if (offset > fileSize)
        return Fail(picturePath + " holds " + std::to_string(fileSize) + " bytes, the manifest lists " +
                    std::to_string(offset));
    if (!_pictures.Open(picturePath))
        return Fail("cannot read " + picturePath);
    return true;
}

bool CMediaReader::Picture(size_t index, std::vector<uint8_t>& bytes)
{
    // Refuses an index past the counted pictures, and reads nothing when the picture file is not
    // open.
    if (index >= PictureCount() || !_pictures.IsOpen())
        return false;
    uint64_t begin = _pictureOffsets[index];
    // The picture's size is the gap between its offset and the next one.
    bytes.resize(static_cast<size_t>(_pictureOffsets[index + 1] - begin));
    return _pictures.Read(begin, bytes.data(), bytes.size());
}

const CWavReader* CMediaReader::Audio(int32_t track) const
{
    auto it = _audio.find(track);
    return it == _audio.end() ? nullptr : it->second.get();
}

}  // namespace tessan
