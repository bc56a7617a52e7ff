/*
 * Signs a real executable, verifies it and judges the outcome, with the fixture supplying the
 * program, the anchor directories and a trusted root. The first groups vary who signs, what the
 * entitlements claim and which kind of directory holds the root, then evaluate requirement texts
 * against the resulting SignatureInfo. Later groups damage the signed file, give the signer input
 * it must refuse, and put the root where it must not count. Two outcomes stay distinct: damage
 * makes verify fail with a kind of error, while an anchor that does not count leaves a successful
 * result whose chainTrusted is false.
 */
#include "platform/codesign/Requirement.hpp"
#include "platform/codesign/SignatureTrailer.hpp"
#include "platform/codesign/tests/SignedExecutableFixture.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <cstring>
#include <fstream>
#include <functional>

namespace kestrow::codesign {
namespace {

using testing::LeafOptions;
using testing::TestAuthority;

// The two extension OIDs that the team clause of configurationRequirements accepts; either one is
// enough, provided the team-identifier entitlement is there too.
constexpr const char* firstMarker = "1.2.840.113635.100.6.1.9";
constexpr const char* secondMarker = "1.2.840.113635.100.6.1.25.1";

// Where the root that issued the leaf is trusted.
enum class AnchorPlace { User, Platform };

// One way of signing the program and the answer expected from each of the three requirement texts.
// place stands last and has a default, so cases under an ordinary anchor can leave it out.
struct SigningCase : kestrow::testing::NamedCase {
    // Receives the fixture's trusted root, which a case may ignore in order to sign under a root
    // nobody trusts.
    std::function<SigningIdentity(const TestAuthority& trusted)> identity;
    const char* identifier;
    const char* group;
    const char* team;
    bool teamSatisfied;
    bool serverSatisfied;
    bool clientSatisfied;
    AnchorPlace place = AnchorPlace::User;
};

class ConfigurationRequirementTest : public SignedExecutableTest, public ::testing::WithParamInterface<SigningCase> { };

TEST_P(ConfigurationRequirementTest, TheThreeRequirementsJudgeTheSignature)
{
    const SigningCase& signing = GetParam();
    // The root is moved, not copied, so the platform directory is the only place that can vouch
    // for it. A root present in both directories has a test of its own below.
    if (signing.place == AnchorPlace::Platform)
        std::filesystem::rename(anchorDirectory() / "test-root.pem", platformAnchorDirectory() / "test-root.pem");
    sign(signing.identity(m_trusted), signing.identifier, entitlementsFor(signing.group, signing.team));
    auto info = verify();
    // This must hold even for the cases where no requirement is met: an untrusted chain or a
    // foreign team is a matter for the requirements, not a failure to verify.
    ASSERT_TRUE(info.has_value()) << info.error().message();

    auto texts = configurationRequirements(developmentTeam, developmentGroup, serviceIdentifier);
    // An ASSERT cannot be used in a lambda that returns bool, so a text that does not parse is
    // recorded as a failure and counts as unsatisfied.
    auto satisfied = [&](const std::string& text) {
        auto requirement = Requirement::parse(text);
        EXPECT_TRUE(requirement.has_value()) << text;
        return requirement && requirement->isSatisfiedBy(*info);
    };
    EXPECT_EQ(satisfied(texts.team), signing.teamSatisfied);
    EXPECT_EQ(satisfied(texts.server), signing.serverSatisfied);
    EXPECT_EQ(satisfied(texts.client), signing.clientSatisfied);
}

SigningIdentity teamLeaf(const TestAuthority& authority) { return authority.issueTeamLeaf(developmentTeam); }

// All three texts contain the team clause, so a foreign team, an untrusted root or a leaf without
// code-signing usage fails them all. The other two conditions each belong to one text: a wrong
// identifier fails only the server text, giving true, false, true, and a missing or different
// group fails only the client text, giving true, true, false.
INSTANTIATE_TEST_SUITE_P(Signatures, ConfigurationRequirementTest,
    ::testing::Values(
        SigningCase { "RightTeamIdentifierAndEntitlements", teamLeaf, serviceIdentifier, developmentGroup, developmentTeam, true, true, true },
        // Entitlements are written by whoever signs: claiming the team's does not make another team's leaf pass.
        SigningCase { "AnotherTeamClaimingTheTeamsEntitlements", [](const TestAuthority& a) { return a.issueTeamLeaf("OTHERTEAM"); },
            serviceIdentifier, developmentGroup, developmentTeam, false, false, false },
        SigningCase { "RightTeamWithoutTheGroupEntitlement", teamLeaf, serviceIdentifier, "", developmentTeam, true, true, false },
        SigningCase { "RightTeamInAnotherGroup", teamLeaf, serviceIdentifier, "KESTROWDEV.other", developmentTeam, true, true, false },
        SigningCase { "AnotherIdentifier", teamLeaf, "org.kestrow.Impostor", developmentGroup, developmentTeam, true, false, true },
        SigningCase { "AChainToAnUntrustedRoot", [](const TestAuthority&) { return TestAuthority("Untrusted Root").issueTeamLeaf(developmentTeam); },
            serviceIdentifier, developmentGroup, developmentTeam, false, false, false },
        SigningCase { "ALeafWithoutCodeSigningUsage", [](const TestAuthority& a) { return a.issueLeaf({ developmentTeam, {}, false }); },
            serviceIdentifier, developmentGroup, developmentTeam, false, false, false },
        SigningCase { "NoUnitAndAMarkerExtensionButNoTeamEntitlement", [](const TestAuthority& a) { return a.issueLeaf({ std::nullopt, { firstMarker }, true }); },
            serviceIdentifier, developmentGroup, "", false, false, false },
        // The marker branch: a leaf without a team in its subject, vouched for by a marker extension
        // and the team-identifier entitlement. Only a platform anchor may vouch that way.
        SigningCase { "NoUnitAndAMarkerExtensionWithTheTeamEntitlement", [](const TestAuthority& a) { return a.issueLeaf({ std::nullopt, { firstMarker }, true }); },
            serviceIdentifier, developmentGroup, developmentTeam, true, true, true, AnchorPlace::Platform },
        SigningCase { "NoUnitAndTheOtherMarkerWithTheTeamEntitlement", [](const TestAuthority& a) { return a.issueLeaf({ std::nullopt, { secondMarker }, true }); },
            serviceIdentifier, developmentGroup, developmentTeam, true, true, true, AnchorPlace::Platform },
        SigningCase { "NoUnitAndNoMarkerWithTheTeamEntitlement", [](const TestAuthority& a) { return a.issueLeaf({ std::nullopt, {}, true }); },
            serviceIdentifier, developmentGroup, developmentTeam, false, false, false, AnchorPlace::Platform },
        SigningCase { "AMarkerExtensionAndTheTeamEntitlementUnderAnOrdinaryAnchor", [](const TestAuthority& a) { return a.issueLeaf({ std::nullopt, { firstMarker }, true }); },
            serviceIdentifier, developmentGroup, developmentTeam, false, false, false },
        SigningCase { "TheOtherMarkerAndTheTeamEntitlementUnderAnOrdinaryAnchor", [](const TestAuthority& a) { return a.issueLeaf({ std::nullopt, { secondMarker }, true }); },
            serviceIdentifier, developmentGroup, developmentTeam, false, false, false },
        // A platform anchor vouches for the marker branch, not for any team written in a subject.
        SigningCase { "AnotherTeamUnderAPlatformAnchor", [](const TestAuthority& a) { return a.issueTeamLeaf("OTHERTEAM"); },
            serviceIdentifier, developmentGroup, developmentTeam, false, false, false, AnchorPlace::Platform },
        SigningCase { "TheTeamUnderAPlatformAnchor", teamLeaf, serviceIdentifier, developmentGroup, developmentTeam, true, true, true, AnchorPlace::Platform }),
    kestrow::testing::caseName);

// What the second team's leaf carries, where that team's root is placed, and whether the first
// team's requirements may then be met.
struct SecondTeamCase : kestrow::testing::NamedCase {
    const char* marker;
    AnchorPlace place;
    bool satisfied;
};

class SecondTeamAuthorityTest : public SignedExecutableTest, public ::testing::WithParamInterface<SecondTeamCase> { };

// The user trusts the team's root and a second team's root. The second team issues itself a leaf
// with a marker extension and signs with entitlements that name the team: it passes for the team
// only when its root is a platform anchor, which no team's development CA is.
TEST_P(SecondTeamAuthorityTest, AMarkerLeafPassesForAnotherTeamOnlyUnderAPlatformAnchor)
{
    TestAuthority secondTeam("Second Team Root");
    auto anchors = GetParam().place == AnchorPlace::Platform ? platformAnchorDirectory() : anchorDirectory();
    // This root is added beside the fixture's own, which stays in the user's anchor directory.
    secondTeam.writeCertificate(anchors / "second-team.pem");
    std::vector<std::string> markers;
    // A null marker stands for a leaf without one; a std::string must not be built from a null
    // pointer.
    if (GetParam().marker)
        markers.push_back(GetParam().marker);
    // The subject names SECONDTEAM, so the subject branch of the team clause cannot hold. What
    // remains is the marker branch, for which the signer supplies the team-identifier entitlement
    // itself.
    sign(secondTeam.issueLeaf({ "SECONDTEAM", markers, true }), serviceIdentifier, entitlementsFor(developmentGroup, developmentTeam));
    auto info = verify();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    // Without this check, an expected refusal could come from a chain that is not trusted at all,
    // and the test would say nothing about the kind of anchor.
    ASSERT_TRUE(info->chainTrusted);

    auto texts = configurationRequirements(developmentTeam, developmentGroup, serviceIdentifier);
    // Identifier and group are the expected ones, so all three texts stand or fall with the team
    // clause and share one expected answer.
    for (const auto& text : { texts.team, texts.server, texts.client }) {
        auto requirement = Requirement::parse(text);
        ASSERT_TRUE(requirement.has_value()) << text;
        EXPECT_EQ(requirement->isSatisfiedBy(*info), GetParam().satisfied) << text;
    }
}

// The same marker leaf is refused under a user anchor and accepted under a platform anchor. The
// last case shows that the platform anchor does not suffice by itself: without a marker the leaf
// is refused.
INSTANTIATE_TEST_SUITE_P(Anchors, SecondTeamAuthorityTest,
    ::testing::Values(SecondTeamCase { "FirstMarkerUserAnchor", firstMarker, AnchorPlace::User, false },
        SecondTeamCase { "SecondMarkerUserAnchor", secondMarker, AnchorPlace::User, false },
        SecondTeamCase { "FirstMarkerPlatformAnchor", firstMarker, AnchorPlace::Platform, true },
        SecondTeamCase { "SecondMarkerPlatformAnchor", secondMarker, AnchorPlace::Platform, true },
        SecondTeamCase { "NoMarkerPlatformAnchor", nullptr, AnchorPlace::Platform, false }),
    kestrow::testing::caseName);

TEST_F(SignedExecutableTest, ARootInBothKindsOfDirectoryCountsAsAPlatformAnchor)
{
    // The fixture's copy stays in the user's directory, so the same root is now found in both, and
    // its platform standing must prevail.
    m_trusted.writeCertificate(platformAnchorDirectory() / "test-root.pem");
    sign(m_trusted.issueLeaf({ std::nullopt, { firstMarker }, true }), serviceIdentifier, entitlementsFor(developmentGroup, developmentTeam));
    auto info = verify();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_TRUE(info->platformAnchor);
}

// Encodes a complete new trailer over the old one, so the trailer stays recognisable and only the
// size it states is wrong. The buffer must be at least as long as a trailer.
void setTrailerSize(std::vector<char>& bytes, uint64_t size)
{
    auto trailer = SignatureTrailer { size }.encode();
    std::memcpy(bytes.data() + bytes.size() - trailer.size(), trailer.data(), trailer.size());
}

// Reads the size of the signed data from the trailer at the end of the file. The decoded value is
// used without a check, so the bytes must still end in an intact trailer.
uint64_t trailerSize(const std::vector<char>& bytes)
{
    std::array<std::byte, SignatureTrailer::size> trailer {};
    std::memcpy(trailer.data(), bytes.data() + bytes.size() - trailer.size(), trailer.size());
    return SignatureTrailer::decode(trailer)->signedDataSize;
}

// A change to the bytes of a correctly signed file and the kind of error that verification must
// then report.
struct DamageCase : kestrow::testing::NamedCase {
    std::function<void(std::vector<char>&)> damage;
    CodeSignError::Kind kind;  // what a refusal reports
};

class DamagedSignatureTest : public SignedExecutableTest, public ::testing::WithParamInterface<DamageCase> { };

TEST_P(DamagedSignatureTest, FailsVerification)
{
    sign(m_trusted.issueTeamLeaf(developmentTeam), serviceIdentifier, entitlementsFor(developmentGroup, developmentTeam));
    // Establishes that the file verifies beforehand, so the refusal below is due to the damage
    // alone.
    ASSERT_TRUE(verify().has_value());
    auto bytes = readFile(executable());
    GetParam().damage(bytes);
    writeFile(executable(), bytes);
    auto info = verify();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind, GetParam().kind) << info.error().message();
}

// A signed file ends with the signed data followed by the trailer, so the last code byte lies just
// before both. Cutting or appending a byte shifts the trailer away from its place, and the file
// counts as not signed. A trailer that is recognised but states a wrong size gives
// MalformedSignature instead. The huge size, UINT64_MAX - 7, becomes 0 when 8 is added, so a
// bounds check that sums sizes could wrap. The bit flipped 40 bytes before the trailer must be
// reported as SignatureInvalid, not as malformed data.
INSTANTIATE_TEST_SUITE_P(Files, DamagedSignatureTest,
    ::testing::Values(DamageCase { "OneCodeByteChanged", [](auto& b) { b[200] ^= 1; }, CodeSignError::Kind::CodeModified },
        DamageCase { "LastCodeByteChanged", [](auto& b) { b[b.size() - SignatureTrailer::size - trailerSize(b) - 1] ^= 1; }, CodeSignError::Kind::CodeModified },
        DamageCase { "ByteAppended", [](auto& b) { b.push_back(0); }, CodeSignError::Kind::NotSigned },
        DamageCase { "LastByteCut", [](auto& b) { b.pop_back(); }, CodeSignError::Kind::NotSigned },
        DamageCase { "HalfTheTrailerCut", [](auto& b) { b.resize(b.size() - SignatureTrailer::size / 2); }, CodeSignError::Kind::NotSigned },
        DamageCase { "TrailerGarbage", [](auto& b) { std::fill(b.end() - SignatureTrailer::size, b.end(), '\x5a'); }, CodeSignError::Kind::NotSigned },
        DamageCase { "TrailerSizeZero", [](auto& b) { setTrailerSize(b, 0); }, CodeSignError::Kind::MalformedSignature },
        DamageCase { "TrailerSizeHuge", [](auto& b) { setTrailerSize(b, UINT64_MAX - 7); }, CodeSignError::Kind::MalformedSignature },
        DamageCase { "TrailerSizeOneShort", [](auto& b) { setTrailerSize(b, trailerSize(b) - 1); }, CodeSignError::Kind::MalformedSignature },
        DamageCase { "TrailerSizeOneLong", [](auto& b) { setTrailerSize(b, trailerSize(b) + 1); }, CodeSignError::Kind::MalformedSignature },
        DamageCase { "SignatureByteChanged", [](auto& b) { b[b.size() - SignatureTrailer::size - 40] ^= 0x10; }, CodeSignError::Kind::SignatureInvalid },
        DamageCase { "SignedDataReplacedByGarbage", [](auto& b) {
            // The fill covers exactly the signed data and leaves the trailer intact, so the
            // program still looks signed. The filler 0x30 is the DER tag of a SEQUENCE, which
            // means that the data starts plausibly and has to be rejected further in.
            std::fill(b.end() - SignatureTrailer::size - trailerSize(b), b.end() - SignatureTrailer::size, '\x30'); }, CodeSignError::Kind::MalformedSignature }),
    kestrow::testing::caseName);

TEST_F(SignedExecutableTest, AnUnsignedProgramIsReportedAsNotSigned)
{
    auto info = verify();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().kind, CodeSignError::Kind::NotSigned);
}

