// A group call end to end: three people's sessions on the devserver hosted in-process, their group call
// engines announcing the call in sealed chat payloads and connecting device to device with sealed
// signals, and the sound of test microphones flowing over the loopback address in a full mesh.
#include <gtest/gtest.h>

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/calls/calls.h"
#include "core/calls/group_call_manager.h"
#include "core/calls/group_mesh.h"
#include "core/session/session.h"
#include "devserver/dev_server.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/group_call_doubles.h"
#include "support/sessions.h"

namespace {

using namespace std::chrono_literals;
using test::Side;

class GroupMeshCallTest : public test::DevServerPeopleTest {
protected:
    Side ann, bob, cy;
    qint64 chatId = 0;
    QTimer pump;

    static void SetUpTestSuite() {
        rtctest::useLoopbackOnly();
        rtc::MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    }

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        rtc::MediaDevices::setFakeDevices({{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}});
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cy, QStringLiteral("cy"));
        chatId = server.state().addChat(QStringLiteral("group"), QStringLiteral("Team"), ann.userId,
                                        {bob.userId, cy.userId}).id;
        for (Side* side : {&ann, &bob, &cy}) openSession(*side);
        // The calls' own timers (alone, heal, size) stay still: only the network runs.
        ClockTimer::useManualTimeForTest(true);
        // Each session's engine exists before anything arrives, as the home shell makes it at sign-in.
        for (Side* side : {&ann, &bob, &cy}) groupCallsFor(*side->session);
        QObject::connect(&pump, &QTimer::timeout, [this] {
            for (Side* side : {&ann, &bob, &cy})
                if (side->session) runDetached(side->session->pull(0), nullptr);
        });
        pump.start(20);
    }

    void TearDown() override {
        pump.stop();
        for (Side* side : {&cy, &bob, &ann}) closeSide(*side);
        rtctest::expectMediaEnded();
        ClockTimer::useManualTimeForTest(false);
        DevServerPeopleTest::TearDown();
    }

    static GroupCallManager& engine(Side& side) { return groupCallsFor(*side.session); }
    static GroupMesh& mesh(Side& side) { return dynamic_cast<GroupMesh&>(engine(side).mesh()); }

    // Connected peers of the side and the sound received from each.
    static int connected(Side& side) {
        int count = 0;
        for (const auto& peer : mesh(side).peers())
            if (peer->connected) ++count;
        return count;
    }
    static quint64 soundFrom(Side& side, qint64 device) {
        const auto peer = mesh(side).peers().value(device);
        // The device's tone as heard here, in 10 ms blocks.
        return peer ? rtctest::tonesHeard(peer->stream) : 0;
    }

    // Each peer of the side as "device:signalling/connection[ flags]", for a failure's message.
    static std::string describe(Side& side) {
        std::string out = std::to_string(side.deviceId) + " {";
        for (const auto& peer : mesh(side).peers()) {
            out += " " + std::to_string(peer->device) + ":";
            if (peer->connection)
                out += std::to_string(int(peer->connection->signalingState())) + "/" +
                       std::to_string(int(peer->connection->connectionState()));
            else
                out += "none";
            if (peer->creating) out += " creating";
            if (peer->dead) out += " dead";
            out += " heard " + std::to_string(soundFrom(side, peer->device));
        }
        return out + " }";
    }

    // The mesh's part of the engine's 5-second pass, which these tests keep still with the other call timers:
    // a connection down for 20 s is offered again. Under load the answering side's connection can fail while
    // the offering side still sees it connecting, and only this pass mends that, as it does in the program.
    // The pass measures those 20 s on the clock, which then runs in real time; the call timers stay manual.
    static QCoro::Task<void> healOnce(GroupMesh& mesh, GroupCall call) { co_await mesh.heal(call); }
    void healEveryFiveSeconds(QTimer& timer) {
        Clock::setNowForTest(std::nullopt);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (Side* side : {&ann, &bob, &cy})
                if (side->session && engine(*side).state() == GroupCallState::active && engine(*side).current())
                    runDetached(healOnce(mesh(*side), *engine(*side).current()), "test");
        });
        timer.start(5000);
    }

    // Joins the call once the side has heard of it.
    void joinWhenKnown(Side& side, const QString& callId) {
        ASSERT_TRUE(rtctest::waitFor(
            [&] {
                const std::optional<GroupCall> known = engine(side).knownCall(chatId);
                return known && known->id == callId;
            },
            30000));
        const GroupCall call = *engine(side).knownCall(chatId);
        runDetached(engine(side).join(call), "test");
    }
};

