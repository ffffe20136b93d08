#include "writers/parvex/KorvoMXFIdGen.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/Clock.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"

namespace
{

constexpr char kMutexName[] = "KorvoMXFIdGenMutex_";
constexpr char kIdGenKey[] = "SOFTWARE\\Brennhall\\KorvoMXF IdGen";
constexpr char kCommonKey[] = "SOFTWARE\\Brennhall\\Common";
constexpr char kPrevId[] = "PrevIdStr";
constexpr char kSerialNumber[] = "Global Serial Number";
constexpr uint32_t kMutexWaitMs = 5000;
constexpr char kRegistryFailed[] = "the registry cannot be written";
constexpr auto kHive = platform::RegHive::LocalMachine;

// The serial's own last ids: a machine drawing for several serials (playouts with their own TGT-Serial) keeps
// one sequence per serial and id type, beside "PrevIdStr", the machine's last id of any serial.
constexpr char kBySerialKey[] = "SOFTWARE\\Brennhall\\KorvoMXF IdGen\\PrevIdStr by serial";

std::string BySerialName(uint32_t type, uint32_t serial)
{
    return std::to_string(type) + "-" + std::to_string(serial);
}

// The 8-character string value, or "" when it is missing or no string.
std::string StoredId(const char* key, const std::string& name)
{
    const auto value = platform::Registry::Query(kHive, key, name);
    if (!value || value->type != platform::RegType::String)
        return std::string();
    return std::string(value->data.begin(), value->data.begin() + std::min<size_t>(value->data.size(), 8));
}

// Decodes the latest of the previous ids that are of this type and serial, computes the next fields and encodes
// them: false when they do not fit the type. Ids of other serials tell nothing of this serial's sequence.
template <typename Id>
bool NextId(const std::string (&previous)[2], uint32_t type, uint32_t serial, int64_t now, char* out)
{
    bool have = false;
    Id prev;
    for (const std::string& text : previous) {
        int kind = 0;
        if (CheckMXFId(text.c_str(), &kind) != 1 || kind != static_cast<int>(type))
            continue;
        Id candidate;
        candidate.Parse(text.c_str());
        if (candidate.GetSerial() != serial || (have && candidate._qwValue <= prev._qwValue))
            continue;
        prev = candidate;
        have = true;
    }
    int64_t seconds = now;
    uint32_t counter = 0;
    if (have && int64_t{prev.GetSeconds()} >= now) {
        seconds = prev.GetSeconds();
        counter = prev.GetCounter() + 1;
        if (prev.GetCounter() >= Id::kMaxCounter) {
            seconds += 1;
            counter = 0;
        }
    }
    if (serial > Id::kMaxSerial || seconds < 0 || seconds > Id::kMaxSeconds)
        return false;
    Id next;
    next.SetSerial(serial);
    next.SetSeconds(static_cast<uint32_t>(seconds));
    next.SetCounter(counter);
    next.Format(out);
    return std::strlen(out) == 8;
}

}  // namespace

KorvoMXFIdGen::KorvoMXFIdGen() = default;
KorvoMXFIdGen::~KorvoMXFIdGen() = default;

int64_t KorvoMXFIdGen::LocalSecondsNow() const
{
    const std::time_t now = static_cast<std::time_t>(platform::WallSeconds());
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<int64_t>(timegm(&local));
}

KorvoMXFResult KorvoMXFIdGen::GenerateId(char* buffer)
{
    if (!buffer)
        return KORVOMXF_ERR_INVALID_PARAMETER;
    buffer[0] = '\0';
    if (_nIdType != 1 && _nIdType != 2)
        return KORVOMXF_ERR_NOT_SUPPORTED;
    if (!_pMutex) {
        _pMutex.reset(new (std::nothrow) platform::NamedMutex(kMutexName));
        if (!_pMutex || !_pMutex->IsValid()) {
            Log("(KorvoMXFIdGen::GenerateId) CreateMutex failed: (0x%.08X) %s", 0u, "the lock file cannot be opened");
            _pMutex.reset();
            return KORVOMXF_ERR_MUTEX;
        }
    }
    if (_pMutex->Lock(kMutexWaitMs) != platform::kWaitObject0) {
        Log("(KorvoMXFIdGen::GenerateId) WaitForSingleObject failed: mutex not obtained within %u ms", kMutexWaitMs);
        return KORVOMXF_ERR_MUTEX;
    }
    const KorvoMXFResult result = Generate(buffer);
    _pMutex->Unlock();
    return result;
}

