/*
 * Plays the service's side of the protocol inside the test process. The listener's delegate
 * numbers each accepted connection and attaches a Session, which records every message and then
 * runs the test's script or gives a neutral answer. They meet in State, which the public object
 * and the sessions own and the delegate refers to weakly. One mutex guards the record, the scripts
 * and the connection list, while scripts and invalidate() calls run outside it. Destruction goes
 * in order: refuse newcomers, stop listening, end the connections, drop the scripts.
 */
#include "kit/testing/ScriptableBridgeService.hpp"

#include "kit/BridgeServiceExport.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/ipc/ListenerDelegate.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace kestrow::testing {

struct ScriptableBridgeService::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Nothing removes entries, so counts taken from here are totals since the service was created.
    std::vector<Message> messages;
    std::vector<std::shared_ptr<ipc::Connection>> connections;
    // Never decreases: after two connections of which one has ended, this is 2 while the list
    // above holds 1.
    size_t accepted = 0;
    // Set as the stand-in goes: a connection the listener was still accepting is refused, since
    // nothing would end it any more (it and its session would hold each other for good).
    bool closed = false;
    SourcesScript sources;
    InputSurfaceScript inputSurface;
    OpenOutputScript openOutput;
    HasClientsScript publishOutput;
    HasClientsScript outputHasClients;
    RequireBuildScript requireBridgeBuild;
    RingScript outputRing;
    RingScript inputRing;
    std::string clientRequirement;
    // State owns the delegate and the delegate points back weakly, so the two do not keep each
    // other alive.
    std::shared_ptr<ipc::ListenerDelegate> delegate;
    std::shared_ptr<ipc::Listener> listener;

    void record(Message message)
    {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(message));
        changed.notify_all();
    }

    // Returns a copy of the chosen script, so it runs without the lock. A script may therefore
    // call messages() or replace itself without deadlocking on this non-recursive mutex, and a
    // setter on another thread can't destroy a function while it runs. An empty function tests
    // false, which sends the caller to its default answer.
    template<typename Script>
    Script script(Script State::*member) const
    {
        std::lock_guard lock(mutex);
        return this->*member;
    }
};

namespace {

using State = ScriptableBridgeService::State;

// One connection's end of the protocol: records, then hands the message to the test's script.
class Session final : public BridgeServiceProtocol {
public:
    Session(std::shared_ptr<State> state, size_t connection) : m_state(std::move(state)), m_connection(connection) {}

    // The reply is this handler's own parameter, as in the handlers below. A script that wants it
    // later must move it out, since a reference kept past the return would dangle.
    void sources(SourcesReply reply) override
    {
        record(sourcesSelector, {});
        if (auto script = m_state->script(&State::sources))
            script(reply);
        else
            reply({});
    }
    void inputSurface(std::string uuid, SurfaceReply reply) override
    {
        record(inputSurfaceSelector, { uuid });
        if (auto script = m_state->script(&State::inputSurface))
            script(uuid, reply);
        else
            reply(nullptr);
    }
    // This message and closeOutput carry no reply, so there is nothing to script and recording is
    // all they do.
    void stopInput(std::string uuid) override { record(stopInputSelector, { uuid }); }
    void openOutput(std::string name, int64_t width, int64_t height, OpenOutputReply reply) override
    {
        record(openOutputSelector, { name, std::to_string(width), std::to_string(height) });
        if (auto script = m_state->script(&State::openOutput))
            script(name, width, height, reply);
        else
            reply(std::nullopt, nullptr, false);
    }
    void publishOutput(std::string identifier, HasClientsReply reply) override
    {
        record(publishOutputSelector, { identifier });
        if (auto script = m_state->script(&State::publishOutput))
            script(identifier, reply);
        else
            reply(false);
    }
    void outputHasClients(std::string identifier, HasClientsReply reply) override
    {
        record(outputHasClientsSelector, { identifier });
        if (auto script = m_state->script(&State::outputHasClients))
            script(identifier, reply);
        else
            reply(false);
    }
    void closeOutput(std::string identifier) override { record(closeOutputSelector, { identifier }); }
    void requireBridgeBuild(int64_t build, AcknowledgeReply reply) override
    {
        record(requireBridgeBuildSelector, { std::to_string(build) });
        if (auto script = m_state->script(&State::requireBridgeBuild))
            script(build, reply);
        else
            reply();
    }

