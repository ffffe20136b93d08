// The server writer against two video server simulators: the clip on each, a server failing mid-clip, cancel,
// a failed open and a cancel that ends the connection retries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "outside/rix/CRixSimServer.h"
#include "sender/CDorn_RixFtp_Writer.h"
#include "sender/DornCodecFrames.h"
#include "serverblock/CBavdBlockData.h"
#include "serverblock/CKorvoDVCProHelper.h"
#include "tests/rixclient/RixTestHelpers.h"
#include "tests/sender/SenderTestMedia.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/WaitUntil.h"

namespace
{
using namespace sendertest;
namespace fs = std::filesystem;

constexpr int kFrames = 240;  // IMX 50 pictures with sound: full 8 MB blocks and a partial one

// Two simulated servers on loopback, a fresh directory for the reference XML and metadata files,
// 240 IMX 50 pictures, and the cancel flag handed to every writer.
class RixFtpWriterThreads : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (auto& server : _servers) {
            rixsim::RixSimConfig config;
            config._nDataTimeoutMs = 2000;
            server = std::make_unique<rixsim::CRixSimServer>(config);
            // The target names /clips, so each server needs that directory before any upload.
            server->Store().AddDirectory("/clips");
            ASSERT_TRUE(server->Start());
        }
        _dir = testsupport::FreshDir("dorn-rixftp");
        _frames = ImxFrames(50, true, kFrames);
        ASSERT_EQ(_frames.size(), static_cast<size_t>(kFrames));
    }

    std::string Host(int n) const { return "127.0.0.1:" + std::to_string(_servers[n]->FtpPort()); }
    // Both hosts are joined by '+': main first, then backup, then the clip directory and the clip
    // code 110A.
    std::string Target() const { return "ftp://" + Host(0) + "+" + Host(1) + "/clips/110A"; }
    std::string ClipPath(const char* louthId) const
    {
        // The server file name is the clip id 000110A, the Louth id, and the clip name padded to
        // 24 characters, followed by .CLP.
        return std::string("/clips/000110A_") + louthId + "_Match final             .CLP";
    }

    std::unique_ptr<CDorn_RixFtpIMX_Writer> MakeWriter()
    {
        // Main and backup ids with their var ids, the two reference XML paths, tape and owner come
        // from the constructor.
        auto writer = std::make_unique<CDorn_RixFtpIMX_Writer>(
            "Match.final", "MAINID01", "VARMAIN", "BACKID02", "VARBACK", 2, (_dir / "ref_main.xml").c_str(), 2,
            (_dir / "ref_backup.xml").c_str(), "TAPE7", "Owner X", 12340);
        writer->SetClientTimeouts(rixtest::ShortFtpTimeouts(), rixtest::ShortRixTimeouts());
        writer->SetRetryPolicy({2, 10, 2, 10});
        writer->SetMetadataCopyPath((_dir / "MetadataUpdate.xml").string());
        writer->SetCancelSignal(&_cancel);
        return writer;
    }

    int Open(CDorn_RixFtp_Writer& writer, const std::string& target)
    {
        // Every open here announces 240 frames at 50 Mb/s, with two 24-bit channels, starting at
        // 10:00:00:00.
        return writer.Open(target.c_str(), 3, 50000000, 2, 24, 1, CTimeCode(10, 0, 0, 0, false, 3), kFrames);
    }

    // Sends frames [from, to); the first failure, else 0.
    int Send(CDorn_RixFtp_Writer& writer, int from, int to)
    {
        for (int i = from; i < to; ++i) {
            const DornFrame picture{reinterpret_cast<const uint8_t*>(_frames[i].data()),
                                    static_cast<uint32_t>(_frames[i].size())};
            // Sending stops at the first non-zero return, and that code goes back to the caller.
            if (int r = writer.AddPicture(&picture); r != 0)
                return r;
            for (int ch = 0; ch < 2; ++ch) {
                const Bytes audio = RampBytes(static_cast<uint32_t>(i) * 1920, 1920, ch, 24);
                const DornFrame sound{audio.data(), static_cast<uint32_t>(audio.size())};
                if (int r = writer.AddAudio(ch, &sound); r != 0)
                    return r;
            }
        }
        return 0;
    }

    // The pictures of a server's clip, block by block, equal the frames sent.
    void ExpectClip(int server, const char* louthId)
    {
        const auto data = _servers[server]->Store().FileData(ClipPath(louthId));
        // A clip spans at least two blocks, and its size is a whole number of blocks, so the
        // partial last block is still stored at full size.
        ASSERT_GE(data.size(), 2u * CDorn_RixFtp_Writer::kBlockBytes);
        ASSERT_EQ(data.size() % CDorn_RixFtp_Writer::kBlockBytes, 0u);
        size_t picture = 0;
        // Fields count from 00:00:00:00 at 50 a second: 10:00:00:00 is 10 * 3600 * 50 = 1800000,
        // the IN value the clip table shows.
        uint32_t expectField = 10 * 3600 * 50;
        for (size_t offset = 0; offset < data.size(); offset += CDorn_RixFtp_Writer::kBlockBytes) {
            CBavdBlockData block(CDorn_RixFtp_Writer::kBlockBytes);
            ASSERT_EQ(block.SetBlock(data.data() + offset), 0);
            EXPECT_EQ(block.GetFirstField(), expectField);
            const uint32_t fields = block.GetEndField() - block.GetFirstField();
            // Each picture takes two fields, so f steps by 2, and picture keeps counting across
            // blocks.
            for (uint32_t f = 0; f < fields; f += 2, ++picture) {
                SCOPED_TRACE(picture);
                ASSERT_LT(picture, _frames.size());
                uint32_t size = 0;
                const uint8_t* bytes = block.GetFieldData(f, &size);
                ASSERT_NE(bytes, nullptr);
                const auto* sent = reinterpret_cast<const uint8_t*>(_frames[picture].data());
                const uint32_t used = dorncodec::TrimmedLength(sent, static_cast<uint32_t>(_frames[picture].size()));
                // A stored field may be longer than its picture. Only the picture without its
                // trailing zeros must match.
                ASSERT_GE(size, used);
                EXPECT_EQ(0, std::memcmp(bytes, sent, used));
            }
            // The next block must start where this one ended, so fields run on without gaps across
            // blocks.
            expectField += fields;
        }
        // All 240 pictures must be found, with none left over.
        EXPECT_EQ(picture, _frames.size());
    }

    std::unique_ptr<rixsim::CRixSimServer> _servers[2];
    fs::path _dir;
    std::vector<std::string> _frames;
    // Atomic, because a canceller thread may set it while the writer reads it.
    std::atomic<bool> _cancel{false};
};

