// Typed server events: receipts before and after the row exists, read clocks started by receipts, typing,
// the notices, member departures, chat wipes, and a batch that fails part-way and is delivered again.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/base/clock.h"
#include "core/session/history_share.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

// Feeds batches of server events to a real Session, backed by a scripted server and a store, and
// checks what they leave behind: stored rows, notices, signals, requests and acknowledged event
// ids. The fixture prepares the server answers, the chats and the message rows. Most tests then
// hand a batch straight to the session through the probe and wait for it to finish. The
// failing-batch test goes through a full pull instead, because acknowledgement and redelivery show
// only in the sync requests. Expected times and expiries depend on the test clock, which stands at
// noon UTC on 2026-12-17 unless a test moves it.
class SessionEventsProbe {
public:
    static QCoro::Task<void> pullEvents(Session& session, Json events) {
        return session.pullEvents(std::move(events));
    }
    // Hands out the live object, so a take in a test acts on the session's own state; ackEvents
    // below returns a copy and must be asked again after each batch.
    static EarlyReceipts& early(Session& session) { return session.earlyReceipts_; }
    static QSet<qint64> ackEvents(const Session& session) { return session.ackEvents_; }
};

namespace {

constexpr qint64 kChat = 5;
// These two ids match the members that addChat writes, which is how an event's member_id turns
// into a name.
constexpr qint64 kBob = 8;
constexpr qint64 kCarol = 9;
const QString kSync = QStringLiteral("/api/v1/sync");
const QString kChats = QStringLiteral("/api/v1/chats");

// Passing std::nullopt keeps the chat_id key but sets it to JSON null, so tests can send an event
// that belongs to no chat.
Json event(qint64 id, const char* type, Json payload, std::optional<qint64> chatId = kChat) {
    Json e{{"event_id", id}, {"type", type}, {"payload", std::move(payload)}};
    e["chat_id"] = chatId ? Json(*chatId) : Json();
    return e;
}

// The counter is taken by value as a shared pointer, so the coroutine holds its own reference for
// as long as it runs. It is raised before the throw: the first call sees 0 and fails, the second
// sees 1 and returns false.
QCoro::Task<bool> failingOnce(std::shared_ptr<int> calls) {
    if ((*calls)++ == 0) throw std::runtime_error("rename failed");
    co_return false;
}

class SessionEventsTest : public test::SessionHarness {
protected:
    // The routes are registered before the session opens, so a request made while opening already
    // finds its answer.
    void SetUp() override {
        // A listing without all its lists only adds chats, so a refresh keeps the test's chats.
        server.on("GET", kChats, Reply::json(Json{{"groups", Json::array()}}));
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        openSession(QStringLiteral("msg_events"));
    }

