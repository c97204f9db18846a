// Calls between sessions through the local server hosted in-process: call and group-call signals reach
// the other side's call hooks, the group-call key from the chat's MLS group is the same on both sides
// only while the group covers every device of the chat, and a call link is made, joined (its owner hears
// of it), renewed and turned off.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/base/clock.h"
#include "core/mls/mls.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using test::await;
using test::Side;

// Drives both ends of a conversation by hand: one side sends or calls the server's API, the other
// pulls, and the assertions look at what arrived or what was refused. The fixture opens Ann and
// Bob in a direct chat before each test and closes them afterwards. Heard keeps the arguments of
// one firing of a call hook, collected by the function that listen installs. Nothing is received
// until a side pulls, so a pull has to stand between a send and its check.
struct Heard {
    qint64 chatId = 0;
    std::optional<qint64> sender;
    bool mine = false;
    Json payload;
};

class CallsDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann;
    Side bob;
    Side annLaptop;
    qint64 chatId = 0;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        chatId = annAndBobInADirectChat(ann, bob);
    }
    // annLaptop is closed too, although just one test fills it in, so closeSide also gets sides
    // that were never opened. The sides go before the base fixture's own teardown.
    void TearDown() override {
        for (Side* side : {&ann, &bob, &annLaptop}) closeSide(*side);
        DevServerPeopleTest::TearDown();
    }

    // Replaces the hook with one that appends to the list. The hook holds a reference, so the list
    // must outlive each pull that can fire it.
    static void listen(Session::CallHook& hook, QList<Heard>& heard) {
        hook = [&heard](qint64 chat, std::optional<qint64> sender, bool mine, Json payload) {
            heard.append(Heard{chat, sender, mine, std::move(payload)});
        };
    }
    // Asks for the key of one call in the fixture's chat; nullopt means that the side cannot give
    // a key at the moment.
    std::optional<QString> key(Side& side, const QString& callId) {
        return await(side.session->mlsCallKey(chatId, callId));
    }
};

TEST_F(CallsDevServerTest, SignalsReachTheOtherSidesCallHooks) {
    QList<Heard> calls;
    QList<Heard> groupCalls;
    listen(bob.session->onCallSignal, calls);
    listen(bob.session->onGroupCallSignal, groupCalls);

    await(ann.session->sendCallSignal(chatId, Json{{"k", "offer"}, {"id", "c1"}, {"sdp", "v=0"}}));
    await(ann.session->sendGroupCall(chatId, Json{{"k", "start"}, {"id", "g1"}, {"video", true}}));
    // One pull brings both signals, and each lands in its own hook: one entry per list.
    await(bob.session->pull());

    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].chatId, chatId);
    EXPECT_FALSE(calls[0].mine);
    EXPECT_TRUE(calls[0].sender.has_value());
    // The sender passed neither "t" nor "ts"; they are added on the way. The type follows the
    // method used: "call" for sendCallSignal, "gcall" for sendGroupCall.
    EXPECT_EQ(calls[0].payload["t"], "call");
    EXPECT_EQ(calls[0].payload["k"], "offer");
    EXPECT_EQ(calls[0].payload["sdp"], "v=0");
    EXPECT_TRUE(calls[0].payload["ts"].is_string());
    ASSERT_EQ(groupCalls.size(), 1);
    EXPECT_EQ(groupCalls[0].payload["t"], "gcall");
    EXPECT_EQ(groupCalls[0].payload["id"], "g1");
    EXPECT_TRUE(bob.rows(chatId).empty()) << "signals are not messages";
    EXPECT_TRUE(ann.rows(chatId).empty());
}

