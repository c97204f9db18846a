// Scheduling messages on screen: the quick times, the send-later dialog and the date-and-time picker, the
// strip above the composer, the item menu, the list of all scheduled messages with its tile and mark, and
// the composer's hold-to-schedule. Pictures: chats-scheduled-*.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimeEdit>

#include "core/chat/scheduled_sends.h"
#include "support/await.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/composer/composer.h"
#include "ui/chats/chats_fixture.h"
#include "ui/chats/scheduled_list.h"
#include "ui/chats/send_later.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/date_picker.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"

using test::await;

namespace {

// The day comes first and the month last, with December 2026 as the default. The 17th is a
// Thursday, which is where "Fri 09:00" for the 18th and "Sat 20:00" for the 19th come from further
// down.
QDateTime local(int day, int hour, int minute = 0, int month = 12) {
    return QDateTime(QDate(2026, month, day), QTime(hour, minute));
}

QStringList keysOf(const QList<send_later::QuickTime>& quick) {
    QStringList out;
    for (const send_later::QuickTime& one : quick) out << one.key;
    return out;
}

// Checks both sides of the morning limit: 7:59 still offers "morning", 8:00 no longer does,
// although 9:00 is still ahead. At 19:00 "tonight" is gone as well, while "1h" and "tomorrow" are
// offered at every hour tried here.
TEST(SendLaterQuickTest, QuickTimesFollowTheHour) {
    EXPECT_EQ(keysOf(send_later::sendLaterQuick(local(17, 7, 59))), (QStringList{"1h", "morning", "tonight", "tomorrow"}));
    EXPECT_EQ(keysOf(send_later::sendLaterQuick(local(17, 8, 0))), (QStringList{"1h", "tonight", "tomorrow"}));
    EXPECT_EQ(keysOf(send_later::sendLaterQuick(local(17, 19, 0))), (QStringList{"1h", "tomorrow"}));
    // 30 November at 23:30, so both results cross midnight and the end of the month: one hour
    // later is 1 December 00:30, and tomorrow is 1 December 09:00.
    const QList<send_later::QuickTime> late = send_later::sendLaterQuick(local(30, 23, 30, 11));
    EXPECT_EQ(late.first().time, local(1, 0, 30));
    EXPECT_EQ(late.last().time, local(1, 9, 0));
    EXPECT_EQ(late.last().label, QStringLiteral("Tomorrow 09:00"));
    // At 7:00 the list has four entries, so index 1 is "morning" at 9:00 and index 2 is "tonight"
    // at 20:00. An hour later index 1 would be "tonight".
    const QList<send_later::QuickTime> morning = send_later::sendLaterQuick(local(17, 7, 0));
    EXPECT_EQ(morning[1].time, local(17, 9, 0));
    EXPECT_EQ(morning[2].time, local(17, 20, 0));
}

// Holds the clock at Thursday noon, so that quick times, labels and bounds can be compared with
// fixed values. The three chats differ in how much they may show: chat 1 is plain, chat 2 has the
// vault flag and counts as hidden, chat 3 has the lock flag. Tests pick a chat by its id for that
// reason.
class ScheduledScreensTest : public test::ChatsFixture {
protected:
    void SetUp() override {
        test::ChatsFixture::SetUp();
        // Must come before a test creates a screen, dialog or queue item, since their times are
        // reckoned from this moment.
        Clock::setNowForTest(local(17, 12, 0));
        addChats({Json{{"id", 1}, {"type", "group"}, {"title", "Weekend hikers"}},
                  Json{{"id", 2}, {"type", "group"}, {"title", "Secret plans"}, {"local", {{"vault", true}}}},
                  Json{{"id", 3}, {"type", "group"}, {"title", "Book circle"}, {"local", {{"lock", true}}}}});
    }
    void TearDown() override {
        hideToasts();
        test::ChatsFixture::TearDown();
    }
    ScheduledSends& queue() { return session().scheduledSends(); }
    // Texts of the popups visible right now; hidden ones that still exist are skipped. Without a
    // navigator the list is empty. A toast may come late, so tests poll this where the action
    // before it takes time to finish.
    QStringList toasts() const {
        QStringList out;
        if (navigator)
            for (PopupBox* box : navigator->findChildren<PopupBox*>())
                if (box->isVisible()) out << box->text();
        return out;
    }
    // Gives the event loop up to 50 rounds to bring the overlay up, then returns null. The type
    // has to match as well as the name, and an overlay that exists but is hidden doesn't count.
    template <class T>
    T* overlay(const char* name) const {
        for (int k = 0; k < 50; ++k) {
            if (T* found = navigator->findChild<T*>(QLatin1String(name)); found && found->isVisible()) return found;
            screens::settle();
        }
        return nullptr;
    }
    // Settles after the press so that whatever the click opened, closed or enabled can be checked
    // on the next line. A null button ends this helper alone, not the test.
    static void click(QAbstractButton* button) {
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        screens::settle();
    }
};

TEST_F(ScheduledScreensTest, DialogSchedulesTheTrimmedTextAtAChosenTime) {
    auto* home = screens::page({});
    showOnNavigator(home, {1280, 800});
    // Left pending on purpose: the answer comes when the dialog closes, and the test plays the
    // user until then.
    QCoro::Task<std::optional<std::pair<QString, QDateTime>>> asking =
        send_later::pickSendLater(home, QStringLiteral("  See you at the bridge  "));
    auto* dialog = overlay<SendLaterDialog>("send-later");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->chips().size(), 3);  // noon: no "This morning"
    // The text is already there, so the missing time is what keeps the button off.
    EXPECT_FALSE(dialog->scheduleButton()->isEnabled());
    EXPECT_EQ(dialog->whenText(), QStringLiteral("Pick when it goes"));
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-dialog-empty"));

