/*
 * Chooses between the plain path and a /proc path through an open directory descriptor, then
 * stores the result in a sockaddr_un that bind and connect pass to the kernel.
 */
#include "platform/system/LocalSocketAddress.hpp"

#include "platform/system/System.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace kestrow::system {

namespace {

// Strictly less, because the terminating NUL needs a byte of sun_path too.
bool fits(const std::string& path)
{
    return path.size() < sizeof(sockaddr_un::sun_path);
}

} // namespace

std::expected<LocalSocketAddress, Error> LocalSocketAddress::inDirectory(const std::string& directory, std::string_view name)
{
    // A slash or a dot name would lead outside the one directory entry, and a NUL would cut the
    // path short.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos
        || name.find('\0') != std::string_view::npos)
        return std::unexpected(Error::withCode("socket name", EINVAL));
    LocalSocketAddress address;
    address.m_address.sun_family = AF_UNIX;
    std::string path = directory + "/" + std::string(name);
    if (!fits(path)) {
        // O_PATH: the descriptor only names the directory; it needs no permission to read it.
        auto opened = open(directory, O_PATH | O_DIRECTORY);
        if (!opened)
            return std::unexpected(opened.error());
        // Moving an OwnedFd keeps its number, so the path built from it stays right when the whole
        // address is moved.
        address.m_directory = std::move(*opened);
        path = "/proc/self/fd/" + std::to_string(address.m_directory.get()) + "/" + std::string(name);
        if (!fits(path))
            return std::unexpected(Error::withCode("socket name " + std::string(name), ENAMETOOLONG));
    }
    std::memcpy(address.m_address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::expected<void, Error> LocalSocketAddress::bind(int socket) const
{
    if (::bind(socket, get(), size()) < 0)
        return std::unexpected(Error::fromErrno("bind"));
    return {};
}

std::expected<void, Error> LocalSocketAddress::connect(int socket) const
{
    if (retryOnEintr([&] { return ::connect(socket, get(), size()); }) < 0)
        return std::unexpected(Error::fromErrno("connect"));
    return {};
}

} // namespace kestrow::system
