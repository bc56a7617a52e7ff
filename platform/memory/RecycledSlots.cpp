#include "platform/memory/RecycledSlots.hpp"

#include <type_traits>

namespace kestrow::memory {

RecycledSlots& RecycledSlots::shared()
{
    // Never destroyed, having nothing to destroy: a frame let go of while the process exits
    // still finds its slot.
    static_assert(std::is_trivially_destructible_v<RecycledSlots>);
    constinit static RecycledSlots slots;
    return slots;
}

} // namespace kestrow::memory