    // Tomorrow from Thursday noon is Friday the 18th at 9:00. Choosing it fills the line with the
    // time and, as there is text, enables the button.
    click(dialog->findChild<QAbstractButton*>(QStringLiteral("send-later-tomorrow")));
    EXPECT_TRUE(dialog->chips().last()->isChecked());
    EXPECT_FALSE(dialog->chips().first()->isChecked());
    EXPECT_EQ(dialog->whenText(), QStringLiteral("Sends Fri 09:00"));
    EXPECT_TRUE(dialog->scheduleButton()->isEnabled());
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-dialog-chosen"));
    // Spaces only: no scheduling.
    dialog->field()->setText(QStringLiteral("   "));
    EXPECT_FALSE(dialog->scheduleButton()->isEnabled());
    // Only the text is set again. The time chosen earlier outlives the blank text, so the button
    // can be pressed without picking a chip once more.
    dialog->field()->setText(QStringLiteral("  Bring the map  "));
    click(dialog->scheduleButton());
    const std::optional<std::pair<QString, QDateTime>> answer = await(std::move(asking));
    ASSERT_TRUE(answer);
    // The spaces around the text are removed from the answer, not just ignored when the button is
    // enabled.
    EXPECT_EQ(answer->first, QStringLiteral("Bring the map"));
    EXPECT_EQ(answer->second, local(18, 9, 0));
}

TEST_F(ScheduledScreensTest, AChangeOpensWithItsTimeAndAPickedTimeSelectsAMatchingChip) {
    // The third argument is the "now" the chips are worked out from. At noon on the 17th the last
    // chip means the 18th at 9:00, exactly the time passed in, so the dialog opens with it
    // checked.
    SendLaterDialog exact(QStringLiteral("x"), local(18, 9, 0), Clock::now());
    EXPECT_TRUE(exact.chips().last()->isChecked());
    // Half an hour off matches no chip, so none may look chosen. The time still counts as picked,
    // which is why the button is enabled.
    SendLaterDialog other(QStringLiteral("x"), local(18, 9, 30), Clock::now());
    for (Chip* chip : other.chips()) EXPECT_FALSE(chip->isChecked());
    EXPECT_TRUE(other.scheduleButton()->isEnabled());
    // "In 1 hour" is one exact moment: a picked 13:00 is not it unless the seconds agree.
    SendLaterDialog hour(QStringLiteral("x"), local(17, 13, 0), Clock::now());
    // The clock stands at exactly 12:00:00, so one hour later is 13:00:00 and the two agree to the
    // second.
    EXPECT_TRUE(hour.chips().first()->isChecked());
}

