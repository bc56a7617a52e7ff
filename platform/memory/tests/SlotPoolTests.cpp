// Objects made in a pool's slots from several threads at once never share memory, and more of
// them than there are slots still get memory of their own from the heap.

#include "platform/memory/SlotPool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace kestrow::memory {
namespace {

// Fills its memory with its maker's mark, and finds it there when it goes.
struct Marked {
    explicit Marked(uint64_t mark) { marks.fill(mark); }
    bool intact(uint64_t mark) const
    {
        return std::ranges::all_of(marks, [&](uint64_t each) { return each == mark; });
    }
    std::array<uint64_t, 12> marks;
};

// Room for a Marked with its shared_ptr's count.
constinit SlotPool<sizeof(Marked) + 32> markedSlots;

std::shared_ptr<Marked> makeMarked(uint64_t mark)
{
    return std::allocate_shared<Marked>(SlotAllocator<Marked, markedSlots>(), mark);
}

TEST(SlotPoolTest, ObjectsMadeFromManyThreadsKeepTheirMemoryToThemselves)
{
    constexpr int threadCount = 4;
    constexpr int rounds = 20'000;
    std::atomic<int> damaged = 0;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < threadCount; ++thread) {
        threads.emplace_back([&, thread] {
            for (int round = 0; round < rounds; ++round) {
                // Up to 3 alive per thread: 12 in all, fewer than the slots, and sometimes more
                // when a thread's previous ones are still going.
                uint64_t mark = uint64_t(thread) << 32 | uint64_t(round);
                auto a = makeMarked(mark);
                auto b = makeMarked(mark + 1);
                auto c = round % 2 ? makeMarked(mark + 2) : nullptr;
                if (!a->intact(mark) || !b->intact(mark + 1) || (c && !c->intact(mark + 2)))
                    damaged.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(damaged.load(), 0);
}

TEST(SlotPoolTest, MoreObjectsThanSlotsEachGetMemoryOfTheirOwn)
{
    std::vector<std::shared_ptr<Marked>> alive;
    for (uint64_t mark = 0; mark < 3 * markedSlots.slotCount; ++mark)
        alive.push_back(makeMarked(mark));
    EXPECT_EQ(markedSlots.freeSlots(), 0u) << "the first objects take every slot";
    EXPECT_EQ(markedSlots.take(sizeof(Marked), alignof(Marked)), nullptr);
    for (uint64_t mark = 0; mark < alive.size(); ++mark)
        EXPECT_TRUE(alive[mark]->intact(mark)) << mark;
    // Every slot is given back, and memory that is no slot's goes back to the heap.
    alive.clear();
    EXPECT_EQ(markedSlots.freeSlots(), markedSlots.slotCount);
    int onHeap = 0;
    EXPECT_FALSE(markedSlots.give(&onHeap));
}

} // namespace
} // namespace kestrow::memory
