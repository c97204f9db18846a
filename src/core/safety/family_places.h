// The family places of a chat: up to 10 named circles on the map, shared among the family in system
// lines and kept in the chat's local map.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

#include "core/base/json.h"

class ChatInfo;
class Session;

struct FamilyPlace {
    QString id;
    QString n;  // the name, trimmed, at most 40 UTF-16 units
    double lat = 0;
    double lng = 0;
    double r = 200;  // radius in metres, 50..2000
    QString by;      // who added it; empty when unknown

    // Nothing unless the entry has numeric "lat" within ±90 and "lng" within ±180, a non-blank "n" and a
    // text "id".
    static std::optional<FamilyPlace> fromJson(const Json& entry);
    Json toJson() const;
};

namespace FamilyPlaces {

constexpr int kMostPlaces = 10;

// The chat's stored places, in order; empty for an absent chat or an unreadable list.
QList<FamilyPlace> of(const std::optional<ChatInfo>& chat);
// Keeps a received list ("fp") unless the chat already holds a list made later than `at`.
QCoro::Task<void> take(Session& session, qint64 chatId, Json payload, QString at);
// Appends a place and shares the new list; throws std::logic_error when the family has 10 already.
QCoro::Task<FamilyPlace> add(Session& session, qint64 chatId, double lat, double lng, QString name,
                             double radius);
// Drops the place of that id and shares the list; nothing happens when no place has it.
QCoro::Task<void> remove(Session& session, qint64 chatId, QString placeId);
// Stores the list here at once, then sends it to the family with the line.
QCoro::Task<void> share(Session& session, qint64 chatId, QList<FamilyPlace> places, QString line);
// Arrive and leave lines on this device: on unless switched off.
QCoro::Task<void> setAlerts(Session& session, qint64 chatId, bool on);
bool alertsOn(const std::optional<ChatInfo>& chat);
// The place a member's received live location lies in; only exact locations are placed.
std::optional<FamilyPlace> placeAt(const QList<FamilyPlace>& places, const Json& location);
// Arrive and leave detection for one of my own fixes: posts "arrived at X" / "left X" with a ping when
// the verdict for a place changes. At most one check runs per chat; a fix arriving meanwhile is dropped.
QCoro::Task<void> check(Session& session, qint64 chatId, bool exact, QDateTime fixTime, double lat, double lng,
                        double accuracy);

// How arrive and leave lines are posted (session, chat id, line); by default a system line that notifies.
using SayOperation = std::function<QCoro::Task<void>(Session&, qint64, QString)>;
SayOperation& say();

// A place drawn on a map: centre, radius on the ground, fill and outline.
struct PlaceCircle {
    double lat = 0;
    double lng = 0;
    double radiusMetres = 0;
    quint32 fillArgb = 0;  // 0xAARRGGBB
    double fillOpacity = 0;
    quint32 outlineArgb = 0;
    double outlineWidth = 0;
};
// The family's places as circles; empty unless the session holds the chat and it is a family chat.
QList<PlaceCircle> placeCircles(const Session& session, qint64 chatId);

}  // namespace FamilyPlaces

// Great-circle distance in metres (haversine over a mean Earth radius of 6,371 km).
double metresBetween(double lat1, double lng1, double lat2, double lng2);
