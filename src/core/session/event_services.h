// The per-account services that typed server events are handed to: the account's deletion date, phone
// sign-in safety and username changes (shared history is in history_share.h). Each is made by the session
// on first use and lives as long as it. Where the service's own feature is not written yet, it keeps the
// state the event carries and tells its listeners, so the screens and the later work plug in here.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "core/accounts/phone_safety.h"
#include "core/base/json.h"

class Api;
class LocalStore;

// When the server will delete this account on request; meta "account_deleting_on" keeps it across runs.
class AccountDeletion : public QObject {
    Q_OBJECT
public:
    AccountDeletion(LocalStore& store, Api& api) : store_(store), api_(api) {}

    // The local time the text names; none when it is empty or unreadable.
    static std::optional<QDateTime> parse(const QString& text);
    const std::optional<QDateTime>& deleteOn() const { return deleteOn_; }
    // Takes the date and tells the listeners when it changed; with save, also starts writing it (UTC
    // ISO-8601, "" for none) without waiting, and a failed write is ignored.
    void set(std::optional<QDateTime> when, bool save = true);
    // Reads the saved date; a failure leaves the state as it is.
    QCoro::Task<void> load();
    // Cancels the scheduled deletion on the server, then clears the date; a failure is passed on.
    QCoro::Task<void> keep();

Q_SIGNALS:
    void changed();

private:
    LocalStore& store_;
    Api& api_;
    std::optional<QDateTime> deleteOn_;
};

// Username changes of this account and renames of other members.
class UsernameChanges : public QObject {
    Q_OBJECT
public:
    // Applies one event and answers whether the chat list needs a refresh; its failure fails the event.
    using Handler =
        std::function<QCoro::Task<bool>(QString type, std::optional<qint64> chatId, qint64 eventId, Json payload)>;

    // The username-change work sets the handler when the account is activated.
    void setHandler(Handler handler) { handler_ = std::move(handler); }
    bool hasHandler() const { return bool(handler_); }
    // Told the account's new own username; account activation points it at the saved account list.
    std::function<QCoro::Task<void>(QString username)> onRenamed;
    // QObject's own event(QEvent*) stays in reach beside this one.
    using QObject::event;
    // Announces the event, then runs the handler; without one the list needs no refresh.
    QCoro::Task<bool> event(QString type, std::optional<qint64> chatId, qint64 eventId, Json payload);

Q_SIGNALS:
    void received(QString type, Json payload);

private:
    Handler handler_;
};


