/*
 * Checks how a thread's request for real-time scheduling ends when it is switched off, refused or
 * granted, and which policy a frame-carrying queue's thread then runs with. Environment variables
 * are swapped by a scoped object, and policy or capability changes are made on short-lived threads
 * so that the main thread keeps its own. Resource limits belong to the whole process, so the test
 * that lowers one puts it back at its end. Where the kernel does not grant the request directly,
 * the last test skips instead of failing.
 */
#include "platform/dispatch/QueueThread.hpp"
#include "platform/dispatch/RealtimeScheduling.hpp"
#include "platform/dispatch/SerialQueue.hpp"
#include "platform/system/testing/TestSupport.hpp"

#include <future>
#include <linux/capability.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace kestrow;
using namespace kestrow::dispatch;

using kestrow::testing::eventually;

namespace {

// Sets an environment variable for the test's lifetime and restores what was there before.
class ScopedVariable {
public:
    // An empty optional means the variable is unset for the scope, which differs from setting it
    // to an empty string. The old value is copied into a string first, because the pointer from
    // getenv may stop being valid once the variable changes.
    ScopedVariable(const char* name, std::optional<std::string> value) : m_name(name)
    {
        if (const char* previous = std::getenv(name))
            m_previous = previous;
        set(value);
    }
    ~ScopedVariable() { set(m_previous); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const std::optional<std::string>& value)
    {
        if (value)
            setenv(m_name, value->c_str(), 1);
        else
            unsetenv(m_name);
    }

    // Only the pointer is kept, and the destructor uses it again, so the name must outlive this
    // object.
    const char* m_name;
    std::optional<std::string> m_previous;
};

// Takes CAP_SYS_NICE out of the calling thread's effective set (capabilities are per thread, and
// threads it starts inherit them), so that the kernel refuses real-time scheduling as it does for
// an ordinary user.
void dropNiceCapability()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    // Version 3 capability sets span two 32-bit words; CAP_SYS_NICE is number 23, so this clears
    // bit 23 of word 0. The other bits go back as capget read them.
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

int currentPolicy()
{
    // The kernel reports the reset-on-fork flag in the same integer as the policy, so it is masked
    // out before comparing.
    return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
}

// The scheduling policy of a frame-carrying queue's thread, read from its own work.
int framesQueuePolicy()
{
    auto queue = SerialQueue::create("test.frames", SerialQueue::Priority::frames);
    EXPECT_TRUE(queue.has_value());
    if (!queue)
        return -1;
    std::promise<int> policy;
    (*queue)->async([&policy] { policy.set_value(currentPolicy()); });
    // Blocks until the queued work has run, which also keeps the promise captured by reference
    // alive for it.
    return policy.get_future().get();
}

// Runs body on a thread of its own, so that a policy or capability it changes goes with it.
template <typename Body>
void onOwnThread(Body body)
{
    std::thread(body).join();
}

class RealtimeSchedulingTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(eventually([] { return liveQueueThreads() == 0; })); }
};

TEST_F(RealtimeSchedulingTest, TheEnvironmentVariableTurnsItOffWithZeroOnly)
{
    struct Case {
        std::optional<std::string> value;
        bool allowed;
    };
    for (const auto& [value, allowed] : { Case { std::nullopt, true }, Case { "0", false }, Case { "1", true }, Case { "", true } }) {
        SCOPED_TRACE(value.value_or("(unset)"));
        ScopedVariable variable(realtimeEnvironmentVariable, value);
        EXPECT_EQ(realtimeAllowed(), allowed);
    }
}

TEST_F(RealtimeSchedulingTest, TurnedOffLeavesFrameThreadsAtNormalScheduling)
{
    ScopedVariable variable(realtimeEnvironmentVariable, "0");
    onOwnThread([] {
        EXPECT_EQ(makeCurrentThreadRealtime(), RealtimeOutcome::disabled);
        EXPECT_EQ(currentPolicy(), SCHED_OTHER);
    });
    EXPECT_EQ(framesQueuePolicy(), SCHED_OTHER);
}

TEST_F(RealtimeSchedulingTest, ARefusedRequestFallsBackAndTheThreadStillServes)
{
    ScopedVariable realtime(realtimeEnvironmentVariable, std::nullopt);
    ScopedVariable bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kestrow-test-bus");
    rlimit priority {};
    ASSERT_EQ(getrlimit(RLIMIT_RTPRIO, &priority), 0);
    // Only the soft limit drops to 0. Lowering the hard limit too could not be undone without
    // privilege, and the restore at the end would fail.
    rlimit noPriority { 0, priority.rlim_max };
    ASSERT_EQ(setrlimit(RLIMIT_RTPRIO, &noPriority), 0);
    rlimit cpuBefore {};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &cpuBefore), 0);

    onOwnThread([] {
        dropNiceCapability();
        EXPECT_EQ(makeCurrentThreadRealtime(), RealtimeOutcome::unavailable);
        EXPECT_EQ(currentPolicy(), SCHED_OTHER);
        // Asked from inside this thread, so that a queue thread started from here inherits the
        // missing capability.
        EXPECT_EQ(framesQueuePolicy(), SCHED_OTHER);
    });

    rlimit cpuAfter {};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &cpuAfter), 0);
    // A refused request must leave the process's real-time CPU limit as it found it.
    EXPECT_EQ(cpuAfter.rlim_cur, cpuBefore.rlim_cur);
    EXPECT_EQ(cpuAfter.rlim_max, cpuBefore.rlim_max);
    setrlimit(RLIMIT_RTPRIO, &priority);
}

TEST_F(RealtimeSchedulingTest, AGrantedRequestSetsFifoAtAModestPriorityWithCpuTimeBounded)
{
    ScopedVariable realtime(realtimeEnvironmentVariable, std::nullopt);
    std::optional<RealtimeOutcome> outcome;
    onOwnThread([&outcome] {
        outcome = makeCurrentThreadRealtime();
        if (outcome != RealtimeOutcome::direct)
            return;
        sched_param parameters {};
        EXPECT_EQ(sched_getparam(0, &parameters), 0);
        EXPECT_EQ(parameters.sched_priority, realtimePriority);
        EXPECT_EQ(currentPolicy(), SCHED_FIFO);
        EXPECT_NE(sched_getscheduler(0) & SCHED_RESET_ON_FORK, 0) << "a child would inherit the policy";
        onOwnThread([] { EXPECT_EQ(currentPolicy(), SCHED_OTHER) << "a thread it starts would inherit the policy"; });
    });
    // The return inside the lambda leaves only that thread's function, so the skip has to be
    // decided here in the test body.
    if (outcome != RealtimeOutcome::direct)
        GTEST_SKIP() << "the kernel refuses real-time scheduling to this process";
    rlimit cpu {};
    ASSERT_EQ(getrlimit(RLIMIT_RTTIME, &cpu), 0);
    EXPECT_LE(cpu.rlim_max, static_cast<rlim_t>(realtimeCpuLimit.count()));
    EXPECT_LE(cpu.rlim_cur, cpu.rlim_max);
    EXPECT_EQ(framesQueuePolicy(), SCHED_FIFO);
    EXPECT_EQ(currentPolicy(), SCHED_OTHER) << "only the asking thread changes";
}

} // namespace
