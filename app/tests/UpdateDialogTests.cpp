/*
 * Runs a real updater controller with the real dialog as its driver, to see what a user is told
 * when a package manager owns the install.
 */
#include "app/UpdateDialog.hpp"
#include "app/tests/AppTestSupport.hpp"

#include "platform/defaults/UserDefaults.hpp"
#include "platform/update/BundleInstaller.hpp"

#include <QLabel>
#include <fstream>
#include <gtest/gtest.h>

namespace kestrow::apptesting {
namespace {

class UpdateDialogTest : public AppTest {};

// The feed lists a newer build, but the install is its package's: the dialog says who updates it and
// offers nothing to install.
TEST_F(UpdateDialogTest, ACheckOfAPackageManagedInstallSaysThePackageManagerUpdatesItAndOffersNoInstall)
{
    // Build 42 is newer than the bundle's 41, so without the marker there would be an update to
    // offer. The length and signature need not match an archive, since no download is expected.
    std::ofstream(feed) << update::testing::appcast({ { 42, update::testing::fileURL(home() / "feed" / "Kestrow-42.tar.gz"), 100, "c2ln" } });
    // Opening the file is enough to create it; the marker stays empty and counts by its presence.
    std::ofstream(bundle / update::BundleInstaller::packageManagedMarker) << "";
    auto dialog = std::make_shared<UpdateDialog>([](const std::filesystem::path&) { });
    auto defaults = defaults::UserDefaults::create("org.kestrow.Kestrow");
    update::UpdaterController controller(update::UpdaterConfiguration::fromBundle(bundle), *defaults, dialog,
        update::StartUpdater::now);
    ASSERT_TRUE(processEventsUntil([&] { return controller.updater().canCheckForUpdates(); }));
    controller.checkForUpdates();
    // The same condition as before the call, but now it waits for the check to end, because the
    // updater cannot check again while one is running.
    ASSERT_TRUE(processEventsUntil([&] { return controller.updater().canCheckForUpdates(); }));

    auto* message = dialog->findChild<QLabel*>("updateMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), "Kestrow is updated by the system's package manager. Use it to install new versions.");
    EXPECT_TRUE(dialog->isVisible());
    // The dialog may keep an install button hidden for other states, so only a visible one counts
    // as an offer.
    for (auto* button : dialog->findChildren<QPushButton*>())
        EXPECT_FALSE(button->isVisible() && button->text().startsWith("Install")) << "an install is offered";
    dialog->close();
}

} // namespace
} // namespace kestrow::apptesting
