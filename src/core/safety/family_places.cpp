/*
 * Keeps a chat's family places as JSON text in its local map and reports when this user's own
 * fixes enter or leave them. add and remove build a new list and pass it to share, which stores it
 * with a time stamp and sends it; take accepts a received list unless the stored stamp is later.
 * Reading goes through of and FamilyPlace::fromJson, which apply the limits on names, coordinates
 * and radius. check keeps its last verdict per place in the same local map, so a line is posted
 * only for a change.
 */
#include "core/safety/family_places.h"

#include <QRandomGenerator>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "core/base/clock.h"

#include "core/chat/models.h"
#include "core/session/session.h"

namespace {

constexpr double kDefaultRadius = 200;
constexpr double kSmallestRadius = 50;
constexpr double kLargestRadius = 2000;
constexpr qsizetype kLongestName = 40;

}  // namespace

std::optional<FamilyPlace> FamilyPlace::fromJson(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const Json* lat = json::find(entry, "lat");
    const Json* lng = json::find(entry, "lng");
    const std::optional<QString> name = json::optString(entry, "n");
    const std::optional<QString> id = json::optString(entry, "id");
    if (!lat || !lat->is_number() || !lng || !lng->is_number() || !name || !id) return std::nullopt;
    FamilyPlace place;
    place.lat = lat->get<double>();
    place.lng = lng->get<double>();
    // Written as negated comparisons so that NaN, for which every comparison is false, is refused
    // too.
    if (!(std::abs(place.lat) <= 90) || !(std::abs(place.lng) <= 180)) return std::nullopt;
    place.n = name->trimmed().left(kLongestName);
    if (place.n.isEmpty()) return std::nullopt;
    place.id = *id;
    const Json* radius = json::find(entry, "r");
    // A radius of 10 becomes 50 and one of 5000 becomes 2000; a missing or non-numeric one becomes
    // 200 and does not cost the entry its place.
    place.r = radius && radius->is_number()
                  ? std::clamp(radius->get<double>(), kSmallestRadius, kLargestRadius)
                  : kDefaultRadius;
    place.by = json::optString(entry, "by").value_or(QString());
    return place;
}

Json FamilyPlace::toJson() const {
    Json entry{{"id", id.toStdString()}, {"n", n.toStdString()}, {"lat", lat}, {"lng", lng}, {"r", r}};
    // An empty "by" is left out, and fromJson reads its absence back as empty.
    if (!by.isEmpty()) entry["by"] = by.toStdString();
    return entry;
}

namespace FamilyPlaces {

QList<FamilyPlace> of(const std::optional<ChatInfo>& chat) {
    QList<FamilyPlace> places;
    if (!chat) return places;
    const std::optional<QString> text = json::optString(chat->local(), "family_places");
    if (!text) return places;
    const std::optional<Json> list = json::parse(text->toUtf8());
    if (!list || !list->is_array()) return places;
    // A bad entry is skipped by itself; the others stay, in their order.
    for (const Json& entry : *list)
        if (std::optional<FamilyPlace> place = FamilyPlace::fromJson(entry)) places << *place;
    return places;
}

QCoro::Task<void> take(Session& session, qint64 chatId, Json payload, QString at) {
    const Json* received = json::find(payload, "fp");
    if (!received || !received->is_array()) co_return;
    if (const std::optional<ChatInfo> chat = session.chatById(chatId)) {
        const std::optional<QString> storedAt = json::optString(chat->local(), "family_places_at");
        // The stamps are compared as text, which matches time order while both have the form
        // nowText writes. An equal stamp is accepted.
        if (storedAt && *storedAt > at) co_return;  // the stored list is newer
    }
    Json kept = Json::array();
    // The cap counts entries looked at, not entries kept: of 12 received, the first 10 are read,
    // and a bad one among them is not made up for by the eleventh.
    const size_t looked = std::min<size_t>(received->size(), kMostPlaces);
    for (size_t i = 0; i < looked; ++i)
        if (std::optional<FamilyPlace> place = FamilyPlace::fromJson((*received)[i]))
            kept.push_back(place->toJson());
    Json local = Json::object();
    local["family_places"] = json::dump(kept).toStdString();
    local["family_places_at"] = at.toStdString();
    co_await session.setChatLocal(chatId, std::move(local));
}

}  // namespace FamilyPlaces

