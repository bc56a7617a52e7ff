#pragma once

// Certificate authorities and signing identities made on the fly for tests and benchmarks, so
// that every case (another team, no organisational unit, a marker extension, an untrusted root,
// no code-signing usage) is one line. EC P-256 keys; nothing is written unless asked.
// Not thread-safe; one per test.

#include "platform/codesign/SigningIdentity.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrow::codesign::testing {

struct LeafOptions {
    std::optional<std::string> organizationalUnit;
    // Extensions added with an empty (NULL) value, by dotted OID.
    std::vector<std::string> extraExtensionOids;
    bool codeSigning = true;
};

class TestAuthority {
public:
    // A self-signed root CA with the given common name.
    explicit TestAuthority(const std::string& commonName);

    SigningIdentity issueLeaf(const LeafOptions& options) const;
    // The usual leaf: organisational unit = team, code signing allowed.
    SigningIdentity issueTeamLeaf(const std::string& team) const { return issueLeaf({ team, {}, true }); }

    X509* certificate() const { return m_certificate.get(); }
    // Writes the root certificate as PEM to path (mode 0644).
    void writeCertificate(const std::filesystem::path& path) const;
    // Writes PEM files leaf.pem, leaf.key and chain.pem for a leaf into directory.
    static void writeIdentity(const SigningIdentity& identity, const std::filesystem::path& directory);

private:
    X509Ptr m_certificate;
    EvpPkeyPtr m_key;
};

} // namespace kestrow::codesign::testing
