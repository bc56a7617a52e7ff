// A runtime directory whose path leaves no room in an AF_UNIX address for the sockets under it:
// the service still listens, and its clients still publish and receive frames through it.

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "tests/service/ServiceTest.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/un.h>

namespace kestrow::servicetest {
namespace {

class LongRuntimeDirectoryTest : public AcceptedClientTest {
protected:
    static constexpr size_t runtimeLength = 150;

    void prepareSession() override
    {
        auto runtime = (root() / "run").string() + "/";
        runtime += std::string(runtimeLength - runtime.size(), 'r');
        ASSERT_EQ(runtime.size(), runtimeLength);
        std::filesystem::create_directory(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
};

TEST_F(LongRuntimeDirectoryTest, OutputsAndInputsTravelThroughTheService)
{
    ASSERT_GE(socketPath().string().size(), sizeof(sockaddr_un::sun_path));

    // Published through the service, received by a frame client of this process.
    auto answer = words(client->ask("open " + hex("Far Away") + " 64 32"));
    ASSERT_EQ(answer.size(), 5u) << "the output was refused";
    const std::string identifier = answer[1];
    auto servers = framesharing::Directory::servers();
    ASSERT_TRUE(servers);
    ASSERT_EQ(servers->size(), 1u);
    auto receiver = framesharing::FrameClient::create(servers->front());
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(eventually([&] { return client->ask("hasClients " + identifier) == "hasClients 1"; }));
    ASSERT_EQ(client->ask("draw " + identifier + " 90"), "drawn");
    EXPECT_EQ(client->ask("publish " + identifier), "publish 1");
    ASSERT_TRUE(eventually([&] { return (*receiver)->newestSurface() != nullptr; }));
    auto pixels = (*receiver)->newestSurface()->map();
    ASSERT_TRUE(pixels);
    EXPECT_EQ((*pixels)[0], std::byte { 90 });

    // Published by a server of this process, received by the client through the service.
    auto source = framesharing::FrameServer::create("Source", { "Test Source" });
    ASSERT_TRUE(source);
    auto surface = (*source)->surfaceWithWidth(32, 16);
    ASSERT_TRUE(surface);
    auto sourcePixels = (*surface)->map();
    ASSERT_TRUE(sourcePixels);
    std::ranges::fill(*sourcePixels, std::byte { 7 });
    (*source)->publish();
    std::vector<std::string> input;
    EXPECT_TRUE(eventually([&] {
        input = words(client->ask("input " + (*source)->uuid()));
        return input.size() == 5;
    }));
    EXPECT_EQ(input, (std::vector<std::string> { "input", input.size() == 5 ? input[1] : "", "32", "16", "7" }));

    (*receiver)->stop();
}

} // namespace
} // namespace kestrow::servicetest
