#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "outside/rix/CRixSimServer.h"
#include "reading/framework/SourceReaderFactory.h"
#include "reading/source/CFtpFileReader.h"
#include "reading/source/CLocalFileReader.h"
#include "reading/source/CSourceReader.h"
#include "tests/outside/RixSimTestClient.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/FtpCuttingProxy.h"
#include "tests/support/PyFtpServer.h"

using testsupport::FreshDir;
using testsupport::Pattern;
using testsupport::WriteWholeFile;

namespace
{

std::string ReadAllFrom(CSourceReader& source, uint32_t chunk)
{
    std::string got;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        uint32_t read = 0;
        if (source.Read(buffer.data(), chunk, &read) != 0 || read == 0)
            break;
        got.append(reinterpret_cast<const char*>(buffer.data()), read);
    }
    return got;
}

std::string ReadSome(CSourceReader& source, uint32_t size)
{
    std::string got(size, '\0');
    uint32_t read = 0;
    EXPECT_EQ(source.Read(reinterpret_cast<uint8_t*>(got.data()), size, &read), 0);
    got.resize(read);
    return got;
}

}  // namespace

TEST(LocalFileReader, ReadsSeeksAndMoves)
{
    const auto path = FreshDir("local-read") / "clip.mxf";
    WriteWholeFile(path, Pattern(0, 100000));
    auto source = CreateSourceReader(path.c_str(), 0, 0, "");
    ASSERT_TRUE(source);
    EXPECT_TRUE(source->IsOpen());
    EXPECT_EQ(source->GetSize(), 100000);
    EXPECT_EQ(ReadAllFrom(*source, 7000), Pattern(0, 100000));
    EXPECT_TRUE(source->IsAtEnd());

    uint64_t position = 5000;
    EXPECT_EQ(source->Seek(&position), 0);
    EXPECT_EQ(position, 5000u);
    EXPECT_FALSE(source->IsAtEnd());
    EXPECT_EQ(ReadSome(*source, 10), Pattern(5000, 10));
    EXPECT_EQ(source->Move(-1010), 0);
    EXPECT_EQ(ReadSome(*source, 10), Pattern(4000, 10));
    EXPECT_EQ(source->Move(-5000), 1);  // before the start: refused, and the file counts as broken
    EXPECT_FALSE(source->IsOpen());

    std::string name;
    source->GetName(name);
    EXPECT_EQ(name, path.string());
    source->Close();
    source->GetName(name);
    EXPECT_EQ(name, "");
    EXPECT_EQ(source->Read(reinterpret_cast<uint8_t*>(name.data()), 0, nullptr), -1);
    EXPECT_EQ(source->Seek(&position), -1);
    EXPECT_EQ(source->GetSize(), -1);
}

TEST(LocalFileReader, SeeksToPositionsWithAnAllOnesLowHalf)
{
    // A sparse file of 8 GiB: positions whose low 32 bits are all set are ordinary positions.
    const auto path = FreshDir("local-far") / "far.bin";
    {
        platform::File file;
        ASSERT_TRUE(file.Open(path.string(), platform::File::Access::Write, platform::File::Disposition::CreateAlways));
        const std::string tail = Pattern(0x1FFFFFFFFull, 16);
        ASSERT_EQ(file.WriteAt(tail.data(), tail.size(), 0x1FFFFFFFFull), 16);
    }
    CLocalFileReader source;
    ASSERT_EQ(source.Open(path.c_str(), 0, 0), 0);
    for (uint64_t target : {0xFFFFFFFFull, 0x1FFFFFFFFull}) {
        uint64_t position = target;
        EXPECT_EQ(source.Seek(&position), 0) << std::hex << target;
        EXPECT_EQ(position, target);
        EXPECT_TRUE(source.IsOpen());
    }
    EXPECT_EQ(ReadSome(source, 16), Pattern(0x1FFFFFFFFull, 16));
    uint64_t position = 0x1FFFFFFFFull;
    ASSERT_EQ(source.Seek(&position), 0);
    EXPECT_EQ(source.Move(-0x100000000ll), 0);
    EXPECT_EQ(source.GetPosition(), 0xFFFFFFFFull);
    position = ~uint64_t{0};
    EXPECT_EQ(source.Seek(&position), 1);
    EXPECT_FALSE(source.IsOpen());
}

