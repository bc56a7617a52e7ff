// The peer whose code the code-check benchmark judges: a client program of the kit that loads what
// such a client loads and then waits. With --vulkan it opens a Vulkan device (the loader, the
// driver and what the driver pulls in, lavapipe's LLVM included, are mapped then); every other
// argument is a library it loads with dlopen (a library of the app's own, signed for its team).
// It prints "ready" once everything is loaded, and ends when its standard input closes.
//
//   kestrow_codesign_bench_peer [--vulkan] [library ...]

#include "platform/gpu/HeadlessVulkan.hpp"

#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    std::shared_ptr<kestrow::gpu::VulkanDevice> device;
    std::vector<void*> libraries;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--vulkan") {
            auto vulkan = kestrow::gpu::HeadlessVulkan::create(kestrow::gpu::HeadlessVulkan::Validation::off);
            auto made = vulkan ? (*vulkan)->makeDevice() : std::unexpected(vulkan.error());
            if (!made) {
                std::fprintf(stderr, "no Vulkan device: %s\n", made.error().message().c_str());
                return 1;
            }
            device = std::move(*made);
            continue;
        }
        void* library = ::dlopen(argument.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            std::fprintf(stderr, "%s\n", ::dlerror());
            return 1;
        }
        libraries.push_back(library);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) { }
    return 0;
}
