// Quick replies on screen: the bar above the composer, the editor's checks, the page's list with its limit,
// and "/" in a chat's composer. Pictures: chats-scheduled-quick-*.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "core/chat/quick_replies.h"
#include "support/await.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/composer/composer.h"
#include "ui/chats/chats_fixture.h"
#include "ui/chats/quick_replies_ui.h"
#include "ui/kit/text_field.h"

using test::await;

namespace {

// Shared by three tests below. The order ignores case ("thanks" before "Thursday"), and edit(3)
// further down relies on "thanks" being at index 3. The texts matter too: the one for "addr"
// contains "Thorn" and the one for "late" contains "there", so a search for "th" finds both
// although neither shortcut has it.
const QList<QuickReply> kReplies{{"addr", "My address is 1 Thorn Lane, Hebden Bridge"},
                                 {"bye", "Bye for now!"},
                                 {"late", "Running late, be there in 10 minutes"},
                                 {"thanks", "Thanks! We'll get back to you soon."},
                                 {"Thursday", "See you on Thursday at the usual place"}};

// Reads the rows by object name, in the order the bar gives them, so one comparison checks both
// which rows are offered and how they are sorted.
QStringList rowNames(const QuickReplyBar& bar) {
    QStringList out;
    for (QAbstractButton* row : bar.rows()) out << row->objectName();
    return out;
}

class QuickRepliesUiTest : public test::ChatsFixture {
protected:
    void TearDown() override { test::ChatsFixture::TearDown(); }
    LocalStore& store() { return session().store(); }
    // The assertion returns from this helper, not from the test that called it: after a null
    // button the test is marked as failed but goes on with its next line.
    static void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        screens::settle();
    }
    // Polls for up to 50 rounds, because an overlay may appear some event loop turns after the
    // call that opens it. Being found is not enough, it must also be visible. After the last round
    // the result is null, so callers check it before use.
    template <class T>
    T* overlay(const char* name) const {
        for (int k = 0; k < 50; ++k) {
            if (T* found = navigator->findChild<T*>(QLatin1String(name)); found && found->isVisible()) return found;
            screens::settle();
        }
        return nullptr;
    }
};

TEST_F(QuickRepliesUiTest, BarOffersMatchesAndAManageRow) {
    // With no query the manage row is there even for an empty list. Once a query is set, that row
    // alone doesn't keep the bar open: "th" matches nothing here, so there is nothing to show.
    QuickReplyBar empty({}, QString());
    EXPECT_EQ(rowNames(empty), QStringList{"quick-reply-manage"});
    empty.setQuery(QStringLiteral("th"));
    EXPECT_FALSE(empty.showsSomething());

    QuickReplyBar bar(kReplies, QString());
    EXPECT_EQ(rowNames(bar), (QStringList{"quick-reply-addr", "quick-reply-bye", "quick-reply-late", "quick-reply-thanks",
                                          "quick-reply-Thursday", "quick-reply-manage"}));
    // The capitals check that matching ignores case, in shortcuts and in texts alike. "bye" has
    // "th" in neither and is the one entry that drops out.
    bar.setQuery(QStringLiteral("TH"));
    // Shortcuts first, then texts that contain the word ("there", "Thorn").
    EXPECT_EQ(rowNames(bar), (QStringList{"quick-reply-thanks", "quick-reply-Thursday", "quick-reply-addr",
                                          "quick-reply-late", "quick-reply-manage"}));
    bar.setQuery(QStringLiteral("zzz"));
    EXPECT_FALSE(bar.showsSomething());
    EXPECT_TRUE(bar.rows().isEmpty());
}

