// The sync loop: single-flight pulls, acknowledgements and their persistence, offline tracking, the long
// poll's waits, the live poll, publications, the media acknowledgement timer and the reminders tick. Time
// runs on a scripted scheduler with the clock pinned, so nothing here sleeps.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <map>

#include "core/net/api.h"
#include "core/base/clock.h"
#include "core/store/notify_cache.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::await;
using test::Reply;

// Reaches the parts of the session that other features use from inside it.
class SessionSyncProbe {
public:
    // Calls the handler directly, so a test can deliver any payload, even a malformed one, without
    // a realtime connection.
    static void publish(Session& session, const Json& data) { session.onPublication(data); }
    static void setLive(Session& session, bool live) { session.setLive(live); }
    // Only fills the set and starts nothing: the ids wait until the test itself causes a pull.
    static void addReadAck(Session& session, const QString& id) { session.readAcks_.insert(id); }
    static void addMediaAck(Session& session, const QString& id) { session.mediaAcks_.insert(id); }
    static bool longPolling(const Session& session) { return session.longPolling_; }
    static bool pulling(const Session& session) { return session.pulling_; }
};

namespace {

const QString kSync = QStringLiteral("/api/v1/sync");
// The reminder test depends on this moment: 11:59:59Z on the same day is one second overdue, and
// noon on the next day is still ahead.
const QDateTime kStart(QDate(2026, 12, 17), QTime(12, 0), Qt::UTC);

// Planned calls run when the test moves time forward; the clock moves with them.
class FakeScheduler {
public:
    FakeScheduler() { Clock::setNowForTest(kStart); }
    // The pinned time is static state, so it is released here and later tests in the same process
    // get the real clock back.
    ~FakeScheduler() { Clock::setNowForTest(std::nullopt); }

    // Both the returned function and the cancel functions it hands out hold `this`, so the
    // scheduler has to stay in place while a session may still use either.
    Session::Scheduler scheduler() {
        return [this](milliseconds delay, std::function<void()> fn) {
            // Ids only grow and are not reused. A cancel kept after its call has run finds nothing
            // to erase, instead of removing a newer call.
            const int id = ++lastId_;
            // The due time is absolute on the scripted scale: a 900 ms delay planned at 300 ms is
            // due at 1200 ms.
            calls_[id] = {nowMs_ + delay.count(), std::move(fn)};
            return [this, id] { calls_.erase(id); };
        };
    }

    // Runs every call due within `span`, earliest first, letting the event loop settle after each.
    void advance(milliseconds span) {
        // Fixed before the loop, because nowMs_ moves with each call that runs.
        const qint64 until = nowMs_ + span.count();
        for (;;) {
            // Coroutines woken by the previous call may plan new calls inside the span, so they
            // get their turn before the next call is chosen.
            settle();
            auto next = calls_.end();
            // The map is ordered by id and not by due time, hence the full scan. The strict
            // comparison keeps the lower id on a tie, so calls due at the same moment run in the
            // order they were planned.
            for (auto it = calls_.begin(); it != calls_.end(); ++it)
                if (it->second.due <= until && (next == calls_.end() || it->second.due < next->second.due))
                    next = it;
            if (next == calls_.end()) break;
            // The clock stands at the call's own due time while it runs, so a follow-up counts
            // from there: a 4 s wait that renews itself runs at 4 s and 8 s within a 10 s advance.
            setNow(next->second.due);
            // The function is moved out and its entry erased before it runs, since it may plan or
            // cancel calls and so change the map, its own entry included.
            std::function<void()> fn = std::move(next->second.fn);
            calls_.erase(next);
            fn();
        }
        setNow(until);
        settle();
    }

    // Moves the clock without running anything (a slow server answer).
    void setNow(qint64 ms) {
        // Both values move together, so delays and timestamps agree: 5000 here makes the clock
        // read 12:00:05. A call that becomes due this way stays planned until the next advance()
        // or runAll().
        nowMs_ = ms;
        Clock::setNowForTest(kStart.addMSecs(ms));
    }
    qint64 nowMs() const { return nowMs_; }

