/*
 * Checks a payload key by key and drops what has the wrong type, keeping the rest of the message.
 * clean() works on a copy and in a fixed order: kind and time first, then the plain type tables,
 * then the nested media, reply and options. The later helpers rely on the tables having removed
 * values of the wrong outer type. An unusable part costs only itself, though a media message that
 * loses its media is turned into text.
 */
#include "core/session/payload_clean.h"

#include <QDateTime>
#include <QString>
#include <cmath>

#include "core/base/clock.h"
#include "core/chat/labels.h"

namespace payload {

namespace {

constexpr const char* kTextKeys[] = {"t", "b", "label", "s", "q", "id", "sid", "k", "p", "moved"};
constexpr const char* kObjectKeys[] = {"m", "r", "lp", "c", "ev", "bf"};
constexpr const char* kNumberKeys[] = {"lat", "lng", "acc"};
// Highest option index a vote may name; with 0 as the lowest, 100 different indexes are possible.
constexpr qint64 kMaxVoteOption = 99;

bool present(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// Removes the key when it holds a non-null value failing the check.
template <class Check>
void keepOnly(Json& object, const char* key, Check check) {
    // A missing key and an explicit null both pass untouched, so code after this can still meet a
    // null under a checked key.
    if (present(object, key) && !check(object[key])) object.erase(key);
}

// Judges the stored JSON type, not the value: 3 passes, 3.0 does not.
bool isInteger(const Json& value) {
    return value.is_number_integer() || value.is_number_unsigned();
}

// A number as an integer truncated toward zero; nothing for anything else.
std::optional<qint64> truncated(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    return json::toInt(value);
}

bool timeAcceptable(const Json& value) {
    // The type is tested first because get<std::string>() throws on any other type.
    if (!value.is_string()) return false;
    const std::optional<QDateTime> time = parseUtcTime(QString::fromStdString(value.get<std::string>()));
    if (!time) return false;
    // Only the future is limited. With a local clock at 10:00:00, a time of 10:10:00 is kept and
    // 10:10:01 is dropped; an old time passes however far back it lies.
    return time->toUTC() <= Clock::now().toUTC().addSecs(kMaxClockLeadSeconds);
}

// Runs after the object check in clean(), so "r" is an object or null here, and contains() is
// simply false on null. A fractional "from" is cut to an integer; one that is no number is
// removed.
void cleanReply(Json& payload) {
    if (!payload.contains("r")) return;
    Json& reply = payload["r"];
    if (reply.contains("from")) {
        if (const std::optional<qint64> from = truncated(reply["from"]))
            reply["from"] = *from;
        else
            reply.erase("from");
    }
    for (const char* key : {"id", "in"})
        if (reply.contains(key) && !reply[key].is_string()) reply.erase(key);
}

void cleanOptions(Json& payload) {
    if (!payload.contains("o")) return;
    const Json& options = payload["o"];
    if (!options.is_array()) {
        payload.erase("o");
        return;
    }
    // Votes hold indexes, and a single bad one discards the list: [0, 100] is dropped whole. For
    // other kinds the entries are texts and only the bad ones go: ["a", 5, "b"] becomes ["a",
    // "b"].
    if (json::optString(payload, "t") == QStringLiteral("vote")) {
        for (const Json& option : options)
            if (!isInteger(option) || option.get<qint64>() < 0 || option.get<qint64>() > kMaxVoteOption) {
                // The loop runs over the array being erased, so the method has to return at once.
                payload.erase("o");
                return;
            }
        return;
    }
    Json texts = Json::array();
    for (const Json& option : options)
        if (option.is_string()) texts.push_back(option);
    // The filtered list replaces the old one only after the loop, since `options` refers to the
    // value overwritten here.
    payload["o"] = std::move(texts);
}

}  // namespace

std::optional<Json> media(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    Json copy = value;
    if (!json::find(copy, "media_id") || !copy["media_id"].is_string()) return std::nullopt;
    // A null or missing "key" is accepted, but one of another type rejects the whole media map,
    // unlike the fields below, which are merely removed.
    if (present(copy, "key") && !copy["key"].is_string()) return std::nullopt;
    for (const char* key : {"size", "ms"}) {
        if (!copy.contains(key)) continue;
        if (const std::optional<qint64> number = truncated(copy[key]))
            copy[key] = *number;
        else
            copy.erase(key);
    }
    for (const char* key : {"name", "th"})
        if (copy.contains(key) && !copy[key].is_string()) copy.erase(key);
    return copy;
}

std::optional<Json> clean(const std::optional<Json>& payload) {
    if (!payload || !payload->is_object()) return std::nullopt;
    Json copy = *payload;
    if (copy.contains("t") && !copy["t"].is_string()) copy.erase("t");
    if (copy.contains("ts") && !timeAcceptable(copy["ts"])) copy.erase("ts");
    const std::optional<QString> kind = json::optString(copy, "t");
    // Call payloads leave here with only "t" and "ts" checked; the type rules below do not apply
    // to them.
    if (kind == QStringLiteral("call") || kind == QStringLiteral("gcall")) return copy;

    for (const char* key : kTextKeys) keepOnly(copy, key, [](const Json& v) { return v.is_string(); });
    for (const char* key : kObjectKeys) keepOnly(copy, key, [](const Json& v) { return v.is_object(); });
    for (const char* key : kNumberKeys) keepOnly(copy, key, [](const Json& v) { return v.is_number(); });
    keepOnly(copy, "bg", isInteger);
    if (copy.contains("e")) {
        const Json& emoji = copy["e"];
        if (!emoji.is_string() || QString::fromStdString(emoji.get<std::string>()).size() > kMaxEmojiLength)
            copy.erase("e");
    }
    // After this step a present "m" is a valid media map, which the check of the kind below
    // depends on.
    if (copy.contains("m")) {
        if (std::optional<Json> cleaned = media(copy["m"]))
            copy["m"] = std::move(*cleaned);
        else
            copy.erase("m");
    }
    const std::optional<QString> after = json::optString(copy, "t");
    const bool wantsMedia = after == QStringLiteral("image") || after == QStringLiteral("video") ||
                            after == QStringLiteral("file") || after == QStringLiteral("voice");
    // The body survives the change: an "image" with the body "hi" and a numeric "media_id" arrives
    // as a text "hi".
    if (wantsMedia && !copy.contains("m")) copy["t"] = "text";
    cleanReply(copy);
    if (copy.contains("bf") && copy["bf"].is_object() && copy["bf"].contains("size") &&
        !isInteger(copy["bf"]["size"]))
        copy["bf"].erase("size");
    cleanOptions(copy);
    return copy;
}

}  // namespace payload
