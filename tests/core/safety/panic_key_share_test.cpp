// Sealing recording keys again for the devices that joined after a recording began: who is wanted, who
// already holds the key, which own devices may have older recordings, and one pass against a scripted
// server.
#include <gtest/gtest.h>

#include <QTimer>

#include "core/base/encoding.h"
#include "core/crypto/crypto.h"
#include "core/crypto/sealed.h"
#include "core/net/api.h"
#include "core/safety/panic_jobs.h"
#include "core/safety/panic_key_share.h"
#include "core/safety/panic_keys.h"
#include "support/await.h"
#include "support/panic_doubles.h"
#include "support/session_harness.h"

using namespace std::chrono_literals;
using test::await;
using test::Reply;
using Devices = PanicKeyShare::Devices;

namespace {

// Start time of the recordings in these tests. Link times are chosen around it, from a second to
// some weeks away.
const char* kStart = "2026-12-17T10:00:00.000Z";

// Keeps the order of the list, so the comparisons below check order as well as content.
QList<qint64> idsOf(const Devices& devices) {
    QList<qint64> ids;
    for (const auto& device : devices) ids.append(device.first);
    return ids;
}

// The plain text is a map whose "k" holds the key in base64. The sealed envelope has a "k" of its
// own with another meaning: a map from device id to that device's entry, which is what sealedFor
// reads.
QString envelopeFor(const QByteArray& key, const QMap<qint64, QString>& to) {
    return Sealed::seal(Json{{"k", encoding::base64(key)}}, to);
}

}  // namespace

TEST(PanicKeyShareRules, WantedHoldersAreOwnOrWatchingDevicesWithIntegerIdsAndTextKeys) {
    // Devices 1 and 2 qualify through one flag each. Device 3 has no flag, 4 has both false, "5"
    // is an id given as text, 6 has a number for a key, and 7 has the text "true" where a boolean
    // is needed.
    const Json holders = Json::array({
        Json{{"device_id", 1}, {"identity_key", "a"}, {"mine", true}},
        Json{{"device_id", 2}, {"identity_key", "b"}, {"can_watch", true}},
        Json{{"device_id", 3}, {"identity_key", "c"}},
        Json{{"device_id", 4}, {"identity_key", "d"}, {"mine", false}, {"can_watch", false}},
        Json{{"device_id", "5"}, {"identity_key", "e"}, {"mine", true}},
        Json{{"device_id", 6}, {"identity_key", 7}, {"mine", true}},
        Json{{"device_id", 7}, {"identity_key", "g"}, {"mine", "true"}},
        Json{{"device_id", 1}, {"identity_key", "a2"}, {"can_watch", true}},
        Json("junk"),
    });
    const Devices wanted = PanicKeyShare::wantedFrom(holders);
    // Device 1 is listed twice, first as own and later as watching. It keeps its first position
    // but takes the key of the later entry.
    ASSERT_EQ(idsOf(wanted), (QList<qint64>{1, 2}));
    EXPECT_EQ(wanted[0].second, "a2") << "a later duplicate overwrites in place";
    EXPECT_TRUE(PanicKeyShare::wantedFrom(Json::object()).isEmpty());
}

TEST(PanicKeyShareRules, EnvelopesNameTheirDevicesByNumericKeysOnly) {
    const DeviceKeys a = DeviceKeys::generate();
    const QString sealed = envelopeFor(QByteArray(32, 'k'), {{4, a.publicB64()}, {9, a.publicB64()}});
    EXPECT_EQ(PanicKeyShare::sealedFor(Json(sealed.toStdString())), (QSet<qint64>{4, 9}));
    // Ids are JSON object keys and so arrive as text. "7" parses as a number and counts, "x" is
    // passed over without spoiling the rest.
    EXPECT_EQ(PanicKeyShare::sealedFor(Json(R"({"k":{"x":"1","7":"2"}})")), (QSet<qint64>{7}));
    // Anything that is not an envelope names no device and does not throw, so its holders are
    // treated as not having the key.
    EXPECT_TRUE(PanicKeyShare::sealedFor(Json("not json")).isEmpty());
    EXPECT_TRUE(PanicKeyShare::sealedFor(Json(R"({"k":["1"]})")).isEmpty());
    EXPECT_TRUE(PanicKeyShare::sealedFor(Json(5)).isEmpty());

    const Devices wanted{{4, "a"}, {9, "b"}, {11, "me"}, {12, "c"}};
    // The holders of an envelope whose keys are not numbers count as missing; this device never does.
    const Json sealedKeys = Json::array({Json(R"({"k":{"4":"x"}})"), Json(R"({"k":{"nine":"x"}})")});
    // The first envelope covers 4, the second covers nobody, and 11 is this device. That leaves 9
    // and 12, in the order of the wanted list.
    EXPECT_EQ(idsOf(PanicKeyShare::missing(sealedKeys, wanted, 11)), (QList<qint64>{9, 12}));
    EXPECT_EQ(idsOf(PanicKeyShare::missing(Json(), wanted, 11)), (QList<qint64>{4, 9, 12}));
}

