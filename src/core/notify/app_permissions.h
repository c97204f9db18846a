// The one place that asks the operating system for the permissions the program needs (notifications,
// the microphone, the camera, nearby devices, photos, full-screen calls) and turns missing ones into a
// one-line hint. The desktop grants everything without asking: every status is empty, nothing is asked
// and the hint never shows; the operations keep their contract for the screens that call them.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <utility>

// Permission key to state, in order; "granted" means granted, "blocked" that only the system settings
// can change it, anything else that it is missing.
using PermissionStatus = QList<std::pair<QString, QString>>;

class AppPermissions : public QObject {
    Q_OBJECT
public:
    // What the platform offers; the desktop's has no permissions to ask for.
    struct Platform {
        std::function<QCoro::Task<PermissionStatus>()> status;
        std::function<QCoro::Task<PermissionStatus>()> request;
        std::function<void()> openSettings;
        // Asks the call ringer to allow full-screen calls.
        std::function<void()> askFullScreen;
    };
    static Platform desktopPlatform();
    static void setPlatform(Platform platform);

    // The process-wide values screens listen to (`changed`).
    static AppPermissions& instance();
    bool missing() const { return m_missing; }
    const PermissionStatus& last() const { return m_last; }
    void setMissing(bool missing);
    void setLast(PermissionStatus status);

    static QCoro::Task<PermissionStatus> status();
    // Asks for every missing permission; a "fullscreen" answered "denied" also asks the ringer.
    static QCoro::Task<PermissionStatus> request();
    // What a tap on the hint does: the ringer for full-screen calls alone, the system settings when
    // anything is blocked, else a request.
    static QCoro::Task<void> fix();
    // The hint for a status; empty when nothing is missing.
    static QString barText(const PermissionStatus& status);
    static void openSettings();
    // Bluetooth for call audio: granted at once on the desktop.
    static QCoro::Task<QString> askBluetooth();

signals:
    void changed();

private:
    AppPermissions() = default;
    static Platform& platform();
    bool m_missing = false;
    PermissionStatus m_last;
};
