// The chat row menu over a session whose store holds the chats: its entries for each state of a chat, the
// pin limit, the local-map writes (true or removed), the archive's undo, the way into the hidden chats, and
// what still happens once the pane has gone. And the broadcast dialog's candidates and its refusals.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include "core/base/console.h"
#include "ui/chats/chat_menu.h"
#include "ui/chats/chats_fixture.h"
#include "ui/chats/vault_entry.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"

namespace {

using test::await;

// Waits for the whole menu, including what it does after the tap, and only then raises the flag
// the tests poll. The flag is a shared_ptr passed by value, so it stays valid whether the test or
// the suspended coroutine lets go of it first.
QCoro::Task<void> runMenu(QPointer<QWidget> pane, QPointer<Session> session, qint64 chatId,
                          std::function<void()> openVault, std::shared_ptr<bool> done) {
    co_await chatMenu(pane, session, chatId, std::move(openVault));
    *done = true;
}

// The same wrapper for the broadcast. The flag also rises when the dialog is closed without
// sending, so it means "over" and not "sent".
QCoro::Task<void> runBroadcast(QPointer<QWidget> pane, QPointer<Session> session, std::shared_ptr<bool> done) {
    co_await broadcast(pane, session);
    *done = true;
}

// Seeds one chat for each state the menu tells apart and drives the menu through its buttons. The
// tests name chats by their seeded id, so changing an id or a state in SetUp changes what they
// prove.
class ChatRowMenuTest : public test::ChatsFixture {
protected:
    void SetUp() override {
        ChatsFixture::SetUp();
        // Chats 1, 2 and 5 are the ones a broadcast may go to; 3 (notes), 4 (a request) and 6 (in
        // the vault) are left out. The dialog's rows 0, 1 and 2 therefore stand for chats 1, 2 and
        // 5.
        addChats({
            Json{{"id", 1}, {"type", "direct"}, {"title", "Ann"}},
            Json{{"id", 2}, {"type", "group"}, {"title", "Hikers"}},
            Json{{"id", 3}, {"type", "direct"}, {"title", "Notes"}, {"solo", true}},
            Json{{"id", 4}, {"type", "direct"}, {"title", "Stranger"}, {"request", true}},
            Json{{"id", 5}, {"type", "group"}, {"title", "Old club"}, {"local", {{"archived", true}}}},
            Json{{"id", 6}, {"type", "direct"}, {"title", "Secret"}, {"local", {{"vault", true}}}},
        });
        home = new QWidget;
        pane = new QWidget(home);
        showOnNavigator(home, {480, 800});
        // The hidden chats' screen, as the program gives it once it has one.
        VaultEntry::screen = [](QWidget*, AppState&, bool) -> QCoro::Task<void> { co_return; };
    }
    void TearDown() override {
        // The hook is static, so it would outlive the fixture and make hiding available in later
        // tests if it were left set.
        VaultEntry::screen = nullptr;
        ChatsFixture::TearDown();
    }

    // Opens the chat's menu over the pane.
    void open(qint64 chatId) {
        // Each opening gets its own flag. A menu closed without waiting may end later, and it then
        // raises its old flag instead of making the new menu look finished.
        done = std::make_shared<bool>(false);
        runDetached(runMenu(pane, QPointer<Session>(&session()), chatId, [this] { ++vaultOpened; }, done), "test");
        screens::settle();
    }
    // Searches the whole navigator, because the sheet is shown there and not inside the pane.
    // Gives nullptr when the menu does not offer the entry, which several tests rely on.
    QAbstractButton* entry(const QString& value) const {
        return navigator->findChild<QAbstractButton*>(QStringLiteral("chat-menu-") + value);
    }
    // The entries shown, as value → label.
    QMap<QString, QString> entries() const {
        // Only buttons are looked at, so the label chat-menu-title is not taken for an entry. The
        // prefix is 10 characters long, so chat-menu-pin becomes "pin".
        QMap<QString, QString> out;
        for (auto* button : navigator->findChildren<QAbstractButton*>())
            if (button->objectName().startsWith(QStringLiteral("chat-menu-")))
                out.insert(button->objectName().mid(10), button->accessibleName());
        return out;
    }
    // Taps the entry; unless told not to, waits until the menu has done its work.
    void pick(const QString& value, bool wait = true) {
        // Pass wait = false when the entry opens a second sheet: the menu is then still waiting
        // for an answer, and waiting for its flag here would run into the timeout.
        QAbstractButton* button = entry(value);
        ASSERT_NE(button, nullptr) << value.toStdString();
        button->click();
        if (wait) {
            ASSERT_TRUE(test::waitUntil([&] { return *done; }, 5000));
        }
        screens::settle();
    }
    void choose(qint64 chatId, const QString& value) {
        open(chatId);
        pick(value);
    }
    // Reads the session's current copy on every call, so it shows the state after the last write.
    // The chat must be in the session's list, since the optional is dereferenced unchecked.
    Json local(qint64 chatId) { return session().chatById(chatId)->local(); }
    // An empty string stands for "no toast", which lets a test compare with QString() to prove
    // that nothing was said.
    QString popupText() const { return currentPopup() ? currentPopup()->text() : QString(); }

