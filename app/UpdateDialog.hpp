#pragma once

// The updater's user interface: one non-modal dialog that shows a user-initiated check from start
// to result ("Checking for updates…", the build found with Install and Later, download progress,
// "Kestrow is up to date", that the system's package manager updates this install, or the
// failure with its cause), and a background check only once it has found a build.
// Once the new build is installed it starts it and quits this process.
//
// Held by the updater as its driver; it keeps no reference to the updater. Main thread only.

#include "platform/update/UserDriver.hpp"

#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <functional>

class UpdateDialog final : public QDialog, public kestrow::update::UserDriver {
    Q_OBJECT

public:
    // relaunch starts the bundle's program; by default kestrow::update::relaunchBundle, then quit.
    using Relaunch = std::function<void(const std::filesystem::path&)>;
    explicit UpdateDialog(Relaunch relaunch = {});

    void checkStarted(kestrow::update::CheckKind kind) override;
    void upToDate() override;
    void managedByPackageManager() override;
    void updateFound(const kestrow::update::AppcastItem& item, kestrow::update::CheckKind kind,
        std::function<void(kestrow::update::InstallChoice)> reply) override;
    void downloadProgress(uint64_t received, uint64_t total) override;
    void installed(const std::filesystem::path& bundle) override;
    void failed(const std::string& reason) override;

private:
    void showState(const QString& message, bool busy);

    Relaunch m_relaunch;
    std::function<void(kestrow::update::InstallChoice)> m_reply;
    QLabel* m_message;
    QProgressBar* m_progress;
    QPushButton* m_install;
    QPushButton* m_close;
};
