#pragma once

// Where the socket of a named service lives:
//   $XDG_RUNTIME_DIR/<service name>/socket
// The path may be longer than an AF_UNIX address holds; binding and connecting go through
// system::LocalSocketAddress, which reaches it through a descriptor of the directory then.
// or, when XDG_RUNTIME_DIR is unset, /tmp/kestrow-<uid>/<service name>/socket, the runtime
// directory being checked (ours, no access for group or others) by system::runtimeDirectory. Each service has a directory of
// its own, so a sandbox can be given that directory: a bind of the socket file itself would go
// stale when the service re-creates its socket.
//
// A service name is one safe path component: letters, digits, '.' and '-', at most 200
// bytes, not "." or "..". Anything else is refused (EINVAL) before any path is built.

#include "platform/system/Error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kestrow::ipc {

inline constexpr std::string_view serviceSocketName = "socket";

bool isValidServiceName(std::string_view name);

std::expected<std::string, Error> serviceDirectory(std::string_view serviceName);
std::expected<std::string, Error> serviceSocketPath(std::string_view serviceName);

} // namespace kestrow::ipc
