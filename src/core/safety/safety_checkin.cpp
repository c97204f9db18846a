/*
 * Supplies the durations on offer, their labels and the request body for a new check-in.
 */
#include "core/safety/safety_checkin.h"

namespace safety_checkin {

const QList<int>& choices() {
    static const QList<int> minutes{15, 30, 60, 120, 240, 480};
    return minutes;
}

QString choiceLabel(int minutes) {
    if (minutes < 60) return QString::number(minutes) + QStringLiteral(" minutes");
    // Whole hours only: 120 gives "2 hours", and a value such as 90 would read "1 hour", so
    // choices from an hour up should be multiples of 60.
    const int hours = minutes / 60;
    return QString::number(hours) + (hours == 1 ? QStringLiteral(" hour") : QStringLiteral(" hours"));
}

Json body(int minutes, const std::optional<QString>& note, const std::optional<Position>& position) {
    Json out{{"minutes", minutes}};
    const QString message = note.value_or(QString()).trimmed();
    if (!message.isEmpty()) out["message"] = message.toStdString();
    if (position) {
        const Json where{{"lat", position->latitude}, {"lng", position->longitude}, {"acc", position->accuracy}};
        // Sent as a string holding JSON, not as a nested object.
        out["location"] = json::dump(where).toStdString();
    }
    return out;
}

}  // namespace safety_checkin
