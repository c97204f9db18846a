/*
 * Turns the loosely typed JSON of a server summary into strings and numbers for display. The
 * lookups test that the container is an object and that the member has the wanted type, and
 * otherwise give a fallback, so a partial summary yields zeros and blanks rather than an
 * exception. part steps into a nested object, and its result can go straight into number, count or
 * text. The only state is one shared empty object.
 */
#include "core/settings/server_status.h"

#include <cmath>

namespace server_status {

namespace {

const Json& emptyObject() {
    // Static, because part returns a reference to it that has to stay valid after the call.
    static const Json empty = Json::object();
    return empty;
}

}  // namespace

QString gb(double bytes) {
    const double value = bytes / 1e9;
    if (value >= 1000) return QString::number(value / 1000, 'f', 1) + QStringLiteral(" TB");
    return QString::number(value, 'f', value < 10 ? 1 : 0) + QStringLiteral(" GB");
}

QString percent(double value) { return QString::number(value, 'f', value < 10 ? 1 : 0) + QStringLiteral("%"); }

QString colourWord(const QString& state) {
    if (state == QLatin1String("critical")) return state;
    if (state == QLatin1String("warning") || state == QLatin1String("cleanup")) return QStringLiteral("warning");
    if (state == QLatin1String("ok")) return state;
    return {};
}

QString alertWord(const QString& level) {
    // colourWord has no case for "info" and would answer with an empty word, so the level is
    // mapped first.
    return colourWord(level == QLatin1String("info") ? QStringLiteral("ok") : level);
}

const Json& part(const Json& summary, const char* name) {
    const Json* found = summary.is_object() ? json::find(summary, name) : nullptr;
    return found && found->is_object() ? *found : emptyObject();
}

double number(const Json& object, const char* name) {
    const Json* found = object.is_object() ? json::find(object, name) : nullptr;
    return found && found->is_number() ? found->get<double>() : 0;
}

QString count(const Json& object, const char* name) {
    const Json* found = object.is_object() ? json::find(object, name) : nullptr;
    if (!found || !found->is_number()) return QStringLiteral("0");
    if (found->is_number_integer()) return QString::number(found->get<qint64>());
    const double value = found->get<double>();
    // 3.0 equals its floor and shows as "3"; 3.25 does not and keeps its decimals.
    return value == std::floor(value) ? QString::number(qint64(value)) : QString::number(value);
}

QString text(const Json& object, const char* name, const QString& fallback) {
    const Json* found = object.is_object() ? json::find(object, name) : nullptr;
    return found && found->is_string() ? json::text(*found) : fallback;
}

std::optional<QString> dashboardText(const Json& summary) {
    const Json* found = summary.is_object() ? json::find(summary, "dashboard_url") : nullptr;
    if (!found || !found->is_string()) return std::nullopt;
    return json::text(*found);
}

std::optional<QUrl> webAddress(const QString& text) {
    const QUrl address(text.trimmed(), QUrl::StrictMode);
    // A relative address such as "status/page" parses as valid, so the host test is what turns it
    // away.
    if (!address.isValid() || address.host().isEmpty()) return std::nullopt;
    const QString scheme = address.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return address;
}

}  // namespace server_status
