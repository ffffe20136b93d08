/*
 * Parameterized tests that write a synthetic clip file for each row of kCases, open it with the
 * frame reader of that row's kind, and check every frame set against the source. SetUp writes the
 * clip through a ClipWriter whose per-field audio comes from RampFieldAudio, and each test then
 * opens its own reader on the file. The first test checks each track's PCM against
 * ExpectedTrackPcm and the sample count against CadenceOf for that frame. It then hashes the
 * concatenated video and the writer's source pictures frame by frame with FrameMd5 and compares
 * the hashes. The second test starts three frames in, by frame count or by field, and checks the
 * fourth picture and its sound.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "receiver/CReceiverKorvoDVCProReader.h"
#include "receiver/CReceiverKorvoIMXReader.h"
#include "receiver/CReceiverKorvoVC3Reader.h"
#include "receiver/FrameReaderMedia.h"

namespace
{

using namespace framereadertest;

// Kind picks the reader MakeReader builds and also changes frame counting: a VC-3 frame pairs two
// stored pictures, so Frames halves nPictures and a start at frame 3 means picture 6.
enum class Kind { IMX, DVCPro, VC3 };

// One parameter set: the clip the writer produces plus the arguments the reader's Open gets; in
// every row nReaderSystem equals clip.nStandard and nRate equals the clip's bit rate.
struct FrameCase {
    ClipSpec clip;
    Kind kind;
    int32_t nReaderSystem;  // 3 or 4
    int32_t nRate;
    int32_t nTracks;
    int32_t nBits;
    const char* pszFormat;  // ffmpeg's name of the media's format
};

// Only kBavd8 selects 8 MB blocks in BlockSize; the two other layouts both use 2 MB.
constexpr uint32_t kTable2 = KORVOMXF_FORMAT_TBL2K_2MB;
constexpr uint32_t kBavd2 = KORVOMXF_FORMAT_BAVD_2MB;
constexpr uint32_t kBavd8 = KORVOMXF_FORMAT_BAVD_8MB;

// name, block layout, video system, standard, video format, bit rate, groups, media, frame bytes, pictures, packed
const FrameCase kCases[] = {
    {{"IMX50_625_Table2MB_8x24", kTable2, 2, 3, 4, 50, 2, "imx50.m2v", 250000, 12, false},
     Kind::IMX,
     3,
     50,
     8,
     24,
     "mpegvideo"},
    {{"IMX40_625_Bavd8MB_4x16", kBavd8, 2, 3, 4, 40, 1, "imx40.m2v", 200000, 12, false},
     Kind::IMX,
     3,
     40,
     4,
     16,
     "mpegvideo"},
    {{"IMX30_625_Bavd2MB_2x24", kBavd2, 2, 3, 4, 30, 1, "imx30.m2v", 150000, 12, false},
     Kind::IMX,
     3,
     30,
     2,
     24,
     "mpegvideo"},
    {{"IMX50_525_Bavd8MB_8x24", kBavd8, 1, 4, 4, 50, 2, "../receiver/imx50n.m2v", 208541, 12, false},
     Kind::IMX,
     4,
     50,
     8,
     24,
     "mpegvideo"},
    {{"IMX40_525_Table2MB_4x24", kTable2, 1, 4, 4, 40, 1, "../receiver/imx40n.m2v", 166833, 12, false},
     Kind::IMX,
     4,
     40,
     4,
     24,
     "mpegvideo"},
    {{"IMX30_525_Bavd2MB_2x16", kBavd2, 1, 4, 4, 30, 1, "../receiver/imx30n.m2v", 125125, 12, false},
     Kind::IMX,
     4,
     30,
     2,
     16,
     "mpegvideo"},
    {{"DVCPro50_625_Bavd8MB_4x24", kBavd8, 2, 3, 9, 50, 1, "dvcpro50.dif", 288000, 12, true},
     Kind::DVCPro,
     3,
     50,
     4,
     24,
     "dv"},
    {{"DV25_625_Table2MB_2x16", kTable2, 2, 3, 9, 25, 1, "dv25.dif", 144000, 12, false},
     Kind::DVCPro,
     3,
     25,
     2,
     16,
     "dv"},
    {{"DVCPro25_525_Bavd2MB_4x24", kBavd2, 1, 4, 9, 25, 1, "../receiver/dvcpro25n.dif", 120000, 12, false},
     Kind::DVCPro,
     4,
     25,
     4,
     24,
     "dv"},
    {{"DVCProHD_1080i50_Bavd8MB_8x24", kBavd8, 4, 3, 9, 100, 2, "dvcprohd1080i50.dif", 576000, 8, true},
     Kind::DVCPro,
     3,
     100,
     8,
     24,
     "dv"},
    {{"DVCProHD_1080i60_Table2MB_2x16", kTable2, 4, 4, 9, 100, 1, "../receiver/dvcprohd1080i60.dif", 480000, 8, true},
     Kind::DVCPro,
     4,
     100,
     2,
     16,
     "dv"},
    {{"VC3_1080i50_Bavd8MB_4x24", kBavd8, 4, 3, 5, 120, 1, "../receiver/vc3_1080i50.dnxhd", 0x4A000, 8, false},
     Kind::VC3,
     3,
     120,
     4,
     24,
     "dnxhd"},
    {{"VC3_1080i60_Table2MB_8x16", kTable2, 4, 4, 5, 145, 2, "../receiver/vc3_1080i60.dnxhd", 0x4A000, 12, false},
     Kind::VC3,
     4,
     145,
     8,
     16,
     "dnxhd"},
};

// gtest builds each instance's name from this, so every clip name must be unique and made only of
// letters, digits and underscores.
std::string CaseName(const ::testing::TestParamInfo<FrameCase>& info)
{
    return info.param.clip.pszName;
}

// Every kind reads a "File" source of the given block size without high frame rate, with the last
// two arguments fixed at 1 and 0.
std::unique_ptr<CReceiverFReader> MakeReader(Kind kind, uint32_t blockSize)
{
    switch (kind) {
        case Kind::IMX:
            return std::make_unique<CReceiverKorvoIMXReader>("File", blockSize, false, 1, 0);
        case Kind::DVCPro:
            return std::make_unique<CReceiverKorvoDVCProReader>("File", blockSize, false, 1, 0);
        case Kind::VC3:
            return std::make_unique<CReceiverKorvoVC3Reader>("File", blockSize, false, 1, 0);
    }
    // Reached only for a value outside the enum; it keeps every path returning.
    return nullptr;
}

class KorvoFrameReader : public ::testing::TestWithParam<FrameCase>
{
protected:
    // SetUp fails before writing anything if the media directory is unset; each clip gets its own
    // fresh directory, and the writer is kept so the tests can fetch its source pictures later.
    void SetUp() override
    {
        ASSERT_FALSE(ReceiverMediaDir().empty());
        const ClipSpec& clipSpec = GetParam().clip;
        _dir = testsupport::FreshDir(std::string("receiver-frames-") + clipSpec.pszName);
        _path = (_dir / "clip.mxf").string();
        _writer = std::make_unique<parvexclip::ClipWriter>(clipSpec);
        _writer->_fieldAudio = [clipSpec](uint32_t field) { return RampFieldAudio(clipSpec, field); };
        _writer->_bInOrder = GetParam().kind == Kind::VC3;
        ASSERT_TRUE(_writer->WriteAll(_path));
    }

    uint32_t BlockSize() const { return GetParam().clip.nBlockFormat == kBavd8 ? 0x800000 : 0x200000; }
    // For example, 8 VC-3 pictures give 4 frames, while 12 IMX or DVCPro pictures give 12 frames.
    uint32_t Frames() const
    {
        return GetParam().kind == Kind::VC3 ? GetParam().clip.nPictures / 2 : GetParam().clip.nPictures;
    }
    // The source pictures of the clip, back to back, in the order written.
    Bytes SourcePictures() const
    {
        Bytes all;
        for (uint32_t i = 0; i < GetParam().clip.nPictures; ++i) {
            const Bytes& picture = _writer->MediaPicture(i);
            all.insert(all.end(), picture.begin(), picture.end());
        }
        return all;
    }

    fs::path _dir;
    std::string _path;
    std::unique_ptr<parvexclip::ClipWriter> _writer;
};

TEST_P(KorvoFrameReader, HandsOutThePicturesAndTheSoundOfEveryTrack)
{
    const FrameCase& c = GetParam();
    auto reader = MakeReader(c.kind, BlockSize());
    ASSERT_EQ(reader->Open(_path, c.nReaderSystem, c.nRate, c.nTracks, c.nBits), 0);
    Bytes video;
    for (uint32_t k = 0; k < Frames(); ++k) {
        ASSERT_TRUE(reader->ReadNextFrame()) << "frame " << k;
        // A set not yet taken stays.
        ASSERT_TRUE(reader->ReadNextFrame());
        AppendAndRelease(reader->GetVideoFrame(), &video);
        for (int32_t t = 1; t <= c.nTracks; ++t) {
            KorvoFrame* frame = reader->GetTrackFrame(t);
            ASSERT_NE(frame, nullptr) << "frame " << k << " track " << t;
            // Each track frame carries its track number as its type code.
            EXPECT_EQ(frame->GetTypeCode(), t);
            // The expected count follows the standard's cadence for frame k, so it may differ from
            // one frame to the next.
            EXPECT_EQ(frame->GetNumSamples(), CadenceOf(c.clip.nStandard, k)) << "frame " << k;
            const Bytes expected = ExpectedTrackPcm(c.clip.nStandard, k, static_cast<uint32_t>(t), c.nBits);
            ASSERT_EQ(frame->GetSize(), expected.size());
            EXPECT_EQ(Bytes(frame->GetData(), frame->GetData() + frame->GetSize()), expected)
                << "frame " << k << " track " << t;
            frame->Release();
        }
        // A track past the opened count yields no frame.
        EXPECT_EQ(reader->GetTrackFrame(c.nTracks + 1), nullptr);
    }
    // After the last set neither a set nor a video frame remains.
    EXPECT_FALSE(reader->ReadNextFrame());
    EXPECT_EQ(reader->GetVideoFrame(), nullptr);
    reader->Close();

    // Both byte streams go to files so FrameMd5 can parse and hash them per frame in the named
    // format; the size check catches a source that parses into the wrong number of frames, and
    // equal hashes show the pictures came out whole and in order.
    const fs::path handed = _dir / "handed";
    const fs::path source = _dir / "source";
    const Bytes sourcePictures = SourcePictures();
    parvexclip::WriteFile(handed, video.data(), video.size());
    parvexclip::WriteFile(source, sourcePictures.data(), sourcePictures.size());
    const auto expected = FrameMd5(source, c.pszFormat);
    EXPECT_EQ(expected.size(), Frames());
    EXPECT_EQ(FrameMd5(handed, c.pszFormat), expected);
}

// Each TEST_P of KorvoFrameReader runs once per row of kCases, named by CaseName.
INSTANTIATE_TEST_SUITE_P(Clips, KorvoFrameReader, ::testing::ValuesIn(kCases), CaseName);

}  // namespace

namespace
{

// Starting three frames in, by frame count or by the server field, gives the fourth picture and its sound; a first
// field that is the frame's second starts at that frame too, its sound with both its fields.
TEST_P(KorvoFrameReader, StartsAtAGivenFrameOrField)
{
    const FrameCase& c = GetParam();
    // Stored pictures per frame: two for VC-3, so frame 3 is picture 6.
    const uint32_t units = c.kind == Kind::VC3 ? 2 : 1;
    // 0 starts with SetStartFrame(3); 6 and 7 are field offsets from kFirstField, at two fields a
    // frame the first and the second field of frame 3, and both must start at frame 3.
    for (const int byField : {0, 6, 7}) {
        auto reader = MakeReader(c.kind, BlockSize());
        ASSERT_EQ(reader->Open(_path, c.nReaderSystem, c.nRate, c.nTracks, c.nBits), 0);
        if (byField)
            reader->SetFirstField(kFirstField + static_cast<uint32_t>(byField));
        else
            reader->SetStartFrame(3);
        ASSERT_TRUE(reader->ReadNextFrame());
        KorvoFrame* video = reader->GetVideoFrame();
        ASSERT_NE(video, nullptr);
        const Bytes& picture = _writer->MediaPicture(3 * units);
        // DIF frames are compared by their first video blocks, others from past their headers.
        const size_t at = c.kind == Kind::DVCPro ? 7 * 80 : 0x200;
        const size_t bytes = c.kind == Kind::DVCPro ? 15 * 80 : 0x1000;
        // The frame must be long enough for the compared window.
        ASSERT_GE(video->GetSize(), at + bytes);
        EXPECT_EQ(0, std::memcmp(video->GetData() + at, picture.data() + at, bytes)) << "by field " << byField;
        video->Release();
        // At 25 Hz every frame has the same count, so the sound is that of frame 3.
        KorvoFrame* sound = reader->GetTrackFrame(1);
        ASSERT_NE(sound, nullptr);
        if (c.clip.nStandard == 3)
            EXPECT_EQ(Bytes(sound->GetData(), sound->GetData() + sound->GetSize()), ExpectedTrackPcm(3, 3, 1, c.nBits))
                << "by field " << byField;
        sound->Release();
        reader->Close();
    }
}

}  // namespace
