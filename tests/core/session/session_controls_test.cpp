// Controls on earlier messages: edit and delete windows, admin deletions, pins, reactions and their
// notification lines, votes in anonymous polls, keeps, played voice messages, targets in other chats and
// controls for sealed rows of hidden chats.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "core/chat/anon_polls.h"
#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/store/notify_cache.h"
#include "core/session/payload.h"
#include "core/crypto/sealed.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;

class SessionControlsProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
    static QCoro::Task<void> receive(Session& session, Json items) {
        return session.storeInbox(std::move(items));
    }
    static QCoro::Task<void> apply(Session& session, qint64 chatId, QString kind, Json payload,
                                   std::optional<qint64> sender, bool mine, QString serverAt,
                                   bool fromAdmin) {
        return session.applyControl(chatId, std::move(kind), std::move(payload), sender, mine,
                                    std::move(serverAt), fromAdmin);
    }
    static void setVault(Session& session, const QString& pub, std::optional<DeviceKeys> opened) {
        session.vaultPub_ = pub;
        session.vaultKey_ = std::move(opened);
    }
};

namespace {

constexpr qint64 kChat = 5;
constexpr qint64 kOtherChat = 6;
constexpr qint64 kMe = 7;
constexpr qint64 kThem = 8;
constexpr qint64 kAdmin = 9;
constexpr qint64 kMember = 10;
const QDateTime kRowTime(QDate(2026, 12, 17), QTime(10, 0), Qt::UTC);

QString iso(const QDateTime& time) {
    return payload::isoUtc(time);
}
// The row time plus seconds.
QString after(qint64 seconds) {
    return iso(kRowTime.addSecs(seconds));
}

Json member(qint64 id, const char* username, const char* role) {
    return Json{{"member_id", id}, {"username", username}, {"role", role}};
}

class SessionControlsTest : public test::SessionHarness {
protected:
    int queueId = 0;

    void SetUp() override {
        openSession(QStringLiteral("msg_controls"));
        await(SessionControlsProbe::loadKeys(*session));
    }

