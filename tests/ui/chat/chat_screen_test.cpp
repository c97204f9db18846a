/*
 * Checks a chat screen on two levels: its rules as plain function calls, and the whole widget
 * shown in a navigator over a seeded session. JSON rows built by one helper either go into the
 * store or are handed straight to the screen through a replaced message loader, which lets a test
 * choose what is answered and when. After a load the tests let the event loop run, then read the
 * list model, scroll offsets, named child widgets and what was written back to the session. Store
 * changes show only after the chats or the screen are loaded again, so seeding comes before
 * opening or is followed by a reload. The clock, timers, theme, list animations and screen guard
 * are process-wide, so the fixture and some tests set them back when they end.
 */
#include "ui/chat/chat_screen.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <memory>

#include "core/app/screen_guard.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/completer.h"
#include "core/base/console.h"
#include "core/base/json.h"
#include "core/calls/call_engines.h"
#include "core/calls/group_call_manager.h"
#include "core/chat/aliases.h"
#include "core/chat/labels.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/session_harness.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/chat_frame.h"
#include "ui/chat/message_list_model.h"
#include "ui/chat/message_list_view.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using Kind = MessageListModel::RowKind;

constexpr qint64 kGroup = 40;
constexpr qint64 kDirect = 41;
// Stays out of the store, so opening it shows the screen for a chat that does not exist.
constexpr qint64 kUnknown = 99;

// Builds one stored message for the group. An empty body becomes "Message " plus the id, so
// row("a", ...) reads "Message a" and rows stay distinguishable without naming a text.
Json row(const QString& id, const QString& at, bool mine = false, const QString& body = {}, Json extra = Json::object()) {
    Json r{{"id", id.toStdString()}, {"chat_id", kGroup}, {"kind", "text"}, {"at", at.toStdString()},
           {"body", (body.isEmpty() ? QStringLiteral("Message ") + id : body).toStdString()}, {"status", 3}};
    // The key is left out rather than set to false, so incoming rows are tested in the form where
    // "mine" is absent.
    if (mine) r["mine"] = true;
    // Merged last so that extra wins over the defaults: a test can turn the kind into "callog" or
    // move the row to the direct chat by passing its own chat_id.
    r.update(extra);
    return r;
}

// Keeps the order given. Callers list rows oldest first, which is the order the screen's rules and
// loaders work with.
QList<Msg> msgs(const std::vector<Json>& rows) {
    QList<Msg> out;
    for (const Json& r : rows) out.append(Msg(r));
    return out;
}

QString id(const Msg& msg) {
    return json::string(msg.row(), "id");
}

// A loader's answer that is ready at once. The list is taken by value so the coroutine owns it and
// no caller's list has to outlive the task.
QCoro::Task<QList<Msg>> give(QList<Msg> list) {
    co_return list;
}

// The newest messages of a list, at most that many, as the screen asks for them.
QCoro::Task<QList<Msg>> newest(QList<Msg> list, qsizetype count) {
    // With 400 messages and a count of 100 this starts at index 300. The lower bound of 0 covers a
    // count larger than the list, which then gives the whole list.
    co_return list.mid(std::max<qsizetype>(0, list.size() - count));
}

// Takes the completer by value so the waiting coroutine holds its own copy; completing the copy
// kept in Loads::pending is what wakes it.
QCoro::Task<QList<Msg>> wait(Completer<QList<Msg>> completer) {
    co_return co_await completer;
}

// A loader whose answers the test gives one by one, in any order.
struct Loads {
    // In the order the screen asked. Answered completers stay in the list, so an index taken
    // before a reload still names the same request afterwards.
    QList<Completer<QList<Msg>>> pending;
    // Stands in for loadMessages: records the request first and returns a task that stays open
    // until the test completes it.
    QCoro::Task<QList<Msg>> next() {
        Completer<QList<Msg>> completer;
        pending.append(completer);
        return wait(completer);
    }
    // True while at least one request is unanswered. Tests loop on it because answering one load
    // can make the screen ask again.
    bool waiting() const {
        for (const auto& completer : pending)
            if (!completer.done()) return true;
        return false;
    }
};

