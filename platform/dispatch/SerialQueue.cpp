#include "platform/dispatch/SerialQueue.hpp"

#include "platform/dispatch/QueueThread.hpp"

namespace kestrow::dispatch {

std::expected<std::shared_ptr<SerialQueue>, Error> SerialQueue::create(const std::string& label)
{
    auto loop = EventLoop::create();
    if (!loop)
        return std::unexpected(loop.error());
    auto started = startQueueThread(label, ThreadLifetime::endsWithQueue, [loop = *loop] { loop->run(); });
    if (!started)
        return std::unexpected(started.error());
    return std::make_shared<SerialQueue>(std::move(*loop));
}

SerialQueue::~SerialQueue()
{
    m_loop->close();
}

} // namespace kestrow::dispatch
