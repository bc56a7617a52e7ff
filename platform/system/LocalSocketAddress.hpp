#pragma once

// The AF_UNIX address of a socket named `name` in a directory, however long the directory's path.
//
// sun_path holds 107 bytes, and a runtime directory may leave too little of that for the names
// under it. When "<directory>/<name>" fits, the address is that path. Otherwise it goes through a
// descriptor of the directory, "/proc/self/fd/<n>/<name>", which the kernel resolves to the same
// place (a sandbox's fresh /proc shows the process's own descriptors too). The address then holds
// that descriptor, so it must be used (bind, connect) while it lives. Such a socket shows up in
// /proc/net/unix and getsockname under the /proc name, not under its path.
//
// `name` must be one non-empty path component, short enough to fit after the /proc prefix (about
// 80 bytes); anything else fails (EINVAL, ENAMETOOLONG) before anything is opened.

#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

namespace kestrow::system {

class LocalSocketAddress {
public:
    static std::expected<LocalSocketAddress, Error> inDirectory(const std::string& directory, std::string_view name);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&m_address); }
    socklen_t size() const { return sizeof m_address; }

    // bind(2) and connect(2) of a socket to this address (connect retries EINTR).
    std::expected<void, Error> bind(int socket) const;
    std::expected<void, Error> connect(int socket) const;

private:
    sockaddr_un m_address {};
    OwnedFd m_directory; // the descriptor the address goes through, if it does
};

} // namespace kestrow::system
