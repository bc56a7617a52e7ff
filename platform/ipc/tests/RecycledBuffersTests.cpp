#include "platform/ipc/Value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace ipc = kestrow::ipc;

namespace {

// A message sent from a thread-local's destructor after the thread's shelf is gone (as from a
// static's destructor at exit) must not touch the destroyed shelf; AddressSanitizer builds see it.
TEST(RecycledValuesTest, AListIsStillMadeAndDroppedAfterTheThreadsShelfIsGone)
{
    bool sentLate = false;
    std::thread([&sentLate] {
        struct LateSender {
            bool* sent;
            ~LateSender()
            {
                auto values = ipc::pack(int64_t(1), std::string(40, 'x'));
                *sent = values.size() == 2;
                ipc::RecycledValues::give(std::move(values));
            }
        };
        // Made before the shelf is first used, so destroyed after it.
        thread_local LateSender late { &sentLate };
        ipc::RecycledValues::give(ipc::pack(int64_t(2)));
        auto reused = ipc::pack(int64_t(3));
        EXPECT_EQ(reused.size(), 1u);
    }).join();
    EXPECT_TRUE(sentLate);
}

// A message's strings go back to the thread's shelf with their list, and a received string kept
// past its message goes back when dropped; the next message's string then reuses that room. A
// string above the bound is not kept, so a large message leaves no large buffer behind.
TEST(RecycledStringsTest, AStringsRoomIsReusedByTheNextMessageUpToTheBound)
{
    struct Case {
        const char* name;
        size_t length;
        bool viaReceivedString;
        bool reused;
    };
    for (auto [name, length, viaReceivedString, reused] : {
             Case { "an identifier in a message's list", 36, false, true },
             Case { "an identifier kept past its message", 36, true, true },
             Case { "a string above the bound", 4000, false, false },
         }) {
        SCOPED_TRACE(name);
        std::thread([&] {
            auto values = ipc::pack(ipc::recycledCopy(std::string(length, 'x')));
            if (viaReceivedString) {
                auto kept = ipc::RecycledString(std::move(*std::get<2>(values[0])));
                ipc::recycle(std::move(values));
            } else {
                ipc::recycle(std::move(values));
            }
            // What the shelf hands out next: the room given back, or a fresh string's.
            auto next = ipc::RecycledStrings::take(0);
            EXPECT_TRUE(next.empty());
            EXPECT_EQ(next.capacity() >= length, reused);
        }).join();
    }
}

// A service's loop reads a message from each of many clients, and answers them, before any of the
// buffers comes back: the whole burst is kept for the next one, but never more bytes than the
// shelf's budget, however large the burst's buffers were.
TEST(RecycledFrameBytesTest, ABurstComesBackWholeUpToTheBudget)
{
    struct Case {
        const char* name;
        size_t bufferSize;
        size_t reused;
    };
    constexpr size_t burstSize = 256;
    for (auto [name, bufferSize, expectedReused] : {
             Case { "replies, as to a frame from each of 256 outputs", 40, burstSize },
             Case { "the largest frames kept, up to 64 KB of them", 4096, 16 },
         }) {
        SCOPED_TRACE(name);
        std::thread([&] {
            std::vector<std::vector<std::byte>> burst;
            for (size_t i = 0; i < burstSize; ++i)
                burst.push_back(ipc::RecycledFrameBytes::take(bufferSize));
            for (auto& bytes : burst)
                ipc::RecycledFrameBytes::give(std::move(bytes));
            size_t reused = 0;
            for (size_t i = 0; i < burstSize; ++i)
                reused += ipc::RecycledFrameBytes::take(0).capacity() >= bufferSize ? 1 : 0;
            EXPECT_EQ(reused, expectedReused);
        }).join();
    }
}

} // namespace
