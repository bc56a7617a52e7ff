#pragma once

// The fixture of the BridgeClient tests: a private user session in a temporary directory (runtime
// directory, and the development CA as the user's trust anchor, so that the client accepts this
// test program as the service), a ScriptableBridgeService listening on the configuration's service
// name, and clients whose onSources calls are recorded.
//
// The test thread serves the main queue (serveMainQueueUntil / serveMainQueueFor), so onSources
// runs there and `calls` needs no lock. Scripts that keep replies keep them in heldSources and
// heldSurfaces, which TearDown drops once the service is gone. The clients a test makes must be gone by the end of the
// test body; TearDown then waits for every connection's thread to end and checks for leaked
// descriptors.

#include "kit/BridgeClient.hpp"
#include "kit/testing/ScriptableBridgeService.hpp"
#include "kit/testing/TestUserSession.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrow::testing {

// One onSources call as the tests compare them: the sources' uuids and the connected flag.
struct SourcesCall {
    std::vector<std::string> uuids;
    bool connected = false;

    bool operator==(const SourcesCall&) const = default;
};
void PrintTo(const SourcesCall& call, std::ostream* stream);

// Serves the main queue on the calling thread until condition holds; false after the timeout.
bool serveMainQueueUntil(const std::function<bool()>& condition,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Serves it for the whole duration, to show that something does not happen meanwhile.
void serveMainQueueFor(std::chrono::milliseconds duration);
// Whether main-queue work is waiting to run.
bool mainQueueHasWork();

// Replies that a script keeps for the test to answer later, in the order they came. The service
// records a message before its script runs, so wait here for the reply itself. Thread-safe.
template<typename Reply>
class HeldReplies {
public:
    // For a script: takes the reply over.
    void hold(Reply& reply)
    {
        std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(reply));
        m_changed.notify_all();
    }

    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_replies.size() >= count; });
    }

    // Answers the index-th reply (outside the lock: answering may run the connection's work).
    template<typename... Arguments>
    void answer(size_t index, Arguments&&... arguments)
    {
        Reply reply;
        {
            std::lock_guard lock(m_mutex);
            reply = std::move(m_replies.at(index));
        }
        reply(std::forward<Arguments>(arguments)...);
    }

    // Drops the replies still held.
    void clear()
    {
        std::vector<Reply> dropped;
        std::lock_guard lock(m_mutex);
        dropped.swap(m_replies);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Reply> m_replies;
};

// The wire form of a source list naming these uuids.
ipc::Data sourceList(const std::vector<std::string>& uuids);

class BridgeClientTest : public FdLeakCheckedTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // The development configuration, under which this test program passes as the service.
    static BridgeConfiguration configuration(std::optional<int64_t> minimumBuild = std::nullopt);

    // A client of this test's service whose onSources calls land in `calls`. canConnect answers
    // true unless given.
    std::shared_ptr<BridgeClient> makeClient(std::optional<int64_t> minimumBuild = std::nullopt,
        BridgeClient::CanConnect canConnect = {});

    // Serves the main queue until `calls` holds at least count entries.
    bool waitForCalls(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::unique_ptr<ScriptableBridgeService> service;
    std::vector<SourcesCall> calls;
    // For scripts that keep replies: they outlive the service, so no script can reach them gone.
    HeldReplies<BridgeServiceProtocol::SourcesReply> heldSources;
    HeldReplies<BridgeServiceProtocol::SurfaceReply> heldSurfaces;

private:
    std::optional<TestUserSession> m_session;
};

} // namespace kestrow::testing