// Both join orders: the smallest device starts and the others join after it (it offers on each "join"),
// and the greatest starts and the smallest joins last (it offers to both at once). Each time every device
// ends with two connected peers and hears the other two; when the last one leaves, the other two keep
// talking.
TEST_F(GroupMeshCallTest, ThreeDevicesFormAFullMeshInEitherJoinOrderAndTwoKeepTalkingWhenOneLeaves) {
    std::vector<Side*> order{&ann, &bob, &cy};
    std::sort(order.begin(), order.end(), [](Side* a, Side* b) { return a->deviceId < b->deviceId; });
    QTimer healing;
    healEveryFiveSeconds(healing);
    for (const bool ascending : {true, false}) {
        SCOPED_TRACE(ascending ? "smallest device first" : "smallest device last");
        if (!ascending) std::reverse(order.begin(), order.end());
        Side& first = *order[0];
        Side& second = *order[1];
        Side& last = *order[2];

        runDetached(engine(first).start(chatId, false, std::nullopt), "test");
        ASSERT_TRUE(rtctest::waitFor([&] { return engine(first).state() == GroupCallState::active; }, 30000))
            << engine(first).error().toStdString();
        const QString callId = engine(first).current()->id;
        joinWhenKnown(second, callId);
        joinWhenKnown(last, callId);

        const auto everyoneHearsEveryone = [&] {
            for (Side* side : order) {
                if (connected(*side) != 2) return false;
                for (Side* other : order)
                    if (other != side && soundFrom(*side, other->deviceId) < 10) return false;
            }
            return true;
        };
        // Alone this takes ten seconds or so; beside a full test run several times that, with a heal pass.
        ASSERT_TRUE(rtctest::waitFor(everyoneHearsEveryone, 55000))
            << describe(ann) << " " << describe(bob) << " " << describe(cy) << " / "
            << engine(bob).error().toStdString() << " / " << engine(cy).error().toStdString();
        for (Side* side : order) {
            EXPECT_EQ(engine(*side).people(), 3);
            EXPECT_EQ(mesh(*side).peers().size(), 2);
            EXPECT_FALSE(engine(*side).ipHidden());
            // The device with the smaller id made each connection's id; both ends share it.
            for (const auto& peer : mesh(*side).peers()) {
                Side* other = *std::find_if(order.begin(), order.end(), [&](Side* s) { return s->deviceId == peer->device; });
                const auto back = mesh(*other).peers().value(side->deviceId);
                ASSERT_TRUE(back && peer->pcId && back->pcId);
                EXPECT_EQ(*peer->pcId, *back->pcId);
                EXPECT_EQ(peer->pcId->size(), 16);
            }
        }

        // The last one leaves; the other two close their connection to it and keep hearing each other.
        runDetached(engine(last).leave(), "test");
        ASSERT_TRUE(rtctest::waitFor(
            [&] {
                return mesh(first).peers().size() == 1 && mesh(second).peers().size() == 1 && !engine(last).inCall();
            },
            30000));
        EXPECT_EQ(engine(first).people(), 2);
        const quint64 firstHeard = soundFrom(first, second.deviceId);
        const quint64 secondHeard = soundFrom(second, first.deviceId);
        ASSERT_TRUE(rtctest::waitFor(
            [&] {
                return soundFrom(first, second.deviceId) > firstHeard + 10 &&
                       soundFrom(second, first.deviceId) > secondHeard + 10;
            },
            20000));
        EXPECT_EQ(connected(first), 1);
        EXPECT_EQ(connected(second), 1);
        EXPECT_EQ(engine(first).state(), GroupCallState::active);

        runDetached(engine(second).leave(), "test");
        runDetached(engine(first).leave(), "test");
        ASSERT_TRUE(rtctest::waitFor(
            [&] {
                for (Side* side : order)
                    if (engine(*side).inCall() || !mesh(*side).peers().isEmpty()) return false;
                return true;
            },
            20000));
    }
}

