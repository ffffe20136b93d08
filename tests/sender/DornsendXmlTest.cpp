// The side-car metadata file and the playback job file: where they go, what they hold, checked with xmllint.
#include <gtest/gtest.h>

#include <filesystem>

#include "sender/CPlaybackJobXml.h"
#include "sender/CSideCarXml.h"
#include "tests/support/FileTestKit.h"
#include "tests/writers/WriterTestMedia.h"

namespace
{
namespace fs = std::filesystem;

// xmllint's verdict (empty when well formed) and a value by XPath.
std::string XmlLintErrors(const fs::path& file)
{
    // Runs xmllint with its errors sent to standard output, so whatever it prints is its complaint
    // about the file, and an empty result means no complaint.
    return writertest::Shell("xmllint --noout '" + file.string() + "' 2>&1");
}

// Runs an XPath expression with xmllint, dropping its error output, so an expression that fails
// reads as an empty or partial result, not an error text.
std::string XPath(const fs::path& file, const std::string& xpath)
{
    std::string out = writertest::Shell("xmllint --xpath '" + xpath + "' '" + file.string() + "' 2>/dev/null");
    // Drops one trailing newline, so a result compares equal to the bare value the tests expect.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// An empty explicit path puts the file beside the clip, named for the clip's stem plus
// ".korvo.xml". A folder, with or without its trailing backslash, gets that name added. A path
// ending in ".xml" is the file itself. Any other extension is taken as a folder: "D:\meta\x.jsonx"
// gives "D:\meta\x.jsonx\A001.korvo.xml".
TEST(SideCarXml, GoesBesideTheClipOrWhereTheTargetSays)
{
    struct Case {
        const char* explicitPath;
        const char* expected;
    };
    const Case cases[] = {
        {"", "C:\\clips\\A001.korvo.xml"},
        {"D:\\meta", "D:\\meta\\A001.korvo.xml"},
        {"D:\\meta\\", "D:\\meta\\A001.korvo.xml"},
        {"D:\\meta\\x.xml", "D:\\meta\\x.xml"},
        {"D:\\meta\\x.jsonx", "D:\\meta\\x.jsonx\\A001.korvo.xml"},
    };
    // Streaming the explicit path makes a failing case name itself.
    for (const Case& c : cases)
        EXPECT_EQ(SideCarPath(c.explicitPath, "C:\\clips\\A001.mxf"), c.expected) << c.explicitPath;
}

TEST(SideCarXml, HoldsTheClipsIdsAndPassesXmllint)
{
    const fs::path dir = testsupport::FreshDir("sidecar");
    const std::string target = (dir / "A001.mxf").string();
    // With the first argument false, no file is written and the path returned is empty.
    EXPECT_EQ(CreateKorvo_METADATAS(false, "", target, "T1", "joe", "ABCDEFGH", "v", "A001"), "");
    EXPECT_FALSE(fs::exists(dir / "A001.korvo.xml"));

    const std::string varId40(40, 'V');
    // "joe & co" passes xmllint and reads back unchanged, which shows the ampersand is escaped in
    // the file.
    const std::string path = CreateKorvo_METADATAS(true, "", target, "TAPE 1", "joe & co", "ABCDEFGH", varId40, "A001");
    ASSERT_EQ(path, (dir / "A001.korvo.xml").string());
    EXPECT_EQ(XmlLintErrors(path), "");
    const std::string text = testsupport::ReadWholeFile(path);
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\"")) << text;
    EXPECT_EQ(XPath(path, "string(/Korvo_Metadatas/General_Infos/Parvex_File_Infos/Rix_Device_Src)"),
              "Korvo Mirel PlayBack Server [v.1.9.0]");
    const std::string clip = "/Korvo_Metadatas/Clips_Infos/Clip/";
    EXPECT_EQ(XPath(path, "string(" + clip + "Parvex_Clip_Infos/Rix_UmID)"), "ABCDEFGH");
    EXPECT_EQ(XPath(path, "string(" + clip + "Parvex_Clip_Infos/Rix_VarID)"), std::string(32, 'V'));
    EXPECT_EQ(XPath(path, "string(" + clip + "Parvex_Clip_Infos/Rix_Camera_Label)"), "From_Mirel");
    EXPECT_EQ(XPath(path, "string(" + clip + "Parvex_Clip_Infos/Rix_ClipName)"), "A001");
    EXPECT_EQ(XPath(path, "string(" + clip + "Strovane_Clip_Infos/TapeID)"), "TAPE 1");
    EXPECT_EQ(XPath(path, "string(" + clip + "Strovane_Clip_Infos/Owner)"), "joe & co");
    // Elements in the order the readers expect.
    EXPECT_EQ(XPath(path, "name(" + clip + "Parvex_Clip_Infos/*[1])"), "Rix_UmID");
    // Strovane_Clip_Infos must be the second child of Clip, after Parvex_Clip_Infos.
    EXPECT_EQ(XPath(path, "name(" + clip + "*[2])"), "Strovane_Clip_Infos");

