/*
 * Tests the simulator's RPC port by sending raw request frames over the socket that the FTP
 * command SITE RPCP hands out, and checking the reply bytes. Request builds a frame in either byte
 * order and Value reads fields back out of a reply. The RixSimRpc fixture starts a server with one
 * clip and two sequences, logs in over FTP and connects the RPC socket, so each test begins on a
 * live connection. Each Exchange sends one request and waits for exactly the reply length the test
 * expects. The last test runs the real program with --record and talks to it through
 * CRixFtpClient.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "outside/rix/CRixClipTable.h"
#include "outside/rix/CRixSimRecorder.h"
#include "outside/rix/CRixSimServer.h"
#include "rixclient/CRixFtpClient.h"
#include "tests/outside/RixSimProgramRun.h"
#include "tests/outside/RixSimTestClient.h"
#include "tests/support/FileTestKit.h"
#include "tests/support/WaitUntil.h"

using namespace rixsim;
using namespace rixsimtest;

namespace
{

// Builds a request frame: magic, a zero word, 1000, the id, the total length, the payload, a zero
// word and the function number. Every word is in the order bBig picks, but payload bytes are
// copied as given. The length word counts the whole frame, so a 2-byte payload gives 14 + 2 = 16,
// which is why the tests send 16 bytes.
RixSimBytes Request(bool bBig, uint16_t nId, uint16_t nFunction, const RixSimBytes& vPayload)
{
    RixSimBytes v;
    // Writes n as two bytes, high byte first when bBig is set and low byte first otherwise; 0x4248
    // becomes 42 48 or 48 42.
    auto put16 = [&](uint16_t n) {
        v.push_back(uint8_t(bBig ? n >> 8 : n));
        v.push_back(uint8_t(bBig ? n : n >> 8));
    };
    put16(0x4248);
    put16(0);
    put16(1000);
    put16(nId);
    put16(uint16_t(14 + vPayload.size()));
    v.insert(v.end(), vPayload.begin(), vPayload.end());
    put16(0);
    put16(nFunction);
    return v;
}

// Reads an nBytes-wide unsigned field at offset nAt. Bytes {0x02, 0x01} read as 0x0102 when little
// and 0x0201 when big. There is no bounds check, so callers first make sure the reply has its full
// length.
uint32_t Value(const RixSimBytes& v, size_t nAt, int nBytes, bool bBig)
{
    uint32_t n = 0;
    for (int i = 0; i < nBytes; ++i)
        n |= uint32_t(v[nAt + size_t(i)]) << (8 * (bBig ? nBytes - 1 - i : i));
    return n;
}

class RixSimRpc : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Two blocks cover fields 100 to 119, so the clip runs from 100 to one past its last
        // field, 120. Sequence 9 names this clip and sequence 7 has fixed values of its own; the
        // function 3 and 6 answers below come from these.
        _server.Store().AddClip("/clips/000110A_news.CLP", {BavdBlock(100, 10), BavdBlock(110, 10)}, 0x200000);
        _server.Store().SetSequence(7, {1, 100, 200, 1, {}});
        _server.Store().SetSequence(9, {0, 0, 0, 0, "/clips/000110A_news.CLP"});
        RixSimConfig config;
        // Both values feed the timecode stamp that function 2 returns.
        config._nTcBaseTicks = 51788160000ull;  // 1970-01-02 00:00
        config._nTcKind = 1;
        _server.SetConfig(config);
        ASSERT_TRUE(_server.Start());
        _ftp = std::make_unique<FtpClient>(_server.FtpPort());
        _ftp->Login();
        // The port number is read from character 14 of the reply text onward.
        std::string szReply = _ftp->Cmd("SITE RPCP").szText;
        _rpc = ConnectTo(uint16_t(std::stoi(szReply.substr(14))));
        // After the RPC socket connects, the same command answers with its earlier text plus "
        // CONNECTED", which shows that the server has taken this socket as its RPC peer.
        ASSERT_EQ(_ftp->Cmd("SITE RPCP").szText, szReply + " CONNECTED");
    }
    // Changes only the reply order and keeps the rest of the running config, so the fixture's
    // timecode settings still hold.
    void SetReplyOrder(RixSimByteOrder eOrder)
    {
        RixSimConfig config = _server.GetConfig();
        config._eRpcOrder = eOrder;
        _server.SetConfig(config);
    }
    // Returns an empty vector when fewer than nReply bytes arrive, so a short or dropped reply
    // fails the comparison instead of comparing a partly filled buffer.
    RixSimBytes Exchange(const RixSimBytes& vRequest, size_t nReply)
    {
        _rpc.SendAll(vRequest.data(), vRequest.size());
        RixSimBytes v(nReply);
        if (!_rpc.ReceiveAll(v.data(), v.size()))
            v.clear();
        return v;
    }

    CRixSimServer _server;
    std::unique_ptr<FtpClient> _ftp;
    CRixSimSocket _rpc;
};

TEST_F(RixSimRpc, AnswersInTheClientsByteOrder)
{
    // A little-endian request gets a little-endian reply. The id 0x0102 comes back as 02 01, then
    // come the length 22, the values 100 and 200 as four bytes each, the code 0 and the function
    // 3.
    EXPECT_EQ(Exchange(Request(false, 0x0102, 3, {7, 0}), 22),
              (RixSimBytes{0x48, 0x42, 0, 0, 0, 0, 0x02, 0x01, 22, 0, 100, 0, 0, 0, 200, 0, 0, 0, 0, 0, 3, 0}));
}

TEST_F(RixSimRpc, AnswersInTheOtherByteOrder)
{
    // With the reply order forced to big, the same little-endian request gets every word back high
    // byte first.
    SetReplyOrder(RixSimByteOrder::Big);
    EXPECT_EQ(Exchange(Request(false, 0x0102, 3, {7, 0}), 22),
              (RixSimBytes{0x42, 0x48, 0, 0, 0, 0, 0x01, 0x02, 0, 22, 0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 0, 3}));
    // The field number goes lowest byte first whatever the order; the stamp is 1970-01-02 plus 50 fields at 25
    // frames per second, kind 1, packed as high half then low half.
    EXPECT_EQ(Exchange(Request(false, 5, 2, {1, 0, 'C', 50, 0, 0, 0}), 26),
              (RixSimBytes{0x42, 0x48, 0, 0, 0,    0,    0,    5,    0,    26, 0, 0, 0,
                           50,   0x10, 0, 0, 0x0C, 0x0E, 0xD9, 0xC1, 0x68, 0,  0, 0, 2}));
}

TEST_F(RixSimRpc, AnswersEveryFunctionForRequestsInBothOrders)
{
    struct Case {
        uint16_t nFunction;
        RixSimBytes vPayload;  // in the request's order for the sequence number
        std::vector<uint32_t> values;
        uint16_t nCode;
    };
    // Function 3 answers two words and function 6 answers four. In these cases a payload of the
    // wrong size gives code 1, the payloads asked with 'G' or a leading 2 give code 3, and the
    // unknown function 9 gives code 2 with no values, so the reply is only 14 bytes.
    const Case cases[] = {
        {3, {7, 0}, {100, 200}, 0},
        {3, {9, 0}, {100, 120}, 0},        // bound to the clip: its first field and one past its last
        {6, {9, 0}, {0, 100, 120, 0}, 0},  // a finished recording: the flag word is 0
        {3, {8, 0}, {0, 0}, 0},            // unknown sequence
        {6, {7, 0}, {1, 100, 200, 1}, 0},
        {6, {8, 0}, {0, 0, 0, 0}, 0},
        {2, {0, 0, 'A', 0, 0, 0, 0}, {0, 0x1000000C, 0x0ED9C168 - 50 * 11988}, 0},
        {2, {0, 0, 'G', 0, 0, 0, 0}, {0, 0, 0}, 3},
        {2, {2, 0, 'A', 0, 0, 0, 0}, {0, 0, 0}, 3},
        {3, {7, 0, 0, 0}, {0, 0}, 1},
        {2, {0, 0, 'A'}, {0, 0, 0}, 1},
        {9, {}, {}, 2},
    };
    // Starts ids at 2 after the first ++, and keeps each request's id unique over all 48 exchanges
    // so that an id echoed from an earlier reply cannot pass.
    uint16_t nId = 1;
    for (bool bReplyBig : {false, true}) {
        SetReplyOrder(bReplyBig ? RixSimByteOrder::Big : RixSimByteOrder::Little);
        for (bool bRequestBig : {false, true}) {
            for (const auto& c : cases) {
                RixSimBytes vPayload = c.vPayload;
                // Only the 2-byte sequence number follows the request's order. Function 2's
                // payload is sent unchanged in both orders and is expected to give the same
                // values.
                if (bRequestBig && c.nFunction != 2 && vPayload.size() == 2)
                    std::swap(vPayload[0], vPayload[1]);
                // The reply is 10 header bytes, four bytes per value, then the code and function
                // words.
                size_t nLength = 14 + 4 * c.values.size();
                RixSimBytes v = Exchange(Request(bRequestBig, ++nId, c.nFunction, vPayload), nLength);
                // Stops on a short reply so that the Value reads below never run past the buffer.
                ASSERT_EQ(v.size(), nLength);
                SCOPED_TRACE(testing::Message() << "function " << c.nFunction << " request big " << bRequestBig
                                                << " reply big " << bReplyBig);
                EXPECT_EQ(Value(v, 0, 2, bReplyBig), 0x4248u);
                EXPECT_EQ(Value(v, 6, 2, bReplyBig), nId);
                EXPECT_EQ(Value(v, 8, 2, bReplyBig), nLength);
                for (size_t i = 0; i < c.values.size(); ++i)
                    EXPECT_EQ(Value(v, 10 + 4 * i, 4, bReplyBig), c.values[i]) << i;
                // The code and function sit in the last four bytes, after however many values
                // there are.
                EXPECT_EQ(Value(v, nLength - 4, 2, bReplyBig), c.nCode);
                EXPECT_EQ(Value(v, nLength - 2, 2, bReplyBig), c.nFunction);
            }
        }
    }
}

// A clip recorded at real time: its sequence's OUT and its clip table's OUT follow the blocks as they come, the
// flag word says it is being recorded, and both stop with the last block.
TEST_F(RixSimRpc, FollowsARecordingsSequence)
{
    const std::string szClip = "/clips/000120A_live.CLP";
    _server.Store().SetSequence(11, {0, 0, 0, 0, szClip});
    const std::string szTable = CRixClipTable::ForClip("000120A_live.CLP", 200, 200, 1, 11).ToXml();
    // Blocks of 10 fields at 100 fields a second: a block every 0.1 s.
    CRixSimRecorder recorder(_server.Store(), szClip, {BavdBlock(200, 10), BavdBlock(210, 10), BavdBlock(220, 10)},
                             0x200000, 100, 1, szTable);
    // Holds the recorder after its first block so the test can ask about it while the recording is
    // still in progress.
    recorder.PauseAfter(0, 1000);
    recorder.Start();
    // Asks function 6 for sequence 11 and keeps words 1 to 3, at offsets 14, 18 and 22, skipping
    // the first word at 10. For this sequence those three words are the in point, the out point
    // and the recording flag.
    const auto status = [&] {
        RixSimBytes v = Exchange(Request(false, 1, 6, {11, 0}), 30);
        return std::vector<uint32_t>{Value(v, 14, 4, false), Value(v, 18, 4, false), Value(v, 22, 4, false)};
    };
    // Reads the number just after the first <OUT> in the clip table the recorder keeps in the
    // store.
    const auto tableOut = [&] {
        const RixSimBytes v = _server.Store().FileData("/clips/000120A_live.XML");
        const std::string sz(v.begin(), v.end());
        return std::stoul(sz.substr(sz.find("<OUT>") + 5));
    };
    // Held by the pause after the first block: the answers are those of the blocks in while they were asked.
    const size_t nIn = recorder.BlocksIn();
    const auto while_ = status();
    const auto whileOut = tableOut();
    if (nIn < 3 && nIn == recorder.BlocksIn()) {
        // With one block in, the out point is 200 + 10 = 210 and the flag is 1.
        EXPECT_EQ(while_, (std::vector<uint32_t>{200, uint32_t(200 + 10 * nIn), 1}));
        EXPECT_EQ(whileOut, 200 + 10 * nIn);
    }
    ASSERT_TRUE(recorder.WaitEnded(std::chrono::seconds(10)));
    // After the third block, out is 230 and the flag word drops to 0.
    EXPECT_EQ(status(), (std::vector<uint32_t>{200, 230, 0}));
    EXPECT_EQ(tableOut(), 230u);
    // Function 3's second word, at offset 14, is the sequence's out point.
    RixSimBytes v = Exchange(Request(false, 1, 3, {11, 0}), 22);
    EXPECT_EQ(Value(v, 14, 4, false), 230u);
}

TEST_F(RixSimRpc, ChangesRepliesAsTheFaultsAsk)
{
    // The unchanged little-endian reply to function 3 for sequence 7 with id 1; each case's
    // expectation is made from it.
    const RixSimBytes vGood{0x48, 0x42, 0, 0, 0, 0, 1, 0, 22, 0, 100, 0, 0, 0, 200, 0, 0, 0, 0, 0, 3, 0};
    struct Case {
        RixSimFault fault;
        size_t nAt;  // the bytes that change, with their new values
        RixSimBytes vBytes;
        size_t nLength;
    };
    const Case cases[] = {
        {{"RPC 3", RixSimFaultKind::BadMagic}, 0, {0x34, 0x12}, 22},
        {{"RPC 3", RixSimFaultKind::WrongRequestId}, 6, {2, 0}, 22},
        {{"RPC 3", RixSimFaultKind::WrongFunction}, 20, {4, 0}, 22},
        {{"RPC 3", RixSimFaultKind::ReturnCode, 1, 0, 0, 0, 5}, 18, {5, 0}, 22},
        {{"RPC 3", RixSimFaultKind::Length, 1, 0, 0, 0, 0, 24}, 22, {0, 0}, 24},
        {{"RPC 3", RixSimFaultKind::Length, 1, 0, 0, 0, 0, 21}, 0, {0x48}, 21},
        {{"RPC 3", RixSimFaultKind::Delay, 1, 100}, 0, {0x48}, 22},
    };
    // The expectations hold only if each fault changes just the next matching reply, since the
    // earlier faults stay added.
    for (const auto& c : cases) {
        _server.AddFault(c.fault);
        RixSimBytes vExpected = vGood;
        // Resizing truncates for a shorter fault length or pads with zeros for a longer one. The
        // length 24 case then expects two zero bytes after the function word. In the cases that
        // copy 0x48 to offset 0, that byte is already there, so only the length or the timing
        // differs.
        vExpected.resize(c.nLength, 0);
        std::copy(c.vBytes.begin(), c.vBytes.end(), vExpected.begin() + long(c.nAt));
        EXPECT_EQ(Exchange(Request(false, 1, 3, {7, 0}), c.nLength), vExpected) << int(c.fault._eKind);
        // Nothing beyond the expected bytes is waiting, so a wrong length cannot leave stray bytes
        // for the next case.
        EXPECT_FALSE(Readable(_rpc, 0));
    }
}

TEST_F(RixSimRpc, SplitsAReplyOverTwoSends)
{
    // The last number is the size of the first piece: the 22-byte reply comes in 10 bytes and then
    // the remaining 12.
    _server.AddFault({"RPC 3", RixSimFaultKind::Split, 1, 100, 10});
    // 16 bytes is the whole request frame for a 2-byte payload.
    _rpc.SendAll(Request(false, 1, 3, {7, 0}).data(), 16);
    uint8_t buffer[64];
    // Each Receive returns what one send delivered, so the two counts show the split.
    EXPECT_EQ(_rpc.Receive(buffer, sizeof buffer), 10);
    EXPECT_EQ(_rpc.Receive(buffer, sizeof buffer), 12);
}

TEST_F(RixSimRpc, DropsTheConnectionOnABadHeaderOrOnRequest)
{
    _server.AddFault({"RPC 6", RixSimFaultKind::DropConnection});
    _rpc.SendAll(Request(false, 1, 6, {7, 0}).data(), 16);
    uint8_t buffer[64];
    // A return of 0 is the orderly close of the RPC socket.
    EXPECT_EQ(_rpc.Receive(buffer, sizeof buffer), 0);
    // The journal records the dropped request with its function, id, order and payload bytes.
    EXPECT_TRUE(_server.WaitForJournal("RPC 6 id=1 le 0700", 1000));

    // Once the peer is gone, SITE RPCP reports a port without " CONNECTED", and the test can
    // connect again.
    std::string szReply = _ftp->Cmd("SITE RPCP").szText;
    EXPECT_EQ(szReply.find("CONNECTED"), std::string::npos);
    _rpc = ConnectTo(uint16_t(std::stoi(szReply.substr(14))));
    EXPECT_EQ(_ftp->Cmd("SITE RPCP").szText, szReply + " CONNECTED");
    RixSimBytes vBad = Request(false, 1, 3, {7, 0});
    // A length word of 0xFFFF does not match the frame, so the server closes the socket and
    // journals a bad header without answering.
    vBad[8] = 0xFF;
    vBad[9] = 0xFF;
    _rpc.SendAll(vBad.data(), vBad.size());
    EXPECT_EQ(_rpc.Receive(buffer, sizeof buffer), 0);
    EXPECT_TRUE(_server.WaitForJournal("RPC bad request header", 1000));
}

// The program's --record, as the README records a clip played out to a server: the clip table served beside the
// recording names its sequence (the table's own SEQ, or one the server gives a table that names none), and the RPC
// client asking that sequence's status is told it is recorded, with the OUT the table says, until the recording has
// ended with the clip's last block.
TEST(RixSimProgramRecording, ARecordingsSequenceIsNamedInItsTableAndReportedRecordingUntilItEnds)
{
    namespace fs = std::filesystem;
    // Each case writes a fresh clip and table, runs the program on them, and reads the status back
    // through the production RPC client.
    struct Case {
        const char* name;
        std::optional<uint16_t> sequence;  // the table's SEQ as written; none: a table without one
        const char* rate;                  // fields a second: 0.01 holds the first block for 1,000 s
        bool ends;
    };
    const Case cases[] = {
        {"a played-out table, recording", std::nullopt, "0.01", false},
        {"a played-out table, ended", std::nullopt, "1000", true},
        {"a table with its sequence, recording", 7, "0.01", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = testsupport::FreshDir("rixsim-record-sequence");
        fs::create_directories(root / "clips");
        {
            std::ofstream clip(root / "clips" / "000120A_live.CLP", std::ios::binary);
            // Three 10-field blocks give fields 200 to 229, and the table's out point is 230.
            for (uint32_t first : {200, 210, 220}) {
                const RixSimBytes block = BavdBlock(first, 10);
                clip.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
            }
            CRixClipTable table = CRixClipTable::ForClip("000120A_live.CLP", 200, 230);
            // With no SEQ in the table, the server is expected to write a nonzero one into the
            // table it serves.
            if (c.sequence)
                table.Set("SEQ", *c.sequence);
            else
                table.Remove("SEQ");
            std::ofstream(root / "clips" / "000120A_live.XML") << table.ToXml();
        }
        rixsimtest::RixSimProgramRun server(KORVO_RIXSIM_PROGRAM, root,
                                            {"--record", "clips/000120A_live.CLP", "--record-rate", c.rate});
        ASSERT_NE(server.Port(), 0);
        CRixFtpClient client("test");
        ASSERT_EQ(
            client.SetClipUrl("ftp://127.0.0.1:" + std::to_string(server.Port()) + "/clips/000120A_live.CLP", true), 0);
        ASSERT_EQ(client.OpenRpcConnection(0), 0);
        FtpClient ftp(server.Port());
        ftp.Login();
        // Returns the number after the first <name> element, or nullopt if the element is missing;
        // it does not check the closing tag.
        const auto element = [](const std::string& xml, const std::string& name) -> std::optional<uint32_t> {
            const size_t at = xml.find("<" + name + ">");
            if (at == std::string::npos)
                return std::nullopt;
            return static_cast<uint32_t>(std::stoul(xml.substr(at + name.size() + 2)));
        };
        struct Status {
            int16_t code = -1;
            uint32_t in = 0, out = 0;
            bool recording = false;
        };
        // The first field that RpcSeqStatus reports is ignored; the code starts at -1 so a status
        // never asked does not pass as 0.
        const auto status = [&](uint16_t sequence) {
            Status s;
            uint32_t first = 0;
            s.code = client.RpcSeqStatus(sequence, &first, &s.in, &s.out, &s.recording, 1000);
            return s;
        };
        const auto served = element(ftp.Retrieve("/clips/000120A_live.XML").first, "SEQ");
        ASSERT_TRUE(served);
        EXPECT_NE(*served, 0u);
        if (c.sequence)
            EXPECT_EQ(*served, *c.sequence);
        const uint16_t sequence = static_cast<uint16_t>(*served);
        // At 1000 fields a second the blocks end quickly, so the test waits for the flag to clear
        // instead of sleeping.
        if (c.ends)
            ASSERT_TRUE(testsupport::WaitUntil([&] { return !status(sequence).recording; }));
        const Status now = status(sequence);
        const auto tableOut = element(ftp.Retrieve("/clips/000120A_live.XML").first, "OUT");
        EXPECT_EQ(now.code, 0);
        EXPECT_EQ(now.in, 200u);
        // At 0.01 fields a second only the first block is in, giving 200 + 10 = 210; once ended,
        // the out point is 230.
        EXPECT_EQ(now.out, c.ends ? 230u : 210u);
        EXPECT_EQ(now.recording, !c.ends);
        // The served table's OUT and the RPC status are expected to agree in both states.
        EXPECT_EQ(tableOut, now.out);
    }
}

}  // namespace