    QWidget* home = nullptr;
    // Becomes null by itself once a test deletes the pane. The copy handed to the menu does the
    // same, and that is how the menu can notice.
    QPointer<QWidget> pane;
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
    int vaultOpened = 0;
};

TEST_F(ChatRowMenuTest, TheEntriesFollowTheChatsStateAndNotesAndRequestsCannotBeHidden) {
    open(1);
    const auto plain = entries();
    EXPECT_EQ(plain.value("pin"), "Pin to top");
    EXPECT_EQ(plain.value("fav"), "Add to favourites");
    EXPECT_EQ(plain.value("mute"), "Mute");
    EXPECT_EQ(plain.value("archive"), "Archive");
    EXPECT_EQ(plain.value("unread"), "Mark as unread");
    EXPECT_EQ(plain.value("wipe"), "Mark \"wipe on panic\"");
    EXPECT_EQ(plain.value("hide"), "Move to hidden chats");
    // The exact count catches an added entry that the checks by name above would miss.
    EXPECT_EQ(plain.size(), 7);
    EXPECT_EQ(navigator->findChild<QLabel*>("chat-menu-title")->text(), "Ann");
    screens::save(navigator.get(), QStringLiteral("chats-menu-sheet"), {480, 800});
    navigator->pop();
    ASSERT_TRUE(test::waitUntil([&] { return *done; }, 3000));
    EXPECT_EQ(local(1), Json::object()) << "closing the sheet otherwise does nothing";

    // A count of 2 without marked_unread is enough for the entry to turn into "Mark as read".
    await(session().setChatLocal(1, Json{{"pinned", true}, {"fav", true}, {"muted", true}, {"archived", true},
                                        {"unread", 2}, {"wipe", true}}));
    open(1);
    const auto set = entries();
    EXPECT_EQ(set.value("pin"), "Unpin");
    EXPECT_EQ(set.value("fav"), "Remove from favourites");
    EXPECT_EQ(set.value("mute"), "Unmute");
    EXPECT_EQ(set.value("archive"), "Unarchive");
    EXPECT_EQ(set.value("unread"), "Mark as read");
    EXPECT_EQ(set.value("wipe"), "Unmark \"wipe on panic\"");
    navigator->pop();

    // The hidden chats' screen is set in SetUp, so a missing "hide" here comes from the chat being
    // notes (3) or a request (4), not from the hidden chats being out of reach.
    for (const qint64 chatId : {3, 4}) {
        open(chatId);
        EXPECT_EQ(entry("hide"), nullptr) << chatId;
        EXPECT_NE(entry("pin"), nullptr) << chatId;
        navigator->pop();
        screens::settle();
    }
}

TEST_F(ChatRowMenuTest, ThePinLimitCountsHiddenArchivedAndRequestChatsAndUnpinningAlwaysWorks) {
    // Three pins fill the limit with chats that are a request, archived and hidden. Chat 1 would
    // be the fourth, so it is refused although none of the pinned chats is an ordinary one.
    for (const qint64 chatId : {4, 5, 6}) await(session().setChatLocal(chatId, Json{{"pinned", true}}));
    choose(1, "pin");
    EXPECT_EQ(popupText(), "You can pin up to 3 chats. Unpin one first.");
    EXPECT_FALSE(local(1).contains("pinned"));

    // Clears the refusal, so that the empty popup text below can only mean that unpinning said
    // nothing.
    hideToasts();
    // Unpinning works with the limit full and brings the count from 3 to 2, which leaves room for
    // chat 1 afterwards.
    choose(6, "pin");
    EXPECT_FALSE(local(6).contains("pinned"));
    EXPECT_EQ(popupText(), QString());
    choose(1, "pin");
    EXPECT_EQ(local(1).value("pinned", Json()), Json(true));
}

TEST_F(ChatRowMenuTest, SwitchesAreWrittenAsTrueOrRemoved) {
    choose(2, "fav");
    choose(2, "wipe");
    EXPECT_EQ(local(2), (Json{{"fav", true}, {"wipe", true}}));
    choose(2, "fav");
    choose(2, "wipe");
    // Comparing the whole map proves the keys are gone; a leftover {"fav": false} would fail here.
    EXPECT_EQ(local(2), Json::object());

    // Marking as read clears both the count and the mark; the next menu offers the mark again.
    await(session().setChatLocal(2, Json{{"unread", 3}, {"marked_unread", true}}));
    choose(2, "unread");
    EXPECT_EQ(local(2), Json::object());
    open(2);
    EXPECT_EQ(entries().value("unread"), "Mark as unread");
    pick("unread");
    EXPECT_EQ(local(2), (Json{{"marked_unread", true}}));

    // Unmuting a chat muted until later removes the flag and the time and keeps the mention options.
    await(session().setChatLocal(
        2, Json{{"marked_unread", nullptr}, {"muted_until", "2026-12-20T12:00:00.000Z"}, {"mute_hl", false}, {"no_everyone", true}}));
    // A muted_until with no muted flag already counts as muted while that time lies ahead. This
    // must hold before the tap: otherwise "mute" would ask how long, and choose() would wait for
    // an answer that never comes.
    ASSERT_TRUE(session().chatById(2)->muted());
    choose(2, "mute");
    EXPECT_EQ(local(2), (Json{{"mute_hl", false}, {"no_everyone", true}}));
}

TEST_F(ChatRowMenuTest, MutingAsksHowLongAndWritesTheAnswerButADismissalChangesNothing) {
    open(2);
    // Does not wait, because the menu finishes only after the mute sheet is answered.
    pick("mute", false);
    // The mute sheet shows over the pane; the menu waits for it.
    auto* always = navigator->findChild<QAbstractButton*>("mute-always");
    ASSERT_NE(always, nullptr);
    EXPECT_NE(navigator->findChild<QWidget*>("mute-everyone"), nullptr) << "a group offers @everyone";
    always->click();
    // Waits for the written state and not for the tap, since the write happens after the sheet has
    // closed.
    ASSERT_TRUE(test::waitUntil([&] { return session().chatById(2)->muted(); }, 3000));
    EXPECT_EQ(local(2).value("muted", Json()), Json(true));

    open(1);
    pick("mute", false);
    ASSERT_NE(navigator->findChild<QAbstractButton*>("mute-8h"), nullptr);
    EXPECT_EQ(navigator->findChild<QWidget*>("mute-everyone"), nullptr);
    // Closes the mute sheet without an answer. The menu must still end, and the local map must
    // stay empty.
    navigator->pop();
    ASSERT_TRUE(test::waitUntil([&] { return *done; }, 3000));
    EXPECT_EQ(local(1), Json::object());
}

TEST_F(ChatRowMenuTest, ArchivingOffersAnUndoThatBringsTheChatBack) {
    choose(1, "archive");
    EXPECT_EQ(local(1), (Json{{"archived", true}}));
    ASSERT_EQ(popupText(), "Chat archived");
    auto* undo = currentPopup()->findChild<QPushButton*>();
    ASSERT_NE(undo, nullptr);
    EXPECT_EQ(undo->text(), "Undo");
    undo->click();
    // The undo runs after the menu has already finished, so the done flag says nothing about it;
    // the test waits for the chat's own state.
    ASSERT_TRUE(test::waitUntil([&] { return !session().chatById(1)->archived(); }, 3000));
    EXPECT_EQ(local(1), Json::object());

    // Unarchiving says nothing.
    hideToasts();
    choose(5, "archive");
    EXPECT_FALSE(session().chatById(5)->archived());
    EXPECT_EQ(popupText(), QString());
}

// With no way into the hidden chats (no vault and no vault screen) nothing offers to hide a chat.
TEST_F(ChatRowMenuTest, HidingIsOfferedOnlyWhileTheHiddenChatsCanBeReached) {
    // Takes away the screen while no vault exists, which closes both ways in. Creating the vault
    // further down brings the entry back although the hook stays null, so either one is enough.
    VaultEntry::screen = nullptr;
    open(1);
    EXPECT_EQ(entry("hide"), nullptr);
    EXPECT_NE(entry("pin"), nullptr);
    navigator->pop();
    ASSERT_TRUE(test::waitUntil([&] { return *done; }, 3000));
    await(session().createVault(QStringLiteral("2468")));
    open(1);
    EXPECT_NE(entry("hide"), nullptr);
    navigator->pop();
    ASSERT_TRUE(test::waitUntil([&] { return *done; }, 3000));
}

TEST_F(ChatRowMenuTest, HidingWithoutAVaultLeadsToItsSetUpAndWithOneMovesTheChat) {
    choose(1, "hide");
    ASSERT_EQ(popupText(), "Set up hidden chats first.");
    auto* setUp = currentPopup()->findChild<QPushButton*>();
    ASSERT_NE(setUp, nullptr);
    EXPECT_EQ(setUp->text(), "Set up");
    setUp->click();
    // Counted right after the click: the toast's button calls the callback passed to the menu
    // directly, without a wait.
    EXPECT_EQ(vaultOpened, 1);
    EXPECT_FALSE(session().chatById(1)->inVault());

    // The old toast has to go first, or the wait for a non-empty popup text below would be met by
    // it at once.
    hideToasts();
    await(session().createVault(QStringLiteral("2468")));
    // Gives the chat a readable stored row, so the check at the end can prove that moving the chat
    // to the vault removes it.
    addMessage(1, QStringLiteral("m1"), QStringLiteral("see you"), test::at(0, 9));
    choose(1, "hide");
    ASSERT_TRUE(test::waitUntil([&] { return session().chatById(1)->inVault(); }, 5000));
    ASSERT_TRUE(test::waitUntil([&] { return !popupText().isEmpty(); }, 3000));
    EXPECT_EQ(popupText(), "Hidden. It's in Hidden chats (Chats ⋮ menu).");
    EXPECT_EQ(await(session().store().message(QStringLiteral("m1"))), std::nullopt) << "no readable row is left";
}

TEST_F(ChatRowMenuTest, OnceThePaneHasGoneTheWritesStillHappenAndNothingShows) {
    open(1);
    // The button is fetched first and stays valid after the pane is deleted, because the sheet
    // belongs to the navigator.
    QAbstractButton* archive = entry("archive");
    delete pane.data();
    archive->click();
    ASSERT_TRUE(test::waitUntil([&] { return *done; }, 3000));
    EXPECT_EQ(local(1), (Json{{"archived", true}}));
    EXPECT_EQ(currentPopup(), nullptr);

    // No mute question without the pane.
    pane = new QWidget(home);
    open(2);
    QAbstractButton* mute = entry("mute");
    delete pane.data();
    mute->click();
    ASSERT_TRUE(test::waitUntil([&] { return *done; }, 3000));
    // The menu has ended without asking, so with no duration chosen nothing is written either.
    EXPECT_EQ(navigator->findChild<QWidget*>("mute-sheet"), nullptr);
    EXPECT_EQ(local(2), Json::object());
}

// ---- Broadcast ----

TEST(BroadcastCandidates, RequestsHiddenChatsAndNotesAreLeftOutInTheSessionsOrder) {
    // The ids are deliberately unsorted: the result 9, 2, 1 shows that the given order is kept.
    // Archived and left_behind chats stay in; solo, request and vault ones drop out.
    QList<ChatInfo> chats;
    for (const Json& row : {Json{{"id", 9}, {"type", "group"}, {"local", {{"archived", true}}}},
                            Json{{"id", 3}, {"solo", true}}, Json{{"id", 4}, {"request", true}},
                            Json{{"id", 6}, {"local", {{"vault", true}}}}, Json{{"id", 2}, {"left_behind", true}},
                            Json{{"id", 1}}})
        chats << ChatInfo(row);
    QList<qint64> ids;
    for (const ChatInfo& chat : broadcastCandidates(chats)) ids << *chat.id();
    EXPECT_EQ(ids, (QList<qint64>{9, 2, 1}));
}

TEST_F(ChatRowMenuTest, ABroadcastWithNothingTickedOrABlankTextSendsNothingAndSaysNothing) {
    // Two refusals in turn: a proper text with no chat ticked, then a ticked chat with a text of
    // nothing but spaces and a line break.
    for (const auto& [tick, text] : {std::pair{false, QStringLiteral("Hello all")}, std::pair{true, QStringLiteral("   \n ")}}) {
        auto finished = std::make_shared<bool>(false);
        runDetached(runBroadcast(pane, QPointer<Session>(&session()), finished), "test");
        screens::settle();
        auto* dialog = navigator->findChild<BroadcastDialog*>();
        ASSERT_NE(dialog, nullptr);
        // Archived chats and groups are candidates; notes, requests and hidden chats are not.
        EXPECT_EQ(dialog->model()->rowCount(), 3);
        dialog->message()->setText(text);
        if (tick) {
            QListView* list = dialog->list();
            // Goes through a real click, so the list's own ticking is tested and not just the
            // model's toggle(). An item view takes its mouse events on the viewport, and
            // visualRect() is in the viewport's coordinates.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(dialog->model()->index(1)).center());
            EXPECT_EQ(dialog->model()->ticked(), QList<qint64>{2});
        }
        dialog->findChild<QPushButton*>("broadcast-send")->click();
        ASSERT_TRUE(test::waitUntil([&] { return *finished; }, 3000));
        screens::settle();
        EXPECT_EQ(currentPopup(), nullptr);
        // Nothing went towards any chat: no recipients asked for, no message posted.
        for (const test::Request& request : server.requests())
            EXPECT_FALSE(request.path.contains(QStringLiteral("/chats/")) || request.path.contains(QStringLiteral("messages")))
                << request.path.toStdString();
    }
}

// Fetching the keys answers 503 for both chats, so neither message can go out now. Each must still
// be stored with its text trimmed and the queued flag set, and the toast counts both.
TEST_F(ChatRowMenuTest, ASendTheServerCannotTakeNowWaitsInItsQueueAndCountsAsSent) {
    for (const char* path : {"/api/v1/chats/1/keys", "/api/v1/chats/2/keys"})
        server.on("GET", QString::fromLatin1(path), test::Reply::json(Json{{"message", "Try later"}}, 503));
    auto finished = std::make_shared<bool>(false);
    runDetached(runBroadcast(pane, QPointer<Session>(&session()), finished), "test");
    screens::settle();
    auto* dialog = navigator->findChild<BroadcastDialog*>();
    ASSERT_NE(dialog, nullptr);
    // Row 1 is chat 2 and row 0 is chat 1, so the ticking order is the reverse of the list's.
    dialog->model()->toggle(1);
    dialog->model()->toggle(0);
    dialog->message()->setText(QStringLiteral(" Back at six "));
    dialog->findChild<QPushButton*>("broadcast-send")->click();
    ASSERT_TRUE(test::waitUntil([&] { return *finished; }, 10000));
    screens::settle();
    ASSERT_NE(currentPopup(), nullptr);
    EXPECT_EQ(currentPopup()->text(), "Sent to 2 chats");
    for (const qint64 chatId : {1, 2}) {
        const std::vector<Json> rows = await(session().store().messagesOf(chatId));
        ASSERT_EQ(rows.size(), 1u) << chatId;
        EXPECT_EQ(json::string(rows.front(), "body"), "Back at six");
        EXPECT_TRUE(json::flag(rows.front(), "queued")) << chatId;
    }
}

TEST_F(ChatRowMenuTest, TheBroadcastDialogKeepsTheOrderOfTicking) {
    // Needs neither the navigator nor the coroutine, since only the model's bookkeeping is tested.
    BroadcastDialog dialog(broadcastCandidates(session().chats()));
    BroadcastModel* model = dialog.model();
    model->toggle(2);
    model->toggle(0);
    model->toggle(1);
    // The ticks go 2, 0, 1, then lose 2 and gain it again at the end, leaving rows 0, 1, 2. Had
    // the chat kept its old place, the order would be 2, 0, 1.
    model->toggle(2);  // unticked again
    model->toggle(2);  // and ticked last
    QList<qint64> order;
    for (int row : {0, 1, 2}) order << model->index(row).data(BroadcastModel::kChatIdRole).toLongLong();
    EXPECT_EQ(model->ticked(), (QList<qint64>{order[0], order[1], order[2]}));
    EXPECT_EQ(model->index(0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
}

TEST_F(ChatRowMenuTest, BroadcastPicture) {
    auto finished = std::make_shared<bool>(false);
    runDetached(runBroadcast(pane, QPointer<Session>(&session()), finished), "test");
    screens::settle();
    auto* dialog = navigator->findChild<BroadcastDialog*>();
    ASSERT_NE(dialog, nullptr);
    dialog->message()->setText(QStringLiteral("The picnic moves to Sunday at noon.\nBring a blanket!"));
    dialog->model()->toggle(0);
    dialog->model()->toggle(2);
    screens::save(navigator.get(), QStringLiteral("chats-menu-broadcast"), {480, 800});
    // Closing the dialog ends the coroutine too; waiting for that keeps it from running on into
    // TearDown.
    navigator->pop();
    ASSERT_TRUE(test::waitUntil([&] { return *finished; }, 3000));
}

}  // namespace
