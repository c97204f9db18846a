/*
 * Checks how a business's weekly hours are read from JSON, compared with a moment in time and
 * shown as text, and how they are written back when saved. A week is seven entries, Monday first,
 * each a pair of minutes since midnight or nothing for a closed day. Profiles are built from JSON
 * and then asked about UTC moments, which they shift by their own offset in minutes. Having no
 * usable week is kept apart from being closed: the first gives no status at all.
 */
#include <gtest/gtest.h>

#include "core/channels/business.h"

namespace {

// The away message is always switched on here, so whether awayAt returns it depends on the hours
// and the moment alone.
Json profileWith(Json hours, int offset = 0) {
    return Json{{"user_id", 7}, {"username", "shop"}, {"hours", std::move(hours)}, {"tz_offset", offset},
                {"away_on", true}, {"away_message", "Back at nine."}};
}

// Day 0 is Sunday the 13th, day 1 the Monday after it and day 3 Wednesday.
QDateTime utc(int day, int hour, int minute) {
    // 2026-12-14 is a Monday.
    return QDateTime(QDate(2026, 12, 13 + day), QTime(hour, minute), Qt::UTC);
}

}  // namespace

// A malformed day closes only that day, while a list without exactly seven entries is rejected
// whole.
TEST(BusinessProfile, HoursOfTheWrongShapeGiveNoHoursOrAClosedDay) {
    const Json week = Json::array({Json::array({540.7, 1020.2}), Json::array({540}), Json::array({540, 1020, 0}), "09-17",
                                   nullptr, Json::array({0, 1440}), Json::array({600, 1440})});
    const std::optional<QList<DayHours>> hours = BusinessProfile::parseHours(week);
    ASSERT_TRUE(hours.has_value());
    // Fractions are cut off, not rounded: 540.7 gives 540, where rounding would give 541.
    EXPECT_EQ((*hours)[0], DayHours(std::make_pair(540, 1020)));
    for (int day : {1, 2, 3, 4}) EXPECT_EQ((*hours)[day], DayHours()) << day;
    EXPECT_FALSE(BusinessProfile::parseHours(Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr})));

    // Times outside a day are a closed day, never a time like "00:-5".
    const Json outside = Json::array({Json::array({0, -5}), Json::array({-60, 600}), Json::array({600, 1441}),
                                      Json::array({1440, 1440}), Json::array({0, 1e12}), Json::array({1439, 1440}),
                                      Json::array({0, 0})});
    const QList<DayHours> checked = *BusinessProfile::parseHours(outside);
    // In turn: an end before its start, a negative start, an end past 1440, a start at 1440, and
    // an end too large for a 32-bit int.
    for (int day : {0, 1, 2, 3, 4}) EXPECT_EQ(checked[day], DayHours()) << day;
    EXPECT_EQ(BusinessProfile::dayLabel(checked[5]), "23:59-24:00");
    EXPECT_EQ(BusinessProfile::dayLabel(checked[6]), "00:00-00:00");
    Json eight = week;
    eight.push_back(nullptr);
    EXPECT_FALSE(BusinessProfile::parseHours(eight));

    // One entry is not a week, so both answers are empty although the away message is on.
    const BusinessProfile none = BusinessProfile::fromJson(profileWith(Json::array({nullptr})));
    EXPECT_EQ(none.statusAt(utc(1, 10, 0)), std::nullopt);
    EXPECT_EQ(none.awayAt(utc(1, 10, 0)), std::nullopt);
    // Bad hours are tolerated, but a profile with just a username or an item with just a name
    // throws.
    EXPECT_THROW(BusinessProfile::fromJson(Json{{"username", "x"}}), std::runtime_error);
    EXPECT_THROW(CatalogueItem::fromJson(Json{{"name", "no id"}}), std::runtime_error);
}

TEST(BusinessProfile, OpenOrClosedFollowsTheBusinesssOwnClock) {
    // Open on Monday from midnight to one, an hour east of UTC.
    const BusinessProfile monday = BusinessProfile::fromJson(
        profileWith(Json::array({Json::array({0, 60}), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}), 60));
    EXPECT_EQ(monday.openAt(utc(0, 23, 30)), true);   // Sunday 23:30 UTC is Monday 00:30 there
    EXPECT_EQ(monday.openAt(utc(1, 0, 30)), false);   // Monday 01:30 there
    EXPECT_EQ(monday.openAt(utc(0, 23, 0)), true);    // opening minute is open
    EXPECT_EQ(monday.openAt(utc(1, 0, 0)), false);    // closing minute is closed
    // The weekday moves with the clock: 23:30 plus 60 minutes passes midnight, so Sunday in UTC
    // becomes index 0, Monday.
    EXPECT_EQ(monday.dayAt(utc(0, 23, 30)), 0);
    EXPECT_EQ(monday.statusAt(utc(1, 0, 30)), QStringLiteral("Closed now"));
    // The away message shows only while the business is closed.
    EXPECT_EQ(monday.awayAt(utc(1, 0, 30)), QStringLiteral("Back at nine."));
    EXPECT_EQ(monday.awayAt(utc(0, 23, 30)), std::nullopt);

    const BusinessProfile always = BusinessProfile::fromJson(profileWith(Json::array(
        {Json::array({0, 1440}), Json::array({0, 1440}), Json::array({0, 1440}), Json::array({0, 1440}),
         Json::array({0, 1440}), Json::array({0, 1440}), Json::array({0, 1440})})));
    // Minute 1439 is 23:59, still open because the end, 1440, is the first closed minute.
    for (int minute : {0, 719, 1439}) EXPECT_EQ(always.openAt(utc(3, minute / 60, minute % 60)), true) << minute;
}

// Only 0 to 1440 reads as open all day; any other end at 1440 is written 24:00. 545 is 9 * 60 + 5,
// hence 09:05.
TEST(BusinessProfile, DayLabelsAndClockTexts) {
    const struct {
        DayHours day;
        const char* label;
    } cases[] = {
        {std::nullopt, "Closed"},
        {std::make_pair(0, 1440), "Open all day"},
        {std::make_pair(0, 1439), "00:00-23:59"},
        {std::make_pair(600, 1440), "10:00-24:00"},
        {std::make_pair(545, 1050), "09:05-17:30"},
    };
    for (const auto& c : cases) EXPECT_EQ(BusinessProfile::dayLabel(c.day), QLatin1String(c.label));
    CatalogueItem item;
    item.name = QStringLiteral("Seed potatoes");
    EXPECT_EQ(item.askLine(), QStringLiteral("About: Seed potatoes"));
    item.price = QStringLiteral("£4.50 a bag");
    EXPECT_EQ(item.askLine(), QStringLiteral("About: Seed potatoes (£4.50 a bag)"));
}

TEST(BusinessApi, TheSaveBodyLeavesOutHoursThatAreNotShown) {
    // The body is compared as text, so the order of the keys counts too.
    EXPECT_EQ(BusinessApi::saveBody(60, "1 Lane", "", false, std::nullopt).dump(),
              R"({"tz_offset":60,"address":"1 Lane","away_on":false,"away_message":""})");
    // All seven days start out empty and are saved as null; only index 2, Wednesday, gets hours.
    QList<DayHours> week(7);
    week[2] = std::make_pair(540, 1440);
    EXPECT_EQ(BusinessApi::saveBody(-300, "", "Closed today", true, week).dump(),
              R"({"tz_offset":-300,"hours":[null,null,[540,1440],null,null,null,null],"address":"","away_on":true,)"
              R"("away_message":"Closed today"})");
}
