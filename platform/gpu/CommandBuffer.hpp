#pragma once

#include "platform/system/Export.hpp"

// Work for a device, committed once, with handlers that learn when it has finished.
//
// The application encodes work (in a device's own way), adds completed handlers, then commits.
// After commit the device owns the buffer until its work has finished, so dropping every other
// reference does not cancel it. Once the work has finished, the status is final (completed or
// error) and the completed handlers run once each, in the order they were added, on a thread the
// device chooses: the CPU device, whose work is done by the time commit() returns, runs them on
// the committing thread inside commit(); a GPU device on a completion thread of its own, never
// the committing one. So a thread that commits must not hold a lock that one of its handlers
// takes. A handler receives the buffer, so it need not capture it; it is destroyed on that thread
// right after it ran.
//
// The first two handlers are kept in the buffer itself, and a handler whose state is small (a
// shared_ptr, say) inside its move_only_function: adding the usual one costs no heap allocation.
//
// Adding a handler after commit is a programming error: the handler is not added and never
// runs, and addCompletedHandler returns false so that the caller can finish its own work the
// way a failed buffer would. A second commit has no effect. Every operation may be called from
// any thread.

#include "platform/memory/InlineRoom.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <vector>

namespace kestrow::gpu {

class Device;

enum class CommandBufferStatus : uint64_t {
    notEnqueued = 0,
    enqueued = 1,
    committed = 2,
    scheduled = 3,
    completed = 4,
    error = 5,
};

class KESTROW_EXPORT CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
public:
    using CompletedHandler = std::move_only_function<void(CommandBuffer&)>;

    virtual ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    virtual std::shared_ptr<Device> device() const = 0;

    bool addCompletedHandler(CompletedHandler handler);
    void commit();
    CommandBufferStatus status() const;

protected:
    CommandBuffer() = default;

    // Whether commit() has not been called yet; devices refuse new work once it has.
    bool isOpenForEncoding() const { return status() == CommandBufferStatus::notEnqueued; }

    // Called once, by the first commit(), after the status became committed. The device must keep
    // the buffer alive (shared_from_this()) until it has called finish().
    virtual void submit() = 0;

    // Called by the device once the work starts.
    void markScheduled();
    // Records the final status (completed or error), then runs and destroys the handlers.
    void finish(CommandBufferStatus finalStatus);

private:
    mutable std::mutex m_mutex;
    CommandBufferStatus m_status = CommandBufferStatus::notEnqueued;
    // The handlers in the order they were added. Their memory is m_handlerMemory's room, for the
    // usual one or two, and the heap only for more. (A fixed array of handlers cannot be a member
    // here: g++ 12 needs CommandBuffer complete to instantiate the move_only_function. A handler
    // takes five pointers in libstdc++, which addCompletedHandler checks.)
    static constexpr size_t inlineHandlerCount = 2;
    memory::InlineRoom<inlineHandlerCount * 5 * sizeof(void*)> m_handlerMemory;
    std::pmr::vector<CompletedHandler> m_handlers { &m_handlerMemory };
};

} // namespace kestrow::gpu