TEST_F(RixFtpWriterThreads, EachServerGetsItsOwnClipTableAndReferencingXml)
{
    auto writer = MakeWriter();
    ASSERT_EQ(Open(*writer, Target()), 0);
    // The clip code 110A becomes 000110A. The dot in Match.final becomes a space, and the name is
    // padded to 24 characters.
    EXPECT_EQ(writer->GetClipId(), "000110A");
    EXPECT_EQ(writer->GetServerClipName(), "Match final             ");
    ASSERT_EQ(Send(*writer, 0, kFrames), 0);
    EXPECT_EQ(writer->GetConnectionCount(), 2u);
    EXPECT_EQ(writer->Close(false), 0);
    // The main clip file holds exactly as many blocks as the writer counts.
    EXPECT_EQ(writer->GetBlocksWritten() * CDorn_RixFtp_Writer::kBlockBytes,
              _servers[0]->Store().FileData(ClipPath("MAINID01")).size());
    ExpectClip(0, "MAINID01");
    ExpectClip(1, "BACKID02");

    const auto table = _servers[1]->Store().FileData("/clips/000110A_BACKID02_Match final             .XML");
    const std::string xml(table.begin(), table.end());
    EXPECT_NE(xml.find("<CLIPNAME>Match final             </CLIPNAME>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<NUMCLIPLenmark>110</NUMCLIPLenmark>"), std::string::npos);
    EXPECT_NE(xml.find("<CAMERA>A</CAMERA>"), std::string::npos);
    // The in point with the short points: the browser derives every timecode of the clip from it.
    EXPECT_NE(xml.find("<IN>1800000</IN>\n<SHORTIN>1800000</SHORTIN>"), std::string::npos) << xml;
    // 240 pictures end 480 fields past the in point: 1800000 + 480 = 1800480.
    EXPECT_NE(xml.find("<SHORTOUT>1800480</SHORTOUT>"), std::string::npos);
    EXPECT_NE(xml.find("<VIDEOCOMPRESSIONTYPE>3</VIDEOCOMPRESSIONTYPE>"), std::string::npos);
    EXPECT_NE(xml.find("<AUDIOMODE>3</AUDIOMODE>"), std::string::npos);
    EXPECT_NE(xml.find("<VARID32_CURSIZE>7</VARID32_CURSIZE>"), std::string::npos);
    // xmllint prints nothing for well-formed XML, so any output fails the check.
    EXPECT_EQ(writertest::Shell("xmllint --noout " + (_dir / "MetadataUpdate.xml").string() + " 2>&1"), "");

    // The main reference XML carries the main ids, clip number 110 and camera A from the clip
    // code, the server address, owner and tape. The backup XML is checked for its own id.
    const std::string main = testsupport::ReadWholeFile(_dir / "ref_main.xml");
    const std::string backup = testsupport::ReadWholeFile(_dir / "ref_backup.xml");
    EXPECT_NE(main.find("<Rix_UmID>MAINID01</Rix_UmID>"), std::string::npos) << main;
    EXPECT_NE(main.find("<Rix_VarID>VARMAIN</Rix_VarID>"), std::string::npos);
    EXPECT_NE(main.find("<Rix_NumClip>110</Rix_NumClip>"), std::string::npos);
    EXPECT_NE(main.find("<Rix_Camera>A</Rix_Camera>"), std::string::npos);
    EXPECT_NE(main.find("<Rix_IP_Address1>127.0.0.1</Rix_IP_Address1>"), std::string::npos);
    EXPECT_NE(main.find("<Owner>Owner X</Owner>"), std::string::npos);
    EXPECT_NE(main.find("<TapeID>TAPE7</TapeID>"), std::string::npos);
    EXPECT_NE(backup.find("<Rix_UmID>BACKID02</Rix_UmID>"), std::string::npos) << backup;
    EXPECT_EQ(writertest::Shell("xmllint --noout " + (_dir / "ref_main.xml").string() + " 2>&1"), "");
}

