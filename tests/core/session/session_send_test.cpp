// Sending: payloads and their rows, temporary ids, the per-chat send chain, recipients and their cache, the
// sealed envelope choice, stored rows (hidden chats, timers, receipts), the send queue and failed rows.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/base/encoding.h"
#include "core/mls/mls.h"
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
using test::Reply;

// Reaches Session's inner state directly. The tests use it to place what a send will meet, such as
// the vault key or a receipt that came early, and to watch the flush, which runs on after the pull
// that started it has returned.
class SessionSendProbe {
public:
    static void setVaultPub(Session& session, const QString& pub) { session.vaultPub_ = pub; }
    // Returns the session's own map by reference, so a test can insert a receipt before a send and
    // check afterwards whether the send took it out.
    static EarlyReceipts& earlyReceipts(Session& session) { return session.earlyReceipts_; }
    static bool flushNeeded(const Session& session) { return session.flushNeeded_; }
    static bool flushing(const Session& session) { return session.flushing_; }
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
};

namespace {

// The same number stands in the peer MLS client's identity, device:21, so the two must change
// together.
constexpr qint64 kTheirDevice = 21;
// The request paths in this file spell this id out as 5, so a new value here needs new paths too.
constexpr qint64 kChat = 5;
const QString kKeys = QStringLiteral("/api/v1/chats/5/keys");
const QString kPost = QStringLiteral("/api/v1/chats/5/messages");
// The last four hex digits may be plain digits, so the pattern alone cannot tell where the
// sequence number ends. In pending-1-1abcd the sequence is 1 and the tail is abcd.
const QRegularExpression kTempId(QStringLiteral("^pending-\\d+-\\d+[0-9a-f]{4}$"));

// Runs a session against a fake server on which MLS is switched off, so these sends go out as
// sealed envelopes unless a test turns MLS on. Each test puts its chat into the store with addChat
// and then checks the posted bodies and the stored rows. The expected times assume a clock that
// stands at 2026-12-17T12:00:00Z when the test begins.
class SessionSendTest : public test::SessionHarness {
protected:
    // The server's answers carry the public halves only. The full pairs stay here so that a test
    // can open a posted envelope as either device.
    DeviceKeys mine = DeviceKeys::generate();
    DeviceKeys theirs = DeviceKeys::generate();
    // Counts accepted posts only, so it is also the number in the last id given out: after two
    // accepted posts and one refused the last id is m2.
    int messageCount = 0;

    // The answers are registered before the session opens, so that what it asks for while opening
    // is covered. A test changes one later by registering the same method and path again.
    void SetUp() override {
        server.on("GET", kKeys, Reply::json(keysAnswer()));
        // A function rather than a fixed reply, because each accepted post must get a new message
        // id.
        server.on("POST", kPost, [this](const test::Request&) { return accepted(); });
        // A listing without all its lists only adds chats, so the pull keeps the test's chat.
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        server.on("POST", "/api/v1/sync",
                  Reply::json(Json{{"messages", Json::array()}, {"events", Json::array()}}));
        openSession(QStringLiteral("msg_send"));
    }

    // Lists this device beside the other one, so a send has to leave its own entry out by itself.
    Json keysAnswer() const {
        return Json{{"anonymous", false},
                    {"my_chat_key", false},
                    {"my_device_ref", kMyDevice},
                    {"devices",
                     Json::array({Json{{"device_id", kMyDevice}, {"identity_key", mine.publicB64()}},
                                  Json{{"device_id", kTheirDevice}, {"identity_key", theirs.publicB64()}}})}};
    }
    Reply accepted() {
        ++messageCount;
        return Reply::json(Json{{"message_id", QStringLiteral("m%1").arg(messageCount)}, {"sent_ack", true}});
    }

    // Keys in extra replace the defaults, so mls_ready can be turned off, while my_member is
    // written last and is 7 in every case. The session reloads its chats at the end because the
    // writes go to the store behind its back. A second call overwrites the chat, which one test
    // does in the middle of a send.
    void addChat(Json extra = Json::object(), Json local = Json::object()) {
        Json chat{{"id", kChat}, {"type", "direct"}, {"mls_ready", true}};
        chat.update(extra);
        await(store->putChat(kChat, chat));
        local["my_member"] = 7;
        await(store->setLocal(kChat, local));
        await(session->loadCachedChats());
    }

