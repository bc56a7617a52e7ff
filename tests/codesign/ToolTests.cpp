/*
 * Runs the signing tool and the script that makes a development identity as shell commands, and
 * judges them by exit status and printed text. The script makes one identity for a whole suite;
 * each test signs the fixture's program with it, may put its CA among the anchors, and then calls
 * the tool again to verify, display or trust. Output is redirected into files of the test's
 * directory and read back from there. A table of cases at the end covers bad command lines, failed
 * operations, help and version.
 */
#include "platform/codesign/tests/SignedExecutableFixture.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <optional>
#include <sys/wait.h>

namespace kestrow::codesign {
namespace {

// Several literals below spell this team out again, in the application group and in the expected
// output, and have to change along with it.
constexpr const char* toolTeam = "TOOLTEAM";

// Keeps spaces and shell characters in a path literal. The path itself must hold no single quote,
// which would end the quoting early.
std::string shellQuoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Runs a shell command line; its exit status, or -1 when it did not exit normally.
int run(const std::string& command)
{
    // The result is a wait status and not an exit code: on Linux a command that exits with 2 gives
    // 512, which the macros turn back into 2. A command the shell cannot find gives 127, so a
    // missing tool is not mistaken for a tool that failed with 1 or 2.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CodesignToolTest : public SignedExecutableTest {
protected:
    // Making an identity takes a while; one serves every test of the suite, which only reads it.
    static void SetUpTestSuite()
    {
        // Has to come before the script runs, because identityDirectory looks inside this
        // optional.
        s_identityHome.emplace();
        ASSERT_EQ(run(std::string(KESTROW_MAKE_DEV_IDENTITY) + " " + toolTeam + " " + shellQuoted(identityDirectory()) + " 2>/dev/null"), 0);
    }
    static void TearDownTestSuite() { s_identityHome.reset(); }
    static std::filesystem::path identityDirectory() { return s_identityHome->path() / "identity"; }

    void SetUp() override
    {
        SignedExecutableTest::SetUp();
        m_identity = identityDirectory();
        // A fatal failure in SetUp keeps the test body from running, so an incomplete identity
        // shows up here and not as a puzzling signing error later.
        ASSERT_TRUE(std::filesystem::exists(m_identity / "leaf.key"));
        // The tool takes entitlements as a file, so the same XML that the library produces is
        // written out for it.
        std::string entitlements = entitlementsFor("TOOLTEAM.grp", toolTeam).xml();
        writeFile(directory() / "client.entitlements", std::vector<char>(entitlements.begin(), entitlements.end()));
    }

    int tool(const std::string& arguments, const std::string& output = "/dev/null")
    {
        // Standard error joins standard output in the file, so tests find error messages there as
        // well. The arguments go to the shell as they are, and callers must quote their own paths.
        return run(std::string(KESTROW_CODESIGN_TOOL) + " " + arguments + " >" + shellQuoted(output) + " 2>&1");
    }

    int signWithScriptIdentity(const std::string& output = "/dev/null", const std::string& flags = "")
    {
        // The flags stand directly before --cert, so a caller has to end them with a space, as in
        // "--quiet "; without it the two options would run together into one word.
        return tool("sign " + flags + "--cert " + shellQuoted(m_identity / "leaf.pem") + " --key " + shellQuoted(m_identity / "leaf.key")
                + " --chain " + shellQuoted(m_identity / "chain.pem") + " --identifier org.example.client --entitlements "
                + shellQuoted(directory() / "client.entitlements") + " " + shellQuoted(executable()),
            output);
    }

    // What the tool printed into a file of the test's directory.
    std::string printed(const std::string& name)
    {
        auto bytes = readFile(directory() / name);
        return std::string(bytes.begin(), bytes.end());
    }

    // Trusting is a separate step so that a test can look at a signed program before and after it.
    // It can be done once per test, since copy_file throws when the target exists.
    void trustScriptIdentity() { std::filesystem::copy_file(m_identity / "ca.pem", anchorDirectory() / "tool-team.pem"); }

    std::filesystem::path m_identity;
    // The suite of failure cases derives from this class and shares this member. Each suite fills
    // it before its first test and empties it after its last, so the second suite works with a
    // freshly made identity.
    static inline std::optional<kestrow::testing::TemporaryDirectory> s_identityHome;
};

TEST_F(CodesignToolTest, AProgramSignedWithTheScriptsIdentityMeetsItsTeamsClientRequirement)
{
    ASSERT_EQ(signWithScriptIdentity(), 0);
    trustScriptIdentity();
    auto requirements = configurationRequirements(toolTeam, "TOOLTEAM.grp", "org.example.service");
    // Single quotes hand the requirement to the tool as one argument, with its spaces and double
    // quotes intact.
    EXPECT_EQ(tool("verify --requirement '" + requirements.client + "' " + shellQuoted(executable())), 0);
    // The program is signed as org.example.client, while these requirements were built for the
    // service org.example.service, so the same valid signature has to fail here.
    EXPECT_EQ(tool("verify --requirement '" + requirements.server + "' " + shellQuoted(executable())), 1);

    writeFile(directory() / "signature.der", signedDataOf(readFile(executable())));
    // A second opinion from an independent implementation: the signature data is taken out of the
    // program, and openssl must accept it with the script's CA as the given root.
    EXPECT_EQ(run("openssl cms -verify -inform DER -in " + shellQuoted(directory() / "signature.der") + " -CAfile "
                  + shellQuoted(m_identity / "ca.pem") + " -out /dev/null 2>/dev/null"),
        0);
}

TEST_F(CodesignToolTest, TheScriptLeavesAnExistingIdentityAlone)
{
    auto before = readFile(m_identity / "ca.pem");
    // Running the script again on the same directory must succeed without making a new CA, because
    // programs signed earlier would not chain to a new one.
    ASSERT_EQ(run(std::string(KESTROW_MAKE_DEV_IDENTITY) + " " + toolTeam + " " + shellQuoted(m_identity) + " 2>/dev/null"), 0);
    EXPECT_EQ(readFile(m_identity / "ca.pem"), before);
    EXPECT_EQ(std::filesystem::status(m_identity / "leaf.key").permissions(),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CodesignToolTest, DisplayShowsIdentifierTeamEntitlementsAndChain)
{
    ASSERT_EQ(signWithScriptIdentity(), 0);
    // No anchor was added, yet display succeeds and reports the missing trust as a line of text.
    // In the same situation verify exits with 1.
    ASSERT_EQ(tool("display " + shellQuoted(executable()), (directory() / "shown").string()), 0);
    auto shownBytes = readFile(directory() / "shown");
    std::string shown(shownBytes.begin(), shownBytes.end());
    EXPECT_NE(shown.find("Identifier: org.example.client"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Team: TOOLTEAM"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Trusted: no"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<string>TOOLTEAM.grp</string>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("issuer: CN=Kestrow Development CA (TOOLTEAM)"), std::string::npos) << shown;
}

TEST_F(CodesignToolTest, SignSaysWhatItSignedAndWhetherItIsTrustedHere)
{
    ASSERT_EQ(signWithScriptIdentity((directory() / "signed").string()), 0);
    std::string said = printed("signed");
    // The entries that end in a newline pin the end of the value too: "Team: TOOLTEAM" followed by
    // further characters would not match. Signing succeeds although the CA is not trusted, and the
    // last entry is the command that would change this.
    for (const char* line : { "Signed ", "Identifier: org.example.client\n", "Team: TOOLTEAM\n",
             "com.apple.security.application-groups = TOOLTEAM.grp\n", "Trusted: no (unable to get local issuer certificate)\n",
             "kestrow-codesign trust --user" })
        EXPECT_NE(said.find(line), std::string::npos) << line << " in\n" << said;
    // The build signs every program: quietly.
    ASSERT_EQ(signWithScriptIdentity((directory() / "quiet").string(), "--quiet "), 0);
    EXPECT_EQ(printed("quiet"), "");
}

TEST_F(CodesignToolTest, TrustingACaForTheUserMakesWhatItSignsTrusted)
{
    ASSERT_EQ(signWithScriptIdentity(), 0);
    // Removed so that trust has to create the directory itself, which puts the permissions checked
    // below in the tool's hands and not the fixture's.
    std::filesystem::remove_all(anchorDirectory());
    ASSERT_EQ(tool("trust --user " + shellQuoted(m_identity / "ca.pem"), (directory() / "trusted").string()), 0) << printed("trusted");
    EXPECT_NE(printed("trusted").find("Trusted for you: CN=Kestrow Development CA (TOOLTEAM)"), std::string::npos) << printed("trusted");
    EXPECT_EQ(std::filesystem::status(anchorDirectory()).permissions(), std::filesystem::perms::owner_all);
    std::vector<std::filesystem::path> files(std::filesystem::directory_iterator(anchorDirectory()), {});
    // Fatal, because files.front() is used from here on and needs at least one element.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(std::filesystem::status(files.front()).permissions(),
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read
            | std::filesystem::perms::others_read);

    // The program was signed before its CA was trusted and is not signed again, so trust is
    // decided when verifying and not when signing.
    EXPECT_EQ(tool("verify " + shellQuoted(executable()), (directory() / "verified").string()), 0);
    EXPECT_NE(printed("verified").find("chain to an ordinary anchor"), std::string::npos) << printed("verified");
    // Trusting the same CA a second time counts as success.
    EXPECT_EQ(tool("trust --user " + shellQuoted(m_identity / "ca.pem"), (directory() / "again").string()), 0);
    EXPECT_NE(printed("again").find("Already trusted"), std::string::npos) << printed("again");
    EXPECT_EQ(tool("anchors", (directory() / "anchors").string()), 0);
    EXPECT_NE(printed("anchors").find(files.front().string()), std::string::npos) << printed("anchors");
}

// An aggregate with a base class: the first string of each row initializes NamedCase and becomes
// the name of the case, and the members below follow in order.
struct ToolFailure : kestrow::testing::NamedCase {
    const char* arguments;  // "%" stands for the program, {ca} and {leaf} for the script's certificates
    bool signFirst;
    bool trust;
    int exitStatus;
    const char* says = "";  // what the output must contain
};
class CodesignToolFailureTest : public CodesignToolTest, public ::testing::WithParamInterface<ToolFailure> { };

TEST_P(CodesignToolFailureTest, ExitsWithTheFailuresStatus)
{
    if (GetParam().signFirst) {
        ASSERT_EQ(signWithScriptIdentity(), 0);
    }
    if (GetParam().trust)
        trustScriptIdentity();
    std::string arguments = GetParam().arguments;
    // Only the first pair spells out its type, and the element type of the list is deduced from
    // it. Each placeholder is replaced once, at its first occurrence, by a quoted path.
    for (auto [placeholder, path] : { std::pair<std::string, std::filesystem::path> { "%", executable() },
             { "{ca}", m_identity / "ca.pem" }, { "{leaf}", m_identity / "leaf.pem" } }) {
        if (auto at = arguments.find(placeholder); at != std::string::npos)
            arguments.replace(at, placeholder.size(), shellQuoted(path));
    }
    EXPECT_EQ(tool(arguments, (directory() / "output").string()), GetParam().exitStatus);
    EXPECT_NE(printed("output").find(GetParam().says), std::string::npos) << printed("output");
}

// Status 2 goes with a command line the tool cannot act on, 1 with an operation that was attempted
// and failed, and 0 with help and version. A malformed requirement counts as a failed operation;
// its offset 10 is the end of the ten letters of "identifier", where the operand is missing. The
// unsigned cases trust the CA, so that only the missing signature can be the cause.
INSTANTIATE_TEST_SUITE_P(Cases, CodesignToolFailureTest,
    ::testing::Values(ToolFailure { "VerifyUnsigned", "verify %", false, true, 1, "not signed" },
        ToolFailure { "DisplayUnsigned", "display %", false, true, 1, "not signed" },
        ToolFailure { "VerifyUntrusted", "verify %", true, false, 1, "untrusted anchor (unable to get local issuer certificate)" },
        ToolFailure { "VerifyRequirementNotMet", "verify --requirement 'identifier \"other\"' %", true, true, 1,
            "requirement not met: identifier \"other\" (the identifier is \"org.example.client\")" },
        ToolFailure { "VerifyOtherTeam", "verify --requirement 'anchor apple generic and certificate leaf[subject.OU] = \"T1\"' %", true, true, 1,
            "requirement not met: certificate leaf[subject.OU] = \"T1\" (the leaf's subject OU is \"TOOLTEAM\")" },
        ToolFailure { "VerifyRequirementMalformed", "verify --requirement 'identifier' %", true, true, 1, "requirement does not parse at offset 10" },
        ToolFailure { "SignWithoutKey", "sign --cert /dev/null --identifier a %", false, false, 2, "sign needs --cert, --key and --identifier" },
        ToolFailure { "SignWithUnreadableCertificate", "sign --cert /nonexistent --key /nonexistent --identifier a %", false, false, 1 },
        ToolFailure { "NoFile", "verify", false, false, 2, "no file given" },
        ToolFailure { "NoCommand", "", false, false, 2, "usage:" },
        ToolFailure { "UnknownCommand", "bless %", false, false, 2, "unknown command 'bless'" },
        ToolFailure { "UnknownOption", "verify --quiet %", false, false, 2, "unknown option --quiet" },
        ToolFailure { "Help", "--help", false, false, 0, "usage:" },
        ToolFailure { "HelpOfACommand", "trust --help", false, false, 0, "kestrow-codesign trust --user <ca.pem>" },
        ToolFailure { "Version", "--version", false, false, 0, "kestrow-codesign " },
        ToolFailure { "TrustWithoutScope", "trust {ca}", false, false, 2, "exactly one of --user and --system" },
        ToolFailure { "TrustWithBothScopes", "trust --user --system {ca}", false, false, 2, "exactly one of --user and --system" },
        ToolFailure { "TrustAMissingFile", "trust --user /nonexistent/ca.pem", false, false, 1, "cannot read /nonexistent/ca.pem" },
        ToolFailure { "TrustALeafForTheUser", "trust --user {leaf}", false, false, 1, "is not a self-signed CA certificate" },
        // Judged before anything is written, so even root gets no system-wide change.
        ToolFailure { "TrustALeafForTheSystem", "trust --system {leaf}", false, false, 1, "is not a self-signed CA certificate" }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::codesign