TEST_F(SignedExecutableTest, ASignatureCarriesItsIdentifierTeamEntitlementsAndChain)
{
    sign(m_trusted.issueTeamLeaf(developmentTeam), serviceIdentifier, entitlementsFor(developmentGroup, developmentTeam));
    auto info = verify();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->identifier, serviceIdentifier);
    EXPECT_EQ(info->leafSubjectOu, developmentTeam);
    EXPECT_TRUE(info->entitlements.matches(groupsEntitlement, developmentGroup));
    EXPECT_TRUE(info->chainTrusted);
    // The root issues the leaf directly, so the chain is the leaf at index 0 followed by the root
    // at index 1.
    ASSERT_EQ(info->chain.size(), 2u);
    EXPECT_EQ(info->chain[1].subject, "CN=Kestrow Test Root");
    EXPECT_FALSE(info->platformAnchor);
}

TEST_F(SignedExecutableTest, SigningASignedProgramReplacesItsSignature)
{
    sign(m_trusted.issueTeamLeaf(developmentTeam), "first.identifier", Entitlements());
    auto onceSigned = std::filesystem::file_size(executable());
    // This identifier is one character longer than the first, a difference that the bound of 16
    // bytes below has to absorb as well.
    sign(m_trusted.issueTeamLeaf(developmentTeam), "second.identifier", Entitlements());
    auto info = verify();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->identifier, "second.identifier");
    // ECDSA signatures vary by a few bytes; a second appended signature would add hundreds.
    EXPECT_LT(std::max(onceSigned, std::filesystem::file_size(executable())) - std::min(onceSigned, std::filesystem::file_size(executable())), 16u);
    // Signing changes the file's content but must preserve its mode, for which /bin/true serves as
    // the reference.
    EXPECT_EQ(std::filesystem::status(executable()).permissions(), std::filesystem::status("/bin/true").permissions());
}

