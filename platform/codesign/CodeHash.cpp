/*
 * Computes the digest incrementally, so memory use stays at one buffer however long the code is; a
 * read error or a stop request ends the work without a digest.
 */
#include "platform/codesign/CodeHash.hpp"

#include "platform/codesign/OpenSslTypes.hpp"
#include "platform/system/System.hpp"

#include <vector>

namespace kestrow::codesign {

std::expected<Sha256, CodeSignError> hashFilePrefix(int fd, uint64_t length, const std::function<bool()>& stopped)
{
    constexpr uint64_t chunkSize = 1024 * 1024;
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(CodeSignError::make(CodeSignError::Kind::Io, "SHA-256 unavailable"));
    // A 10-byte prefix gets a 10-byte buffer. A length of 0 skips the loop and yields the SHA-256
    // of empty input.
    std::vector<std::byte> buffer(static_cast<size_t>(std::min(length, chunkSize)));
    for (uint64_t offset = 0; offset < length;) {
        // An empty function is tested for first, since calling one throws.
        if (stopped && stopped())
            return std::unexpected(CodeSignError::make(CodeSignError::Kind::Cancelled, "the check was stopped"));
        // With 2.5 MiB the chunks are 1, 1 and 0.5 MiB.
        auto chunk = std::span(buffer).first(static_cast<size_t>(std::min(length - offset, chunkSize)));
        if (auto read = system::preadAll(fd, chunk, static_cast<off_t>(offset)); !read)
            return std::unexpected(CodeSignError::make(CodeSignError::Kind::Io, read.error().message()));
        EVP_DigestUpdate(context.get(), chunk.data(), chunk.size());
        offset += chunk.size();
    }
    Sha256 digest {};
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &digestLength);
    return digest;
}

} // namespace kestrow::codesign
