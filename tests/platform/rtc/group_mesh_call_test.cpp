// A group call end to end: three people's sessions on the devserver hosted in-process, their group call
// engines announcing the call in sealed chat payloads and connecting device to device with sealed
// signals, and the sound of test microphones flowing over the loopback address in a full mesh.
#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/calls/group_call_manager.h"
#include "core/calls/group_mesh.h"
#include "core/session/session.h"
#include "devserver/dev_server.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "support/await.h"
#include "support/devserver_people.h"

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
        rtctest::waitFor([] { return rtc::PeerConnection::liveCount() == 0 && rtc::MediaDevices::liveCaptures() == 0; },
                         5000);
        ClockTimer::useManualTimeForTest(false);
        EXPECT_EQ(rtc::PeerConnection::liveCount(), 0) << "a connection pipeline was left running";
        EXPECT_EQ(rtc::MediaDevices::liveCaptures(), 0) << "a capture pipeline was left running";
        rtc::MediaDevices::clearFakeDevices();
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
        if (!peer || !peer->stream) return 0;
        quint64 frames = 0;
        for (const auto& track : peer->stream->getAudioTracks()) frames += track->frames();
        return frames;
    }

    void joinWhenKnown(Side& side) {
        ASSERT_TRUE(rtctest::waitFor([&] { return engine(side).knownCall(chatId).has_value(); }, 30000));
        const GroupCall call = *engine(side).knownCall(chatId);
        runDetached(engine(side).join(call), "test");
    }
};

TEST_F(GroupMeshCallTest, ThreeDevicesFormAFullMeshAndTwoKeepTalkingWhenOneLeaves) {
    runDetached(engine(ann).start(chatId, false, std::nullopt), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).state() == GroupCallState::active; }, 30000))
        << engine(ann).error().toStdString();
    joinWhenKnown(bob);
    joinWhenKnown(cy);

    const auto everyoneHearsEveryone = [&] {
        for (Side* side : {&ann, &bob, &cy}) {
            if (connected(*side) != 2) return false;
            for (Side* other : {&ann, &bob, &cy})
                if (other != side && soundFrom(*side, other->deviceId) < 10) return false;
        }
        return true;
    };
    ASSERT_TRUE(rtctest::waitFor(everyoneHearsEveryone, 40000))
        << connected(ann) << " " << connected(bob) << " " << connected(cy) << " / "
        << engine(bob).error().toStdString() << " / " << engine(cy).error().toStdString();
    for (Side* side : {&ann, &bob, &cy}) {
        EXPECT_EQ(engine(*side).people(), 3);
        EXPECT_EQ(mesh(*side).peers().size(), 2);
    }

    // Cy leaves; Ann and Bob close their connection to Cy and keep hearing each other.
    runDetached(engine(cy).leave(), "test");
    ASSERT_TRUE(rtctest::waitFor(
        [&] { return mesh(ann).peers().size() == 1 && mesh(bob).peers().size() == 1 && !engine(cy).inCall(); }, 30000));
    EXPECT_EQ(engine(ann).people(), 2);
    const quint64 annHeard = soundFrom(ann, bob.deviceId);
    const quint64 bobHeard = soundFrom(bob, ann.deviceId);
    ASSERT_TRUE(rtctest::waitFor(
        [&] { return soundFrom(ann, bob.deviceId) > annHeard + 10 && soundFrom(bob, ann.deviceId) > bobHeard + 10; },
        20000));
    EXPECT_EQ(connected(ann), 1);
    EXPECT_EQ(connected(bob), 1);
    EXPECT_EQ(engine(ann).state(), GroupCallState::active);
}

}  // namespace
