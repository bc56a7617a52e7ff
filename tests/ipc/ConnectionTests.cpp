// The connection's promises, with client and service in one process: the client on its own thread,
// the service's connections on threads of their own or on one shared loop.

#include "platform/ipc/Limits.hpp"
#include "platform/system/System.hpp"
#include "tests/ipc/IpcTestSupport.hpp"

#include <fcntl.h>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::ipctest;
using ipc::pack;
using ipc::Values;

namespace {

// The test parameter picks the loop the service runs on, so each TEST_P below is repeated for
// every value the instantiation at the end supplies.
class ConnectionTest : public IpcTest, public ::testing::WithParamInterface<ServiceLoop> {
protected:
    void startService() { IpcTest::startService(GetParam()); }
};

} // namespace

TEST_P(ConnectionTest, RepliesRunOnTheConnectionsQueueInTheOrderTheMessagesWereSent)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    std::vector<std::string> answers;
    bool allOnQueue = true;
    // Messages without a reply (note) alternate with messages that have one (echo), so the order
    // is tested across both kinds.
    for (int i = 0; i < 50; ++i) {
        proxy->send(note, pack(i));
        proxy->send(echo, pack(std::to_string(i)), [&, connection](Values values) {
            allOnQueue = allOnQueue && connection->queue()->isCurrent();
            answers.push_back(*std::get<std::optional<std::string>>(values[0]));
            recorder.add("answer");
        });
    }
    // Sent last, this doubles as the barrier: a count of 50 shows that the service had handled
    // every note before it. As replies keep the sending order, all 50 echo answers must have run
    // by then, which is why the vector is read without a further wait.
    proxy->send(notes, {}, ipc::replyHandler<int64_t>([&](int64_t count) { recorder.add("notes " + std::to_string(count)); }));
    ASSERT_TRUE(recorder.waitForCount("notes 50", 1));
    ASSERT_EQ(answers.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(answers[i], std::to_string(i));
    EXPECT_TRUE(allOnQueue);
    EXPECT_EQ(connection->processIdentifier(), ::getpid());
    EXPECT_EQ(recorder.count("error"), 0u);
}

// Sent within one turn of the client's queue, so that all of it is queued at once: the largest
// message and, behind it, a routine one for each other request the client may have open. The
// service answers each the same way.
TEST_P(ConnectionTest, AMessageOfTheLargestSizeWithRoutineOnesBehindItCostsNeitherSideItsConnection)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    ASSERT_TRUE(roundTrip(*proxy));
    std::vector<std::string> sent { std::string(ipc::maxMessageSize - 5, 'L') }; // a string's tag and length take 5
    for (size_t i = 1; i < ipc::maxUnansweredRequests; ++i)
        sent.push_back(std::string(ipc::routineMessageSize - 5, static_cast<char>('a' + i % 26)));
    std::vector<bool> answeredAlike;
    connection->queue()->async([&] {
        for (const auto& text : sent) {
            proxy->send(echo, pack(text), [&](Values values) {
                answeredAlike.push_back(std::get<std::optional<std::string>>(values[0]) == sent[answeredAlike.size()]);
                recorder.add("answer");
            });
        }
    });
    ASSERT_TRUE(recorder.waitForCount("answer", sent.size())) << recorder.count("answer") << " answered";
    EXPECT_EQ(answeredAlike, std::vector<bool>(sent.size(), true));
    EXPECT_EQ(recorder.count("error"), 0u);
    EXPECT_EQ(recorder.count("invalidated"), 0u);
    EXPECT_EQ(m_delegate->recorder.count("service invalidated"), 0u);
}

TEST_P(ConnectionTest, AReplyDroppedUnsentRunsTheErrorHandlerOfTheSendingProxyInstead)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    // A second proxy on the same connection with a handler of its own, to show that the failure
    // reaches just the proxy that sent the message.
    auto silent = connection->remoteObjectProxyWithErrorHandler([this](const Error&) { recorder.add("other proxy error"); });
    proxy->send(drop, {}, [this](Values) { recorder.add("reply"); });
    ASSERT_TRUE(recorder.waitForCount("error", 1));
    // The round trip comes after the error, so a stray reply or a misdirected error has had its
    // chance to arrive before the zero counts are checked.
    ASSERT_TRUE(roundTrip(*silent));
    EXPECT_EQ(recorder.count("reply"), 0u);
    EXPECT_EQ(recorder.count("other proxy error"), 0u);
    EXPECT_EQ(recorder.count("invalidated"), 0u); // the connection goes on
}

