// JSON values of the program: payload maps, server bodies, store records and chat local maps.
// Insertion order is kept because file formats and request bodies state their key order.
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <string_view>

using Json = nlohmann::ordered_json;

namespace nlohmann {
template <>
struct adl_serializer<QString> {
    static void to_json(ordered_json& j, const QString& s) { j = s.toStdString(); }
    static void to_json(json& j, const QString& s) { j = s.toStdString(); }
    template <class J>
    static void from_json(const J& j, QString& s) {
        s = QString::fromStdString(j.template get_ref<const std::string&>());
    }
};
}  // namespace nlohmann

namespace json {

// Parses UTF-8 text; text that is not JSON or nests past kMaxDepth gives std::nullopt, never throws.
std::optional<Json> parse(QByteArrayView text);
// The same; a text with room for the simdjson padding after it (its capacity) is read in place, not copied.
std::optional<Json> parse(const QByteArray& text);
inline std::optional<Json> parse(const char* text) { return parse(QByteArrayView(text)); }
// Parses the text of an object and hands its fields to `take` in order, each value read as parse reads
// it, without building the object; a repeated key may come more than once (the last one counts). False
// when the text is not a JSON object.
bool parseFields(QByteArrayView text, const std::function<void(std::string_view name, Json&& value)>& take);
// True when simdjson reads the text exactly as parse does: no \u escapes (lone surrogates differ) and
// no negative zero. parse takes simdjson's reading of such texts whenever simdjson accepts them.
bool simdReadable(std::string_view text);
// Compact UTF-8 text; invalid UTF-8 inside strings is replaced, never thrown.
QByteArray dump(const Json& value);

// The text form of a value: a string as it is, anything else as its JSON text ("7", "true", "null").
QString text(const Json& value);

// Readers over one key of an object. Each is safe on a non-object and on a missing key.
const Json* find(const Json& object, std::string_view key);
// The string under key, or nothing when the key is absent or holds another type.
std::optional<QString> optString(const Json& object, std::string_view key);
// The string under key, or fallback.
QString string(const Json& object, std::string_view key, const QString& fallback = {});
// True only when the key holds the JSON value true.
bool flag(const Json& object, std::string_view key);
// Any JSON number, truncated toward zero; nothing for other types and for numbers out of range.
std::optional<qint64> toInt(const Json& value);
// toInt of the value under key.
std::optional<qint64> optInt(const Json& object, std::string_view key);
// The object under key, or nothing.
std::optional<Json> optObject(const Json& object, std::string_view key);

}  // namespace json
