// The session's side of calls against a scripted server: call and group-call signals with their wake
// rules, the call log and the chats' last lines, group calls that ended unanswered, reminders of scheduled
// calls, call links with the "Someone joined" announcement, the pending join and the call settings.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/crypto/device_keys.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

class SessionCallsProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
};

namespace {

constexpr qint64 kTheirDevice = 21;
constexpr qint64 kDirect = 5;
constexpr qint64 kGroup = 6;
constexpr qint64 kMuted = 7;
constexpr qint64 kHidden = 8;
constexpr qint64 kLinkOwned = 9;
constexpr qint64 kLinkJoined = 10;

QString messagesOf(qint64 chatId) {
    return QStringLiteral("/api/v1/chats/%1/messages").arg(chatId);
}

class SessionCallsTest : public test::SessionHarness {
protected:
    DeviceKeys mine = DeviceKeys::generate();
    DeviceKeys theirs = DeviceKeys::generate();

    void SetUp() override {
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        for (qint64 chatId : {kDirect, kGroup}) {
            server.on("GET", QStringLiteral("/api/v1/chats/%1/keys").arg(chatId), Reply::json(keysAnswer()));
            server.on("POST", messagesOf(chatId),
                      Reply::json(Json{{"message_id", "m1"}, {"sent_ack", true}}));
        }
        openSession(QStringLiteral("msg_calls"));
        await(SessionCallsProbe::loadKeys(*session));
        addChat(kDirect, Json{{"type", "direct"}, {"other", {{"user_id", 21}, {"username", "bo"}}}});
        addChat(kGroup, Json{{"type", "group"}, {"title", "Team"}});
        addChat(kMuted, Json{{"type", "group"}, {"title", "Quiet"}}, Json{{"muted", true}});
        addChat(kHidden, Json{{"type", "group"}, {"title", "Secret"}}, Json{{"vault", true}});
        addChat(kLinkOwned, Json{{"type", "group"},
                                 {"title", "Standup"},
                                 {"call_link", true},
                                 {"my_role", "owner"},
                                 {"member_count", 1}});
        addChat(kLinkJoined, Json{{"type", "group"},
                                  {"title", "Their call"},
                                  {"call_link", true},
                                  {"my_role", "member"},
                                  {"member_count", 2}});
    }

    Json keysAnswer() const {
        return Json{{"anonymous", false},
                    {"my_chat_key", false},
                    {"my_device_ref", kMyDevice},
                    {"devices",
                     Json::array({Json{{"device_id", kMyDevice}, {"identity_key", mine.publicB64()}},
                                  Json{{"device_id", kTheirDevice}, {"identity_key", theirs.publicB64()}}})}};
    }

    void addChat(qint64 id, Json row, Json local = Json::object()) {
        row["id"] = id;
        await(store->putChat(id, row));
        local["my_member"] = 7;
        await(store->setLocal(id, local));
        await(session->loadCachedChats());
    }

    // The last post to the chat: its body and its opened payload.
    std::pair<Json, Json> lastPost(qint64 chatId) const {
        const QList<test::Request> posts = server.requests("POST", messagesOf(chatId));
        if (posts.isEmpty()) return {};
        const Json body = posts.back().json();
        return {body, Sealed::open(json::string(body, "ciphertext"), kTheirDevice, theirs).value_or(Json())};
    }

