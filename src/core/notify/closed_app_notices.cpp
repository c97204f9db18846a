/*
 * Keeps the notices left with the system in step with the reminders and scheduled messages. sync()
 * lets one run go at a time; runOnce() withdraws leftovers if asked, then compares plan() with
 * m_scheduled in the background, or withdraws everything it knows of in front. Ids are computed
 * from the items, so notices of an earlier start can be found again. After each wait the shared
 * m_alive flag is tested before a member is touched.
 */
#include "core/notify/closed_app_notices.h"

#include <QSet>
#include <exception>

#include "core/base/clock.h"
#include "core/notify/notifier.h"
#include "core/store/notify_cache.h"

namespace {

QCoro::Task<bool> platformSchedule(PlannedNotice notice) {
    co_return co_await Notifier::scheduleAt(notice.id, notice.at, notice.title, notice.body, notice.payload);
}

QCoro::Task<void> platformCancel(qint64 id) {
    co_await Notifier::cancel(id);
}

// Falling back to true keeps chat names out of the notices, because plan() leaves them out under
// the app lock.
bool cachedAppLock() {
    const std::optional<NotifyPrefs> prefs = NotifyCache::readPrefs();
    return prefs ? prefs->appLock : true;
}

QDateTime timeOf(const Json& item) {
    const Json* at = json::find(item, "at");
    if (!at) return {};
    return QDateTime::fromString(json::text(*at), Qt::ISODateWithMs);
}

QString textOf(const Json& item, std::string_view key) {
    const Json* value = json::find(item, key);
    return value ? json::text(*value) : QString();
}

}  // namespace

ClosedAppNotices::ClosedAppNotices(ChatLookup chatLookup, ItemsSource reminders, ItemsSource scheduledItems,
                                   Operations operations)
    : m_chatLookup(std::move(chatLookup)),
      m_reminders(std::move(reminders)),
      m_scheduledItems(std::move(scheduledItems)),
      m_ops(std::move(operations)) {
    if (!m_ops.schedule) m_ops.schedule = &platformSchedule;
    if (!m_ops.cancel) m_ops.cancel = &platformCancel;
    if (!m_ops.pendingIds) m_ops.pendingIds = &Notifier::pendingIds;
    if (!m_ops.appLockOn) m_ops.appLockOn = &cachedAppLock;
}

ClosedAppNotices::~ClosedAppNotices() {
    *m_alive = false;
}

QCoro::Task<void> ClosedAppNotices::sync() {
    if (m_running) {
        m_again = true;
        co_return;
    }
    m_running = true;
    m_again = false;
    // The copy lives in the coroutine's frame, so it can still be read after the planner is gone.
    const std::shared_ptr<bool> alive = m_alive;
    while (true) {
        bool ok = true;
        try {
            co_await runOnce();
        } catch (const std::exception&) {
            ok = false;
        }
        // This must come before m_again and m_running are touched, since the planner may have been
        // destroyed during the run.
        if (!*alive) co_return;
        if (!ok || !m_again) break;
        m_again = false;
    }
    m_running = false;
}

QCoro::Task<void> ClosedAppNotices::setBackground(bool background) {
    m_background = background;
    // If a run is under way, sync() only asks for a repeat, and that repeat sees both this flag
    // and the new m_background.
    if (!background) m_sweep = true;
    co_await sync();
}

