// A Recycled container gives its room back to its shelf when it goes, with its elements released,
// and the shelf keeps no more than its bounds. Each case runs on a thread of its own, so it starts
// with an empty shelf.

#include "platform/memory/Recycled.hpp"
#include "platform/memory/RecycledVectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kestrow::memory {
namespace {

using Pointers = std::vector<std::shared_ptr<int>>;
// Up to 4 lists of at most 64 pointers each, and 2 KiB of room in all.
using RecycledPointers = Recycled<Pointers, RecycledVectors<Pointers, 4, 64, 2048>>;

void onItsOwnThread(const std::function<void()>& work)
{
    std::thread(work).join();
}

enum class Way { dropped, assignedOver, movedIntoAPlainContainer };

struct Going {
    const char* name;
    Way way;
    bool roomBack;
};

class RecycledGoingTest : public testing::TestWithParam<Going> { };

// A list of 32 pointers goes in some way while the next list is taken. The room that comes back
// holds none of its elements.
TEST_P(RecycledGoingTest, GivesItsRoomBackOnlyWhenItHoldsIt)
{
    onItsOwnThread([] {
        auto watched = std::make_shared<int>(1);
        auto list = RecycledPointers::withRoom(32);
        list.push_back(watched);
        Pointers plain;
        switch (GetParam().way) {
        case Way::dropped: {
            RecycledPointers gone = std::move(list);
            break;
        }
        case Way::assignedOver:
            list = RecycledPointers();
            break;
        case Way::movedIntoAPlainContainer:
            plain = std::move(list);
            break;
        }
        auto next = RecycledPointers::withRoom(0);
        EXPECT_TRUE(next.empty());
        EXPECT_EQ(next.capacity() >= 32, GetParam().roomBack);
        if (GetParam().roomBack) {
            EXPECT_EQ(watched.use_count(), 1) << "its elements are released as its room goes";
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Ways, RecycledGoingTest,
    testing::Values(Going { "Dropped", Way::dropped, true }, Going { "AssignedOver", Way::assignedOver, true },
        Going { "MovedIntoAPlainContainer", Way::movedIntoAPlainContainer, false }),
    [](const auto& info) { return std::string(info.param.name); });

// A burst of lists comes back up to the shelf's count of lists, or its budget of bytes, and a list
// larger than the shelf's bound is never kept.
TEST(RecycledTest, ABurstIsKeptUpToTheShelfsBounds)
{
    struct Case {
        const char* name;
        size_t listSize;
        size_t reused;
    };
    for (auto [name, listSize, expectedReused] : {
             Case { "small lists, up to the count", 16, 4 },
             Case { "large lists, up to the budget", 64, 2 },
             Case { "lists above the bound", 65, 0 },
         }) {
        SCOPED_TRACE(name);
        onItsOwnThread([&] {
            std::vector<RecycledPointers> burst;
            for (int i = 0; i < 6; ++i)
                burst.push_back(RecycledPointers::withRoom(listSize));
            burst.clear();
            for (int i = 0; i < 6; ++i)
                burst.push_back(RecycledPointers::withRoom(0));
            size_t reused = std::ranges::count_if(burst, [&](const auto& list) { return list.capacity() >= listSize; });
            EXPECT_EQ(reused, expectedReused);
        });
    }
}

} // namespace
} // namespace kestrow::memory
