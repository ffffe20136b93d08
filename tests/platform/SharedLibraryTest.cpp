#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/SharedLibrary.h"

namespace
{
bool Loaded(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// A library whose code a thread may still run stays loaded when its last handle is closed, once pinned; one not
// pinned goes. The case not pinned comes first: a pinned library stays for the process's life.
TEST(SharedLibrary, APinnedLibraryOutlivesItsLastHandle)
{
    for (const bool pin : {false, true}) {
        SCOPED_TRACE(pin ? "pinned" : "not pinned");
        ASSERT_FALSE(Loaded(KORVO_PINNABLE_LIBRARY));
        platform::SharedLibrary library;
        ASSERT_TRUE(library.Open(KORVO_PINNABLE_LIBRARY)) << library.LastError();
        void* entry = library.Symbol("PinnableEntry");
        ASSERT_NE(entry, nullptr);
        if (pin)
            platform::SharedLibrary::PinModuleOf(entry);
        library.Close();
        EXPECT_EQ(Loaded(KORVO_PINNABLE_LIBRARY), pin);
    }
}
}  // namespace
