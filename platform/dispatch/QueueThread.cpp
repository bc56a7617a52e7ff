/*
 * Hands a body to a detached pthread through a heap record that the new thread owns, runs and
 * destroys. Threads that end with their queue also hold one shared atomic count from before
 * creation until their captures are gone.
 */
#include "platform/dispatch/QueueThread.hpp"

#include <atomic>
#include <memory>
#include <pthread.h>

namespace kestrow::dispatch {

namespace {

std::atomic<size_t> s_liveThreads { 0 };

struct ThreadStart {
    std::function<void()> body;
    ThreadLifetime lifetime;
};

void* threadMain(void* argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    // Copied out because the record is gone by the time the count is adjusted.
    auto lifetime = start->lifetime;
    start->body();
    start.reset(); // releases what the body captured before the thread counts as finished
    if (lifetime == ThreadLifetime::endsWithQueue)
        s_liveThreads.fetch_sub(1);
    return nullptr;
}

} // namespace

std::expected<void, Error> startQueueThread(const std::string& label, ThreadLifetime lifetime, std::function<void()> body)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, queueThreadStackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto owned = std::make_unique<ThreadStart>(ThreadStart { std::move(body), lifetime });
    bool counted = lifetime == ThreadLifetime::endsWithQueue;
    // Counted before creation: a short body could otherwise finish first and wrap the unsigned
    // count below zero.
    if (counted)
        s_liveThreads.fetch_add(1);
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, threadMain, owned.get());
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        if (counted)
            s_liveThreads.fetch_sub(1);
        // pthread_create returns its error code instead of setting errno; owned still frees the
        // body here.
        return std::unexpected(Error::withCode("pthread_create", result));
    }
    [[maybe_unused]] auto* handedOver = owned.release(); // threadMain owns it now
    // Linux allows 15 characters plus the terminator and rejects longer names; "kestrow.utility"
    // just fits.
    pthread_setname_np(thread, label.substr(0, 15).c_str());
    return {};
}

size_t liveQueueThreads()
{
    return s_liveThreads.load();
}

} // namespace kestrow::dispatch
