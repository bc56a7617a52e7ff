#pragma once

// Starts the detached threads that serve queues, with an explicit, small stack so that a process
// with many queues of their own threads (say connections made without a shared loop) stays small. Threads are never joined: a queue may be
// dropped from its own thread, and joining a thread from itself would deadlock. Instead each
// thread ends by itself once its loop is closed, and liveQueueThreads() tells tests when all of
// them have finished (and so released what they held).

#include "platform/system/Error.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace kestrow::dispatch {

// Stack of every queue thread. Handlers run on these threads, so they must not recurse deeply.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t queueThreadStackSize = 1024 * 1024; // sanitizers need far more stack
#else
inline constexpr size_t queueThreadStackSize = 256 * 1024;
#endif

// Threads of the global queues serve until the process exits; only the others are counted by
// liveQueueThreads().
enum class ThreadLifetime {
    endsWithQueue,
    process,
};

std::expected<void, Error> startQueueThread(const std::string& label, ThreadLifetime lifetime, std::function<void()> body);

// Queue threads (ThreadLifetime::endsWithQueue) that have started and not yet returned from their
// body.
size_t liveQueueThreads();

} // namespace kestrow::dispatch
