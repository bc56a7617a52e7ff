// Polling the source list and receiving sources as textures: one timer and one request at a time,
// one outstanding inputSurface request per source, the same texture object while the surface and
// the device stay, the kit's own rule for which surfaces become textures, and inputs dropped with
// their source or their connection.

#include "kit/testing/BridgeClientProbe.hpp"
#include "kit/testing/BridgeClientTest.hpp"
#include "kit/testing/TestDevice.hpp"
#include "platform/gpu/CpuDevice.hpp"
#include "platform/gpu/Texture.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/surface/testing/SurfaceTestSupport.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace kestrow {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClientTest;
using testing::SourcesCall;
using testing::eventually;
using testing::serveMainQueueFor;
using testing::sourceList;
using testing::TestDevice;

constexpr auto sourcesSelector = BridgeServiceProtocol::sourcesSelector;
constexpr auto inputSurfaceSelector = BridgeServiceProtocol::inputSurfaceSelector;
constexpr auto stopInputSelector = BridgeServiceProtocol::stopInputSelector;

class BridgeClientInputTest : public BridgeClientTest {
protected:
    // Answers every inputSurface request with whatever `answer` holds at the time.
    void answerInputsWith(std::shared_ptr<Surface> surface)
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(surface);
        service->onInputSurface([this](const std::string&, BridgeServiceProtocol::SurfaceReply& reply) {
            std::lock_guard lock(m_mutex);
            reply(m_answer);
        });
    }

    // Calls inputTexture until the client has a texture for the source; the texture or null.
    std::shared_ptr<gpu::Texture> textureOnceAnswered(BridgeClient& client, const std::string& uuid,
        const std::shared_ptr<gpu::Device>& device)
    {
        std::shared_ptr<gpu::Texture> texture;
        eventually([&] { return (texture = client.inputTexture(uuid, device)) != nullptr; });
        return texture;
    }

    void TearDown() override
    {
        answerInputsWith(nullptr);
        BridgeClientTest::TearDown();
    }

private:
    std::mutex m_mutex;
    std::shared_ptr<Surface> m_answer;
};

// With every reply answered at once, a second timer would double the requests. The connection is
// opened first, so that the time to the first request is the timer's alone.
TEST_F(BridgeClientInputTest, StartTwiceMakesOneTimerWhoseFirstRequestGoesAtOnce)
{
    auto client = makeClient();
    client->stopInput("opens the connection");
    ASSERT_TRUE(service->waitForMessages(stopInputSelector, 1));
    auto started = std::chrono::steady_clock::now();
    client->start();
    client->start();
    ASSERT_TRUE(service->waitForMessages(sourcesSelector, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
    serveMainQueueFor(1500ms);
    EXPECT_EQ(service->messages(sourcesSelector).size(), 2u);
}

TEST_F(BridgeClientInputTest, ASourceGivesNothingThenATextureThenTheSameTextureWhileItsSurfaceStays)
{
    service->onInputSurface([this](const std::string&, BridgeServiceProtocol::SurfaceReply& reply) { heldSurfaces.hold(reply); });
    auto device = gpu::CpuDevice::create();
    auto client = makeClient();

    EXPECT_EQ(client->inputTexture("source", device), nullptr);
    EXPECT_EQ(client->inputTexture("source", device), nullptr);
    ASSERT_TRUE(heldSurfaces.waitFor(1));
    serveMainQueueFor(50ms);
    EXPECT_EQ(service->messages(inputSurfaceSelector).size(), 1u) << "a second request while one is outstanding";

    auto surface = *Surface::create(64, 32);
    answerInputsWith(surface);
    heldSurfaces.answer(0, surface);
    auto texture = textureOnceAnswered(*client, "source", device);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->width(), 64u);
    EXPECT_EQ(texture->surface()->surfaceID(), surface->surfaceID());

    // Each reply brings the same memory as a new surface object; the texture stays.
    size_t requests = service->messages(inputSurfaceSelector).size();
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(client->inputTexture("source", device), texture);
        return service->messages(inputSurfaceSelector).size() >= requests + 2;
    }));
    EXPECT_EQ(client->inputTexture("source", device), texture);

    // Another surface (as after the publisher changed size) makes another texture.
    answerInputsWith(*Surface::create(16, 8));
    ASSERT_TRUE(eventually([&] { return client->inputTexture("source", device) != texture; }));
    auto resized = client->inputTexture("source", device);
    ASSERT_NE(resized, nullptr);
    EXPECT_EQ(resized->width(), 16u);
}

