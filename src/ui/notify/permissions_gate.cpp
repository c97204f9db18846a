/*
 * Puts the home widget in a column without margins and keeps permission and call state beside it,
 * without changing what is displayed. start() loads the seen mark and the first status; showEvent
 * ties the gate to the application's lifecycle, so each resume reads the status again. A call
 * found at construction or in callsChanged stamps m_stepAside, which cameToFront may later clear.
 */
#include "ui/notify/permissions_gate.h"

#include <QVBoxLayout>
#include <exception>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/session/session.h"
#include "platform/secure_key_value.h"
#include "ui/kit/app_lifecycle.h"
#include "ui/shell/messaging_app.h"

PermissionsGate::Ringer PermissionsGate::desktopRinger() {
    Ringer ringer;
    ringer.waiting = [] { return 0; };
    ringer.listen = [] {};
    ringer.stopListening = [] {};
    return ringer;
}

// The constructor delegated to has already begun start() when the session is followed here.
// followSession is called once by hand because the signal tells only of later changes, and it must
// precede callExists(), which looks at m_engine.
PermissionsGate::PermissionsGate(AppState& state, QWidget* home, QWidget* parent)
    : PermissionsGate(state.secure(), home, desktopRinger(), parent) {
    QPointer<AppState> guard(&state);
    const auto followSession = [this, guard] {
        Session* session = guard ? guard->session() : nullptr;
        setCallEngine(session ? &callsFor(*session) : nullptr);
    };
    connect(&state, &AppState::changed, this, followSession);
    followSession();
    // Set at start when a call already exists.
    if (callExists()) m_stepAside = Clock::now();
}

PermissionsGate::PermissionsGate(SecureKeyValue& secure, QWidget* home, Ringer ringer, QWidget* parent)
    : QWidget(parent), m_secure(secure), m_home(home), m_ringer(std::move(ringer)) {
    setObjectName(QStringLiteral("permissions-gate"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (m_home) column->addWidget(m_home);
    if (m_ringer.listen) m_ringer.listen();
    runDetached(start(), "permissions page");
}

PermissionsGate::~PermissionsGate() {
    if (m_ringer.stopListening) m_ringer.stopListening();
}

// The gate may be destroyed during either wait, so self is checked after each one before a member
// is touched. A failed read counts as not seen, as does a stored value other than "1".
QCoro::Task<void> PermissionsGate::start() {
    QPointer<PermissionsGate> self(this);
    bool seen = false;
    try {
        const std::optional<QString> stored = co_await m_secure.read(QString::fromLatin1(kSeenKey));
        seen = stored == QStringLiteral("1");
    } catch (const std::exception&) {
        seen = false;
    }
    if (!self) co_return;
    m_seen = seen;
    const PermissionStatus status = co_await AppPermissions::status();
    if (!self) co_return;
    m_status = status;
}

void PermissionsGate::setCallEngine(CallManager* engine) {
    if (m_engine == engine) return;
    disconnect(m_engineLink);
    m_engine = engine;
    if (engine) m_engineLink = connect(engine, &CallManager::changed, this, [this] { callsChanged(); });
}

bool PermissionsGate::engineBusy() const {
    return m_engine && !m_engine->free();
}

bool PermissionsGate::callExists() const {
    const int waiting = m_ringer.waiting ? m_ringer.waiting() : 0;
    return waiting > 0 || engineBusy();
}

void PermissionsGate::callsChanged() {
    // Keeps the time of the first call noticed: later changes do not move it while it is set.
    if (m_stepAside || !callExists()) return;
    m_stepAside = Clock::now();
    const int waiting = m_ringer.waiting ? m_ringer.waiting() : 0;
    consoleLine("permissions page", QStringLiteral("a call (waiting %1, busy %2) - stepping aside")
                                        .arg(waiting)
                                        .arg(engineBusy() ? QStringLiteral("true") : QStringLiteral("false")));
}

QCoro::Task<void> PermissionsGate::cameToFront() {
    QPointer<PermissionsGate> self(this);
    // The mark goes only after more than 30 minutes and with the engine free. Set at 12:00, it
    // stays on a return at 12:20; at 12:45 it is cleared unless the engine is still busy.
    if (m_stepAside && m_stepAside->msecsTo(Clock::now()) > kStepAsideMs && !engineBusy()) m_stepAside.reset();
    const PermissionStatus status = co_await AppPermissions::status();
    if (!self) co_return;
    m_status = status;
}

void PermissionsGate::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget can be shown many times, and the flag keeps this to one connection. It is set only
    // once a MessagingApp is found among the parents, so a show without one leaves the search to
    // the next show.
    if (m_watchingWindow) return;
    for (QWidget* up = parentWidget(); up; up = up->parentWidget())
        if (auto* app = qobject_cast<MessagingApp*>(up)) {
            m_watchingWindow = true;
            connect(app->lifecycle(), &AppLifecycle::stateChanged, this, [this](LifecycleState state) {
                if (state == LifecycleState::Resumed) runDetached(cameToFront(), "permissions page");
            });
            break;
        }
}