    Json localOf(qint64 chatId) const { return session->chatById(chatId)->local(); }
};

TEST_F(SessionCallsTest, SignalsWakeOnlyForOffersAndRingingStarts) {
    struct Case {
        bool group;
        Json body;
        bool wakes;
    };
    const std::vector<Case> cases{
        {false, Json{{"k", "offer"}, {"sdp", "v=0"}}, true},
        {false, Json{{"k", "answer"}}, false},
        {false, Json{{"k", "end"}}, false},
        {true, Json{{"k", "start"}, {"id", "c1"}}, true},
        {true, Json{{"k", "start"}, {"id", "c2"}, {"room", false}}, true},
        {true, Json{{"k", "start"}, {"id", "c3"}, {"room", true}}, false},
        {true, Json{{"k", "join"}}, false},
        {true, Json{{"k", "leave"}}, false},
    };
    for (const Case& c : cases) {
        const qint64 chatId = c.group ? kGroup : kDirect;
        if (c.group)
            await(session->sendGroupCall(chatId, c.body));
        else
            await(session->sendCallSignal(chatId, c.body));
        const auto [post, payload] = lastPost(chatId);
        const std::string what = json::dump(c.body).toStdString();
        EXPECT_EQ(post.contains("wake"), c.wakes) << what;
        if (c.wakes) {
            EXPECT_EQ(post["wake"], "call") << what;
        }
        EXPECT_EQ(payload["t"], c.group ? "gcall" : "call") << what;
        EXPECT_EQ(payload["k"], c.body["k"]) << what;
        EXPECT_TRUE(payload.contains("ts")) << what;
        EXPECT_EQ(payload.begin().key(), "t") << "the kind comes first";
    }
    EXPECT_TRUE(await(store->messagesOf(kDirect)).empty()) << "signals leave no rows";
    EXPECT_TRUE(await(store->messagesOf(kGroup)).empty());

    // A body never changes the kind, and the answer reaches the caller.
    Json seen;
    await(session->sendCallSignal(kDirect, Json{{"t", "text"}, {"k", "ice"}},
                                  [&seen](const Json& answer) { seen = answer; }));
    EXPECT_EQ(lastPost(kDirect).second["t"], "call");
    EXPECT_EQ(seen["message_id"], "m1");
}

TEST_F(SessionCallsTest, FailedSignalsReachTheCallerAndAreNeverQueued) {
    server.on("POST", messagesOf(kDirect), Reply::json(Json{{"message", "Busy."}}, 503));
    EXPECT_THROW(await(session->sendCallSignal(kDirect, Json{{"k", "offer"}})), ApiException);
    EXPECT_THROW(await(session->sendGroupCall(kDirect, Json{{"k", "start"}})), ApiException);
    EXPECT_TRUE(await(store->queuedMessages()).empty());
    EXPECT_TRUE(await(store->messagesOf(kDirect)).empty());
}

TEST_F(SessionCallsTest, CallLogBodiesAndMarks) {
    struct Case {
        std::optional<QString> label;
        bool video;
        Session::CallLogOptions options;
        QString body;
        std::optional<bool> missed;
        std::optional<QString> dir;
    };
    const std::vector<Case> cases{
        {std::nullopt, false, {false, true, 0}, QStringLiteral("Voice call · 0:00"), std::nullopt, "out"},
        {std::nullopt, false, {false, false, 61}, QStringLiteral("Voice call · 1:01"), std::nullopt, "in"},
        {std::nullopt,
         false,
         {true, std::nullopt, 61},
         QStringLiteral("Group voice call · 1:01"),
         std::nullopt,
         std::nullopt},
        {std::nullopt, true, {false, true, 187}, QStringLiteral("Video call · 3:07"), std::nullopt, "out"},
        {std::nullopt,
         true,
         {true, std::nullopt, 765},
         QStringLiteral("Group video call · 12:45"),
         std::nullopt,
         std::nullopt},
        {QStringLiteral("Missed"),
         false,
         {true, std::nullopt, std::nullopt},
         QStringLiteral("Missed (group voice call)"),
         true,
         std::nullopt},
        {QStringLiteral("Silenced"),
         true,
         {false, false, std::nullopt},
         QStringLiteral("Silenced (video call)"),
         true,
         "in"},
        {QStringLiteral("Declined"),
         false,
         {false, false, std::nullopt},
         QStringLiteral("Declined (voice call)"),
         false,
         "in"},
        {std::nullopt, false, {}, QStringLiteral("Call (voice call)"), false, std::nullopt},
    };
    for (const Case& c : cases) {
        Clock::setNowForTest(Clock::now().addSecs(1));  // newest first stays the row just logged
        await(session->logCall(kDirect, c.label, c.video, c.options));
        ASSERT_FALSE(session->callLog().isEmpty());
        const Json row = session->callLog().front();
        const std::string what = c.body.toStdString();
        EXPECT_EQ(json::string(row, "body"), c.body) << what;
        EXPECT_EQ(row["kind"], "callog") << what;
        EXPECT_EQ(row["chat_id"], kDirect);
        EXPECT_EQ(row["mine"], true);
        EXPECT_EQ(row["status"], 0);
        EXPECT_EQ(row["video"], c.video);
        EXPECT_TRUE(json::string(row, "id").startsWith("call-")) << what;
        EXPECT_EQ(row.contains("missed") ? std::optional(row["missed"].get<bool>()) : std::nullopt, c.missed)
            << what;
        EXPECT_EQ(json::optString(row, "dir"), c.dir) << what;
        EXPECT_EQ(json::string(localOf(kDirect), "last_text"),
                  (c.video ? QStringLiteral("📹 ") : QStringLiteral("📞 ")) + c.body)
            << what;
        EXPECT_EQ(json::string(localOf(kDirect), "last_at"), json::string(row, "at"));
    }
    EXPECT_EQ(session->callLog().size(), qsizetype(cases.size()));
}

TEST_F(SessionCallsTest, DeletingAndClearingTheCallLog) {
    await(session->logCall(kDirect, QStringLiteral("Missed"), false));
    await(session->logCall(kGroup, std::nullopt, true, Session::CallLogOptions{true, true, 30}));
    await(session->sendText(kDirect, QStringLiteral("not a call")));
    // Rows logged within one millisecond keep their own ids: neither overwrites the other.
    ASSERT_EQ(session->callLog().size(), 2);
    const QString newest = json::string(session->callLog().front(), "id");
    await(session->deleteCallRecord(newest));
    ASSERT_EQ(session->callLog().size(), 1);
    EXPECT_NE(json::string(session->callLog().front(), "id"), newest);

    // More rows than the store lists at once all go, and other rows stay.
    for (int i = 0; i < 205; ++i)
        await(store->putMessage(Json{{"id", QStringLiteral("call-x%1").arg(i)},
                                     {"chat_id", kGroup},
                                     {"kind", "callog"},
                                     {"body", "Call (voice call)"},
                                     {"at", "2026-12-17T11:00:00.000Z"}}));
    await(session->clearCallHistory());
    EXPECT_TRUE(session->callLog().isEmpty());
    EXPECT_TRUE(await(store->callLogs()).empty());
    EXPECT_EQ(await(store->messagesOf(kDirect)).size(), 1u);
}

TEST_F(SessionCallsTest, AGroupCallOverIsLoggedAndAnnouncedOnlyWhenMissed) {
    QList<qint64> cleared;
    Session::clearChatNotifications = [&cleared](qint64 chatId) { cleared << chatId; };
    QSignalSpy banners(session.get(), &Session::banner);

    await(session->groupCallOver(kGroup, false, true));
    EXPECT_EQ(cleared, QList<qint64>{kGroup});
    EXPECT_TRUE(session->callLog().isEmpty());
    EXPECT_EQ(banners.size(), 0);

    await(session->groupCallOver(kGroup, true, false));
    ASSERT_EQ(session->callLog().size(), 1);
    EXPECT_EQ(session->callLog().front()["body"], "Missed (group voice call)");
    EXPECT_EQ(session->callLog().front()["missed"], true);
    ASSERT_EQ(banners.size(), 1);
    EXPECT_EQ(banners[0][0].toLongLong(), kGroup);
    EXPECT_EQ(banners[0][1].toString(), QStringLiteral("📞 Missed group voice call"));

    await(session->groupCallOver(kGroup, true, true));
    ASSERT_EQ(banners.size(), 2);
    EXPECT_EQ(banners[1][1].toString(), QStringLiteral("📹 Missed group video call"));

    // Muted and hidden chats log the call but announce nothing; an unknown chat announces nothing.
    await(session->groupCallOver(kMuted, true, false));
    await(session->groupCallOver(kHidden, true, false));
    session->announce(404, QStringLiteral("nobody"));
    EXPECT_EQ(banners.size(), 2);
    EXPECT_EQ(session->callLog().size(), 4);
}

TEST_F(SessionCallsTest, ReminderFiveMinutesBeforeAScheduledCall) {
    const QDateTime now = Clock::now();
    await(session->remindOfCall(kGroup, QStringLiteral("ev1"), QStringLiteral("Planning"), now.addSecs(240)));
    EXPECT_TRUE(session->reminders().isEmpty()) << "less than 5 minutes ahead";

    await(
        session->remindOfCall(kGroup, QStringLiteral("ev1"), QStringLiteral("Planning"), now.addSecs(3600)));
    await(
        session->remindOfCall(kGroup, QStringLiteral("ev1"), QStringLiteral("Planning"), now.addSecs(7200)));
    ASSERT_EQ(session->reminders().size(), 1);
    const Json reminder = session->reminders().front();
    EXPECT_EQ(reminder["chat"], kGroup);
    EXPECT_EQ(reminder["msg"], "ev1");
    EXPECT_EQ(json::string(reminder, "text"), QStringLiteral("the call \"Planning\" starts in 5 minutes"));
    EXPECT_EQ(json::string(reminder, "at"), payload::isoUtc(now.addSecs(3300)));
}

TEST_F(SessionCallsTest, SomeoneJoinedIsAnnouncedToTheLinksOwnerOnly) {
    QSignalSpy banners(session.get(), &Session::banner);
    const QString line = QStringLiteral("Someone joined your call link \"Standup\"");

    emit session->membersChanged(kLinkOwned, 1, Json{{"joined", 1}});
    ASSERT_EQ(banners.size(), 1);
    EXPECT_EQ(banners[0][1].toString(), line);

    // Without "joined" the member count tells, but only when the count before is known.
    emit session->membersChanged(kLinkOwned, 1, Json::object());
    EXPECT_EQ(banners.size(), 1) << "the count did not grow";
    addChat(kLinkOwned, Json{{"type", "group"},
                             {"title", "Standup"},
                             {"call_link", true},
                             {"my_role", "owner"},
                             {"member_count", 3}});
    emit session->membersChanged(kLinkOwned, 0, Json{{"joined", 0}});
    EXPECT_EQ(banners.size(), 1) << "the chat was not cached before";
    emit session->membersChanged(kLinkOwned, 2, Json{{"joined", 0}});
    EXPECT_EQ(banners.size(), 2);

    // A plain member hears nothing, and neither does an ordinary group.
    emit session->membersChanged(kLinkJoined, 1, Json{{"joined", 1}});
    emit session->membersChanged(kGroup, 1, Json{{"joined", 1}});
    EXPECT_EQ(banners.size(), 2);
}

TEST_F(SessionCallsTest, CallLinkRequests) {
    server.on("POST", "/api/v1/call-links",
              Reply::json(Json{{"chat_id", 30}, {"link", "https://h/call/Ab12"}}));
    server.on(
        "GET", "/api/v1/chats",
        Reply::json(Json{{"people", Json::array()}, {"groups", Json::array()}, {"requests", Json::array()}}));
    server.onSequence("GET", "/api/v1/chats/30/invites",
                      {Reply::json(Json{{"invites", Json::array({Json{{"code", "Ab12"}, {"url", "u1"}},
                                                                 Json{{"code", "Old1"}, {"url", "u0"}}})}}),
                       Reply::json(Json{{"invites", Json::array()}})});
    server.on("POST", "/api/v1/chats/30/invites",
              Reply::json(Json{{"invite", {{"code", "Cd34"}, {"url", "https://h/call/Cd34"}}}}));
    server.on("DELETE", "/api/v1/chats/30/invites/a b", Reply::json(Json::object()));

    const Session::CallLink made = await(session->createCallLink(QStringLiteral("  Standup  "), true));
    EXPECT_EQ(made.chatId, 30);
    EXPECT_EQ(made.link, "https://h/call/Ab12");
    EXPECT_EQ(server.requests("POST", "/api/v1/call-links").back().json(),
              (Json{{"title", "Standup"}, {"video", true}}));
    EXPECT_EQ(server.count("GET", "/api/v1/chats"), 1) << "the chat list is refreshed";
    await(session->createCallLink(QStringLiteral("   "), false));
    EXPECT_EQ(server.requests("POST", "/api/v1/call-links").back().json(), (Json{{"video", false}}));

    const std::optional<Session::CallLinkInvite> current = await(session->callLinkOf(30));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->code, "Ab12");
    EXPECT_EQ(current->link, "u1");
    EXPECT_FALSE(await(session->callLinkOf(30)));

