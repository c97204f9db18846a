/*
 * Drives the chat list pane over a fixed set of thirty chats and checks the rows, head widgets and
 * signals it produces. The fixture makes a pane on the app state, shows it on a navigator and
 * records what the pane asks to open, while its helpers read rows from the model and widgets by
 * object name. Chats are added before the pane is made, and the test then types, clicks or calls
 * the pane. Later changes travel through the session: write the store, read the cached chats
 * again, settle, then look at the rows. Hooks and nicknames that live outside the fixture are put
 * back by the tests that set them.
 */
#include "ui/chats/chat_list_pane.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QLayout>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QUrlQuery>

#include "core/chat/aliases.h"
#include "platform/memory_key_value.h"

#include "ui/chats/chat_rows.h"
#include "ui/chats/private_sheet.h"
#include "ui/chats/requests_screen.h"
#include "ui/chats/store_notice_bar.h"
#include "ui/chats/vault_entry.h"
#include "ui/kit/choices.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/chats/chats_fixture.h"

namespace {

using namespace std::chrono_literals;
using Kind = ChatListModel::Kind;
using test::at;
using test::await;

Json person(qint64 userId, const QString& username, const QString& name) {
    return Json{{"user_id", userId}, {"username", username}, {"display_name", name}};
}

// Thirty chats of every kind: people (some online, some with drafts and unread messages), groups,
// notes, call links, announcements, a community, a family, pinned, muted, locked and archived chats,
// two requests and a hidden chat.
QList<Json> thirtyChats() {
    QList<Json> chats;
    // Builds a one-to-one chat whose other person has the user id 100 + chat id, so chat 3 is with
    // user 103. Member 1 is the signed-in alice and member 2 the other person.
    auto direct = [&](qint64 id, const QString& username, const QString& name, Json local, Json extra = {}) {
        Json chat{{"id", id}, {"type", "direct"}, {"other", person(100 + id, username, name)}, {"local", local}};
        // The other member is online when the chat id divides by three, which among the direct
        // chats holds for 3, 6, 9 and 27.
        chat["members"] = Json::array({Json{{"member_id", 1}, {"user_id", 1}, {"username", "alice"}, {"you", true}},
                                       Json{{"member_id", 2}, {"user_id", 100 + id}, {"username", username},
                                            {"display_name", name}, {"online", id % 3 == 0}}});
        // Without extra the argument is a null Json, not an object, and nothing is merged.
        // Otherwise each key replaces the whole top-level value: chat 8 first gets person 108 as
        // its "other" and then person 101.
        if (extra.is_object())
            for (const auto& [key, value] : extra.items()) chat[key] = value;
        chats << chat;
    };
    // Extras are merged as in direct, so the default member_count of 6 gives way where a chat
    // names its own, as chat 17 does with 0 and chat 24 with 1.
    auto group = [&](qint64 id, const QString& title, Json local, Json extra = {}) {
        Json chat{{"id", id}, {"type", "group"}, {"title", title}, {"member_count", 6}, {"local", local}};
        if (extra.is_object())
            for (const auto& [key, value] : extra.items()) chat[key] = value;
        chats << chat;
    };
    // A larger first argument of at() is an earlier day and sorts lower: this chat at (0, 11, 42)
    // stands above chat 8 at (4, 16, 0). Tests that compare whole lists of names rely on these
    // times, so changing one can reorder their expected rows.
    direct(1, "maya.lind", "Maya Lind",
           {{"last_text", "See you at the station at six"}, {"last_at", at(0, 11, 42).toStdString()}, {"unread", 2}});
    direct(2, "tomas.r", "Tomás Rivera", {{"last_text", "Thanks!"}, {"last_at", at(0, 10, 5).toStdString()},
                                           {"draft", "I'll bring the tickets"}});
    // Chats 3 and 12 are the pinned ones, and the section test needs at least one so that "Pinned"
    // is its first header.
    direct(3, "ines", "Inès Moreau",
           {{"last_text", "Voice message"}, {"last_at", at(0, 9, 30).toStdString()}, {"pinned", true}});
    direct(4, "otto.k", "Otto Kern", {{"last_at", at(1, 19, 0).toStdString()}, {"muted", true},
                                      {"last_text", "ok"}, {"marked_unread", true}});
    // Locked, so the message search must leave this chat's messages out even when their text
    // matches.
    direct(5, "lena", "Lena Fischer", {{"last_text", "Locked message"}, {"last_at", at(1, 8, 0).toStdString()},
                                       {"lock", true}});
    direct(6, "ravi", "Ravi Patel", {{"last_text", "🎉 Congratulations!"}, {"last_at", at(2, 14, 0).toStdString()},
                                     {"wipe", true}});
    direct(7, "sofia.b", "Sofia Brandt", {{"last_at", at(3, 9, 0).toStdString()}});
    // Names the same other person as chat 1, under a title of its own. That makes a search for
    // "maya" find two rows, gives the threads view a person to fold, and makes the person look-up
    // choose between two chats.
    direct(8, "maya.lind", "Maya Lind", {{"last_text", "The flat viewing went well"},
                                         {"last_at", at(4, 16, 0).toStdString()}},
           {{"title", "Flat hunting"}, {"other", person(101, "maya.lind", "Maya Lind")}});
    direct(9, "kai", "Kai Nakamura", {{"last_text", "Let's talk tomorrow"}, {"last_at", at(5, 12, 0).toStdString()},
                                      {"unread", 1234}});
    direct(10, "jon", "Jon Ellis", {{"last_text", "Sure"}, {"last_at", at(12, 12, 0).toStdString()}});
    group(11, "Weekend hikers", {{"last_text", "Ana: Meet at the bridge at 8"}, {"last_at", at(0, 11, 50).toStdString()},
                                 {"unread", 5}});
    group(12, "Book circle", {{"last_text", "Next month: The Overstory"}, {"last_at", at(0, 8, 15).toStdString()},
                              {"pinned", true}});
    group(13, "Team standup", {{"last_at", at(1, 9, 0).toStdString()}}, {{"call_link", true}, {"community_id", 4}});
    group(14, "Neighbourhood news", {{"last_text", "Road works start Monday"}, {"last_at", at(2, 7, 0).toStdString()}},
          {{"announce", true}});
    group(15, "Climbing community", {{"last_text", "New route set on wall B"}, {"last_at", at(2, 18, 0).toStdString()}},
          {{"community_id", 7}});
    group(16, "Home", {{"last_text", "Dinner at 7?"}, {"last_at", at(0, 7, 30).toStdString()}, {"family", true}});
    group(17, "Choir", {{"last_at", at(6, 20, 0).toStdString()}}, {{"member_count", 0}});
    // Chats 18 and 19 are the two behind "Archived (2)". Chat 29 is archived as well, but it is a
    // request and stays out of that count.
    group(18, "Old project", {{"last_text", "Archived for now"}, {"last_at", at(20, 9, 0).toStdString()},
                              {"archived", true}});
    group(19, "Trip 2025", {{"last_text", "Photos uploaded"}, {"last_at", at(40, 9, 0).toStdString()},
                            {"archived", true}});
    group(20, "Board games", {{"last_text", "Catan on Friday"}, {"last_at", at(3, 21, 0).toStdString()},
                              {"muted", true}});
    // Built by hand because it carries "solo" and no member_count, which the group helper would
    // add.
    chats << Json{{"id", 21},
                  {"type", "group"},
                  {"solo", true},
                  {"title", "Notes"},
                  {"local", {{"last_text", "Buy oat milk"}, {"last_at", at(0, 6, 0).toStdString()}}}};
    group(22, "Design review", {{"last_text", "Looks good to me"}, {"last_at", at(8, 9, 0).toStdString()}});
    group(23, "Running club", {{"last_text", "5k on Sunday"}, {"last_at", at(9, 9, 0).toStdString()}});
    group(24, "Piano lessons", {{"last_at", at(10, 9, 0).toStdString()}}, {{"member_count", 1}});
    direct(25, "nora", "Nora Quist", {{"last_text", "👍"}, {"last_at", at(11, 9, 0).toStdString()}});
    direct(26, "emil", "Emil Sand", {{"last_text", "Call me back"}, {"last_at", at(13, 9, 0).toStdString()}});
    direct(27, "yuki", "Yuki Mori", {{"last_text", "Did you get the parcel?"}, {"last_at", at(14, 9, 0).toStdString()}});
    // Chats 28 and 29 are the two requests the head counts. One is archived and the other is not,
    // so both cases are covered when the filters must keep requests out of the rows.
    direct(28, "stranger1", "Pat Unknown", {{"last_text", "Hi, we met at the fair"}, {"last_at", at(0, 9, 0).toStdString()}},
           {{"request", true}, {"first_contact", {{"account_age_days", 3}}}});
    direct(29, "stranger2", "Sam Doe", {{"last_text", "Is this Alex?"}, {"last_at", at(1, 9, 0).toStdString()},
                                        {"archived", true}},
           {{"request", true}});
    // The hidden chat has the newest time of the whole set, 11:55 today.
    group(30, "Secret plans", {{"last_text", "Hidden"}, {"last_at", at(0, 11, 55).toStdString()}, {"vault", true}});
    return chats;
}

// Shared ground for the pane's tests: makes and shows a pane, collects its signals, and looks up
// rows and widgets. Call makePane before any helper, since they all go through the pane pointer.
class ChatListPaneTest : public test::ChatsFixture {
protected:
    // Replaces the pane pointer without deleting an earlier pane, so a test that makes several
    // deletes each one before the next. The default size is narrow enough for the chips to stay on
    // one line.
    ChatListPane* makePane(QSize size = {420, 800}) {
        pane = new ChatListPane(*state);
        QObject::connect(pane, &ChatListPane::openChat, pane, [this](qint64 chatId, const QString& messageId) {
            // The pane is also the context object of both connections, so they end when it is
            // deleted.
            opened << std::make_pair(chatId, messageId);
        });
        QObject::connect(pane, &ChatListPane::newChatWanted, pane,
                         [this](const QString& username) { newChats << username; });
        showOnNavigator(pane, size);
        return pane;
    }
    // The kinds and names of the rows after the head.
    QStringList rowNames() const {
        QStringList names;
        // Row 0 is the head. Person rows and section headers also have the kind Entry, so their
        // names are in the list along with the chats'.
        for (int row = 1; row < pane->model()->rowCount(); ++row) {
            const QModelIndex index = pane->model()->index(row, 0);
            if (index.data(ChatListModel::kKindRole).toInt() == int(Kind::Entry))
                names << index.data().toString();
        }
        return names;
    }
    // Finds the nth row of a kind, counting from 0, or gives -1. Because row 0 is never looked at,
    // a result above 0 means found, which is how the tests check it.
    int rowOf(Kind kind, int nth = 0) const {
        for (int row = 1; row < pane->model()->rowCount(); ++row)
            if (pane->model()->item(row).kind == kind && nth-- == 0) return row;
        return -1;
    }
    // Searches the pane's whole widget tree by object name and gives null when there is no such
    // widget or it is not a T.
    template <class T = QWidget>
    T* find(const char* name) const {
        return pane->findChild<T*>(QLatin1String(name));
    }
    // Asks for visibility relative to the pane, so a widget counts as showing when neither it nor
    // a parent below the pane is hidden, whatever the state of the window. A missing widget counts
    // as not showing.
    bool showing(const char* name) const {
        auto* widget = find(name);
        return widget && widget->isVisibleTo(pane);
    }
    // Sets the whole text in one change, not key by key, so a step from "m" to "mum" is a single
    // edit. The search must be open already. The assertion here leaves only this helper, and the
    // calling test goes on.
    void type(const QString& text) {
        auto* field = find<QLineEdit>("chats-search-field");
        ASSERT_NE(field, nullptr);
        field->setText(text);
        screens::settle();
    }

