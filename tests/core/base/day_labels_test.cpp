#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/day_labels.h"

namespace {

// Local times in the tests' time zone (Europe/Berlin): summer time began on 30 March 2025 at 02:00 and
// ended on 26 October 2025 at 03:00.
QDateTime local(int y, int m, int d, int h, int min) { return QDateTime(QDate(y, m, d), QTime(h, min)); }

TEST(DayLabels, CalendarDaysDecide) {
    struct Case {
        QDateTime time;
        QDateTime now;
        const char* label;
    };
    const Case cases[] = {
        {local(2025, 7, 3, 9, 5), local(2025, 7, 3, 23, 59), "Today"},
        {local(2025, 7, 2, 23, 50), local(2025, 7, 3, 0, 5), "Yesterday"},  // just after midnight
        {local(2025, 7, 2, 0, 5), local(2025, 7, 3, 23, 50), "Yesterday"},  // almost 48 hours
        {local(2025, 7, 1, 23, 50), local(2025, 7, 3, 0, 5), "1/7/2025"},  // 24 hours 15 minutes, two days
        {local(2025, 7, 4, 8, 0), local(2025, 7, 3, 12, 0), "4/7/2025"},    // the future
        {local(2024, 12, 31, 22, 0), local(2025, 1, 1, 1, 0), "Yesterday"},
        // The spring change: the day before is 23 hours long; the autumn one: 25 hours.
        {local(2025, 3, 29, 23, 30), local(2025, 3, 30, 23, 0), "Yesterday"},
        {local(2025, 3, 28, 23, 30), local(2025, 3, 30, 0, 10), "28/3/2025"},
        {local(2025, 10, 25, 0, 10), local(2025, 10, 26, 23, 50), "Yesterday"},
        {local(2025, 10, 24, 23, 50), local(2025, 10, 26, 0, 5), "24/10/2025"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dayLabel(c.time, c.now), c.label)
            << c.time.toString(Qt::ISODate).toStdString() << " at " << c.now.toString(Qt::ISODate).toStdString();
}

TEST(DayLabels, WordsCarryTheYearOnlyForOtherYears) {
    Clock::setNowForTest(local(2025, 7, 3, 12, 0));
    EXPECT_EQ(dayWords(local(2025, 7, 3, 8, 0)), "Today");
    EXPECT_EQ(dayWords(local(2025, 7, 2, 8, 0)), "Yesterday");
    EXPECT_EQ(dayWords(local(2025, 1, 5, 8, 0)), "5 January");
    EXPECT_EQ(dayWords(local(2024, 12, 31, 8, 0)), "31 December 2024");
    EXPECT_EQ(dayLabel(local(2025, 7, 2, 8, 0)), "Yesterday");  // now from the clock
    Clock::setNowForTest(std::nullopt);
}

TEST(DayLabels, UtcTimesAreReadInLocalTime) {
    // 22:30 UTC on 2 July is 00:30 on 3 July in Berlin.
    const QDateTime utc(QDate(2025, 7, 2), QTime(22, 30), Qt::UTC);
    EXPECT_EQ(dayLabel(utc, local(2025, 7, 3, 10, 0)), "Today");
}

}  // namespace
