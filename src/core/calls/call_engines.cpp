#include "core/calls/call_engines.h"

#include <QUuid>

#include "core/session/session.h"

#include <QPointer>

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

CallManager* callsIfAny(Session& session) {
    return session.findChild<CallManager*>(QString(), Qt::FindDirectChildrenOnly);
}

CallManager& callsFor(Session& session) {
    if (CallManager* engine = callsIfAny(session)) return *engine;
    CallManager* engine = makeCallsForTest ? makeCallsForTest(session) : new CallManager(session);
    QPointer<Session> owner(&session);
    engine->groupCallActive = [owner] {
        if (!owner) return false;
        auto* groups = owner->findChild<GroupCallManager*>(QString(), Qt::FindDirectChildrenOnly);
        return groups && groups->inCall();
    };
    QPointer<CallManager> target(engine);
    session.onCallSignal = [target](qint64 chatId, std::optional<qint64> sender, bool mine, Json payload) {
        if (target) target->onSignal(chatId, sender, mine, std::move(payload));
    };
    return *engine;
}

GroupCallManager& groupCallsFor(Session& session) {
    if (auto* engine = session.findChild<GroupCallManager*>(QString(), Qt::FindDirectChildrenOnly)) return *engine;
    auto* engine = new GroupCallManager(&session);
    QPointer<Session> owner(&session);
    QObject::connect(engine, &GroupCallManager::changed, engine, [owner, engine] {
        if (!owner || engine->inCall()) return;
        if (CallManager* calls = callsIfAny(*owner)) calls->otherCallOver();
    });
    return *engine;
}
