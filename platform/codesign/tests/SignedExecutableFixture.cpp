/*
 * Builds entitlements, reads and writes whole files, and prepares a temporary program for tests to
 * sign and verify. SetUp() lays out the anchor directories, points XDG_CONFIG_HOME at the
 * temporary tree and copies the program; sign() then works on that copy, and verify() checks the
 * same copy.
 */
#include "platform/codesign/tests/SignedExecutableFixture.hpp"

#include "platform/codesign/SignatureTrailer.hpp"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace kestrow::codesign {

Entitlements entitlementsFor(const std::string& group, const std::string& team)
{
    std::string body;
    if (!group.empty())
        body += std::string("<key>") + groupsEntitlement + "</key><array><string>" + group + "</string></array>";
    if (!team.empty())
        body += std::string("<key>") + teamEntitlement + "</key><string>" + team + "</string>";
    auto entitlements = Entitlements::fromXml(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n");
    // A parse failure is recorded without stopping the test, which goes on with empty
    // entitlements.
    EXPECT_TRUE(entitlements.has_value());
    return entitlements.value_or(Entitlements());
}

std::vector<char> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::vector<char>& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The bytes run code, signed data, trailer. The trailer is decoded first because it yields the
// code length L; with N bytes and a trailer of T, the result is bytes L up to N - T. The input
// must end in a decodable trailer.
std::vector<char> signedDataOf(const std::vector<char>& bytes)
{
    std::array<std::byte, SignatureTrailer::size> trailer {};
    std::memcpy(trailer.data(), bytes.data() + bytes.size() - trailer.size(), trailer.size());
    auto length = SignatureTrailer::decode(trailer)->codeLength(bytes.size());
    return std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(*length), bytes.end() - static_cast<std::ptrdiff_t>(trailer.size()));
}

void SignedExecutableTest::SetUp()
{
    FdLeakCheckedTest::SetUp();
    // create_directories() is subject to the umask, so chmod() sets the exact modes afterwards.
    std::filesystem::create_directories(anchorDirectory());
    ::chmod(anchorDirectory().c_str(), 0700);
    std::filesystem::create_directories(platformAnchorDirectory());
    ::chmod(platformAnchorDirectory().c_str(), 0755);
    ::setenv("XDG_CONFIG_HOME", (directory() / "config").c_str(), 1);
    m_trusted.writeCertificate(anchorDirectory() / "test-root.pem");
    m_executable = directory() / "program";
    std::filesystem::copy_file("/bin/true", m_executable);
}

void SignedExecutableTest::sign(const SigningIdentity& identity, const std::string& identifier, const Entitlements& entitlements)
{
    auto signedOk = ExecutableSigner::sign(m_executable, identity, identifier, entitlements);
    // ASSERT_TRUE returns from sign() alone, so the calling test runs on after a failure.
    ASSERT_TRUE(signedOk.has_value()) << signedOk.error().message();
}

std::expected<SignatureInfo, CodeSignError> SignedExecutableTest::verify() const
{
    // Anchors are loaded anew on each call, so a certificate added after SetUp() counts from the
    // next verify().
    auto directories = AnchorStore::platformDirectories();
    directories.push_back({ platformAnchorDirectory(), AnchorKind::Platform });
    auto anchors = AnchorStore::load(directories);
    return ExecutableVerifier::verify(m_executable, *anchors);
}

} // namespace kestrow::codesign