TEST(LocalFileReader, MissingFileGivesNoReaderAndLogsTheReason)
{
    testsupport::LogCapture log("default");
    const auto path = FreshDir("local-missing") / "none.mxf";
    EXPECT_FALSE(CreateSourceReader(path.c_str(), 0, 0, ""));
    EXPECT_TRUE(log.Has("CLocalFileReader CreateFile [" + path.string() + "] FAILED: No such file or directory"))
        << log.Text();
}

TEST(LocalFileReader, OpensDrivePaths)
{
    const auto drive = testsupport::TestRoot() / "drives" / "C" / "Clips";
    std::filesystem::create_directories(drive);
    WriteWholeFile(drive / "a.mxf", "abc");
    auto source = CreateSourceReader("C:\\Clips\\a.mxf", 0, 0, "");
    ASSERT_TRUE(source);
    EXPECT_EQ(ReadSome(*source, 10), "abc");
    std::string name;
    source->GetName(name);
    EXPECT_EQ(name, "C:\\Clips\\a.mxf");
}

TEST(LocalFileReader, GetPathNeedsRoomForTheTerminator)
{
    const auto path = FreshDir("local-path") / "p.bin";
    WriteWholeFile(path, "x");
    CLocalFileReader source;
    char buffer[512];
    EXPECT_EQ(source.GetPath(buffer, sizeof buffer), -1);
    ASSERT_EQ(source.Open(path.c_str(), 0, 0), 0);
    const uint32_t length = static_cast<uint32_t>(path.string().size());
    EXPECT_EQ(source.GetPath(buffer, length), -2);
    EXPECT_EQ(source.GetPath(buffer, length + 1), static_cast<int32_t>(length));
    EXPECT_STREQ(buffer, path.c_str());
}

TEST(SourceReaderBase, DefaultsAnswerNotSupported)
{
    CSourceReader base("");
    uint8_t byte = 0;
    uint32_t read = 7;
    uint64_t position = 0;
    EXPECT_EQ(base.Open("x", 0, 0), -1);
    EXPECT_FALSE(base.IsOpen());
    EXPECT_TRUE(base.IsAtEnd());
    EXPECT_EQ(base.Read(&byte, 1, &read), -1);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(base.Seek(&position), -1);
    EXPECT_EQ(base.Move(1), -1);
    EXPECT_EQ(base.GetSize(), -1);
    EXPECT_EQ(base.GetPath(nullptr, 0), -1);
    EXPECT_EQ(base.SetOption("SeekMode", nullptr), -1);
    EXPECT_EQ(base.GetInfo("FTPREPLY", nullptr, 0), -1);
}

// Against a real FTP server.

class FtpFileReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = FreshDir(std::string("ftp-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        server = std::make_unique<testsupport::PyFtpServer>(root);
        ASSERT_TRUE(server->IsRunning());
        std::filesystem::create_directories(root / "clips");
        WriteWholeFile(root / "clips" / "a.bin", Pattern(0, kSize));
    }
    std::string Url(const std::string& path) const { return "ftp://" + server->Address() + path; }

    static constexpr uint32_t kSize = 300000;
    std::filesystem::path root;
    std::unique_ptr<testsupport::PyFtpServer> server;
};

TEST_F(FtpFileReaderTest, ReadsTheWholeFileWithAndWithoutReadAhead)
{
    for (uint32_t bufferSize : {0u, CFtpFileReader::kDefaultBufferSize}) {
        CFtpFileReader source("", bufferSize);
        ASSERT_EQ(source.Open(Url("/clips/a.bin").c_str(), 0, 0), 0);
        EXPECT_TRUE(source.IsOpen());
        EXPECT_EQ(source.GetSize(), kSize);
        EXPECT_EQ(ReadAllFrom(source, 5000), Pattern(0, kSize)) << bufferSize;
        EXPECT_TRUE(source.IsAtEnd());
    }
}

