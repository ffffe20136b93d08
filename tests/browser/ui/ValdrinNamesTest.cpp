// Names as operators type them, along the local and the server road: each file or server clip sits beside a twin
// whose name differs only in the way the row tries, each holding pictures of its own. A name is listed as its
// bytes, described, dragged and ingested through libAmbrel.so and tessan with its own pictures (ffmpeg framemd5),
// the job read by tessan, xmllint and Python's parser as the name; or it is refused with a box naming the file.
#include <QMimeData>
#include <QTimer>
#include <cstdio>
#include <map>

#include "browser/ui/ValdrinListing.h"
#include "common/FormatText.h"
#include "outside/rix/CRixClipTable.h"
#include "outside/rix/CRixSimServer.h"
#include "outside/tessan/CIngestJob.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/browser/ServerClipGolden.h"
#include "tests/browser/ui/ValdrinUiKit.h"

using namespace valdrintest;

namespace
{

struct NameCase {
    const char* what;
    std::string name;  // without the file's extension
    std::string twin;
    std::string shown;    // the list's text, without the extension
    std::string refusal;  // why the job cannot carry it; empty: carried
};

const std::string kEAcute = "\xC3\x89";  // 'É', two bytes
std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

const std::string kNotUtf8 = "is not UTF-8, which the job's XML cannot carry";

std::vector<NameCase> Cases()
{
    const std::string alike = "abcdefghijklmnopqrstuvwx";  // 24 characters
    const std::string long200 = "L" + Repeat("n", 198) + "1";
    return {
        {"blanks", "clip with  blanks", "clip with blanks", "", ""},
        {"accents", "caf\xC3\xA9 cr\xC3\xA8me", "cafe creme", "", ""},
        {"CJK", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE6\x97\xA5\xE6\x9C\xAC", "", ""},
        {"bytes that are not UTF-8", "caf\xE9", "caf\xC3\xA9", "caf\\xE9", "its name " + kNotUtf8},
        {"& < > \" '", "q&<>\"'", "q&amp;&lt;&gt;\"'x", "", ""},
        {"&amp;", "x&amp;y", "x&y", "", ""},
        {"bare &", "x&y", "x&amp;y", "", ""},
        {"&x;", "R&x;D", "R&D", "", ""},
        {"&lt;", "a&lt;b", "a<b", "", "its name holds \"&lt;\", which the job text gives as \"<\""},
        {"&gt;", "a&gt;b", "a>b", "", "its name holds \"&gt;\", which the job text gives as \">\""},
        {"%s%n", "%s%n", "%s%d", "", ""},
        {"a leading -", "-rf", "rf", "", ""},
        {"200 bytes", long200, long200.substr(0, 199) + "2", "", ""},
        {"24 two-byte letters", Repeat(kEAcute, 24), Repeat(kEAcute, 23) + "E", "", ""},
        {"29 two-byte letters", Repeat(kEAcute, 29), Repeat(kEAcute, 24), "", ""},
        {"alike past the 24th character", alike + "_one", alike + "_two", "", ""},
    };
}

std::string Hex(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes)
        out += FormatText("%02x", c);
    return out;
}

std::string RunCommand(const std::string& command, int* status)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char chunk[512];
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, n);
    *status = pclose(pipe);
    return out;
}

