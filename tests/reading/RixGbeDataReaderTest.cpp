// The server clip readers over the gigabit-Ethernet protocol against the simulator's gateway: fields and audio
// forwards and backwards, growing clips, link files, faults of the connection and the server, and replies
// whose counts lie (from a scripted gateway).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "platform/Registry.h"
#include "platform/Socket.h"
#include "reading/framework/CRixLink.h"
#include "reading/rix/CRixAudioDataReader.h"
#include "reading/rix/CRixDVCProVideoDataReader.h"
#include "reading/rix/CRixHydrelVideoDataReader.h"
#include "reading/rix/CRixVideoDataReader.h"
#include "tests/support/BoundPort.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/TestEnv.h"
#include "tests/support/WaitUntil.h"

namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using rixsim::RixSimFault;
using rixsim::RixSimFaultKind;
using rixsim::RixSimGbeClip;

// Field f of the test clips: its length and bytes vary with f.
Bytes FieldBytes(uint32_t f)
{
    // Sizes run from 100 to 106 bytes, so neighbouring fields differ in length as well as content.
    // For example, f = 100 gives 102 bytes whose byte i is (300 + i) truncated to 8 bits, that is
    // 44 + i. A field served from the wrong position therefore fails the byte comparison.
    Bytes bytes(100 + f % 7);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(f * 3 + i);
    return bytes;
}

// PAL timecode system (3), 625 lines, aspect code 2.
constexpr uint32_t kPalFormat = 1u << 28 | 3u << 24 | 2u << 16;

// The clip holds fields [in, out), with out excluded, and its short points sit one field inside
// each end. The default clip number 12 and the rix number 3 match what Name() builds by default.
RixSimGbeClip MakeClip(uint32_t in, uint32_t out, uint32_t codec = 1, uint32_t clipNumber = 12)
{
    RixSimGbeClip clip;
    clip._szUmId = "UMID-" + std::to_string(clipNumber);
    clip._nRixNumber = 3;
    clip._nClipNumber = clipNumber;
    clip._cCamera = 'B';
    clip._nIn = in;
    clip._nOut = out;
    clip._nShortIn = in + 1;
    clip._nShortOut = out - 1;
    clip._nVideoCodec = codec;
    clip._nVideoFormat = kPalFormat;
    clip._nAudioChannels = 4;
    clip._nSamplesPerField = 5;
    for (uint32_t f = in; f < out; ++f)
        clip._vFields.push_back(FieldBytes(f));
    return clip;
}

// Each test gets a new simulator whose store already holds clip 12 with fields [100, 140) and
// codec 1.
class RixGbeReaderThreads : public ::testing::Test
{
protected:
    // Long enough for a sanitizer build on a busy machine: only the tests of the time-out itself set a short one.
    static constexpr uint32_t kReplyMs = 20000;

    void SetUp() override
    {
        // The server is built from _config as it stands before SetUp, so a test that needs another
        // configuration changes it later through GetConfig/SetConfig.
        _server = std::make_unique<rixsim::CRixSimServer>(_config);
        _server->Store().AddGbeClip(MakeClip(100, 140));
        // An ASSERT in SetUp ends the test before its body runs if the gateway cannot start.
        ASSERT_TRUE(_server->Start());
    }

    std::string Name(uint32_t clip = 12, char camera = 'B') const
    {
        return "\\\\127.0.0.1:" + std::to_string(_server->GbePort()) + "\\3\\" + std::to_string(clip) + "\\" + camera;
    }

    template <typename Reader>
    std::unique_ptr<Reader> Open(const std::string& source, int32_t fileType = Rix_Link, int32_t expected = 0)
    {
        auto reader = std::make_unique<Reader>(source, fileType);
        // The time-out is set before Open because Open already waits for the gateway's welcome.
        reader->SetReplyTimeout(kReplyMs);
        // The reader is returned even when Open gives the expected failure, so callers can still
        // check IsOpen on it.
        EXPECT_EQ(reader->Open(0), expected) << source;
        return reader;
    }

    // delayMs is used by Delay faults and code by ErrorReply faults; each test passes only the one
    // its kind needs.
    void Fault(RixSimFaultKind kind, const char* command, uint32_t delayMs = 0, int32_t code = 450)
    {
        RixSimFault fault;
        fault._szCommand = command;
        fault._eKind = kind;
        fault._nDelayMs = delayMs;
        fault._nCode = code;
        _server->AddFault(fault);
    }

    // How many requests of the command the gateway received.
    size_t Requests(uint16_t command) const
    {
        // The trailing space keeps "GBE 1 " from also counting "GBE 12 …". rfind(prefix, 0) == 0
        // is a starts-with test, and each matching entry adds the bool as 1.
        const std::string prefix = "GBE " + std::to_string(command) + " ";
        size_t n = 0;
        for (const auto& entry : _server->Journal())
            n += entry._szChannel == "GBE" && entry._szText.rfind(prefix, 0) == 0;
        return n;
    }

    // Reads with the operation until it stops (or, without toEnd, the fields are read); every field is
    // checked against the one served.
    static int32_t ReadVideo(CRixDataReader& reader, bool forward, const std::vector<uint32_t>& fields, uint32_t in,
                             bool toEnd = true)
    {
        // 4096 bytes is well above the largest test field of 106 bytes, so a size refusal never
        // ends these loops.
        Bytes buffer(4096);
        // With toEnd the loop runs until a read returns non-zero, and the caller gets that code,
        // for example 100 at the clip's end. Without toEnd it stops after fields.size() reads and
        // returns 0.
        for (size_t n = 0; toEnd || n < fields.size(); ++n) {
            uint8_t* data = buffer.data();
            uint32_t size = 0;
            double seconds = -1;
            const int32_t rc = forward ? reader.GetNextData(&data, buffer.size(), &size, &seconds)
                                       : reader.GetPrevData(&data, buffer.size(), &size, &seconds);
            if (rc != 0) {
                EXPECT_EQ(n, fields.size());
                return rc;
            }
            // A read that succeeds after every expected field has been delivered is a failure.
            if (n >= fields.size()) {
                ADD_FAILURE() << "more fields than expected";
                return 0;
            }
            EXPECT_EQ(Bytes(data, data + size), FieldBytes(fields[n])) << fields[n];
            // Time is counted from in at 50 fields a second. For example, field 125 with in 100
            // gives 25 × 0.02 = 0.5 s.
            EXPECT_DOUBLE_EQ(seconds, (fields[n] - in) * 0.02);
        }
        return 0;
    }

