// What stands in front of the home shell: a page asking for the program's permissions on platforms that
// have them. This desktop has none to ask for, so the gate always shows the home shell; it still keeps
// the state such a page would need: whether the page was seen, the last permission status (read at start
// and each time the program comes back to the front), and when a waiting or running call made the page
// step aside.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "core/notify/app_permissions.h"

class AppState;
class CallManager;
class SecureKeyValue;

class PermissionsGate : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kSeenKey = "permissions_page_seen";
    static constexpr qint64 kStepAsideMs = 30 * 60 * 1000;

    // The call ringer as the gate sees it: how many calls wait at it, and listening to it.
    struct Ringer {
        std::function<int()> waiting;
        std::function<void()> listen;
        std::function<void()> stopListening;
    };
    // This desktop has no native ringer: nothing ever waits there.
    static Ringer desktopRinger();

    // Over the state's secure store, following the active session's call engine.
    PermissionsGate(AppState& state, QWidget* home, QWidget* parent = nullptr);
    PermissionsGate(SecureKeyValue& secure, QWidget* home, Ringer ringer, QWidget* parent = nullptr);
    ~PermissionsGate() override;

    QWidget* home() const { return m_home; }
    bool pageSeen() const { return m_seen; }
    const PermissionStatus& lastStatus() const { return m_status; }
    const std::optional<QDateTime>& steppedAsideAt() const { return m_stepAside; }

    // Follows this call engine from now on (the home shell was rebuilt with another one).
    void setCallEngine(CallManager* engine);
    // The ringer's waiting count or the call engine changed.
    void callsChanged();
    // The program came back to the front.
    QCoro::Task<void> cameToFront();
    // Reads what the gate keeps; the constructor starts it.
    QCoro::Task<void> start();

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool callExists() const;
    bool engineBusy() const;

    SecureKeyValue& m_secure;
    QWidget* m_home;
    Ringer m_ringer;
    QPointer<CallManager> m_engine;
    QMetaObject::Connection m_engineLink;
    bool m_seen = false;
    PermissionStatus m_status;
    std::optional<QDateTime> m_stepAside;
    bool m_watchingWindow = false;
};