    // Empty values leave their elements out.
    fs::create_directories(dir / "meta");
    const std::string bare = CreateKorvo_METADATAS(true, (dir / "meta").string(), target, "", "", "", "", "");
    // The returned path joins the given folder and the name with a backslash, not with the
    // platform's separator.
    ASSERT_EQ(bare, (dir / "meta").string() + "\\A001.korvo.xml");
    // With every value empty, one element of Parvex_Clip_Infos is still written and none of
    // Strovane_Clip_Infos.
    EXPECT_EQ(XPath((dir / "meta" / "A001.korvo.xml"), "count(" + clip + "Parvex_Clip_Infos/*)"), "1");
    EXPECT_EQ(XPath((dir / "meta" / "A001.korvo.xml"), "count(" + clip + "Strovane_Clip_Infos/*)"), "0");
}

// A value no XML text holds fails the file, naming the value; a long VarID is cut at a character's end.
TEST(SideCarXml, CarriesEveryValueWholeOrNamesTheOneItCannot)
{
    const fs::path dir = testsupport::FreshDir("sidecar-values");
    const std::string target = (dir / "A001.mxf").string();
    // Forty copies of one two-byte UTF-8 sequence: 80 bytes, 40 characters.
    std::string e40;
    for (int i = 0; i < 40; ++i)
        e40 += "\xC3\x89";
    std::string error;
    const std::string path = CreateKorvo_METADATAS(true, "", target, "", "",
                                                   "L\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E    ", e40, "A001", &error);
    ASSERT_EQ(path, (dir / "A001.korvo.xml").string()) << error;
    EXPECT_EQ(XmlLintErrors(path), "");
    const std::string clip = "/Korvo_Metadatas/Clips_Infos/Clip/Parvex_Clip_Infos/";
    EXPECT_EQ(XPath(path, "string(" + clip + "Rix_UmID)"), "L\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E    ");
    EXPECT_EQ(XPath(path, "string(" + clip + "Rix_VarID)"), e40.substr(0, 64));

    fs::remove(path);
    // A lone 0xE9 byte is not valid UTF-8. The call returns an empty path, and the error names
    // both the element and the value.
    EXPECT_EQ(CreateKorvo_METADATAS(true, "", target, "", "", "ABCDEFGH", "V", "caf\xE9", &error), "");
    EXPECT_EQ(error, "Rix_ClipName [caf\xE9] is not text an XML document can carry");
    EXPECT_FALSE(fs::exists(path));
}

TEST(SideCarXml, GivesNoPathWhenTheFileCannotBeWritten)
{
    const fs::path dir = testsupport::FreshDir("sidecar-unwritable");
    // An explicit path inside a folder that does not exist gives an empty path and no exception.
    EXPECT_EQ(CreateKorvo_METADATAS(true, (dir / "missing" / "x.xml").string(), (dir / "A.mxf").string(), "T", "", "",
                                    "", "A"),
              "");
}