TEST_F(QuickRepliesUiTest, EditorRefusesBadShortcutsDuplicatesAndEmptyMessages) {
    // No entry to change means a new one. The second argument holds the shortcuts already taken.
    QuickReplyEditor editor(std::nullopt, {QStringLiteral("thanks")});
    editor.shortcutField()->line()->setFocus();
    QTest::keyClicks(editor.shortcutField()->line(), QStringLiteral("a b/"));
    // Inserted without a key event, so this covers a different way in than the typed characters
    // above. The space, the slash and the accented letter are all dropped, which leaves "ab".
    editor.shortcutField()->line()->insert(QStringLiteral("é"));
    EXPECT_EQ(editor.shortcutField()->text(), QStringLiteral("ab"));
    // Both fields are empty at this save, and the shortcut's problem is the one reported, so the
    // shortcut is checked before the message.
    editor.shortcutField()->setText(QString());
    editor.save();
    EXPECT_EQ(editor.problem(), QStringLiteral("Pick a short word: letters and numbers, no spaces."));
    // Differs from the taken "thanks" in case alone and still counts as a duplicate. The problem
    // text repeats the spelling that was typed, not the one already stored.
    editor.shortcutField()->setText(QStringLiteral("Thanks"));
    editor.messageField()->setText(QStringLiteral("Cheers"));
    editor.save();
    EXPECT_EQ(editor.problem(), QStringLiteral("You already have /Thanks."));
    editor.shortcutField()->setText(QStringLiteral("ta"));
    // The shortcut is fine now, so the check reaches the message. Spaces alone count as no
    // message.
    editor.messageField()->setText(QStringLiteral("   "));
    editor.save();
    EXPECT_EQ(editor.problem(), QStringLiteral("Type the message."));
}

TEST_F(QuickRepliesUiTest, PageAddsChangesAndDeletesWithinTheLimit) {
    QList<QuickReply> many;
    // Two-digit padding gives r00 to r47, so sorting by text equals sorting by number. With
    // "thanks" appended there are 49 entries, one below the limit of 50, and the add button must
    // still be offered.
    for (int k = 0; k < 48; ++k) many.append({QStringLiteral("r%1").arg(k, 2, 10, QChar(u'0')), QStringLiteral("Reply %1").arg(k)});
    many.append({QStringLiteral("thanks"), QStringLiteral("Thanks!")});
    await(QuickReplies::save(store(), many));
    auto* page = new QuickRepliesScreen(store());
    showOnNavigator(page, {480, 800});
    ASSERT_TRUE(test::waitUntil([&] { return page->loaded(); }));
    EXPECT_TRUE(page->addButton()->isVisible());

    // The task is kept rather than awaited at once: it finishes when the editor closes, and the
    // lines below are what closes it. Awaiting it here would wait for a save that never comes.
    QCoro::Task<void> adding = page->edit(std::nullopt);
    auto* editor = overlay<QuickReplyEditor>("quick-reply-editor");
    ASSERT_NE(editor, nullptr);
    editor->shortcutField()->setText(QStringLiteral("Bye"));
    editor->messageField()->setText(QStringLiteral("  Bye for now!  "));
    editor->save();
    await(std::move(adding));
    ASSERT_EQ(page->replies().size(), 50);
    // The new entry was added last but comes first, since "Bye" sorts before "r00". The spaces
    // around its message are gone.
    EXPECT_EQ(page->replies().first(), (QuickReply{"Bye", "Bye for now!"}));
    EXPECT_FALSE(page->addButton()->isVisible());
    screens::settle();
    auto* intro = page->findChild<QLabel*>(QStringLiteral("quick-replies-intro"));
    ASSERT_NE(intro, nullptr);
    EXPECT_TRUE(intro->text().endsWith(QStringLiteral(" You have the most you can keep (50).")));

    // An entry may change only the case of its own shortcut.
    QCoro::Task<void> changing = page->edit(page->replies().size() - 1);
    // The entry being changed is the last one, "thanks". Its own shortcut must not count as taken,
    // or this save would be refused as a duplicate.
    editor = overlay<QuickReplyEditor>("quick-reply-editor");
    ASSERT_NE(editor, nullptr);
    editor->shortcutField()->setText(QStringLiteral("Thanks"));
    editor->save();
    await(std::move(changing));
    EXPECT_EQ(page->replies().last().shortcut, QStringLiteral("Thanks"));
    // Reads the store again instead of asking the page: the change was written, and it replaced
    // the entry instead of adding a 51st.
    EXPECT_EQ(await(QuickReplies::load(store())).size(), 50);
}

