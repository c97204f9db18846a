// The background sync that a push wake-up runs without any screen or session, and the "done" answer to
// whoever started it. Raising the notifications themselves is the notification service's work.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/net/account.h"

class Api;
class SecureKeyValue;

struct Peek {
    int messages = 0;              // new messages
    int notices = 0;               // requests and notices among the events
    std::optional<QString> alert;  // the first panic alert's line
    int notified = 0;              // notifications raised
    qint64 lastMessage = 0;        // message cursor after this look
    qint64 lastEvent = 0;          // event cursor after this look
};

class BackgroundSync {
public:
    // One background look at the active account's news (the first account when none is marked active);
    // mode "m" also looks through its channels. Prints "push sync: ..." with what it found.
    static QCoro::Task<void> run(std::shared_ptr<SecureKeyValue> secure, QString mode);

    // What is new for the account since the cursors, without a session and without acknowledging
    // anything: messages that are not mine, not controls and not in hidden or muted chats, and the
    // requests and notices among the events. `seen` holds the keys ("<account id>/m<message id>") of
    // messages notified already; they are passed over for the active account and still counted for
    // another one. Nothing at all is asked of the server when the account has no device keys here.
    struct PeekOptions {
        bool otherAccount = false;
        QStringList seen;
        qint64 afterMessage = 0;
        qint64 afterEvent = 0;
    };
    static QCoro::Task<Peek> peek(std::shared_ptr<SecureKeyValue> secure, Account account, Api& api,
                                  PeekOptions options);
};

// Tells the starter of a push-sync run that the run is over. On Windows that is the native runner's push
// channel; on Linux the run is its own process, whose exit is the nearest thing, so nothing is sent.
class PushWake {
public:
    static void done();
};
