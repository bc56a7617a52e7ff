#pragma once

#include "platform/system/Export.hpp"

// A CpuDevice command buffer. encode() adds a step; commit() runs the steps in order on the
// committing thread and then the completed handlers (see CommandBuffer), all before it returns:
// the CPU has done the work by then, and handing it to another thread would only add a wake-up
// to every frame. A step that throws ends the buffer with status error: the steps after it do
// not run, the handlers still do. Steps are destroyed before the handlers run. encode() after
// commit is refused (returns false) like a late completed handler, also from a step or handler
// of the buffer itself.
//
// Since the handlers run inside commit(), the committing thread must not hold a lock that a
// handler takes.

#include "platform/gpu/CommandBuffer.hpp"

#include <functional>
#include <mutex>
#include <vector>

namespace kestrow::gpu {

class CpuDevice;

class KESTROW_EXPORT CpuCommandBuffer final : public CommandBuffer {
    friend class CpuDevice;
    struct ConstructionKey { };

public:
    CpuCommandBuffer(ConstructionKey, std::shared_ptr<CpuDevice> device);

    std::shared_ptr<Device> device() const override;

    bool encode(std::function<void()> step);

private:
    void submit() override;

    const std::shared_ptr<CpuDevice> m_device;
    std::mutex m_stepsMutex;
    std::vector<std::function<void()>> m_steps;
};

} // namespace kestrow::gpu
