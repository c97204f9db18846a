// The emoji shortcode table and the suggestions made from it.
#include <gtest/gtest.h>

#include <QSet>

#include "core/chat/emoji_names.h"

namespace {

// Keeps the order emojiFor returns, so comparing with a list checks the ranking as well as the
// choice.
QStringList codesFor(const QString& query) {
    QStringList codes;
    for (const emoji_names::Entry& entry : emoji_names::emojiFor(query)) codes << entry.code;
    return codes;
}

// The first row with the code wins; an unknown code gives an empty string.
QString emojiOf(const QString& code) {
    for (const emoji_names::Entry& entry : emoji_names::table())
        if (entry.code == code) return entry.emoji;
    return {};
}

}  // namespace

TEST(EmojiNames, TheTableHas312ShortcodesFor301EmojiWithTheTellingRows) {
    const QList<emoji_names::Entry>& table = emoji_names::table();
    // Must stop the test on failure, since first() and last() below need a table that is not
    // empty.
    ASSERT_EQ(table.size(), 312);
    QSet<QString> distinct;
    QSet<QString> codes;
    for (const emoji_names::Entry& entry : table) {
        distinct.insert(entry.emoji);
        codes.insert(entry.code);
    }
    // 312 rows for 301 emoji: 11 rows are further shortcodes for an emoji already listed. No
    // shortcode is repeated, as the set of codes is as large as the table.
    EXPECT_EQ(distinct.size(), 301);
    EXPECT_EQ(codes.size(), 312);
    EXPECT_EQ(table.first().code, QStringLiteral("smile"));
    EXPECT_EQ(table.last().code, QStringLiteral("melt"));
    EXPECT_EQ(emojiOf(QStringLiteral("cool")), emojiOf(QStringLiteral("sunglasses")));
    EXPECT_EQ(emojiOf(QStringLiteral("heart")), QString::fromUcs4(U"\u2764\uFE0F"));
    EXPECT_EQ(emojiOf(QStringLiteral("red_heart")), emojiOf(QStringLiteral("heart")));
    EXPECT_EQ(emojiOf(QStringLiteral("thanks")), QString::fromUcs4(U"\U0001F64F"));
    EXPECT_EQ(emojiOf(QStringLiteral("tick")), QString::fromUcs4(U"\u2714\uFE0F"));
    EXPECT_EQ(emojiOf(QStringLiteral("check")), QString::fromUcs4(U"\u2705"));
    EXPECT_EQ(emojiOf(QStringLiteral("100")), QString::fromUcs4(U"\U0001F4AF"));
    // Twenty rows carry the emoji presentation selector, every other emoji is a single character.
    int selected = 0;
    // toUcs4 counts code points, so U+1F4AF counts as one although a QString holds it in two
    // units. The selector U+FE0F is a single unit, which is why endsWith can find it.
    for (const emoji_names::Entry& entry : table) {
        if (entry.emoji.endsWith(QChar(0xFE0F))) {
            ++selected;
            EXPECT_EQ(entry.emoji.toUcs4().size(), 2) << entry.code.toStdString();
        } else {
            EXPECT_EQ(entry.emoji.toUcs4().size(), 1) << entry.code.toStdString();
        }
    }
    EXPECT_EQ(selected, 20);
}

TEST(EmojiNames, SuggestionsStartWithThePrefixThenTheRestEachEmojiOnceAtMostEight) {
    struct Case {
        QString query;
        QStringList codes;
    };
    // Case is ignored. For "heart" the two codes that start with it come first, then those that
    // contain it; "red_heart" is absent because "heart" already brought the same emoji. An empty
    // query gives nothing rather than the whole table.
    const QList<Case> cases{
        {"co", {"cool", "cold", "confused", "confounded", "cow", "corn", "cookie", "coffee"}},
        {"CO", {"cool", "cold", "confused", "confounded", "cow", "corn", "cookie", "coffee"}},
        {"heart", {"heart_eyes", "heart", "orange_heart", "yellow_heart", "green_heart", "blue_heart",
                   "purple_heart", "black_heart"}},
        {"x", {}},
        {"", {}},
        {"zzq", {}},
        {"pizza", {"pizza"}},
    };
    for (const Case& c : cases) EXPECT_EQ(codesFor(c.query), c.codes) << c.query.toStdString();
    // "ha": thanks comes in the second pass (pray, its first shortcode, does not contain "ha").
    const QStringList ha = codesFor(QStringLiteral("ha"));
    // On a list, startsWith compares the first element, so the next check says that "thanks" is
    // not the first suggestion.
    EXPECT_TRUE(ha.contains(QStringLiteral("thanks")));
    EXPECT_FALSE(ha.startsWith(QStringLiteral("thanks")));
    EXPECT_LE(ha.size(), 8);
}
