/*
 * Turns two optional numbers of a loosely typed map into one sentence, giving fallback wording
 * when the map, a key or a number is missing.
 */
#include "ui/chats/request_facts.h"

#include <cmath>

namespace {

// The whole-number part of a number value; none for anything else.
std::optional<qint64> wholePart(const std::optional<Json>& map, const char* key) {
    if (!map || !map->is_object()) return std::nullopt;
    const auto found = map->find(key);
    if (found == map->end() || !found->is_number()) return std::nullopt;
    const double value = std::trunc(found->get<double>());
    if (!std::isfinite(value)) return std::nullopt;
    // The bound keeps the double within what qint64 can hold, since converting a larger one is
    // undefined. Fractions are already cut: 2.9 days count as 2.
    return qint64(qBound(-9.0e15, value, 9.0e15));
}

}  // namespace

QString requestFacts(const std::optional<Json>& firstContact) {
    QString age;
    if (const std::optional<qint64> days = wholePart(firstContact, "account_age_days"); !days) {
        age = QStringLiteral("Account age not known");
    } else if (*days > 0) {
        age = QStringLiteral("Account %1 day%2 old").arg(*days).arg(*days == 1 ? "" : "s");
    } else {
        // Zero and negative ages both end here, and 0.8 days does too.
        age = QStringLiteral("Account made today");
    }
    const qint64 groups = wholePart(firstContact, "groups_in_common").value_or(0);
    return age + QStringLiteral(" · %1 group%2 in common.").arg(groups).arg(groups == 1 ? "" : "s");
}
