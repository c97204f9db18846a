// One-to-one calls end to end: two people's sessions on the devserver hosted in-process, their call engines
// signalling through it in sealed chat messages, and the media flowing between test cameras and
// microphones over the loopback address. The engines' clock is driven by hand.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_manager.h"
#include "core/calls/call_recording.h"
#include "core/calls/call_recordings.h"
#include "core/calls/tones.h"
#include "core/media/voice_files.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/rtc/call_pair.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "platform/rtc/video_renderer.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Side;

const QString kRefused = QStringLiteral(
    "This call has to go through the server to keep your network address private, but the server has no relay "
    "for calls right now. Try again later.");

class OneToOneCallTest : public rtctest::CallPairTest {
protected:
    // Small pictures keep the encoders light under the sanitizers.
    std::vector<rtc::FakeDevice> devices() const override {
        return {{QStringLiteral("videoinput"), QStringLiteral("Camera"),
                 QStringLiteral("videotestsrc is-live=true ! capsfilter caps=video/x-raw,width=160,height=120")},
                {QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}};
    }

    // The body of the newest call-log row of the chat, once there is one.
    QString lastLogLine(Side& side) {
        QString body;
        rtctest::waitFor(
            [&] {
                for (const Json& row : side.rows(chatId))
                    if (json::string(row, "kind") == u"callog") body = json::string(row, "body");
                return !body.isEmpty();
            },
            60000);
        return body;
    }

    // The other side's tone as heard here, in 10 ms blocks.
    static quint64 toneHeard(const CallManager& calls) { return rtctest::tonesHeard(calls.remoteStream()); }

    // Ann calls Bob; Bob's engine rings and he answers; both ends are connected when it returns.
    void connectCall(bool video) {
        engine(ann).start(chatId, video);
        ASSERT_EQ(engine(ann).status(), CallStatus::ringingOut);
        ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).status() == CallStatus::ringingIn; }, 60000))
            << engine(ann).endReason().value_or("").toStdString();
        EXPECT_EQ(engine(bob).callId(), engine(ann).callId());
        EXPECT_EQ(engine(bob).video(), video);
        EXPECT_FALSE(engine(bob).outgoing());
        runDetached(engine(bob).accept(), "test");
        EXPECT_EQ(engine(bob).status(), CallStatus::connecting);
        ASSERT_TRUE(rtctest::waitFor(
            [&] { return engine(ann).status() == CallStatus::active && engine(bob).status() == CallStatus::active; },
            60000))
            << int(engine(ann).status()) << " " << int(engine(bob).status()) << " "
            << engine(ann).endReason().value_or("").toStdString() << " / "
            << engine(bob).endReason().value_or("").toStdString();
    }
};

// Place, ring, answer, talk, hang up: sound reaches both sides, both log the call with its length, and the
// ended call leaves the screen after 2 s.
TEST_F(OneToOneCallTest, AVoiceCallConnectsCarriesSoundAndIsLoggedOnBothSides) {
    connectCall(false);
    ASSERT_TRUE(rtctest::waitFor([&] { return toneHeard(engine(ann)) > 10 && toneHeard(engine(bob)) > 10; }, 60000))
        << "sound did not arrive: " << toneHeard(engine(ann)) << " / " << toneHeard(engine(bob));
    EXPECT_TRUE(engine(ann).startedAt().has_value());
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).routeLabel() && engine(bob).routeLabel(); }, 60000));
    EXPECT_EQ(engine(ann).routeLabel(), QStringLiteral("Direct"));
    EXPECT_FALSE(engine(ann).relayOnly());
    // The route is told once and not again on the check 5 s later. Ann's word reaches Bob through the
    // server in its own time; the check reads the call's statistics before it would tell anything.
    ASSERT_TRUE(rtctest::waitFor([&] { return kindsReceived(bob).count(QStringLiteral("route")) >= 1; }, 60000));
    QSignalSpy rechecked(&engine(ann), &CallManager::changed);
    ClockTimer::advanceForTest(3s);
    ClockTimer::advanceForTest(3s);
    ASSERT_TRUE(rtctest::waitFor([&] { return !rechecked.isEmpty(); }, 60000));

    await(engine(ann).hangUp());
    EXPECT_EQ(engine(ann).status(), CallStatus::ended);
    EXPECT_EQ(engine(ann).endReason(), QStringLiteral("Call ended"));
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).status() == CallStatus::ended; }, 60000));
    EXPECT_EQ(engine(bob).endReason(), QStringLiteral("Call ended"));
    // Ann's signals reach Bob in the order she sent them: a second route would have come before the end.
    EXPECT_EQ(kindsReceived(bob).count(QStringLiteral("route")), 1);
    EXPECT_FALSE(engine(bob).unanswered());
    EXPECT_EQ(lastLogLine(ann), QStringLiteral("Voice call \u00B7 0:06"));
    EXPECT_EQ(lastLogLine(bob), QStringLiteral("Voice call \u00B7 0:06"));
    EXPECT_EQ(json::string(ann.rowWithBody(chatId, "Voice call \u00B7 0:06"), "dir"), QStringLiteral("out"));
    EXPECT_EQ(json::string(bob.rowWithBody(chatId, "Voice call \u00B7 0:06"), "dir"), QStringLiteral("in"));
    EXPECT_EQ(engine(ann).peer(), nullptr);
    EXPECT_EQ(engine(ann).localStream(), nullptr);

    ClockTimer::advanceForTest(2s);
    EXPECT_EQ(engine(ann).status(), CallStatus::idle);
    EXPECT_EQ(engine(bob).status(), CallStatus::idle);
    EXPECT_FALSE(engine(ann).callId().has_value());
}

