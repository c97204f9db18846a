// Message actions: the controls each action sends and applies at once, the control queue while the server
// cannot be reached (a hidden chat's sealed to its vault), marks, reminders, private replies, forwarding with its
// hop count and refusals, the typing throttle and reports with their evidence.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/base/clock.h"
#include "core/crypto/sealed.h"
#include "core/files/big_file.h"
#include "core/net/api.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

// Runs real session actions against a fake HTTP server and a local store, then checks both ends:
// the JSON posted, opened with the receiving device's keys, and the row or meta entry left in the
// store. The fixture scripts the server, opens a session, loads device keys and stores two chats;
// tests then put rows straight into the store and pass the matching message to an action. Replies
// are scripted before the action that needs them, and a later script for the same path replaces
// the earlier one. The probe exposes key loading, the flush and its flag, so a test can drive the
// queue without a pull.
class SessionActionsProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
    static bool flushNeeded(const Session& session) { return session.flushNeeded_; }
    static QCoro::Task<void> flushControls(Session& session) { return session.flushControls(); }
};

namespace {

// The device the fake server lists as the receiver. Payloads are sealed to this number together
// with its public key, so opening them takes the same number.
constexpr qint64 kTheirDevice = 21;
constexpr qint64 kChat = 5;
constexpr qint64 kTarget = 6;
// This user's member id. It turns up as a string key in reactions and votes, where a reaction by
// member 7 is stored as {"7": "👍"}.
constexpr qint64 kMe = 7;
constexpr qint64 kThem = 8;
const QString kPost = QStringLiteral("/api/v1/chats/5/messages");
const QString kTargetPost = QStringLiteral("/api/v1/chats/6/messages");
const QString kActivity = QStringLiteral("/api/v1/chats/5/activity");

class SessionActionsTest : public test::SessionHarness {
protected:
    // A fresh key pair for each test. The public half goes out in the keys answer; the private
    // half stays here so that opened() can read what the session sealed.
    DeviceKeys theirs = DeviceKeys::generate();
    // Numbers the accepted posts, giving the message ids s1, s2 and so on, so no two accepted
    // sends in a test share an id.
    int messageCount = 0;

    // The replies come first because the session may ask for them as soon as it opens. Keys are
    // loaded before any action needs to seal, and both chats are added last, since storing them
    // and reloading the cache needs an open session.
    void SetUp() override {
        for (qint64 chat : {kChat, kTarget})
            server.on("GET", QStringLiteral("/api/v1/chats/%1/keys").arg(chat), Reply::json(keysAnswer()));
        // A handler instead of a fixed reply, because each accepted post must be answered with a
        // new message id.
        for (const QString& post : {kPost, kTargetPost})
            server.on("POST", post, [this](const test::Request&) { return accepted(); });
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        // An empty sync answer lets pull() succeed without bringing in anything, so what changes
        // after a pull comes from the queue being flushed.
        server.on("POST", "/api/v1/sync",
                  Reply::json(Json{{"messages", Json::array()}, {"events", Json::array()}}));
        server.on("POST", kActivity, Reply::json(Json::object()));
        server.on("POST", "/api/v1/reports", Reply::json(Json{{"id", 1}}, 201));
        openSession(QStringLiteral("msg_actions"));
        await(SessionActionsProbe::loadKeys(*session));
        addChat(kChat);
        addChat(kTarget);
    }

