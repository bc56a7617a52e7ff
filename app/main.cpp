// Kestrow, the host app: the status window, the launch agent and the updater of its bundle.

#include "app/AppBundle.hpp"
#include "app/KestrowApp.hpp"
#include "app/MainQueueNotifier.hpp"
#include "app/UpdateDialog.hpp"
#include "platform/launchagent/SystemdLaunchAgent.hpp"
#include "platform/system/ProgramOptions.hpp"

#include <QApplication>

namespace {

constexpr std::string_view usage = R"(Usage: Kestrow [--check-for-updates]

The Kestrow app: shows whether the Kestrow service is set up and running, registers it with the
user's service manager, and keeps the app up to date.

  --check-for-updates  check for updates at once (the service asks for this when an application
                       needs a newer build)
  -h, --help           show this help
  --version            show the version

Qt's own options (-platform, -style, ...) are taken as well.
)";

} // namespace

int main(int argc, char** argv)
{
    // Answered before anything else: no window, no units written.
    if (auto status = kestrow::system::answerStandardOptions(argc, argv, "Kestrow", usage))
        return *status;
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