KorvoMXFResult KorvoMXFIdGen::CheckSerial()
{
    if (_nIdType != 1 && _nIdType != 2)
        return KORVOMXF_ERR_NOT_SUPPORTED;
    uint32_t serial = 0;
    if (KorvoMXFResult rc = ReadSerial(&serial); rc != KORVOMXF_OK)
        return rc;
    return SerialInRange(serial) ? KORVOMXF_OK : KORVOMXF_ERR_INVALID_PARAMETER;
}

bool KorvoMXFIdGen::SerialInRange(uint32_t serial) const
{
    return serial <= (_nIdType == 1 ? MXFIdType1::kMaxSerial : MXFIdType2::kMaxSerial);
}

KorvoMXFResult KorvoMXFIdGen::ReadSerial(uint32_t* serial)
{
    if (_nSerial != 0) {
        *serial = _nSerial;
        return KORVOMXF_OK;
    }
    const auto value = platform::Registry::Query(kHive, kCommonKey, kSerialNumber);
    if (!value) {
        Log("(KorvoMXFIdGen::GenerateId) RegQueryValueEx (SerNb) failed: (0x%.08X) %s", 0u, "no such value");
        return KORVOMXF_ERR_REGISTRY;
    }
    if (value->type != platform::RegType::Dword || value->data.size() != 4) {
        Log("(KorvoMXFIdGen::GenerateId) RegSetValueEx (SerNb) - Unexpected type");
        return KORVOMXF_ERR_REGISTRY;
    }
    const uint32_t number = *platform::Registry::GetDword(kHive, kCommonKey, kSerialNumber);
    if (number % 10 != 0)
        return KORVOMXF_ERR_SERIAL_NUMBER;
    *serial = number / 10;
    return KORVOMXF_OK;
}

KorvoMXFResult KorvoMXFIdGen::Generate(char* buffer)
{
    if (!platform::Registry::CreateKey(kHive, kIdGenKey)) {
        Log("(KorvoMXFIdGen::GenerateId) RegCreateKeyEx (PrevId) failed: (0x%.08X) %s", 0u, kRegistryFailed);
        return KORVOMXF_ERR_REGISTRY;
    }
    const auto value = platform::Registry::Query(kHive, kIdGenKey, kPrevId);
    if (!value) {
        if (!platform::Registry::SetString(kHive, kIdGenKey, kPrevId, "")) {
            Log("(KorvoMXFIdGen::GenerateId) RegSetValueEx (PrevId - 1) failed: (0x%.08X) %s", 0u, kRegistryFailed);
            return KORVOMXF_ERR_REGISTRY;
        }
    } else if (value->type != platform::RegType::String) {
        Log("(KorvoMXFIdGen::GenerateId) RegSetValueEx (PrevId) - Unexpected type");
        return KORVOMXF_ERR_REGISTRY;
    }
    uint32_t serial = 0;
    if (KorvoMXFResult rc = ReadSerial(&serial); rc != KORVOMXF_OK)
        return rc;

    // The machine's last id still counts: it may be this serial's latest, drawn before the serial kept its own.
    const std::string ownName = BySerialName(_nIdType, serial);
    const std::string previous[2] = {StoredId(kIdGenKey, kPrevId), StoredId(kBySerialKey, ownName)};
    char id[9] = {};
    const bool made = _nIdType == 1
                          ? NextId<MXFIdType1>(previous, 1, serial, LocalSecondsNow() - MXFIdType1::kEpoch, id)
                          : NextId<MXFIdType2>(previous, 2, serial, LocalSecondsNow() - MXFIdType2::kEpoch, id);
    // Serial or time out of the id's range: no duplicate or empty id is handed out.
    if (!made) {
        Log("(KorvoMXFIdGen::GenerateId) serial number %u or time out of range for an id of type %u", serial, _nIdType);
        return SerialInRange(serial) ? KORVOMXF_ERR_INVALID_DATA : KORVOMXF_ERR_INVALID_PARAMETER;
    }
    // The serial's own record first: an id is handed out only once both hold it.
    if (!platform::Registry::SetString(kHive, kBySerialKey, ownName, id) ||
        !platform::Registry::SetString(kHive, kIdGenKey, kPrevId, id)) {
        Log("(KorvoMXFIdGen::GenerateId) RegSetValueEx (PrevId - 2) failed: (0x%.08X) %s", 0u, kRegistryFailed);
        return KORVOMXF_ERR_REGISTRY;
    }
    std::memcpy(buffer, id, 9);
    return KORVOMXF_OK;
}
