#pragma once

// The slots that outputs make their frames in: an application asks for a frame every time it
// draws, and only a few are out at a time. Their size is chosen here, by the layer that knows what
// they hold (see memory::SlotPool).

#include "platform/memory/SlotPool.hpp"

namespace kestrow {

// A BridgeOutput::Frame with its shared_ptr's count takes 88 bytes.
inline constinit memory::SlotPool<128> frameSlots;

} // namespace kestrow
