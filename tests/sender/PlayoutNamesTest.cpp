// Clip names as operators type them, played out through the transfer service and libDornsend.so to clip files
// (with their side-car and job XML) and to a video server simulator (with its clip table and referencing XML),
// every clip side by side with its twin, then ingested back through libRecalo.so: each name carried whole where
// its text holds it, cut at a character's end at the fixed widths, or refused with a text naming it; every XML
// read by xmllint and by Python's ElementTree; the pictures of each clip its own (ffmpeg framemd5).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "browser/CServerClipTable.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CIngestTransfer.h"
#include "outside/tessan/CPlayoutTransfer.h"
#include "outside/tessan/MediaFolder.h"
#include "parvex/CMXF_Parvex_ClipInfo.h"
#include "reading/parvex/CMXF_Parvex_FileReader.h"
#include "tests/outside/TessanTestKit.h"
#include "tests/sender/DornsendTestKit.h"
#include "tests/support/FileTestKit.h"
#include "tests/writers/WriterTestMedia.h"
#include "xml/CXmlDocument.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;

constexpr int kFrames = 2;  // per clip; each clip has pictures of its own

std::string Repeat(const std::string& text, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text;
    return out;
}

struct NameCase {
    std::string label;
    std::string name;     // TGT-Name
    std::string file;     // the clip file's name, without ".mxf"
    std::string item;     // the clip file's name item: 24 bytes at most, cut at a character's end
    std::string server;   // the server clip's name: 24 characters
    std::string louthId;  // TGT-LouthIdMain
    std::string umid;     // as the side car, the job and the server's file name carry it: 8 characters
    std::string varId;    // TGT-VarIdMain, carried whole
    std::string varId32;  // what the clip table's VARID32 holds of it, as the browser reads it
};

std::vector<NameCase> Cases()
{
    const std::string e = "É";  // two bytes
    const std::string longName = "Long name " + std::string(190, 'n');
    const std::string varLong = "V" + Repeat(e, 16);  // 17 characters in 33 bytes
    const std::string id = "NAMEID01", var = "VARNAME";
    return {
        {"Blanks", "Match  final  day", "Match  final  day", "Match  final  day", "Match  final  day       ", id, id,
         var, var},
        {"Accents", "Café crème brûlée", "Café crème brûlée", "Café crème brûlée", "Café crème brûlée       ",
         "L日本語", "L日本語    ", "Vé", "Vé"},
        // 10 characters of three bytes.
        {"Cjk", "日本語のニュース映像", "日本語のニュース映像", "日本語のニュース",
         "日本語のニュース映像              ", id, id, varLong, "V" + Repeat(e, 15)},
        {"Markup", "a&b <c> \"d\" 'e'", "a&b _c_ _d_ 'e'", "a&b <c> \"d\" 'e'", "a&b  c   d  'e'         ", id, id,
         "v&<>\"'", "v&<>\"'"},
        {"AmpRef", "x&amp;y", "x&amp;y", "x&amp;y", "x&amp;y                 ", id, id, var, var},
        {"AmpTwin", "x&y", "x&y", "x&y", "x&y                     ", id, id, var, var},
        {"LtRef", "a&lt;b", "a&lt;b", "a&lt;b", "a&lt;b                  ", id, id, var, var},
        {"LtTwin", "a<b", "a_b", "a<b", "a b                     ", id, id, var, var},
        {"Printf", "%s%n%d%x", "%s%n%d%x", "%s%n%d%x", "%s%n%d%x                ", id, id, "%s%n", "%s%n"},
        {"Dash", "-rf clip", "-rf clip", "-rf clip", "-rf clip                ", id, id, var, var},
        {"Long200", longName, longName, longName.substr(0, 24), longName.substr(0, 24), id, id, var, var},
        {"TwoByte24", Repeat(e, 24), Repeat(e, 24), Repeat(e, 12), Repeat(e, 24), id, id, var, var},
        {"TwoByte29", Repeat(e, 29), Repeat(e, 29), Repeat(e, 12), Repeat(e, 24), id, id, var, var},
        {"AThen14", "a" + Repeat(e, 14), "a" + Repeat(e, 14), "a" + Repeat(e, 11), "a" + Repeat(e, 14) + "         ",
         id, id, var, var},
        {"AlikeFirst", "Evening news bulletin 24 first", "Evening news bulletin 24 first", "Evening news bulletin 24",
         "Evening news bulletin 24", id, id, var, var},
        {"AlikeSecond", "Evening news bulletin 24 second", "Evening news bulletin 24 second",
         "Evening news bulletin 24", "Evening news bulletin 24", id, id, var, var},
    };
}

