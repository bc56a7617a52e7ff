#pragma once

// A CpuDevice command buffer. encode() adds a step; commit() queues the buffer on the device's
// worker thread, which runs the steps in order and then the completed handlers (see
// CommandBuffer). A step that throws ends the buffer with status error: the steps after it do
// not run, the handlers still do. Steps are destroyed on the worker before the handlers run.
// encode() after commit is refused (returns false) like a late completed handler.

#include "platform/gpu/CommandBuffer.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace kestrow::gpu {

class CpuDevice;

class CpuCommandBuffer final : public CommandBuffer {
    friend class CpuDevice;
    struct ConstructionKey { };

public:
    CpuCommandBuffer(ConstructionKey, std::shared_ptr<CpuDevice> device);

    std::shared_ptr<Device> device() const override;

    bool encode(std::function<void()> step);

private:
    void submit() override;
    void run();

    std::shared_ptr<CpuDevice> m_device;
    std::mutex m_stepsMutex;
    std::vector<std::function<void()>> m_steps;
};

} // namespace kestrow::gpu
