#include "common/CLogManager.h"

#include <utility>

#include "platform/Paths.h"

namespace
{
constexpr const char* kDefaultName = "default";
constexpr uint32_t kEndWaitMs = 5000;

std::string LogName(std::string name)
{
    return name.empty() ? kDefaultName : name;
}

// Holds the read lock for one scope.
class ReadHold
{
public:
    explicit ReadHold(CReadWriteLock& lock) : _lock(lock) { _lock.ReadLock(); }
    ~ReadHold() { _lock.ReadUnlock(); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

private:
    CReadWriteLock& _lock;
};

// Holds the write lock for one scope, waiting for it as long as it takes.
class WriteHold
{
public:
    explicit WriteHold(CReadWriteLock& lock) : _lock(lock) { _lock.WriteLock(platform::kInfinite); }
    ~WriteHold() { _lock.WriteUnlock(); }
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;

private:
    CReadWriteLock& _lock;
};

// The module's manager, whose destructor only ends it: the object stays usable for good, and owns nothing once
// ended, so an unload of the module leaves nothing behind.
union ModuleLogManager {
    ModuleLogManager() : manager() {}
    ~ModuleLogManager() { manager.End(); }
    CLogManager manager;
};

// Built before the module's other globals and ended after them, so they may log from their constructors and
// destructors.
ModuleLogManager g_moduleLogManager __attribute__((init_priority(200)));
}  // namespace

CLogManager& theLogManager = g_moduleLogManager.manager;

CLogManager::CLogManager() : _nMakerPid(platform::ProcessId()) {}

CLogManager::~CLogManager()
{
    End();
}

void CLogManager::End()
{
    // In a forked child the parent's threads are gone but their holds of the lock are not: nothing is waited for,
    // and the logs are left to the process's end.
    if (platform::ProcessId() != _nMakerPid) {
        _bEnded = true;
        return;
    }
    // A thread stuck in a write to its log (a hung disk) keeps the logs open: the end does not wait for it for ever.
    if (!_lock.WriteLock(kEndWaitMs))
        return;
    _bEnded = true;
    for (auto& [name, log] : _mapLogs) {
        log->Close();
        log.reset();
    }
    _mapLogs.clear();
    _lock.WriteUnlock();
}

template <typename Op>
auto CLogManager::WithLog(std::string name, Op op) -> decltype(op(std::declval<CLogFile&>()))
{
    ReadHold hold(_lock);
    auto it = _mapLogs.find(LogName(std::move(name)));
    if (it == _mapLogs.end())
        return {};
    return op(*it->second);
}

int CLogManager::OpenLog(std::string path, uint32_t maxSize, std::string name, std::string* error)
{
    WriteHold hold(_lock);
    if (_bEnded) {
        if (error)
            *error = path + " cannot be opened: the module's logs are closed";
        return 0;
    }
    auto [it, added] = _mapLogs.try_emplace(LogName(std::move(name)));
    if (added)
        it->second = std::make_unique<CLogFile>();
    else if (it->second->IsOpen())
        return 1;
    // A log that could not be opened is tried again: its folder may exist now.
    const int result = it->second->Open(path, maxSize);
    if (!result && error)
        *error = it->second->GetOpenError();
    return result;
}

int CLogManager::CloseLog(std::string name)
{
    WriteHold hold(_lock);
    auto it = _mapLogs.find(LogName(std::move(name)));
    if (it == _mapLogs.end())
        return 0;
    int result = it->second->Close();
    _mapLogs.erase(it);
    return result;
}

int CLogManager::Reset(std::string name)
{
    return WithLog(std::move(name), [](CLogFile& log) { return log.Reset(); });
}

bool CLogManager::IsOpen(std::string name)
{
    return WithLog(std::move(name), [](CLogFile& log) { return log.IsOpen(); });
}

int CLogManager::LogTo(const std::string& name, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = WithLog(name, [&](CLogFile& log) { return log.LogV(format, args); });
    va_end(args);
    return result;
}

int CLogManager::NewLine(std::string name)
{
    return WithLog(std::move(name), [](CLogFile& log) { return log.NewLine(); });
}

int CLogManager::Write(const char* text, std::string name)
{
    return WithLog(std::move(name), [&](CLogFile& log) { return log.Write(text); });
}

int CLogManager::Open(const std::string& path, uint32_t maxSize)
{
    return OpenLog(path, maxSize, kDefaultName);
}

int CLogManager::Close()
{
    return CloseLog(kDefaultName);
}

int CLogManager::Reset()
{
    return Reset(kDefaultName);
}

bool CLogManager::IsOpen()
{
    return IsOpen(kDefaultName);
}

int CLogManager::Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int result = WithLog(kDefaultName, [&](CLogFile& log) { return log.LogV(format, args); });
    va_end(args);
    return result;
}

int CLogManager::NewLine()
{
    return NewLine(kDefaultName);
}

int CLogManager::Write(const char* text)
{
    return Write(text, kDefaultName);
}
