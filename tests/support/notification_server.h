// A notification server on the session bus for tests: it takes the name org.freedesktop.Notifications on
// a connection of its own, records every Notify and CloseNotification, and sends the signals a desktop
// sends when the user clicks, replies or closes. Use it on a private bus (run-with-session-bus.sh).
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace test {

class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Notify {
        QString appName;
        uint replacesId = 0;
        QString icon;
        QString summary;
        QString body;
        QStringList actions;  // key, label, key, label ...
        QVariantMap hints;
        int timeout = 0;
        uint id = 0;  // the id the server gave
    };

    // Whether a test may take the notification service's name: only on the private bus that the
    // wrapper script makes (it sets QUILVARET_PRIVATE_BUS), never on a desktop's own bus.
    static bool privateBus();

    explicit NotificationServer(QStringList capabilities);
    ~NotificationServer() override;
    // Whether it holds the service's name.
    bool registered() const { return m_registered; }

    QList<Notify> notified;
    QList<uint> closed;

    // The action keys of one notification, without their labels.
    static QStringList keysOf(const Notify& notify);

    void invoke(uint id, const QString& key);
    void reply(uint id, const QString& text);
    void close(uint id, uint reason = 2);

public slots:
    QStringList GetCapabilities();
    uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
    void CloseNotification(uint id);

private:
    void emitSignal(const char* name, const QList<QVariant>& arguments);

    QStringList m_capabilities;
    QDBusConnection m_bus;
    bool m_registered = false;
    uint m_next = 1;
};

}  // namespace test
