#include "platform/ipc/Handshake.hpp"

#include "platform/dispatch/Queue.hpp"
#include "platform/ipc/Limits.hpp"
#include "platform/ipc/PeerGate.hpp"

#include <utility>

namespace kestrow::ipc {

Handshake::Handshake()
    : m_timeout(handshakeTimeout)
{
}

Handshake::~Handshake()
{
    // Only a connection neither resumed nor invalidated gets here with its observer still waiting.
    reportOver();
}

void Handshake::setObserver(std::chrono::milliseconds timeout, std::function<void()> onOver)
{
    std::lock_guard lock(m_observerMutex);
    m_timeout = timeout;
    m_onOver = std::move(onOver);
}

std::chrono::milliseconds Handshake::timeout() const
{
    std::lock_guard lock(m_observerMutex);
    return m_timeout;
}

void Handshake::beginCheck(PeerProcess peer, std::string requirement, PeerVerifier verifier,
    std::shared_ptr<dispatch::Queue> queue, std::function<void(bool passed)> onVerdict)
{
    // The connection's, not the check's: a peer that passed is served only while it runs the program
    // it passed with, the frames it sent during its check included.
    m_programWatch = std::move(peer.programWatch);
    m_gate = PeerGate::start(std::move(peer), std::move(requirement), std::move(verifier), std::move(queue),
        std::move(onVerdict));
}

void Handshake::finishCheck(bool passed)
{
    m_gate.reset();
    m_peerPassed = passed;
}

void Handshake::reportOver()
{
    std::function<void()> onOver;
    {
        std::lock_guard lock(m_observerMutex);
        onOver = std::exchange(m_onOver, nullptr);
    }
    if (onOver)
        onOver();
}

void Handshake::end()
{
    m_gate.reset();
    reportOver();
}

} // namespace kestrow::ipc
