#pragma once

#include <string>

namespace platform
{

// A library loaded at run time. A bare name ("Plumet") is looked up as lib<name>.so in LibraryDir();
// a name with a slash is used as it stands. Closed when the object goes.
class SharedLibrary
{
public:
    SharedLibrary() = default;
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    SharedLibrary(SharedLibrary&& other) noexcept;
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;

    bool Open(const std::string& name);
    void Close();
    bool IsOpen() const { return _handle != nullptr; }
    void* Symbol(const std::string& name) const;
    // The loader's message of the last failure.
    const std::string& LastError() const { return _error; }

    static std::string ResolveName(const std::string& name);
    // Keeps the library that holds the code at address loaded until the process ends, whoever closes it: a
    // thread that runs its code may outlive every handle. Nothing for the program itself.
    static void PinModuleOf(const void* address);

private:
    void* _handle = nullptr;
    std::string _error;
};

}  // namespace platform
