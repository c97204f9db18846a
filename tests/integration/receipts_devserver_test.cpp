// Receipts, read clocks, typing, presence and departures between two sessions through the local server
// hosted in-process: what one person does reaches the other as typed events on their next pull.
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
#include "support/fake_server.h"
#include "support/sessions.h"

namespace {

using test::await;
using test::Side;

// Each test writes its chat straight into the server's state before the sessions open, lets one
// person act, and checks what the other person's device then holds. Nothing crosses between the
// two devices until the receiving side calls pull(), so the steps run as act, pull, check. Where a
// test looks at the server's event queue itself, it does so before that pull, because pulling
// acknowledges the events and empties the queue. Time comes from the pinned clock, which lets read
// and expiry times be compared to the millisecond.
QDateTime utc(int h, int m, int s, int ms = 0) {
    return QDateTime(QDate(2026, 12, 17), QTime(h, m, s, ms), Qt::UTC);
}

class ReceiptsDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;

    // The base fixture goes first because addPerson relies on what it prepares, and the clock is
    // pinned before any person exists.
    void SetUp() override {
        DevServerPeopleTest::SetUp();
        Clock::setNowForTest(utc(12, 0, 0));
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
    }
    // Both sessions are closed before the base fixture is torn down, so neither outlives the
    // server it talks to.
    void TearDown() override {
        for (Side* side : {&ann, &bob}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    void open(Side& side) { openSession(side); }
    void pull(Side& side) { await(side.session->pull()); }
    // Reads the device's queue on the server without consuming it, so a later pull still receives
    // these events.
    QStringList eventTypes(const Side& side) {
        QStringList types;
        for (const dev::ServerEvent& event : server.state().events(side.deviceId)) types << event.type;
        return types;
    }
};

TEST_F(ReceiptsDevServerTest, ReadReceiptsRaiseTheSendersRowAndReadClocksRunOnBothDevices) {
    dev::Chat& chat = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId});
    chat.policy = Json{{"read_disappear_seconds", 30}};
    const qint64 chatId = chat.id;
    open(ann);
    open(bob);

    await(ann.session->sendText(chatId, QStringLiteral("see you")));
    await(ann.session->sendText(chatId, QStringLiteral("keep this")));
    pull(bob);
    const Json received = bob.rowWithBody(chatId, QStringLiteral("see you"));
    ASSERT_FALSE(received.is_null());
    const QString id = json::string(received, "id");
    // Having the message is not reading it: the chat was never on screen, so only delivery is told.
    EXPECT_EQ(eventTypes(ann), (QStringList{"delivered", "delivered"}));
    pull(ann);
    EXPECT_EQ(ann.row(id)["status"], 2);

    // The second message is marked as kept before markRead, so the read that starts the 30-second
    // clock already finds it kept.
    const QString keptId = json::string(bob.rowWithBody(chatId, QStringLiteral("keep this")), "id");
    await(bob.store->patchMessage(keptId, Json{{"kept", true}}));
    await(bob.session->markRead(chatId));  // 12:00:00
    pull(ann);
    const Json mine = ann.row(id);
    EXPECT_EQ(mine["status"], 3);
    EXPECT_EQ(mine["read_at"], "2026-12-17T12:00:00.000Z");
    EXPECT_EQ(mine["expires"], "2026-12-17T12:00:30.000Z");
    EXPECT_EQ(bob.row(id)["expires"], "2026-12-17T12:00:30.000Z");

    // One millisecond before the expiry of 12:00:30.000 both rows must still exist; at
    // 12:00:30.001, after another pull, both must be gone.
    Clock::setNowForTest(utc(12, 0, 29, 999));
    pull(ann);
    pull(bob);
    EXPECT_FALSE(ann.row(id).is_null());
    EXPECT_FALSE(bob.row(id).is_null());
    Clock::setNowForTest(utc(12, 0, 30, 1));
    pull(ann);
    pull(bob);
    EXPECT_TRUE(ann.row(id).is_null());
    EXPECT_TRUE(bob.row(id).is_null());
    EXPECT_FALSE(bob.row(keptId).is_null()) << "a kept message stays";
    // The chat's preview text must survive the removal too: it still shows the kept message.
    EXPECT_EQ(ChatInfo(*await(bob.store->chat(chatId))).local()["last_text"], "keep this");
}

TEST_F(ReceiptsDevServerTest, TypingShowsOnTheOtherSideAndClearsAndPresenceFollowsTheHeader) {
    const qint64 chatId =
        server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
    open(ann);
    open(bob);
    const QString activity = QStringLiteral("/chats/%1/activity").arg(chatId);

    await(bob.session->api().post(activity, Json{{"activity", "typing"}, {"on", true}}));
    pull(ann);
    EXPECT_EQ(ann.session->activityLine(chatId), QString("typing…"));
    await(bob.session->api().post(activity, Json{{"activity", "typing"}, {"on", false}}));
    pull(ann);
    EXPECT_EQ(ann.session->activityLine(chatId), std::nullopt);

    // Bob's program goes to the background: the server tells Ann he was last seen now.
    bob.session->api().alwaysBackground = true;
    // Setting the flag sends nothing by itself; this request carries it to the server, and its
    // answer is not used.
    await(bob.session->api().get(QStringLiteral("/me")));
    pull(ann);
    const std::optional<ChatInfo> seen = ann.session->chatById(chatId);
    ASSERT_TRUE(seen);
    std::optional<Member> other;
    // A direct chat has two members, so the one that is not Ann's own entry is Bob.
    for (const Member& member : seen->members())
        if (!member.you()) other = member;
    ASSERT_TRUE(other);
    EXPECT_EQ(other->online(), false);
    EXPECT_TRUE(other->lastSeen().has_value());
}

TEST_F(ReceiptsDevServerTest, AMemberWhoLeavesIsAnnouncedToTheOwnerOnce) {
    const qint64 chatId =
        server.state().addChat(QStringLiteral("group"), QStringLiteral("Climbers"), ann.userId, {bob.userId}).id;
    open(ann);
    open(bob);
    await(bob.session->api().post(QStringLiteral("/chats/%1/leave").arg(chatId)));
    // The whole list is compared, so a second announcement of the same departure would fail here.
    ASSERT_EQ(eventTypes(ann), QStringList{"member_left"});
    // The event id has to be read before the pull, which empties the queue; the local row's id is
    // built from it, so event 7 would give "left-7".
    const qint64 eventId = server.state().events(ann.deviceId).front().eventId;
    pull(ann);
    EXPECT_EQ(ann.row(QStringLiteral("left-%1").arg(eventId))["body"], "bob left. Only admins see this.");
    EXPECT_TRUE(server.state().events(ann.deviceId).empty()) << "the event was acknowledged";
}

}  // namespace
