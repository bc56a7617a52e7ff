// For AddressSanitizer builds of the programs that run on lavapipe (the Vulkan tests and their
// peer). lavapipe's shader compiler leaks a few bytes per compiled draw, and the loader unloads the
// driver when the instance goes, so LeakSanitizer would report those leaks as frames of an unknown
// module that no suppression can name. Keeping the driver loaded lets the report name it, and the
// suppressions below then leave only leaks of our own.

#if defined(__SANITIZE_ADDRESS__)

#include <dlfcn.h>

namespace {

[[maybe_unused]] void* const keptDriver = ::dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);

} // namespace

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libvulkan_lvp.so\nleak:libLLVM-15.so\n";
}

#endif
