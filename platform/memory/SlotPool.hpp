#pragma once

// A few fixed slots of memory, handed out and taken back from any thread, for objects that a hot
// path makes again and again while only a few of them live at a time (the frames of an
// application's outputs, the CPU device's command buffers): with std::allocate_shared and a
// SlotAllocator over the pool, making one costs no heap allocation. An allocation that does not
// fit a slot, or finds every slot taken, falls back to the heap, so the slots bound nothing but
// their own size.
//
// The layer that makes the objects declares their pool, with slots the size of its own objects
// (with their shared_ptr's count), as a constant-initialised variable of static storage:
//
//   // A command buffer with its shared_ptr's count takes 352 bytes.
//   inline constinit memory::SlotPool<384> commandBufferSlots;
//   std::allocate_shared<CommandBuffer>(memory::SlotAllocator<CommandBuffer, commandBufferSlots>(), ...);
//
// A pool is trivially destructible, so it is never really destroyed: an object let go of while
// the process exits still finds its slot. The allocator names its pool in its type and holds no
// state, so copying it, which allocate_shared does several times, costs nothing.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrow::memory {

template<size_t SlotSize, size_t SlotCount = 16>
class SlotPool {
public:
    static constexpr size_t slotSize = SlotSize;
    static constexpr size_t slotCount = SlotCount;

    constexpr SlotPool() = default;
    SlotPool(const SlotPool&) = delete;
    SlotPool& operator=(const SlotPool&) = delete;

    // A free slot for size bytes of that alignment, or null: too large, too strictly aligned, or
    // every slot taken.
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

    // How many slots are free at this moment (other threads may take or give some meanwhile).
    size_t freeSlots() const { return slotCount - size_t(std::popcount(m_taken.load(std::memory_order_relaxed))); }

private:
    static_assert(slotCount > 0 && slotCount <= 32);
    static constexpr uint32_t allSlots = uint32_t((uint64_t(1) << slotCount) - 1);

    struct Slot {
        alignas(std::max_align_t) std::byte bytes[slotSize] {};
    };
    std::array<Slot, slotCount> m_slots {};
    std::atomic<uint32_t> m_taken = 0;
};

// Allocates in Pool, a SlotPool of static storage, and on the heap what does not find a slot.
template<typename T, auto& Pool>
struct SlotAllocator {
    using value_type = T;
    // Named here: the standard's own rebinding knows only allocators whose parameters are types.
    template<typename U>
    struct rebind {
        using other = SlotAllocator<U, Pool>;
    };

    SlotAllocator() = default;
    template<typename U>
    SlotAllocator(const SlotAllocator<U, Pool>&) { }

    T* allocate(size_t count)
    {
        if (void* memory = Pool.take(count * sizeof(T), alignof(T)))
            return static_cast<T*>(memory);
        return std::allocator<T>().allocate(count);
    }

    void deallocate(T* memory, size_t count)
    {
        if (!Pool.give(memory))
            std::allocator<T>().deallocate(memory, count);
    }

    template<typename U>
    bool operator==(const SlotAllocator<U, Pool>&) const { return true; }
};

} // namespace kestrow::memory