    ChatListPane* pane = nullptr;
    // Chat id and message id of each openChat signal, in order. The message id is empty when a
    // chat row was tapped and names the message when a search hit was.
    QList<std::pair<qint64, QString>> opened;
    // Usernames the pane asked to start a new chat with, in order.
    QStringList newChats;
};

}  // namespace

TEST_F(ChatListPaneTest, TheFindCommandOpensAnEmptyFocusedSearchOnce) {
    addChats(thirtyChats());
    makePane();
    // Kept to check that closing the search, by its button or by Esc, brings back as many rows as
    // there were before.
    const int all = int(rowNames().size());
    pane->findChat();
    screens::settle();
    EXPECT_TRUE(pane->searching());
    auto* field = find<QLineEdit>("chats-search-field");
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->hasFocus());
    EXPECT_EQ(field->text(), QString());

    type(QStringLiteral("maya"));
    EXPECT_EQ(pane->query(), QStringLiteral("maya"));
    pane->findChat();  // already open: nothing changes
    EXPECT_EQ(pane->query(), QStringLiteral("maya"));
    // Chat 8 is titled "Flat hunting" and is found through its other person, maya.lind. It comes
    // second because its last message is four days older.
    EXPECT_EQ(rowNames(), (QStringList{"Maya Lind", "Flat hunting"}));

    // Settling: the text counts 500 ms after its last change.
    EXPECT_EQ(pane->settledQuery(), QString());
    // Stops one millisecond short to pin the boundary: at 499 ms the settled text is still empty,
    // and one more makes it "maya".
    ClockTimer::advanceForTest(499ms);
    EXPECT_EQ(pane->settledQuery(), QString());
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(pane->settledQuery(), QStringLiteral("maya"));

    // Closing empties the search and brings back every chat of the filter.
    QTest::mouseClick(find<QAbstractButton>("chats-search-toggle"), Qt::LeftButton);
    screens::settle();
    EXPECT_FALSE(pane->searching());
    EXPECT_EQ(pane->query(), QString());
    EXPECT_EQ(pane->settledQuery(), QString());
    EXPECT_EQ(rowNames().size(), all);

    // Esc in the field closes it too.
    pane->findChat();
    type(QStringLiteral("book"));
    QTest::keyClick(find<QLineEdit>("chats-search-field"), Qt::Key_Escape);
    screens::settle();
    EXPECT_FALSE(pane->searching());
    EXPECT_EQ(rowNames().size(), all);
}