    void outputRing(std::string identifier, RingReply reply) override
    {
        record(outputRingSelector, { identifier });
        answerRing(&State::outputRing, identifier, reply);
    }
    void inputRing(std::string uuid, RingReply reply) override
    {
        record(inputRingSelector, { uuid });
        answerRing(&State::inputRing, uuid, reply);
    }

private:
    // Both ring messages take the same script type, so the member pointer alone decides which
    // script answers; the key is an identifier for one and a uuid for the other.
    void answerRing(ScriptableBridgeService::RingScript State::*member, const std::string& key, RingReply& reply)
    {
        if (auto script = m_state->script(member))
            script(key, reply);
        else
            reply(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void record(std::string_view selector, std::vector<std::string> arguments)
    {
        m_state->record({ m_connection, std::string(selector), std::move(arguments) });
    }

    const std::shared_ptr<State> m_state;
    const size_t m_connection;
};

class Delegate final : public ipc::ListenerDelegate {
public:
    explicit Delegate(std::weak_ptr<State> state) : m_state(std::move(state)) {}

    bool shouldAcceptNewConnection(std::shared_ptr<ipc::Connection> connection) override
    {
        auto state = m_state.lock();
        if (!state)
            return false;
        size_t number;
        std::string requirement;
        {
            std::lock_guard lock(state->mutex);
            // The check and the push below share one lock with the destructor's setting of closed.
            // A connection is therefore either in the list before dropConnections() copies it, or
            // refused here; none slips between.
            if (state->closed)
                return false;
            number = ++state->accepted;
            state->connections.push_back(connection);
            requirement = state->clientRequirement;
            state->changed.notify_all();
        }
        // Uses the copy taken under the lock, so the connection is called with the mutex free, and
        // sets the requirement before a session is attached.
        if (!requirement.empty())
            connection->setCodeSigningRequirement(requirement);
        // The end handler holds the connection and State weakly, so it prolongs the life of
        // neither.
        std::weak_ptr<ipc::Connection> weakConnection = connection;
        BridgeServiceExport::attach(connection, std::make_shared<Session>(state, number), [weakState = m_state, weakConnection] {
            auto state = weakState.lock();
            auto connection = weakConnection.lock();
            if (!state || !connection)
                return;
            // Declared after the two shared pointers, so it is released before them: if they are
            // the last owners, neither the connection nor State and its mutex is destroyed while
            // the lock is held. If the destructor has already emptied the list, the erase finds
            // nothing.
            std::lock_guard lock(state->mutex);
            std::erase(state->connections, connection);
            state->changed.notify_all();
        });
        return true;
    }

private:
    const std::weak_ptr<State> m_state;
};

} // namespace

std::unique_ptr<ScriptableBridgeService> ScriptableBridgeService::create(const std::string& serviceName,
    const std::string& clientRequirement)
{
    auto state = std::make_shared<State>();
    state->clientRequirement = clientRequirement;
    auto listener = ipc::Listener::create(serviceName);
    if (!listener)
        return nullptr;
    state->delegate = std::make_shared<Delegate>(state);
    state->listener = *listener;
    // The delegate is set before resume(), so the first incoming connection already meets it.
    state->listener->setDelegate(state->delegate);
    state->listener->resume();
    return std::make_unique<ScriptableBridgeService>(ConstructionKey(), std::move(state));
}

// Public so that make_unique can reach it; the private key type marks create() as the way in.
ScriptableBridgeService::ScriptableBridgeService(ConstructionKey, std::shared_ptr<State> state) : m_state(std::move(state)) {}

ScriptableBridgeService::~ScriptableBridgeService()
{
    {
        // Must come first: a connection accepted after dropConnections() has copied the list would
        // otherwise stay open with nobody to end it.
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
    }
    stopListening();
    dropConnections();
    // Scripts may hold replies; let them go with the connections.
    std::lock_guard lock(m_state->mutex);
    // Sessions that are still ending keep State alive, so these are released here instead of
    // waiting for State to go. A message still arriving then finds no script and gets the neutral
    // answer.
    m_state->connections.clear();
    m_state->sources = nullptr;
    m_state->inputSurface = nullptr;
    m_state->openOutput = nullptr;
    m_state->publishOutput = nullptr;
    m_state->outputHasClients = nullptr;
    m_state->requireBridgeBuild = nullptr;
    m_state->outputRing = nullptr;
    m_state->inputRing = nullptr;
}

// Setting an empty function brings back the neutral answer. A message already being handled
// finishes with the copy of the script it took earlier.
#define KESTROW_SCRIPT_SETTER(method, member, Type)  \
    void ScriptableBridgeService::method(Type script) \
    {                                                 \
        std::lock_guard lock(m_state->mutex);         \
        m_state->member = std::move(script);          \
    }
KESTROW_SCRIPT_SETTER(onSources, sources, SourcesScript)
KESTROW_SCRIPT_SETTER(onInputSurface, inputSurface, InputSurfaceScript)
KESTROW_SCRIPT_SETTER(onOpenOutput, openOutput, OpenOutputScript)
KESTROW_SCRIPT_SETTER(onPublishOutput, publishOutput, HasClientsScript)
KESTROW_SCRIPT_SETTER(onOutputHasClients, outputHasClients, HasClientsScript)
KESTROW_SCRIPT_SETTER(onRequireBridgeBuild, requireBridgeBuild, RequireBuildScript)
KESTROW_SCRIPT_SETTER(onOutputRing, outputRing, RingScript)
KESTROW_SCRIPT_SETTER(onInputRing, inputRing, RingScript)
#undef KESTROW_SCRIPT_SETTER

std::vector<ScriptableBridgeService::Message> ScriptableBridgeService::messages() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->messages;
}

std::vector<ScriptableBridgeService::Message> ScriptableBridgeService::messages(std::string_view selector) const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<Message> matching;
    for (const auto& message : m_state->messages) {
        if (message.selector == selector)
            matching.push_back(message);
    }
    return matching;
}