    // A group with me (a plain member), two members and an admin; a fresh chat replaces an older one.
    void addChat(Json extra = Json::object(), Json local = Json::object(), qint64 chatId = kChat) {
        await(store->removeChat(chatId));
        Json members = Json::array({Json{{"member_id", kMe}, {"username", "alice"}, {"you", true}},
                                    member(kThem, "bob", "member"), member(kAdmin, "carol", "admin"),
                                    member(kMember, "dan", "member")});
        Json chat{{"id", chatId}, {"type", "group"}, {"members", members}};
        chat.update(extra);
        await(store->putChat(chatId, chat));
        local["my_member"] = kMe;
        await(store->setLocal(chatId, local));
        await(session->loadCachedChats());
    }
    // A row of Bob's (or, with "mine", of mine) sent at the row time.
    Json putRow(const QString& id, Json extra = Json::object(), qint64 chatId = kChat) {
        Json row{{"id", id},       {"chat_id", chatId}, {"from", kThem},       {"mine", false},
                 {"kind", "text"}, {"body", "hello"},   {"at", iso(kRowTime)}, {"status", 0}};
        if (json::flag(extra, "mine")) row["from"] = kMe;
        row.update(extra);
        await(store->putMessage(row));
        return row;
    }
    // A control item sealed for this device, as the server delivers it.
    Json item(const Json& payload, std::optional<qint64> sender = kThem,
              std::optional<QString> sentAt = after(60)) {
        const QMap<qint64, QString> to{{kMyDevice, session->keys()->publicB64()}};
        Json entry{{"queue_id", ++queueId},
                   {"chat_id", kChat},
                   {"message_id", QStringLiteral("c%1").arg(queueId)},
                   {"ciphertext", Sealed::seal(payload, to)}};
        if (sentAt) entry["sent_at"] = *sentAt;
        if (sender) entry["sender_member_id"] = *sender;
        return entry;
    }
    void receive(const Json& payload, std::optional<qint64> sender = kThem,
                 std::optional<QString> sentAt = after(60)) {
        await(SessionControlsProbe::receive(*session, Json::array({item(payload, sender, sentAt)})));
    }
    // My own control as the user's action applies it: my member id, no server time.
    void applyMine(const QString& kind, const Json& payload) {
        await(SessionControlsProbe::apply(*session, kChat, kind, payload, kMe, true, QString(), false));
    }
    Json row(const QString& id) { return await(store->message(id)).value_or(Json()); }
    Json chatLocal(qint64 chatId = kChat) { return ChatInfo(*await(store->chat(chatId))).local(); }
    qint64 unread() { return json::optInt(chatLocal(), "unread").value_or(0); }
};

// ---- Edits ----

struct EditCase {
    const char* name;
    Json policy;
    Json rowExtra;
    qint64 sender;
    std::optional<QString> sentAt;
    bool applied;
};

TEST_F(SessionControlsTest, EditWindowAndAuthorThroughTheInbox) {
    const std::vector<EditCase> cases = {
        {"at the end of window and grace", {}, {}, kThem, after(3600 + 300), true},
        {"one second later", {}, {}, kThem, after(3600 + 301), false},
        {"window 0 turns editing off", {{"edit_window_seconds", 0}}, {}, kThem, after(1), false},
        {"the chat's own window", {{"edit_window_seconds", 60}}, {}, kThem, after(361), false},
        {"a window that is not an integer", {{"edit_window_seconds", "60"}}, {}, kThem, after(3000), true},
        {"no server time is never late", {{"edit_window_seconds", 0}}, {}, kThem, std::nullopt, true},
        {"not the author", {}, {}, kAdmin, after(1), false},
        {"Bob editing my message", {}, {{"mine", true}}, kThem, after(1), false},
        {"a deleted row", {}, {{"kind", "deleted"}, {"body", ""}}, kThem, after(1), false},
        {"my message from my other device", {}, {{"mine", true}}, kMe, after(1), true},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        addChat(c.policy.is_null() ? Json::object() : Json{{"policy", c.policy}});
        const Json before = putRow("m1", c.rowExtra.is_null() ? Json::object() : c.rowExtra);
        receive(Json{{"t", "edit"}, {"id", "m1"}, {"b", "hello *there*"}}, c.sender, c.sentAt);
        const Json edited = row("m1");
        if (c.applied) {
            EXPECT_EQ(edited["body"], "hello *there*");
            EXPECT_EQ(edited["edited"], true);
            const QString who = json::flag(before, "mine") ? "You: " : "bob: ";
            EXPECT_EQ(json::text(chatLocal()["last_text"]), who + "hello there");
        } else {
            EXPECT_EQ(edited, before);
        }
    }
}

struct PlayedCase {
    const char* name;
    Json rowExtra;
    qint64 sender;
    bool played;
};

TEST_F(SessionControlsTest, OnlyMyVoiceMessagesOrMyOwnListeningMarkAVoiceMessagePlayed) {
    const std::vector<PlayedCase> cases = {
        {"my voice message played by Bob", {{"kind", "voice"}, {"mine", true}}, kThem, true},
        {"Bob's voice message, Bob says played", {{"kind", "voice"}}, kThem, false},
        {"Bob's voice message played on my other device", {{"kind", "voice"}}, kMe, true},
        {"not a voice message", {{"mine", true}}, kThem, false},
    };
    addChat();
    int n = 0;
    for (const PlayedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("v%1").arg(++n);
        putRow(id, c.rowExtra);
        receive(Json{{"t", "edit"}, {"id", id}, {"played", true}}, c.sender);
        EXPECT_EQ(json::flag(row(id), "played"), c.played);
        EXPECT_EQ(row(id)["body"], "hello");
    }
}

// ---- Deletions ----

struct DeleteCase {
    const char* name;
    Json rowExtra;
    std::optional<qint64> sender;
    bool mine;
    QString serverAt;
    bool fromAdmin;
    QString myRole;
    bool onScreen;
    bool applied;
    bool adminDeleted;
    qint64 unreadAfter;
};

TEST_F(SessionControlsTest, DeletionTable) {
    const QString aYearLater = after(365 * 86400);
    const std::vector<DeleteCase> cases = {
        {"author in time", {}, kThem, false, after(172800 + 300), false, "member", false, true, false, 2},
        {"author too late", {}, kThem, false, after(172800 + 301), false, "member", false, false, false, 3},
        {"admin after a year", {}, kAdmin, false, aYearLater, false, "member", false, true, true, 2},
        {"the server's admin mark alone",
         {},
         kMember,
         false,
         after(1),
         true,
         "member",
         false,
         false,
         false,
         3},
        {"a member who is not the author",
         {},
         kMember,
         false,
         after(1),
         false,
         "member",
         false,
         false,
         false,
         3},
        {"my own, applied here without server time",
         {{"mine", true}, {"at", "2020-01-01T00:00:00.000Z"}},
         kMe,
         true,
         QString(),
         false,
         "member",
         false,
         true,
         false,
         3},
        {"mine as admin before my member id is known",
         {},
         std::nullopt,
         true,
         QString(),
         false,
         "admin",
         false,
         true,
         true,
         2},
        {"no sender, not mine, though I am an admin",
         {},
         std::nullopt,
         false,
         after(1),
         false,
         "admin",
         false,
         false,
         false,
         3},
        {"Bob deleting my message",
         {{"mine", true}},
         kThem,
         false,
         after(1),
         false,
         "member",
         false,
         false,
         false,
         3},
        {"no sender, not mine, on my message",
         {{"mine", true}},
         std::nullopt,
         false,
         after(1),
         false,
         "member",
         false,
         false,
         false,
         3},
        {"the chat on screen keeps its count",
         {},
         kThem,
         false,
         after(1),
         false,
         "member",
         true,
         true,
         false,
         3},
    };
    QList<qint64> cleared;
    Session::clearChatNotifications = [&](qint64 chatId) { cleared << chatId; };
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        addChat(Json{{"my_role", c.myRole}}, Json{{"unread", 3}});
        session->setOpenChat(c.onScreen ? std::optional<qint64>(kChat) : std::nullopt);
        cleared.clear();
        Json extra{{"media", {{"media_id", "x"}}},
                   {"reply", {{"id", "m0"}}},
                   {"poll", {{"q", "?"}}},
                   {"contact", {{"n", "Eve"}}}};
        extra.update(c.rowExtra.is_null() ? Json::object() : c.rowExtra);
        const Json before = putRow("m1", extra);
        QSignalSpy withdrawn(session.get(), &Session::withdrawn);

        await(SessionControlsProbe::apply(*session, kChat, "del", Json{{"t", "del"}, {"id", "m1"}}, c.sender,
                                          c.mine, c.serverAt, c.fromAdmin));
        const Json deleted = row("m1");
        EXPECT_EQ(unread(), c.unreadAfter);
        if (!c.applied) {
            EXPECT_EQ(deleted, before);
            EXPECT_EQ(withdrawn.size(), 0);
            continue;
        }
        EXPECT_EQ(deleted["kind"], "deleted");
        EXPECT_EQ(deleted["body"], "");
        for (const char* gone : {"media", "reply", "poll", "contact"})
            EXPECT_FALSE(deleted.contains(gone)) << gone;
        EXPECT_EQ(json::flag(deleted, "admin_deleted"), c.adminDeleted);
        EXPECT_EQ(chatLocal()["last_text"], "This message was deleted");
        ASSERT_EQ(withdrawn.size(), 1);
        EXPECT_EQ(withdrawn[0][0].toLongLong(), kChat);
        EXPECT_EQ(cleared, QList<qint64>{kChat});
    }
}