    // Lists a single receiving device, so one ciphertext per post is enough for a test to see the
    // payload. The device ref names this session's own device.
    Json keysAnswer() const {
        return Json{{"anonymous", false},
                    {"my_chat_key", false},
                    {"my_device_ref", kMyDevice},
                    {"devices",
                     Json::array({Json{{"device_id", kTheirDevice}, {"identity_key", theirs.publicB64()}}})}};
    }
    Reply accepted() {
        ++messageCount;
        return Reply::json(Json{{"message_id", QStringLiteral("s%1").arg(messageCount)}, {"sent_ack", true}});
    }
    // Stores the chat in two parts: extra overrides or adds to the chat record, local holds what
    // this device alone knows, such as the vault flag. The member id is set last in local, so a
    // caller can't override it. Reloading the cache makes the session see the change, so a test
    // can call this again to alter a chat's policy or state.
    void addChat(qint64 chatId, Json extra = Json::object(), Json local = Json::object()) {
        Json chat{{"id", chatId}, {"type", "group"}, {"my_role", "member"}};
        chat.update(extra);
        await(store->putChat(chatId, chat));
        local["my_member"] = kMe;
        await(store->setLocal(chatId, local));
        await(session->loadCachedChats());
    }
    // Writes an unencrypted text row from the other member, with extra replacing single fields. It
    // goes through the store and not the session, so nothing is sent. The returned message is
    // built from the same JSON; later changes have to be read back with row().
    Msg putRow(const QString& id, Json extra = Json::object()) {
        Json row{{"id", id},
                 {"chat_id", kChat},
                 {"from", kThem},
                 {"mine", false},
                 {"kind", "text"},
                 {"body", "hello"},
                 {"at", "2026-12-17T11:00:00.000Z"},
                 {"status", 0}};
        row.update(extra);
        await(store->putMessage(row));
        return Msg(row);
    }
    // A row that isn't there reads as null, so comparing one of its fields with an expected value
    // fails the test without an access to an empty optional.
    Json row(const QString& id) { return await(store->message(id)).value_or(Json()); }
    // Opens the post as the receiving device would. If opening fails the result is null, and the
    // comparisons on its fields then fail.
    Json opened(const test::Request& request) const {
        return Sealed::open(json::string(request.json(), "ciphertext"), kTheirDevice, theirs)
            .value_or(Json());
    }
    QList<test::Request> posts(const QString& path = kPost) const { return server.requests("POST", path); }
    // Holds no value when the entry is absent. Tests read that as an empty queue, which relies on
    // the flush removing the entry instead of saving an empty array.
    std::optional<Json> queued() { return await(store->meta(QStringLiteral("queued_controls"))); }
    // The opened payload without its time.
    Json lastSent(const QString& path = kPost) {
        Json sent = opened(posts(path).back());
        EXPECT_TRUE(sent.contains("ts"));
        sent.erase("ts");
        return sent;
    }
};

// ---- Controls ----

TEST_F(SessionActionsTest, EachActionSendsItsControlAndShowsItAtOnce) {
    // The edit and the deletion act on this message, so it is stored as the user's own; the poll
    // comes from the other member.
    const Msg mine = putRow("m1", Json{{"mine", true}, {"from", kMe}});
    const Msg poll =
        putRow("p1", Json{{"kind", "poll"}, {"poll", {{"q", "Lunch?"}, {"o", {"a", "b", "c"}}}}});

    await(session->react(mine, QStringLiteral("👍")));
    EXPECT_EQ(lastSent(), (Json{{"t", "react"}, {"id", "m1"}, {"e", "👍"}}));
    EXPECT_EQ(row("m1")["reactions"], (Json{{"7", "👍"}}));

    await(session->editMessage(mine, QStringLiteral("hello again")));
    EXPECT_EQ(lastSent(), (Json{{"t", "edit"}, {"id", "m1"}, {"b", "hello again"}}));
    EXPECT_EQ(row("m1")["body"], "hello again");
    EXPECT_EQ(row("m1")["edited"], true);

    // The choices are option indexes and keep the order given: {2, 0} is neither sorted nor
    // renumbered, both in the payload and in the row.
    await(session->vote(poll, {2, 0}));
    EXPECT_EQ(lastSent(), (Json{{"t", "vote"}, {"id", "p1"}, {"o", {2, 0}}}));
    EXPECT_EQ(row("p1")["votes"], (Json{{"7", {2, 0}}}));

    await(session->keepMessage(mine, true));
    EXPECT_EQ(lastSent(), (Json{{"t", "keep"}, {"id", "m1"}, {"on", true}}));
    EXPECT_EQ(row("m1")["kept"], true);

    // A plain member may not pin here: the control still goes out, and only the receivers' rules count.
    addChat(kChat, Json{{"policy", {{"pin_by", "everyone"}}}});
    // The end time is the test clock plus the duration: 12:00 on the 17th plus 24 hours gives
    // 12:00 on the 18th.
    await(session->pinMessage(mine, true, std::chrono::hours(24)));
    EXPECT_EQ(lastSent(),
              (Json{{"t", "pin"}, {"id", "m1"}, {"on", true}, {"until", "2026-12-18T12:00:00.000Z"}}));
    EXPECT_EQ(session->chatById(kChat)->pins(), QStringList{"m1"});
    // Unpinning takes the same duration argument, but the control carries no end time.
    await(session->pinMessage(mine, false, std::chrono::hours(24)));
    EXPECT_EQ(lastSent(), (Json{{"t", "pin"}, {"id", "m1"}, {"on", false}}));
    EXPECT_TRUE(session->chatById(kChat)->pins().isEmpty());

    // Deletion comes last because it turns the row's kind into "deleted", and the earlier steps
    // need the message as it was.
    await(session->deleteForEveryone(mine));
    EXPECT_EQ(lastSent(), (Json{{"t", "del"}, {"id", "m1"}}));
    EXPECT_EQ(row("m1")["kind"], "deleted");
    EXPECT_FALSE(queued());
    EXPECT_EQ(await(store->messagesOf(kChat)).size(), 2u) << "controls leave no rows of their own";
}

TEST_F(SessionActionsTest, OfflineReactionShowsWaitsAndGoesOutAfterTheNextGoodPullWithANewTime) {
    const Msg message = putRow("m1");
    // A 200 whose body isn't JSON counts as the server not being reached. That makes the control
    // wait, where a clear refusal such as a 400 would be thrown to the caller.
    server.on("POST", kPost, Reply::raw("not json", 200, "text/plain"));
    await(session->react(message, QStringLiteral("🎉")));
    EXPECT_EQ(row("m1")["reactions"], (Json{{"7", "🎉"}}));
    const std::optional<Json> waiting = queued();
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ((*waiting)[0]["chat"], kChat);
    EXPECT_EQ((*waiting)[0]["p"]["e"], "🎉");
    EXPECT_EQ((*waiting)[0]["p"]["ts"], "2026-12-17T12:00:00.000Z");
    EXPECT_TRUE(SessionActionsProbe::flushNeeded(*session));
    // The second reaction replaces the first on screen but not in the queue: both entries stay, in
    // order, so receivers end on the same reaction as this device.
    await(session->react(message, QStringLiteral("🎈")));
    EXPECT_EQ(row("m1")["reactions"], (Json{{"7", "🎈"}}));
    ASSERT_EQ(queued()->size(), 2u) << "a later control waits behind the first";

    // Moves the clock so the time of sending differs from the time of queueing: 12:00:00 plus 90
    // seconds is the 12:01:30 expected below.
    Clock::setNowForTest(Clock::now().addSecs(90));
    server.on("POST", kPost, [this](const test::Request&) { return accepted(); });
    // Counted here because the failed attempts were recorded by the server too; the two sends
    // after the pull are measured from this point.
    const qsizetype before = posts().size();
    await(session->pull());
    // The return of pull() doesn't mean the queue has been sent, so the test waits for the entry
    // to disappear before it counts posts.
    ASSERT_TRUE(test::waitUntil([&] { return !queued(); }));
    ASSERT_EQ(posts().size(), before + 2);
    const Json first = opened(posts()[before]);
    EXPECT_EQ(first["t"], "react");
    EXPECT_EQ(first["e"], "🎉");
    // The time is set anew when the control goes out; the queued copy still said 12:00:00.
    EXPECT_EQ(first["ts"], "2026-12-17T12:01:30.000Z");
    EXPECT_EQ(opened(posts().back())["e"], "🎈");
}

// Receivers would keep showing a live position of someone who stopped: the stop waits like a control.
TEST_F(SessionActionsTest, AnOfflineStopOfALiveLocationWaitsAndGoesOutAfterTheNextGoodPull) {
    server.on("POST", kPost, Reply::raw("not json", 200, "text/plain"));
    // This control refers to a chat and not to a message, so no row is stored first, and the chat
    // must still have none afterwards.
    await(session->stopLocation(kChat));
    const std::optional<Json> waiting = queued();
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ((*waiting)[0]["chat"], kChat);
    EXPECT_EQ((*waiting)[0]["p"]["t"], "loc_off");
    EXPECT_EQ(await(store->messagesOf(kChat)).size(), 0u) << "no row of its own";

    server.on("POST", kPost, [this](const test::Request&) { return accepted(); });
    const qsizetype before = posts().size();
    await(session->pull());
    ASSERT_TRUE(test::waitUntil([&] { return !queued(); }));
    ASSERT_EQ(posts().size(), before + 1);
    EXPECT_EQ(opened(posts().back())["t"], "loc_off");
}

TEST_F(SessionActionsTest, AHiddenChatsOfflineStopWaitsSealedToTheVaultAndGoesWhenTheVaultIsOpen) {
    // The vault must exist before the chat is marked as hidden, because its keys seal the queued
    // control. Creating it also leaves it open, which the later use of vaultKeys() needs.
    await(session->createVault(QStringLiteral("2580")));
    addChat(kChat, Json::object(), Json{{"vault", true}});
    server.on("POST", kPost, Reply::raw("not json", 200, "text/plain"));
    server.on("POST", kTargetPost, Reply::raw("not json", 200, "text/plain"));
    // The offline stop doesn't throw here because there is a vault to seal it to. Without one, a
    // hidden chat's failed control reaches the caller.
    EXPECT_NO_THROW(await(session->stopLocation(kChat)));
    await(session->stopLocation(kTarget));  // a plain chat's stop queues behind it
    const std::optional<Json> waiting = queued();
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting->size(), 2u);
    // The chat id stays readable beside the sealed payload, while the payload itself, which a
    // plain chat keeps under "p", is absent.
    EXPECT_EQ((*waiting)[0]["chat"], kChat);
    EXPECT_FALSE((*waiting)[0].contains("p")) << "nothing of it is readable in the plain store";
    ASSERT_TRUE((*waiting)[0]["sealed"].is_string());
    EXPECT_EQ(Sealed::open(QString::fromStdString((*waiting)[0]["sealed"].get<std::string>()), LocalStore::kVaultRecipient,
                           *session->vaultKeys())
                  .value_or(Json())["t"],
              "loc_off");
    // Searches the whole queue as text, so a readable copy under any key would count. One hit is
    // the plain chat's entry; a second would be the hidden chat's.
    EXPECT_EQ(QString::fromStdString(waiting->dump()).count(QStringLiteral("loc_off")), 1) << "only the plain chat's";

