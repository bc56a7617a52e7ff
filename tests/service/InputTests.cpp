// Inputs: the source list and subscriptions to frame servers of other processes (here, servers
// that the test publishes itself), over the real connection.

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/framesharing/ServerUuid.hpp"
#include "platform/ipc/Limits.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/NamedCase.hpp"
#include "tests/service/ServiceTest.hpp"

#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <sys/file.h>

namespace kestrow::servicetest {
namespace {

using ::testing::HasSubstr;

class InputTest : public AcceptedClientTest {
protected:
    // A server of this process with one frame published, so that inputs have a surface.
    std::shared_ptr<framesharing::FrameServer> publishServer(const std::string& name, uint8_t fill = 7)
    {
        auto server = framesharing::FrameServer::create(name, { "Test Source" });
        EXPECT_TRUE(server);
        if (!server)
            return nullptr;
        auto surface = (*server)->surfaceWithWidth(32, 16);
        EXPECT_TRUE(surface);
        if (surface) {
            auto pixels = (*surface)->map();
            if (pixels)
                std::ranges::fill(*pixels, std::byte { fill });
        }
        (*server)->publish();
        return *server;
    }

    // The client's answer for one input: its words once a frame has arrived (a new subscription
    // has none until the server's newest frame reached the service), or the last answer.
    std::vector<std::string> input(const std::string& uuid)
    {
        std::vector<std::string> answer;
        eventually([&] {
            answer = words(client->ask("input " + uuid));
            return answer.size() == 5;
        }, 5s);
        return answer;
    }
    // The width of the input's surface, or "none".
    std::string inputWidth(const std::string& uuid)
    {
        auto answer = input(uuid);
        return answer.size() == 5 ? answer[2] : answer.size() == 2 ? answer[1] : "?";
    }
};

TEST_F(InputTest, WithNoServersTheSourceListIsAnEmptyArray)
{
    EXPECT_EQ(client->ask("sources"), "sources []");
}

TEST_F(InputTest, TheSourceListNamesEveryServerAndTheClientsOwnOutputs)
{
    auto server = publishServer("Camera \"1\"");
    ASSERT_TRUE(openOutput(*client, "Mine"));
    std::string list = client->ask("sources");
    EXPECT_THAT(list, HasSubstr("{\"uuid\":\"" + server->uuid() + "\",\"applicationName\":\"Test Source\",\"serverName\":\"Camera \\\"1\\\"\"}"));
    EXPECT_THAT(list, HasSubstr("\"serverName\":\"Mine\""));
}

// A server whose entry lacks the name entries, as another program might write it: the lock on
// the entry is what makes it live.
TEST_F(InputTest, MissingOrNonStringNamesGetFallbacks)
{
    auto location = framesharing::Directory::location();
    ASSERT_TRUE(location);
    auto uuid = framesharing::makeServerUuid();
    ASSERT_TRUE(uuid);
    std::string entry = *location + "/00000000000000000001-" + *uuid;
    std::ofstream(entry) << "{\"ServerName\": 12}";
    auto held = system::open(entry, O_RDONLY);
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);

    EXPECT_THAT(client->ask("sources"),
        HasSubstr("{\"uuid\":\"" + *uuid + "\",\"applicationName\":\"Unknown App\",\"serverName\":\"Untitled Server\"}"));
}

TEST_F(InputTest, AnInputIsTheServersSurfaceWithItsContent)
{
    auto server = publishServer("Source", 42);
    auto answer = input(server->uuid());
    ASSERT_EQ(answer.size(), 5u);
    EXPECT_EQ(answer[2], "32");
    EXPECT_EQ(answer[3], "16");
    EXPECT_EQ(answer[4], "42");
}

TEST_F(InputTest, TwoRequestsForOneSourceMakeOneSubscription)
{
    auto server = publishServer("Source");
    auto first = input(server->uuid());
    auto second = words(client->ask("input " + server->uuid()));
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first, second);
    ASSERT_TRUE(eventually([&] { return server->hasClients(); }));
    // One stop ends the only subscription; a second one would keep the server watched.
    EXPECT_EQ(client->ask("stopInput " + server->uuid()), "sent");
    EXPECT_TRUE(eventually([&] { return !server->hasClients(); }));
}

