#include "platform/launchagent/UnitFiles.hpp"

#include <gtest/gtest.h>

namespace kestrow::launchagent {
namespace {

struct QuoteCase {
    std::string path;
    std::string quoted;
};

class ExecArgumentTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ExecArgumentTest, TheExecutableIsOneQuotedArgumentWithNothingForSystemdToExpand)
{
    EXPECT_EQ(quoteExecutable(GetParam().path), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Paths, ExecArgumentTest,
    ::testing::Values(QuoteCase { "/opt/Kestrow.app/Contents/Helpers/KestrowService", "\"/opt/Kestrow.app/Contents/Helpers/KestrowService\"" },
        QuoteCase { "/home/a b/x", "\"/home/a b/x\"" },
        QuoteCase { "/100%/%h", "\"/100%%/%%h\"" },
        QuoteCase { "/$HOME/${X}", "\"/$HOME/${X}\"" },
        QuoteCase { "/x; rm -rf ~", "\"/x; rm -rf ~\"" }),
    [](const auto& info) { return "Path" + std::to_string(info.index); });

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
    EXPECT_FALSE(makeUnitFiles(agent, "/b\r/KestrowService", "/run/user/0/G.kestrow-v1/socket"));
    EXPECT_FALSE(makeUnitFiles(agent, "/b/KestrowService", "/run/user/0/G\n.kestrow-v1/socket"));
}

TEST(UnitFilesTest, ASocketPathThatIsRelativeOrTooLongForAUnixSocketIsRefused)
{
    AgentPropertyList agent { "org.kestrow.KestrowService", "G.kestrow-v1", "Helpers/KestrowService" };
    EXPECT_FALSE(makeUnitFiles(agent, "/b/KestrowService", "run/socket"));
    EXPECT_FALSE(makeUnitFiles(agent, "/b/KestrowService", "/" + std::string(120, 'x')));
    EXPECT_FALSE(makeUnitFiles(agent, "relative/KestrowService", "/run/socket"));
    EXPECT_TRUE(makeUnitFiles(agent, "/b/KestrowService", "/run/socket"));
}

} // namespace
} // namespace kestrow::launchagent
