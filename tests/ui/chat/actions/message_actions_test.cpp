// The message actions on a chat screen over a session harness: the menu sheet and the pop-up, deleting
// with the 5-second undo, the delete dialog, the failed-message sheet, selection mode with its bar, the
// emoji picker, the forward and pin sheets, the hover arrow and the touch swipe. Pictures of each.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPointingDevice>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/base/json.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"
#include "ui/chat/actions/emoji_grid.h"
#include "ui/chat/actions/forward_sheet.h"
#include "ui/chat/actions/hover_arrow.h"
#include "ui/chat/actions/message_actions.h"
#include "ui/chat/actions/message_context_menu.h"
#include "ui/chat/actions/message_menu_sheet.h"
#include "ui/chat/actions/pin_for.h"
#include "ui/chat/actions/reaction_row.h"
#include "ui/chat/actions/selection.h"
#include "ui/chat/actions/swipe_to_reply.h"
#include "ui/chat/chat_frame.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using test::await;

constexpr qint64 kGroup = 40;
constexpr qint64 kDirect = 41;
constexpr qint64 kRequest = 42;
constexpr qint64 kVault = 43;

// The minute is padded to two digits, so 1 becomes 11:01, and it has to stay within 0 to 59. Rows
// not marked mine come from member 2 and have no "mine" key at all. Extra is applied last and can
// replace anything, such as the sender of m3 or the chat of d1.
Json row(const QString& id, int minute, bool mine, const QString& body, Json extra = Json::object()) {
    Json r{{"id", id.toStdString()}, {"chat_id", kGroup}, {"kind", "text"},
           {"at", QStringLiteral("2026-12-17T11:%1:00Z").arg(minute, 2, 10, QLatin1Char('0')).toStdString()},
           {"body", body.toStdString()}, {"status", 3}, {"from", mine ? 1 : 2}};
    if (mine) r["mine"] = true;
    r.update(extra);
    return r;
}

