/*
 * Carries a call action signalled on the process-wide WebPush object to the home shell's handler
 * once the call engine rings. watchWebCallActions subscribes, and each signal starts a detached
 * coroutine that pulls, polls the engine between short pauses and passes on the chat it finds. The
 * session is held through a QPointer because it may go away during a pause.
 */
#include "core/notify/web_push.h"

#include <QPointer>
#include <chrono>

#include "core/base/clock_timer.h"
#include "core/base/completer.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_manager.h"
#include "core/session/session.h"

namespace {

constexpr int kRingRounds = 30;
constexpr std::chrono::milliseconds kRingRound{500};

// The timer completes a copy of `done`, so this relies on copies of a Completer sharing one state.
// The timer is freed with deleteLater because the coroutine may resume from inside its timeout
// signal.
QCoro::Task<void> pause(std::chrono::milliseconds delay) {
    Completer<void> done;
    auto* timer = new ClockTimer;
    QObject::connect(timer, &ClockTimer::timeout, timer, [done]() mutable { done.complete(); });
    timer->start(delay);
    co_await done;
    timer->deleteLater();
}

// The chat the call engine rings for, if it rings.
std::optional<qint64> ringingChat(Session* session) {
    if (!session || session->disposed()) return std::nullopt;
    const CallManager& calls = callsFor(*session);
    if (calls.status() != CallStatus::ringingIn) return std::nullopt;
    return calls.chatId();
}

QCoro::Task<void> callActionArrived(QPointer<Session> session, QString action,
                                    std::function<void(QString, qint64, bool)> callAction,
                                    std::function<bool()> stillShown) {
    if (!session || session->disposed()) co_return;
    runDetached(session->pull(), "sync");
    // The test comes before the pause, so a call that already rings is handed on without delay;
    // the longest wait is 30 x 500 ms = 15 s.
    for (int round = 0; round < kRingRounds && !ringingChat(session) && stillShown(); ++round) co_await pause(kRingRound);
    // Asked afresh because the loop also ends when the rounds run out, the shell hides or the
    // session goes; in the last case ringingChat answers nothing.
    const std::optional<qint64> chatId = ringingChat(session);
    if (!chatId || !stillShown()) co_return;
    callAction(action, *chatId, callsFor(*session).video());
}

}  // namespace

WebPush& WebPush::instance() {
    static auto* push = new WebPush;  // lives as long as the process
    return *push;
}

WebPushPort& WebPush::port() {
    static WebPushPort desktop;
    return desktop;
}

WebPushSync& webPushFor(Session& session) {
    return session.webPush();
}

void disposeWebPushFor(Session& session) {
    session.disposeWebPush();
}

QMetaObject::Connection watchWebCallActions(Session& session,
                                            std::function<void(QString action, qint64 chatId, bool video)> callAction,
                                            std::function<bool()> stillShown) {
    QPointer<Session> watched(&session);
    // With the session as context object, Qt drops the connection when the session is destroyed.
    return QObject::connect(&WebPush::instance(), &WebPush::callActions, &session,
                            [watched, callAction, stillShown](const QString& action) {
                                runDetached(callActionArrived(watched, action, callAction, stillShown), "call action");
                            });
}

bool webCallNote() {
    return false;
}
