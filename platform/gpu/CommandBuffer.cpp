#include "platform/gpu/CommandBuffer.hpp"

namespace kestrow::gpu {

CommandBuffer::~CommandBuffer() = default;

bool CommandBuffer::addCompletedHandler(CompletedHandler handler)
{
    std::lock_guard lock(m_mutex);
    if (m_status != CommandBufferStatus::notEnqueued || !handler)
        return false;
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
    std::vector<CompletedHandler> handlers;
    {
        std::lock_guard lock(m_mutex);
        m_status = finalStatus;
        handlers = std::move(m_handlers);
    }
    // Run without the lock: a handler reads status() and may add work to other buffers.
    for (auto& handler : handlers) {
        handler(*this);
        handler = nullptr;
    }
}

} // namespace kestrow::gpu