// Real screens over a real store in a session, with no menu faked. Tests act through
// MessageActions or the mouse, then check the screen, the store or both, since a deleted message
// leaves the list before it leaves the store.
class MessageActionsTest : public test::SessionHarness {
protected:
    void SetUp() override {
        buildTheme(false);
        // Without animations the rows are at their final places once the window settles, which the
        // tests that use row rectangles need.
        MessageListView::setAnimationsForTest(false);
        openSession(QStringLiteral("message-actions.db"));
        Json members = Json::array({Json{{"member_id", 1}, {"user_id", 1}, {"username", "alice"}, {"you", true}},
                                    Json{{"member_id", 2}, {"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}},
                                    Json{{"member_id", 3}, {"user_id", 3}, {"display_name", "Cal Ortiz"}}});
        await(store->putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"},
                                          {"member_count", 3}, {"members", members}}));
        await(store->putChat(kDirect, Json{{"id", kDirect}, {"type", "direct"},
                                           {"other", Json{{"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}}},
                                           {"members", Json::array({Json{{"member_id", 1}, {"you", true}},
                                                                    Json{{"member_id", 2}, {"username", "bea"}}})}}));
        await(store->putChat(kRequest, Json{{"id", kRequest}, {"type", "direct"}, {"request", true}, {"title", "Stranger"}}));
        await(store->putChat(kVault, Json{{"id", kVault}, {"type", "group"}, {"title", "Hidden one"}}));
        await(store->setLocal(kGroup, Json{{"my_member", 1}, {"last_text", "Bring the twine"}}));
        await(store->setLocal(kVault, Json{{"vault", true}}));
        // Reads the chats back out of the store, so it has to come after the writes above. Without
        // it the session wouldn't have the chats the tests open.
        await(session->loadCachedChats());
        // Reactions are keyed by member id: 2 and 3 gave a thumb and 1, the user, a heart. The
        // menu test relies on that heart. m3 is moved to member 3, so the chat has two other
        // senders.
        for (const Json& r : {row("m1", 1, false, "Seed potatoes are in at the shed, first come first served", Json{{"reactions", Json{{"2", "👍"}, {"3", "👍"}, {"1", "❤️"}}}}),
                              row("m2", 2, true, "I'll take a bag for bed four"),
                              row("m3", 3, false, "Who has the key to the water butt?", Json{{"from", 3}}),
                              row("m4", 4, true, "Me, I'll leave it under the pot")})
            await(store->putMessage(r));
    }
    // The window goes before the harness closes the session, because the chat screen was built on
    // that session. Manual time and the animation switch are static settings that would carry over
    // into the next test, so both are put back.
    void TearDown() override {
        hideToasts();
        window.reset();
        screens::settle();
        ClockTimer::useManualTimeForTest(false);
        MessageListView::setAnimationsForTest(true);
        test::SessionHarness::TearDown();
        buildTheme(false);
    }

    // An empty home page sits under the chat, so popping the chat leaves the window with a page.
    // The picker test depends on the height of 800 set here.
    ChatScreen* show(qint64 chatId = kGroup) {
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        screen = new ChatScreen(*session, chatId);
        window->push(screen, QStringLiteral("chat"));
        window->resize(1280, 800);
        window->show();
        settle();
        return screen;
    }
    // The condition never holds, so each round runs the event loop for its full 5 ms. Four rounds
    // let a chain of queued steps finish, such as a sheet closing, its coroutine resuming and the
    // next page opening.
    static void settle() {
        for (int i = 0; i < 4; ++i) {
            screens::settle();
            test::waitUntil([] { return false; }, 5);
        }
    }
    MessageActions* actions() const { return MessageActions::of(screen); }
    // Looks only at what the screen has loaded. A message put in the store after show() needs a
    // reload() first. If the id is missing, the test is marked as failed and goes on with an empty
    // message.
    Msg msg(const QString& id) const {
        for (const Msg& m : screen->messages())
            if (messageIdOf(m) == id) return m;
        ADD_FAILURE() << "no message " << id.toStdString();
        return Msg(Json::object());
    }
    // Hidden widgets are found too, so a non-null result proves only that the widget was built.
    // Tests that care whether it can be seen ask isVisible() as well.
    template <class T = QWidget>
    T* find(const QString& name) const {
        return window->findChild<T*>(name);
    }
    // Sends real mouse events to the button and then settles. A missing button fails the test, but
    // the assertion returns only from this helper, so the caller carries on.
    void click(const QString& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
    QString topRoute() const { return window->top() ? window->top()->name() : QString(); }
    // Asks the store and not the screen, so a message that is only hidden during its undo time
    // still counts as stored.
    bool stored(const QString& id) { return await(store->message(id)).has_value(); }
    // A toast may sit inside the window or be the current popup, so both places are tried, the
    // window first. No toast gives an empty string.
    QString toastText() const {
        auto* box = window->findChild<PopupBox*>();
        if (box) return box->text();
        if (PopupBox* popup = currentPopup()) return popup->text();
        return {};
    }

    std::unique_ptr<Navigator> window;
    // A QPointer, so it turns null by itself when the navigator deletes the chat. One test uses
    // that to prove the screen is gone.
    QPointer<ChatScreen> screen;
};

}  // namespace

TEST_F(MessageActionsTest, TheSheetShowsItsPartsAndMoreOpensTheRareActions) {
    show();
    // Detached because menu() doesn't finish until the sheet closes. Awaiting it here would leave
    // the test waiting for a choice it hasn't made yet.
    runDetached(actions()->menu(msg("m1")), nullptr);
    settle();
    ASSERT_EQ(topRoute(), "messageMenu");
    auto* menu = find<MessageMenu>(QStringLiteral("message-menu"));
    ASSERT_NE(menu, nullptr);
    EXPECT_NE(find(QStringLiteral("menu-preview")), nullptr);
    EXPECT_NE(find(QStringLiteral("msg-react-👍")), nullptr);
    // My heart is lit; there is no extra button since it is one of the six.
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("msg-react-❤️"))->isChecked());
    EXPECT_EQ(find(QStringLiteral("msg-react-mine")), nullptr);
    EXPECT_NE(find(QStringLiteral("msg-report")), nullptr);
    // The rare actions are built with the sheet and kept hidden, so the check is on visibility and
    // not on null.
    EXPECT_FALSE(find(QStringLiteral("msg-select"))->isVisible());
    screens::save(window.get(), QStringLiteral("chat-actions-menu-sheet-theirs"));
    click(QStringLiteral("msg-more"));
    EXPECT_TRUE(menu->more());
    EXPECT_TRUE(find(QStringLiteral("msg-select"))->isVisible());
    EXPECT_EQ(find<QAbstractButton>(QStringLiteral("msg-more"))->accessibleName(), "Less");
    screens::save(window.get(), QStringLiteral("chat-actions-menu-sheet-more"));

    // "Select" closes the sheet and starts selection mode with the message.
    click(QStringLiteral("msg-select"));
    EXPECT_EQ(topRoute(), "chat");
    EXPECT_EQ(screen->selected(), QSet<QString>({"m1"}));
    EXPECT_TRUE(actions()->selectionBar()->isVisible());
    // The selection bar takes the place of the chat's top bar, and the two aren't shown together.
    EXPECT_FALSE(screen->findChild<ChatTopBar*>()->isVisible());
}

TEST_F(MessageActionsTest, TheSheetKeysCloseItWithWhatWasPicked) {
    show();
    // A reaction of mine outside the six shows as a seventh, lit button keyed "mine".
    auto content = menuSheetOf(msg("m2"), *screen->chat(), {}, {});
    // Set by hand on the content, so the store needs no such reaction. The row then holds the six
    // fixed ones plus this one, which gives the 7 checked below.
    content.mine = QStringLiteral("🔥");
    auto* sheet = new MessageMenu(content, menuPreviewTint(msg("m2"), *screen->chat()));
    QVariant picked;
    // The lambda captures nothing and takes pointers as arguments, because the coroutine outlives
    // the lambda object. The arguments are copied into its frame. What they point to must last
    // until the sheet closes, which the click below brings about.
    runDetached([](Navigator* root, QWidget* content, QVariant* out) -> QCoro::Task<void> {
        *out = co_await root->showForResult(content, RouteKind::Sheet, QStringLiteral("sheet"));
    }(window.get(), sheet, &picked), nullptr);
    settle();
    auto* row = find<ReactionRow>(QStringLiteral("msg-react-row"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->shown().size(), 7);
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("msg-react-mine"))->isChecked());
    screens::save(window.get(), QStringLiteral("chat-actions-menu-sheet-mine"));
    click(QStringLiteral("msg-react-😂"));
    EXPECT_EQ(picked.toString(), QStringLiteral("react:😂"));
}