TEST_F(RixFtpWriterThreads, AServerFailingMidClipIsDroppedAndTheOtherCompletes)
{
    // The same fault runs once against the main server and once against the backup.
    for (int failing : {0, 1}) {
        SCOPED_TRACE(failing);
        // The reference files are removed first, so the existence check below proves this round
        // wrote them.
        fs::remove(_dir / "ref_main.xml");
        fs::remove(_dir / "ref_backup.xml");
        rixsim::RixSimFault cut;
        cut._szCommand = "STOR";
        cut._eKind = rixsim::RixSimFaultKind::CutData;
        // The .CLP upload's data is cut after 3 MB, inside the first 8 MB block.
        cut._nAfterBytes = 3u << 20;
        cut._szFile = ".CLP";
        _servers[failing]->AddFault(cut);
        testsupport::LogCapture log("");
        auto writer = MakeWriter();
        ASSERT_EQ(Open(*writer, Target()), 0);
        ASSERT_EQ(Send(*writer, 0, kFrames), 0);
        // One connection is left after the cut, yet sending and Close still succeed.
        EXPECT_EQ(writer->GetConnectionCount(), 1u);
        EXPECT_EQ(writer->Close(false), 0);
        // The surviving server holds the complete clip.
        ExpectClip(1 - failing, failing ? "MAINID01" : "BACKID02");
        EXPECT_TRUE(log.Has(failing ? "Detected the BACKUP transfer failed" : "Detected the MAIN transfer failed"));
        // The surviving server's reference XML is still written.
        EXPECT_TRUE(fs::exists(_dir / (failing ? "ref_main.xml" : "ref_backup.xml")));
    }
}

