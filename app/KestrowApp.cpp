/*
 * Assembles the status window and its menu, and ties them to the updater. The constructor makes
 * every connection before the caller shows the window, so the first show already reaches the
 * launch check. Menu state follows the updater's signal, while the check command calls the
 * controller directly.
 */
#include "app/KestrowApp.hpp"

#include "kit/BridgeUpdateRequest.hpp"

#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <algorithm>

KestrowApp::KestrowApp(const std::filesystem::path& bundle, std::vector<std::string> arguments,
    std::shared_ptr<kestrow::launchagent::LaunchAgent> agent, std::shared_ptr<BridgeUpdater> updater)
    : m_arguments(std::move(arguments))
    , m_updater(std::move(updater))
    , m_window(std::make_unique<QMainWindow>())
{
    m_window->setWindowTitle(tr("Kestrow"));
    m_window->setObjectName("status");
    // The window becomes the view's parent and deletes it, so the raw member pointer is valid as
    // long as the window is.
    m_statusView = new BridgeStatusView(std::move(agent), bundle, m_window.get());
    m_window->setCentralWidget(m_statusView);
    // The window takes its content's size and is never resized on its own.
    m_window->layout()->setSizeConstraint(QLayout::SetFixedSize);

    m_applicationMenu = m_window->menuBar()->addMenu(tr("Kestrow"));
    auto* about = m_applicationMenu->addAction(tr("About Kestrow"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, &KestrowApp::showAbout);
    // Without a controller the action is never made and its member stays null.
    if (auto* controller = m_updater->controller()) {
        m_checkForUpdates = m_applicationMenu->addAction(tr("Check for Updates\u2026"));
        m_checkForUpdates->setMenuRole(QAction::ApplicationSpecificRole);
        m_checkForUpdates->setEnabled(m_updater->canCheckForUpdates());
        connect(m_updater.get(), &BridgeUpdater::canCheckForUpdatesChanged, m_checkForUpdates, &QAction::setEnabled);
        // The bare controller pointer stays valid because m_updater shares ownership of the object
        // that holds it.
        connect(m_checkForUpdates, &QAction::triggered, this, [controller] { controller->checkForUpdates(); });
    }
    m_applicationMenu->addSeparator();
    auto* quit = m_applicationMenu->addAction(tr("Quit Kestrow"));
    quit->setMenuRole(QAction::QuitRole);
    quit->setShortcut(QKeySequence::Quit);
    connect(quit, &QAction::triggered, m_window.get(), &QMainWindow::close);

    connect(m_statusView, &BridgeStatusView::shown, this, [this] {
        m_updater->scheduleLaunchCheck(launchCheckRequested(m_arguments));
    });
}

KestrowApp::~KestrowApp() = default;

bool KestrowApp::launchCheckRequested(const std::vector<std::string>& arguments)
{
    // Compares whole arguments, so "--check-for-updates=1" does not count as a request.
    return std::ranges::find(arguments, kestrow::BridgeUpdateRequest::launchArgument) != arguments.end();
}

void KestrowApp::showAbout()
{
    QMessageBox::about(m_window.get(), tr("About Kestrow"),
        tr("Kestrow lets sandboxed applications share GPU frames with other applications."));
}
