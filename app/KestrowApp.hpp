#pragma once

// The app shell: the single status window ("Kestrow", content BridgeStatusView, sized by its
// content), the application menu with "About Kestrow" and, directly after it and only when the
// updater runs, "Check for Updates…", enabled exactly while the updater can check. Each time the
// status view is shown, the launch-check hook asks the updater for a user-initiated check when one
// of the process's arguments is exactly "--check-for-updates", and for a background check otherwise.
//
// Owns the window; shares the launch agent and the updater with its creator. Main thread only.

#include "app/BridgeStatusView.hpp"
#include "app/BridgeUpdater.hpp"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <memory>
#include <string>
#include <vector>

class KestrowApp : public QObject {
    Q_OBJECT

public:
    KestrowApp(const std::filesystem::path& bundle, std::vector<std::string> arguments,
        std::shared_ptr<kestrow::launchagent::LaunchAgent> agent, std::shared_ptr<BridgeUpdater> updater);
    ~KestrowApp() override;

    static bool launchCheckRequested(const std::vector<std::string>& arguments);

    QMainWindow& window() { return *m_window; }
    BridgeStatusView& statusView() { return *m_statusView; }
    QMenu& applicationMenu() { return *m_applicationMenu; }
    // Absent when the updater is not configured.
    QAction* checkForUpdatesAction() const { return m_checkForUpdates; }

private:
    void showAbout();

    std::vector<std::string> m_arguments;
    std::shared_ptr<BridgeUpdater> m_updater;
    std::unique_ptr<QMainWindow> m_window;
    BridgeStatusView* m_statusView;
    QMenu* m_applicationMenu;
    QAction* m_checkForUpdates = nullptr;
};
