/*
 * Wraps a dlopen handle that one object owns. Open resolves the name and loads the library, Symbol
 * looks names up in it, and Close or the destructor releases it. Moves hand the handle over and
 * leave the source closed. PinModuleOf works apart from any handle.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include <utility>

#include "platform/Paths.h"

namespace platform
{

SharedLibrary::~SharedLibrary()
{
    Close();
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : _handle(std::exchange(other._handle, nullptr)), _error(std::move(other._error))
{
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept
{
    if (this != &other) {
        // The handle this object already holds is released before it takes the other's.
        Close();
        _handle = std::exchange(other._handle, nullptr);
        _error = std::move(other._error);
    }
    return *this;
}

std::string SharedLibrary::ResolveName(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    std::string base = name;
    // Example: "Plumet.dll" becomes "Plumet" and then "libPlumet.so" in LibraryDir(). A name of
    // just ".dll" is not cut and becomes "lib.dll.so".
    if (base.size() > 4 && (base.ends_with(".dll") || base.ends_with(".DLL")))
        base.resize(base.size() - 4);
    if (!base.ends_with(".so"))
        base = "lib" + base + ".so";
    return (LibraryDir() / base).string();
}

bool SharedLibrary::Open(const std::string& name)
{
    Close();
    std::string path = ResolveName(name);
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call; RTLD_LOCAL keeps
    // the library's symbols from resolving other libraries' references.
    _handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!_handle) {
        const char* err = dlerror();
        _error = err ? err : "cannot load " + path;
        return false;
    }
    _error.clear();
    return true;
}

void SharedLibrary::Close()
{
    if (_handle)
        dlclose(_handle);
    _handle = nullptr;
}

void SharedLibrary::PinModuleOf(const void* address)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || !info.dli_fname)
        return;
    // Only a library already loaded is found; its handle may go, the pin stays.
    if (void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
        dlclose(handle);
}

void* SharedLibrary::Symbol(const std::string& name) const
{
    // Null both when nothing is open and when the name is not found.
    return _handle ? dlsym(_handle, name.c_str()) : nullptr;
}

}  // namespace platform
