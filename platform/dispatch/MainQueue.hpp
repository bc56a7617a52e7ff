#pragma once

#include "platform/system/Export.hpp"

// The main queue: a serial queue served by whichever thread calls runMain() (a program's main
// thread, like a run loop), or drained by an application's own event loop (Qt, GLib) that polls
// mainQueueEventFd() and calls drainMain() whenever it is readable. Work on the main queue runs
// on that thread, one item at a time, in submission order. It lives as long as the process.
//
// The main queue is a serial queue on the main event loop (mainEventLoop()); other serial queues
// may run on that loop too (SerialQueue::createOnLoop), so that handing
// their work to the main queue costs no thread wake-up. isMainQueue() is true only while the main
// queue's own work runs, not while theirs does.

#include "platform/dispatch/EventLoop.hpp"
#include "platform/dispatch/Queue.hpp"

#include <memory>

namespace kestrow::dispatch {

KESTROW_EXPORT std::shared_ptr<Queue> mainQueue();
// The loop that runMain() and drainMain() serve; it lives as long as the process.
KESTROW_EXPORT std::shared_ptr<EventLoop> mainEventLoop();

// Serves the main queue on the calling thread until stopMain(). A stopMain() that comes before
// runMain() makes the next runMain() return at once.
KESTROW_EXPORT void runMain();
KESTROW_EXPORT void stopMain();

// A descriptor that is readable whenever work on the main loop is ready to run (the main loop's
// epoll set). Owned by the main queue; do not close it.
KESTROW_EXPORT int mainQueueEventFd();
// Runs the main loop's work that is ready now, on the calling thread, without waiting.
KESTROW_EXPORT void drainMain();

KESTROW_EXPORT bool isMainQueue();
// Stops the process when called anywhere but on the main queue: a programming error.
KESTROW_EXPORT void assertMainQueue();

} // namespace kestrow::dispatch
