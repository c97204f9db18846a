// The session's call engines as the rest of the program sees them: the one-to-one engine with its status,
// chat, video and waiting-call flags, and the group-call engine with the group call that rings and the one
// it is in. Each is made on first use and lives as long as its session (a child of it). The media work of
// calls drives them through their setters; until it does, nothing rings and no call runs.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

#include "core/calls/call_status.h"

class Session;

class CallManager : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    CallStatus status() const { return m_status; }
    std::optional<qint64> chatId() const { return m_chatId; }
    bool video() const { return m_video; }
    // The incoming call arrived while a group call is active and the window is in front.
    bool waiting() const { return m_waiting; }
    // Idle or ended: no call runs.
    bool free() const { return m_status == CallStatus::idle || m_status == CallStatus::ended; }
    // An incoming call rings for the chat.
    bool ringingInFor(qint64 chatId) const { return m_status == CallStatus::ringingIn && m_chatId == chatId; }

    // Places a call when no call runs.
    virtual void start(qint64 chatId, bool video);
    // Answers the ringing call, with video by default when the offer had it.
    virtual QCoro::Task<void> accept(std::optional<bool> withVideo = std::nullopt);
    // Hangs up a ringing call ("Declined").
    virtual QCoro::Task<void> decline();

    // The engine's state as the call work reports it; tells the listeners.
    void setState(CallStatus status, std::optional<qint64> chatId, bool video = false, bool waiting = false);

signals:
    void changed();

private:
    CallStatus m_status = CallStatus::idle;
    std::optional<qint64> m_chatId;
    bool m_video = false;
    bool m_waiting = false;
};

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

// The session's engines, made on first use.
CallManager& callsFor(Session& session);
GroupCallManager& groupCallsFor(Session& session);
