#pragma once

// Serves the process's main dispatch queue from Qt's event loop: whenever the queue's descriptor is
// readable, the ready work runs on the GUI thread. Lives on the GUI thread for as long as the event
// loop should serve the queue.

#include <QSocketNotifier>

class MainQueueNotifier : public QObject {
    Q_OBJECT

public:
    explicit MainQueueNotifier(QObject* parent = nullptr);

private:
    QSocketNotifier m_notifier;
};
