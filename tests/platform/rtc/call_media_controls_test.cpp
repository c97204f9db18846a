// The media of a running one-to-one video call end to end: two people's sessions on the devserver hosted
// in-process, their engines signalling through it, test cameras that the test can freeze, and the frames
// arriving on the other side. The engines' clock is driven by hand, so the camera watch and the retry tick
// when the test says.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <QTimer>
#include <chrono>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/both_cameras.h"
#include "core/calls/call_engines.h"
#include "core/calls/call_manager.h"
#include "core/session/session.h"
#include "devserver/dev_server.h"
#include "platform/rtc/call_pair.h"
#include "platform/rtc/media.h"
#include "platform/rtc/media_internal.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "platform/rtc/video_renderer.h"
#include "support/await.h"
#include "support/devserver_people.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Side;

const QString kNotBack = QStringLiteral("Couldn't turn your camera back on. Click Camera to try again.");

// A small test picture behind a valve the test can close: the camera then stops giving frames while its
// capture keeps running, as a camera that hangs does.
const QString kFreezableCamera = QStringLiteral(
    "videotestsrc is-live=true ! capsfilter caps=video/x-raw,width=160,height=120,framerate=15/1 ! "
    "valve name=freeze drop=false");

rtc::FakeDevice camera(const char* label) {
    return {QStringLiteral("videoinput"), QString::fromLatin1(label), kFreezableCamera};
}
const rtc::FakeDevice kMicrophone{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}};
const rtc::FakeDevice kScreen{QStringLiteral("screen"), QStringLiteral("Screen 1"),
                              QStringLiteral("videotestsrc is-live=true pattern=ball ! capsfilter "
                                             "caps=video/x-raw,width=200,height=100,framerate=15/1")};

void freeze(const rtc::MediaStreamTrack::Ptr& track) {
    GstElement* pipeline = track->frameSource()->pipeline;
    ASSERT_NE(pipeline, nullptr);
    GstElement* valve = gst_bin_get_by_name(GST_BIN(pipeline), "freeze");
    ASSERT_NE(valve, nullptr);
    g_object_set(valve, "drop", TRUE, nullptr);
    gst_object_unref(valve);
}

class CallMediaTest : public rtctest::CallPairTest {
protected:
    std::vector<rtc::FakeDevice> devices() const override { return {camera("Camera"), kMicrophone, kScreen}; }

    void connectVideoCall() {
        engine(ann).start(chatId, true);
        ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).status() == CallStatus::ringingIn; }, 30000))
            << engine(ann).endReason().value_or("").toStdString();
        runDetached(engine(bob).accept(), "test");
        ASSERT_TRUE(rtctest::waitFor(
            [&] { return engine(ann).status() == CallStatus::active && engine(bob).status() == CallStatus::active; },
            30000))
            << engine(ann).endReason().value_or("").toStdString() << " / "
            << engine(bob).endReason().value_or("").toStdString();
        ASSERT_TRUE(framesGrow(*engine(bob).remoteRenderer())) << "ann's camera never reached bob";
    }

    // Waits until the renderer has counted `more` frames beyond what it has now.
    static bool framesGrow(const rtc::VideoRenderer& renderer, quint64 more = 5) {
        const quint64 from = renderer.framesReceived();
        return rtctest::waitFor([&] { return renderer.framesReceived() >= from + more; }, 20000);
    }

    // Ann's camera track that her connection sends as the main picture.
    rtc::RtpSender* annCameraSender() {
        for (rtc::RtpSender* sender : engine(ann).peer()->getSenders())
            if (sender->kind() == u"video" && sender->track() &&
                (!engine(ann).both().sender() || sender != engine(ann).both().sender()))
                return sender;
        return nullptr;
    }

    // One tick of ann's camera watch, waited for until its statistics were read.
    void watchTick() {
        const int stalls = engine(ann).cameraWatch().stalls;
        const bool hadSample = !engine(ann).cameraWatch().last.isEmpty();
        ClockTimer::advanceForTest(CallManager::kCameraWatchEvery);
        rtctest::waitFor(
            [&] {
                const CameraWatch& watch = engine(ann).cameraWatch();
                return (!hadSample && !watch.last.isEmpty()) || watch.stalls != stalls ||
                       (hadSample && watch.last.isEmpty());
            },
            5000);
        QTest::qWait(50);
    }
};