QCoro::Task<void> ClosedAppNotices::runOnce() {
    const std::shared_ptr<bool> alive = m_alive;
    if (m_sweep) {
        m_sweep = false;
        // m_scheduled starts empty with the program, so ids are also computed from the current
        // lists and taken from the system's pending ones, which covers items that have left the
        // lists.
        QList<qint64> ids = m_scheduled.keys();
        for (const Json& item : m_scheduledItems()) ids.append(idFor(scheduledKey(item)));
        for (const Json& item : m_reminders()) ids.append(idFor(reminderKey(item)));
        for (const qint64 id : m_ops.pendingIds())
            if (isOurs(id)) ids.append(id);
        m_scheduled.clear();
        // One notice can turn up in several of the sources; it is cancelled once.
        QSet<qint64> cancelled;
        for (const qint64 id : ids) {
            if (cancelled.contains(id)) continue;
            cancelled.insert(id);
            co_await m_ops.cancel(id);
            if (!*alive) co_return;
        }
    }
    if (m_background) {
        const QList<Json> reminders = m_reminders();
        const QList<Json> scheduledItems = m_scheduledItems();
        QList<PlannedNotice> planned;
        if (!reminders.isEmpty() || !scheduledItems.isEmpty())
            planned = plan(m_chatLookup, m_ops.appLockOn(), Clock::now(), reminders, scheduledItems);
        // Due times are compared, not showing times: the showing time of a late item moves with
        // the clock, the due time does not.
        QMap<qint64, QDateTime> wanted;
        for (const PlannedNotice& notice : planned) wanted.insert(notice.id, notice.due);
        QList<qint64> stale;
        for (auto it = m_scheduled.constBegin(); it != m_scheduled.constEnd(); ++it) {
            const auto want = wanted.constFind(it.key());
            if (want == wanted.constEnd() || *want != it.value()) stale.append(it.key());
        }
        // Withdrawing comes before scheduling because a scheduled message moved to another time
        // keeps its id; cancelling afterwards would take away its new notice.
        for (const qint64 id : stale) {
            m_scheduled.remove(id);
            co_await m_ops.cancel(id);
            if (!*alive) co_return;
        }
        for (const PlannedNotice& notice : planned) {
            if (m_scheduled.contains(notice.id)) continue;
            // The program may have come to the front during the last wait. The repeat that
            // setBackground() asked for then withdraws what was already placed.
            if (!m_background) break;
            const bool shown = co_await m_ops.schedule(notice);
            if (!*alive) co_return;
            if (shown) m_scheduled.insert(notice.id, notice.due);
        }
    } else {
        const QList<qint64> ids = m_scheduled.keys();
        m_scheduled.clear();
        for (const qint64 id : ids) {
            co_await m_ops.cancel(id);
            if (!*alive) co_return;
        }
    }
}

QList<PlannedNotice> ClosedAppNotices::plan(const ChatLookup& chatLookup, bool appLockOn, const QDateTime& now,
                                            const QList<Json>& reminders, const QList<Json>& scheduledItems) {
    // A late item gets a full delay from now. With an item at 12:00 and now 12:05, due is 12:02
    // and the notice is shown at 12:07.
    const QDateTime earliest = now.toUTC().addSecs(kLateSeconds);
    struct Item {
        QString key;
        const Json* item;
        bool scheduled;
    };
    // The entries point into the caller's lists, which must stay unchanged until the loop below
    // ends.
    QList<Item> items;
    for (const Json& item : scheduledItems) items.append({scheduledKey(item), &item, true});
    for (const Json& item : reminders) items.append({reminderKey(item), &item, false});

    QList<PlannedNotice> out;
    for (const Item& entry : items) {
        const Json* chat = json::find(*entry.item, "chat");
        if (!chat || !chat->is_number_integer()) continue;
        const qint64 chatId = chat->get<qint64>();
        std::optional<std::pair<std::optional<QString>, bool>> found;
        if (chatLookup) found = chatLookup(chatId);
        if (!found) continue;
        const QDateTime time = timeOf(*entry.item);
        if (!time.isValid()) continue;
        PlannedNotice notice;
        notice.due = time.toUTC().addSecs(kLateSeconds);
        notice.at = notice.due < earliest ? earliest : notice.due;
        const std::optional<QString> name = appLockOn ? std::nullopt : found->first;
        if (entry.scheduled) {
            notice.title = QStringLiteral("Scheduled message");
            notice.body = name ? QStringLiteral("A message you scheduled for ") + *name +
                                     QStringLiteral(" is waiting. Click to send it.")
                               : QStringLiteral("A message you scheduled is waiting. Click to send it.");
        } else {
            notice.title = QStringLiteral("Reminder");
            notice.body = name ? QStringLiteral("You have a reminder in ") + *name + QStringLiteral(". Click to see it.")
                               : QStringLiteral("You have a reminder. Click to see it.");
        }
        // A chat in the vault leaves no id in the payload, and Notifier::respond ignores a click
        // with an empty one.
        notice.payload = found->second ? QString() : QString::number(chatId);
        notice.id = idFor(entry.key);
        out.append(notice);
    }
    return out;
}

// The remainder stays below 2^28 and the bit of kFirstId lies above it, so isOurs() holds for
// every result. The key "s:" gives 115 * 31 + 58 = 3623, hence 0x40000E27.
qint64 ClosedAppNotices::idFor(const QString& key) {
    qint64 h = 0;
    for (const QChar unit : key) h = (h * 31 + unit.unicode()) % (qint64(1) << 28);
    return h | kFirstId;
}

QString ClosedAppNotices::scheduledKey(const Json& item) {
    return QStringLiteral("s:") + textOf(item, "id");
}

// The time is part of the key, so a moved reminder gets a new id and its old notice goes stale.
QString ClosedAppNotices::reminderKey(const Json& item) {
    return QStringLiteral("r:") + textOf(item, "chat") + u':' + textOf(item, "msg") + u':' + textOf(item, "at");
}
