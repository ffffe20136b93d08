#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "parvex/MXFId.h"
#include "platform/Registry.h"
#include "writers/parvex/KorvoMXFIdGen.h"

namespace
{

using platform::RegHive;
using platform::Registry;

constexpr char kIdGenKey[] = "SOFTWARE\\Brennhall\\KorvoMXF IdGen";
constexpr char kCommonKey[] = "SOFTWARE\\Brennhall\\Common";

// A generator whose clock the test sets.
class FixedClockIdGen : public KorvoMXFIdGen
{
public:
    int64_t _qwNow = 1262304000 + 1000;

protected:
    int64_t LocalSecondsNow() const override { return _qwNow; }
};

void ResetRegistry(uint32_t serial)
{
    Registry::DeleteValue(RegHive::LocalMachine, kIdGenKey, "PrevIdStr");
    Registry::DeleteKey(RegHive::LocalMachine, std::string(kIdGenKey) + "\\PrevIdStr by serial");
    Registry::SetDword(RegHive::LocalMachine, kCommonKey, "Global Serial Number", serial);
}

MXFIdType2 Decode(const char* id)
{
    MXFIdType2 value;
    value.Parse(id);
    return value;
}

TEST(KorvoMXFIdGen, SameSecondCountsThenMovesToTheNextSecond)
{
    ResetRegistry(20);
    FixedClockIdGen gen;
    char id[9];
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(gen.GenerateId(id), KORVOMXF_OK);
        int kind = 0;
        EXPECT_EQ(CheckMaterialId(id, &kind), 1);
        EXPECT_EQ(kind, 2);
        const MXFIdType2 v = Decode(id);
        EXPECT_EQ(v.GetSerial(), 2u);
        EXPECT_EQ(v.GetSeconds(), i < 4 ? 1000u : 1001u) << i;
        EXPECT_EQ(v.GetCounter(), i < 4 ? i : 0u) << i;
    }
    EXPECT_EQ(MaterialIdToTime(id), 1262304000 + 1001);
    EXPECT_EQ(*Registry::GetString(RegHive::LocalMachine, kIdGenKey, "PrevIdStr"), id);
    // A clock set back keeps ids increasing.
    gen._qwNow -= 3600;
    ASSERT_EQ(gen.GenerateId(id), KORVOMXF_OK);
    EXPECT_EQ(Decode(id).GetSeconds(), 1001u);
    EXPECT_EQ(Decode(id).GetCounter(), 1u);
}

TEST(KorvoMXFIdGen, SerialNumberFromTheRegistry)
{
    char id[9] = "x";
    ResetRegistry(25);
    FixedClockIdGen gen;
    EXPECT_EQ(gen.GenerateId(id), KORVOMXF_ERR_SERIAL_NUMBER);
    EXPECT_EQ(gen.CheckSerial(), KORVOMXF_ERR_SERIAL_NUMBER);
    EXPECT_STREQ(id, "");
    // A multiple of 10 whose tenth lies beyond the id's serial field.
    ResetRegistry(655360);
    EXPECT_EQ(gen.CheckSerial(), KORVOMXF_ERR_INVALID_PARAMETER);
    EXPECT_EQ(gen.GenerateId(id), KORVOMXF_ERR_INVALID_PARAMETER);
    Registry::DeleteValue(RegHive::LocalMachine, kCommonKey, "Global Serial Number");
    EXPECT_EQ(gen.GenerateId(id), KORVOMXF_ERR_REGISTRY);
    Registry::SetString(RegHive::LocalMachine, kCommonKey, "Global Serial Number", "20");
    EXPECT_EQ(gen.GenerateId(id), KORVOMXF_ERR_REGISTRY);
    gen.SetSerialNumber(7);
    EXPECT_EQ(gen.GenerateId(id), KORVOMXF_OK);
    EXPECT_EQ(Decode(id).GetSerial(), 7u);
    EXPECT_EQ(gen.GenerateId(nullptr), KORVOMXF_ERR_INVALID_PARAMETER);
}

