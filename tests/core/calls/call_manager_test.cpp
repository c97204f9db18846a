// The one-to-one engine's signalling against a scripted server, without media: incoming offers (fresh,
// stale, busy, from a message request, while a group call runs), the other side's and my other devices'
// signals, the ring and dismiss timers, and the call-log lines. Also the small pieces around it: the
// ringer's requests and freshness rule, tones, call audio, the call toast, track routing, the route from
// statistics, the relay-only rule and the plain failure texts.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <chrono>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/calls/call_audio.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_manager.h"
#include "core/calls/call_privacy.h"
#include "core/calls/call_ring.h"
#include "core/calls/call_toast.h"
#include "core/calls/calls.h"
#include "core/calls/tones.h"
#include "core/calls/track_route.h"
#include "core/crypto/device_keys.h"
#include "core/crypto/sealed.h"
#include "core/notify/notifier.h"
#include "core/session/payload.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/rtc/media.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"

using test::await;
using test::Reply;

// The same friend as the session's call tests (an identical definition).
class SessionCallsProbe {
public:
    static QCoro::Task<void> loadKeys(Session& session) { return session.loadDeviceKeys(); }
};

namespace {

using namespace std::chrono_literals;

// The device the other side's public key is listed under in keysAnswer. sent() needs the same
// number to open what was sealed for that device.
constexpr qint64 kTheirDevice = 21;
constexpr qint64 kDirect = 5;
constexpr qint64 kOther = 6;
constexpr qint64 kRequest = 7;
constexpr qint64 kLink = 8;
constexpr qint64 kAnonymous = 9;

// Drives the session's engine by handing it signals as if they had arrived, then looks at three
// outlets: the posts the scripted server received (sent), the call lines in the store (logBodies)
// and the requests made of the ringer (asksSince).
class CallEngineTest : public test::SessionHarness {
protected:
    // Both whole key pairs are held here: the public halves go out in keysAnswer, and the private
    // half of theirs lets sent() read the posts as the other side would.
    DeviceKeys mine = DeviceKeys::generate();
    DeviceKeys theirs = DeviceKeys::generate();
    // Read afresh at each question through the hook set in SetUp, so a test can flip it at any
    // moment. Flipping it tells the engine nothing by itself.
    bool groupCall = false;

    void SetUp() override {
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        // The link and anonymous chats get no routes, because the tests put just the relay rule to
        // them and send nothing there.
        for (qint64 chatId : {kDirect, kOther, kRequest}) {
            server.on("GET", QStringLiteral("/api/v1/chats/%1/keys").arg(chatId), Reply::json(keysAnswer()));
            server.on("POST", messagesOf(chatId), Reply::json(Json{{"message_id", "m1"}, {"sent_ack", true}}));
        }
        // The routes above are in place before this, so a request made while opening or while
        // loading keys already finds its answer.
        openSession(QStringLiteral("msg_call_engine"));
        await(SessionCallsProbe::loadKeys(*session));
        addChat(kDirect, Json{{"type", "direct"}, {"other", {{"user_id", 21}, {"username", "bo"}}}});
        addChat(kOther, Json{{"type", "direct"}, {"other", {{"user_id", 22}, {"username", "cy"}}}});
        addChat(kRequest, Json{{"type", "direct"}, {"request", true}, {"other", {{"user_id", 23}, {"username", "x"}}}});
        addChat(kLink, Json{{"type", "group"}, {"title", "Standup"}, {"call_link", true}});
        addChat(kAnonymous, Json{{"type", "group"}, {"title", "Open"}, {"policy", {{"anonymous_names", true}}}});
        // From here the call timers move by advanceForTest alone, which lets a test pass a 45 s
        // ring at once and keeps a slow run from ending a call early.
        ClockTimer::useManualTimeForTest(true);
        // Out of front is the starting point for these tests, since the ringer is asked about
        // missed calls in that state. Tests that need the other state switch it themselves.
        Notifier::setInFront(false);
        calls().groupCallActive = [this] { return groupCall; };
    }
    // Manual time and the in-front flag are static and outlive the fixture, so they are put back
    // here or the next test would inherit them.
    void TearDown() override {
        Notifier::setInFront(true);
        ClockTimer::useManualTimeForTest(false);
        SessionHarness::TearDown();
    }

    static QString messagesOf(qint64 chatId) { return QStringLiteral("/api/v1/chats/%1/messages").arg(chatId); }

    // Lists one device for each side. A post therefore carries a copy sealed for kTheirDevice,
    // which is the copy sent() opens.
    Json keysAnswer() const {
        return Json{{"anonymous", false},
                    {"my_chat_key", false},
                    {"my_device_ref", kMyDevice},
                    {"devices",
                     Json::array({Json{{"device_id", kMyDevice}, {"identity_key", mine.publicB64()}},
                                  Json{{"device_id", kTheirDevice}, {"identity_key", theirs.publicB64()}}})}};
    }