// A device of the call goes silent without leaving (its program hung or ended, its network went): the other
// device's connection to it fails within the silence limit, the heal pass gives the device up, and the one
// left alone leaves with "Everyone else left".
TEST_F(GroupMeshCallTest, ADeviceThatFallsSilentIsDroppedAndTheOneLeftAloneLeaves) {
    rtc::PeerConnection::setSilenceLimits(2s, 2s);
    runDetached(engine(ann).start(chatId, false, std::nullopt), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).state() == GroupCallState::active; }, 30000))
        << engine(ann).error().toStdString();
    joinWhenKnown(bob, engine(ann).current()->id);
    ASSERT_TRUE(rtctest::waitFor(
        [&] { return connected(ann) == 1 && connected(bob) == 1 && soundFrom(ann, bob.deviceId) > 50; }, 40000));
    EXPECT_EQ(engine(ann).people(), 2);

    // Bob's side drops everything, then his program goes without a word.
    mesh(bob).peers().value(ann.deviceId)->connection->dropTrafficForTest(true);
    test::closeSession(bob.session);
    ASSERT_TRUE(rtctest::waitFor([&] { return connected(ann) == 0; }, 6000)) << "the silent peer still looks connected";

    // The heal pass every 5 s: re-offers that nobody answers, then the device is given up.
    for (int pass = 0; pass < 40 && engine(ann).people() > 1; ++pass) {
        ClockTimer::advanceForTest(5s);
        QTest::qWait(50);
    }
    EXPECT_EQ(engine(ann).people(), 1);
    for (int step = 0; step < 20 && engine(ann).inCall(); ++step) {
        ClockTimer::advanceForTest(1s);
        QTest::qWait(50);
    }
    ASSERT_TRUE(rtctest::waitFor([&] { return !engine(ann).inCall(); }, 10000));
    EXPECT_EQ(engine(ann).why(), QStringLiteral("Everyone else left"));
    rtc::PeerConnection::setSilenceLimits(rtc::PeerConnection::kMediaSilenceLimit,
                                          rtc::PeerConnection::kDataSilenceLimit);
}

// One device's side of a two-device mesh: signals go straight to the other side's mesh on the next turn
// of the event loop, unless held back by the test.
class LinkedHost : public test::QuietGroupCallHost {
public:
    explicit LinkedHost(qint64 device) : QuietGroupCallHost(device) {}
    GroupMesh* other = nullptr;
    GroupCall* otherCall = nullptr;
    bool hold = false;
    QList<Json> sent;
    QList<Json> held;
    bool relay = false;
    // No servers by default: gathering on loopback then ends at once.
    Json ice{{"ice_servers", Json::array()}};
    int iceAsks = 0;

    void deliver(const Json& body) {
        if (other && otherCall) other->onSignal(*otherCall, id, json::string(body, "k"), body);
    }
    void release() {
        const QList<Json> bodies = std::exchange(held, {});
        for (const Json& body : bodies) deliver(body);
    }

    QCoro::Task<void> signal(qint64, qint64, Json body) override {
        sent.append(body);
        if (hold) {
            held.append(body);
        } else {
            QTimer::singleShot(0, [this, body] { deliver(body); });
        }
        co_return;
    }
    QCoro::Task<Json> get(QString path) override {
        if (path == u"/calls/ice-servers") ++iceAsks;
        Json answer = ice;  // a copy: returning the member itself would move from it
        co_return answer;
    }
    bool relayOnly(qint64) const override { return relay; }
};

