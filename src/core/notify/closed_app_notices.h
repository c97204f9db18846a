// Notices the system shows for reminders and scheduled messages while the program is in the background:
// one system-scheduled notification per item, kept in step with the session's lists while in the
// background and withdrawn when the program comes back to the front (the session's own tick handles them
// then). The desktop schedules nothing (`Notifier::scheduleAt` answers false), so the planner asks again
// at every run in the background and withdraws what it knows of.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/json.h"

// One notice to schedule.
struct PlannedNotice {
    QDateTime at;   // when to show it
    QString body;
    QDateTime due;  // the item's time + 120 s
    qint64 id = 0;
    QString payload;
    QString title;
    bool operator==(const PlannedNotice&) const = default;
};

class ClosedAppNotices {
public:
    static constexpr qint64 kLateSeconds = 120;
    static constexpr qint64 kFirstId = 0x40000000;
    static constexpr qint64 kLastId = 0x4FFFFFFF;

    // For a chat id: nothing when the chat is unknown, else (its name, or nothing when it is hidden or
    // locked here; whether it is hidden in the vault).
    using ChatLookup = std::function<std::optional<std::pair<std::optional<QString>, bool>>(qint64 chatId)>;
    using ItemsSource = std::function<QList<Json>()>;
    // The replaceable operations; each one left empty is the platform's.
    struct Operations {
        std::function<QCoro::Task<bool>(PlannedNotice notice)> schedule;  // Notifier::scheduleAt
        std::function<QCoro::Task<void>(qint64 id)> cancel;              // Notifier::cancel
        std::function<QList<qint64>()> pendingIds;                       // Notifier::pendingIds
        std::function<bool()> appLockOn;  // the cached preferences' app lock; on when they cannot be read
    };

    ClosedAppNotices(ChatLookup chatLookup, ItemsSource reminders, ItemsSource scheduledItems,
                     Operations operations = {});
    ~ClosedAppNotices();
    ClosedAppNotices(const ClosedAppNotices&) = delete;
    ClosedAppNotices& operator=(const ClosedAppNotices&) = delete;

    // Plans again; a call while a run goes on makes that run repeat once more. Never fails.
    QCoro::Task<void> sync();
    // Whether the program is in the background; coming to the front also withdraws every notice this
    // planner could have left at the next run. Then plans again.
    QCoro::Task<void> setBackground(bool background);
    bool inBackground() const { return m_background; }
    bool running() const { return m_running; }
    // Notification id to the due time it was scheduled for.
    const QMap<qint64, QDateTime>& scheduled() const { return m_scheduled; }

    // The notices for the items: scheduled messages first, then reminders, each in list order; items
    // with an unknown chat, a chat id that is not an integer or an unreadable time are left out.
    static QList<PlannedNotice> plan(const ChatLookup& chatLookup, bool appLockOn, const QDateTime& now,
                                     const QList<Json>& reminders, const QList<Json>& scheduledItems);
    static qint64 idFor(const QString& key);
    static bool isOurs(qint64 id) { return id >= kFirstId && id <= kLastId; }
    static QString scheduledKey(const Json& item);
    static QString reminderKey(const Json& item);

private:
    QCoro::Task<void> runOnce();

    ChatLookup m_chatLookup;
    ItemsSource m_reminders;
    ItemsSource m_scheduledItems;
    Operations m_ops;
    bool m_background = false;
    bool m_sweep = true;
    QMap<qint64, QDateTime> m_scheduled;
    bool m_running = false;
    bool m_again = false;
    // Cleared when the planner goes, so that a run waiting on an operation stops touching it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
