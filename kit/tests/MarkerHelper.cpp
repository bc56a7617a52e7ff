// A process of its own for the running-marker tests.
//
//   kestrow_marker_helper hold PATH    takes the marker, writes "held" or "none", and keeps it until
//                                      its standard input reaches end of file
//   kestrow_marker_helper check PATH   gives up every capability (so that file permissions bind even
//                                      root), then writes "true", "false" or "undetermined"

#include "kit/BridgeServiceStatus.hpp"

#include <cstdio>
#include <cstring>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace kestrow;

namespace {

void say(const char* word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
}

void dropEffectiveCapabilities()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return;
    for (auto& set : data)
        set.effective = 0;
    ::syscall(SYS_capset, &header, data);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::filesystem::path path = argv[2];
    if (std::strcmp(argv[1], "hold") == 0) {
        auto marker = BridgeServiceStatus::markRunning(path);
        say(marker ? "held" : "none");
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) { }
        return 0;
    }
    if (std::strcmp(argv[1], "check") == 0) {
        dropEffectiveCapabilities();
        auto running = BridgeServiceStatus::isRunning(path);
        say(!running ? "undetermined" : *running ? "true" : "false");
        return 0;
    }
    return 2;
}