TEST(PanicKeyShareRules, OwnDevicesGetOlderRecordingsOnlyWhenApprovedOrLinkedBeforeTheStart) {
    // The own entry lacks its id, which the loop adds; kept tells whether device 12 stays in the
    // list.
    struct Case {
        const char* name;
        Json own;
        Json startedAt;
        bool kept;
    };
    const Json start(kStart);
    // "approved" is enough by itself, even without a start time, and "denied" drops a device
    // linked earlier. With any other answer, or none, the link time decides: it must not be later
    // than the start, and the same instant still passes. If either time is absent or unreadable,
    // the device is dropped.
    const std::vector<Case> cases = {
        {"approved, linked later", Json{{"history", "approved"}, {"linked_at", "2026-12-17T11:00:00Z"}}, start, true},
        {"approved, no start", Json{{"history", "approved"}}, Json(), true},
        {"denied, linked before", Json{{"history", "denied"}, {"linked_at", "2026-12-17T09:00:00Z"}}, start, false},
        {"unanswered, linked before", Json{{"linked_at", "2026-12-17T09:00:00Z"}}, start, true},
        {"unanswered, linked at the start", Json{{"linked_at", "2026-12-17T10:00:00.000Z"}}, start, true},
        {"unanswered, linked a second later", Json{{"linked_at", "2026-12-17T10:00:01Z"}}, start, false},
        {"pending, linked before", Json{{"history", "pending"}, {"linked_at", "2026-12-17T09:00:00Z"}}, start, true},
        {"no link time", Json::object(), start, false},
        {"garbled link time", Json{{"linked_at", "yesterday"}}, start, false},
        {"link time not text", Json{{"linked_at", 5}}, start, false},
        {"no recording start", Json{{"linked_at", "2026-12-17T09:00:00Z"}}, Json(), false},
        {"garbled recording start", Json{{"linked_at", "2026-12-17T09:00:00Z"}}, Json("soon"), false},
    };
    for (const Case& c : cases) {
        Json own = c.own;
        own["id"] = 12;
        // Device 30 is not among the own devices, so it has to survive every case. A filter that
        // dropped too much would show there.
        const Devices kept = PanicKeyShare::onlyApproved({{12, "mine"}, {30, "contact"}}, Json::array({own}), c.startedAt);
        EXPECT_EQ(idsOf(kept), c.kept ? (QList<qint64>{12, 30}) : (QList<qint64>{30})) << c.name;
    }
    // A contact's device is never dropped, whatever the own-devices list holds.
    EXPECT_EQ(idsOf(PanicKeyShare::onlyApproved({{30, "contact"}}, Json("oops"), Json())), (QList<qint64>{30}));
    // The text "30" is not the number 30, so this entry does not make device 30 an own device.
    EXPECT_EQ(idsOf(PanicKeyShare::onlyApproved({{30, "contact"}}, Json::array({Json{{"id", "30"}}}), Json())),
              (QList<qint64>{30}));
}

TEST(PanicKeyShareRules, SoonDelaysSpreadTheDevicesOverFourSlots) {
    // The delay is 5 s plus 4 s times the id modulo 4: id 6 leaves 2 and waits 13 s, id 11 leaves
    // 3 and waits 17 s. Without an id the shortest delay applies.
    EXPECT_EQ(PanicKeyShare::soonDelay(std::nullopt), 5s);
    EXPECT_EQ(PanicKeyShare::soonDelay(4), 5s);
    EXPECT_EQ(PanicKeyShare::soonDelay(5), 9s);
    EXPECT_EQ(PanicKeyShare::soonDelay(6), 13s);
    EXPECT_EQ(PanicKeyShare::soonDelay(11), 17s);
}