TEST_F(SignedExecutableTest, OpensslAcceptsTheSignedDataWithTheAnchorAsCaFile)
{
    sign(m_trusted.issueTeamLeaf(developmentTeam), serviceIdentifier, entitlementsFor(developmentGroup, developmentTeam));
    // Only the signed data goes into this file, without the program or the trailer, because the
    // openssl tool expects a bare DER structure.
    writeFile(directory() / "signature.der", signedDataOf(readFile(executable())));
    // Needs the openssl command on the PATH. By default cms -verify checks the signer for S/MIME
    // use, which the leaf allows because its extended key usage lists emailProtection beside
    // codeSigning. The single quotes keep a path with spaces in one piece.
    std::string command = "openssl cms -verify -inform DER -in '" + (directory() / "signature.der").string() + "' -CAfile '"
        + (anchorDirectory() / "test-root.pem").string() + "' -out '" + (directory() / "content.plist").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto content = readFile(directory() / "content.plist");
    // The signed content is embedded in the CMS structure, so openssl can write it out without
    // being given the program; the identifier must be readable in it.
    EXPECT_NE(std::string(content.begin(), content.end()).find(serviceIdentifier), std::string::npos);
}

// Input that the signer must refuse: either a bad identifier for a proper program, or a good
// identifier for a file that is not an ELF program.
struct SignerRefusal : kestrow::testing::NamedCase {
    const char* identifier;
    bool replaceProgramWithText;
};

