// Kestrow, the host app: the status window, the launch agent and the updater of its bundle.

#include "app/AppBundle.hpp"
#include "app/KestrowApp.hpp"
#include "app/MainQueueNotifier.hpp"
#include "app/UpdateDialog.hpp"
#include "platform/launchagent/SystemdLaunchAgent.hpp"

#include <QApplication>

int main(int argc, char** argv)
{
    // The launch check looks at the arguments as the process got them, before Qt takes its own.
    std::vector<std::string> arguments(argv, argv + argc);
    QApplication application(argc, argv);
    QApplication::setApplicationName("Kestrow");
    MainQueueNotifier mainQueue;

    auto bundle = mainBundle();
    auto dialog = std::make_shared<UpdateDialog>();
    auto updater = BridgeUpdater::create(bundle, [&](kestrow::update::UpdaterConfiguration configuration) {
        auto defaults = kestrow::defaults::UserDefaults::create(bundleIdentifier(bundle));
        if (!defaults)
            return std::unique_ptr<kestrow::update::UpdaterController>();
        return std::make_unique<kestrow::update::UpdaterController>(std::move(configuration), std::move(*defaults),
            dialog, kestrow::update::StartUpdater::now);
    });
    KestrowApp app(bundle, std::move(arguments), kestrow::launchagent::SystemdLaunchAgent::agentService(bundle), updater);
    app.window().show();
    return QApplication::exec();
}
