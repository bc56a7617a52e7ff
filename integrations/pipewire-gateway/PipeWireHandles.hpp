#pragma once

// Owning handles of the PipeWire objects the gateway makes: each destroys its object exactly once,
// when it goes. All of them belong to the gateway's main loop thread; none may be touched from
// another thread (the one exception, LoopSource::signal(), is documented there).
//
// Order matters to PipeWire: a stream goes before the core it was made on, the core before its
// context, the context before the loop. The classes that hold several of these declare them in
// that order reversed, so that C++ destroys them in the right one.

#include <pipewire/pipewire.h>

#include <memory>
#include <utility>

namespace kestrow::pipewire {

template<auto destroy>
struct PipeWireDeleter {
    template<typename T>
    void operator()(T* object) const
    {
        if (object)
            destroy(object);
    }
};

using MainLoopHandle = std::unique_ptr<pw_main_loop, PipeWireDeleter<pw_main_loop_destroy>>;
using ContextHandle = std::unique_ptr<pw_context, PipeWireDeleter<pw_context_destroy>>;
using CoreHandle = std::unique_ptr<pw_core, PipeWireDeleter<pw_core_disconnect>>;
using StreamHandle = std::unique_ptr<pw_stream, PipeWireDeleter<pw_stream_destroy>>;
using ProxyHandle = std::unique_ptr<pw_proxy, PipeWireDeleter<pw_proxy_destroy>>;

// A source (timer, event, signal) of a pw_loop; destroyed on the loop with the handle.
class LoopSource {
public:
    LoopSource() = default;
    LoopSource(pw_loop* loop, spa_source* source) : m_loop(loop), m_source(source) { }
    ~LoopSource() { reset(); }
    LoopSource(LoopSource&& other) noexcept
        : m_loop(std::exchange(other.m_loop, nullptr)), m_source(std::exchange(other.m_source, nullptr))
    {
    }
    LoopSource& operator=(LoopSource&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_loop = std::exchange(other.m_loop, nullptr);
            m_source = std::exchange(other.m_source, nullptr);
        }
        return *this;
    }

    spa_source* get() const { return m_source; }
    explicit operator bool() const { return m_source != nullptr; }

    // Arms a timer source: first after `delay`, then every `interval` (zero: once).
    void arm(struct timespec delay, struct timespec interval = {}) const
    {
        pw_loop_update_timer(m_loop, m_source, &delay, &interval, false);
    }
    // Wakes an event source. Safe from any thread: it only writes the source's eventfd.
    void signal() const { pw_loop_signal_event(m_loop, m_source); }

    void reset()
    {
        if (m_source)
            pw_loop_destroy_source(m_loop, m_source);
        m_source = nullptr;
    }

private:
    pw_loop* m_loop = nullptr;
    spa_source* m_source = nullptr;
};

// A listener registered on a PipeWire object; removed with the handle, before the object goes.
class ListenerHook {
public:
    ListenerHook() = default;
    ~ListenerHook() { remove(); }
    ListenerHook(const ListenerHook&) = delete;
    ListenerHook& operator=(const ListenerHook&) = delete;

    spa_hook* get()
    {
        remove();
        m_added = true;
        return &m_hook;
    }
    void remove()
    {
        if (m_added)
            spa_hook_remove(&m_hook);
        m_added = false;
        m_hook = {};
    }

private:
    spa_hook m_hook {};
    bool m_added = false;
};

} // namespace kestrow::pipewire