class ValdrinNames : public ValdrinUiTest
{
protected:
    void SetUp() override
    {
        folder = testsupport::TestRoot() / "names";
        fs::remove_all(folder);
        fs::create_directories(folder / "clips");
        // Every file its own pictures: a count of its own, shuffled or in order.
        for (const NameCase& c : Cases())
            for (const std::string& name : {c.name, c.twin})
                if (!clips.contains(name)) {
                    const uint32_t k = static_cast<uint32_t>(clips.size());
                    clips[name] = {2 + k / 2, k % 2 == 1};
                }
        parvexclip::ClipWriter writers[2] = {parvexclip::ClipWriter(realingest::kClip),
                                             parvexclip::ClipWriter(realingest::kClip)};
        for (const bool inOrder : {false, true}) {
            writers[inOrder]._bInOrder = inOrder;
            writers[inOrder]._describe = [](KorvoMXFInfo&, KorvoMXFClip& info) { info.SetName("Goal"); };
        }
        uint32_t most = 0;
        for (const auto& [name, clip] : clips) {
            parvexclip::ClipWriter& writer = writers[clip.inOrder];
            ASSERT_TRUE(writer.Open((folder / "clips" / (name + ".mxf")).string(), clip.pictures));
            for (uint32_t i = 0; i < clip.pictures; ++i)
                ASSERT_TRUE(writer.Add(i));
            ASSERT_TRUE(writer.Close());
            most = std::max(most, clip.pictures);
        }
        // The hashes of each order's pictures, by ffmpeg: a clip of n pictures holds the first n of its order.
        for (const bool inOrder : {false, true}) {
            parvexclip::Bytes source;
            for (uint32_t i = 0; i < most; ++i)
                source.insert(source.end(), writers[inOrder].MediaPicture(i).begin(),
                              writers[inOrder].MediaPicture(i).end());
            const fs::path file = folder / (std::to_string(inOrder) + "-source.m2v");
            parvexclip::WriteFile(file, source.data(), source.size());
            hashes[inOrder] = realingest::FrameMd5(file);
            ASSERT_EQ(hashes[inOrder].size(), most);
        }
        realingest::UseRealService(folder / "out");
        Start();
        ValdrinTimings timings;
        timings.nPollMs = 20;
        View().SetTimings(timings);
        View().Settings()._b24BitsAudio = true;
    }
    void TearDown() override
    {
        frame.reset();
        realingest::ForgetRealService();
    }

    int RowOfName(const std::string& name)
    {
        for (int i = 0; i < View().count(); ++i)
            if (View().ItemName(i) == name)
                return i;
        return -1;
    }

    std::vector<Message> Since(size_t first)
    {
        const std::vector<Message> all = sink.Messages();
        return std::vector<Message>(all.begin() + static_cast<long>(std::min(first, all.size())), all.end());
    }

