#include "platform/dispatch/MainQueue.hpp"

#include "platform/dispatch/EventLoop.hpp"

#include <cstdlib>

namespace kestrow::dispatch {

namespace {

class MainQueue final : public Queue {
public:
    explicit MainQueue(std::shared_ptr<EventLoop> loop) : m_loop(std::move(loop)) {}

    void async(Work work) override { m_loop->post(std::move(work)); }
    void asyncAfter(Duration delay, Work work) override { m_loop->postAfter(delay, std::move(work)); }
    bool isCurrent() const override { return m_loop->isCurrent(); }

    EventLoop& loop() { return *m_loop; }

private:
    std::shared_ptr<EventLoop> m_loop;
};

MainQueue& theMainQueue()
{
    // Never destroyed before exit, so work queued from any thread at any time has a home.
    static auto queue = [] {
        auto loop = EventLoop::create();
        if (!loop)
            std::abort(); // no descriptors left at startup: nothing can run
        return std::make_shared<MainQueue>(std::move(*loop));
    }();
    return *queue;
}

} // namespace

std::shared_ptr<Queue> mainQueue()
{
    // An aliasing pointer to the process-lifetime queue.
    return std::shared_ptr<Queue>(std::shared_ptr<Queue>(), &theMainQueue());
}

void runMain()
{
    theMainQueue().loop().run();
}

void stopMain()
{
    theMainQueue().loop().stop();
}

int mainQueueEventFd()
{
    return theMainQueue().loop().pollFd();
}

void drainMain()
{
    theMainQueue().loop().runReady();
}

bool isMainQueue()
{
    return theMainQueue().isCurrent();
}

void assertMainQueue()
{
    if (!isMainQueue())
        std::abort();
}

} // namespace kestrow::dispatch
