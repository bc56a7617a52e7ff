#include "app/BridgeUpdater.hpp"

#include "platform/dispatch/MainQueue.hpp"

using kestrow::update::UpdaterConfiguration;

std::shared_ptr<BridgeUpdater> BridgeUpdater::create(const std::filesystem::path& bundle, ControllerFactory makeController)
{
    auto updater = std::make_shared<BridgeUpdater>(ConstructionKey());
    auto configuration = UpdaterConfiguration::fromBundle(bundle);
    if (configuration.feedURL.empty() || configuration.publicKey.empty())
        return updater;
    updater->m_controller = makeController(std::move(configuration));
    if (updater->m_controller)
        updater->observe();
    return updater;
}

void BridgeUpdater::observe()
{
    // The updater tells its observers at once and on every change; each value is handed on
    // asynchronously, as the main queue's next turn, so none arrives inside this constructor's
    // caller.
    m_subscription = m_controller->updater().observeCanCheckForUpdates([weak = weak_from_this()](bool canCheck) {
        kestrow::dispatch::mainQueue()->async([weak, canCheck] {
            auto self = weak.lock();
            if (!self)
                return;
            if (self->m_canCheckForUpdates != canCheck) {
                self->m_canCheckForUpdates = canCheck;
                emit self->canCheckForUpdatesChanged(canCheck);
            }
            self->runPendingCheck();
        });
    });
}

void BridgeUpdater::runPendingCheck()
{
    if (!m_controller || !m_controller->updater().canCheckForUpdates() || !m_pendingCheck)
        return;
    auto action = std::move(*m_pendingCheck);
    m_pendingCheck.reset();
    action();
}

void BridgeUpdater::scheduleLaunchCheck(bool requested)
{
    if (!m_controller)
        return;
    // The actions live in m_pendingCheck, which this object owns along with the controller.
    auto* controller = m_controller.get();
    if (requested) {
        m_pendingCheck = [controller] { controller->checkForUpdates(); };
    } else {
        if (!controller->updater().automaticallyChecksForUpdates())
            return;
        m_pendingCheck = [controller] { controller->updater().checkForUpdatesInBackground(); };
    }
    runPendingCheck();
}
