// Polls, events and contact cards in a chat over a scripted server: the poll's labels and votes, the
// event card's date line, chips and call button around the moment, answering and the call reminder,
// the dialogs that make polls and events, the contact sheet, and the message info and reminder sheets.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>

#include "core/base/console.h"
#include "core/base/clock.h"
#include "core/session/session.h"
#include "ui/chat/actions/message_actions.h"
#include "ui/chat/cards/chat_cards.h"
#include "ui/chat/cards/event_card.h"
#include "ui/chat/cards/new_cards.h"
#include "ui/chat/cards/poll_card.h"
#include "ui/chat/chat_tools_fixture.h"
#include "ui/chat/info/message_info.h"
#include "ui/kit/choices.h"
#include "ui/kit/text_field.h"

namespace {

using test::await;
using test::Reply;

// Gives a local time. Events are written in UTC and read back as the same instant, so the expected
// clock times do not depend on the machine's time zone.
QDateTime when(int year, int month, int day, int hour, int minute, int second = 0) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// Without a call the "call" key is left out altogether, not set to null. Votes map a member id to
// a list of option indexes: 0 is "Going", 1 "Maybe" and 2 "Can't go". The default is an empty
// object, which means nobody has answered.
Msg eventMsg(const QDateTime& at, std::optional<QString> call, Json votes = Json::object()) {
    Json event{{"at", at.toUTC().toString(Qt::ISODate).toStdString()}};
    if (call) event["call"] = call->toStdString();
    return Msg(Json{{"id", "e1"}, {"kind", "event"}, {"poll", Json{{"q", "Planning"}, {"o", {"Going", "Maybe", "Can't go"}}}},
                    {"event", event}, {"votes", votes}});
}

class ChatCardsTest : public test::ChatToolsTest {
protected:
    // The base class goes first, as it provides the store and the session. The chats are loaded
    // after my_member is written, so that the session knows which member's votes are mine.
    void SetUp() override {
        ChatToolsTest::SetUp();
        await(store->setLocal(kGroup, Json{{"my_member", 1}}));
        await(session->loadCachedChats());
    }
    // Gives the real clock back even when a test stopped at a failed assertion; otherwise the next
    // test would start at this one's set time.
    void TearDown() override {
        Clock::setNowForTest(std::nullopt);
        ChatToolsTest::TearDown();
    }
    // Reads from the store and not from the screen, so it shows what was really saved. An unknown
    // id gives a default Json.
    Json storedRow(const QString& id) const {
        const std::optional<Json> row = await(store->message(id));
        return row.value_or(Json());
    }
    // Copies the rows as they are at the time of the call. Tests that wait for a row call it again
    // each round, and take first() only once the list is known not to be empty.
    QList<Json> rowsOfKind(const QString& kind) const {
        QList<Json> found;
        for (const Msg& msg : await(session->messages(kGroup)))
            if (msg.kind() == kind) found << msg.row();
        return found;
    }
    // Waits until the screen has a card of this type for the message; a card of another type
    // counts as none. The result is null if the wait fails. After a vote the tests fetch the card
    // again instead of keeping the old pointer, so they do not rely on the view surviving the
    // change.
    template <class T>
    T* cardOf(const QString& id) {
        T* card = nullptr;
        until([&] {
            card = qobject_cast<T*>(screen->chatCards()->cardFor(id));
            return card != nullptr;
        });
        return card;
    }
    // A failed ASSERT leaves only this helper, not the test that called it: the failure is
    // recorded and the test runs on with the field unfilled.
    void fill(const char* name, const QString& text) {
        auto* field = find<TextField>(name);
        ASSERT_NE(field, nullptr) << name;
        field->setText(text);
    }
};

}  // namespace

