// The desktop's notification service: org.freedesktop.Notifications on the session bus.
//
// The service numbers notifications itself, so our ids are mapped onto its ids: showing under one of our
// ids again passes the service's id as the one to replace. Buttons are offered when the service lists the
// "actions" capability, and the reply box only where it lists "inline-reply" (elsewhere a click on the
// notification opens the chat, where the reply is typed). Where the service reads markup in the body,
// the body is escaped, so that text from other people always shows as typed. A click is taken only from
// the service itself and only for a notification of ours.
//
// The service cannot say whether a click on one of our notifications started the program, and it can
// remove only the notifications this process showed.
#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>

#include "platform/notification_backend.h"

class DesktopNotifications : public QObject, public NotificationBackend {
    Q_OBJECT
public:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    // The icon file is shown beside each notification when it exists.
    explicit DesktopNotifications(QString iconPath = {}, QDBusConnection bus = QDBusConnection::sessionBus(),
                                  QObject* parent = nullptr);
    ~DesktopNotifications() override;

    void setClickHandler(ClickHandler onClick) override { m_onClick = std::move(onClick); }
    QCoro::Task<void> start() override;
    QCoro::Task<void> show(Notification notification) override;
    QCoro::Task<void> remove(qint64 id) override;
    QCoro::Task<void> removeAll() override;

    // What the service said it can do; empty before start.
    const QStringList& capabilities() const { return m_capabilities; }

private slots:
    void actionInvoked(uint serverId, const QString& key);
    void replied(uint serverId, const QString& text);
    void closed(uint serverId, uint reason);

private:
    struct Shown {
        qint64 id = 0;
        std::optional<QString> payload;
        std::optional<QString> replyArgument;
    };
    QCoro::Task<void> send(const Notification& notification);
    void forget(uint serverId);

    QString m_iconPath;
    QDBusConnection m_bus;
    bool m_listening = false;
    ClickHandler m_onClick;
    QStringList m_capabilities;
    QHash<qint64, uint> m_serverIds;
    QHash<uint, Shown> m_shown;
    // Ids whose Notify is on its way, with the newer notification waiting to follow it, if any; and ids
    // removed while on their way.
    QHash<qint64, std::optional<Notification>> m_inFlight;
    QSet<qint64> m_removeAfter;
};
