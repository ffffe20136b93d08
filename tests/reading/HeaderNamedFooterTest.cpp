// Whether an OP1a header names its footer, and whether that footer is there: one answer for the receiver and the
// transfer service, on files made byte by byte (a run-in, the pack's length in either BER form, no footer named).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "media/MxfLabels.h"
#include "platform/File.h"
#include "reading/mxf/HeaderNamedFooter.h"
#include "tests/support/TestEnv.h"

namespace
{

namespace fs = std::filesystem;

void PutBigEndian(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A run-in, a header partition pack naming its footer at footer (from the pack's start), then filler up to the footer,
// which is written when present.
std::vector<uint8_t> Op1aFile(uint32_t runIn, bool longLength, uint64_t footer, bool footerThere)
{
    std::vector<uint8_t> bytes(runIn, 0x11);
    bytes.insert(bytes.end(), std::begin(mxf::kHeaderPartitionOpenIncomplete),
                 std::end(mxf::kHeaderPartitionOpenIncomplete));
    if (longLength)
        bytes.insert(bytes.end(), {0x83, 0x00, 0x00, 0x58});
    else
        bytes.push_back(0x58);
    PutBigEndian(bytes, 1, 2);    // major
    PutBigEndian(bytes, 2, 2);    // minor
    PutBigEndian(bytes, 512, 4);  // KAG
    PutBigEndian(bytes, 0, 8);    // this partition
    PutBigEndian(bytes, 0, 8);    // previous partition
    PutBigEndian(bytes, footer, 8);
    if (footer && footerThere) {
        bytes.resize(runIn + footer, 0);
        bytes.insert(bytes.end(), std::begin(mxf::kFooterPartitionClosedIncomplete),
                     std::end(mxf::kFooterPartitionClosedIncomplete));
    } else {
        bytes.resize(bytes.size() + 4096, 0);
    }
    return bytes;
}

TEST(HeaderNamedFooter, OneAnswerForEveryFormOfTheHeader)
{
    const fs::path dir = testsupport::TestRoot() / "header-named-footer";
    fs::create_directories(dir);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<uint64_t> named;
        bool there;
    };
    const Case cases[] = {
        {"footer named and there", Op1aFile(0, true, 0x10000, true), 0x10000, true},
        {"footer named, not written yet", Op1aFile(0, true, 0x10000, false), 0x10000, false},
        {"a run-in before the header", Op1aFile(1000, true, 0x10000, true), 1000 + 0x10000, true},
        {"the pack's length in short form", Op1aFile(0, false, 0x8000, true), 0x8000, true},
        {"no footer named", Op1aFile(0, true, 0, false), std::nullopt, false},
        {"no partition at all", std::vector<uint8_t>(100000, 0x11), std::nullopt, false},
        {"an empty file", {}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir / "clip.mxf";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        platform::File file;
        ASSERT_TRUE(file.Open(path.string(), platform::File::Access::Read, platform::File::Disposition::OpenExisting));
        EXPECT_EQ(mxf::FooterNamedByHeader(file), c.named);
        EXPECT_EQ(mxf::HasFooterNamedByHeader(file), c.there);
    }
}

}  // namespace
