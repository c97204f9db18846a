/*
 * Records requests to the ringer and passes the ringer's actions to a single handler. Requests go
 * through ask, while actions arriving before a handler is set wait in m_waiting until
 * setActionHandler delivers them in order. An answer also stamps m_answering, against which
 * connecting measures the program's clock.
 */
#include "core/calls/call_ring.h"

#include "core/base/clock.h"
#include "core/base/console.h"

#include <utility>

CallRing& CallRing::instance() {
    static CallRing ring;
    return ring;
}

void CallRing::setAnswering(std::optional<QDateTime> at) {
    if (at == m_answering) return;
    m_answering = std::move(at);
    emit answeringChanged();
}

bool CallRing::connecting() const {
    // An answer 14,999 ms old still counts, one of 15,000 ms does not. No signal marks the moment
    // it runs out, so callers have to ask again.
    return m_answering && m_answering->msecsTo(Clock::now()) < kConnectingMs;
}

bool CallRing::fresh(const std::optional<QDateTime>& at) {
    // A call with an unknown time rings rather than being dropped as stale.
    if (!at || !at->isValid()) return true;
    return at->toUTC().msecsTo(Clock::now().toUTC()) <= kFreshMs;
}

Json CallRing::callArguments(qint64 chatId, const QString& name, bool video, const std::optional<QString>& account) {
    Json arguments = Json::object();
    arguments["chat"] = chatId;
    arguments["name"] = name;
    arguments["video"] = video;
    arguments["account"] = account ? Json(*account) : Json();
    return arguments;
}

void CallRing::ring(qint64 chatId, const QString& name, bool video, std::optional<QString> account) {
    ask(QStringLiteral("ring"), callArguments(chatId, name, video, account));
}

void CallRing::missed(qint64 chatId, const QString& name, bool video, std::optional<QString> account) {
    ask(QStringLiteral("missed"), callArguments(chatId, name, video, account));
}

void CallRing::stop(bool missed) {
    ask(QStringLiteral("stop"), Json{{"missed", missed}});
}

void CallRing::over() {
    ask(QStringLiteral("over"), Json::object());
}

void CallRing::setActionHandler(ActionHandler handler) {
    m_handler = std::move(handler);
    if (!m_handler) return;
    // The queue is emptied before the handler runs, so waiting() is already 0 and a handler that
    // calls back in can't disturb the loop.
    const QList<Waiting> waiting = std::exchange(m_waiting, {});
    if (!waiting.isEmpty()) emit waitingChanged();
    for (const Waiting& item : waiting) {
        consoleLine("call ring", QStringLiteral("action %1, handler ready").arg(item.action));
        m_handler(item.action, item.chatId, item.video, item.account);
    }
}

// The answer time is set before the handler is called, so the handler already finds connecting()
// true.
void CallRing::action(QString action, qint64 chatId, bool video, std::optional<QString> account) {
    // Answering or opening the call from the ringer lets its screen show above the app lock for a while.
    if (action == u"answer" || action == u"ring") setAnswering(Clock::now());
    consoleLine("call ring", QStringLiteral("action %1, handler %2")
                                 .arg(action, m_handler ? QStringLiteral("ready") : QStringLiteral("not yet")));
    if (m_handler) {
        m_handler(std::move(action), chatId, video, std::move(account));
    } else {
        m_waiting.append({std::move(action), chatId, video, std::move(account)});
        emit waitingChanged();
    }
}