    // The order matters: the row and its local part are stored first, and then the session reloads
    // its cached chats, so that it knows the chat before a signal arrives. Member 7 is me, which
    // is why the signals from my own devices below come from sender 7.
    void addChat(qint64 id, Json row) {
        row["id"] = id;
        await(store->putChat(id, row));
        await(store->setLocal(id, Json{{"my_member", 7}}));
        await(session->loadCachedChats());
    }

    CallManager& calls() { return callsFor(*session); }

    // The call signals posted to the chat, opened.
    std::vector<Json> sent(qint64 chatId) const {
        std::vector<Json> out;
        // A post that cannot be opened stays in the list as a null value, so the size still equals
        // the number of posts and a count check does not hide it.
        for (const test::Request& post : server.requests("POST", messagesOf(chatId)))
            out.push_back(
                Sealed::open(json::string(post.json(), "ciphertext"), kTheirDevice, theirs).value_or(Json()));
        return out;
    }

    // Lets detached sends and log writes finish.
    void settle() { test::waitUntil([] { return false; }, 100); }

    // Without an age the payload has no "ts" at all. With one, the time is that many seconds
    // before the clock's now: 61 gives a time 61 s in the past.
    static Json offer(const QString& id, std::optional<qint64> ageSeconds, bool video = false) {
        Json payload{{"t", "call"}, {"k", "offer"}, {"id", id}, {"sdp", "v=0"}, {"video", video}};
        if (ageSeconds) payload["ts"] = payload::isoUtc(Clock::now().addSecs(-*ageSeconds));
        return payload;
    }

    // Ordinary messages are skipped, so just the call lines count. Each call reads the store
    // again, which lets waitUntil poll it while a log write is still under way.
    QStringList logBodies(qint64 chatId) {
        QStringList bodies;
        for (const Json& row : await(store->messagesOf(chatId)))
            if (json::string(row, "kind") == u"callog") bodies << json::string(row, "body");
        return bodies;
    }

