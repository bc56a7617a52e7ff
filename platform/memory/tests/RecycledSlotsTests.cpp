// Objects made in the recycled slots from several threads at once never share memory, and more of
// them than there are slots still get memory of their own from the heap.

#include "platform/memory/RecycledSlots.hpp"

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

std::shared_ptr<Marked> makeMarked(uint64_t mark)
{
    return std::allocate_shared<Marked>(SlotAllocator<Marked>(), mark);
}

TEST(RecycledSlotsTest, ObjectsMadeFromManyThreadsKeepTheirMemoryToThemselves)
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

TEST(RecycledSlotsTest, MoreObjectsThanSlotsEachGetMemoryOfTheirOwn)
{
    std::vector<std::shared_ptr<Marked>> alive;
    for (uint64_t mark = 0; mark < 3 * RecycledSlots::slotCount; ++mark)
        alive.push_back(makeMarked(mark));
    for (uint64_t mark = 0; mark < alive.size(); ++mark)
        EXPECT_TRUE(alive[mark]->intact(mark)) << mark;
    // Every slot is given back: as many can be made again as there are slots, all in them.
    alive.clear();
    std::vector<void*> taken;
    for (size_t slot = 0; slot < RecycledSlots::slotCount; ++slot)
        taken.push_back(RecycledSlots::shared().take(sizeof(Marked), alignof(Marked)));
    EXPECT_TRUE(std::ranges::none_of(taken, [](void* memory) { return memory == nullptr; }));
    EXPECT_EQ(RecycledSlots::shared().take(sizeof(Marked), alignof(Marked)), nullptr);
    for (void* memory : taken)
        EXPECT_TRUE(RecycledSlots::shared().give(memory));
}

} // namespace
} // namespace kestrow::memory