// The second camera is offered with two cameras only and is the last camera that opens.
TEST(BothCamerasDevices, AreOfferedOnlyWithTwoCamerasAndOpenTheLastOne) {
    rtc::MediaDevices::setFakeDevices({{QStringLiteral("videoinput"), QStringLiteral("Webcam"), {}},
                                       {QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}}});
    EXPECT_FALSE(BothCameras::available());
    rtc::MediaDevices::setFakeDevices({{QStringLiteral("videoinput"), QStringLiteral("Front"), {}},
                                       {QStringLiteral("videoinput"), QStringLiteral("Back"), {}}});
    EXPECT_TRUE(BothCameras::available());
    {
        const auto stream = await(BothCameras::openSecond());
        ASSERT_EQ(stream->getVideoTracks().size(), 1u);
        EXPECT_TRUE(stream->getAudioTracks().empty());
        EXPECT_EQ(stream->getVideoTracks()[0]->label(), QStringLiteral("Back"));
        EXPECT_EQ(stream->getVideoTracks()[0]->frameSize(), QSize(640, 480));
        for (const auto& track : stream->getTracks()) track->stop();
    }
    // The last camera fails to start: the one before it is taken.
    rtc::MediaDevices::setFakeDevices({{QStringLiteral("videoinput"), QStringLiteral("Front"), {}},
                                       {QStringLiteral("videoinput"), QStringLiteral("Broken"),
                                        QStringLiteral("v4l2src device=/dev/null")}});
    {
        const auto stream = await(BothCameras::openSecond());
        EXPECT_EQ(stream->getVideoTracks().at(0)->label(), QStringLiteral("Front"));
        for (const auto& track : stream->getTracks()) track->stop();
    }
    rtc::MediaDevices::setFakeDevices({});
    try {
        await(BothCameras::openSecond());
        ADD_FAILURE() << "a camera was opened without one";
    } catch (const rtc::MediaError& error) {
        EXPECT_EQ(error.message(), QStringLiteral("no second camera"));
    }
    EXPECT_FALSE(BothCameras::available());
    rtc::MediaDevices::clearFakeDevices();
}

// The camera stops giving frames: the watch sees the count stand still on two ticks in a row, puts a fresh
// camera into the same sender without a new offer, and the other side sees pictures again.
TEST_F(CallMediaTest, AFrozenCameraIsReopenedAndTheFarSideSeesItAgain) {
    connectVideoCall();
    const rtc::MediaStreamTrack::Ptr frozen = engine(ann).localStream()->getVideoTracks().at(0);
    rtc::RtpSender* sender = annCameraSender();
    ASSERT_NE(sender, nullptr);
    ASSERT_EQ(sender->track(), frozen);
    freeze(frozen);
    // Bob's picture stands still once what was on its way has arrived.
    ASSERT_TRUE(rtctest::waitFor(
        [&] {
            const quint64 before = engine(bob).remoteRenderer()->framesReceived();
            QTest::qWait(400);
            return engine(bob).remoteRenderer()->framesReceived() == before;
        },
        10000))
        << "the camera did not freeze";

    watchTick();  // the first count
    watchTick();  // the same count: one stalled tick
    EXPECT_EQ(engine(ann).cameraWatch().stalls, 1);
    EXPECT_EQ(sender->track(), frozen) << "one stalled tick is not enough";
    const int offers = kindsReceived(bob).count(QStringLiteral("offer"));
    ClockTimer::advanceForTest(CallManager::kCameraWatchEvery);  // the second stalled tick
    ASSERT_TRUE(rtctest::waitFor([&] { return sender->track() && sender->track() != frozen; }, 30000))
        << "the camera was not reopened";
    EXPECT_FALSE(frozen->live()) << "the frozen camera is let go";
    EXPECT_EQ(engine(ann).localStream()->getVideoTracks(), std::vector<rtc::MediaStreamTrack::Ptr>{sender->track()});
    EXPECT_EQ(engine(ann).cameraSender(), nullptr);
    EXPECT_TRUE(engine(ann).notice().isEmpty());
    EXPECT_TRUE(framesGrow(*engine(bob).remoteRenderer())) << "bob sees no pictures again";
    EXPECT_TRUE(framesGrow(*engine(ann).localRenderer())) << "ann's own picture shows the new camera";
    EXPECT_EQ(kindsReceived(bob).count(QStringLiteral("offer")), offers);
    EXPECT_FALSE(kindsReceived(bob).contains(QStringLiteral("renew")));
    EXPECT_EQ(engine(ann).peer()->signalingState(), rtc::SignalingState::stable);
    EXPECT_EQ(engine(ann).status(), CallStatus::active);
}

