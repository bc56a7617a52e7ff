/*
 * Creates the updater and, when asked, starts it at once; with later, the owner calls
 * startUpdater() before checks can run.
 */
#include "platform/update/UpdaterController.hpp"

namespace kestrow::update {

UpdaterController::UpdaterController(UpdaterConfiguration configuration, defaults::UserDefaults defaults,
    std::shared_ptr<UserDriver> driver, StartUpdater start)
    : m_updater(Updater::create(std::move(configuration), std::move(defaults), std::move(driver)))
{
    if (start == StartUpdater::now)
        m_updater->startUpdater();
}

} // namespace kestrow::update
