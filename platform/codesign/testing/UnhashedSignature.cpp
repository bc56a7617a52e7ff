/*
 * Appends signed data and a trailer to an executable, recording its real length but a zero-filled
 * code hash, and writes to the file only after the content has been encoded and signed.
 */
#include "platform/codesign/testing/UnhashedSignature.hpp"

#include "platform/codesign/ExecutableSigner.hpp"
#include "platform/codesign/SignatureTrailer.hpp"
#include "platform/codesign/SignedContent.hpp"
#include "platform/system/System.hpp"

#include <fcntl.h>

namespace kestrow::codesign::testing {

std::expected<void, CodeSignError> signWithoutHashing(const std::filesystem::path& file, const SigningIdentity& identity,
    const std::string& identifier, const Entitlements& entitlements)
{
    auto fd = system::open(file.string(), O_WRONLY | O_APPEND);
    auto status = fd ? system::fstat(fd->get()) : std::unexpected(fd.error());
    if (!status)
        return std::unexpected(CodeSignError::make(CodeSignError::Kind::Io, status.error().message()));
    // The size was read before anything is appended: a 1000-byte file records 1000, the offset
    // where its signed data will begin.
    SignedContent content { identifier, static_cast<uint64_t>(status->st_size), Sha256 {}, entitlements.xml() };
    auto encoded = content.encode();
    if (!encoded)
        return std::unexpected(encoded.error());
    auto signature = ExecutableSigner::signedData(*encoded, identity);
    if (!signature)
        return std::unexpected(signature.error());
    auto trailer = SignatureTrailer { signature->size() }.encode();
    // The trailer must end the file, so it goes last, and a failed first write skips it.
    if (!system::writeAll(fd->get(), *signature) || !system::writeAll(fd->get(), trailer))
        return std::unexpected(CodeSignError::make(CodeSignError::Kind::Io, "cannot append the signature"));
    return {};
}

} // namespace kestrow::codesign::testing