TEST_F(ChatListPaneTest, AFindOrATimerAfterThePaneWentDoesNothing) {
    addChats(thirtyChats());
    makePane();
    pane->findChat();
    type(QStringLiteral("book"));
    // The typed text has not settled yet, so its 500 ms timer is still pending when the pane is
    // deleted. The test passes if moving the clock past that moment touches nothing of the pane.
    delete pane;
    pane = nullptr;
    ClockTimer::advanceForTest(1s);  // the settle timer went with the pane
    SUCCEED();
}

TEST_F(ChatListPaneTest, RequestsEntryCountsRequestsUnderEveryFilterAndSearch) {
    QList<Json> chats = thirtyChats();
    addChats(chats);
    makePane();
    auto* title = find<TextLabel>("requests-entry-title");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(showing("requests-entry"));
    EXPECT_EQ(title->text(), QStringLiteral("2 message requests"));
    // Requests never show as rows, whatever the filter.
    for (const char* filter : {"all", "unread", "direct", "archived"}) {
        pane->setFilter(QLatin1String(filter));
        EXPECT_FALSE(rowNames().contains("Pat Unknown")) << filter;
        EXPECT_FALSE(rowNames().contains("Sam Doe")) << filter;
        EXPECT_TRUE(showing("requests-entry")) << filter;
    }
    pane->setFilter(QStringLiteral("all"));
    pane->findChat();
    // No chat matches this text, so the entry is shown to depend neither on the filter nor on what
    // the search finds.
    type(QStringLiteral("zzz"));
    EXPECT_TRUE(showing("requests-entry"));

    // One request left: the singular.
    await(session().setChatLocal(28, Json{{"archived", true}}));
    await(session().store().putChat(29, Json{{"request", false}}));
    // Writing the store alone does not update the session's chats; they are read again here, and
    // the label found at the start then shows the new count.
    await(session().loadCachedChats());
    screens::settle();
    EXPECT_EQ(title->text(), QStringLiteral("1 message request"));
}

