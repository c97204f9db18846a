/*
 * Builds the JSON payloads that a chat sends and turns a payload into the fields of a message row.
 * The builders write short keys and leave out optional ones such as "anon" and "moved" when they
 * are unset. rowContent() renames those keys for the row, and pendingRow() adds the caller's id
 * and the marks of an unsent message around its result. The one thing kept between calls is the
 * counter inside newTempId().
 */
#include "core/session/payload.h"

#include <atomic>
#include <chrono>

#include "core/crypto/crypto.h"

namespace payload {

namespace {

// Payload keys copied to the row under another name (or the same one).
struct RowKey {
    const char* payloadKey;
    const char* rowKey;
};
// rowContent() walks this table, so a payload key not listed here reaches the row only if that
// method handles it by hand, as it does for "t", "b" and "ts".
constexpr RowKey kRowKeys[] = {
    {"m", "media"}, {"r", "reply"},   {"fwd", "fwd"},  {"fwdn", "fwdn"}, {"label", "label"},
    {"lp", "lp"},   {"c", "contact"}, {"ev", "event"}, {"bf", "bf"},     {"s", "sticker"},
};

// The row's poll map of a "poll" or "event" payload.
Json pollOf(const Json& payload) {
    // A missing question becomes null and missing options an empty array, so "q", "o" and "multi"
    // are present in the map whatever the payload holds. "anon" appears only when it is set.
    Json poll = Json::object();
    poll["q"] = payload.value("q", Json());
    poll["o"] = payload.value("o", Json::array());
    poll["multi"] = json::flag(payload, "multi");
    if (json::flag(payload, "anon")) poll["anon"] = true;
    return poll;
}

}  // namespace

QString kindOf(const Json& payload) {
    const std::optional<QString> kind = json::optString(payload, "t");
    return kind ? *kind : QStringLiteral("text");
}

QString isoUtc(const QDateTime& time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

Json text(const QString& body) {
    Json payload = Json::object();
    payload["t"] = "text";
    payload["b"] = body;
    return payload;
}

Json replyTo(const Msg& message) {
    Json reply = Json::object();
    reply["id"] = message.row().value("id", Json());
    // A body of 200 characters is quoted as its first 120; a shorter one is quoted whole.
    reply["b"] = message.body().left(kQuoteLength);
    const Json* from = json::find(message.row(), "from");
    reply["from"] = from ? *from : Json();
    return reply;
}

Json poll(const QString& question, const QStringList& options, bool anonymous, bool multi) {
    Json payload = Json::object();
    payload["t"] = "poll";
    payload["b"] = "";
    payload["q"] = question;
    Json list = Json::array();
    for (const QString& option : options) list.push_back(option);
    payload["o"] = std::move(list);
    payload["multi"] = multi;
    if (anonymous) payload["anon"] = true;
    return payload;
}

Json event(const QString& title, const QDateTime& start, const std::optional<QString>& callKind,
           const std::optional<QString>& place) {
    Json payload = Json::object();
    payload["t"] = "event";
    payload["b"] = "";
    payload["q"] = title;
    // An event carries its answers in the same "q", "o" and "multi" keys as a poll, which lets
    // pollOf() serve both kinds. "multi" is false, so one answer is meant per person.
    payload["o"] = Json::array({"Going", "Maybe", "Can't go"});
    payload["multi"] = false;
    Json ev = Json::object();
    ev["at"] = isoUtc(start);
    // An empty place counts as no place: the key is left out in both cases.
    if (place && !place->isEmpty()) ev["place"] = *place;
    if (callKind) ev["call"] = *callKind;
    payload["ev"] = std::move(ev);
    return payload;
}

Json contact(const QString& username, const QString& displayName) {
    Json payload = Json::object();
    payload["t"] = "contact";
    payload["b"] = "";
    Json card = Json::object();
    card["u"] = username;
    card["n"] = displayName;
    payload["c"] = std::move(card);
    return payload;
}

Json sticker(const QString& name) {
    Json payload = Json::object();
    payload["t"] = "sticker";
    payload["b"] = "";
    payload["s"] = name;
    return payload;
}

Json system(const QString& line, bool ping, const std::optional<Json>& places) {
    Json payload = Json::object();
    payload["t"] = "system";
    payload["b"] = line;
    if (ping) payload["ping"] = true;
    if (places) payload["fp"] = *places;
    return payload;
}

Json location(double latitude, double longitude, const std::optional<QDateTime>& moved, const QString& p,
              double accuracy) {
    Json payload = Json::object();
    payload["t"] = "loc";
    payload["b"] = "";
    payload["lat"] = latitude;
    payload["lng"] = longitude;
    payload["acc"] = accuracy;
    payload["p"] = p;
    if (moved) payload["moved"] = isoUtc(*moved);
    return payload;
}

// Null values are skipped like missing ones, so the row never gets a null under a renamed key. For
// example {"t": "sticker", "b": "", "s": "wave"} gives kind "sticker", an empty body, sticker
// "wave" and a null "at".
Json rowContent(const Json& payload) {
    Json row = Json::object();
    const QString kind = kindOf(payload);
    row["kind"] = kind;
    row["body"] = json::optString(payload, "b").value_or(QString());
    for (const RowKey& key : kRowKeys)
        if (const Json* value = json::find(payload, key.payloadKey); value && !value->is_null())
            row[key.rowKey] = *value;
    // An event row ends up with both "event", copied from "ev" through the table, and "poll",
    // built here.
    if (kind == QLatin1String("poll") || kind == QLatin1String("event")) row["poll"] = pollOf(payload);
    row["at"] = payload.value("ts", Json());
    return row;
}

Json pendingRow(const QString& id, qint64 chatId, const Json& payload) {
    Json row = Json::object();
    row["id"] = id;
    row["chat_id"] = chatId;
    row["mine"] = true;
    // update() overwrites keys that exist already. rowContent() sets none of the keys written
    // around it, so neither the identity above nor the pending state below is disturbed.
    row.update(rowContent(payload));
    row["status"] = 0;
    row["pending"] = true;
    row["payload"] = payload;
    return row;
}

QString newTempId() {
    static std::atomic<quint64> sequence{0};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The counter separates ids made within the same microsecond. It starts again at 1 with each
    // process, where the time and the random bytes tell ids apart. With number 1 and bytes 0a ff
    // the id ends in "-10aff", as nothing stands between the two parts.
    const quint64 number = ++sequence;
    return QStringLiteral("pending-%1-%2%3")
        .arg(micros)
        .arg(number)
        .arg(QString::fromLatin1(crypto::randomBytes(2).toHex()));
}

}  // namespace payload
