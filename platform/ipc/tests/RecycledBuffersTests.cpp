// A message's buffers (its value list, its strings, its frame's bytes) go back to be reused when
// the message goes, with nobody handing them back by hand, within the bounds that ipc chose.

#include "platform/ipc/MessageCodec.hpp"
#include "platform/ipc/Value.hpp"
#include "platform/memory/RecycledString.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace ipc = kestrow::ipc;
namespace memory = kestrow::memory;

namespace {

// A message sent from a thread-local's destructor after the thread's shelves are gone (as from a
// static's destructor at exit) must not touch the destroyed shelves; AddressSanitizer builds see it.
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
            }
        };
        // Made before the shelves are first used, so destroyed after them.
        thread_local LateSender late { &sentLate };
        (void)ipc::pack(int64_t(2), std::string(40, 'y'));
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
            {
                auto values = ipc::pack(memory::recycledCopy(std::string(length, 'x')));
                if (viaReceivedString)
                    memory::RecycledString kept(std::move(*std::get<2>(values[0])));
            }
            // What the shelf hands out next: the room given back, or a fresh string's.
            auto next = memory::RecycledString::withRoom(0);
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
            std::vector<ipc::FrameBytes> burst;
            for (size_t i = 0; i < burstSize; ++i)
                burst.push_back(ipc::FrameBytes::withRoom(bufferSize));
            burst.clear();
            for (size_t i = 0; i < burstSize; ++i)
                burst.push_back(ipc::FrameBytes::withRoom(0));
            size_t reused = std::ranges::count_if(burst, [&](const auto& bytes) { return bytes.capacity() >= bufferSize; });
            EXPECT_EQ(reused, expectedReused);
        }).join();
    }
}

} // namespace
