/*
 * Shows the launch agent's and the service's state by asking for both afresh on each refresh(),
 * which the constructor, the timer and each show from within the program call. registerIfNeeded()
 * only leaves its failure in m_registrationError; refresh() decides whether that text is seen, and
 * then fits the view's height to the rows left visible.
 */
#include "app/BridgeStatusView.hpp"

#include "kit/BridgeConfigurationFile.hpp"
#include "kit/BridgeServiceStatus.hpp"

#include <QGridLayout>
#include <QShowEvent>
#include <QVBoxLayout>

using kestrow::launchagent::AgentStatus;

BridgeStatusView::BridgeStatusView(std::shared_ptr<kestrow::launchagent::LaunchAgent> agent,
    const std::filesystem::path& bundle, QWidget* parent)
    : QWidget(parent)
    , m_agent(std::move(agent))
    , m_statusURL(loadStatusURL(bundle))
    , m_launchAgentValue(new QLabel(this))
    , m_serviceValue(new QLabel(this))
    , m_errorRow(new QLabel(this))
    , m_serviceManagerHint(new QLabel(noServiceManagerHint, this))
{
    m_launchAgentValue->setObjectName("launchAgentValue");
    m_serviceValue->setObjectName("serviceValue");
    m_errorRow->setObjectName("registrationError");
    m_serviceManagerHint->setObjectName("serviceManagerHint");

    auto* rows = new QGridLayout;
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setVerticalSpacing(rowSpacing);
    rows->setHorizontalSpacing(8);
    rows->addWidget(new QLabel(tr("Launch agent"), this), 0, 0);
    rows->addWidget(m_launchAgentValue, 0, 1);
    rows->addWidget(new QLabel(tr("Service"), this), 1, 0);
    rows->addWidget(m_serviceValue, 1, 1);
    rows->setColumnStretch(1, 1);

    // The callout style: a step smaller than the body text, in the palette's dimmed colour.
    QFont callout = m_errorRow->font();
    // A 10-point body font gives 8.5 points here.
    callout.setPointSizeF(callout.pointSizeF() * 0.85);
    for (auto* row : { m_errorRow, m_serviceManagerHint }) {
        row->setFont(callout);
        row->setForegroundRole(QPalette::PlaceholderText);
        row->setWordWrap(true);
        row->setTextFormat(Qt::PlainText);
        // Both rows start hidden; refresh() shows each one when its condition holds.
        row->hide();
    }

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(inset, inset, inset, inset);
    stack->setSpacing(rowSpacing);
    stack->addLayout(rows);
    stack->addWidget(m_errorRow);
    stack->addWidget(m_serviceManagerHint);
    setFixedWidth(contentWidth);

    // Values are shown verbatim, never as rich text.
    m_launchAgentValue->setTextFormat(Qt::PlainText);
    m_serviceValue->setTextFormat(Qt::PlainText);

    // The first tick comes a full interval later, so the direct refresh() below fills the rows at
    // once. It must follow the layout's creation, because it measures that layout.
    m_timer.setInterval(refreshIntervalMilliseconds);
    connect(&m_timer, &QTimer::timeout, this, &BridgeStatusView::refresh);
    m_timer.start();
    refresh();
}

std::optional<std::filesystem::path> BridgeStatusView::loadStatusURL(const std::filesystem::path& bundle)
{
    auto configuration = kestrow::BridgeConfigurationFile::read(
        bundle / "Contents/Resources" / kestrow::BridgeConfigurationFile::fileName);
    if (!configuration)
        return std::nullopt;
    return kestrow::BridgeServiceStatus::fileURL(configuration->appGroup, configuration->serviceBundleID);
}

// notFound counts as not set up, just as in refresh() and registerIfNeeded(); the three must
// agree.
QString BridgeStatusView::launchAgentText(AgentStatus status)
{
    switch (status) {
    case AgentStatus::notRegistered:
    case AgentStatus::notFound:
        return QStringLiteral("Not set up");
    case AgentStatus::enabled:
        return QStringLiteral("Set up");
    case AgentStatus::requiresApproval:
        return QStringLiteral("Allow in Login Items");
    }
    return QStringLiteral("Unknown");
}

QString BridgeStatusView::serviceText(const std::optional<std::filesystem::path>& statusURL)
{
    if (!statusURL)
        return QStringLiteral("Unknown");
    // The answer has three outcomes: no value means the state could not be told, which must not
    // read as "Not running".
    auto running = kestrow::BridgeServiceStatus::isRunning(*statusURL);
    if (!running)
        return QStringLiteral("Unknown");
    return *running ? QStringLiteral("Running") : QStringLiteral("Not running");
}

void BridgeStatusView::refresh()
{
    auto status = m_agent->status();
    bool noServiceManager = !m_agent->serviceManagerReachable();
    m_launchAgentValue->setText(noServiceManager ? noServiceManagerText : launchAgentText(status));
    m_serviceValue->setText(serviceText(m_statusURL));
    // A later successful registration does not clear the stored error, so this test of the status
    // is what hides it.
    bool notSetUp = status == AgentStatus::notRegistered || status == AgentStatus::notFound;
    bool showError = notSetUp && m_registrationError.has_value();
    if (showError)
        m_errorRow->setText(*m_registrationError);
    m_errorRow->setVisible(showError);
    m_serviceManagerHint->setVisible(noServiceManager);
    // The window follows the rows' height: a fixed height that changes with the content.
    layout()->invalidate();
    // Wrapped text needs more height in a narrow view, so a visible wrapping row is measured at
    // the fixed width. Hidden rows take no space; with both hidden the plain size hint serves.
    int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(contentWidth) : layout()->totalSizeHint().height();
    setFixedHeight(height);
}

void BridgeStatusView::registerIfNeeded()
{
    auto status = m_agent->status();
    if (status != AgentStatus::notRegistered && status != AgentStatus::notFound)
        return;
    auto registered = m_agent->registerAndReturnError();
    if (!registered)
        m_registrationError = QString::fromStdString(registered.error());
}

void BridgeStatusView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, as when a minimized window is restored, and
    // must not register again.
    if (event->spontaneous())
        return;
    // Registering first lets the refresh show its outcome at once, and receivers of shown() find
    // the rows up to date.
    registerIfNeeded();
    refresh();
    emit shown();
}
