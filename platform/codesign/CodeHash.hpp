#pragma once

// SHA-256 of the first bytes of a file, read through its descriptor in bounded chunks (the file
// offset is not used, so a descriptor may be shared).

#include "platform/codesign/CodeSignError.hpp"
#include "platform/codesign/SignedContent.hpp"

#include <expected>

namespace kestrow::codesign {

std::expected<Sha256, CodeSignError> hashFilePrefix(int fd, uint64_t length);

} // namespace kestrow::codesign
