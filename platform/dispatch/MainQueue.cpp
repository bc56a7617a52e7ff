#include "platform/dispatch/MainQueue.hpp"

#include "platform/dispatch/SerialQueue.hpp"
#include "platform/system/NeverDestroyed.hpp"

#include <cstdlib>

namespace kestrow::dispatch {

namespace {

struct Main {
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<SerialQueue> queue;
};

Main& theMain()
{
    // Never destroyed, so work queued from any thread at any time has a home: a worker may still
    // post to the main queue while the process exits and runs static destructors.
    static system::NeverDestroyed<Main> main([] {
        auto loop = EventLoop::create();
        if (!loop)
            std::abort(); // no descriptors left at startup: nothing can run
        auto queue = SerialQueue::createOnLoop(*loop);
        return Main { std::move(*loop), std::move(queue) };
    }());
    return main.get();
}

} // namespace

std::shared_ptr<Queue> mainQueue()
{
    return theMain().queue;
}

std::shared_ptr<EventLoop> mainEventLoop()
{
    return theMain().loop;
}

void runMain()
{
    theMain().loop->run();
}

void stopMain()
{
    theMain().loop->stop();
}

int mainQueueEventFd()
{
    return theMain().loop->pollFd();
}

void drainMain()
{
    theMain().loop->runReady();
}

bool isMainQueue()
{
    return theMain().queue->isCurrent();
}

void assertMainQueue()
{
    if (!isMainQueue())
        std::abort();
}

} // namespace kestrow::dispatch
