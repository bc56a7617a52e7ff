// Outputs: frame servers that the service publishes for a client, over the real connection.

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "tests/service/ServiceTest.hpp"

#include <algorithm>
#include <csignal>
#include <gmock/gmock.h>
#include <set>

namespace kestrow::servicetest {
namespace {

// The descriptions the directory lists under a server name.
std::vector<framesharing::Description> serversNamed(const std::string& name)
{
    std::vector<framesharing::Description> found;
    auto servers = framesharing::Directory::servers();
    if (!servers)
        return found;
    for (auto& description : *servers) {
        if (framesharing::stringEntry(description, framesharing::serverNameKey) == name)
            found.push_back(description);
    }
    return found;
}

using OutputTest = AcceptedClientTest;

TEST_F(OutputTest, AFifthOutputIsRefusedUntilOneIsClosed)
{
    std::vector<std::string> identifiers;
    for (int i = 0; i < 4; ++i) {
        auto identifier = openOutput(*client, "Output " + std::to_string(i));
        ASSERT_TRUE(identifier) << "output " << i;
        identifiers.push_back(*identifier);
    }
    // Asks directly, because openOutput() gives none for any answer without five words, the
    // "error" of an ended connection included; here the answer has to be a refusal.
    EXPECT_EQ(client->ask("open " + hex("Fifth") + " 64 32"), "open none");
    EXPECT_TRUE(serversNamed("Fifth").empty());

    // "sent" comes back without word from the service, so the open that follows is what shows that
    // the place was freed.
    EXPECT_EQ(client->ask("close " + identifiers[1]), "sent");
    EXPECT_TRUE(openOutput(*client, "Fifth"));
    EXPECT_TRUE(serversNamed("Output 1").empty());
}

TEST_F(OutputTest, AnOpenOutputIsAnUpperCaseUuidWithASurfaceOfItsSize)
{
    auto answer = words(client->ask("open " + hex("Sized") + " 8192 1"));
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_THAT(answer[1], ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
    EXPECT_EQ(answer[2], "8192");
    EXPECT_EQ(answer[3], "1");
    EXPECT_EQ(answer[4], "0") << "nobody watches a server that was just made";
}

struct OpenCase : kestrow::testing::NamedCase {
    std::string serverName;
    // 64 bits wide, so that a case such as -(1 << 40) reaches the client's open command whole
    // instead of being cut to 32 bits here.
    int64_t width;
    int64_t height;
    bool accepted;
};

class OutputOpen : public AcceptedClientTest, public ::testing::WithParamInterface<OpenCase> { };

// Checks the answer and the directory together: a refused open must publish nothing, an accepted
// one exactly one server.
TEST_P(OutputOpen, IsAcceptedOnlyWithinTheNameAndSizeLimits)
{
    const auto& open = GetParam();
    auto identifier = openOutput(*client, open.serverName, open.width, open.height);
    EXPECT_EQ(identifier.has_value(), open.accepted);
    EXPECT_EQ(serversNamed(open.serverName).size(), open.accepted ? 1u : 0u);
}

std::string repeated(const std::string& piece, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

// The limits are 256 bytes for a name and 1 to 8192 for each side, with cases inside and outside
// them. Each refused case breaks a single limit, so a failure points to it: Height8193 keeps the
// width at 16 and the name short.
INSTANTIATE_TEST_SUITE_P(Limits, OutputOpen,
    ::testing::Values(
        OpenCase { "Name256Bytes", repeated("n", 256), 16, 16, true },
        OpenCase { "Name257Bytes", repeated("n", 257), 16, 16, false },
        // 128 two-byte characters are 256 bytes; 129 are 258 bytes though far fewer than 256 characters.
        OpenCase { "Name256BytesOfTwoByteCharacters", repeated("\xc3\xa9", 128), 16, 16, true },
        OpenCase { "Name258BytesOfTwoByteCharacters", repeated("\xc3\xa9", 129), 16, 16, false },
        OpenCase { "EmptyName", "", 16, 16, true },
        OpenCase { "Width8192Height1", "wide", 8192, 1, true },
        OpenCase { "Width0", "zero", 0, 16, false },
        OpenCase { "Height8193", "tall", 16, 8193, false },
        OpenCase { "Width8193", "wider", 8193, 16, false },
        OpenCase { "NegativeWidth", "negative", -16, 16, false },
        OpenCase { "NegativeHeightBeyond32Bits", "huge", 16, -(int64_t(1) << 40), false }),
    kestrow::testing::caseName);

TEST_F(OutputTest, TwoOpensWithOneNameGiveTwoServers)
{
    auto first = openOutput(*client, "Twin");
    auto second = openOutput(*client, "Twin");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    auto servers = serversNamed("Twin");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_NE(framesharing::stringEntry(servers[0], framesharing::uuidKey), framesharing::stringEntry(servers[1], framesharing::uuidKey));
}

TEST_F(OutputTest, UnknownIdentifiersNameNothing)
{
    auto identifier = openOutput(*client, "Kept");
    ASSERT_TRUE(identifier);
    std::string lowerCase = *identifier;
    std::ranges::transform(lowerCase, lowerCase.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string& unknown : { std::string("00000000-0000-0000-0000-000000000000"), lowerCase, std::string("x") }) {
        EXPECT_EQ(client->ask("publish " + unknown), "publish 0") << unknown;
        EXPECT_EQ(client->ask("hasClients " + unknown), "hasClients 0") << unknown;
        EXPECT_EQ(client->ask("close " + unknown), "sent") << unknown;
    }
    // The closes above answer "sent" whatever they hit, so the directory has to show that the open
    // output survived them.
    EXPECT_EQ(serversNamed("Kept").size(), 1u);

    ASSERT_EQ(client->ask("close " + *identifier), "sent");
    // Besides its answer, this request gives the test a reply to wait for after the one-way close;
    // the directory check below relies on the service handling the two in order.
    EXPECT_EQ(client->ask("publish " + *identifier), "publish 0");
    EXPECT_TRUE(serversNamed("Kept").empty());
}

// An identifier counts only in the session that opened it, so the second client can neither
// publish nor close the first one's output. Its attempts must not cost it the connection either,
// unlike an open without a name.
TEST_F(OutputTest, AnIdentifierIsUnknownToEveryOtherSession)
{
    auto identifier = openOutput(*client, "Private");
    ASSERT_TRUE(identifier);
    auto other = startClient();
    EXPECT_EQ(other->ask("publish " + *identifier), "publish 0");
    EXPECT_EQ(other->ask("hasClients " + *identifier), "hasClients 0");
    EXPECT_EQ(other->ask("close " + *identifier), "sent");
    EXPECT_EQ(other->ask("state"), "state valid");
    EXPECT_EQ(serversNamed("Private").size(), 1u);
}

// Follows one frame across processes: the client draws into the surface it got from the service
// and asks for the publish, and a frame client in this process receives the result.
TEST_F(OutputTest, APublishedFrameReachesAFrameClientOfAnotherProcess)
{
    auto answer = words(client->ask("open " + hex("Frames") + " 64 32"));
    ASSERT_EQ(answer.size(), 5u);
    std::string identifier = answer[1];
    auto servers = serversNamed("Frames");
    ASSERT_EQ(servers.size(), 1u);

    auto receiver = framesharing::FrameClient::create(servers[0]);
    ASSERT_TRUE(receiver);
    // The receiver may become known to the service only after create() returns, and the publish
    // below must answer 1, so the test waits for it here.
    EXPECT_TRUE(eventually([&] { return client->ask("hasClients " + identifier) == "hasClients 1"; }));

    ASSERT_EQ(client->ask("draw " + identifier + " 90"), "drawn");
    EXPECT_EQ(client->ask("publish " + identifier), "publish 1");
    ASSERT_TRUE(eventually([&] { return (*receiver)->newestSurface() != nullptr; }));
    auto surface = (*receiver)->newestSurface();
    EXPECT_EQ(surface->width(), 64u);
    EXPECT_EQ(surface->height(), 32u);
    auto pixels = surface->map();
    ASSERT_TRUE(pixels);
    // Compares whole rows, any padding at their ends included, because the client's draw fills
    // everything its mapping covers.
    EXPECT_TRUE(std::ranges::all_of(pixels->first(surface->bytesPerRow() * surface->height()), [](std::byte b) { return b == std::byte { 90 }; }));

    (*receiver)->stop();
    surface.reset();
    receiver->reset();
    EXPECT_TRUE(eventually([&] { return client->ask("hasClients " + identifier) == "hasClients 0"; }));
    EXPECT_EQ(client->ask("publish " + identifier), "publish 0");
}

// SIGKILL leaves the client no chance to close anything, so the outputs have to go when its
// connection ends. Two of one name show that more than the first match is removed.
TEST_F(OutputTest, AKilledClientsServersLeaveTheDirectory)
{
    ASSERT_TRUE(openOutput(*client, "Doomed"));
    ASSERT_TRUE(openOutput(*client, "Doomed"));
    ASSERT_EQ(serversNamed("Doomed").size(), 2u);
    client->kill(SIGKILL);
    EXPECT_TRUE(eventually([&] { return serversNamed("Doomed").empty(); }));
    EXPECT_TRUE(service->isRunning());
}

TEST_F(OutputTest, AMessageWithoutItsNameEndsTheConnection)
{
    EXPECT_EQ(client->ask("nameless"), "error");
    // The error may reach the client before the invalidation does, so the state is polled; "state"
    // is the one command the client still answers after its connection has ended.
    EXPECT_TRUE(eventually([&] { return client->ask("state") == "state invalidated"; }));
    auto other = startClient();
    EXPECT_TRUE(openOutput(*other, "Still serving"));
}

} // namespace
} // namespace kestrow::servicetest
