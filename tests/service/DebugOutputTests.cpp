// Saying why, on request: the service prints nothing unless KESTROW_DEBUG=1 is in its environment,
// and then one line for each request and each client it refuses, with the reason.

#include "platform/system/testing/NamedCase.hpp"
#include "tests/service/ServiceTest.hpp"

#include <cstdlib>
#include <gmock/gmock.h>

namespace kestrow::servicetest {
namespace {

struct DebugCase : kestrow::testing::NamedCase {
    const char* variable; // KESTROW_DEBUG, or unset
    bool saysWhy;
};

// Printed as the environment it runs the service with, which its name leaves out.
void PrintTo(const DebugCase& debugCase, std::ostream* stream)
{
    *stream << "KESTROW_DEBUG=" << (debugCase.variable ? debugCase.variable : "(unset)");
}

class DebugOutputTest : public ServiceTest, public ::testing::WithParamInterface<DebugCase> {
protected:
    std::unique_ptr<ChildProcess> startServiceWithTheCasesVariable()
    {
        requireClientRequirementChecks();
        if (IsSkipped() || HasFatalFailure())
            return nullptr;
        if (GetParam().variable)
            ::setenv("KESTROW_DEBUG", GetParam().variable, 1);
        else
            ::unsetenv("KESTROW_DEBUG");
        return startListeningService();
    }

    void TearDown() override
    {
        ::unsetenv("KESTROW_DEBUG");
        ServiceTest::TearDown();
    }
};

TEST_P(DebugOutputTest, ARefusedRequestIsExplainedOnStandardErrorOnlyWhenAskedFor)
{
    auto service = startServiceWithTheCasesVariable();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(service);
    auto client = startClient();
    ASSERT_TRUE(client);
    // The reason is written before the neutral reply is sent, so it is there once the reply is.
    EXPECT_EQ(client->ask("open " + hex("Too Wide") + " 8193 32"), "open none");
    EXPECT_TRUE(openOutput(*client, "Accepted"));
    service->stop();
    std::string output = service->errorOutput();
    if (GetParam().saysWhy) {
        EXPECT_THAT(output, ::testing::ContainsRegex("(^|\n)KestrowService\\[[0-9]+\\]: refused openOutput \"Too Wide\" 8193x32: bad dimensions\n"));
        EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("Accepted"))) << "an accepted request is not a refusal";
    } else {
        EXPECT_EQ(output, "");
    }
}

TEST_P(DebugOutputTest, ARefusedClientIsExplainedOnStandardErrorOnlyWhenAskedFor)
{
    auto service = startServiceWithTheCasesVariable();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_TRUE(service);
    auto refused = startClient(KESTROW_UNSIGNED_CLIENT);
    ASSERT_TRUE(refused);
    // The line is written before the connection ends, so it is there once the client sees the end.
    EXPECT_EQ(refused->ask("sources"), "error");
    auto accepted = startClient();
    EXPECT_EQ(accepted->ask("hasClients none"), "hasClients 0");
    service->stop();
    std::string output = service->errorOutput();
    if (GetParam().saysWhy) {
        EXPECT_THAT(output, ::testing::ContainsRegex("(^|\n)KestrowService\\[[0-9]+\\]: refused peer "
                                                     + std::to_string(refused->pid()) + ": not signed: [^\n]+\n"));
        EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("peer " + std::to_string(accepted->pid()))))
            << "an accepted client is not a refusal";
    } else {
        EXPECT_EQ(output, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Environments, DebugOutputTest,
    ::testing::Values(DebugCase { "Unset", nullptr, false }, DebugCase { "Zero", "0", false },
        DebugCase { "One", "1", true }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::servicetest
