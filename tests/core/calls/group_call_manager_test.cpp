// The group call engine against a scripted host and the hand-driven clock: the "gcall" payload table,
// device claims checked against the chat's device list, starting and joining (full calls, the payloads),
// ringing, declines, ending alone, ringing again, leaving when the network hangs, and the screen slot.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <chrono>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/calls/call_ring.h"
#include "core/calls/group_call_manager.h"
#include "core/calls/group_calls.h"
#include "core/base/console.h"
#include "core/session/payload.h"
#include "support/await.h"

namespace {

using namespace std::chrono_literals;

constexpr qint64 kGroup = 50;    // 5 members
constexpr qint64 kPair = 51;     // 2 members
constexpr qint64 kTrio = 52;     // 3 members
constexpr qint64 kMuted = 53;
constexpr qint64 kVault = 54;
constexpr qint64 kRequest = 55;
constexpr qint64 kLink = 56;
constexpr qint64 kMe = 10;        // this device
constexpr qint64 kMyMember = 1;
constexpr const char* kCallA = "aaaa";

// Starts an engine task; with the scripted host it runs to its end at once unless something hangs.
void run(QCoro::Task<void> task) { runDetached(std::move(task), "test"); }

// Waits until the test lets it go: a send or teardown that hangs.
QCoro::Task<void> hang(ClockTimer* release) { co_await qCoro(release, &ClockTimer::timeout); }

struct Record {
    QList<std::pair<qint64, Json>> sent;                 // chat, "gcall" body
    QList<std::tuple<qint64, qint64, Json>> signalled;   // device, chat, body
    QList<std::pair<qint64, GroupCallHost::LogEntry>> logs;
    QList<std::tuple<qint64, bool, bool>> over;          // chat, missed, video
    bool hangSends = false;
    bool failSends = false;
    int configAsks = 0;
    ClockTimer release;  // fired at the end of each test, so that nothing hangs for ever
};

class FakeHost : public GroupCallHost {
public:
    explicit FakeHost(Record& record) : record(record) {}
    Record& record;
    QHash<qint64, Json> chats;
    // Chat to device to member (none: the list names no member).
    QHash<qint64, QHash<qint64, std::optional<qint64>>> devices;
    std::optional<QString> mlsKey;
    Json config = Json::object();

    qint64 deviceId() const override { return kMe; }
    qint64 myIdIn(qint64) const override { return kMe; }
    QCoro::Task<qint64> myIdFor(qint64) override { co_return kMe; }
    std::optional<ChatInfo> chat(qint64 chatId) const override {
        if (!chats.contains(chatId)) return std::nullopt;
        return ChatInfo(chats.value(chatId));
    }
    std::optional<QString> mlsKeyNow(qint64, const QString&) const override { return mlsKey; }
    QCoro::Task<std::optional<QString>> mlsCallKey(qint64, QString) override { co_return mlsKey; }
    QCoro::Task<void> sendGroupCall(qint64 chatId, Json body) override {
        record.sent.append(std::make_pair(chatId, body));
        if (record.failSends) throw std::runtime_error("offline");
        if (record.hangSends) co_await hang(&record.release);
    }
    QCoro::Task<void> signal(qint64 device, qint64 chatId, Json body) override {
        record.signalled.append({device, chatId, body});
        co_return;
    }
    QCoro::Task<void> groupCallOver(qint64 chatId, bool missed, bool video) override {
        record.over.append({chatId, missed, video});
        co_return;
    }
    QCoro::Task<void> logCall(qint64 chatId, LogEntry entry) override {
        record.logs.append({chatId, entry});
        co_return;
    }
    QCoro::Task<Json> get(QString) override {
        ++record.configAsks;
        co_return config;
    }
    QCoro::Task<ChatDevice> chatDevice(qint64 chatId, qint64 device) override {
        const auto list = devices.value(chatId);
        if (!list.contains(device)) co_return ChatDevice{};
        co_return ChatDevice{true, list.value(device)};
    }
};

// Mesh media that records what the engine asks of it.
class RecordingMesh : public GroupMeshMedia {
public:
    QList<qint64>* offers;
    QList<qint64>* closed;
    bool* hangTeardown;
    ClockTimer* release;
    MeshQuality* measured;
    RecordingMesh(QList<qint64>* offers, QList<qint64>* closed, bool* hangTeardown, ClockTimer* release,
                  MeshQuality* measured)
        : offers(offers), closed(closed), hangTeardown(hangTeardown), release(release), measured(measured) {}
    QCoro::Task<MeshQuality> quality() override { co_return *measured; }
    void offer(const GroupCall&, qint64 device) override { offers->append(device); }
    QCoro::Task<void> closePeer(qint64 device) override {
        closed->append(device);
        co_return;
    }
    QCoro::Task<void> teardown() override {
        if (*hangTeardown) co_await hang(release);
    }
};

Json groupRow(qint64 id, qint64 members, Json local = Json::object()) {
    Json list = Json::array();
    for (qint64 member = 1; member <= members; ++member) {
        Json entry{{"member_id", member}, {"display_name", QStringLiteral("Member %1").arg(member)}};
        if (member == kMyMember) entry["you"] = true;
        list.push_back(entry);
    }
    local["my_member"] = kMyMember;
    return Json{{"id", id}, {"type", "group"}, {"title", "Team"}, {"member_count", members},
                {"members", list}, {"local", local}};
}

class GroupCallTest : public ::testing::Test {
protected:
    Record record;
    FakeHost* host = nullptr;
    QList<qint64> offers;
    QList<qint64> closed;
    bool hangTeardown = false;
    MeshQuality measured;
    std::unique_ptr<GroupCallManager> engine;

