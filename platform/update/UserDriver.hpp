#pragma once

// What the updater tells its user, implemented by the app (a Qt dialog) or by a test. Every call
// comes on the main thread, in the order the check goes. A user-initiated check reports each of its
// steps; a background check calls nothing unless it finds an update (then updateFound and what
// follows) — it only reports its start, for those who keep count.
//
// The driver is held by the updater for the updater's life; it must not hold the updater strongly.

#include "platform/update/Appcast.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrow::update {

enum class CheckKind { userInitiated, background };
enum class InstallChoice { install, later };

class UserDriver {
public:
    virtual ~UserDriver() = default;

    virtual void checkStarted(CheckKind kind) = 0;
    // userInitiated only: the feed lists nothing newer.
    virtual void upToDate() = 0;
    // userInitiated only: the system's package manager updates this bundle (see
    // BundleInstaller::isManagedByPackageManager); the feed was not read and nothing is downloaded.
    virtual void managedByPackageManager() = 0;
    // reply may be called later, once, on the main thread; dropping it means later.
    virtual void updateFound(const AppcastItem& item, CheckKind kind, std::function<void(InstallChoice)> reply) = 0;
    virtual void downloadProgress(uint64_t received, uint64_t total) = 0;
    // The new build is in place at bundle; the driver relaunches (see relaunchBundle) and quits.
    virtual void installed(const std::filesystem::path& bundle) = 0;
    // userInitiated checks, and any check once an update was found and accepted.
    virtual void failed(const std::string& reason) = 0;
};

} // namespace kestrow::update
