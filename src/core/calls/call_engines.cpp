#include "core/calls/call_engines.h"

#include "core/session/session.h"

#include <QPointer>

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
    QPointer<GroupCallManager> target(engine);
    session.onGroupCallSignal = [target](qint64 chatId, std::optional<qint64> sender, bool mine, Json payload) {
        if (target) target->onMessage(chatId, sender, mine, std::move(payload));
    };
    session.onGroupCallDeviceSignal = [target](qint64 device, std::optional<qint64> chatId, Json signal) {
        if (target) target->onSignal(device, chatId, std::move(signal));
    };
    // The engine ends with its session: nothing of a call outlives the account it belongs to.
    QObject::connect(&session, &Session::disposing, engine, &GroupCallManager::dispose);
    if (session.disposed()) engine->dispose();
    return *engine;
}