// The camera freezes and cannot be opened again: the screen gets the notice once, the retry tries every
// 3 s, a tap on Camera tries at once instead of turning the camera off, and once the camera opens again
// the other side sees it.
TEST_F(CallMediaTest, ACameraThatCannotBeReopenedIsRetriedAndATapTriesAtOnce) {
    connectVideoCall();
    rtc::RtpSender* sender = annCameraSender();
    ASSERT_NE(sender, nullptr);
    freeze(engine(ann).localStream()->getVideoTracks().at(0));
    QTest::qWait(300);
    rtc::MediaDevices::setFakeDevices({kMicrophone, kScreen});  // the camera is gone

    watchTick();
    watchTick();
    ClockTimer::advanceForTest(CallManager::kCameraWatchEvery);
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).cameraSender() != nullptr; }, 10000));
    EXPECT_EQ(engine(ann).cameraSender(), sender);
    EXPECT_TRUE(engine(ann).cameraRetry().running());
    EXPECT_EQ(engine(ann).takeNotice(), kNotBack);
    EXPECT_EQ(engine(ann).takeNotice(), QString()) << "the notice shows once";

    // The retry tries again 3 s later, and fails again.
    ClockTimer::advanceForTest(3s);
    QTest::qWait(300);
    EXPECT_EQ(engine(ann).cameraSender(), sender);
    EXPECT_TRUE(engine(ann).cameraRetry().running());

    // A tap on Camera reopens at once instead of turning the camera off.
    await(engine(ann).toggleCamera());
    EXPECT_FALSE(engine(ann).cameraOff());
    EXPECT_EQ(engine(ann).takeNotice(), kNotBack);
    EXPECT_EQ(engine(ann).cameraSender(), sender);

    // The camera is back: the next retry gets it.
    rtc::MediaDevices::setFakeDevices({camera("Camera"), kMicrophone, kScreen});
    ClockTimer::advanceForTest(3s);
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(ann).cameraSender() == nullptr; }, 10000));
    EXPECT_FALSE(engine(ann).cameraRetry().running());
    ASSERT_TRUE(sender->track());
    EXPECT_TRUE(sender->track()->live());
    EXPECT_TRUE(framesGrow(*engine(bob).remoteRenderer())) << "bob sees no pictures again";
}

// Microphone, camera and background switch the local tracks; the screen replaces the camera in the same
// sender and the other side hears of it, and the camera comes back when sharing stops.
TEST_F(CallMediaTest, ControlsSwitchTheTracksAndTheScreenTakesTheCamerasPlace) {
    connectVideoCall();
    CallManager& calls = engine(ann);
    const auto mic = calls.localStream()->getAudioTracks().at(0);
    const auto cam = calls.localStream()->getVideoTracks().at(0);
    calls.toggleMute();
    EXPECT_FALSE(mic->enabled());
    calls.toggleMute();
    EXPECT_TRUE(mic->enabled());

    calls.setBackground(true);
    EXPECT_FALSE(cam->enabled()) << "the camera pauses in the background";
    calls.setBackground(false);
    EXPECT_TRUE(cam->enabled());
    await(calls.toggleCamera());
    EXPECT_TRUE(calls.cameraOff());
    calls.setBackground(true);
    calls.setBackground(false);
    EXPECT_FALSE(cam->enabled()) << "a camera turned off stays off after the background";
    await(calls.toggleCamera());
    EXPECT_TRUE(cam->enabled());

    rtc::RtpSender* sender = annCameraSender();
    ASSERT_NE(sender, nullptr);
    EXPECT_EQ(await(calls.toggleScreenShare()), std::nullopt);
    EXPECT_TRUE(calls.sharingScreen());
    ASSERT_TRUE(sender->track());
    EXPECT_EQ(sender->track()->source(), rtc::MediaStreamTrack::Source::screen);
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).peerSharing(); }, 10000));
    EXPECT_TRUE(rtctest::waitFor([&] { return engine(bob).remoteRenderer()->videoSize() == QSize(200, 100); }, 10000))
        << "the screen never reached bob";
    // The camera watch leaves a shared screen alone.
    ClockTimer::advanceForTest(CallManager::kCameraWatchEvery);
    QTest::qWait(100);
    EXPECT_TRUE(calls.cameraWatch().last.isEmpty());

    EXPECT_EQ(await(calls.toggleScreenShare()), std::nullopt);
    EXPECT_FALSE(calls.sharingScreen());
    ASSERT_TRUE(sender->track());
    EXPECT_EQ(sender->track()->source(), rtc::MediaStreamTrack::Source::camera);
    ASSERT_TRUE(rtctest::waitFor([&] { return !engine(bob).peerSharing(); }, 10000));
    EXPECT_TRUE(rtctest::waitFor([&] { return engine(bob).remoteRenderer()->videoSize() == QSize(640, 480); }, 10000))
        << "the camera never came back to bob";
    EXPECT_FALSE(kindsReceived(bob).contains(QStringLiteral("renew")));

    // Without a screen to capture.
    rtc::MediaDevices::setFakeDevices({camera("Camera"), kMicrophone});
    EXPECT_EQ(await(calls.toggleScreenShare()), QStringLiteral("There is no screen to share."));
    EXPECT_FALSE(calls.sharingScreen());
}

