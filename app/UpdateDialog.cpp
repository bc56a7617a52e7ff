/*
 * Turns the updater's callbacks into states of one reusable dialog. An offered build arrives with
 * a reply function, which is stored until the user installs, dismisses the dialog or a newer offer
 * displaces it. Each of these paths empties the stored reply before calling it, so one offer gets
 * one answer. The remaining callbacks only change the text, the progress bar or the install
 * button, until installation hands over to the relaunch function.
 */
#include "app/UpdateDialog.hpp"

#include "platform/update/Relaunch.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

using kestrow::update::CheckKind;
using kestrow::update::InstallChoice;

UpdateDialog::UpdateDialog(Relaunch relaunch)
    : m_relaunch(std::move(relaunch))
    , m_message(new QLabel(this))
    , m_progress(new QProgressBar(this))
    , m_install(new QPushButton(tr("Install and Relaunch"), this))
    , m_close(new QPushButton(tr("Close"), this))
{
    setWindowTitle(tr("Software Update"));
    m_message->setObjectName("updateMessage");
    m_message->setWordWrap(true);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setMinimumWidth(320);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_close);
    buttons->addWidget(m_install);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_message);
    layout->addWidget(m_progress);
    layout->addLayout(buttons);
    m_install->hide();

    connect(m_install, &QPushButton::clicked, this, [this] {
        m_install->hide();
        showState(tr("Downloading the update…"), true);
        if (auto reply = std::exchange(m_reply, nullptr))
            reply(InstallChoice::install);
    });
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);
    // Covers the Close button, Escape and closing the window. After an install choice the reply is
    // already gone, so dismissing the dialog then sends nothing.
    connect(this, &QDialog::rejected, this, [this] {
        if (auto reply = std::exchange(m_reply, nullptr))
            reply(InstallChoice::later);
    });
    if (!m_relaunch) {
        m_relaunch = [](const std::filesystem::path& bundle) {
            // If the new build cannot be started, this one stays open; the update is in place anyway.
            if (kestrow::update::relaunchBundle(bundle))
                QApplication::quit();
        };
    }
}

void UpdateDialog::showState(const QString& message, bool busy)
{
    m_message->setText(message);
    m_progress->setVisible(busy);
    // An empty range makes the bar a busy indicator; downloadProgress() gives it a real range once
    // the total is known.
    m_progress->setRange(0, 0);
    show();
    raise();
}

void UpdateDialog::checkStarted(CheckKind kind)
{
    // A background check stays invisible at this point.
    if (kind == CheckKind::userInitiated)
        showState(tr("Checking for updates…"), true);
}

void UpdateDialog::upToDate()
{
    showState(tr("Kestrow is up to date."), false);
}

void UpdateDialog::managedByPackageManager()
{
    m_install->hide();
    showState(tr("Kestrow is updated by the system's package manager. Use it to install new versions."), false);
}

void UpdateDialog::updateFound(const kestrow::update::AppcastItem& item, CheckKind,
    std::function<void(InstallChoice)> reply)
{
    // The new reply is stored before the earlier one is called, so an unanswered offer is declined
    // rather than dropped.
    if (auto earlier = std::exchange(m_reply, std::move(reply)))
        earlier(InstallChoice::later);
    QString title = item.title.empty() ? QString::number(item.build) : QString::fromStdString(item.title);
    showState(tr("A new build is available: %1.").arg(title), false);
    m_install->show();
}

void UpdateDialog::downloadProgress(uint64_t received, uint64_t total)
{
    // With no known total there is no fraction to show, and the division below would be by zero.
    // The bar keeps its busy look.
    if (total == 0)
        return;
    m_progress->setRange(0, 1000);
    // Progress in thousandths: 512 of 2048 bytes gives 250.
    m_progress->setValue(static_cast<int>(received * 1000 / total));
}

void UpdateDialog::installed(const std::filesystem::path& bundle)
{
    showState(tr("The update is installed. Kestrow restarts now."), false);
    m_relaunch(bundle);
}

void UpdateDialog::failed(const std::string& reason)
{
    m_install->hide();
    showState(tr("The update check failed.") + "\n" + QString::fromStdString(reason), false);
}