namespace FamilyPlaces {

namespace {

// In microseconds: 30 minutes.
constexpr qint64 kLongestFixAgeUs = 1'800'000'000;
constexpr double kLeastMargin = 75;
constexpr double kLeastUsableAccuracy = 250;
constexpr quint32 kPlaceGreen = 0x2E9E5B;

QSet<qint64>& busy() {
    static QSet<qint64> chats;
    return chats;
}

// Always UTC with milliseconds, so that stamps from devices in different time zones can be
// compared as plain text in take.
QString nowText() {
    return Clock::now().toUTC().toString(Qt::ISODateWithMs);
}

QString base36(quint64 value) {
    return QString::number(value, 36);
}

Json listJson(const QList<FamilyPlace>& places) {
    Json list = Json::array();
    for (const FamilyPlace& place : places) list.push_back(place.toJson());
    return list;
}

QString quoted(const QString& name) {
    return QStringLiteral("\"") + name + QStringLiteral("\"");
}

// Clears the chat's busy mark however the check ends.
struct BusyMark {
    qint64 chatId;
    ~BusyMark() { busy().remove(chatId); }
};

}  // namespace

// The name is only trimmed here, and the position and radius are stored as given. Callers should
// pass a non-blank name and coordinates in range, because fromJson drops other entries when the
// list is next read.
QCoro::Task<FamilyPlace> add(Session& session, qint64 chatId, double lat, double lng, QString name,
                             double radius) {
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    const QList<FamilyPlace> places = of(chat);
    if (places.size() >= kMostPlaces)
        throw std::logic_error("A family group can keep up to 10 places. Remove one first.");
    QString by;
    if (const std::optional<Member> me = chat ? chat->me() : std::nullopt) {
        const QString shown = me->displayName().value_or(QString());
        const QString username = me->username().value_or(QString());
        by = !shown.isEmpty() ? shown : !username.isEmpty() ? QStringLiteral("@") + username : QString();
    }
    FamilyPlace place;
    // The clock gives milliseconds, so the microsecond figure ends in three zeros; the random part
    // below 2^20 tells apart places made in the same millisecond.
    const quint64 micros = static_cast<quint64>(Clock::now().toMSecsSinceEpoch()) * 1000;
    place.id = base36(micros) + base36(QRandomGenerator::global()->bounded(1u << 20));
    place.n = name.trimmed();
    place.lat = lat;
    place.lng = lng;
    place.r = radius;
    place.by = by;
    QList<FamilyPlace> next = places;
    next << place;
    const QString line = QStringLiteral("added the place ") + quoted(place.n) +
                         QStringLiteral(" (the family is told when someone sharing here arrives or leaves)");
    co_await share(session, chatId, std::move(next), line);
    co_return place;
}

QCoro::Task<void> remove(Session& session, qint64 chatId, QString placeId) {
    const QList<FamilyPlace> places = of(session.chatById(chatId));
    const auto found = std::find_if(places.begin(), places.end(),
                                    [&](const FamilyPlace& place) { return place.id == placeId; });
    if (found == places.end()) co_return;
    const QString line = QStringLiteral("removed the place ") + quoted(found->n);
    QList<FamilyPlace> next;
    for (const FamilyPlace& place : places)
        if (place.id != placeId) next << place;
    co_await share(session, chatId, std::move(next), line);
}

// The stamp is stored together with the list, so that take can turn away an older list arriving
// later. The message is sent only after storing has finished; if storing throws, nothing is sent.
QCoro::Task<void> share(Session& session, qint64 chatId, QList<FamilyPlace> places, QString line) {
    const Json list = listJson(places);
    Json local = Json::object();
    local["family_places"] = json::dump(list).toStdString();
    local["family_places_at"] = nowText().toStdString();
    co_await session.setChatLocal(chatId, std::move(local));
    co_await session.sayWithPlaces(chatId, line, list);
}

QCoro::Task<void> setAlerts(Session& session, qint64 chatId, bool on) {
    Json local = Json::object();
    // Switching on writes null rather than true; alertsOn treats everything but an explicit false
    // as on.
    local["place_alerts"] = on ? Json() : Json(false);
    co_await session.setChatLocal(chatId, std::move(local));
}

bool alertsOn(const std::optional<ChatInfo>& chat) {
    if (!chat) return true;
    const Json* value = json::find(chat->local(), "place_alerts");
    return !(value && value->is_boolean() && !value->get<bool>());
}

std::optional<FamilyPlace> placeAt(const QList<FamilyPlace>& places, const Json& location) {
    // A location without "p" counts as exact.
    if (json::optString(location, "p").value_or(QStringLiteral("exact")) != QStringLiteral("exact"))
        return std::nullopt;
    const Json* lat = json::find(location, "lat");
    const Json* lng = json::find(location, "lng");
    if (!lat || !lat->is_number() || !lng || !lng->is_number()) return std::nullopt;
    // Where circles overlap, the first place in list order wins, not the nearest one.
    for (const FamilyPlace& place : places)
        if (metresBetween(place.lat, place.lng, lat->get<double>(), lng->get<double>()) <= place.r) return place;
    return std::nullopt;
}

// Returns a reference, so assigning to it replaces how check posts its lines for the whole
// process.
SayOperation& say() {
    static SayOperation operation = [](Session& session, qint64 chatId, QString line) {
        return session.sayWithPing(chatId, line);
    };
    return operation;
}

// Compares one fix with each place, stores the changed verdicts and then posts the lines. The chat
// is read once at the start, so places changed while this check is suspended count from the next
// fix.
QCoro::Task<void> check(Session& session, qint64 chatId, bool exact, QDateTime fixTime, double lat, double lng,
                        double accuracy) {
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    if (!chat || !chat->family() || !exact || !alertsOn(chat)) co_return;
    // Scaled to microseconds to match the limit: a fix 31 minutes old gives 1,860,000,000 and is
    // dropped.
    const qint64 ageUs = (Clock::now().toMSecsSinceEpoch() - fixTime.toMSecsSinceEpoch()) * 1000;
    if (ageUs > kLongestFixAgeUs) co_return;
    const QList<FamilyPlace> places = of(chat);
    if (places.isEmpty()) co_return;
    if (busy().contains(chatId)) co_return;
    busy().insert(chatId);
    // Made only after the busy test has passed; otherwise a dropped call would clear the mark of
    // the check still running. Nothing suspends between the test and the insert, so two checks
    // cannot both get through.
    const BusyMark mark{chatId};

    // Maps a place id to the last verdict, true for inside and false for outside. Unreadable text
    // starts an empty map, as if no place had been judged yet.
    Json state = Json::object();
    if (const std::optional<QString> text = json::optString(chat->local(), "place_in")) {
        std::optional<Json> parsed = json::parse(text->toUtf8());
        if (parsed && parsed->is_object()) state = std::move(*parsed);
    }
    // The margin keeps a fix wavering at the edge from posting lines back and forth. With radius
    // 200 and accuracy 20, up to 200 m is inside and beyond 275 m is outside; between them the
    // earlier verdict stands. Accuracy 120 moves the outer limit to 320 m.
    const double margin = std::max(kLeastMargin, accuracy);
    bool changed = false;
    QStringList lines;
    // A fix less accurate than 250 m judges no place, so nothing is stored or posted.
    if (accuracy <= kLeastUsableAccuracy) {
        for (const FamilyPlace& place : places) {
            const double d = metresBetween(place.lat, place.lng, lat, lng);
            std::optional<bool> verdict;
            if (d <= place.r) verdict = true;
            else if (d > place.r + margin) verdict = false;
            if (!verdict) continue;
            const std::string key = place.id.toStdString();
            // Copied before state[key] is overwritten, because the test below needs the old value.
            const Json earlier = state.contains(key) ? state[key] : Json();
            if (earlier.is_boolean() && earlier.get<bool>() == *verdict) continue;
            state[key] = *verdict;
            changed = true;
            // A first verdict is stored silently: a place added while the user is in it posts no
            // "arrived at", but going away later posts "left".
            if (earlier.is_boolean())
                lines << (*verdict ? QStringLiteral("arrived at ") : QStringLiteral("left ")) + place.n;
        }
    }
    if (changed) {
        // Verdicts of places no longer in the list are dropped here, which keeps the stored map
        // from growing.
        std::set<std::string> ids;
        for (const FamilyPlace& place : places) ids.insert(place.id.toStdString());
        Json kept = Json::object();
        for (auto it = state.begin(); it != state.end(); ++it)
            if (ids.count(it.key())) kept[it.key()] = it.value();
        Json local = Json::object();
        local["place_in"] = json::dump(kept).toStdString();
        // Stored before posting, so a line that fails to post is not tried again by the next fix.
        co_await session.setChatLocal(chatId, std::move(local));
    }
    const SayOperation post = say();
    for (const QString& line : lines) {
        try {
            co_await post(session, chatId, line);
        } catch (const std::exception&) {
            // the next line still goes
        }
    }
}

QList<PlaceCircle> placeCircles(const Session& session, qint64 chatId) {
    QList<PlaceCircle> circles;
    const std::optional<ChatInfo> chat = session.chatById(chatId);
    if (!chat || !chat->family()) return circles;
    for (const FamilyPlace& place : of(chat)) {
        PlaceCircle circle;
        circle.lat = place.lat;
        circle.lng = place.lng;
        circle.radiusMetres = place.r;
        // The fill colour has no alpha bits, and its transparency is given by fillOpacity; the
        // outline is made opaque by setting the top byte, giving 0xFF2E9E5B.
        circle.fillArgb = kPlaceGreen;
        circle.fillOpacity = 0.1;
        circle.outlineArgb = 0xFF000000u | kPlaceGreen;
        circle.outlineWidth = 1.5;
        circles << circle;
    }
    return circles;
}

}  // namespace FamilyPlaces

// Takes degrees and converts them to radians first. The factor 12,742,000 is twice the Earth
// radius in metres; one degree of latitude comes to about 111,195 m.
double metresBetween(double lat1, double lng1, double lat2, double lng2) {
    constexpr double kRadians = M_PI / 180;
    const double dLat = (lat2 - lat1) * kRadians;
    const double dLng = (lng2 - lng1) * kRadians;
    const double a = std::pow(std::sin(dLat / 2), 2) +
                     std::cos(lat1 * kRadians) * std::cos(lat2 * kRadians) * std::pow(std::sin(dLng / 2), 2);
    return 12'742'000 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}
