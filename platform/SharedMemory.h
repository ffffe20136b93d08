#pragma once

#include <cstddef>
#include <string>

namespace platform
{

// A named block of memory shared by every process that opens the same name (shm_open).
// Names are scoped by RuntimeDir(), so separate installations and test runs never meet.
// The object ends with its last handle: the Close (or destructor) of the last opener removes the name, and an
// object whose openers all died without closing is taken as new (zeros) by the next Open. A new object reads as
// zeros. Each opener keeps a shared lock on the object's first byte for as long as it has it open; the second
// byte is a short gate that orders Open against Close, so no opener ever maps an object its last closer removes.
class SharedMemory
{
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Opens the named object, creating it when it does not exist, and maps size bytes read/write.
    bool Open(const std::string& name, size_t size);
    // Unmaps; removes the object when no other handle holds it.
    void Close();
    bool IsOpen() const { return _data != nullptr; }
    // True when this Open made the object (or took over one that its dead openers left).
    bool Created() const { return _created; }
    void* Data() const { return _data; }
    size_t Size() const { return _size; }
    // errno of the last failure.
    int LastError() const { return _error; }

    // Removes the name at once; handles still open keep their memory, which ends with them.
    static bool Remove(const std::string& name);
    // The shm_open name a system name maps to.
    static std::string ObjectName(const std::string& name);

private:
    bool Fail(int error);

    void* _data = nullptr;
    size_t _size = 0;
    int _fd = -1;
    int _openerPid = 0;  // a child that inherited the handle shares its locks: it only lets go of its copy
    std::string _objectName;
    bool _created = false;
    int _error = 0;
};

}  // namespace platform
