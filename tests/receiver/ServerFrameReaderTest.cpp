#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "outside/rix/CRixClipTable.h"
#include "outside/rix/CRixSimRecorder.h"
#include "receiver/CKorvoBlockFileReader.h"
#include "receiver/CKorvoBlockRixFTPReader.h"
#include "receiver/CReceiverKorvoDVCProReader.h"
#include "receiver/CReceiverKorvoIMXReader.h"
#include "receiver/CReceiverKorvoVC3Reader.h"
#include "receiver/FrameReaderMedia.h"
#include "rixclient/RixTestHelpers.h"

namespace
{

using namespace framereadertest;

constexpr const char* kClip = "/clips/004600A_frames.CLP";
constexpr uint32_t kBlock = 0x800000;

struct ServerCase {
    ClipSpec clip;
    int nKind;  // 0 IMX, 1 DVCPRO, 2 VC-3
    int32_t nTracks;
    int32_t nBits;
};

// 8 MB BAVD blocks as the servers keep them, more than one per clip.
const ServerCase kServerCases[] = {
    {{"IMX50", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 4, 50, 1, "imx50.m2v", 250000, 40, false}, 0, 4, 24},
    {{"DVCPro50", KORVOMXF_FORMAT_BAVD_8MB, 2, 3, 9, 50, 2, "dvcpro50.dif", 288000, 40, true}, 1, 8, 16},
    {{"VC3", KORVOMXF_FORMAT_BAVD_8MB, 4, 3, 5, 120, 1, "../receiver/vc3_1080i50.dnxhd", 0x4A000, 40, false}, 2, 2, 24},
};

// Short connect retries; the wait for a block as given.
RixBlockReaderWaits TestWaits(uint32_t blockMs)
{
    RixBlockReaderWaits waits;
    waits.nConnectRetryMs = 10;
    waits.nConnectRetries = 2;
    waits.nReconnectMs = 50;
    waits.nBlockMs = blockMs;
    return waits;
}

// The clip writer's clip of that layout, and its 8 MB blocks as a server keeps them.
void WriteServerClip(const ClipSpec& layout, bool inOrder, const std::string& dirPrefix,
                     std::unique_ptr<parvexclip::ClipWriter>& writer, std::vector<rixsim::RixSimBytes>& blocks)
{
    ASSERT_FALSE(ReceiverMediaDir().empty());
    const fs::path dir = testsupport::FreshDir(dirPrefix + layout.pszName);
    writer = std::make_unique<parvexclip::ClipWriter>(layout);
    writer->_fieldAudio = [layout](uint32_t field) { return RampFieldAudio(layout, field); };
    writer->_bInOrder = inOrder;
    ASSERT_TRUE(writer->WriteAll((dir / "clip.mxf").string()));
    CKorvoBlockFileReader file;
    ASSERT_EQ(file.Open((dir / "clip.mxf").string()), 0);
    uint32_t perField = 0;
    while (file.ReadNextBlock(&perField) == 0)
        blocks.emplace_back(file.GetBlockBuffer(), file.GetBlockBuffer() + kBlock);
}

// Reads a clip from the video server simulator, whose store holds the blocks of a clip file the clip writer made.
class ServerFrameReaderThreads : public rixtest::SimTest, public ::testing::WithParamInterface<ServerCase>
{
protected:
    void Fill(rixsim::CRixSimStore& store) override
    {
        std::vector<rixsim::RixSimBytes> blocks;
        WriteServerClip(GetParam().clip, GetParam().nKind == 2, "server-frames-", _writer, blocks);
        ASSERT_GT(blocks.size(), 1u);
        store.AddClip(kClip, blocks, kBlock);
    }

    std::unique_ptr<CReceiverFReader> MakeReader()
    {
        auto blocks = std::make_unique<CKorvoBlockRixFTPReader>(1, kFirstField);
        Prepare(*blocks);
        blocks->SetWaits(TestWaits(8000));
        switch (GetParam().nKind) {
            case 0:
                return std::make_unique<CReceiverKorvoIMXReader>(std::move(blocks), false, 1);
            case 1:
                return std::make_unique<CReceiverKorvoDVCProReader>(std::move(blocks), false, 1);
            default:
                return std::make_unique<CReceiverKorvoVC3Reader>(std::move(blocks), false, 1);
        }
    }

