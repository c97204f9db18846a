// Message actions against the local server hosted in-process: two people in a group whose policy sets the
// edit window. Edits, deletions and pins reach the other device, which checks for itself who may change
// what and when; typing signals and reports reach the server.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/net/account.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/sessions.h"

namespace {

using test::await;
using test::Side;

// Runs two client sessions against one in-process server and compares what each device holds. A
// test sends from one side, calls pull() on the other and then reads the rows stored there,
// because the receiving device decides whether an edit, deletion or pin counts. Message age is
// faked by moving the shared test clock while sending. The typing and report tests look at the
// server's own state instead, and the last one skips the sessions to post malformed bodies.
constexpr qint64 kEditWindow = 60;  // seconds; the late rule adds 300 of grace

class ActionsDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;  // the group's owner
    Side bob;  // a plain member
    qint64 chatId = 0;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        // The policy is set before the sessions open, so they start with it. A policy changed
        // later has to be fetched with refreshChats(), as the pin test does.
        dev::Chat& chat =
            server.state().addChat(QStringLiteral("group"), QStringLiteral("Team"), ann.userId, {bob.userId});
        chat.policy = Json{{"edit_window_seconds", kEditWindow}};
        chatId = chat.id;
        openSession(ann);
        openSession(bob);
    }
    // Resets the clock here as well, because a send that throws inside sendAt() skips the reset
    // there and the false time would leak into the next test. The sessions close before the base
    // class tears down.
    void TearDown() override {
        Clock::setNowForTest(std::nullopt);
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // Sends a text stamped `secondsAgo` before the real time (the server stamps its own time as ever).
    Msg sendAt(Side& side, const QString& text, qint64 secondsAgo) {
        Clock::setNowForTest(QDateTime::currentDateTimeUtc().addSecs(-secondsAgo));
        await(side.session->sendText(chatId, text));
        Clock::setNowForTest(std::nullopt);
        // The row is found by its text, so a test should give each message in the chat a different
        // body.
        return Msg(side.rowWithBody(chatId, text));
    }
    void pull(Side& side) { await(side.session->pull()); }
};

TEST_F(ActionsDevServerTest, EditsReachTheOtherDeviceUnlessTheyComeAfterTheChatsWindow) {
    // The limit is 60 + 300 = 360 seconds. This message is 300 seconds old, which leaves a minute
    // for the test itself to run; the next is 361 seconds old, just past the limit.
    const Msg inTime = sendAt(ann, QStringLiteral("in time"), kEditWindow + 300 - 60);
    const Msg late = sendAt(ann, QStringLiteral("too late"), kEditWindow + 300 + 1);
    pull(bob);
    // Read from bob's rows, yet used on ann's device too: a message has the same id on both.
    const QString inTimeId = json::string(bob.rowWithBody(chatId, "in time"), "id");
    const QString lateId = json::string(bob.rowWithBody(chatId, "too late"), "id");
    ASSERT_FALSE(inTimeId.isEmpty() || lateId.isEmpty());

    await(ann.session->editMessage(inTime, QStringLiteral("in time, edited")));
    await(ann.session->editMessage(late, QStringLiteral("too late, edited")));
    // My own edit is never late here: the receivers apply the window.
    EXPECT_EQ(ann.row(lateId)["body"], "too late, edited");
    pull(bob);
    EXPECT_EQ(bob.row(inTimeId)["body"], "in time, edited");
    EXPECT_EQ(bob.row(inTimeId)["edited"], true);
    EXPECT_EQ(bob.row(lateId)["body"], "too late");
    // A refused edit leaves no trace: the key is absent, not false.
    EXPECT_FALSE(bob.row(lateId).contains("edited"));
}

// Bob's client is taken to send whatever it likes: the controls below go out without his own device's
// checks, and only Ann's device decides what they do.
TEST_F(ActionsDevServerTest, TheReceivingDeviceChecksWhoMayChangeWhat) {
    sendAt(ann, QStringLiteral("ann's"), 10);
    pull(bob);
    const QString annsId = json::string(bob.rowWithBody(chatId, "ann's"), "id");
    Session::SendOptions noRow;
    noRow.keepLocal = false;
    for (const char* kind : {"edit", "del", "pin"}) {
        // Each control names its target by id. An edit also carries the new text and a pin its on
        // flag, while a deletion needs nothing more.
        Json control{{"t", kind}, {"id", annsId}};
        if (QLatin1String(kind) == QLatin1String("edit")) control["b"] = "bob was here";
        if (QLatin1String(kind) == QLatin1String("pin")) control["on"] = true;
        await(bob.session->sendPayload(chatId, control, noRow));
    }
    pull(ann);
    // One pull takes in all three controls. The unchanged body shows the edit was dropped, the
    // kind "text" shows the same for the deletion, and the empty pin list for the pin.
    const Json kept = ann.row(annsId);
    EXPECT_EQ(kept["body"], "ann's");
    EXPECT_EQ(kept["kind"], "text");
    EXPECT_TRUE(ann.session->chatById(chatId)->pins().isEmpty());

    // The owner may delete anyone's message, at any time.
    const Msg bobs = sendAt(bob, QStringLiteral("bob's"), 10 * 24 * 3600);
    pull(ann);
    // Ann deletes through her own copy of the row, so she has to pull bob's message first.
    const Json annSees = ann.rowWithBody(chatId, "bob's");
    await(ann.session->deleteForEveryone(Msg(annSees)));
    pull(bob);
    const Json deleted = bob.row(json::string(bobs.row(), "id"));
    // The row stays in bob's store as a "deleted" one, with a flag telling that an admin removed
    // it.
    EXPECT_EQ(deleted["kind"], "deleted");
    EXPECT_EQ(deleted["admin_deleted"], true);
}