TEST_F(SessionControlsTest, ARepeatedDeletionLowersTheCountOnce) {
    addChat(Json::object(), Json{{"unread", 2}});
    putRow("m1");
    QSignalSpy withdrawn(session.get(), &Session::withdrawn);
    for (int i = 0; i < 2; ++i) receive(Json{{"t", "del"}, {"id", "m1"}});
    EXPECT_EQ(row("m1")["kind"], "deleted");
    EXPECT_EQ(unread(), 1);
    EXPECT_EQ(withdrawn.size(), 1);
}

TEST_F(SessionControlsTest, TheLastLineFollowsTheNewestRowOnly) {
    addChat();
    putRow("old", Json{{"body", "first"}, {"at", after(-60)}});
    putRow("new", Json{{"body", "second"}});
    receive(Json{{"t", "del"}, {"id", "old"}});
    EXPECT_EQ(chatLocal()["last_text"], "bob: second");
    receive(Json{{"t", "del"}, {"id", "new"}});
    EXPECT_EQ(chatLocal()["last_text"], "This message was deleted");
    EXPECT_EQ(session->chatById(kChat)->local()["last_text"], "This message was deleted")
        << "the cached list is rebuilt";
}

// ---- Pins ----

TEST_F(SessionControlsTest, AFourthPinPushesOutTheOldestWithItsEndTime) {
    addChat(Json{{"my_role", "admin"}});
    const QString until = QStringLiteral("2026-12-20T00:00:00.000Z");
    applyMine("pin", Json{{"t", "pin"}, {"id", "a"}, {"on", true}, {"until", until}});
    for (const char* id : {"b", "c"}) applyMine("pin", Json{{"t", "pin"}, {"id", id}, {"on", true}});
    EXPECT_EQ(chatLocal()["pins"], (Json{"c", "b", "a"}));
    EXPECT_EQ(chatLocal()["pin_until"], (Json{{"a", until}}));

    applyMine("pin", Json{{"t", "pin"}, {"id", "d"}, {"on", true}, {"until", until}});
    EXPECT_EQ(chatLocal()["pins"], (Json{"d", "c", "b"}));
    EXPECT_EQ(chatLocal()["pin_until"], (Json{{"d", until}}));

    // Pinning again moves a pin to the front and drops its old end; unpinning removes it.
    applyMine("pin", Json{{"t", "pin"}, {"id", "b"}, {"on", true}});
    applyMine("pin", Json{{"t", "pin"}, {"id", "d"}, {"on", false}, {"until", until}});
    EXPECT_EQ(chatLocal()["pins"], (Json{"b", "c"}));
    EXPECT_EQ(chatLocal()["pin_until"], Json::object());
    EXPECT_EQ(session->chatById(kChat)->pins(), (QStringList{"b", "c"}));
}