    std::unique_ptr<parvexclip::ClipWriter> _writer;
};

TEST_P(ServerFrameReaderThreads, HandsOutTheClipsPicturesAndSound)
{
    const ServerCase& c = GetParam();
    auto reader = MakeReader();
    ASSERT_EQ(reader->Open(Url(kClip), 3, c.clip.nBitrate, c.nTracks, c.nBits), 0);
    const uint32_t unitsPerFrame = c.nKind == 2 ? 2 : 1;
    const uint32_t frames = c.clip.nPictures / unitsPerFrame;
    for (uint32_t k = 0; k < frames; ++k) {
        ASSERT_TRUE(reader->ReadNextFrame()) << "frame " << k;
        KorvoFrame* video = reader->GetVideoFrame();
        ASSERT_NE(video, nullptr);
        // The picture as the media held it; a DVCPRO frame is checked by its video blocks, the first DIF sequence's.
        const parvexclip::Bytes& first = _writer->MediaPicture(k * unitsPerFrame);
        if (c.nKind == 1) {
            ASSERT_EQ(video->GetSize(), first.size());
            EXPECT_EQ(0, std::memcmp(video->GetData() + 7 * 80, first.data() + 7 * 80, 15 * 80)) << "frame " << k;
        } else {
            ASSERT_GE(video->GetSize(), first.size());
            EXPECT_EQ(0, std::memcmp(video->GetData() + 0x200, first.data() + 0x200, 0x1000)) << "frame " << k;
        }
        video->Release();
        for (int32_t t = 1; t <= c.nTracks; ++t) {
            KorvoFrame* frame = reader->GetTrackFrame(t);
            ASSERT_NE(frame, nullptr);
            const Bytes expected = ExpectedTrackPcm(3, k, static_cast<uint32_t>(t), c.nBits);
            EXPECT_EQ(Bytes(frame->GetData(), frame->GetData() + frame->GetSize()), expected)
                << "frame " << k << " track " << t;
            frame->Release();
        }
    }
    EXPECT_FALSE(reader->ReadNextFrame());
    reader->Close();
}

INSTANTIATE_TEST_SUITE_P(Rix, ServerFrameReaderThreads, ::testing::ValuesIn(kServerCases),
                         [](const auto& info) { return std::string(info.param.clip.pszName); });

// A clip recorded on the server at real time (50 fields a second, a block of 30 pictures every 1.2 s), read
// while it is recorded: the reader follows it until the server ends it, then ends without a failure and with
// every picture and sample the recording holds; a recording cut, or a cancel while it pauses, ends the read
// with a failure that says so, after the pictures that arrived.
class ServerRecordingThreads : public rixtest::SimTest
{
protected:
    enum class Event { kCutInPause, kCancelInPause };

    // The blocks of a clip of 90 pictures as a server keeps them, the pictures of the first counted.
    std::vector<rixsim::RixSimBytes> ClipBlocks(const std::string& dirPrefix)
    {
        _spec = kServerCases[0].clip;
        _spec.nPictures = 90;
        std::vector<rixsim::RixSimBytes> blocks;
        WriteServerClip(_spec, false, dirPrefix, _writer, blocks);
        EXPECT_GE(blocks.size(), 3u);
        const auto first = blocks.empty() ? std::nullopt : rixsim::RixSimBlockFields(blocks[0].data(), kBlock);
        EXPECT_TRUE(first);
        _nFirstBlockPictures = first ? (first->second - first->first) / 2 : 0;
        return blocks;
    }

    void Record(uint32_t pauseMs)
    {
        std::vector<rixsim::RixSimBytes> blocks = ClipBlocks("server-recording-");
        ASSERT_FALSE(HasFailure());
        // A server records a clip with its table, whose OUT follows the recording: what tells where it ends.
        _recorder = std::make_unique<rixsim::CRixSimRecorder>(
            _server->Store(), kClip, std::move(blocks), kBlock, 50.0, 1,
            rixsim::CRixClipTable::ForClip("frames", kFirstField, kFirstField).ToXml());
        if (pauseMs)
            _recorder->PauseAfter(0, pauseMs);
        _recorder->Start();
    }