TEST_F(QuickRepliesUiTest, PageShowsTheListAndDeletingTheLastEntryDeletesTheKey) {
    await(QuickReplies::save(store(), kReplies));
    auto* page = new QuickRepliesScreen(store());
    showOnNavigator(page, {480, 800});
    ASSERT_TRUE(test::waitUntil([&] { return page->loaded(); }));
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-quick-replies"), {480, 800});
    // Index 3 is "thanks". The editor is opened for its picture and then cancelled, which also has
    // to finish the task.
    QCoro::Task<void> opening = page->edit(3);
    ASSERT_NE(overlay<QuickReplyEditor>("quick-reply-editor"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-quick-editor"), {480, 800});
    click(navigator->findChild<QAbstractButton*>(QStringLiteral("quick-reply-cancel")));
    await(std::move(opening));
    // Written past the first page, which has already loaded its five entries. A second page is
    // needed to read the list of one.
    await(QuickReplies::save(store(), {kReplies.first()}));
    auto* single = new QuickRepliesScreen(store());
    navigator->push(single, QStringLiteral("single"));
    ASSERT_TRUE(test::waitUntil([&] { return single->loaded(); }));
    await(single->removeAt(0));
    // With the last entry gone the key itself must be absent. A stored empty list would have a
    // value and fail here.
    EXPECT_FALSE(await(store().meta(QStringLiteral("quick_replies"))).has_value());
    EXPECT_NE(single->findChild<QLabel*>(QStringLiteral("quick-replies-none")), nullptr);
}

TEST_F(QuickRepliesUiTest, SlashInTheComposerOffersRepliesAndPickingReplacesTheText) {
    addChats({Json{{"id", 1}, {"type", "group"}, {"title", "Weekend hikers"}}});
    await(QuickReplies::save(store(), kReplies));
    auto* screen = new ChatScreen(session(), 1);
    showOnNavigator(screen, {900, 700});
    Composer* composer = screen->writer();
    ASSERT_NE(composer, nullptr);
    // The composer gets its replies some time after the screen is built. Typing before they arrive
    // would find nothing to match.
    ASSERT_TRUE(test::waitUntil([&] { return composer->quickReplies().size() == kReplies.size(); }));
    composer->field()->setFocus();
    QTest::keyClicks(composer->field(), QStringLiteral("/th"));
    screens::settle();
    ASSERT_TRUE(composer->quickBar()->isVisible());
    EXPECT_EQ(rowNames(*composer->quickBar()).first(), QStringLiteral("quick-reply-thanks"));
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-quick-bar"), {900, 700});
    // A space ends the word after the slash and closes the bar. Deleting it makes the text "/th"
    // again, and the bar must come back without the slash being retyped.
    QTest::keyClicks(composer->field(), QStringLiteral(" "));
    EXPECT_FALSE(composer->quickBar()->isVisible());
    QTest::keyClick(composer->field(), Qt::Key_Backspace);
    ASSERT_TRUE(composer->quickBar()->isVisible());
    // Picking the first row replaces the typed "/th" as well, so no slash is left in front of the
    // reply, and the bar closes.
    click(composer->quickBar()->rows().first());
    EXPECT_EQ(composer->text(), QStringLiteral("Thanks! We'll get back to you soon."));
    EXPECT_FALSE(composer->quickBar()->isVisible());
    // Text before the slash: no word.
    composer->setText(QStringLiteral("a/th"));
    EXPECT_FALSE(composer->quickQuery().has_value());
}

}  // namespace