// Opens a session with one group of three and one direct chat, and shows a ChatScreen for either.
// The session comes from the harness, and the screen refers to it, so the window has to go before
// the harness tears the session down.
class ChatScreenTest : public test::SessionHarness {
protected:
    // Animations are switched off so that offsets and pictures can be read right after a change
    // instead of somewhere along a movement.
    void SetUp() override {
        buildTheme(false);
        MessageListView::setAnimationsForTest(false);
        ScreenGuard::resetForTests();
        openSession(QStringLiteral("chat-screen.db"));
        // Alice is the signed-in user, marked by "you". The other two carry display names, which
        // is what the group's subtitle shows for them.
        Json members = Json::array({Json{{"member_id", 1}, {"user_id", 1}, {"username", "alice"}, {"you", true}},
                                    Json{{"member_id", 2}, {"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}},
                                    Json{{"member_id", 3}, {"user_id", 3}, {"username", "cal"}, {"display_name", "Cal Ortiz"}}});
        await(store->putChat(kGroup, Json{{"id", kGroup}, {"type", "group"}, {"title", "Allotment crew"},
                                          {"member_count", 3}, {"members", members}}));
        await(store->putChat(kDirect, Json{{"id", kDirect}, {"type", "direct"},
                                           {"other", Json{{"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}}},
                                           {"members", Json::array({Json{{"member_id", 1}, {"you", true}},
                                                                    Json{{"member_id", 2}, {"username", "bea"}, {"online", true}}})}}));
        // The chats were written to the store only; this makes the session read them, and the
        // screen looks chats up in the session.
        await(session->loadCachedChats());
    }
    // The order matters: the window with its screen is destroyed, pending work gets a chance to
    // finish, and only then does the harness close the session and store that this work may still
    // use.
    void TearDown() override {
        // Only forgets the pointer; the page itself goes with the navigator on the next line.
        screen.clear();
        navigator.reset();
        screens::settle();
        ClockTimer::useManualTimeForTest(false);
        MessageListView::setAnimationsForTest(true);
        ScreenGuard::resetForTests();
        test::SessionHarness::TearDown();
        // A test may have built another theme, so the usual one is put back for whatever runs next
        // in the process.
        buildTheme(false);
    }

    // Writes to the store and tells no one: a screen that is already open shows the rows after its
    // next reload. A row with a known id takes the place of the stored one.
    void put(const std::vector<Json>& rows) {
        for (const Json& r : rows) await(store->putMessage(r));
    }
    // Sets the values kept on this device for a chat, such as unread, pins, draft or lock, and
    // reloads the session's chats so that a screen opened next sees them.
    void setLocal(qint64 chatId, Json values) {
        await(store->setLocal(chatId, std::move(values)));
        await(session->loadCachedChats());
    }

    // Shows the chat's screen as a page of a window of the size and lets its first load apply.
    ChatScreen& show(qint64 chatId, QSize size = {1280, 800}, std::function<void(ChatScreen&)> before = {}) {
        // Assigning a new navigator destroys the one from an earlier call, so a reference returned
        // by that call must not be used any more.
        navigator = std::make_unique<Navigator>();
        // A page beneath the chat, so the chat is opened from somewhere as in normal use and is
        // not the navigator's only page.
        navigator->push(new QWidget, QStringLiteral("home"));
        auto* page = new ChatScreen(*session, chatId);
        // Runs before the page is pushed, so a loader replaced here also answers the screen's very
        // first load.
        if (before) before(*page);
        screen = page;
        navigator->push(page, QStringLiteral("chat"));
        navigator->resize(size);
        navigator->show();
        settle();
        return *page;
    }
    // One turn of the event loop is not enough when finished work starts more work, such as a load
    // that marks read and so loads again. Four rounds are run, each followed by about 5 ms of
    // waiting on a condition that never holds.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            screens::settle();
            test::waitUntil([] { return false; }, 5);
        }
    }
    QList<Kind> kinds() const {
        QList<Kind> out;
        for (const auto& r : screen->listModel()->rows()) out.append(r.kind);
        return out;
    }
    // A missing label and an empty one both give an empty string, so this is only telling when
    // compared with some text.
    QString text(const char* key) const {
        auto* label = screen->findChild<QLabel*>(key);
        return label ? label->text() : QString();
    }
    // False both when the widget does not exist and when it or a parent is hidden. The window must
    // therefore be shown before this can be true.
    bool shown(const char* key) const {
        auto* widget = screen->findChild<QWidget*>(key);
        return widget && widget->isVisible();
    }

    std::unique_ptr<Navigator> navigator;
    // Turns null by itself when the page is deleted, which lets tests delete the screen directly
    // and check whether one is still open.
    QPointer<ChatScreen> screen;
};

}  // namespace

// ---- Rules ----

TEST(ChatScreenRules, UnreadLineStandsAboveTheNthIncomingMessageFromTheEnd) {
    const QList<Msg> five = msgs({row("a", "2026-12-17T09:00:00Z"), row("b", "2026-12-17T09:01:00Z"),
                                  row("c", "2026-12-17T09:02:00Z"), row("d", "2026-12-17T09:03:00Z"),
                                  row("e", "2026-12-17T09:04:00Z")});
    // Counting back from the newest gives e, d, c, so the third is c. The second value is how many
    // messages were really counted.
    EXPECT_EQ(ChatScreen::unreadPlace(five, 3), std::make_pair(QStringLiteral("c"), qint64(3)));
    // Nothing unread, or a count below zero, gives no line at all.
    EXPECT_EQ(ChatScreen::unreadPlace(five, 0), std::nullopt);
    EXPECT_EQ(ChatScreen::unreadPlace(five, -2), std::nullopt);

    // Own messages, call-log entries, deleted messages and local notices never count.
    const QList<Msg> mixed = msgs({row("n1", "2026-12-17T09:00:00Z"), row("own", "2026-12-17T09:01:00Z", true),
                                   row("call", "2026-12-17T09:02:00Z", false, {}, Json{{"kind", "callog"}}),
                                   row("n2", "2026-12-17T09:03:00Z"),
                                   row("gone", "2026-12-17T09:04:00Z", false, {}, Json{{"kind", "deleted"}}),
                                   row("note", "2026-12-17T09:05:00Z", false, {}, Json{{"plain", true}}),
                                   row("n3", "2026-12-17T09:06:00Z"), row("n4", "2026-12-17T09:07:00Z")});
    // Ten are asked for but only n4, n3, n2 and n1 count. The place falls back to the oldest of
    // them and the number drops to 4, so the line never claims more than is there.
    EXPECT_EQ(ChatScreen::unreadPlace(mixed, 10), std::make_pair(QStringLiteral("n1"), qint64(4)));
    // With no incoming message there is nothing for the line to stand above, whatever the unread
    // count says.
    EXPECT_EQ(ChatScreen::unreadPlace(msgs({row("own", "2026-12-17T09:01:00Z", true)}), 2), std::nullopt);

    EXPECT_EQ(MessageListModel::unreadText(1), "1 unread message");
    EXPECT_EQ(MessageListModel::unreadText(3), "3 unread messages");
}

TEST(ChatScreenRules, MarkReadWhenUnreadMarkedUnreadOrSomethingUnacknowledged) {
    const Json acked{{"read_sent", true}};
    // The own message b has no read_sent and still calls for no marking: only incoming messages
    // need acknowledging.
    const QList<Msg> allAcked = msgs({row("a", "2026-12-17T09:00:00Z", false, {}, acked), row("b", "2026-12-17T09:01:00Z", true)});
    const QList<Msg> oneNot = msgs({row("a", "2026-12-17T09:00:00Z", false, {}, acked), row("c", "2026-12-17T09:02:00Z")});
    const ChatInfo plain(Json{{"id", 1}});
    // The mark sits under "local", not at the top level of the chat.
    const ChatInfo marked(Json{{"id", 1}, {"local", Json{{"marked_unread", true}}}});
    struct Case {
        qint64 unread;
        std::optional<ChatInfo> chat;
        QList<Msg> messages;
        bool marks;
    };
    // One reason at a time is switched on: an unread count of 2, the chat's mark, or the
    // unacknowledged message c. A missing chat, an empty list and a count of -1 must all be
    // harmless and mark nothing.
    const Case cases[] = {
        {0, plain, allAcked, false}, {0, std::nullopt, allAcked, false}, {2, plain, allAcked, true},
        {0, marked, allAcked, true}, {0, plain, oneNot, true},           {-1, std::nullopt, {}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(ChatScreen::needsMarkRead(c.unread, c.chat, c.messages), c.marks);
}

TEST(ChatScreenRules, FreshCountsOnlyNewIncomingAfterTheFirstLoad) {
    const QList<Msg> before = msgs({row("a", "2026-12-17T09:00:00Z")});
    const QList<Msg> after = msgs({row("a", "2026-12-17T09:00:00Z"), row("b", "2026-12-17T09:01:00Z"),
                                   row("c", "2026-12-17T09:02:00Z", true), row("d", "2026-12-17T09:03:00Z")});
    // An empty earlier list means the first load, and opening a chat must not report its whole
    // content as new.
    EXPECT_EQ(ChatScreen::freshCount({}, after), 0);
    // Of b, c and d, c is the reader's own, which leaves 2.
    EXPECT_EQ(ChatScreen::freshCount(before, after), 2);
    // A larger page brings older messages in ahead of the first one loaded before: they are not new.
    const QList<Msg> paged = msgs({row("o1", "2026-12-17T08:00:00Z"), row("o2", "2026-12-17T08:01:00Z"),
                                   row("a", "2026-12-17T09:00:00Z"), row("b", "2026-12-17T09:01:00Z")});
    // o1 and o2 were absent before too, but stand ahead of a. Only b, which follows it, is
    // counted; comparing ids alone would give 3.
    EXPECT_EQ(ChatScreen::freshCount(before, paged), 1);
}

TEST(ChatScreenRules, DurationsPresetsAndEmptyNotices) {
    // The values sit on both sides of each change of unit, and the rest is cut off, not rounded:
    // 90 s is 1 minute and 3,599 s is 59 minutes. Days begin only at two, so 86,400 s reads "24
    // hours" and 172,799 s "47 hours".
    const std::pair<qint64, const char*> durations[] = {{90, "1 minute"},     {3'599, "59 minutes"}, {3'600, "1 hour"},
                                                        {86'400, "24 hours"}, {172'799, "47 hours"}, {172'800, "2 days"}};
    for (const auto& [seconds, words] : durations) EXPECT_EQ(ChatScreen::duration(seconds), words) << seconds;

    // No single field decides the preset. Tick level 0 is "ghost" only together with a hidden
    // online state, and level 1 is "announcement" only with an admins-only member list; either
    // level alone stays "standard", as does a chat without a policy.
    const std::pair<Json, const char*> presets[] = {
        {Json{{"id", 1}}, "standard"},
        {Json{{"policy", Json{{"tick_level", 0}, {"show_online", false}}}}, "ghost"},
        {Json{{"policy", Json{{"tick_level", 2}, {"show_online", false}, {"member_list", "admins"}}}}, "private"},
        {Json{{"policy", Json{{"tick_level", 1}, {"member_list", "admins"}}}}, "announcement"},
        {Json{{"policy", Json{{"tick_level", 1}}}}, "standard"},
        {Json{{"policy", Json{{"tick_level", 0}}}}, "standard"},
    };
    for (const auto& [chat, preset] : presets) EXPECT_EQ(ChatScreen::presetOf(ChatInfo(chat)), preset) << chat.dump();

    const ChatInfo solo(Json{{"id", 1}, {"solo", true}});
    // The search notice comes before the solo one, since an empty result says nothing about
    // whether the chat itself is empty.
    EXPECT_EQ(ChatScreen::emptyText(solo, true), "No messages match.");
    EXPECT_EQ(ChatScreen::emptyText(solo, false),
              "Your own space: notes, links and files. They sync to every device you sign in on.");
    // The notice names the preset of the chat's policy. Level 2 with a hidden online state is
    // already "Private" here, with no member_list given.
    EXPECT_EQ(ChatScreen::emptyText(ChatInfo(Json{{"policy", Json{{"tick_level", 2}, {"show_online", false}}}}), false),
              "Messages here are End-to-End Encrypted. Only the people in this chat can read them.\nPrivacy: Private");
}

TEST(ChatScreenRules, DayChipsFollowTheLocalDateOfEachTimeForm) {
    // The general time parser is the oracle for every form the rows may hold.
    const char* times[] = {"2026-12-16T23:30:00Z",      "2026-12-16T23:30:00.123Z",  "2026-12-17T00:30:00+02:00",
                           "2026-12-16T22:59:59-03:30", "2026-03-29T00:59:59Z",      "2026-03-29T01:00:00Z",
                           "2026-10-25T00:30:00.5Z",    "2026-10-25T01:30:00Z",      "2026-12-17T10:00:00"};
    // Expected dates are computed, not written down, because the local date depends on the time
    // zone of the machine running the test. The March and October entries lie around the hour at
    // which European clocks change.
    for (const char* at : times) {
        MessageListModel model;
        model.setMessages(msgs({row("x", QString::fromLatin1(at))}));
        // One message gives two rows, the day chip at 0 and the message at 1.
        ASSERT_EQ(model.rows().size(), 2u);
        const std::optional<QDateTime> oracle = parseIsoTime(QString::fromLatin1(at));
        ASSERT_TRUE(oracle.has_value()) << at;
        EXPECT_EQ(model.rows()[0].day, oracle->toLocalTime().date()) << at;
    }
    // A time that cannot be read counts as today.
    Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(12, 0)));
    MessageListModel model;
    model.setMessages(msgs({row("x", QStringLiteral("yesterday-ish")), row("y", QStringLiteral("2026-12-17T12:00:00Z"))}));
    // The unreadable time is in the first row, so its chip shows the fallback, which is the day
    // the clock was set to above.
    EXPECT_EQ(model.rows()[0].day, QDate(2026, 12, 17));
    // The set time is process-wide; left in place it would freeze the clock for the tests that
    // follow.
    Clock::setNowForTest(std::nullopt);
}

TEST(ChatScreenRules, RowsKnowTheirNeighboursAndAnArrivalRedrawsTheOneBefore) {
    MessageListModel model;
    // All three come from the same sender a minute apart, so they form one run and each row's look
    // depends on its neighbours.
    const Json a = row("a", "2026-12-17T09:00:00Z", false, {}, Json{{"from", 2}});
    const Json b = row("b", "2026-12-17T09:01:00Z", false, {}, Json{{"from", 2}});
    const Json c = row("c", "2026-12-17T09:02:00Z", false, {}, Json{{"from", 2}});
    model.setMessages(msgs({a, b}));
    const int rowA = model.rowOf("a");
    const int rowB = model.rowOf("b");
    // A day chip stands above a, yet it does not count as a neighbour: previous and next refer to
    // messages only.
    EXPECT_EQ(model.stateOf(rowA).previous, nullptr);
    ASSERT_NE(model.stateOf(rowA).next, nullptr);
    EXPECT_EQ(id(*model.stateOf(rowA).next), "b");
    EXPECT_EQ(model.stateOf(rowB).next, nullptr);

    // A new newest message joins the run of the one before it, which is drawn again.
    QList<int> redrawn;
    // Collects each row of the reported ranges, whose last row is included. It is connected after
    // the first setMessages, so only later changes are recorded.
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& from, const QModelIndex& to) {
        for (int r = from.row(); r <= to.row(); ++r) redrawn.append(r);
    });
    model.setMessages(msgs({a, b, c}));
    // Only b is reported as changed, because it gained a follower. The row for c is an insertion,
    // not a change, and a is untouched.
    EXPECT_EQ(redrawn, QList<int>({rowB}));
    ASSERT_NE(model.stateOf(rowB).next, nullptr);
    EXPECT_EQ(id(*model.stateOf(rowB).next), "c");

    // A changed message redraws itself and its neighbours.
    redrawn.clear();
    Json edited = b;
    edited["body"] = "changed";
    model.setMessages(msgs({a, edited, c}));
    // The order in which the rows are reported is not part of the rule, so it is sorted away. A
    // row reported twice would still fail the comparison.
    std::sort(redrawn.begin(), redrawn.end());
    EXPECT_EQ(redrawn, QList<int>({rowA, rowB, model.rowOf("c")}));
}

// ---- The screen over a seeded session ----

TEST_F(ChatScreenTest, AGroupWithoutListedMembersCountsThemInItsSubtitle) {
    const auto subtitle = [&](qint64 count) {
        // The chat has a member_count but no "members", so the subtitle cannot name people and
        // falls back to the number.
        return ChatScreen::subtitle(*session, ChatInfo(Json{{"id", 9}, {"type", "group"}, {"member_count", count}}));
    };
    EXPECT_EQ(subtitle(1), "1 member");
    EXPECT_EQ(subtitle(3), "3 members");
}

TEST_F(ChatScreenTest, SeededChatShowsDayChipsUnreadLineAndPinnedBar) {
    put({row("m1", "2026-12-15T09:12:00Z", false, "Who has the key to the shed?", Json{{"from", 2}}),
         row("m2", "2026-12-15T09:20:00Z", true, "I do, I'll leave it under the pot."),
         row("m3", "2026-12-16T18:02:00Z", false, "The tomatoes need staking before the wind on Thursday.", Json{{"from", 3}}),
         row("m4", "2026-12-16T18:05:00Z", true, "On it."),
         row("m5", "2026-12-17T08:40:00Z", false, "Morning! Seed order arrived.", Json{{"from", 2}}),
         row("m6", "2026-12-17T09:03:00Z", false, "Broad beans, two kinds of kale and far too many marigolds.", Json{{"from", 2}}),
         row("m7", "2026-12-17T11:30:00Z", false, "Who's in on Saturday?", Json{{"from", 3}})});
    // The pins are deliberately not in time order: the bar follows this list, starting with m3,
    // and not the age of the messages.
    setLocal(kGroup, Json{{"unread", 2}, {"pins", Json::array({"m3", "m1", "m6"})}});
    ChatScreen& page = show(kGroup);

    // Two unread counted back from the newest are m7 and m6, so the line goes above m6.
    EXPECT_EQ(page.firstUnread(), "m6");
    EXPECT_EQ(page.unreadAtOpen(), 2);
    // Seven messages, three day chips and one unread line make eleven rows. The line falls in the
    // middle of a day, between m5 and m6, and needs no chip of its own.
    EXPECT_EQ(kinds(), (QList<Kind>{Kind::Day, Kind::Message, Kind::Message, Kind::Day, Kind::Message, Kind::Message,
                                    Kind::Day, Kind::Message, Kind::Unread, Kind::Message, Kind::Message}));
    const auto& rows = page.listModel()->rows();
    EXPECT_EQ(page.listModel()->data(page.listModel()->index(3), Qt::DisplayRole).toString(), "Yesterday");
    EXPECT_EQ(page.listModel()->data(page.listModel()->index(6), Qt::DisplayRole).toString(), "Today");
    EXPECT_EQ(page.listModel()->data(page.listModel()->index(8), Qt::DisplayRole).toString(), "2 unread messages");
    EXPECT_EQ(rows.size(), 11u);
    // Screen readers read a day chip's spoken day in place of its short text.
    EXPECT_EQ(page.listModel()->data(page.listModel()->index(0), Qt::DisplayRole).toString(), "15/12/2026");
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(page.listView());
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->childCount(), 11);
    // Accessible children run from the newest row to the oldest, the reverse of the model: with
    // eleven rows, child 10 is row 0 and child 2 is row 8, the unread line.
    EXPECT_EQ(list->child(10)->text(QAccessible::Name), "15 December");
    EXPECT_EQ(list->child(2)->text(QAccessible::Name), "2 unread messages");
    EXPECT_EQ(list->indexOfChild(list->child(10)), 10);
    EXPECT_EQ(page.flash(), std::nullopt);  // placing the unread line does not highlight

    EXPECT_EQ(text("chat-name"), "Allotment crew");
    EXPECT_EQ(text("chat-status"), "You, Bea Marsh, Cal Ortiz");
    EXPECT_TRUE(shown("group-video-call"));
    EXPECT_TRUE(shown("group-call"));
    // The one-to-one video button has its own name and must not appear beside the group's.
    EXPECT_FALSE(shown("chat-video-call"));

    auto* pinned = page.findChild<PinnedBar*>("pinned-bar");
    ASSERT_TRUE(pinned && pinned->isVisible());
    EXPECT_EQ(pinned->text(), "The tomatoes need staking before the wind on Thursday.");
    EXPECT_EQ(pinned->position(), "1 of 3 pinned");
    screens::save(&page, QStringLiteral("chat-screen-seeded"));

    // Each tap jumps to the pin shown and moves on; the fourth comes back to the first.
    const char* walk[] = {"2 of 3 pinned", "3 of 3 pinned", "1 of 3 pinned"};
    for (const char* position : walk) {
        QTest::mouseClick(pinned, Qt::LeftButton);
        settle();
        EXPECT_EQ(pinned->position(), position);
    }
    // A pin whose message is hidden is skipped.
    page.setHidden({QStringLiteral("m1"), QStringLiteral("m6")});
    // Hiding two of the three pins leaves m3 alone. A single pin shows no position, hence the
    // empty text below.
    EXPECT_EQ(pinned->text(), "The tomatoes need staking before the wind on Thursday.");
    EXPECT_EQ(pinned->position(), "");
}

// The bar's group-call controls follow the chat's call: a running call is joined from "Join (N)", a voice
// room of a group from "Room (N)", and a call-link chat without a call offers its "Join call".
TEST_F(ChatScreenTest, TheBarJoinsTheRunningCallAndACallLinkChatOffersItsCall) {
    constexpr qint64 kLink = 42;
    await(store->putChat(kLink, Json{{"id", kLink}, {"type", "group"}, {"title", "Garden talk"}, {"call_link", true},
                                     {"call_video", true}, {"member_count", 2}}));
    // The link chat was added after the fixture loaded the chats, so the session has to read them
    // again before the screen can open it.
    await(session->loadCachedChats());
    GroupCallManager& calls = groupCallsFor(*session);
    QList<bool> joined;
    // Makes a call in the state the manager would know it in. The number in the bar's button comes
    // from the size of the devices map, so two entries read "(2)".
    auto running = [](qint64 chatId, bool room, bool video, QMap<qint64, std::optional<qint64>> devices) {
        GroupCall call;
        call.id = QStringLiteral("c%1").arg(chatId);
        call.chatId = chatId;
        call.room = room;
        call.video = video;
        call.devices = std::move(devices);
        return call;
    };
    // Looks in the current screen at each use, since the bar replaces its buttons when the call
    // changes; a kept pointer could be left dangling.
    auto button = [&](const char* key) { return screen->findChild<QPushButton*>(key); };

    ChatScreen& page = show(kGroup);
    page.onGroupCall = [&](const ChatInfo&, bool video) { joined << video; };
    EXPECT_TRUE(shown("group-video-call"));
    // The join button must not exist at all, which is stricter than being hidden.
    EXPECT_EQ(button("group-call-join"), nullptr);
    calls.setKnown(running(kGroup, false, true, {{20, 2}, {30, 3}}));
    settle();
    ASSERT_NE(button("group-call-join"), nullptr);
    EXPECT_EQ(button("group-call-join")->text(), "Join (2)");
    EXPECT_FALSE(shown("group-video-call"));
    EXPECT_FALSE(shown("group-call"));
    screens::save(&page, QStringLiteral("chat-bar-join-call"));
    QTest::mouseClick(button("group-call-join"), Qt::LeftButton);
    // The flag handed over is the running call's own video setting.
    EXPECT_EQ(joined, QList<bool>{true});
    calls.setKnown(running(kGroup, true, false, {{20, 2}}));
    settle();
    EXPECT_EQ(button("group-call-join")->text(), "Room (1)");
    // A call whose last device left is nothing to join.
    calls.setKnown(running(kGroup, true, false, {}));
    settle();
    EXPECT_EQ(button("group-call-join"), nullptr);
    // With nobody left in the call the ordinary start buttons come back, even though the manager
    // still holds an entry for the chat.
    EXPECT_TRUE(shown("group-call"));

    ChatScreen& link = show(kLink);
    // The second show made a new page, so the handler has to be set again; the one given to the
    // first page went with it.
    link.onGroupCall = [&](const ChatInfo&, bool video) { joined << video; };
    ASSERT_NE(button("call-link-start"), nullptr);
    EXPECT_EQ(button("call-link-start")->text(), "Join call");
    EXPECT_FALSE(shown("group-call"));
    screens::save(&link, QStringLiteral("chat-bar-call-link"));
    QTest::mouseClick(button("call-link-start"), Qt::LeftButton);
    // No call is running yet, so the second true comes from the chat's own call_video.
    EXPECT_EQ(joined, (QList<bool>{true, true}));
    // Once its call runs, a call-link chat's bar joins it, as "Join" even for its room.
    calls.setKnown(running(kLink, true, true, {{20, 2}}));
    settle();
    EXPECT_EQ(button("group-call-join")->text(), "Join (1)");
    EXPECT_EQ(button("call-link-start"), nullptr);
}

// Reloads can overlap, and their answers may come in any order. The test holds two of them open
// and answers the later one first.
TEST_F(ChatScreenTest, OnlyTheLastReloadStartedAppliesAndMarksRead) {
    put({row("a", "2026-12-17T09:00:00Z")});
    setLocal(kGroup, Json{{"unread", 1}});
    // Shared between the test and the loader inside the screen, so the requests stay valid for
    // whichever of them lives longer.
    auto loads = std::make_shared<Loads>();
    ChatScreen& page = show(kGroup, {1280, 800}, [loads](ChatScreen& s) {
        s.loadMessages = [loads](qint64, qsizetype) { return loads->next(); };
    });
    // The first load, and the reloads that marking read sets off, all answer the same.
    const QList<Msg> first = msgs({row("a", "2026-12-17T09:00:00Z")});
    // Marking read reloads the screen and so adds requests while earlier ones are being answered.
    // The loop goes on until none is open, with ten rounds as a limit so that an endless chain
    // fails the next check instead of hanging.
    for (int round = 0; round < 10 && loads->waiting(); ++round) {
        for (auto& completer : loads->pending) completer.complete(first);
        settle();
    }
    ASSERT_FALSE(loads->waiting());
    ASSERT_EQ(page.messages().size(), 1);
    const int marksBefore = page.markReads();

    // Position of the first of the two requests made next, as both are appended after those
    // already answered.
    const qsizetype n = loads->pending.size();
    runDetached(page.reload(), nullptr);
    runDetached(page.reload(), nullptr);
    // Both reloads ask the loader at once; the second does not wait for the first to be answered.
    ASSERT_EQ(loads->pending.size(), n + 2);
    Completer<QList<Msg>> older = loads->pending[n];
    Completer<QList<Msg>> newer = loads->pending[n + 1];
    newer.complete(msgs({row("a", "2026-12-17T09:00:00Z"), row("b", "2026-12-17T09:01:00Z")}));
    settle();
    EXPECT_EQ(page.messages().size(), 2);
    // The newer answer was applied once and marked read once, because b is not acknowledged.
    EXPECT_EQ(page.markReads(), marksBefore + 1);
    // The first one finishes last: dropped, it changes nothing and marks nothing.
    older.complete(msgs({row("x", "2026-12-17T09:00:00Z")}));
    settle();
    ASSERT_EQ(page.messages().size(), 2);
    // The message x of the stale answer must not have replaced or joined the list.
    EXPECT_EQ(id(page.messages()[1]), "b");
    EXPECT_EQ(page.markReads(), marksBefore + 1);
    EXPECT_EQ(page.newBelow(), 0);  // not away: arrivals add nothing
}

TEST_F(ChatScreenTest, MarksReadOnlyOnScreenAndNotAgainWhenAllIsAcknowledged) {
    // The message is already acknowledged, so the unread count of 1 is the only reason to mark and
    // the last check can reach the state with no reason left.
    put({row("a", "2026-12-17T09:00:00Z", false, {}, Json{{"read_sent", true}})});
    bool locked = true;
    // The screen asks this hook when it decides about marking, so changing the variable later
    // takes effect without setting the hook again.
    Session::appLocked = [&locked] { return locked; };
    setLocal(kGroup, Json{{"unread", 1}});
    ChatScreen& page = show(kGroup);
    EXPECT_EQ(page.markReads(), 0);  // behind the app lock
    locked = false;
    // The load made behind the lock marked nothing, so a new load after unlocking gets to decide
    // again.
    await(page.reload());
    settle();
    EXPECT_EQ(page.markReads(), 1);
    settle();
    // Marking also clears the session's count, which is why the next reload finds nothing to do.
    EXPECT_EQ(session->chatById(kGroup)->unread(), 0);
    const int marks = page.markReads();
    await(page.reload());
    EXPECT_EQ(page.markReads(), marks);  // unread 0, nothing left to acknowledge
}

TEST_F(ChatScreenTest, AwayFromTheNewestCountsArrivalsUntilBack) {
    std::vector<Json> rows;
    for (int i = 0; i < 60; ++i)
        rows.push_back(row(QStringLiteral("r%1").arg(i), QStringLiteral("2026-12-17T10:%1:00Z").arg(i, 2, 10, QChar('0'))));
    // The loader reads this list at each call, so appending to it below is all it takes for
    // messages to arrive with the next reload.
    auto current = std::make_shared<QList<Msg>>(msgs(rows));
    ChatScreen& page = show(kGroup, {1280, 800}, [current](ChatScreen& s) {
        s.loadMessages = [current](qint64, qsizetype) { return give(*current); };
    });
    MessageListView* list = page.listView();
    // Makes sure the content is tall enough for the offsets used below; otherwise jumpTo could not
    // reach them.
    ASSERT_GT(list->maxOffset(), 800);
    auto* button = page.findChild<ToLatestButton*>("to-bottom");
    list->jumpTo(400);
    // Offsets are measured from the newest message, which is at 0. Exactly 400 still counts as
    // being there; 401 is away.
    EXPECT_FALSE(page.away());
    EXPECT_FALSE(button->isVisible());
    list->jumpTo(401);
    EXPECT_TRUE(page.away());
    EXPECT_TRUE(button->isVisible());
    // Nothing has arrived yet, so the button shows without a number.
    EXPECT_FALSE(button->badgeShown());

    current->append(Msg(row("new1", "2026-12-17T11:58:00Z")));
    current->append(Msg(row("mine1", "2026-12-17T11:59:00Z", true)));
    await(page.reload());
    // Two messages came in, but mine1 is the reader's own and is not counted.
    EXPECT_EQ(page.newBelow(), 1);
    EXPECT_EQ(button->count(), 1);
    EXPECT_TRUE(button->badgeShown());
    // New rows are added at the end the offset is measured from, so it has to grow by their height
    // to keep the same text on screen.
    EXPECT_GT(list->offset(), 401);  // the rows read stay in place while new ones come in below
    screens::save(&page, QStringLiteral("chat-screen-away"));

    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    EXPECT_EQ(list->offset(), 0);
    EXPECT_FALSE(page.away());
    EXPECT_EQ(page.newBelow(), 0);
    EXPECT_FALSE(button->isVisible());
}

TEST_F(ChatScreenTest, JumpReachesAMessageFiveThousandBackAndHighlightsItForOneAndAHalfSeconds) {
    // With manual time the highlight ends only when the test moves the clock, so its length can be
    // checked to the millisecond.
    ClockTimer::useManualTimeForTest(true);
    std::vector<Json> rows;
    for (int i = 0; i < 6'000; ++i)
        rows.push_back(row(QStringLiteral("j%1").arg(i), QStringLiteral("2026-12-%1T10:00:00Z").arg(1 + i / 400, 2, 10, QChar('0'))));
    const QList<Msg> all = msgs(rows);
    ChatScreen& page = show(kGroup, {1280, 800}, [all](ChatScreen& s) {
        s.loadMessages = [all](qint64, qsizetype count) { return newest(all, count); };
    });
    MessageListView* list = page.listView();
    // The last row is j5999, and 5999 - 999 = 5000.
    const QString target = QStringLiteral("j999");  // 5,000 messages back from the newest
    // Only the newest page is loaded at first; the jump loads the pages back to the message.
    EXPECT_EQ(page.messages().size(), ChatScreen::kFirstPage);
    EXPECT_LT(page.listModel()->rowOf(target), 0);

    await(page.jumpTo(target));
    settle();
    const int row = page.listModel()->rowOf(target);
    // Found now because the jump went on loading older pages until the id was among the messages.
    ASSERT_GE(row, 0);
    ASSERT_TRUE(list->laidOut(row));
    const QRect rect = list->rowRect(row);
    // The row is brought to the middle of the view, give or take one row height.
    EXPECT_NEAR(rect.center().y(), list->viewport()->height() / 2.0, rect.height());
    EXPECT_EQ(page.flash(), target);
    EXPECT_TRUE(page.listModel()->stateOf(row).highlighted);
    // Checked 1 ms before the end and again at it, so a highlight that is too short or too long
    // fails.
    ClockTimer::advanceForTest(1'499ms);
    EXPECT_EQ(page.flash(), target);
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(page.flash(), std::nullopt);
    EXPECT_FALSE(page.listModel()->stateOf(row).highlighted);

    // Without flash it only scrolls; an unknown id does nothing.
    await(page.jumpTo(QStringLiteral("j5990"), false));
    EXPECT_EQ(page.flash(), std::nullopt);
    EXPECT_TRUE(list->laidOut(page.listModel()->rowOf(QStringLiteral("j5990"))));
    const qreal offset = list->offset();
    await(page.jumpTo(QStringLiteral("nope")));
    // Pages may be searched for an unknown id, but the reader's place must not move.
    EXPECT_EQ(list->offset(), offset);
    EXPECT_EQ(page.flash(), std::nullopt);
}

// A job of the screen that waits (here a jump waiting for the list's next frame) ends when the screen
// goes, rather than waiting for ever.
TEST_F(ChatScreenTest, AJumpStillWaitingEndsWhenTheScreenCloses) {
    std::vector<Json> rows;
    for (int i = 0; i < 600; ++i) rows.push_back(row(QStringLiteral("w%1").arg(i), "2026-12-17T10:00:00Z"));
    const QList<Msg> all = msgs(rows);
    ChatScreen& page = show(kGroup, {1280, 800}, [all](ChatScreen& s) {
        s.loadMessages = [all](qint64, qsizetype count) { return newest(all, count); };
    });
    // The target lies outside the first page, so the jump has to load and wait and cannot finish
    // at once.
    ASSERT_LT(page.listModel()->rowOf(QStringLiteral("w3")), 0);
    bool ended = false;
    // The pointers are parameters, not captures: parameters are kept in the coroutine's own frame,
    // while captures would belong to the lambda object. The flag is set only if the awaited jump
    // really returns.
    auto jump = [](ChatScreen* target, bool* done) -> QCoro::Task<void> {
        co_await target->jumpTo(QStringLiteral("w3"));
        *done = true;
    };
    QCoro::Task<void> job = jump(&page, &ended);
    runDetached(std::move(job), nullptr);
    EXPECT_FALSE(ended);
    // Deletes the page itself while the window stays open. The check follows with no event loop
    // turn between, so the waiting job has to be ended by the destruction itself.
    delete screen.data();
    EXPECT_TRUE(ended);
}

// A long chat: 400 stored messages, a minute apart, every fourth one mine, the rest from Bea.
std::vector<Json> longChat() {
    std::vector<Json> rows;
    // The ids are padded to three digits, p000 to p399, and the times run from 04:00 to 10:39
    // without leaving the day. Own messages are those whose number divides by four, p000 included.
    for (int i = 0; i < 400; ++i)
        rows.push_back(row(QStringLiteral("p%1").arg(i, 3, 10, QChar('0')),
                           QStringLiteral("2026-12-17T%1:%2:00Z").arg(4 + i / 60, 2, 10, QChar('0')).arg(i % 60, 2, 10, QChar('0')),
                           i % 4 == 0, {}, i % 4 == 0 ? Json::object() : Json{{"from", 2}}));
    return rows;
}

TEST_F(ChatScreenTest, OpensOnTheNewestPageAndLoadsOlderPagesAsTheListNearsItsOldestEnd) {
    put(longChat());
    ChatScreen& page = show(kGroup);
    MessageListView* list = page.listView();
    ASSERT_EQ(page.messages().size(), ChatScreen::kFirstPage);
    EXPECT_EQ(id(page.messages().back()), "p399");
    EXPECT_FALSE(page.allLoaded());

    // A message that arrives keeps the oldest loaded one where it was.
    const QString oldest = id(page.messages().front());
    // Later than p399's 10:39, so it becomes the newest message.
    put({row("p400", "2026-12-17T11:00:00Z", false, {}, Json{{"from", 2}})});
    await(page.reload());
    // The loaded range grows by one instead of sliding along, which would have dropped the oldest
    // message out of a reader's view.
    EXPECT_EQ(id(page.messages().front()), oldest);
    EXPECT_EQ(id(page.messages().back()), "p400");

    // Scrolling up: each page comes in ahead of the end, and what is on screen stays where it is.
    for (int step = 0; step < 200 && !(page.allLoaded() && list->offset() >= list->maxOffset()); ++step) {
        // One screen height at a time, as a reader scrolls. The offset is read back afterwards
        // because the jump may stop at the end of what is loaded.
        list->jumpTo(list->offset() + list->viewport()->height());
        const qreal at = list->offset();
        settle();
        // Older rows are added at the far end from where the offset is counted, so it must stay
        // exactly the same while a page comes in.
        EXPECT_EQ(list->offset(), at);
    }
    ASSERT_TRUE(page.allLoaded());
    // The 400 seeded messages and p400, with none loaded twice or left out where pages meet.
    EXPECT_EQ(page.messages().size(), 401);
    EXPECT_EQ(id(page.messages().front()), "p000");
    EXPECT_TRUE(list->laidOut(page.listModel()->rowOf(QStringLiteral("p000"))));
    EXPECT_EQ(page.newBelow(), 0);  // older pages are no arrivals
}

TEST_F(ChatScreenTest, AnUnreadLineBeyondTheFirstPageLoadsTheMessagesUpToIt) {
    put(longChat());
    // 250 unread: the 250th incoming message from the newest is p067 (three in four are incoming).
    setLocal(kGroup, Json{{"unread", 250}});
    ChatScreen& page = show(kGroup);
    EXPECT_GT(page.messages().size(), ChatScreen::kFirstPage);
    // p067 to p399 are 333 messages, 83 of them with a number that divides by four, which leaves
    // 250 incoming.
    EXPECT_EQ(page.firstUnread(), "p067");
    EXPECT_EQ(page.unreadAtOpen(), 250);
    const int line = int(kinds().indexOf(Kind::Unread));
    ASSERT_GE(line, 0);
    // The line stands directly above the message it announces, with no other row between.
    EXPECT_EQ(page.listModel()->rowOf(QStringLiteral("p067")), line + 1);
    // Opening also scrolled there: the row is laid out although it lies far from the newest end.
    EXPECT_TRUE(page.listView()->laidOut(line + 1));

    // More unread than stored: the line stands above the oldest incoming message of all.
    screen.clear();
    navigator.reset();
    screens::settle();
    setLocal(kGroup, Json{{"unread", 5'000}});
    ChatScreen& again = show(kGroup);
    EXPECT_TRUE(again.allLoaded());
    // p000 is the reader's own, so the oldest incoming message is p001.
    EXPECT_EQ(again.firstUnread(), "p001");
    // 400 messages less the 100 own ones; the number shown is what was found, not the 5,000
    // stored.
    EXPECT_EQ(again.unreadAtOpen(), 300);
}

TEST_F(ChatScreenTest, AChatListHitFarBackAndTheSearchReachTheOldestMessages) {
    put(longChat());
    // The chat list leaves its hit in the session before the screen opens; the screen picks it up
    // if the chat id is its own.
    session->pendingJump = std::make_pair(kGroup, QStringLiteral("p002"));
    ChatScreen& page = show(kGroup);
    settle();
    EXPECT_EQ(page.flash(), "p002");
    const int row = page.listModel()->rowOf(QStringLiteral("p002"));
    ASSERT_GE(row, 0);
    EXPECT_TRUE(page.listView()->laidOut(row));

    screen.clear();
    navigator.reset();
    screens::settle();
    ChatScreen& other = show(kGroup);
    ASSERT_FALSE(other.allLoaded());
    other.openSearch();
    settle();
    // Opening the search loads the whole chat, since a match may lie in pages not loaded so far.
    EXPECT_TRUE(other.allLoaded());
    EXPECT_EQ(other.messages().size(), 400);
}

TEST_F(ChatScreenTest, WaitingJumpHighlightsTheHitAndPlacesNoUnreadLine) {
    put({row("a", "2026-12-17T09:00:00Z"), row("b", "2026-12-17T09:01:00Z"), row("c", "2026-12-17T09:02:00Z")});
    setLocal(kGroup, Json{{"unread", 2}});
    session->pendingJump = std::make_pair(kGroup, QStringLiteral("a"));
    ChatScreen& page = show(kGroup);
    // The jump is taken out of the session when used, so opening the chat again does not repeat
    // it.
    EXPECT_FALSE(session->pendingJump.has_value());
    EXPECT_EQ(page.flash(), "a");
    // Without the jump, two unread would put the line above b. Both would want to decide where the
    // list opens, and the hit wins.
    EXPECT_EQ(page.firstUnread(), std::nullopt);
    EXPECT_FALSE(kinds().contains(Kind::Unread));
}

TEST_F(ChatScreenTest, EscapeClosesOneThingAtATimeAndCtrlFOpensSearch) {
    put({row("a", "2026-12-17T09:00:00Z", true, "first"), row("b", "2026-12-17T09:01:00Z")});
    int closed = 0;
    navigator = std::make_unique<Navigator>();
    navigator->push(new QWidget, QStringLiteral("home"));
    // Built by hand because show() passes no close callback, and the last Escape is expected to
    // call it.
    auto* page = new ChatScreen(*session, kGroup, true, [&closed] { ++closed; });
    screen = page;
    navigator->push(page, QStringLiteral("chat"));
    navigator->resize(1280, 800);
    navigator->show();
    settle();
    page->setInput(QStringLiteral("draft text"));

    page->setFocus();
    QTest::keyClick(page, Qt::Key_F, Qt::ControlModifier);
    // An open search without text is an empty string, while a closed one holds no value; the two
    // must not be confused.
    ASSERT_EQ(page->search(), QString());
    EXPECT_TRUE(shown("chat-search"));
    EXPECT_FALSE(shown("chat-title-info"));
    page->setSearch(QStringLiteral("fir"));
    QTest::keyClick(page, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(page->search(), "fir");  // an open search keeps its text

    // Selection, search and edit are now all open at once, so the Escapes below show in which
    // order they close.
    page->setSelected({QStringLiteral("a")});
    page->startEdit(page->messages()[0]);
    EXPECT_EQ(page->input(), "first");
    // By now the input holds "first". Were it saved as the draft again, ending the edit would
    // bring back "first" and lose "draft text".
    page->startEdit(page->messages()[0]);  // a second edit keeps the draft of the first

    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_TRUE(page->selected().isEmpty());
    EXPECT_TRUE(page->search().has_value());
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_FALSE(page->search().has_value());
    EXPECT_TRUE(shown("chat-title-info"));
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_FALSE(page->editing().has_value());
    EXPECT_EQ(page->input(), "draft text");
    // Three Escapes were used up by selection, search and edit, and only the fourth may close the
    // chat.
    EXPECT_EQ(closed, 0);
    QTest::keyClick(page, Qt::Key_Escape);
    EXPECT_EQ(closed, 1);
}

TEST_F(ChatScreenTest, ClosingSavesTheDraftReleasesTheGuardAndTheOpenChat) {
    put({row("a", "2026-12-17T09:00:00Z")});
    // "lock" makes the screen take the screen guard while it is open, which the checks on held()
    // follow.
    setLocal(kGroup, Json{{"draft", "half a thought"}, {"lock", true}});
    ChatScreen& page = show(kGroup);
    EXPECT_EQ(page.input(), "half a thought");
    EXPECT_EQ(session->openChatId(), kGroup);
    EXPECT_TRUE(page.guarded());
    EXPECT_EQ(ScreenGuard::held(), 1);

    struct Case {
        QString input;
        bool editing;
        std::optional<QString> draft;
    };
    // The draft is stored trimmed, and one of blanks only is stored as none, which also clears the
    // draft saved by the case before. Closing in the middle of an edit stores no draft either, so
    // the text of an old message cannot come back as one.
    const Case cases[] = {{QStringLiteral("  see you there \n"), false, QStringLiteral("see you there")},
                          {QStringLiteral("   "), false, std::nullopt},
                          {QStringLiteral("edited text"), true, std::nullopt}};
    for (const Case& c : cases) {
        // The first case uses the screen opened above; deleting it empties the pointer, so the
        // later cases open their own.
        if (!screen) show(kGroup);
        screen->setInput(c.input);
        if (c.editing) screen->startEdit(screen->messages()[0]);
        // Deleting the page is the closing being tested: saving, releasing the guard and leaving
        // the open chat must all happen without a close button.
        delete screen.data();
        settle();
        EXPECT_EQ(session->openChatId(), std::nullopt);
        EXPECT_EQ(ScreenGuard::held(), 0);
        const Json local = session->chatById(kGroup)->local();
        EXPECT_EQ(json::optString(local, "draft"), c.draft) << c.input.toStdString();
    }
}

TEST_F(ChatScreenTest, UnknownChatEmptyChatAndDirectChatFrames) {
    ChatScreen& gone = show(kUnknown);
    auto* goneLabel = gone.findChild<QWidget*>("chat-gone");
    ASSERT_TRUE(goneLabel && goneLabel->isVisible());
    bool found = false;
    for (QLabel* label : goneLabel->findChildren<QLabel*>())
        if (label->text() == "This chat is no longer here.") found = true;
    EXPECT_TRUE(found);

    // One pixel below the width of 700 from which the video button has room in the bar.
    ChatScreen& direct = show(kDirect, {699, 800});
    EXPECT_EQ(text("chat-status"), "online");
    EXPECT_FALSE(shown("chat-video-call"));
    EXPECT_TRUE(shown("chat-call"));
    EXPECT_TRUE(shown("chat-empty"));
    // The chat has no policy, which counts as the standard preset.
    EXPECT_EQ(text("chat-empty-text"),
              "Messages here are End-to-End Encrypted. Only the people in this chat can read them.\nPrivacy: Standard");
    navigator->resize(700, 800);
    settle();
    EXPECT_TRUE(shown("chat-video-call"));
    (void)direct;

    setLocal(kDirect, Json{{"muted", true}});
    // The whole chat is written again with a policy added. The muted value set just before is kept
    // apart from it and survives, as the muted mark below shows.
    await(store->putChat(kDirect, Json{{"id", kDirect}, {"type", "direct"}, {"policy", Json{{"disappearing_seconds", 86'400}, {"read_disappear_seconds", 30.5}}},
                                       {"other", Json{{"user_id", 2}, {"username", "bea"}, {"display_name", "Bea Marsh"}}},
                                       {"members", Json::array({Json{{"member_id", 1}, {"you", true}},
                                                                Json{{"member_id", 2}, {"username", "bea"}, {"online", true}}})}}));
    await(session->loadCachedChats());
    settle();
    auto* timer = screen->findChild<QWidget*>("disappearing-mark");
    auto* read = screen->findChild<QWidget*>("read-disappear-mark");
    ASSERT_TRUE(timer && read);
    EXPECT_TRUE(timer->isVisible());
    EXPECT_EQ(timer->toolTip(), "Messages disappear after 24 hours");
    // 30.5 seconds is less than a minute and is cut down to 0; the value also shows that a
    // fraction is accepted.
    EXPECT_EQ(read->toolTip(), "Messages go 0 minutes after they're read");
    EXPECT_TRUE(shown("muted-mark"));
    navigator->resize(1280, 800);
    settle();
    screens::save(screen, QStringLiteral("chat-screen-empty"));
}

TEST_F(ChatScreenTest, DayChipsMoveOnAtMidnight) {
    Clock::setNowForTest(QDateTime(QDate(2026, 12, 17), QTime(23, 59, 0)));
    ClockTimer::useManualTimeForTest(true);
    // Nine o'clock local time turned into UTC, so the message falls on 17 December in whatever
    // time zone the test runs.
    put({row("a", QDateTime(QDate(2026, 12, 17), QTime(9, 0)).toUTC().toString(Qt::ISODate))});
    ChatScreen& page = show(kGroup);
    const QModelIndex chip = page.listModel()->index(0);
    EXPECT_EQ(page.listModel()->data(chip, Qt::DisplayRole).toString(), "Today");
    // From 23:59:00 this leads to one second past midnight, with no new message or reload to
    // prompt the change.
    ClockTimer::advanceForTest(61s);
    settle();
    // Asks for the index again, as one taken before the change may no longer be valid.
    EXPECT_EQ(page.listModel()->data(page.listModel()->index(0), Qt::DisplayRole).toString(), "Yesterday");
}

TEST_F(ChatScreenTest, InThePaneTheCloseControlAndThePanesWidthCount) {
    // The chat_id passed as extra replaces the group's id that row() fills in.
    put({row("a", "2026-12-17T09:00:00Z", false, "Are we still on for tonight?", Json{{"chat_id", kDirect}}),
         row("b", "2026-12-17T09:05:00Z", true, "Yes, seven o'clock.", Json{{"chat_id", kDirect}})});
    for (const qreal width : {699.0, 700.0}) {
        int closed = 0;
        navigator = std::make_unique<Navigator>();
        // The pane's width is given at construction and decides about the video button, here on
        // both sides of the limit of 700.
        auto* page = new ChatScreen(*session, kDirect, true, [&closed] { ++closed; }, width);
        screen = page;
        navigator->push(page, QStringLiteral("pane"));
        navigator->resize(int(width), 800);
        navigator->show();
        settle();
        EXPECT_EQ(shown("chat-video-call"), width >= 700) << width;
        EXPECT_TRUE(shown("chat-call"));
        // A pane is left by its close control, so there is no back button.
        EXPECT_FALSE(shown("back"));
        auto* close = page->findChild<QAbstractButton*>("chat-close");
        ASSERT_TRUE(close && close->isEnabled());
        QTest::mouseClick(close, Qt::LeftButton);
        EXPECT_EQ(closed, 1);
        if (width >= 700) screens::save(page, QStringLiteral("chat-screen-pane"), {700, 800});
    }
    navigator = std::make_unique<Navigator>();
    auto* lone = new ChatScreen(*session, kDirect, true);
    screen = lone;
    navigator->push(lone, QStringLiteral("pane"));
    settle();
    // Without a callback there is nothing to close, so the control stays in place but cannot be
    // used.
    EXPECT_FALSE(lone->findChild<QAbstractButton*>("chat-close")->isEnabled());
}

// A nickname given to the other person shows in the open chat's header at once, with no pull or refresh of
// the chat between; removing it brings their own name back.
TEST_F(ChatScreenTest, ANicknameShowsInTheHeaderAtOnce) {
    ChatScreen& direct = show(kDirect);
    ChatTopBar* bar = direct.findChild<ChatTopBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->nameLabel()->text(), "Bea Marsh");
    Aliases::set(QStringLiteral("bea"), QStringLiteral("Aunt Bea"));
    // The header follows through the event loop, so the test waits for up to a second instead of
    // reading the label straight away.
    EXPECT_TRUE(test::waitUntil([&] { return bar->nameLabel()->text() == "Aunt Bea"; }, 1000));
    // An empty name removes the alias. It also keeps the nickname from reaching later tests, as
    // aliases are not tied to this screen.
    Aliases::set(QStringLiteral("bea"), QString());
    EXPECT_TRUE(test::waitUntil([&] { return bar->nameLabel()->text() == "Bea Marsh"; }, 1000));
}

// The list keeps each row's laid-out text, with its shaped glyphs, between paints. After an edit, a new
// reaction, a selection, a theme switch or a resize it paints exactly as a screen opened afresh in the new
// state does, with nothing kept from before.
TEST_F(ChatScreenTest, AfterAnEditAThemeSwitchOrAResizeTheListPaintsAsAFreshScreen) {
    // A link, emoji, code and bold text each need their own fonts or colours, so outdated glyphs
    // or formats would show in the picture.
    const std::vector<Json> rows{
        row("a", "2026-12-17T09:00:00Z", false, "The plan is at https://example.org/plan 😂", Json{{"from", 2}}),
        row("b", "2026-12-17T09:05:00Z", true, "Bring the `spade` and *gloves*"),
        row("c", "2026-12-17T09:06:00Z", false, "See you there", Json{{"from", 3}})};
    // Takes only the list's viewport, which keeps the header and the input out of the comparison.
    const auto list = [](ChatScreen& page) { return page.listView()->viewport()->grab().toImage(); };
    struct Case {
        const char* name;
        std::function<void(ChatScreen&)> change;
        QSize size;
        // What the fresh screen is given to be in the same state, beyond the stored rows.
        std::function<void(ChatScreen&)> same = [](ChatScreen&) {};
    };
    // A selection lives in the screen and not in the store, so this case applies it to the fresh
    // screen as well.
    const auto selectB = [](ChatScreen& page) { page.setSelected({QStringLiteral("b")}); };
    const Case cases[] = {
        {"edit",
         [this](ChatScreen& page) {
             put({row("b", "2026-12-17T09:05:00Z", true, "Bring the `rake` instead", Json{{"edited", true}})});
             await(page.reload());
         },
         {1280, 800}},
        {"reaction",
         [this](ChatScreen& page) {
             put({row("a", "2026-12-17T09:00:00Z", false, "The plan is at https://example.org/plan 😂",
                      Json{{"from", 2}, {"reactions", Json{{"3", "👍"}, {"1", "❤️"}}}})});
             await(page.reload());
         },
         {1280, 800}},
        {"selection", selectB, {1280, 800}, selectB},
        {"theme", [](ChatScreen&) { buildTheme(true); }, {1280, 800}},
        {"resize", [this](ChatScreen&) { navigator->resize(760, 640); }, {760, 640}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buildTheme(false);
        // Puts the original rows back, undoing the edit or the reaction stored by an earlier case;
        // the theme is reset above for the same reason.
        put(rows);
        ChatScreen& page = show(kGroup);
        const QImage before = list(page);
        c.change(page);
        settle();
        const QImage after = list(page);
        // Proves that the change was visible at all. Without it, a change that did nothing would
        // pass the comparison below.
        EXPECT_TRUE(after != before);

        // The laid-out rows are shared between screens, so they are dropped before the second one
        // opens; otherwise it could paint from the same outdated entries and agree with them. The
        // picture of the first screen is already taken.
        BubblePainter::forgetLaidOutRows();
        Navigator fresh;
        auto* again = new ChatScreen(*session, kGroup);
        fresh.push(again, QStringLiteral("chat"));
        // The size the first window has after the change, which differs only for the resize case;
        // rows break differently at another width.
        fresh.resize(c.size);
        fresh.show();
        settle();
        // Applied after the first load, when the messages it refers to are there.
        c.same(*again);
        settle();
        EXPECT_TRUE(after == list(*again));
    }
}
