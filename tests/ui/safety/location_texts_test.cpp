// The time texts of shared locations and the label under a person on the map.
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "ui/safety/location_screen.h"
#include "ui/safety/location_sheet.h"

namespace {

// Checks the wording of times against a fixed clock. SetUp pins Clock to now, so agoLabel,
// untilText and personLabel, which are given no current time, answer the same whenever the tests
// run. Two tests set the clock again midway to move a date across a day boundary. TearDown clears
// the override so that it does not reach tests run later in the same process.
class LocationTextsTest : public ::testing::Test {
protected:
    // Thursday 19 March 2026, 14:05 local time.
    const QDateTime now = QDateTime(QDate(2026, 3, 19), QTime(14, 5));
    void SetUp() override { Clock::setNowForTest(now); }
    void TearDown() override { Clock::setNowForTest(std::nullopt); }
};

TEST_F(LocationTextsTest, AgoLabelRoundsAsThePersonReadsIt) {
    struct Case {
        qint64 secondsAgo;
        const char* text;
    };
    // Minutes are still exact at 29:59, but from 32 on they go to the nearest five: 32 gives 30
    // and 33 gives 35. 90 minutes round up to 2 h, and 1410 minutes, 23.5 hours, reach back to
    // 14:35 on the 18th.
    const Case cases[] = {
        {-300, "just now"},       {59, "just now"},         {20 * 60, "20 min ago"}, {29 * 60 + 59, "29 min ago"},
        {32 * 60, "30 min ago"},  {33 * 60, "35 min ago"},  {58 * 60, "60 min ago"}, {59 * 60, "60 min ago"},
        {90 * 60, "2 h ago"},     {23 * 3600, "23 h ago"},  {1410 * 60, "yesterday"}, {3 * 86400, "16 Mar"},
    };
    for (const Case& c : cases) EXPECT_EQ(agoLabel(now.addSecs(-c.secondsAgo)), QString::fromUtf8(c.text)) << c.secondsAgo;
    // 23.5 hours before 10:00 is the day before yesterday's evening, so the date.
    Clock::setNowForTest(QDateTime(QDate(2026, 3, 19), QTime(10, 0)));
    EXPECT_EQ(agoLabel(QDateTime(QDate(2026, 3, 18), QTime(10, 30))), QStringLiteral("yesterday"));
    // This is only 35 hours back but two calendar days, so the date is expected.
    EXPECT_EQ(agoLabel(QDateTime(QDate(2026, 3, 17), QTime(23, 0))), QStringLiteral("17 Mar"));
}

TEST_F(LocationTextsTest, UntilTextGivesTheClockTomorrowOrTheDate) {
    EXPECT_EQ(untilText(QDateTime(QDate(2026, 3, 19), QTime(23, 59))), QStringLiteral("23:59"));
    // Barely ten hours ahead, yet past midnight: the calendar day decides, not the distance.
    EXPECT_EQ(untilText(QDateTime(QDate(2026, 3, 20), QTime(0, 10))), QStringLiteral("tomorrow 00:10"));
    EXPECT_EQ(untilText(QDateTime(QDate(2026, 3, 22), QTime(14, 5))), QStringLiteral("22 Mar 14:05"));
    // Seen from the 16th, the 19th is three days off and needs its date.
    Clock::setNowForTest(QDateTime(QDate(2026, 3, 16), QTime(9, 0)));
    EXPECT_EQ(untilText(QDateTime(QDate(2026, 3, 19), QTime(14, 5))), QStringLiteral("19 Mar 14:05"));
}

TEST_F(LocationTextsTest, APersonsLabelNamesPrecisionSeenAndMoved) {
    MapPerson person;
    person.name = QStringLiteral("Ann");
    person.precision = LocationPrecision::byId(QStringLiteral("city"));
    EXPECT_EQ(personLabel(person), QStringLiteral("Ann · city / area"));
    EXPECT_DOUBLE_EQ(person.precision.minAccuracy, 30000);
    person.precision = LocationPrecision::byId(QStringLiteral("exact"));
    // Both times count back from the pinned now, and 90 minutes become 2 h as in agoLabel.
    person.seen = now.addSecs(-20 * 60);
    person.moved = now.addSecs(-90 * 60);
    EXPECT_EQ(personLabel(person), QStringLiteral("Ann · seen 20 min ago · moved 2 h ago"));
}

}  // namespace
