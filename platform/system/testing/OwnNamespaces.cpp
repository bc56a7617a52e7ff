/*
 * Moves the calling process into new user and pid namespaces, then writes the id maps in
 * /proc/self that decide which ids it has inside.
 */
#include "platform/system/testing/OwnNamespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>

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
    // A map line is inside id, outside id, count: uid 1000 gives "0 1000 1" or "1000 1000 1". The
    // ids are read before unshare, because afterwards they show as the overflow id until mapped.
    std::string uidMap = (root ? "0 " : std::to_string(::getuid()) + " ") + std::to_string(::getuid()) + " 1";
    std::string gidMap = (root ? "0 " : std::to_string(::getgid()) + " ") + std::to_string(::getgid()) + " 1";
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) < 0)
        return false;
    // The order matters: without privilege outside, the kernel refuses gid_map until setgroups is
    // denied.
    return writeFile("/proc/self/setgroups", "deny") && writeFile("/proc/self/uid_map", uidMap)
        && writeFile("/proc/self/gid_map", gidMap);
}

} // namespace kestrow::testing
