// A client application that the real service refuses, rendering as applications do (a frame and
// an input texture asked for every 16 ms, the source list polled): it must try again about once a
// second, be told "not connected" once per attempt, and with KESTROW_DEBUG=1 say what is wrong
// with its own program, which the service never tells it.

#include "platform/system/testing/NamedCase.hpp"
#include "tests/service/ServiceTest.hpp"

#include <algorithm>
#include <cstdlib>
#include <gmock/gmock.h>
#include <sstream>

namespace kestrow::servicetest {
namespace {

using Nanoseconds = std::chrono::nanoseconds;

struct RefusedCase : kestrow::testing::NamedCase {
    const char* program;
    const char* reason; // what the client says is wrong with itself
    bool injected = false; // made to preload a library of the user's
};

class ClientRefusalTest : public ServiceTest, public ::testing::WithParamInterface<RefusedCase> {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        requireClientRequirementChecks();
        ::setenv("KESTROW_DEBUG", "1", 1); // for the service and the client, which inherit it
    }

    void TearDown() override
    {
        ::unsetenv("KESTROW_DEBUG");
        ServiceTest::TearDown();
    }
};

size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST_P(ClientRefusalTest, TriesAboutOnceASecondIsToldOncePerAttemptAndSaysWhy)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    auto service = startListeningService();
    ASSERT_TRUE(service);
    std::vector<std::string> command { GetParam().program };
    if (GetParam().injected)
        command = preloadingUsersLibrary(root(), std::move(command));
    auto client = ChildProcess::spawn(command);
    ASSERT_TRUE(client);

    std::vector<Nanoseconds> attempts;
    size_t notConnected = 0;
    auto take = [&](const std::string& line) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "attempt") {
            int64_t at = 0;
            words >> at;
            attempts.push_back(Nanoseconds(at));
        } else if (what == "sources") {
            size_t count = 0;
            int connected = 1;
            words >> count >> connected;
            EXPECT_EQ(connected, 0) << "a refused client was served: " << line;
            ++notConnected;
            // Each refused attempt is reported once, after it was made.
            EXPECT_LE(notConnected, attempts.size()) << "more reports than attempts";
        }
    };
    // Before the kit held back after a refusal, these came within a few frames of each other.
    constexpr size_t refusals = 4;
    while (notConnected < refusals) {
        auto line = client->readLine(30s);
        ASSERT_TRUE(line) << "the client said nothing more after " << attempts.size() << " attempts";
        take(*line);
    }
    EXPECT_LE(attempts.size(), refusals + 1) << "attempts that were not reported";
    // A failed attempt holds back the next one by a second (half a second for a poll tick that
    // comes early); a quarter of a second each leaves a slow machine plenty of room.
    ASSERT_GE(attempts.size(), 2u);
    EXPECT_GE(attempts.back() - attempts.front(), (attempts.size() - 1) * Nanoseconds(250ms))
        << attempts.size() << " attempts";

    // Its last words, and whatever attempt it made meanwhile.
    ASSERT_TRUE(client->writeLine("stop"));
    while (auto line = client->readLine(20s))
        take(*line);
    EXPECT_TRUE(exitedWith(client->waitForExit(20s), 0));
    service->stop();
    std::string said = client->errorOutput();
    size_t explained = countOf(said, "so it most likely refused this program: ");
    EXPECT_GE(explained, 1u) << said;
    EXPECT_LE(explained, attempts.size()) << said;
    EXPECT_EQ(countOf(said, GetParam().reason), explained) << said;
    // The service did refuse it, at each attempt that reached it.
    size_t refused = countOf(service->errorOutput(), "refused peer " + std::to_string(client->pid()) + ": ");
    EXPECT_GE(refused, refusals);
    EXPECT_LE(refused, attempts.size());
}

INSTANTIATE_TEST_SUITE_P(Clients, ClientRefusalTest,
    ::testing::Values(RefusedCase { "Unsigned", KESTROW_UNSIGNED_RENDERING_CLIENT, " has no signature: " },
        RefusedCase { "SignedUnderAnUntrustedRoot", KESTROW_UNTRUSTED_RENDERING_CLIENT,
            "its certificate chain does not end at a root this process trusts" },
        RefusedCase { "SignedWithALibraryInjected", KESTROW_SIGNED_RENDERING_CLIENT, "its environment sets LD_PRELOAD", true }),
    kestrow::testing::caseName);

} // namespace
} // namespace kestrow::servicetest
