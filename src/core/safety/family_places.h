// The family places of a chat: up to 10 named circles on the map, shared among the family in system
// lines and kept in the chat's local map.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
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

}  // namespace FamilyPlaces