    void DoubleClickRow(int row)
    {
        QListWidgetItem* item = View().item(row);
        View().scrollToItem(item);
        const QPoint at = View().visualItemRect(item).center();
        QTest::mouseClick(View().viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(View().viewport(), Qt::LeftButton, {}, at);
    }

    // The job read back by tessan, by xmllint and by Python's own parser: each finds the name and folder whole.
    void ExpectJobCarries(const std::string& job, const std::string& lookupName, const std::string& directory)
    {
        tessan::CIngestJob read;
        ASSERT_TRUE(read.Parse(job)) << read.Error();
        EXPECT_EQ(Hex(read.Value("lookupname")), Hex(lookupName));
        EXPECT_EQ(read.Value("directory"), directory);
        const fs::path xml = folder / "job.xml";
        std::ofstream(xml, std::ios::binary) << tessan::CIngestJob::XmlOf(job);
        int status = -1;
        const std::string lint = RunCommand("xmllint --noout '" + xml.string() + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << lint;
        const std::string python = RunCommand(
            "/usr/bin/python3 -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
            "print(r.findtext('lookupname').encode().hex())\" '" +
                xml.string() + "' 2>&1",
            &status);
        EXPECT_EQ(status, 0) << python;
        EXPECT_EQ(python, Hex(lookupName) + "\n");
    }

    // Lists the road's folder, then takes every row: its item, its drag, its double-click.
    void WalkTheRoad(const std::string& extension, const std::string& lookupExtension, const std::string& directory)
    {
        int ingests = 0;
        for (const NameCase& c : Cases()) {
            SCOPED_TRACE(c.what);
            const std::string item = c.name + extension;
            const std::string file = c.name + lookupExtension;
            const int row = RowOfName(item);
            ASSERT_GE(row, 0) << ::testing::PrintToString(Items());
            ASSERT_GE(RowOfName(c.twin + extension), 0);
            EXPECT_EQ(View().item(row)->text().toStdString(), (c.shown.empty() ? c.name : c.shown) + extension);
            EXPECT_EQ(View().ItemImage(row), valdrinlist::kImageClip);

            size_t before = sink.Messages().size();
            const std::unique_ptr<QMimeData> drag = View().DragData(row);
            if (!c.refusal.empty()) {
                const std::string shown = (c.shown.empty() ? c.name : c.shown) + lookupExtension;
                const Message box{"------- File [ " + shown + " ] cannot be ingested: " + c.refusal + " !\n", "ERROR",
                                  MessageIcon::Error};
                EXPECT_FALSE(drag);
                EXPECT_EQ(Since(before), (std::vector<Message>{box}));
                before = sink.Messages().size();
                DoubleClickRow(row);
                // One box for the double-click: the transfer's, the reason on its second line.
                EXPECT_EQ(Since(before),
                          (std::vector<Message>{{"Failed to get File's information\n" + shown + ": " + c.refusal,
                                                 "Transfer Error", MessageIcon::Error}}));
                EXPECT_FALSE(fs::exists(folder / "out" / ("ingest-" + std::to_string(ingests + 1))));
                continue;
            }
            ASSERT_TRUE(drag);
            EXPECT_EQ(sink.Messages().size(), before);
            const std::string job = drag->data("text/plain").toStdString();
            ExpectJobCarries(job, file, directory);

            QTimer::singleShot(0, [] {});
            DoubleClickRow(row);
            ++ingests;
            ASSERT_EQ(sink.Messages().size(), before + 1);
            EXPECT_EQ(sink.Messages().back(), (Message{"Transfer Complete !", "Success", MessageIcon::Information}));
            const Clip& clip = clips.at(c.name);
            EXPECT_EQ(
                realingest::FrameMd5(folder / "out" / ("ingest-" + std::to_string(ingests)) / "video.m2v"),
                std::vector<std::string>(hashes[clip.inOrder].begin(), hashes[clip.inOrder].begin() + clip.pictures));
        }
    }

    struct Clip {
        uint32_t pictures;
        bool inOrder;
    };
    fs::path folder;
    std::map<std::string, Clip> clips;
    std::vector<std::string> hashes[2];
};

TEST_F(ValdrinNames, EveryClipFileIsIngestedWithItsOwnPicturesOrRefusedNamingIt)
{
    const std::string directory = (folder / "clips").string() + "/";
    View().Settings()._szCurrentFolder = directory;
    View().Refresh();
    WalkTheRoad(".mxf", ".mxf", directory);
}

TEST_F(ValdrinNames, EveryServerClipIsIngestedWithItsOwnPicturesOrRefusedNamingIt)
{
    auto server = browsertest::StartSimulatorInUtc();
    ASSERT_TRUE(server);
    server->Store().AddDirectory("/clips");
    constexpr size_t kHeaderArea = 0x200000, kBlock = 0x800000;
    for (const auto& [name, clip] : clips) {
        const parvexclip::Bytes file = parvexclip::ReadFile(folder / "clips" / (name + ".mxf"));
        std::vector<rixsim::RixSimBytes> blocks;
        for (size_t at = kHeaderArea; at + kBlock <= file.size(); at += kBlock)
            blocks.emplace_back(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + kBlock));
        const uint32_t in = parvexclip::kFirstField;
        rixsim::CRixClipTable table = rixsim::CRixClipTable::ForClip("Goal", in, in + 2 * clip.pictures);
        table.Set("AUDIOMODE", 4).Remove("TC_TOD_CURRENT").Remove("TC_USR_CURRENT");
        server->Store().AddClip("/clips/" + name + ".CLP", blocks, kBlock, table.ToXml());
    }
    CValdrinSettings& s = View().Settings();
    s._bUseRix = true;
    s._szRixAddress = "127.0.0.1";
    s._szRixPort = std::to_string(server->FtpPort());
    s._szRixUser = "Korvo";
    s._szRixPass = "wqt";
    s._szCurrentFolder = "/clips/";
    View().Refresh();
    WalkTheRoad("", ".CLP", "/clips/");

    // Dragged as its ftp URL, a server clip's name goes as its bytes, whatever they are.
    s._bDropFtpXml = false;
    for (const NameCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<QMimeData> drag = View().DragData(RowOfName(c.name));
        ASSERT_TRUE(drag);
        EXPECT_EQ(Hex(drag->data("text/plain").toStdString()),
                  Hex("ftp://Korvo:wqt@127.0.0.1:" + s._szRixPort + "/clips/" + c.name + ".CLP"));
    }
}

}  // namespace