class SignerRefusalTest : public SignedExecutableTest, public ::testing::WithParamInterface<SignerRefusal> { };

TEST_P(SignerRefusalTest, LeavesTheFileUntouched)
{
    // A shell script can be run like a program but has no ELF structure.
    if (GetParam().replaceProgramWithText)
        writeFile(executable(), { '#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n' });
    // Taken after the optional replacement, so the comparison below covers whichever content the
    // signer was given.
    auto before = readFile(executable());
    // The signer is called directly because its refusal is the result under test.
    auto result = ExecutableSigner::sign(executable(), m_trusted.issueTeamLeaf(developmentTeam), GetParam().identifier, Entitlements());
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(readFile(executable()), before);
    // The program, the configuration and the platform anchors: no temporary file left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory()), {}), 3);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SignerRefusalTest,
    ::testing::Values(SignerRefusal { "NotAnElfFile", "a.b", true }, SignerRefusal { "EmptyIdentifier", "", false },
        SignerRefusal { "IdentifierWithNewline", "a\nb", false }),
    kestrow::testing::caseName);

struct AnchorPlacement : kestrow::testing::NamedCase {
    // Receives the user's anchor directory, which holds the root, and the test's own directory as
    // scratch space.
    std::function<void(const std::filesystem::path& anchors, const std::filesystem::path& scratch)> arrange;
};

