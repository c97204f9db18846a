// The process-wide front of the desktop's notification service. It shows chat messages (one notification
// per chat, replaced by the newest line), the incoming call, safety alerts, account notices and the note
// after a block, removes them, and routes every click on them to the handlers the home shell sets.
// Everything is static: each process has its own service, flags, lines and handlers.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/json.h"
#include "platform/notification_backend.h"

class SecureKeyValue;

class Notifier {
public:
    // The ids of the notifications that are not a chat's.
    static constexpr qint64 kCallId = 7302;

    // Message text may appear in notifications.
    static bool preview() { return preview_; }
    static void setPreview(bool on) { preview_ = on; }
    // The program's window is in front.
    static bool inFront() { return inFront_; }
    static void setInFront(bool on) { inFront_ = on; }

    // The desktop's service; none (the start) means there is none, and init says so.
    static void setBackend(std::shared_ptr<NotificationBackend> backend);

    // Sets the service up once; a second call while set up or setting up returns at once. With
    // `askPermission` (the program with its window) it also removes the notifications left from before.
    // A failure prints "notifications unavailable: " and the reason (once until the service works again)
    // and leaves the service off, so a later init tries again.
    static QCoro::Task<void> init(bool askPermission = true);
    static bool initialised() { return initialised_; }
    // How many times init ran since start; for tests.
    static int initCount() { return initCount_; }

    struct MessageOptions {
        std::optional<QString> account;  // another account's chat: no buttons, an account payload
        bool actions = true;
        bool appLocked = false;  // private only because of the app lock: mark-read and mute stay
        std::optional<qint64> id;
        bool isPrivate = false;  // neither the chat's name nor its text
        bool request = false;    // a message request: block and report
        QString tone = QStringLiteral("default");
    };
    // Shows or replaces the chat's notification with the newest line. Nothing before init; a failure
    // prints "notification failed: ".
    static QCoro::Task<void> message(qint64 chatId, QString title, QString line, MessageOptions options);

    struct DetailsOptions {
        bool actions = false;
        int count = 1;
        std::optional<QStringList> lines;
        bool reply = true;
        bool request = false;
        QString tone = QStringLiteral("default");
    };
    // The content of a message notification: buttons, reply box, sound and category.
    static NotificationDetails detailsFor(const QString& payload, const DetailsOptions& options);
    // The lines kept for a notification id: with `keep` off they start again. Answers the lines (the last
    // 6, an empty line is not kept) and how many messages they stand for.
    static std::pair<QStringList, int> stackLines(qint64 id, const QString& line, bool keep);

    // The incoming-call notification (id 7302); a failure prints "call notification failed: ".
    static QCoro::Task<void> call(qint64 chatId, QString title, bool video);
    // Removes the incoming-call notification only: the chats' notifications stay.
    static QCoro::Task<void> cancelCallToast();
    // A safety alert; a failure prints "alert notification failed: ".
    static QCoro::Task<void> alert(QString title, QString body, std::optional<QString> account, qint64 id);
    // An account notice; its payload names the chat (or the number) and the account.
    static QCoro::Task<void> event(qint64 id, QString title, QString body, std::optional<QString> account,
                                   std::optional<qint64> chatId);
    // The silent note after a block made from a notification; a click on it leads nowhere.
    static QCoro::Task<void> note(qint64 chatId, QString title);

    // The text a click hands back: the chat id, "alert", "a:<account>:<chat id>" or "a:<account>:alert".
    static QString payloadFor(std::optional<qint64> chatId, const std::optional<QString>& account = std::nullopt);

    // Forgets the chat's lines and removes its notification.
    static QCoro::Task<void> clearChat(qint64 chatId);
    // Remove one or every notification of the program once the service is set up; failures are ignored.
    static QCoro::Task<void> cancel(qint64 id);
    static QCoro::Task<void> cancelAll();
    // How many times cancelAll ran since start; for tests.
    static int cancelAllCount() { return cancelAllCount_; }

    // Notifications scheduled with the system: this desktop schedules none.
    static QList<qint64> pendingIds() { return {}; }
    static QCoro::Task<bool> scheduleAt(qint64 id, QDateTime time, QString title, QString body, QString payload);

    // The program's icon for its notifications: "data/assets/tray/quilvaret.png" beside the executable.
    static QString toastIconPath();

    // One click: the action ("reply", "read", ...) or, as this desktop reports it, the button's whole
    // argument ("reply|42") or the notification's payload; the payload; the typed reply.
    static void respond(std::optional<QString> action, std::optional<QString> payload,
                        std::optional<QString> input);
    // The handler of replies and mark-as-read (chat id, trimmed text or none) and of message-request
    // actions ("block", "report", "mute"; chat id). Setting one hands it what waited for it, in order.
    using ActionHandler = std::function<void(qint64 chatId, std::optional<QString> text)>;
    using RequestHandler = std::function<void(QString action, qint64 chatId)>;
    static void setActionHandler(ActionHandler handler);
    static void setRequestHandler(RequestHandler handler);
    // Clicks that open something; with none set such a click is dropped.
    static inline std::function<void(qint64 chatId)> onOpenChat;
    static inline std::function<void(QString accountId, std::optional<qint64> chatId)> onOpenAccountChat;
    static inline std::function<void()> onAlert;
    static inline std::function<void(QString action, qint64 chatId)> onCallAction;

    // Actions clicked while no program took them, kept under the secure key "notify.pending" (the last 20,
    // oldest first) with the account they belong to and the time.
    static QCoro::Task<void> keepForLater(std::shared_ptr<SecureKeyValue> secure, Json message);
    // Replays the account's kept actions through respond and answers how many. Another signed-in
    // account's actions stay kept; actions of an account no longer signed in, older than 24 hours, or
    // naming no account while several accounts are signed in are dropped.
    static QCoro::Task<int> runPending(std::shared_ptr<SecureKeyValue> secure, QString accountId);
    // Blocks a message request's sender (named by the cached chat list of the active account) and declines
    // the request, without a session. Answers the username, or none when nothing was blocked (a failure
    // prints "block from a notification: ").
    static QCoro::Task<std::optional<QString>> blockNow(std::shared_ptr<SecureKeyValue> secure, qint64 chatId);

    // Back to the state of a fresh process, with the given service; for tests.
    static void resetForTests(std::shared_ptr<NotificationBackend> backend = nullptr);

private:
    static QCoro::Task<void> show(Notification notification, const char* failureArea);

    static inline bool preview_ = true;
    static inline bool inFront_ = true;
    static inline int cancelAllCount_ = 0;
    static inline int initCount_ = 0;
    static inline bool initialised_ = false;
    static inline bool initialising_ = false;
    static inline bool unavailableSaid_ = false;
    static inline std::shared_ptr<NotificationBackend> backend_;
    // Per notification id: the lines shown and how many messages they stand for.
    static inline QHash<qint64, QStringList> lines_;
    static inline QHash<qint64, int> counts_;
    static inline ActionHandler actionHandler_;
    static inline RequestHandler requestHandler_;
    static inline QList<std::pair<qint64, std::optional<QString>>> waitingActions_;
    static inline QList<std::pair<QString, qint64>> waitingRequests_;
};
