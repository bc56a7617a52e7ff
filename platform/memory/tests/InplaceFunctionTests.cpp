#include "platform/memory/InplaceFunction.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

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

} // namespace
