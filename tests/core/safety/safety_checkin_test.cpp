/*
 * Checks the body of a check-in request: the minutes go as a number, the note is trimmed and
 * dropped when blank, and the position goes as JSON text.
 */
#include <gtest/gtest.h>

#include "core/safety/safety_checkin.h"

TEST(SafetyCheckinBody, TheNoteTrimmedAndThePositionAsAText) {
    EXPECT_EQ(safety_checkin::body(30, std::nullopt, std::nullopt), Json({{"minutes", 30}}));
    EXPECT_EQ(safety_checkin::body(15, QStringLiteral("   "), std::nullopt), Json({{"minutes", 15}}));
    EXPECT_EQ(safety_checkin::body(15, QStringLiteral(" walk "), std::nullopt), Json({{"minutes", 15}, {"message", "walk"}}));
    const Json sent = safety_checkin::body(60, std::nullopt, Position{51.5, -0.25, {}, 12.5});
    ASSERT_TRUE(sent["location"].is_string()) << "the position goes once more as a JSON text";
    // Parsed before comparing, so key order and spacing inside the text don't matter.
    EXPECT_EQ(Json::parse(sent["location"].get<std::string>()), Json({{"lat", 51.5}, {"lng", -0.25}, {"acc", 12.5}}));
}