    void SetUp() override {
        ClockTimer::useManualTimeForTest(true);
        auto made = std::make_unique<FakeHost>(record);
        host = made.get();
        for (auto [id, count] : {std::pair{kGroup, 5}, {kPair, 2}, {kTrio, 3}, {kMuted, 3}, {kVault, 3},
                                 {kRequest, 3}, {kLink, 3}}) {
            host->chats.insert(id, groupRow(id, count));
            QHash<qint64, std::optional<qint64>> devices;
            // Device 10 + n belongs to member n (device 10 is mine, member 1); member 2 also has device 30.
            for (qint64 member = 1; member <= count; ++member) devices.insert(10 + member - 1, member);
            devices.insert(30, 2);
            host->devices.insert(id, devices);
        }
        host->chats[kMuted]["local"]["muted"] = true;
        host->chats[kVault]["local"]["vault"] = true;
        host->chats[kRequest]["request"] = true;
        host->chats[kLink]["call_link"] = true;
        engine = std::make_unique<GroupCallManager>(std::move(made));
        engine->setMesh(std::make_unique<RecordingMesh>(&offers, &closed, &hangTeardown, &record.release, &measured));
    }
    void TearDown() override {
        emit record.release.timeout();
        QCoreApplication::processEvents();
        engine.reset();
        ClockTimer::useManualTimeForTest(false);
    }

    static Json start(const QString& id, std::optional<qint64> ageSeconds, qint64 dev, Json extra = Json::object()) {
        Json body{{"k", "start"}, {"id", id}, {"video", true}, {"key", "a2V5"}, {"mode", "mesh"}, {"dev", dev}};
        if (ageSeconds) body["ts"] = payload::isoUtc(Clock::now().addSecs(-*ageSeconds));
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
        return body;
    }
    static Json join(const QString& id, qint64 dev) {
        return Json{{"k", "join"}, {"id", id}, {"dev", dev}, {"mode", "mesh"}, {"video", true}, {"c2", true}};
    }
    static Json leave(const QString& id, qint64 dev) { return Json{{"k", "leave"}, {"id", id}, {"dev", dev}}; }

    // Member n's device (10 + n - 1).
    static qint64 deviceOf(qint64 member) { return 10 + member - 1; }

    // A call in the chat that this device joined, with the given members' devices already in it.
    void joinedWith(qint64 chatId, QList<qint64> members, Json extra = Json::object()) {
        engine->onMessage(chatId, 2, false, start(QString(kCallA), 1, deviceOf(2), extra));
        for (qint64 member : members)
            if (member != 2) engine->onMessage(chatId, member, false, join(QString(kCallA), deviceOf(member)));
        if (!members.contains(2)) engine->onMessage(chatId, 2, false, leave(QString(kCallA), deviceOf(2)));
        engine->stopRinging();
        std::optional<GroupCall> known = engine->knownCall(chatId);
        if (!known) {
            known = GroupCall{QString(kCallA), chatId};
            known->key = QStringLiteral("a2V5");
            known->video = true;
        }
        run(engine->join(*known));
    }

    std::optional<QString> lastLog(qint64 chatId) {
        for (qsizetype i = record.logs.size() - 1; i >= 0; --i)
            if (record.logs[i].first == chatId) return record.logs[i].second.label;
        return QStringLiteral("<none>");
    }
};

}  // namespace