    // Back online with the vault closed: the plain chat's stop goes past the hidden one, which waits.
    session->closeVault();
    for (const QString& post : {kPost, kTargetPost})
        server.on("POST", post, [this](const test::Request&) { return accepted(); });
    const qsizetype hiddenBefore = posts(kPost).size();
    const qsizetype plainBefore = posts(kTargetPost).size();
    // The flush is awaited directly, so its result can be checked at once. The hidden entry is
    // first in the queue and can't be opened, yet it must not hold up the entry behind it.
    await(SessionActionsProbe::flushControls(*session));
    EXPECT_EQ(posts(kTargetPost).size(), plainBefore + 1);
    EXPECT_EQ(posts(kPost).size(), hiddenBefore);
    ASSERT_TRUE(queued());
    EXPECT_EQ(queued()->size(), 1u);

    // Opening the vault sends it.
    ASSERT_TRUE(await(session->openVault(QStringLiteral("2580"))));
    ASSERT_TRUE(test::waitUntil([&] { return !queued(); }));
    ASSERT_EQ(posts(kPost).size(), hiddenBefore + 1);
    EXPECT_EQ(opened(posts(kPost).back())["t"], "loc_off");
}

TEST_F(SessionActionsTest, FailuresThatDoNotWaitAndHiddenChatsReachTheCallerAndQueueNothing) {
    struct Case {
        const char* name;
        Reply reply;
        bool hidden;
    };
    // A 400 is an answer, so sending the same control again is no remedy. The other two are
    // failures that could pass, but these hidden chats have nowhere sealed to wait, and a readable
    // queue entry would expose them.
    const Case cases[] = {{"edit answered 400", Reply::json(Json{{"message", "No."}}, 400), false},
                          // without a vault on this device nothing can seal it
                          {"hidden chat offline", Reply::raw("not json", 200, "text/plain"), true},
                          {"hidden chat answered 503", Reply::empty(503), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addChat(kChat, Json::object(), c.hidden ? Json{{"vault", true}} : Json::object());
        // Stores the same id again in each round, which puts the body back to "before"; otherwise
        // the "after" left by the previous case would satisfy the check.
        const Msg mine = putRow("m1", Json{{"mine", true}, {"from", kMe}, {"body", "before"}});
        server.on("POST", kPost, c.reply);
        // The error arrives after the row has been changed, so a caller that catches it must not
        // assume the edit was undone.
        EXPECT_THROW(await(session->editMessage(mine, QStringLiteral("after"))), ApiException);
        EXPECT_EQ(row("m1")["body"], "after") << "the local change stays";
        EXPECT_FALSE(queued());
    }
}

TEST_F(SessionActionsTest, FlushDropsWhatCannotGoAndStopsAtAControlThatMustWait) {
    putRow("m1");
    const Json react{{"t", "react"}, {"id", "m1"}, {"e", "👍"}, {"ts", "2026-12-17T11:00:00.000Z"}};
    const Json waiting{{"chat", kChat}, {"p", react}};
    // Four entries are unusable and go without a post: one that isn't an object, a chat id given
    // as a string, an unknown chat and a payload that isn't an object. The fifth is well formed
    // and gets the 400; the last two are there to wait.
    await(store->setMeta(QStringLiteral("queued_controls"),
                         Json::array({"not a map", Json{{"chat", "5"}, {"p", react}},
                                      Json{{"chat", 99}, {"p", react}}, Json{{"chat", kChat}, {"p", "x"}},
                                      Json{{"chat", kChat}, {"p", react}}, waiting, waiting})));
    // The replies are used in order: 400 for the fifth entry, 502 for the sixth. The extra 502 is
    // for a flush that wrongly went on to the seventh, which the count of two posts would show.
    server.onSequence("POST", kPost,
                      {Reply::json(Json{{"message", "No."}}, 400), Reply::empty(502), Reply::empty(502)});
    await(SessionActionsProbe::flushControls(*session));
    EXPECT_EQ(posts().size(), 2) << "the refused control, then the one that must wait";
    // The entry that met the 502 stays at the front and the untried one stays behind it, so the
    // order of the controls is kept.
    EXPECT_EQ(queued(), (Json::array({waiting, waiting})));
    EXPECT_TRUE(SessionActionsProbe::flushNeeded(*session));

    server.on("POST", kPost, [this](const test::Request&) { return accepted(); });
    await(SessionActionsProbe::flushControls(*session));
    // Two posts from the first flush and one for each waiting control make four.
    EXPECT_EQ(posts().size(), 4);
    EXPECT_FALSE(queued()) << "an empty queue is removed";
}

// ---- Marks, reminders and private replies ----

TEST_F(SessionActionsTest, StarAndWipeMarksAreSetAndRemoved) {
    const Msg message = putRow("m1");
    await(session->setStar(message, true));
    await(session->setMessageWipe(QStringLiteral("m1"), true));
    EXPECT_EQ(row("m1")["star"], true);
    EXPECT_EQ(row("m1")["wipe"], true);
    await(session->setStar(message, false));
    await(session->setMessageWipe(QStringLiteral("m1"), false));
    // Removing a mark erases its key from the row; it isn't stored as false.
    EXPECT_FALSE(row("m1").contains("star") || row("m1").contains("wipe"));
    EXPECT_TRUE(server.requests("POST", kPost).isEmpty()) << "marks stay on this device";
}

TEST_F(SessionActionsTest, RemindersCarryAShortTextAndAreSaved) {
    const QDateTime at = Clock::now().addSecs(600);
    struct Case {
        QString body;
        const char* kind;
        QString text;
    };
    const QString eighty(80, QChar('a'));
    // The limit is 80 characters. Exactly 80 stay as they are, 81 are cut to 80 with an ellipsis
    // added, and an empty body falls back to the message's kind.
    const std::vector<Case> cases = {{eighty, "text", eighty},
                                     {eighty + "b", "text", eighty + QChar(0x2026)},
                                     {QString(), "image", "image"}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const QString id = QStringLiteral("r%1").arg(i);
        await(session->addReminder(putRow(id, Json{{"body", cases[i].body}, {"kind", cases[i].kind}}), at));
        EXPECT_EQ(
            session->reminders().back(),
            (Json{
                {"chat", kChat}, {"msg", id}, {"text", cases[i].text}, {"at", "2026-12-17T12:10:00.000Z"}}));
    }
    // The list in memory was checked in the loop; this reads the stored copy, which must hold all
    // three.
    const std::optional<Json> saved = await(store->meta(QStringLiteral("reminders")));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 3u);
}