    // Reads until the reader stops, checking each frame against the source; the frames read.
    uint32_t ReadAll(CReceiverFReader& reader, const std::function<void(uint32_t)>& onFrame = {})
    {
        const int32_t tracks = kServerCases[0].nTracks;
        uint32_t k = 0;
        for (; reader.ReadNextFrame(); ++k) {
            KorvoFrame* video = reader.GetVideoFrame();
            EXPECT_NE(video, nullptr);
            if (!video || k >= _spec.nPictures)
                return k;
            const parvexclip::Bytes& picture = _writer->MediaPicture(k);
            // The whole picture, byte for byte.
            EXPECT_TRUE(video->GetSize() == picture.size() &&
                        std::equal(picture.begin(), picture.end(), video->GetData()))
                << "frame " << k << ": " << video->GetSize() << " bytes for " << picture.size();
            video->Release();
            for (int32_t t = 1; t <= tracks; ++t) {
                KorvoFrame* frame = reader.GetTrackFrame(t);
                EXPECT_NE(frame, nullptr);
                if (!frame)
                    return k;
                EXPECT_EQ(Bytes(frame->GetData(), frame->GetData() + frame->GetSize()),
                          ExpectedTrackPcm(3, k, static_cast<uint32_t>(t), kServerCases[0].nBits))
                    << "frame " << k << " track " << t;
                frame->Release();
            }
            if (onFrame)
                onFrame(k + 1);
        }
        return k;
    }

    std::unique_ptr<CReceiverFReader> Open()
    {
        auto blocks = std::make_unique<CKorvoBlockRixFTPReader>(1, kFirstField);
        Prepare(*blocks);
        blocks->SetWaits(TestWaits(30000));
        auto reader = std::make_unique<CReceiverKorvoIMXReader>(std::move(blocks), false, 1);
        EXPECT_EQ(reader->Open(Url(kClip), 3, _spec.nBitrate, kServerCases[0].nTracks, kServerCases[0].nBits), 0);
        return reader;
    }

