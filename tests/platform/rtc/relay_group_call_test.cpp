// A call link's group call through the relay that scripts/run starts beside the devserver: four people's
// sessions on the devserver hosted in-process, with group call engines that may only go through the relay
// (coturn on loopback, credentials from the devserver). Three talk, the sound following whoever speaks, and
// a fourth who came in through the link joins; an anonymous group talks the same way. Every connection
// offers relay candidates only. The group call screen is photographed at each step in both themes.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <memory>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/calls/group_call_manager.h"
#include "core/calls/group_mesh.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "platform/rtc/turn_relay.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "ui/calls/calls_host.h"
#include "ui/calls/group_call_screen.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Side;

class RelayGroupCallTest : public test::DevServerPeopleTest {
protected:
    Side ann, bob, cy, dee;
    rtctest::TurnRelayProcess relay;
    QTimer pump;
    QTimer healing;

    static void SetUpTestSuite() {
        rtctest::useLoopbackOnly();
        rtc::MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    }

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        if (!rtctest::TurnRelayProcess::installed()) GTEST_SKIP() << "coturn (turnserver) is not installed";
        ASSERT_TRUE(relay.start()) << relay.log.toStdString();
        server.state().turn = relay.relay(3600);
        rtc::MediaDevices::setFakeDevices({{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}});
        struct Person {
            Side* side;
            const char* username;
            const char* name;
        };
        const Person people[] = {{&ann, "ann", "Ann Okafor"},
                                 {&bob, "bob", "Bob Lindqvist"},
                                 {&cy, "cy", "Cy Tan"},
                                 {&dee, "dee", "Dee Moreau"}};
        for (const Person& person : people) {
            addPerson(*person.side, QString::fromLatin1(person.username));
            server.state().user(person.side->userId)->displayName = QString::fromUtf8(person.name);
        }
        for (Side* side : everyone()) openSession(*side);
        // The calls' own timers stay still; the heal pass below runs on real time.
        ClockTimer::useManualTimeForTest(true);
        Clock::setNowForTest(std::nullopt);
        for (Side* side : everyone()) groupCallsFor(*side->session);
        QObject::connect(&pump, &QTimer::timeout, [this] {
            for (Side* side : everyone())
                if (side->session) runDetached(side->session->pull(0), nullptr);
        });
        pump.start(20);
        // The engine's 5-second pass mends a connection that failed under load, as it does in the program.
        QObject::connect(&healing, &QTimer::timeout, [this] {
            for (Side* side : everyone())
                if (side->session && engine(*side).state() == GroupCallState::active &&
                    engine(*side).current())
                    runDetached(healOnce(mesh(*side), *engine(*side).current()), "test");
        });
        healing.start(5000);
    }

    void TearDown() override {
        pump.stop();
        healing.stop();
        navigator.reset();
        for (Side* side : {&dee, &cy, &bob, &ann}) closeSide(*side);
        rtctest::expectMediaEnded();
        ClockTimer::useManualTimeForTest(false);
        DevServerPeopleTest::TearDown();
    }

    std::vector<Side*> everyone() { return {&ann, &bob, &cy, &dee}; }
    static GroupCallManager& engine(Side& side) { return groupCallsFor(*side.session); }
    static GroupMesh& mesh(Side& side) { return dynamic_cast<GroupMesh&>(engine(side).mesh()); }
    static QCoro::Task<void> healOnce(GroupMesh& mesh, GroupCall call) { co_await mesh.heal(call); }

    static int connected(Side& side) {
        int count = 0;
        for (const auto& peer : mesh(side).peers())
            if (peer->connected) ++count;
        return count;
    }
    // The other device's test tone as heard here, in 10 ms blocks.
    static quint64 heard(Side& side, Side& from) {
        const auto peer = mesh(side).peers().value(from.deviceId);
        return peer ? rtctest::tonesHeard(peer->stream) : 0;
    }
    // Every side of the group is connected to every other one and hears each one that speaks.
    static bool meshUp(const std::vector<Side*>& group, const std::vector<Side*>& speaking) {
        for (Side* side : group) {
            if (connected(*side) != int(group.size()) - 1) return false;
            for (Side* other : speaking)
                if (other != side && heard(*side, *other) < 10) return false;
        }
        return true;
    }
    // Each connection of the side offered or answered with relay candidates only; gives how many it checked.
    static int relayOnlyConnections(Side& side) {
        int checked = 0;
        for (const auto& peer : mesh(side).peers()) {
            if (!peer->connection) continue;
            const std::optional<rtc::SessionDescription> local = peer->connection->localDescription();
            if (!local) continue;
            const QStringList found = rtctest::candidates(local->sdp);
            EXPECT_FALSE(found.isEmpty());
            for (const QString& line : found)
                EXPECT_TRUE(line.contains(QLatin1String(" typ relay")))
                    << side.name.toStdString() << ": " << line.toStdString();
            ++checked;
        }
        return checked;
    }

    void joinWhenKnown(Side& side, qint64 chatId, const QString& callId) {
        ASSERT_TRUE(rtctest::waitFor(
            [&] {
                const std::optional<GroupCall> known = engine(side).knownCall(chatId);
                return known && known->id == callId;
            },
            30000));
        runDetached(engine(side).join(*engine(side).knownCall(chatId)), "test");
    }

    // The side's group call screen, as the chat screen pushes it, photographed in both themes.
    void photograph(Side& side, qint64 chatId, const QString& name) {
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, QStringLiteral("home"));
        navigator->push(calls_host::groupCallScreen(*side.session, engine(side), chatId),
                        QStringLiteral("group-call"), RouteKind::FullscreenDialog);
        navigator->resize(1280, 800);
        navigator->show();
        for (int i = 0; i < 4; ++i) {
            screens::settle();
            QTest::qWait(5);
        }
        screens::save(navigator.get(), name);
        navigator.reset();
    }

    std::unique_ptr<Navigator> navigator;
};