// The "gcall" table: stale payloads, unknown calls without a key, MLS keys, replacement by a newer id,
// leave and screen of an unknown call, and who is rung.
TEST_F(GroupCallTest, PayloadsMakeKnownCallsAndRingOnlyWhenFreshAndMeant) {
    // 6 h + 1 s old: ignored whatever its kind.
    engine->onMessage(kGroup, 2, false, start(QStringLiteral("s1"), 21'601, deviceOf(2)));
    EXPECT_FALSE(engine->knownCall(kGroup));
    // 61 s old: known, does not ring; 59 s old: rings.
    engine->onMessage(kGroup, 2, false, start(QStringLiteral("s2"), 61, deviceOf(2)));
    ASSERT_TRUE(engine->knownCall(kGroup));
    EXPECT_EQ(engine->knownCall(kGroup)->devices.value(deviceOf(2)), 2);
    EXPECT_TRUE(engine->knownCall(kGroup)->rungMe);
    EXPECT_FALSE(engine->ringing());
    engine->onMessage(kGroup, 2, false, start(QStringLiteral("s3"), 59, deviceOf(2)));
    EXPECT_EQ(engine->knownCall(kGroup)->id, QStringLiteral("s3"));  // the newer id replaced the record
    ASSERT_TRUE(engine->ringing());
    EXPECT_EQ(engine->ringing()->id, QStringLiteral("s3"));
    engine->stopRinging();

    // A join of an unknown call without a key is ignored; "kx": "mls" takes the chat's key.
    Json mls = join(QStringLiteral("m1"), deviceOf(3));
    engine->onMessage(kTrio, 3, false, mls);
    EXPECT_FALSE(engine->knownCall(kTrio));
    mls["kx"] = "mls";
    engine->onMessage(kTrio, 3, false, mls);
    EXPECT_FALSE(engine->knownCall(kTrio));
    host->mlsKey = QStringLiteral("bWxz");
    engine->onMessage(kTrio, 3, false, mls);
    ASSERT_TRUE(engine->knownCall(kTrio));
    EXPECT_TRUE(engine->knownCall(kTrio)->mlsKey);
    EXPECT_EQ(engine->knownCall(kTrio)->key, QStringLiteral("bWxz"));

    // Leave and screen of a call not held yet: nothing.
    engine->onMessage(kPair, 2, false, leave(QStringLiteral("x"), deviceOf(2)));
    engine->onMessage(kPair, 2, false, Json{{"k", "screen"}, {"id", "x"}, {"dev", deviceOf(2)}, {"on", true}});
    EXPECT_FALSE(engine->knownCall(kPair));
    // A body without a text id: nothing.
    engine->onMessage(kPair, 2, false, Json{{"k", "start"}, {"id", 5}, {"key", "k"}, {"dev", deviceOf(2)}});
    EXPECT_FALSE(engine->knownCall(kPair));

    // "ring": [] rings nobody; a list without me rings nobody; a list with me rings.
    engine->onMessage(kPair, 2, false, start(QStringLiteral("r1"), 1, deviceOf(2), Json{{"ring", Json::array()}}));
    EXPECT_FALSE(engine->ringing());
    EXPECT_FALSE(engine->knownCall(kPair)->rungMe);
    engine->onMessage(kPair, 2, false, start(QStringLiteral("r2"), 1, deviceOf(2), Json{{"ring", {2, 7}}}));
    EXPECT_FALSE(engine->ringing());
    engine->onMessage(kPair, 2, false, start(QStringLiteral("r3"), 1, deviceOf(2), Json{{"ring", {kMyMember}}}));
    EXPECT_TRUE(engine->ringing());
    engine->stopRinging();
    // My own other device never rings me and never counts as ringing me; a room never rings.
    host->devices[kPair].insert(12, kMyMember);
    engine->onMessage(kPair, kMyMember, true, start(QStringLiteral("r4"), 1, 12));
    EXPECT_FALSE(engine->ringing());
    EXPECT_FALSE(engine->knownCall(kPair)->rungMe);
    engine->onMessage(kLink, 2, false, start(QStringLiteral("r5"), 1, deviceOf(2), Json{{"room", true}}));
    EXPECT_FALSE(engine->ringing());
    EXPECT_TRUE(engine->knownCall(kLink)->room);
}

// A "start" time without a zone is UTC (the tests run in a zone ahead of UTC): 30 s old still rings.
TEST_F(GroupCallTest, AStartTimeWithoutAZoneIsUtc) {
    Json body = start(QStringLiteral("z1"), std::nullopt, deviceOf(2));
    body["ts"] = Clock::now().toUTC().addSecs(-30).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    engine->onMessage(kGroup, 2, false, body);
    ASSERT_TRUE(engine->ringing());
    EXPECT_EQ(engine->ringing()->id, QStringLiteral("z1"));
    engine->stopRinging();
}

// A device speaks only for itself: "start", "join", "leave" and "screen" whose "dev" the chat's device list
// does not give to the sender are dropped, and device signals carry the member the list names.
TEST_F(GroupCallTest, DeviceClaimsAreCheckedAgainstTheChatsDeviceList) {
    joinedWith(kGroup, {2, 3});
    ASSERT_EQ(engine->state(), GroupCallState::active);
    ASSERT_EQ(engine->others(), 2);
    // Member 4 claims to be member 3's device leaving, or member 2's device joining.
    engine->onMessage(kGroup, 4, false, leave(QString(kCallA), deviceOf(3)));
    EXPECT_TRUE(engine->current()->devices.contains(deviceOf(3)));
    EXPECT_TRUE(closed.isEmpty());
    engine->onMessage(kGroup, 4, false, join(QString(kCallA), 30));
    EXPECT_FALSE(engine->current()->devices.contains(30));
    // A device the chat does not have at all.
    engine->onMessage(kGroup, 4, false, join(QString(kCallA), 99));
    EXPECT_FALSE(engine->current()->devices.contains(99));
    // Member 4 takes member 2's screen slot in its name: refused.
    engine->onMessage(kGroup, 4, false, Json{{"k", "screen"}, {"id", kCallA}, {"dev", deviceOf(2)}, {"on", true}});
    EXPECT_FALSE(engine->current()->sharer);
    // Member 2's second device is its own to announce.
    engine->onMessage(kGroup, 2, false, join(QString(kCallA), 30));
    EXPECT_EQ(engine->current()->devices.value(30), 2);

    // A hello claiming another member is recorded under the member the list gives the device.
    const qint64 four = deviceOf(4);
    engine->onSignal(four, kGroup, Json{{"k", "gc-hello"}, {"id", kCallA}, {"m", kMyMember}, {"c2", true}});
    EXPECT_EQ(engine->current()->devices.value(four), 4);
    EXPECT_EQ(engine->who(*engine->current(), four), QStringLiteral("Member 4"));
    EXPECT_TRUE(offers.isEmpty() || !offers.contains(99));
    // A signal from a device outside the chat is dropped.
    engine->onSignal(99, kGroup, Json{{"k", "gc-hello"}, {"id", kCallA}, {"m", 3}});
    EXPECT_FALSE(engine->current()->devices.contains(99));
    // A decline counts for the member of the sending device, not the one it names.
    engine->onSignal(four, kGroup, Json{{"k", "gc-decline"}, {"id", kCallA}, {"m", 3}});
    EXPECT_EQ(engine->current()->declined, (QSet<QString>{QStringLiteral("4")}));
    // Signals of another call or chat are dropped.
    engine->onSignal(four, kGroup, Json{{"k", "gc-decline"}, {"id", "other"}, {"m", 4}});
    engine->onSignal(deviceOf(2), kTrio, Json{{"k", "gc-decline"}, {"id", kCallA}, {"m", 2}});
    EXPECT_EQ(engine->current()->declined.size(), 1);
}

// Starting sends "start" with the key or the MLS mark, mode "mesh", the device and the people to ring,
// then joins; a room outside a call-link chat is a voice call; rooms send "ring": [] and "room": true.
TEST_F(GroupCallTest, StartSendsTheStartPayloadAndJoins) {
    run(engine->start(kGroup, true, QList<qint64>{2, 3}));
    ASSERT_EQ(record.sent.size(), 2);
    const Json& first = record.sent[0].second;
    EXPECT_EQ(json::string(first, "k"), QStringLiteral("start"));
    EXPECT_EQ(json::string(first, "id").size(), 32);
    EXPECT_EQ(QByteArray::fromBase64(json::string(first, "key").toLatin1()).size(), 32);
    EXPECT_FALSE(first.contains("kx"));
    EXPECT_EQ(first["mode"], "mesh");
    EXPECT_EQ(first["dev"], kMe);
    EXPECT_EQ(first["ring"], Json::array({2, 3}));
    EXPECT_FALSE(first.contains("room"));
    const Json& second = record.sent[1].second;
    EXPECT_EQ(second, (Json{{"k", "join"}, {"id", first["id"]}, {"dev", kMe}, {"mode", "mesh"}, {"video", true}, {"c2", true}}));
    EXPECT_EQ(engine->state(), GroupCallState::active);
    EXPECT_EQ(engine->current()->ring, (QSet<qint64>{2, 3}));
    EXPECT_EQ(engine->current()->devices.value(kMe), kMyMember);
    EXPECT_GE(record.configAsks, 1);
    run(engine->leave());
    EXPECT_EQ(engine->state(), GroupCallState::idle);

    record.sent.clear();
    host->mlsKey = QStringLiteral("bWxz");
    run(engine->start(kTrio, true, std::nullopt, true));  // not a call-link chat: a voice room
    ASSERT_FALSE(record.sent.isEmpty());
    const Json& room = record.sent[0].second;
    EXPECT_EQ(room["kx"], "mls");
    EXPECT_FALSE(room.contains("key"));
    EXPECT_EQ(room["video"], false);
    EXPECT_EQ(room["ring"], Json::array());
    EXPECT_EQ(room["room"], true);
    EXPECT_EQ(record.sent[1].second["kx"], "mls");
    EXPECT_EQ(record.sent[1].second["room"], true);
    // Starting again while in a call does nothing.
    const auto count = record.sent.size();
    run(engine->start(kGroup, false, std::nullopt));
    EXPECT_EQ(record.sent.size(), count);
}

// A video call of 8 devices is full; one of 7 can be joined. A call on the call server cannot be joined
// while the server is not set up.
TEST_F(GroupCallTest, AFullCallAndACallServerCallAreRefused) {
    auto callOf = [](qint64 devices, QString mode) {
        GroupCall call{QStringLiteral("big%1").arg(devices), kGroup};
        call.video = true;
        call.key = QStringLiteral("a2V5");
        call.mode = mode;
        for (qint64 device = 100; device < 100 + devices; ++device) call.devices.insert(device, std::nullopt);
        return call;
    };
    run(engine->join(callOf(8, QStringLiteral("mesh"))));
    EXPECT_EQ(engine->error(), QStringLiteral("This call is full (8 people)."));
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_TRUE(engine->knownCall(kGroup));
    EXPECT_TRUE(record.sent.isEmpty());

    run(engine->join(callOf(3, QStringLiteral("livekit"))));
    EXPECT_EQ(engine->error(), QStringLiteral("This call needs our call server, which isn't set up yet."));
    EXPECT_EQ(engine->state(), GroupCallState::idle);

    run(engine->join(callOf(7, QStringLiteral("mesh"))));
    EXPECT_EQ(engine->error(), QString());
    EXPECT_EQ(engine->state(), GroupCallState::active);
    EXPECT_EQ(engine->people(), 8);
    // This device (10) offers to every device with a greater id.
    EXPECT_EQ(offers, (QList<qint64>{100, 101, 102, 103, 104, 105, 106}));
}

// The server's limits replace the defaults one by one; a voice call has its own limit.
TEST_F(GroupCallTest, LimitsComeFromTheServer) {
    host->config = Json{{"group", {{"max_video", 3}}}, {"livekit", false}};
    run(engine->loadLimits());
    EXPECT_EQ(engine->limits().maxVideo, 3);
    EXPECT_EQ(engine->limits().maxVoice, 32);
    EXPECT_EQ(engine->limits().meshVideo, 4);
    GroupCall call{QStringLiteral("v"), kGroup};
    call.key = QStringLiteral("a2V5");
    call.video = true;
    for (qint64 device : {20, 21, 22}) call.devices.insert(device, std::nullopt);
    run(engine->join(call));
    EXPECT_EQ(engine->error(), QStringLiteral("This call is full (3 people)."));
    call.video = false;
    call.id = QStringLiteral("w");
    run(engine->join(call));
    EXPECT_EQ(engine->state(), GroupCallState::active);
}

// How long a call rings by its age; muted, hidden and request chats, and a device in another call.
TEST_F(GroupCallTest, RingTimeAndWhereNothingRings) {
    const QDateTime now = Clock::now();
    struct Case {
        std::optional<qint64> age;
        std::chrono::milliseconds left;
    } cases[] = {{50, 10s}, {5, 55s}, {-30, 60s}, {std::nullopt, 60s}, {70, 10s}};
    for (const Case& one : cases) {
        const std::optional<QDateTime> start = one.age ? std::optional(now.addSecs(-*one.age)) : std::nullopt;
        EXPECT_EQ(group_calls::groupRingLeft(start, now), one.left) << (one.age ? *one.age : -1);
    }

    // A start 50 s old rings for 10 s.
    engine->onMessage(kGroup, 2, false, start(QStringLiteral("g"), 50, deviceOf(2)));
    ASSERT_TRUE(engine->ringing());
    ClockTimer::advanceForTest(9'900ms);
    EXPECT_TRUE(engine->ringing());
    ClockTimer::advanceForTest(100ms);
    EXPECT_FALSE(engine->ringing());

    for (qint64 chat : {kMuted, kVault}) {
        engine->onMessage(chat, 2, false, start(QStringLiteral("q"), 1, deviceOf(2)));
        EXPECT_TRUE(engine->knownCall(chat)) << chat;
        EXPECT_FALSE(engine->ringing()) << chat;
    }
    // A request chat logs one silenced line per call id.
    engine->onMessage(kRequest, 2, false, start(QStringLiteral("q1"), 1, deviceOf(2)));
    engine->onMessage(kRequest, 2, false, start(QStringLiteral("q1"), 1, deviceOf(2)));
    engine->onMessage(kRequest, 2, false, start(QStringLiteral("q2"), 1, deviceOf(2)));
    EXPECT_FALSE(engine->ringing());
    ASSERT_EQ(record.logs.size(), 2);
    EXPECT_EQ(record.logs[0].second.label, QStringLiteral("Silenced call (not accepted yet)"));
    EXPECT_EQ(record.logs[0].second.outgoing, false);

    // While in another call nothing rings.
    joinedWith(kTrio, {2});
    engine->onMessage(kGroup, 2, false, start(QStringLiteral("g2"), 1, deviceOf(2)));
    EXPECT_FALSE(engine->ringing());
}

// Declining stops ringing and tells every device of the call except this one; the call is later logged
// as missed. The last device leaving a call that rang here and was not joined reports it missed.
TEST_F(GroupCallTest, DecliningAndAMissedCall) {
    engine->onMessage(kGroup, 2, false, start(QStringLiteral("d"), 1, deviceOf(2)));
    engine->onMessage(kGroup, 3, false, join(QStringLiteral("d"), deviceOf(3)));
    ASSERT_TRUE(engine->ringing());
    const int asks = static_cast<int>(CallRing::instance().asked().size());
    engine->decline();
    EXPECT_FALSE(engine->ringing());
    ASSERT_GE(CallRing::instance().asked().size(), asks + 2);
    ASSERT_EQ(record.signalled.size(), 2);
    for (const auto& [device, chat, body] : record.signalled) {
        EXPECT_NE(device, kMe);
        EXPECT_EQ(chat, kGroup);
        EXPECT_EQ(body, (Json{{"k", "gc-decline"}, {"id", "d"}, {"m", kMyMember}}));
    }
    engine->onMessage(kGroup, 2, false, leave(QStringLiteral("d"), deviceOf(2)));
    EXPECT_TRUE(record.over.isEmpty());
    engine->onMessage(kGroup, 3, false, leave(QStringLiteral("d"), deviceOf(3)));
    ASSERT_EQ(record.over.size(), 1);
    EXPECT_EQ(record.over[0], std::make_tuple(kGroup, true, true));
    EXPECT_FALSE(engine->knownCall(kGroup));

    // A room, or a call this device joined, is never missed; the last leave stops its ringing.
    engine->onMessage(kLink, 2, false, start(QStringLiteral("room"), 1, deviceOf(2), Json{{"room", true}}));
    engine->onMessage(kLink, 2, false, leave(QStringLiteral("room"), deviceOf(2)));
    EXPECT_EQ(std::get<1>(record.over.back()), false);
    engine->onMessage(kTrio, 2, false, start(QStringLiteral("t"), 1, deviceOf(2)));
    EXPECT_TRUE(engine->ringing());
    engine->onMessage(kTrio, 2, false, leave(QStringLiteral("t"), deviceOf(2)));
    EXPECT_FALSE(engine->ringing());
    EXPECT_EQ(std::get<1>(record.over.back()), true);
}

// The starter gives up when everyone it rang declined: a pair at the first decline, a ring list when both
// listed members declined, everyone when count - 1 did; after someone joined a decline is only recorded.
TEST_F(GroupCallTest, DeclinesEndTheStartersCallWhenEveryoneRungDeclined) {
    run(engine->start(kPair, false, std::nullopt));
    engine->onSignal(deviceOf(2), kPair,
                     Json{{"k", "gc-decline"}, {"id", engine->current()->id}, {"m", 2}});
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_EQ(engine->why(), QStringLiteral("They declined"));
    EXPECT_EQ(lastLog(kPair), QStringLiteral("Declined"));

    run(engine->start(kGroup, true, QList<qint64>{2, 3}));
    QString id = engine->current()->id;
    engine->onSignal(deviceOf(4), kGroup, Json{{"k", "gc-decline"}, {"id", id}, {"m", 4}});  // not rung
    engine->onSignal(deviceOf(2), kGroup, Json{{"k", "gc-decline"}, {"id", id}, {"m", 2}});
    EXPECT_EQ(engine->state(), GroupCallState::active);
    engine->onSignal(deviceOf(3), kGroup, Json{{"k", "gc-decline"}, {"id", id}, {"m", 3}});
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_EQ(engine->why(), QStringLiteral("Everyone declined"));

    run(engine->start(kGroup, true, std::nullopt));
    id = engine->current()->id;
    for (qint64 member : {2, 3, 4}) {
        engine->onSignal(deviceOf(member), kGroup, Json{{"k", "gc-decline"}, {"id", id}, {"m", member}});
        EXPECT_EQ(engine->state(), GroupCallState::active) << member;
    }
    // Member 2's second device declining again does not count twice.
    engine->onSignal(30, kGroup, Json{{"k", "gc-decline"}, {"id", id}, {"m", 2}});
    EXPECT_EQ(engine->state(), GroupCallState::active);
    engine->onMessage(kGroup, 5, false, join(id, deviceOf(5)));
    engine->onSignal(deviceOf(5), kGroup, Json{{"k", "gc-decline"}, {"id", id}, {"m", 5}});
    EXPECT_EQ(engine->state(), GroupCallState::active);
    EXPECT_TRUE(engine->current()->declined.contains(QStringLiteral("5")));
}

// Alone: 60 s without anyone is "No one joined"; in a group of 3 or more the last other leaving ends the
// call 5 s later; in a pair at once; a room never ends for being alone and logs its length from the join.
TEST_F(GroupCallTest, EndingAlone) {
    run(engine->start(kGroup, false, std::nullopt));
    ClockTimer::advanceForTest(59s);
    EXPECT_EQ(engine->state(), GroupCallState::active);
    ClockTimer::advanceForTest(1s);
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_EQ(engine->why(), QStringLiteral("No one joined"));
    EXPECT_EQ(lastLog(kGroup), QStringLiteral("No answer"));

    joinedWith(kTrio, {2, 3});
    EXPECT_TRUE(engine->someoneCame());
    ClockTimer::advanceForTest(10s);
    engine->onMessage(kTrio, 2, false, leave(QString(kCallA), deviceOf(2)));
    ClockTimer::advanceForTest(10s);
    EXPECT_EQ(engine->state(), GroupCallState::active);
    engine->onMessage(kTrio, 3, false, leave(QString(kCallA), deviceOf(3)));
    ClockTimer::advanceForTest(4'900ms);
    EXPECT_EQ(engine->state(), GroupCallState::active);
    ClockTimer::advanceForTest(100ms);
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_EQ(engine->why(), QStringLiteral("Everyone else left"));
    ASSERT_FALSE(record.logs.isEmpty());
    EXPECT_EQ(record.logs.back().second.label, std::nullopt);
    EXPECT_EQ(record.logs.back().second.seconds, 25);

    // Someone coming back within the 5 s keeps the call.
    joinedWith(kGroup, {2});
    engine->onMessage(kGroup, 2, false, leave(QString(kCallA), deviceOf(2)));
    ClockTimer::advanceForTest(3s);
    engine->onMessage(kGroup, 3, false, join(QString(kCallA), deviceOf(3)));
    ClockTimer::advanceForTest(10s);
    EXPECT_EQ(engine->state(), GroupCallState::active);
    run(engine->leave());

    joinedWith(kPair, {2});
    engine->onMessage(kPair, 2, false, leave(QString(kCallA), deviceOf(2)));
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_EQ(engine->why(), QStringLiteral("They left the call"));

    run(engine->start(kLink, false, std::nullopt, true));
    ClockTimer::advanceForTest(120s);
    EXPECT_EQ(engine->state(), GroupCallState::active);
    run(engine->leave());
    EXPECT_EQ(record.logs.back().second.seconds, 120);
    EXPECT_EQ(record.logs.back().second.label, std::nullopt);
}

// Ringing again: more people clear their declines and restart the 60-second wait; none rings everyone
// and forgets every decline.
TEST_F(GroupCallTest, RingingAgain) {
    run(engine->start(kGroup, false, QList<qint64>{2}));
    const QString id = engine->current()->id;
    engine->onSignal(deviceOf(4), kGroup, Json{{"k", "gc-decline"}, {"id", id}});
    engine->onSignal(deviceOf(5), kGroup, Json{{"k", "gc-decline"}, {"id", id}});
    ClockTimer::advanceForTest(50s);
    record.sent.clear();
    run(engine->ringAgain(QList<qint64>{4, 3}));
    EXPECT_EQ(engine->current()->ring, (QSet<qint64>{2, 3, 4}));
    EXPECT_EQ(engine->current()->declined, (QSet<QString>{QStringLiteral("5")}));
    ASSERT_EQ(record.sent.size(), 1);
    EXPECT_EQ(record.sent[0].second,
              (Json{{"k", "start"}, {"id", id}, {"video", false}, {"key", record.sent[0].second["key"]},
                    {"mode", "mesh"}, {"dev", kMe}, {"ring", {4, 3}}}));
    ClockTimer::advanceForTest(59s);
    EXPECT_EQ(engine->state(), GroupCallState::active);
    run(engine->ringAgain(std::nullopt));
    EXPECT_FALSE(engine->current()->ring);
    EXPECT_TRUE(engine->current()->declined.isEmpty());
    EXPECT_FALSE(record.sent.back().second.contains("ring"));
    ClockTimer::advanceForTest(60s);
    EXPECT_EQ(engine->state(), GroupCallState::idle);

    // A failing send fails to the caller.
    run(engine->start(kGroup, false, std::nullopt));
    record.failSends = true;
    EXPECT_THROW(test::await(engine->ringAgain(std::nullopt)), std::exception);
}

// Leaving ends idle even when the "leave" send and the teardown hang: 5 s and 8 s at most.
TEST_F(GroupCallTest, LeavingEndsIdleWhenTheNetworkHangs) {
    joinedWith(kGroup, {2});
    record.hangSends = true;
    hangTeardown = true;
    run(engine->leave());
    EXPECT_EQ(engine->state(), GroupCallState::active);
    run(engine->leave());  // a second leave while one runs does nothing
    ClockTimer::advanceForTest(5s);
    EXPECT_TRUE(engine->inCall());
    ClockTimer::advanceForTest(8s);
    EXPECT_FALSE(engine->inCall());
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_EQ(record.sent.back().second, (Json{{"k", "leave"}, {"id", kCallA}, {"dev", kMe}}));
    // The failing join leaves with the plain error.
    record.hangSends = false;
    hangTeardown = false;
    record.failSends = true;
    GroupCall call{QStringLiteral("f"), kTrio};
    call.key = QStringLiteral("a2V5");
    run(engine->join(call));
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_EQ(engine->error(), QStringLiteral("Call failed: offline"));
}

// The screen slot: the earlier claim wins, a tie goes to the smaller device, a holder that left loses.
TEST_F(GroupCallTest, TheScreenSlotGoesToTheEarlierClaim) {
    const QDateTime t = QDateTime::fromString(QStringLiteral("2026-12-17T12:00:00Z"), Qt::ISODate);
    GroupCall call;
    call.devices = {{20, 2}, {30, 3}};
    EXPECT_TRUE(call.claimScreen(30, t));
    EXPECT_FALSE(call.claimScreen(20, t.addSecs(1)));
    EXPECT_TRUE(call.claimScreen(20, t));  // same instant, smaller id
    EXPECT_FALSE(call.claimScreen(30, t));
    EXPECT_TRUE(call.claimScreen(30, t.addSecs(-1)));  // earlier
    call.devices.remove(30);
    EXPECT_TRUE(call.claimScreen(20, t.addSecs(5)));  // the holder left
    call.dropScreen(30);
    EXPECT_EQ(call.sharer, 20);
    call.dropScreen(20);
    EXPECT_FALSE(call.sharer);

    // Through the wire: another device's claim and its release.
    joinedWith(kGroup, {2, 3});
    engine->onMessage(kGroup, 3, false,
                      Json{{"k", "screen"}, {"id", kCallA}, {"dev", deviceOf(3)}, {"on", true}, {"since", "nonsense"}});
    EXPECT_EQ(engine->current()->sharer, deviceOf(3));
    EXPECT_EQ(engine->current()->sharingSince, Clock::now().toUTC());
    engine->onMessage(kGroup, 2, false, Json{{"k", "screen"}, {"id", kCallA}, {"dev", deviceOf(2)}, {"on", false}});
    EXPECT_EQ(engine->current()->sharer, deviceOf(3));
    engine->onMessage(kGroup, 3, false, Json{{"k", "screen"}, {"id", kCallA}, {"dev", deviceOf(3)}, {"on", false}});
    EXPECT_FALSE(engine->current()->sharer);
}

// A "join" of a device this one offers to gets a hello and an offer; a "gc-hello" of a greater device
// without a peer gets an offer; a "leave" closes the device's peer.
TEST_F(GroupCallTest, JoinsGetHellosAndOffers) {
    joinedWith(kGroup, {});
    record.signalled.clear();
    offers.clear();
    engine->onMessage(kGroup, 3, false, join(QString(kCallA), deviceOf(3)));
    ASSERT_EQ(record.signalled.size(), 1);
    EXPECT_EQ(std::get<0>(record.signalled[0]), deviceOf(3));
    EXPECT_EQ(std::get<2>(record.signalled[0]),
              (Json{{"k", "gc-hello"}, {"id", kCallA}, {"m", kMyMember}, {"c2", true}}));
    EXPECT_EQ(offers, QList<qint64>{deviceOf(3)});
    EXPECT_TRUE(engine->current()->cam2.contains(deviceOf(3)));
    engine->onSignal(deviceOf(4), kGroup, Json{{"k", "gc-hello"}, {"id", kCallA}, {"m", 4}});
    EXPECT_EQ(offers, (QList<qint64>{deviceOf(3), deviceOf(4)}));
    engine->onMessage(kGroup, 3, false, leave(QString(kCallA), deviceOf(3)));
    EXPECT_EQ(closed, QList<qint64>{deviceOf(3)});
}

// A "mode" to the call server while joined leaves the call when the server is not set up.
TEST_F(GroupCallTest, AMoveToTheCallServerWithoutOneLeaves) {
    joinedWith(kGroup, {2});
    engine->onMessage(kGroup, 2, false, Json{{"k", "mode"}, {"id", kCallA}, {"mode", "livekit"}, {"why", "size"}});
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_EQ(engine->error(), QStringLiteral("This call needs our call server, which isn't set up yet."));
    EXPECT_EQ(engine->knownCall(kGroup)->mode, QStringLiteral("livekit"));
}

// Disposing ends the call without a word to the others and nothing notifies afterwards.
TEST_F(GroupCallTest, DisposeEndsEverythingQuietly) {
    joinedWith(kGroup, {2});
    record.sent.clear();
    int notified = 0;
    QObject::connect(engine.get(), &GroupCallManager::changed, [&notified] { ++notified; });
    engine->dispose();
    EXPECT_FALSE(engine->inCall());
    ClockTimer::advanceForTest(120s);
    engine->onMessage(kGroup, 2, false, leave(QString(kCallA), deviceOf(2)));
    EXPECT_TRUE(record.sent.isEmpty());
    EXPECT_EQ(notified, 0);
}

// With the call server set up, the 5th device of a video call moves it at once and the move is announced;
// the server's room cannot be joined yet, so the move fails with its reason. Without the server the call
// stays in mesh.
TEST_F(GroupCallTest, SizeMovesAnnounceTheCallServer) {
    joinedWith(kGroup, {2, 3, 4, 5});
    EXPECT_EQ(engine->people(), 5);
    EXPECT_EQ(engine->current()->mode, QStringLiteral("mesh"));
    for (const auto& [chat, body] : record.sent) EXPECT_NE(body["k"], "mode");
    run(engine->leave());

    host->config = Json{{"livekit", true}};
    record.sent.clear();
    joinedWith(kGroup, {2, 3, 4, 5});
    Json announced;
    for (const auto& [chat, body] : record.sent)
        if (body["k"] == "mode") announced = body;
    EXPECT_EQ(announced, (Json{{"k", "mode"}, {"id", kCallA}, {"mode", "livekit"}, {"why", "size"}}));
    EXPECT_EQ(engine->current()->mode, QStringLiteral("livekit"));
    EXPECT_EQ(engine->rules().why(), QStringLiteral("size"));
    EXPECT_FALSE(engine->switching());
    EXPECT_EQ(engine->error(), QStringLiteral("Couldn't move the call: Our call server isn't available."));
}

// Three bad checks in a row (12 % loss) move a mesh call to the server; a web device keeps it in mesh.
TEST_F(GroupCallTest, BadQualityThreeTimesMovesTheCall) {
    host->config = Json{{"livekit", true}};
    measured.peers = 2;
    measured.worstLoss = 0.12;
    measured.viaRelay = true;
    joinedWith(kTrio, {2});
    ClockTimer::advanceForTest(10s);
    EXPECT_EQ(engine->current()->mode, QStringLiteral("mesh"));
    EXPECT_EQ(engine->route(), QStringLiteral("Via server"));
    ClockTimer::advanceForTest(5s);
    EXPECT_EQ(engine->current()->mode, QStringLiteral("livekit"));
    EXPECT_EQ(engine->rules().why(), QStringLiteral("quality"));
    EXPECT_EQ(record.sent.back().second["why"], "quality");
    run(engine->leave());

    Json web = join(QString(kCallA), deviceOf(3));
    web["web"] = true;
    joinedWith(kGroup, {2});
    engine->onMessage(kGroup, 3, false, web);
    ClockTimer::advanceForTest(90s);
    EXPECT_EQ(engine->current()->mode, QStringLiteral("mesh")) << "a web device keeps the call in mesh";
}

// A "mode" from another device is followed with its reason and never announced again.
TEST_F(GroupCallTest, AReceivedModeIsFollowedWithoutAnnouncingIt) {
    host->config = Json{{"livekit", true}};
    joinedWith(kGroup, {2});
    record.sent.clear();
    engine->onMessage(kGroup, 2, false, Json{{"k", "mode"}, {"id", kCallA}, {"mode", "livekit"}, {"why", "size"}});
    EXPECT_TRUE(record.sent.isEmpty());
    EXPECT_EQ(engine->current()->mode, QStringLiteral("livekit"));
    EXPECT_EQ(engine->rules().mode(), QStringLiteral("livekit"));
    EXPECT_EQ(engine->rules().why(), QStringLiteral("size"));
    EXPECT_EQ(engine->error(), QStringLiteral("Couldn't move the call: Our call server isn't available."));
    // The same mode again changes nothing.
    engine->onMessage(kGroup, 2, false, Json{{"k", "mode"}, {"id", kCallA}, {"mode", "livekit"}, {"why", "quality"}});
    EXPECT_EQ(engine->rules().why(), QStringLiteral("size"));
    // Back to mesh: followed at once, the mesh offers to the greater devices again.
    offers.clear();
    engine->onMessage(kGroup, 2, false, Json{{"k", "mode"}, {"id", kCallA}, {"mode", "mesh"}, {"why", nullptr}});
    EXPECT_EQ(engine->current()->mode, QStringLiteral("mesh"));
    EXPECT_EQ(offers, QList<qint64>{deviceOf(2)});
    EXPECT_TRUE(record.sent.isEmpty());
}

// While a move runs, the size and quality checks do nothing; once it ends they run again.
TEST_F(GroupCallTest, ChecksWaitWhileTheCallMoves) {
    host->config = Json{{"livekit", true}};
    joinedWith(kGroup, {2});
    engine->onMessage(kGroup, 2, false, Json{{"k", "mode"}, {"id", kCallA}, {"mode", "livekit"}, {"why", "size"}});
    ASSERT_EQ(engine->current()->mode, QStringLiteral("livekit"));
    // Back to mesh, with the media's teardown hanging: the move stays under way.
    hangTeardown = true;
    engine->onMessage(kGroup, 2, false, Json{{"k", "mode"}, {"id", kCallA}, {"mode", "mesh"}, {"why", nullptr}});
    ASSERT_TRUE(engine->switching());
    measured.peers = 1;
    measured.worstLoss = 0.5;
    measured.viaRelay = true;
    for (qint64 member : {3, 4, 5}) engine->onMessage(kGroup, member, false, join(QString(kCallA), deviceOf(member)));
    ClockTimer::advanceForTest(20s);
    EXPECT_EQ(engine->rules().badChecks(), 0);
    EXPECT_EQ(engine->route(), QStringLiteral("Direct"));
    EXPECT_EQ(engine->rules().mode(), QStringLiteral("mesh"));
    record.sent.clear();

    hangTeardown = false;
    emit record.release.timeout();
    QCoreApplication::processEvents();
    EXPECT_FALSE(engine->switching());
    ClockTimer::advanceForTest(30s);
    ASSERT_FALSE(record.sent.isEmpty());
    EXPECT_EQ(record.sent.front().second,
              (Json{{"k", "mode"}, {"id", kCallA}, {"mode", "livekit"}, {"why", "size"}}));
}

// Two room calls in one chat: a device alone in its call goes over to the call whose id sorts first or that
// holds more than one device, without its screen seeing it leave; otherwise it answers the other's start
// once with its own call's.
TEST_F(GroupCallTest, TwoRoomCallsInOneChatMeetInOne) {
    struct Case {
        const char* name;
        QString theirs;
        QList<qint64> theirDevices;  // the devices whose start of their call arrives, in order (device n + 9 is member n's)
        bool someoneWithMe;          // another device joined my call first
        bool moves;
    };
    const Case cases[] = {
        {"theirs sorts first", QStringLiteral("0000"), {11}, false, true},
        {"mine sorts first", QStringLiteral("zzzz"), {11}, false, false},
        {"theirs holds two devices", QStringLiteral("zzzz"), {11, 12}, false, true},
        {"I am not alone", QStringLiteral("0000"), {12}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record.sent.clear();
        run(engine->start(kLink, false, std::nullopt, true));
        ASSERT_EQ(engine->state(), GroupCallState::active);
        const QString mine = engine->current()->id;
        if (c.someoneWithMe) engine->onMessage(kLink, 2, false, join(mine, deviceOf(2)));
        bool droppedTheCall = false;
        const auto watch = QObject::connect(engine.get(), &GroupCallManager::changed, [&] {
            if (!engine->current()) droppedTheCall = true;
        });
        record.sent.clear();
        for (qint64 device : c.theirDevices)
            engine->onMessage(kLink, device - 9, false, start(c.theirs, 1, device, Json{{"room", true}, {"ring", Json::array()}}));
        // Their start again: answered at most once.
        engine->onMessage(kLink, c.theirDevices.last() - 9, false,
                          start(c.theirs, 1, c.theirDevices.last(), Json{{"room", true}, {"ring", Json::array()}}));
        QObject::disconnect(watch);
        QStringList kinds;
        for (const auto& [chat, body] : record.sent) kinds << json::string(body, "k") + u' ' + json::string(body, "id");
        if (c.moves) {
            EXPECT_EQ(engine->current()->id, c.theirs);
            EXPECT_EQ(engine->state(), GroupCallState::active);
            EXPECT_EQ(kinds, (QStringList{"leave " + mine, "join " + c.theirs})) << kinds.join(", ").toStdString();
            EXPECT_FALSE(droppedTheCall);
        } else {
            EXPECT_EQ(engine->current()->id, mine);
            EXPECT_EQ(kinds, QStringList{"start " + mine}) << kinds.join(", ").toStdString();
            ASSERT_EQ(record.sent.size(), 1);
            EXPECT_EQ(record.sent[0].second["room"], true);
            EXPECT_EQ(record.sent[0].second["ring"], Json::array());
            EXPECT_EQ(record.sent[0].second["dev"], kMe);
            // Their call is the chat's newest now; mine still hears who joins it.
            engine->onMessage(kLink, 2, false, join(mine, 30));
            EXPECT_TRUE(engine->current()->devices.contains(30));
        }
        run(engine->leave());
        ASSERT_EQ(engine->state(), GroupCallState::idle);
    }
}
