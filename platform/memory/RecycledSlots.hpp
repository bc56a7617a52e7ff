#pragma once

// A few fixed slots of memory for the whole process, handed out and taken back from any thread,
// for objects that a hot path makes again and again while only a few of them live at a time (the
// frames of an application's outputs, the CPU device's command buffers): with std::allocate_shared
// and a SlotAllocator, making one costs no heap allocation. An allocation that does not fit a slot,
// or finds every slot taken, falls back to the heap, so the slots bound nothing but their own size.
// The allocator holds no state: copying it, which allocate_shared does several times, costs
// nothing.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrow::memory {

class RecycledSlots {
public:
    static constexpr size_t slotCount = 16;
    // A CPU command buffer with its shared_ptr's count takes 352 bytes.
    static constexpr size_t slotSize = 384;

    static RecycledSlots& shared();

    void* take(size_t size, size_t alignment)
    {
        if (size > slotSize || alignment > alignof(std::max_align_t))
            return nullptr;
        uint32_t taken = m_taken.load(std::memory_order_relaxed);
        for (;;) {
            uint32_t free = ~taken & allSlots;
            if (!free)
                return nullptr;
            uint32_t slot = uint32_t(std::countr_zero(free));
            if (m_taken.compare_exchange_weak(taken, taken | (1u << slot), std::memory_order_acquire, std::memory_order_relaxed))
                return m_slots[slot].bytes;
        }
    }

    // False when memory is not one of these slots.
    bool give(void* memory)
    {
        auto* bytes = static_cast<std::byte*>(memory);
        auto* first = m_slots.front().bytes;
        if (bytes < first || bytes >= first + sizeof m_slots)
            return false;
        auto slot = size_t(bytes - first) / sizeof(Slot);
        m_taken.fetch_and(~(1u << slot), std::memory_order_release);
        return true;
    }

private:
    static constexpr uint32_t allSlots = (1u << slotCount) - 1;
    static_assert(slotCount <= 32);

    struct Slot {
        alignas(std::max_align_t) std::byte bytes[slotSize] {};
    };
    std::array<Slot, slotCount> m_slots {};
    std::atomic<uint32_t> m_taken = 0;
};

template <typename T>
struct SlotAllocator {
    using value_type = T;

    SlotAllocator() = default;
    template <typename U>
    SlotAllocator(const SlotAllocator<U>&) { }

    T* allocate(size_t count)
    {
        if (void* memory = RecycledSlots::shared().take(count * sizeof(T), alignof(T)))
            return static_cast<T*>(memory);
        return std::allocator<T>().allocate(count);
    }

    void deallocate(T* memory, size_t count)
    {
        if (!RecycledSlots::shared().give(memory))
            std::allocator<T>().deallocate(memory, count);
    }

    template <typename U>
    bool operator==(const SlotAllocator<U>&) const { return true; }
};

} // namespace kestrow::memory