TEST_F(SessionControlsTest, APinThatRanOutIsLeftOutWhenPinning) {
    addChat(Json{{"my_role", "admin"}},
            Json{{"pins", {"x", "y"}}, {"pin_until", {{"x", "2026-12-17T11:00:00.000Z"}}}});
    applyMine("pin", Json{{"t", "pin"}, {"id", "z"}, {"on", true}});
    EXPECT_EQ(chatLocal()["pins"], (Json{"z", "y"}));
    EXPECT_EQ(chatLocal()["pin_until"], Json::object());
}

struct PinCase {
    const char* name;
    Json chat;
    std::optional<qint64> sender;
    bool mine;
    bool fromAdmin;
    bool pinned;
};

TEST_F(SessionControlsTest, WhoMayPin) {
    const Json everyone{{"policy", {{"pin_by", "everyone"}}}};
    const std::vector<PinCase> cases = {
        {"a member", {}, kThem, false, false, false},
        {"a member the server marks as admin", {}, kThem, false, true, true},
        {"an admin member", {}, kAdmin, false, false, true},
        {"a member when everyone may pin", everyone, kThem, false, false, true},
        {"a direct chat", {{"type", "direct"}}, kThem, false, false, true},
        {"I as a plain member", {}, kMe, true, false, false},
        {"I as the owner", {{"my_role", "owner"}}, kMe, true, false, true},
        {"I when everyone may pin", everyone, std::nullopt, true, false, true},
        {"no sender while I am the owner", {{"my_role", "owner"}}, std::nullopt, false, false, false},
    };
    for (const PinCase& c : cases) {
        SCOPED_TRACE(c.name);
        addChat(c.chat.is_null() ? Json::object() : c.chat);
        await(SessionControlsProbe::apply(*session, kChat, "pin",
                                          Json{{"t", "pin"}, {"id", "m1"}, {"on", true}}, c.sender, c.mine,
                                          QString(), c.fromAdmin));
        EXPECT_EQ(chatLocal().contains("pins"), c.pinned);
    }
}

// ---- Reactions ----

TEST_F(SessionControlsTest, ASecondReactionReplacesTheFirstAndAnEmptyOneRemovesIt) {
    addChat();
    putRow("m1");
    receive(Json{{"t", "react"}, {"id", "m1"}, {"e", "👍"}});
    receive(Json{{"t", "react"}, {"id", "m1"}, {"e", "😀"}}, kMe);
    receive(Json{{"t", "react"}, {"id", "m1"}, {"e", "❤️"}});
    EXPECT_EQ(row("m1")["reactions"], (Json{{"8", "❤️"}, {"7", "😀"}}));
    receive(Json{{"t", "react"}, {"id", "m1"}});
    receive(Json{{"t", "react"}, {"id", "m1"}, {"e", ""}}, kMe);
    EXPECT_EQ(row("m1")["reactions"], Json::object());
    // A reaction that names no sender is nobody's: it does not become mine.
    receive(Json{{"t", "react"}, {"id", "m1"}, {"e", "👎"}}, std::nullopt);
    EXPECT_EQ(row("m1")["reactions"], Json::object());
}