    // The payload the other device opens from a posted body.
    Json opened(const test::Request& request) const {
        const std::optional<Json> payload =
            Sealed::open(json::string(request.json(), "ciphertext"), kTheirDevice, theirs);
        // A body that the other device cannot open comes back as a null Json, not as an error.
        return payload.value_or(Json());
    }
    // Holds the posts of the whole test, refused ones included, so tests with several rounds
    // compare against a size they noted earlier.
    QList<test::Request> posts() const { return server.requests("POST", kPost); }
    std::vector<Json> rows() { return await(store->messagesOf(kChat)); }
    // Needs addChat first: the stored chat is dereferenced without a check.
    Json chatLocal() { return ChatInfo(*await(store->chat(kChat))).local(); }
};

TEST(SendPayload, TempIdsHaveTheirFormAndASequenceThatGrowsByOne) {
    // Stands for no id seen yet. Where the sequence starts is left open, since only the step from
    // one id to the next is tested.
    qint64 last = -1;
    for (int i = 0; i < 5; ++i) {
        const QString id = Session::newTempId();
        ASSERT_TRUE(kTempId.match(id).hasMatch()) << id.toStdString();
        // Takes everything from the third dash-separated field on, so pending-1-1abcd gives 1abcd.
        // Cutting the four hex digits then leaves the sequence, 1.
        const QString rest = id.section('-', 2);
        const qint64 sequence = rest.left(rest.size() - 4).toLongLong();
        if (last >= 0) {
            EXPECT_EQ(sequence, last + 1);
        }
        last = sequence;
    }
}

TEST(SendPayload, ReplyMapCutsTheBodyTo120Characters) {
    // A body exactly at the limit stays whole and one character more is cut, so both lengths give
    // 120.
    for (const int length : {120, 121}) {
        const Msg quoted(Json{{"id", "m9"}, {"body", QString(length, QChar('x'))}});
        const Json reply = payload::replyTo(quoted);
        EXPECT_EQ(json::string(reply, "b").size(), 120);
        // The quoted message has no sender, and the reply map then carries the key with a null
        // value instead of leaving it out.
        EXPECT_TRUE(reply.contains("from") && reply["from"].is_null());
    }
}

TEST(SendPayload, RowsCarryTheKindsContent) {
    // The two flags are easy to swap: the third argument becomes anon and the fourth becomes
    // multi, as the expected poll below shows.
    Json poll =
        payload::poll(QStringLiteral("Lunch?"), {QStringLiteral("Yes"), QStringLiteral("No")}, true, false);
    // Set by hand to a known value because the row takes its time from the payload's ts.
    poll["ts"] = "2026-12-17T12:00:00.000Z";
    const Json row = payload::pendingRow(QStringLiteral("pending-1-1abcd"), kChat, poll);
    EXPECT_EQ(row["kind"], "poll");
    EXPECT_EQ(row["poll"], (Json{{"q", "Lunch?"}, {"o", {"Yes", "No"}}, {"multi", false}, {"anon", true}}));
    EXPECT_EQ(row["at"], "2026-12-17T12:00:00.000Z");
    EXPECT_EQ(row["status"], 0);
    EXPECT_EQ(row["pending"], true);
    // The pending row keeps the whole payload, ts included, which is what lets a queued message go
    // out again with its first time.
    EXPECT_EQ(row["payload"], poll);

    const Json event =
        payload::event(QStringLiteral("Party"), QDateTime(QDate(2027, 1, 2), QTime(20, 0), Qt::UTC),
                       QStringLiteral("video"), QString());
    // Compared as a whole, so this also shows that the empty last argument adds no key to ev.
    EXPECT_EQ(event["ev"], (Json{{"at", "2027-01-02T20:00:00.000Z"}, {"call", "video"}}));
    // An event is shown as a poll, and its three answers come from rowContent because the caller
    // never passed them.
    EXPECT_EQ(payload::rowContent(event)["poll"]["o"], (Json{"Going", "Maybe", "Can't go"}));
    EXPECT_EQ(payload::rowContent(payload::contact("bob", "Bob"))["contact"],
              (Json{{"u", "bob"}, {"n", "Bob"}}));
    EXPECT_FALSE(payload::location(1, 2, std::nullopt, "p", 5).contains("moved"));
}

TEST_F(SessionSendTest, TextIsSealedForTheOtherDeviceAndStoredUnderTheServersId) {
    // The timer of 3600 seconds is what puts the stored row's expiry at 13:00, one hour after the
    // send at 12:00.
    addChat(Json{{"policy", {{"disappearing_seconds", 3600}}}});
    Session::TextOptions options;
    options.replyTo = Msg(Json{{"id", "m0"}, {"body", "hi"}, {"from", 3}});
    await(session->sendText(kChat, QStringLiteral("hello"), options));

    ASSERT_EQ(posts().size(), 1);
    const Json body = posts()[0].json();
    EXPECT_TRUE(kTempId.match(json::string(body, "client_id")).hasMatch());
    const Json sent = opened(posts()[0]);
    EXPECT_EQ(sent["t"], "text");
    EXPECT_EQ(sent["b"], "hello");
    EXPECT_EQ(sent["ts"], "2026-12-17T12:00:00.000Z");
    EXPECT_EQ(sent["r"], (Json{{"id", "m0"}, {"b", "hi"}, {"from", 3}}));
    EXPECT_FALSE(Sealed::open(json::string(body, "ciphertext"), kMyDevice, mine))
        << "this device is no recipient";

    const std::vector<Json> stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], "m1");
    EXPECT_EQ(stored[0]["status"], 1);
    // This is the my_member value that addChat stored, not a device id.
    EXPECT_EQ(stored[0]["from"], 7);
    EXPECT_EQ(stored[0]["expires"], "2026-12-17T13:00:00.000Z");
    // The stored row must lose what only a waiting row needs. A pending flag or payload left
    // behind would make a sent message look unsent.
    EXPECT_FALSE(stored[0].contains("pending") || stored[0].contains("payload") ||
                 stored[0].contains("old_seal"));
    EXPECT_EQ(chatLocal()["last_text"], "You: hello");
    EXPECT_EQ(chatLocal()["last_at"], "2026-12-17T12:00:00.000Z");
}

