#include "platform/gpu/CommandBuffer.hpp"

namespace kestrow::gpu {

CommandBuffer::~CommandBuffer() = default;

bool CommandBuffer::addCompletedHandler(CompletedHandler handler)
{
    static_assert(sizeof(CompletedHandler) * inlineHandlerCount <= decltype(m_handlerMemory)::size, "room for the first handlers");
    std::lock_guard lock(m_mutex);
    if (m_status != CommandBufferStatus::notEnqueued || !handler)
        return false;
    // Room for the usual handlers at once, so that the vector does not grow through the room.
    if (m_handlers.empty())
        m_handlers.reserve(inlineHandlerCount);
    m_handlers.push_back(std::move(handler));
    return true;
}

void CommandBuffer::commit()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_status != CommandBufferStatus::notEnqueued)
            return;
        m_status = CommandBufferStatus::committed;
    }
    submit();
}

CommandBufferStatus CommandBuffer::status() const
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void CommandBuffer::markScheduled()
{
    std::lock_guard lock(m_mutex);
    m_status = CommandBufferStatus::scheduled;
}

void CommandBuffer::finish(CommandBufferStatus finalStatus)
{
    // Over the same memory, so that taking the handlers moves none of them and allocates nothing.
    std::pmr::vector<CompletedHandler> handlers(&m_handlerMemory);
    {
        std::lock_guard lock(m_mutex);
        m_status = finalStatus;
        handlers.swap(m_handlers);
    }
    // Run without the lock: a handler reads status() and may add work to other buffers.
    for (auto& handler : handlers) {
        handler(*this);
        handler = nullptr;
    }
}

} // namespace kestrow::gpu
