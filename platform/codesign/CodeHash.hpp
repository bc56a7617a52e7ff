#pragma once

// SHA-256 of the first bytes of a file, read through its descriptor in bounded chunks (the file
// offset is not used, so a descriptor may be shared). Between chunks it asks stopped(), when
// given, and gives up with Cancelled once it says yes.

#include "platform/codesign/CodeSignError.hpp"
#include "platform/codesign/SignedContent.hpp"

#include <expected>
#include <functional>

namespace kestrow::codesign {

std::expected<Sha256, CodeSignError> hashFilePrefix(int fd, uint64_t length, const std::function<bool()>& stopped = {});

} // namespace kestrow::codesign
