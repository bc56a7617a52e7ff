#pragma once

// A debugger's hold on one thread of a process (PTRACE_SEIZE, which does not stop it), for tests of
// what a traced process is refused. Letting go interrupts the thread, waits for it and detaches, so
// that its process can then be killed and reaped as usual; a hold not let go of by hand is let go
// of when the object goes. Attach and let go on the same thread: a tracer is a thread.

#include <memory>
#include <sys/types.h>

namespace kestrow::testing {

class Tracing {
public:
    // Null where this process may not trace the thread; errno says why.
    static std::unique_ptr<Tracing> attach(pid_t thread);

    explicit Tracing(pid_t thread) : m_thread(thread) { }
    ~Tracing() { letGo(); }
    Tracing(const Tracing&) = delete;
    Tracing& operator=(const Tracing&) = delete;

    // False when the thread could not be let go of (errno says why). Only the first call does it.
    bool letGo();

private:
    pid_t m_thread; // 0 once let go of
};

} // namespace kestrow::testing
