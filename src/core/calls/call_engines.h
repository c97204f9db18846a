// The session's call engines as the rest of the program sees them: the one-to-one engine (call_manager.h)
// and the group-call engine with the group call that rings and the one it is in. Each is made on first use
// and lives as long as its session (a child of it).
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "core/calls/call_manager.h"
#include "core/calls/call_status.h"
#include "core/calls/group_call_manager.h"

class Session;

// The session's engines, made on first use: the one-to-one engine hears the session's "call" signals and
// learns whether a group call runs; a group engine that notifies without a current call lets a one-to-one
// call that waited behind it ring.
CallManager& callsFor(Session& session);
GroupCallManager& groupCallsFor(Session& session);
// The session's one-to-one engine when one was made; never makes one.
CallManager* callsIfAny(Session& session);
// Ends the session's calls as hanging up does, so the other side hears of it ("end" of the one-to-one call,
// "leave" of the group call): before the program quits or the account signs out. Waits at most `limit`.
QCoro::Task<void> endCallsOf(Session& session, std::chrono::milliseconds limit = std::chrono::seconds(3));
// Makes the one-to-one engine in place of the real one (tests of screens use an inert engine).
inline std::function<CallManager*(Session& session)> makeCallsForTest;