    // Stores a chat with three members, the account's own being id 7. Keys in extra replace the
    // defaults whole, so a "members" key there would drop the list. The session is reloaded last
    // because it reads chats from the store and would otherwise miss the local fields.
    void addChat(qint64 id, const char* type, Json extra = Json::object(), Json local = Json::object()) {
        Json chat{{"id", id},
                  {"type", type},
                  {"members", Json::array({Json{{"member_id", 7}, {"username", "alice"}, {"you", true}},
                                           Json{{"member_id", kBob}, {"username", "bob"}},
                                           Json{{"member_id", kCarol}, {"username", "carol"}}})}};
        chat.update(extra);
        await(store->putChat(id, chat));
        if (!local.empty()) await(store->setLocal(id, local));
        await(session->loadCachedChats());
    }
    // The row always goes into kChat and is dated an hour before the test clock. Calling it after
    // the events of a test would be too late for them to find it.
    void putRow(const QString& id, Json extra) {
        Json row{{"id", id}, {"chat_id", kChat}, {"kind", "text"}, {"body", "hi"}, {"at", "2026-12-17T11:00:00.000Z"}};
        row.update(extra);
        await(store->putMessage(row));
    }
    void apply(Json events) { await(SessionEventsProbe::pullEvents(*session, std::move(events))); }
    // A missing row comes back as null JSON, so an absent message shows up in the caller's
    // comparison.
    Json row(const QString& id) { return await(store->message(id)).value_or(Json()); }
    // No notice and an empty notice both read as an empty string here.
    QString notice() const { return session->notice().value_or(QString()); }
};

// ---- Receipts ----

TEST_F(SessionEventsTest, EarlyReceiptsOnlyRiseAndKeepTheNewestTwoHundred) {
    apply(Json::array({event(1, "read", {{"message_id", "m1"}, {"read_count", 2}, {"member_count", 3}})}));
    // No row exists for m1, so both receipts are held. The "delivered" arrives after the "read"
    // and carries no counts; status 3 and the counts 2 and 3 must survive it.
    apply(Json::array({event(2, "delivered", {{"message_id", "m1"}})}));
    EarlyReceipts& early = SessionEventsProbe::early(*session);
    EXPECT_EQ(early.take("m1"), (Json{{"status", 3}, {"read_count", 2}, {"member_count", 3}}));

    Json many = Json::array();
    // The loop makes 201 ids, e0 to e200, one over the limit of 200, so exactly the oldest, e0,
    // has to go.
    for (int i = 0; i <= 200; ++i) many.push_back(event(10 + i, "delivered", {{"message_id", QString("e%1").arg(i)}}));
    apply(many);
    EXPECT_EQ(early.size(), 200);
    EXPECT_FALSE(early.contains("e0"));
    EXPECT_TRUE(early.contains("e1") && early.contains("e200"));
    // Receipts without a text message id do nothing but are still acknowledged.
    apply(Json::array({event(300, "read", {{"message_id", 4}})}));
    EXPECT_TRUE(SessionEventsProbe::ackEvents(*session).contains(300));
}

TEST_F(SessionEventsTest, ReceiptsRaiseStoredRowsAndStartReadClocksByTheChatsTickLevel) {
    struct Case {
        const char* name;
        Json chat;
        const char* type;
        bool clockStarts;
    };
    // A read receipt starts the clock whatever the chat's settings, while "delivered" starts it
    // only where the tick level is 2, since such a chat has no higher level to wait for.
    const Case cases[] = {
        {"delivered, no tick level", Json::object(), "delivered", false},
        {"delivered, three ticks", Json{{"tick_level", 3}}, "delivered", false},
        {"delivered, two ticks", Json{{"tick_level", 2}}, "delivered", true},
        {"read", Json::object(), "read", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addChat(kChat, "group", c.chat);
        // The clock needs a duration to count: rd is 30, so a receipt handled at 12:00:00 gives an
        // expiry of 12:00:30.
        putRow("m1", Json{{"mine", true}, {"status", 1}, {"rd", 30}});
        apply(Json::array({event(1, c.type, {{"message_id", "m1"}, {"read_count", 1}, {"member_count", 2}})}));
        const Json stored = row("m1");
        EXPECT_EQ(stored["status"], std::string(c.type) == "read" ? 3 : 2);
        EXPECT_EQ(stored["read_count"], 1);
        EXPECT_EQ(stored.contains("read_at"), c.clockStarts);
        if (c.clockStarts) {
            EXPECT_EQ(stored["expires"], "2026-12-17T12:00:30.000Z");
        }
        // The next case reuses m1 and must start from status 1 without a leftover read_at or
        // expires.
        await(store->deleteMessage("m1"));
    }
    // A later "delivered" never lowers a read row.
    putRow("m2", Json{{"mine", true}, {"status", 3}});
    apply(Json::array({event(2, "delivered", {{"message_id", "m2"}})}));
    EXPECT_EQ(row("m2")["status"], 3);
}

// ---- A batch that fails ----

TEST_F(SessionEventsTest, AFailedHandlerLeavesTheBatchUnacknowledgedAndRedeliveryChangesNothingTwice) {
    addChat(kChat, "group");
    putRow("m1", Json{{"mine", true}, {"status", 1}});
    auto calls = std::make_shared<int>(0);
    session->usernameChanges().setHandler(
        [calls](QString, std::optional<qint64>, qint64, Json) { return failingOnce(calls); });
    // The rename comes last, so the three events before it have already taken effect when its
    // handler throws.
    const Json batch = Json::array({event(1, "read", {{"message_id", "m1"}}),
                                    event(2, "member_left", {{"who", "bob"}}),
                                    event(3, "checkin_ok", {{"username", "carol"}}),
                                    event(4, "member_renamed", {{"username", "bobby"}})});
    const Json answer{{"messages", Json::array()}, {"events", batch}};
    // The same batch is answered twice, and the third, empty answer gives the session a request on
    // which to send the acknowledgement.
    server.onSequence("POST", kSync,
                      {Reply::json(answer), Reply::json(answer),
                       Reply::json(Json{{"messages", Json::array()}, {"events", Json::array()}})});

    await(session->pull());
    ASSERT_EQ(server.count("POST", kSync), 1);
    // None of the four ids is kept, not even those of the three events that worked: the batch is
    // acknowledged as a whole or not at all.
    EXPECT_TRUE(SessionEventsProbe::ackEvents(*session).isEmpty());
    EXPECT_FALSE(await(store->meta("unacked")).has_value());
    // The handlers before the failure ran once.
    EXPECT_EQ(row("m1")["status"], 3);
    // The row id is built from the event id, so handling event 2 again writes to left-2 again
    // instead of adding a second row.
    EXPECT_EQ(row("left-2")["body"], "bob left. Only admins see this.");

    // The server delivers the same batch again; this time it goes through and is acknowledged.
    await(session->pull());
    const QList<test::Request> syncs = server.requests("POST", kSync);
    ASSERT_GE(syncs.size(), 3);
    // The second request follows the failure and must carry no acknowledgement; otherwise the
    // server could drop a batch that was never finished.
    EXPECT_FALSE(syncs[1].json().contains("ack_events"));
    EXPECT_EQ(syncs[2].json()["ack_events"], (Json{1, 2, 3, 4}));
    EXPECT_EQ(row("m1")["status"], 3);
    const std::vector<Json> rows = await(store->messagesOf(kChat));
    // Counts system rows over the whole chat, which would also catch a duplicate stored under
    // another id.
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const Json& r) { return r["kind"] == "system"; }), 1);
    EXPECT_EQ(notice(), "@carol checked in: they're OK.");
}

