#include "core/calls/call_engines.h"

#include <QUuid>

#include "core/session/session.h"

void CallManager::setState(CallStatus status, std::optional<qint64> chatId, bool video, bool waiting) {
    m_status = status;
    m_chatId = chatId;
    m_video = video;
    m_waiting = waiting;
    emit changed();
}

void CallManager::start(qint64 chatId, bool video) {
    if (!free()) return;
    setState(CallStatus::ringingOut, chatId, video);
}

QCoro::Task<void> CallManager::accept(std::optional<bool> withVideo) {
    if (m_status != CallStatus::ringingIn) co_return;
    setState(CallStatus::connecting, m_chatId, withVideo.value_or(m_video));
}

QCoro::Task<void> CallManager::decline() {
    if (m_status != CallStatus::ringingIn && m_status != CallStatus::ringingOut) co_return;
    setState(CallStatus::ended, m_chatId, m_video);
}

QCoro::Task<void> GroupCallManager::join(GroupCall call) {
    setCurrent(std::move(call));
    co_return;
}

std::optional<GroupCall> GroupCallManager::knownCall(qint64 chatId) const {
    if (const auto known = m_known.constFind(chatId); known != m_known.cend()) return *known;
    return std::nullopt;
}

void GroupCallManager::setKnown(GroupCall call) {
    m_known.insert(call.chatId, std::move(call));
    emit changed();
}

QCoro::Task<void> GroupCallManager::start(qint64 chatId, bool video, std::optional<QList<qint64>> ring, bool room) {
    (void)ring;
    if (!idle()) co_return;
    GroupCall call;
    call.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    call.chatId = chatId;
    call.room = room;
    call.video = video;
    if (room) {
        auto* session = qobject_cast<Session*>(parent());
        const std::optional<ChatInfo> chat = session ? session->chatById(chatId) : std::nullopt;
        call.video = video && chat && chat->callLink();
    }
    m_known.insert(chatId, call);
    // The media work sends the start signal and rings; until it does, the call is only joined here.
    co_await join(std::move(call));
}

void GroupCallManager::decline() {
    setRinging(std::nullopt);
}

void GroupCallManager::stopRinging() {
    setRinging(std::nullopt);
}

void GroupCallManager::setRinging(std::optional<GroupCall> call) {
    m_ringing = std::move(call);
    emit changed();
}

void GroupCallManager::setCurrent(std::optional<GroupCall> call) {
    m_current = std::move(call);
    emit changed();
}

CallManager& callsFor(Session& session) {
    if (auto* engine = session.findChild<CallManager*>(QString(), Qt::FindDirectChildrenOnly)) return *engine;
    return *new CallManager(&session);
}

GroupCallManager& groupCallsFor(Session& session) {
    if (auto* engine = session.findChild<GroupCallManager*>(QString(), Qt::FindDirectChildrenOnly)) return *engine;
    return *new GroupCallManager(&session);
}