struct ReactLineCase {
    const char* name;
    Json local;
    Json rowExtra;
    std::optional<qint64> sender;
    QString reaction;
    bool open;
    bool locked;
    bool notifyOff;
    std::optional<QString> line;
};

TEST_F(SessionControlsTest, ReactionNotificationLines) {
    const QString longBody = QStringLiteral("0123456789012345678901234567890123456789ABCDE");
    const Json mineRow{{"mine", true}};
    const std::vector<ReactLineCase> cases = {
        {"to my message",
         {},
         mineRow,
         kThem,
         "👍",
         false,
         false,
         false,
         QStringLiteral("Reacted 👍 to \"hello\"")},
        {"a long preview is cut after 40",
         {},
         Json{{"mine", true}, {"body", longBody}},
         kThem,
         "👍",
         false,
         false,
         false,
         QStringLiteral("Reacted 👍 to \"0123456789012345678901234567890123456789…\"")},
        {"a photo",
         {},
         Json{{"mine", true}, {"kind", "image"}, {"body", ""}},
         kThem,
         "🔥",
         false,
         false,
         false,
         QStringLiteral("Reacted 🔥 to \"📷 Photo\"")},
        {"exactly 40 is not cut",
         {},
         Json{{"mine", true}, {"body", longBody.left(40)}},
         kThem,
         "👍",
         false,
         false,
         false,
         QStringLiteral("Reacted 👍 to \"0123456789012345678901234567890123456789\"")},
        {"behind the app lock",
         {},
         mineRow,
         kThem,
         "👍",
         true,
         true,
         false,
         QStringLiteral("Reacted 👍 to \"hello\"")},
        {"on screen", {}, mineRow, kThem, "👍", true, false, false, std::nullopt},
        {"muted", {{"muted", true}}, mineRow, kThem, "👍", false, false, false, std::nullopt},
        {"hidden", {{"vault", true}}, mineRow, kThem, "👍", false, false, false, std::nullopt},
        {"reaction notices off", {}, mineRow, kThem, "👍", false, false, true, std::nullopt},
        {"not my message", {}, {}, kThem, "👍", false, false, false, std::nullopt},
        {"from my other device", {}, mineRow, kMe, "👍", false, false, false, std::nullopt},
        {"without a sender", {}, mineRow, std::nullopt, "👍", false, false, false, std::nullopt},
        {"a removal", {}, mineRow, kThem, "", false, false, false, std::nullopt},
    };
    for (const ReactLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        addChat(Json::object(), c.local.is_null() ? Json::object() : c.local);
        putRow("m1", c.rowExtra.is_null() ? Json::object() : c.rowExtra);
        await(store->setMeta("react_notify", c.notifyOff ? Json(false) : Json()));
        session->setOpenChat(c.open ? std::optional<qint64>(kChat) : std::nullopt);
        Session::appLocked = [&c] { return c.locked; };
        QSignalSpy banners(session.get(), &Session::banner);
        receive(Json{{"t", "react"}, {"id", "m1"}, {"e", c.reaction}}, c.sender);
        ASSERT_EQ(banners.size(), c.line ? 1 : 0);
        if (c.line) {
            EXPECT_EQ(banners[0][0].toLongLong(), kChat);
            EXPECT_EQ(banners[0][1].toString(), *c.line);
        }
    }
}

// ---- Votes ----

