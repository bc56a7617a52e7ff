#include "platform/system/BoundedFile.hpp"

#include "platform/system/System.hpp"

#include <algorithm>
#include <fcntl.h>

namespace kestrow::system {

std::expected<std::vector<std::byte>, Error> readBoundedFile(const std::filesystem::path& path, size_t maxBytes)
{
    // O_NONBLOCK only matters for the open of a FIFO (which would wait for a writer) and is
    // ignored by reads of a regular file, the only kind read below.
    auto fd = system::open(path.string(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd)
        return std::unexpected(fd.error());
    auto status = system::fstat(fd->get());
    if (!status)
        return std::unexpected(status.error());
    if (!S_ISREG(status->st_mode))
        return std::unexpected(Error::withCode("readFile", EINVAL));
    if (static_cast<uint64_t>(status->st_size) > maxBytes)
        return std::unexpected(Error::withCode("readFile", EFBIG));

    // Room for what fstat said and one byte more, growing up to one byte past the limit, so that a
    // file that grew after fstat is still read whole or refused (a buffer of the limit's size
    // would cost a small file a megabyte of zeroed pages).
    std::vector<std::byte> contents(static_cast<size_t>(status->st_size) + 1);
    size_t filled = 0;
    for (;;) {
        if (filled == contents.size()) {
            if (contents.size() > maxBytes)
                break;
            contents.resize(std::min(contents.size() * 2, maxBytes + 1));
        }
        auto got = system::read(fd->get(), std::span(contents).subspan(filled));
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            break;
        filled += *got;
    }
    if (filled > maxBytes)
        return std::unexpected(Error::withCode("readFile", EFBIG));
    contents.resize(filled);
    return contents;
}

} // namespace kestrow::system
