#pragma once

// A temporary directory with a copy of a small ELF program to sign, a per-user anchor directory
// (XDG_CONFIG_HOME points into the temporary directory) that trusts one test root, and an empty
// directory that verify() loads as platform anchors, standing in for the system-only one.

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/ExecutableSigner.hpp"
#include "platform/codesign/ExecutableVerifier.hpp"
#include "platform/codesign/testing/ConfigurationRequirements.hpp"
#include "platform/codesign/testing/TestAuthority.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <string>
#include <vector>

namespace kestrow::codesign {

inline constexpr const char* developmentTeam = "KESTROWDEV";
inline constexpr const char* developmentGroup = "KESTROWDEV.org.kestrow.bridge";
inline constexpr const char* serviceIdentifier = "org.kestrow.KestrowService";
inline constexpr const char* groupsEntitlement = "com.apple.security.application-groups";
inline constexpr const char* teamEntitlement = "com.apple.developer.team-identifier";

using testing::ConfigurationRequirements;
using testing::configurationRequirements;

// Entitlements XML with the group entitlement (an array holding group) and the team entitlement,
// each left out when empty.
Entitlements entitlementsFor(const std::string& group, const std::string& team);

// The bytes of a file, and a file made of bytes.
std::vector<char> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::vector<char>& bytes);
// The signed data (DER) of a signed file's bytes.
std::vector<char> signedDataOf(const std::vector<char>& bytes);

class SignedExecutableTest : public kestrow::testing::FdLeakCheckedTest {
protected:
    void SetUp() override;

    std::filesystem::path anchorDirectory() const { return m_directory.path() / "config" / "kestrow" / "anchors"; }
    std::filesystem::path platformAnchorDirectory() const { return m_directory.path() / "platform-anchors"; }
    const std::filesystem::path& executable() const { return m_executable; }
    const std::filesystem::path& directory() const { return m_directory.path(); }

    void sign(const SigningIdentity& identity, const std::string& identifier, const Entitlements& entitlements);
    // Against the platform's anchor directories and platformAnchorDirectory().
    std::expected<SignatureInfo, CodeSignError> verify() const;

    testing::TestAuthority m_trusted { "Kestrow Test Root" };

private:
    kestrow::testing::TemporaryDirectory m_directory;
    std::filesystem::path m_executable;
};

} // namespace kestrow::codesign
