#pragma once

// Connects the app to the updater: decides whether it runs at all, mirrors the updater's can-check
// state into canCheckForUpdates() for the menu command, and holds the one launch check that waits
// until the updater can check.
//
// The updater runs only when the bundle's Info.plist holds both the feed address and the public
// key as non-empty strings; otherwise there is no controller for the object's life, and nothing is
// observed, queued or checked. The can-check value reaches this object only through an
// asynchronous delivery on the main queue, so canCheckForUpdates() is false right after
// construction even when the updater could check at once.
//
// Created once by the app shell and shared (the deliveries hold it weakly). Main thread only.

#include "platform/update/UpdaterController.hpp"

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class BridgeUpdater : public QObject, public std::enable_shared_from_this<BridgeUpdater> {
    Q_OBJECT
    struct ConstructionKey { };

public:
    // Makes the standard controller, started, for a configured bundle.
    using ControllerFactory = std::function<std::unique_ptr<kestrow::update::UpdaterController>(kestrow::update::UpdaterConfiguration)>;

    static std::shared_ptr<BridgeUpdater> create(const std::filesystem::path& bundle, ControllerFactory makeController);
    explicit BridgeUpdater(ConstructionKey) { }

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    kestrow::update::UpdaterController* controller() const { return m_controller.get(); }

    void scheduleLaunchCheck(bool requested);
    void runPendingCheck();

signals:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    void observe();

    bool m_canCheckForUpdates = false;
    std::unique_ptr<kestrow::update::UpdaterController> m_controller;
    std::optional<std::function<void()>> m_pendingCheck;
    std::optional<kestrow::update::Updater::Observation> m_subscription;
};