TEST_F(RelayGroupCallTest, ThreeTalkThroughTheRelayAndAFourthFromTheLinkJoinsThem) {
    // Ann makes a call link; Bob, Cy and Dee come into its chat through it.
    const Session::CallLink link = await(ann.session->createCallLink(QStringLiteral("Standup"), false));
    for (Side* side : {&bob, &cy, &dee}) {
        const auto [chatId, status] = await(side->session->joinInvite(link.link));
        ASSERT_EQ(chatId, link.chatId);
        ASSERT_EQ(status, QStringLiteral("joined"));
    }
    const qint64 chatId = link.chatId;
    for (Side* side : everyone()) await(side->session->refreshChats());

    // Ann opens the call as the link's chat does, without ringing anyone; Bob and Cy join it.
    runDetached(engine(ann).start(chatId, false, std::nullopt, true), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).state() == GroupCallState::active; }, 30000))
        << engine(ann).error().toStdString();
    const QString callId = engine(ann).current()->id;
    EXPECT_TRUE(engine(ann).current()->room);
    joinWhenKnown(bob, chatId, callId);
    joinWhenKnown(cy, chatId, callId);
    const std::vector<Side*> three{&ann, &bob, &cy};
    ASSERT_TRUE(rtctest::waitFor([&] { return meshUp(three, three); }, 90000))
        << connected(ann) << connected(bob) << connected(cy) << " / " << engine(bob).error().toStdString();
    for (Side* side : three) {
        EXPECT_TRUE(engine(*side).ipHidden()) << side->name.toStdString();
        EXPECT_EQ(relayOnlyConnections(*side), 2);
        EXPECT_EQ(engine(*side).people(), 3);
    }

    // Whoever speaks is heard, and the muted are not: Bob and Cy mute and only Ann's sound goes on.
    await(engine(bob).toggleMute());
    await(engine(cy).toggleMute());
    QTest::qWait(500);
    const quint64 annAtBob = heard(bob, ann), bobAtAnn = heard(ann, bob), cyAtAnn = heard(ann, cy);
    ASSERT_TRUE(
        rtctest::waitFor([&] { return heard(bob, ann) > annAtBob + 50 && heard(cy, ann) > 50; }, 30000));
    EXPECT_LT(heard(ann, bob), bobAtAnn + 10);
    EXPECT_LT(heard(ann, cy), cyAtAnn + 10);
    photograph(ann, chatId, QStringLiteral("calls-relay-three-ann-speaks"));
    photograph(bob, chatId, QStringLiteral("calls-relay-three-bob-muted"));

    // Then Ann mutes and Cy speaks.
    await(engine(ann).toggleMute());
    await(engine(cy).toggleMute());
    QTest::qWait(500);
    const quint64 cyAtBob = heard(bob, cy), annAtCy = heard(cy, ann);
    ASSERT_TRUE(rtctest::waitFor(
        [&] { return heard(bob, cy) > cyAtBob + 50 && heard(ann, cy) > cyAtAnn + 50; }, 30000));
    EXPECT_LT(heard(cy, ann), annAtCy + 10);

    // Dee, who came in through the link, joins the call: everyone reaches her through the relay only.
    joinWhenKnown(dee, chatId, callId);
    const std::vector<Side*> four{&ann, &bob, &cy, &dee};
    ASSERT_TRUE(rtctest::waitFor([&] { return meshUp(four, {&cy}); }, 90000))
        << connected(ann) << connected(bob) << connected(cy) << connected(dee) << " / "
        << engine(dee).error().toStdString();
    for (Side* side : four) {
        EXPECT_TRUE(engine(*side).ipHidden()) << side->name.toStdString();
        EXPECT_EQ(relayOnlyConnections(*side), 3);
        EXPECT_EQ(engine(*side).people(), 4);
    }
    photograph(dee, chatId, QStringLiteral("calls-relay-four-dee-joined"));

    for (Side* side : {&dee, &cy, &bob, &ann}) await(engine(*side).leave());
    for (Side* side : four) EXPECT_FALSE(engine(*side).inCall());
}

