#include "core/base/json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace json {

std::optional<Json> parse(QByteArrayView text) {
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

QByteArray dump(const Json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

QString text(const Json& value) {
    if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
    return QString::fromUtf8(dump(value));
}

const Json* find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<QString> optString(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return QString::fromStdString(v->get_ref<const std::string&>());
}

QString string(const Json& object, std::string_view key, const QString& fallback) {
    return optString(object, key).value_or(fallback);
}

bool flag(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<qint64> toInt(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return qint64(std::min<std::uint64_t>(u, std::numeric_limits<qint64>::max()));
    }
    if (value.is_number_integer()) return value.get<qint64>();
    if (!value.is_number_float()) return std::nullopt;
    const double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::abs(d) >= 9.2e18) return std::nullopt;
    return qint64(d);
}

std::optional<qint64> optInt(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    return v ? toInt(*v) : std::nullopt;
}

std::optional<Json> optObject(const Json& object, std::string_view key) {
    const Json* v = find(object, key);
    if (!v || !v->is_object()) return std::nullopt;
    return *v;
}

}  // namespace json
