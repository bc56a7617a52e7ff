#pragma once

// What kestrowsrc receives from: one frame-sharing source, found in the directory by a
// SourceSelector, attached to as a FrameClient, and handed out one new frame at a time.
//
// next() blocks until the attached source has a frame that it has not handed out yet, until the
// source goes away (lost, reported once; the next call looks for a matching source again), or
// until interrupt(). While no source matches it looks again every pollInterval; the directory has
// no notification to wait on. A source's departure is noticed within pollInterval as well: the
// client tells of frames, not of its end.
//
// A frame is the source's surface itself, the same memory the server draws into, and the number
// of the newest frame that it held when next() returned (numbers may skip when frames arrive
// faster than they are taken; each is handed out at most once).
//
// Threads. next() and detach() run on one thread at a time (the element's streaming thread, or
// its state changes once streaming has stopped). interrupt() and resume() may come from any
// thread: after interrupt(), next() returns interrupted at once, and keeps doing so until
// resume(). The client's new-frame handler runs on the FrameSharingQueue and only wakes next().

#include "SourceSelector.hpp"

#include "platform/framesharing/FrameClient.hpp"
#include "platform/surface/Surface.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

namespace kestrow::gstreamer {

class SourceReceiver : public std::enable_shared_from_this<SourceReceiver> {
public:
    static constexpr std::chrono::milliseconds pollInterval { 100 };

    struct Frame {
        std::shared_ptr<Surface> surface;
        uint64_t number = 0;
    };

    enum class Stop {
        lost,
        interrupted,
    };

    static std::shared_ptr<SourceReceiver> create(SourceSelector selector);
    ~SourceReceiver();

    std::expected<Frame, Stop> next();
    // Lets go of the source, if any.
    void detach();

    void interrupt();
    void resume();

protected:
    explicit SourceReceiver(SourceSelector selector) : m_selector(std::move(selector)) { }

private:
    void attachToMatchingSource();
    std::optional<Frame> takeNewFrame();
    void wake();

    const SourceSelector m_selector;

    // Only next() and detach() touch these.
    std::shared_ptr<framesharing::FrameClient> m_client;
    uint64_t m_handedOut = 0;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    uint64_t m_wakeups = 0;
    bool m_interrupted = false;
};

} // namespace kestrow::gstreamer
