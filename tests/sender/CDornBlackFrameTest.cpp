// Black frames of every codec from libBlackFrames.so decode as black with ffmpeg.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sender/CDornBlackFrame.h"
#include "tests/support/FileTestKit.h"
#include "tests/writers/WriterTestMedia.h"

namespace
{
namespace fs = std::filesystem;

// One row per black frame: the arguments that LoadBlackFrame and ResourceName take, the resource
// name they must resolve to, the ffmpeg demuxer that can read the frame as a bare stream, and the
// byte count LoadBlackFrame must return.
struct BlackCase {
    int nCodec;
    int nFormat;
    int64_t nBitrate;
    uint8_t nPictureCode;
    bool bProgressive;
    const char* pszName;
    const char* pszDemuxer;
    uint32_t nSize;  // of the prepared frame
};

// Bitrates come in several scales (50, 40000 and 50000000 for IMX 50 or 40), and each row still
// expects its own name, so the rows pin that the name lookup accepts each scale. Each interlaced
// VC-3 size is twice the progressive unit of the same rate, for example 2 * 0x4A000 against
// 0x4A000.
constexpr BlackCase kCases[] = {
    {4, 2, 50000000, 3, false, "FRAME_IMX_50_625", "mpegvideo", 250000},
    {4, 1, 50, 4, false, "FRAME_IMX_50_525", "mpegvideo", 208541},
    {3, 2, 40000, 3, false, "FRAME_IMX_40_625", "mpegvideo", 200000},
    {4, 2, 30000000, 3, false, "FRAME_IMX_30_625", "mpegvideo", 150000},
    {9, 2, 50000000, 3, false, "FRAME_DVCPRO_50_625", "dv", 288000},
    {9, 1, 50000000, 4, false, "FRAME_DVCPRO_50_525", "dv", 240000},
    {8, 4, 100000000, 3, false, "FRAME_DVCPRO_HD_1080I50", "dv", 576000},
    {8, 4, 100000000, 4, false, "FRAME_DVCPRO_HD_1080I60", "dv", 480000},
    {5, 4, 120000000, 3, false, "FRAME_Hydrel_LO_1080I50", "dnxhd", 2 * 0x4A000},
    {5, 4, 145000000, 4, false, "FRAME_Hydrel_LO_1080I60", "dnxhd", 2 * 0x4A000},
    {5, 4, 185000000, 3, false, "FRAME_Hydrel_HI_1080I50", "dnxhd", 2 * 0x70000},
    // Progressive VC-3: one unit, as a clip of one-unit frames holds it.
    {5, 4, 185000000, 3, true, "FRAME_Hydrel_HI_1080P50", "dnxhd", 0xE0000},
    {5, 4, 145000000, 4, true, "FRAME_Hydrel_LO_1080P60", "dnxhd", 0x94000},
    {5, 3, 220000000, 4, true, "FRAME_Hydrel_HI_720P60", "dnxhd", 0x70000},
    {5, 3, 120000000, 3, true, "FRAME_Hydrel_LO_720P50", "dnxhd", 0x4A000},
};

// Mean luma of the first picture ffmpeg decodes from the file.
double MeanLuma(const fs::path& file, const char* demuxer)
{
    // Asks ffmpeg only for the luma plane of the first decoded picture, as raw 8-bit gray on
    // stdout. Errors go to /dev/null, so a file that cannot be decoded gives empty output rather
    // than error text that would be averaged.
    const std::string gray =
        writertest::Shell(std::string("ffmpeg -nostdin -v error -f ") + demuxer + " -i " + file.string() +
                          " -frames:v 1 -vf extractplanes=y -f rawvideo -pix_fmt gray - 2>/dev/null");
    // Empty output means nothing was decoded. -1 lies far outside the 16 ± 1 the test accepts, so
    // the case fails instead of dividing by zero.
    if (gray.empty())
        return -1;
    double sum = 0;
    for (unsigned char c : gray)
        sum += c;
    // Averages every byte of the plane. Limited-range black sits at level 16, so a black frame
    // averages close to 16.
    return sum / static_cast<double>(gray.size());
}

TEST(DornBlackFrame, EveryCodecDecodesAsBlack)
{
    const fs::path dir = testsupport::FreshDir("dorn-black");
    for (const BlackCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        // The name is checked apart from the load, so a wrong mapping shows up even when the
        // loaded frame decodes.
        EXPECT_EQ(CDornBlackFrame::ResourceName(c.nCodec, c.nFormat, c.nBitrate, c.bProgressive, 0, c.nPictureCode),
                  c.pszName);
        // A fresh frame for each row, so no loaded data carries over into the next case.
        CDornBlackFrame frame;
        frame.SetLibrary(KORVO_BLACKFRAMES_LIBRARY);
        // ASSERT stops the whole test on a wrong size, because writing and decoding a frame of the
        // wrong length would only add misleading failures.
        ASSERT_EQ(frame.LoadBlackFrame(c.nCodec, c.nFormat, c.nBitrate, c.bProgressive, 0, c.nPictureCode), c.nSize);
        const fs::path file = dir / c.pszName;
        // The file gets the frame bytes alone and is named without an extension, which is why
        // MeanLuma forces the demuxer instead of letting ffmpeg probe.
        testsupport::WriteWholeFile(file, std::string(reinterpret_cast<const char*>(frame.GetData()), frame.GetSize()));
        const double luma = MeanLuma(file, c.pszDemuxer);
        EXPECT_NEAR(luma, 16.0, 1.0);
    }
}

TEST(DornBlackFrame, UnknownCombinationsAndAMissingLibraryFail)
{
    // Captures log output so that the error texts below can be matched.
    testsupport::LogCapture log("");
    CDornBlackFrame frame;
    frame.SetLibrary(KORVO_BLACKFRAMES_LIBRARY);
    EXPECT_EQ(frame.LoadBlackFrame(4, 2, 45000000, false, 0, 3), 0u);  // 45 Mb/s IMX does not exist
    EXPECT_EQ(frame.LoadBlackFrame(0, 0, 0, false, 0, 3), 0u);
    // Only the unsupported-codec refusal is matched by its text. The other refusals are checked by
    // their return of 0 alone.
    EXPECT_TRUE(log.Has("CDornsend::LoadBlackFrame() : *** ERROR : Unsupported codec [0]!"));
    EXPECT_EQ(frame.LoadBlackFrame(4, 2, 50000000, true, 0, 3), 0u);  // 625 is interlaced only
    EXPECT_EQ(frame.LoadBlackFrame(5, 4, 0, false, 0, 3), 0u);
    // No load has succeeded on this frame, so it reports size 0.
    EXPECT_EQ(frame.GetSize(), 0u);
    // ResourceName resolves bitrates in other scales too: 150 with picture code 4 picks LO
    // 1080I60, 200000 with code 3 picks HI 1080I50, and a field argument of 2 gives a FIELD2 name.
    EXPECT_EQ(CDornBlackFrame::ResourceName(5, 4, 150, false, 0, 4), "FRAME_Hydrel_LO_1080I60");
    EXPECT_EQ(CDornBlackFrame::ResourceName(5, 4, 200000, false, 0, 3), "FRAME_Hydrel_HI_1080I50");
    EXPECT_EQ(CDornBlackFrame::ResourceName(8, 3, 100, true, 2, 7), "FIELD2_DVCPRO_HD_720P60");

    // With a library path that does not exist, even the IMX 50 combination that loads in the other
    // test fails, and the log names the missing DLL.
    frame.SetLibrary((testsupport::TestRoot() / "no-such-library.so").string());
    EXPECT_EQ(frame.LoadBlackFrame(4, 2, 50000000, false, 0, 3), 0u);
    EXPECT_TRUE(log.Has("CDornsend::LoadBlackFrame() : *** Black frames DLL not found [BlackFrames.dll]"));
}

}  // namespace
