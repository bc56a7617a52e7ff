/*
 * Finds a matching server, attaches a client to it and hands out its new frames one by one. next()
 * drives this in a loop: attach if there is no client, take a frame, check for loss, then sleep
 * until a wake-up or the poll interval. The client's handler and interrupt() reach that loop only
 * through counters and flags under m_mutex.
 */
#include "SourceReceiver.hpp"

#include "platform/framesharing/Directory.hpp"

namespace kestrow::gstreamer {

using namespace framesharing;

std::shared_ptr<SourceReceiver> SourceReceiver::create(SourceSelector selector)
{
    // The constructor is protected, which make_shared cannot call; this local subclass makes it
    // reachable.
    struct Made final : SourceReceiver {
        explicit Made(SourceSelector selector) : SourceReceiver(std::move(selector)) { }
    };
    return std::make_shared<Made>(std::move(selector));
}

SourceReceiver::~SourceReceiver()
{
    detach();
}

std::expected<SourceReceiver::Frame, SourceReceiver::Stop> SourceReceiver::next()
{
    for (;;) {
        uint64_t wakeups = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_interrupted)
                return std::unexpected(Stop::interrupted);
            // Read before looking for a frame: a frame that arrives after the look raises
            // m_wakeups above this value, so the wait below returns at once instead of missing it.
            wakeups = m_wakeups;
        }
        if (!m_client)
            attachToMatchingSource();
        if (m_client) {
            if (auto frame = takeNewFrame())
                return std::move(*frame);
            // Checked after taking a frame, so one that is still available goes out before the
            // loss is reported.
            if (!m_client->isValid()) {
                detach();
                return std::unexpected(Stop::lost);
            }
        }
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, pollInterval, [&] { return m_interrupted || m_wakeups != wakeups; });
    }
}

void SourceReceiver::attachToMatchingSource()
{
    auto servers = Directory::servers();
    if (!servers)
        return;
    auto description = m_selector.first(*servers);
    if (!description)
        return;
    // A server that went away since it was listed fails here; the next look finds the next one.
    auto client = FrameClient::create(*description, {}, [weak = weak_from_this()](FrameClient&) {
        // Holding the receiver weakly avoids a cycle, as the receiver owns the client.
        if (auto self = weak.lock())
            self->wake();
    });
    if (!client)
        return;
    m_client = std::move(*client);
    m_handedOut = 0;
}

std::optional<SourceReceiver::Frame> SourceReceiver::takeNewFrame()
{
    auto [number, surface] = m_client->newestFrame();
    // After frame 5 was handed out, a newest number of 5 gives nothing, and 8 is taken with 6 and
    // 7 skipped.
    if (number <= m_handedOut || !surface)
        return std::nullopt;
    m_handedOut = number;
    return Frame { std::move(surface), number };
}

void SourceReceiver::detach()
{
    // Destroying the client waits for a handler in progress, which takes m_mutex: never hold it here.
    m_client.reset();
}

void SourceReceiver::interrupt()
{
    {
        std::lock_guard lock(m_mutex);
        m_interrupted = true;
    }
    m_wake.notify_all();
}

void SourceReceiver::resume()
{
    std::lock_guard lock(m_mutex);
    m_interrupted = false;
}

void SourceReceiver::wake()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_wakeups;
    }
    m_wake.notify_all();
}

} // namespace kestrow::gstreamer