TEST_F(RixFtpWriterThreads, CancelDeletesTheClipOnBothServers)
{
    auto writer = MakeWriter();
    ASSERT_EQ(Open(*writer, Target()), 0);
    ASSERT_EQ(Send(*writer, 0, kFrames), 0);
    // At least one block must have reached the servers, so there is a clip to delete.
    ASSERT_GE(writer->GetBlocksWritten(), 1);
    ASSERT_TRUE(_servers[0]->Store().Info(ClipPath("MAINID01")).has_value());
    _cancel = true;
    writer->Close(true);
    EXPECT_FALSE(_servers[0]->Store().Info(ClipPath("MAINID01")).has_value());
    EXPECT_FALSE(_servers[1]->Store().Info(ClipPath("BACKID02")).has_value());
}

// A cancelled clip whose delete the server refuses counts as gone only when the server then says of its size that the
// file is not there: a 550 to SIZE for a file denied, busy or in use leaves the clip named as left on the server.
TEST_F(RixFtpWriterThreads, ARefusedDeleteCountsAsDoneOnlyWhenTheServerSaysTheFileIsGone)
{
    const struct {
        const char* sizeRefusal;  // the text after "550 "
        bool gone;
    } cases[] = {
        {"File busy", false},
        {"Permission denied.", false},
        {"SIZE not allowed in ASCII mode.", false},
        {"000110A_BACKID02_Match final             .CLP: No such file", true},
        {"clip.CLP: No such file or directory.", true},
        {"File not found.", true},
    };
    const std::string clip = ClipPath("BACKID02");
    const std::string url = "ftp://" + Host(1) + clip;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sizeRefusal);
        _cancel = false;
        auto writer = MakeWriter();
        ASSERT_EQ(Open(*writer, Target()), 0);
        // Frames go ten at a time until the first block is out, so the clip exists on the backup
        // server before the faults are set.
        for (int sent = 0; writer->GetBlocksWritten() == 0 && sent < kFrames; sent += 10)
            ASSERT_EQ(Send(*writer, sent, sent + 10), 0);
        ASSERT_TRUE(_servers[1]->Store().Info(clip).has_value());
        // The backup server answers both DELE and SIZE with 550, and the SIZE reply carries the
        // case's text.
        rixsim::RixSimFault refuseDelete{"DELE", rixsim::RixSimFaultKind::Busy, -1};
        refuseDelete._nCode = 550;
        rixsim::RixSimFault refuseSize{"SIZE", rixsim::RixSimFaultKind::Busy, -1};
        refuseSize._nCode = 550;
        refuseSize._szText = c.sizeRefusal;
        _servers[1]->AddFault(refuseDelete);
        _servers[1]->AddFault(refuseSize);
        _cancel = true;
        writer->Close(true);
        // Faults are cleared so that the cleanup below and the next case meet a normal server.
        _servers[1]->ClearFaults();
        // The main server is not faulted and deletes its clip.
        EXPECT_FALSE(_servers[0]->Store().Info(ClipPath("MAINID01")).has_value());
        if (c.gone)
            EXPECT_EQ(writer->GetUndeletedText(), "");
        else
            EXPECT_EQ(writer->GetUndeletedText(), "cancelled, but left on the server: " + url + " (550 File busy)");
        // The clip and its .XML table are removed from the store directly, so each case starts
        // without leftovers.
        _servers[1]->Store().Delete(clip);
        _servers[1]->Store().Delete(clip.substr(0, clip.size() - 4) + ".XML");
    }
}

TEST_F(RixFtpWriterThreads, NoServerReachedFails)
{
    const std::string dead = "ftp://127.0.0.1:1+127.0.0.1:2/clips/110A";
    auto writer = MakeWriter();
    // Open contacts no server, so it succeeds even though nothing listens on ports 1 and 2.
    ASSERT_EQ(Open(*writer, dead), 0);  // the servers are contacted with the first full block
    // Sending fails once the writer needs a server for its first full block.
    EXPECT_NE(Send(*writer, 0, kFrames), 0);
    EXPECT_EQ(writer->GetConnectionCount(), 0u);
    EXPECT_NE(writer->Close(false), 0);
    EXPECT_EQ(writer->GetBlocksWritten(), 0);
}

