#include "platform/gpu/CpuCommandBuffer.hpp"

#include "platform/gpu/CpuDevice.hpp"

namespace kestrow::gpu {

CpuCommandBuffer::CpuCommandBuffer(ConstructionKey, std::shared_ptr<CpuDevice> device)
    : m_device(std::move(device))
{
}

std::shared_ptr<Device> CpuCommandBuffer::device() const
{
    return m_device;
}

bool CpuCommandBuffer::encode(std::function<void()> step)
{
    std::lock_guard lock(m_stepsMutex);
    if (!step || !isOpenForEncoding())
        return false;
    m_steps.push_back(std::move(step));
    return true;
}

void CpuCommandBuffer::submit()
{
    // A handler may drop the last reference the caller reached commit() through: the buffer, and
    // through it the device, stay alive until the handlers have run.
    auto self = shared_from_this();
    markScheduled();
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard lock(m_stepsMutex);
        steps = std::move(m_steps);
    }
    auto finalStatus = CommandBufferStatus::completed;
    try {
        for (auto& step : steps)
            step();
    } catch (...) {
        // The application's own work failed; that is what the error status reports.
        finalStatus = CommandBufferStatus::error;
    }
    steps.clear();
    finish(finalStatus);
}

} // namespace kestrow::gpu
