#include "core/calls/call_ring.h"

#include "core/base/clock.h"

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
    return m_answering && m_answering->msecsTo(Clock::now()) < kConnectingMs;
}

void CallRing::setActionHandler(ActionHandler handler) {
    m_handler = std::move(handler);
    if (!m_handler) return;
    const QList<Waiting> waiting = std::exchange(m_waiting, {});
    for (const Waiting& item : waiting) m_handler(item.action, item.chatId, item.video, item.account);
}

void CallRing::action(QString action, qint64 chatId, bool video, std::optional<QString> account) {
    // Answering or opening the call from the ringer lets its screen show above the app lock for a while.
    if (action == u"answer" || action == u"ring") setAnswering(Clock::now());
    if (m_handler)
        m_handler(std::move(action), chatId, video, std::move(account));
    else
        m_waiting.append({std::move(action), chatId, video, std::move(account)});
}