TEST_F(MessageActionsTest, ThePopupStarsAndAPendingMessageHasNoMenu) {
    show();
    // Passing a global position is what selects the pop-up. The same call without one opens the
    // sheet, as the first test shows.
    const QPoint at = screen->listView()->viewport()->mapToGlobal(QPoint(300, 300));
    runDetached(actions()->menu(msg("m2"), at), nullptr);
    settle();
    ASSERT_EQ(topRoute(), "messageMenuAt");
    EXPECT_NE(find(QStringLiteral("ctx-edit")), nullptr);
    EXPECT_EQ(find(QStringLiteral("ctx-report")), nullptr);
    screens::save(window.get(), QStringLiteral("chat-actions-popup-mine"));
    click(QStringLiteral("ctx-star"));
    // The star is written after the click has returned, so the store is asked repeatedly until the
    // flag is there.
    EXPECT_TRUE(test::waitUntil([&] { return json::flag(await(store->message("m2")).value_or(Json::object()), "star"); }));
    EXPECT_TRUE(test::waitUntil([&] { settle(); return toastText() == "Starred"; }));

    // A pending message: no sheet, no pop-up, and a preset key does nothing.
    await(store->putMessage(row("p1", 5, true, "Still going", Json{{"pending", true}, {"status", 0}})));
    // Brings p1 into the screen's list. Without it msg() wouldn't find the message and would fail
    // the test.
    await(screen->reload());
    settle();
    // Awaited directly, unlike the other calls: for a pending message menu() must return at once,
    // with no menu for anyone to close.
    await(actions()->menu(msg("p1")));
    await(actions()->menu(msg("p1"), at));
    await(actions()->menu(msg("p1"), std::nullopt, QStringLiteral("select")));
    actions()->addSelect(msg("p1"));
    EXPECT_EQ(topRoute(), "chat");
    EXPECT_TRUE(screen->selected().isEmpty());
}