class AnchorPlacementTest : public SignedExecutableTest, public ::testing::WithParamInterface<AnchorPlacement> { };

// Each arrangement puts the root where it must not count; the signature stays valid but untrusted.
TEST_P(AnchorPlacementTest, DoesNotMakeTheChainTrusted)
{
    sign(m_trusted.issueTeamLeaf(developmentTeam), serviceIdentifier, entitlementsFor(developmentGroup, developmentTeam));
    // Shows that the root counts before it is rearranged; without this the final check could pass
    // for an unrelated reason. value() throws if verification itself fails.
    ASSERT_TRUE(verify().value().chainTrusted);
    GetParam().arrange(anchorDirectory(), directory());
    auto info = verify();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_FALSE(info->chainTrusted);
}

// The first two cases leave the root in place but open the directory to writes by its group, or
// the file to writes by everyone, so others could substitute a certificate. In the suffix case the
// content and the directory are right and only the name ends in .txt.
INSTANTIATE_TEST_SUITE_P(Places, AnchorPlacementTest,
    ::testing::Values(AnchorPlacement { "GroupWritableDirectory", [](const auto& a, const auto&) { ::chmod(a.c_str(), 0770); } },
        AnchorPlacement { "WorldWritableFile", [](const auto& a, const auto&) { ::chmod((a / "test-root.pem").c_str(), 0666); } },
        AnchorPlacement { "SymlinkedFile", [](const auto& a, const auto& scratch) {
            // The link leads to the genuine root, so it is the link itself that must disqualify
            // the entry.
            std::filesystem::rename(a / "test-root.pem", scratch / "elsewhere.pem");
            std::filesystem::create_symlink(scratch / "elsewhere.pem", a / "test-root.pem"); } },
        AnchorPlacement { "FileWithoutAnchorSuffix", [](const auto& a, const auto&) {
            std::filesystem::rename(a / "test-root.pem", a / "test-root.txt"); } },
        AnchorPlacement { "RelativeConfigurationHome", [](const auto&, const auto& scratch) {
            ::setenv("HOME", (scratch / "home").c_str(), 1);
            // With the working directory at scratch, the relative value "config" would resolve to
            // a directory below it. The XDG Base Directory rules require an absolute path, so the
            // value must be ignored.
            std::filesystem::current_path(scratch);
            ::setenv("XDG_CONFIG_HOME", "config", 1); } }),
    kestrow::testing::caseName);

TEST_F(SignedExecutableTest, ALeafCertificateInTheAnchorDirectoryIsNotAnAnchor)
{
    auto leaf = m_trusted.issueTeamLeaf(developmentTeam);
    // With the root gone, the leaf's own certificate is the only candidate left for an anchor.
    std::filesystem::remove(anchorDirectory() / "test-root.pem");
    TestAuthority::writeIdentity(leaf, directory());
    // The .pem suffix is kept, so the file cannot be passed over merely because of its name.
    std::filesystem::rename(directory() / "leaf.pem", anchorDirectory() / "leaf.pem");
    // The program is signed with the very leaf that lies in the anchor directory, so accepting
    // that file as an anchor would make the chain trusted.
    sign(leaf, serviceIdentifier, Entitlements());
    auto info = verify();
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_FALSE(info->chainTrusted);
}

} // namespace
} // namespace kestrow::codesign
