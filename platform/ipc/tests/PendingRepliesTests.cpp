/*
 * Checks that a table of waiting requests gives each entry back once by its serial, and that its
 * storage does not grow with the number of requests already answered.
 */
#include "platform/ipc/PendingReplies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kestrow::ipc::PendingReplies;

TEST(PendingRepliesTest, RepliesInAnyOrderFindTheirRequestOnce)
{
    PendingReplies<std::string> pending;
    for (uint64_t serial = 1; serial <= 9; ++serial)
        pending.add(serial, "request " + std::to_string(serial));
    // Out of order, in order, and answers to what is not (or no longer) waiting.
    for (uint64_t serial : { 5, 1, 2, 3, 9 }) {
        auto taken = pending.take(serial);
        ASSERT_TRUE(taken) << serial;
        EXPECT_EQ(*taken, "request " + std::to_string(serial));
        EXPECT_FALSE(pending.take(serial)) << serial;
    }
    EXPECT_FALSE(pending.take(0));
    EXPECT_FALSE(pending.take(10));
    // Nine were added and five taken, which leaves 4, 6, 7 and 8.
    EXPECT_EQ(pending.size(), 4u);
    ASSERT_NE(pending.find(4), nullptr);
    EXPECT_EQ(pending.find(5), nullptr);

    // Adding after gaps have formed shows that drain() still goes in serial order and skips what
    // was taken.
    pending.add(10, "request 10");
    std::vector<uint64_t> left;
    pending.drain([&](uint64_t serial, std::string& entry) {
        EXPECT_EQ(entry, "request " + std::to_string(serial));
        left.push_back(serial);
    });
    EXPECT_EQ(left, (std::vector<uint64_t> { 4, 6, 7, 8, 10 }));
    EXPECT_TRUE(pending.empty());
    EXPECT_FALSE(pending.take(4));
}

TEST(PendingRepliesTest, ARequestNeverAnsweredDoesNotKeepTheAnsweredOnesBehindIt)
{
    PendingReplies<int> pending;
    pending.add(1, 1); // never answered
    for (uint64_t serial = 2; serial < 10000; ++serial) {
        pending.add(serial, int(serial));
        ASSERT_TRUE(pending.take(serial));
        // Serial 1 stays open throughout, so slots kept for the whole range from the oldest open
        // serial would number thousands by the end.
        ASSERT_LE(pending.slotsHeld(), 3u) << serial;
    }
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(*pending.take(1), 1);
}

} // namespace
