// The process whose code the tests of judgeProcessCode judge. The tests sign a copy of it and run
// it with the code they want judged loaded into it:
//
//   kestrow_codesign_code_peer [load <library>] [jit] [memfd] [undumpable] [threads]
//       load       opens the library with dlopen, as a program's own code may
//       jit        maps anonymous memory executable, as a JIT (a software Vulkan driver's) does
//       memfd      maps code from a memfd, a file with no name in any folder
//       undumpable makes itself non-dumpable, so that others cannot read its /proc files
//       threads    starts and ends threads without pause, as a busy program's pool may
//
// Then it prints "ready" (or "unavailable" when this system does not let it do what it was asked)
// and waits until its standard input closes, so that it never outlives the test.

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

int answer(const char* line, int status)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
    if (status != 0)
        return status;
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string step = argv[i];
        if (step == "load" && i + 1 < argc) {
            if (!::dlopen(argv[++i], RTLD_NOW | RTLD_LOCAL)) {
                std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
                return answer("failed", 1);
            }
        } else if (step == "jit") {
            void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (code == MAP_FAILED)
                return answer("unavailable", 0);
            std::memset(code, 0xc3, 4096); // ret
        } else if (step == "memfd") {
            int file = ::memfd_create("code", MFD_CLOEXEC);
            unsigned char ret = 0xc3;
            if (file < 0 || ::ftruncate(file, 4096) < 0 || ::pwrite(file, &ret, 1, 0) != 1
                || ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file, 0) == MAP_FAILED)
                return answer("unavailable", 0);
        } else if (step == "threads") {
            std::thread([] {
                for (;;)
                    std::thread([] { }).join();
            }).detach();
        } else if (step == "undumpable") {
            if (::prctl(PR_SET_DUMPABLE, 0) < 0)
                return answer("unavailable", 0);
        } else {
            std::fprintf(stderr, "usage: %s [load <library>] [jit] [memfd] [undumpable] [threads]\n", argv[0]);
            return answer("failed", 2);
        }
    }
    return answer("ready", 0);
}
