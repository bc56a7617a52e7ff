#include "platform/framesharing/SourceWatcher.hpp"

#include "platform/framesharing/Directory.hpp"
#include "platform/framesharing/DirectoryLayout.hpp"
#include "platform/framesharing/FrameSharingQueue.hpp"
#include "platform/system/System.hpp"

#include <cstring>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace kestrow::framesharing {

namespace {

// Children that make an entry appear or go, and everything about the folder itself.
constexpr uint32_t folderEvents = IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF
    | IN_ONLYDIR | IN_EXCL_UNLINK;

// The folder's watch ended or its events were lost: only a listing tells what it holds.
constexpr uint32_t aboutTheFolder = IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t folderGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

std::expected<std::shared_ptr<SourceWatcher>, Error> SourceWatcher::create(ListHandler handler)
{
    return start(std::make_shared<SourceWatcher>(ConstructionKey(), std::move(handler), std::nullopt, nullptr));
}

std::expected<std::shared_ptr<SourceWatcher>, Error> SourceWatcher::create(SourceSelector selector, ChoiceHandler handler)
{
    return start(std::make_shared<SourceWatcher>(ConstructionKey(), nullptr, std::move(selector), std::move(handler)));
}

SourceWatcher::SourceWatcher(ConstructionKey, ListHandler list, std::optional<SourceSelector> selector, ChoiceHandler choice)
    : m_listHandler(std::move(list))
    , m_selector(std::move(selector))
    , m_choiceHandler(std::move(choice))
{
}

SourceWatcher::~SourceWatcher()
{
    stop();
}

std::expected<std::shared_ptr<SourceWatcher>, Error> SourceWatcher::start(std::shared_ptr<SourceWatcher> watcher)
{
    auto queue = FrameSharingQueue::shared();
    if (!queue)
        return std::unexpected(queue.error());
    int fd = system::retryOnEintr([] { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); });
    if (fd < 0)
        return std::unexpected(Error::fromErrno("inotify_init1"));
    watcher->m_inotify = OwnedFd(fd);
    watcher->m_queue = std::move(*queue);
    {
        std::lock_guard lock(watcher->m_mutex);
        if (auto watched = watcher->watchFolder(); !watched)
            return std::unexpected(watched.error());
    }
    auto watched = watcher->m_queue->loop().watch(fd, EPOLLIN, [weak = std::weak_ptr(watcher)](uint32_t) {
        if (auto self = weak.lock())
            self->readEvents();
    });
    if (!watched)
        return std::unexpected(watched.error());
    // The first report: whatever the folder held before it was watched.
    watcher->m_queue->async([weak = std::weak_ptr(watcher)] {
        auto self = weak.lock();
        if (!self)
            return;
        std::lock_guard delivery(self->m_deliveryMutex);
        if (!self->m_stopped.load())
            self->listAndReport();
    });
    return watcher;
}

std::expected<void, Error> SourceWatcher::watchFolder()
{
    // location() makes the folder when it is missing, so a watcher started first sees the
    // first server, and one whose folder was removed sees the next.
    auto path = layout::location();
    if (!path)
        return std::unexpected(path.error());
    int watch = ::inotify_add_watch(m_inotify.get(), path->c_str(), folderEvents);
    if (watch < 0)
        return std::unexpected(Error::fromErrno("inotify_add_watch"));
    m_folderWatch = watch;
    return {};
}

void SourceWatcher::readEvents()
{
    std::lock_guard delivery(m_deliveryMutex);
    if (m_stopped.load())
        return;
    alignas(inotify_event) std::byte buffer[4096];
    bool changed = false;
    bool gone = false;
    for (;;) {
        ssize_t length = system::retryOnEintr([&] { return ::read(m_inotify.get(), buffer, sizeof buffer); });
        if (length <= 0)
            break;
        for (size_t offset = 0; offset + sizeof(inotify_event) <= size_t(length);) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            // The name follows the fixed part, NUL-padded to event.len bytes.
            if (offset + sizeof event + event.len > size_t(length))
                break;
            std::string_view name(reinterpret_cast<const char*>(buffer + offset + sizeof event), event.len);
            name = name.substr(0, name.find('\0'));
            offset += sizeof event + event.len;
            changed = changed || (event.mask & aboutTheFolder) || layout::parseEntryName(name).has_value();
            gone = gone || (event.mask & folderGone);
        }
    }
    if (!changed)
        return;
    if (gone) {
        std::lock_guard lock(m_mutex);
        if (m_folderWatch >= 0)
            ::inotify_rm_watch(m_inotify.get(), m_folderWatch);
        m_folderWatch = -1;
        (void)watchFolder(); // without a folder there is nothing to report but an empty list
    }
    listAndReport();
}

void SourceWatcher::listAndReport()
{
    auto listed = Directory::servers();
    if (!listed)
        return; // the folder went; its watch's end brings another listing
    std::optional<Description> chosen;
    bool report = false;
    {
        std::lock_guard lock(m_mutex);
        bool first = !m_reported;
        m_reported = true;
        if (m_selector) {
            chosen = m_selector->first(*listed);
            auto uuid = chosen ? stringEntry(*chosen, uuidKey) : std::nullopt;
            report = first || uuid != m_chosenUuid;
            m_chosenUuid = std::move(uuid);
        } else {
            report = first || *listed != m_servers;
        }
        m_servers = *listed;
    }
    // Last: the handler may stop, or drop, this watcher.
    if (report && m_listHandler)
        m_listHandler(*listed);
    else if (report && m_choiceHandler)
        m_choiceHandler(chosen);
}

std::vector<Description> SourceWatcher::servers() const
{
    std::lock_guard lock(m_mutex);
    return m_servers;
}

void SourceWatcher::stop()
{
    // From a report the delivery lock is already ours (and m_stopped then stops later reports).
    auto delivery = lockDeliveryUnlessOnQueue(m_queue, m_deliveryMutex);
    if (m_stopped.exchange(true))
        return;
    if (m_queue && m_inotify.valid())
        m_queue->loop().unwatch(m_inotify.get());
    std::lock_guard lock(m_mutex);
    m_folderWatch = -1;
    m_inotify.reset();
}

} // namespace kestrow::framesharing
