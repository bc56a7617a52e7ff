#include "KestrowService/ListenerDelegate.hpp"

#include "KestrowService/BridgeSession.hpp"
#include "kit/BridgeServiceExport.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/ipc/Connection.hpp"
#include "platform/system/DebugLog.hpp"

#include <unistd.h>

namespace kestrow {

ListenerDelegate::ListenerDelegate(std::string clientRequirement, std::shared_ptr<BridgeUpdateLauncher> updateLauncher)
    : m_clientRequirement(std::move(clientRequirement))
    , m_updateLauncher(std::move(updateLauncher))
{
}

bool ListenerDelegate::shouldAcceptNewConnection(std::shared_ptr<ipc::Connection> connection)
{
    // A peer that fails the requirement never delivers anything; its connection is invalidated,
    // which runs the closed step below, so the count stays balanced.
    connection->setCodeSigningRequirement(m_clientRequirement);
    auto session = std::make_shared<BridgeSession>(m_updateLauncher,
        [weakConnection = std::weak_ptr(connection)](dispatch::Work then) {
            if (auto connection = weakConnection.lock())
                connection->whenSentWritten(std::move(then));
        },
        m_directory);

    // Queued before the connection is resumed, hence before its closed step can be queued: the
    // count never goes below 0.
    std::weak_ptr<ListenerDelegate> weakSelf = weak_from_this();
    dispatch::mainQueue()->async([weakSelf] {
        if (auto self = weakSelf.lock())
            self->connectionOpened();
    });

    // The closed step holds the session (not the connection, which the session never refers to)
    // so that it is stopped, and its servers and clients released, on the main queue. An
    // interrupted connection is ended for good, so this step runs then too.
    BridgeServiceExport::attach(connection, session, [weakSelf, session] {
        dispatch::mainQueue()->async([weakSelf, session] {
            session->stop();
            if (auto self = weakSelf.lock())
                self->connectionClosed();
        });
    });
    return true;
}

void ListenerDelegate::connectionOpened()
{
    if (m_idleExit)
        m_idleExit->cancel();
    ++m_connectionCount;
}

void ListenerDelegate::connectionClosed()
{
    --m_connectionCount;
    system::debugLine("KestrowService", "a client's connection ended (refused, gone or broken); ", m_connectionCount, " remain");
    scheduleIdleExit();
}

void ListenerDelegate::scheduleIdleExit()
{
    dispatch::assertMainQueue();
    if (m_idleExit)
        m_idleExit->cancel();
    if (m_connectionCount != 0)
        return;
    std::weak_ptr<ListenerDelegate> weakSelf = weak_from_this();
    m_idleExit = dispatch::WorkItem::create([weakSelf] {
        if (auto self = weakSelf.lock())
            self->idleCheck();
    });
    dispatch::mainQueue()->asyncAfter(idleExitDelay, m_idleExit);
}

void ListenerDelegate::idleCheck()
{
    // The count is read when the item runs: an opened step that ran first keeps the process.
    if (m_connectionCount != 0)
        return;
    // At once: no session is stopped and nothing is saved; the kernel drops the marker's lock.
    ::_exit(0);
}

} // namespace kestrow