TEST_F(SessionSendTest, RecipientsAreFetchedOncePer20SecondsWithoutMeOrMyReference) {
    addChat();
    Json keys = keysAnswer();
    // The server's reference for this device, 99, now differs from its device id. Both are listed,
    // and both have to be left out of the recipients.
    keys["my_device_ref"] = 99;
    keys["devices"].push_back(Json{{"device_id", 99}, {"identity_key", mine.publicB64()}});
    server.on("GET", kKeys, Reply::json(keys));
    EXPECT_EQ(await(session->recipients(kChat)).keys(), QList<qint64>{kTheirDevice});
    EXPECT_EQ(session->myIdIn(kChat), 99);
    // At 19 seconds the cached keys still count. The further 2 seconds below make 21, past the
    // limit of 20, and only then is a second request made.
    Clock::setNowForTest(Clock::now().addSecs(19));
    await(session->recipients(kChat));
    EXPECT_EQ(server.count("GET", kKeys), 1);
    Clock::setNowForTest(Clock::now().addSecs(2));
    await(session->recipients(kChat));
    EXPECT_EQ(server.count("GET", kKeys), 2);
}

TEST_F(SessionSendTest, AnonymousChatJoinsInWithItsChatKeyBeforeUsingTheKeys) {
    addChat();
    await(SessionSendProbe::loadKeys(*session));
    // The first answer says that the chat has no key from this device, and the second is what the
    // server says once the key is there. The recipients and the own reference must come from the
    // second, hence 4242.
    Json before = keysAnswer();
    before["anonymous"] = true;
    Json after = before;
    after["my_chat_key"] = true;
    after["my_device_ref"] = 4242;
    after["my_chat_packages"] = 3;
    server.onSequence("GET", kKeys, {Reply::json(before), Reply::json(after)});
    server.on("PUT", "/api/v1/chats/5/device-key", Reply::json(Json::object()));
    const QMap<qint64, QString> to = await(session->recipients(kChat));
    ASSERT_EQ(server.count("PUT", "/api/v1/chats/5/device-key"), 1);
    // The key put on the server is the chat's own one, which keeps the device's usual identity key
    // out of an anonymous chat.
    EXPECT_EQ(server.requests("PUT", "/api/v1/chats/5/device-key")[0].json(),
              (Json{{"identity_key", session->chatKeys(kChat).publicB64()}}));
    EXPECT_EQ(server.count("GET", kKeys), 2);
    EXPECT_EQ(session->myIdIn(kChat), 4242);
    EXPECT_EQ(to.keys(), QList<qint64>{kTheirDevice});
}

