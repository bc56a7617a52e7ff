#pragma once

// The protocol and exported object that the connection tests and the peer program share.
//
// TestService answers each message on the queue it was given (the connection's own queue when
// none, like a service that works inline; the main queue in the peer program, like the real
// service, which answers from there). It records one-way notes, can hold replies back or drop
// them, and makes surfaces that it draws into.

#include "platform/dispatch/Queue.hpp"
#include "platform/ipc/ExportedObject.hpp"
#include "platform/ipc/Interface.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrow::ipctest {

enum Method : size_t {
    echo,           // (string) -> (string)
    note,           // (integer), one-way
    notes,          // () -> (integer): notes received so far, or -1 if one came out of order
    makeSurface,    // (width, height) -> (surface): a new surface holding frame 7 of the test pattern
    surfaceSum,     // () -> (integer): sum of the bytes of the last surface made, read here
    surfaceID,      // () -> (integer): the surface ID of the last surface made
    hold,           // () -> (boolean): the reply is kept and never sent
    drop,           // () -> (boolean): the reply is dropped unsent
    strayedSurface, // () -> (surface): admitted only by the interface of a rogue service
    processID,      // () -> (integer): getpid() of the answering process
    handBack,       // (descriptor) -> (descriptor, surface): the descriptor it was given, and a new surface
};

// admitStrayedSurface: the rogue service's view, which also admits a surface in strayedSurface's
// reply.
enum class Rogue {
    no,
    yes,
};
ipc::Interface testInterface(Rogue rogue = Rogue::no);

// The sum of the bytes, which tells each process whether the other sees what it drew.
int64_t byteSum(std::span<const std::byte> pixels);

class TestService final : public ipc::ExportedObject, public std::enable_shared_from_this<TestService> {
public:
    explicit TestService(std::shared_ptr<dispatch::Queue> answerQueue = nullptr) : m_answerQueue(std::move(answerQueue)) {}

    void invoke(size_t methodIndex, ipc::Values arguments, ipc::Reply reply) override;

    size_t invocations() const { return m_invocations.load(); }
    size_t heldReplies();
    // Sends true through every held reply.
    void releaseHeldReplies();

private:
    void answer(size_t methodIndex, ipc::Values arguments, ipc::Reply reply);

    std::shared_ptr<dispatch::Queue> m_answerQueue;
    std::atomic<size_t> m_invocations { 0 };
    std::mutex m_mutex;
    int64_t m_notes = 0;
    bool m_outOfOrder = false;
    std::vector<ipc::Reply> m_held;
    std::shared_ptr<Surface> m_lastSurface;
};

} // namespace kestrow::ipctest
