#include "platform/memory/RoomKeepingQueue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(RoomKeepingQueueTest, KeepsOrderAcrossCompactionsAndReleasesTakenEntries)
{
    kestrow::RoomKeepingQueue<std::shared_ptr<int>> queue;
    std::vector<int> taken;
    auto watched = std::make_shared<int>(-1);
    queue.push_back(watched);
    int next = 0;
    // Pushes and pops interleaved so that the front moves past half the vector several times.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 7; ++i)
            queue.push_back(std::make_shared<int>(next++));
        for (int i = 0; i < 4; ++i) {
            taken.push_back(*queue.front());
            queue.pop_front();
        }
    }
    EXPECT_EQ(watched.use_count(), 1) << "a popped entry is released at once";
    while (!queue.empty()) {
        taken.push_back(*queue.front());
        queue.pop_front();
    }
    std::vector<int> expected { -1 };
    for (int i = 0; i < next; ++i)
        expected.push_back(i);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(queue.size(), 0u);

    // A queue moved away from leaves an empty one behind, even with entries taken from its front.
    for (int i = 0; i < 3; ++i)
        queue.push_back(std::make_shared<int>(i));
    queue.pop_front();
    auto moved = std::move(queue);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(*moved.front(), 1);
}

} // namespace