// ---- Typing ----

TEST_F(SessionEventsTest, RecordingMarkOutlivesTheTypingEntryAndLinesNameTheMembers) {
    addChat(kChat, "group");
    addChat(6, "direct");
    const QDateTime start = Clock::now();
    apply(Json::array({event(1, "activity", {{"member_id", kBob}, {"on", true}, {"activity", "recording"}})}));
    EXPECT_EQ(session->activityLine(kChat), QString("@bob recording a voice note…"));
    apply(Json::array({event(2, "activity", {{"member_id", kBob}, {"on", false}})}));
    EXPECT_EQ(session->activityLine(kChat), std::nullopt) << "the typing entry goes at once";

    // Member 99 is not in the chat and becomes "Someone". Event 6 concerns the direct chat, whose
    // line needs no name, and event 7 has no chat, so it adds to neither line.
    apply(Json::array({event(3, "activity", {{"member_id", kBob}, {"on", true}, {"activity", "typing"}}),
                       event(4, "activity", {{"member_id", kCarol}, {"on", true}}),
                       event(5, "activity", {{"member_id", 99}, {"on", true}}),
                       event(6, "activity", {{"member_id", kBob}, {"on", true}}, 6),
                       event(7, "activity", {{"member_id", kBob}, {"on", true}}, std::nullopt)}));
    EXPECT_EQ(session->activityLine(kChat), QString("@bob, @carol, Someone typing…"));
    EXPECT_EQ(session->activityLine(6), QString("typing…"));
    Clock::setNowForTest(start.addSecs(5));
    EXPECT_EQ(session->activityLine(kChat), QString("@bob, @carol, Someone typing…"));
    // No event arrives between these checks, so the entries lapse by time alone: still shown after
    // 5 seconds, gone after 6.001.
    Clock::setNowForTest(start.addMSecs(6001));
    EXPECT_EQ(session->activityLine(kChat), std::nullopt);
    EXPECT_EQ(session->activityLine(6), std::nullopt);
}

