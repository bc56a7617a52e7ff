#include "platform/system/InplaceFunction.hpp"
#include "platform/system/RoomKeepingQueue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

using kestrow::InplaceFunction;

// Counts its live copies, so a test sees every callable destroyed exactly once.
struct Tracked {
    explicit Tracked(std::shared_ptr<int> live) : live(std::move(live)) { ++*this->live; }
    Tracked(Tracked&& other) noexcept : live(other.live) { ++*live; }
    Tracked(const Tracked&) = delete;
    ~Tracked() { --*live; }
    std::shared_ptr<int> live;
};

// The three ways a callable is kept: in place, and on the heap when too large or when its move
// may throw.
template<typename Padding, bool nothrowMove>
struct Callable {
    Tracked tracked;
    Padding padding {};
    std::unique_ptr<std::string> text = std::make_unique<std::string>("answer");
    Callable(std::shared_ptr<int> live) : tracked(std::move(live)) { }
    Callable(Callable&& other) noexcept(nothrowMove) = default;
    std::string operator()(int times) { return *text + std::to_string(times); }
};

template<typename T>
class InplaceFunctionTest : public testing::Test { };

using Kept = testing::Types<Callable<std::array<char, 8>, true>, Callable<std::array<char, 200>, true>, Callable<std::array<char, 8>, false>>;
TYPED_TEST_SUITE(InplaceFunctionTest, Kept);

TYPED_TEST(InplaceFunctionTest, CallsAfterMovesAndDestroysItsCallableOnce)
{
    auto live = std::make_shared<int>(0);
    {
        InplaceFunction<std::string(int), 48> first = TypeParam(live);
        EXPECT_EQ(*live, 1);
        InplaceFunction<std::string(int), 48> second = std::move(first);
        EXPECT_FALSE(first);
        ASSERT_TRUE(second);
        EXPECT_EQ(second(3), "answer3");

        InplaceFunction<std::string(int), 48> third = TypeParam(live);
        EXPECT_EQ(*live, 2);
        third = std::move(second); // the old callable goes, the moved one stays
        EXPECT_EQ(*live, 1);
        EXPECT_EQ(third(4), "answer4");
        third = nullptr;
        EXPECT_EQ(*live, 0);
        third = TypeParam(live);
    }
    EXPECT_EQ(*live, 0);
}

TEST(InplaceFunctionTest, AnEmptyFunctionPointerMakesAnEmptyFunction)
{
    int (*nothing)(int) = nullptr;
    InplaceFunction<int(int), 16> function = nothing;
    EXPECT_FALSE(function);
    InplaceFunction<int(int), 16> doubling = +[](int value) { return value * 2; };
    EXPECT_EQ(doubling(21), 42);
}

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