TEST(PlaybackJobXml, ReferencingPathFollowsTheJobFile)
{
    // A folder gets the job file's stem plus "_ref.xml". A file path is used as it is. An empty
    // setting gives an empty path.
    EXPECT_EQ(JobReferencingPath("D:\\ref\\", "C:\\jobs\\J1.xml"), "D:\\ref\\J1_ref.xml");
    EXPECT_EQ(JobReferencingPath("D:\\ref\\r.xml", "C:\\jobs\\J1.xml"), "D:\\ref\\r.xml");
    EXPECT_EQ(JobReferencingPath("", "C:\\jobs\\J1.xml"), "");
}

TEST(PlaybackJobXml, OnlyTheSourceFileGivesTheShortestJob)
{
    const fs::path dir = testsupport::FreshDir("jobxml-short");
    PlaybackJob job;
    job.szJobPath = (dir / "J1.xml").string();
    job.szSrcFile = "C:\\clips\\A001.mxf";
    ASSERT_TRUE(CreateXMLJobFile(job));
    EXPECT_EQ(XmlLintErrors(job.szJobPath), "");
    const std::string entry = "/Korvo_Parvex_Job_List/Korvo_Parvex_Job";
    EXPECT_EQ(XPath(job.szJobPath, "count(" + entry + "/*)"), "4");
    EXPECT_EQ(XPath(job.szJobPath, "string(" + entry + "/Job_Src_File)"), "C:\\clips\\A001.mxf");
    EXPECT_EQ(XPath(job.szJobPath, "string(" + entry + "/Job_Type)"), "2");
    EXPECT_EQ(XPath(job.szJobPath, "string(" + entry + "/Job_Id = " + entry + "/Job_Creation_Time)"), "true");
    const int64_t id = std::stoll(XPath(job.szJobPath, "string(" + entry + "/Job_Id)"));
    EXPECT_LE(std::abs(id - static_cast<int64_t>(std::time(nullptr))), 5);
}

