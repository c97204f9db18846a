// The chat policy's presets, read and applied as the privacy screens use them.
#include "core/settings/policy.h"

#include <gtest/gtest.h>

#include "core/settings/privacy_rules.h"

namespace {

// The dump is compared as text, so it fixes the order of the keys as well as their values, and a
// lifetime that isn't set has to appear as null instead of being left out. An unknown name such as
// "custom" gives nullptr from the lookup.
TEST(PolicyTest, PresetsKeepTheirOrderAndValues) {
    QStringList names;
    for (const PolicyPreset& preset : Policy::presets()) names << preset.name;
    EXPECT_EQ(names, (QStringList{"standard", "private", "ghost", "announcement"}));
    EXPECT_EQ(Policy::preset("ghost")->policy.toJson().dump(),
              R"({"tick_level":0,"show_online":false,"show_last_seen":false,"show_typing":false,"show_recording":false,)"
              R"("disappearing_seconds":null,"forwarding":"labelled","save_media":"allowed","screenshots":"allowed",)"
              R"("anonymous_names":false,"member_list":"visible","record_voice_calls":"notify","record_video_calls":"notify"})");
    EXPECT_EQ(Policy::preset("announcement")->policy.memberList, QStringLiteral("admins"));
    EXPECT_EQ(Policy::preset("announcement")->policy.tickLevel, 4);
    EXPECT_EQ(Policy::preset("custom"), nullptr);
    EXPECT_EQ(settings::presetLine("private"), QStringLiteral("Private: Delivered only, activity hidden"));
    // The texts on screen don't fail on an unknown name: the label falls back to Standard and the
    // description stays empty, which leaves the colon and its trailing space.
    EXPECT_EQ(settings::presetLine("custom"), QStringLiteral("Standard: "));
    EXPECT_EQ(settings::presetLabel("custom"), QStringLiteral("Standard"));
}

TEST(PolicyTest, FlagRule) {
    struct Case {
        Json value;
        bool fallback;
        bool expected;
    };
    // Numbers count as true when they aren't zero, and 0.5 shows that they aren't cut to an
    // integer first. The strings "true" and "1" are true, while "yes" gives false even with a
    // fallback of true, so an unknown string doesn't reach the fallback. Null, arrays and objects
    // do: null gives true or false as the fallback says.
    const Case cases[] = {
        {true, false, true},    {false, true, false},  {1, false, true},        {0.5, false, true},
        {0, true, false},       {"true", false, true}, {"1", false, true},      {"yes", true, false},
        {nullptr, true, true},  {nullptr, false, false}, {Json::array(), true, true}, {Json::object(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(Policy::flag(Json{{"k", c.value}}, "k", c.fallback), c.expected);
    }
    // A key that is absent takes the fallback, just as one holding null does.
    EXPECT_TRUE(Policy::flag(Json::object(), "k", true));
}

TEST(PolicyTest, RecognisesThePresetByTicksActivityAndMemberList) {
    struct Case {
        Json policy;
        std::optional<QString> preset;
    };
    // Missing keys take their defaults, so an empty policy is the standard one. Values are
    // normalised before they are compared: a tick level of 2.7 is cut to 2, and 0 and "no" count
    // as off, which makes that row private. Blocked forwarding doesn't stop the ghost match, but
    // the announcement row needs its member list: the same ticks and activity without "admins"
    // match no preset.
    const Case cases[] = {
        {Json::object(), QStringLiteral("standard")},
        {Json{{"tick_level", 3}, {"show_online", false}}, std::nullopt},
        {Json{{"tick_level", 2.7}, {"show_online", 0}, {"show_last_seen", "no"}, {"show_typing", false}, {"show_recording", false}},
         QStringLiteral("private")},
        {Json{{"tick_level", 0}, {"show_online", false}, {"show_last_seen", false}, {"show_typing", false},
              {"show_recording", false}, {"forwarding", "blocked"}},
         QStringLiteral("ghost")},
        {Json{{"tick_level", 4}, {"show_online", false}, {"show_last_seen", false}, {"show_typing", false},
              {"show_recording", false}, {"member_list", "admins"}},
         QStringLiteral("announcement")},
        {Json{{"tick_level", 4}, {"show_online", false}, {"show_last_seen", false}, {"show_typing", false},
              {"show_recording", false}},
         std::nullopt},
        {Json{{"show_online", "1"}, {"show_typing", "true"}}, QStringLiteral("standard")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy.dump());
        EXPECT_EQ(Policy::presetNow(c.policy), c.preset);
    }
}

TEST(PolicyTest, ApplyingAPresetChangesOnlyItsKeys) {
    // These four keys start with values that show which of them a preset writes. The policy is
    // changed in place, and the second preset is applied on top of the first.
    Json policy{{"forwarding", "blocked"}, {"disappearing_seconds", 604800}, {"anonymous_names", true},
                {"record_voice_calls", "blocked"}};
    Policy::apply(policy, "private");
    EXPECT_EQ(policy["forwarding"], "blocked");
    EXPECT_EQ(policy["disappearing_seconds"], 604800);
    EXPECT_EQ(policy["tick_level"], 2);
    EXPECT_EQ(policy["show_in_chat"], false);
    // Forwarding is still blocked here and the preset is recognised all the same, because it isn't
    // among the settings compared.
    EXPECT_EQ(Policy::presetNow(policy), std::optional<QString>("private"));
    Policy::apply(policy, "standard");
    // Unlike "private", "standard" does write forwarding and the disappearing time, so the earlier
    // "blocked" and 604800 are lost. Anonymous names and the voice call recording rule keep the
    // user's values under both presets.
    EXPECT_EQ(policy["forwarding"], "labelled");
    EXPECT_EQ(policy["save_media"], "allowed");
    EXPECT_EQ(policy["screenshots"], "allowed");
    EXPECT_TRUE(policy["disappearing_seconds"].is_null());
    EXPECT_TRUE(policy["read_disappear_seconds"].is_null());
    EXPECT_EQ(policy["show_in_chat"], true);
    EXPECT_EQ(policy["anonymous_names"], true);
    EXPECT_EQ(policy["record_voice_calls"], "blocked");
    EXPECT_EQ(Policy::presetNow(policy), std::optional<QString>("standard"));
}

TEST(PolicyTest, StrictModeHoldsOnlyWhileEverySettingDoes) {
    // The baseline has all the inputs at their strict values. The test first shows that it holds,
    // since otherwise the failures below would prove nothing.
    settings::StrictInputs strict;
    strict.defaultPreset = QStringLiteral("ghost");
    strict.statusViews = false;
    strict.avatarVisibility = QStringLiteral("nobody");
    strict.notifPreview = false;
    strict.ringVisible = false;
    strict.relayCalls = true;
    strict.user = Json{{"read_receipts", false}, {"last_seen_visibility", "nobody"}};
    EXPECT_TRUE(settings::strictOn(strict));
    // Each entry spoils one input. An unset default preset and "private" both end strict mode, so
    // nothing short of "ghost" will do here. Erasing read_receipts shows that a missing answer
    // from the account doesn't count as off. The last two dereference the user, so the baseline
    // must have one.
    std::vector<std::function<void(settings::StrictInputs&)>> breaks{
        [](auto& s) { s.defaultPreset.reset(); },
        [](auto& s) { s.defaultPreset = QStringLiteral("private"); },
        [](auto& s) { s.statusViews = true; },
        [](auto& s) { s.avatarVisibility = QStringLiteral("contacts"); },
        [](auto& s) { s.notifPreview = true; },
        [](auto& s) { s.ringVisible = true; },
        [](auto& s) { s.relayCalls = false; },
        [](auto& s) { s.user->erase("read_receipts"); },
        [](auto& s) { (*s.user)["last_seen_visibility"] = "contacts"; },
    };
    for (size_t i = 0; i < breaks.size(); ++i) {
        // A fresh copy for each round keeps one broken setting from hiding whether the next one is
        // noticed; the index printed on failure points into the list above.
        settings::StrictInputs changed = strict;
        breaks[i](changed);
        EXPECT_FALSE(settings::strictOn(changed)) << i;
    }
}

}  // namespace
