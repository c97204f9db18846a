// Web push: browser push in place of the native wake-up, and the offer to install the program as an app.
// Both belong to a build that runs in a web browser; on this desktop web push is unsupported, the offer
// never shows and no call action ever arrives, but the pieces keep their places for the screens and the
// session that ask them.
#pragma once

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <functional>

#include "core/session/session_services.h"

class Session;

// What the browser offers the program; the desktop's answers.
class WebPushPort {
public:
    virtual ~WebPushPort() = default;
    // Asks to be installed as an app; answers whether it was.
    virtual QCoro::Task<bool> install() { co_return false; }
};

class WebPush : public QObject {
    Q_OBJECT
public:
    static WebPush& instance();
    static bool supported() { return false; }
    static WebPushPort& port();

signals:
    // "answer" or "decline" for the call that rings, as browser push would deliver it.
    void callActions(const QString& action);

private:
    WebPush() = default;
};

// The session's web push object, made on first use; disposing it makes the next look-up make a new one.
WebPushSync& webPushFor(Session& session);
void disposeWebPushFor(Session& session);

// Follows the call actions of web push for the home shell: each starts a pull, waits (at most 30 rounds of
// 500 ms, while the shell shows) for the call engine to ring for a chat, and hands the action with that
// chat and whether it is a video call to `callAction`. Answers the subscription; disconnecting it ends the
// watch.
QMetaObject::Connection watchWebCallActions(Session& session,
                                            std::function<void(QString action, qint64 chatId, bool video)> callAction,
                                            std::function<bool()> stillShown);

// Whether the group call screen shows a note about calls in a browser: never on this desktop.
bool webCallNote();
