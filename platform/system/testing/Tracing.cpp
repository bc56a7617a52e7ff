/*
 * Seizes a thread through ptrace and later detaches from it, with the stored thread id recording
 * that a detach is still owed.
 */
#include "platform/system/testing/Tracing.hpp"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <utility>

namespace kestrow::testing {

std::unique_ptr<Tracing> Tracing::attach(pid_t thread)
{
    if (::ptrace(PTRACE_SEIZE, thread, nullptr, nullptr) < 0)
        return nullptr;
    return std::make_unique<Tracing>(thread);
}

bool Tracing::letGo()
{
    // Cleared before the calls, so the destructor does not repeat a failed attempt.
    pid_t thread = std::exchange(m_thread, 0);
    if (thread == 0)
        return true;
    int status = 0;
    // Detaching needs a stopped tracee, hence the interrupt and wait.
    return ::ptrace(PTRACE_INTERRUPT, thread, nullptr, nullptr) == 0 && ::waitpid(thread, &status, __WALL) == thread
        && ::ptrace(PTRACE_DETACH, thread, nullptr, nullptr) == 0;
}

} // namespace kestrow::testing