    // Lets the waiting coroutines end once the session is gone.
    void runAll() {
        // Ignores due times and leaves the clock alone. Calls planned by the functions it runs are
        // taken too, so the loop ends only once they stop planning; endSessions() therefore
        // disposes the sessions first.
        while (!calls_.empty()) {
            std::function<void()> fn = std::move(calls_.begin()->second.fn);
            calls_.erase(calls_.begin());
            fn();
        }
    }

private:
    static void settle() {
        // One event often queues the next, so a single pass is not enough. Each pass returns early
        // when nothing is pending. An answer from the fake server can still arrive later, which is
        // why tests follow an advance with waitUntil().
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }

    struct Call {
        // Milliseconds on the scale of nowMs_, with zero at kStart, not the time left.
        qint64 due;
        std::function<void()> fn;
    };
    std::map<int, Call> calls_;
    qint64 nowMs_ = 0;
    int lastId_ = 0;
};

Json syncAnswer(const Json& messages = Json::array(), const Json& events = Json::array()) {
    return Json{{"messages", messages}, {"events", events}};
}

class SessionSyncTest : public ::testing::Test {
protected:
    FakeScheduler time;  // outlives the sessions, whose planned calls cancel through it
    QTemporaryDir dir;
    test::FakeServer server;
    // Kept apart from the store, so a store reopened within one test finds the same secure values
    // as the first.
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::unique_ptr<LocalStore> store;
    // Declared after the scheduler, the server and the store, so it is destroyed before them.
    std::vector<std::unique_ptr<Session>> sessions;

    void SetUp() override {
        NotifyCache::setFolder(dir.filePath("files"));
        store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_acc_1")));
        routes();
    }
    void routes() {
        // Drops the recorded requests along with the routes. Tests that call routes() again rely
        // on it: their counts and body indexes start from zero.
        server.reset();
        server.on("PUT", "/api/v1/devices/current/key", Reply::json(Json::object()));
        server.on("GET", "/api/v1/me", Reply::json(Json{{"user", {{"id", 1}, {"username", "alice"}}}}));
        server.on("GET", "/api/v1/chats",
                  Reply::json(Json{{"people", Json::array()}, {"groups", Json::array()},
                                   {"requests", Json::array()}}));
        // With realtime off, a started session stays on the long poll; the live state is set
        // through the probe instead.
        server.on("GET", "/api/v1/realtime/token", Reply::json(Json{{"enabled", false}}));
        server.on("POST", kSync, Reply::json(syncAnswer()));
    }
    void TearDown() override {
        // Loops that are still ending may use the store, so they finish before it is closed.
        endSessions();
        store->close();
        NotifyCache::setFolder({});
    }
    // Disposes the sessions and lets their loops and requests end before they go.
    void endSessions() {
        // Every session is disposed before the waiting calls run, so that a loop woken below finds
        // its session closed and does not plan another wait.
        for (auto& session : sessions) session->dispose();
        // The event loop time of the first round can bring in an answer that plans one more call;
        // the second round runs that one too.
        for (int round = 0; round < 2; ++round) {
            time.runAll();
            // The condition is never true, so this simply gives the event loop its full 50 ms.
            test::waitUntil([] { return false; }, 50);
        }
        sessions.clear();
    }

    Session& makeSession() {
        Account account(server.base(), 1, QStringLiteral("alice"), std::nullopt, 11, QStringLiteral("tok"),
                        QStringLiteral("acc-1"));
        // Held by pointer, so the reference returned below stays valid when the vector grows. It
        // ends with endSessions().
        sessions.push_back(std::make_unique<Session>(
            account, std::make_unique<Api>(server.base(), QStringLiteral("tok")), *store, secure));
        // Set before start() or pull() can plan anything, so that no wait falls on real time.
        sessions.back()->setScheduler(time.scheduler());
        return *sessions.back();
    }

