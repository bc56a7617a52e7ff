/*
 * Finds the marker's path and turns a lock on that file into a liveness signal between processes.
 * The path from fileURL goes to markRunning, whose returned descriptor carries the lock, and to
 * isRunning, which only tests it. Nothing is kept between calls, and both openers accept the file
 * only after fstat shows that it is regular.
 */
#include "kit/BridgeServiceStatus.hpp"

#include "platform/system/System.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow::BridgeServiceStatus {

namespace {

bool namesOneEntry(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

// Makes each missing folder of path with mode 0700, as the data home is made when it is missing.
bool makeFolders(const std::filesystem::path& path)
{
    std::filesystem::path partial;
    for (const auto& component : path) {
        partial /= component;
        // EEXIST is reported for a file as well as for a folder, so the is_directory check at the
        // end decides.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return std::filesystem::is_directory(path);
}

bool isRegularFile(const OwnedFd& fd)
{
    auto status = system::fstat(fd.get());
    return status && S_ISREG(status->st_mode);
}

} // namespace

std::optional<std::filesystem::path> fileURL(std::string_view appGroup, std::string_view serviceBundleID)
{
    // The suffix is added before the check, so an empty serviceBundleID gives ".running" and
    // passes, while "a/b" is refused.
    std::string fileName = std::string(serviceBundleID) + ".running";
    if (!namesOneEntry(appGroup) || !namesOneEntry(fileName))
        return std::nullopt;
    auto data = system::dataDirectory();
    if (!data || !makeFolders(*data))
        return std::nullopt;
    auto containers = std::filesystem::path(*data) / "group-containers";
    auto container = containers / appGroup;
    if (!system::ensurePrivateDirectory(containers.string(), 0700)
        || !system::ensurePrivateDirectory(container.string(), 0700))
        return std::nullopt;
    return container / fileName;
}

std::optional<OwnedFd> markRunning(const std::filesystem::path& path)
{
    // O_RDWR because lockf takes a lock only through a writable descriptor.
    auto fd = system::open(path.string(), O_RDWR | O_CREAT | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (!fd || !isRegularFile(*fd))
        return std::nullopt;
    // A fresh descriptor sits at offset 0, and length 0 reaches past the end: the whole file.
    if (::lockf(fd->get(), F_TLOCK, 0) != 0)
        return std::nullopt;
    return std::move(*fd);
}

std::optional<bool> isRunning(const std::filesystem::path& path)
{
    auto fd = system::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
        if (fd.error().code == ENOENT)
            return false;
        return std::nullopt;
    }
    if (!isRegularFile(*fd))
        return std::nullopt;
    // F_TEST takes no lock, which is why a read-only descriptor is enough here.
    if (::lockf(fd->get(), F_TEST, 0) == 0)
        return false;
    if (errno == EACCES || errno == EAGAIN)
        return true;
    return std::nullopt;
}

} // namespace kestrow::BridgeServiceStatus