namespace {

// Runs passes in a real session against a scripted server. The default replies offer holders of
// every sort, so a test mostly has to add its recordings and the replies to its posts.
class PanicKeyShareTest : public test::SessionHarness {
protected:
    std::shared_ptr<test::FakePanicClock> clock = std::make_shared<test::FakePanicClock>();
    QByteArray key = crypto::randomBytes(32);
    DeviceKeys laptop = DeviceKeys::generate();   // own device 12, linked before the recordings
    DeviceKeys late = DeviceKeys::generate();     // own device 13, linked after them
    DeviceKeys friendly = DeviceKeys::generate(); // a watching contact's device 20
    // Position in the server's request log where the session's start ends; panicRequests counts
    // from here.
    qsizetype startRequests = 0;

    void SetUp() override {
        // Must be in place before the session starts, because the start already plans a pass 20 s
        // ahead. On this clock that pass stays put until a test advances the time.
        panic_jobs::setClockForTest(clock);
        // No groups means a device without chats, which brings about the device lookup awaited
        // below.
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        openSession(QStringLiteral("msg_key_share"));
        await(session->start());
        // The holder list below needs this device's public key, so the test cannot go on without
        // keys.
        ASSERT_TRUE(session->keys());
        // A device without chats looks once at the account's devices, for the history it may wait for.
        ASSERT_TRUE(test::waitUntil([&] { return server.count("GET", "/api/v1/devices") == 1; }));
        // Taken only once the device lookup has arrived. Otherwise that request could land after
        // the mark and be counted as one of a pass.
        startRequests = server.requests().size();
        // Five holders: this device, 12 and 13 of the same account, contact device 20 that may
        // watch, and 21 with neither flag. Of these, only 12 and 20 should end up with a key for a
        // recording begun at kStart.
        server.on("GET", "/api/v1/panic/holders",
                  Reply::json(Json{{"devices", Json::array({
                                                   Json{{"device_id", kMyDevice}, {"identity_key", session->keys()->publicB64()}, {"mine", true}},
                                                   Json{{"device_id", 12}, {"identity_key", laptop.publicB64()}, {"mine", true}},
                                                   Json{{"device_id", 13}, {"identity_key", late.publicB64()}, {"mine", true}},
                                                   Json{{"device_id", 20}, {"identity_key", friendly.publicB64()}, {"can_watch", true}},
                                                   Json{{"device_id", 21}, {"identity_key", friendly.publicB64()}},
                                               })}}));
        // No entry carries a history answer, so link times decide: 12 was linked weeks before
        // kStart, 13 an hour after it.
        server.on("GET", "/api/v1/devices",
                  Reply::json(Json{{"devices", Json::array({
                                                   Json{{"id", kMyDevice}, {"linked_at", "2026-01-01T00:00:00Z"}},
                                                   Json{{"id", 12}, {"linked_at", "2026-12-01T00:00:00Z"}},
                                                   Json{{"id", 13}, {"linked_at", "2026-12-17T11:00:00Z"}},
                                               })}}));
    }
    void TearDown() override {
        // The session ends while its clock is still set, the reverse of the order in SetUp.
        SessionHarness::TearDown();
        panic_jobs::setClockForTest(nullptr);
    }

    // An envelope only this device can open, the usual state of a recording it has just begun. It
    // needs the session's keys, so it works only after SetUp.
    QString mine() const { return envelopeFor(key, {{kMyDevice, session->keys()->publicB64()}}); }
    Json recording(const char* id, Json sealedKeys) const {
        return Json{{"id", id}, {"sealed_keys", std::move(sealedKeys)}, {"started_at", kStart}};
    }
    // Each call replaces the list served before.
    void recordings(Json list) { server.on("GET", "/api/v1/panic/keys", Reply::json(Json{{"recordings", std::move(list)}})); }
    // Requests of the key share, after those of the session's start.
    int panicRequests() const {
        // Counts the holder and key lists, the posted envelopes and the device list, which a pass
        // needs for the link times. Requests for copies share the path prefix but are left out.
        int n = 0;
        const auto& requests = server.requests();
        for (qsizetype i = startRequests; i < requests.size(); ++i) {
            const QString& path = requests[i].path;
            if ((path.startsWith("/api/v1/panic") && path != "/api/v1/panic/copies") || path == "/api/v1/devices")
                ++n;
        }
        return n;
    }
};

}  // namespace

