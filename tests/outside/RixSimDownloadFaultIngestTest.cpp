// The rixsim program's download and session faults met by the system's own receiver: a clip written by the
// project's clip writer, served in 8 MB blocks, described by the browser's code and ingested by "tessan ingest",
// as the README's rehearsal does. A fault the receiver outlives ends in the whole clip, exact against the writer;
// one it cannot outlive ends in a failure that names it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "browser/CValdrinViewCore.h"
#include "outside/rix/CRixClipTable.h"
#include "platform/Paths.h"
#include "platform/Registry.h"
#include "tests/browser/BrowserTestKit.h"
#include "tests/browser/RealIngestKit.h"
#include "tests/outside/RixSimProgramRun.h"
#include "tests/support/FileTestKit.h"

namespace
{
namespace fs = std::filesystem;

constexpr uint64_t kHeaderArea = 0x200000;  // a clip file's blocks follow its header area
constexpr uint64_t kBlock = 0x800000;
constexpr uint32_t kStallSeconds = 5;  // the receiver's stall time here
// 100 pictures: more than three 8 MB blocks, so that a reset's lost bytes (what the socket buffers held) still
// leave it past the first block.
constexpr parvexclip::ClipSpec kClip = [] {
    parvexclip::ClipSpec clip = realingest::kClip;
    clip.nPictures = 100;
    return clip;
}();

struct DownloadFaultCase {
    const char* pName;
    const char* pFault;
    bool bComplete;
    const char* pSaid;    // in tessan's output when it failed
    const char* pLogged;  // in the receiver's log: what shows the fault was met
    int nLeastMs;         // the ingest takes no less
};

void PrintTo(const DownloadFaultCase& c, std::ostream* out)
{
    *out << c.pName;
}

constexpr const char* kResumed = "ReceiveThread - Trying to connect Rix Ftp";
constexpr const char* kFull = "< Reply: 421 The server is full";

// The rixsim welcome check takes a session of its own: "full:3" leaves two refusals for the ingest. The receiver
// resumes a broken transfer at the first field of the block it was fetching, which it knows only once it has one.
const DownloadFaultCase kCases[] = {
    {"NoFault", nullptr, true, "", "", 0},
    {"ResetInTheFirstBlock", "retr:reset:3000000", false, "the connection broke in the first block", "", 0},
    {"ResetInTheThirdBlock", "retr:reset:20000000", true, "", kResumed, 0},
    {"ResetAtTheEnd", "retr:reset:end", true, "", "", 0},
    {"RefusedInTheSecondBlock", "retr:refuse:426:9000000", true, "", kResumed, 0},
    {"ControlClosedInTheSecondBlock", "retr:close-control:9000000", true, "", kResumed, 0},
    {"StallShorterThanTheStallTime", "retr:stall:9000000:1500", true, "", "", 1500},
    {"StallLongerThanTheStallTime", "retr:stall:9000000:20000", false, "the source sent nothing for 5 s", "", 5000},
    {"FullTwice", "full:3", true, "", kFull, 0},
    {"FullForGood", "full:1000", false, "421 The server is full", kFull, 0},
};

class RixSimDownloadFaultIngestThreads : public ::testing::TestWithParam<DownloadFaultCase>
{
protected:
    void SetUp() override
    {
        _dir = testsupport::FreshDir(std::string("RixSimDownloadFault_") + GetParam().pName);
        platform::Registry::CreateKey(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Recalo");
        platform::Registry::SetDword(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Recalo",
                                     "Stall Timeout In Sec", kStallSeconds);
        ASSERT_TRUE(_writer.WriteAll((_dir / "CLIP.MXF").string()));
        const parvexclip::Bytes file = parvexclip::ReadFile(_dir / "CLIP.MXF");
        const fs::path clips = _dir / "server" / "clips";
        fs::create_directories(clips);
        const uint64_t bytes = (file.size() - kHeaderArea) / kBlock * kBlock;
        ASSERT_GE(bytes, 3 * kBlock);
        parvexclip::WriteFile(clips / "004512A_fault.CLP", file.data() + kHeaderArea, bytes);
        rixsim::CRixClipTable table = rixsim::CRixClipTable::ForClip("fault", parvexclip::kFirstField,
                                                                     parvexclip::kFirstField + 2 * kClip.nPictures);
        table.Set("VIDEOFORMAT", 1).Set("AUDIOMODE", 4);
        const std::string xml = table.ToXml();
        parvexclip::WriteFile(clips / "004512A_fault.XML", reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
    }

    void TearDown() override
    {
        platform::Registry::DeleteValue(platform::RegHive::LocalMachine, "SOFTWARE\\Brennhall\\Recalo",
                                        "Stall Timeout In Sec");
    }

    // The job the browser's own code writes for the clip, on a server without faults.
    std::string Describe()
    {
        rixsimtest::RixSimProgramRun server(KORVO_RIXSIM_PROGRAM, _dir / "server");
        browsertest::CapturingSink sink;
        CValdrinViewCore view{sink};
        CValdrinSettings& settings = view.Settings();
        settings._bUseRix = true;
        settings._szRixAddress = "127.0.0.1";
        settings._szRixPort = std::to_string(server.Port());
        settings._szCurrentFolder = "/clips/";
        settings._b24BitsAudio = true;
        std::string job;
        EXPECT_EQ(view.GetFTPInfos("004512A_fault", job), 0);
        EXPECT_TRUE(sink.Messages().empty());
        const std::string port = "127.0.0.1:" + std::to_string(server.Port());
        _szPortText = port;
        return job;
    }

    fs::path _dir;
    parvexclip::ClipWriter _writer{kClip};
    std::string _szPortText;
};

TEST_P(RixSimDownloadFaultIngestThreads, TheReceiverOutlivesWhatItCanAndNamesWhatItCannot)
{
    const DownloadFaultCase& c = GetParam();
    std::string job = Describe();
    ASSERT_NE(job.find(_szPortText), std::string::npos) << job;
    std::vector<std::string> options;
    if (c.pFault)
        options = {"--fault", c.pFault};
    rixsimtest::RixSimProgramRun server(KORVO_RIXSIM_PROGRAM, _dir / "server", options);
    ASSERT_NE(server.Port(), 0) << server.Errors();
    job.replace(job.find(_szPortText), _szPortText.size(), "127.0.0.1:" + std::to_string(server.Port()));
    parvexclip::WriteFile(_dir / "job.xml", reinterpret_cast<const uint8_t*>(job.data()), job.size());
    const std::string command = std::string(KORVO_TESSAN_PROGRAM) + " ingest '" + (_dir / "job.xml").string() +
                                "' --out '" + (_dir / "out").string() + "' --plugin '" + KORVO_RECALO_LIBRARY + "' >'" +
                                (_dir / "stdout").string() + "' 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(c.nLeastMs));
    const std::string said = testsupport::ReadWholeFile(_dir / "stdout");
    EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.bComplete) << said;
    const std::string frames = std::to_string(kClip.nPictures);
    EXPECT_NE(said.find(c.bComplete ? "ingest complete: " + frames + " of " + frames + " frames" : c.pSaid),
              std::string::npos)
        << said;
    const std::string logged = testsupport::ReadWholeFile(platform::DriveRoot() / "C" / "KorvoReceiverDll.log");
    EXPECT_NE(logged.find(c.pLogged), std::string::npos) << logged;
    if (c.bComplete)
        realingest::ExpectMedia(_writer, _dir / "out", 0, kClip.nPictures);
}

INSTANTIATE_TEST_SUITE_P(Cases, RixSimDownloadFaultIngestThreads, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.pName); });

}  // namespace