    const Session::CallLinkInvite fresh = await(session->newCallLink(30));
    EXPECT_EQ(fresh.code, "Cd34");
    EXPECT_EQ(fresh.link, "https://h/call/Cd34");
    EXPECT_EQ(server.requests("POST", "/api/v1/chats/30/invites").back().json(),
              (Json{{"needs_approval", false}}));

    // The code is one path segment, whatever it holds.
    await(session->endCallLink(30, QStringLiteral("a b")));
    ASSERT_EQ(server.count("DELETE", "/api/v1/chats/30/invites/a b"), 1);
    EXPECT_EQ(server.requests("DELETE", "/api/v1/chats/30/invites/a b").back().rawTarget,
              "/api/v1/chats/30/invites/a%20b");

    server.on("POST", "/api/v1/call-links", Reply::json(Json{{"message", "Too many links."}}, 429));
    EXPECT_THROW(await(session->createCallLink(QStringLiteral("x"), false)), ApiException);
}

TEST_F(SessionCallsTest, PendingJoinSettingsAndTheKeyWithoutMls) {
    session->setPendingCallJoin(kLinkOwned);
    EXPECT_FALSE(session->takePendingCallJoin(kGroup));
    EXPECT_EQ(session->pendingCallJoin(), std::optional<qint64>(kLinkOwned));
    EXPECT_TRUE(session->takePendingCallJoin(kLinkOwned));
    EXPECT_FALSE(session->takePendingCallJoin(kLinkOwned));

    EXPECT_FALSE(session->relayCalls());
    EXPECT_FALSE(session->ringVisible());
    await(session->setRelayCalls(true));
    await(session->setRingVisible(true));
    EXPECT_TRUE(session->relayCalls());
    EXPECT_TRUE(session->ringVisible());
    EXPECT_EQ(await(store->metaAs<bool>(QStringLiteral("relay_calls"))), std::optional(true));
    EXPECT_EQ(await(store->metaAs<bool>(QStringLiteral("ring_visible"))), std::optional(true));

    // Without an MLS client there is no group key, and nothing is asked of the server.
    const int before = server.count("GET", "/api/v1/chats/5/keys");
    EXPECT_EQ(await(session->mlsCallKey(kDirect, QStringLiteral("c1"))), std::nullopt);
    EXPECT_EQ(server.count("GET", "/api/v1/chats/5/keys"), before);
    EXPECT_EQ(await(session->myIdFor(kDirect)), kMyDevice);
}

}  // namespace