TEST_P(ConnectionTest, AfterInvalidateNothingPassesAndEachPendingMessageGetsItsErrorHandlerOnce)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    for (int i = 0; i < 3; ++i)
        proxy->send(hold, {}, [this](Values) { recorder.add("reply"); });
    // Invalidating earlier could catch messages still on their way; waiting for three held replies
    // makes sure that all of them are pending at the service. The service object is tested first
    // because it may not exist until the connection is accepted.
    ASSERT_TRUE(eventually([&] { return m_delegate->service(0) && m_delegate->service(0)->heldReplies() == 3; }));

    connection->invalidate();
    // The replies are let go only after the client has invalidated, so they must not reach their
    // handlers any more.
    m_delegate->service(0)->releaseHeldReplies();
    proxy->send(echo, pack(std::string("late")), [this](Values) { recorder.add("reply"); });
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    // The three errors belong to the held messages and come before the invalidation. The late echo
    // adds none: a message sent after the end is dropped without calling its error handler.
    EXPECT_EQ(recorder.events(), (std::vector<std::string> { "error", "error", "error", "invalidated" }));
    // A repeated invalidate must change nothing; the count of 1 below checks that.
    connection->invalidate();
    ASSERT_TRUE(m_delegate->recorder.waitForCount("service invalidated", 1));
    EXPECT_EQ(recorder.count("reply"), 0u);
    EXPECT_EQ(recorder.count("invalidated"), 1u);
}

TEST_P(ConnectionTest, WhenTheServiceEndsTheConnectionTheClientIsInterruptedThenInvalidated)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    proxy->send(hold, {}, [this](Values) { recorder.add("reply"); });
    ASSERT_TRUE(eventually([&] { return m_delegate->service(0) && m_delegate->service(0)->heldReplies() == 1; }));
    m_delegate->invalidateAll();
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    // An end that comes from the other side reports an interruption between the pending message's
    // error and the invalidation. A client that invalidates its own connection, as in the test
    // before, gets no such event.
    EXPECT_EQ(recorder.events(), (std::vector<std::string> { "error", "interrupted", "invalidated" }));
    m_delegate->service(0)->releaseHeldReplies(); // after the end: goes nowhere, harmlessly

    auto next = connect();
    next->resume();
    EXPECT_TRUE(roundTrip(*proxyOf(next))) << "the service stopped serving others";
}

TEST_P(ConnectionTest, AMessageThroughTheProxyOfAnEndedOrDestroyedConnectionIsDroppedHarmlessly)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    ASSERT_TRUE(roundTrip(*proxy));
    connection->invalidate();
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    proxy->send(echo, pack(std::string("after")), [this](Values) { recorder.add("reply"); });
    // A reference left in the fixture's list would keep the connection alive past the reset, and
    // the sends below would then test an ended connection again instead of a destroyed one.
    m_clients.clear();
    connection.reset();
    proxy->send(echo, pack(std::string("after destruction")), [this](Values) { recorder.add("reply"); });
    proxy->send(note, pack(1));
    EXPECT_EQ(recorder.events(), (std::vector<std::string> { "invalidated" }));
}

TEST_P(ConnectionTest, ConnectingToAServiceThatIsNotThereInvalidatesTheConnection)
{
    // No service is started here, so there is no peer to lose: the connection must go straight to
    // invalidated, without the interruption that a lost service causes.
    auto connection = connect();
    connection->resume();
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    EXPECT_EQ(recorder.count("interrupted"), 0u);
}

// Sent before the connection has ended, a message is reported to its error handler by the end,
// also when the link failed as resume() made it (the service hung up before the hello, or is not
// there at all). The connection's queue is held meanwhile, so that the message is surely sent first.
TEST_P(ConnectionTest, AMessageSentAsTheLinkFailsToBeMadeGetsItsErrorHandler)
{
    auto connection = connect();
    auto proxy = proxyOf(connection);
    std::promise<void> sent;
    connection->queue()->async([held = sent.get_future().share()] { held.wait(); });
    connection->resume();
    proxy->send(echo, pack(std::string("early")), [this](Values) { recorder.add("reply"); });
    sent.set_value();
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    EXPECT_EQ(recorder.events(), (std::vector<std::string> { "error", "invalidated" }));
}