    // A recording on the gateway, at 50 fields a second: the clip holds [100, first) at the start and grows by 5
    // fields every 0.1 s, held for pauseMs once it reaches pauseAt, up to out, where its growing mode becomes 0.
    struct GbeRecording {
        // stop is set by the destructor and checked by the thread every 10 ms. ended is set by the
        // thread when its last step reaches out.
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        std::thread thread;
        // Joining here means the thread never touches _server after the recording object, which is
        // local to the test body, is gone.
        ~GbeRecording()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    };
    std::unique_ptr<GbeRecording> Record(uint32_t first, uint32_t out, uint32_t pauseAt = 0, uint32_t pauseMs = 0)
    {
        auto recording = std::make_unique<GbeRecording>();
        // Each call replaces the stored clip with one holding [100, to), with mode 2 while growing
        // and 0 once finished.
        const auto recorded = [this](uint32_t to, uint32_t mode) {
            RixSimGbeClip clip = MakeClip(100, to);
            clip._nGrowingMode = mode;
            _server->Store().AddGbeClip(clip);
        };
        // The first state is stored before the thread starts, so a reader opened right after
        // Record already sees [100, first).
        recorded(first, 2);
        // r is a raw pointer into the recording. The thread cannot outlive it because the
        // destructor joins the thread first.
        recording->thread = std::thread([=, r = recording.get()] {
            for (uint32_t to = first; to < out;) {
                // Traced for Record(110, 130, 120, 1000): 115 at 0.1 s, 120 at 0.2 s, then 1.1 s
                // of waiting, 125 at 1.3 s, and 130 (finished) at 1.4 s.
                const uint32_t waitMs = 100 + (to == pauseAt ? pauseMs : 0);
                // The thread sleeps in 10 ms slices so that a stop is seen within about 10 ms even
                // during a long pause.
                for (uint32_t waited = 0; waited < waitMs; waited += 10) {
                    if (r->stop)
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                // min stops a step of 5 from overshooting out when out - first is not a multiple
                // of 5.
                to = std::min(out, to + 5);
                // ended becomes true just before the finished clip is stored, so a reader that has
                // seen mode 0 also sees ended.
                r->ended = to == out;
                recorded(to, to == out ? 0 : 2);
            }
        });
        return recording;
    }

    // The list starts at from and ends before to. For example, (100, 140, 2) gives 100, 102, …,
    // 138, which is 20 entries.
    static std::vector<uint32_t> Fields(uint32_t from, uint32_t to, uint32_t step)
    {
        std::vector<uint32_t> fields;
        for (uint32_t f = from; f < to; f += step)
            fields.push_back(f);
        return fields;
    }

    rixsim::RixSimConfig _config;
    std::unique_ptr<rixsim::CRixSimServer> _server;
};

// The cases pair a codec number with the step a reader should advance per read and the VideoType
// it should report.
struct CodecCase {
    uint32_t nCodec;
    int32_t nStep;
    VideoType eType;
};

class RixGbeVideoThreads : public RixGbeReaderThreads, public ::testing::WithParamInterface<CodecCase>
{
};

TEST_P(RixGbeVideoThreads, ForwardsThenBackwardsEqualTheServedFields)
{
    const CodecCase c = GetParam();
    // Adding clip 12 again with the case's codec replaces the one stored in SetUp.
    _server->Store().AddGbeClip(MakeClip(100, 140, c.nCodec));
    auto reader = Open<CRixVideoDataReader>(Name());
    EXPECT_EQ(reader->GetStep(), c.nStep);
    uint32_t first = 0;
    uint8_t aspect = 0;
    // GetCurrentFieldInfo returns the step. The aspect comes back as 2, the value placed at bit 16
    // of kPalFormat.
    EXPECT_EQ(reader->GetCurrentFieldInfo(&first, nullptr, &aspect), c.nStep);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(aspect, 2);
    VideoInfo info;
    ASSERT_TRUE(reader->GetVideoInfo(&info));
    EXPECT_EQ(info.nVideoType, c.eType);
    EXPECT_EQ(info.nStandard, 2u);
    EXPECT_EQ(info.nWidth, 720u);
    EXPECT_EQ(info.nHeight, 576u);

    // With step 2 only every second field is delivered, so the expected list for IMX50 is 100,
    // 102, …, 138.
    const auto forward = Fields(100, 140, c.nStep);
    EXPECT_EQ(ReadVideo(*reader, true, forward, 100), 100);
    EXPECT_TRUE(reader->IsAtEnd());
    // Backwards from the end the same fields come in reverse order, for example 138 down to 100
    // for step 2, with times still counted from 100.
    EXPECT_EQ(ReadVideo(*reader, false, {forward.rbegin(), forward.rend()}, 100), 100);
    // A finished clip is asked for its information once only.
    EXPECT_EQ(Requests(1), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RixGbeVideoThreads,
                         ::testing::Values(CodecCase{1, 1, Mjpeg_Video}, CodecCase{4, 2, IMX50_Video},
                                           CodecCase{8, 1, Hydrel_Video}));

TEST_F(RixGbeReaderThreads, ClipInformationAndNavigation)
{
    auto reader = Open<CRixVideoDataReader>(Name());
    EXPECT_TRUE(reader->IsOpen());
    EXPECT_EQ(reader->GetUmID(), "UMID-12");
    EXPECT_EQ(reader->GetPort(), _server->GbePort());
    int32_t in = 0, out = 0, system = 0;
    EXPECT_EQ(reader->GetInOut(&in, &out, &system), 0);
    EXPECT_EQ(in, 100);
    EXPECT_EQ(out, 140);
    EXPECT_EQ(system, 3);

    uint8_t* format = nullptr;
    // GetFormat hands back 16 bytes allocated with new[] that the caller frees. They hold four
    // 32-bit values in native byte order: the codec, kPalFormat, 1, and the 4 audio channels.
    ASSERT_EQ(reader->GetFormat(&format), 16u);
    const uint32_t expected[4] = {1, kPalFormat, 1, 4};
    EXPECT_EQ(std::memcmp(format, expected, 16), 0);
    delete[] format;

    // At the first field nothing lies before it, so SkipPrevData gives 100. One SkipNextData then
    // moves the position to 101.
    EXPECT_EQ(reader->SkipPrevData(), 100);
    EXPECT_EQ(reader->SkipNextData(), 0);
    EXPECT_EQ(reader->GetPosition(), 101);
    // An offset of 40 equals out - in, which is past the last field, so it is refused with 100. An
    // offset of 39 reaches field 139, the last one.
    EXPECT_EQ(reader->GoToFieldOffset(40), 100);
    EXPECT_EQ(reader->GoToFieldOffset(39), 0);
    EXPECT_EQ(reader->GetPosition(), 139);
    double seconds = 0.5;  // 25 fields at 50 fields per second
    EXPECT_EQ(reader->GoToTime(&seconds), 0);
    EXPECT_EQ(reader->GetPosition(), 125);
    EXPECT_EQ(reader->GoToDataEnd(), 0);
    EXPECT_TRUE(reader->IsAtEnd());
    // After GoToDataEnd there is nothing left to skip, so SkipNextData gives 100.
    EXPECT_EQ(reader->SkipNextData(), 100);
    EXPECT_EQ(reader->GoToDataStart(), 0);
    EXPECT_EQ(reader->GetPosition(), 100);

    // Too small a buffer: the size needed, nothing consumed.
    Bytes small(10);
    uint8_t* data = small.data();
    uint32_t size = 0;
    // Field 100 is 102 bytes long, so a 10-byte buffer is refused with 101 and size reports the
    // 102 needed, while the position stays at 100.
    EXPECT_EQ(reader->GetNextData(&data, small.size(), &size, nullptr), 101);
    EXPECT_EQ(size, FieldBytes(100).size());
    EXPECT_EQ(reader->GetPosition(), 100);
    // A null data pointer is refused with its own code, 102.
    EXPECT_EQ(reader->GetNextData(nullptr, 10, &size, nullptr), 102);
}

TEST_F(RixGbeReaderThreads, SeeksCountInTheClipsOwnRate)
{
    // NTSC drop frame: 59.94 fields per second.
    RixSimGbeClip clip = MakeClip(100, 400);
    // This sets only the timecode system bits, to 4, with every other format field 0.
    clip._nVideoFormat = 4u << 24;
    _server->Store().AddGbeClip(clip);
    auto reader = Open<CRixVideoDataReader>(Name());
    double seconds = 2.0;
    EXPECT_EQ(reader->GoToTime(&seconds), 0);
    // 2.0 s × 59.94 = 119.88, which becomes an offset of 119, so the seek truncates rather than
    // rounds.
    EXPECT_EQ(reader->GetPosition(), 100 + 119);
    seconds = -3;
    // A negative time stops at the clip's in point rather than failing.
    EXPECT_EQ(reader->GoToTime(&seconds), 0);
    EXPECT_EQ(reader->GetPosition(), 100);
}

TEST_F(RixGbeReaderThreads, SourceNames)
{
    struct Case {
        std::string name;
        int32_t result;
    };
    const std::string port = std::to_string(_server->GbePort());
    // Accepted names are a lower-case camera letter and text before the leading backslashes.
    // Refused names have a digit as camera, no camera, a non-numeric clip, an empty camera, no
    // "\\" prefix, a port above 65535, or a clip the gateway does not hold.
    const Case cases[] = {
        {"\\\\127.0.0.1:" + port + "\\3\\12\\b", 0},  // lower case letter accepted
        {"x\\\\127.0.0.1:" + port + "\\3\\12\\B", 0}, {"\\\\127.0.0.1:" + port + "\\3\\12\\1", -1},
        {"\\\\127.0.0.1:" + port + "\\3\\12", -1},    {"\\\\127.0.0.1:" + port + "\\3\\x\\B", -1},
        {"\\\\127.0.0.1:" + port + "\\3\\12\\", -1},  {"127.0.0.1\\3\\12\\B", -1},
        {"\\\\127.0.0.1:99999\\3\\12\\B", -1},        {"\\\\127.0.0.1:" + port + "\\3\\99\\B", -1},  // no such clip
    };
    for (const Case& c : cases) {
        // IsOpen must agree with Open's result for every case, so a refused name leaves no
        // half-open reader.
        auto reader = Open<CRixVideoDataReader>(c.name, Rix_Link, c.result);
        EXPECT_EQ(reader->IsOpen(), c.result == 0) << c.name;
    }
    // A valid server name given with WAVE_File as the file type is refused with -1.
    auto reader = Open<CRixVideoDataReader>(Name(), WAVE_File, -1);
}

TEST_F(RixGbeReaderThreads, GatewayWithoutPortIsPort701)
{
    CRixVideoDataReader reader("\\\\127.0.0.1\\3\\12\\B", Rix_Link);
    // Open's result is ignored here because the port comes from parsing the name, whatever the
    // connection does.
    reader.Open(0);  // nothing of ours listens there
    EXPECT_EQ(reader.GetPort(), 701);
}

TEST_F(RixGbeReaderThreads, ClipNumberZeroStartsHalfway)
{
    // Clip number 0 is added beside clip 12 with the same fields [100, 140).
    _server->Store().AddGbeClip(MakeClip(100, 140, 1, 0));
    auto reader = Open<CRixVideoDataReader>(Name(0));
    int32_t in = 0, out = 0;
    EXPECT_EQ(reader->GetInOut(&in, &out, nullptr), 0);
    // The in point becomes the midpoint: (100 + 140) / 2 = 120.
    EXPECT_EQ(in, 120);
    EXPECT_EQ(out, 140);
    EXPECT_EQ(ReadVideo(*reader, true, Fields(120, 140, 1), 120), 100);
}

TEST_F(RixGbeReaderThreads, AudioForwardsAndBackwards)
{
    auto reader = Open<CRixAudioDataReader>(Name());
    int32_t channels[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // The call returns the clip's 4 channels, but with a limit of 2 only two entries are written,
    // so channels[2] keeps its initial 0.
    EXPECT_EQ(reader->GetAudioChannels(channels, 2), 4);
    EXPECT_EQ(channels[1], 1);
    EXPECT_EQ(channels[2], 0);
    uint32_t rate = 0, bytes = 0;
    // The reader reports 48000 samples a second and 4 bytes a sample.
    EXPECT_EQ(reader->GetCurrentFieldInfo(&rate, &bytes, nullptr), 0);
    EXPECT_EQ(rate, 48000u);
    EXPECT_EQ(bytes, 4u);

    // One field is 4 channels × 5 samples × 4 bytes = 80 bytes.
    Bytes buffer(4 * 5 * 4);
    uint8_t* data = buffer.data();
    uint32_t size = 0;
    // 79 bytes is one byte short, so the read is refused with 101 and size gives the 80 needed.
    EXPECT_EQ(reader->GetNextData(&data, 79, &size, nullptr), 101);
    EXPECT_EQ(size, 80u);
    // The samples are laid out channel by channel: channel c's five samples are contiguous, and
    // sample s of channel c starts at (c × 5 + s) × 4. For example, c = 2, s = 3 starts at byte
    // 52.
    auto check = [&](uint32_t field) {
        ASSERT_EQ(size, 80u);
        // The gateway's sample s of channel c is (s, c, field) little-endian: 0, field, c, s big-endian here.
        for (uint32_t c = 0; c < 4; ++c)
            for (uint32_t s = 0; s < 5; ++s) {
                const uint8_t* sample = &buffer[(c * 5 + s) * 4];
                EXPECT_EQ(Bytes(sample, sample + 4),
                          (Bytes{0, static_cast<uint8_t>(field), static_cast<uint8_t>(c), static_cast<uint8_t>(s)}))
                    << field << " " << c << " " << s;
            }
    };
    for (uint32_t f = 100; f < 140; ++f) {
        double seconds = -1;
        ASSERT_EQ(reader->GetNextData(&data, buffer.size(), &size, &seconds), 0);
        EXPECT_DOUBLE_EQ(seconds, (f - 100) * 0.02);
        check(f);
    }
    EXPECT_EQ(reader->GetNextData(&data, buffer.size(), &size, nullptr), 100);
    // Written this way the loop runs f from 139 down to 100 without going below zero.
    for (uint32_t f = 140; f-- > 100;) {
        ASSERT_EQ(reader->GetPrevData(&data, buffer.size(), &size, nullptr), 0);
        check(f);
    }
    EXPECT_EQ(reader->GetPrevData(&data, buffer.size(), &size, nullptr), 100);
    // The journal must show the audio request for field 100, with mask 15 (bits 0 to 3) asking for
    // all four channels.
    EXPECT_TRUE(_server->WaitForJournal("GBE 3 id=1 rix=3 clip=12 field=100 sys=3 mask=15 cam=B", 1000));
}

TEST_F(RixGbeReaderThreads, RecordingIsFollowedToItsEnd)
{
    // Recorded from [100, 110) on up to 130, with a pause of 1 s at 120.
    auto recording = Record(110, 130, 120, 1000);
    // The reader opens while only [100, 110) is recorded, so it has to wait for growth and sit
    // through the 1 s pause to reach 130.
    auto reader = Open<CRixVideoDataReader>(Name());
    EXPECT_EQ(ReadVideo(*reader, true, Fields(100, 130, 1), 100), 100);
    EXPECT_TRUE(recording->ended);
    // Once the recording finishes, the reader reports growing mode 0.
    EXPECT_EQ(reader->GetGrowingMode(), 0u);
    const size_t asked = Requests(1);
    // After the end, reads are refused without asking the gateway for the clip's information
    // again.
    EXPECT_EQ(reader->GetNextData(nullptr, 0, nullptr, nullptr), 100);
    EXPECT_TRUE(reader->IsAtEnd());
    EXPECT_EQ(Requests(1), asked);  // a finished clip is not asked again
}

TEST_F(RixGbeReaderThreads, RecordingThatStandsStillOrIsCancelledFails)
{
    // Still growing, and never growing again: the read fails after the stall time.
    auto still = Record(110, 130, 110, 60000);
    auto reader = Open<CRixVideoDataReader>(Name());
    // The reader gives up after waiting 500 ms for a clip that is still marked growing. The
    // recording's 60 s pause at 110 ensures it does not grow again in that time.
    reader->SetRecordingStall(500);
    EXPECT_EQ(ReadVideo(*reader, true, Fields(100, 110, 1), 100), -1);

    // A cancel while the read waits at the recorded end.
    reader = Open<CRixVideoDataReader>(Name());
    // The second reader reads only the ten recorded fields without toEnd, so it stops before it
    // starts waiting.
    EXPECT_EQ(ReadVideo(*reader, true, Fields(100, 110, 1), 100, false), 0);
    const size_t asked = Requests(1);
    // The canceller waits until the reader's next clip-information request shows that it is
    // waiting at the recorded end, so the cancel reaches a read already in progress.
    std::thread canceller([&] {
        // The reader asks the gateway for the clip's points while it waits.
        testsupport::WaitUntil([&] { return Requests(1) > asked; });
        reader->Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader->GetNextData(nullptr, 0, nullptr, nullptr), -1);
    canceller.join();
    // A cancel acts at the reader's next look, a fraction of a second away: 2 s bounds only a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // The recording is still paused at 110; its destructor stops it within one 10 ms slice.
    EXPECT_FALSE(still->ended);
}

TEST_F(RixGbeReaderThreads, BrokenConnectionInvalidatesUntilOpenedAgain)
{
    auto reader = Open<CRixVideoDataReader>(Name());
    EXPECT_EQ(ReadVideo(*reader, true, Fields(100, 103, 1), 100, false), 0);
    // The fault drops the connection on the next field request, command 2.
    Fault(RixSimFaultKind::DropConnection, "GBE 2");
    Bytes buffer(4096);
    uint8_t* data = buffer.data();
    uint32_t size = 0;
    // The read that meets the broken connection gives -2 and leaves the reader closed.
    EXPECT_EQ(reader->GetNextData(&data, buffer.size(), &size, nullptr), -2);
    EXPECT_FALSE(reader->IsOpen());
    // From then on every call gives -1 until Open succeeds again.
    EXPECT_EQ(reader->GetNextData(&data, buffer.size(), &size, nullptr), -1);
    EXPECT_EQ(reader->GetInOut(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(reader->GoToFieldOffset(3), -1);

    ASSERT_EQ(reader->Open(0), 0);
    // After reopening the reader starts at the clip's in point, so it seeks to offset 3 (field
    // 103) to continue where it was.
    ASSERT_EQ(reader->GoToFieldOffset(3), 0);
    EXPECT_EQ(ReadVideo(*reader, true, Fields(103, 140, 1), 100), 100);
}

TEST_F(RixGbeReaderThreads, BusyServerAnswersAreRetriedByTheCaller)
{
    auto reader = Open<CRixVideoDataReader>(Name());
    Bytes buffer(4096);
    uint8_t* data = buffer.data();
    uint32_t size = 0;
    // An error reply: the field stays where it was and the next read gets it.
    Fault(RixSimFaultKind::ErrorReply, "GBE 2", 0, 7);
    // An error reply with code 7 gives -3 and leaves the reader open, with the position unchanged
    // at 100.
    EXPECT_EQ(reader->GetNextData(&data, buffer.size(), &size, nullptr), -3);
    EXPECT_TRUE(reader->IsOpen());
    EXPECT_EQ(reader->GetPosition(), 100);
    ASSERT_EQ(reader->GetNextData(&data, buffer.size(), &size, nullptr), 0);
    EXPECT_EQ(Bytes(data, data + size), FieldBytes(100));
    // Backwards likewise.
    Fault(RixSimFaultKind::ErrorReply, "GBE 2", 0, 7);
    // After field 100 the position is 101. A failed backwards read keeps it at 101, so the next
    // GetPrevData still returns field 100.
    EXPECT_EQ(reader->GetPrevData(&data, buffer.size(), &size, nullptr), -3);
    EXPECT_EQ(reader->GetPosition(), 101);
    ASSERT_EQ(reader->GetPrevData(&data, buffer.size(), &size, nullptr), 0);
    EXPECT_EQ(Bytes(data, data + size), FieldBytes(100));

    // A reply later than the time-out ends the connection.
    reader->SetReplyTimeout(50);
    // A reply delayed 400 ms against a 50 ms time-out is counted as a lost connection: the read
    // gives -1 and the reader closes.
    Fault(RixSimFaultKind::Delay, "GBE 2", 400);
    EXPECT_EQ(reader->GetNextData(&data, buffer.size(), &size, nullptr), -1);
    EXPECT_FALSE(reader->IsOpen());
    // The long time-out is restored before reopening so that the rest of the clip's requests do
    // not time out on a busy machine.
    reader->SetReplyTimeout(kReplyMs);
    ASSERT_EQ(reader->Open(0), 0);
    EXPECT_EQ(ReadVideo(*reader, true, Fields(100, 140, 1), 100), 100);
}

TEST_F(RixGbeReaderThreads, OpenFailures)
{
    Fault(RixSimFaultKind::ErrorReply, "GBE WELCOME", 0, 5);
    // A welcome answered with an error reply (code 5) makes Open fail with -4.
    Open<CRixVideoDataReader>(Name(), Rix_Link, -4);
    // Omitting the welcome makes Open fail with -5 once the reply time-out passes.
    Fault(RixSimFaultKind::Omit, "GBE WELCOME");
    {
        auto reader = std::make_unique<CRixVideoDataReader>(Name(), Rix_Link);
        // A short time-out keeps the wait for the welcome that never comes to 100 ms.
        reader->SetReplyTimeout(100);
        EXPECT_EQ(reader->Open(0), -5);
    }
    auto config = _server->GetConfig();
    config._szGbeWelcome = "Hello";
    _server->SetConfig(config);
    // A welcome whose text the reader does not expect makes Open fail with -6.
    Open<CRixVideoDataReader>(Name(), Rix_Link, -6);

    const testsupport::BoundPort refusing;
    // The assertion requires that BoundPort obtained a non-zero port.
    ASSERT_NE(refusing.Port(), 0);
    // Connecting to the port held by BoundPort makes Open fail with -3.
    Open<CRixVideoDataReader>("\\\\127.0.0.1:" + std::to_string(refusing.Port()) + "\\3\\12\\B", Rix_Link, -3);
}

// Link files.

class RixGbeLinkThreads : public RixGbeReaderThreads
{
protected:
    std::string WriteLink(const std::string& body)
    {
        const fs::path path = testsupport::FreshDir("gbelinks") / "clip.xml";
        // The body is wrapped in an XML declaration and a RixLink root element, so tests pass only
        // the inner elements.
        testsupport::WriteWholeFile(path,
                                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<RixLink>" + body + "</RixLink>\n");
        return path.string();
    }
    std::string Address() const
    {
        // This element is for links that name the gateway explicitly; the registry test leaves it
        // out.
        return "<IPAddress>127.0.0.1:" + std::to_string(_server->GbePort()) + "</IPAddress>";
    }
    static bool XmllintAccepts(const std::string& path)
    {
        // xmllint is run with --noout to check well-formedness only and --nonet to keep it off the
        // network. Its error output is discarded and an exit status of 0 counts as acceptance.
        return std::system(("xmllint --noout --nonet '" + path + "' 2>/dev/null").c_str()) == 0;
    }
};

TEST_F(RixGbeLinkThreads, IncompleteLinkIsCompletedFromTheServerAndThenReadAlone)
{
    RixSimGbeClip clip = MakeClip(100, 140);
    const uint8_t wide[] = {0xC9, 0x00, 't', 0, 0xE9, 0x00};  // "Été" in UTF-16
    // The VarID is stored as wide (UTF-16) bytes, so the reader has to convert it.
    clip._vVarId.assign(std::begin(wide), std::end(wide));
    clip._bVarIdWide = true;
    _server->Store().AddGbeClip(clip);
    // The link has no UmID or clip points, so Open must fetch them from the gateway.
    const std::string path =
        WriteLink(Address() + "<RixNumber>3</RixNumber><ClipNumber>12</ClipNumber><CameraId>b</CameraId>");
    auto reader = Open<CRixVideoDataReader>(path, Rix_XmlLink);
    // The reader returns the VarID as UTF-8, while the rewritten link holds it in the local code
    // page.
    EXPECT_EQ(reader->GetVarIDText(), "\xC3\x89t\xC3\xA9");
    // Completing the link took exactly one clip-information request.
    EXPECT_EQ(Requests(1), 1u);
    // After being rewritten with the server's values, the link file must still be well-formed XML.
    EXPECT_TRUE(XmllintAccepts(path));

    CRixLink link;
    ASSERT_EQ(link.Parse(path.c_str()), 0);
    EXPECT_TRUE(link.IsComplete());
    EXPECT_EQ(link._szUmID, "UMID-12");
    EXPECT_EQ(link._cCamera, 'B');
    EXPECT_EQ(link._nIn, 100);
    EXPECT_EQ(link._nOut, 140);
    EXPECT_EQ(link._nShortIn, 101);
    EXPECT_EQ(link._nShortOut, 139);
    EXPECT_EQ(link._nVideoFormat, static_cast<int32_t>(kPalFormat));
    EXPECT_EQ(link._nAudioCodec, 10000);
    EXPECT_EQ(link._nAudioChannels, 4);
    EXPECT_EQ(link._szVarID32, "\xC9t\xE9");  // read back into the local code page

    // A complete, finished link needs only the welcome.
    auto again = Open<CRixVideoDataReader>(path, Rix_XmlLink);
    // The count stays at 1: a complete link with growing mode 0 is opened without a new
    // clip-information request.
    EXPECT_EQ(Requests(1), 1u);
    EXPECT_EQ(ReadVideo(*again, true, Fields(100, 140, 1), 100), 100);
}

TEST_F(RixGbeLinkThreads, GrowingLinkIsRewrittenWhenTheRecordingEnds)
{
    auto recording = Record(110, 120);
    // The link starts out with growing mode 2 while the recording runs from 110 to 120.
    const std::string path = WriteLink(Address() +
                                       "<UmID>UMID-12</UmID><RixNumber>3</RixNumber><ClipNumber>12</ClipNumber>"
                                       "<CameraId>B</CameraId><GrowingMode>2</GrowingMode>");
    auto reader = Open<CRixVideoDataReader>(path, Rix_XmlLink);
    EXPECT_EQ(ReadVideo(*reader, true, Fields(100, 120, 1), 100), 100);
    EXPECT_TRUE(XmllintAccepts(path));
    CRixLink link;
    ASSERT_EQ(link.Parse(path.c_str()), 0);
    // After the read reaches the end, the file on disk holds growing mode 0 and the final out
    // point of 120.
    EXPECT_EQ(link._nGrowingMode, 0);
    EXPECT_EQ(link._nOut, 120);
    EXPECT_TRUE(link.IsComplete());
    // The rewrite replaced the elements rather than adding more.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // find equals rfind only when the element occurs once, so a rewrite that appended a second
    // GrowingMode would fail here.
    EXPECT_EQ(text.find("<GrowingMode>"), text.rfind("<GrowingMode>"));
}

TEST_F(RixGbeLinkThreads, LinkFailuresAndTheRegistryGateway)
{
    // A link file that does not exist gives -1.
    Open<CRixVideoDataReader>((testsupport::TestRoot() / "missing.xml").string(), Rix_XmlLink, -1);
    // A link without a clip number or UmID gives -1.
    Open<CRixVideoDataReader>(WriteLink(Address() + "<RixNumber>3</RixNumber>"), Rix_XmlLink, -1);
    // A link with growing mode 1 gives -2.
    Open<CRixVideoDataReader>(WriteLink(Address() + "<UmID>UMID-12</UmID><GrowingMode>1</GrowingMode>"), Rix_XmlLink,
                              -2);
    // No address in the link: the machine's gateway setting.
    platform::Registry::SetString(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Common", "Rix Gateway IP",
                                  "127.0.0.1:" + std::to_string(_server->GbePort()));
    // This link has neither an address nor a rix number. The gateway comes from the registry value
    // written just above, and the rix number and camera come from the server's reply.
    auto reader = Open<CRixVideoDataReader>(WriteLink("<UmID>UMID-12</UmID>"), Rix_XmlLink);
    EXPECT_EQ(reader->GetRixNumber(), 3);
    EXPECT_EQ(reader->GetCameraId(), 'B');
}

// DVCPRO fields.

fs::path DvcproFrame()
{
    // The static lambda runs once per process, so the frames are generated only once however many
    // tests use them.
    static const fs::path dir = [] {
        // The directory comes from an environment variable when it is set, and from the test root
        // otherwise.
        const char* data = std::getenv("KORVO_TEST_DATA");
        const fs::path d = fs::path(data ? data : testsupport::TestRoot().string()) / "dvcpro";
        // The script's exit status is checked with EXPECT, so a failure to generate the frames is
        // reported while the path is still returned.
        const std::string command = std::string("bash ") + KORVO_SOURCE_DIR + "/tools/make-dvcpro-frames " + d.string();
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return d;
    }();
    return dir / "dvcpro50_625.dif";
}

TEST_F(RixGbeReaderThreads, DVCProFieldsBecomeDifFrames)
{
    std::ifstream file(DvcproFrame(), std::ios::binary);
    const Bytes dif((std::istreambuf_iterator<char>(file)), {});
    // The generated frame must be exactly 288000 bytes, which is 3600 blocks of 80 bytes.
    ASSERT_EQ(dif.size(), 288000u);
    CKorvoDVCProHelper packer;
    ASSERT_TRUE(packer.InitFromDVCProFrame(dif.data(), dif.size()));
    Bytes packed(dif.size());
    uint32_t packedSize = 0;
    // The packer is first set up from the frame itself and then packs it into the field form the
    // gateway serves; packedSize gives the bytes used.
    ASSERT_TRUE(packer.PackFrame(dif.data(), dif.size(), packed.data(), &packedSize));
    packed.resize(packedSize);

    RixSimGbeClip clip = MakeClip(100, 104);
    // All four fields carry the same packed frame, so every read must rebuild the same DIF frame.
    clip._vFields.assign(4, packed);
    _server->Store().AddGbeClip(clip);
    auto reader = Open<CRixDVCProVideoDataReader>(Name());
    Bytes frame(288000);
    uint8_t* data = frame.data();
    uint32_t size = 0;
    // One byte short of 288000 is refused with 101, and size reports the full frame size.
    EXPECT_EQ(reader->GetNextData(&data, frame.size() - 1, &size, nullptr), 101);
    EXPECT_EQ(size, 288000u);
    for (int n = 0; n < 4; ++n) {
        ASSERT_EQ(reader->GetNextData(&data, frame.size(), &size, nullptr), 0);
        ASSERT_EQ(size, 288000u);
        // Every video block comes back where the DIF frame had it.
        for (uint32_t block = 0; block < 288000 / 80; ++block) {
            const uint32_t inSequence = block % 150;
            // In each 150-block sequence the first six blocks and every 16th block from block 6 on
            // are not compared. Only the remaining blocks must match the original frame.
            if (inSequence < 6 || (inSequence - 6) % 16 == 0)
                continue;
            ASSERT_EQ(std::memcmp(&frame[block * 80], &dif[block * 80], 80), 0) << n << " " << block;
        }
    }
    // After four frames the clip is exhausted, so the next read gives 100.
    EXPECT_EQ(reader->GetNextData(&data, frame.size(), &size, nullptr), 100);
    // Backwards from the end, the last frame is read again.
    EXPECT_EQ(reader->GetPrevData(&data, frame.size(), &size, nullptr), 0);

    // Fields that are not packed DVCPRO.
    _server->Store().AddGbeClip(MakeClip(100, 104));
    // When the fields are not packed DVCPRO, Open itself fails with 200.
    Open<CRixDVCProVideoDataReader>(Name(), Rix_Link, 200);
}

// Hydrel field f: compression id 0 (frames of 0x4A000 bytes), no coded length, whole frame only for 102.
Bytes HydrelField(uint32_t f)
{
    Bytes bytes = FieldBytes(f);
    // The field grows to 400 + f % 7 bytes, filled with the byte f after FieldBytes' first bytes.
    // For example, field 100 is 402 bytes long.
    bytes.resize(400 + f % 7, static_cast<uint8_t>(f));
    bytes[5] = f == 102 ? 1 : 2;
    // These zeroed positions are the field's header values that the existing description refers
    // to; the tests need them at 0.
    std::fill(bytes.begin() + 40, bytes.begin() + 44, 0);
    bytes[365] = 0;
    std::fill(bytes.begin() + 368, bytes.begin() + 372, 0);
    return bytes;
}

Bytes PaddedFrame(std::initializer_list<uint32_t> fields)
{
    // The fields are concatenated in order. The zeros added by resize pad the frame up to four
    // bytes short of 0x4A000 (303104), and a fixed 4-byte trailer ends it.
    Bytes frame;
    for (uint32_t f : fields) {
        const Bytes field = HydrelField(f);
        frame.insert(frame.end(), field.begin(), field.end());
    }
    frame.resize(0x4A000 - 4);
    frame.insert(frame.end(), {0x60, 0x0D, 0xC0, 0xDE});
    return frame;
}

TEST_F(RixGbeReaderThreads, HydrelFieldsBecomePaddedFrames)
{
    RixSimGbeClip clip = MakeClip(100, 107, 8);
    clip._vFields.clear();
    for (uint32_t f = 100; f < 107; ++f)
        clip._vFields.push_back(HydrelField(f));
    _server->Store().AddGbeClip(clip);
    auto reader = Open<CRixHydrelVideoDataReader>(Name());
    // Field 102 is marked as a whole frame, so it stands alone and its neighbours pair up around
    // it.
    const std::vector<std::vector<uint32_t>> frames = {{100, 101}, {102}, {103, 104}, {105, 106}};
    Bytes buffer(0x4A000);
    const auto frame = [&](bool forwards, uint8_t** data, uint32_t size, const std::vector<uint32_t>& fields) {
        uint32_t got = 0;
        double seconds = -1;
        ASSERT_EQ(forwards ? reader->GetNextData(data, size, &got, &seconds)
                           : reader->GetPrevData(data, size, &got, &seconds),
                  0);
        ASSERT_EQ(got, 0x4A000u);
        // The expected frame is rebuilt from the same one or two fields the reader should have
        // joined.
        const Bytes expected = fields.size() == 1 ? PaddedFrame({fields[0]}) : PaddedFrame({fields[0], fields[1]});
        EXPECT_TRUE(Bytes(*data, *data + got) == expected) << fields[0];
        // A frame's time is that of its first field, for example 103 gives 0.06 s.
        EXPECT_DOUBLE_EQ(seconds, (fields[0] - 100) * 0.02);
    };
    uint8_t* data = buffer.data();
    uint32_t size = 0;
    for (const auto& fields : frames)
        frame(true, &data, buffer.size(), fields);
    // After the last pair, 105 and 106, the next read gives 100; backwards from there the frames
    // come in reverse order.
    EXPECT_EQ(reader->GetNextData(&data, buffer.size(), &size, nullptr), 100);
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        frame(false, &data, buffer.size(), *it);
    EXPECT_EQ(reader->GetPrevData(&data, buffer.size(), &size, nullptr), 100);

    // A buffer too small for a field, or for the padding, is refused without consuming anything.
    for (uint32_t small : {100u, 0x4A000u - 1}) {
        // size is cleared first so the check shows that the refusal itself reports 0x4A000.
        size = 0;
        // Both a buffer too small for one field and one too small for the padded frame are refused
        // with 101, without moving from 100.
        EXPECT_EQ(reader->GetNextData(&data, small, &size, nullptr), 101) << small;
        EXPECT_EQ(size, 0x4A000u);
        EXPECT_EQ(reader->GetPosition(), 100);
    }
    frame(true, &data, buffer.size(), frames[0]);
    // After the first frame the position is 102. A backwards read into a buffer one byte short is
    // refused and leaves it at 102.
    EXPECT_EQ(reader->GetPrevData(&data, 0x4A000 - 1, &size, nullptr), 101);
    EXPECT_EQ(reader->GetPosition(), 102);
    frame(false, &data, buffer.size(), frames[0]);

    // Without a buffer the frame comes in the reader's own.
    uint8_t* own = nullptr;
    // With a null buffer and size 0 the frame is delivered in memory the reader owns, distinct
    // from the test's buffer.
    frame(true, &own, 0, frames[0]);
    EXPECT_NE(own, nullptr);
    EXPECT_NE(own, buffer.data());
}

// A gateway that answers each request with what the test makes of it, for replies the simulator never sends.
class ScriptedGateway
{
public:
    explicit ScriptedGateway(std::function<CRixMessage(const CRixMessage&)> answer) : _answer(std::move(answer))
    {
        // Port 0 lets the system choose a free port, which Port() then reports.
        EXPECT_TRUE(_listen.Listen("127.0.0.1", 0));
        _thread = std::thread([this] { Run(); });
    }
    ~ScriptedGateway()
    {
        // The stop flag is set before join. Run checks it after every 50 ms accept or wait, so the
        // join returns within about one such wait.
        _bStop = true;
        _thread.join();
    }
    uint16_t Port() const { return _listen.LocalPort(); }

private:
    bool Send(const CRixMessage& message)
    {
        platform::PageBuffer buffer;
        // Encode returns the message's total size. A value of 0 or less counts as a failure to
        // send.
        const int64_t total = message.Encode(&buffer);
        return total > 0 && _peer.SendAll(buffer.get(), static_cast<size_t>(total), 2000);
    }
    bool Receive(uint8_t* data, size_t size)
    {
        // The loop gathers exactly size bytes. It returns false when stopped, when the wait fails,
        // or when Recv reports a closed or failed peer.
        for (size_t got = 0; got < size;) {
            const int ready = _peer.WaitReadable(50);
            if (_bStop || ready < 0)
                return false;
            if (ready == 0)
                continue;
            const int64_t n = _peer.Recv(data + got, size - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    void Run()
    {
        // Only one peer is ever accepted. The loop polls every 50 ms so that a stop is seen before
        // any connection arrives.
        while (!_bStop && !_peer.IsValid())
            _peer = _listen.Accept(50);
        if (_bStop)
            return;
        // A welcome goes out first with request id 0, as a reader waits for one before sending
        // requests.
        CRixMessage welcome;
        welcome._nMessageType = CRixMessage::kReply;
        welcome._nRequestId = 0;
        welcome._szText2 = "Welcome";
        Send(welcome);
        Bytes request(CRixMessage::kHeaderSize);
        while (Receive(request.data(), CRixMessage::kHeaderSize)) {
            // Bytes 4 to 7 of the header hold, little-endian, how many bytes follow the header.
            // For example, 10 00 00 00 means 16. The top byte is widened to uint32_t before the
            // shift so that shifting 24 bits stays unsigned.
            const uint32_t rest = request[4] | request[5] << 8 | request[6] << 16 | uint32_t{request[7]} << 24;
            request.resize(CRixMessage::kHeaderSize + rest);
            if (!Receive(request.data() + CRixMessage::kHeaderSize, rest))
                return;
            CRixMessage message;
            // Decode's result is not checked: the answer function receives whatever the message
            // holds.
            CRixMessage::Decode(&message, request.data(), static_cast<uint32_t>(request.size()));
            CRixMessage reply = _answer(message);
            // The type, command and request id are overwritten after the answer is built, so an
            // answer cannot break the reply's pairing with its request.
            reply._nMessageType = CRixMessage::kReply;
            reply._nCommand = message._nCommand;
            reply._nRequestId = message._nRequestId;
            if (!Send(reply))
                return;
            // The buffer is shrunk back to the header size for the next request.
            request.resize(CRixMessage::kHeaderSize);
        }
    }

    std::function<CRixMessage(const CRixMessage&)> _answer;
    platform::Socket _listen;
    platform::Socket _peer;
    std::atomic<bool> _bStop{false};
    std::thread _thread;
};

// The reply describes a finished clip (growing mode 0) with fields [0, 10). Its rix 1, clip 1 and
// camera A match the "\1\1\A" names the scripted tests open.
CRixMessage ClipInfoReply()
{
    CRixMessage reply;
    reply._szUmID = "U";
    reply._nRixNumber = 1;
    reply._nClipNumber = 1;
    reply._cCameraId = 'A';
    reply._nGrowingMode = 0;
    reply._nIn = 0;
    reply._nOut = 10;
    reply._nNbVideoChannels = 1;
    reply._nVideoCodec = 1;
    reply._nVideoFormat = kPalFormat;
    reply._nNbAudioChannels = 2;
    reply._nAudioCodec = 1;
    return reply;
}

TEST(RixGbeScriptedThreads, VarIDCountIsBoundedByItsField)
{
    ScriptedGateway gateway([](const CRixMessage&) {
        CRixMessage reply = ClipInfoReply();
        reply._bHasVarID = true;
        reply._VarID.fill('v');
        // The count claims 100000 bytes, far more than the VarID array holds.
        reply._nVarIDByteCount = 100000;
        reply._nVarIDWide = 0;
        return reply;
    });
    CRixVideoDataReader reader("\\\\127.0.0.1:" + std::to_string(gateway.Port()) + "\\1\\1\\A", Rix_Link);
    ASSERT_EQ(reader.Open(0), 0);
    // The text ends after 32 'v' characters instead of following the claimed count.
    EXPECT_EQ(reader.GetVarIDText(), std::string(32, 'v'));
}

TEST(RixGbeScriptedThreads, AudioBuffersAreCheckedAgainstTheSampleCount)
{
    struct Case {
        uint32_t nChannels;
        uint32_t nSamples;
        std::vector<size_t> vBuffers;  // bytes per channel buffer sent
        int32_t nResult;
    };
    // Each case sets a channel count, a sample count and the per-channel buffers actually sent.
    // Every failure must give -2 and leave the position unchanged.
    const Case cases[] = {
        {2, 4, {12, 12}, 0},
        {2, 4, {12, 11}, -2},  // a short buffer
        {2, 4, {12}, -2},      // a buffer missing
        {1, 4, {12, 12}, -2},  // more buffers than channels
        {2, 0xFFFFFFFF, {12, 12}, -2},
        {9, 4, {12, 12}, -2},
        {2, 0x20000000, {12, 12}, -2},  // a count far beyond the data
    };
    for (const Case& c : cases) {
        // Each case gets its own gateway on a new port. The gateway is destroyed at the end of the
        // iteration, and it reads c by reference only while that case runs.
        ScriptedGateway gateway([&](const CRixMessage& request) {
            // Clip-information requests get the two-channel clip; every other request gets the
            // case's audio reply.
            if (request._nCommand == CRixMessage::kClipInfo)
                return ClipInfoReply();
            CRixMessage reply;
            reply._nNbAudioChannels = c.nChannels;
            reply._n0024 = c.nSamples;
            for (size_t i = 0; i < c.vBuffers.size(); ++i)
                reply._audioData[i] = Bytes(c.vBuffers[i], static_cast<uint8_t>(i + 1));
            return reply;
        });
        CRixAudioDataReader reader("\\\\127.0.0.1:" + std::to_string(gateway.Port()) + "\\1\\1\\A", Rix_Link);
        ASSERT_EQ(reader.Open(0), 0);
        // The buffer is prefilled with 0xEE so that bytes the reader writes stand out.
        Bytes buffer(64, 0xEE);
        uint8_t* data = buffer.data();
        uint32_t size = 0;
        EXPECT_EQ(reader.GetNextData(&data, buffer.size(), &size, nullptr), c.nResult) << c.nSamples;
        if (c.nResult == 0) {
            EXPECT_EQ(size, 32u);
            // Twelve bytes over four samples gives 3 bytes a sample, each widened to 4 with a
            // leading 0. Two channels × 4 samples × 4 bytes = 32, and channel 1 starts at 4 × 4 =
            // 16.
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), (Bytes{0, 1, 1, 1, 0, 1, 1, 1}));
            EXPECT_EQ(Bytes(buffer.begin() + 16, buffer.begin() + 20), (Bytes{0, 2, 2, 2}));
        }
        // Only a successful read moves the position from the in point 0 to 1.
        EXPECT_EQ(reader.GetPosition(), c.nResult == 0 ? 1 : 0);
    }
}

}  // namespace
