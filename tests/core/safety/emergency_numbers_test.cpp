// The emergency number from the SIM card's country and the locale's.
#include <gtest/gtest.h>

#include "core/safety/emergency_numbers.h"
#include "support/await.h"

// The SIM's code is tried before the locale's, after trimming and without regard to case, so " gb
// " answers 999.
TEST(EmergencyNumbers, TheFirstKnownCountryAnswersAndAnUnknownTwoLetterOneEndsTheSearch) {
    using Code = std::optional<QString>;
    // USA is not two letters, so the search moves on and US gives 911. FR is two letters and gives
    // 112 although the locale says US: the locale is not consulted after it. With no usable code
    // at all the answer is 112.
    const struct {
        Code sim;
        Code locale;
        const char* number;
    } cases[] = {
        {QStringLiteral(" gb "), std::nullopt, "999"},
        {QStringLiteral("UK"), std::nullopt, "999"},
        {std::nullopt, QStringLiteral("AU"), "000"},
        {std::nullopt, QStringLiteral("ZA"), "10111"},
        {QStringLiteral("FR"), QStringLiteral("US"), "112"},
        {QStringLiteral("USA"), QStringLiteral("US"), "911"},
        {QStringLiteral("   "), QStringLiteral("om"), "9999"},
        {QStringLiteral("X"), QStringLiteral("BR"), "190"},
        {std::nullopt, std::nullopt, "112"},
        {QStringLiteral("NZL"), QStringLiteral("Mars"), "112"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EmergencyNumbers::forCountry(c.sim, c.locale), c.number)
            << c.sim.value_or("-").toStdString() << " " << c.locale.value_or("-").toStdString();
    EXPECT_EQ(test::await(SimCountry::code()), std::nullopt) << "a desktop has no SIM card";
}
