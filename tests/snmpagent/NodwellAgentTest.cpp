/*
 * Drives CNodwellAgent through its SNMP entry points (Query, Trap, MonitorTick) and checks what it
 * serves, what a SET publishes and what it writes to the registry. Variables are addressed by
 * suffixes that Name turns into full names; the fixture adds products and starts the agent.
 * OtherProcess opens the same shared block, mutex and trap event by name, so a test can see and
 * change what the agent publishes as another process would. Published snapshots the block and the
 * trap-destination registry values, so refused or undone SETs can be shown to leave both
 * unchanged. NextTrap pulls one pending trap and copies it out before freeing the agent's list.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <utility>

#include "platform/Paths.h"
#include "snmpagent/CommonSnmpStruct.h"
#include "tests/snmpagent/AgentFixture.h"
#include "tests/snmpagent/SnmpTestKit.h"
#include "tests/support/TestEnv.h"

namespace snmptest
{
namespace
{
using namespace snmpagent;
using platform::RegHive;
using platform::Registry;

// The block as another process of the maker sees it.
struct OtherProcess {
    // Bytes() points into this mapping, so its result is only usable while this object lives.
    platform::SharedMemory block;
    platform::SharedMutex mutex;
    platform::SharedEvent trapEvent;
    OtherProcess()
    {
        // EXPECT, not ASSERT: a constructor cannot return from the test, so failures are reported
        // and construction goes on.
        EXPECT_TRUE(block.Open(kSharedBlockName, kCommonSnmpStructSize));
        EXPECT_TRUE(mutex.Open(kSharedMutexName));
        EXPECT_TRUE(trapEvent.Open(kTrapEventName, false, false));
    }
    CommonSnmpStruct& Bytes() { return *static_cast<CommonSnmpStruct*>(block.Data()); }
};

// Lists each value under the "public" community key as "name=data" in enumeration order; tests
// compare whole lists, so both the value names and their order are checked.
std::vector<std::string> TrapValues()
{
    std::vector<std::string> values;
    for (const auto& v : Registry::EnumValues(RegHive::LocalMachine, std::string(kTrapConfigKey) + "\\public"))
        values.push_back(v.name + "=" + std::string(v.data.begin(), v.data.end()));
    return values;
}

// names, numbers and texts run in parallel, one entry per binding of the trap.
struct TrapSeen {
    bool sent = false;
    Oid enterprise;
    int32_t generic = 0;
    int32_t specific = 0;
    std::vector<Oid> names;
    std::vector<int64_t> numbers;
    std::vector<std::string> texts;
};

// Calls Trap once. With nothing pending it returns sent=false and empty fields; otherwise every
// OID component and string is copied out before the list is freed, so the result outlives the
// agent's buffers.
TrapSeen NextTrap(CNodwellAgent& agent)
{
    TrapSeen t;
    AsnObjectIdentifier enterprise{};
    uint32_t stamp = 0;
    SnmpVarBindList list{};
    t.sent = agent.Trap(&enterprise, &t.generic, &t.specific, &stamp, &list);
    if (!t.sent)
        return t;
    t.enterprise.assign(enterprise.ids, enterprise.ids + enterprise.idLength);
    for (uint32_t i = 0; i < list.len; ++i) {
        const SnmpVarBind& b = list.list[i];
        t.names.emplace_back(b.name.ids, b.name.ids + b.name.idLength);
        // -1 marks a binding that is not an integer; texts likewise get "" for non-strings, so
        // every index lines up with names.
        t.numbers.push_back(b.value.asnType == kAsnInteger ? b.value.asnValue.number : -1);
        t.texts.push_back(
            b.value.asnType == kAsnOctetString
                ? std::string(reinterpret_cast<char*>(b.value.asnValue.string.stream), b.value.asnValue.string.length)
                : "");
    }
    SnmpUtilVarBindListFree(&list);
    return t;
}

AsnAny Ip(const std::string& dotted)
{
    uint8_t b[4];
    sscanf(dotted.c_str(), "%hhu.%hhu.%hhu.%hhu", &b[0], &b[1], &b[2], &b[3]);
    return Text(std::string(reinterpret_cast<char*>(b), 4), kAsnIpAddress);
}

// What a SET could change: the published block past the reserved bytes, and the registry's destinations.
struct Published {
    // Only the bytes past kReservedSize, which the agent may write; the reserved bytes are left
    // out.
    std::vector<uint8_t> block;
    std::vector<std::string> destinations;
    bool operator==(const Published&) const = default;
};

Published PublishedNow()
{
    OtherProcess other;
    const uint8_t* bytes = other.Bytes().bytes;
    // The bytes are copied into the vector before other, and with it the mapping, is destroyed at
    // the end of this statement.
    return {std::vector<uint8_t>(bytes + kReservedSize, bytes + kCommonSnmpStructSize), TrapValues()};
}

// One binding of a SET as data, made into a fresh agent value for every request.
struct SetBinding {
    Oid suffix;
    char kind;  // 'i' integer, 's' text, 'a' address
    // Used when kind is 'i'; text is used for 's' and 'a'.
    int32_t number = 0;
    std::string text = {};
};

// The status and error index of a request.
using Outcome = std::pair<int32_t, int32_t>;

// One SET request (or one of its phases) of several bindings.
Outcome SetMany(CNodwellAgent& agent, const std::vector<SetBinding>& bindings, uint8_t type = kSnmpPduSet)
{
    // Every binding goes into one request, so validation and failure apply to the whole set; the
    // error index counts bindings from 1 and is 0 on success.
    std::vector<Oid> names;
    std::vector<AsnAny> values;
    for (const SetBinding& b : bindings) {
        names.push_back(Name(b.suffix));
        values.push_back(b.kind == 'i' ? Integer(b.number) : b.kind == 'a' ? Ip(b.text) : Text(b.text));
    }
    const Answer a = Request(agent, type, names, values)[0];
    return {a.status, a.index};
}

using NodwellAgent = AgentTest;

TEST_F(NodwellAgent, GetNextWalksTheViewInOrder)
{
    CNodwellAgent& agent = StartAgent();
    struct Case {
        Oid from;
        int32_t status;
        Oid to;
    };
    // An empty name or a bare prefix leads to the first variable below it; the last cell of a
    // table leads into the next subtree; past the last variable the answer is NoSuchName with the
    // name left as asked.
    const Case cases[] = {
        {{}, 0, {1, 1, 1, 1, 1}},         {{1, 1, 1, 1}, 0, {1, 1, 1, 1, 1}},
        {{1, 1, 1, 6, 10}, 0, {2, 1, 0}}, {{2, 3, 0}, 0, {2, 4, 1, 1, 1}},
        {{3, 2, 0}, 0, {3, 3, 0}},        {{3, 3, 0}, kSnmpErrorNoSuchName, {3, 3, 0}},
    };
    for (const Case& c : cases) {
        Answer a = Request(agent, kSnmpPduGetNext, {Name(c.from)})[0];
        EXPECT_EQ(c.status, a.status);
        EXPECT_EQ(Name(c.to), a.name);
    }
    // A full walk meets every variable once: 6 x 10 products, 3 scalars, 4 x 10 destinations, 3 x 10, 2.
    int count = 0;
    Oid at = Name({});
    // Each answer's name is the next request's start; the walk ends at the first non-zero status,
    // which after {3, 3, 0} is NoSuchName (60 + 3 + 40 + 30 + 2 = 135).
    for (Answer a; (a = Request(agent, kSnmpPduGetNext, {at})[0]).status == 0; at = a.name)
        ++count;
    EXPECT_EQ(135, count);
}

TEST_F(NodwellAgent, GetAnswersTheStartUpValues)
{
    CNodwellAgent& agent = StartAgent();
    Answer version = Get(agent, {2, 1, 0});
    EXPECT_EQ(kAsnOctetString, version.type);
    EXPECT_EQ("101.00.02", version.text);
    EXPECT_EQ(10, Get(agent, {2, 2, 0}).number);
    // This scalar is one more than the destinations listed, as the later tests show: 0 gives 1,
    // one gives 2, ten give 11.
    EXPECT_EQ(1, Get(agent, {2, 3, 0}).number);
    EXPECT_EQ(kAsnIpAddress, Get(agent, {2, 4, 1, 2, 3}).type);
    EXPECT_EQ(1, Get(agent, {3, 1, 1, 2, 7}).number);
    // One unknown name fails the whole GET, with the error index at that binding.
    auto both = Request(agent, kSnmpPduGet, {Name({9, 9}), Name({2, 1, 0})});
    EXPECT_EQ(kSnmpErrorNoSuchName, both[0].status);
    EXPECT_EQ(1, both[0].index);
    // A request type the agent does not serve is answered NoSuchName as well.
    EXPECT_EQ(kSnmpErrorNoSuchName, Request(agent, 0xA2, {Name({2, 1, 0})})[0].status);
    // Names the host could never have sent.
    SnmpVarBindList list{static_cast<SnmpVarBind*>(std::calloc(2, sizeof(SnmpVarBind))), 2};
    list.list[0] = MakeBind(Name({2, 1, 0}));
    list.list[1].name.idLength = 5;  // no components behind it
    int32_t status = 0, index = 0;
    EXPECT_TRUE(agent.Query(kSnmpPduGet, &list, &status, &index));
    EXPECT_EQ(kSnmpErrorNoSuchName, status);
    EXPECT_EQ(2, index);
    // Back to zero components before the list is freed.
    list.list[1].name.idLength = 0;
    SnmpUtilVarBindListFree(&list);
}

TEST_F(NodwellAgent, SetChecksAccessTypeAndLength)
{
    CNodwellAgent& agent = StartAgent();
    struct Case {
        Oid suffix;
        std::string text;
        uint8_t type;
        int32_t status;
    };
    const std::string s63(63, 'a'), s64(64, 'b'), s127(127, 'c'), s128(128, 'd');
    // Limits shown by the pairs: a product description takes 63 bytes but not 64, a community 127
    // but not 128, and an address needs four bytes, so "abc" is refused.
    const Case cases[] = {
        {{2, 1, 0}, "x", kAsnOctetString, kSnmpErrorReadOnly},
        {{3, 2, 0}, "x", kAsnOctetString, kSnmpErrorBadValue},
        {{3, 1, 1, 3, 1}, s63, kAsnOctetString, 0},
        {{3, 1, 1, 3, 1}, s64, kAsnOctetString, kSnmpErrorBadValue},
        {{2, 4, 1, 3, 1}, s127, kAsnOctetString, 0},
        {{2, 4, 1, 3, 1}, s128, kAsnOctetString, kSnmpErrorBadValue},
        {{2, 4, 1, 2, 1}, "abc", kAsnIpAddress, kSnmpErrorBadValue},
        {{9, 9, 9}, "x", kAsnOctetString, kSnmpErrorNoSuchName},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, Set(agent, c.suffix, Text(c.text, c.type))) << c.text.size();
    // A refused value leaves the one before it.
    EXPECT_EQ(s63, Get(agent, {3, 1, 1, 3, 1}).text);
    EXPECT_EQ(s127, Get(agent, {2, 4, 1, 3, 1}).text);
    EXPECT_EQ(0, Set(agent, {3, 2, 0}, Integer(-7)));
    EXPECT_EQ(-7, Get(agent, {3, 2, 0}).number);
    // Published to the shared block at once.
    OtherProcess other;
    // The scalar is published as its 32-bit two's-complement bit pattern.
    EXPECT_EQ(static_cast<uint32_t>(-7), other.Bytes().U32(kScalar32Offset));
}

TEST_F(NodwellAgent, TextWithoutTerminatorIsReadWithinItsField)
{
    CNodwellAgent& agent = StartAgent();
    OtherProcess other;
    // A full field and the next field's bytes right after it: the read stops at the field's end.
    std::memset(other.Bytes().bytes + Table311Row(1) + kTable311Text, 'z', kTextFieldSize + 8);
    EXPECT_EQ(std::string(kTextFieldSize, 'z'), Get(agent, {3, 1, 1, 3, 1}).text);
}

TEST_F(NodwellAgent, ReservedBytesOfOtherProcessesAreNeverWritten)
{
    OtherProcess other;
    // Filled before StartAgent so that start-up, a SET and a tick all run against a known pattern;
    // ASSERT stops at the first changed offset and prints it.
    std::memset(other.Bytes().bytes, 0x5A, kReservedSize);
    CNodwellAgent& agent = StartAgent();
    EXPECT_EQ(0, Set(agent, {3, 3, 0}, Integer(3)));
    agent.MonitorTick();
    for (uint32_t i = 0; i < kReservedSize; ++i)
        ASSERT_EQ(0x5A, other.Bytes().bytes[i]) << i;
}

TEST_F(NodwellAgent, ProductsGetOneRowEachWithTheirVersion)
{
    // Rows follow the order products are added; the second has no type and a program name that is
    // not found.
    AddProduct("A", ProductName(), 5, "First");
    AddProduct("B", "missing_program", std::nullopt, "No type");
    AddProduct("C", "other_program", 7, "Third");
    CNodwellAgent& agent = StartAgent();
    auto products = agent.Products();
    ASSERT_EQ(3u, products.size());
    EXPECT_EQ(0, products[0].rowIndex);
    EXPECT_EQ(1, products[1].rowIndex);
    EXPECT_EQ(2, products[2].rowIndex);
    EXPECT_EQ(5, Get(agent, {1, 1, 1, 2, 1}).number);
    EXPECT_EQ("First", Get(agent, {1, 1, 1, 3, 1}).text);
    // Column 4 is "SN-" plus the product's key, column 5 the version note of the named program,
    // column 6 its state.
    EXPECT_EQ("SN-A", Get(agent, {1, 1, 1, 4, 1}).text);
    EXPECT_EQ("3.1.4.1592", Get(agent, {1, 1, 1, 5, 1}).text);
    EXPECT_EQ(kStatePlaced, Get(agent, {1, 1, 1, 6, 1}).number);
    EXPECT_EQ("No type", Get(agent, {1, 1, 1, 3, 2}).text);
    // No program found, so no version text.
    EXPECT_EQ("", Get(agent, {1, 1, 1, 5, 2}).text);
    EXPECT_EQ(7, Get(agent, {1, 1, 1, 2, 3}).number);
    EXPECT_EQ("Third", Get(agent, {1, 1, 1, 3, 3}).text);
}

TEST_F(NodwellAgent, MoreProductsThanRowsLeavesTheRestUnplaced)
{
    // Twelve products for ten rows: the first ten are placed in order and the last two get
    // rowIndex -1.
    for (int i = 0; i < 12; ++i)
        AddProduct("P" + std::to_string(i), "prog" + std::to_string(i), 100 + i);
    CNodwellAgent& agent = StartAgent();
    auto products = agent.Products();
    ASSERT_EQ(12u, products.size());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(i, products[i].rowIndex);
    EXPECT_EQ(-1, products[10].rowIndex);
    EXPECT_EQ(-1, products[11].rowIndex);
    // Row 10 holds the tenth product, type 100 + 9.
    EXPECT_EQ(109, Get(agent, {1, 1, 1, 2, 10}).number);
    EXPECT_TRUE(agent.MonitorTick());
}

TEST_F(NodwellAgent, ProgramStartAndStopAreTrappedOnce)
{
    AddProduct("A", ProductName(), 5, "First");
    std::string otherCase = ProductName();
    otherCase[0] = 'N';  // differs in case only
    // Only the first letter's case differs, so this row must not follow the running program.
    AddProduct("B", otherCase, 6, "Other case");
    CNodwellAgent& agent = StartAgent();
    EXPECT_FALSE(NextTrap(agent).sent);  // nothing changed yet

    ChildProcess program;
    ASSERT_TRUE(program.Start({Product().string()}, testsupport::TestRoot() / "product.out"));
    // MonitorTick returns true on a completed tick; polling until row 1 reads up allows for the
    // program's start-up time.
    ASSERT_TRUE(WaitFor(
        [&] {
            return agent.MonitorTick() && Get(agent, {1, 1, 1, 6, 1}).number == kStateUp;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(kStatePlaced, Get(agent, {1, 1, 1, 6, 2}).number);  // names are compared case-sensitively

    TrapSeen t = NextTrap(agent);
    ASSERT_TRUE(t.sent);
    EXPECT_EQ(Name({0, 1}), t.enterprise);
    // 6 is SNMPv1's enterpriseSpecific generic trap; the bindings are the changed row's state
    // first, then its columns 1 to 5.
    EXPECT_EQ(6, t.generic);
    EXPECT_EQ(0, t.specific);
    const std::vector<Oid> names = {Name({1, 1, 1, 6, 1}), Name({1, 1, 1, 1, 1}), Name({1, 1, 1, 2, 1}),
                                    Name({1, 1, 1, 3, 1}), Name({1, 1, 1, 4, 1}), Name({1, 1, 1, 5, 1})};
    EXPECT_EQ(names, t.names);
    EXPECT_EQ(kStateUp, t.numbers[0]);
    EXPECT_EQ(5, t.numbers[2]);
    EXPECT_EQ("First", t.texts[3]);
    EXPECT_EQ("3.1.4.1592", t.texts[5]);
    // Each change gives exactly one trap.
    EXPECT_FALSE(NextTrap(agent).sent);

    // Still running: no change, no trap.
    EXPECT_TRUE(agent.MonitorTick());
    EXPECT_FALSE(NextTrap(agent).sent);

    program.Stop(SIGKILL);
    EXPECT_TRUE(agent.MonitorTick());
    EXPECT_EQ(kStateHalted, Get(agent, {1, 1, 1, 6, 1}).number);  // a query between tick and trap loses nothing
    t = NextTrap(agent);
    ASSERT_TRUE(t.sent);
    EXPECT_EQ(kStateHalted, t.numbers[0]);
    EXPECT_FALSE(NextTrap(agent).sent);
}

TEST_F(NodwellAgent, TwoRowsChangingGiveTwoTrapsHigherRowFirst)
{
    // Both rows name the same program, so one start changes both.
    AddProduct("A", ProductName(), 5);
    AddProduct("B", ProductName(), 6);
    CNodwellAgent& agent = StartAgent();
    ChildProcess program;
    ASSERT_TRUE(program.Start({Product().string()}, testsupport::TestRoot() / "product.out"));
    ASSERT_TRUE(WaitFor(
        [&] {
            return agent.MonitorTick() && Get(agent, {1, 1, 1, 6, 2}).number == kStateUp;
        },
        std::chrono::seconds(10)));
    // Traps queue per row and come out from the higher row down.
    TrapSeen first = NextTrap(agent), second = NextTrap(agent);
    ASSERT_TRUE(first.sent && second.sent);
    EXPECT_EQ(Name({1, 1, 1, 6, 2}), first.names[0]);
    EXPECT_EQ(Name({1, 1, 1, 6, 1}), second.names[0]);
    EXPECT_FALSE(NextTrap(agent).sent);
}

TEST_F(NodwellAgent, RowsOfOtherProcessesFallBackWhenStaleAndAreTrapped)
{
    constexpr int64_t kStaleSeconds = 1;
    // The second argument is the staleness period in seconds, kept short so the fallback happens
    // within the test.
    CNodwellAgent& agent = StartAgent(10000, kStaleSeconds);
    OtherProcess other;
    {
        // Writes as another process would: the row's type, state and time stamp under the shared
        // mutex, then the trap event to ask the agent for a trap.
        ASSERT_EQ(platform::kWaitObject0, other.mutex.Lock(1000));
        const uint32_t row = ProductRow(4);
        other.Bytes().SetU32(row + kProductType, 9);
        other.Bytes().SetU32(row + kProductState, kStateUp);
        other.Bytes().SetI64(row + kProductTimeStamp, static_cast<int64_t>(std::time(nullptr)));
        other.mutex.Unlock();
        other.trapEvent.Set();
    }
    TrapSeen t = NextTrap(agent);  // another process's own change, asked for through the event
    ASSERT_TRUE(t.sent);
    EXPECT_EQ(kStateUp, t.numbers[0]);
    EXPECT_TRUE(agent.MonitorTick());  // fresh: kept
    EXPECT_EQ(kStateUp, Get(agent, {1, 1, 1, 6, 4}).number);
    other.trapEvent.Wait(0);  // this process's own signal, already answered

    // Written again, with a stamp far behind the wall clock: still written, so kept.
    ASSERT_EQ(platform::kWaitObject0, other.mutex.Lock(1000));
    // A stamp behind the wall clock still counts as a fresh write, so staleness is measured from
    // when the agent sees the stamp change, not from the stamp's own time.
    other.Bytes().SetI64(ProductRow(4) + kProductTimeStamp, static_cast<int64_t>(std::time(nullptr)) - 20);
    other.mutex.Unlock();
    const auto written = std::chrono::steady_clock::now();
    EXPECT_TRUE(agent.MonitorTick());
    EXPECT_EQ(kStateUp, Get(agent, {1, 1, 1, 6, 4}).number);
    // No change in state, so the agent signals no trap.
    EXPECT_EQ(platform::kWaitTimeout, other.trapEvent.Wait(0));

    // Left unwritten: it falls back once the stale time has passed, and not before.
    ASSERT_TRUE(WaitFor(
        [&] {
            EXPECT_TRUE(agent.MonitorTick());
            return Get(agent, {1, 1, 1, 6, 4}).number == kStatePlaced;
        },
        std::chrono::seconds(30)));
    EXPECT_GT(std::chrono::steady_clock::now() - written, std::chrono::seconds(kStaleSeconds));
    // The agent signals the trap event for its own fallback, and the trap reports the row back at
    // placed with its type 9 kept.
    EXPECT_EQ(platform::kWaitObject0, other.trapEvent.Wait(0));
    t = NextTrap(agent);
    ASSERT_TRUE(t.sent);
    EXPECT_EQ(kStatePlaced, t.numbers[0]);
    EXPECT_EQ(9, t.numbers[2]);
}

TEST_F(NodwellAgent, TrapDestinationsAreAddedAndRemovedThroughSet)
{
    CNodwellAgent& agent = StartAgent();
    // A destination takes two SETs: the address in column 2, then the add command in column 4; the
    // registry value is named by its position from 1.
    EXPECT_EQ(0, Set(agent, {2, 4, 1, 2, 1}, Ip("10.0.0.5")));
    EXPECT_EQ(0, Set(agent, {2, 4, 1, 4, 1}, Integer(kTrapAdd)));
    EXPECT_EQ(std::vector<std::string>{"1=10.0.0.5"}, TrapValues());
    EXPECT_EQ(kTrapActive, Get(agent, {2, 4, 1, 4, 1}).number);
    // A new row's community defaults to "public".
    EXPECT_EQ("public", Get(agent, {2, 4, 1, 3, 1}).text);
    EXPECT_EQ(2, Get(agent, {2, 3, 0}).number);

    // The same address again is not written twice; another one is appended.
    EXPECT_EQ(0, Set(agent, {2, 4, 1, 2, 2}, Ip("10.0.0.5")));
    EXPECT_EQ(0, Set(agent, {2, 4, 1, 4, 2}, Integer(kTrapAdd)));
    EXPECT_EQ(std::vector<std::string>{"1=10.0.0.5"}, TrapValues());
    EXPECT_EQ(0, Set(agent, {2, 4, 1, 2, 2}, Ip("192.168.1.20")));
    EXPECT_EQ(0, Set(agent, {2, 4, 1, 4, 2}, Integer(kTrapAdd)));
    EXPECT_EQ((std::vector<std::string>{"1=10.0.0.5", "2=192.168.1.20"}), TrapValues());

    // Removing the first renumbers the rest from 1.
    EXPECT_EQ(0, Set(agent, {2, 4, 1, 4, 1}, Integer(kTrapRemove)));
    EXPECT_EQ(std::vector<std::string>{"1=192.168.1.20"}, TrapValues());
    // Row 1 now holds the former second address, returned as its four raw bytes.
    EXPECT_EQ(std::string("\xC0\xA8\x01\x14", 4), Get(agent, {2, 4, 1, 2, 1}).text);
    EXPECT_EQ(0, Get(agent, {2, 4, 1, 4, 2}).number);  // rows without a destination are zero
    EXPECT_EQ(2, Get(agent, {2, 3, 0}).number);

    // A refused SET changes neither the table nor the registry.
    EXPECT_EQ(kSnmpErrorBadValue, Set(agent, {2, 4, 1, 4, 1}, Text("4")));
    EXPECT_EQ(std::vector<std::string>{"1=192.168.1.20"}, TrapValues());
}

// A SET is checked whole before anything changes: whatever the order of its bindings and wherever the
// fault, a refused one leaves the published block and the registry as they were.
TEST_F(NodwellAgent, RefusedSetsOfSeveralBindingsChangeNothing)
{
    // One destination is listed before start, so the refused requests below have something to
    // remove.
    Registry::SetString(RegHive::LocalMachine, std::string(kTrapConfigKey) + "\\public", "1", "10.0.0.1");
    CNodwellAgent& agent = StartAgent();
    struct Case {
        const char* what;
        std::vector<SetBinding> bindings;
        int32_t status;
        int32_t index;
    };
    // Each case puts valid bindings before the faulty one, so any binding applied before the whole
    // request is checked would show up in the snapshot.
    std::vector<Case> cases = {
        {"an address of 0.0.0.0 after an add",
         {{{3, 2, 0}, 'i', 9},
          {{2, 4, 1, 2, 2}, 'a', 0, "10.0.0.9"},
          {{2, 4, 1, 4, 2}, 'i', kTrapAdd},
          {{2, 4, 1, 2, 3}, 'a', 0, "0.0.0.0"}},
         kSnmpErrorWrongValue,
         4},
        {"a read-only variable after an add",
         {{{2, 4, 1, 2, 2}, 'a', 0, "10.0.0.9"}, {{2, 4, 1, 4, 2}, 'i', kTrapAdd}, {{2, 1, 0}, 's', 0, "x"}},
         kSnmpErrorReadOnly,
         3},
        {"a community too long after a remove",
         {{{2, 4, 1, 4, 1}, 'i', kTrapRemove}, {{2, 4, 1, 3, 1}, 's', 0, std::string(128, 'c')}},
         kSnmpErrorBadValue,
         2},
        {"an unknown name after a remove",
         {{{2, 4, 1, 4, 1}, 'i', kTrapRemove}, {{9, 9, 9}, 'i', 1}},
         kSnmpErrorNoSuchName,
         2},
        {"an add on a row without an address", {{{2, 4, 1, 4, 2}, 'i', kTrapAdd}}, kSnmpErrorInconsistentValue, 1},
        {"a remove on a row without an address",
         {{{3, 3, 0}, 'i', 4}, {{2, 4, 1, 4, 3}, 'i', kTrapRemove}},
         kSnmpErrorInconsistentValue,
         2},
        {"a command of the wrong type", {{{2, 4, 1, 4, 1}, 's', 0, "5"}}, kSnmpErrorBadValue, 1},
    };
    // Column 4 takes the two commands only: the states the agent writes itself and anything else are refused.
    for (int32_t value : {0, 1, 2, 3, 6, 99, -1})
        cases.push_back({"a column-4 value the agent does not keep",
                         {{{2, 4, 1, 2, 2}, 'a', 0, "10.0.0.9"}, {{2, 4, 1, 4, 2}, 'i', value}},
                         kSnmpErrorWrongValue,
                         2});
    const Published before = PublishedNow();
    for (const Case& c : cases) {
        // Each case runs as the test phase and as a plain SET; both must refuse at the same
        // binding and leave the snapshot equal.
        for (uint8_t type : {kSnmpExtensionSetTest, kSnmpPduSet}) {
            EXPECT_EQ(Outcome(c.status, c.index), SetMany(agent, c.bindings, type)) << c.what;
            EXPECT_TRUE(before == PublishedNow()) << c.what;
        }
    }

    // The same add with the command before the address is one request, and goes through.
    EXPECT_EQ(Outcome(0, 0), SetMany(agent, {{{2, 4, 1, 4, 2}, 'i', kTrapAdd}, {{2, 4, 1, 2, 2}, 'a', 0, "10.0.0.9"}}));
    EXPECT_EQ((std::vector<std::string>{"1=10.0.0.1", "2=10.0.0.9"}), TrapValues());
    EXPECT_EQ(kTrapActive, Get(agent, {2, 4, 1, 4, 2}).number);
    EXPECT_EQ(3, Get(agent, {2, 3, 0}).number);
}

TEST_F(NodwellAgent, AnEleventhDestinationIsRefused)
{
    const std::string key = std::string(kTrapConfigKey) + "\\public";
    for (int i = 1; i <= 10; ++i)
        Registry::SetString(RegHive::LocalMachine, key, std::to_string(i), "10.1.0." + std::to_string(i));
    CNodwellAgent& agent = StartAgent();
    const Published before = PublishedNow();
    // Row 1 given an address not listed yet: adding it would make 11.
    EXPECT_EQ(Outcome(kSnmpErrorResourceUnavailable, 2),
              SetMany(agent, {{{2, 4, 1, 2, 1}, 'a', 0, "10.9.9.9"}, {{2, 4, 1, 4, 1}, 'i', kTrapAdd}}));
    EXPECT_TRUE(before == PublishedNow());
    EXPECT_EQ(11, Get(agent, {2, 3, 0}).number);
    // An address already listed adds nothing; a remove in the same request makes room.
    EXPECT_EQ(Outcome(0, 0), SetMany(agent, {{{2, 4, 1, 2, 1}, 'a', 0, "10.1.0.5"}, {{2, 4, 1, 4, 1}, 'i', kTrapAdd}}));
    EXPECT_EQ(10u, TrapValues().size());
    // The remove in the same request frees a place; the remaining nine are renumbered 1 to 9 and
    // the new address is appended as 10.
    EXPECT_EQ(Outcome(0, 0), SetMany(agent, {{{2, 4, 1, 4, 3}, 'i', kTrapRemove},
                                             {{2, 4, 1, 2, 4}, 'a', 0, "10.9.9.9"},
                                             {{2, 4, 1, 4, 4}, 'i', kTrapAdd}}));
    const auto values = TrapValues();
    ASSERT_EQ(10u, values.size());
    EXPECT_EQ("10=10.9.9.9", values[9]);
    EXPECT_EQ(std::string("\x0A\x09\x09\x09", 4), Get(agent, {2, 4, 1, 2, 10}).text);
    EXPECT_EQ(11, Get(agent, {2, 3, 0}).number);
}

// A host that runs a SET in phases: the test changes nothing, the undo puts back exactly what the SET
// changed, the registry's value names and order included.
TEST_F(NodwellAgent, UndoPutsBackExactlyWhatTheSetChanged)
{
    const std::string key = std::string(kTrapConfigKey) + "\\public";
    // Value names that are not 1 to n show that undo restores names and order, not just the
    // addresses.
    Registry::SetString(RegHive::LocalMachine, key, "7", "10.1.1.1");
    Registry::SetString(RegHive::LocalMachine, key, "x", "10.2.2.2");
    CNodwellAgent& agent = StartAgent();
    const std::vector<SetBinding> bindings = {{{2, 4, 1, 2, 3}, 'a', 0, "10.3.3.3"},
                                              {{2, 4, 1, 4, 3}, 'i', kTrapAdd},
                                              {{2, 4, 1, 4, 1}, 'i', kTrapRemove},
                                              {{3, 2, 0}, 'i', 5},
                                              {{3, 1, 1, 3, 2}, 's', 0, "changed"}};
    // An undo with no applied SET of these bindings succeeds and changes nothing.
    EXPECT_EQ(Outcome(0, 0), SetMany(agent, bindings, kSnmpExtensionSetUndo));  // nothing applied yet
    // A separate request before the snapshot, so undo must restore "kept" and not an older value.
    EXPECT_EQ(0, Set(agent, {3, 1, 1, 3, 2}, Text("kept")));
    const Published before = PublishedNow();
    EXPECT_EQ(Outcome(0, 0), SetMany(agent, bindings, kSnmpExtensionSetTest));
    EXPECT_TRUE(before == PublishedNow());

    EXPECT_EQ(Outcome(0, 0), SetMany(agent, bindings));
    // Removing row 1 drops its address and renumbers; the add appends the new address as 2.
    EXPECT_EQ((std::vector<std::string>{"1=10.2.2.2", "2=10.3.3.3"}), TrapValues());
    EXPECT_EQ(5, Get(agent, {3, 2, 0}).number);
    EXPECT_EQ("changed", Get(agent, {3, 1, 1, 3, 2}).text);

    EXPECT_EQ(Outcome(0, 0), SetMany(agent, bindings, kSnmpExtensionSetUndo));
    EXPECT_TRUE(before == PublishedNow());
    EXPECT_EQ((std::vector<std::string>{"7=10.1.1.1", "x=10.2.2.2"}), TrapValues());
    // Undone once only, and only the SET of the same bindings.
    EXPECT_EQ(Outcome(0, 0), SetMany(agent, bindings, kSnmpExtensionSetUndo));
    EXPECT_TRUE(before == PublishedNow());
    EXPECT_EQ(0, Set(agent, {3, 2, 0}, Integer(6)));
    // After another SET has been applied, undoing these bindings is refused at index 1 and the
    // newer value 6 stays.
    EXPECT_EQ(Outcome(kSnmpErrorUndoFailed, 1), SetMany(agent, bindings, kSnmpExtensionSetUndo));
    EXPECT_EQ(6, Get(agent, {3, 2, 0}).number);
}

TEST_F(NodwellAgent, ASetThatCannotBeSavedAnswersCommitFailed)
{
    // Deleting the parent key leaves the agent unable to open the destination key.
    Registry::DeleteKey(RegHive::LocalMachine, "System");  // the destination key does not open
    CNodwellAgent& agent = StartAgent();
    // An address alone writes nothing to the registry, so it succeeds.
    EXPECT_EQ(0, Set(agent, {2, 4, 1, 2, 1}, Ip("10.0.0.5")));  // nothing to save yet
    const Published before = PublishedNow();
    EXPECT_EQ(Outcome(kSnmpErrorCommitFailed, 1), SetMany(agent, {{{2, 4, 1, 4, 1}, 'i', kTrapAdd}}));
    EXPECT_TRUE(before == PublishedNow());
    // A failed save does not recreate the deleted key.
    EXPECT_FALSE(Registry::KeyExists(RegHive::LocalMachine, "System"));
}

// A hive written by hand with the key sections alone, none of their parents.
TEST_F(NodwellAgent, AHiveOfLeafSectionsServesProductsAndSavesDestinations)
{
    {
        // Only the leaf sections are written, with no parent sections; the agent must still find
        // the products and destinations and save new ones into this hive.
        std::ofstream out(platform::RegistryRoot() / "HKEY_LOCAL_MACHINE.reg");
        out << "[SOFTWARE\\Brennhall\\Nodwell\\Config\\Player]\n\"Type\"=dword:00000003\n"
            << "\"Description\"=sz:\"Leaf player\"\n\"ProductName\"=sz:\"" << ProductName() << "\"\n"
            << "\"ProductPath\"=sz:\"" << Product().parent_path().string() << "\"\n\n"
            << "[System\\CurrentControlSet\\Services\\SNMP\\Parameters\\TrapConfiguration\\public]\n"
            << "\"1\"=sz:\"10.0.0.1\"\n";
    }
    CNodwellAgent& agent = StartAgent();
    EXPECT_EQ(3, Get(agent, {1, 1, 1, 2, 1}).number);
    EXPECT_EQ("Leaf player", Get(agent, {1, 1, 1, 3, 1}).text);
    EXPECT_EQ("3.1.4.1592", Get(agent, {1, 1, 1, 5, 1}).text);
    EXPECT_EQ(kTrapActive, Get(agent, {2, 4, 1, 4, 1}).number);
    EXPECT_EQ(Outcome(0, 0), SetMany(agent, {{{2, 4, 1, 2, 2}, 'a', 0, "10.0.0.2"}, {{2, 4, 1, 4, 2}, 'i', kTrapAdd}}));
    EXPECT_EQ((std::vector<std::string>{"1=10.0.0.1", "2=10.0.0.2"}), TrapValues());
}

TEST_F(NodwellAgent, MoreTrapDestinationsThanRowsAreBounded)
{
    const std::string key = std::string(kTrapConfigKey) + "\\public";
    for (int i = 1; i <= 12; ++i)
        Registry::SetString(RegHive::LocalMachine, key, std::to_string(i), "10.1.0." + std::to_string(i));
    // The unparseable thirteenth address is not listed; of the twelve valid ones only ten get
    // rows.
    Registry::SetString(RegHive::LocalMachine, key, "13", "1.2.bad");
    CNodwellAgent& agent = StartAgent();
    EXPECT_EQ(11, Get(agent, {2, 3, 0}).number);
    // Row 10 holds the tenth listed address as four raw bytes; there is no row 11.
    EXPECT_EQ(std::string("\x0A\x01\x00\x0A", 4), Get(agent, {2, 4, 1, 2, 10}).text);
    EXPECT_EQ(kSnmpErrorNoSuchName, Get(agent, {2, 4, 1, 2, 11}).status);
}

TEST_F(NodwellAgent, AMutexHeldElsewhereIsWaitedForBoundedAndNeverReleased)
{
    AddProduct("A", ProductName(), 5);
    // Another process takes the mutex when told and keeps it. It is forked before the agent's thread starts:
    // a child forked while that thread holds a lock (the sanitizer's allocator) could wait on it for ever.
    int go[2];
    // The pipe holds the child until the agent has stored 11 under the mutex, so the child takes
    // the mutex only after that.
    ASSERT_EQ(0, pipe(go));
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        char c = 0;
        platform::SharedMutex m;
        if (read(go[0], &c, 1) == 1 && m.Open(kSharedMutexName) && m.Lock(1000) == platform::kWaitObject0)
            sleep(30);
        // _exit skips the parent's exit handlers and test teardown in the child.
        _exit(0);
    }
    close(go[0]);
    CNodwellAgent& agent = StartAgent(50);
    EXPECT_EQ(0, Set(agent, {3, 2, 0}, Integer(11)));
    EXPECT_EQ(1, write(go[1], "g", 1));
    close(go[1]);
    OtherProcess other;
    // Polls until the child holds the mutex; if the poll takes it first, it is released at once so
    // the child's one-second wait can succeed.
    ASSERT_TRUE(WaitFor(
        [&] {
            uint32_t r = other.mutex.Lock(0);
            if (r == platform::kWaitObject0)
                other.mutex.Unlock();
            return r == platform::kWaitTimeout;
        },
        std::chrono::seconds(5)));

    EXPECT_EQ(11, Get(agent, {3, 2, 0}).number);  // answered from the shadow
    // The SET cannot take the mutex within its bounded wait, so it fails whole and the shadow
    // keeps 11.
    EXPECT_EQ(kSnmpErrorGenErr, Set(agent, {3, 2, 0}, Integer(12)));
    EXPECT_EQ(11, Get(agent, {3, 2, 0}).number);
    EXPECT_TRUE(agent.MonitorTick());  // skipped, not ended
    EXPECT_FALSE(NextTrap(agent).sent);
    // The agent never released a mutex it did not hold.
    EXPECT_EQ(platform::kWaitTimeout, other.mutex.Lock(20));  // still the holder's

    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Killing the holder abandons the mutex; the next SET takes it over and writes to the block
    // again.
    EXPECT_EQ(0, Set(agent, {3, 2, 0}, Integer(13)));  // the abandoned mutex is taken over
    EXPECT_EQ(0, Set(agent, {3, 2, 0}, Integer(14)));
    EXPECT_EQ(14u, other.Bytes().U32(kScalar32Offset));
}

TEST_F(NodwellAgent, StartFailsClearlyWithoutTheSharedBlock)
{
    // A folder where the block's object should be makes the mapping fail.
    const auto path =
        std::filesystem::path("/dev/shm") / platform::SharedMemory::ObjectName(kSharedBlockName).substr(1);
    std::filesystem::create_directory(path);
    snmpagent::CNodwellAgent agent;
    EXPECT_FALSE(agent.Start(AgentFolder()));
    // Removed at once so later tests can create the block.
    std::filesystem::remove(path);
    SnmpVarBindList list{};
    int32_t status = 0, index = 0;
    list.len = 1;
    list.list = static_cast<SnmpVarBind*>(std::calloc(1, sizeof(SnmpVarBind)));
    list.list[0] = MakeBind(Name({2, 1, 0}));
    // Without the block Query still returns true but answers every GET with GenErr.
    EXPECT_TRUE(agent.Query(kSnmpPduGet, &list, &status, &index));
    EXPECT_EQ(kSnmpErrorGenErr, status);
    SnmpUtilVarBindListFree(&list);
}

}  // namespace
}  // namespace snmptest