TEST_F(RixFtpWriterThreads, CancelEndsTheRetriesOfAServerWithoutWelcome)
{
    // Each server accepts the connection but never sends a welcome.
    for (auto& server : _servers) {
        auto config = server->GetConfig();
        config._vWelcome = rixsim::RixSimWelcome(rixsim::RixSimWelcomeStyle::None);
        server->SetConfig(config);
    }
    auto writer = MakeWriter();
    // With this policy the writer stays in its retries, so the time bound below measures only the
    // cancel.
    writer->SetRetryPolicy({1000000, 2333, 4, 5000});
    ASSERT_EQ(Open(*writer, Target()), 0);
    // The cancel comes once the writer is in its retries: connected to a server that stays silent.
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([this, &cancelled] {
        // The cancel waits until either simulator has a session, so it lands during the connection
        // attempts rather than before them.
        testsupport::WaitUntil([this] { return _servers[0]->FtpSessions() + _servers[1]->FtpSessions() > 0; });
        cancelled = std::chrono::steady_clock::now();
        _cancel = true;
    });
    EXPECT_NE(Send(*writer, 0, kFrames), 0);
    const auto ended = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_GT(_servers[0]->FtpSessions() + _servers[1]->FtpSessions(), 0u);
    // Send must return within 10 s of the cancel.
    EXPECT_LT(ended - cancelled, std::chrono::seconds(10));
    writer->Close(true);
}

// DVCPRO HD pictures go out packed, VC-3 frames as one field unit each: both servers hold what was sent.
TEST_F(RixFtpWriterThreads, DVCProHDAndVC3ReachBothServers)
{
    struct Codec {
        const char* media;
        const char* args;
        uint32_t frameBytes;
        bool vc3;
        const char* clip;
    } codecs[] = {
        {"DVCProHD_8MB_8ch.bin",
         "-f lavfi -i testsrc2=s=1440x1080:r=25 -pix_fmt yuv422p -c:v dvvideo -frames:v 12 -f dv", 576000, false,
         "120A"},
        {"VC3_8MB_4ch.bin",
         "-f lavfi -i testsrc2=s=1920x1080:r=25 -pix_fmt yuv422p -c:v dnxhd -b:v 120M -flags +ildct -frames:v 12 "
         "-f rawvideo",
         2 * 0x4A000, true, "130A"},
    };
    for (const Codec& c : codecs) {
        SCOPED_TRACE(c.media);
        const std::string stream = testsupport::ReadWholeFile(writertest::Cached(c.media, c.args));
        // Both streams hold 12 frames of fixed size: 12 * 576000 bytes of DVCPRO HD, or 12 * 2 *
        // 0x4A000 bytes of VC-3.
        ASSERT_EQ(stream.size(), size_t{c.frameBytes} * 12);
        std::unique_ptr<CDorn_RixFtp_Writer> writer;
        if (c.vc3)
            writer = std::make_unique<CDorn_RixFtpHydrel_Writer>("hd", "MAINID01", "", "BACKID02", "", 0, "", 0, "", "",
                                                                 "", 12340);
        else
            writer = std::make_unique<CDorn_RixFtpDVCPro_Writer>("hd", "MAINID01", "", "BACKID02", "", 0, "", 0, "", "",
                                                                 "", 12340);
        writer->SetClientTimeouts(rixtest::ShortFtpTimeouts(), rixtest::ShortRixTimeouts());
        writer->SetMetadataCopyPath("");
        const std::string target = "ftp://" + Host(0) + "+" + Host(1) + "/clips/" + c.clip;
        // No audio channels are sent, so only pictures fill the block.
        ASSERT_EQ(writer->Open(target.c_str(), 3, c.vc3 ? 120000000 : 100000000, 0, 24, 1,
                               CTimeCode(10, 0, 0, 0, false, 3), 12),
                  0);
        std::vector<std::string> expected;  // per field unit (VC-3) or per picture (DVCPRO)
        for (int i = 0; i < 12; ++i) {
            const auto* frame = reinterpret_cast<const uint8_t*>(stream.data()) + size_t{c.frameBytes} * i;
            const DornFrame picture{frame, c.frameBytes};
            ASSERT_EQ(writer->AddPicture(&picture), 0) << i;
            if (c.vc3) {
                for (const std::string& unit : Vc3Units(frame))
                    expected.push_back(unit);
            } else {
                expected.push_back(PackedDVCPro(frame, c.frameBytes));
                ASSERT_FALSE(expected.back().empty());
            }
        }
        EXPECT_EQ(writer->Close(false), 0);
        for (int server = 0; server < 2; ++server) {
            const std::string path = std::string("/clips/000") + c.clip + "_" + (server ? "BACKID02" : "MAINID01") +
                                     "_hd                      .CLP";
            const auto data = _servers[server]->Store().FileData(path);
            // Twelve frames are 24 fields, which fit in one block, so each server file is exactly
            // one block.
            ASSERT_EQ(data.size(), size_t{CDorn_RixFtp_Writer::kBlockBytes}) << path;
            CBavdBlockData block(CDorn_RixFtp_Writer::kBlockBytes);
            ASSERT_EQ(block.SetBlock(data.data()), 0);
            ASSERT_EQ(block.GetEndField() - block.GetFirstField(), 24u);
            // VC-3 stores one field unit per field and DVCPRO one packed picture per two fields,
            // so 24 fields give 24 units or 12 pictures.
            const uint32_t step = c.vc3 ? 1 : 2;
            for (uint32_t f = 0, n = 0; f < 24; f += step, ++n) {
                uint32_t size = 0;
                const uint8_t* bytes = block.GetFieldData(f, &size);
                ASSERT_NE(bytes, nullptr);
                ASSERT_GE(size, expected[n].size());
                EXPECT_EQ(0, std::memcmp(bytes, expected[n].data(), expected[n].size())) << n;
            }
        }
    }
}

