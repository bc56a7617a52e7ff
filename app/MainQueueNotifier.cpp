/*
 * Connects the main dispatch queue's descriptor to Qt, draining the queue on each read activation.
 */
#include "app/MainQueueNotifier.hpp"

#include "platform/dispatch/MainQueue.hpp"

MainQueueNotifier::MainQueueNotifier(QObject* parent)
    : QObject(parent)
    , m_notifier(kestrow::dispatch::mainQueueEventFd(), QSocketNotifier::Read)
{
    connect(&m_notifier, &QSocketNotifier::activated, this, [] { kestrow::dispatch::drainMain(); });
}
