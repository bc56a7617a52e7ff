#pragma once

// What kestrowsrc receives from: one frame-sharing source, chosen by a SourceSelector, attached
// to as a FrameClient, and handed out one new whole frame at a time.
//
// The source is followed with a SourceWatcher: its reports say which server the selector chooses
// now, and the receiver attaches to it, or learns that the one attached to is gone (stopped, dead,
// or no longer the first match), without ever looking at the directory itself.
//
// next() blocks until the attached source has a frame newer than the last one handed out, until
// the source goes away (lost, reported once; the next call attaches to whatever is chosen then),
// or until interrupt(). A frame is held (FrameSequence): its surface is not drawn into until the
// last reference to it goes. Frames are numbered on across the source's rings and across
// sources, and firstOfSource marks the first frame of each source attached to.
//
// Threads. next() and detach() run on one thread at a time (the element's streaming thread, or
// its state changes once streaming has stopped). interrupt() and resume() may come from any
// thread: after interrupt(), next() returns interrupted at once, and keeps doing so until
// resume(). The client's new-frame handler and the watcher's reports run on the
// FrameSharingQueue; they hold the receiver weakly and only wake next().

#include "platform/framesharing/FrameClient.hpp"
#include "platform/framesharing/FrameSequence.hpp"
#include "platform/framesharing/SourceSelector.hpp"
#include "platform/framesharing/SourceWatcher.hpp"

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrow::gstreamer {

class SourceReceiver : public std::enable_shared_from_this<SourceReceiver> {
    struct ConstructionKey { };

public:
    struct Frame : framesharing::FrameSequence::Frame {
        bool firstOfSource = false;
    };

    enum class Stop {
        lost,
        interrupted,
    };

    // Fails when the directory cannot be watched.
    static std::expected<std::shared_ptr<SourceReceiver>, Error> create(framesharing::SourceSelector selector);
    explicit SourceReceiver(ConstructionKey) { }
    ~SourceReceiver();

    std::expected<Frame, Stop> next();
    // Lets go of the source, if any.
    void detach();

    void interrupt();
    void resume();

private:
    void attach(const framesharing::Description& description);
    void choose(std::optional<framesharing::Description> chosen);
    void wake();

    std::shared_ptr<framesharing::SourceWatcher> m_watcher;

    // Only next() and detach() touch these.
    std::shared_ptr<framesharing::FrameClient> m_client;
    std::string m_clientUuid;
    framesharing::FrameSequence m_sequence;
    bool m_firstOfSource = false;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<framesharing::Description> m_chosen;
    uint64_t m_wakeups = 0;
    bool m_interrupted = false;
};

} // namespace kestrow::gstreamer