// An XML file the sender wrote and the texts it must hold, read back by the independent tools.
struct XmlCheck {
    std::string label;
    fs::path copy;                   // the file under a plain name: its own name is one of the names under test
    std::vector<std::string> paths;  // ElementTree paths below the root
    std::vector<std::string> expected;
};

// Runs xmllint and Python's ElementTree once over every file (each tool's start is most of its time).
void ExpectXmlReadBack(const fs::path& dir, const std::vector<XmlCheck>& checks)
{
    std::string files, manifest;
    for (const XmlCheck& check : checks) {
        files += " '" + check.copy.string() + "'";
        manifest += check.copy.string();
        for (const std::string& path : check.paths)
            manifest += "\t" + path;
        manifest += "\n";
    }
    EXPECT_EQ(writertest::Shell("xmllint --noout" + files + " 2>&1"), "");

    // One line per file: each text as ':' and its UTF-8 in hexadecimal, "-" for a missing element, "unreadable" for
    // a file that does not parse.
    testsupport::WriteWholeFile(dir / "manifest.txt", manifest);
    testsupport::WriteWholeFile(
        dir / "etree.py",
        "import sys, xml.etree.ElementTree as E\n"
        "for line in open(sys.argv[1], encoding='utf-8'):\n"
        "    file, *paths = line.rstrip('\\n').split('\\t')\n"
        "    try:\n"
        "        root = E.parse(file).getroot()\n"
        "    except E.ParseError:\n"
        "        print('unreadable')\n"
        "        continue\n"
        "    found = [root.find(p) for p in paths]\n"
        "    print(' '.join('-' if e is None else ':' + (e.text or '').encode().hex() for e in found))\n");
    const std::string out = writertest::Shell("/usr/bin/python3 '" + (dir / "etree.py").string() + "' '" +
                                              (dir / "manifest.txt").string() + "' 2>&1");
    size_t at = 0;
    for (const XmlCheck& check : checks) {
        const size_t end = std::min(out.find('\n', at), out.size());
        std::istringstream line(out.substr(at, end - at));
        at = end + 1;
        std::vector<std::string> texts;
        for (std::string word; line >> word;) {
            std::string text = word;
            if (word[0] == ':') {
                text.clear();
                for (size_t i = 1; i + 1 < word.size(); i += 2)
                    text += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
            }
            texts.push_back(text);
        }
        EXPECT_EQ(texts, check.expected) << check.label << " " << check.copy;
    }
}

