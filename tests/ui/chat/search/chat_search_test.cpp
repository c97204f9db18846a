// Searching the open chat: the hits (text only, any letter case, deleted and hidden messages never), the
// count and the step buttons of the search bar, the highlighted hit as hits come and go, and reopening.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include "ui/kit/glyph_button.h"

#include "ui/chat/chat_frame.h"
#include "ui/chat/chat_tools_fixture.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/search/chat_search.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"

namespace {

using test::await;

Msg row(const char* id, const char* body, const char* kind = "text") {
    return Msg(Json{{"id", id}, {"kind", kind}, {"body", body}});
}

class ChatSearchTest : public test::ChatToolsTest {
protected:
    SearchBar* bar() const { return find<SearchBar>("chat-search-bar"); }
    void type(const QString& text) {
        bar()->field()->setText(text);
        settle();
    }
    QString count() const {
        TextLabel* label = bar()->count();
        return label->isVisible() ? label->text() : QString();
    }
    bool lit(const char* id) const {
        const int at = screen->listModel()->rowOf(QString::fromLatin1(id));
        return at >= 0 && screen->listModel()->stateOf(at).highlighted;
    }
    QStringList litIds() const {
        QStringList ids;
        for (int at = 0; at < screen->listModel()->rowCount(); ++at) {
            const MessageRowState state = screen->listModel()->stateOf(at);
            if (state.msg && state.highlighted) ids << json::string(state.msg->row(), "id");
        }
        return ids;
    }
};

}  // namespace

