#pragma once

// Where the socket of a named service lives:
//   $XDG_RUNTIME_DIR/<service name>/socket
// or, when XDG_RUNTIME_DIR is unset, /tmp/kestrow-<uid>/<service name>/socket. The runtime
// directory must be a directory of ours with no access for group or others; the fallback is made
// that way when missing and checked like the other when present. Each service has a directory of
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

bool isValidServiceName(std::string_view name);

// The runtime directory, checked (and for the fallback, created).
std::expected<std::string, Error> runtimeDirectory();

std::expected<std::string, Error> serviceDirectory(std::string_view serviceName);
std::expected<std::string, Error> serviceSocketPath(std::string_view serviceName);

} // namespace kestrow::ipc
