// The client's one connection to the service: opened lazily and only when canConnect agrees,
// dropped whole on a loss (reported once), named by an epoch that only a loss renews, and the build
// requirement sent once per epoch on a connection of its own.

#include "kit/BridgeOutput.hpp"
#include "kit/testing/BridgeClientProbe.hpp"
#include "kit/testing/BridgeClientTest.hpp"
#include "kit/testing/TestDevice.hpp"
#include "platform/ipc/Limits.hpp"
#include "platform/ipc/ServiceSocketPath.hpp"
#include "platform/system/LocalSocketAddress.hpp"
#include "platform/system/System.hpp"
#include "platform/surface/Surface.hpp"
#include "platform/system/testing/NamedCase.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>

namespace kestrow {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClientTest;
using testing::ScriptableBridgeService;
using testing::SourcesCall;
using testing::serveMainQueueFor;
using testing::serveMainQueueUntil;
using testing::sourceList;
using Message = ScriptableBridgeService::Message;

constexpr auto sourcesSelector = BridgeServiceProtocol::sourcesSelector;
constexpr auto inputSurfaceSelector = BridgeServiceProtocol::inputSurfaceSelector;
constexpr auto inputRingSelector = BridgeServiceProtocol::inputRingSelector;
constexpr auto requireBridgeBuildSelector = BridgeServiceProtocol::requireBridgeBuildSelector;

using BridgeClientConnectionTest = BridgeClientTest;

TEST_F(BridgeClientConnectionTest, ANewClientOpensNothingAndAsksNothingUntilAnOperationNeedsTheService)
{
    std::atomic<int> asked = 0;
    auto client = makeClient(std::nullopt, [&] { return ++asked, true; });
    serveMainQueueFor(50ms);
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(BridgeClientProbe::hasConnection(*client));
    EXPECT_EQ(service->connectionsAccepted(), 0u);

    auto device = testing::TestDevice::create(1);
    EXPECT_EQ(client->inputTexture("source", device), nullptr);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(service->waitForMessages(inputSurfaceSelector, 1));
    EXPECT_EQ(service->connectionsAccepted(), 1u);
}

TEST_F(BridgeClientConnectionTest, ARefusingCanConnectIsAskedAtEveryUseAndNothingIsOpenedOrReported)
{
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto client = makeClient(std::nullopt, [asked] { return ++*asked, false; });
    auto device = testing::TestDevice::create(1);

    EXPECT_EQ(client->inputTexture("source", device), nullptr);
    EXPECT_EQ(client->inputTexture("source", device), nullptr);
    client->stopInput("source");
    EXPECT_EQ(*asked, 3);
    client->start(); // its first tick asks at once
    EXPECT_TRUE(serveMainQueueUntil([&] { return *asked >= 4; }));

    serveMainQueueFor(100ms);
    EXPECT_FALSE(BridgeClientProbe::hasConnection(*client));
    EXPECT_EQ(service->connectionsAccepted(), 0u);
    EXPECT_EQ(device->texturesMade(), 0u);
    EXPECT_TRUE(calls.empty());
}

// A loss with a request outstanding reaches the client three times (the request's error handler,
// the interruption, the invalidation); the application hears of it once, and then of the next
// connection's list.
TEST_F(BridgeClientConnectionTest, ALossIsReportedOnceAndRenewsTheEpochWhichConnectingLeavesAlone)
{
    auto stallFirst = std::make_shared<std::atomic<bool>>(true);
    service->onSources([this, stallFirst](BridgeServiceProtocol::SourcesReply& reply) {
        if (stallFirst->exchange(false))
            heldSources.hold(reply);
        else
            reply(sourceList({ "after" }));
    });
    auto client = makeClient();
    Uuid atCreation = BridgeClientProbe::epoch(*client);
    client->start();
    ASSERT_TRUE(heldSources.waitFor(1));
    EXPECT_TRUE(BridgeClientProbe::hasConnection(*client));
    EXPECT_EQ(BridgeClientProbe::epoch(*client), atCreation);

    service->dropConnections();
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(calls, (std::vector<SourcesCall> { { {}, false }, { { "after" }, true } }));
    Uuid afterLoss = BridgeClientProbe::epoch(*client);
    EXPECT_NE(afterLoss, atCreation);
    EXPECT_EQ(service->connectionsAccepted(), 2u);

    // The reconnection did not renew it.
    serveMainQueueFor(50ms);
    EXPECT_EQ(BridgeClientProbe::epoch(*client), afterLoss);
    EXPECT_EQ(std::ranges::count(calls, false, &SourcesCall::connected), 1);
}

// An attempt that never worked (no service, or one that hangs up before answering, as it does on
// a client it refuses) is not repeated for a second, however often the application asks for the
// service: a render loop must not reconnect at its frame rate. Each attempt is reported once.
enum class Service {
    none,        // no socket file at all (ENOENT)
    gone,        // the socket file of a service that has exited, which nothing listens on (ECONNREFUSED)
    refusing,    // listens, and hangs up on this client
};

struct FailedAttemptCase : testing::NamedCase {
    Service service;
};

class FailedAttemptTest : public BridgeClientTest, public ::testing::WithParamInterface<FailedAttemptCase> { };

TEST_P(FailedAttemptTest, IsTriedAgainASecondLaterHoweverOftenTheServiceIsAskedFor)
{
    service.reset();
    if (GetParam().service == Service::refusing) {
        // It requires of its clients what this program is not.
        service = ScriptableBridgeService::create(configuration().serviceName(),
            configuration().clientRequirement() + " and identifier \"org.example.nobody\"");
        ASSERT_TRUE(service);
    } else if (GetParam().service == Service::gone) {
        // What a service that exited at once (its idle exit) leaves: the socket file it listened on.
        auto directory = ipc::serviceDirectory(configuration().serviceName());
        ASSERT_TRUE(directory);
        ASSERT_TRUE(system::ensurePrivateDirectory(*directory, 0700));
        auto address = system::LocalSocketAddress::inDirectory(*directory, ipc::serviceSocketName);
        auto socket = system::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_TRUE(address && socket);
        ASSERT_TRUE(address->bind(socket->get()));
        ASSERT_EQ(::listen(socket->get(), 4), 0);
    }
    std::vector<std::chrono::steady_clock::time_point> attempts; // asked on this thread alone
    auto client = makeClient(std::nullopt, [&] {
        attempts.push_back(std::chrono::steady_clock::now());
        return true;
    });
    auto device = testing::TestDevice::create(1);
    // Asked for a texture every few milliseconds, as a render loop would.
    ASSERT_TRUE(serveMainQueueUntil([&] {
        EXPECT_EQ(client->inputTexture("source", device), nullptr);
        return attempts.size() >= 2;
    }));
    EXPECT_GE(attempts[1] - attempts[0], 750ms);
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(calls, (std::vector<SourcesCall> { { {}, false }, { {}, false } }));
    if (service) {
        EXPECT_EQ(service->connectionsAccepted(), 2u);
    }
    client.reset();
}

INSTANTIATE_TEST_SUITE_P(Failures, FailedAttemptTest,
    ::testing::Values(FailedAttemptCase { "NoService", Service::none }, FailedAttemptCase { "AServiceThatHasExited", Service::gone },
        FailedAttemptCase { "RefusedByTheService", Service::refusing }),
    testing::caseName);

// Unlike an attempt that never worked, a connection that the service answered on is opened again
// at the next use.
TEST_F(BridgeClientConnectionTest, ALostConnectionThatWorkedIsReopenedAtTheNextUse)
{
    std::atomic<int> asked = 0;
    auto client = makeClient(std::nullopt, [&] { return ++asked, true; });
    auto device = testing::TestDevice::create(1);
    EXPECT_EQ(client->inputTexture("source", device), nullptr);
    ASSERT_TRUE(serveMainQueueUntil([&] { return !BridgeClientProbe::isPending(*client, "source"); }));

    service->dropConnections();
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(client->inputTexture("source", device), nullptr);
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(BridgeClientProbe::hasConnection(*client));
    EXPECT_TRUE(service->waitForMessages(inputSurfaceSelector, 2));
}

// The old connection is gone, so its reply cannot arrive; answering it late must not bring its
// list to the application, and the new connection's answer must.
TEST_F(BridgeClientConnectionTest, AReplyFromAnEarlierEpochIsIgnoredEvenAfterReconnecting)
{
    service->onSources([this](BridgeServiceProtocol::SourcesReply& reply) { heldSources.hold(reply); });
    auto client = makeClient();
    client->start();
    ASSERT_TRUE(heldSources.waitFor(1));
    service->dropConnections();
    ASSERT_TRUE(heldSources.waitFor(2));
    ASSERT_EQ(service->messages(sourcesSelector)[1].connection, 2u);

    heldSources.answer(0, sourceList({ "old" }));
    serveMainQueueFor(100ms);
    EXPECT_EQ(calls, (std::vector<SourcesCall> { { {}, false } }));

    heldSources.answer(1, sourceList({ "new" }));
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(calls.back(), (SourcesCall { { "new" }, true }));
}

// A list accepted on the connection's queue waits for the main queue; if the connection is lost
// meanwhile, the application gets the loss, never the stale list.
TEST_F(BridgeClientConnectionTest, AListAcceptedBeforeALossIsNotDeliveredAfterIt)
{
    service->onSources([](BridgeServiceProtocol::SourcesReply& reply) { reply(sourceList({ "stale" })); });
    auto client = makeClient();
    client->start();
    ASSERT_TRUE(testing::eventually(testing::mainQueueHasWork));
    service->dropConnections();
    ASSERT_TRUE(testing::eventually([&] { return !BridgeClientProbe::hasConnection(*client); }));

    // The next tick's connection may bring the list again, after the loss.
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(calls.front(), (SourcesCall { {}, false }));
}

TEST_F(BridgeClientConnectionTest, DestroyingTheClientWithRequestsOutstandingCallsNothingAndLeavesNothing)
{
    service->onSources([this](BridgeServiceProtocol::SourcesReply& reply) { heldSources.hold(reply); });
    service->onInputSurface([this](const std::string&, BridgeServiceProtocol::SurfaceReply& reply) { heldSurfaces.hold(reply); });
    auto device = testing::TestDevice::create(1);
    auto client = makeClient();
    std::weak_ptr<BridgeClient> weakClient = client;
    client->start();
    client->inputTexture("source", device);
    ASSERT_TRUE(heldSources.waitFor(1));
    ASSERT_TRUE(heldSurfaces.waitFor(1));

    client.reset();
    EXPECT_TRUE(testing::eventually([&] { return weakClient.expired(); }));
    heldSources.answer(0, sourceList({ "late" }));
    heldSurfaces.answer(0, *Surface::create(4, 4));
    serveMainQueueFor(100ms);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(service->waitUntil([](const auto& service) { return service.connectionsOpen() == 0; }));
}

struct UnsendableCase : kestrow::testing::NamedCase {
    // Sends one request that cannot travel; returns what must stay alive until the end of the test.
    std::function<std::shared_ptr<void>(BridgeClient&, const std::shared_ptr<gpu::Device>&)> send;
};

class UnsendableRequestTest : public BridgeClientTest, public ::testing::WithParamInterface<UnsendableCase> { };

// A request whose string cannot be encoded never reaches the service and fails on its own; the
// connection, its epoch and the client's other inputs stay.
TEST_P(UnsendableRequestTest, FailsAloneAndTheConnectionStays)
{
    auto device = testing::TestDevice::create(1);
    auto client = makeClient();
    client->inputTexture("kept", device);
    ASSERT_TRUE(service->waitForMessages(inputSurfaceSelector, 1));
    Uuid epoch = BridgeClientProbe::epoch(*client);

    auto held = GetParam().send(*client, device);
    // The marker's reply comes in on the connection's queue after anything the bad request set off
    // there; the service answers it (no surface), so it stops being pending either way.
    client->inputTexture("marker", device);
    ASSERT_TRUE(service->waitForMessages(inputSurfaceSelector, 2));
    ASSERT_TRUE(testing::eventually([&] { return !BridgeClientProbe::isPending(*client, "marker"); }));
    ASSERT_TRUE(serveMainQueueUntil([] { return !testing::mainQueueHasWork(); }));

    EXPECT_EQ(BridgeClientProbe::epoch(*client), epoch) << "the connection was dropped";
    EXPECT_TRUE(BridgeClientProbe::hasInput(*client, "kept"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(service->connectionsAccepted(), 1u);
    for (const auto& message : service->messages())
        EXPECT_TRUE((message.selector == inputSurfaceSelector || message.selector == inputRingSelector)
            && message.arguments[0] != "\xff")
            << message.selector;
}

INSTANTIATE_TEST_SUITE_P(Requests, UnsendableRequestTest,
    ::testing::Values(
        UnsendableCase { "OutputNameNotUtf8",
            [](BridgeClient& client, const std::shared_ptr<gpu::Device>& device) -> std::shared_ptr<void> {
                auto output = client.makeOutput("Camera \xff");
                EXPECT_EQ(output->nextFrame(device, 64, 48), nullptr);
                return output;
            } },
        UnsendableCase { "OutputNameLongerThanAMessage",
            [](BridgeClient& client, const std::shared_ptr<gpu::Device>& device) -> std::shared_ptr<void> {
                auto output = client.makeOutput(std::string(ipc::maxMessageSize, 'x'));
                EXPECT_EQ(output->nextFrame(device, 64, 48), nullptr);
                return output;
            } },
        // Answered as no surface: the input stays, no longer waiting for a reply.
        UnsendableCase { "InputUuidNotUtf8",
            [](BridgeClient& client, const std::shared_ptr<gpu::Device>& device) -> std::shared_ptr<void> {
                EXPECT_EQ(client.inputTexture("\xff", device), nullptr);
                EXPECT_TRUE(testing::eventually([&] { return !BridgeClientProbe::isPending(client, "\xff"); }));
                EXPECT_TRUE(BridgeClientProbe::hasInput(client, "\xff"));
                return nullptr;
            } },
        UnsendableCase { "StopInputUuidNotUtf8",
            [](BridgeClient& client, const std::shared_ptr<gpu::Device>&) -> std::shared_ptr<void> {
                client.stopInput("\xff");
                return nullptr;
            } }),
    kestrow::testing::caseName);

struct BuildCase : kestrow::testing::NamedCase {
    std::optional<int64_t> minimumBuild;
};

class BuildRequirementTest : public BridgeClientTest, public ::testing::WithParamInterface<BuildCase> { };

// Sent after the first accepted list whenever the configuration names a build, whatever its
// value; on a connection of its own, whose end the client does not notice (this service drops
// the reply, which ends that connection's request in error).
TEST_P(BuildRequirementTest, TheRequirementFollowsTheFirstListOnItsOwnConnectionWhenABuildIsNamed)
{
    service->onRequireBridgeBuild([](int64_t, BridgeServiceProtocol::AcknowledgeReply&) { });
    auto client = makeClient(GetParam().minimumBuild);
    client->start();
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(calls[0], (SourcesCall { {}, true }));

    if (!GetParam().minimumBuild) {
        serveMainQueueFor(200ms);
        EXPECT_TRUE(service->messages(requireBridgeBuildSelector).empty());
        EXPECT_EQ(service->connectionsAccepted(), 1u);
        return;
    }
    ASSERT_TRUE(service->waitForMessages(requireBridgeBuildSelector, 1));
    auto sent = service->messages(requireBridgeBuildSelector)[0];
    EXPECT_EQ(sent.arguments, std::vector<std::string> { std::to_string(*GetParam().minimumBuild) });
    EXPECT_NE(sent.connection, service->messages(sourcesSelector)[0].connection);
    EXPECT_TRUE(service->waitUntil([](const auto& service) { return service.connectionsOpen() == 1; }));
    serveMainQueueFor(50ms);
    EXPECT_TRUE(std::ranges::all_of(calls, &SourcesCall::connected)) << "the build connection's end reached the application";
    EXPECT_TRUE(BridgeClientProbe::hasConnection(*client));
}

INSTANTIATE_TEST_SUITE_P(Builds, BuildRequirementTest,
    ::testing::Values(BuildCase { "Absent", std::nullopt }, BuildCase { "Zero", 0 }, BuildCase { "Negative", -3 },
        BuildCase { "Positive", 42 }),
    kestrow::testing::caseName);

TEST_F(BridgeClientConnectionTest, TheBuildRequirementGoesOncePerEpoch)
{
    service->onSources([](BridgeServiceProtocol::SourcesReply& reply) { reply(sourceList({ "a" })); });
    auto client = makeClient(7);
    client->start();
    // Two lists on the first connection, then a loss and the next connection's list.
    ASSERT_TRUE(waitForCalls(2));
    service->dropConnections();
    ASSERT_TRUE(waitForCalls(4));
    EXPECT_EQ(calls[2], (SourcesCall { {}, false }));

    ASSERT_TRUE(service->waitForMessages(requireBridgeBuildSelector, 2));
    serveMainQueueFor(100ms);
    auto sent = service->messages(requireBridgeBuildSelector);
    ASSERT_EQ(sent.size(), 2u);
    std::set<size_t> sourcesConnections;
    for (const auto& message : service->messages(sourcesSelector))
        sourcesConnections.insert(message.connection);
    for (const auto& message : sent)
        EXPECT_FALSE(sourcesConnections.contains(message.connection));
}

TEST_F(BridgeClientConnectionTest, WithoutStartTheBuildRequirementIsNeverSent)
{
    service->onInputSurface([](const std::string&, BridgeServiceProtocol::SurfaceReply& reply) {
        reply(*Surface::create(4, 4));
    });
    auto device = testing::TestDevice::create(1);
    auto client = makeClient(42);
    client->inputTexture("source", device);
    ASSERT_TRUE(testing::eventually([&] { return client->inputTexture("source", device) != nullptr; }));
    serveMainQueueFor(200ms);
    EXPECT_TRUE(service->messages(requireBridgeBuildSelector).empty());
    EXPECT_EQ(service->connectionsAccepted(), 1u);
}

} // namespace
} // namespace kestrow
