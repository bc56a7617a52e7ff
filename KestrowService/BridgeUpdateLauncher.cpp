#include "KestrowService/BridgeUpdateLauncher.hpp"

#include "KestrowService/ApplicationOpener.hpp"
#include "kit/BridgeUpdateRequest.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/plist/InfoPropertyList.hpp"

#include <chrono>

namespace kestrow {

namespace {

Date currentDate()
{
    return Date(std::chrono::system_clock::now());
}

} // namespace

BridgeUpdateLauncher::BridgeUpdateLauncher(std::filesystem::path appURL, std::optional<defaults::UserDefaults> defaults)
    : m_appURL(std::move(appURL))
    , m_defaults(std::move(defaults))
{
}

void BridgeUpdateLauncher::requestUpdate(int64_t requiredBuild)
{
    dispatch::assertMainQueue();
    std::string lastRequestKey(BridgeUpdateRequest::lastRequestKey);

    // Read before the once-per-process test, so every request costs the same and never caches it.
    // Whatever keeps the file from giving a string build leaves the build absent.
    auto version = plist::InfoPropertyList::readString(m_appURL, plist::InfoPropertyList::bundleVersionKey);
    auto installedBuild = version ? std::optional(std::move(*version)) : std::nullopt;
    if (m_opened)
        return;
    std::optional<Date> lastRequest = m_defaults ? m_defaults->date(lastRequestKey) : std::nullopt;
    if (!BridgeUpdateRequest::shouldOpenApp(installedBuild, requiredBuild, lastRequest, currentDate()))
        return;

    m_opened = true;
    // The request counts as made whatever happens next: the date is stored first, and neither a
    // failed write nor a failed opening undoes it.
    if (m_defaults)
        (void)m_defaults->setDate(lastRequestKey, currentDate());
    (void)openApplication(m_appURL, { std::string(BridgeUpdateRequest::launchArgument) });
}

} // namespace kestrow