// The other side falls silent in a running call (its program hung, its network went): the sound stops, and
// within the silence limit the call ends with "Connection lost" on both sides.
TEST_F(OneToOneCallTest, ACallWhosePeerFallsSilentEndsWithConnectionLost) {
    rtc::PeerConnection::setSilenceLimits(2s, 2s);
    connectCall(false);
    ASSERT_TRUE(rtctest::waitFor([&] { return toneHeard(engine(ann)) > 50; }, 20000)) << toneHeard(engine(ann));
    ASSERT_NE(engine(bob).peer(), nullptr);
    engine(bob).peer()->dropTrafficForTest(true);
    QElapsedTimer waited;
    waited.start();
    // Loss concealment may fill a moment; after that nothing of the tone arrives any more.
    QTest::qWait(500);
    const quint64 heard = toneHeard(engine(ann));
    quint64 last = heard;
    ASSERT_TRUE(rtctest::waitFor(
        [&] {
            if (engine(ann).remoteStream()) last = toneHeard(engine(ann));
            return engine(ann).status() == CallStatus::ended;
        },
        6000))
        << int(engine(ann).status());
    EXPECT_LE(waited.elapsed(), 5000);
    EXPECT_EQ(engine(ann).endReason(), QStringLiteral("Connection lost"));
    EXPECT_LE(last, heard + 5) << "the tone went on arriving from a silent peer";
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).status() == CallStatus::ended; }, 6000));
    EXPECT_EQ(engine(bob).endReason(), QStringLiteral("Connection lost"));
    rtc::PeerConnection::setSilenceLimits(rtc::PeerConnection::kMediaSilenceLimit,
                                          rtc::PeerConnection::kDataSilenceLimit);
}

// A video call shows each side's camera in the other's remote renderer.
TEST_F(OneToOneCallTest, AVideoCallShowsEachCameraOnTheOtherSide) {
    connectCall(true);
    ASSERT_TRUE(rtctest::waitFor(
        [&] {
            return engine(ann).remoteRenderer()->framesReceived() > 3 &&
                   engine(bob).remoteRenderer()->framesReceived() > 3;
        },
        20000))
        << engine(ann).remoteRenderer()->framesReceived() << " / " << engine(bob).remoteRenderer()->framesReceived();
    EXPECT_TRUE(engine(bob).remoteVideoTrackId().has_value());
    EXPECT_GT(engine(ann).localRenderer()->framesReceived(), 0u);
    await(engine(bob).hangUp());
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).status() == CallStatus::ended; }, 20000));
    EXPECT_EQ(engine(ann).remoteRenderer()->frame(), QImage());
}

// Hanging up while the call is still being set up (media open, no offer yet) sends "end" and never an
// offer, and releases the microphone and the connection.
TEST_F(OneToOneCallTest, HangingUpDuringSetUpSendsEndAndNeverAnOffer) {
    bool hungUp = false;
    QObject::connect(&engine(ann), &CallManager::changed, [&] {
        if (!hungUp && engine(ann).status() == CallStatus::ringingOut && engine(ann).localStream()) {
            hungUp = true;
            runDetached(engine(ann).hangUp(), "test");
        }
    });
    engine(ann).start(chatId, false);
    ASSERT_TRUE(rtctest::waitFor([&] { return hungUp; }, 20000));
    EXPECT_EQ(engine(ann).status(), CallStatus::ended);
    EXPECT_EQ(engine(ann).endReason(), QStringLiteral("Call ended"));
    ASSERT_TRUE(rtctest::waitFor([&] { return !received[&bob].empty(); }, 20000));
    // Long enough for a late offer to have arrived.
    QTest::qWait(1500);
    EXPECT_EQ(kindsReceived(bob), QStringList{QStringLiteral("end")});
    EXPECT_EQ(json::string(received[&bob].front(), "reason"), QStringLiteral("Call ended"));
    EXPECT_EQ(engine(bob).status(), CallStatus::idle);
    ASSERT_TRUE(rtctest::waitFor(
        [] { return rtc::PeerConnection::liveCount() == 0 && rtc::MediaDevices::liveCaptures() == 0; }, 5000))
        << rtc::PeerConnection::liveCount() << " connections, " << rtc::MediaDevices::liveCaptures() << " captures";
    EXPECT_EQ(lastLogLine(ann), QStringLiteral("Call ended (voice call)"));
}

