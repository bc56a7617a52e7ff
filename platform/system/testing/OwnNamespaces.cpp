#include "platform/system/testing/OwnNamespaces.hpp"

#include <atomic>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {

std::atomic<bool> enteredOwnPidNamespace = false;

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's check at exit runs in a process it forks for the purpose, which in a process
// that has entered a pid namespace of its own is that namespace's first process: once one such has
// exited, the namespace takes no more, and the check fails now and then ("LeakSanitizer has
// encountered a fatal error"). Such a process is left unchecked instead.
extern "C" int __lsan_is_turned_off()
{
    return enteredOwnPidNamespace.load() ? 1 : 0;
}
#endif

namespace kestrow::testing {

namespace {

bool writeFile(const char* path, const std::string& text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        ::close(fd);
    return written;
}

} // namespace

bool enterOwnUserAndPidNamespaces(InsideIds ids)
{
    bool root = ids == InsideIds::root;
    std::string uidMap = (root ? "0 " : std::to_string(::getuid()) + " ") + std::to_string(::getuid()) + " 1";
    std::string gidMap = (root ? "0 " : std::to_string(::getgid()) + " ") + std::to_string(::getgid()) + " 1";
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) < 0)
        return false;
    enteredOwnPidNamespace = true;
    return writeFile("/proc/self/setgroups", "deny") && writeFile("/proc/self/uid_map", uidMap)
        && writeFile("/proc/self/gid_map", gidMap);
}

} // namespace kestrow::testing