TEST_F(FtpFileReaderTest, StartsAtTheGivenPosition)
{
    auto source = CreateSourceReader(Url("/clips/a.bin").c_str(), 200000, 0, "");
    ASSERT_TRUE(source);
    EXPECT_EQ(ReadAllFrom(*source, 4096), Pattern(200000, kSize - 200000));
}

TEST_F(FtpFileReaderTest, BackslashesOpenTheSameFileAndTheCallersTextStays)
{
    std::string url = Url("\\clips\\a.bin");
    const std::string before = url;
    auto source = CreateSourceReader(url.c_str(), 0, 0, "");
    ASSERT_TRUE(source);
    EXPECT_EQ(url, before);
    std::string name;
    source->GetName(name);
    EXPECT_EQ(name, before);
    EXPECT_EQ(ReadSome(*source, 100), Pattern(0, 100));
    char path[16];
    EXPECT_EQ(source->GetPath(path, sizeof path), 15);
    EXPECT_EQ(std::string(path), before.substr(0, 15));
    EXPECT_EQ(source->GetPath(nullptr, 10), 0);
}

TEST_F(FtpFileReaderTest, UrlWithoutPathOnlyConnects)
{
    CFtpFileReader source("", CFtpFileReader::kDefaultBufferSize);
    ASSERT_EQ(source.Open(Url("").c_str(), 0, 0), 0);
    EXPECT_TRUE(source.IsOpen());
    uint8_t byte = 0;
    uint32_t read = 0;
    EXPECT_NE(source.Read(&byte, 1, &read), 0);
    EXPECT_EQ(read, 0u);
}

TEST_F(FtpFileReaderTest, MissingFileOrServerFails)
{
    EXPECT_FALSE(CreateSourceReader(Url("/clips/none.bin").c_str(), 0, 0, ""));
    CFtpFileReader source("", 0);
    EXPECT_EQ(source.Open(nullptr, 0, 0), -100);
}

TEST_F(FtpFileReaderTest, SeeksInsideTheBufferWithoutTheServer)
{
    // The proxy counts the transfers (one data connection each).
    testsupport::FtpCuttingProxy proxy("127.0.0.1", server->Port());
    CFtpFileReader source("", CFtpFileReader::kDefaultBufferSize);
    const std::string url = "ftp://korvo:mirel@127.0.0.1:" + std::to_string(proxy.Port()) + "/clips/a.bin";
    ASSERT_EQ(source.Open(url.c_str(), 0, 0), 0);
    EXPECT_EQ(ReadSome(source, 100), Pattern(0, 100));
    const int64_t transferPos = source.GetTransferPos();
    ASSERT_EQ(transferPos, CFtpFileReader::kDefaultBufferSize);
    EXPECT_EQ(proxy.DataConnections(), 1);
    uint64_t position = 10;
    EXPECT_EQ(source.Seek(&position), 0);
    EXPECT_EQ(source.GetTransferPos(), transferPos);
    EXPECT_EQ(ReadSome(source, 50), Pattern(10, 50));
    EXPECT_EQ(source.Move(CFtpFileReader::kDefaultBufferSize - 60 - 1), 0);  // the buffer's last byte
    EXPECT_EQ(source.GetTransferPos(), transferPos);
    EXPECT_EQ(ReadSome(source, 1), Pattern(CFtpFileReader::kDefaultBufferSize - 1, 1));
    EXPECT_EQ(proxy.DataConnections(), 1);

    // Just past the buffer: the transfer is reopened there.
    position = CFtpFileReader::kDefaultBufferSize + 1;
    EXPECT_EQ(source.Seek(&position), 0);
    EXPECT_EQ(source.GetTransferPos(), static_cast<int64_t>(position));
    EXPECT_EQ(ReadSome(source, 100), Pattern(position, 100));
    EXPECT_EQ(proxy.DataConnections(), 2);
    EXPECT_EQ(source.Move(-1000), 0);
    EXPECT_EQ(ReadSome(source, 100), Pattern(position + 100 - 1000, 100));
}

