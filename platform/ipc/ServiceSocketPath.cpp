/*
 * Builds the paths in layers: serviceSocketPath extends serviceDirectory, which checks the name
 * before it asks for the runtime directory. An error from either step is passed up unchanged.
 */
#include "platform/ipc/ServiceSocketPath.hpp"

#include "platform/system/System.hpp"

#include <cerrno>

namespace kestrow::ipc {

bool isValidServiceName(std::string_view name)
{
    // Dots are allowed below, so "." and ".." need their own test; "a..b" passes.
    if (name.empty() || name.size() > 200 || name == "." || name == "..")
        return false;
    for (char c : name) {
        // Explicit ranges do not depend on the locale, and they leave out '/' and NUL.
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!safe)
            return false;
    }
    return true;
}

std::expected<std::string, Error> serviceDirectory(std::string_view serviceName)
{
    if (!isValidServiceName(serviceName))
        return std::unexpected(Error::withCode("service name", EINVAL));
    auto runtime = system::runtimeDirectory();
    if (!runtime)
        return std::unexpected(runtime.error());
    return *runtime + "/" + std::string(serviceName);
}

std::expected<std::string, Error> serviceSocketPath(std::string_view serviceName)
{
    auto directory = serviceDirectory(serviceName);
    if (!directory)
        return std::unexpected(directory.error());
    return *directory + "/" + std::string(serviceSocketName);
}

} // namespace kestrow::ipc