// ---- Notices and hand-offs ----

TEST_F(SessionEventsTest, NoticesTakeTheirNamesFromThePayloadAndTheCachedChats) {
    addChat(kChat, "group", Json{{"title", "Climbers"}});
    struct Case {
        Json event;
        const char* notice;
    };
    // Names come from the payload and titles from the cached chat, each with a fallback: no
    // username gives "Someone", no known chat gives "a group", and a null message drops the quoted
    // part.
    const Case cases[] = {
        {event(1, "join_request", {{"username", "dave"}}),
         "@dave asked to join Climbers. Open the group > ⋮ > Chat info."},
        {event(2, "join_request", {{"username", "dave"}}, std::nullopt),
         "@dave asked to join a group. Open the group > ⋮ > Chat info."},
        {event(3, "checkin_missed", {{"username", "eve"}, {"message", "hiking"}}),
         "⚠️ @eve missed a safety check-in: \"hiking\". Try to reach them."},
        {event(4, "checkin_missed", {{"username", "eve"}, {"message", nullptr}}),
         "⚠️ @eve missed a safety check-in. Try to reach them."},
        {event(5, "panic_started", {{"username", "fay"}}),
         "🚨 @fay started a panic recording. Settings > Safety & panic > Panic recording > People who trust me."},
        {event(6, "panic_started", Json::object()),
         "🚨 @Someone started a panic recording. Settings > Safety & panic > Panic recording > People who trust "
         "me."},
        // The removed chat is the payload's, not the event's.
        {event(7, "removed_from_chat", {{"chat_id", kChat}}, 99), "You were removed from Climbers."},
        {event(8, "removed_from_chat", Json::object(), kChat), "You were removed from a group."},
        {event(9, "join_approved", Json::object()), "You were let into a group."},
        {event(10, "inactive_warning", Json::object()),
         "Welcome back. Your account was going to be deleted for not being used; opening Quilvaret has kept it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notice);
        // The notice is not cleared between cases. Neighbouring texts differ, so an event that set
        // nothing would leave the previous text and fail the comparison.
        apply(Json::array({c.event}));
        EXPECT_EQ(notice(), QString::fromUtf8(c.notice));
    }
}

TEST_F(SessionEventsTest, PanicEventsReachThePanicServicesAndTheEmergencyStream) {
    QSignalSpy emergencies(session.get(), &Session::emergency);
    // The location is JSON packed inside a string, so it has to be parsed a second time before the
    // place can be announced.
    const Json where{{"recording_id", "r1"}, {"owner", "gus"}, {"location", R"({"lat":1.5,"lng":2})"}};
    apply(Json::array({event(1, "panic_location", where)}));
    EXPECT_EQ(notice(), "📍 @gus shared where they are. Open their recording to see it on a map.");
    // Without this the first notice would still be standing and the silence after the repeat could
    // not be seen.
    session->clearNotice();
    apply(Json::array({event(2, "panic_location", where)}));
    EXPECT_EQ(notice(), "") << "the same recording announces its place once";
    // A new recording id is used so that the silence comes from the unreadable location and not
    // from the once-per-recording rule.
    apply(Json::array({event(3, "panic_location", {{"recording_id", "r2"}, {"location", "not json"}})}));
    EXPECT_EQ(notice(), "");

    apply(Json::array({event(4, "panic_alert", {{"from_username", "hal"}, {"recording_id", "r3"}})}));
    ASSERT_EQ(emergencies.size(), 1);
    EXPECT_EQ(emergencies[0][0].toString(), "@hal started a panic recording.");
    EXPECT_EQ(session->panicV2().latestAlert()["recording_id"], "r3");
    EXPECT_TRUE(notice().startsWith("🚨 @hal started a panic recording."));

    QSignalSpy parts(&session->panicV2(), &PanicV2::partsArrived);
    // Only the text id is passed on; the numeric one yields no signal, hence one signal from two
    // events.
    apply(Json::array({event(5, "panic_part", {{"recording_id", "r1"}}), event(6, "panic_part", {{"recording_id", 1}})}));
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0][0].toString(), "r1");
}

