#pragma once

// The main queue: a serial queue served by whichever thread calls runMain() (a program's main
// thread, like a run loop), or drained by an application's own event loop (Qt, GLib) that polls
// mainQueueEventFd() and calls drainMain() whenever it is readable. Work on the main queue runs
// on that thread, one item at a time, in submission order. It lives as long as the process.

#include "platform/dispatch/Queue.hpp"

#include <memory>

namespace kestrow::dispatch {

std::shared_ptr<Queue> mainQueue();

// Serves the main queue on the calling thread until stopMain(). A stopMain() that comes before
// runMain() makes the next runMain() return at once.
void runMain();
void stopMain();

// A descriptor that is readable whenever main-queue work is ready to run (an epoll set that holds
// the queue's eventfd and timerfd). Owned by the main queue; do not close it.
int mainQueueEventFd();
// Runs the main-queue work that is ready now, on the calling thread, without waiting.
void drainMain();

bool isMainQueue();
// Stops the process when called anywhere but on the main queue: a programming error.
void assertMainQueue();

} // namespace kestrow::dispatch
