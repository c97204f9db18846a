// The session's call engines as the rest of the program sees them: the one-to-one engine (call_manager.h)
// and the group-call engine with the group call that rings and the one it is in. Each is made on first use
// and lives as long as its session (a child of it).
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "core/calls/call_manager.h"
#include "core/calls/call_status.h"

class Session;

// A group call as the engine knows it.
struct GroupCall {
    QString id;
    qint64 chatId = 0;
    bool video = false;
    bool room = false;
    // The devices in the call; empty when nobody is in it.
    QList<qint64> devices;
    bool operator==(const GroupCall&) const = default;
};

class GroupCallManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    const std::optional<GroupCall>& ringing() const { return m_ringing; }
    const std::optional<GroupCall>& current() const { return m_current; }
    bool inCall() const { return m_current.has_value(); }
    // No call is being started or joined, and none runs.
    bool idle() const { return !m_current.has_value(); }
    // The call announced in the chat, as last heard of, or none.
    std::optional<GroupCall> knownCall(qint64 chatId) const;
    void setKnown(GroupCall call);

    // Starts a new call in the chat and joins it; nothing unless idle. `ring` none rings every member,
    // a room rings nobody and keeps video only in a call-link chat.
    virtual QCoro::Task<void> start(qint64 chatId, bool video, std::optional<QList<qint64>> ring, bool room = false);

    virtual QCoro::Task<void> join(GroupCall call);
    // Stops ringing and tells each device of the call no.
    virtual void decline();
    // Stops ringing for the incoming group call and forgets it.
    virtual void stopRinging();

    void setRinging(std::optional<GroupCall> call);
    void setCurrent(std::optional<GroupCall> call);

signals:
    void changed();

private:
    std::optional<GroupCall> m_ringing;
    std::optional<GroupCall> m_current;
    QHash<qint64, GroupCall> m_known;
};

// The session's engines, made on first use: the one-to-one engine hears the session's "call" signals and
// learns whether a group call runs; a group engine that notifies without a current call lets a one-to-one
// call that waited behind it ring.
CallManager& callsFor(Session& session);
GroupCallManager& groupCallsFor(Session& session);
// The session's one-to-one engine when one was made; never makes one.
CallManager* callsIfAny(Session& session);
// Makes the one-to-one engine in place of the real one (tests of screens use an inert engine).
inline std::function<CallManager*(Session& session)> makeCallsForTest;
