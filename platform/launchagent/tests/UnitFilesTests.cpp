/*
 * Checks the text that reaches systemd, without disk access or a running systemd. One table covers
 * quoting of the executable and another the ListenStream line, while plain tests cover the values
 * that must be refused. The refusal tests change one value at a time, so that a failure points at
 * the check that was lost.
 */
#include "platform/launchagent/UnitFiles.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kestrow::launchagent {
namespace {

struct QuoteCase : kestrow::testing::NamedCase {
    std::string path;
    std::string quoted;
};

class ExecArgumentTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ExecArgumentTest, TheExecutableIsOneQuotedArgumentWithNothingForSystemdToExpand)
{
    // An expected that holds an error never equals a plain string, so a refused path fails here
    // too.
    EXPECT_EQ(quoteExecutable(GetParam().path), GetParam().quoted);
}

// Percent signs are doubled, so /100%/%h becomes /100%%/%%h, while dollar signs stay single. The
// semicolon and blanks of the shell case stay inside the one quoted word.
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
        // Looking for the advice tells this refusal from the one for control characters, which has
        // another text.
        EXPECT_NE(quoted.error().find("Move the app"), std::string::npos);
    }
}

TEST(UnitFilesTest, AControlCharacterInAnyValueIsRefusedInsteadOfStartingANewDirective)
{
    // makeUnitFiles reads only the label and the service name from this; the executable's path is
    // an argument of its own.
    AgentPropertyList agent { "org.kestrow.KestrowService", "G.kestrow-v1", "Helpers/KestrowService" };
    // Written out unchecked, the part after the newline would be a line of its own and so another
    // command for systemd to run.
    EXPECT_FALSE(quoteExecutable("/a\nExecStartPre=/bin/evil"));
    EXPECT_FALSE(escapeSpecifiers("/run/user/0/x\n[Service]"));
    // These two go through makeUnitFiles to show that it passes on the refusals of quoteExecutable
    // and escapeSpecifiers.
    EXPECT_FALSE(makeUnitFiles(agent, "/b\r/KestrowService", "/run/user/0/G.kestrow-v1/socket"));
    EXPECT_FALSE(makeUnitFiles(agent, "/b/KestrowService", "/run/user/0/G\n.kestrow-v1/socket"));
}

TEST(UnitFilesTest, ASocketPathThatIsRelativeOrTooLongForAUnixSocketIsRefused)
{
    AgentPropertyList agent { "org.kestrow.KestrowService", "G.kestrow-v1", "Helpers/KestrowService" };
    EXPECT_FALSE(makeUnitFiles(agent, "/b/KestrowService", "run/socket"));
    // The path is 121 bytes long, more than the 108 bytes of sun_path on Linux.
    EXPECT_FALSE(makeUnitFiles(agent, "/b/KestrowService", "/" + std::string(120, 'x')));
    EXPECT_FALSE(makeUnitFiles(agent, "relative/KestrowService", "/run/socket"));
    // The same kind of values without a flaw are accepted, which shows that the calls above failed
    // for the one bad value each.
    EXPECT_TRUE(makeUnitFiles(agent, "/b/KestrowService", "/run/socket"));
}

// An absent sessionRuntime stands for a process without a session runtime directory; listenLine is
// the expected value after the equals sign.
struct ListenCase : kestrow::testing::NamedCase {
    std::string socketPath;
    std::optional<std::string> sessionRuntime;
    std::string listenLine;
};

class ListenStreamTest : public ::testing::TestWithParam<ListenCase> {};

// The session's runtime directory is the user manager's %t, so a unit written from any environment
// listens where the session's clients look; anything else is written out, '%' escaped.
TEST_P(ListenStreamTest, TheSocketUnitNamesTheSessionRuntimeDirectoryWithItsSpecifier)
{
    AgentPropertyList agent { "org.kestrow.KestrowService", "G.kestrow-v1", "Helpers/KestrowService" };
    auto units = makeUnitFiles(agent, "/b/KestrowService", GetParam().socketPath, GetParam().sessionRuntime);
    ASSERT_TRUE(units);
    // The newlines on both sides make this match the whole line, so extra text after the path
    // would fail.
    EXPECT_NE(units->socketUnit.find("\nListenStream=" + GetParam().listenLine + "\n"), std::string::npos) << units->socketUnit;
}

// With the runtime /tmp/a%b the percent sign vanishes into %t, while one after the runtime is
// doubled. The 10000 case guards the slash that ends the compared prefix: without it,
// /run/user/1000 would match and give %t0/G/socket.
INSTANTIATE_TEST_SUITE_P(Paths, ListenStreamTest,
    ::testing::Values(
        ListenCase { "InTheSessionRuntime", "/run/user/1000/G.kestrow-v1/socket", "/run/user/1000", "%t/G.kestrow-v1/socket" },
        ListenCase { "PercentAfterTheRuntime", "/run/user/1000/100%/socket", "/run/user/1000", "%t/100%%/socket" },
        ListenCase { "PercentInTheRuntime", "/tmp/a%b/G/socket", "/tmp/a%b", "%t/G/socket" },
        ListenCase { "NoSessionRuntime", "/tmp/kestrow-1000/G.kestrow-v1/socket", std::nullopt, "/tmp/kestrow-1000/G.kestrow-v1/socket" },
        ListenCase { "ARuntimeThatOnlySharesAPrefix", "/run/user/10000/G/socket", "/run/user/1000", "/run/user/10000/G/socket" },
        ListenCase { "ElsewhereWithPercent", "/tmp/k%h/G/socket", "/run/user/1000", "/tmp/k%%h/G/socket" }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::launchagent
