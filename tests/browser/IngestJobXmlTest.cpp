/*
 * Checks the helpers that turn a serialised document into job text and back into its fixed copy,
 * add texts and numbers to a job document, render codes, timecodes and times, and judge which
 * names a job can carry. Each test compares exact output strings.
 */
#include <gtest/gtest.h>

#include "browser/IngestJobXml.h"

namespace
{

TEST(IngestJobXmlTest, PostProcessingAndCopy)
{
    const std::string serialised = "<?xml version=\"1.0\"?>\n<ingestdrag><a>x &amp; y &lt; z</a></ingestdrag>\n";
    const std::string job = ingestjob::FinishJobText(serialised);
    // The job text drops the declaration's version and unescapes only "&amp;", so "&lt;" stays
    // escaped.
    EXPECT_EQ(job, "<?xml>\n<ingestdrag><a>x & y &lt; z</a></ingestdrag>\n");
    // The fixed copy puts the declaration's version back and keeps the body as the job text gives
    // it.
    EXPECT_EQ(ingestjob::FixedCopyText(job), "<?xml version=\"1.0\"?>\n<ingestdrag><a>x & y &lt; z</a></ingestdrag>\n");
}

TEST(IngestJobXmlTest, TextsInTheEightBitPageBecomeUtf8)
{
    CXmlDocument doc;
    auto root = ingestjob::CreateJobDocument(doc);
    ASSERT_TRUE(root);
    // The lone byte E9 is not valid UTF-8, so it becomes the two bytes C3 A9, while the valid
    // UTF-8 text passes unchanged.
    ingestjob::AddText(*root, "ansi", "Caf\xE9");
    ingestjob::AddText(*root, "utf8", "Caf\xC3\xA9");
    // -3 cast to 32 bits wraps to 2^32 - 3 = 4294967293.
    ingestjob::AddULong(*root, "guard", static_cast<uint32_t>(-3));
    ingestjob::AddLong(*root, "in", -1);
    EXPECT_EQ(ingestjob::FinishJobText(doc.GetXml()),
              "<?xml>\n<ingestdrag><ansi>Caf\xC3\xA9</ansi><utf8>Caf\xC3\xA9</utf8><guard>4294967293</guard>"
              "<in>-1</in></ingestdrag>\n");
}

TEST(IngestJobXmlTest, CodeTexts)
{
    EXPECT_EQ(ingestjob::AspectText(7), "unknown aspect 7 ");
    EXPECT_EQ(ingestjob::AspectText(1), "1.0 (square)");
    EXPECT_EQ(ingestjob::TcSystemText(5), "sys_30 (NTSC)");
    EXPECT_EQ(ingestjob::TcSystemText(6), "undefined");
    // The count is in fields: 91301 / 2 = 45650 frames, which at 25 a second is 1826 s, so 30 min
    // 26 s and frame 0.
    EXPECT_EQ(ingestjob::TimecodeText(91301, 3), "00:30:26:00");
    EXPECT_EQ(ingestjob::CalendarText(1762304000), "2025/11/05 00:53:20");
}

// A name the job's XML cannot carry is refused for the first fault in it; the name shown gives every byte outside an
// XML character as "\xHH".
TEST(IngestJobXmlTest, NamesTheJobCannotCarryAreRefusedForTheirFirstFault)
{
    const std::string notUtf8 = "is not UTF-8, which the job's XML cannot carry";
    const std::string control = "holds a control character, which the job's XML cannot carry";
    const struct {
        std::string name, refusal, shown;
    } cases[] = {
        {"clip 1", "", "clip 1"},
        {"caf\xC3\xA9 \xEF\xBF\xBD \xF0\x9F\x8E\xAC", "", "caf\xC3\xA9 \xEF\xBF\xBD \xF0\x9F\x8E\xAC"},
        {"caf\xE9", notUtf8, "caf\\xE9"},
        {"cut \xC3", notUtf8, "cut \\xC3"},
        {"\xC0\x80 overlong", notUtf8, "\\xC0\\x80 overlong"},
        {"\xED\xA0\x80 surrogate", notUtf8, "\\xED\\xA0\\x80 surrogate"},
        {"\xF4\x90\x80\x80 past U+10FFFF", notUtf8, "\\xF4\\x90\\x80\\x80 past U+10FFFF"},
        {"x\xEF\xBF\xBE", notUtf8, "x\\xEF\\xBF\\xBE"},
        {"x\xEF\xBF\xBF", notUtf8, "x\\xEF\\xBF\\xBF"},
        {"a\tb", control, "a\tb"},
        {"a\x01\xE9", control, "a\x01\\xE9"},
        {"a\xE9\x01", notUtf8, "a\\xE9\x01"},
        {"a&lt;b", "holds \"&lt;\", which the job text gives as \"<\"", "a&lt;b"},
    };
    for (const auto& c : cases) {
        // Only the first fault counts, so "a\x01\xE9" is refused for its control byte and
        // "a\xE9\x01" for not being UTF-8.
        EXPECT_EQ(ingestjob::NameRefusal(c.name), c.refusal) << c.shown;
        EXPECT_EQ(ingestjob::ShownName(c.name), c.shown);
    }
}

}  // namespace