// Two meshes of one call, devices 12 and 40, talking to each other directly: connection ids, renegotiation
// and fresh connections, stale answers, and the relay-only setting.
class GroupMeshPeersTest : public ::testing::Test {
protected:
    static constexpr qint64 kLow = 12;
    static constexpr qint64 kHigh = 40;
    std::shared_ptr<LinkedHost> lowHost = std::make_shared<LinkedHost>(kLow);
    std::shared_ptr<LinkedHost> highHost = std::make_shared<LinkedHost>(kHigh);
    GroupCall lowCall;
    GroupCall highCall;
    std::unique_ptr<GroupMesh> low;
    std::unique_ptr<GroupMesh> high;

    static void SetUpTestSuite() {
        rtctest::useLoopbackOnly();
        rtc::MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    }

    std::unique_ptr<GroupMesh> meshFor(std::shared_ptr<LinkedHost> host, qint64 me, GroupCall* call) {
        GroupMesh::Owner owner;
        owner.me = [me] { return me; };
        owner.current = [call]() -> const GroupCall* { return call; };
        owner.settingUp = [] { return false; };
        owner.notify = [] {};
        return std::make_unique<GroupMesh>(std::move(host), std::move(owner));
    }

    void SetUp() override {
        rtc::MediaDevices::setFakeDevices({{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}});
        for (GroupCall* call : {&lowCall, &highCall}) {
            call->id = QStringLiteral("c1");
            call->chatId = 7;
            call->devices = {{kLow, 1}, {kHigh, 2}};
        }
        low = meshFor(lowHost, kLow, &lowCall);
        high = meshFor(highHost, kHigh, &highCall);
        lowHost->other = high.get();
        lowHost->otherCall = &highCall;
        highHost->other = low.get();
        highHost->otherCall = &lowCall;
        test::await(low->openLocal(lowCall));
        test::await(high->openLocal(highCall));
    }

    void TearDown() override {
        lowHost->other = highHost->other = nullptr;
        test::await(low->teardown());
        test::await(high->teardown());
        low.reset();
        high.reset();
        rtctest::waitFor([] { return rtc::PeerConnection::liveCount() == 0 && rtc::MediaDevices::liveCaptures() == 0; },
                         5000);
        EXPECT_EQ(rtc::PeerConnection::liveCount(), 0) << "a connection pipeline was left running";
        rtc::MediaDevices::clearFakeDevices();
        Clock::setNowForTest(std::nullopt);
    }

    static int kindsSent(const LinkedHost& host, const char* kind) {
        return static_cast<int>(std::count_if(host.sent.begin(), host.sent.end(),
                                              [kind](const Json& body) { return body["k"] == kind; }));
    }
    bool bothConnected() const {
        const auto a = low->peers().value(kHigh);
        const auto b = high->peers().value(kLow);
        return a && b && a->connected && b->connected;
    }
};