TEST_F(CallsDevServerTest, GroupCallKeyIsSharedOnlyWhileTheGroupCoversTheChat) {
    ASSERT_TRUE(MlsEngine::ensureLibrary());
    const QDateTime start = QDateTime::currentDateTimeUtc();
    // Fixes the time, so that the later step of 30 seconds starts from a known moment.
    Clock::setNowForTest(start);
    EXPECT_EQ(key(ann, QStringLiteral("call-1")), std::nullopt) << "MLS is off";

    for (Side* side : {&ann, &bob}) {
        await(side->session->mls().start());
        ASSERT_TRUE(side->session->mls().client());
    }
    // A loop of its own, so both sides have started MLS before either reloads its chats.
    for (Side* side : {&ann, &bob}) await(side->session->refreshChats());
    EXPECT_EQ(key(ann, QStringLiteral("call-1")), std::nullopt) << "no group yet";

    // The group is made for exactly the two devices the chat has now, Bob's and Ann's, which is
    // why a key becomes available after it.
    ASSERT_TRUE(await(ann.session->mls().setUp(chatId, {bob.deviceId}, ann.deviceId)));
    await(bob.session->pull());  // Bob joins through the Welcome
    const std::optional<QString> annKey = key(ann, QStringLiteral("call-1"));
    ASSERT_TRUE(annKey.has_value());
    // The key travels as base64 text, so it is decoded before its length is checked: 32 bytes.
    EXPECT_EQ(QByteArray::fromBase64(annKey->toLatin1()).size(), 32);
    EXPECT_EQ(key(bob, QStringLiteral("call-1")), annKey);
    // The chat and the group are the same in both requests, so the call id alone makes the
    // difference.
    EXPECT_NE(key(bob, QStringLiteral("call-2")), annKey) << "each call has a key of its own";

    // A new device of Ann's is in the chat but not yet in the group: no key until the group has it.
    annLaptop.name = ann.name;
    // Sharing Ann's user id makes this a second device of hers rather than a third person.
    annLaptop.userId = ann.userId;
    addDevice(annLaptop, QStringLiteral("ann_laptop"));
    Clock::setNowForTest(start.addSecs(30));  // past the time the chat's devices are kept
    EXPECT_EQ(key(ann, QStringLiteral("call-1")), std::nullopt);
    // Bob's devices have not changed, yet he loses the key as well: the chat has three devices and
    // the group covers two.
    EXPECT_EQ(key(bob, QStringLiteral("call-1")), std::nullopt);
}

TEST_F(CallsDevServerTest, CallLinkIsMadeJoinedRenewedAndTurnedOff) {
    // Starts listening before the link is made, so the single banner expected later also shows
    // that making the link raised none.
    QSignalSpy banners(ann.session.get(), &Session::banner);
    // The spaces around the title are there to be trimmed: the chat ends up named "Standup". The
    // second argument becomes call_video in the chat's row.
    const Session::CallLink made = await(ann.session->createCallLink(QStringLiteral(" Standup "), true));
    const std::optional<ChatInfo> chat = ann.session->chatById(made.chatId);
    ASSERT_TRUE(chat);
    EXPECT_TRUE(chat->callLink());
    EXPECT_EQ(chat->row()["call_video"], true);
    EXPECT_EQ(chat->name(), "Standup");
    EXPECT_EQ(chat->myRole(), "owner");

    const std::optional<Session::CallLinkInvite> current = await(ann.session->callLinkOf(made.chatId));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->link, made.link);
    // The code is the last part of the link, and the same code goes into the group-invites path
    // when someone joins.
    EXPECT_TRUE(made.link.endsWith(QStringLiteral("/call/") + current->code)) << made.link.toStdString();

    // Bob joins through the link; Ann hears of it with her next pull.
    const Json joined = await(
        bob.session->api().post(QStringLiteral("/group-invites/") + current->code + QStringLiteral("/join")));
    EXPECT_EQ(joined["status"], "joined");
    await(ann.session->pull());
    ASSERT_EQ(banners.size(), 1);
    EXPECT_EQ(banners[0][0].toLongLong(), made.chatId);
    EXPECT_EQ(banners[0][1].toString(), QStringLiteral("Someone joined your call link \"Standup\""));

    // Bob is a plain member: the link is not his to see.
    await(bob.session->refreshChats());
    EXPECT_EQ(bob.session->chatById(made.chatId)->myRole(), "member");
    // Caught by hand because the status matters, not just the throw. If nothing is thrown,
    // ADD_FAILURE records it and the test goes on.
    try {
        await(bob.session->callLinkOf(made.chatId));
        ADD_FAILURE() << "a member saw the link";
    } catch (const ApiException& refused) {
        EXPECT_EQ(refused.status(), 403);
    }

    const Session::CallLinkInvite fresh = await(ann.session->newCallLink(made.chatId));
    EXPECT_NE(fresh.code, current->code);
    // Ending the old code must leave the renewed link alone, so the current link is read again
    // afterwards.
    await(ann.session->endCallLink(made.chatId, current->code));
    const std::optional<Session::CallLinkInvite> after = await(ann.session->callLinkOf(made.chatId));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->code, fresh.code);
    await(ann.session->endCallLink(made.chatId, fresh.code));
    EXPECT_FALSE(await(ann.session->callLinkOf(made.chatId)));
    // Bob is a member already, and a live code would answer him without an error, so the exception
    // comes from the ended link.
    EXPECT_THROW(await(bob.session->api().post(QStringLiteral("/group-invites/") + fresh.code +
                                               QStringLiteral("/join"))),
                 ApiException);
}

