// The programs that the build signs meet the development configuration's requirements for what
// they are, and no more: the service serves any program that carries the team and the app group,
// so only client applications carry the group. A copy of the service or of kestrow-codesign
// (which the kit's development package ships) must not pass for a client.

#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/codesign/RequirementVerdict.hpp"
#include "platform/codesign/tests/SignedExecutableFixture.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <vector>

namespace kestrow::codesign {
namespace {

struct BuiltProgram : kestrow::testing::NamedCase {
    const char* path;
    bool client; // meets the client requirement (the team and the app group)
    bool server; // meets the server requirement (the team and the service's identifier)
};

std::vector<BuiltProgram> builtPrograms()
{
    std::vector<BuiltProgram> programs {
        { "TheService", KESTROW_SERVICE_PROGRAM, false, true },
        { "TheSigningTool", KESTROW_CODESIGN_TOOL, false, false },
        { "ATestClient", KESTROW_TEST_CLIENT, true, false },
    };
#ifdef KESTROW_DEMO_PUBLISHER
    programs.push_back({ "TheDemoPublisher", KESTROW_DEMO_PUBLISHER, true, false });
    programs.push_back({ "TheDemoViewer", KESTROW_DEMO_VIEWER, true, false });
#endif
    return programs;
}

class BuiltProgramSignatureTest : public SignedExecutableTest, public ::testing::WithParamInterface<BuiltProgram> {
protected:
    void SetUp() override
    {
        SignedExecutableTest::SetUp();
        std::filesystem::copy_file(std::filesystem::path(KESTROW_DEV_IDENTITY_DIR) / "ca.pem", anchorDirectory() / "dev.pem");
    }

    // What requirement says of the program's signature, trusting the build's development CA.
    RequirementVerdict verdict(const std::string& requirement) const
    {
        auto anchors = AnchorStore::load({ { anchorDirectory(), AnchorKind::Ordinary } });
        auto signature = ExecutableVerifier::verify(GetParam().path, *anchors);
        if (!signature)
            return RequirementVerdict::unverified(signature.error());
        auto parsed = Requirement::parse(requirement);
        if (!parsed)
            return RequirementVerdict::unparsed(parsed.error());
        return RequirementVerdict::of(*parsed, *signature);
    }
};

TEST_P(BuiltProgramSignatureTest, MeetsTheRequirementsOfWhatItIsAndNoOther)
{
    auto requirements = configurationRequirements(KESTROW_TEAM_ID, KESTROW_APP_GROUP, KESTROW_SERVICE_BUNDLE_ID);
    auto team = verdict(requirements.team);
    EXPECT_TRUE(team.satisfied()) << team.reason;
    auto client = verdict(requirements.client);
    EXPECT_EQ(client.satisfied(), GetParam().client) << client.reason;
    auto server = verdict(requirements.server);
    EXPECT_EQ(server.satisfied(), GetParam().server) << server.reason;
}

INSTANTIATE_TEST_SUITE_P(Programs, BuiltProgramSignatureTest, ::testing::ValuesIn(builtPrograms()), kestrow::testing::caseName);

} // namespace
} // namespace kestrow::codesign
