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

} // namespace
