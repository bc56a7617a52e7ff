#pragma once

// Accepts the service's connections and ends the process when it has none.
//
// For each new connection (on the listener's queue, which shares the main thread) it sets the client requirement, gives the
// connection a fresh BridgeSession as its exported object, and counts it on the main queue. When
// the connection ends, the session is stopped and the count lowered on the main queue. Five
// seconds after the count last reached 0 (or after startup, when no client ever comes), the
// process exits with status 0, unless a connection was counted in between.
//
// One delegate exists per process, created and kept by main; the listener holds it weakly.
// Acceptance reads only values fixed at creation. connectionCount and idleExit are touched only on
// the main queue; scheduleIdleExit asserts it.

#include "platform/dispatch/WorkItem.hpp"
#include "platform/framesharing/Directory.hpp"
#include "platform/ipc/ListenerDelegate.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrow {

class BridgeUpdateLauncher;

class ListenerDelegate final : public ipc::ListenerDelegate, public std::enable_shared_from_this<ListenerDelegate> {
public:
    static constexpr std::chrono::seconds idleExitDelay { 5 };

    ListenerDelegate(std::string clientRequirement, std::shared_ptr<BridgeUpdateLauncher> updateLauncher);

    // Listener's queue.
    bool shouldAcceptNewConnection(std::shared_ptr<ipc::Connection> connection) override;

    // Main queue only. Cancels the pending idle exit and, when no connection is counted, arms a
    // new one due idleExitDelay from now.
    void scheduleIdleExit();

private:
    // Main queue only.
    void connectionOpened();
    void connectionClosed();
    void idleCheck();

    const std::string m_clientRequirement;
    const std::shared_ptr<BridgeUpdateLauncher> m_updateLauncher;
    // Shared by every session: the directory's live entries kept open once for the service.
    const std::shared_ptr<framesharing::DirectoryReader> m_directory = std::make_shared<framesharing::DirectoryReader>();
    int64_t m_connectionCount = 0;
    std::shared_ptr<dispatch::WorkItem> m_idleExit;
};

} // namespace kestrow
