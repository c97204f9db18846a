/*
 * Checks the British date and time texts: reading typed day/month/year dates, writing dates and
 * times, and choosing which locales get them. The parse cases are a table walked by one loop,
 * while the writers and the delegate are called directly with fixed values, so nothing depends on
 * today's date.
 */
#include <gtest/gtest.h>

#include "core/base/uk_dates.h"

namespace {

struct ParseCase {
    const char* text;
    // Empty when the text must be refused.
    std::optional<QDate> expected;
};

TEST(UkDates, ReadsCompactDatesOnlyWhenTheDayExists) {
    const ParseCase cases[] = {
        {"29/02/2025", std::nullopt},  // not a leap year
        {"29/02/2024", QDate(2024, 2, 29)},
        {"1/2/3", QDate(3, 2, 1)},
        {"00/01/2026", std::nullopt},
        {"5/13/2026", std::nullopt},
        {"5-1-2026", std::nullopt},
        {"31/02/2026", std::nullopt},
        {"31/12/2026", QDate(2026, 12, 31)},
        {"05/01/0", std::nullopt},
        {"5/1/2026/1", std::nullopt},
        {"5/ 1/2026", std::nullopt},
        {"a/1/2026", std::nullopt},
        {"", std::nullopt},
        {"//", std::nullopt},
    };
    // The parts go day, month, year and no century is added: 1/2/3 is 1 February of the year 3.
    // The printed text names the failing case.
    for (const ParseCase& c : cases)
        EXPECT_EQ(UkMaterialLocalizations::parseCompactDate(QString::fromLatin1(c.text)), c.expected) << c.text;
}

TEST(UkDates, WritesDayFirstDatesAndTwentyFourHourTimes) {
    const QDate monday(2026, 1, 5);
    EXPECT_EQ(UkMaterialLocalizations::compactDate(monday), "05/01/2026");
    // A year below 1000 is padded to four digits: 987 becomes 0987.
    EXPECT_EQ(UkMaterialLocalizations::compactDate(QDate(987, 3, 4)), "04/03/0987");
    EXPECT_EQ(UkMaterialLocalizations::mediumDate(monday), "Mon 5 Jan");
    EXPECT_EQ(UkMaterialLocalizations::fullDate(monday), "Monday 5 January 2026");
    EXPECT_EQ(UkMaterialLocalizations::fullDate(QDate(2026, 11, 29)), "Sunday 29 November 2026");
    EXPECT_EQ(UkMaterialLocalizations::timeOfDay(QTime(9, 5)), "09:05");
    EXPECT_EQ(UkMaterialLocalizations::timeOfDay(QTime(21, 40)), "21:40");
    EXPECT_EQ(UkMaterialLocalizations::dateHint(), "dd/mm/yyyy");
}

TEST(UkDates, EveryEnglishLocaleTakesTheUkTexts) {
    EXPECT_TRUE(UkDelegate::isSupported(QLocale(QLocale::English, QLocale::UnitedStates)));
    EXPECT_TRUE(UkDelegate::isSupported(QLocale(QLocale::English, QLocale::India)));
    EXPECT_FALSE(UkDelegate::isSupported(QLocale(QLocale::German, QLocale::Germany)));
    EXPECT_EQ(UkDelegate::load().territory(), QLocale::UnitedKingdom);
}

}  // namespace