TEST_F(ScheduledScreensTest, PickerKeepsItsBoundsAndRefusesAPastTime) {
    auto* home = screens::page({});
    showOnNavigator(home, {1280, 800});
    QCoro::Task<std::optional<QDateTime>> picking = send_later::pickDateTime(home);
    auto* calendar = overlay<DatePicker>("date-picker-calendar");
    ASSERT_NE(calendar, nullptr);
    // Without a start time the calendar opens on today. Today is also the first day allowed, and
    // the last is the same date one year on.
    EXPECT_EQ(calendar->selectedDate(), QDate(2026, 12, 17));
    EXPECT_EQ(calendar->minimumDate(), QDate(2026, 12, 17));
    EXPECT_EQ(calendar->maximumDate(), QDate(2027, 12, 17));
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-picker-date"));
    click(navigator->findChild<QAbstractButton*>(QStringLiteral("date-picker-ok")));
    auto* clock = overlay<QTimeEdit>("time-picker-clock");
    ASSERT_NE(clock, nullptr);
    // The clock starts one hour ahead of now, at 13:00 for noon.
    EXPECT_EQ(clock->time(), QTime(13, 0));
    // The calendar can't rule this out, since today is a valid day. Day and time are judged
    // together at the end: 11:00 on the 17th is before noon, so the answer is empty and a toast
    // says why.
    clock->setTime(QTime(11, 0));
    click(navigator->findChild<QAbstractButton*>(QStringLiteral("time-picker-ok")));
    EXPECT_FALSE(await(std::move(picking)).has_value());
    EXPECT_TRUE(toasts().contains(QStringLiteral("Pick a time later than now.")));

    // A later date preselects the start time; an earlier date than the start's preselects 23:59.
    picking = send_later::pickDateTime(home, local(20, 18, 45));
    calendar = overlay<DatePicker>("date-picker-calendar");
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(calendar->selectedDate(), QDate(2026, 12, 20));
    // A tap on a day picks it; a day before the first that may be picked is not taken.
    QTest::mouseClick(calendar, Qt::LeftButton, {}, calendar->cellOf(QDate(2026, 12, 16)).center());
    EXPECT_EQ(calendar->selectedDate(), QDate(2026, 12, 20));
    // The 19th is allowed but lies before the start's date. The clock must then offer 23:59
    // instead of the start's own 18:45.
    QTest::mouseClick(calendar, Qt::LeftButton, {}, calendar->cellOf(QDate(2026, 12, 19)).center());
    EXPECT_EQ(calendar->selectedDate(), QDate(2026, 12, 19));
    click(navigator->findChild<QAbstractButton*>(QStringLiteral("date-picker-ok")));
    clock = overlay<QTimeEdit>("time-picker-clock");
    ASSERT_NE(clock, nullptr);
    EXPECT_EQ(clock->time(), QTime(23, 59));
    click(navigator->findChild<QAbstractButton*>(QStringLiteral("time-picker-ok")));
    EXPECT_EQ(await(std::move(picking)), local(19, 23, 59));
}

TEST_F(ScheduledScreensTest, StripShowsAChatsItemsInDueOrderAndTakesNoRoomWithout) {
    // Built while the queue is empty and never told to reload. What it shows later comes from
    // following the queue, and until then it must stay hidden.
    auto* strip = new ScheduledStrip(session(), 1);
    auto* page = screens::page({strip}, 640);
    showOnNavigator(page, {640, 400});
    EXPECT_FALSE(strip->isVisible());
    await(queue().add(1, QStringLiteral("Don't forget the tickets"), local(18, 9, 0)));
    await(queue().add(2, QStringLiteral("Other chat"), local(17, 15, 0)));
    // Added last but due first, on the 17th at 18:30 against the 18th at 9:00, so it must lead the
    // strip. The text is long enough to wrap, which puts the height limit to use. The item for
    // chat 2 must not appear here at all.
    await(queue().add(1, QStringLiteral("Leaving in ten minutes, meet at the north gate by the ticket machines. "
                                        "Bring water, snacks, a rain jacket and the printed map, phones die up there."),
                      local(17, 18, 30)));
    screens::settle();
    ASSERT_TRUE(strip->isVisible());
    QList<QAbstractButton*> bubbles = strip->bubbles();
    ASSERT_EQ(bubbles.size(), 2);
    EXPECT_TRUE(bubbles[0]->accessibleName().startsWith(QStringLiteral("Leaving")));
    EXPECT_LE(strip->findChild<QScrollArea*>()->height(), ScheduledStrip::kMaxHeight);
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-strip"), {640, 400});
    // Five more, due one minute apart, bring this chat to seven bubbles. That is more than fits,
    // so the scroll area stops at exactly its maximum height instead of growing with them.
    for (int k = 0; k < 5; ++k) await(queue().add(1, QStringLiteral("More %1").arg(k), local(19, 9, k)));
    screens::settle();
    EXPECT_EQ(strip->bubbles().size(), 7);
    EXPECT_EQ(strip->findChild<QScrollArea*>()->height(), ScheduledStrip::kMaxHeight);
}