    // A started session whose long poll has had its first answer (the bootstrap pull comes before it).
    Session& started() {
        Session& session = makeSession();
        await(session.start());
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function has one to return.
        EXPECT_TRUE(test::waitUntil([&] { return longPolls() >= 1; }));
        pulled(session);
        return session;
    }
    // Waits for the running pull to end, so that what follows it has been planned.
    static void pulled(const Session& session) {
        // A counted request only shows that the server received it. Moving time before the answer
        // is handled would pass the moment from which the next wait is planned, and the exact
        // millisecond checks would be off.
        EXPECT_TRUE(test::waitUntil([&] { return !SessionSyncProbe::pulling(session); }));
    }

    QList<Json> syncBodies() const {
        QList<Json> bodies;
        for (const test::Request& request : server.requests("POST", kSync)) bodies.append(request.json());
        return bodies;
    }
    int syncs() const { return server.count("POST", kSync); }
    int withWait(int wait) const {
        int count = 0;
        // A body without "wait" reads as -1 and counts for neither kind. Quick pulls send 0 and
        // long polls send 20.
        for (const Json& body : syncBodies()) count += body.value("wait", -1) == wait ? 1 : 0;
        return count;
    }
    int longPolls() const { return withWait(20); }
};

TEST_F(SessionSyncTest, PullRequestsDuringARunMergeIntoOneMorePass) {
    server.on("POST", kSync, [](const test::Request&) {
        Reply reply = Reply::json(syncAnswer());
        // Keeps the first request open long enough for the three calls below to arrive while it is
        // running.
        reply.delayMs = 100;
        return reply;
    });
    Session& session = makeSession();
    // A QCoro task starts running when it is created, so the request goes out although nothing
    // awaits it yet.
    QCoro::Task<void> running = session.pull();
    ASSERT_TRUE(test::waitUntil([&] { return syncs() == 1; }));
    await(session.pull());    // returns at once
    await(session.pull());    // merged with the one before
    await(session.pull(20));  // a long-poll request is dropped
    EXPECT_EQ(syncs(), 1);
    await(std::move(running));
    // One running request plus one pass shared by the two quick pulls makes 2; the dropped long
    // poll adds none.
    EXPECT_EQ(syncs(), 2);
    for (const Json& body : syncBodies()) EXPECT_EQ(body, (Json{{"wait", 0}}));
    await(session.pull());
    // Nothing was left over from the merge: a later pull makes exactly one request, 2 + 1 = 3.
    EXPECT_EQ(syncs(), 3);
}

TEST_F(SessionSyncTest, ReceivedIdsRideTheNextPassAndSurviveARestart) {
    // The first answer delivers two messages with a queue id, one entry without, and one event.
    // The second request, which carries the acknowledgements, fails with 503, so they stay
    // unconfirmed.
    server.onSequence("POST", kSync,
                      {Reply::json(syncAnswer(Json::array({{{"queue_id", 5}}, {{"queue_id", 6}}, {{"x", 1}}}),
                                              Json::array({{{"event_id", 9}}}))),
                       Reply::json(Json{{"errors", {{"base", "busy"}}}}, 503)});
    Session& first = makeSession();
    await(first.pull());
    (void)first;
    // A single pull() makes two requests, because ids received in the first pass call for another
    // one to acknowledge them.
    ASSERT_EQ(syncs(), 2);
    // Message ids go under "ack" and event ids under "ack_events"; the entry without a queue_id
    // adds nothing.
    const Json expected{{"wait", 0}, {"ack", {5, 6}}, {"ack_events", {9}}};
    EXPECT_EQ(syncBodies()[1], expected);
    EXPECT_TRUE(first.online());  // only an unreachable server means offline
    // The failed pass must leave the ids in the store, or a restart would lose them.
    EXPECT_EQ(await(store->meta(QStringLiteral("unacked"))), (Json{{"m", {5, 6}}, {"e", {9}}}));

    // The application restarts before the acknowledgements went out.
    endSessions();
    store->close();
    store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_acc_1")));
    // Clears the requests of the first session, so that index 0 below is the first request of the
    // second one.
    routes();
    Session& second = started();
    ASSERT_GE(syncs(), 2);
    // The restored ids already ride the first pull. That one is answered with 200, so the long
    // poll after it carries none.
    EXPECT_EQ(syncBodies()[0], expected);
    EXPECT_EQ(syncBodies()[1], (Json{{"wait", 20}}));
    // The entry is gone altogether, not stored as empty lists.
    EXPECT_FALSE(await(store->meta(QStringLiteral("unacked"))).has_value());
    EXPECT_TRUE(second.online());
}

TEST_F(SessionSyncTest, ReadAndMediaAcksGoOnceAndMediaAloneAsksNoFurtherPass) {
    Session& session = makeSession();
    SessionSyncProbe::addReadAck(session, QStringLiteral("r1"));
    SessionSyncProbe::addMediaAck(session, QStringLiteral("m1"));
    await(session.pull());
    // The acknowledgements went out with this request and the empty answer brought no new ids, so
    // no second pass follows.
    ASSERT_EQ(syncs(), 1);
    EXPECT_EQ(syncBodies()[0], (Json{{"wait", 0}, {"read", {"r1"}}, {"media", {"m1"}}}));
    await(session.pull());
    EXPECT_EQ(syncBodies()[1], (Json{{"wait", 0}}));
}

TEST_F(SessionSyncTest, MediaAckTimerPullsFiveSecondsLaterOnlyWhenSomethingWaits) {
    Session& session = makeSession();
    session.ackMediaSoon();
    // The session was never started, so no loop of its own pulls here and every counted request
    // comes from the media timer.
    time.advance(5s);
    EXPECT_EQ(syncs(), 0);

    SessionSyncProbe::addMediaAck(session, QStringLiteral("m1"));
    session.ackMediaSoon();
    session.ackMediaSoon();  // already running: not moved
    // The two steps check the delay from both sides: nothing at 4999 ms, the pull at 5000 ms.
    time.advance(4999ms);
    EXPECT_EQ(syncs(), 0);
    time.advance(1ms);
    ASSERT_TRUE(test::waitUntil([&] { return syncs() == 1; }));
    EXPECT_EQ(syncBodies()[0], (Json{{"wait", 0}, {"media", {"m1"}}}));
}

// How long the long poll waits after one answer before its next request.
TEST_F(SessionSyncTest, LongPollWaitsAfterEachAnswer) {
    struct Case {
        const char* name;
        std::optional<int> retryAfter;
        qint64 answerMs;  // how long the server took
        // Expected pause counted from the arrival of the answer; 0 means the next poll comes
        // without moving time at all.
        qint64 waitMs;
    };
    // A given retry_after sets the pause up to the cap, so 120 becomes 60 s and 5 stays 5 s.
    // Without one, an answer after 300 ms is followed by a 900 ms pause, and one after 20 s by
    // none.
    const Case cases[] = {
        {"retry_after 120 is capped at 60 s", 120, 0, 60'000},
        {"retry_after 5", 5, 0, 5'000},
        {"quick answer", std::nullopt, 300, 900},
        {"answer after 20 s", std::nullopt, 20'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        routes();
        // The first long poll is answered as the case says; the next one is held open.
        server.on("POST", kSync, [this, c](const test::Request& request) {
            Json answer = syncAnswer();
            if (c.retryAfter) answer["retry_after"] = *c.retryAfter;
            // The bootstrap pull comes through here as well. It is answered at once and leaves the
            // clock alone, so only the long poll appears slow.
            if (request.json().value("wait", 0) != 20) return Reply::json(answer);
            // The request being handled is already counted, so the first long poll sees 1 and the
            // second sees 2.
            if (longPolls() > 1) return Reply::hang();
            // Moving the clock before the answer makes the session measure a slow server, with no
            // real delay.
            time.setNow(time.nowMs() + c.answerMs);
            return Reply::json(answer);
        });
        Session& session = makeSession();
        await(session.start());
        ASSERT_TRUE(test::waitUntil([&] { return longPolls() == 1; }));
        // Without a pause the next poll starts at once and hangs, so waiting here for the pull to
        // end could run into the timeout.
        if (c.waitMs > 0) {
            pulled(session);
            time.advance(milliseconds(c.waitMs - 1));
            EXPECT_EQ(longPolls(), 1);
            time.advance(1ms);
        }
        EXPECT_TRUE(test::waitUntil([&] { return longPolls() == 2; }));
        // Ends the poll still held open before the next case resets the routes and the counts.
        endSessions();
    }
}

TEST_F(SessionSyncTest, UnreachableServerMarksOfflineOnceAndTheLoopWaitsFourSeconds) {
    Session& session = makeSession();
    QSignalSpy changes(&session, &Session::changed);
    // A body that is not JSON counts as unreachable even with status 200, whereas the JSON 503 in
    // the restart test leaves the session online.
    server.on("POST", kSync, Reply::raw("not json", 200, "text/plain"));
    await(session.start());
    ASSERT_TRUE(test::waitUntil([&] { return longPolls() == 1; }));
    pulled(session);
    EXPECT_FALSE(session.online());
    EXPECT_FALSE(session.offlineLong());
    const qsizetype atFailure = changes.size();
    EXPECT_GE(atFailure, 1);

    time.advance(3999ms);
    EXPECT_EQ(longPolls(), 1);
    time.advance(1ms);  // 4 s: the next long poll, failing again
    ASSERT_TRUE(test::waitUntil([&] { return longPolls() == 2; }));
    pulled(session);
    // The offline time runs from the first failure: 3999 + 1 + 1000 = 5000 ms. The second failure
    // at 4 s does not start it again.
    time.advance(1000ms);  // 5 s
    EXPECT_TRUE(session.offlineLong());
    const qsizetype atFive = changes.size();
    // offlineLong() was already true at 5 s; what comes 100 ms later is the single notification
    // that makes listeners read it again.
    time.advance(100ms);  // 5.1 s: the screens are told
    EXPECT_EQ(changes.size(), atFive + 1);

    // The next good pull brings the session back.
    server.on("POST", kSync, Reply::json(syncAnswer()));
    // The last failure was at 4 s, so the next poll is due at 8 s; going from 5.1 s to 9.1 s
    // passes it.
    time.advance(4s);
    ASSERT_TRUE(test::waitUntil([&] { return session.online(); }));
    EXPECT_FALSE(session.offlineLong());
}

TEST_F(SessionSyncTest, LiveConnectionPullsEveryFifteenSecondsAndTheLongPollResumesWhenItDrops) {
    Session& session = started();
    SessionSyncProbe::setLive(session, true);
    const int before = syncs();
    // The loop ends when its 900 ms wait is over, without another request.
    time.advance(14'999ms);
    EXPECT_FALSE(SessionSyncProbe::longPolling(session));
    EXPECT_EQ(syncs(), before);
    time.advance(1ms);
    ASSERT_TRUE(test::waitUntil([&] { return syncs() == before + 1; }));
    time.advance(15s);
    ASSERT_TRUE(test::waitUntil([&] { return syncs() == before + 2; }));
    EXPECT_EQ(syncBodies().last(), (Json{{"wait", 0}}));
    // A long-poll request made while a pull runs is dropped, so the pull has to end before the
    // live connection goes.
    pulled(session);

    const int polls = longPolls();
    const int quick = withWait(0);
    SessionSyncProbe::setLive(session, false);
    // The drop itself starts the long poll; no time has moved since.
    EXPECT_TRUE(test::waitUntil([&] { return longPolls() == polls + 1; }));
    pulled(session);
    // A full live interval passes, so a 15 s pull that was still planned would show up in the
    // count of quick pulls.
    time.advance(15s);
    EXPECT_TRUE(test::waitUntil([&] { return longPolls() > polls + 1; }));
    EXPECT_EQ(withWait(0), quick);  // the 15 s pull stopped
}

TEST_F(SessionSyncTest, ChannelsPublicationRefreshesChannelsAndEverythingElsePulls) {
    Session& session = makeSession();
    SessionSyncProbe::publish(session, Json{{"t", "channels"}});
    // Moves no time but lets the event loop settle, so a pull started by mistake would reach the
    // server before the count is read.
    time.advance(0ms);
    EXPECT_EQ(syncs(), 0);
    // Only an object whose "t" is "channels" takes the other path. A null, an array and a bare
    // string must neither throw nor be mistaken for it, even when they hold the same word.
    const Json others[] = {Json(), Json{{"t", "message"}}, Json::array({"channels"}), Json("channels")};
    for (const Json& data : others) {
        const int before = syncs();
        SessionSyncProbe::publish(session, data);
        EXPECT_TRUE(test::waitUntil([&] { return syncs() == before + 1; })) << data.dump();
    }
}

TEST(SessionRealtimeHost, RealtimeAddressMustBeWssOnTheServersHostUnlessTheServerIsLocal) {
    struct Case {
        const char* server;
        const char* realtime;
        bool allowed;
    };
    // For a server elsewhere the host must match exactly, so a subdomain is refused, while the
    // port may differ. For a local server both ws and wss pass, to any host in these cases.
    const Case cases[] = {
        {"https://chat.example.org", "wss://chat.example.org/connection/websocket", true},
        {"https://chat.example.org:8443", "wss://chat.example.org:9000/ws", true},
        {"https://chat.example.org", "wss://evil.example.net/ws", false},
        {"https://chat.example.org", "wss://sub.chat.example.org/ws", false},
        {"https://chat.example.org", "not a url", false},
        {"http://localhost:8080", "ws://10.0.0.5:9000/ws", true},
        {"http://127.0.0.1:8080", "wss://anywhere.example.net/ws", true},
        // Off this machine the token travels encrypted only.
        {"https://chat.example.org", "ws://chat.example.org/connection/websocket", false},
        {"https://chat.example.org", "http://chat.example.org/ws", false},
        {"https://chat.example.org", "https://chat.example.org/ws", false},
        {"https://chat.example.org:8443", "ws://chat.example.org:8443/ws", false},
        {"http://localhost:8080", "ws://localhost:8080/ws", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Session::realtimeAllowed(QUrl(QString::fromLatin1(c.server)),
                                           QUrl(QString::fromLatin1(c.realtime))),
                  c.allowed)
            << c.server << " " << c.realtime;
}

TEST_F(SessionSyncTest, DueReminderFiresOnceOnTheTickAndAnUnreadableOneStays) {
    const Json due{{"chat", 7}, {"msg", "m1"}, {"text", "Call mum"}, {"at", "2026-12-17T11:59:59Z"}};
    const Json unreadable{{"chat", 7}, {"msg", "m2"}, {"text", "Never"}, {"at", "soon"}};
    const Json later{{"chat", 8}, {"msg", "m3"}, {"text", "Later"}, {"at", "2026-12-18T12:00:00Z"}};
    // Stored before the session starts, since start() is what loads the reminders.
    await(store->setMeta(QStringLiteral("reminders"), Json::array({due, unreadable, later})));
    Session& session = makeSession();
    QSignalSpy banners(&session, &Session::banner);
    await(session.start());
    // The reminder was overdue from the beginning, yet nothing shows before the tick at 20,000 ms:
    // starting the session does not check for due reminders.
    time.advance(19'999ms);
    EXPECT_EQ(banners.size(), 0);
    time.advance(1ms);
    ASSERT_EQ(banners.size(), 1);
    EXPECT_EQ(banners[0][0].toLongLong(), 7);
    EXPECT_EQ(banners[0][1].toString(), QStringLiteral("⏰ Reminder: Call mum"));
    // Only the fired entry leaves the list. The one whose time cannot be parsed stays in its place
    // and does not stop the others from being handled.
    EXPECT_EQ(session.reminders(), (QList<Json>{unreadable, later}));
    // The store is written separately from the list in memory, so the test waits for the stored
    // copy to match.
    EXPECT_TRUE(test::waitUntil([&] {
        return await(store->meta(QStringLiteral("reminders"))) == Json::array({unreadable, later});
    }));
    time.advance(20s);
    EXPECT_EQ(banners.size(), 1);
}

}  // namespace
