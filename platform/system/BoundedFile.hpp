#pragma once

// Reads a whole regular file of at most a given size: for the readers of files that anyone may
// have put there (property lists, unit files), which must neither wait on nor take in more than
// they expect.
//
// The file is opened without blocking, so that a FIFO or a device put where such a file is
// expected is refused at once (EINVAL) instead of holding the reader until someone writes to it;
// only a regular file is read. A file above maxBytes fails with EFBIG, also when it grows between
// fstat and the end of the read. Other failures carry the failing call and its errno (ENOENT for a
// missing file).

#include "platform/system/Error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

namespace kestrow::system {

std::expected<std::vector<std::byte>, Error> readBoundedFile(const std::filesystem::path& path, size_t maxBytes);

} // namespace kestrow::system