TEST_F(SessionActionsTest, PrivateQuoteCutsTheBodyAt120OrNamesTheKind) {
    // One character over the limit. The cut leaves exactly 120 and, unlike a reminder's text, adds
    // no ellipsis.
    const QString long121(121, QChar('x'));
    const Json quote = Session::privateQuote(Msg(Json{{"id", "m1"}, {"body", long121}}), "Team");
    EXPECT_EQ(quote, (Json{{"id", "m1"}, {"b", QString(120, QChar('x'))}, {"in", "Team"}}));
    EXPECT_EQ(Session::privateQuote(Msg(Json{{"id", "m2"}, {"kind", "voice"}}), "Team")["b"], "voice");
}

// ---- Forwarding ----

TEST_F(SessionActionsTest, CanForwardFollowsTheKindAndTheMessagesState) {
    struct Case {
        const char* name;
        Json row;
        bool allowed;
    };
    // Text needs a body, while a poll or contact passes without one. State outweighs kind: a
    // pending text and a view-once photo are refused although a sent text and an ordinary photo
    // are allowed.
    const std::vector<Case> cases = {
        {"text", {{"kind", "text"}, {"body", "hi"}}, true},
        {"empty text", {{"kind", "text"}, {"body", ""}}, false},
        {"deleted", {{"kind", "deleted"}}, false},
        {"pending", {{"kind", "text"}, {"body", "hi"}, {"pending", true}}, false},
        {"not decrypted", {{"kind", "locked"}, {"body", "x"}}, false},
        {"view-once photo", {{"kind", "image"}, {"media", {{"media_id", "a"}, {"once", true}}}}, false},
        {"photo", {{"kind", "image"}, {"media", {{"media_id", "a"}}}}, true},
        {"poll", {{"kind", "poll"}}, true},
        {"contact", {{"kind", "contact"}}, true},
        {"sticker", {{"kind", "sticker"}}, true},
        {"big file", {{"kind", "bigfile"}}, true},
        {"assistant", {{"kind", "ai"}}, true},
        {"system line", {{"kind", "system"}, {"body", "joined"}}, false},
        {"event", {{"kind", "event"}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(Session::canForward(Msg(c.row)), c.allowed) << c.name;
}

TEST_F(SessionActionsTest, ForwardCountsHopsAndCopiesPollsContactsAndStickers) {
    struct Case {
        const char* name;
        Json row;
        Json sent;
    };
    // The hop count grows by one from what the row says: none gives 1, 4 gives 5, and a forwarded
    // row without a count is taken as 1 and gives 2. Poll, contact and sticker rows get the
    // default body "hello" from putRow, so the empty "b" shows that it isn't copied.
    const std::vector<Case> cases = {
        {"not forwarded", {{"body", "hi"}}, {{"t", "text"}, {"b", "hi"}, {"fwd", true}, {"fwdn", 1}}},
        {"forwarded 4 times",
         {{"body", "hi"}, {"fwd", true}, {"fwdn", 4}},
         {{"t", "text"}, {"b", "hi"}, {"fwd", true}, {"fwdn", 5}}},
        {"forwarded without a count",
         {{"body", "hi"}, {"fwd", true}},
         {{"t", "text"}, {"b", "hi"}, {"fwd", true}, {"fwdn", 2}}},
        {"poll without votes",
         {{"kind", "poll"},
          {"poll", {{"q", "Lunch?"}, {"o", {"a", "b"}}, {"multi", true}, {"anon", true}}},
          {"votes", {{"8", {1}}}}},
         {{"t", "poll"},
          {"b", ""},
          {"q", "Lunch?"},
          {"o", {"a", "b"}},
          {"multi", true},
          {"anon", true},
          {"fwd", true},
          {"fwdn", 1}}},
        {"contact",
         {{"kind", "contact"}, {"contact", {{"username", "dan"}}}},
         {{"t", "contact"}, {"b", ""}, {"c", {{"username", "dan"}}}, {"fwd", true}, {"fwdn", 1}}},
        {"sticker",
         {{"kind", "sticker"}, {"sticker", "cat"}},
         {{"t", "sticker"}, {"b", ""}, {"s", "cat"}, {"fwd", true}, {"fwdn", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        await(session->forward(putRow("f1", c.row), kTarget));
        Json sent = lastSent(kTargetPost);
        // This field is left out of the comparison for text; for the other kinds it would count as
        // an unexpected field.
        if (c.sent["t"] == "text") sent.erase("r");
        EXPECT_EQ(sent, c.sent);
    }
    EXPECT_TRUE(posts().isEmpty()) << "nothing goes to the chat the message came from";
}

TEST_F(SessionActionsTest, ForwardRefusesWithItsTexts) {
    addChat(kChat, Json{{"policy", {{"forwarding", "blocked"}}}});
    // Turns the outcome into a string, so that a forward that goes through shows up as "forwarded"
    // in the failed comparison.
    auto refusal = [this](const Msg& message) -> std::string {
        try {
            await(session->forward(message, kTarget));
        } catch (const std::exception& error) {
            return error.what();
        }
        return "forwarded";
    };
    EXPECT_EQ(refusal(putRow("b1")), "Forwarding is turned off in that chat.");
    // The chat still blocks forwarding here, yet the text is about the photo: the view-once check
    // comes before the chat's policy.
    EXPECT_EQ(refusal(putRow("v1", Json{{"kind", "image"}, {"media", {{"media_id", "a"}, {"once", true}}}})),
              "A view-once photo can't be forwarded.");

    // Lifts the block so that the refusals below can't come from the policy.
    addChat(kChat, Json{{"policy", {{"forwarding", "allowed"}}}});
    EXPECT_EQ(refusal(putRow("s1", Json{{"kind", "system"}, {"body", "joined"}})),
              "This can't be forwarded.");
    // A big file still being received.
    const Json manifest{{"tid", QString(32, QChar('a'))},
                        {"name", "film.mkv"},
                        {"size", 3000},
                        {"ps", 1024},
                        {"h", {QString(44, QChar('A')), QString(44, QChar('B')), QString(44, QChar('C'))}}};
    // Announces the file to the session without delivering any of it, so the transfer is known but
    // incomplete.
    ASSERT_TRUE(session->p2p().onManifest(kChat, manifest));
    EXPECT_EQ(refusal(putRow("g1", Json{{"kind", "bigfile"}, {"bf", manifest}})),
              "Download the whole file first, then forward it.");
    // Only the id differs, and this one was never announced. A transfer the session doesn't know
    // is refused with the same text as an unfinished one.
    Json unknown = manifest;
    unknown["tid"] = QString(32, QChar('b'));
    EXPECT_EQ(refusal(putRow("g2", Json{{"kind", "bigfile"}, {"bf", unknown}})),
              "Download the whole file first, then forward it.");
    EXPECT_TRUE(posts(kTargetPost).isEmpty());
}

TEST_F(SessionActionsTest, ForwardingAWholeBigFileSendsAFreshManifest) {
    server.on("POST", "/api/v1/p2p/seeds", Reply::json(Json::object()));
    const QString path = dir.filePath("report.bin");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(3000, 'x'));
    // Closed before prepare() reads the path, so that all 3000 bytes are on disk and match the
    // size passed in.
    file.close();
    const BigFile* mine = await(session->p2p().prepare(kChat, QStringLiteral("report.bin"), path, 3000));
    ASSERT_TRUE(mine);
    const Msg message = putRow("g1", Json{{"kind", "bigfile"}, {"body", "see"}, {"bf", mine->manifest()}});
    await(session->forward(message, kTarget));
    const Json sent = lastSent(kTargetPost);
    EXPECT_EQ(sent["t"], "bigfile");
    EXPECT_EQ(sent["b"], "see");
    EXPECT_EQ(sent["fwd"], true);
    EXPECT_EQ(sent["fwdn"], 1);
    // Equal hashes show that the content is the same, and the new id shows that the target chat
    // gets its own transfer instead of sharing the one from the source chat.
    EXPECT_EQ(sent["bf"]["h"], mine->manifest()["h"]);
    EXPECT_NE(sent["bf"]["tid"], mine->manifest()["tid"]);
}

TEST_F(SessionActionsTest, ForwardingAFileUploadsItAgainWithItsDescription) {
    server.on("POST", "/api/v1/media", Reply::json(Json{{"media_id", "srv1"}}));
    server.on("GET", "/api/v1/media/gone", Reply::json(Json{{"message", "Not found."}}, 404));
    // Puts the bytes on this device under the row's media id, so the forward can read them without
    // a download.
    await(store->putFile(QStringLiteral("a"), kChat, QByteArrayLiteral("cat")));
    const Json media{{"media_id", "a"}, {"key", "old-key"}, {"name", "cat.jpg"}, {"size", 3}, {"th", "VGh1bWI="}};
    await(session->forward(putRow("i1", Json{{"kind", "image"}, {"body", "look"}, {"fwdn", 4}, {"fwd", true},
                                             {"media", media}}),
                           kTarget));
    const Json sent = lastSent(kTargetPost);
    EXPECT_EQ(sent["t"], "image");
    EXPECT_EQ(sent["b"], "look");
    EXPECT_EQ(sent["fwd"], true);
    EXPECT_EQ(sent["fwdn"], 5);
    EXPECT_EQ(sent["m"]["media_id"], "srv1");
    EXPECT_EQ(sent["m"]["name"], "cat.jpg");
    EXPECT_EQ(sent["m"]["th"], "VGh1bWI=") << "what describes the file travels along";
    EXPECT_NE(sent["m"]["key"], "old-key") << "the file goes out under a new key";

    try {
        // This id has no local file and the server answers 404, so both sources fail and the
        // caller gets a readable text instead of the server's "Not found."
        await(session->forward(putRow("i2", Json{{"kind", "image"}, {"media", {{"media_id", "gone"}}}}), kTarget));
        ADD_FAILURE() << "a file that is nowhere was forwarded";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "That file isn't on this device.");
    }
}

// ---- Typing and reports ----

TEST_F(SessionActionsTest, TypingOnGoesAtMostEvery4SecondsAndOffAlways) {
    // Collects the on and off values of all activity posts so far, in order, so each check below
    // covers the whole history.
    auto sent = [this] {
        QList<bool> ons;
        for (const test::Request& request : server.requests("POST", kActivity)) {
            EXPECT_EQ(request.json()["activity"], "typing");
            ons << request.json()["on"].get<bool>();
        }
        return ons;
    };
    await(session->typing(kChat, true));
    // Three seconds after the first post the repeat is held back; one more second makes four, and
    // the next one goes out.
    Clock::setNowForTest(Clock::now().addSecs(3));
    await(session->typing(kChat, true));
    EXPECT_EQ(sent(), QList<bool>{true});
    Clock::setNowForTest(Clock::now().addSecs(1));
    await(session->typing(kChat, true));
    EXPECT_EQ(sent(), (QList<bool>{true, true}));
    await(session->typing(kChat, false));
    // The clock hasn't moved since the last "on", but the "off" between them ends the throttle, so
    // typing again shows at once.
    await(session->typing(kChat, true));
    EXPECT_EQ(sent(), (QList<bool>{true, true, false, true}));

    server.on("POST", kActivity, Reply::json(Json{{"message", "No."}}, 500));
    await(session->typing(kChat, false));  // failures are ignored
    addChat(kChat, Json{{"left_behind", true}});
    await(session->typing(kChat, true));
    // Four posts came before; the "off" answered with 500 is the fifth. The attempt in the chat
    // left behind adds none.
    EXPECT_EQ(sent().size(), 5) << "nothing in a chat left behind";
}

TEST_F(SessionActionsTest, ReportCarriesTheWindowBeforeTheMessageOrPlainLines) {
    putRow("a1", Json{{"body", "one"}, {"at", "2026-12-17T11:00:00.000Z"}});
    putRow("a2", Json{{"kind", "system"}, {"body", "joined"}, {"at", "2026-12-17T11:01:00.000Z"}});
    putRow("a3", Json{{"mine", true}, {"from", kMe}, {"body", " two "}, {"at", "2026-12-17T11:02:00.000Z"}});
    putRow("a4", Json{{"kind", "callog"}, {"at", "2026-12-17T11:03:00.000Z"}});
    putRow("a5", Json{{"body", "bad"}, {"at", "2026-12-17T11:04:00.000Z"}});
    // With a member and a window, the report adds the conversation leading up to a5. The system
    // line and the call log entry are left out, " two " is trimmed, the user's own line is marked
    // as such instead of naming a member, and the chosen message alone is marked as reported.
    await(session->report(kChat, QStringLiteral("spam"), {QStringLiteral("a5")}, false, false, kThem, 4));
    const Json body = server.requests("POST", "/api/v1/reports").back().json();
    const Json expected{
        {"chat_id", kChat},
        {"member_id", kThem},
        {"reason", "spam"},
        {"evidence",
         {Json{{"message_id", "a1"},
               {"text", "one"},
               {"sent_at", "2026-12-17T11:00:00.000Z"},
               {"member_id", kThem}},
          Json{
              {"message_id", "a3"}, {"text", "two"}, {"sent_at", "2026-12-17T11:02:00.000Z"}, {"mine", true}},
          Json{{"message_id", "a5"},
               {"text", "bad"},
               {"sent_at", "2026-12-17T11:04:00.000Z"},
               {"member_id", kThem},
               {"reported", true}}}}};
    EXPECT_EQ(body, expected);
    EXPECT_EQ(server.count("GET", "/api/v1/chats"), 0);

    // Without a member and a window the evidence is just the chosen messages, with no sender and
    // no reported mark. The id that isn't in the store is skipped without an error. The block and
    // leave fields appear because they are true; the first report had neither.
    await(session->report(kChat, QStringLiteral("abuse"), {QStringLiteral("a1"), QStringLiteral("gone")},
                          true, true));
    const Json plain = server.requests("POST", "/api/v1/reports").back().json();
    EXPECT_EQ(plain,
              (Json{{"chat_id", kChat},
                    {"reason", "abuse"},
                    {"evidence",
                     {Json{{"message_id", "a1"}, {"text", "one"}, {"sent_at", "2026-12-17T11:00:00.000Z"}}}},
                    {"block", true},
                    {"leave", true}}));
    EXPECT_EQ(server.count("GET", "/api/v1/chats"), 1) << "blocking or leaving refreshes the chat list";

    // Unlike a typing notice, a report that the server refuses must reach the caller, since the
    // user would otherwise think it had been sent.
    server.on("POST", "/api/v1/reports", Reply::json(Json{{"message", "No."}}, 422));
    EXPECT_THROW(await(session->report(kChat, QStringLiteral("x"), {QStringLiteral("a1")}, false, false)),
                 ApiException);
}

}  // namespace
