#pragma once

// Kit-internal (not installed): the ring a BridgeServiceProtocol::RingReply's values describe,
// for the output's and the input's replies alike.

#include "kit/BridgeServiceProtocol.hpp"
#include "platform/framesharing/FrameRing.hpp"

#include <optional>
#include <utility>

namespace kestrow {

// None when the reply carried no control block (a refusal). The surfaces are not checked here:
// an output and an input hold them to different rules.
inline std::optional<framesharing::RingHandles> ringOfReply(ipc::Descriptor control, ipc::Descriptor wake,
    std::shared_ptr<Surface> first, std::shared_ptr<Surface> second, std::shared_ptr<Surface> third,
    std::shared_ptr<Surface> fourth)
{
    if (!control)
        return std::nullopt;
    framesharing::RingHandles ring { std::move(control), std::move(wake), { std::move(first), std::move(second), std::move(third) } };
    if (fourth)
        ring.slots.push_back(std::move(fourth));
    return ring;
}

} // namespace kestrow
