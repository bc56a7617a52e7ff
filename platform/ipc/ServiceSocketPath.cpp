#include "platform/ipc/ServiceSocketPath.hpp"

#include "platform/system/System.hpp"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrow::ipc {

namespace {

std::expected<void, Error> checkPrivate(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0)
        return std::unexpected(Error::fromErrno("lstat " + path));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(Error::withCode("runtime directory " + path, EPERM));
    return {};
}

} // namespace

bool isValidServiceName(std::string_view name)
{
    if (name.empty() || name.size() > 200 || name == "." || name == "..")
        return false;
    for (char c : name) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!safe)
            return false;
    }
    return true;
}

std::expected<std::string, Error> runtimeDirectory()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string path;
    if (xdg && *xdg) {
        path = xdg;
        if (path.front() != '/')
            return std::unexpected(Error::withCode("XDG_RUNTIME_DIR is not absolute", EINVAL));
    } else {
        path = "/tmp/kestrow-" + std::to_string(::geteuid());
        auto made = system::ensurePrivateDirectory(path, 0700);
        if (!made)
            return std::unexpected(made.error());
    }
    auto checked = checkPrivate(path);
    if (!checked)
        return std::unexpected(checked.error());
    return path;
}

std::expected<std::string, Error> serviceDirectory(std::string_view serviceName)
{
    if (!isValidServiceName(serviceName))
        return std::unexpected(Error::withCode("service name", EINVAL));
    auto runtime = runtimeDirectory();
    if (!runtime)
        return std::unexpected(runtime.error());
    return *runtime + "/" + std::string(serviceName);
}

std::expected<std::string, Error> serviceSocketPath(std::string_view serviceName)
{
    auto directory = serviceDirectory(serviceName);
    if (!directory)
        return std::unexpected(directory.error());
    return *directory + "/socket";
}

} // namespace kestrow::ipc
