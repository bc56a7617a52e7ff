// A BridgeClient in this process against the real service, started from the build's bundle, with
// a frame source published by another process. The service is killed (as a crash would end it)
// and started again; the client must come back by itself.

#include "kit/BridgeClient.hpp"
#include "kit/testing/BridgeClientProbe.hpp"
#include "kit/testing/BridgeClientTest.hpp"
#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/CpuTexture.hpp"
#include "tests/kit/KitClientTest.hpp"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

namespace kestrow::servicetest {
namespace {

using testing::serveMainQueueUntil;

class ClientRestartTest : public KitClientTest {
protected:
    struct Call {
        std::vector<BridgeSource> sources;
        bool connected;
    };

    // Serves the main queue until the latest onSources call lists the source as connected.
    ::testing::AssertionResult waitUntilListed(const std::string& uuid, ChildProcess& service)
    {
        bool listed = serveMainQueueUntil([&] {
            return !calls.empty() && calls.back().connected
                && std::ranges::any_of(calls.back().sources, [&](const auto& source) { return source.uuid == uuid; });
        }, 30s);
        if (listed)
            return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure() << "not listed after " << calls.size() << " reports";
        if (!calls.empty())
            failure << ", the last " << (calls.back().connected ? "connected" : "not connected") << " with "
                    << calls.back().sources.size() << " sources";
        if (!service.isRunning())
            failure << "; the service ended:\n" << service.errorOutput();
        return failure;
    }

    std::vector<Call> calls;
};

// The input's texture a few frames apart shows other pixels while the publisher's frames arrive.
// (A texture shows one held frame: the newer ones come in the textures of the later calls.)
bool framesArrive(BridgeClient& client, const std::string& uuid, const std::shared_ptr<gpu::Device>& device,
    const gpu::Texture& texture)
{
    auto bytes = static_cast<const gpu::CpuTexture&>(texture).bytes();
    std::vector<std::byte> first(bytes.begin(), bytes.end());
    return eventually([&] {
        auto newest = client.inputTexture(uuid, device);
        if (!newest)
            return false;
        auto now = static_cast<const gpu::CpuTexture&>(*newest).bytes();
        return !std::equal(first.begin(), first.end(), now.begin(), now.end());
    });
}

TEST_F(ClientRestartTest, AClientSurvivesTheServiceBeingKilledAndStartedAgain)
{
    if (IsSkipped() || HasFatalFailure())
        return;
    auto service = startListeningService();
    ASSERT_TRUE(service);
    auto publisher = startPublisher("Restart");
    const std::string& uuid = publisher.uuid;
    ASSERT_FALSE(uuid.empty()) << "the publisher announced no source";

    BridgeConfiguration configuration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt);
    auto client = BridgeClient::create(configuration, [] { return true; });
    client->onSources = [&](std::vector<BridgeSource> sources, bool connected) {
        calls.push_back({ std::move(sources), connected });
    };
    auto device = gpu::CpuDevice::create();
    client->start();
    ASSERT_TRUE(waitUntilListed(uuid, *service));
    std::shared_ptr<gpu::Texture> texture;
    ASSERT_TRUE(serveMainQueueUntil([&] { return (texture = client->inputTexture(uuid, device)) != nullptr; }));
    EXPECT_TRUE(framesArrive(*client, uuid, device, *texture));
    serveMainQueueUntil([] { return false; }, 50ms);
    ASSERT_TRUE(std::ranges::all_of(calls, &Call::connected))
        << "the connection was lost before the service was killed"
        << (service->isRunning() ? std::string() : "; the service ended:\n" + service->errorOutput());
    Uuid epoch = BridgeClientProbe::epoch(*client);

    service->kill(SIGKILL);
    ASSERT_TRUE(service->waitForExit(10s));
    ASSERT_TRUE(serveMainQueueUntil([&] { return !calls.back().connected; }));
    EXPECT_TRUE(calls.back().sources.empty());
    EXPECT_NE(BridgeClientProbe::epoch(*client), epoch);

    service = startListeningService();
    ASSERT_TRUE(service);
    ASSERT_TRUE(waitUntilListed(uuid, *service));
    std::shared_ptr<gpu::Texture> again;
    ASSERT_TRUE(serveMainQueueUntil([&] { return (again = client->inputTexture(uuid, device)) != nullptr; }));
    EXPECT_TRUE(framesArrive(*client, uuid, device, *again));

    client.reset();
    texture.reset();
    again.reset();
    publisher.process.reset();
    service.reset();
}

} // namespace
} // namespace kestrow::servicetest
