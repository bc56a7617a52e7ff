#pragma once

// The slots that the CPU device makes its command buffers in: an application makes one for every
// frame, and only a few live at a time. Their size is chosen here, by the layer that knows what
// they hold (see memory::SlotPool).

#include "platform/memory/SlotPool.hpp"

namespace kestrow::gpu {

// A CPU command buffer with its shared_ptr's count takes 352 bytes.
inline constinit memory::SlotPool<384> cpuCommandBufferSlots;

} // namespace kestrow::gpu
