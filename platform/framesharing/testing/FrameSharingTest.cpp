/*
 * Points the process at a fresh runtime directory before each test and restores the environment
 * afterwards.
 */
#include "platform/framesharing/testing/FrameSharingTest.hpp"

#include "platform/dispatch/QueueThread.hpp"

#include <cstdlib>
#include <thread>

namespace kestrow::testing {

void FrameSharingTest::SetUp()
{
    // The optional keeps a variable that was set but empty apart from one that was unset, so
    // TearDown() restores either state.
    if (const char* previous = std::getenv("XDG_RUNTIME_DIR"))
        m_previousRuntime = previous;
    m_runtime.emplace();
    ::setenv("XDG_RUNTIME_DIR", m_runtime->path().c_str(), 1);
    FdLeakCheckedTest::SetUp();
}

void FrameSharingTest::TearDown()
{
    EXPECT_TRUE(eventually([] { return dispatch::liveQueueThreads() == 0; })) << "a frame-sharing object outlived the test";
    FdLeakCheckedTest::TearDown();
    if (m_previousRuntime)
        ::setenv("XDG_RUNTIME_DIR", m_previousRuntime->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    // Removed last, once the environment no longer names it.
    m_runtime.reset();
}

std::string FrameSharingTest::directoryPath() const
{
    return (m_runtime->path() / "kestrow-frame-servers").string();
}

} // namespace kestrow::testing