// In an anonymous group nobody's address may show either: its call goes through the relay only. Devices
// are known there by the chat's own references, so the sound is counted per peer.
TEST_F(RelayGroupCallTest, AnAnonymousGroupsCallGoesThroughTheRelayOnly) {
    const Json made = await(
        ann.session->api().post(QStringLiteral("/chats"), Json{{"type", "group"},
                                                               {"usernames", {"bob", "cy"}},
                                                               {"title", "Masks"},
                                                               {"settings", {{"anonymous_names", true}}}}));
    const qint64 chatId = made.at("chat").at("id").get<qint64>();
    const std::vector<Side*> three{&ann, &bob, &cy};
    // Each one joins in with the chat's own keys, as opening the chat does.
    for (Side* side : three) {
        await(side->session->refreshChats());
        await(side->session->recipients(chatId));
    }

    runDetached(engine(ann).start(chatId, false, QList<qint64>()), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).state() == GroupCallState::active; }, 30000))
        << engine(ann).error().toStdString();
    const QString callId = engine(ann).current()->id;
    joinWhenKnown(bob, chatId, callId);
    joinWhenKnown(cy, chatId, callId);
    const auto everyoneHeard = [&] {
        for (Side* side : three) {
            if (connected(*side) != 2) return false;
            for (const auto& peer : mesh(*side).peers())
                if (rtctest::tonesHeard(peer->stream) < 10) return false;
        }
        return true;
    };
    ASSERT_TRUE(rtctest::waitFor(everyoneHeard, 90000))
        << connected(ann) << connected(bob) << connected(cy) << " / " << engine(bob).error().toStdString();
    for (Side* side : three) {
        EXPECT_TRUE(engine(*side).ipHidden()) << side->name.toStdString();
        EXPECT_EQ(relayOnlyConnections(*side), 2);
    }
    for (Side* side : {&cy, &bob, &ann}) await(engine(*side).leave());
}

}  // namespace