    // The ringer requests made since `from`.
    static QStringList asksSince(int from) {
        // The ringer is one shared instance whose list keeps growing from test to test. Take
        // askCount() before the step under test and pass it here, or requests of earlier steps
        // would be mixed in.
        QStringList names;
        const auto& asked = CallRing::instance().asked();
        for (int i = from; i < asked.size(); ++i) names << asked[i].first;
        return names;
    }
    static int askCount() { return static_cast<int>(CallRing::instance().asked().size()); }
};

// A sender time without a zone is UTC (the tests run in a zone ahead of UTC): 30 s old still rings.
TEST_F(CallEngineTest, AnOfferTimeWithoutAZoneIsUtc) {
    Json zoneless = offer("c-zoneless", std::nullopt);
    // The format writes no zone mark. Read as local time in a zone one hour ahead, this 30 s old
    // offer would seem an hour and 30 s old and would be missed instead of ringing.
    zoneless["ts"] = Clock::now().toUTC().addSecs(-30).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    calls().onSignal(kDirect, 3, false, zoneless);
    EXPECT_EQ(calls().status(), CallStatus::ringingIn);
    EXPECT_EQ(calls().callId(), QStringLiteral("c-zoneless"));
}

// Quitting or signing out during a call hangs it up, so the other side is told.
TEST_F(CallEngineTest, EndingTheSessionsCallsTellsTheOtherSide) {
    calls().onSignal(kDirect, 3, false, offer("c-quit", std::nullopt));
    ASSERT_EQ(calls().status(), CallStatus::ringingIn);
    await(endCallsOf(*session));
    EXPECT_EQ(calls().status(), CallStatus::ended);
    // Checked with ASSERT because back() on an empty vector is undefined.
    ASSERT_FALSE(sent(kDirect).empty());
    EXPECT_EQ(sent(kDirect).back()["k"], "end");
    EXPECT_EQ(sent(kDirect).back()["id"], "c-quit");
    await(endCallsOf(*session));  // nothing runs any more: nothing more is sent
    EXPECT_EQ(sent(kDirect).size(), 1u);
}

// The offer table: a stale offer is missed without ringing, a fresh one (or one without a time) rings, an
// offer during a call is answered busy and missed, a request only leaves a silenced line.
TEST_F(CallEngineTest, IncomingOffersRingOrAreMissedBusyOrSilenced) {
    // 61 s old: missed, nothing rings; in front nothing is asked of the ringer either.
    int asks = askCount();
    calls().onSignal(kDirect, 3, false, offer("old-1", 61));
    test::waitUntil([&] { return logBodies(kDirect).size() == 1; });
    EXPECT_EQ(calls().status(), CallStatus::idle);
    // The wait above is needed because the log line is written after onSignal has returned. The
    // status can be checked at once.
    EXPECT_EQ(logBodies(kDirect), QStringList{"Missed call (voice call)"});
    EXPECT_EQ(asksSince(asks), QStringList{"missed"});
    EXPECT_TRUE(sent(kDirect).empty());
    Notifier::setInFront(true);
    asks = askCount();
    // The same stale offer with the program in front and with video: the log line is still
    // written, but the ringer hears nothing.
    calls().onSignal(kDirect, 3, false, offer("old-2", 61, true));
    test::waitUntil([&] { return logBodies(kDirect).size() == 2; });
    EXPECT_EQ(asksSince(asks), QStringList());
    EXPECT_TRUE(logBodies(kDirect).contains(QStringLiteral("Missed call (video call)")));
    Notifier::setInFront(false);

    // 60 s old still rings; so does an offer without a time.
    asks = askCount();
    // Sixty seconds is still inside the limit, while the 61 above was outside it.
    calls().onSignal(kDirect, 3, false, offer("c-60", 60));
    EXPECT_EQ(calls().status(), CallStatus::ringingIn);
    EXPECT_EQ(asksSince(asks), QStringList{"ring"});
    // The chat has no display name, so the ringer gets the username with an @. The account is null
    // for this session.
    EXPECT_EQ(CallRing::instance().asked().back().second,
              (Json{{"chat", kDirect}, {"name", "@bo"}, {"video", false}, {"account", nullptr}}));
    EXPECT_EQ(calls().callId(), QStringLiteral("c-60"));
    EXPECT_FALSE(calls().outgoing());
    await(calls().hangUp());
    settle();
    // Taken from the back, since the end signal is the last thing posted to this chat so far.
    const Json end = sent(kDirect).back();
    EXPECT_EQ(end["k"], "end");
    EXPECT_EQ(end["id"], "c-60");
    EXPECT_EQ(end["reason"], "Call ended");
    // An ended call stays on show for a moment. Moving the manual clock by 2 s lets the dismiss
    // timer return the engine to idle, so the next offer starts from a clean state.
    ClockTimer::advanceForTest(2s);
    EXPECT_EQ(calls().status(), CallStatus::idle);

    Json timeless = offer("c-now", std::nullopt);
    calls().onSignal(kDirect, 3, false, timeless);
    ASSERT_EQ(calls().status(), CallStatus::ringingIn);

    // A second offer while it rings: "busy" goes back to that call, and it is a missed call here.
    asks = askCount();
    calls().onSignal(kOther, 4, false, offer("c-second", 0, true));
    test::waitUntil([&] { return !logBodies(kOther).isEmpty(); });
    // The ringing call keeps its place; the second offer must not replace its id.
    EXPECT_EQ(calls().callId(), QStringLiteral("c-now"));
    ASSERT_EQ(sent(kOther).size(), 1u);
    EXPECT_EQ(sent(kOther)[0]["k"], "end");
    EXPECT_EQ(sent(kOther)[0]["id"], "c-second");
    EXPECT_EQ(sent(kOther)[0]["reason"], "busy");
    EXPECT_EQ(logBodies(kOther), QStringList{"Missed call (video call)"});
    EXPECT_EQ(asksSince(asks), QStringList{"missed"});

    // Unanswered for 45 s: "Missed call", nothing sent, the ringer told it was missed.
    const size_t before = sent(kDirect).size();
    asks = askCount();
    // The offer has no time of its own, so the 45 s run from when it began to ring and not from
    // when it was sent.
    ClockTimer::advanceForTest(45s);
    // Two such lines are expected: one from old-1 and one from this call. The old-2 line says
    // video call, and c-60 was hung up, so it left "Call ended".
    test::waitUntil([&] { return logBodies(kDirect).count(QStringLiteral("Missed call (voice call)")) == 2; });
    EXPECT_EQ(calls().status(), CallStatus::ended);
    EXPECT_EQ(calls().endReason(), QStringLiteral("Missed call"));
    EXPECT_EQ(sent(kDirect).size(), before);
    // The sound is stopped first and the call is then reported over. The second request carries
    // the missed flag, checked next.
    EXPECT_EQ(asksSince(asks), (QStringList{"stop", "over"}));
    EXPECT_EQ(CallRing::instance().asked()[asks].second, (Json{{"missed", true}}));
    EXPECT_EQ(logBodies(kDirect).count(QStringLiteral("Missed call (voice call)")), 2);
    EXPECT_TRUE(logBodies(kDirect).contains(QStringLiteral("Call ended (voice call)")));
    // Several rows have this body, so the loop keeps the last one the store returns. An unmatched
    // loop would leave a null row and the checks below would fail.
    Json row;
    for (const Json& each : await(store->messagesOf(kDirect)))
        if (each["body"] == "Missed call (voice call)") row = each;
    EXPECT_EQ(row["dir"], "in");
    EXPECT_EQ(row["missed"], true);

    // A message request: a silenced line without a direction, nothing rings, nothing goes back.
    asks = askCount();
    calls().onSignal(kRequest, 5, false, offer("c-req", 0));
    test::waitUntil([&] { return !logBodies(kRequest).isEmpty(); });
    // The manual clock has not moved since the call ended, so the engine still holds c-now. The
    // request must leave that call as it is.
    EXPECT_EQ(calls().callId(), QStringLiteral("c-now"));
    EXPECT_EQ(logBodies(kRequest), QStringList{"Silenced call (not accepted yet) (voice call)"});
    // An absent "dir" is part of the rule: the key itself must not be written, which differs from
    // a null or empty one.
    EXPECT_FALSE(await(store->messagesOf(kRequest)).front().contains("dir"));
    EXPECT_TRUE(sent(kRequest).empty());
    EXPECT_EQ(asksSince(asks), QStringList());
}

// "end" from the caller, signals with a wrong id, my other devices' signals, "ringing" only when the
// setting lets callers see it, the route and screen signals.
TEST_F(CallEngineTest, SignalsOfTheCallAndOfMyOtherDevices) {
    // With this setting on, the engine answers the offer with "ringing". That is the one post the
    // test expects right up to the answer from the other device.
    await(session->setRingVisible(true));
    calls().onSignal(kDirect, 3, false, offer("c1", 0));
    test::waitUntil([&] { return sent(kDirect).size() == 1; });
    ASSERT_EQ(sent(kDirect).size(), 1u);
    // The time is copied from the post itself because it cannot be known beforehand. The
    // comparison still demands that it is there and that no further field is sent.
    EXPECT_EQ(sent(kDirect)[0], (Json{{"t", "call"}, {"k", "ringing"}, {"id", "c1"}, {"ts", sent(kDirect)[0]["ts"]}}));

    // Wrong ids and kinds from my own devices other than "answer" and "end" change nothing.
    calls().onSignal(kDirect, 3, false, Json{{"k", "end"}, {"id", "other"}, {"reason", "Call ended"}});
    calls().onSignal(kDirect, 7, true, Json{{"k", "ringing"}, {"id", "c1"}});
    // A signal without an id matches no call, so it must not end this one.
    calls().onSignal(kDirect, 3, false, Json{{"k", "end"}});
    calls().onSignal(kDirect, 7, true, Json{{"k", "answer"}, {"id", "other"}});
    EXPECT_EQ(calls().status(), CallStatus::ringingIn);
    calls().onSignal(kDirect, 3, false, Json{{"k", "screen"}, {"id", "c1"}, {"on", true}});
    EXPECT_TRUE(calls().peerSharing());
    // The other side's word is enough for the label: this engine has no route of its own yet, and
    // still shows the call as going through the server.
    calls().onSignal(kDirect, 3, false, Json{{"k", "route"}, {"id", "c1"}, {"relay", true}});
    EXPECT_TRUE(calls().peerRelayed());
    EXPECT_EQ(calls().routeLabel(), QStringLiteral("Via server"));

    // Answered on my other device.
    calls().onSignal(kDirect, 7, true, Json{{"k", "answer"}, {"id", "c1"}, {"sdp", "v=0"}});
    EXPECT_EQ(calls().status(), CallStatus::ended);
    EXPECT_EQ(calls().endReason(), QStringLiteral("Answered on another device"));
    // What the other side reported belongs to one call, so it is dropped at the end and cannot
    // show up in the next one.
    EXPECT_FALSE(calls().peerSharing());
    EXPECT_FALSE(calls().routeLabel().has_value());
    settle();
    // The single post is still the "ringing" from the start. The other device has already answered
    // the caller, so this one stays silent.
    EXPECT_EQ(sent(kDirect).size(), 1u) << "nothing goes back";

    // The caller gives up: a missed call.
    calls().onSignal(kDirect, 3, false, offer("c2", 0));
    calls().onSignal(kDirect, 3, false, Json{{"k", "end"}, {"id", "c2"}, {"reason", "Call ended"}});
    EXPECT_EQ(calls().endReason(), QStringLiteral("Missed call"));
    // "busy" and "failed" have texts of their own.
    struct Case {
        const char* reason;
        const char* shown;
    };
    // The reason text also serves as the call's id, so each round is a new call: the offer "busy"
    // is ended by a signal with id "busy" and reason "busy".
    for (const Case& c : {Case{"busy", "Busy"}, Case{"failed", "Couldn't connect"}}) {
        calls().onSignal(kDirect, 3, false, offer(QString::fromLatin1(c.reason), 0));
        calls().onSignal(kDirect, 3, false, Json{{"k", "end"}, {"id", c.reason}, {"reason", c.reason}});
        EXPECT_EQ(calls().endReason(), QString::fromLatin1(c.shown));
    }
}

// With a group call running and the program in front, an offer waits without ringing; it rings once the
// group call is over. Declining with a text sends it to the chat.
TEST_F(CallEngineTest, AnOfferWaitsBehindAGroupCallAndRingsWhenItEnds) {
    Notifier::setInFront(true);
    groupCall = true;
    int asks = askCount();
    calls().onSignal(kDirect, 3, false, offer("c1", 0, true));
    EXPECT_EQ(calls().status(), CallStatus::ringingIn);
    // The status is ringingIn although nothing sounds. waiting() is what tells a held call from
    // one that rings.
    EXPECT_TRUE(calls().waiting());
    EXPECT_EQ(asksSince(asks), QStringList());
    groupCall = false;
    GroupCallManager& groups = groupCallsFor(*session);
    // Clearing the flag alone changes nothing for the engine. Setting the current group call to
    // none is the event that makes it ask groupCallActive again, so the flag must be false before
    // this line.
    groups.setCurrent(std::nullopt);
    EXPECT_FALSE(calls().waiting());
    EXPECT_EQ(asksSince(asks), QStringList{"ring"});

    // The surrounding spaces are there to show that the text is trimmed before it is sent.
    await(calls().declineWith(QStringLiteral("  In a meeting  ")));
    EXPECT_EQ(calls().endReason(), QStringLiteral("Declined"));
    settle();
    std::vector<Json> posts = sent(kDirect);
    ASSERT_GE(posts.size(), 2u);
    // The end signal goes out first and the text follows as an ordinary chat message. Counting
    // from the back keeps an earlier signal in the same chat from shifting the positions.
    EXPECT_EQ(posts[posts.size() - 2]["reason"], "Declined");
    EXPECT_EQ(posts.back()["b"], "In a meeting");
}

// The lookup makes one engine per session and hands it the session's call signals.
TEST_F(CallEngineTest, TheSessionsEngineHearsItsSignals) {
    EXPECT_EQ(&callsFor(*session), &callsFor(*session));
    // The engine already exists at this point, as SetUp made it by setting the group call hook, so
    // this lookup has one to return.
    EXPECT_EQ(callsIfAny(*session), &callsFor(*session));
    // Goes through the session and not straight to the engine, so the test fails if the two were
    // never connected.
    session->onCallSignal(kDirect, 3, false, offer("c1", 0));
    EXPECT_EQ(calls().status(), CallStatus::ringingIn);
}

// The relay-only rule by chat and setting.
TEST_F(CallEngineTest, RelayOnlyForStrangersAnonymousChatsCallLinksAndOnRequest) {
    // An accepted one-to-one chat is the case that may connect directly, as long as the setting is
    // off. The same chat turns relay-only further down once it is on.
    EXPECT_FALSE(call_privacy::relayOnlyFor(*session, kDirect));
    for (qint64 chat : {kRequest, kLink, kAnonymous}) EXPECT_TRUE(call_privacy::relayOnlyFor(*session, chat)) << chat;
    EXPECT_TRUE(call_privacy::relayOnlyFor(*session, 999)) << "an unknown chat";
    // With no chat to judge by, the answer is the stricter one, as for a chat the session does not
    // know.
    EXPECT_TRUE(call_privacy::relayOnlyFor(*session, std::nullopt));
    await(session->setRelayCalls(true));
    EXPECT_TRUE(call_privacy::relayOnlyFor(*session, kDirect));

    EXPECT_FALSE(call_privacy::hasRelay(Json::array()));
    EXPECT_FALSE(call_privacy::hasRelay(Json::array({Json{{"urls", Json::array({"stun:a:3478"})}}})));
    // The relay address comes second in the list, after a STUN one, so looking at the first
    // address alone would give the wrong answer.
    EXPECT_TRUE(call_privacy::hasRelay(
        Json::array({Json{{"urls", Json::array({"stun:a:3478", "turns:a:443?transport=tcp"})}}})));
}

// An engine without a session runs no media: it follows the states it is given, as screens' tests use it.
TEST(CallPieces, AnEngineWithoutASessionOnlyFollowsItsSetters) {
    CallManager engine;
    engine.setState(CallStatus::ringingIn, 5);
    // The argument decides on video here: accepting with true turns it on, and the state moves to
    // connecting without any media being opened.
    await(engine.accept(true));
    EXPECT_EQ(engine.status(), CallStatus::connecting);
    EXPECT_TRUE(engine.video());
    await(engine.hangUp());
    EXPECT_EQ(engine.status(), CallStatus::ended);
    EXPECT_EQ(engine.endReason(), QStringLiteral("Call ended"));
    engine.start(6, false);
    EXPECT_EQ(engine.status(), CallStatus::ringingOut);
    // The id is not that of the outgoing call, so the call goes on ringing. The rule holds without
    // a session too.
    engine.onSignal(6, 3, false, Json{{"k", "end"}, {"id", "x"}});
    EXPECT_EQ(engine.status(), CallStatus::ringingOut);

    // What the screens show besides the status, and answering a call that waits behind another one.
    CallManager::Shown shown;
    shown.ringing = true;
    shown.routeLabel = QStringLiteral("Direct");
    engine.setShown(shown);
    EXPECT_TRUE(engine.ringing());
    EXPECT_EQ(engine.routeLabel(), QStringLiteral("Direct"));
    // The last argument marks the call as waiting behind another one.
    engine.setState(CallStatus::ringingIn, 6, true, true);
    int left = 0;
    // The callback is how the other call gets left. It must run exactly once, and after it the
    // waiting mark is gone. The lambda refers to left, which is fine because await finishes before
    // left goes out of scope.
    await(engine.answerOverOtherCall([&left]() -> QCoro::Task<void> {
        ++left;
        co_return;
    }));
    EXPECT_EQ(left, 1);
    EXPECT_EQ(engine.status(), CallStatus::connecting);
    EXPECT_FALSE(engine.waiting());
    engine.setState(CallStatus::idle, std::nullopt);
    EXPECT_FALSE(engine.callId().has_value());
}

TEST(CallPieces, AnOfferIsFreshForSixtySeconds) {
    const QDateTime now(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);
    // A fixed clock makes the edge exact to the millisecond: 60,000 ms old is fresh and 60,001 is
    // not.
    Clock::setNowForTest(now);
    EXPECT_TRUE(CallRing::fresh(std::nullopt));
    EXPECT_TRUE(CallRing::fresh(now.addMSecs(-60'000)));
    EXPECT_FALSE(CallRing::fresh(now.addMSecs(-60'001)));
    // The same moment written one hour ahead, 12:59:30 at +01:00 for 11:59:30 UTC, counts as 30 s
    // old. Comparing the clock faces would put it in the future.
    EXPECT_TRUE(CallRing::fresh(now.toOffsetFromUtc(3600).addSecs(-30)));
    // An invalid time is treated like an absent one: the offer rings.
    EXPECT_TRUE(CallRing::fresh(QDateTime()));
    Clock::setNowForTest(std::nullopt);
}

TEST(CallPieces, TheRingerRecordsRequestsAndReplaysActions) {
    CallRing& ring = CallRing::instance();
    ring.setActionHandler(nullptr);
    // An empty handler is set first so that actions left waiting by earlier tests are handed out
    // and dropped. The counts below then start from zero.
    ring.setActionHandler([](QString, qint64, bool, std::optional<QString>) {});
    EXPECT_EQ(ring.waiting(), 0);
    ring.setActionHandler(nullptr);
    ring.action(QStringLiteral("decline"), 5, false, std::nullopt);
    ring.action(QStringLiteral("callback"), 6, true, QStringLiteral("acc-2"));
    // With no handler the two actions are kept, in the order they came.
    EXPECT_EQ(ring.waiting(), 2);
    QStringList handled;
    // Setting a handler replays the waiting actions at once and empties the queue, so the list is
    // already filled on the next line. The flag prints as 0 or 1 and an absent account as a dash.
    ring.setActionHandler([&](QString action, qint64 chat, bool video, std::optional<QString> account) {
        handled << QStringLiteral("%1 %2 %3 %4").arg(action).arg(chat).arg(video).arg(account.value_or("-"));
    });
    EXPECT_EQ(ring.waiting(), 0);
    EXPECT_EQ(handled, (QStringList{"decline 5 0 -", "callback 6 1 acc-2"}));
    // The handler refers to the local list, so it has to be removed before the test returns.
    ring.setActionHandler(nullptr);

    ring.missed(5, QStringLiteral("Bo"), true, QStringLiteral("acc-1"));
    EXPECT_EQ(ring.asked().back(), (std::pair<QString, Json>{
                                       "missed", Json{{"chat", 5}, {"name", "Bo"}, {"video", true}, {"account", "acc-1"}}}));
    ring.clearMissed(5);
    EXPECT_EQ(ring.asked().back(), (std::pair<QString, Json>{"clearMissed", Json{{"chat", 5}}}));
}

TEST(CallPieces, TonesTheirLabelsSoundsAndLocalEntries) {
    // A null pointer stands for a chat without local settings and gives the usual sound.
    EXPECT_EQ(Tones::of(nullptr), "default");
    const Json popQuiet{{"tone", "pop"}, {"quiet", true}};
    // A known tone wins over the quiet flag. The flag counts when the tone is not one of the known
    // names, as in the next case, which gives "none".
    EXPECT_EQ(Tones::of(&popQuiet), "pop");
    const Json oddQuiet{{"tone", "trumpet"}, {"quiet", true}};
    EXPECT_EQ(Tones::of(&oddQuiet), "none");
    const Json nothing = Json::object();
    EXPECT_EQ(Tones::of(&nothing), "default");
    EXPECT_EQ(Tones::asset("default"), std::nullopt);
    EXPECT_EQ(Tones::asset("none"), std::nullopt);
    EXPECT_EQ(Tones::asset("bell"), QStringLiteral("sounds/tone_bell.wav"));
    EXPECT_EQ(Tones::label("trumpet"), "Usual sound");
    // Going back to the usual sound writes nulls and not the word "default". Picking a tone also
    // writes a null for quiet, so the older flag is cleared with it.
    EXPECT_EQ(Tones::localFor("default"), (Json{{"tone", nullptr}, {"quiet", nullptr}}));
    EXPECT_EQ(Tones::localFor("soft"), (Json{{"tone", "soft"}, {"quiet", nullptr}}));
    for (const QString tone : {"chime", "pop", "bell", "soft"}) {
        const QByteArray wav = Tones::soundOf(*Tones::asset(tone));
        // 44 bytes is the usual WAV header, so this asks for at least 1,001 bytes beyond it.
        // ASSERT stops before the header checks on a file that is too short.
        ASSERT_GT(wav.size(), 44 + 1000) << tone.toStdString();
        EXPECT_TRUE(wav.startsWith("RIFF")) << tone.toStdString();
        // Offset 8 skips "RIFF" and the four-byte size, which differs from tone to tone.
        EXPECT_EQ(wav.mid(8, 8), QByteArray("WAVEfmt "));
    }
    // A name outside the known tones gives empty bytes, and so does a path that merely ends like
    // one.
    EXPECT_TRUE(Tones::soundOf("sounds/tone_default.wav").isEmpty());
    EXPECT_TRUE(Tones::soundOf("../tone_pop.wav").isEmpty());

    // "none" plays nothing; a player's failure is only printed.
    QStringList played;
    Tones::player = [&](const QString& tone) {
        played << tone;
        // The tone is noted before the throw, so the list shows that the player was reached for
        // "bell" and that play() kept the exception to itself.
        if (tone == u"bell") throw std::runtime_error("no output");
    };
    Tones::play("none");
    Tones::play("default");
    Tones::play("bell");
    EXPECT_EQ(played, (QStringList{"default", "bell"}));
    // The player is static and refers to the local list, so it is cleared before the list goes
    // away.
    Tones::player = nullptr;
}

TEST(CallPieces, CallAudioKeepsTheChosenRoute) {
    CallAudio::prepare();
    EXPECT_EQ(CallAudio::current(), std::nullopt);
    CallAudio::speakerOn(false);
    EXPECT_EQ(CallAudio::current(), SoundRoute::phone);
    CallAudio::speakerOn(true);
    EXPECT_EQ(CallAudio::current(), SoundRoute::speaker);
    // Starting answers false here and also drops the route chosen just above: speaker was current
    // before this call and none is afterwards.
    EXPECT_FALSE(await(CallAudio::start(true)));
    EXPECT_EQ(CallAudio::current(), std::nullopt);
    EXPECT_TRUE(CallAudio::routes().isEmpty());
    EXPECT_EQ(await(CallAudio::bluetooth()), QStringLiteral("granted"));
    EXPECT_EQ(CallAudio::outputName(SoundRoute::headphones), QStringLiteral("wired-headset"));
    EXPECT_FALSE(await(Pip::enter()));
}

TEST(CallPieces, TheIncomingCallToastAnswersOrDeclines) {
    const NotificationDetails voice = call_toast::callToastDetails("5", false);
    EXPECT_TRUE(voice.call);
    EXPECT_TRUE(voice.silent);
    ASSERT_EQ(voice.buttons.size(), 2);
    EXPECT_EQ(voice.buttons[0].label, "Answer");
    // The argument is the action and the chat id joined by a bar, so the click can be traced to
    // its chat.
    EXPECT_EQ(voice.buttons[0].argument, "answer|5");
    EXPECT_EQ(voice.buttons[0].style, NotificationButton::Style::Positive);
    EXPECT_EQ(voice.buttons[1].label, "Decline");
    EXPECT_EQ(voice.buttons[1].argument, "decline|5");
    EXPECT_EQ(voice.buttons[1].style, NotificationButton::Style::Destructive);
    EXPECT_FALSE(voice.replyPlaceholder.has_value());
    // Video changes the label of the first button.
    EXPECT_EQ(call_toast::callToastDetails("5", true).buttons[0].label, "Answer with video");
}

TEST(CallPieces, TracksGoToTheMainPictureTheSecondCameraOrNowhere) {
    using track_route::routeTrack;
    const std::optional<QString> none;
    const std::optional<QString> main = QStringLiteral("s1");
    const std::optional<QString> mainVideo = QStringLiteral("v1");
    // The arguments are the kind, the main stream and main video track known so far, then the
    // stream and track that have just come. With no main stream yet, the newcomer becomes the main
    // one.
    EXPECT_EQ(routeTrack("audio", none, none, "s9", "a9"), TrackRoute::main);
    EXPECT_EQ(routeTrack("video", none, mainVideo, "s9", "v9"), TrackRoute::main);
    EXPECT_EQ(routeTrack("audio", main, mainVideo, "s2", "a2"), TrackRoute::ignore);
    EXPECT_EQ(routeTrack("video", main, mainVideo, "s1", "v5"), TrackRoute::main);
    // A video from another stream still goes to the main picture while that has no video track.
    // Once v1 is there, the same track goes to the second camera, as the next line shows.
    EXPECT_EQ(routeTrack("video", main, none, "s2", "v2"), TrackRoute::main);
    EXPECT_EQ(routeTrack("video", main, mainVideo, "s2", "v2"), TrackRoute::second);
    // The track id decides before the stream id: v1 is already the main video, so it stays main
    // even when it arrives under s2.
    EXPECT_EQ(routeTrack("video", main, mainVideo, "s2", "v1"), TrackRoute::main);

    EXPECT_TRUE(track_route::tileTakes(false, "audio"));
    EXPECT_FALSE(track_route::tileTakes(true, "audio"));
    EXPECT_TRUE(track_route::tileTakes(true, "video"));

    // In a group the second camera needs all of this at once: a video track, a main video already
    // there, and a stream other than the main one. Each line after this breaks one of them.
    EXPECT_TRUE(group_both::secondCamera("video", main, mainVideo, "s2", "v2"));
    EXPECT_FALSE(group_both::secondCamera("video", main, mainVideo, "s1", "v2"));
    EXPECT_FALSE(group_both::secondCamera("video", main, none, "s2", "v2"));
    EXPECT_FALSE(group_both::secondCamera("audio", main, mainVideo, "s2", "a2"));
}

TEST(CallPieces, TheRouteComesFromTheSelectedCandidatePair) {
    // Builds a statistics report with two pairs. p1 is a decoy whose local end is a relay, so
    // choosing it where p2 is direct would turn the expected false into true.
    const auto reports = [](const char* local, const char* remote, bool selected) {
        Json all = Json::object();
        // The transport entry names p2 outright. Without it, p2 can still be told apart by being
        // nominated and succeeded.
        if (selected) all["t1"] = Json{{"type", "transport"}, {"id", "t1"}, {"selectedCandidatePairId", "p2"}};
        all["p1"] = Json{{"type", "candidate-pair"}, {"id", "p1"}, {"localCandidateId", "l1"}, {"remoteCandidateId", "r1"}};
        all["p2"] = Json{{"type", "candidate-pair"},     {"id", "p2"},          {"localCandidateId", "l2"},
                         {"remoteCandidateId", "r2"},   {"state", "succeeded"}, {"nominated", true}};
        all["l1"] = Json{{"type", "local-candidate"}, {"id", "l1"}, {"candidateType", "relay"}};
        all["l2"] = Json{{"type", "local-candidate"}, {"id", "l2"}, {"candidateType", local}};
        all["r2"] = Json{{"type", "remote-candidate"}, {"id", "r2"}, {"candidateType", remote}};
        return all;
    };
    EXPECT_EQ(calls::relayedIn(reports("host", "srflx", true)), false);
    // One relayed end is enough, here the remote one; in the next case it is the local one.
    EXPECT_EQ(calls::relayedIn(reports("host", "relay", true)), true);
    EXPECT_EQ(calls::relayedIn(reports("relay", "host", false)), true) << "the nominated pair without a transport";
    EXPECT_EQ(calls::relayedIn(Json::object()), std::nullopt);
    Json noLocal = reports("host", "host", true);
    noLocal.erase("l2");
    // When the chosen pair points to a candidate that is not in the report, the route is unknown.
    // That is an empty answer, which differs from "not relayed".
    EXPECT_EQ(calls::relayedIn(noLocal), std::nullopt);
}

TEST(CallPieces, FailuresInPlainWords) {
    struct Case {
        const char* error;
        const char* shown;
    };
    // The same error name can lead to different texts: a plain NotFoundError names both devices,
    // and a "no microphone" or "no camera" at its end narrows the text to that one. An error that
    // fits no case keeps its own words after "Call failed:".
    const Case cases[] = {
        {"NotAllowedError: denied", "Couldn't use the camera or microphone. Allow them for Quilvaret and try again."},
        {"Permission denied", "Couldn't use the camera or microphone. Allow them for Quilvaret and try again."},
        {"NotFoundError: Requested device not found", "No camera or microphone was found."},
        {"DevicesNotFound", "No camera or microphone was found."},
        {"NotFoundError: Requested device not found: no microphone", "No microphone was found."},
        {"NotFoundError: Requested device not found: no camera", "No camera was found. You can still make a voice call."},
        {"NotReadableError: The device did not start.", "The camera or microphone is in use by another app."},
        {"device in use", "The camera or microphone is in use by another app."},
        {"closed", "Call failed: closed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(calls::plainCallError(std::runtime_error(c.error)), QString::fromUtf8(c.shown)) << c.error;
    // A refusal already carries a text meant for the user, so it is shown as it is, without the
    // prefix.
    EXPECT_EQ(calls::plainCallError(calls::CallRefused(QStringLiteral("Not here."))), QStringLiteral("Not here."));
}

// What the capture throws for a missing device names it, so a call that cannot start says which.
TEST(CallPieces, ACallWithoutItsDeviceSaysWhichIsMissing) {
    struct Case {
        const char* name;
        std::vector<rtc::FakeDevice> devices;
        bool video;
        const char* shown;
    };
    const rtc::FakeDevice mic{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}};
    const rtc::FakeDevice camera{QStringLiteral("videoinput"), QStringLiteral("Camera"), {}};
    // The last case lacks both devices and the microphone is named, since no call can do without
    // it. The camera is named when it alone is lacking.
    const std::vector<Case> cases = {
        {"video call, microphone only", {mic}, true, "No camera was found. You can still make a voice call."},
        {"voice call, camera only", {camera}, false, "No microphone was found."},
        {"video call, camera only", {camera}, true, "No microphone was found."},
        {"video call, nothing", {}, true, "No microphone was found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtc::MediaDevices::setFakeDevices(c.devices);
        // Stays empty if the capture does not throw, and the comparison below then fails. A call
        // that wrongly starts is caught that way.
        QString shown;
        try {
            test::await(rtc::MediaDevices::getUserMedia(Json{{"audio", true}, {"video", c.video}}));
        } catch (const std::exception& error) {
            shown = calls::plainCallError(error);
        }
        EXPECT_EQ(shown, QString::fromUtf8(c.shown));
    }
    // The fake devices are static and would otherwise stay for the tests that follow.
    rtc::MediaDevices::clearFakeDevices();
}

}  // namespace
