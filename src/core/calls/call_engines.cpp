/*
 * Finds or makes a session's two call engines, connects the session's signal callbacks to them and
 * ends running calls on the way out. An engine is found by looking among the session's direct
 * children, so no separate table has to be kept in step. The callbacks hold QPointers, so a signal
 * that arrives after its engine was deleted is dropped.
 */
#include "core/calls/call_engines.h"

#include "core/base/console.h"
#include "core/session/session.h"

#include <QCoro/QCoroTimer>
#include <QPointer>
#include <memory>

CallManager* callsIfAny(Session& session) {
    return session.findChild<CallManager*>(QString(), Qt::FindDirectChildrenOnly);
}

CallManager& callsFor(Session& session) {
    if (CallManager* engine = callsIfAny(session)) return *engine;
    // An engine from the factory must be a direct child of the session too, or the next call would
    // not find it and would make another.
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
    // A session disposed earlier has already sent its `disposing` signal, so the connection above
    // would come too late.
    if (session.disposed()) engine->dispose();
    return *engine;
}

namespace {

QCoro::Task<void> runInto(QCoro::Task<void> task, std::shared_ptr<int> left) {
    try {
        co_await std::move(task);
    } catch (const std::exception&) {
        // Ending a call never fails the program's way out.
    }
    // Reached after a failure as well, so a call that could not be ended properly does not hold up
    // the wait.
    --*left;
}

}  // namespace

QCoro::Task<void> endCallsOf(Session& session, std::chrono::milliseconds limit) {
    // Shared because the ending tasks can outlive this coroutine when the limit runs out first.
    auto left = std::make_shared<int>(0);
    if (CallManager* calls = callsIfAny(session)) {
        if (calls->status() != CallStatus::idle && calls->status() != CallStatus::ended) {
            ++*left;
            runDetached(runInto(calls->hangUp(), left), nullptr);
        }
    }
    if (auto* groups = session.findChild<GroupCallManager*>(QString(), Qt::FindDirectChildrenOnly); groups && groups->inCall()) {
        ++*left;
        runDetached(runInto(groups->leave(), left), nullptr);
    }
    using namespace std::chrono_literals;
    // Looks every 50 ms, so the default 3 seconds allow at most 60 sleeps; with no call to end it
    // returns at once.
    for (auto waited = 0ms; *left > 0 && waited < limit; waited += 50ms) co_await QCoro::sleepFor(50ms);
}