TEST_F(SessionSendTest, SendsOfOneChatLeaveInCallOrderAndAFailureDoesNotBlockTheNext) {
    addChat();
    int seen = 0;
    // The first post is refused only after 200 ms. Without the per-chat chain the second would
    // have time to overtake it.
    server.on("POST", kPost, [&](const test::Request&) {
        if (++seen == 1) {
            Reply slow = Reply::json(Json{{"message", "Bad."}}, 400);
            slow.delayMs = 200;
            return slow;
        }
        return accepted();
    });
    // A QCoro task starts running when it is called, so both sends are under way before either is
    // awaited.
    QCoro::Task<void> first = session->sendText(kChat, QStringLiteral("one"));
    QCoro::Task<void> second = session->sendText(kChat, QStringLiteral("two"));
    EXPECT_EQ(rows().size(), 2u) << "both pending rows show at once";
    // The refusal reaches the caller only when the task is awaited. A task can only be moved,
    // hence the std::move.
    EXPECT_THROW(await(std::move(first)), ApiException);
    await(std::move(second));
    ASSERT_EQ(posts().size(), 2);
    EXPECT_EQ(opened(posts()[0])["b"], "one");
    EXPECT_EQ(opened(posts()[1])["b"], "two");
    const std::vector<Json> stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    int failed = 0;
    // The refused message stays as a failed row beside the sent one, so two rows remain and one
    // carries the flag.
    for (const Json& row : stored) failed += json::flag(row, "failed") ? 1 : 0;
    EXPECT_EQ(failed, 1);
}

TEST_F(SessionSendTest, OfflineSendWaitsInTheQueueAndGoesOutAfterTheNextGoodPull) {
    addChat();
    struct Case {
        const char* name;
        Reply reply;
    };
    // A 200 answer that is not JSON counts as being offline, just like the three gateway errors.
    // In all four the send returns normally and queues its row, whereas a 400 throws and fails it.
    const Case cases[] = {{"offline", Reply::raw("not json", 200, "text/plain")},
                          {"502", Reply::empty(502)},
                          {"503", Reply::empty(503)},
                          {"504", Reply::empty(504)}};
    for (const Case& offline : cases) {
        SCOPED_TRACE(offline.name);
        server.on("POST", kPost, offline.reply);
        // Posts add up over the four cases, so each case counts from here.
        const qsizetype before = posts().size();
        await(session->sendText(kChat, QStringLiteral("later")));
        const std::vector<Json> queued = await(store->queuedMessages());
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_TRUE(json::flag(queued[0], "queued"));
        EXPECT_TRUE(SessionSendProbe::flushNeeded(*session));
        const QString clientId = json::string(queued[0], "id");
        const Json firstTs = queued[0]["payload"]["ts"];

        // Moves the clock so that a resend that stamped itself anew would show a different ts from
        // the first try.
        Clock::setNowForTest(Clock::now().addSecs(30));
        server.on("POST", kPost, [this](const test::Request&) { return accepted(); });
        await(session->pull());
        // The flush is not finished when the pull returns, so the test has to wait. The two new
        // posts are the failed try and the resend.
        ASSERT_TRUE(test::waitUntil([&] { return posts().size() == before + 2; }));
        ASSERT_TRUE(test::waitUntil([&] { return await(store->queuedMessages()).empty(); }));
        const test::Request resend = posts().back();
        // The resend keeps its client id, so the server can tell that both posts are the same
        // message.
        EXPECT_EQ(json::string(resend.json(), "client_id"), clientId);
        EXPECT_EQ(opened(resend)["ts"], firstTs);
        // The row under the temporary id is gone, replaced by one under the server's id.
        EXPECT_FALSE(await(store->message(clientId)));
        EXPECT_TRUE(await(store->message(QStringLiteral("m%1").arg(messageCount))));
    }
}

