// The group call record, the group limits and the pure rules of ringing, declines and the screen slot.
#pragma once

#include <QDateTime>
#include <QMap>
#include <QSet>
#include <QString>
#include <chrono>
#include <optional>

#include "core/base/json.h"

// A group call as the engine knows it: at most one per chat.
struct GroupCall {
    QString id;
    qint64 chatId = 0;
    bool video = false;
    // A call-link room: nobody is rung, it never ends for being alone and is never logged as missed.
    bool room = false;
    // The media key (base64 of 32 bytes) for server mode; empty while it is derived from the chat's group.
    QString key;
    bool mlsKey = false;
    QString mode = QStringLiteral("mesh");  // group_calls::kMeshMode or kServerMode
    bool serverFailed = false;
    // Device id to member id (none when unknown); this device is in it while it is joined.
    QMap<qint64, std::optional<qint64>> devices;
    // Member ids, as decimal text, that declined.
    QSet<QString> declined;
    // The members the starter rang; none means everyone.
    std::optional<QSet<qint64>> ring;
    bool rungMe = false;
    QSet<qint64> web;
    QSet<qint64> cam2;
    // The single screen-share slot.
    std::optional<qint64> sharer;
    std::optional<QDateTime> sharingSince;

    bool operator==(const GroupCall&) const = default;

    // The device takes the slot when nobody holds it, it holds it already, the holder has no start time or
    // is no longer in the call, the claim is earlier, or at the same instant the device id is smaller.
    // Answers whether the device holds the slot afterwards.
    bool claimScreen(qint64 device, const QDateTime& time);
    // Frees the slot only when the device holds it.
    void dropScreen(qint64 device);
};

// The server's limits of group calls, with their defaults.
struct GroupLimits {
    qint64 maxVideo = 8;
    qint64 maxVoice = 32;
    qint64 meshVideo = 4;
    qint64 meshVoice = 8;
    bool serverAvailable = false;

    qint64 max(bool video) const { return video ? maxVideo : maxVoice; }
    qint64 mesh(bool video) const { return video ? meshVideo : meshVoice; }
    // Takes an answer of "/calls/config": each integer of its "group" map replaces its value, absent ones
    // stay; the server is available exactly when "livekit" is true.
    void apply(const Json& answer);
};

namespace group_calls {

// The two ways a joined call carries its media: a mesh of peer connections, or the call server's room.
inline const QString kMeshMode = QStringLiteral("mesh");
inline const QString kServerMode = QStringLiteral("livekit");

// Staleness of a "gcall" payload: more than 6 hours old.
constexpr qint64 kStaleSeconds = 21'600;

// How long an incoming call rings: 60 s when there is no start time or it lies ahead, else 60 s minus its
// age, but at least 10 s.
std::chrono::milliseconds groupRingLeft(const std::optional<QDateTime>& start, const QDateTime& now);

// Whether every member that was rung declined: with a ring set, each rung member id is among the declines;
// without one, at least member count - 1 declines.
bool everyoneRungDeclined(const QSet<QString>& declined, qint64 memberCount, const std::optional<QSet<qint64>>& ring);

// A payload time: ISO-8601 text, UTC when it names no zone; none when it does not parse.
std::optional<QDateTime> parseTime(const Json* value);

// Lowercase hex of `bytes` random bytes.
QString randomHex(int bytes);

}  // namespace group_calls