    ClipSpec _spec{};
    uint32_t _nFirstBlockPictures = 0;
    std::unique_ptr<parvexclip::ClipWriter> _writer;
    std::unique_ptr<rixsim::CRixSimRecorder> _recorder;
};

TEST_F(ServerRecordingThreads, FollowsTheRecordingToItsEnd)
{
    // Without a pause, and with one longer than the data connection's time-out (3 s here), which the reader
    // bridges by asking for the field again until the recording reaches it.
    for (const uint32_t pauseMs : {0u, 4500u}) {
        SCOPED_TRACE(pauseMs);
        Record(pauseMs);
        auto reader = Open();
        EXPECT_EQ(ReadAll(*reader), _spec.nPictures);
        // The end came once the recording had ended, and is no failure.
        EXPECT_TRUE(_recorder->HasEnded());
        EXPECT_EQ(reader->GetFailure(), "");
        reader->Close();
    }
}

TEST_F(ServerRecordingThreads, CutOrCancelDuringAPauseFails)
{
    // The cut stops the server: it comes last.
    for (const Event event : {Event::kCancelInPause, Event::kCutInPause}) {
        SCOPED_TRACE(static_cast<int>(event));
        Record(60000);
        auto reader = Open();
        std::promise<std::chrono::steady_clock::time_point> acted;
        std::thread actor;
        // Once the first block is handed out the reader waits on the paused recording: the cut or the cancel
        // comes then.
        const uint32_t frames = ReadAll(*reader, [&](uint32_t read) {
            if (read != _nFirstBlockPictures)
                return;
            actor = std::thread([&, event] {
                if (event == Event::kCutInPause)
                    _server->Stop();
                else
                    reader->Cancel();
                acted.set_value(std::chrono::steady_clock::now());
            });
        });
        const auto ended = std::chrono::steady_clock::now();
        ASSERT_TRUE(actor.joinable()) << "the first block never came";
        actor.join();
        EXPECT_EQ(frames, _nFirstBlockPictures);
        EXPECT_FALSE(_recorder->HasEnded());
        // The failure names what happened: a cut taken for a cancel, or the other way round, fails here.
        const std::string failure = reader->GetFailure();
        if (event == Event::kCancelInPause)
            EXPECT_EQ(failure, "cancelled");
        else
            EXPECT_TRUE(failure.starts_with("the connection broke and the server could not be reached again")) << failure;
        EXPECT_LT(ended - acted.get_future().get(), std::chrono::seconds(5));
        reader->Close();
        _recorder.reset();
    }
}

// A server whose clip table lags behind the blocks it sends (its OUT still that of the first block): while its
// sequence's status says it records the clip, the blocks are the recording and all come, and the read ends cleanly
// where the recording does, its table then caught up; once it records it no longer, the table's OUT bounds the read,
// which ends cleanly with the first block's pictures. Each picture and sample against the clip writer's.
TEST_F(ServerRecordingThreads, ATableBehindTheBlocksBoundsTheReadOnceTheServerRecordsItNoLonger)
{
    constexpr uint16_t kSequence = 77;
    const std::vector<rixsim::RixSimBytes> blocks = ClipBlocks("server-table-behind-");
    ASSERT_FALSE(HasFailure());
    const auto first = rixsim::RixSimBlockFields(blocks[0].data(), kBlock);
    const auto last = rixsim::RixSimBlockFields(blocks.back().data(), kBlock);
    ASSERT_TRUE(first && last);
    const auto table = [&](uint32_t out) {
        const std::string xml = rixsim::CRixClipTable::ForClip("frames", first->first, out, 1, kSequence).ToXml();
        return rixsim::RixSimBytes(xml.begin(), xml.end());
    };
    const std::string xmlPath = std::string(kClip).substr(0, std::string(kClip).rfind('.')) + ".XML";
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "recorded" : "no longer recorded");
        _server->Store().AddClip(kClip, blocks, kBlock, {}, recorded);
        _server->Store().AddFile(xmlPath, table(first->second));
        _server->Store().SetSequence(kSequence, {0, 0, 0, 0, kClip});
        auto reader = Open();
        if (recorded) {
            // Every block it holds came: the recording ends, and its table says where.
            const uint32_t frames = ReadAll(*reader, [&](uint32_t read) {
                if (read != _spec.nPictures)
                    return;
                _server->Store().AddFile(xmlPath, table(last->second));
                _server->Store().SetGrowing(kClip, false);
            });
            EXPECT_EQ(frames, _spec.nPictures);
        } else {
            EXPECT_EQ(ReadAll(*reader), _nFirstBlockPictures);
        }
        EXPECT_EQ(reader->GetFailure(), "");
        EXPECT_EQ(reader->GetUntoldLength(), "");
        reader->Close();
    }
}

// A clip whose table declares fewer pictures than it holds, on a server that takes no second session from a client:
// the table cannot be asked again once a block passes its OUT, so the read ends where the table ended when it was
// read, with exactly those pictures, and fails saying that it cannot ask the table.
TEST_F(ServerRecordingThreads, AServerThatTakesNoSecondSessionEndsTheReadWhereTheTableEnded)
{
    const std::vector<rixsim::RixSimBytes> blocks = ClipBlocks("server-one-session-");
    ASSERT_FALSE(HasFailure());
    const auto first = rixsim::RixSimBlockFields(blocks[0].data(), kBlock);
    ASSERT_TRUE(first);
    constexpr uint32_t kMore = 5;  // pictures of the second block the table declares
    _server->Store().AddClip(
        kClip, blocks, kBlock,
        rixsim::CRixClipTable::ForClip("frames", first->first, first->second + 2 * kMore).Remove("SEQ").ToXml());
    auto reader = Open();
    // The reader's own session is in; every other is refused.
    _server->AddFault(rixtest::TooManyConnections("WELCOME", -1));
    EXPECT_EQ(ReadAll(*reader), _nFirstBlockPictures + kMore);
    const std::string cause =
        "cannot ask the server's clip table whether it declares the fields from " + std::to_string(first->second);
    EXPECT_TRUE(reader->GetFailure().starts_with(cause + " on: ")) << reader->GetFailure();
    reader->Close();
}

}  // namespace