class PlayoutNames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        InstallBlackFrames();
        _dir = testsupport::FreshDir("playout-names");
        _cases = Cases();
        _pool = ImxFrames(30, true, 35);
        ASSERT_GE(_pool.size(), _cases.size() * kFrames);
    }

    std::vector<std::string> Frames(size_t n) const
    {
        return {_pool.begin() + static_cast<ptrdiff_t>(n * kFrames),
                _pool.begin() + static_cast<ptrdiff_t>((n + 1) * kFrames)};
    }

    // Plays case n out: a clip of its own pictures, to the share or to the server.
    tessan::TransferResult Playout(size_t n, const std::map<std::string, std::string>& targets)
    {
        const NameCase& c = _cases[n];
        const fs::path work = _dir / ("play" + std::to_string(n));
        fs::create_directories(work);
        CompositionSpec layout;
        layout.duration = kFrames;
        layout.compressors = {"Mirel::MPEG2::30"};
        layout.name = "Names";
        layout.targets = targets;
        layout.targets["TGT-Name"] = c.name;
        layout.targets["TGT-Serial"] = "4711";
        layout.targets["TGT-LouthIdMain"] = c.louthId;
        layout.targets["TGT-VarIdMain"] = c.varId;
        WriteComposition((work / "composition.xml").string(), layout);
        uint32_t samples = 0;
        WriteCadencedMedia(
            work / "media", "IMX", Frames(n), kFrames, 2, 24, [](int) { return 1920u; }, &samples);
        tessan::CPlayoutTransfer playout((work / "composition.xml").string(), (work / "media").string());
        playout.SetPlugin(KORVO_DORNSEND_LIBRARY);
        return playout.Run();
    }

    // An XML file to read back at the end.
    void CheckXml(const std::string& label, const fs::path& file, std::vector<std::string> paths,
                  std::vector<std::string> expected)
    {
        ASSERT_TRUE(fs::exists(file)) << label << " " << file;
        const fs::path copy = _dir / ("xml" + std::to_string(_checks.size()) + ".xml");
        fs::copy_file(file, copy);
        _checks.push_back({label, copy, std::move(paths), std::move(expected)});
    }

    // Ingests case n back with a job that names its clip as the browser writes it (only '<' and '>' escaped, '&'
    // bare); its pictures are taken for the comparison at the end. A file name holding "&lt;" or "&gt;" reads as
    // one holding '<' or '>' in that text, so the browser refuses it and no job can ask for it: such a case is
    // not ingested back.
    void Ingest(size_t n, const std::string& file, tessantest::Values job)
    {
        if (file.find("&lt;") != std::string::npos || file.find("&gt;") != std::string::npos) {
            _notIngested.insert(n);
            return;
        }
        job.push_back({"lookupname", JobForm(file)});
        const fs::path out = _dir / ("ingest" + std::to_string(n));
        job.insert(job.end(), {{"markin", "10:00:00:00"},
                               {"markout", "10:00:00:02"},
                               {"KorvoFps", "25"},
                               {"KorvoDataType", "IMX"},
                               {"KorvoRate", "30"},
                               {"KorvonAudios", "4"},
                               {"KorvonAudioBits", "24"},
                               {"Tardix", "0"},
                               {"Rix_TC_System", "3"}});
        tessan::CIngestJob parsed;
        const std::string text = tessantest::JobText(job);
        ASSERT_TRUE(parsed.Parse(text)) << parsed.Error() << "\n" << text;
        tessan::CIngestTransfer ingest(std::move(parsed), out.string());
        ingest.SetPlugin(KORVO_RECALO_LIBRARY);
        const tessan::TransferResult ingested = ingest.Run();
        ASSERT_TRUE(ingested.complete) << ingested.hostText << " / " << ingested.pluginText;
        _ingested += testsupport::ReadWholeFile(out / "video.m2v");
    }

    // Every clip came back with its own pictures: the ingests one after the other decode as the source's pictures
    // do, in order (one ffmpeg run for each, as its start is most of its time).
    void ExpectOwnPictures()
    {
        std::string source;
        std::vector<std::string> labels;
        for (size_t n = 0; n < _cases.size() * kFrames; ++n)
            if (!_notIngested.count(n / kFrames)) {
                source += _pool[n];
                labels.push_back(_cases[n / kFrames].label + " picture " + std::to_string(n % kFrames));
            }
        testsupport::WriteWholeFile(_dir / "source.m2v", source);
        testsupport::WriteWholeFile(_dir / "ingested.m2v", _ingested);
        const auto expected = FrameMd5(_dir / "source.m2v", "mpegvideo");
        ASSERT_EQ(expected.size(), labels.size());
        const auto got = FrameMd5(_dir / "ingested.m2v", "mpegvideo");
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], expected[i]) << labels[i];
    }

    // A text as the browser's job carries it: the document's escapes, then every "&amp;" back to '&'.
    static std::string JobForm(const std::string& text)
    {
        std::string out;
        for (const char ch : text)
            out += ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : std::string(1, ch);
        return out;
    }

    fs::path _dir;
    std::vector<NameCase> _cases;
    std::set<size_t> _notIngested;
    std::vector<std::string> _pool;
    std::vector<XmlCheck> _checks;
    std::string _ingested;
};

TEST_F(PlayoutNames, ClipFilesSideCarsAndJobsCarryEveryName)
{
    const fs::path share = _dir / "share";
    fs::create_directories(share / "jobs");
    const std::string clipInfos = "Clips_Infos/Clip/Parvex_Clip_Infos/";
    for (size_t n = 0; n < _cases.size(); ++n) {
        const NameCase& c = _cases[n];
        SCOPED_TRACE(c.label);
        const tessan::TransferResult played = Playout(n, {{"TGT-Address", share.string()},
                                                          {"TGT-GenerateKorvo_METADATAS", "1"},
                                                          {"TGT-Xml", "Parvex"},
                                                          {"TGT-XmlPath", (share / "jobs").string()}});
        ASSERT_TRUE(played.complete) << played.hostText << " / " << played.pluginText;
        // The sender names the files in the share's own form: a backslash before the file name.
        const fs::path clip = share / (c.file + ".mxf");
        ASSERT_TRUE(fs::exists(clip)) << clip;

        CMXF_Parvex_FileReader reader("");
        ASSERT_EQ(reader.Open(clip.string()), 0u);
        CMXF_Parvex_ClipInfo info;
        int indexed = 0;
        ASSERT_EQ(reader.GetHeaderData(&info, 1, &indexed), 0);
        reader.Close();
        EXPECT_EQ(info._szClipName, c.item);

        const fs::path sideCar = share / (c.file + ".korvo.xml");
        CheckXml(c.label + " side car", sideCar,
                 {clipInfos + "Rix_UmID", clipInfos + "Rix_VarID", clipInfos + "Rix_ClipName"},
                 {c.umid, c.varId, c.name});
        CheckXml(
            c.label + " job", share / "jobs" / ("StqP_" + c.file + "_main.xml"),
            {"Korvo_Parvex_Job/Job_Dest_Id", "Korvo_Parvex_Job/Job_Dest_VarId", "Korvo_Parvex_Job/Job_Src_File",
             "Korvo_Parvex_Job/Job_Src_XML_Metadata_Path"},
            {c.umid, c.varId, share.string() + "\\" + c.file + ".mxf", share.string() + "\\" + c.file + ".korvo.xml"});
    }
    ExpectXmlReadBack(_dir, _checks);
    // Every clip back from the share, where its twins sit beside it.
    for (size_t n = 0; n < _cases.size(); ++n) {
        SCOPED_TRACE(_cases[n].label);
        Ingest(n, _cases[n].file + ".mxf",
               {{"directory", share.string() + "/"},
                {"printname", JobForm(_cases[n].name)},
                {"KorvoFileType", "Korvo"},
                {"KorvoBlockSizeMB", "2"}});
    }
    ExpectOwnPictures();
}