TEST(KorvoMXFIdGen, FieldsThatDoNotFitFailInsteadOfRepeating)
{
    ResetRegistry(20);
    FixedClockIdGen gen;
    char first[9], id[9];
    ASSERT_EQ(gen.GenerateId(first), KORVOMXF_OK);
    // A serial beyond the id's field is told from one that is no multiple of 10.
    gen.SetSerialNumber(0x10000);
    EXPECT_EQ(gen.GenerateId(id), KORVOMXF_ERR_INVALID_PARAMETER);
    EXPECT_EQ(gen.CheckSerial(), KORVOMXF_ERR_INVALID_PARAMETER);
    EXPECT_STREQ(id, "");
    gen.SetSerialNumber(2);
    gen._qwNow = 1262304000 + int64_t{0x40000000};
    EXPECT_EQ(gen.GenerateId(id), KORVOMXF_ERR_INVALID_DATA);
    EXPECT_EQ(*Registry::GetString(RegHive::LocalMachine, kIdGenKey, "PrevIdStr"), first);
    gen.SetIdType(3);
    EXPECT_EQ(gen.GenerateId(id), KORVOMXF_ERR_NOT_SUPPORTED);
}

// Draws for another serial between two of this serial's go on with this serial's sequence, and the machine's last
// id stays the value others read.
TEST(KorvoMXFIdGen, EachSerialKeepsItsOwnSequence)
{
    ResetRegistry(20);
    FixedClockIdGen first, second;
    first.SetSerialNumber(424);
    second.SetSerialNumber(425);
    std::set<std::string> ids;
    char id[9];
    // Five of the first serial's, two of the second's between them: the fifth moves to the next second.
    for (int i = 0; i < 7; ++i) {
        FixedClockIdGen& gen = i % 3 == 1 ? second : first;
        ASSERT_EQ(gen.GenerateId(id), KORVOMXF_OK);
        EXPECT_TRUE(ids.insert(id).second) << "id " << id << " handed out twice, draw " << i;
        EXPECT_EQ(*Registry::GetString(RegHive::LocalMachine, kIdGenKey, "PrevIdStr"), id);
    }
    EXPECT_EQ(Decode(id).GetSerial(), 424u);
    EXPECT_EQ(Decode(id).GetSeconds(), 1001u);
    EXPECT_EQ(Decode(id).GetCounter(), 0u);
}

TEST(KorvoMXFIdGen, Type1Ids)
{
    ResetRegistry(20);
    FixedClockIdGen gen;
    gen.SetIdType(1);
    gen._qwNow = 1009843200 + 77;
    char id[9];
    ASSERT_EQ(gen.GenerateId(id), KORVOMXF_OK);
    int kind = 0;
    EXPECT_EQ(CheckMaterialId(id, &kind), 1);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(MaterialIdToTime(id), 1009843200 + 77);
}

// Processes that each draw ids for a serial (0: the machine's), all starting at once; no id may repeat.
void ProcessesDraw(const std::vector<uint32_t>& serials)
{
    SCOPED_TRACE(::testing::PrintToString(serials));
    ResetRegistry(20);
    const int kProcesses = static_cast<int>(serials.size());
    constexpr int kIds = 40;
    int out[2], start[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            close(start[1]);
            // Every process draws once all are there: the parent closes the pipe.
            char byte;
            static_cast<void>(read(start[0], &byte, 1));
            KorvoMXFIdGen gen;
            gen.SetSerialNumber(serials[static_cast<size_t>(p)]);
            bool ok = true;
            for (int i = 0; i < kIds && ok; ++i) {
                char id[9];
                ok = gen.GenerateId(id) == KORVOMXF_OK && write(out[1], id, 8) == 8;
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);
    close(out[1]);
    std::string all;
    char chunk[256];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) > 0)
        all.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(all.size(), size_t(8 * kProcesses * kIds));
    std::set<std::string> ids;
    for (size_t i = 0; i < all.size(); i += 8)
        ids.insert(all.substr(i, 8));
    EXPECT_EQ(ids.size(), size_t(kProcesses * kIds));
}

// Several processes generate at once through the real clock, for one serial or for two: no id is handed out twice.
TEST(KorvoMXFIdGen, ProcessesNeverProduceTheSameId)
{
    for (const std::vector<uint32_t>& serials : {std::vector<uint32_t>{0, 0, 0}, {424, 425, 424}})
        ProcessesDraw(serials);
}

}  // namespace
