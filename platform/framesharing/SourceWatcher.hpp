#pragma once

// Follows the directory of frame servers and tells its owner when what it cares about changes:
// the whole list of live servers, or the one server that a SourceSelector chooses. It is how
// receivers find a source and learn that it went away, without looking at the directory again
// and again.
//
// How changes are seen. The directory's folder is watched with inotify, on the process's
// FrameSharingQueue. An entry appears by a rename into its final name (IN_MOVED_TO) and goes by
// an unlink (IN_DELETE) when its server stops. A server that dies leaves its entry behind, but
// the kernel closes the entry's descriptor, which the server holds open for writing, and that
// close is seen (IN_CLOSE_WRITE). Any of these on a name of the entry form, and anything about
// the folder itself (an overflowing event queue, the folder removed or moved), makes the watcher
// list the directory again; listers only ever open entries for reading, so a listing (its own or
// another process's) causes no event that would make it list once more, save for the one after
// it removes a dead entry, which finds nothing new. A folder that was removed is made again and
// watched afresh.
//
// Reports. The handler is called once with the state found at first (even when it is empty or
// no server matches) and then each time it differs from the last report: for a list, when a
// server appeared or went, or the order changed; for a choice, when the chosen server is another
// one (by UUID) or there is none any more, or again. Descriptions are those Directory::servers()
// gives.
//
// Lifetime and threads. create() returns the watcher by shared_ptr; the caller owns it. The
// handler runs on the FrameSharingQueue, never on the caller's thread, one report at a time; it
// should capture its owner weakly. Once stop() has returned (the destructor stops too) the handler
// never runs again; stop() called from the handler returns at once, and one called elsewhere waits
// for a report in progress, so a handler must not wait for the thread that stops its watcher.
// servers() is thread-safe.

#include "platform/framesharing/Description.hpp"
#include "platform/framesharing/SourceSelector.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/OwnedFd.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrow::dispatch {
class SerialQueue;
}

namespace kestrow::framesharing {

class SourceWatcher : public std::enable_shared_from_this<SourceWatcher> {
    struct ConstructionKey { };

public:
    using ListHandler = std::function<void(const std::vector<Description>& servers)>;
    using ChoiceHandler = std::function<void(const std::optional<Description>& chosen)>;

    // Reports the list of live servers.
    static std::expected<std::shared_ptr<SourceWatcher>, Error> create(ListHandler handler);
    // Reports the first server that the selector matches.
    static std::expected<std::shared_ptr<SourceWatcher>, Error> create(SourceSelector selector, ChoiceHandler handler);

    SourceWatcher(ConstructionKey, ListHandler list, std::optional<SourceSelector> selector, ChoiceHandler choice);
    ~SourceWatcher();
    SourceWatcher(const SourceWatcher&) = delete;
    SourceWatcher& operator=(const SourceWatcher&) = delete;

    // The servers as the last report found them.
    std::vector<Description> servers() const;
    void stop();

private:
    static std::expected<std::shared_ptr<SourceWatcher>, Error> start(std::shared_ptr<SourceWatcher> watcher);
    std::expected<void, Error> watchFolder();
    void readEvents();
    void listAndReport();

    const ListHandler m_listHandler;
    const std::optional<SourceSelector> m_selector;
    const ChoiceHandler m_choiceHandler;

    std::shared_ptr<dispatch::SerialQueue> m_queue;
    OwnedFd m_inotify;

    // Held while a report runs; stop() takes it to wait for one in progress.
    std::mutex m_deliveryMutex;
    std::atomic<bool> m_stopped { false };

    mutable std::mutex m_mutex;
    int m_folderWatch = -1;
    bool m_reported = false;
    std::vector<Description> m_servers;
    std::optional<std::string> m_chosenUuid;
};

} // namespace kestrow::framesharing
