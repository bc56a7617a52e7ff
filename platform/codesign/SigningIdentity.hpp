#pragma once

// A certificate to sign with, its private key, and the intermediate certificates that link it to
// a trust anchor (which travel inside every signature). Owns all of them; move-only; used from one
// thread at a time.

#include "platform/codesign/CodeSignError.hpp"
#include "platform/codesign/OpenSslTypes.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

namespace kestrow::codesign {

class SigningIdentity {
public:
    // Reads PEM files: the leaf certificate, its private key, and optionally a file of further
    // certificates. Fails unless the key belongs to the certificate.
    static std::expected<SigningIdentity, CodeSignError> load(const std::filesystem::path& certificate,
        const std::filesystem::path& key, const std::optional<std::filesystem::path>& chain);

    static std::expected<SigningIdentity, CodeSignError> fromParts(
        X509Ptr certificate, EvpPkeyPtr key, std::vector<X509Ptr> chain);

    X509* certificate() const { return m_certificate.get(); }
    EVP_PKEY* key() const { return m_key.get(); }
    const std::vector<X509Ptr>& chain() const { return m_chain; }

private:
    SigningIdentity() = default;

    X509Ptr m_certificate;
    EvpPkeyPtr m_key;
    std::vector<X509Ptr> m_chain;
};

} // namespace kestrow::codesign