TEST_F(FtpFileReaderTest, SeeksWithoutReadAhead)
{
    CFtpFileReader source("", 0);
    ASSERT_EQ(source.Open(Url("/clips/a.bin").c_str(), 0, 0), 0);
    uint64_t position = 250000;
    EXPECT_EQ(source.Seek(&position), 0);
    EXPECT_EQ(ReadSome(source, 1000), Pattern(250000, 1000));
    EXPECT_EQ(source.Move(-251000), 0);
    EXPECT_EQ(ReadSome(source, 10), Pattern(0, 10));
    EXPECT_EQ(source.Move(-11), -100);
}

TEST_F(FtpFileReaderTest, OptionsAndInformation)
{
    CFtpFileReader source("", CFtpFileReader::kDefaultBufferSize);
    ASSERT_EQ(source.Open(Url("/clips/a.bin").c_str(), 0, 0), 0);
    struct Case {
        const char* name;
        const char* value;
        int32_t result;
        int mode;
    };
    const Case cases[] = {
        {"seekmode", "fieldseek", 0, CFtpFileReader::kFieldSeek},
        {"SeekMode", nullptr, 0, CFtpFileReader::kByteSeek},
        {"SEEKMODE", "FieldSeekPlease", 0, CFtpFileReader::kFieldSeek},
        {"SeekMode", "Bytes", 1, CFtpFileReader::kByteSeek},
        {"SeekModes", "FieldSeek", 1, CFtpFileReader::kByteSeek},
        {nullptr, "FieldSeek", 0, CFtpFileReader::kByteSeek},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(source.SetOption(c.name, c.value), c.result) << (c.name ? c.name : "null");
        EXPECT_EQ(source.GetSeekMode(), c.mode) << (c.name ? c.name : "null");
    }
    char text[512] = {};
    const std::string reply = source.GetLastReply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(source.GetInfo("ftpReply", text, sizeof text), static_cast<int32_t>(reply.size()));
    EXPECT_EQ(std::string(text), reply);
    std::memset(text, 'z', sizeof text);
    EXPECT_EQ(source.GetInfo("FTPREPLY", text, 3), static_cast<int32_t>(reply.size()));
    EXPECT_EQ(std::string(text, 4), reply.substr(0, 3) + "z");
    EXPECT_EQ(source.GetInfo("Reply", text, sizeof text), -1);
}

// Field seeking against the video server simulator: the server finds the block of the field.
TEST(FtpFileReaderFieldSeek, OpensAndSeeksAtFields)
{
    using namespace rixsimtest;
    rixsim::CRixSimServer server;
    std::vector<RixSimBytes> blocks;
    for (uint8_t n = 0; n < 4; ++n)
        blocks.push_back(BavdBlock(100 + 10 * n, 10, 0x200000, uint8_t(n + 1)));
    server.Store().AddClip("/clips/000110A_news.CLP", blocks, 0x200000);
    ASSERT_TRUE(server.Start());
    const std::string url =
        "ftp://korvo:mirel@127.0.0.1:" + std::to_string(server.FtpPort()) + "/clips/000110A_news.CLP";

    CFtpFileReader source("", CFtpFileReader::kDefaultBufferSize);
    ASSERT_EQ(source.SetOption("SeekMode", "FieldSeek"), 0);
    ASSERT_EQ(source.Open(url.c_str(), 120, 0), 0);
    EXPECT_TRUE(server.WaitForJournal("SITE SEEK 120", 2000));
    EXPECT_EQ(ReadSome(source, 1000), Str(blocks[2]).substr(0, 1000));
    const int64_t transferPos = source.GetTransferPos();

    uint64_t field = 110;
    EXPECT_EQ(source.Seek(&field), 0);
    EXPECT_TRUE(server.WaitForJournal("SITE SEEK 110", 2000));
    EXPECT_EQ(source.GetTransferPos(), transferPos);  // a field is no byte offset
    EXPECT_EQ(ReadSome(source, 1000), Str(blocks[1]).substr(0, 1000));
}
