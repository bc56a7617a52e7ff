// For sanitizer builds of the programs that run on lavapipe with the validation layer (the
// Vulkan tests and their peer). Neither library is instrumented, so the sanitizers see only part
// of what they do; what they report from inside them is about them, not about us.
//
// AddressSanitizer: lavapipe's shader compiler leaks a few bytes per compiled draw, and the
// loader unloads the driver when the instance goes, so LeakSanitizer would report those leaks as
// frames of an unknown module that no suppression can name. Keeping the driver loaded lets the
// report name it, and the suppression then leaves only leaks of our own.
//
// ThreadSanitizer: the validation layer's own threads and reader-writer locks show up as races
// and lock-order inversions within the layer, and the loader's own locks as a race and a mutex
// destroyed while locked as the device goes.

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

#if defined(__SANITIZE_THREAD__)

extern "C" const char* __tsan_default_suppressions()
{
    return "race:libVkLayer_khronos_validation.so\ndeadlock:libVkLayer_khronos_validation.so\n"
           "race:libvulkan.so.1\nmutex:libvulkan.so.1\n";
}

#endif