TEST_F(CallsDevServerTest, TheServerChecksWhatALinkIsMadeWith) {
    struct Case {
        QString path;
        Json body;
        int status;
    };
    const qint64 group =
        server.state().addChat(QStringLiteral("group"), QStringLiteral("Team"), ann.userId, {bob.userId}).id;
    const QString invites = QStringLiteral("/chats/%1/invites").arg(group);
    const std::vector<Case> cases{
        {QStringLiteral("/call-links"), Json{{"title", 5}}, 422},
        {QStringLiteral("/call-links"), Json{{"title", std::string(101, 'x')}}, 422},
        {QStringLiteral("/call-links"), Json{{"video", "yes"}}, 422},
        {invites, Json{{"needs_approval", "no"}}, 422},
        {invites, Json{{"needs_approval", false}, {"expires_in_hours", 0}}, 422},
        {invites, Json{{"needs_approval", false}, {"expires_in_hours", 24}}, 201},
    };
    for (const Case& c : cases) {
        // post returns just the body, so a success has no status to read; 200 stands for "nothing
        // was thrown" and is compared as 201. A title of 5 throws and sets 422, which matches. If
        // the server accepted it, 201 would be compared with 422 and the case would fail.
        int status = 200;
        try {
            await(ann.session->api().post(c.path, c.body));
        } catch (const ApiException& refused) {
            status = refused.status();
        }
        EXPECT_EQ(status == 200 ? 201 : status, c.status) << json::dump(c.body).toStdString();
    }

    // A link that needs approval lets nobody in by itself.
    const Json made = await(ann.session->api().post(invites, Json{{"needs_approval", true}}));
    const QString code = QString::fromStdString(made["invite"]["code"].get<std::string>());
    const Json pending =
        await(bob.session->api().post(QStringLiteral("/group-invites/") + code + QStringLiteral("/join")));
    EXPECT_EQ(pending["status"], "member") << "Bob is in the group already";
    // Cy is added after the group was made and so is outside it, which the approval check needs:
    // Bob's answer is "member" whatever the link demands.
    Side cy;
    addPerson(cy, QStringLiteral("cy"));
    openSession(cy);
    const Json asked =
        await(cy.session->api().post(QStringLiteral("/group-invites/") + code + QStringLiteral("/join")));
    EXPECT_EQ(asked["status"], "pending");
    // A null member means that the request is waiting and has not put Cy into the group.
    EXPECT_EQ(server.state().chat(group)->memberOf(cy.userId), nullptr);
    // TearDown knows only the fixture's own sides, so this local one is closed here.
    closeSide(cy);
}

}  // namespace