TEST_F(SessionControlsTest, VotesInAnAnonymousPollAreKeyedAnonymously) {
    addChat();
    putRow("p1", Json{{"kind", "poll"}, {"poll", {{"q", "Lunch?"}, {"o", {"a", "b", "c"}}, {"anon", true}}}});
    receive(Json{{"t", "vote"}, {"id", "p1"}, {"o", {2, 0}}});
    const QString theirKey = await(anon_polls::anonVoteKey(*store, "p1", "8"));
    EXPECT_EQ(row("p1")["votes"], (Json{{theirKey.toStdString(), {2, 0}}}));
    EXPECT_FALSE(row("p1").contains("my_vote"));

    receive(Json{{"t", "vote"}, {"id", "p1"}, {"o", {2, 0}}}, kMe);
    const QString myKey = await(anon_polls::anonVoteKey(*store, "p1", "7"));
    EXPECT_EQ(row("p1")["votes"][myKey.toStdString()], (Json{2, 0}));
    EXPECT_EQ(row("p1")["my_vote"], (Json{2, 0}));
    EXPECT_FALSE(row("p1")["votes"].contains("7") || row("p1")["votes"].contains("8"));

    // My vote applied here before my member id is known goes under the key of "me".
    await(SessionControlsProbe::apply(*session, kChat, "vote", Json{{"t", "vote"}, {"id", "p1"}, {"o", {1}}},
                                      std::nullopt, true, QString(), false));
    const QString meKey = await(anon_polls::anonVoteKey(*store, "p1", "me"));
    EXPECT_EQ(row("p1")["votes"][meKey.toStdString()], (Json{1}));
    EXPECT_EQ(row("p1")["my_vote"], (Json{1}));
}

TEST_F(SessionControlsTest, PlainVotesWithdrawalsAndBadLists) {
    addChat();
    putRow("p1", Json{{"kind", "poll"}, {"poll", {{"q", "Lunch?"}, {"o", {"a", "b"}}}}});
    receive(Json{{"t", "vote"}, {"id", "p1"}, {"o", {1}}});
    receive(Json{{"t", "vote"}, {"id", "p1"}, {"o", {0}}}, kAdmin);
    EXPECT_EQ(row("p1")["votes"], (Json{{"8", {1}}, {"9", {0}}}));
    EXPECT_FALSE(row("p1").contains("my_vote")) << "my_vote is for anonymous polls";
    receive(Json{{"t", "vote"}, {"id", "p1"}, {"o", Json::array()}});
    EXPECT_EQ(row("p1")["votes"]["8"], Json::array());

    const Json before = row("p1");
    for (const Json& bad : {Json{1, "x"}, Json("1"), Json{1.5}}) {
        await(SessionControlsProbe::apply(*session, kChat, "vote",
                                          Json{{"t", "vote"}, {"id", "p1"}, {"o", bad}}, kThem, false,
                                          QString(), false));
        EXPECT_EQ(row("p1"), before) << bad.dump();
    }
    receive(Json{{"t", "vote"}, {"id", "p1"}, {"o", {0}}}, std::nullopt);
    EXPECT_EQ(row("p1"), before) << "a vote without a sender is nobody's";
}

// ---- Keeps ----

struct KeepCase {
    const char* name;
    Json policy;
    Json rowExtra;
    bool on;
    Json kept;
    Json expires;
};

TEST_F(SessionControlsTest, KeepingAndEndingAKeep) {
    const Json expiring{{"expires", after(600)}};
    const std::vector<KeepCase> cases = {
        {"on", {{"disappearing_seconds", 3600}}, expiring, true, true, nullptr},
        {"off in a disappearing chat",
         {{"disappearing_seconds", 3600}},
         Json{{"kept", true}},
         false,
         nullptr,
         after(3600)},
        {"off without disappearing messages", {}, expiring, false, nullptr, nullptr},
        {"off with an unreadable row time",
         {{"disappearing_seconds", 3600}},
         Json{{"kept", true}, {"at", "soon"}},
         false,
         nullptr,
         nullptr},
    };
    for (const KeepCase& c : cases) {
        SCOPED_TRACE(c.name);
        addChat(Json{{"policy", c.policy.is_null() ? Json::object() : c.policy}});
        putRow("m1", c.rowExtra);
        receive(Json{{"t", "keep"}, {"id", "m1"}, {"on", c.on}});
        const Json kept = row("m1");
        EXPECT_EQ(kept.contains("kept") ? kept["kept"] : Json(), c.kept);
        EXPECT_EQ(kept.contains("expires") ? kept["expires"] : Json(), c.expires);
    }
}

// ---- Targets ----