TEST_F(SessionEventsTest, OtherAreasEventsAreHandedOnThroughTheirSeams) {
    QSignalSpy signals_(session.get(), &Session::deviceSignal);
    QSignalSpy history(session.get(), &Session::historyReady);
    QSignalSpy shared(&session->historyShare(), &HistoryShare::received);
    QSignalSpy phone(&session->phoneSafety(), &PhoneSafety::alert);
    // Events 4 and 5 differ in event id but share payload id 41, so the repeat has to be
    // recognised by the payload.
    apply(Json::array({event(1, "p2p", {{"k", "x"}}), event(2, "history_ready", {{"id", "h"}}),
                       event(3, "history_shared", {{"n", 1}}),
                       event(4, "phone_signin_pending", {{"id", 41}}),
                       event(5, "phone_signin_pending", {{"id", 41}}),
                       event(6, "device_linked", {{"name", "Laptop"}, {"needs_approval", false}}),
                       event(7, "account_deleting", {{"delete_on", "2027-01-10T00:00:00Z"}})}));
    ASSERT_EQ(signals_.size(), 1);
    EXPECT_EQ(signals_[0][0].toLongLong(), kChat);
    EXPECT_EQ(history.size(), 1);
    EXPECT_EQ(shared.size(), 1);
    EXPECT_EQ(phone.size(), 1) << "a pending sign-in is announced once";
    EXPECT_EQ(notice(), "New sign-in on Laptop. Not you? Remove it in Settings > Account > Linked devices.");
    EXPECT_TRUE(session->historyTransfer().openAsks().isEmpty()) << "no approval asked, none opened";
    // The deletion date is polled for because it need not be set by the time the batch returns.
    ASSERT_TRUE(test::waitUntil([&] { return session->accountDeletion().deleteOn().has_value(); }));
    EXPECT_EQ(session->accountDeletion().deleteOn()->toUTC(), QDateTime(QDate(2027, 1, 10), QTime(0, 0), Qt::UTC));
    apply(Json::array({event(8, "account_kept", Json::object())}));
    ASSERT_TRUE(test::waitUntil([&] { return !session->accountDeletion().deleteOn().has_value(); }));
    EXPECT_EQ(await(store->meta("account_deleting_on")), Json(""));
}

// ---- Chat and member changes ----

TEST_F(SessionEventsTest, ChangedChatsReloadTheirDetailsAndKeysAndFailuresDoNotStopTheBatch) {
    addChat(kChat, "group", Json{{"member_count", 2}});
    const Json reloaded{{"chat", {{"id", kChat}, {"type", "group"}, {"member_count", 3}}}};
    server.on("GET", "/api/v1/chats/5", Reply::json(reloaded));
    server.on("GET", "/api/v1/chats/5/keys", Reply::json(Json{{"devices", Json::array()}}));
    QSignalSpy members(session.get(), &Session::membersChanged);
    // The third event names no chat, so the two requests for chat 5 belong to the first two
    // events, and its keys are fetched once for the batch.
    apply(Json::array({event(1, "members_changed", {{"added", {"dan"}}}), event(2, "policy_changed", Json::object()),
                       event(3, "chat_changed", Json::object(), std::nullopt)}));
    ASSERT_EQ(members.size(), 1);
    EXPECT_EQ(members[0][0].toLongLong(), kChat);
    // The signal carries the old count, 2, while the cached chat already says 3, so a listener can
    // tell how the membership moved.
    EXPECT_EQ(members[0][1].toLongLong(), 2) << "the count before the reload";
    EXPECT_EQ(members[0][2].value<Json>(), (Json{{"added", {"dan"}}}));
    EXPECT_EQ(server.count("GET", "/api/v1/chats/5"), 2);
    EXPECT_EQ(server.count("GET", "/api/v1/chats/5/keys"), 1);
    EXPECT_EQ(session->chatById(kChat)->row()["member_count"], 3);

    server.on("GET", "/api/v1/chats/5", Reply::json(Json{{"message", "down"}}, 503));
    // Both reloads now fail with 503. The signal count stays at the 1 from the first batch, yet
    // event 5 is still acknowledged.
    apply(Json::array({event(4, "chat_changed", Json::object()), event(5, "members_changed", Json::object())}));
    EXPECT_EQ(members.size(), 1) << "no reloaded chat to hand on";
    EXPECT_TRUE(SessionEventsProbe::ackEvents(*session).contains(5));
}