TEST_F(ScheduledScreensTest, MenuDeletesAndChangesAnItem) {
    await(queue().add(1, QStringLiteral("Tickets"), local(18, 9, 0)));
    auto* strip = new ScheduledStrip(session(), 1);
    showOnNavigator(screens::page({strip}, 640), {640, 600});
    // value(0) gives null for an empty strip, which click() reports as a failure, where indexing
    // would go out of range.
    click(strip->bubbles().value(0));
    ASSERT_NE(overlay<QWidget>("scheduled-menu"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-menu"), {640, 600});
    click(navigator->findChild<QAbstractButton*>(QStringLiteral("scheduled-change")));
    auto* dialog = overlay<SendLaterDialog>("send-later");
    ASSERT_NE(dialog, nullptr);
    // A change starts from what the item holds: its text and its time are both filled in.
    EXPECT_EQ(dialog->field()->text(), QStringLiteral("Tickets"));
    EXPECT_EQ(dialog->chosen(), local(18, 9, 0));
    // One hour from noon, so the item moves from the 18th at 9:00 to today at 13:00. The toast
    // names a time today without a weekday.
    click(dialog->chips().first());
    dialog->field()->setText(QStringLiteral("Tickets, please"));
    click(dialog->scheduleButton());
    // The change reaches the queue some time after the click, so it is polled. value(0) also copes
    // with a list that is empty for a moment in between.
    EXPECT_TRUE(test::waitUntil([&] { return json::string(queue().items().value(0), "text") == "Tickets, please"; }));
    EXPECT_EQ(ScheduledSends::atOf(queue().items()[0]), local(17, 13, 0));
    EXPECT_TRUE(test::waitUntil([&] { return toasts().contains(QStringLiteral("Scheduled for 13:00")); }));

    // Asked for again instead of kept from before, so the test doesn't rely on the strip keeping
    // the same widget after a change.
    click(strip->bubbles().value(0));
    ASSERT_NE(overlay<QWidget>("scheduled-menu"), nullptr);
    // One click is enough: no further question is answered here before the queue empties, and with
    // its last item gone the strip hides again.
    click(navigator->findChild<QAbstractButton*>(QStringLiteral("scheduled-delete")));
    EXPECT_TRUE(test::waitUntil([&] { return queue().items().isEmpty(); }));
    EXPECT_TRUE(test::waitUntil([&] { return toasts().contains(QStringLiteral("Scheduled message deleted")); }));
    EXPECT_FALSE(strip->isVisible());
}

TEST_F(ScheduledScreensTest, ListMasksHiddenAndLockedChatsAndTheTileCounts) {
    // The holder is never shown, so isVisible() would be false for its children whatever they do.
    // That is why the mark is checked with isHidden(), which tells whether the widget itself was
    // hidden.
    QWidget holder;
    auto* tile = new ScheduledMessagesTile(session(), {}, &holder);
    auto* mark = new ScheduledMark(session(), 1, &holder);
    EXPECT_EQ(tile->line(), QStringLiteral("None waiting. Hold Send in a chat to send later."));
    EXPECT_TRUE(mark->isHidden());
    await(queue().add(1, QStringLiteral("Meet at 8 by the bridge"), local(17, 18, 0)));
    EXPECT_EQ(tile->line(), QStringLiteral("1 message waiting to go"));
    EXPECT_FALSE(mark->isHidden());
    await(queue().add(2, QStringLiteral("The surprise is on"), local(18, 9, 0)));
    await(queue().add(3, QStringLiteral("Chapter 4 for next time"), local(19, 20, 0)));
    // No chat 44 was added. The item still counts in the tile and gets a row, with "a chat" in
    // place of a title.
    await(queue().add(44, QStringLiteral("To a chat that went"), local(20, 10, 0)));
    EXPECT_EQ(tile->line(), QStringLiteral("4 messages waiting to go"));
    // Deleting a child widget takes it off its parent's list, so the holder doesn't delete these
    // two a second time at the end of the test.
    delete tile;
    delete mark;

    // The due times run from the 17th to the 20th in the order the items were added, so indexes 0
    // to 3 stand for chats 1, 2, 3 and 44.
    const QList<Json> items = queue().inDueOrder();
    EXPECT_EQ(ScheduledMessagesScreen::rowTitle(session(), items[0]), QStringLiteral("Meet at 8 by the bridge"));
    EXPECT_EQ(ScheduledMessagesScreen::rowLine(session(), items[0]), QStringLiteral("To Weekend hikers · 18:00"));
    // The hidden chat gives away neither text nor title, and its rows call it locked, not hidden.
    // The locked chat below hides its text but keeps its title, "Book circle".
    EXPECT_EQ(ScheduledMessagesScreen::rowTitle(session(), items[1]), QStringLiteral("A message in a locked chat"));
    EXPECT_EQ(ScheduledMessagesScreen::rowLine(session(), items[1]), QStringLiteral("To a locked chat · Fri 09:00"));
    EXPECT_EQ(ScheduledMessagesScreen::rowTitle(session(), items[2]), QStringLiteral("A message in a locked chat"));
    EXPECT_EQ(ScheduledMessagesScreen::rowLine(session(), items[2]), QStringLiteral("To Book circle · Sat 20:00"));
    EXPECT_EQ(ScheduledMessagesScreen::rowLine(session(), items[3]), QStringLiteral("To a chat · Sun 10:00"));

    auto* screen = new ScheduledMessagesScreen(session());
    showOnNavigator(screen, {480, 800});
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-list"), {480, 800});
    QList<QAbstractButton*> rows = screen->findChildren<QAbstractButton*>(QStringLiteral("scheduled-row"));
    ASSERT_EQ(rows.size(), 4);
    // findChildren() follows the object tree, which need not match the order on screen. Sorting by
    // height makes rows[1] the second row from the top, the hidden chat's item.
    std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
    click(rows[1]);
    EXPECT_TRUE(toasts().contains(QStringLiteral("Open the chat to see or change it.")));
    // The page on top is still the first one, so the click gave a toast and did not open the
    // hidden chat.
    EXPECT_EQ(navigator->top()->name(), QStringLiteral("home"));
}

TEST_F(ScheduledScreensTest, EmptyListExplainsHowToSchedule) {
    // The fixture adds chats but no scheduled items, so the queue is empty here.
    auto* screen = new ScheduledMessagesScreen(session());
    showOnNavigator(screen, {480, 800});
    auto* none = screen->findChild<QLabel*>(QStringLiteral("scheduled-none"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text(), QStringLiteral("Nothing waiting to go.\n\nIn a chat, hold the Send button to send a message later."));
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-list-empty"), {480, 800});
}

TEST_F(ScheduledScreensTest, HoldingSendSchedulesTheComposerTextButNotInAHiddenChat) {
    auto* screen = new ChatScreen(session(), 1);
    showOnNavigator(screen, {900, 700});
    Composer* composer = screen->writer();
    ASSERT_NE(composer, nullptr);
    composer->setText(QStringLiteral("Dinner at 8?"));
    // The signal is sent directly, so this covers what follows the hold and not the press itself.
    emit composer->sendLaterRequested();
    auto* dialog = overlay<SendLaterDialog>("send-later");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->field()->text(), QStringLiteral("Dinner at 8?"));
    click(dialog->findChild<QAbstractButton*>(QStringLiteral("send-later-tonight")));
    click(dialog->scheduleButton());
    // The item, the cleared composer and the toast follow once the dialog has closed, not
    // necessarily together, so each is polled for. "Tonight" means 20:00, as in the toast.
    EXPECT_TRUE(test::waitUntil([&] { return queue().items().size() == 1; }));
    EXPECT_TRUE(test::waitUntil([&] { return composer->text().isEmpty(); }));
    EXPECT_TRUE(test::waitUntil([&] { return toasts().contains(QStringLiteral("Scheduled for 20:00")); }));
    auto* strip = screen->findChild<ScheduledStrip*>();
    ASSERT_NE(strip, nullptr);
    screens::settle();
    EXPECT_EQ(strip->bubbles().size(), 1);
    screens::save(navigator.get(), QStringLiteral("chats-scheduled-chat"), {900, 700});

    // Text typed while the dialog is open stays.
    composer->setText(QStringLiteral("Or 9"));
    emit composer->sendLaterRequested();
    dialog = overlay<SendLaterDialog>("send-later");
    ASSERT_NE(dialog, nullptr);
    // The composer no longer holds the text the dialog was opened with. Scheduling must not clear
    // it now, unlike in the first round, where the text was unchanged.
    composer->setText(QStringLiteral("Or 9, or 10"));
    click(dialog->chips().first());
    click(dialog->scheduleButton());
    EXPECT_TRUE(test::waitUntil([&] { return queue().items().size() == 2; }));
    EXPECT_EQ(composer->text(), QStringLiteral("Or 9, or 10"));
    // Clears what the two schedulings left on screen, so the check below sees the toast of the
    // hidden chat.
    hideToasts();

    auto* hidden = new ChatScreen(session(), 2);
    showOnNavigator(hidden, {900, 700});
    emit hidden->writer()->sendLaterRequested();
    screens::settle();
    // No dialog may exist under the navigator, not even a hidden one. The request is refused
    // before anything opens, and the queue keeps its two items.
    EXPECT_EQ(navigator->findChild<SendLaterDialog*>(), nullptr);
    EXPECT_TRUE(toasts().contains(QStringLiteral("Send later isn't available in hidden chats.")));
    EXPECT_EQ(queue().items().size(), 2);
}

}  // namespace
