// The account's queue of text messages to send later. The queue lives on this device only, in meta
// "scheduled_sends" of the account's store, as a list of items {"id", "chat", "text", "at"}; the server
// learns of an item only when it goes out as an ordinary text message from the session's 20-second tick.
//
// A send that fails outright (the session's text send throws: the message was refused, not queued for a
// later retry) is tried again at the next ticks, at most kMaxTries times in all; then the item is marked
// failed ("failed": true) and no tick tries it again until the user changes it or sends it now. A failure
// holds back only the later items of the same chat, so that one chat's messages keep their order; items of
// other chats go out in the same tick.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "core/base/json.h"

class LocalStore;

class ScheduledSends : public QObject {
    Q_OBJECT
public:
    using ChatExists = std::function<bool(qint64 chatId)>;
    using Send = std::function<QCoro::Task<void>(qint64 chatId, QString text)>;
    static constexpr const char* kMetaKey = "scheduled_sends";
    // How many times a tick tries an item whose send fails outright before marking it failed.
    static constexpr int kMaxTries = 3;

    ScheduledSends(ChatExists chatExists, Send send, LocalStore& store, QObject* parent = nullptr);

    // The queue in the order the items were added.
    const QList<Json>& items() const { return items_; }
    bool busy() const { return busy_; }

    // Reads the stored queue (absent: empty), keeps only its object entries and tells the listeners.
    QCoro::Task<void> load();
    // Appends a new item for the chat and saves. Neither the time nor the text is checked.
    QCoro::Task<void> add(qint64 chatId, QString text, QDateTime at);
    // Replaces the text and/or the time of every item with this id (a changed item is tried afresh), then
    // saves, also when no item matched.
    QCoro::Task<void> change(QString id, std::optional<QDateTime> at, std::optional<QString> text);
    // Removes every item with this id, then saves.
    QCoro::Task<void> remove(QString id);
    // Sends the first item with this id at once. Unknown id: nothing is written. A failed send puts the
    // item back at the end of the queue, saves and throws the failure on. An item that a tick is sending
    // right now is left to that tick.
    QCoro::Task<void> sendNow(QString id);
    // Sends what is due; called by the session's timer only.
    QCoro::Task<void> tick();

    // The chat's items in due order.
    QList<Json> forChat(qint64 chatId) const;
    // All items in due order.
    QList<Json> inDueOrder() const;

    // The item's "at" as a local time, or nothing when it does not parse.
    static std::optional<QDateTime> atOf(const Json& item);
    // Whether ticks have given up on the item.
    static bool failed(const Json& item);
    // "<microseconds since the epoch>-<random below 2^30>".
    static QString newId(const QDateTime& now);
    // The stored UTC form: ISO-8601 with milliseconds and "Z".
    static QString atText(const QDateTime& at);
    // Sorts by the "at" texts as stored (code unit order), keeping the queue order for equal texts.
    static void sortDue(QList<Json>& items);

signals:
    void changed();

private:
    QCoro::Task<void> save();
    qsizetype indexOf(const QString& id) const;
    QCoro::Task<bool> sendOne(Json item);

    ChatExists chatExists_;
    Send send_;
    LocalStore& store_;
    QList<Json> items_;
    bool busy_ = false;
    std::optional<QString> sendingId_;  // the item a tick is sending
};