// The second camera goes to the other side as a stream of its own after a "renew"; screen sharing waits
// for it to stop; the camera switch exchanges the two; turning it off tells "cam2" and renegotiates, and
// the other side's second picture goes.
TEST_F(CallMediaTest, ASecondCameraReachesTheFarSideAndStopsWhenTurnedOff) {
    rtc::MediaDevices::setFakeDevices({camera("Front"), camera("Back"), kMicrophone, kScreen});
    connectVideoCall();
    CallManager& calls = engine(ann);
    ASSERT_TRUE(BothCameras::available());
    const auto mainTrack = calls.localStream()->getVideoTracks().at(0);
    const auto mainRemote = engine(bob).remoteStream();

    EXPECT_EQ(await(calls.both().toggle()), std::nullopt);
    EXPECT_TRUE(calls.both().on());
    ASSERT_TRUE(calls.both().myStream());
    const auto secondTrack = calls.both().myStream()->getVideoTracks().at(0);
    EXPECT_EQ(secondTrack->label(), QStringLiteral("Back"));
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).both().peerStream() != nullptr; }, 20000))
        << "the second camera never reached bob: " << kindsReceived(bob).join(',').toStdString();
    EXPECT_TRUE(kindsReceived(bob).contains(QStringLiteral("renew")));
    EXPECT_TRUE(kindsReceived(ann).contains(QStringLiteral("renew_answer")));
    EXPECT_EQ(engine(bob).both().peerStream()->id(), calls.both().myStream()->id());
    EXPECT_EQ(engine(bob).remoteStream(), mainRemote) << "the main picture stays where it was";
    EXPECT_TRUE(framesGrow(*engine(bob).both().peerRenderer())) << "bob sees no second picture";
    const auto bobsSecond = engine(bob).both().peerStream()->getVideoTracks().at(0);
    EXPECT_TRUE(framesGrow(*engine(bob).remoteRenderer())) << "the main picture stopped";

    EXPECT_EQ(await(calls.toggleScreenShare()), QStringLiteral("Switch back to one camera first."));
    EXPECT_FALSE(calls.sharingScreen());

    // The camera switch exchanges the roles of the two cameras.
    const bool front = calls.frontCamera();
    await(calls.switchCamera());
    EXPECT_EQ(calls.frontCamera(), !front);
    EXPECT_EQ(calls.localStream()->getVideoTracks(), std::vector<rtc::MediaStreamTrack::Ptr>{secondTrack});
    EXPECT_EQ(calls.both().myStream()->getVideoTracks(), std::vector<rtc::MediaStreamTrack::Ptr>{mainTrack});
    EXPECT_EQ(annCameraSender()->track(), secondTrack);

    const int renewsBefore = kindsReceived(bob).count(QStringLiteral("renew"));
    EXPECT_EQ(await(calls.both().toggle()), std::nullopt);
    EXPECT_FALSE(calls.both().on());
    EXPECT_EQ(calls.both().myStream(), nullptr);
    EXPECT_FALSE(mainTrack->live()) << "the camera in the second role stops";
    ASSERT_TRUE(rtctest::waitFor([&] { return kindsReceived(bob).count(QStringLiteral("renew")) > renewsBefore; }, 20000));
    const QStringList kinds = kindsReceived(bob);
    const int cam2 = kinds.lastIndexOf(QStringLiteral("cam2"));
    ASSERT_GE(cam2, 0);
    EXPECT_LT(cam2, kinds.lastIndexOf(QStringLiteral("renew"))) << "cam2 goes before the renegotiation";
    EXPECT_EQ(engine(bob).both().peerStream(), nullptr);
    EXPECT_TRUE(rtctest::waitFor([&] { return !bobsSecond->live(); }, 10000)) << "the second camera still arrives";
    EXPECT_TRUE(framesGrow(*engine(bob).remoteRenderer())) << "the main picture stopped";

    // On again, then the call ends: the second camera stops with it and nothing more is sent for it.
    EXPECT_EQ(await(calls.both().toggle()), std::nullopt);
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).both().peerStream() != nullptr; }, 20000));
    ASSERT_TRUE(rtctest::waitFor([&] { return kindsReceived(ann).count(QStringLiteral("renew_answer")) == 3; }, 20000));
    const int signalsBefore = int(received[&bob].size());
    await(calls.hangUp());
    EXPECT_FALSE(calls.both().on());
    ASSERT_TRUE(rtctest::waitFor([&] { return engine(bob).status() == CallStatus::ended; }, 20000));
    EXPECT_EQ(engine(bob).both().peerStream(), nullptr);
    QTest::qWait(500);
    EXPECT_EQ(kindsReceived(bob).mid(signalsBefore), QStringList{QStringLiteral("end")});
    EXPECT_TRUE(rtctest::waitFor([] { return rtc::MediaDevices::liveCaptures() == 0; }, 5000))
        << "a camera was left running";
}

}  // namespace