TEST_F(PanicKeyShareTest, SealsTheKeyOnceMoreForExactlyTheWantedDevicesThatMissIt) {
    // Sealed for device 99 alone, so this device cannot get the key out of it and has nothing to
    // pass on.
    const QString other = envelopeFor(key, {{99, laptop.publicB64()}});
    // r1 and "a/b" lack devices 12 and 20. r2 has its envelope only in the single "sealed_key"
    // field, r3 already covers both devices, r4 cannot be opened here, and the last entry is not a
    // recording at all.
    recordings(Json::array({
        recording("r1", Json::array({mine().toStdString()})),
        Json{{"id", "r2"}, {"sealed_key", mine().toStdString()}, {"started_at", kStart}},
        recording("r3", Json::array({envelopeFor(key, {{kMyDevice, session->keys()->publicB64()},
                                                       {12, laptop.publicB64()},
                                                       {20, friendly.publicB64()}})
                                         .toStdString()})),
        recording("r4", Json::array({other.toStdString()})),
        recording("a/b", Json::array({mine().toStdString()})),
        Json("junk"),
    }));
    server.on("POST", "/api/v1/panic/r1/key", Reply::json(Json::object()));
    server.on("POST", "/api/v1/panic/a/b/key", Reply::json(Json::object()));

    // The result counts recordings whose new envelope the server accepted, here r1 and "a/b", not
    // the devices reached.
    EXPECT_EQ(await(PanicKeyShare::run(*session)), 2);
    const auto posts = server.requests("POST", "/api/v1/panic/r1/key");
    ASSERT_EQ(posts.size(), 1);
    const QString envelope = QString::fromStdString(posts[0].json()["sealed_key"].get<std::string>());
    EXPECT_EQ(PanicKeyShare::sealedFor(Json(envelope.toStdString())), (QSet<qint64>{12, 20}))
        << "never this device, never the device linked after the start, never one that may not watch";
    // Naming a device in the envelope is not enough: each one must recover the very same key with
    // its own private key.
    EXPECT_EQ(PanicKey::openWith({Json(envelope.toStdString())}, 12, laptop), key);
    EXPECT_EQ(PanicKey::openWith({Json(envelope.toStdString())}, 20, friendly), key);
    // The server matches on the decoded path, where the slash in the id looks like a separator.
    // Only the raw target shows that it was sent as %2F.
    const auto odd = server.requests("POST", "/api/v1/panic/a/b/key");
    ASSERT_EQ(odd.size(), 1);
    EXPECT_TRUE(odd[0].rawTarget.contains("/panic/a%2Fb/key")) << "the id stays one path segment";
    EXPECT_EQ(server.count("POST", "/api/v1/panic/r2/key") + server.count("POST", "/api/v1/panic/r3/key") +
                  server.count("POST", "/api/v1/panic/r4/key"),
              0);
}

TEST_F(PanicKeyShareTest, AHolderWithADamagedKeyIsSkippedAndTheOthersStillGetTheKey) {
    // Devices 30 and 31 may watch, but their identity keys cannot be sealed to. They stand between
    // two good holders, so giving up at the first bad one would lose device 20.
    server.on("GET", "/api/v1/panic/holders",
              Reply::json(Json{{"devices", Json::array({
                                               Json{{"device_id", 12}, {"identity_key", laptop.publicB64()}, {"mine", true}},
                                               Json{{"device_id", 30}, {"identity_key", "not a key"}, {"can_watch", true}},
                                               Json{{"device_id", 31}, {"identity_key", "c2hvcnQ="}, {"can_watch", true}},
                                               Json{{"device_id", 20}, {"identity_key", friendly.publicB64()}, {"can_watch", true}},
                                           })}}));
    recordings(Json::array({recording("r1", Json::array({mine().toStdString()})),
                            recording("r2", Json::array({mine().toStdString()}))}));
    server.on("POST", "/api/v1/panic/r1/key", Reply::json(Json::object()));
    server.on("POST", "/api/v1/panic/r2/key", Reply::json(Json::object()));
    EXPECT_EQ(await(PanicKeyShare::run(*session)), 2);
    for (const char* path : {"/api/v1/panic/r1/key", "/api/v1/panic/r2/key"}) {
        const auto posts = server.requests("POST", path);
        ASSERT_EQ(posts.size(), 1) << path;
        // The damaged holders must not be named in the envelope either, or a later pass would take
        // them as already served.
        EXPECT_EQ(PanicKeyShare::sealedFor(posts[0].json()["sealed_key"]), (QSet<qint64>{12, 20})) << path;
    }
}

