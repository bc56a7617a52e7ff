#include "platform/memory/InlineRoom.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <vector>

namespace kestrow::memory {
namespace {

// A container over the room stays inside the resource itself while it fits, and moves to the
// heap only once it outgrows the room.
TEST(InlineRoomTest, WhatFitsStaysInsideAndOnlyTheRestGoesToTheHeap)
{
    InlineRoom<8 * sizeof(uint64_t)> room;
    auto inside = [&](const void* memory) {
        auto* first = reinterpret_cast<const std::byte*>(&room);
        auto* at = static_cast<const std::byte*>(memory);
        return !std::less<>()(at, first) && std::less<>()(at, first + sizeof room);
    };
    std::pmr::vector<uint64_t> numbers(&room);
    numbers.reserve(8);
    numbers.assign(8, 7);
    EXPECT_TRUE(inside(numbers.data()));
    numbers.push_back(7);
    EXPECT_FALSE(inside(numbers.data()));
    EXPECT_EQ(numbers, std::pmr::vector<uint64_t>(9, 7));
}

} // namespace
} // namespace kestrow::memory