TEST_F(InputTest, UuidsAreComparedExactly)
{
    auto server = publishServer("Source");
    std::string upperCase = server->uuid();
    std::ranges::transform(upperCase, upperCase.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Subscribed first, so a request that matched loosely would find the subscription's frame.
    ASSERT_EQ(inputWidth(server->uuid()), "32");
    EXPECT_EQ(client->ask("input " + upperCase), "input none");
    EXPECT_EQ(client->ask("input " + server->uuid() + "0"), "input none");
    EXPECT_EQ(client->ask("input ../" + server->uuid()), "input none");
}

TEST_F(InputTest, ASeventeenthSourceIsRefusedUntilAnInputStops)
{
    std::vector<std::shared_ptr<framesharing::FrameServer>> servers;
    for (int i = 0; i < 17; ++i)
        servers.push_back(publishServer("Source " + std::to_string(i)));
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(inputWidth(servers[i]->uuid()), "32") << "input " << i;
    EXPECT_EQ(client->ask("input " + servers[16]->uuid()), "input none");
    EXPECT_FALSE(eventually([&] { return servers[16]->hasClients(); }, 1s)) << "a 17th subscription was made";
    EXPECT_EQ(client->ask("stopInput " + servers[3]->uuid()), "sent");
    EXPECT_EQ(inputWidth(servers[16]->uuid()), "32");
}

TEST_F(InputTest, AVanishedSourcesSubscriptionIsDroppedOnItsNextRequest)
{
    std::vector<std::shared_ptr<framesharing::FrameServer>> servers;
    for (int i = 0; i < 17; ++i)
        servers.push_back(publishServer("Source " + std::to_string(i)));
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(inputWidth(servers[i]->uuid()), "32") << "input " << i;
    servers[5]->stop();

    // Until it is asked for again, the stale subscription still counts.
    EXPECT_EQ(client->ask("input " + servers[16]->uuid()), "input none");
    EXPECT_FALSE(eventually([&] { return servers[16]->hasClients(); }, 1s)) << "a 17th subscription was made";
    EXPECT_TRUE(eventually([&] { return client->ask("input " + servers[5]->uuid()) == "input none"; }));
    EXPECT_EQ(inputWidth(servers[16]->uuid()), "32");
}

struct OfferedSize : kestrow::testing::NamedCase {
    uint64_t width;
    uint64_t height;
    bool forwarded;
};

class InputSizeTest : public InputTest, public ::testing::WithParamInterface<OfferedSize> { };

// A server of another program may offer surfaces far past the protocol's 8192 pixels a side, which
// frame-sharing clients take; the service passes on only what the protocol allows. (Surfaces are
// sparse memfds: a 16384-pixel square is a gigabyte to map, but nothing until written.)
TEST_P(InputSizeTest, OnlySurfacesWithinTheProtocolsSizeAreForwarded)
{
    auto server = publishServer("Source");
    auto small = input(server->uuid());
    ASSERT_EQ(small.size(), 5u);
    ASSERT_EQ(small[2], "32");

    ASSERT_TRUE(server->surfaceWithWidth(GetParam().width, GetParam().height));
    server->publish();
    // Once the service holds the new surface, its answer is no longer the small one.
    std::vector<std::string> answer;
    ASSERT_TRUE(eventually([&] {
        answer = words(client->ask("input " + server->uuid()));
        return answer != small;
    }));
    if (GetParam().forwarded) {
        ASSERT_EQ(answer.size(), 5u);
        EXPECT_EQ(answer[2], std::to_string(GetParam().width));
        EXPECT_EQ(answer[3], std::to_string(GetParam().height));
    } else {
        EXPECT_EQ(answer, (std::vector<std::string> { "input", "none" }));
    }
    EXPECT_EQ(client->ask("state"), "state valid");
}

INSTANTIATE_TEST_SUITE_P(Sizes, InputSizeTest,
    ::testing::Values(OfferedSize { "Widest", 8192, 1, true }, OfferedSize { "Tallest", 1, 8192, true },
        OfferedSize { "TooWide", 8193, 1, false }, OfferedSize { "TooTall", 1, 8193, false },
        OfferedSize { "GigabyteSquare", 16384, 16384, false }),
    kestrow::testing::caseName);

// Descriptions may hold 64 KiB each, so a few dozen servers with long names make a list larger than
// one message carries. That list counts as one that cannot be encoded (no list), and the client
// keeps its connection; once it fits again, it is sent again.
TEST_F(InputTest, AListTooLongForOneMessageComesAsNoListAndTheConnectionStays)
{
    const std::string longName(60 * 1024, 'n');
    std::vector<std::shared_ptr<framesharing::FrameServer>> servers;
    for (size_t listed = 0; listed <= ipc::maxMessageSize; listed += longName.size()) {
        auto server = framesharing::FrameServer::create(longName, { "Test Source" });
        ASSERT_TRUE(server);
        servers.push_back(std::move(*server));
    }
    EXPECT_EQ(client->ask("sources"), "sources empty");
    EXPECT_EQ(client->ask("state"), "state valid");

    servers.resize(2);
    auto list = client->ask("sources");
    EXPECT_THAT(list, HasSubstr(servers[0]->uuid()));
    EXPECT_THAT(list, HasSubstr(servers[1]->uuid()));
}

TEST_F(InputTest, AKilledClientsSubscriptionsStop)
{
    auto server = publishServer("Watched");
    ASSERT_EQ(inputWidth(server->uuid()), "32");
    ASSERT_TRUE(eventually([&] { return server->hasClients(); }));
    client->kill(SIGKILL);
    EXPECT_TRUE(eventually([&] { return !server->hasClients(); }));
}

} // namespace
} // namespace kestrow::servicetest