// A call that must be relayed fails with a clear text when the server lists no relay, and never goes
// direct; with a relay listed the connection is made relay-only. The server's list is kept for half its
// lifetime.
TEST_F(OneToOneCallTest, RelayOnlyCallsNeedARelayAndTheServerListIsKept) {
    await(ann.session->setRelayCalls(true));
    server.state().iceTtl = 4;
    server.state().iceServers = Json::array({Json{{"urls", Json::array({"turn:127.0.0.1:3478?transport=udp"})},
                                                  {"username", "u"},
                                                  {"credential", "p"}}});
    engine(ann).start(chatId, false);
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).peer() != nullptr || engine(ann).free(); }, 20000));
    EXPECT_TRUE(engine(ann).relayOnly());
    await(engine(ann).hangUp());

    // The list is kept for 2 s (half of 4): the relay is still known.
    server.state().iceServers = Json::array({Json{{"urls", "stun:127.0.0.1:3478"}}});
    engine(ann).start(chatId, false);
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).peer() != nullptr || engine(ann).free(); }, 20000));
    EXPECT_TRUE(engine(ann).relayOnly());
    await(engine(ann).hangUp());

    // Once it expired, the new list has no relay: the call fails before any offer.
    ClockTimer::advanceForTest(2s);
    engine(ann).start(chatId, false);
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).status() == CallStatus::ended; }, 20000));
    EXPECT_EQ(engine(ann).endReason(), kRefused);
    EXPECT_EQ(engine(ann).peer(), nullptr);
    QTest::qWait(1000);
    EXPECT_FALSE(kindsReceived(bob).contains(QStringLiteral("offer"))) << kindsReceived(bob).join(',').toStdString();
    EXPECT_EQ(engine(bob).status(), CallStatus::idle);
}

// A recording in a running call: nothing is captured until the other side's engine shows the notice; the
// notice goes when the call ends, and the recording that was running is kept on the recorder's side only.
TEST_F(OneToOneCallTest, ARecordingStartsOnlyOnceTheOtherSideShowsTheNoticeAndEndsWithTheCall) {
    QTemporaryDir work;
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
    voice_files::setRootForTests(work.filePath("run"));
    Tones::player = [](const QString&) {};
    connectCall(false);
    int captures = 0;
    const QString path = work.filePath("capture.wav");
    QCoro::Task<bool> starting = engine(ann).rec().start([&] {
        ++captures;
        struct Written : MediaRecorder {
            QString path;
            QCoro::Task<void> stop() override {
                QFile file(path);
                if (file.open(QIODevice::WriteOnly)) file.write("RIFF call");
                co_return;
            }
        };
        auto recorder = std::make_unique<Written>();
        recorder->path = path;
        auto capture = std::make_unique<WebrtcCapture>();
        capture->add(QStringLiteral("audio"), path, std::move(recorder));
        return capture;
    });
    EXPECT_TRUE(engine(ann).rec().asking());
    EXPECT_EQ(captures, 0);
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).recIfAny() && engine(bob).recIfAny()->peerRecording(); }, 60000));
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).rec().recording(); }, 60000));
    EXPECT_TRUE(await(std::move(starting)));
    EXPECT_EQ(captures, 1);

    await(engine(ann).hangUp());
    EXPECT_FALSE(engine(ann).rec().recording());
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).status() == CallStatus::ended; }, 60000));
    EXPECT_FALSE(engine(bob).recIfAny()->peerRecording());
    CallRecordings& kept = CallRecordings::of(*ann.session);
    ASSERT_TRUE(rtctest::waitFor([&] { return kept.recordings().size() == 1; }, 60000));
    EXPECT_EQ(kept.recordings().first().chat, chatId);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(CallRecordings::of(*bob.session).recordings().isEmpty());
    ClockTimer::advanceForTest(2s);

    Tones::player = nullptr;
    voice_files::setRootForTests({});
    if (savedData.isEmpty())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", savedData);
}

}  // namespace
