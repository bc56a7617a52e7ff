#pragma once

// The UUID that names one server instance: a random (version 4) UUID in its canonical
// lower-case, hyphenated 36-character form. It names the server's entry and socket in the
// directory, so anything that builds a path from a UUID that came from elsewhere checks it with
// isServerUuid() first: exactly that form, nothing else (no other case, no braces, no slashes).

#include "platform/system/Error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kestrow::framesharing {

std::expected<std::string, Error> makeServerUuid();
bool isServerUuid(std::string_view text);

} // namespace kestrow::framesharing