TEST(ChatSearchHits, OnlyTheTextMatchesIgnoringCaseNewestFirstAndDeletedNever) {
    const QList<Msg> messages{row("m1", "Seed potatoes arrive Friday"), row("m2", "The POTATO bed is dry"),
                              row("m3", "old potato talk", "deleted"), row("m4", "Beans"),
                              row("m5", "A potato salad, then")};
    struct Case {
        std::optional<QString> search;
        QStringList ids;
    };
    const QList<Case> cases{
        {std::nullopt, {}},
        {QString(), {}},
        {QStringLiteral("   "), {}},
        {QStringLiteral("Potato"), {"m5", "m2", "m1"}},
        {QStringLiteral("  potato "), {"m5", "m2", "m1"}},
        {QStringLiteral("salad, th"), {"m5"}},
        {QStringLiteral("potatoe"), {"m1"}},
        {QStringLiteral("pótato"), {}},
        {QStringLiteral("carrot"), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(chat_search::hits(messages, c.search), c.ids) << c.search.value_or("-").toStdString();
    EXPECT_EQ(chat_search::countText(0, 0), QStringLiteral("No matches"));
    EXPECT_EQ(chat_search::countText(0, 1), QStringLiteral("1 of 1"));
    EXPECT_EQ(chat_search::countText(5, 2), QStringLiteral("2 of 2"));
}

TEST_F(ChatSearchTest, TheBarCountsStepsAndHighlightsAsHitsComeAndGo) {
    putMessage(kGroup, "m1", "Seed potatoes arrive Friday");
    putMessage(kGroup, "m2", "Beans go in after the POTATO bed", false, Json{{"at", "2026-12-17T11:01:00Z"}});
    putMessage(kGroup, "m3", "potato", false, Json{{"kind", "deleted"}, {"at", "2026-12-17T11:02:00Z"}});
    putMessage(kGroup, "m4", "Potato salad on Sunday", true, Json{{"at", "2026-12-17T11:03:00Z"}});
    putMessage(kGroup, "m5", "Water the beans", false, Json{{"at", "2026-12-17T11:04:00Z"}});
    show(kGroup);
    ASSERT_TRUE(until([&] { return screen->messages().size() == 5; }));

    // Ctrl+F opens the bar with an empty field: no count, both steps off, nothing lit.
    QTest::keyClick(screen, Qt::Key_F, Qt::ControlModifier);
    settle();
    ASSERT_NE(bar(), nullptr);
    EXPECT_TRUE(bar()->isVisible());
    EXPECT_FALSE(find("chat-title-info")->isVisible());
    EXPECT_EQ(count(), QString());
    EXPECT_FALSE(bar()->olderButton()->isEnabled());
    EXPECT_FALSE(bar()->newerButton()->isEnabled());
    screens::save(navigator.get(), QStringLiteral("chat-search-bar-empty"));

    // Spaces alone find nothing and show no count.
    type(QStringLiteral("   "));
    EXPECT_EQ(count(), QString());
    EXPECT_FALSE(bar()->olderButton()->isEnabled());
    EXPECT_TRUE(litIds().isEmpty());

    // Three hits, the newest current.
    type(QStringLiteral("potato"));
    EXPECT_EQ(screen->hits(), (QStringList{"m4", "m2", "m1"}));
    EXPECT_EQ(count(), QStringLiteral("1 of 3"));
    EXPECT_TRUE(bar()->olderButton()->isEnabled());
    EXPECT_FALSE(bar()->newerButton()->isEnabled());
    EXPECT_EQ(litIds(), QStringList{"m4"});
    screens::save(navigator.get(), QStringLiteral("chat-search-bar-hits"));

    // Two steps older reach the oldest; Enter there stays on it.
    QTest::mouseClick(bar()->olderButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(count(), QStringLiteral("2 of 3"));
    EXPECT_TRUE(bar()->newerButton()->isEnabled());
    QTest::mouseClick(bar()->olderButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(count(), QStringLiteral("3 of 3"));
    EXPECT_FALSE(bar()->olderButton()->isEnabled());
    EXPECT_EQ(litIds(), QStringList{"m1"});
    QTest::keyClick(bar()->field()->line(), Qt::Key_Return);
    settle();
    EXPECT_EQ(count(), QStringLiteral("3 of 3"));
    EXPECT_EQ(screen->hit(), 2);

    // A new match arrives: it becomes hit 0, the index keeps its number, the highlight moves one newer.
    putMessage(kGroup, "m6", "More potato news", false, Json{{"at", "2026-12-17T11:05:00Z"}});
    await(screen->reload());
    settle();
    EXPECT_EQ(count(), QStringLiteral("3 of 4"));
    EXPECT_EQ(litIds(), QStringList{"m2"});

    // Back to three hits with the oldest current; a match hidden for its undo leaves "2 of 2".
    type(QStringLiteral("potato "));
    EXPECT_EQ(count(), QStringLiteral("1 of 4"));
    for (int i = 0; i < 3; ++i) QTest::mouseClick(bar()->olderButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(count(), QStringLiteral("4 of 4"));
    screen->setHidden({QStringLiteral("m6"), QStringLiteral("m4")});
    settle();
    EXPECT_EQ(count(), QStringLiteral("2 of 2"));
    EXPECT_EQ(litIds(), QStringList{"m1"});

    // No match at all.
    type(QStringLiteral("carrots"));
    EXPECT_EQ(count(), QStringLiteral("No matches"));
    EXPECT_FALSE(bar()->olderButton()->isEnabled());
    screens::save(navigator.get(), QStringLiteral("chat-search-bar-none"));

    // Closing hides the bar; reopening starts empty at hit 0.
    QTest::mouseClick(bar()->closeButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(screen->search().has_value());
    EXPECT_FALSE(bar()->isVisible());
    EXPECT_TRUE(litIds().isEmpty());
    screen->openSearch();
    settle();
    EXPECT_TRUE(bar()->isVisible());
    EXPECT_EQ(bar()->field()->text(), QString());
    EXPECT_EQ(screen->hit(), 0);
    // Escape closes it again.
    QTest::keyClick(screen, Qt::Key_Escape);
    settle();
    EXPECT_FALSE(screen->search().has_value());
}
