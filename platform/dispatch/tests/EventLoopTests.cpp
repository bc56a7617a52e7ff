/*
 * Checks an event loop's descriptor handlers, a stop made ahead of run, and closing with work
 * outstanding. The test's own thread serves the loop, so plain locals captured by reference need
 * no synchronisation.
 */
#include "platform/dispatch/EventLoop.hpp"
#include "platform/system/System.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <sys/epoll.h>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::dispatch;

class EventLoopTest : public kestrow::testing::FdLeakCheckedTest {};

TEST_F(EventLoopTest, CallsTheHandlerOfAWatchedDescriptorOnTheServingThreadUntilUnwatched)
{
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop);
    auto pipe = system::socketpair(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(pipe);
    int calls = 0;
    ASSERT_TRUE((*loop)->watch(pipe->first.get(), EPOLLIN, [&](uint32_t events) {
        EXPECT_TRUE(events & EPOLLIN);
        EXPECT_TRUE((*loop)->isCurrent());
        char byte;
        // Takes the byte, so that the descriptor is no longer readable when the handler returns.
        EXPECT_EQ(::read(pipe->first.get(), &byte, 1), 1);
        ++calls;
        (*loop)->stop();
    }));
    // Written before run, so the byte is already waiting when the loop starts; the handler's stop
    // is what lets run return.
    ASSERT_EQ(::write(pipe->second.get(), "x", 1), 1);
    (*loop)->run();
    EXPECT_EQ(calls, 1);

    (*loop)->unwatch(pipe->first.get());
    // A byte is waiting again, so only the unwatch keeps the count at 1.
    ASSERT_EQ(::write(pipe->second.get(), "y", 1), 1);
    (*loop)->runReady();
    EXPECT_EQ(calls, 1);
}

TEST_F(EventLoopTest, AStopBeforeRunMakesRunReturnAtOnceAndLeavesWorkForTheNextRun)
{
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop);
    bool ran = false;
    (*loop)->post([&] { ran = true; });
    (*loop)->stop();
    (*loop)->run();
    EXPECT_FALSE(ran);
    (*loop)->runReady();
    EXPECT_TRUE(ran);
}

TEST_F(EventLoopTest, ClosingDropsWorkNotYetStartedAndDiscardsLaterPosts)
{
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop);
    auto token = std::make_shared<int>(0);
    (*loop)->post([token] {});
    (*loop)->postAfter(std::chrono::hours(1), [token] {});
    (*loop)->close();
    (*loop)->post([token] {});
    // Only the local reference is left: neither the dropped work nor the late post still holds a
    // copy.
    EXPECT_EQ(token.use_count(), 1);
}