TEST_P(ConnectionTest, AClientWithACodeSigningRequirementNeverHearsAnUncheckedService)
{
    // The evaluation fails closed until code signatures are checked: nothing may pass.
    startService();
    auto connection = connect();
    // The requirement is set before resume, so it is in force before the first message can pass.
    connection->setCodeSigningRequirement("anchor apple generic");
    connection->resume();
    auto proxy = proxyOf(connection);
    proxy->send(echo, pack(std::string("secret")), [this](Values) { recorder.add("reply"); });
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    // Waiting for the service's side to end as well makes the zero invocation count below final,
    // not just early.
    ASSERT_TRUE(m_delegate->recorder.waitForCount("service invalidated", 1));
    EXPECT_EQ(recorder.count("reply"), 0u);
    // The request was held back until the peer passed, so the service never saw it.
    EXPECT_EQ(m_delegate->service(0)->invocations(), 0u);
}

TEST_P(ConnectionTest, AServiceWithACodeSigningRequirementDeliversNothingFromAnUncheckedClient)
{
    // Set before the service starts, so that the first client accepted already falls under it.
    m_delegate->requirement = "identifier \"a.b\"";
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    proxy->send(note, pack(0));
    proxy->send(echo, pack(std::string("x")), [this](Values) { recorder.add("reply"); });
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    EXPECT_EQ(m_delegate->service(0)->invocations(), 0u);
    EXPECT_EQ(recorder.count("reply"), 0u);
    // The service may refuse the client before the echo goes out; a message sent through an ended
    // connection is dropped without its error handler, so the echo reports at most once.
    EXPECT_LE(recorder.count("error"), 1u);
}

// The descriptor goes to the service in a request and comes back in its reply, where a surface
// follows it among the values but goes before it in the frame; an absent one stays absent.
TEST_P(ConnectionTest, ADescriptorTravelsInARequestAndBackInTheReplyAsTheSameFile)
{
    startService();
    auto connection = connect();
    connection->resume();
    auto proxy = proxyOf(connection);
    auto file = system::open((m_runtime.path() / "handed").string(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(file);
    auto handed = std::make_shared<const OwnedFd>(std::move(*file));
    using Answer = std::pair<ipc::Descriptor, std::shared_ptr<Surface>>;
    for (const auto& sent : { handed, ipc::Descriptor() }) {
        auto answered = std::make_shared<std::promise<Answer>>();
        proxy->send(handBack, pack(sent),
            ipc::replyHandler<ipc::Descriptor, std::shared_ptr<Surface>>([answered](ipc::Descriptor back, std::shared_ptr<Surface> surface) {
                answered->set_value(Answer(std::move(back), std::move(surface)));
            }));
        auto future = answered->get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << (sent ? "present" : "absent");
        auto [back, surface] = future.get();
        EXPECT_TRUE(surface) << "the surface did not get its own descriptor";
        ASSERT_EQ(back != nullptr, sent != nullptr);
        if (back) {
            EXPECT_NE(back->get(), sent->get());
            EXPECT_TRUE(kestrow::testing::sameFile(back->get(), sent->get()));
        }
    }
    EXPECT_EQ(recorder.count("error"), 0u);
}

TEST_P(ConnectionTest, AnInvalidatedConnectionThatWasNeverResumedStillReportsItsInvalidationOnce)
{
    // With no resume before the first invalidate, the connection ends before it ever ran. The
    // later resume must not revive it, and neither that nor the second invalidate may add an
    // event: one report is expected for the three calls.
    auto connection = connect();
    connection->invalidate();
    connection->resume();
    connection->invalidate();
    ASSERT_TRUE(recorder.waitForCount("invalidated", 1));
    EXPECT_EQ(recorder.events(), (std::vector<std::string> { "invalidated" }));
}

// The name generator labels each parameter value, so a failing run shows which service loop it
// used.
INSTANTIATE_TEST_SUITE_P(Service, ConnectionTest, bothServiceLoops(), serviceLoopName);
