#pragma once

// The whole content of the status window: two rows, "Launch agent" and "Service", refreshed every
// 1.0 s, and below them, while the agent is not set up, the reason the last registration failed in a
// smaller, dimmed font. The view registers the launch agent each time it is shown, unless it is set
// up or awaits the user's approval.
//
// The service's state comes from the running marker, whose place the view works out once, when it
// is created, from the bundle's Contents/Resources/BridgeConfiguration.plist ("AppGroup" and
// "ServiceBundleID"); anything missing there makes the row read "Unknown" for the view's life.
//
// Where no user service manager runs, nothing starts the service on demand whatever the agent's
// units: the "Launch agent" row then says "No user service manager" instead of the registration
// state, and a last row in the same small, dimmed font says how to run the service by hand.
//
// The view is 360 points wide with a 20-point inset, and exactly as tall as its rows: the window that
// holds it follows it. The agent is shared with the view's creator. Main thread only; shown() is
// emitted after registerIfNeeded() on every show, for the app's launch-check hook.

#include "platform/launchagent/LaunchAgent.hpp"

#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>

class BridgeStatusView : public QWidget {
    Q_OBJECT

public:
    static constexpr int contentWidth = 360;
    static constexpr int inset = 20;
    static constexpr int rowSpacing = 10;
    static constexpr int refreshIntervalMilliseconds = 1000;

    BridgeStatusView(std::shared_ptr<kestrow::launchagent::LaunchAgent> agent, const std::filesystem::path& bundle,
        QWidget* parent = nullptr);

    // The running marker's path from the bundle's configuration file, or absent.
    static std::optional<std::filesystem::path> loadStatusURL(const std::filesystem::path& bundle);

    static QString launchAgentText(kestrow::launchagent::AgentStatus status);
    static inline const QString noServiceManagerText = QStringLiteral("No user service manager");
    static inline const QString noServiceManagerHint = QStringLiteral(
        "Nothing starts the service on demand here. Run it by hand as the README shows under "
        "\"Run the service without a user service manager\".");
    static QString serviceText(const std::optional<std::filesystem::path>& statusURL);

    void registerIfNeeded();

public slots:
    // Evaluates the rows again; the timer calls it every second.
    void refresh();

signals:
    void shown();

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::shared_ptr<kestrow::launchagent::LaunchAgent> m_agent;
    std::optional<std::filesystem::path> m_statusURL;
    std::optional<QString> m_registrationError;
    QLabel* m_launchAgentValue;
    QLabel* m_serviceValue;
    QLabel* m_errorRow;
    QLabel* m_serviceManagerHint;
    QTimer m_timer;
};
