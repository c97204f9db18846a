// The bars above the composer: which query the text before the caret gives (emoji, mention),
// what picking rewrites, whom the mention bar offers, and the emoji and mention strips on a chat screen.
#include <gtest/gtest.h>

#include <QTest>

#include "ui/chat/chat_tools_fixture.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/suggestion_bars.h"

namespace {

using namespace suggestions;

// Builds a group seen by member 1. The role is written both on the user's own member row and as
// my_role. Member 3 has no username, so mention tests can expect two offers from four members: bea
// and cal.
ChatInfo group(const QString& role = QStringLiteral("member")) {
    Json members = Json::array({Json{{"member_id", 1}, {"username", "me"}, {"you", true}, {"role", role.toStdString()}},
                                Json{{"member_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}},
                                Json{{"member_id", 3}, {"display_name", "No Handle"}},
                                Json{{"member_id", 4}, {"username", "cal"}}});
    return ChatInfo(Json{{"id", 40}, {"type", "group"}, {"members", members}, {"my_role", role.toStdString()}});
}

class SuggestionBarsTest : public test::ChatToolsTest {};

}  // namespace

TEST(Suggestions, QueriesComeFromTheTextBeforeTheCaret) {
    // The text up to the selection's start counts only for a plain caret. A selection (1 to 3), a
    // caret past the end (9 in five characters) and -1 all give the whole text.
    EXPECT_EQ(beforeCaret(QStringLiteral("hello"), 2, 2), QStringLiteral("he"));
    EXPECT_EQ(beforeCaret(QStringLiteral("hello"), 1, 3), QStringLiteral("hello"));
    EXPECT_EQ(beforeCaret(QStringLiteral("hello"), 9, 9), QStringLiteral("hello"));
    EXPECT_EQ(beforeCaret(QStringLiteral("hello"), -1, -1), QStringLiteral("hello"));

    // An emoji query needs at least two letters after the colon, and the colon must not follow a
    // letter or digit, so times such as 10:30 open nothing. A space ends the query.
    EXPECT_FALSE(emojiQuery(QStringLiteral(":s")));
    EXPECT_EQ(emojiQuery(QStringLiteral(":sm")), QStringLiteral("sm"));
    EXPECT_EQ(emojiQuery(QStringLiteral("hi :Pizza")), QStringLiteral("Pizza"));
    EXPECT_FALSE(emojiQuery(QStringLiteral("at 10:30")));
    EXPECT_FALSE(emojiQuery(QStringLiteral("word:ab")));
    EXPECT_FALSE(emojiQuery(QStringLiteral(":ab ")));

    const ChatInfo direct(Json{{"type", "direct"}});
    EXPECT_FALSE(mentionQuery(direct, QStringLiteral("@")));
    EXPECT_FALSE(mentionQuery(ChatInfo(Json{{"type", "group"}, {"solo", true}}), QStringLiteral("@")));
    // A bare @ gives an empty query, which differs from no query at all: the bar opens and offers
    // the whole list.
    EXPECT_EQ(mentionQuery(group(), QStringLiteral("@")), QString());
    EXPECT_EQ(mentionQuery(group(), QStringLiteral("hi @be.a_1")), QStringLiteral("be.a_1"));
    EXPECT_FALSE(mentionQuery(group(), QStringLiteral("mail@bea")));
}

// An edit holds the new text and the new caret, counted in UTF-16 units. In the first case the
// colon is at 3, the emoji takes two units and the added space one, so the caret lands on 6. The
// space already in the text stays, hence two in a row.
TEST(Suggestions, PickingReplacesOnlyWhatWasTyped) {
    // Emoji in the middle of a text: the colon and the letters go, the rest stays.
    EXPECT_EQ(pickEmoji(QStringLiteral("so :piz good"), 7, 7, QStringLiteral("piz"), QStringLiteral("🍕")),
              (Edit{QStringLiteral("so 🍕  good"), 6}));
    // The colon and "abc" would need four characters before the caret, but there are two, so there
    // is no edit.
    EXPECT_FALSE(pickEmoji(QStringLiteral("ab"), 2, 2, QStringLiteral("abc"), QStringLiteral("🍕")));
    // Without a valid caret the end counts.
    EXPECT_EQ(pickEmoji(QStringLiteral(":sm"), -1, -1, QStringLiteral("sm"), QStringLiteral("😄")),
              (Edit{QStringLiteral("😄 "), 3}));
    // The @ is at 3 and "@bea " is five long, so the caret moves to 8.
    EXPECT_EQ(putMention(QStringLiteral("hi @be and more"), 6, 6, QStringLiteral("bea")),
              (Edit{QStringLiteral("hi @bea  and more"), 8}));
    // Without an @ before the caret there is nothing to replace.
    EXPECT_FALSE(putMention(QStringLiteral("hi"), 2, 2, QStringLiteral("bea")));
}

TEST(Suggestions, MentionsOfferMembersWithAUsernameAndEveryoneToOwners) {
    const MentionOffer all = mentionsFor(group(), QString());
    EXPECT_FALSE(all.everyone);
    ASSERT_EQ(all.members.size(), 2);
    EXPECT_EQ(all.members[0].label, QStringLiteral("Bea Marsh @bea"));
    EXPECT_EQ(all.members[1].label, QStringLiteral("@cal"));
    // Only the role decides whether everyone can be offered; the query must then fit the word too.
    // "Ev" does, whatever its case, and "x" does not.
    EXPECT_TRUE(mentionsFor(group(QStringLiteral("owner")), QString()).everyone);
    EXPECT_TRUE(mentionsFor(group(QStringLiteral("admin")), QStringLiteral("Ev")).everyone);
    EXPECT_FALSE(mentionsFor(group(QStringLiteral("admin")), QStringLiteral("x")).everyone);
    // Names are matched by username alone: "mar" and "marsh" occur in Bea's display name, yet find
    // nobody.
    EXPECT_EQ(mentionsFor(group(), QStringLiteral("mar")).members.size(), 0);
    EXPECT_EQ(mentionsFor(group(), QStringLiteral("be")).members.size(), 1);
    EXPECT_EQ(mentionsFor(group(), QStringLiteral("BEA")).members.size(), 1);
    EXPECT_EQ(mentionsFor(group(), QStringLiteral("marsh")).members.size(), 0);
}

TEST_F(SuggestionBarsTest, TheEmojiAndMentionStripsRewriteTheComposer) {
    show(kGroup);
    Composer* composer = screen->writer();
    ASSERT_NE(composer, nullptr);
    QTest::keyClicks(composer->field(), QStringLiteral("lunch :pi"));
    settle();
    EXPECT_TRUE(until([&] { return find("emoji-suggestions") && find("emoji-suggestions")->isVisible(); }));
    ASSERT_NE(find("emoji-suggest-pizza"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chat-cards-emoji-suggestions"));
    click("emoji-suggest-pizza");
    EXPECT_EQ(composer->text(), QStringLiteral("lunch 🍕 "));
    EXPECT_TRUE(until([&] { return !screen->suggestionBars()->isVisible(); }));

    // The @ lands right after the space that the emoji pick added, so it can start a mention.
    QTest::keyClicks(composer->field(), QStringLiteral("@"));
    settle();
    EXPECT_TRUE(until([&] { return find("mention-suggestions") != nullptr; }));
    ASSERT_NE(find("mention-@bea"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chat-cards-mention-suggestions"));
    click("mention-@bea");
    EXPECT_EQ(composer->text(), QStringLiteral("lunch 🍕 @bea "));

    // A direct chat offers no mentions.
    composer->field()->setPlainText(QString());
    show(kDirect);
    QTest::keyClicks(screen->writer()->field(), QStringLiteral("@"));
    // A bar that must stay hidden cannot be polled for, so pending work is settled before looking.
    settle();
    EXPECT_FALSE(screen->suggestionBars()->isVisible());
}