TEST_F(ChatListPaneTest, ArchivedChipCarriesItsCountAndChipsWrapOnWideWindows) {
    addChats(thirtyChats());
    // 841 and 840 are the two sides of the limit: one pixel above it the chips wrap, and at 840
    // they are back on a single line. Exactly one of the two layouts shows at a time.
    makePane({841, 800});
    auto* archived = find<Chip>("chip-archived");
    ASSERT_NE(archived, nullptr);
    EXPECT_EQ(archived->text(), QStringLiteral("Archived (2)"));
    EXPECT_TRUE(showing("chips-wrapped"));
    EXPECT_FALSE(showing("chips-line"));
    navigator->resize(840, 800);
    screens::settle();
    EXPECT_FALSE(showing("chips-wrapped"));
    EXPECT_TRUE(showing("chips-line"));

    // Tapping a chip selects its filter.
    QTest::mouseClick(find<Chip>("chip-archived"), Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(pane->filter(), QStringLiteral("archived"));
    // The newer of the two comes first, 20 days against 40. The archived request is missing here
    // too.
    EXPECT_EQ(rowNames(), (QStringList{"Old project", "Trip 2025"}));
    EXPECT_TRUE(find<Chip>("chip-archived")->isChecked());
}

TEST_F(ChatListPaneTest, NothingArchivedReadsArchivedAloneAndAnEmptyFilterSaysSo) {
    addChats({Json{{"id", 1}, {"type", "group"}, {"title", "Only group"}}});
    makePane();
    EXPECT_EQ(find<Chip>("chip-archived")->text(), QStringLiteral("Archived"));
    pane->setFilter(QStringLiteral("favs"));
    // An empty filter has one row of its own kind with the explaining text, and no footer after
    // it.
    const int empty = rowOf(Kind::Empty);
    ASSERT_GT(empty, 0);
    EXPECT_EQ(pane->model()->item(empty).text, QStringLiteral("No favourites yet. Right-click a chat to add it."));
    EXPECT_EQ(rowOf(Kind::Footer), -1);
}

TEST_F(ChatListPaneTest, FooterShowsOnlyWithRowsAndNoSearchText) {
    addChats(thirtyChats());
    makePane();
    EXPECT_GT(rowOf(Kind::Footer), 0);
    pane->findChat();
    EXPECT_GT(rowOf(Kind::Footer), 0);
    // A single blank already counts as search text for the footer, so it goes although no word has
    // been typed. Merely opening the search keeps it.
    type(QStringLiteral(" "));
    EXPECT_EQ(rowOf(Kind::Footer), -1);
    type(QString());
    EXPECT_GT(rowOf(Kind::Footer), 0);
}

TEST_F(ChatListPaneTest, TheNameSearchFollowsChatsReadAgainButNotOtherChanges) {
    addChats(thirtyChats());
    makePane();
    pane->findChat();
    type(QStringLiteral("hikers"));
    EXPECT_EQ(rowNames(), QStringList{"Weekend hikers"});

    // A change that reads no chats keeps the folded names; the same search still finds the same.
    emit session().changed();
    screens::settle();
    EXPECT_EQ(rowNames(), QStringList{"Weekend hikers"});

    // Renamed on the server and read again: the old name finds nothing, the new one finds it.
    Json renamed{{"id", 11}, {"type", "group"}, {"title", "Mountain walkers"}, {"member_count", 6}};
    await(session().store().putChat(11, renamed));
    // The query is still "hikers" at this point. Reading the chats again has to run the open
    // search over the new names without any typing, which is why the list becomes empty before
    // "walkers" is entered.
    await(session().loadCachedChats());
    screens::settle();
    EXPECT_TRUE(rowNames().isEmpty());
    type(QStringLiteral("walkers"));
    EXPECT_EQ(rowNames(), QStringList{"Mountain walkers"});
}

// Typing on narrows the chats found; typing back, or another word, finds again what it should: at every
// step the rows are those a search for that text alone finds. A nickname is found as soon as it is set.
TEST_F(ChatListPaneTest, TypingOnAndBackFindsWhatTheTextAloneFinds) {
    addChats(thirtyChats());
    makePane();
    pane->findChat();
    // The reference answer: a second pane on the same state that has seen no earlier text, so
    // nothing narrowed before can influence it. It is never shown and gets its text through
    // setQuery instead of the field.
    const auto alone = [&](const QString& text) {
        ChatListPane fresh(*state);
        fresh.findChat();
        fresh.setQuery(text);
        QStringList names;
        for (int row = 1; row < fresh.model()->rowCount(); ++row)
            if (fresh.model()->item(row).kind == Kind::Entry) names << fresh.model()->index(row, 0).data().toString();
        return names;
    };
    // The order matters. It types on from "m" to "maya", adds a blank, goes back, and swaps to
    // words that do not extend the last one, such as "mo" to "o" and "@otto" to "tt". Reusing the
    // earlier, narrower result there would lose rows.
    const char* steps[] = {"m", "ma", "may", "maya", "maya ", "may", "m", "mo", "o", "ot", "ott", "otto", "@otto",
                           "tt", "mum", "mu", "m"};
    for (const char* step : steps) {
        SCOPED_TRACE(step);
        type(QString::fromUtf8(step));
        EXPECT_EQ(rowNames(), alone(QString::fromUtf8(step)));
        // "Notes" contains "ot" as well and has the newer time, so it stands first. With "ott"
        // only Otto is left.
        if (QByteArray(step) == "ot") EXPECT_EQ(rowNames(), (QStringList{"Notes", "Otto Kern"}));
        if (QByteArray(step) == "ott") EXPECT_EQ(rowNames(), QStringList{"Otto Kern"});
        if (QByteArray(step) == "mum") {
            EXPECT_TRUE(rowNames().isEmpty());
            // The query stays "mum" while the nickname is set, so the row must appear without
            // another keystroke, and under the nickname. The remaining steps "mu" and "m" then run
            // with it in place.
            Aliases::set(QStringLiteral("otto.k"), QStringLiteral("Mum"));
            screens::settle();
            EXPECT_EQ(rowNames(), QStringList{"Mum"});
        }
    }
    // The nickname is set through a static call and not on this fixture's session, so it is
    // cleared here and not left for later tests.
    Aliases::set(QStringLiteral("otto.k"), QString());
}

TEST_F(ChatListPaneTest, AMessageHitOpensItsChatAtTheMessage) {
    addChats(thirtyChats());
    addMessage(11, QStringLiteral("m-1"), QStringLiteral("Meet at the bridge at 8"), at(0, 11, 50));
    addMessage(1, QStringLiteral("m-2"), QStringLiteral("The bridge is closed"), at(0, 11, 0));
    // Newest of the four messages: if hidden chats were searched, this one would head the hits.
    addMessage(30, QStringLiteral("m-3"), QStringLiteral("bridge plans in the vault"), at(0, 11, 55));
    addMessage(5, QStringLiteral("m-4"), QStringLiteral("locked bridge"), at(0, 10, 0));
    makePane();
    pane->findChat();
    type(QStringLiteral("b"));
    EXPECT_EQ(rowOf(Kind::Hit), -1);  // one character searches no messages
    type(QStringLiteral("bridge"));
    // The hits arrive some time after the typing, so the test waits for the first one before it
    // looks at the titles and bodies.
    test::waitUntil([&] { return rowOf(Kind::Hit) > 0; }, 2000);
    ASSERT_GT(rowOf(Kind::MessagesTitle), 0);
    // Hidden and locked chats never show; newest first.
    QStringList bodies;
    // Asks for the nth hit until rowOf gives -1, which collects the hits from the top down.
    for (int n = 0; rowOf(Kind::Hit, n) > 0; ++n)
        bodies << pane->model()->index(rowOf(Kind::Hit, n), 0).data().toString();
    EXPECT_EQ(bodies, (QStringList{"Meet at the bridge at 8", "The bridge is closed"}));

    // Index 1 is the second hit, the 11:00 message in chat 1, so the signal must carry that chat
    // with "m-2" and not the chat of the newest hit.
    pane->activate(rowOf(Kind::Hit, 1));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), std::make_pair(qint64(1), QStringLiteral("m-2")));
    screens::save(navigator.get(), QStringLiteral("chats-pane-search-hits"), {420, 800});
}

