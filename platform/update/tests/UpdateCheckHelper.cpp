// Runs one user-initiated check of a bundle's updater, accepting any update found, and prints what
// the updater told its driver, one event a line. For the tests that need the check to run as
// another user than the test's own.
//   kestrow_update_check_helper <bundle> <defaults folder>
// Exit status 0 once the check has ended, 1 when it did not end, 2 on wrong usage.

#include "platform/update/UpdaterController.hpp"
#include "platform/update/testing/UpdateFixtures.hpp"

#include <cstdio>

namespace {

using namespace kestrow::update;

class PrintingDriver final : public UserDriver {
public:
    void checkStarted(CheckKind kind) override { print(kind == CheckKind::userInitiated ? "check:user" : "check:background"); }
    void upToDate() override { print("upToDate"); }
    void managedByPackageManager() override { print("managed"); }
    void updateFound(const AppcastItem& item, CheckKind, std::function<void(InstallChoice)> reply) override
    {
        print("found:" + std::to_string(item.build));
        reply(InstallChoice::install);
    }
    void downloadProgress(uint64_t, uint64_t) override { }
    void installed(const std::filesystem::path&) override
    {
        print("installed");
        ended = true;
    }
    void failed(const std::string& reason) override { print("failed:" + reason); }

    bool ended = false;

private:
    static void print(const std::string& event) { std::printf("%s\n", event.c_str()); }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    auto defaults = kestrow::defaults::UserDefaults::create("org.kestrow.Kestrow", argv[2]);
    if (!defaults)
        return 1;
    auto driver = std::make_shared<PrintingDriver>();
    UpdaterController controller(UpdaterConfiguration::fromBundle(argv[1]), *defaults, driver, StartUpdater::now);
    if (!testing::runMainUntil([&] { return controller.updater().canCheckForUpdates(); }))
        return 1;
    controller.checkForUpdates();
    // After an installation the updater stays busy for good; otherwise it can check again.
    bool ended = testing::runMainUntil([&] { return driver->ended || controller.updater().canCheckForUpdates(); });
    return ended ? 0 : 1;
}