// The queued controls follow the queued rows; a server that cannot be reached stops the flush at the rows
// and the controls stay saved for the next good pull. A control whose chat is gone is dropped unsent.
TEST_F(SessionSendTest, QueuedControlsFollowTheQueuedRowsAndWaitWhenTheServerCannotBeReached) {
    addChat();
    server.on("POST", kPost, Reply::empty(503));
    await(session->sendText(kChat, QStringLiteral("waiting")));
    // Four entries: two that can be sent, one for chat 99, which the store does not know, and one
    // that is not an object. The last two sit between the good ones to show that they do not hold
    // up what follows.
    const Json controls = Json::array({Json{{"chat", kChat}, {"p", Json{{"t", "react"}, {"id", "m0"}, {"e", "+"}}}},
                                       Json{{"chat", 99}, {"p", Json{{"t", "del"}, {"id", "m0"}}}},
                                       Json{"not an entry"},
                                       Json{{"chat", kChat}, {"p", Json{{"t", "pin"}, {"id", "m0"}}}}});
    await(store->setMeta(QStringLiteral("queued_controls"), controls));
    const qsizetype before = posts().size();

    await(session->pull());
    ASSERT_TRUE(test::waitUntil([&] { return !SessionSendProbe::flushing(*session); }));
    EXPECT_EQ(posts().size(), before + 1) << "only the queued row was tried";
    // Nothing is dropped while the rows are stuck: even the entries that can never be sent are
    // still saved, because the flush has not come to them.
    EXPECT_EQ(await(store->meta(QStringLiteral("queued_controls"))), controls);
    EXPECT_EQ(await(store->queuedMessages()).size(), 1u);

    server.on("POST", kPost, [this](const test::Request&) { return accepted(); });
    await(session->pull());
    ASSERT_TRUE(test::waitUntil([&] { return !SessionSendProbe::flushing(*session); }));
    QStringList kinds;
    // Skips the first send at index 0 and the failed retry at index 1. With before at 1, the loop
    // starts at index 2.
    for (qsizetype i = before + 1; i < posts().size(); ++i) kinds << json::string(opened(posts()[i]), "t");
    EXPECT_EQ(kinds, (QStringList{"text", "react", "pin"}));
    // The saved entry is removed altogether once the list is done, not left as an empty array.
    EXPECT_FALSE(await(store->meta(QStringLiteral("queued_controls"))));
    EXPECT_TRUE(await(store->queuedMessages()).empty());
}

// A control that meets an unreachable server keeps its place and everything behind it.
TEST_F(SessionSendTest, AQueuedControlThatCannotGoOutNowStaysWithTheRest) {
    addChat();
    const Json controls = Json::array({Json{{"chat", kChat}, {"p", Json{{"t", "react"}, {"id", "m0"}, {"e", "+"}}}},
                                       Json{{"chat", kChat}, {"p", Json{{"t", "pin"}, {"id", "m0"}}}}});
    await(store->setMeta(QStringLiteral("queued_controls"), controls));
    // The first control is accepted and the second meets a 504, so the flush stops halfway through
    // the list.
    server.onSequence("POST", kPost, {Reply::json(Json{{"message_id", "c1"}}), Reply::empty(504)});
    await(session->pull());
    ASSERT_TRUE(test::waitUntil([&] { return !SessionSendProbe::flushing(*session); }));
    EXPECT_EQ(posts().size(), 2);
    // The control that went out is already off the saved list, so the next flush does not send it
    // twice.
    EXPECT_EQ(await(store->meta(QStringLiteral("queued_controls"))), Json::array({controls[1]}));
    // Still set, so the next good pull tries again.
    EXPECT_TRUE(SessionSendProbe::flushNeeded(*session));
}

