#include "platform/codesign/tests/SignedExecutableFixture.hpp"

#include <sys/wait.h>

namespace kestrow::codesign {
namespace {

constexpr const char* toolTeam = "TOOLTEAM";

std::string shellQuoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs a shell command line; its exit status, or -1 when it did not exit normally.
int run(const std::string& command)
{
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CodesignToolTest : public SignedExecutableTest {
protected:
    void SetUp() override
    {
        SignedExecutableTest::SetUp();
        m_identity = directory() / "identity";
        ASSERT_EQ(run(std::string(KESTROW_MAKE_DEV_IDENTITY) + " " + toolTeam + " " + shellQuoted(m_identity) + " 2>/dev/null"), 0);
        std::string entitlements = entitlementsFor("TOOLTEAM.grp", toolTeam).xml();
        writeFile(directory() / "client.entitlements", std::vector<char>(entitlements.begin(), entitlements.end()));
    }

    int tool(const std::string& arguments, const std::string& output = "/dev/null")
    {
        return run(std::string(KESTROW_CODESIGN_TOOL) + " " + arguments + " >" + shellQuoted(output) + " 2>&1");
    }

    int signWithScriptIdentity()
    {
        return tool("sign --cert " + shellQuoted(m_identity / "leaf.pem") + " --key " + shellQuoted(m_identity / "leaf.key") + " --chain "
            + shellQuoted(m_identity / "chain.pem") + " --identifier org.example.client --entitlements "
            + shellQuoted(directory() / "client.entitlements") + " " + shellQuoted(executable()));
    }

    void trustScriptIdentity() { std::filesystem::copy_file(m_identity / "ca.pem", anchorDirectory() / "tool-team.pem"); }

    std::filesystem::path m_identity;
};

TEST_F(CodesignToolTest, AProgramSignedWithTheScriptsIdentityMeetsItsTeamsClientRequirement)
{
    ASSERT_EQ(signWithScriptIdentity(), 0);
    trustScriptIdentity();
    auto requirements = configurationRequirements(toolTeam, "TOOLTEAM.grp", "org.example.service");
    EXPECT_EQ(tool("verify --requirement '" + requirements.client + "' " + shellQuoted(executable())), 0);
    EXPECT_EQ(tool("verify --requirement '" + requirements.server + "' " + shellQuoted(executable())), 1);

    writeFile(directory() / "signature.der", signedDataOf(readFile(executable())));
    EXPECT_EQ(run("openssl cms -verify -inform DER -in " + shellQuoted(directory() / "signature.der") + " -CAfile "
                  + shellQuoted(m_identity / "ca.pem") + " -out /dev/null 2>/dev/null"),
        0);
}

TEST_F(CodesignToolTest, TheScriptLeavesAnExistingIdentityAlone)
{
    auto before = readFile(m_identity / "ca.pem");
    ASSERT_EQ(run(std::string(KESTROW_MAKE_DEV_IDENTITY) + " " + toolTeam + " " + shellQuoted(m_identity) + " 2>/dev/null"), 0);
    EXPECT_EQ(readFile(m_identity / "ca.pem"), before);
    EXPECT_EQ(std::filesystem::status(m_identity / "leaf.key").permissions(),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CodesignToolTest, DisplayShowsIdentifierTeamEntitlementsAndChain)
{
    ASSERT_EQ(signWithScriptIdentity(), 0);
    ASSERT_EQ(tool("display " + shellQuoted(executable()), (directory() / "shown").string()), 0);
    auto shownBytes = readFile(directory() / "shown");
    std::string shown(shownBytes.begin(), shownBytes.end());
    EXPECT_NE(shown.find("Identifier: org.example.client"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Team: TOOLTEAM"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Trusted: no"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<string>TOOLTEAM.grp</string>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("issuer: CN=Kestrow Development CA (TOOLTEAM)"), std::string::npos) << shown;
}

struct ToolFailure {
    const char* name;
    const char* arguments;  // "%" stands for the program
    bool signFirst;
    bool trust;
    int exitStatus;
};
void PrintTo(const ToolFailure& value, std::ostream* out) { *out << value.name; }

class CodesignToolFailureTest : public CodesignToolTest, public ::testing::WithParamInterface<ToolFailure> { };

TEST_P(CodesignToolFailureTest, ExitsWithTheFailuresStatus)
{
    if (GetParam().signFirst) {
        ASSERT_EQ(signWithScriptIdentity(), 0);
    }
    if (GetParam().trust)
        trustScriptIdentity();
    std::string arguments = GetParam().arguments;
    if (auto at = arguments.find('%'); at != std::string::npos)
        arguments.replace(at, 1, shellQuoted(executable()));
    EXPECT_EQ(tool(arguments), GetParam().exitStatus);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodesignToolFailureTest,
    ::testing::Values(ToolFailure { "VerifyUnsigned", "verify %", false, true, 1 },
        ToolFailure { "DisplayUnsigned", "display %", false, true, 1 },
        ToolFailure { "VerifyUntrusted", "verify %", true, false, 1 },
        ToolFailure { "VerifyRequirementNotMet", "verify --requirement 'identifier \"other\"' %", true, true, 1 },
        ToolFailure { "VerifyRequirementMalformed", "verify --requirement 'identifier' %", true, true, 1 },
        ToolFailure { "SignWithoutKey", "sign --cert /dev/null --identifier a %", false, false, 2 },
        ToolFailure { "SignWithUnreadableCertificate", "sign --cert /nonexistent --key /nonexistent --identifier a %", false, false, 1 },
        ToolFailure { "NoFile", "verify", false, false, 2 },
        ToolFailure { "UnknownCommand", "bless %", false, false, 2 },
        ToolFailure { "UnknownOption", "verify --quiet %", false, false, 2 }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrow::codesign