TEST_F(MessageActionsTest, DeleteForMeHidesAtOnceUndoRestoresAndAfterFiveSecondsTheRowIsGone) {
    // Switched on before any delete, so the undo timer runs on the manual clock and moves only
    // when the test advances it.
    ClockTimer::useManualTimeForTest(true);
    show();
    actions()->deleteForMe(msg("m2"));
    settle();
    // The row leaves the list at once, while the store keeps the message until the undo time is
    // over.
    EXPECT_EQ(screen->listModel()->rowOf("m2"), -1);
    EXPECT_EQ(toastText(), "Message deleted");
    // Undo within 5 s: back in place, the store untouched.
    ClockTimer::advanceForTest(4'000ms);
    auto* undo = window->findChild<QPushButton*>(QStringLiteral("toast-action"));
    if (!undo) undo = currentPopup() ? currentPopup()->findChild<QPushButton*>(QStringLiteral("toast-action")) : nullptr;
    ASSERT_NE(undo, nullptr);
    QTest::mouseClick(undo, Qt::LeftButton);
    settle();
    EXPECT_GE(screen->listModel()->rowOf("m2"), 0);
    // Brings the total to 4,000 + 2,000 = 6,000 ms, past the 5 seconds. A timer that Undo had
    // failed to stop would have fired by now and removed m2.
    ClockTimer::advanceForTest(2'000ms);
    settle();
    EXPECT_TRUE(stored("m2"));

    // Left alone: gone from the store after 5 s and from the hidden set.
    actions()->deleteForMe(msg("m4"));
    // Stops one millisecond short to pin the limit down: at 4,999 ms the message is still stored,
    // and the next step makes it 5,000 ms exactly.
    ClockTimer::advanceForTest(4'999ms);
    settle();
    EXPECT_TRUE(stored("m4"));
    ClockTimer::advanceForTest(1ms);
    EXPECT_TRUE(test::waitUntil([&] { settle(); return !stored("m4"); }));
    EXPECT_TRUE(test::waitUntil([&] { settle(); return screen->hidden().isEmpty(); }));
    // Checked after the hidden set is empty. From then on only the delete itself keeps the row
    // away, so a row that had merely been hidden would be back.
    EXPECT_EQ(screen->listModel()->rowOf("m4"), -1);
    EXPECT_TRUE(actions()->waitingDeletes().isEmpty());
}

TEST_F(MessageActionsTest, ClosingTheChatWithinTheUndoTimeDeletesAtOnce) {
    ClockTimer::useManualTimeForTest(true);
    show();
    actions()->deleteForMe(msg("m3"));
    settle();
    // The manual clock is never advanced in this test, so the 5-second timer can't be what deletes
    // m3. Closing the chat has to do it.
    window->pop();
    settle();
    EXPECT_TRUE(screen.isNull());
    EXPECT_TRUE(test::waitUntil([&] { return !stored("m3"); }));
}

TEST_F(MessageActionsTest, TheDeleteDialogOffersForEveryoneOnlyWhereAllowed) {
    show();
    // Someone else's message, me a plain member: only "Delete for me".
    runDetached(actions()->menu(msg("m3"), std::nullopt, QStringLiteral("delete-ask")), nullptr);
    settle();
    ASSERT_EQ(topRoute(), "deleteMessage");
    EXPECT_EQ(find(QStringLiteral("delete-everyone")), nullptr);
    EXPECT_EQ(find<QLabel>(QStringLiteral("delete-text"))->text(), "It goes from this device. The others keep theirs.");
    // Cancelling has to leave both sides alone: the message stays in the store and its row stays
    // in the list.
    click(QStringLiteral("delete-cancel"));
    EXPECT_TRUE(stored("m3"));
    EXPECT_GE(screen->listModel()->rowOf("m3"), 0);

    runDetached(actions()->menu(msg("m2"), std::nullopt, QStringLiteral("delete-ask")), nullptr);
    settle();
    ASSERT_NE(find(QStringLiteral("delete-everyone")), nullptr);
    EXPECT_EQ(find<QLabel>(QStringLiteral("delete-text"))->text(), "For everyone: it goes from every device that has it.");
    screens::save(window.get(), QStringLiteral("chat-actions-delete-dialog"));
    click(QStringLiteral("delete-me"));
    // Being in the hidden set shows that the dialog's choice takes the usual route with an undo
    // time and doesn't delete straight away.
    EXPECT_TRUE(screen->hidden().contains("m2"));
}

TEST_F(MessageActionsTest, TheFailedSheetDeletesAtOnceAndRetryThatCannotSendSaysSo) {
    // Stored before show(), so the screen loads it without a reload. It is a poll with an empty
    // body, and that is the case where Retry answers with a toast.
    await(store->putMessage(row("f1", 6, true, QString(), Json{{"failed", true}, {"kind", "poll"}, {"status", 0}})));
    show();
    runDetached(actions()->failedMenu(msg("f1")), nullptr);
    settle();
    ASSERT_NE(find(QStringLiteral("retry")), nullptr);
    screens::save(window.get(), QStringLiteral("chat-actions-failed-sheet"));
    click(QStringLiteral("retry"));
    EXPECT_TRUE(test::waitUntil([&] { settle(); return toastText() == "This one can't be sent again from here. Please send it again."; }));
    hideToasts();

    runDetached(actions()->failedMenu(msg("f1")), nullptr);
    settle();
    click(QStringLiteral("failed-delete"));
    EXPECT_TRUE(test::waitUntil([&] { settle(); return !stored("f1"); }));
    EXPECT_TRUE(test::waitUntil([&] { return screen->listModel()->rowOf("f1") < 0; }));
    // No clock was advanced and nothing is waiting, so deleting a failed message skips the undo
    // time altogether.
    EXPECT_TRUE(actions()->waitingDeletes().isEmpty());
}

TEST_F(MessageActionsTest, SelectionModeBarCopyStarAndDeleteSeveral) {
    show();
    actions()->addSelect(msg("m1"));
    actions()->toggleSelect(msg("m3"));
    settle();
    SelectionBar* bar = actions()->selectionBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(find<QLabel>(QStringLiteral("select-count"))->text(), "2");
    // Reply needs a single message, so its button is hidden with two selected, while Forward works
    // for several.
    EXPECT_FALSE(find(QStringLiteral("select-reply"))->isVisible());
    EXPECT_TRUE(find(QStringLiteral("select-forward"))->isVisible());
    EXPECT_EQ(find<QAbstractButton>(QStringLiteral("select-star"))->accessibleName(), "Star");
    screens::save(window.get(), QStringLiteral("chat-actions-selection-two"));

    // The "More" menu of two: only "React".
    click(QStringLiteral("select-more"));
    ASSERT_EQ(topRoute(), "selectionMore");
    EXPECT_NE(find(QStringLiteral("select-react")), nullptr);
    EXPECT_EQ(find(QStringLiteral("select-info")), nullptr);
    EXPECT_EQ(find(QStringLiteral("select-options")), nullptr);
    screens::save(window.get(), QStringLiteral("chat-actions-selection-more"));
    // Closes the menu without a choice, so both messages are still selected for the copy that
    // follows.
    window->pop();
    settle();

    // Copy: two lines with time and sender, then the selection ends.
    click(QStringLiteral("select-copy"));
    const QString copied = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(copied.contains("Seed potatoes") && copied.contains("water butt")) << copied.toStdString();
    EXPECT_TRUE(screen->selected().isEmpty());
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(screen->findChild<ChatTopBar*>()->isVisible());

    // Star all, then they are all starred and the bar offers "Unstar".
    actions()->addSelect(msg("m1"));
    actions()->addSelect(msg("m2"));
    settle();
    click(QStringLiteral("select-star"));
    EXPECT_TRUE(test::waitUntil([&] { settle(); return toastText() == "2 messages starred"; }));
    // The screen still holds the messages as they were before starring. The bar decides between
    // "Star" and "Unstar" from the messages it is given, so they are loaded again first.
    await(screen->reload());
    actions()->addSelect(msg("m1"));
    actions()->addSelect(msg("m2"));
    settle();
    EXPECT_EQ(find<QAbstractButton>(QStringLiteral("select-star"))->accessibleName(), "Unstar");
    // m1 and m2 are still selected here. Left in, m1 would join m2, m3 and m4 below, and the title
    // would count 4 messages instead of 3.
    screen->setSelected({});

    // Delete three: the confirmation's title counts them; they go with "3 messages deleted".
    ClockTimer::useManualTimeForTest(true);
    for (const char* id : {"m2", "m3", "m4"}) actions()->addSelect(msg(id));
    settle();
    click(QStringLiteral("select-delete"));
    ASSERT_EQ(topRoute(), "confirm");
    EXPECT_EQ(find<QLabel>(QStringLiteral("dialog-title"))->text(), "Delete 3 messages?");
    click(QStringLiteral("confirm-yes"));
    EXPECT_TRUE(screen->selected().isEmpty());
    // The clock stands still from here on, so all three stay in their undo time and the hidden set
    // keeps its size.
    EXPECT_EQ(screen->hidden().size(), 3);
    EXPECT_EQ(toastText(), "3 messages deleted");
}

TEST_F(MessageActionsTest, CancellingThePinLengthPinsNothingAndKeepsTheSelection) {
    show(kDirect);
    // Written after the chat is shown, so the reload below is needed. The extra object moves the
    // row from the default group into the direct chat.
    await(store->putMessage(row("d1", 7, false, "Pin me", Json{{"chat_id", kDirect}})));
    await(screen->reload());
    settle();
    actions()->addSelect(msg("d1"));
    // Goes straight to the pin action, as if it had been picked from the bar's "More" menu, and
    // stays suspended while the sheet with the lengths is open.
    runDetached(actions()->selectionMore(QStringLiteral("pin")), nullptr);
    settle();
    ASSERT_NE(find(QStringLiteral("pin-for-24")), nullptr);
    EXPECT_NE(find(QStringLiteral("pin-for-168")), nullptr);
    EXPECT_NE(find(QStringLiteral("pin-for-720")), nullptr);
    screens::save(window.get(), QStringLiteral("chat-actions-pin-for"));
    window->pop();
    settle();
    // Closing the sheet counts as no choice. The selection has to survive it, so that the user can
    // try again without picking the message a second time.
    EXPECT_EQ(screen->selected(), QSet<QString>({"d1"}));
    EXPECT_TRUE(screen->chat()->pins().isEmpty());
}

TEST_F(MessageActionsTest, TheForwardSheetLeavesOutRequestsAndTheVaultAndDecliningKeepsItOpen) {
    show();
    // Starts at -1, which is neither a chat nor the empty value, so a picker that never finished
    // can't pass for one that did.
    std::optional<qint64> chosen = -1;
    runDetached([](QWidget* context, Session* s, std::optional<qint64>* out) -> QCoro::Task<void> {
        *out = co_await pickForwardChat(context, s);
    }(screen, session.get(), &chosen), nullptr);
    settle();
    EXPECT_NE(find(QStringLiteral("forward-to-40")), nullptr);
    EXPECT_NE(find(QStringLiteral("forward-to-41")), nullptr);
    // 42 is a message request and 43 is marked as in the vault in the store's local data. Neither
    // may be offered as a target.
    EXPECT_EQ(find(QStringLiteral("forward-to-42")), nullptr);
    EXPECT_EQ(find(QStringLiteral("forward-to-43")), nullptr);
    screens::save(window.get(), QStringLiteral("chat-actions-forward-sheet"));
    click(QStringLiteral("forward-to-41"));
    ASSERT_EQ(topRoute(), "confirm");
    // The direct chat has no title of its own, so the name is the other person's display name.
    EXPECT_EQ(find<QLabel>(QStringLiteral("dialog-title"))->text(), "Forward to Bea Marsh?");
    click(QStringLiteral("confirm-no"));
    // Answering no closes only the confirmation. The picker is still waiting underneath, so the
    // same chat can be tapped again.
    EXPECT_EQ(topRoute(), "showRowSheet");
    click(QStringLiteral("forward-to-41"));
    click(QStringLiteral("confirm-yes"));
    EXPECT_EQ(chosen, std::optional<qint64>(kDirect));
}

TEST_F(MessageActionsTest, TheEmojiPickerStartsOnSmileysAndHandsBackTheTappedEmoji) {
    show();
    std::optional<QString> picked = QStringLiteral("none");
    runDetached([](QWidget* context, std::optional<QString>* out) -> QCoro::Task<void> {
        *out = co_await pickAnyReaction(context);
    }(screen, &picked), nullptr);
    settle();
    auto* sheet = find(QStringLiteral("react-any"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->height(), 440);  // 0.55 of 800
    auto* grid = find<EmojiGrid>(QStringLiteral("emoji-grid"));
    EXPECT_EQ(grid->group(), 0);
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("emoji-group-0"))->isChecked());
    screens::save(window.get(), QStringLiteral("chat-actions-emoji-picker"));
    click(QStringLiteral("emoji-group-2"));
    int hearts = 0;
    // The tabs' names begin with "emoji-" too, so they are left out of the count. Otherwise the
    // number would be too high by one for each tab found inside the grid.
    for (QAbstractButton* b : grid->findChildren<QAbstractButton*>())
        if (b->objectName().startsWith("emoji-") && !b->objectName().startsWith("emoji-group-")) ++hearts;
    EXPECT_EQ(hearts, 31);
    click(QStringLiteral("emoji-group-1"));
    // The variation selector U+FE0F is part of the button's name and of the result. Without it the
    // name wouldn't match and the click would find no button.
    click(QString::fromUtf16(u"emoji-\U0001F590\uFE0F"));
    EXPECT_EQ(picked, QString::fromUtf16(u"\U0001F590\uFE0F"));
}

TEST_F(MessageActionsTest, TheHoverArrowShowsOverABubbleButNotWhileSelecting) {
    show();
    MessageListView* list = screen->listView();
    const int rowIndex = screen->listModel()->rowOf("m3");
    const QRect rect = list->rowRect(rowIndex);
    // Someone else's message sits at the left, so 40 pixels in from the row's left edge falls on
    // the bubble and not on the empty space beside it.
    const QPoint inside(rect.left() + 40, rect.center().y());
    QTest::mouseMove(list->viewport(), inside);
    settle();
    HoverArrowButton* arrow = actions()->hoverArrow()->button();
    EXPECT_TRUE(arrow->isVisible());
    EXPECT_EQ(actions()->hoverArrow()->hovered(), "m3");
    screens::save(window.get(), QStringLiteral("chat-actions-hover-arrow"));
    QTest::mouseClick(arrow, Qt::LeftButton);
    settle();
    EXPECT_EQ(topRoute(), "messageMenu");
    window->pop();
    settle();

    actions()->addSelect(msg("m1"));
    settle();
    // One pixel further on, so that the pointer really moves. The arrow has to stay away because a
    // message is selected, although the same bubble is under the pointer.
    QTest::mouseMove(list->viewport(), inside + QPoint(1, 0));
    settle();
    EXPECT_FALSE(arrow->isVisible());
}

TEST_F(MessageActionsTest, ATouchDragRightRepliesAndLeftSelects) {
    show();
    MessageListView* list = screen->listView();
    // The test's touch screen goes with the test.
    const std::unique_ptr<QPointingDevice> device(QTest::createTouchDevice());
    QPointingDevice* touch = device.get();
    const QRect rect = list->rowRect(screen->listModel()->rowOf("m3"));
    const QPoint start(rect.left() + 60, rect.center().y());
    // Each touchEvent() temporary sends its event when its statement ends, so press, moves and
    // release arrive one by one. Multiplying before dividing makes the last step land on dx: 70
    // gives 11, 23, 35, 46, 58, 70, while dividing first would stop at 66.
    auto drag = [&](int dx) {
        QTest::touchEvent(list->viewport(), touch).press(0, start);
        for (int step = 1; step <= 6; ++step)
            QTest::touchEvent(list->viewport(), touch).move(0, start + QPoint(dx * step / 6, 0));
        QTest::touchEvent(list->viewport(), touch).release(0, start + QPoint(dx, 0));
        settle();
    };
    // Too short to count, so nothing is replied to. The distance that triggers a reply lies above
    // 30 and no higher than 70.
    drag(30);
    EXPECT_FALSE(screen->replyTo().has_value());
    drag(70);
    ASSERT_TRUE(screen->replyTo().has_value());
    EXPECT_EQ(messageIdOf(*screen->replyTo()), "m3");
    // One tick after two drags to the right: the short one gave none, and the long one ticked once
    // although it sent several moves.
    EXPECT_EQ(actions()->ticks(), 1);
    drag(-70);
    EXPECT_EQ(screen->selected(), QSet<QString>({"m3"}));
}

// After "Reply", as after "Edit", the keyboard is in the composer: what is typed next lands there, whether the
// reply came from the menu sheet or straight from a picked key.
TEST_F(MessageActionsTest, AfterReplyOrEditTypingGoesIntoTheComposer) {
    show();
    window->activateWindow();
    // Qt reports a focus widget only for an active window, so without this wait the typing helper
    // would have no widget to type into.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* composer = qobject_cast<Composer*>(screen->composer());
    ASSERT_NE(composer, nullptr);
    // The keys go to whichever widget has the focus and not to the composer by name. Text arriving
    // in the composer therefore proves that the focus moved there.
    auto typed = [&](const QString& text) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClicks(focus, text);
        settle();
    };

    // The sheet's Reply.
    screen->listView()->setFocus();
    runDetached(actions()->menu(msg("m3")), "test");
    settle();
    click(QStringLiteral("msg-reply"));
    ASSERT_TRUE(screen->replyTo().has_value());
    typed(QStringLiteral("Under the pot"));
    EXPECT_EQ(composer->text(), QStringLiteral("Under the pot"));

    // A picked key, with the focus elsewhere first.
    composer->setText(QString());
    screen->listView()->setFocus();
    // A picked key acts without opening a menu, so the call can be awaited. The reply to m3 is
    // still set at this point and has to be replaced by m1.
    await(actions()->menu(msg("m1"), std::nullopt, QStringLiteral("reply")));
    settle();
    EXPECT_EQ(messageIdOf(*screen->replyTo()), "m1");
    typed(QStringLiteral("Me too"));
    EXPECT_EQ(composer->text(), QStringLiteral("Me too"));

    // Edit does the same, after the message's own text.
    screen->listView()->setFocus();
    await(actions()->menu(msg("m4"), std::nullopt, QStringLiteral("edit")));
    settle();
    ASSERT_TRUE(composer->editing().has_value());
    // The leading space matters: the typed text must land after the message's own words, which
    // shows that editing leaves the cursor at the end.
    typed(QStringLiteral(" today"));
    EXPECT_EQ(composer->text(), QStringLiteral("Me, I'll leave it under the pot today"));
}
