// A safety check-in: a timer kept by the server that alerts the user's trusted contacts when the user has
// not checked in by the time chosen. What a new check-in sends and how its choices are named.
#pragma once

#include <QList>
#include <QString>
#include <optional>

#include "core/base/json.h"
#include "platform/location_access.h"

namespace safety_checkin {

// The times a check-in may run, in minutes.
const QList<int>& choices();
// "15 minutes", "1 hour", "2 hours": below an hour in minutes, from an hour on in hours.
QString choiceLabel(int minutes);
// {"minutes", "message"?, "location"?}: the note trimmed, left out when blank; the position as a JSON text
// {"lat", "lng", "acc"}, left out when there is none.
Json body(int minutes, const std::optional<QString>& note, const std::optional<Position>& position);

}  // namespace safety_checkin
