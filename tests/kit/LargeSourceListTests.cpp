// A viewer (a BridgeClient in this process, polling the source list and taking an input's frames)
// against the real service, while the frame-sharing directory holds servers with names so long
// that each list nearly fills a message, as any program of the user can make it.

#include "kit/BridgeClient.hpp"
#include "kit/testing/BridgeClientTest.hpp"
#include "platform/framesharing/FrameServer.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/ipc/Limits.hpp"
#include "tests/kit/KitClientTest.hpp"

#include <gtest/gtest.h>

namespace kestrow::servicetest {
namespace {

using testing::serveMainQueueUntil;

using LargeSourceListTest = KitClientTest;

TEST_F(LargeSourceListTest, AViewerKeepsItsConnectionThroughListsOfNearlyAMessageWhileItTakesFrames)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    auto service = startListeningService();
    ASSERT_TRUE(service);
    auto publisher = startPublisher("Viewed");
    ASSERT_FALSE(publisher.uuid.empty()) << "the publisher announced no source";

    // Descriptions hold up to 64 KiB: servers with 60 KiB names make a list of some 3.5 MB.
    const std::string longName(60 * 1024, 'n');
    std::vector<std::shared_ptr<framesharing::FrameServer>> servers;
    while ((servers.size() + 2) * longName.size() < ipc::maxMessageSize * 7 / 8) {
        auto server = framesharing::FrameServer::create(longName, { "Test Source" });
        ASSERT_TRUE(server);
        servers.push_back(std::move(*server));
    }

    BridgeConfiguration configuration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt);
    auto client = BridgeClient::create(configuration, [] { return true; });
    size_t fullLists = 0;
    bool everDisconnected = false;
    client->onSources = [&](std::vector<BridgeSource> sources, bool connected) {
        everDisconnected = everDisconnected || !connected;
        if (sources.size() == servers.size() + 1)
            ++fullLists;
    };
    auto device = gpu::CpuDevice::create();
    client->start();
    // Asks for the input's frame as a render loop does, every few milliseconds, while the lists come
    // once a second.
    std::shared_ptr<gpu::Texture> texture;
    bool listed = serveMainQueueUntil([&] {
        if (auto current = client->inputTexture(publisher.uuid, device))
            texture = std::move(current);
        return (fullLists >= 3 && texture) || everDisconnected;
    }, 60s);
    EXPECT_TRUE(listed) << fullLists << " full lists" << (service->isRunning() ? "" : "; the service ended:\n" + service->errorOutput());
    EXPECT_FALSE(everDisconnected) << "the connection was lost after " << fullLists << " full lists";
    EXPECT_TRUE(texture) << "no frame of the viewed server arrived";

    client.reset();
    texture.reset();
    servers.clear();
    publisher.process.reset();
    service.reset();
}

} // namespace
} // namespace kestrow::servicetest
