/*
 * Works out one state from whether the window is visible, minimised and active and whether the
 * session is locked. Window events seen by the filter and the screen saver's D-Bus signal both end
 * in update(), which computes the state afresh and emits stateChanged() when it differs. The state
 * stays Detached until watch() is given a window.
 */
#include "ui/kit/app_lifecycle.h"

#include <QDBusConnection>
#include <QEvent>

AppLifecycle::AppLifecycle(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // The slot is looked up by name at run time, so screenSaverActive(bool) has to stay a slot
        // with this signature.
        bus.connect(QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                    QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"), this,
                    SLOT(screenSaverActive(bool)));
    }
}

void AppLifecycle::watch(QWidget* window) {
    if (m_window) m_window->removeEventFilter(this);
    m_window = window;
    if (window) {
        window->installEventFilter(this);
        // The window may already be active when watching starts; later changes come from the
        // activation events.
        m_active = window->isActiveWindow();
    }
    update();
}

void AppLifecycle::setSessionLocked(bool locked) {
    m_sessionLocked = locked;
    update();
}

void AppLifecycle::screenSaverActive(bool active) { setSessionLocked(active); }

// The first match wins: a locked session gives Paused even with the window shown and active, and a
// minimised window gives Hidden even if active is still true.
LifecycleState AppLifecycle::stateFor(bool shown, bool minimised, bool active, bool sessionLocked) {
    if (sessionLocked) return LifecycleState::Paused;
    if (!shown || minimised) return LifecycleState::Hidden;
    return active ? LifecycleState::Resumed : LifecycleState::Inactive;
}

const char* AppLifecycle::name(LifecycleState state) {
    switch (state) {
    case LifecycleState::Resumed: return "resumed";
    case LifecycleState::Inactive: return "inactive";
    case LifecycleState::Hidden: return "hidden";
    case LifecycleState::Paused: return "paused";
    case LifecycleState::Detached: return "detached";
    }
    return "detached";
}

bool AppLifecycle::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::WindowActivate: m_active = true; update(); break;
        case QEvent::WindowDeactivate: m_active = false; update(); break;
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange: update(); break;
        case QEvent::Destroy: m_window = nullptr; update(); break;
        default: break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void AppLifecycle::update() {
    const LifecycleState next =
        m_window ? stateFor(m_window->isVisible(), m_window->isMinimized(), m_active, m_sessionLocked)
                 : LifecycleState::Detached;
    if (next == m_state) return;
    // Stored before the signal, so a slot that calls state() gets the new value.
    m_state = next;
    emit stateChanged(next);
}