TEST_F(ActionsDevServerTest, PinsAndReactionsReachTheOtherDeviceWhenTheChatAllowsThem) {
    const Msg annsOwn = sendAt(ann, QStringLiteral("pin me"), 10);
    pull(bob);
    const Msg bobSees(bob.rowWithBody(chatId, "pin me"));
    const QString id = json::string(bobSees.row(), "id");

    // The owner's pin counts; a plain member's only once the policy opens pinning to everyone.
    await(ann.session->pinMessage(annsOwn, true, std::chrono::hours(1)));
    await(bob.session->react(bobSees, QStringLiteral("👍")));
    // Both sides pull: bob to receive the pin, ann to receive the reaction.
    pull(bob);
    pull(ann);
    EXPECT_EQ(bob.session->chatById(chatId)->pins(), QStringList{id});
    // Reactions are keyed by the member id within the chat, not by the user id, and as text
    // because JSON object keys are strings.
    const QString bobMember = QString::number(server.state().chat(chatId)->memberOf(bob.userId)->memberId);
    EXPECT_EQ(ann.row(id)["reactions"], (Json{{bobMember.toStdString(), "👍"}}));

    await(bob.session->pinMessage(bobSees, false, std::chrono::hours(1)));
    pull(ann);
    EXPECT_EQ(ann.session->chatById(chatId)->pins(), QStringList{id}) << "bob may not unpin here";

    // This changes the server's record directly, so both sessions must refresh before they know of
    // it. The same unpin call then succeeds, with the policy as the only difference.
    server.state().chat(chatId)->policy["pin_by"] = "everyone";
    for (Side* side : {&ann, &bob}) await(side->session->refreshChats());
    await(bob.session->pinMessage(bobSees, false, std::chrono::hours(1)));
    pull(ann);
    EXPECT_TRUE(ann.session->chatById(chatId)->pins().isEmpty());
}

TEST_F(ActionsDevServerTest, TypingReachesTheOtherMemberAndReportsAreKept) {
    // Bob's device may already have events from the setup, so the test counts from here and
    // expects exactly one more.
    const qsizetype before = server.state().events(bob.deviceId).size();
    await(ann.session->typing(chatId, true));
    const std::vector<dev::ServerEvent>& events = server.state().events(bob.deviceId);
    ASSERT_EQ(events.size(), static_cast<size_t>(before) + 1);
    EXPECT_EQ(events.back().type, "activity");
    EXPECT_EQ(events.back().chatId, chatId);
    EXPECT_EQ(events.back().payload["on"], true);
    EXPECT_EQ(events.back().payload["activity"], "typing");
    EXPECT_TRUE(server.state().events(ann.deviceId).empty()) << "nobody hears themselves typing";

    sendAt(ann, QStringLiteral("rude"), 10);
    pull(bob);
    const QString id = json::string(bob.rowWithBody(chatId, "rude"), "id");
    // A report names the accused by member id, so it is looked up in the chat first.
    const qint64 annMember = server.state().chat(chatId)->memberOf(ann.userId)->memberId;
    await(bob.session->report(chatId, QStringLiteral("spam"), {id}, false, true, annMember, 4));
    ASSERT_EQ(server.state().reports.size(), 1u);
    const Json& report = server.state().reports.front();
    EXPECT_EQ(report["reason"], "spam");
    EXPECT_EQ(report["member_id"], annMember);
    // The last evidence line is the reported message itself, with its readable text and a mark
    // that sets it apart as the one complained about.
    EXPECT_EQ(report["evidence"].back()["text"], "rude");
    EXPECT_EQ(report["evidence"].back()["reported"], true);
    EXPECT_FALSE(server.state().chat(chatId)->memberOf(bob.userId)) << "leaving took bob out";
}

TEST_F(ActionsDevServerTest, ActivityAndReportBodiesAreChecked) {
    // Bob isn't in this chat. The cases below expect 403 when he signals activity in it and 404
    // when he reports it.
    const qint64 other = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {}).id;
    struct Case {
        const char* name;
        QString path;
        Json body;
        int status;
    };
    const QString activity = QStringLiteral("/chats/%1/activity").arg(chatId);
    // Each case breaks one rule, so its status has a single cause. The chat id "1", for example,
    // is refused for being a string, although it reads as a number.
    const std::vector<Case> cases = {
        {"on is not a flag", activity, {{"activity", "typing"}, {"on", "yes"}}, 422},
        {"no activity", activity, {{"on", true}}, 422},
        {"not a member",
         QStringLiteral("/chats/%1/activity").arg(other),
         {{"activity", "typing"}, {"on", true}},
         403},
        {"no reason", "/reports", {{"chat_id", chatId}}, 422},
        {"evidence not lines", "/reports", {{"chat_id", chatId}, {"reason", "x"}, {"evidence", {1}}}, 422},
        {"chat id as text", "/reports", {{"chat_id", "1"}, {"reason", "x"}}, 422},
        {"someone else's chat", "/reports", {{"chat_id", other}, {"reason", "x"}}, 404},
    };
    // A bare client sends the bodies as written, without a session that would build well-formed
    // ones.
    Api api(base(), QString::fromLatin1(bob.token));
    for (const Case& c : cases) {
        // Stays 0 when the call succeeds, so a body that is wrongly accepted fails the comparison
        // too.
        int status = 0;
        try {
            await(api.post(c.path, c.body));
        } catch (const ApiException& error) {
            status = error.status();
        }
        EXPECT_EQ(status, c.status) << c.name;
    }
    EXPECT_TRUE(server.state().reports.empty());
}

}  // namespace
