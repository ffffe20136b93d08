/*
 * Tests a set of small helpers: big-endian reads and byte reversal, code page conversion and UTF-8
 * length, prefix and validity checks, and the wait results of CSyncEvent. It also checks that
 * CSyncCritSec is recursive, and checks the ICMP checksum, the echo request bytes and the ping
 * result codes. Ping tests that depend on socket rights or network reach skip themselves rather
 * than fail.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/ByteOrder.h"
#include "common/CIcmpPing.h"
#include "common/CSyncCritSec.h"
#include "common/CSyncEvent.h"
#include "common/CodePages.h"
#include "platform/Wait.h"
#include "tests/support/Unprivileged.h"

TEST(ByteOrder, BigEndianFieldsAndReverseCopy)
{
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(ReadBigEndian32(bytes), 0x12345678u);
    EXPECT_EQ(ReadBigEndian16(bytes), 0x1234u);
    uint32_t v = 0;
    // Reversing the big-endian bytes 12 34 56 78 puts 78 56 34 12 in memory, which reads as
    // 0x12345678 on a little-endian host.
    ReverseByteCopy(bytes, 4, &v);
    EXPECT_EQ(v, 0x12345678u);
    uint8_t untouched[2] = {9, 9};
    // Neither a zero nor a negative length writes anything to the target.
    ReverseByteCopy(bytes, 0, untouched);
    ReverseByteCopy(bytes, -3, untouched);
    EXPECT_EQ(untouched[0], 9);
}

TEST(CodePages, Cp1252RoundTripsThroughUtf8)
{
    // Every defined CP1252 byte, including the euro sign and typographic quotes of the 0x80 row.
    std::string ansi;
    for (int c = 0x20; c < 0x100; ++c)
        ansi += static_cast<char>(c);
    // Code page 0 is converted as CP1252 here, since byte 0x80 comes out as the euro sign; 65001
    // is UTF-8.
    std::string utf8 = ConvertCodePage(ansi, 0, 65001);
    EXPECT_NE(utf8.find("\xE2\x82\xAC"), std::string::npos);  // 0x80 is the euro sign
    EXPECT_EQ(Utf8ToAnsi(utf8), ansi);
    EXPECT_EQ(ConvertCodePage("caf\xE9", 1252, 65001), "caf\xC3\xA9");
}

TEST(CodePages, EdgeCases)
{
    // Invalid bytes are returned unchanged when source and target are both UTF-8.
    EXPECT_EQ(ConvertCodePage("\xFF\xFE not utf8", 65001, 65001), "\xFF\xFE not utf8");
    // A character that has no CP1252 byte becomes "?".
    EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "?");  // a character CP1252 cannot hold
    EXPECT_TRUE(IsAscii(""));
    EXPECT_TRUE(IsAscii("plain"));
    EXPECT_FALSE(IsAscii("a\x80"));
    EXPECT_EQ(WideToUtf8(u"caf\u00E9 \u20AC"), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(CodePages, FixedWidthsCutAtACharactersEnd)
{
    struct Case {
        std::string text;
        size_t chars, bytes;
        std::string prefix;
    };
    // Utf8Prefix returns the longest prefix that stays within both the character limit and the
    // byte limit without splitting a character. For example, in the first case "a" plus the first
    // two-byte letter takes 3 bytes, and the next letter would make 5, which is over the limit of
    // 4.
    const Case cases[] = {
        {"a\xC3\x89\xC3\x89", 24, 4, "a\xC3\x89"},            // a two-byte letter that does not fit stays out
        {"\xE6\x97\xA5\xE6\x9C\xAC", 1, 24, "\xE6\x97\xA5"},  // characters, not bytes
        {"ab\xF0\x9F\x8E\xAC", 3, 5, "ab"},                   // four bytes
        {"ab\xF0\x9F\x8E\xAC", 3, 6, "ab\xF0\x9F\x8E\xAC"},
        {"caf\xE9 x", 4, 24, "caf\xE9"},       // a byte that is not UTF-8 counts as one
        {"a\xC3", 2, 24, "a\xC3"},             // a cut character too
        {"\xED\xA0\x80z", 2, 24, "\xED\xA0"},  // a surrogate is no character
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8Prefix(c.text, c.chars, c.bytes), c.prefix) << c.text;
    // A letter, a two-byte letter and a three-byte character count as 3, and in "caf\xE9" the
    // stray byte counts as one character, giving 4.
    EXPECT_EQ(Utf8Length("a\xC3\x89\xE6\x97\xA5"), 3u);
    EXPECT_EQ(Utf8Length("caf\xE9"), 4u);
    EXPECT_TRUE(IsUtf8("V\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x8E\xAC"));
    // Rejected: a lone Latin-1 byte, a cut sequence, two overlong encodings, a surrogate, and a
    // code point above U+10FFFF.
    for (const char* bad : {"caf\xE9", "a\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
        EXPECT_FALSE(IsUtf8(bad)) << bad;
}

TEST(CSyncEvent, WithoutCreateNothingWorks)
{
    CSyncEvent e;
    EXPECT_FALSE(e.Set());
    EXPECT_FALSE(e.Reset());
    // An event that was never created fails every call instead of blocking.
    EXPECT_EQ(e.Wait(0), platform::kWaitFailed);
}

TEST(CSyncEventThreads, WaitForMultipleReturnsTheSignalledIndex)
{
    CSyncEvent stop, work;
    ASSERT_TRUE(stop.Create(nullptr, true, false));
    ASSERT_TRUE(work.Create(nullptr, false, false));
    CSyncEvent* events[] = {&stop, &work};
    // With neither event set, a 10 ms wait times out.
    EXPECT_EQ(CSyncEvent::WaitForMultiple(2, events, false, 10), platform::kWaitTimeout);
    std::thread t([&] { work.Set(); });
    // The result is kWaitObject0 plus the index of the signalled event; work sits at index 1.
    EXPECT_EQ(CSyncEvent::WaitForMultiple(2, events, false, 2000), platform::kWaitObject0 + 1);
    t.join();
    // A count of 0 and a count of 51 are both refused outright.
    EXPECT_EQ(CSyncEvent::WaitForMultiple(0, events, false, 0), platform::kWaitFailed);
    EXPECT_EQ(CSyncEvent::WaitForMultiple(51, events, false, 0), platform::kWaitFailed);
}

TEST(CSyncCritSecThreads, IsRecursiveAndExcludes)
{
    CSyncCritSec cs;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 1000; ++i) {
            // Each thread takes the lock twice before releasing it. A counter of exactly 2000
            // shows that the lock is recursive and that the increments never overlap.
            cs.Lock();
            cs.Lock();
            ++counter;
            cs.Unlock();
            cs.Unlock();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 2000);
}

TEST(CIcmpPing, ChecksumAndEchoRequestLayout)
{
    // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2 before complement.
    const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The complement of ddf2 is 220d. Its bytes come out as 22 then 0d in memory, so Checksum
    // returns the value in network byte order.
    uint16_t sum = CIcmpPing::Checksum(words, sizeof words);
    const uint8_t* s = reinterpret_cast<const uint8_t*>(&sum);
    EXPECT_EQ(s[0], 0x22);
    EXPECT_EQ(s[1], 0x0d);

    uint8_t req[CIcmpPing::kRequestSize];
    CIcmpPing::FillEchoRequest(req, sizeof req);
    // Type 8, code 0; bytes 6 and 7 are zero.
    EXPECT_EQ(req[0], 8);
    EXPECT_EQ(req[1], 0);
    EXPECT_EQ(req[6], 0);
    EXPECT_EQ(req[7], 0);
    uint16_t id = CIcmpPing::Identifier();
    // The identifier bytes 4 and 5 are stored in the same memory order as Identifier returns them.
    EXPECT_EQ(0, memcmp(req + 4, &id, 2));
    // From byte 12 to the end, the payload is filled with 0x45.
    for (size_t i = 12; i < sizeof req; ++i)
        ASSERT_EQ(req[i], 0x45);
    // A checksum stored into the packet makes the whole packet sum to zero.
    uint16_t c = CIcmpPing::Checksum(req, sizeof req);
    memcpy(req + 2, &c, 2);
    EXPECT_EQ(CIcmpPing::Checksum(req, sizeof req), 0);
}

TEST(CIcmpPing, LoopbackAnswers)
{
    CIcmpPing ping;
    int32_t rt = 12345;
    int32_t result = ping.Ping("127.0.0.1", 2000, &rt);
    // Result 2 means no ICMP socket could be opened, so the test skips instead of failing.
    if (result == 2)
        GTEST_SKIP() << "no ICMP socket allowed here (error " << ping.GetLastError() << ")";
    EXPECT_EQ(result, 0);
    EXPECT_GE(rt, 0);
    EXPECT_LT(rt, 2000);
}

TEST(CIcmpPing, OrdinaryUserWithoutIcmpSocketSaysNothingWasSent)
{
    int code = testsupport::RunUnprivileged([] {
        CIcmpPing ping;
        int32_t result = ping.Ping("127.0.0.1", 500);
        // The child passes with 0 when it could send and got 0, or with 1 when nothing was sent
        // and the result was 2.
        if (ping.IsSent())
            return result == 0 ? 0 : 3;  // this machine lets the user ping
        return result == 2 ? 1 : 2;
    });
    if (code == testsupport::kNotRun)
        GTEST_SKIP() << "cannot run a child as an ordinary user";
    EXPECT_TRUE(code == 0 || code == 1) << code;
}

TEST(CIcmpPing, UnresolvableNameLeavesTheTimeOut)
{
    CIcmpPing ping;
    int32_t rt = 0;
    // An unresolvable name returns 3 and reports the whole timeout as the round trip, both through
    // the pointer and through GetRoundTrip.
    EXPECT_EQ(ping.Ping("no-such-host.invalid", 300, &rt), 3);
    EXPECT_EQ(rt, 300);
    EXPECT_EQ(ping.GetRoundTrip(), 300);
}

TEST(CIcmpPing, SilentHostTimesOut)
{
    CIcmpPing ping;
    int32_t rt = 0;
    // 192.0.2.0/24 is reserved for documentation: nothing answers there.
    int32_t result = ping.Ping("192.0.2.1", 200, &rt);
    // Codes 2 and 6 mean this machine cannot send or route the request, so the test skips. A
    // network that answers every address also skips, unless KORVO_REQUIRE_SILENT_HOST is set.
    if (result == 2)
        GTEST_SKIP() << "no ICMP socket allowed here";
    if (result == 6)
        GTEST_SKIP() << "no route out of this machine";
    if (result == 0 && rt >= 0 && !getenv("KORVO_REQUIRE_SILENT_HOST"))
        GTEST_SKIP() << "this network answers echo requests for every address";
    EXPECT_EQ(result, 0);
    // A timeout still returns 0, with a round trip of -1.
    EXPECT_EQ(rt, -1);
}