// The chat as the send found it decides the encryption, whatever the list says by the time it encrypts:
// a chat that was not ready for MLS then goes out sealed, with no group set up for it.
TEST_F(SessionSendTest, TheChatAsTheSendFoundItDecidesTheEncryption) {
    ASSERT_TRUE(MlsEngine::ensureLibrary());
    server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", true}, {"mls", true}}));
    server.on("GET", "/api/v1/devices/current/key-packages",
              Reply::json(Json{{"unused", 50}, {"last_resort", true}}));
    // The engine has to be really running here. With MLS off every send is sealed anyway and the
    // result would prove nothing.
    await(session->mls().start());
    ASSERT_TRUE(session->mls().client());
    addChat(Json{{"mls_ready", false}});
    Reply slowKeys = Reply::json(keysAnswer());
    // The 300 ms hold the send at its key request, long enough for the chat to be switched to
    // mls_ready below before anything is encrypted.
    slowKeys.delayMs = 300;
    server.on("GET", kKeys, slowKeys);

    QCoro::Task<void> sending = session->sendText(kChat, QStringLiteral("sealed"));
    addChat(Json{{"mls_ready", true}});
    await(std::move(sending));
    ASSERT_EQ(posts().size(), 1);
    EXPECT_EQ(opened(posts()[0])["b"], "sealed");
    // Key packages are requested to build a group, so a count of 0 shows that no group was
    // started.
    EXPECT_EQ(server.count("POST", "/api/v1/chats/5/key-packages"), 0);
}

TEST_F(SessionSendTest, RefusedSendFailsItsRowAndRetrySendsItAgain) {
    addChat();
    server.on("POST", kPost, Reply::json(Json{{"message", "No."}}, 400));
    EXPECT_THROW(await(session->sendText(kChat, QStringLiteral("again"))), ApiException);
    std::vector<Json> stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    const Json failed = stored[0];
    EXPECT_TRUE(json::flag(failed, "failed"));
    // The failed row no longer holds its payload, so the retry cannot simply post that again and
    // works from the row's content.
    EXPECT_FALSE(failed.contains("pending") || failed.contains("queued") || failed.contains("payload"));

    server.on("POST", kPost, [this](const test::Request&) { return accepted(); });
    EXPECT_TRUE(await(session->retry(Msg(failed))));
    const QString retried = json::string(posts().back().json(), "client_id");
    EXPECT_TRUE(kTempId.match(retried).hasMatch());
    // A retry is a new message with a new temporary id, unlike a queued resend, which keeps its
    // own. The single row left afterwards shows that the failed one was removed.
    EXPECT_NE(retried, json::string(failed, "id"));
    stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], "m1");

    Json poll = failed;
    poll["kind"] = "poll";
    EXPECT_FALSE(await(session->retry(Msg(poll))));
}

TEST_F(SessionSendTest, CallsAndRequestsAreSealedAndCallsAndLocationsLeaveNoRow) {
    addChat(Json{{"request", true}});
    Session::SendOptions noRow;
    // The call needs this option to leave no row. The location below is sent without it and leaves
    // none by itself.
    noRow.keepLocal = false;
    await(session->sendPayload(kChat, Json{{"t", "call"}, {"b", ""}}, noRow));
    await(session->sendLocation(kChat, 52.5, 13.4, std::nullopt, QStringLiteral("walk"), 8));
    await(session->sendText(kChat, QStringLiteral("request")));
    ASSERT_EQ(posts().size(), 3);
    EXPECT_EQ(opened(posts()[0])["t"], "call");
    EXPECT_EQ(opened(posts()[1])["t"], "loc");
    EXPECT_EQ(opened(posts()[2])["b"], "request");
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_FALSE(rows()[0].contains("old_seal"));
}

TEST_F(SessionSendTest, HiddenChatRowGoesToTheVaultAndReadsHidden) {
    addChat(Json::object(), Json{{"vault", true}});
    // The public half is enough to seal a row into the vault, so the private half is thrown away
    // here.
    SessionSendProbe::setVaultPub(*session, DeviceKeys::generate().publicB64());
    SessionSendProbe::earlyReceipts(*session).insert(QStringLiteral("m1"), Json{{"status", 2}});
    await(session->sendText(kChat, QStringLiteral("secret")));
    EXPECT_FALSE(await(store->message(QStringLiteral("m1"))));
    // The id is known although the row cannot be read as an ordinary message, which is how a
    // hidden message can still be recognised.
    EXPECT_TRUE(await(store->hasMessage(QStringLiteral("m1"))));
    EXPECT_EQ(chatLocal()["last_text"], "Hidden");
    // The early receipt is kept for later here, while in an ordinary chat it is used up as soon as
    // the row is stored.
    EXPECT_TRUE(SessionSendProbe::earlyReceipts(*session).contains(QStringLiteral("m1")));
}