struct SurfaceCase : kestrow::testing::NamedCase {
    SurfaceGeometry geometry;
    bool accepted;
};

SurfaceGeometry withFormat(SurfaceGeometry geometry, uint32_t pixelFormat)
{
    geometry.pixelFormat = pixelFormat;
    return geometry;
}

SurfaceGeometry withPlanes(SurfaceGeometry geometry, uint32_t planeCount)
{
    geometry.planeCount = planeCount;
    return geometry;
}

SurfaceGeometry withElementSize(SurfaceGeometry geometry, uint32_t bytesPerElement)
{
    geometry.bytesPerElement = bytesPerElement;
    return geometry;
}

using testing::bgraGeometry;

class InputSurfaceRuleTest : public BridgeClientInputTest, public ::testing::WithParamInterface<SurfaceCase> { };

// The device here takes any surface, so a refusal is the kit's own. A side of 0 and a row shorter
// than 4 × width never get this far: the surface layer refuses to adopt them from a peer.
TEST_P(InputSurfaceRuleTest, AReceivedSurfaceBecomesATextureOnlyWhenItFitsTheRule)
{
    auto surface = testing::surfaceWithGeometry(GetParam().geometry);
    ASSERT_NE(surface, nullptr);
    answerInputsWith(surface);
    auto device = TestDevice::create(1);
    auto client = makeClient();

    EXPECT_EQ(client->inputTexture("source", device), nullptr);
    ASSERT_TRUE(eventually([&] { return !BridgeClientProbe::isPending(*client, "source"); }));
    auto texture = client->inputTexture("source", device);
    if (GetParam().accepted) {
        ASSERT_NE(texture, nullptr);
        EXPECT_EQ(texture->width(), GetParam().geometry.width);
        EXPECT_EQ(texture->height(), GetParam().geometry.height);
        EXPECT_EQ(texture->pixelFormat(), gpu::PixelFormat::bgra8Unorm);
        EXPECT_EQ(texture->usage(), gpu::TextureUsage::shaderRead);
    } else {
        EXPECT_EQ(texture, nullptr);
        EXPECT_EQ(device->texturesMade(), 0u);
    }
}

constexpr uint32_t rgba = 0x52474241; // 'RGBA'

INSTANTIATE_TEST_SUITE_P(Geometries, InputSurfaceRuleTest,
    ::testing::Values(SurfaceCase { "Width8192", bgraGeometry(8192, 1, 8192 * 4), true },
        SurfaceCase { "Width8193", bgraGeometry(8193, 1, 8193 * 4), false },
        SurfaceCase { "Height8192", bgraGeometry(1, 8192, 4), true },
        SurfaceCase { "Height8193", bgraGeometry(1, 8193, 4), false },
        SurfaceCase { "NoPixelFormat", withFormat(bgraGeometry(5, 3, 20), 0), true },
        SurfaceCase { "RGBA", withFormat(bgraGeometry(5, 3, 20), rgba), false },
        SurfaceCase { "Planar", withPlanes(bgraGeometry(5, 3, 20), 2), false },
        SurfaceCase { "TwoBytesPerElement", withElementSize(bgraGeometry(5, 3, 20), 2), false },
        SurfaceCase { "RowsOfExactlyFourTimesWidth", bgraGeometry(5, 3, 20), true },
        SurfaceCase { "PaddedRows", bgraGeometry(5, 3, 64), true }),
    kestrow::testing::caseName);

