#include "core/safety/family_places.h"

#include <algorithm>
#include <cmath>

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
    if (!(std::abs(place.lat) <= 90) || !(std::abs(place.lng) <= 180)) return std::nullopt;
    place.n = name->trimmed().left(kLongestName);
    if (place.n.isEmpty()) return std::nullopt;
    place.id = *id;
    const Json* radius = json::find(entry, "r");
    place.r = radius && radius->is_number()
                  ? std::clamp(radius->get<double>(), kSmallestRadius, kLargestRadius)
                  : kDefaultRadius;
    place.by = json::optString(entry, "by").value_or(QString());
    return place;
}

Json FamilyPlace::toJson() const {
    Json entry{{"id", id.toStdString()}, {"n", n.toStdString()}, {"lat", lat}, {"lng", lng}, {"r", r}};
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
    for (const Json& entry : *list)
        if (std::optional<FamilyPlace> place = FamilyPlace::fromJson(entry)) places << *place;
    return places;
}

QCoro::Task<void> take(Session& session, qint64 chatId, Json payload, QString at) {
    const Json* received = json::find(payload, "fp");
    if (!received || !received->is_array()) co_return;
    if (const std::optional<ChatInfo> chat = session.chatById(chatId)) {
        const std::optional<QString> storedAt = json::optString(chat->local(), "family_places_at");
        if (storedAt && *storedAt > at) co_return;  // the stored list is newer
    }
    Json kept = Json::array();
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
