// The background sync that a push wake-up runs without any screen or session, and the "done" answer to
// whoever started it. Raising the notifications themselves is the notification service's work.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/net/account.h"
#include "core/notify/push.h"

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
    // One push wake-up: looks at every signed-in account (the active one first, with its channels in mode
    // "m"), keeps the seen list, and makes an account that raised a panic alert the active one for the next
    // start. Answers the number of notifications shown over all accounts.
    static QCoro::Task<int> run(std::shared_ptr<SecureKeyValue> secure, QString mode);

    // What is new for the account since the cursors, without a session and without acknowledging
    // anything: messages that are not mine, not controls and not in hidden or muted chats, and the
    // requests and notices among the events. `seen` holds the keys of what was notified already
    // ("<account id>/m<message id>", "/e<event id>", "/c<channel id>@<last post time>"); with `notify` the
    // keys of new news are appended to it, and saving it is the caller's job. A seen message is passed over
    // for the active account and still counted for another one. Nothing at all is asked of the server
    // when the account has no device keys here. `channels` also looks through the account's channels when
    // nothing else was notified.
    struct PeekOptions {
        qint64 afterMessage = 0;
        qint64 afterEvent = 0;
        bool channels = false;
    };
    static QCoro::Task<Peek> peek(std::shared_ptr<SecureKeyValue> secure, Account account, Api& api, bool notify,
                                  bool otherAccount, QStringList& seen, PeekOptions options);
};