TEST(PollCard, LabelsCountEveryVoterAndRoundHalvesAwayFromZero) {
    struct Case {
        int count, voters;
        bool chosen;
        QString label;
    };
    // The share is the count divided by the voters. 1 of 8 is 12.5 % and must read 13, where
    // rounding halves to even would give 12; 3 of 8 is 37.5 % and reads 38. No voters gives 0 %
    // instead of a division by zero. "vote" is singular only for a count of 1.
    const QList<Case> cases{
        {1, 3, true, "Pizza: 1 vote, 33%, your choice"}, {0, 0, false, "Pizza: 0 votes, 0%"},
        {2, 3, false, "Pizza: 2 votes, 67%"},           {1, 8, false, "Pizza: 1 vote, 13%"},
        {1, 1, true, "Pizza: 1 vote, 100%, your choice"}, {3, 8, false, "Pizza: 3 votes, 38%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(poll_card::optionLabel(QStringLiteral("Pizza"), c.count, c.voters, c.chosen), c.label);

    // Taps: single choice replaces or withdraws, several answers toggle each option.
    poll_card::Facts single;
    single.mine = {};
    EXPECT_EQ(poll_card::nextChoice(single, 1), QList<int>{1});
    // Tapping the option already chosen gives an empty list, the withdrawal; tapping another gives
    // a list with only the new one.
    single.mine = {1};
    EXPECT_TRUE(poll_card::nextChoice(single, 1).isEmpty());
    EXPECT_EQ(poll_card::nextChoice(single, 2), QList<int>{2});
    poll_card::Facts multi;
    multi.multi = true;
    multi.mine = {0};
    EXPECT_EQ(poll_card::nextChoice(multi, 2), (QList<int>{0, 2}));
    multi.mine = {0, 2};
    EXPECT_EQ(poll_card::nextChoice(multi, 0), QList<int>{2});
    // Taking back the last answer also ends in an empty list, the same form in which a withdrawn
    // vote is stored.
    multi.mine = {2};
    EXPECT_TRUE(poll_card::nextChoice(multi, 2).isEmpty());

    // One voter with two of three options gives each 100 %; an emptied list is no voter; an anonymous
    // poll reads my choice from "my_vote" alone; names: "You", members, "Former member".
    const ChatInfo chat(Json{{"id", 40}, {"type", "group"}, {"local", Json{{"my_member", 1}}},
                             {"members", Json::array({Json{{"member_id", 1}, {"you", true}},
                                                      Json{{"member_id", 2}, {"username", "bea"}},
                                                      Json{{"member_id", 3}, {"username", "Cal"}}})}});
    // Member 2 chose A and C, member 3 chose A, member 9 chose B, and my own list is empty. That
    // makes 3 voters but 4 votes: A has 2, B and C have 1 each. Shares are taken from the voters,
    // so with several answers they can add up to more than 100 %.
    const Msg poll(Json{{"id", "p1"}, {"kind", "poll"}, {"poll", Json{{"q", "Lunch"}, {"o", {"A", "B", "C"}}, {"multi", true}}},
                        {"votes", Json{{"2", {0, 2}}, {"1", Json::array()}, {"9", {1}}, {"3", {0}}}}});
    const poll_card::Facts facts = poll_card::factsOf(poll, chat);
    EXPECT_EQ(facts.voters, 3);
    EXPECT_EQ(facts.counts, (QList<int>{2, 1, 1}));
    EXPECT_TRUE(facts.mine.isEmpty());
    EXPECT_EQ(poll_card::ruleLine(facts), QStringLiteral("Select one or more"));
    const QList<poll_card::VoteGroup> groups = poll_card::voteGroups(poll, chat);
    // "@Cal" comes before "@bea" although member 2 stands before member 3: the names are in plain
    // character order, where the capital "C" precedes the small "b".
    EXPECT_EQ(groups[0].names, (QStringList{"@Cal", "@bea"}));
    // Member 9 is not in the chat's member list, yet the vote still counts and appears under a
    // general name.
    EXPECT_EQ(groups[1].names, QStringList{"Former member"});
    EXPECT_EQ(poll_card::voterName(QStringLiteral("me"), QStringLiteral("1"), chat), QStringLiteral("You"));
    // The vote's key "k1" is no member id, so nothing in the votes tells which one is mine.
    const Msg anon(Json{{"id", "p2"}, {"kind", "poll"}, {"poll", Json{{"q", "Q"}, {"o", {"A", "B"}}, {"anon", true}}},
                        {"votes", Json{{"k1", {1}}}}, {"my_vote", {1}}});
    const poll_card::Facts anonFacts = poll_card::factsOf(anon, chat);
    EXPECT_EQ(anonFacts.mine, QList<int>{1});
    EXPECT_EQ(poll_card::ruleLine(anonFacts), QStringLiteral("Anonymous · Select one"));
}

TEST(EventCard, JoinableOnlyAroundTheCallAndPastEventsSaySo) {
    const QDateTime at = when(2026, 12, 18, 20, 0);
    const ChatInfo chat(Json{{"id", 40}, {"type", "group"}});
    struct Case {
        QDateTime now;
        bool joinable, past;
    };
    // Both ends of the window are exclusive for a call at 20:00. It opens just after 19:45:00, 15
    // minutes ahead, and is closed at 23:00:00, three hours after the start. At 20:30 the event is
    // past and still joinable, so neither flag may be derived from the other.
    const QList<Case> cases{
        {when(2026, 12, 18, 19, 45, 0), false, false},  {when(2026, 12, 18, 19, 45, 1), true, false},
        {when(2026, 12, 18, 20, 30), true, true},       {when(2026, 12, 18, 22, 59, 59), true, true},
        {when(2026, 12, 18, 23, 0), false, true},       {when(2026, 12, 17, 9, 0), false, false},
    };
    for (const Case& c : cases) {
        const event_card::Facts facts = event_card::factsOf(eventMsg(at, QStringLiteral("voice")), chat, c.now);
        EXPECT_EQ(facts.joinable, c.joinable) << c.now.toString().toStdString();
        EXPECT_EQ(facts.past, c.past) << c.now.toString().toStdString();
    }
    // The symbol before the title follows the kind of call, and the date line is marked as past
    // even while the call can still be joined.
    const event_card::Facts call = event_card::factsOf(eventMsg(at, QStringLiteral("video")), chat, when(2026, 12, 18, 20, 30));
    EXPECT_EQ(call.title, QStringLiteral("📹 Planning"));
    EXPECT_EQ(call.when, QStringLiteral("Fri 18 Dec, 20:00 (past)"));
    EXPECT_EQ(call.month, QStringLiteral("Dec"));
    EXPECT_EQ(call.day, QStringLiteral("18"));
    // 20:05 lies inside the joining window, so it is the absent "call" alone that rules out
    // joining.
    const event_card::Facts plain = event_card::factsOf(eventMsg(at, std::nullopt), chat, when(2026, 12, 18, 20, 5));
    EXPECT_FALSE(plain.joinable);
    EXPECT_EQ(plain.title, QStringLiteral("Planning"));
    // No readable "at": "?" in the tile, no date line, never past or joinable.
    const Msg broken(Json{{"id", "e2"}, {"kind", "event"}, {"poll", Json{{"o", Json::array()}}},
                          {"event", Json{{"at", "soon"}, {"call", "voice"}}}});
    // The time given is one at which a valid call at 20:00 could be joined, so the unreadable date
    // is what keeps both flags off.
    const event_card::Facts unknown = event_card::factsOf(broken, chat, when(2026, 12, 18, 20, 0));
    EXPECT_EQ(unknown.day, QStringLiteral("?"));
    EXPECT_TRUE(unknown.when.isEmpty());
    EXPECT_FALSE(unknown.past || unknown.joinable);
    // The poll has no "q", so a general title is used, and the call symbol is still put before it.
    EXPECT_EQ(unknown.title, QStringLiteral("📞 Event"));
    // Counts include every voter; a voter who picked nothing counts for no chip.
    const event_card::Facts counted = event_card::factsOf(
        eventMsg(at, std::nullopt, Json{{"1", {0}}, {"2", {0}}, {"3", Json::array()}, {"4", {2}}}),
        ChatInfo(Json{{"local", Json{{"my_member", 4}}}}), when(2026, 12, 1, 9, 0));
    // Members 1 and 2 are going, 3 picked nothing and 4 can't go, which gives 2, 0, 1. The chat
    // has no member list here, so counting does not depend on who is still a member. My answer is
    // found through my_member, 4.
    EXPECT_EQ(counted.counts, (QList<int>{2, 0, 1}));
    EXPECT_EQ(counted.mine, QList<int>{2});
}

TEST(NewCards, PollsNeedAQuestionAndTwoOptionsAndDatesReadShort) {
    // Question and options are trimmed and blank options dropped, so the empty middle field leaves
    // no gap in the option numbers.
    EXPECT_EQ(new_cards::pollToSend(QStringLiteral(" Lunch? "), {QStringLiteral(" a "), QString(), QStringLiteral("b")}),
              (new_cards::PollDraft{"Lunch?", {"a", "b"}}));
    // Blanks are removed before the options are counted: two fields are given but one remains, so
    // there is no draft.
    EXPECT_FALSE(new_cards::pollToSend(QStringLiteral("Lunch?"), {QStringLiteral("a"), QStringLiteral("  ")}));
    EXPECT_FALSE(new_cards::pollToSend(QStringLiteral("  "), {QStringLiteral("a"), QStringLiteral("b")}));
    // Equal options are both kept; votes refer to options by index, so they stay distinct.
    EXPECT_EQ(new_cards::pollToSend(QStringLiteral("Q"), {QStringLiteral("a"), QStringLiteral("a")})->options.size(), 2);
    // Weekday, then day and month without leading zeros and without the year.
    EXPECT_EQ(new_cards::dateText(QDate(2025, 9, 5)), QStringLiteral("Fri 5/9"));
    // The suggestion is the day after the given moment, here across both the month and the year.
    EXPECT_EQ(new_cards::firstEventDate(when(2026, 12, 31, 23, 30)), QDate(2027, 1, 1));
    // The id is built from the start time in whole seconds, so 1,700,000,000,000 milliseconds
    // become 1700000000. The same start always gives the same id.
    EXPECT_EQ(new_cards::callReminderId(QDateTime::fromMSecsSinceEpoch(1'700'000'000'000)),
              QStringLiteral("call-1700000000000"));
}

TEST(MessageInfo, TheSheetFollowsTheTickLevelAndRemindersCountFromTheStart) {
    // Covers the sources of a name: member 2 is in the member list, member 3 is known only from
    // the locally kept names, and member 9, used below, is in neither.
    const ChatInfo chat(Json{{"members", Json::array({Json{{"member_id", 2}, {"username", "bea"}}})},
                             {"local", Json{{"names", Json{{"3", "Cal from before"}}}}}});
    // Level 0 switches the ticks off even though the reply still carries a delivery count.
    EXPECT_EQ(message_info::viewOf(Json{{"tick_level", 0}, {"delivered", 3}}, chat).ticksOff, true);
    // There is no "read" key, so the read line stays empty instead of claiming "Read by 0". Three
    // deliveries with an empty list of people mean that the names are withheld.
    const message_info::View noRead = message_info::viewOf(Json{{"delivered", 3}, {"people", Json::array()}}, chat);
    EXPECT_EQ(noRead.delivered, QStringLiteral("Delivered to 3"));
    EXPECT_TRUE(noRead.read.isEmpty());
    EXPECT_TRUE(noRead.namesHidden);
    // Nobody has received the message yet, so there are no names to withhold.
    EXPECT_FALSE(message_info::viewOf(Json{{"delivered", 0}, {"read", 0}}, chat).namesHidden);
    // The three people have both times, no times, and a time that cannot be read. All three must
    // stay in the list, in the order of the reply.
    const message_info::View people = message_info::viewOf(
        Json{{"delivered", 2}, {"read", 1},
             {"people", {Json{{"member_id", 2}, {"delivered_at", "2026-12-18T14:02:00Z"}, {"read_at", "2026-12-18T14:05:00Z"}},
                         Json{{"member_id", 3}}, Json{{"member_id", 9}, {"read_at", "nonsense"}}}}},
        chat);
    EXPECT_EQ(people.read, QStringLiteral("Read by 1"));
    ASSERT_EQ(people.people.size(), 3);
    EXPECT_EQ(people.people[0].name, QStringLiteral("@bea"));
    EXPECT_TRUE(people.people[0].line.startsWith(QStringLiteral("delivered ")));
    EXPECT_TRUE(people.people[0].line.contains(QStringLiteral(" · read ")));
    EXPECT_EQ(people.people[1].name, QStringLiteral("Cal from before"));
    // Without any time there is nothing to say about the person, so the line is empty but the name
    // remains.
    EXPECT_EQ(people.people[1].line, QString());
    EXPECT_EQ(people.people[2].name, QStringLiteral("Former member"));

    const auto labels = [](const QDateTime& now) {
        QStringList texts;
        for (const message_info::RemindChoice& choice : message_info::remindChoices(now)) texts << choice.label;
        return texts;
    };
    // The morning choice is offered up to 07:59 and gone at 08:00, an hour before the time it
    // stands for.
    EXPECT_TRUE(labels(when(2026, 12, 18, 7, 59)).contains(QStringLiteral("This morning at 09:00")));
    EXPECT_FALSE(labels(when(2026, 12, 18, 8, 0)).contains(QStringLiteral("This morning at 09:00")));
    // On the last day of the month the last choice, 09:00 on the next day, must roll over to 1
    // February. The first is 20 minutes from now: 22:10 becomes 22:30.
    const QList<message_info::RemindChoice> monthEnd = message_info::remindChoices(when(2026, 1, 31, 22, 10));
    EXPECT_EQ(monthEnd.last().at, when(2026, 2, 1, 9, 0));
    EXPECT_EQ(monthEnd.first().at, when(2026, 1, 31, 22, 30));
}

TEST_F(ChatCardsTest, AnEventCardAnswersSetsTheCallReminderOnceAndOffersTheCall) {
    // Ten minutes before the start is inside the joining window and not yet past, so the card has
    // its call button. The clock is set before the chat is shown, because the card depends on the
    // current time.
    Clock::setNowForTest(when(2026, 12, 18, 19, 50));
    const QDateTime at = when(2026, 12, 18, 20, 0);
    putMessage(kGroup, "e1", QString(), false,
               Json{{"kind", "event"}, {"at", "2026-12-17T12:00:00Z"},
                    {"poll", Json{{"q", "Planning"}, {"o", {"Going", "Maybe", "Can't go"}}}},
                    {"event", Json{{"at", at.toUTC().toString(Qt::ISODate).toStdString()}, {"call", "video"},
                                   {"place", "The shed"}}},
                    {"votes", Json{{"2", {0}}, {"3", {1}}}}});
    putMessage(kGroup, "c1", QString(), false,
               Json{{"kind", "contact"}, {"at", "2026-12-17T12:01:00Z"}, {"contact", Json{{"u", "dan"}, {"n", "Dan Weller"}}}});
    putMessage(kGroup, "p1", QString(), true,
               Json{{"kind", "poll"}, {"at", "2026-12-17T12:02:00Z"},
                    {"poll", Json{{"q", "Who brings the seeds?"}, {"o", {"Bea", "Cal", "Me, the long way round by the river"}}, {"anon", true}}},
                    {"votes", Json{{"k1", {0}}, {"k2", {2}}}}, {"my_vote", {2}}});
    show(kGroup);
    auto* event = cardOf<EventView>(QStringLiteral("e1"));
    ASSERT_NE(event, nullptr);
    auto* poll = cardOf<PollView>(QStringLiteral("p1"));
    ASSERT_NE(poll, nullptr);
    // In an anonymous poll there are no voters' names to list, so the button for them is absent
    // and a label says that the poll is anonymous.
    EXPECT_EQ(poll->votesButton(), nullptr);
    EXPECT_NE(poll->findChild<QWidget*>(QStringLiteral("poll-anon-label")), nullptr);
    ASSERT_NE(event->joinButton(), nullptr);
    EXPECT_EQ(event->chips()[0]->text(), QStringLiteral("Going 1"));
    EXPECT_EQ(event->chips()[1]->text(), QStringLiteral("Maybe 1"));
    EXPECT_EQ(event->chips()[2]->text(), QStringLiteral("Can't go 0"));
    screens::save(navigator.get(), QStringLiteral("chat-cards-event-poll-contact"));

    // "Going" answers and sets the reminder; again withdraws; the reminder stays one.
    event->tap(0);
    // My answer is stored under my member id, "1". Saving and setting the reminder run
    // asynchronously, hence a separate wait for each.
    ASSERT_TRUE(until([&] { return storedRow(QStringLiteral("e1"))["votes"].value("1", Json()) == Json::array({0}); }));
    ASSERT_TRUE(until([&] { return session->reminders().size() == 1; }));
    EXPECT_EQ(json::string(session->reminders()[0], "msg"), QStringLiteral("e1"));
    // The next tap is worked out from the card's own facts. If it came before the card showed
    // answer 0, it would choose 0 again instead of withdrawing it.
    ASSERT_TRUE(until([&] {
        auto* now = cardOf<EventView>(QStringLiteral("e1"));
        return now && now->facts().mine == QList<int>{0};
    }));
    cardOf<EventView>(QStringLiteral("e1"))->tap(0);
    // Withdrawing leaves an empty list under my id and does not remove the key.
    ASSERT_TRUE(until([&] { return storedRow(QStringLiteral("e1"))["votes"].value("1", Json()) == Json::array(); }));
    ASSERT_TRUE(until([&] {
        auto* now = cardOf<EventView>(QStringLiteral("e1"));
        return now && now->facts().mine.isEmpty();
    }));
    cardOf<EventView>(QStringLiteral("e1"))->tap(1);
    ASSERT_TRUE(until([&] { return storedRow(QStringLiteral("e1"))["votes"].value("1", Json()) == Json({1}); }));
    EXPECT_EQ(session->reminders().size(), 1);

    // The contact card's "Message" for someone without a chat asks to create one.
    server.on("POST", QStringLiteral("/api/v1/chats"), Reply::json(Json{{"error", "no"}}, 500));
    // The screen's callback must be set, as calling an empty one would fail before any request is
    // made.
    ASSERT_TRUE(screen->onOpenPerson);
    runDetached(screen->onOpenPerson(QStringLiteral("dan")), "test");
    EXPECT_TRUE(until([&] { return server.count("POST", QStringLiteral("/api/v1/chats")) == 1; }));
}

TEST_F(ChatCardsTest, TheNewPollAndEventDialogsSendWhatWasTyped) {
    // A Friday morning, so the suggested date for a new event is Saturday, 19 December.
    Clock::setNowForTest(when(2026, 12, 18, 10, 0));
    show(kGroup);
    NewCards* cards = NewCards::of(screen);
    ASSERT_NE(cards, nullptr);
    // The task is started detached, so that the test can go on and fill in the dialog which the
    // task opens.
    runDetached(cards->newPoll(), "test");
    ASSERT_TRUE(until([&] { return find("new-poll") != nullptr; }));
    fill("poll-question", QStringLiteral(" Which seeds? "));
    fill("poll-option-0", QStringLiteral(" a "));
    // The dialog starts with fields 0 and 1. Field 1 is left blank on purpose and field 2 is
    // added, so the poll sent must close the gap and hold just "a" and "b".
    click("poll-add-option");
    ASSERT_NE(find("poll-option-2"), nullptr);
    fill("poll-option-2", QStringLiteral("b"));
    screens::save(navigator.get(), QStringLiteral("chat-cards-new-poll"));
    // Three fields and nine more make twelve, numbered 0 to 11. That is the most the dialog
    // allows, and the button to add another disappears.
    for (int i = 0; i < 9; ++i) click("poll-add-option");
    EXPECT_NE(find("poll-option-11"), nullptr);
    EXPECT_FALSE(find("poll-add-option")->isVisible());
    click("poll-send");
    ASSERT_TRUE(until([&] { return !rowsOfKind(QStringLiteral("poll")).isEmpty(); }));
    const Json sent = rowsOfKind(QStringLiteral("poll")).first();
    EXPECT_EQ(sent["poll"]["q"], "Which seeds?");
    EXPECT_EQ(sent["poll"]["o"], Json({"a", "b"}));

    // A poll with one option sends nothing.
    runDetached(cards->newPoll(), "test");
    ASSERT_TRUE(until([&] { return find("new-poll") != nullptr; }));
    fill("poll-question", QStringLiteral("Lonely?"));
    fill("poll-option-0", QStringLiteral("yes"));
    click("poll-send");
    // Nothing is expected to happen, so there is no condition to wait for. Pending work gets its
    // chance to run first; otherwise the count could be read before a wrongly sent poll arrived.
    // The one row is the poll from above.
    settle();
    EXPECT_EQ(rowsOfKind(QStringLiteral("poll")).size(), 1);

    // A scheduled call: "Call" at start, voice, tomorrow 19:00.
    runDetached(cards->newEvent(true), "test");
    ASSERT_TRUE(until([&] { return find("new-event") != nullptr; }));
    EXPECT_EQ(find<TextField>("event-title")->text(), QStringLiteral("Call"));
    EXPECT_EQ(find<QPushButton>("event-date")->text(), QStringLiteral("Sat 19/12"));
    // Clears toasts left from the earlier steps, so that they do not get into the picture.
    hideToasts();
    screens::save(navigator.get(), QStringLiteral("chat-cards-new-call"));
    // Segment 1 is the video call, so the "call" value sent below proves that the switch is read
    // and not just the default used.
    find<SegmentedSwitch>("event-call-kind")->segment(1)->click();
    click("event-create");
    ASSERT_TRUE(until([&] { return !rowsOfKind(QStringLiteral("event")).isEmpty(); }));
    const Json event = rowsOfKind(QStringLiteral("event")).first();
    EXPECT_EQ(event["event"]["call"], "video");
    // The date and time fields were left alone, so this checks the defaults. The two values are
    // compared as instants, so a time sent in UTC equals the local 19:00.
    EXPECT_EQ(QDateTime::fromString(QString::fromStdString(event["event"]["at"].get<std::string>()), Qt::ISODateWithMs),
              when(2026, 12, 19, 19, 0));
}

TEST_F(ChatCardsTest, TheContactSheetListsEachPersonOnceWithoutHiddenChatsOrMe) {
    // Zed is in this chat only, and the chat is hidden, so listing him would give away that it
    // exists.
    putChat(50, Json{{"id", 50}, {"type", "group"},
                     {"members", Json::array({Json{{"member_id", 1}, {"username", "alice"}, {"you", true}},
                                              Json{{"member_id", 7}, {"username", "zed"}}})}});
    await(store->setLocal(50, Json{{"vault", true}}));
    // The chats are loaded again after the flag is written, so that the session treats chat 50 as
    // hidden.
    await(session->loadCachedChats());
    const QList<new_cards::Person> people = new_cards::contactsToShare(*session);
    QStringList listed;
    // User name and display name are joined, so one comparison covers both as well as the order
    // and the absence of repeats.
    for (const new_cards::Person& person : people) listed << person.username + u'=' + person.name;
    EXPECT_EQ(listed, (QStringList{"bea=Bea Marsh", "cal=Cal Ortiz"}));
    show(kGroup);
    runDetached(NewCards::of(screen)->shareContact(), "test");
    ASSERT_TRUE(until([&] { return find("contact-bea") != nullptr; }));
    EXPECT_NE(find("contact-me"), nullptr);
    screens::save(navigator.get(), QStringLiteral("chat-cards-share-contact"));
    // One click on a person sends the card, with the user name in "u" and the display name in "n".
    click("contact-cal");
    ASSERT_TRUE(until([&] { return !rowsOfKind(QStringLiteral("contact")).isEmpty(); }));
    EXPECT_EQ(rowsOfKind(QStringLiteral("contact")).first()["contact"], (Json{{"u", "cal"}, {"n", "Cal Ortiz"}}));
}

TEST_F(ChatCardsTest, MessageInfoShowsWhoGotItAndRemindersAreSetButNeverInHiddenChats) {
    // The last minute in which the early-morning reminder choice is offered.
    Clock::setNowForTest(when(2026, 12, 18, 7, 59));
    // The stored status starts at 1, below what the server's reply reports, so that its rise can
    // be seen.
    putMessage(kGroup, "m1", QStringLiteral("Compost delivery at noon"), true, Json{{"status", 1}});
    server.on("GET", QStringLiteral("/api/v1/chats/%1/messages/m1/info").arg(kGroup),
              Reply::json(Json{{"tick_level", 3}, {"delivered", 2}, {"read", 1},
                               {"people", {Json{{"member_id", 2}, {"delivered_at", "2026-12-18T07:40:00Z"}, {"read_at", "2026-12-18T07:45:00Z"}},
                                           Json{{"member_id", 3}, {"delivered_at", "2026-12-17T21:02:00Z"}}}}}));
    show(kGroup);
    ASSERT_TRUE(until([&] { return !screen->messages().isEmpty(); }));
    // A copy taken before the info sheet opens. It serves for the reminder too and does not follow
    // later changes of the stored row.
    const Msg msg = screen->messages().first();
    // With an action named, the test reaches the sheet without having to click an entry in the
    // menu.
    runDetached(MessageActions::of(screen)->menu(msg, std::nullopt, QStringLiteral("info")), "test");
    ASSERT_TRUE(until([&] { return find("message-info") != nullptr; }));
    EXPECT_EQ(find<QLabel>("info-delivered")->text(), QStringLiteral("Delivered to 2"));
    EXPECT_EQ(find<QLabel>("info-read")->text(), QStringLiteral("Read by 1"));
    // My message's stored status rose to read.
    ASSERT_TRUE(until([&] { return storedRow(QStringLiteral("m1"))["status"] == 3; }));
    screens::save(navigator.get(), QStringLiteral("chat-cards-message-info"));
    // The info sheet is closed first, so that the reminder sheet opens over the chat itself.
    navigator->pop();
    settle();

    // Reminder: the early-morning choice is there; "In 20 minutes" counts from the start.
    runDetached(MessageActions::of(screen)->menu(msg, std::nullopt, QStringLiteral("remind")), "test");
    ASSERT_TRUE(until([&] { return find("remind-pick") != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("chat-cards-remind-sheet"));
    click("remind-0");
    ASSERT_TRUE(until([&] { return session->reminders().size() == 1; }));
    // The first choice is 20 minutes from the set clock: 07:59 becomes 08:19. As the clock stands
    // still, the result is exact however long the test takes.
    EXPECT_EQ(QDateTime::fromString(json::string(session->reminders()[0], "at"), Qt::ISODateWithMs),
              when(2026, 12, 18, 8, 19));
    EXPECT_TRUE(until([&] { return toastText().startsWith(QStringLiteral("Reminder set for ")); }));

    // A hidden chat keeps no reminders: the session refuses one.
    putChat(51, Json{{"id", 51}, {"type", "group"}, {"members", members()}});
    // As above, the hidden flag takes effect in the session only through the reload that follows.
    await(store->setLocal(51, Json{{"vault", true}}));
    await(session->loadCachedChats());
    server.on("GET", QStringLiteral("/api/v1/chats/51"), Reply::empty(404));
    // The message is built in memory and not stored; its chat_id alone ties it to the hidden chat.
    const Msg hidden(Json{{"id", "h1"}, {"chat_id", 51}, {"kind", "text"}, {"body", "hush"}});
    // 09:00 is still ahead of the set clock, so the refusal cannot come from a time already past.
    EXPECT_THROW(await(session->addReminder(hidden, when(2026, 12, 18, 9, 0))), std::runtime_error);
    // The one left is the reminder set for the first message.
    EXPECT_EQ(session->reminders().size(), 1);
    // Its screen says so at once, with no sheet.
    hideToasts();
    show(51);
    runDetached(remindOfMessage(screen, hidden), "test");
    EXPECT_TRUE(until([&] { return toastText() == QStringLiteral("Reminders aren't available in hidden chats."); }));
    // Checked only after the toast has appeared, when the request has been answered; checked
    // earlier, a sheet might merely not have opened yet.
    EXPECT_EQ(find("remind-pick"), nullptr);
}
