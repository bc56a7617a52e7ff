/*
 * Runs an update as a chain of hops between two queues. The main queue owns the state, the
 * observers and the driver. The feed, the download and the installation are handled on the utility
 * queue with copied values, and each result is posted back through a weak pointer. A check goes
 * from busy through checked() to the driver's question, and an accepted offer goes on to
 * install(). finished() is the way back to idle; after a successful installation it is not called.
 */
#include "platform/update/Updater.hpp"

#include "platform/dispatch/MainQueue.hpp"
#include "platform/system/System.hpp"
#include "platform/update/BundleInstaller.hpp"
#include "platform/update/Download.hpp"
#include "platform/update/UpdateFailure.hpp"

#include <fcntl.h>

namespace kestrow::update {

namespace {

std::shared_ptr<dispatch::Queue> workQueue()
{
    return dispatch::globalQueue(dispatch::QualityOfService::utility);
}

struct ArchiveFile {
    OwnedFd fd;
    std::filesystem::path folder;
};

// An anonymous file for the archive, beside the bundle when possible: it is never linked, so an
// interrupted download leaves nothing behind. When neither place takes it, the cause given is the
// one beside the bundle, where the update has to go in the end.
std::expected<ArchiveFile, std::string> archiveFile(const std::filesystem::path& bundle)
{
    // O_TMPFILE takes the folder in which to create the unnamed file, not a file name.
    auto folder = bundle.parent_path();
    auto fd = system::open(folder.string(), O_TMPFILE | O_RDWR, 0600);
    if (fd)
        return ArchiveFile { std::move(*fd), folder };
    // With an error code the lookup does not throw; on failure it gives an empty path, which
    // cannot be opened, so the function falls through to the error below.
    std::error_code ignored;
    auto temporary = std::filesystem::temp_directory_path(ignored);
    if (auto other = system::open(temporary.string(), O_TMPFILE | O_RDWR, 0600))
        return ArchiveFile { std::move(*other), temporary };
    return std::unexpected(failureMessage(UpdateStep::download, folder, fd.error().code));
}

} // namespace

Updater::Observation& Updater::Observation::operator=(Observation&& other) noexcept
{
    // Without this test a self-move would cancel the observation it is meant to keep. The old
    // observation is cancelled before the new one is taken over, or its observer would stay
    // registered with no handle to end it.
    if (this != &other) {
        cancel();
        m_updater = std::move(other.m_updater);
        m_id = other.m_id;
        other.m_updater.reset();
    }
    return *this;
}

// Can be called repeatedly: the first call empties the weak pointer, so later ones, and those on a
// default or moved-from observation, find no updater and do nothing.
void Updater::Observation::cancel()
{
    if (auto updater = m_updater.lock())
        updater->m_observers.erase(m_id);
    m_updater.reset();
}

// The updater has to live in a shared_ptr, since each background step reaches it again through
// weak_from_this().
std::shared_ptr<Updater> Updater::create(UpdaterConfiguration configuration, defaults::UserDefaults defaults,
    std::shared_ptr<UserDriver> driver)
{
    return std::make_shared<Updater>(ConstructionKey(), std::move(configuration), std::move(defaults), std::move(driver));
}

void Updater::startUpdater()
{
    if (m_state != State::notStarted)
        return;
    setState(State::starting);
    // The state becomes idle only after removeLeftovers() has returned, so no check, and thus no
    // installation, of this updater overlaps the cleanup.
    workQueue()->async([weak = weak_from_this(), bundle = m_configuration.bundle] {
        BundleInstaller::removeLeftovers(bundle);
        dispatch::mainQueue()->async([weak] {
            if (auto self = weak.lock())
                self->setState(State::idle);
        });
    });
}

Updater::Observation Updater::observeCanCheckForUpdates(std::function<void(bool)> observer)
{
    auto id = m_nextObserver++;
    // The observer is called before it is moved into the map, since the moved-from function could
    // not be called. Ids only count up, so an old Observation does not erase a newer observer.
    observer(canCheckForUpdates());
    m_observers.emplace(id, std::move(observer));
    return Observation(weak_from_this(), id);
}

// Observers hear only of changes to or from idle: starting to idle tells them true, idle to busy
// tells them false, and notStarted to starting tells them nothing.
void Updater::setState(State state)
{
    bool could = canCheckForUpdates();
    m_state = state;
    if (could == canCheckForUpdates())
        return;
    // An observer may end its own or another observation while being told; tell a copy.
    auto observers = m_observers;
    // The live map is asked before each call, so an observer cancelled by an earlier one in this
    // round is skipped. The value is read anew each time, because an observer may itself start a
    // check.
    for (auto& [id, observer] : observers) {
        if (m_observers.contains(id))
            observer(canCheckForUpdates());
    }
}

bool Updater::automaticallyChecksForUpdates() const
{
    return m_defaults.boolean(automaticChecksKey).value_or(false);
}

void Updater::setAutomaticallyChecksForUpdates(bool on)
{
    // A setting that cannot be stored stays as it was; the next read shows that.
    (void)m_defaults.setBoolean(automaticChecksKey, on);
}

void Updater::checkForUpdatesInBackground()
{
    check(CheckKind::background);
}

void Updater::checkForUpdates()
{
    check(CheckKind::userInitiated);
}

void Updater::check(CheckKind kind)
{
    if (!canCheckForUpdates())
        return;
    // Busy is set before the driver is called, so a check requested from inside checkStarted() is
    // ignored.
    setState(State::busy);
    m_driver->checkStarted(kind);
    if (BundleInstaller::isManagedByPackageManager(m_configuration.bundle)) {
        if (kind == CheckKind::userInitiated)
            m_driver->managedByPackageManager();
        // The empty result counts as success, so finished() reports no failure and only returns to
        // idle.
        return finished(kind, {});
    }
    workQueue()->async([weak = weak_from_this(), kind, url = m_configuration.feedURL] {
        auto document = downloadText(url, maxFeedBytes);
        // A failed download skips the parser and passes its error on in the same type, so
        // checked() has one failure case to handle.
        auto items = document ? parseAppcast(*document) : std::unexpected(document.error());
        dispatch::mainQueue()->async([weak, kind, items = std::move(items)]() mutable {
            if (auto self = weak.lock())
                self->checked(kind, std::move(items));
        });
    });
}

void Updater::checked(CheckKind kind, std::expected<std::vector<AppcastItem>, std::string> items)
{
    if (!items)
        return finished(kind, std::unexpected(items.error()));
    // An unknown installed build counts as the lowest possible number.
    auto newest = newestItemAbove(*items, m_configuration.installedBuild.value_or(INT64_MIN));
    if (!newest) {
        if (kind == CheckKind::userInitiated)
            m_driver->upToDate();
        return finished(kind, {});
    }
    // The closure keeps its own copy of the item and its own answered flag, hence mutable. Calling
    // it a second time returns before the item, already moved out by the first answer, could be
    // used again.
    auto reply = [weak = weak_from_this(), item = *newest, kind, answered = false](InstallChoice choice) mutable {
        auto self = weak.lock();
        if (!self || std::exchange(answered, true))
            return;
        if (choice == InstallChoice::install)
            self->install(std::move(item));
        else
            self->finished(kind, {});
    };
    m_driver->updateFound(*newest, kind, std::move(reply));
}

void Updater::install(AppcastItem item)
{
    // Tested on the length the feed states, before a download begins. Failures from here on are
    // reported as user-initiated even after a background check, because the user has accepted the
    // update.
    if (item.length > BundleInstaller::maxArchiveBytes)
        return finished(CheckKind::userInitiated, std::unexpected("The update is too large."));
    workQueue()->async([weak = weak_from_this(), item = std::move(item), bundle = m_configuration.bundle,
                           key = m_configuration.publicKey] {
        // Limits reports to about one per percent. For 250 bytes the step is 250 / 100 + 1 = 3, so
        // calls are dropped until 3 more bytes have come; the last one passes because received
        // equals total. The + 1 keeps the step above zero for lengths under 100.
        auto progress = [weak, step = item.length / 100 + 1, last = uint64_t(0)](uint64_t received, uint64_t total) mutable {
            if (received - last < step && received != total)
                return;
            last = received;
            dispatch::mainQueue()->async([weak, received, total] {
                if (auto self = weak.lock())
                    self->m_driver->downloadProgress(received, total);
            });
        };
        std::expected<void, std::string> result;
        // A file declared in the condition lives through the else branches, so the descriptor
        // stays open until install() has returned; closing it sooner would lose the unnamed
        // archive. A write error names the folder that was used, which may be the temporary one.
        if (auto file = archiveFile(bundle); !file)
            result = std::unexpected(file.error());
        else if (auto downloaded = downloadToFile(item.url, file->fd.get(), item.length, progress); !downloaded)
            result = std::unexpected(downloaded.error().writeError
                    ? failureMessage(UpdateStep::download, file->folder, downloaded.error().writeError)
                    : downloaded.error().message);
        else
            result = BundleInstaller::install(bundle, file->fd.get(), item, key);
        dispatch::mainQueue()->async([weak, result = std::move(result)] {
            auto self = weak.lock();
            if (!self)
                return;
            // Once the new build is in place, this process runs a stale build: it checks no more
            // and waits to be relaunched.
            if (result)
                self->m_driver->installed(self->m_configuration.bundle);
            else
                self->finished(CheckKind::userInitiated, result);
        });
    });
}

// A background failure stays silent. The driver is told while the state is still busy, so a check
// started from inside failed() is ignored; observers hear of idle afterwards.
void Updater::finished(CheckKind kind, std::expected<void, std::string> result)
{
    if (!result && kind == CheckKind::userInitiated)
        m_driver->failed(result.error());
    setState(State::idle);
}

} // namespace kestrow::update
