// The telephone number of a country's emergency services, from the SIM card's country and the country of
// the platform's locale.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

class EmergencyNumbers {
public:
    // The SIM card's country is tried first, then the locale's: the first known country answers; a
    // two-letter country that is not known, or no country at all, answers "112". Never fails.
    static QString forCountry(const std::optional<QString>& simCode, const std::optional<QString>& localeCode);
};

class SimCountry {
public:
    // The SIM card's country code; a desktop computer has no SIM card, so nothing.
    static QCoro::Task<std::optional<QString>> code();
};