TEST(RixFtpWriterNames, UniqueFileNamesCountUpPastEveryExtension)
{
    const fs::path dir = testsupport::FreshDir("dorn-unique");
    const std::string path = (dir / "StqP_x_main.xml").string();
    // No file with that stem exists yet, so the path comes back unchanged.
    EXPECT_EQ(CDorn_RixFtp_Writer::InsureUniqueFileName(path, false), path);
    testsupport::WriteWholeFile(dir / "StqP_x_main.txt", "x");
    // A file with the same stem but another extension already counts as taken, so counting starts
    // at (1).
    EXPECT_EQ(CDorn_RixFtp_Writer::InsureUniqueFileName(path, false), (dir / "StqP_x_main (1).xml").string());
    testsupport::WriteWholeFile(dir / "StqP_x_main (1).bak", "x");
    // Likewise a (1) with any extension moves the count on to (2).
    EXPECT_EQ(CDorn_RixFtp_Writer::InsureUniqueFileName(path, false), (dir / "StqP_x_main (2).xml").string());
    // With true the path comes back as given, even though files with that stem exist.
    EXPECT_EQ(CDorn_RixFtp_Writer::InsureUniqueFileName(path, true), path);
}

// The name goes into the clip table as XML text: one that no XML text holds is refused, naming it.
TEST(RixFtpWriterNames, ANameTheClipTableCannotCarryIsRefused)
{
    // A lone high byte and a control character; neither can stand in XML 1.0 text.
    for (const char* name : {"caf\xE9", "a\x01z"}) {
        CDorn_RixFtpIMX_Writer writer(name, "MAINID01", "V", "", "", 0, "", 0, "", "", "", 12340);
        EXPECT_EQ(
            writer.Open("ftp://127.0.0.1:1/clips/110A", 3, 50000000, 0, 24, 1, CTimeCode(10, 0, 0, 0, false, 3), 1),
            -1);
        // rfind at position 0 checks that the refusal starts with the quoted name.
        EXPECT_EQ(writer.GetRefusal().rfind(std::string("the clip name [") + name + "] ", 0), 0u)
            << writer.GetRefusal();
    }
}

}  // namespace
