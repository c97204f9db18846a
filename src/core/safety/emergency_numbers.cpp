/*
 * Finds an emergency number by country code in a table built once from groups of countries that
 * share a number. forCountry tries the SIM card's code and then the locale's, with a common number
 * as the last resort. SimCountry::code has nothing to offer here, so a caller that passes its
 * answer on gets a result decided by the locale.
 */
#include "core/safety/emergency_numbers.h"

#include <QHash>
#include <QStringList>

namespace {

// The first call turns the groups round into a hash from code to number. Codes must be upper case,
// as forCountry looks them up that way, and a code listed twice would keep the later group's
// number.
const QHash<QString, QString>& numbers() {
    static const QHash<QString, QString> table = [] {
        const std::pair<const char*, QStringList> groups[] = {
            {"999", {"GB", "IE", "UK", "KE", "UG", "BD", "HK", "SG", "MY", "AE", "SA", "QA", "BH"}},
            {"911", {"US", "CA", "MX", "PH", "CR", "PA", "DO", "JO", "PK", "AR", "VE", "EC", "UY"}},
            {"112", {"NG", "GH", "TZ", "IN", "KR", "ID", "KW", "TR", "RU", "UA", "KZ"}},
            {"110", {"CN", "JP", "TW", "IR"}},
            {"100", {"NP", "IL"}},
            {"000", {"AU"}},
            {"111", {"NZ"}},
            {"10111", {"ZA"}},
            {"122", {"EG"}},
            {"19", {"MA"}},
            {"197", {"TN"}},
            {"119", {"LK"}},
            {"191", {"TH"}},
            {"113", {"VN"}},
            {"9999", {"OM"}},
            {"104", {"IQ"}},
            {"190", {"BR"}},
            {"133", {"CL"}},
            {"123", {"CO"}},
            {"105", {"PE"}},
            {"102", {"BY"}},
        };
        QHash<QString, QString> byCode;
        for (const auto& [number, codes] : groups)
            for (const QString& code : codes) byCode.insert(code, QString::fromLatin1(number));
        return byCode;
    }();
    return table;
}

constexpr const char* kCommon = "112";

}  // namespace

QString EmergencyNumbers::forCountry(const std::optional<QString>& simCode, const std::optional<QString>& localeCode) {
    for (const std::optional<QString>& candidate : {simCode, localeCode}) {
        const QString code = candidate.value_or(QString()).trimmed().toUpper();
        if (code.isEmpty()) continue;
        if (const auto found = numbers().constFind(code); found != numbers().constEnd()) return *found;
        // An unknown two-letter code ends the search: SIM "FR" with locale "US" gives 112, not
        // 911. A code of another length, such as "USA", is passed over for the next candidate.
        if (code.size() == 2) return QString::fromLatin1(kCommon);
    }
    return QString::fromLatin1(kCommon);
}

QCoro::Task<std::optional<QString>> SimCountry::code() {
    co_return std::nullopt;
}