TEST(PlaybackJobXml, EveryValueInItsElementInOrder)
{
    const fs::path dir = testsupport::FreshDir("jobxml-full");
    // Aggregate initialisation fills PlaybackJob's fields in declaration order, so each value here
    // lands in the field at its position.
    PlaybackJob job{(dir / "StqP_A001_main.xml").string(),
                    "C:\\clips\\A001.mxf",
                    "C:\\clips\\A001.korvo.xml",
                    "D:\\ref\\",
                    "4",
                    "ABCDEFGH",
                    "VAR 1",
                    "3",
                    "123",
                    "B",
                    "10.0.0.1",
                    "21",
                    "user",
                    "pw<>",
                    "TAPE",
                    "joe"};
    ASSERT_TRUE(CreateXMLJobFile(job));
    EXPECT_EQ(XmlLintErrors(job.szJobPath), "");
    // All 17 children are expected in this exact order, the tape and owner values being written
    // inside a nested Korvo_Metadatas block.
    const char* names[] = {"Job_Id",
                           "Job_Creation_Time",
                           "Job_Type",
                           "Job_Src_File",
                           "Job_Src_XML_Metadata_Path",
                           "Job_Dest_XML_Referencing_Path",
                           "Job_Dest_User_Nb",
                           "Job_Dest_Id",
                           "Job_Dest_VarId",
                           "Job_Dest_Page",
                           "Job_Dest_Clip_Nb",
                           "Job_Dest_Cam",
                           "Job_Dest_Rix_IP_Address1",
                           "Job_Dest_Rix_Port1",
                           "Job_Dest_Rix_FTP_Login",
                           "Job_Dest_Rix_FTP_Password",
                           "Korvo_Metadatas"};
    const std::string entry = "/Korvo_Parvex_Job_List/Korvo_Parvex_Job";
    for (size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(XPath(job.szJobPath, "name(" + entry + "/*[" + std::to_string(i + 1) + "])"), names[i]);
    // The referencing path is "D:\ref\" plus the job stem "StqP_A001_main" plus "_ref.xml". The
    // password "pw<>" checks that markup characters are escaped and read back whole.
    const char* values[][2] = {{"Job_Src_XML_Metadata_Path", "C:\\clips\\A001.korvo.xml"},
                               {"Job_Dest_XML_Referencing_Path", "D:\\ref\\StqP_A001_main_ref.xml"},
                               {"Job_Dest_User_Nb", "4"},
                               {"Job_Dest_Id", "ABCDEFGH"},
                               {"Job_Dest_VarId", "VAR 1"},
                               {"Job_Dest_Page", "3"},
                               {"Job_Dest_Clip_Nb", "123"},
                               {"Job_Dest_Cam", "B"},
                               {"Job_Dest_Rix_IP_Address1", "10.0.0.1"},
                               {"Job_Dest_Rix_Port1", "21"},
                               {"Job_Dest_Rix_FTP_Login", "user"},
                               {"Job_Dest_Rix_FTP_Password", "pw<>"},
                               {"Korvo_Metadatas/Clips_Infos/Clip/Strovane_Clip_Infos/TapeID", "TAPE"},
                               {"Korvo_Metadatas/Clips_Infos/Clip/Strovane_Clip_Infos/Owner", "joe"}};
    for (const auto& v : values)
        EXPECT_EQ(XPath(job.szJobPath, "string(" + entry + "/" + v[0] + ")"), v[1]) << v[0];
}

TEST(PlaybackJobXml, AValueNoXmlTextHoldsFailsTheJobNamingIt)
{
    const fs::path dir = testsupport::FreshDir("jobxml-values");
    PlaybackJob job;
    job.szJobPath = (dir / "J1.xml").string();
    job.szSrcFile = "C:\\clips\\A001.mxf";
    // Valid multibyte UTF-8, with trailing spaces, in both ids is accepted and carried whole.
    job.szDestId = "L\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E    ";
    job.szDestVarId = "V\xC3\x89\xC3\x89";
    std::string error;
    ASSERT_TRUE(CreateXMLJobFile(job, &error)) << error;
    const std::string entry = "/Korvo_Parvex_Job_List/Korvo_Parvex_Job";
    EXPECT_EQ(XPath(job.szJobPath, "string(" + entry + "/Job_Dest_Id)"), job.szDestId);
    EXPECT_EQ(XPath(job.szJobPath, "string(" + entry + "/Job_Dest_VarId)"), job.szDestVarId);

    fs::remove(job.szJobPath);
    // "V\xC3" is a cut-off UTF-8 sequence and 0x01 is a control byte; both values are bad, yet the
    // error names only the VarID.
    job.szDestVarId = "V\xC3";
    job.szPassword = "pw\x01";
    EXPECT_FALSE(CreateXMLJobFile(job, &error));
    EXPECT_EQ(error, "Job_Dest_VarId [V\xC3] is not text an XML document can carry");
    // A rejected job leaves no file at its path.
    EXPECT_FALSE(fs::exists(job.szJobPath));
    job.szDestVarId = "V";
    // Clearing the error ensures the message checked below comes from this call.
    error.clear();
    EXPECT_FALSE(CreateXMLJobFile(job, &error));
    // Unlike the VarID, the password's value is left out of the message.
    EXPECT_EQ(error, "Job_Dest_Rix_FTP_Password is not text an XML document can carry");  // a secret is not shown
}

TEST(PlaybackJobXml, AFailedSaveIsReported)
{
    PlaybackJob job;
    job.szJobPath = (testsupport::FreshDir("jobxml-fail") / "missing" / "J.xml").string();
    // A job path inside a folder that does not exist makes the save report failure.
    EXPECT_FALSE(CreateXMLJobFile(job));
}

}  // namespace