size_t ScriptableBridgeService::connectionsAccepted() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->accepted;
}

size_t ScriptableBridgeService::connectionsOpen() const
{
    // The number falls as each connection's end handler runs, not at the call of
    // dropConnections(), so a test should wait for it with waitUntil().
    std::lock_guard lock(m_state->mutex);
    return m_state->connections.size();
}

bool ScriptableBridgeService::waitUntil(const std::function<bool(const ScriptableBridgeService&)>& predicate,
    std::chrono::milliseconds timeout) const
{
    // The predicate reads through the public accessors, which take the lock themselves, so the
    // wait polls in short steps instead of waiting on the condition with the lock held.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checked before the clock, so a condition that already holds succeeds even with a zero
    // timeout.
    while (!predicate(*this)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::unique_lock lock(m_state->mutex);
        // A change between the predicate and this wait may be missed, which costs at most one 5 ms
        // step; an early wake-up merely repeats the check. The total wait can overrun the timeout
        // by about a step.
        m_state->changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

bool ScriptableBridgeService::waitForMessages(std::string_view selector, size_t count,
    std::chrono::milliseconds timeout) const
{
    // The count includes earlier messages: with one already recorded, waiting for 2 waits for just
    // one more.
    return waitUntil([&](const ScriptableBridgeService& service) { return service.messages(selector).size() >= count; },
        timeout);
}

void ScriptableBridgeService::dropConnections()
{
    std::vector<std::shared_ptr<ipc::Connection>> connections;
    {
        std::lock_guard lock(m_state->mutex);
        // Works on a copy because the end handler takes the same mutex and erases from the list;
        // invalidating under the lock could deadlock or disturb the loop. The listener stays up,
        // so clients may connect again afterwards.
        connections = m_state->connections;
    }
    for (const auto& connection : connections)
        connection->invalidate();
}

void ScriptableBridgeService::stopListening()
{
    std::shared_ptr<ipc::Listener> listener;
    {
        std::lock_guard lock(m_state->mutex);
        // Moving the pointer out leaves null behind, so the destructor's call does nothing when a
        // test has already stopped listening. The listener is invalidated outside the lock, which
        // its delegate also takes.
        listener = std::move(m_state->listener);
    }
    if (listener)
        listener->invalidate();
}

} // namespace kestrow::testing