// The vault's key is read from the store when the session holds none; without a vault the sent message of
// a hidden chat is not kept in the clear.
TEST_F(SessionSendTest, HiddenChatRowIsNeverKeptInTheClear) {
    addChat(Json::object(), Json{{"vault", true}});
    // The message still goes out, but with no vault key there is nowhere to keep it, so not even
    // its id is stored.
    await(session->sendText(kChat, QStringLiteral("no vault")));
    EXPECT_EQ(posts().size(), 1);
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(await(store->hasMessage(QStringLiteral("m1"))));

    await(store->setMeta(QStringLiteral("vault"), Json{{"pub", DeviceKeys::generate().publicB64()}}));
    await(session->sendText(kChat, QStringLiteral("sealed")));
    EXPECT_TRUE(rows().empty());
    // This is the second accepted post, hence m2.
    EXPECT_TRUE(await(store->hasMessage(QStringLiteral("m2"))));
}

TEST_F(SessionSendTest, ReceiptsThatCameEarlyOrARepeatRaiseTheStatus) {
    addChat();
    // A sent row would start at status 1. The waiting receipt lifts it to 2 and is then removed.
    SessionSendProbe::earlyReceipts(*session).insert(QStringLiteral("m1"), Json{{"status", 2}});
    await(session->sendText(kChat, QStringLiteral("one")));
    EXPECT_EQ(rows()[0]["status"], 2);
    EXPECT_FALSE(SessionSendProbe::earlyReceipts(*session).contains(QStringLiteral("m1")));

    // A repeat means that the server already had this message, so receipts may have gone by. The
    // session then asks for the message's info, and one reader there makes the status 3.
    server.on("POST", kPost, Reply::json(Json{{"message_id", "m2"}, {"sent_ack", true}, {"repeat", true}}));
    server.on("GET", "/api/v1/chats/5/messages/m2/info", Reply::json(Json{{"read", 1}, {"delivered", 1}}));
    await(session->sendText(kChat, QStringLiteral("two")));
    // The send does not wait for the info request, so the status is polled for.
    ASSERT_TRUE(test::waitUntil([&] { return json::optInt(*await(store->message("m2")), "status") == 3; }));
    await(session->applyInfoTicks(QStringLiteral("m2"), Json{{"delivered", 1}}));
    EXPECT_EQ((*await(store->message("m2")))["status"], 3) << "a status never drops";

    // The server's message id stays one segment of the info request's path (the fake server reads it decoded).
    server.on("POST", kPost, Reply::json(Json{{"message_id", "../m3?x"}, {"sent_ack", true}, {"repeat", true}}));
    server.on("GET", "/api/v1/chats/5/messages/../m3?x/info", Reply::json(Json{{"read", 1}}));
    await(session->sendText(kChat, QStringLiteral("three")));
    ASSERT_TRUE(test::waitUntil([&] { return json::optInt(*await(store->message("../m3?x")), "status") == 3; }));
}

// With the real MLS library: the engine of the session and a peer client for the other device.
class SessionSendMlsTest : public SessionSendTest {
protected:
    // Optional because the client can only be created once SetUp has made the MLS library ready.
    std::optional<MlsClient> peerClient;
    MlsClient& peer() { return *peerClient; }

