// KestrowService: the per-user service that publishes and subscribes to frame servers on behalf
// of sandboxed clients. It finds its app bundle from its own executable, reads the bridge
// configuration there, takes the running marker, and serves connections on its service name until
// it has been idle for five seconds.
//
// It is started with no arguments and ignores any it is given, but for --help and --version, which
// it answers and exits. Of its environment it reads only KESTROW_DEBUG (platform/system/DebugLog).
// It listens on the socket passed by the service manager when socket-activated, and binds its own
// otherwise.

#include "KestrowService/BridgeUpdateLauncher.hpp"
#include "KestrowService/FatalError.hpp"
#include "KestrowService/ListenerDelegate.hpp"
#include "kit/BridgeConfiguration.hpp"
#include "kit/BridgeConfigurationFile.hpp"
#include "kit/BridgeServiceStatus.hpp"
#include "platform/defaults/UserDefaults.hpp"
#include "platform/dispatch/MainQueue.hpp"
#include "platform/ipc/Listener.hpp"
#include "platform/system/DebugLog.hpp"
#include "platform/system/ProgramOptions.hpp"

#include <filesystem>
#include <optional>
#include <signal.h>
#include <sys/resource.h>
#include <system_error>

namespace {

constexpr std::string_view usage = R"(Usage: KestrowService

The per-user Kestrow service: it publishes and receives frame servers on behalf of the applications
that connect to it. The user's service manager starts it on demand (the socket unit that the Kestrow
app registers), or it is run by hand; it exits by itself 5 s after its last client has gone.

It ignores any arguments it is given, other than these:

  -h, --help  show this help
  --version   show the version

With KESTROW_DEBUG=1 in its environment it says on standard error why it refused each request.
)";

// Our own executable, as the kernel knows it.
std::optional<std::filesystem::path> executableURL()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty())
        return std::nullopt;
    return path;
}

// Every connection costs descriptors: take all the hard limit allows, as other services do (the
// soft limit's 1,024 only protects programs that still use select(), which this one does not).
void raiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv)
{
    using namespace kestrow;
    if (auto status = system::answerStandardOptions(argc, argv, "KestrowService", usage))
        return *status;

    // A client that goes away while we write to it must not end the service.
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    auto executable = executableURL();
    if (!executable)
        fatalError("Missing executable URL");
    // <app>/Contents/<helpers>/KestrowService
    std::filesystem::path contents = executable->parent_path().parent_path();

    auto file = BridgeConfigurationFile::read(contents / "Resources" / BridgeConfigurationFile::fileName);
    if (!file || !file->teamID)
        fatalError("Missing bridge configuration");
    // Stops the process on a value outside the identifier alphabet.
    const BridgeConfiguration configuration(file->appGroup, *file->teamID, file->serviceBundleID, std::nullopt);

    // Held, never read, until the process ends; without it the service runs unmarked.
    std::optional<OwnedFd> marker;
    if (auto markerURL = BridgeServiceStatus::fileURL(file->appGroup, file->serviceBundleID))
        marker = BridgeServiceStatus::markRunning(*markerURL);

    std::optional<defaults::UserDefaults> userDefaults;
    if (auto created = defaults::UserDefaults::create(file->serviceBundleID))
        userDefaults = std::move(*created);
    auto updateLauncher = std::make_shared<BridgeUpdateLauncher>(contents.parent_path(), std::move(userDefaults));
    auto delegate = std::make_shared<ListenerDelegate>(configuration.clientRequirement(), updateLauncher);
    // The first work of the main queue, ahead of any connection's opened step: a service that no
    // client reaches exits five seconds after launch.
    dispatch::mainQueue()->async([delegate] { delegate->scheduleIdleExit(); });

    // A listener that cannot be made leaves nothing to serve; the idle exit then ends the process.
    std::shared_ptr<ipc::Listener> listener;
    // The connections read their sockets on the main thread, where every request is served: a
    // request and its reply then cost no thread hop.
    if (auto created = ipc::Listener::create(configuration.serviceName(), dispatch::mainEventLoop())) {
        listener = std::move(*created);
        listener->setDelegate(delegate);
        listener->resume();
    } else {
        system::debugLine("KestrowService", "cannot listen on ", configuration.serviceName(), ": ", created.error().message());
    }

    // The main thread stays at normal priority although every frame passes through it: it also
    // accepts and reads peers that have not passed their check yet. A crowd of them could keep a
    // real-time thread busy past its CPU bound, and the kernel would then kill the service.
    dispatch::runMain();
    return 0;
}