// The hits of a text stay while nothing is written (another change, the text settling, a space typed
// after it), and a message stored meanwhile shows at the next change.
TEST_F(ChatListPaneTest, MessageHitsStayUntilTheStoreIsWritten) {
    addChats(thirtyChats());
    addMessage(11, QStringLiteral("m-1"), QStringLiteral("Meet at the bridge at 8"), at(0, 11, 50));
    makePane();
    pane->findChat();
    const auto bodies = [&] {
        QStringList found;
        for (int n = 0; rowOf(Kind::Hit, n) > 0; ++n)
            found << pane->model()->index(rowOf(Kind::Hit, n), 0).data().toString();
        return found;
    };
    type(QStringLiteral("bridge"));
    test::waitUntil([&] { return rowOf(Kind::Hit) > 0; }, 2000);
    const QStringList first{"Meet at the bridge at 8"};
    EXPECT_EQ(bodies(), first);

    emit session().changed();
    screens::settle();
    // Compared at once and not with a wait: hits that vanished and were searched again would show
    // here as a gap.
    EXPECT_EQ(bodies(), first);
    ClockTimer::advanceForTest(std::chrono::milliseconds(ChatListPane::kSettleMs));
    screens::settle();
    EXPECT_EQ(pane->settledQuery(), QStringLiteral("bridge"));
    EXPECT_EQ(bodies(), first);
    type(QStringLiteral("bridge "));
    EXPECT_EQ(bodies(), first);

    // Stored while the search is open: the next change finds it, newest first.
    addMessage(1, QStringLiteral("m-2"), QStringLiteral("The bridge is open again"), at(0, 11, 55));
    // Storing the message sends the pane nothing it acts on by itself in this test; the change
    // sent here makes it look again. At 11:55 the new message goes above the one from 11:50.
    emit session().changed();
    test::waitUntil([&] { return bodies().size() == 2; }, 2000);
    EXPECT_EQ(bodies(), (QStringList{"The bridge is open again", "Meet at the bridge at 8"}));
    // Typing on must narrow the hits by the text of the messages: only the newer one contains
    // "bridge is".
    type(QStringLiteral("bridge is"));
    test::waitUntil([&] { return bodies().size() == 1; }, 2000);
    EXPECT_EQ(bodies(), QStringList{"The bridge is open again"});
}

TEST_F(ChatListPaneTest, AFoundPersonOpensTheirChatOrStartsANewOne) {
    addChats(thirtyChats());
    int lookUps = 0;
    // Answers any name as an existing user and echoes it, except that alice is marked as the
    // asker. The counter tells how often the server was really asked.
    server.on("GET", "/api/v1/users/lookup", [&](const test::Request& request) {
        ++lookUps;
        const QString name = QUrlQuery(request.query).queryItemValue(QStringLiteral("username"));
        if (name == u"maya.lind")
            return test::Reply::json(Json{{"user", {{"username", "maya.lind"}, {"display_name", "Maya Lind"}}}});
        if (name == u"alice") return test::Reply::json(Json{{"user", {{"username", "alice"}}}, {"you", true}});
        return test::Reply::json(Json{{"user", {{"username", name.toStdString()}, {"display_name", ""}}}});
    });
    makePane();
    pane->findChat();
    // Blanks, the @ and capitals must not matter: the text still leads to the chat with maya.lind,
    // after a single look-up once it has settled.
    type(QStringLiteral(" @Maya.Lind "));
    ClockTimer::advanceForTest(500ms);
    test::waitUntil([&] { return rowOf(Kind::PersonResult) > 0; }, 2000);
    EXPECT_EQ(lookUps, 1);
    ASSERT_GT(rowOf(Kind::PeopleTitle), 0);
    pane->activate(rowOf(Kind::PersonResult));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().first, 1);  // the first direct chat with exactly that username

    type(QStringLiteral("new.friend"));
    ClockTimer::advanceForTest(500ms);
    test::waitUntil([&] { return rowOf(Kind::PersonResult) > 0; }, 2000);
    // No direct chat has this username, so activating the result asks for a new chat instead of
    // opening one.
    pane->activate(rowOf(Kind::PersonResult));
    EXPECT_EQ(newChats, QStringList{"new.friend"});

    // Looking up oneself shows nobody.
    type(QStringLiteral("alice"));
    ClockTimer::advanceForTest(500ms);
    // Waits for the third look-up to reach the server first. Without that the missing row would
    // prove nothing, since it is missing before the answer as well.
    test::waitUntil([&] { return lookUps == 3; }, 2000);
    screens::settle();
    EXPECT_EQ(rowOf(Kind::PersonResult), -1);
}

