// Kestrow, the host app: the status window, the launch agent and the updater of its bundle.

#include "app/AppBundle.hpp"
#include "app/KestrowApp.hpp"
#include "app/MainQueueNotifier.hpp"
#include "app/UpdateDialog.hpp"
#include "kit/BridgeUpdateRequest.hpp"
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

Any other argument is refused. Qt's settings come from its environment variables instead of
options: QT_QPA_PLATFORM (the display: xcb, wayland, offscreen), QT_STYLE_OVERRIDE and
QT_SCALE_FACTOR, for instance.
)";

} // namespace

int main(int argc, char** argv)
{
    // Answered or refused before anything else: no window, no units written. Qt is then handed
    // nothing that it could take for one of its own options.
    if (auto status = kestrow::system::answerOrRefuseOptions(argc, argv, "Kestrow", usage,
            { kestrow::BridgeUpdateRequest::launchArgument }))
        return *status;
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
