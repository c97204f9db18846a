// Quick replies: the composer's query, matching, and the stored list.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/chat/quick_replies.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"

using test::await;

namespace {

TEST(QuickRepliesTest, QueryTakesOnlyAWholeSlashWord) {
    // A lone slash gives an empty word, which is not the same as no query: the empty word is a
    // search that matches the whole list. The last two rows pin the limit, 24 characters being
    // accepted and 25 refused.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {"/", QString()},
        {"/th", QStringLiteral("th")},
        {"/Thanks_2-go", QStringLiteral("Thanks_2-go")},
        {"/th x", std::nullopt},
        {"/th ", std::nullopt},
        {"a/th", std::nullopt},
        {"//", std::nullopt},
        {"/é", std::nullopt},
        {"", std::nullopt},
        {"/" + QString(24, u'a'), QString(24, u'a')},
        {"/" + QString(25, u'a'), std::nullopt},
    };
    for (const auto& [text, word] : cases) EXPECT_EQ(QuickReplies::query(text), word) << text.toStdString();
    // A shortcut follows the same letters and length as a query word, except that it can't be
    // empty.
    EXPECT_TRUE(QuickReplies::validShortcut(QStringLiteral("Thanks_2-go")));
    for (const char* bad : {"", "two words", "café", "a/b"})
        EXPECT_FALSE(QuickReplies::validShortcut(QString::fromUtf8(bad))) << bad;
    EXPECT_FALSE(QuickReplies::validShortcut(QString(25, u'a')));
}

TEST(QuickRepliesTest, MatchingPutsShortcutsFirstThenTextsIgnoringCase) {
    // "thanks" and "Thursday" also have the search in their texts, yet each is listed once, among
    // the shortcuts. "addr" and "late" match by text alone and come after them. Within both groups
    // the order of the list is kept.
    const QList<QuickReply> list{{"addr", "My address is 1 Thorn Lane"},
                                 {"thanks", "Thanks! We'll get back to you soon."},
                                 {"bye", "Bye"},
                                 {"Thursday", "See you on Thursday"},
                                 {"late", "Running late, with the others"}};
    auto shortcuts = [](const QList<QuickReply>& found) {
        QStringList out;
        for (const QuickReply& reply : found) out << reply.shortcut;
        return out;
    };
    EXPECT_EQ(shortcuts(QuickReplies::matching(list, "th")), (QStringList{"thanks", "Thursday", "addr", "late"}));
    EXPECT_EQ(shortcuts(QuickReplies::matching(list, "TH")), shortcuts(QuickReplies::matching(list, "th")));
    EXPECT_TRUE(QuickReplies::matching(list, "zzz").isEmpty());
    QList<QuickReply> many = list;
    many.append(QuickReply{"x", "x"});
    // The empty word matches all six replies, but the result is cut at five, so "x", the last one,
    // is left out.
    EXPECT_EQ(QuickReplies::matching(many, "").size(), 5);
    EXPECT_EQ(shortcuts(QuickReplies::matching(many, "")), (QStringList{"addr", "thanks", "bye", "Thursday", "late"}));
}

TEST(QuickRepliesTest, StoredListSkipsMalformedEntriesAndAnEmptyListDeletesTheKey) {
    // The folder and the key-value store are declared before the local store, so they are
    // destroyed after it.
    QTemporaryDir dir;
    MemoryKeyValue secure;
    auto store = await(LocalStore::open(secure, dir.path(), QStringLiteral("msg_1")));
    const QString key = QStringLiteral("quick_replies");
    // Of the five entries two survive. The others have an empty shortcut, a text that is a number,
    // or are no object at all; one bad entry doesn't spoil the rest.
    await(store->setMeta(key, Json::array({Json{{"s", "ok"}, {"t", "Fine"}}, Json{{"s", ""}, {"t", "empty"}},
                                           Json{{"s", "n"}, {"t", 5}}, "text", Json{{"s", "two"}, {"t", "Two"}}})));
    const QList<QuickReply> loaded = await(QuickReplies::load(*store));
    EXPECT_EQ(loaded, (QList<QuickReply>{{"ok", "Fine"}, {"two", "Two"}}));
    await(QuickReplies::save(*store, {{"b", "B"}}));
    EXPECT_EQ(await(store->meta(key)), Json::array({Json{{"s", "b"}, {"t", "B"}}}));
    await(QuickReplies::save(*store, {}));
    EXPECT_FALSE(await(store->meta(key)).has_value());
    // A stored value that isn't an array reads as an empty list, not as an error.
    await(store->setMeta(key, Json{{"s", "not a list"}}));
    EXPECT_TRUE(await(QuickReplies::load(*store)).isEmpty());
    store->close();
}

}  // namespace