TEST_F(ChatListPaneTest, PullingDownOpensTheHiddenChatsOnceWithoutTheAppLock) {
    addChats(thirtyChats());
    QList<bool> vaults;
    int gates = 0;
    // The hook stands in for the hidden chats' screen and notes whether it was opened by a pull.
    // It holds references to locals of this test, so it has to be reset before the test returns.
    VaultEntry::screen = [&](QWidget*, AppState&, bool pulled) -> QCoro::Task<void> {
        vaults << pulled;
        co_return;
    };
    int locks = 0;
    VaultEntry::lock = [&](Session&) { ++locks; };
    makePane();
    // A gate that always refuses. It must not be asked for a pull, only for the menu entry further
    // down, and its count tells the two ways apart.
    pane->setUnlockArea([&](QWidget*, QString area, QString title) -> QCoro::Task<bool> {
        ++gates;
        EXPECT_EQ(area, QStringLiteral("vault"));
        EXPECT_EQ(title, QStringLiteral("Hidden chats"));
        co_return false;
    });
    const double height = pane->view()->viewport()->height();

    pane->dragStarted();
    // The moves are distances that add up, with the sum held at 0 or above. For a height of 600
    // they give 180, then 0 and not -120, then 234, which is still short, and then 241, which
    // opens the hidden chats just past 0.4 of the height, 240.
    pane->dragMoved(0.3 * height);
    pane->dragMoved(-0.5 * height);  // never below 0
    EXPECT_EQ(pane->pullDistance(), 0);
    pane->dragMoved(0.39 * height);
    EXPECT_TRUE(vaults.isEmpty());
    pane->dragMoved(0.01 * height + 1);
    screens::settle();
    EXPECT_EQ(vaults, QList<bool>{true});
    EXPECT_EQ(locks, 1);
    pane->dragMoved(0.5 * height);  // the same gesture opens it once
    EXPECT_EQ(vaults.size(), 1);
    pane->dragEnded();
    // A new drag counts from 0.
    pane->dragStarted();
    EXPECT_EQ(pane->pullDistance(), 0);
    EXPECT_FALSE(pane->pullFired());
    pane->dragEnded();
    EXPECT_EQ(gates, 0);

    // The same by the mouse on the list.
    QWidget* viewport = pane->view()->viewport();
    const QPoint start(viewport->width() / 2, 20);
    QTest::mousePress(viewport, Qt::LeftButton, {}, start);
    // Ten moves of 0.05 of the height add up to half of it, well past the point where the pull
    // fires. They are sent as events with the left button held, so the list sees a drag and not
    // mere hovering.
    for (int step = 1; step <= 10; ++step) {
        QMouseEvent move(QEvent::MouseMove, QPointF(start.x(), start.y() + step * 0.05 * height),
                         viewport->mapToGlobal(QPointF(start.x(), start.y() + step * 0.05 * height)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &move);
    }
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(start.x(), int(start.y() + 0.5 * height)));
    screens::settle();
    EXPECT_EQ(vaults, (QList<bool>{true, true}));
    EXPECT_TRUE(opened.isEmpty());  // the drag opened no chat

    // The menu's "Hidden chats" without a vault asks the gate of the area first.
    pane->findChild<QAbstractButton*>("chats-menu-button")->click();
    screens::settle();
    // The menu's entries are looked up from the navigator and not from the pane.
    auto* vaultEntry = navigator->findChild<QAbstractButton*>("chats-menu-vault");
    ASSERT_NE(vaultEntry, nullptr);
    QTest::mouseClick(vaultEntry, Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(gates, 1);
    EXPECT_EQ(vaults.size(), 2);  // the gate said no
    VaultEntry::screen = nullptr;
    VaultEntry::lock = nullptr;

    // Until the program has the hidden chats' screen the menu does not offer them.
    pane->findChild<QAbstractButton*>("chats-menu-button")->click();
    screens::settle();
    EXPECT_EQ(navigator->findChild<QAbstractButton*>("chats-menu-vault"), nullptr);
    auto* starred = navigator->findChild<QAbstractButton*>("chats-menu-starred");
    ASSERT_NE(starred, nullptr);
    QTest::mouseClick(starred, Qt::LeftButton);
    screens::settle();
}

TEST_F(ChatListPaneTest, MouseWheelScrollsAreNoPull) {
    addChats(thirtyChats());
    int vaults = 0;
    VaultEntry::screen = [&](QWidget*, AppState&, bool) -> QCoro::Task<void> {
        ++vaults;
        co_return;
    };
    makePane();
    QWidget* viewport = pane->view()->viewport();
    // Twenty notches upwards while the list is already at its top, where a finger drag would pull.
    // The events have no scroll phase, as those of a plain mouse wheel.
    for (int i = 0; i < 20; ++i) {
        QWheelEvent wheel(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(viewport, &wheel);
    }
    EXPECT_EQ(pane->pullDistance(), 0);
    EXPECT_EQ(vaults, 0);
    VaultEntry::screen = nullptr;
}

TEST_F(ChatListPaneTest, TappingRowsOpensChatsAndFoldsPeopleAndSections) {
    addChats(thirtyChats());
    await(session().setThreadsView(true));
    makePane();
    // Maya's two chats fold under her name.
    const QStringList names = rowNames();
    EXPECT_EQ(names.count("Maya Lind"), 1);
    EXPECT_FALSE(names.contains("Flat hunting"));
    int personRow = -1;
    // Only Maya has more than one chat in the set, so hers is the person row the loop looks for.
    // The entry is checked before it is read because some rows, such as the footer, need not have
    // one.
    for (int row = 1; row < pane->model()->rowCount(); ++row)
        if (pane->model()->item(row).entry && std::holds_alternative<PersonEntry>(*pane->model()->item(row).entry))
            personRow = row;
    ASSERT_GT(personRow, 0);
    // The click goes to the row's middle in viewport coordinates, so this also covers the way from
    // the mouse to the row, which activate would skip.
    const QRect rect = pane->view()->visualRect(pane->model()->index(personRow, 0));
    QTest::mouseClick(pane->view()->viewport(), Qt::LeftButton, {}, rect.center());
    screens::settle();
    EXPECT_EQ(pane->expandedPeople().size(), 1);
    EXPECT_TRUE(rowNames().contains("Flat hunting"));
    screens::save(navigator.get(), QStringLiteral("chats-pane-threads"), {420, 800});

    // A chat row opens its chat.
    const int first = rowOf(Kind::Entry);
    QTest::mouseClick(pane->view()->viewport(), Qt::LeftButton, {},
                      pane->view()->visualRect(pane->model()->index(first, 0)).center());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().second, QString());
}

TEST_F(ChatListPaneTest, SectionsFoldThroughTheirHeaders) {
    addChats(thirtyChats());
    await(session().setGroupByType(true));
    makePane();
    const int header = rowOf(Kind::Entry);
    ASSERT_TRUE(std::holds_alternative<SectionHeader>(*pane->model()->item(header).entry));
    EXPECT_EQ(pane->model()->index(header, 0).data().toString(), QStringLiteral("Pinned"));
    screens::save(navigator.get(), QStringLiteral("chats-pane-sections"), {420, 800});
    pane->activate(header);
    // Waits for the fold to reach the session, since the rows are built from there and not changed
    // by the tap directly.
    test::waitUntil([&] { return session().typeFolds().contains("pinned"); }, 2000);
    screens::settle();
    // The folded section keeps its header.
    EXPECT_EQ(pane->model()->index(rowOf(Kind::Entry), 0).data().toString(), QStringLiteral("Pinned"));
    // With its chats folded away, "Pinned" is followed at once by the next section's header.
    // Unfolded, a pinned chat would be there.
    EXPECT_TRUE(std::holds_alternative<SectionHeader>(*pane->model()->item(rowOf(Kind::Entry, 1)).entry));
}

TEST_F(ChatListPaneTest, TheSessionNoticeShowsAndATapClearsIt) {
    addChats(thirtyChats());
    makePane();
    EXPECT_FALSE(showing("session-notice"));
    session().showNotice(QStringLiteral("A new device signed in to your account."));
    screens::settle();
    ASSERT_TRUE(showing("session-notice"));
    QTest::mouseClick(find("session-notice"), Qt::LeftButton);
    screens::settle();
    EXPECT_FALSE(session().notice().has_value());
    EXPECT_FALSE(showing("session-notice"));
    EXPECT_FALSE(showing("chats-connecting"));
}

TEST_F(ChatListPaneTest, AStoreLeftUnlockedShowsTheNoticeBarAboveTheChats) {
    addChats(thirtyChats());
    makePane();
    EXPECT_FALSE(showing("store-notice"));
    // The bar exists from the start and takes no height until it has something to say.
    EXPECT_EQ(find("store-notice-bar")->height(), 0);
    // A store opened while the key store cannot be used stays plain and says so.
    MemoryKeyValue broken;
    broken.setUnavailable(true);
    // This store is never handed to the pane or its session, and the bar shows all the same, so it
    // speaks for any store opened plain. The key store is declared before it and therefore
    // outlives it.
    std::unique_ptr<LocalStore> plain = await(LocalStore::open(broken, dir.path(), QStringLiteral("msg_plain")));
    screens::settle();
    ASSERT_TRUE(showing("store-notice"));
    EXPECT_EQ(find<StoreNoticeBar>("store-notice-bar")->text(), QString::fromUtf8(StoreCrypt::kNoticeText));
    // Above the chats: the bar comes before the first chat row.
    const QRect bar = find("store-notice")->geometry().translated(find("store-notice")->parentWidget()->mapTo(pane, QPoint()));
    const QRect first = pane->view()->visualRect(pane->model()->index(rowOf(Kind::Entry), 0));
    EXPECT_LT(bar.bottom(), pane->view()->viewport()->mapTo(pane, first.topLeft()).y());
    screens::save(navigator.get(), QStringLiteral("chats-store-notice-shown"), {420, 800});
    plain->close();
}

TEST_F(ChatListPaneTest, TheRequestsPageListsRequestsAndOpensOneFromTheList) {
    addChats(thirtyChats());
    makePane();
    QTest::mouseClick(find<QAbstractButton>("requests-entry"), Qt::LeftButton);
    screens::settle();
    auto* page = navigator->findChild<RequestsScreen*>("chats-requests");
    ASSERT_NE(page, nullptr);
    EXPECT_NE(page->findChild<QWidget*>("chat-tile-28"), nullptr);
    EXPECT_NE(page->findChild<QWidget*>("chat-tile-29"), nullptr);
    // Chat 30 is hidden and no request, so it has no tile.
    EXPECT_EQ(page->findChild<QWidget*>("chat-tile-30"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chats-requests-list"), {420, 800});
    QTest::mouseClick(page->findChild<QWidget*>("chat-tile-28"), Qt::LeftButton);
    screens::settle();
    // Choosing a request closes the page, which leaves the pane as the only route, and the pane
    // then sends openChat as for any row.
    EXPECT_EQ(navigator->routes().size(), 1);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first().first, 28);
}

TEST_F(ChatListPaneTest, RequestsPageWithoutRequestsSaysSo) {
    addChats({Json{{"id", 1}, {"type", "direct"}, {"request", true}, {"other", person(5, "x", "X")}}});
    // The page stands alone here, without a pane. Its callback does nothing because no tile is
    // opened.
    auto* page = new RequestsScreen(session(), [](qint64) {});
    showOnNavigator(page);
    EXPECT_EQ(page->findChild<TextLabel*>("requests-none"), nullptr);
    // Accepted elsewhere: the page follows the session.
    await(session().store().putChat(1, Json{{"request", false}}));
    await(session().loadCachedChats());
    screens::settle();
    auto* none = page->findChild<TextLabel*>("requests-none");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text(), QStringLiteral("No requests"));
    screens::save(navigator.get(), QStringLiteral("chats-requests-empty"), {420, 800});
}

TEST_F(ChatListPaneTest, PicturesOfTheChatsTab) {
    addChats(thirtyChats());
    makePane({420, 800});
    // No checks on the pictures: they are saved at a narrow and a wide size, and at both ends of
    // the list, to be looked at.
    screens::save(navigator.get(), QStringLiteral("chats-pane-all"), {420, 800});
    screens::save(navigator.get(), QStringLiteral("chats-pane-all-wide"), {1000, 800});
    pane->setFilter(QStringLiteral("unread"));
    screens::save(navigator.get(), QStringLiteral("chats-pane-unread"), {420, 800});
    pane->setFilter(QStringLiteral("all"));
    pane->view()->verticalScrollBar()->setValue(pane->view()->verticalScrollBar()->maximum());
    screens::save(navigator.get(), QStringLiteral("chats-pane-all-end"), {420, 800});
}

// The list draws each row from a picture it keeps while the row shows the same. Whatever changes what a
// row shows (its chat read again with a new last line, unread count or mute, a nickname, the selection)
// draws it again, exactly as a row made afresh; a change of the session that touches no chat leaves it.
TEST_F(ChatListPaneTest, RowPicturesFollowWhatTheirRowsShow) {
    addChats(thirtyChats());
    makePane();
    // Static so that the lambda without captures in the "selected" case can use it, although the
    // constructor of std::optional takes it by reference.
    static constexpr qint64 kMaya = 1;
    const auto rowOfChat = [&](qint64 chatId) {
        for (int row = 2; row < pane->model()->rowCount(); ++row)
            if (pane->model()->item(row).kind == Kind::Entry &&
                pane->model()->index(row, 0).data(ChatListModel::kChatIdRole).toLongLong() == chatId)
                return row;
        return -1;
    };
    // The row as the list draws it.
    const auto drawn = [&](int row) {
        const QRect rect = pane->view()->visualRect(pane->model()->index(row, 0));
        // Converted to the format that afresh paints in, so that comparing the two images compares
        // pixels and not formats.
        return pane->view()->viewport()->grab(rect).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    // A row widget made now for the same row, drawn on the card.
    const auto afresh = [&](int row) {
        const QRect rect = pane->view()->visualRect(pane->model()->index(row, 0));
        std::unique_ptr<QWidget> widget(pane->rowWidget(row));
        widget->setAttribute(Qt::WA_DontShowOnScreen);
        widget->resize(rect.size());
        // Qt holds back the resize event of a widget that is not shown. It is sent by hand so that
        // the row lays itself out at the list's size before it is drawn.
        QResizeEvent resized(rect.size(), QSize(360, ChatRow::kHeight));
        QCoreApplication::sendEvent(widget.get(), &resized);
        QPixmap picture(rect.size());
        picture.fill(Qt::transparent);
        // Draws onto a transparent picture without the window background, and the card colour goes
        // under it afterwards. A background drawn here would cover the card and differ from the
        // list's row.
        widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
        QImage card(rect.size(), QImage::Format_ARGB32_Premultiplied);
        card.fill(AppColors::surface());
        QPainter(&card).drawPixmap(0, 0, picture);
        return std::make_pair(card, widget->findChild<RowText*>("chat-row-name")->text() + u'|' +
                                        widget->findChild<RowText*>("chat-row-preview")->text());
    };
    // Writes only the keys given and keeps the others: after "Running late" is stored, the cases
    // that write just unread or muted still expect that preview.
    const auto readAgain = [&](Json local) {
        await(session().store().setLocal(kMaya, local));
        await(session().loadCachedChats());
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* texts;  // the fresh row's name and preview
    };
    // The cases build on one another and must stay in this order. The last line from the first
    // remains to the end, and the nickname "Mum" is still set when the row is selected.
    const Case cases[] = {
        {"a new last line", [&] { readAgain({{"last_text", "Running late"}}); }, "Maya Lind|Running late"},
        {"more unread", [&] { readAgain({{"unread", 7}}); }, "Maya Lind|Running late"},
        {"read", [&] { readAgain({{"unread", 0}}); }, "Maya Lind|Running late"},
        {"muted", [&] { readAgain({{"muted", true}}); }, "Maya Lind|Running late"},
        {"a nickname", [] { Aliases::set(QStringLiteral("maya.lind"), QStringLiteral("Mum")); }, "Mum|Running late"},
        {"selected", [&] { pane->setSelected([] { return std::optional<qint64>(kMaya); }); }, "Mum|Running late"},
    };
    screens::settle();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the change, so that the test can tell a redrawn row from an old picture.
        // Matching the fresh row alone would also pass if the change altered nothing visible.
        const QImage before = drawn(rowOfChat(kMaya));
        c.change();
        screens::settle();
        // Looked up again after each change, because reading the chats again may move the row.
        const int row = rowOfChat(kMaya);
        ASSERT_GT(row, 0);
        const auto [fresh, texts] = afresh(row);
        EXPECT_EQ(texts, QString::fromUtf8(c.texts));
        EXPECT_NE(drawn(row), before);
        EXPECT_EQ(drawn(row), fresh);

        // The connection and the like change the session but no row.
        emit session().changed();
        screens::settle();
        EXPECT_EQ(drawn(rowOfChat(kMaya)), fresh);
    }
    Aliases::set(QStringLiteral("maya.lind"), QString());
}

TEST_F(ChatListPaneTest, PictureOfThePrivateSheet) {
    addChats(thirtyChats());
    makePane({420, 800});
    // Without motion the sheet is fully open at once, so t() is already 1 after settling and the
    // picture does not catch it halfway. The hook is static and gets a plain "no" again at the
    // end.
    PrivateSheet::reducedMotion = [] { return true; };
    pane->activate(rowOf(Kind::Footer));
    screens::settle();
    auto* sheet = navigator->findChild<PrivateSheet*>("private-sheet");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->t(), 1);
    screens::save(navigator.get(), QStringLiteral("chats-pane-private-sheet"), {420, 800});
    QTest::mouseClick(sheet->findChild<QAbstractButton*>("private-close"), Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(navigator->findChild<PrivateSheet*>("private-sheet"), nullptr);
    PrivateSheet::reducedMotion = [] { return false; };
}


// In a list as narrow as the two-pane window gives it, the requests entry cuts its lines with an ellipsis
// and nothing reaches past the card.
TEST_F(ChatListPaneTest, TheRequestsEntryElidesItsLinesWhenNarrow) {
    addChats(thirtyChats());
    for (const int width : {340, 280}) {
        makePane(QSize(width, 800));
        auto* entry = find("requests-entry");
        ASSERT_NE(entry, nullptr);
        screens::settle();
        for (const char* key : {"requests-entry-title", "requests-entry-line"}) {
            auto* label = entry->findChild<QLabel*>(QLatin1String(key));
            ASSERT_NE(label, nullptr) << key;
            // The label's own text must fit its width, which means it has been cut already and is
            // not merely clipped when painted.
            EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << key << " " << width;
            // The right edge must also stay at least 12 pixels inside the entry: at most 268 if
            // the entry is 280 wide.
            EXPECT_LE(label->mapTo(entry, QPoint(label->width(), 0)).x(), entry->width() - 12) << key << " " << width;
        }
        if (width == 280) {
            // At 280 the second line no longer fits, so its text must really end in the ellipsis
            // character. At 340 only the fit is checked.
            EXPECT_TRUE(entry->findChild<QLabel*>("requests-entry-line")->text().endsWith(QChar(0x2026)));
            screens::save(navigator.get(), QStringLiteral("chats-requests-entry-narrow"), QSize(width, 300));
        }
        delete pane;
    }
}

TEST_F(ChatListPaneTest, BarsWithNothingToSayLeaveNoGapAboveTheChips) {
    // The head carries its bars and notes even when they are empty; such a bar has no height and must not
    // push the chips or the cards below them down by its gaps.
    addChats(thirtyChats());
    // One size on each side of the 840 pixel limit, so both the single line and the wrapped chips
    // are measured.
    for (const QSize size : {QSize(420, 800), QSize(1000, 800)}) {
        makePane(size);
        QWidget* head = find("chats-head");
        ASSERT_NE(head, nullptr);
        QWidget* chips = showing("chips-wrapped") ? find("chips-wrapped") : find("chips-line");
        QWidget* prompt = find("threads-prompt");
        QWidget* requests = find("requests-entry");
        ASSERT_TRUE(chips && prompt && requests);
        EXPECT_EQ(chips->mapTo(head, QPoint(0, 0)).y(), 4) << size.width();
        // The whole head is added up from the chips down, with 8 pixels between neighbours. With
        // chips 40 high the prompt starts at 4 + 40 + 8 = 52; an empty bar that kept its gap would
        // move it to 60.
        EXPECT_EQ(prompt->y(), chips->mapTo(head, QPoint(0, chips->height())).y() + 8) << size.width();
        EXPECT_EQ(requests->y(), prompt->y() + prompt->height() + 8) << size.width();
        EXPECT_EQ(head->height(), requests->y() + requests->height() + 8) << size.width();
        delete pane;
    }
}