TEST_F(PlayoutNames, ServerClipsAndTheirClipTablesCarryEveryName)
{
    rixsim::RixSimConfig config;
    config._nDataTimeoutMs = 2000;
    rixsim::CRixSimServer server(config);
    server.Store().AddDirectory("/clips");
    ASSERT_TRUE(server.Start());
    const std::string host = "127.0.0.1:" + std::to_string(server.FtpPort());
    const std::string clipInfos = "Clips_Infos/Clip/Parvex_Clip_Infos/";
    std::vector<std::string> clips(_cases.size());
    for (size_t n = 0; n < _cases.size(); ++n) {
        const NameCase& c = _cases[n];
        SCOPED_TRACE(c.label);
        // A clip number of its own for each: names alike in their first 24 characters make one server name.
        const std::string number = std::to_string(100 + n);
        fs::create_directories(_dir / "ref" / number);
        const tessan::TransferResult played =
            Playout(n, {{"TGT-Mode", "RixFtp"},
                        {"TGT-Address", "ftp://" + host + "/clips/" + number + "A"},
                        {"TGT-StqMetadataRefXMLMain", "1"},
                        {"TGT-StqMetadataRefXMLDestMain", (_dir / "ref" / number).string()}});
        ASSERT_TRUE(played.complete) << played.hostText << " / " << played.pluginText;
        const std::string stem = "/clips/000" + number + "A_" + c.umid + "_" + c.server;
        clips[n] = stem.substr(7) + ".CLP";
        ASSERT_FALSE(server.Store().FileData(stem + ".CLP").empty()) << stem;
        const auto stored = server.Store().FileData(stem + ".XML");
        ASSERT_FALSE(stored.empty()) << stem;
        const fs::path table = _dir / ("table" + number + ".xml");
        testsupport::WriteWholeFile(table, std::string(stored.begin(), stored.end()));
        CheckXml(c.label + " clip table", table, {"CLIPNAME"}, {c.server});
        // The browser's reader of the table.
        CXmlDocument doc;
        ASSERT_TRUE(doc.Load(table.string()));
        EXPECT_EQ(CServerClipTable::ReadText(doc, "CLIPNAME"), CServerClipTable::Trim(c.server));
        EXPECT_EQ(CServerClipTable::ReadVarId(doc), c.varId32);

        // The one referencing XML of the clip.
        fs::directory_iterator refs(_dir / "ref" / number);
        ASSERT_NE(refs, fs::directory_iterator());
        CheckXml(c.label + " referencing XML", refs->path(),
                 {clipInfos + "Rix_UmID", clipInfos + "Rix_VarID", clipInfos + "Rix_NumClip", clipInfos + "Rix_Camera"},
                 {c.umid, c.varId, number, "A"});
    }
    ExpectXmlReadBack(_dir, _checks);
    for (size_t n = 0; n < _cases.size(); ++n) {
        SCOPED_TRACE(_cases[n].label);
        Ingest(n, clips[n],
               {{"directory", "/clips/"},
                {"printname", JobForm(CServerClipTable::Trim(_cases[n].server))},
                {"KorvoFileType", "RixFTP"},
                {"KorvoRixServer", host},
                {"KorvoBlockSizeMB", "8"},
                {"KorvoRixFstFld", "1800000"}});
    }
    ExpectOwnPictures();
}

}  // namespace