// ---- Member left, wipes, unknown and empty batches ----

TEST_F(SessionEventsTest, MemberLeftWritesOneRowInVisibleChatsOnly) {
    addChat(kChat, "group");
    addChat(6, "group", Json::object(), Json{{"vault", true}});
    // Three outcomes in one batch: event 41 has no name and falls back to "Someone", event 42
    // concerns a vault chat, and event 43 a chat that is not stored. Only the first may write a
    // row.
    apply(Json::array({event(41, "member_left", Json::object()), event(42, "member_left", {{"who", "bob"}}, 6),
                       event(43, "member_left", {{"who", "bob"}}, 77)}));
    const Json left = row("left-41");
    EXPECT_EQ(left, (Json{{"id", "left-41"}, {"chat_id", kChat}, {"mine", false}, {"kind", "system"},
                          {"plain", true}, {"body", "Someone left. Only admins see this."},
                          {"at", "2026-12-17T12:00:00.000Z"}, {"status", 0}}));
    EXPECT_FALSE(await(store->hasMessage("left-42")));
    EXPECT_FALSE(await(store->hasMessage("left-43")));
    EXPECT_EQ(server.count("GET", kChats), 1) << "a stored row refreshes the chat list once";
}

TEST_F(SessionEventsTest, WipeEventsEmptyTheListedChatsThatAreStored) {
    addChat(kChat, "group", Json::object(), Json{{"last_text", "hi"}, {"unread", 2}, {"muted", true}});
    putRow("m1", Json::object());
    // The list mixes a stored chat, an unknown id and a text entry; the last two must not keep the
    // first from being emptied.
    apply(Json::array({event(1, "wipe_chats", {{"chat_ids", {kChat, 404, "x"}}})}));
    EXPECT_FALSE(await(store->hasMessage("m1")));
    // The preview text and unread count go with the messages, while the mute setting is the user's
    // choice and stays.
    EXPECT_EQ(ChatInfo(*await(store->chat(kChat))).local(), (Json{{"muted", true}}));
    EXPECT_FALSE(await(store->chat(404)).has_value()) << "an unknown chat gets no empty record";
}

TEST_F(SessionEventsTest, UnknownTypesRefreshTheListAndAnEmptyBatchOnlyExpiresTyping) {
    addChat(kChat, "group");
    apply(Json::array({event(1, "activity", {{"member_id", kBob}, {"on", true}})}));
    EXPECT_EQ(server.count("GET", kChats), 0);
    apply(Json::array({event(2, "something_new", Json::object())}));
    EXPECT_EQ(server.count("GET", kChats), 1);
    EXPECT_EQ(SessionEventsProbe::ackEvents(*session), (QSet<qint64>{1, 2}));
    // Clears what the earlier batches saved, so that the last check can tell whether the empty
    // batch wrote anything.
    await(store->setMeta("unacked", nullptr));

    // Seven seconds is past the typing limit, which lies between 5 and 6.001 seconds.
    Clock::setNowForTest(Clock::now().addSecs(7));
    apply(Json::array());
    EXPECT_EQ(session->activityLine(kChat), std::nullopt);
    EXPECT_EQ(server.count("GET", kChats), 1);
    EXPECT_FALSE(await(store->meta("unacked")).has_value()) << "nothing new to keep";
}

}  // namespace
