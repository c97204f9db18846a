/*
 * Pins the short texts and colours derived from times, byte counts and names. Time labels depend
 * on the current day, so their tests run in a fixture that fixes the time of Clock, which the
 * whole process shares. The expected hours assume the process runs on Berlin time; the fixture
 * does not set that. Sizes, colours and initials depend on their input alone and need no fixture.
 */
#include "core/chat/labels.h"

#include <gtest/gtest.h>

#include <QTimeZone>
#include <optional>

#include "core/base/clock.h"

namespace {

// With no zone given, QDateTime takes the system's local time. Noon is the default for cases where
// only the day matters.
QDateTime local(int y, int mo, int d, int h = 12, int mi = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi));
}
QDateTime utc(int y, int mo, int d, int h, int mi, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, 0, ms), QTimeZone::utc());
}

// Now is Wednesday 15 May 2024, 10:00 in Berlin (UTC+2).
class LabelsTest : public ::testing::Test {
protected:
    void SetUp() override { Clock::setNowForTest(local(2024, 5, 15, 10, 0)); }
    // The fixed time outlives the fixture object, so tests run later in the same process would
    // still see it.
    void TearDown() override { Clock::setNowForTest(std::nullopt); }
};

TEST_F(LabelsTest, TimeLabelByDistanceFromToday) {
    // Calendar days decide: 0 gives the clock, 1 "Yesterday", 2 to 6 the weekday, 7 or more the
    // date. 8 May at 23:59 is under seven times 24 hours ago but seven dates back, so it shows
    // 08/05/24.
    const struct {
        std::optional<QDateTime> time;
        const char* label;
    } cases[] = {
        {std::nullopt, ""},
        {local(2024, 5, 15, 8, 5), "08:05"},
        {utc(2024, 5, 14, 22, 30), "00:30"},  // today once converted to local time
        {local(2024, 5, 14, 23, 59), "Yesterday"},
        {local(2024, 5, 13, 0, 0), "Mon"},
        {local(2024, 5, 9, 0, 0), "Thu"},
        {local(2024, 5, 8, 23, 59), "08/05/24"},
        {local(2023, 12, 31), "31/12/23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(timeLabel(c.time), QString::fromUtf8(c.label));
    }
}

TEST_F(LabelsTest, TimeLabelCountsCalendarDaysAcrossDaylightSavingChange) {
    // Clocks went forward on Sunday 31 March 2024, so that day had only 23 hours.
    Clock::setNowForTest(local(2024, 4, 1, 10, 0));
    EXPECT_EQ(timeLabel(local(2024, 3, 31)), "Yesterday");
    // 26 March is six dates back and still gets its weekday; 25 March is seven back and gets the
    // date.
    EXPECT_EQ(timeLabel(local(2024, 3, 26)), "Tue");
    EXPECT_EQ(timeLabel(local(2024, 3, 25)), "25/03/24");
}

TEST_F(LabelsTest, WhenLabelAddsClockToDayLabel) {
    EXPECT_EQ(clockLabel(utc(2024, 5, 1, 7, 5)), "09:05");
    // Today's label is already the clock, so it is not added a second time.
    EXPECT_EQ(whenLabel(local(2024, 5, 15, 9, 5)), "09:05");
    EXPECT_EQ(whenLabel(local(2024, 5, 14, 9, 5)), "Yesterday 09:05");
    EXPECT_EQ(whenLabel(local(2024, 5, 1, 9, 5)), "01/05/24 09:05");
}

TEST_F(LabelsTest, ServerTimeReadsZoneOrTakesUtc) {
    // An offset is subtracted to reach UTC: 10:00 at -05:30 is 15:30. Outer spaces are ignored,
    // and blank, unreadable or non-string values give no time.
    const struct {
        Json value;
        std::optional<QDateTime> time;
    } cases[] = {
        {"2024-05-01 10:00:00", utc(2024, 5, 1, 10, 0)},
        {"2024-05-01T10:00:00+0200", utc(2024, 5, 1, 8, 0)},
        {"2024-05-01T10:00:00-05:30", utc(2024, 5, 1, 15, 30)},
        {"  2024-05-01T10:00:00Z  ", utc(2024, 5, 1, 10, 0)},
        {"2024-05-01T10:00:00.250", utc(2024, 5, 1, 10, 0, 250)},
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"yesterday", std::nullopt},
        {42, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto time = serverTime(c.value);
        ASSERT_EQ(time.has_value(), c.time.has_value());
        if (!time) continue;
        EXPECT_EQ(*time, *c.time);
        // QDateTime equality compares the instant only, so the conversion to local time needs its
        // own check.
        EXPECT_EQ(time->timeSpec(), Qt::LocalTime);
    }
}

TEST(SizeLabel, DecimalUnitsRoundedHalfUp) {
    // The unit is picked before rounding, so 999,999 bytes reads "1000 KB", not "1.0 MB". Exact
    // gigabytes lose the decimal: 2,000,000,000 is "2 GB", but 2,040,000,000 rounds to "2.0 GB".
    const struct {
        qint64 bytes;
        const char* label;
    } cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999999, "1000 KB"},
        {1000000, "1.0 MB"},
        {1050000, "1.1 MB"},
        {1500000, "1.5 MB"},
        {999999999, "1000.0 MB"},
        {2000000000, "2 GB"},
        {2500000000, "2.5 GB"},
        {2040000000, "2.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(sizeLabel(c.bytes), c.label) << c.bytes;
}

TEST(ColourFor, HashOfUtf16UnitsPicksPaletteEntry) {
    // Exact colours are pinned, so a change to the hash or to the palette's order shows up here.
    // An empty name gets a colour too.
    EXPECT_EQ(colourFor(""), 0xFF8A4B2Au);
    EXPECT_EQ(colourFor("a"), 0xFF2D5B8Au);
    // Long enough for the hash to pass 31 bits many times over.
    EXPECT_EQ(colourFor("Alice Smith the Third of Somewhere"), 0xFF2D6B8Au);
    // Hashed per UTF-16 code unit, so both halves of the surrogate pair count.
    EXPECT_EQ(colourFor(QString::fromUtf8("😀x")), 0xFF5B6B1Fu);
}

TEST(InitialsOf, FirstLettersOfTwoParts) {
    // Spaces, underscores and dots split the name and a leading @ is dropped. The first two parts
    // count, so "j.r.r" gives JR; a single part gives its first two letters, and no letters at all
    // give "?".
    const struct {
        const char* name;
        const char* initials;
    } cases[] = {
        {"@", "?"},
        {"  ", "?"},
        {"alice", "AL"},
        {"a", "A"},
        {"alice_smith", "AS"},
        {"@bob", "BO"},
        {" mary   jane ", "MJ"},
        {"j.r.r", "JR"},
        {"émile zola", "ÉZ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(initialsOf(QString::fromUtf8(c.name)), QString::fromUtf8(c.initials)) << c.name;
}

}  // namespace