TEST_F(PanicKeyShareTest, ARefusedPostSkipsOnlyItsRecordingAndALostConnectionEndsThePass) {
    recordings(Json::array({recording("r1", Json::array({mine().toStdString()})),
                            recording("r2", Json::array({mine().toStdString()})),
                            recording("r3", Json::array({mine().toStdString()}))}));
    // A server error concerns this recording alone, so the pass goes on and r2 and r3 make up the
    // result of 2.
    server.on("POST", "/api/v1/panic/r1/key", Reply::json(Json{{"message", "no"}}, 500));
    server.on("POST", "/api/v1/panic/r2/key", Reply::json(Json::object()));
    server.on("POST", "/api/v1/panic/r3/key", Reply::json(Json::object()));
    EXPECT_EQ(await(PanicKeyShare::run(*session)), 2);

    // The connection drops while the first envelope is posted: nothing more is tried this pass.
    server.reset();
    // The reset also emptied the request log. That matters for the last count, because r2 was
    // posted in the first pass.
    recordings(Json::array({recording("r1", Json::array({mine().toStdString()})),
                            recording("r2", Json::array({mine().toStdString()}))}));
    server.on("GET", "/api/v1/panic/holders",
              Reply::json(Json{{"devices", Json::array({Json{{"device_id", 20}, {"identity_key", friendly.publicB64()}, {"can_watch", true}}})}}));
    // With no own devices listed, device 20 still counts as a contact's and stays wanted, so the
    // pass does reach the post.
    server.on("GET", "/api/v1/devices", Reply::json(Json{{"devices", Json::array()}}));
    server.on("POST", "/api/v1/panic/r1/key", Reply::hang());
    // The post for r1 never gets an answer; closing the connection from a timer is what ends it.
    // The session is the timer's context, so the timer cannot fire after the session is gone.
    QTimer::singleShot(200, session.get(), [this] { session->api().close(); });
    EXPECT_EQ(await(PanicKeyShare::run(*session)), 0);
    EXPECT_EQ(server.count("POST", "/api/v1/panic/r2/key"), 0);
    // An aborted pass has to clear the flag as well, since a pass started while it is set is
    // dropped.
    EXPECT_FALSE(PanicKeyShare::running());
}

TEST_F(PanicKeyShareTest, WithoutWantedHoldersOnlyTheHolderListIsAskedAndPassesAreSingleFlight) {
    server.on("GET", "/api/v1/panic/holders", Reply::json(Json{{"devices", Json::array()}}));
    EXPECT_EQ(await(PanicKeyShare::run(*session)), 0);
    // With nobody to seal for, the recordings and the device list are not even requested.
    EXPECT_EQ(panicRequests(), 1);

    Reply slow = Reply::json(Json{{"devices", Json::array()}});
    // Long enough that the first pass is still waiting when the second is started.
    slow.delayMs = 300;
    server.on("GET", "/api/v1/panic/holders", slow);
    auto first = PanicKeyShare::run(*session);
    // The pass marks itself as running within the call, before anything awaits it. Otherwise two
    // calls in a row could both get through.
    EXPECT_TRUE(PanicKeyShare::running());
    EXPECT_EQ(await(PanicKeyShare::run(*session)), 0) << "a second pass is dropped, not queued";
    EXPECT_EQ(await(std::move(first)), 0);
    // One request from the pass before and one from the slow pass; the dropped one sent none.
    EXPECT_EQ(panicRequests(), 2);
}

TEST_F(PanicKeyShareTest, LaterWaitsOnTheJobsClockAndEndsWithTheSession) {
    server.on("GET", "/api/v1/panic/holders", Reply::json(Json{{"devices", Json::array()}}));
    const int before = panicRequests();
    clock->advance(19s);
    EXPECT_EQ(panicRequests(), before) << "the session's start plans a pass 20 s on";
    clock->advance(1s);
    // The clock is fake but the request travels for real, so the test has to wait for it. It also
    // waits for the pass to end, or the next one could be dropped as a second flight.
    EXPECT_TRUE(test::waitUntil([&] { return panicRequests() == before + 1 && !PanicKeyShare::running(); }));

    PanicKeyShare::later(*session, PanicKeyShare::soonDelay(kMyDevice));
    // This device's delay is 17 s, so nothing may happen after 16.
    clock->advance(16s);
    EXPECT_EQ(panicRequests(), before + 1);
    clock->advance(1s);
    EXPECT_TRUE(test::waitUntil([&] { return panicRequests() == before + 2; }));

    // Planned but not yet due when the session goes away. Advancing the clock far past it must not
    // start a pass on a destroyed session.
    PanicKeyShare::later(*session, 5s);
    session->dispose();
    session.reset();
    clock->advance(60s);
    // The condition is never true, so this simply runs the event loop for 50 ms, giving a stray
    // request time to arrive. The result is of no interest.
    test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(panicRequests(), before + 2);
}
