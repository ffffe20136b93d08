// The media folder's manifest: well-formed whatever the result text holds, and read back by the playout's reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "outside/tessan/MediaFolder.h"
#include "tests/support/FileTestKit.h"

namespace
{

// Runs a command through popen and returns everything it wrote to stdout. The commands here add
// 2>&1, so an empty string means xmllint printed neither output nor error. The unique_ptr's
// deleter calls pclose on every way out.
std::string Shell(const std::string& command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    char buffer[4096];
    for (size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        out.append(buffer, n);
    return out;
}

struct TextCase {
    const char* name;
    std::string text;
    std::string readBack;  // the result's text as xmllint prints it, with a line end
};

// Control characters, NUL and bytes that are not valid UTF-8 each come back as one '?'. The cut
// two-byte sequence gives two, and the three-byte surrogate gives three.
const TextCase kTexts[] = {
    {"Plain", "fake receiver: End Of Data", "fake receiver: End Of Data\n"},
    {"Markup", "a <b> & \"c\" 'd' ]]> e", "a <b> & \"c\" 'd' ]]> e\n"},
    {"LineEnds", "one\ntwo\r\tthree", "one\ntwo\r\tthree\n"},
    {"ControlCharacters", std::string("bell\a nul") + '\0' + "end\x1B", "bell? nul?end?\n"},
    {"Utf8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC\n"},
    {"NoUtf8", "latin \xE9t\xE9, cut \xE2\x82, surrogate \xED\xA0\x80, \xEF\xBF\xBF, overlong \xC0\xAF",
     "latin ?t?, cut ??, surrogate ???, ???, overlong ??\n"},
};

TEST(TessanManifest, IsWellFormedWhateverTheResultTextHoldsAndReadsBack)
{
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(c.name);
        const auto folder = testsupport::FreshDir(std::string("tessan-manifest-") + c.name);
        tessan::CMediaWriter writer;
        ASSERT_TRUE(writer.Open(folder.string(), "IMX")) << writer.Error();
        // Three frames, each a 150000-byte picture and 1920 three-byte samples, with every Add
        // followed by its Record. A closing Record with code 14 follows, giving 3 × 2 + 1 = 7
        // calls, the count checked below.
        const std::vector<uint8_t> picture(150000, 7), samples(1920 * 3, 1);
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(writer.Add(0, picture.data(), static_cast<uint32_t>(picture.size()), 1));
            writer.Record({0, static_cast<uint32_t>(picture.size()), 1, 0});
            ASSERT_TRUE(writer.Add(1, samples.data(), static_cast<uint32_t>(samples.size()), 1920));
            writer.Record({1, static_cast<uint32_t>(samples.size()), 1920, 0});
        }
        writer.Record({0, 0, 0, 14});
        // Close receives the case's text, which becomes the result element read back below.
        ASSERT_TRUE(writer.Close(14, true, 3, c.text)) << writer.Error();

        const std::string manifest = (folder / tessan::kManifestName).string();
        EXPECT_EQ(Shell("xmllint --noout --nonet '" + manifest + "' 2>&1"), "");
        EXPECT_EQ(Shell("xmllint --nonet --xpath 'string(/tessanmedia/result)' '" + manifest + "' 2>&1"), c.readBack);
        EXPECT_EQ(Shell("xmllint --nonet --xpath 'concat(count(//call),\" \",/tessanmedia/audio/@bits,\" \","
                        "/tessanmedia/result/@frames)' '" +
                        manifest + "' 2>&1"),
                  "7 24 3\n");
        tessan::CMediaReader reader;
        ASSERT_TRUE(reader.Open(folder.string())) << reader.Error();
        EXPECT_EQ(reader.PictureCount(), 3u);
    }
}

}  // namespace
