/*
 * Checks that an agent's and a bundle's values reach systemd unit text without changing its
 * meaning. The parameterised cases pin the exact quoting of an executable path, and the plain
 * tests feed values that must be refused, expecting a result that holds no value. The last suite
 * builds both units under different runtime directories and looks for whole lines in them. It
 * changes XDG_RUNTIME_DIR for the process and puts it back before its first assertion.
 */
#include "platform/launchagent/UnitFiles.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace kestrow::launchagent {
namespace {

// The first initializer of a case goes to the NamedCase base, then come the path and the text
// expected for it.
struct QuoteCase : kestrow::testing::NamedCase {
    std::string path;
    std::string quoted;
};

class ExecArgumentTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ExecArgumentTest, TheExecutableIsOneQuotedArgumentWithNothingForSystemdToExpand)
{
    EXPECT_EQ(quoteExecutable(GetParam().path), GetParam().quoted);
}

// A percent sign is doubled, so /100%/%h becomes /100%%/%%h, while a dollar, a space or a
// semicolon passes unchanged inside the quotes.
INSTANTIATE_TEST_SUITE_P(Paths, ExecArgumentTest,
    ::testing::Values(QuoteCase { "BundlePath", "/opt/Kestrow.app/Contents/Helpers/KestrowService",
                          "\"/opt/Kestrow.app/Contents/Helpers/KestrowService\"" },
        QuoteCase { "Space", "/home/a b/x", "\"/home/a b/x\"" },
        QuoteCase { "PercentSpecifiers", "/100%/%h", "\"/100%%/%%h\"" },
        QuoteCase { "DollarVariables", "/$HOME/${X}", "\"/$HOME/${X}\"" },
        QuoteCase { "ShellCommand", "/x; rm -rf ~", "\"/x; rm -rf ~\"" }),
    kestrow::testing::caseName);

TEST(UnitFilesTest, AnExecutablePathWithAQuoteOrBackslashIsRefusedWithAReason)
{
    for (auto path : { "/a\"b/x", "/a'b/x", "/a\\b/x" }) {
        auto quoted = quoteExecutable(path);
        ASSERT_FALSE(quoted) << path;
        EXPECT_NE(quoted.error().find("Move the app"), std::string::npos);
    }
}

TEST(UnitFilesTest, AControlCharacterInAnyValueIsRefusedInsteadOfStartingANewDirective)
{
    AgentPropertyList agent { "org.kestrow.KestrowService", "G.kestrow-v1", "Helpers/KestrowService" };
    EXPECT_FALSE(quoteExecutable("/a\nExecStartPre=/bin/evil"));
    EXPECT_FALSE(escapeSpecifiers("/run/user/0/x\n[Service]"));
    EXPECT_FALSE(makeUnitFiles(agent, "/b\r/Kestrow.app"));
    // The bundle path is valid this time, so a refusal can only come from the agent's own field.
    agent.bundleProgram = "Helpers/Kestrow\nService";
    EXPECT_FALSE(makeUnitFiles(agent, "/b/Kestrow.app"));
}

TEST(UnitFilesTest, ARelativeBundleOrAServiceNameTooLongForAUserUnitsSocketIsRefused)
{
    AgentPropertyList agent { "org.kestrow.KestrowService", "G.kestrow-v1", "Helpers/KestrowService" };
    EXPECT_FALSE(makeUnitFiles(agent, "relative/Kestrow.app"));
    EXPECT_TRUE(makeUnitFiles(agent, "/b/Kestrow.app"));
    // "/run/user/<uid>/" + name + "/socket" must fit the 108 bytes of a Unix socket address.
    agent.serviceName = std::string(79, 'x');
    EXPECT_TRUE(makeUnitFiles(agent, "/b/Kestrow.app"));
    // With a ten-digit uid the prefix takes 21 bytes and /socket 7, so 79 characters make 107 and
    // leave one byte for the terminating zero; 80 would need 109.
    agent.serviceName = std::string(80, 'x');
    EXPECT_FALSE(makeUnitFiles(agent, "/b/Kestrow.app"));
}

class UnitTextTest : public ::testing::TestWithParam<std::optional<std::string>> {};

// The units name the socket with the user manager's %t and give the service the same directory,
// whatever the runtime directory of the process that writes them (none at all included): the app
// and the package's build must make the same text, and a unit written without XDG_RUNTIME_DIR
// once listened in a private /tmp folder that no client looks in.
TEST_P(UnitTextTest, DependsOnlyOnTheAgentAndTheBundleAndNamesTheRuntimeDirectoryWithItsSpecifier)
{
    const char* previous = std::getenv("XDG_RUNTIME_DIR");
    // A copy, because setenv and unsetenv may invalidate the pointer that getenv returned.
    std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    if (GetParam())
        ::setenv("XDG_RUNTIME_DIR", GetParam()->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    AgentPropertyList agent { "org.kestrow.KestrowService", "G.kestrow-v1", "Helpers/KestrowService" };
    auto units = makeUnitFiles(agent, "/opt/100% Apps/Kestrow.app");
    // Restored before the assertions: ASSERT_TRUE returns from the test when it fails, and the
    // changed variable would then reach later tests in the process.
    if (saved)
        ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(units);
    EXPECT_EQ(units->socketUnitName, "org.kestrow.KestrowService.socket");
    EXPECT_EQ(units->serviceUnitName, "org.kestrow.KestrowService.service");
    // The newlines on both sides make the match a whole line, so the same text inside a longer
    // line does not pass.
    EXPECT_NE(units->socketUnit.find("\nListenStream=%t/G.kestrow-v1/socket\n"), std::string::npos) << units->socketUnit;
    EXPECT_NE(units->serviceUnit.find("\nEnvironment=XDG_RUNTIME_DIR=%t\n"), std::string::npos) << units->serviceUnit;
    EXPECT_NE(units->serviceUnit.find("\nExecStart=\"/opt/100%% Apps/Kestrow.app/Contents/Helpers/KestrowService\"\n"),
        std::string::npos) << units->serviceUnit;
}

INSTANTIATE_TEST_SUITE_P(RuntimeDirectories, UnitTextTest,
    ::testing::Values(std::optional<std::string>("/run/user/1000"), std::optional<std::string>("/tmp/a%b"), std::nullopt),
    [](const auto& info) { return info.param ? "Runtime" + std::to_string(info.index) : std::string("NoRuntime"); });

} // namespace
} // namespace kestrow::launchagent