TEST_F(GroupMeshPeersTest, ConnectionIdsTellARenegotiationFromAFreshConnectionAndStaleAnswersAreIgnored) {
    low->offer(lowCall, kHigh);
    ASSERT_TRUE(rtctest::waitFor([&] { return bothConnected(); }, 20000));
    const auto lowPeer = low->peers().value(kHigh);
    const auto highPeer = high->peers().value(kLow);
    ASSERT_TRUE(lowPeer->pcId.has_value());
    EXPECT_EQ(highPeer->pcId, lowPeer->pcId);
    EXPECT_EQ(kindsSent(*highHost, "gc-offer"), 0) << "the greater device only answers";
    const Json firstAnswer = highHost->sent.back();
    EXPECT_EQ(firstAnswer["pc"], lowPeer->pcId->toStdString());
    EXPECT_EQ(lowHost->sent.front()["m"], 1);

    // The same "pc" again: the existing connection is renegotiated, nothing is replaced.
    const QPointer<rtc::PeerConnection> highConnection = highPeer->connection;
    low->offer(lowCall, kHigh);
    ASSERT_TRUE(rtctest::waitFor([&] { return kindsSent(*highHost, "gc-answer") == 2; }, 20000));
    ASSERT_TRUE(rtctest::waitFor(
        [&] { return lowPeer->connection->signalingState() == rtc::SignalingState::stable; }, 10000));
    EXPECT_EQ(high->peers().value(kLow), highPeer);
    EXPECT_EQ(highPeer->connection, highConnection);
    EXPECT_EQ(low->peers().value(kHigh), lowPeer);
    EXPECT_TRUE(bothConnected());

    // An answer that carries another connection's id is ignored: the offer made meanwhile stays open
    // until its own answer comes.
    lowHost->hold = true;
    low->offer(lowCall, kHigh);
    ASSERT_TRUE(rtctest::waitFor([&] { return lowHost->held.size() == 1; }, 10000));
    ASSERT_EQ(lowPeer->connection->signalingState(), rtc::SignalingState::haveLocalOffer);
    Json stale = firstAnswer;
    stale["pc"] = "00000000000000aa";
    highHost->deliver(stale);
    QTest::qWait(200);
    EXPECT_EQ(lowPeer->connection->signalingState(), rtc::SignalingState::haveLocalOffer);
    lowHost->hold = false;
    lowHost->release();
    ASSERT_TRUE(rtctest::waitFor(
        [&] { return lowPeer->connection->signalingState() == rtc::SignalingState::stable; }, 10000));
    EXPECT_TRUE(bothConnected());

    // A fresh connection from the offering side carries a new id: the answering side closes the old one,
    // although it still looks alive, and answers on a new one.
    lowHost->hold = true;
    test::await(low->closePeer(kHigh));
    low->offer(lowCall, kHigh);
    ASSERT_TRUE(rtctest::waitFor([&] { return lowHost->held.size() == 1; }, 10000));
    const Json fresh = lowHost->held.front();
    EXPECT_NE(fresh["pc"], lowPeer->pcId->toStdString());
    EXPECT_FALSE(highPeer->dead);
    lowHost->hold = false;
    lowHost->release();
    ASSERT_TRUE(rtctest::waitFor(
        [&] { return high->peers().value(kLow) != highPeer && bothConnected(); }, 20000));
    EXPECT_TRUE(highPeer->dead);
    EXPECT_EQ(highPeer->connection, nullptr);
    EXPECT_EQ(high->peers().value(kLow)->pcId, low->peers().value(kHigh)->pcId);
    EXPECT_EQ(fresh["pc"], high->peers().value(kLow)->pcId->toStdString());
    EXPECT_FALSE(low->ipHidden());
    EXPECT_FALSE(high->ipHidden());
}