// A registryID says which textures a device can use (each Vulkan device object has its own; every
// CPU device shares one): a device with the same one gets the same texture, any other a new one.
TEST_F(BridgeClientInputTest, TheTextureIsMadeAgainOnlyForADeviceWithAnotherRegistryID)
{
    answerInputsWith(*Surface::create(8, 8));
    auto first = TestDevice::create(1);
    auto sharingTextures = TestDevice::create(1);
    auto other = TestDevice::create(2);
    auto client = makeClient();

    auto texture = textureOnceAnswered(*client, "source", first);
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(client->inputTexture("source", sharingTextures), texture);
    auto onOther = client->inputTexture("source", other);
    ASSERT_NE(onOther, nullptr);
    EXPECT_EQ(onOther->device(), other);
    auto back = client->inputTexture("source", first);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->device(), first);
    EXPECT_NE(back, texture);
}

struct ListCase : kestrow::testing::NamedCase {
    ipc::Data reply;
    std::vector<std::string> delivered;
};

class AcceptedListTest : public BridgeClientInputTest, public ::testing::WithParamInterface<ListCase> { };

// Unreadable or empty data counts as an empty list. Inputs the list does not name go on the
// client's side only; the service is not told.
TEST_P(AcceptedListTest, AnAcceptedListIsDeliveredAndDropsTheInputsItDoesNotName)
{
    answerInputsWith(*Surface::create(8, 8));
    service->onSources([](BridgeServiceProtocol::SourcesReply& reply) { reply(GetParam().reply); });
    auto device = TestDevice::create(1);
    auto client = makeClient();
    ASSERT_NE(textureOnceAnswered(*client, "listed", device), nullptr);
    ASSERT_NE(textureOnceAnswered(*client, "unlisted", device), nullptr);

    client->start();
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(calls[0], (SourcesCall { GetParam().delivered, true }));
    bool listed = !GetParam().delivered.empty();
    EXPECT_EQ(BridgeClientProbe::hasInput(*client, "listed"), listed);
    EXPECT_FALSE(BridgeClientProbe::hasInput(*client, "unlisted"));
    EXPECT_EQ(client->inputTexture("unlisted", device), nullptr);
    serveMainQueueFor(50ms);
    EXPECT_TRUE(service->messages(stopInputSelector).empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, AcceptedListTest,
    ::testing::Values(ListCase { "ListingAnother", sourceList({ "listed" }), { "listed" } },
        ListCase { "EmptyData", {}, {} },
        ListCase { "Unreadable", { std::byte('[') }, {} }),
    kestrow::testing::caseName);

TEST_F(BridgeClientInputTest, ALossDropsTheInputsAndTheNextCallAsksAgainOnTheNewConnection)
{
    answerInputsWith(*Surface::create(8, 8));
    auto device = TestDevice::create(1);
    auto client = makeClient();
    ASSERT_NE(textureOnceAnswered(*client, "source", device), nullptr);

    service->dropConnections();
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(calls[0], (SourcesCall { {}, false }));
    EXPECT_FALSE(BridgeClientProbe::hasInput(*client, "source"));
    EXPECT_EQ(client->inputTexture("source", device), nullptr);
    ASSERT_TRUE(service->waitUntil([](const auto& service) {
        auto requests = service.messages(inputSurfaceSelector);
        return !requests.empty() && requests.back().connection == 2;
    }));
    EXPECT_NE(textureOnceAnswered(*client, "source", device), nullptr);
}

TEST_F(BridgeClientInputTest, StopInputForgetsTheInputAndOpensAConnectionToTellTheService)
{
    auto client = makeClient();
    client->stopInput("source");
    ASSERT_TRUE(service->waitForMessages(stopInputSelector, 1));
    auto sent = service->messages(stopInputSelector)[0];
    EXPECT_EQ(sent.arguments, std::vector<std::string> { "source" });
    EXPECT_EQ(sent.connection, 1u);

    answerInputsWith(*Surface::create(8, 8));
    auto device = TestDevice::create(1);
    ASSERT_NE(textureOnceAnswered(*client, "source", device), nullptr);
    client->stopInput("source");
    EXPECT_FALSE(BridgeClientProbe::hasInput(*client, "source"));
    EXPECT_TRUE(service->waitForMessages(stopInputSelector, 2));
}

} // namespace
} // namespace kestrow