    void SetUp() override {
        // The base runs first, since it opens the session and registers the answer with MLS off
        // that is replaced below.
        SessionSendTest::SetUp();
        ASSERT_TRUE(MlsEngine::ensureLibrary());
        peerClient = MlsClient::create(QByteArrayLiteral("device:21"));
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", true}, {"mls", true}}));
        server.on("GET", "/api/v1/devices/current/key-packages",
                  Reply::json(Json{{"unused", 50}, {"last_resort", true}}));
        server.on("POST", "/api/v1/devices/current/key-packages", Reply::json(Json::object()));
        server.on("POST", "/api/v1/chats/5/mls/commit", Reply::json(Json::object()));
        // Hands out a package made by the peer itself, so the peer holds the private part and can
        // join from the welcome. Only device 21 ever gets one, which a test below relies on.
        server.on("POST", "/api/v1/chats/5/key-packages", [this](const test::Request&) {
            const QByteArray package = peer().keyPackages(1, false).value(0);
            return Reply::json(
                Json{{"packages", {{{"device_id", kTheirDevice}, {"package", encoding::base64(package)}}}}});
        });
        // Started by hand, now that the server says MLS is on.
        await(session->mls().start());
        ASSERT_TRUE(session->mls().client());
    }
    // Strips the five characters of mls1: and decodes the rest. A wrong prefix marks the test as
    // failed but does not stop it, and undecodable text gives empty bytes.
    QByteArray mlsBytes(const test::Request& request) const {
        const QString ciphertext = json::string(request.json(), "ciphertext");
        EXPECT_TRUE(ciphertext.startsWith("mls1:")) << ciphertext.left(8).toStdString();
        return encoding::fromBase64(ciphertext.mid(5)).value_or(QByteArray());
    }
};

TEST_F(SessionSendMlsTest, TwoTextsSetTheGroupUpOnceAndLeaveInCallOrder) {
    addChat();
    // Both sends start before a group exists, so each could try to set one up. The single commit
    // shows that the second used the group of the first.
    QCoro::Task<void> first = session->sendText(kChat, QStringLiteral("one"));
    QCoro::Task<void> second = session->sendText(kChat, QStringLiteral("two"));
    await(std::move(first));
    await(std::move(second));
    ASSERT_EQ(server.count("POST", "/api/v1/chats/5/mls/commit"), 1);
    const Json commit = server.requests("POST", "/api/v1/chats/5/mls/commit")[0].json();
    // The peer must join from the welcome before it can read anything, and it then reads the posts
    // in the order they were sent.
    const QByteArray group = peer().join(*encoding::fromBase64(json::string(commit, "welcome")));
    ASSERT_EQ(group, MlsEngine::groupId(kChat));
    ASSERT_EQ(posts().size(), 2);
    for (int i = 0; i < 2; ++i) {
        const MlsReceived got = peer().receive(group, mlsBytes(posts()[i]));
        ASSERT_TRUE(got.plaintext);
        EXPECT_EQ((*json::parse(*got.plaintext))["b"], i == 0 ? "one" : "two");
    }
    for (const Json& row : rows()) EXPECT_FALSE(row.contains("old_seal"));
}

TEST_F(SessionSendMlsTest, ADeviceTheGroupCannotCoverMakesASealedFallbackAndCallsStaySealed) {
    addChat();
    await(session->sendText(kChat, QStringLiteral("one")));
    Session::SendOptions noRow;
    noRow.keepLocal = false;
    // The group exists by now, yet the group call goes out as a sealed envelope that the other
    // device opens with its identity key.
    await(session->sendPayload(kChat, Json{{"t", "gcall"}, {"b", ""}}, noRow));
    EXPECT_EQ(opened(posts().back())["t"], "gcall");

    // A new device of the other person without any key package: the group cannot take it in.
    const DeviceKeys newcomer = DeviceKeys::generate();
    Json keys = keysAnswer();
    keys["devices"].push_back(Json{{"device_id", 22}, {"identity_key", newcomer.publicB64()}});
    server.on("GET", kKeys, Reply::json(keys));
    // Goes past the 20 seconds for which recipients are cached. Otherwise the send would not learn
    // of device 22.
    Clock::setNowForTest(Clock::now().addSecs(21));
    await(session->sendText(kChat, QStringLiteral("two")));
    const std::optional<Json> fallback =
        Sealed::open(json::string(posts().back().json(), "ciphertext"), 22, newcomer);
    ASSERT_TRUE(fallback);
    EXPECT_EQ((*fallback)["b"], "two");
    // Three posts were accepted, the two texts and the call, so this is m3.
    const std::optional<Json> stored = await(store->message(QStringLiteral("m%1").arg(messageCount)));
    ASSERT_TRUE(stored);
    // Marks a message that was sealed although its chat uses a group. Ordinary sealed sends and
    // group messages do not carry the key.
    EXPECT_EQ((*stored)["old_seal"], true);
}

}  // namespace