// Relay only is wanted for the chat: without a "turn" server it cannot be had, so the call is refused in
// plain words and no connection is made (going direct would show the address); with one, the connection
// is limited to relays and the address hidden. The ICE servers are kept for half their "ttl".
TEST_F(GroupMeshPeersTest, RelayOnlyHidesTheAddressOrRefusesWithoutATurnServer) {
    lowHost->relay = highHost->relay = true;
    try {
        test::await(low->checkRoute(lowCall.chatId));
        ADD_FAILURE() << "a direct route was allowed";
    } catch (const calls::CallRefused& refused) {
        EXPECT_EQ(calls::plainCallError(refused), calls::relayMissing().text());
    }
    low->offer(lowCall, kHigh);
    ASSERT_TRUE(rtctest::waitFor([&] { return low->peers().value(kHigh) && low->peers().value(kHigh)->dead; }, 5000));
    EXPECT_EQ(low->peers().value(kHigh)->connection, nullptr);
    EXPECT_FALSE(high->peers().contains(kLow)) << "no offer went out";
    EXPECT_EQ(lowHost->iceAsks, 1);

    // A third device on its own: its peers never connect, only their settings matter.
    auto host = std::make_shared<LinkedHost>(5);
    host->relay = true;
    host->hold = true;
    host->ice = Json{{"ttl", 600},
                     {"ice_servers", Json::array({Json{{"urls", Json::array({"stun:127.0.0.1:9", "turn:127.0.0.1:9"})},
                                                       {"username", "u"},
                                                       {"credential", "p"}}})}};
    GroupCall call = lowCall;
    auto relayed = meshFor(host, 5, &call);
    const QDateTime now = QDateTime::currentDateTime();
    Clock::setNowForTest(now);
    relayed->offer(call, kLow);
    ASSERT_TRUE(rtctest::waitFor([&] { return relayed->ipHidden(); }, 5000));
    EXPECT_EQ(host->iceAsks, 1);
    Clock::setNowForTest(now.addSecs(299));
    relayed->offer(call, kHigh);
    ASSERT_TRUE(rtctest::waitFor([&] { return relayed->peers().size() == 2 && !relayed->peers().value(kHigh)->creating; }, 5000));
    EXPECT_EQ(host->iceAsks, 1) << "kept for half of the 600 s";
    Clock::setNowForTest(now.addSecs(301));
    relayed->offer(call, 99);
    ASSERT_TRUE(rtctest::waitFor([&] { return relayed->peers().size() == 3 && !relayed->peers().value(99)->creating; }, 5000));
    EXPECT_EQ(host->iceAsks, 2);
    EXPECT_TRUE(relayed->ipHidden());
    test::await(relayed->teardown());
}

// A device that never answers: the offering side re-offers each time the current attempt has been down
// for 20 s, three times, and at the fourth stall gives the device up, with its place in the call and its
// screen slot. The heal pass also offers to a device of the call that has no peer.
TEST_F(GroupMeshPeersTest, HealReoffersAStalledConnectionThreeTimesThenGivesTheDeviceUp) {
    constexpr qint64 kSilent = 99;
    lowHost->hold = true;
    lowCall.devices = {{kLow, 1}, {kSilent, 3}};
    lowCall.web.insert(kSilent);
    ASSERT_TRUE(lowCall.claimScreen(kSilent, QDateTime::currentDateTimeUtc()));
    const QDateTime t0 = QDateTime::currentDateTime();
    const auto settle = [&](int offers) {
        return rtctest::waitFor(
            [&] {
                const auto peer = low->peers().value(kSilent);
                return lowHost->held.size() == offers && peer && !peer->creating;
            },
            // Making a connection's pipeline takes well under a second alone and several beside a full run.
            30000);
    };
    const auto healAt = [&](qint64 seconds) {
        Clock::setNowForTest(t0.addSecs(seconds));
        return test::await(low->heal(lowCall));
    };

    EXPECT_TRUE(healAt(0)) << "a device without a peer gets an offer";
    ASSERT_TRUE(settle(1));
    for (int reoffer = 1; reoffer <= 3; ++reoffer) {
        const auto stalled = low->peers().value(kSilent);
        EXPECT_FALSE(healAt(20 * reoffer - 1)) << "down for less than 20 s";
        EXPECT_TRUE(healAt(20 * reoffer));
        EXPECT_TRUE(stalled->dead);
        ASSERT_TRUE(settle(1 + reoffer));
        EXPECT_NE(low->peers().value(kSilent), stalled);
    }
    EXPECT_TRUE(healAt(80));
    EXPECT_FALSE(low->peers().contains(kSilent));
    EXPECT_FALSE(lowCall.devices.contains(kSilent));
    EXPECT_FALSE(lowCall.web.contains(kSilent));
    EXPECT_FALSE(lowCall.sharer.has_value());
    EXPECT_FALSE(healAt(100));
    EXPECT_EQ(lowHost->held.size(), 4);
}

}  // namespace
