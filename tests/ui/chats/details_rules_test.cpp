// The details page's rules without widgets: past members' titles and lines, typed usernames, the family
// limit, the invite's text to share, and when a group's history may go to new members.
#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/chat/labels.h"
#include "ui/chats/details/details_rules.h"

using namespace details;

// Feeds JSON entries, typed text and chats built on the spot to plain functions and compares the
// titles, lines, flags and links that come back, so no session or server is needed. The chat rules
// take a ChatInfo made from the JSON given here. The tests share no state and can run in any
// order.
TEST(DetailsRules, PastMemberTitlesAndLines) {
    struct Case {
        Json entry;
        const char* title;
    };
    const QList<Case> cases{
        {Json{{"username", "finn"}, {"display_name", " Finn Moor "}}, "Finn Moor (@finn)"},
        {Json{{"username", "finn"}, {"display_name", "  "}}, "@finn"},
        {Json{{"username", "finn"}}, "@finn"},
        {Json{{"username", "u1"}, {"display_name", "@u1"}}, "@u1"},
        {Json{{"username", "u1"}, {"display_name", "u1"}}, "@u1"},
        {Json{{"display_name", " Finn "}}, "Finn"},
        {Json{{"display_name", ""}}, "A member"},
        {Json::object(), "A member"},
    };
    for (const Case& c : cases) EXPECT_EQ(pastMemberTitle(c.entry), c.title) << c.entry.dump();
    // A time that does not parse gives an empty label, and the space after the verb stays.
    EXPECT_EQ(pastMemberLine(Json{{"removed", true}, {"left_at", "not a time"}}), "Removed ");
    EXPECT_EQ(pastMemberLine(Json::object()), "Left ");
    const QString at = QStringLiteral("2026-12-10T08:15:00.000Z");
    // The expected label is made from the same local time, so the check holds in any time zone.
    EXPECT_EQ(pastMemberLine(Json{{"left_at", at.toStdString()}}),
              "Left " + timeLabel(QDateTime::fromString(at, Qt::ISODateWithMs).toLocalTime()));
}

TEST(DetailsRules, UsernamesFamilyAndInvites) {
    EXPECT_EQ(typedUsername(QStringLiteral("@ bob ")), "bob");
    EXPECT_EQ(typedUsername(QStringLiteral("  bob@ ")), "bob");
    EXPECT_EQ(typedUsername(QStringLiteral(" @@ ")), "");
    // The limit is tested at its edge: 19 people leave room, 20 fill the group, and 20 without the
    // family flag fill nothing.
    const ChatInfo family19(Json{{"id", 1}, {"type", "group"}, {"family", true}, {"member_count", 19}});
    const ChatInfo family20(Json{{"id", 1}, {"type", "group"}, {"family", true}, {"member_count", 20}});
    const ChatInfo plain20(Json{{"id", 1}, {"type", "group"}, {"member_count", 20}});
    EXPECT_EQ(familyNote(family19), "A family group can have up to 20 people (19 now).");
    EXPECT_FALSE(familyFull(family19));
    EXPECT_TRUE(familyFull(family20));
    EXPECT_FALSE(familyFull(plain20));
    // With no member_count the note counts one person, not none.
    EXPECT_EQ(familyNote(ChatInfo(Json{{"id", 1}, {"type", "group"}, {"family", true}})),
              "A family group can have up to 20 people (1 now).");

    EXPECT_EQ(shareTextOf(Json{{"url", "http://x/g/abc"}, {"share_text", "Join us: http://x/g/abc"}}), "Join us: http://x/g/abc");
    EXPECT_EQ(shareTextOf(Json{{"url", "http://x/g/abc"}}), "http://x/g/abc");
    // Percent-encoding turns the & into %26, so it cannot start a second query parameter.
    EXPECT_EQ(outsideShareLink(QStringLiteral("https://wa.me/?text="), QStringLiteral("Join & go?")),
              "https://wa.me/?text=Join%20%26%20go%3F");
    // Stops here on a wrong size, as the next lines index the list. 168 hours are seven days.
    ASSERT_EQ(inviteLengths().size(), 4);
    EXPECT_EQ(inviteLengths()[kDefaultInviteLength].hours, 168);
    EXPECT_EQ(inviteLengths()[3].hours, std::nullopt);
}

TEST(DetailsRules, HistoryGoesToNewMembersOnlyWhereNothingForbidsIt) {
    // Keys in extra land on the chat itself, beside the policy.
    const auto group = [](Json policy, Json extra = Json::object()) {
        Json chat{{"id", 1}, {"type", "group"}, {"policy", policy}};
        for (const auto& [key, value] : extra.items()) chat[key] = value;
        return ChatInfo(chat);
    };
    EXPECT_TRUE(historyOpenToNewMembers(group(Json{{"history_for_new_members", true}})));
    EXPECT_FALSE(historyOpenToNewMembers(group(Json::object())));
    // From here the history flag is on and one other thing at a time closes the history.
    EXPECT_FALSE(historyOpenToNewMembers(group(Json{{"history_for_new_members", true}, {"disappearing_seconds", 60}})));
    EXPECT_FALSE(historyOpenToNewMembers(group(Json{{"history_for_new_members", true}, {"forwarding", "blocked"}})));
    EXPECT_FALSE(historyOpenToNewMembers(group(Json{{"history_for_new_members", true}}, Json{{"announce", true}})));
    EXPECT_FALSE(historyOpenToNewMembers(ChatInfo(Json{{"id", 1}, {"type", "direct"}, {"policy", {{"history_for_new_members", true}}}})));
}