TEST_F(SessionControlsTest, AControlWhoseTargetIsInAnotherChatChangesNothing) {
    addChat(Json{{"my_role", "owner"}});
    addChat(Json::object(), Json::object(), kOtherChat);
    const Json before = putRow(
        "m1",
        Json{{"mine", true}, {"kind", "poll"}, {"poll", {{"q", "?"}, {"o", {"a"}}}}, {"expires", after(600)}},
        kOtherChat);
    const std::vector<Json> controls = {
        Json{{"t", "react"}, {"id", "m1"}, {"e", "👍"}}, Json{{"t", "edit"}, {"id", "m1"}, {"b", "forged"}},
        Json{{"t", "del"}, {"id", "m1"}}, Json{{"t", "vote"}, {"id", "m1"}, {"o", {0}}},
        Json{{"t", "keep"}, {"id", "m1"}, {"on", true}}};
    for (const Json& control : controls) {
        applyMine(json::string(control, "t"), control);
        receive(control, kAdmin);
        EXPECT_EQ(row("m1"), before) << control.dump();
    }
    EXPECT_FALSE(chatLocal(kOtherChat).contains("last_text"));
}

TEST_F(SessionControlsTest, ControlsWithoutATargetOrForAMissingRowAreDropped) {
    addChat();
    const Json before = putRow("m1");
    receive(Json{{"t", "react"}, {"e", "👍"}});
    receive(Json{{"t", "del"}, {"id", "nope"}});
    EXPECT_EQ(row("m1"), before);
    EXPECT_FALSE(await(store->hasMessage("nope")));
}

// ---- Hidden chats ----

// The session may not hold the vault's key yet (it is read from the store then): the change still waits.
TEST_F(SessionControlsTest, AControlForASealedRowIsQueuedBeforeTheSessionHasTheVaultKey) {
    addChat(Json::object(), Json{{"vault", true}});
    const DeviceKeys vault = DeviceKeys::generate();
    await(store->setMeta(QStringLiteral("vault"), Json{{"pub", vault.publicB64()}}));
    await(store->putMessage(Json{{"id", "h1"}, {"chat_id", kChat}, {"from", kMe}, {"mine", true},
                                 {"body", "secret"}, {"at", iso(kRowTime)}},
                            vault.publicB64()));
    receive(Json{{"t", "react"}, {"id", "h1"}, {"e", "+"}});
    EXPECT_EQ(store->database().find(LocalStore::kVaultControls).size(), 1u);
}

TEST_F(SessionControlsTest, AControlForASealedRowWaitsInTheVaultQueueWhileTheVaultIsClosed) {
    addChat(Json::object(), Json{{"vault", true}});
    const DeviceKeys vault = DeviceKeys::generate();
    SessionControlsProbe::setVault(*session, vault.publicB64(), std::nullopt);
    Json hidden{{"id", "h1"},   {"chat_id", kChat}, {"from", kMe},
                {"mine", true}, {"body", "secret"}, {"at", iso(kRowTime)}};
    await(store->putMessage(hidden, vault.publicB64()));
    Json elsewhere = hidden;
    elsewhere["id"] = "h2";
    elsewhere["chat_id"] = kOtherChat;
    await(store->putMessage(elsewhere, vault.publicB64()));

    const Json react{{"t", "react"}, {"id", "h1"}, {"e", "👍"}};
    receive(react);
    receive(react, std::nullopt);  // nobody's: it would come back out of the queue as mine
    receive(Json{{"t", "react"}, {"id", "h2"}, {"e", "👍"}});
    const std::vector<docdb::Record> queued = store->database().find(LocalStore::kVaultControls);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].value["chat_id"], kChat);
    EXPECT_EQ(queued[0].value["at"], "2026-12-17T12:00:00.000Z");
    const std::optional<Json> opened =
        Sealed::open(json::string(queued[0].value, "sealed"), LocalStore::kVaultRecipient, vault);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, (Json{{"k", "react"}, {"p", react}, {"from", kThem}, {"server_at", after(60)}}))
        << "the server's time goes along, so the windows still hold when the vault opens";

    // With the vault open the change belongs to the opened row; nothing more is queued.
    SessionControlsProbe::setVault(*session, vault.publicB64(), vault);
    receive(react);
    EXPECT_EQ(store->database().count(LocalStore::kVaultControls), 1);
    EXPECT_FALSE(await(store->message("h1")));
}

}  // namespace
