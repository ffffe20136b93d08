/*
 * Tests of KorvoReceiver through ScriptedReceiver, whose frame reader follows a ReaderScript and
 * stores what it was given in record and asked. Each test builds a Composition, mostly from
 * FileClip, passes it to Open as a CompositionBuffer and then drains Recv. The checks cover the
 * returned codes, the order of frame types, the error code and text, and the recorded reader
 * settings. The fixture compares KorvoFrame's live count at SetUp and TearDown, so every frame a
 * test receives must be released. The threaded tests run Recv through std::async to check that
 * Pause blocks it, Cancel ends it and a silent source times out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/CLogManager.h"
#include "platform/Paths.h"
#include "receiver/KorvoFrame.h"
#include "tests/receiver/ReceiverComposition.h"
#include "tests/receiver/ScriptedFrameReader.h"
#include "tests/support/FileTestKit.h"

using receivertest::Composition;
using receivertest::CompositionBuffer;
using receivertest::FileClip;
using receivertest::ReaderScript;
using receivertest::ScriptedReceiver;

namespace
{

// The buffer lives only for the Open call; the count Open reports must be 1 exactly when it
// succeeds and 0 when it fails.
bool OpenOn(KorvoReceiver& receiver, const Composition& c)
{
    CompositionBuffer buffer(c);
    int32_t opened = 0;
    const bool ok = receiver.Open(buffer.Get(), &opened);
    EXPECT_EQ(opened, ok ? 1 : 0);
    return ok;
}

struct Delivery {
    int32_t code;
    int32_t type;  // -1: no frame
};

// Recv calls until a non-zero code or a limit; every frame is released as the host does.
std::vector<Delivery> Drain(KorvoReceiver& receiver, int limit = 100)
{
    std::vector<Delivery> out;
    for (int i = 0; i < limit; ++i) {
        // The frame starts as a non-null value that is no real frame, so the loop relies on Recv
        // writing it on every call, null when it hands out nothing.
        Qo::Ingest::Frame* frame = reinterpret_cast<Qo::Ingest::Frame*>(1);
        const int32_t code = receiver.Recv(frame);
        out.push_back({code, frame ? frame->GetTypeCode() : -1});
        if (frame)
            frame->Release();
        // Drain stops at the first non-zero code, so the last entry holds the ending code and
        // there are at most limit entries.
        if (code != 0)
            break;
    }
    return out;
}

class KorvoReceiverTest : public ::testing::Test
{
protected:
    // A frame not released by the end of the test leaves the live count higher and fails TearDown.
    void SetUp() override { _liveFrames = KorvoFrame::GetLiveCount(); }
    void TearDown() override { EXPECT_EQ(KorvoFrame::GetLiveCount(), _liveFrames) << "a frame was not released"; }

private:
    int32_t _liveFrames = 0;
};

// An empty file type falls back to "Korvo", which reads the clip path; "tcp" takes
// QO_KORVO_TCPPORT as its source; "RixFTP" joins the server, QO_KORVO_DIRNAME and the clip's file
// name into an ftp URL.
TEST_F(KorvoReceiverTest, OpenReadsTheAttributesAndBuildsTheSourceOfEachKind)
{
    struct Case {
        const char* fileType;  // empty: attribute missing
        const char* source;
    };
    const Case cases[] = {
        {"Korvo", "/media/clips/CLIP.KRV"},
        {"", "/media/clips/CLIP.KRV"},
        {"tcp", "browser.local:1666"},
        {"RixFTP", "ftp://rix1/clips/CLIP.KRV"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileType);
        Composition composition = FileClip();
        composition.User("QO_KORVO_FILETYPE", c.fileType).User("QO_KORVO_TCPPORT", "browser.local:1666");
        composition.User("QO_KORVO_RIXSERVER", "rix1");
        if (std::string(c.fileType) == "RixFTP")
            composition.User("QO_KORVO_DIRNAME", "/clips/");
        // The 29.97 Hz standard gives video system 4; the other expected values, including 10
        // frames left, follow from FileClip.
        composition.videoStandard = Qo::Generic::kVideoStandard2997Hz;
        ScriptedReceiver receiver;
        ASSERT_TRUE(OpenOn(receiver, composition)) << receiver.GetErrorText();
        EXPECT_EQ(receiver.record->source, c.source);
        EXPECT_EQ(receiver.asked.strSourceKind, *c.fileType ? c.fileType : "Korvo");
        EXPECT_EQ(receiver.record->videoSystem, 4);
        EXPECT_EQ(receiver.record->rate, 50);
        EXPECT_EQ(receiver.record->audioTracks, 2);
        EXPECT_EQ(receiver.record->audioBits, 24);
        EXPECT_EQ(receiver.asked.nBlockSize, 8u << 20);
        EXPECT_FALSE(receiver.asked.bHighFrameRate);
        // Video is track 0, followed by the audio tracks 1 and 2.
        EXPECT_EQ(receiver.GetTrackList(), (std::vector<int32_t>{0, 1, 2}));
        EXPECT_EQ(receiver.GetFramesLeft(), 10);
        EXPECT_EQ(receiver.GetErrorCode(), 0);
        EXPECT_TRUE(receiver.Close());
    }
}

// Accepted are 2 and 8 as megabytes, 2000000 and 8000000, and the exact byte counts, while an
// empty value gives 2 MB. Zero, negatives, other sizes, near misses, overflow, suffixes and
// leading spaces are all refused with code 8.
TEST_F(KorvoReceiverTest, BlockSizesOtherThanTwoAndEightMegabytesAreRefused)
{
    struct Case {
        const char* value;  // empty: attribute missing
        uint32_t bytes;     // 0: refused
    };
    const Case cases[] = {
        {"2", 2u << 20},
        {"8", 8u << 20},
        {"2000000", 2u << 20},
        {"8000000", 8u << 20},
        {"2097152", 2u << 20},
        {"8388608", 8u << 20},
        {"", 2u << 20},
        {"0", 0},
        {"-2", 0},
        {"1", 0},
        {"3", 0},
        {"2048", 0},
        {"4000000", 0},
        {"1048576", 0},
        {"8000001", 0},
        {"99999999999999", 0},
        {"8MB", 0},
        {" 8", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ScriptedReceiver receiver;
        const bool opened = OpenOn(receiver, FileClip().User("QO_KORVO_BLOCKSIZE", c.value));
        EXPECT_EQ(opened, c.bytes != 0);
        if (c.bytes) {
            EXPECT_EQ(receiver.asked.nBlockSize, c.bytes);
        } else {
            EXPECT_EQ(receiver.GetErrorCode(), 8);
            EXPECT_EQ(receiver.GetErrorText(),
                      std::string("KorvoReceiver::Open: bad block size \"") + c.value + "\" (2 or 8 MB only)");
            // The reader never received a source, because the size is checked before the reader is
            // opened.
            EXPECT_TRUE(receiver.record->source.empty()) << "the reader was opened";
            EXPECT_NE(Drain(receiver).back().code, 0);
        }
    }
}

// A master mob count other than one gives code 8, a data kind with no reader gives 7, and a reader
// whose Open returns non-zero or throws gives 7, with the exception's text in the message.
TEST_F(KorvoReceiverTest, OpenFailuresGiveTheirCodeAndText)
{
    struct Case {
        const char* what;
        int32_t masters;
        const char* dataKind;
        ReaderScript script;
        bool noReader;
        int32_t code;
        const char* text;
    };
    ReaderScript failing;
    failing.openResult = 3;
    ReaderScript throwing;
    throwing.throwOnOpen = true;
    const Case cases[] = {
        {"no master mob", 0, "IMX", {}, false, 8, "KorvoReceiver::Open: Container Mobs error"},
        {"two master mobs", 2, "IMX", {}, false, 8, "KorvoReceiver::Open: Container Mobs error"},
        {"no reader for the kind",
         1,
         "MPEG",
         {},
         true,
         7,
         "KorvoReceiver::Open: cannot instantiate Frame Reader for media type"},
        {"reader cannot open", 1, "IMX", failing, false, 7, "KorvoReceiver::Open: no media"},
        {"reader throws", 1, "IMX", throwing, false, 7, "KorvoReceiver::Open: scripted open failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Composition composition = FileClip().User("QO_KORVO_DATATYPE", c.dataKind);
        composition.masters = c.masters;
        ScriptedReceiver receiver(c.script);
        receiver.noReader = c.noReader;
        EXPECT_FALSE(OpenOn(receiver, composition));
        EXPECT_EQ(receiver.GetErrorCode(), c.code);
        EXPECT_EQ(receiver.GetErrorText(), c.text);
        // Recv after a failed Open reports an error and touches no reader.
        EXPECT_EQ(Drain(receiver).back().code, 6);
        // The failing Recv leaves the Open error text as it was.
        EXPECT_EQ(receiver.GetErrorText(), c.text);
        // Close succeeds even after a failed Open.
        EXPECT_TRUE(receiver.Close());
    }
}

// The module's log refused at first (a folder stands where its file goes): the receiver says why in its error text;
// the next receiver, once the file can be made, opens the log and writes to it.
TEST_F(KorvoReceiverTest, ALogThatCannotBeOpenedIsToldAndOpenedByTheNextReceiver)
{
    const std::string path = GetLogFilePath("KorvoMirel", "KorvoReceiverDll.log");
    const std::filesystem::path local = platform::ToLocalPath(path);
    // A folder at the log file's path makes opening the log fail with "Is a directory".
    std::filesystem::create_directories(local);
    {
        // The failure shows in the error text right after construction, before any Open.
        ScriptedReceiver refused;
        EXPECT_NE(refused.GetErrorText().find(path + " cannot be opened: Is a directory"), std::string::npos)
            << refused.GetErrorText();
        EXPECT_FALSE(theLogManager.IsOpen());
    }
    // With the folder gone, the next receiver can create the log file.
    std::filesystem::remove(local);
    ScriptedReceiver receiver;
    EXPECT_EQ(receiver.GetErrorText(), "");
    EXPECT_TRUE(theLogManager.IsOpen());
    EXPECT_NE(testsupport::ReadWholeFile(local).find("KorvoReceiver:"), std::string::npos);
}

// Two sets over tracks 0, 1 and 2 give six frames, video first and then each track, and a seventh
// call returns 14 with no frame; Runstate stays 1 after the end.
TEST_F(KorvoReceiverTest, FramesComeTrackAfterTrackUntilTheClipEnds)
{
    Composition composition = FileClip();
    composition.duration = composition.trimOut = 2;
    ScriptedReceiver receiver;
    ASSERT_TRUE(OpenOn(receiver, composition));
    std::vector<Delivery> got = Drain(receiver);
    ASSERT_EQ(got.size(), 7u);
    const int32_t types[] = {0, 1, 2, 0, 1, 2};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].code, 0);
        EXPECT_EQ(got[i].type, types[i]);
    }
    EXPECT_EQ(got[6].code, 14);
    EXPECT_EQ(got[6].type, -1);
    EXPECT_EQ(receiver.GetErrorText(), "KorvoReceiver: End Of Data");
    EXPECT_EQ(receiver.record->setsRead, 2);
    EXPECT_EQ(receiver.Runstate(), 1);
    receiver.Close();
    EXPECT_TRUE(receiver.record->closed);
}

// A clip file that ends early failed; a recording is complete once it has ended, before or past the job's out
// point, unless its source broke off (a cause).
TEST_F(KorvoReceiverTest, ARecordingEndsWhereItsSourceEnds)
{
    // sets times three tracks gives the frame count. For a file, fewer sets than the clip's 4 end
    // with code 6, although the text is the same. A live recording ends with 14 whether it stops
    // short or runs long, unless the source reports a cause, which gives 6 and is appended to the
    // text.
    struct Case {
        bool live;
        int sets;  // the source's frame sets; the clip expects 4
        const char* cause;
        size_t frames;
        int32_t code;
        const char* text;
    };
    const Case cases[] = {
        {false, 4, "", 12, 14, "KorvoReceiver: End Of Data"},  // complete
        {false, 2, "", 6, 6, "KorvoReceiver: End Of Data"},    // the file ends early
        {true, 2, "", 6, 14, "KorvoReceiver: End Of Data"},    // the recording ended before the job's out point
        {true, 6, "", 18, 14, "KorvoReceiver: End Of Data"},   // ... or past it
        {true, 2, "a failed read at offset 8", 6, 6, "KorvoReceiver: End Of Data - a failed read at offset 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "live " << c.live << " sets " << c.sets << " cause " << c.cause);
        Composition composition = FileClip().User("QO_KORVO_RECORDING", c.live ? "1" : "0");
        composition.duration = composition.trimOut = 4;
        ReaderScript script;
        script.sets = c.sets;
        script.endFailure = c.cause;
        ScriptedReceiver receiver(script);
        ASSERT_TRUE(OpenOn(receiver, composition));
        std::vector<Delivery> got = Drain(receiver);
        EXPECT_EQ(got.size(), c.frames + 1);
        EXPECT_EQ(got.back().code, c.code);
        EXPECT_EQ(receiver.GetErrorText(), c.text);
    }
}

// Trim applies only with the _EXPORT TRIM_SUBCLIP attribute: trimIn 10 and trimOut 110 give 100
// frames from frame 10, and a QO_KORVO_RIXFSTFLD value goes to the first field instead, leaving
// startFrame at -1.
TEST_F(KorvoReceiverTest, TrimAndFirstFieldChooseWhereTheReaderStarts)
{
    Composition composition = FileClip();
    composition.duration = 200;
    composition.trimIn = 10;
    composition.trimOut = 110;
    composition.attributes.push_back({"_EXPORT", "TRIM_SUBCLIP", "1"});
    {
        ScriptedReceiver receiver;
        ASSERT_TRUE(OpenOn(receiver, composition));
        EXPECT_EQ(receiver.GetFramesLeft(), 100);
        EXPECT_EQ(receiver.record->startFrame, 10);
        EXPECT_EQ(receiver.record->firstField, -1);
    }
    {
        ScriptedReceiver receiver;
        ASSERT_TRUE(OpenOn(receiver, Composition(composition).User("QO_KORVO_RIXFSTFLD", "4000")));
        EXPECT_EQ(receiver.record->firstField, 4000);
        EXPECT_EQ(receiver.record->startFrame, -1);
    }
    {
        // Trimming not asked for: the whole clip.
        Composition whole = composition;
        // pop_back removes TRIM_SUBCLIP, the last attribute pushed.
        whole.attributes.pop_back();
        ScriptedReceiver receiver;
        ASSERT_TRUE(OpenOn(receiver, whole));
        EXPECT_EQ(receiver.GetFramesLeft(), 200);
        EXPECT_EQ(receiver.record->startFrame, -1);
    }
}

// Track 9 fails on the second call, after the video frame, with Bad Track; an empty track list
// fails on the first call; a null audio frame fails on the second. An empty video frame fails on
// the first call, and a throw at set 1 fails on the third, after set 0's two frames. No failing
// call hands out a frame.
TEST_F(KorvoReceiverTest, BadTracksMissingFramesAndReaderExceptionsBecomeErrorCodes)
{
    struct Case {
        const char* what;
        std::vector<int32_t> tracks;
        ReaderScript script;
        size_t calls;
        int32_t code;
        const char* text;
    };
    ReaderScript nullTrack;
    nullTrack.nullTrackFrame = true;
    ReaderScript emptyVideo;
    emptyVideo.emptyVideoFrame = true;
    ReaderScript throwing;
    throwing.throwAtSet = 1;
    const Case cases[] = {
        {"track 9", {0, 9}, {}, 2, 8, "KorvoReceiver: Bad Track"},
        {"no tracks", {}, {}, 1, 6, "KorvoReceiver::Recv: no media open"},
        {"null audio frame", {0, 1}, nullTrack, 2, 6, "KorvoReceiver: Internal Error !?"},
        {"empty video frame", {0, 1}, emptyVideo, 1, 6, "KorvoReceiver: Internal Error !?"},
        {"reader throws", {0, 1}, throwing, 3, 6, "KorvoReceiver: Internal Error: scripted read failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Composition composition = FileClip();
        composition.tracks = c.tracks;
        ScriptedReceiver receiver(c.script);
        ASSERT_TRUE(OpenOn(receiver, composition));
        std::vector<Delivery> got = Drain(receiver);
        EXPECT_EQ(got.size(), c.calls);
        EXPECT_EQ(got.back().code, c.code);
        EXPECT_EQ(got.back().type, -1);
        EXPECT_EQ(receiver.GetErrorText(), c.text);
    }
}

// Threaded: also run under ThreadSanitizer.
class KorvoReceiverThreads : public KorvoReceiverTest
{
protected:
    // Runs Recv on another thread; the future holds its code.
    static std::future<int32_t> RecvAsync(KorvoReceiver& receiver)
    {
        // The lambda captures the receiver by reference, so the receiver must outlive the future;
        // std::launch::async runs Recv on its own thread.
        return std::async(std::launch::async, [&receiver] {
            Qo::Ingest::Frame* frame = nullptr;
            const int32_t code = receiver.Recv(frame);
            if (frame)
                frame->Release();
            return code;
        });
    }
    // True when Recv is still blocked after 50 ms; Ends, by contrast, allows up to 10 s for it to
    // finish.
    static bool Waits(std::future<int32_t>& f)
    {
        return f.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
    }
    static bool Ends(std::future<int32_t>& f)
    {
        return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
};

TEST_F(KorvoReceiverThreads, PauseBlocksRecvUntilResumeOrCancel)
{
    ScriptedReceiver receiver;
    ASSERT_TRUE(OpenOn(receiver, FileClip()));
    receiver.Pause();
    // Runstate is 1 when running, 2 when paused and 3 once cancelled.
    EXPECT_EQ(receiver.Runstate(), 2);
    std::future<int32_t> recv = RecvAsync(receiver);
    EXPECT_TRUE(Waits(recv));
    receiver.Resume();
    ASSERT_TRUE(Ends(recv));
    EXPECT_EQ(recv.get(), 0);
    EXPECT_EQ(receiver.Runstate(), 1);

    receiver.Pause();
    recv = RecvAsync(receiver);
    EXPECT_TRUE(Waits(recv));
    receiver.Cancel();
    ASSERT_TRUE(Ends(recv));
    // Cancel wakes the paused Recv with code 2.
    EXPECT_EQ(recv.get(), 2);
    EXPECT_EQ(receiver.GetErrorText(), "Cancelled");
    // Final: neither Resume nor Pause leave it, and every later Recv is cancelled.
    receiver.Resume();
    receiver.Pause();
    EXPECT_EQ(receiver.Runstate(), 3);
    EXPECT_EQ(Drain(receiver).back().code, 2);
    receiver.Close();
}

TEST_F(KorvoReceiverThreads, CancelEndsAReadWaitingOnItsSource)
{
    ReaderScript script;
    // The reader blocks while reading the second set, so the three Drain calls take set 0's video
    // and two tracks and the fourth Recv blocks.
    script.waitAtSet = 1;
    ScriptedReceiver receiver(script);
    ASSERT_TRUE(OpenOn(receiver, FileClip()));
    std::vector<Delivery> first = Drain(receiver, 3);
    ASSERT_EQ(first.size(), 3u);
    std::future<int32_t> recv = RecvAsync(receiver);
    {
        // Waiting on record->changed until the reader reports waiting makes Cancel hit a read that
        // is really blocked instead of racing its start.
        std::unique_lock lock(receiver.record->lock);
        ASSERT_TRUE(receiver.record->changed.wait_for(lock, std::chrono::seconds(10),
                                                      [&] { return receiver.record->waiting; }));
    }
    receiver.Cancel();
    ASSERT_TRUE(Ends(recv));
    EXPECT_EQ(recv.get(), 2);
    EXPECT_EQ(receiver.GetErrorCode(), 2);
    receiver.Close();
}

TEST_F(KorvoReceiverThreads, ASilentSourceEndsTheTransferAfterTheStallTime)
{
    ReaderScript script;
    script.waitAtSet = 2;
    ScriptedReceiver receiver(script);
    // With a 100 ms stall time, the read that waits at set 2 is given up after six frames from
    // sets 0 and 1. It ends with code 6 and the time in seconds in the text, and Runstate stays 1
    // since nothing was cancelled.
    receiver.SetStallTime(100);
    ASSERT_TRUE(OpenOn(receiver, FileClip()));
    std::vector<Delivery> got = Drain(receiver);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got.back().code, 6);
    EXPECT_EQ(receiver.GetErrorText(), "KorvoReceiver: the source sent nothing for 0.1 s");
    EXPECT_EQ(receiver.Runstate(), 1);
    receiver.Close();
}

TEST_F(KorvoReceiverThreads, ACancelRacingAPauseIsNeverLost)
{
    // Pause and Cancel run on two threads in either order over 200 rounds; a Pause that lands
    // after Cancel must not leave state 3, and a Recv on the never-opened receiver must still
    // return 2.
    for (int round = 0; round < 200; ++round) {
        ScriptedReceiver receiver;
        std::thread pauser([&] { receiver.Pause(); });
        std::thread canceller([&] { receiver.Cancel(); });
        pauser.join();
        canceller.join();
        ASSERT_EQ(receiver.Runstate(), 3) << "round " << round;
        std::future<int32_t> recv = RecvAsync(receiver);
        ASSERT_TRUE(Ends(recv)) << "round " << round;
        ASSERT_EQ(recv.get(), 2);
    }
}

}  // namespace
