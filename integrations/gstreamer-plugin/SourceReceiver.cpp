#include "SourceReceiver.hpp"

namespace kestrow::gstreamer {

using namespace framesharing;

std::expected<std::shared_ptr<SourceReceiver>, Error> SourceReceiver::create(SourceSelector selector)
{
    auto receiver = std::make_shared<SourceReceiver>(ConstructionKey());
    auto watcher = SourceWatcher::create(std::move(selector), [weak = receiver->weak_from_this()](const std::optional<Description>& chosen) {
        if (auto self = weak.lock())
            self->choose(chosen);
    });
    if (!watcher)
        return std::unexpected(watcher.error());
    receiver->m_watcher = std::move(*watcher);
    return receiver;
}

SourceReceiver::~SourceReceiver()
{
    if (m_watcher)
        m_watcher->stop();
    detach();
}

std::expected<SourceReceiver::Frame, SourceReceiver::Stop> SourceReceiver::next()
{
    for (;;) {
        uint64_t wakeups = 0;
        bool stillChosen = false;
        std::optional<Description> toAttach;
        {
            std::lock_guard lock(m_mutex);
            if (m_interrupted)
                return std::unexpected(Stop::interrupted);
            wakeups = m_wakeups;
            // Most wakes are for a frame: the description is copied only when there is no client
            // yet to attach, not on every wake.
            if (m_client)
                stillChosen = m_chosen && stringEntry(*m_chosen, uuidKey) == m_clientUuid;
            else
                toAttach = m_chosen;
        }
        // The client tells of frames, not of its end: the directory does, by choosing another
        // server or none.
        if (m_client && (!stillChosen || !m_client->isValid())) {
            detach();
            return std::unexpected(Stop::lost);
        }
        if (!m_client && toAttach)
            attach(*toAttach);
        if (m_client) {
            if (auto taken = m_sequence.takeNewest(*m_client)) {
                Frame frame { std::move(*taken) };
                frame.firstOfSource = std::exchange(m_firstOfSource, false);
                return frame;
            }
        }
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [&] { return m_interrupted || m_wakeups != wakeups; });
    }
}

void SourceReceiver::attach(const Description& description)
{
    // A server that went away since it was listed fails here; the watcher's next report tells.
    auto client = FrameClient::create(description, {}, [weak = weak_from_this()](FrameClient&) {
        if (auto self = weak.lock())
            self->wake();
    });
    if (!client)
        return;
    m_client = std::move(*client);
    m_clientUuid = stringEntry(description, uuidKey).value_or("");
    m_firstOfSource = true;
}

void SourceReceiver::detach()
{
    // Destroying the client waits for a handler in progress, which takes m_mutex: never hold it here.
    m_client.reset();
    m_clientUuid.clear();
    m_sequence.startOver();
}

void SourceReceiver::choose(std::optional<Description> chosen)
{
    {
        std::lock_guard lock(m_mutex);
        m_chosen = std::move(chosen);
        ++m_wakeups;
    }
    m_wake.notify_all();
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
