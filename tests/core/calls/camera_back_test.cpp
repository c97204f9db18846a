// The pieces of camera recovery and of the second camera that need no call: judging a stall from frame
// counts, reading the camera's frame count from statistics, the retry clock, swapping two cameras' tracks,
// and the controls' refusals on an engine without a call.
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/calls/both_cameras.h"
#include "core/calls/call_audio.h"
#include "core/calls/call_manager.h"
#include "core/calls/camera_back.h"
#include "platform/rtc/media.h"
#include "platform/rtc/media_internal.h"
#include "support/await.h"

namespace {

using namespace std::chrono_literals;
using test::await;

// Frame counts given one per tick; the tick (1-based) on which a stall was reported, or 0.
int stallTick(std::vector<std::optional<qint64>> counts) {
    CameraWatch watch(2);
    for (size_t i = 0; i < counts.size(); ++i) {
        QMap<qint64, qint64> sample;
        if (counts[i]) sample.insert(0, *counts[i]);
        if (watch.tick(sample)) return int(i) + 1;
    }
    return 0;
}

TEST(CameraWatch, ReportsAStallAfterTwoStalledTicksInARow) {
    EXPECT_EQ(stallTick({100, 100, 100}), 3);
    EXPECT_EQ(stallTick({100, 100, 101}), 0);
    EXPECT_EQ(stallTick({100, 100, 101, 101}), 0) << "a live tick starts the count again";
    EXPECT_EQ(stallTick({100, 100, 101, 101, 101}), 5);
    // A counter that started again neither stalls nor resets the count.
    EXPECT_EQ(stallTick({100, 100, 5, 5}), 4);
    EXPECT_EQ(stallTick({100, 5, 5}), 0);
    // No statistics for the track: nothing is ever judged.
    EXPECT_EQ(stallTick({std::nullopt, std::nullopt, std::nullopt, std::nullopt}), 0);
    EXPECT_EQ(stallTick({100, std::nullopt, 100, 100}), 0) << "an empty sample forgets the last counts";

    CameraWatch watch(2);
    watch.tick({{0, 7}});
    watch.tick({{0, 7}});
    EXPECT_EQ(watch.stalls, 1);
    EXPECT_TRUE(watch.tick({{0, 7}}));
    EXPECT_EQ(watch.stalls, 0) << "a reported stall starts the watch afresh";
    EXPECT_TRUE(watch.last.isEmpty());
    // Several streams: one live stream proves the camera alive.
    CameraWatch group(2);
    group.tick({{1, 10}, {2, 10}});
    EXPECT_FALSE(group.tick({{1, 10}, {2, 11}}));
    EXPECT_EQ(group.stalls, 0);
}

TEST(CameraFrames, ReadsTheCameraCountFromTheStatistics) {
    const Json named = Json{{"s1", {{"type", "media-source"}, {"id", "s1"}, {"kind", "video"}, {"trackIdentifier", "cam"}, {"frames", 42}}},
                            {"s2", {{"type", "media-source"}, {"id", "s2"}, {"kind", "video"}, {"trackIdentifier", "other"}, {"frames", 9}}},
                            {"a1", {{"type", "media-source"}, {"id", "a1"}, {"kind", "audio"}, {"trackIdentifier", "cam"}}}};
    EXPECT_EQ(camera_back::cameraFrames(named, "cam"), 42);
    EXPECT_EQ(camera_back::cameraFrames(named, "other"), 9);
    EXPECT_EQ(camera_back::cameraFrames(named, "gone"), std::nullopt);

    // The only video source names no track: it is the camera's.
    const Json unnamed = Json::array({Json{{"type", "media-source"}, {"id", "s"}, {"kind", "video"}, {"frames", 12.0}}});
    EXPECT_EQ(camera_back::cameraFrames(unnamed, "cam"), 12);
    const Json twoUnnamed = Json::array({Json{{"type", "media-source"}, {"id", "s"}, {"kind", "video"}, {"frames", 1}},
                                         Json{{"type", "media-source"}, {"id", "t"}, {"kind", "video"}, {"frames", 2}}});
    EXPECT_EQ(camera_back::cameraFrames(twoUnnamed, "cam"), std::nullopt);

    // No frame count at the source: the most frames any sender of that source encoded.
    const Json encoded = Json{{"s", {{"type", "media-source"}, {"id", "s"}, {"kind", "video"}, {"trackIdentifier", "cam"}}},
                              {"o1", {{"type", "outbound-rtp"}, {"mediaSourceId", "s"}, {"framesEncoded", 30}}},
                              {"o2", {{"type", "outbound-rtp"}, {"mediaSourceId", "s"}, {"framesEncoded", 31}}},
                              {"o3", {{"type", "outbound-rtp"}, {"mediaSourceId", "x"}, {"framesEncoded", 99}}}};
    EXPECT_EQ(camera_back::cameraFrames(encoded, "cam"), 31);
    EXPECT_EQ(camera_back::cameraFrames(encoded, "cam", false), std::nullopt);
    EXPECT_EQ(camera_back::cameraFrames(Json::object(), "cam"), std::nullopt);
    EXPECT_EQ(camera_back::cameraFrames(Json("not reports"), "cam"), std::nullopt);
}

TEST(CameraRetry, FiresEveryThreeSecondsUntilStopped) {
    ClockTimer::useManualTimeForTest(true);
    int attempts = 0;
    CameraRetry retry([&] { ++attempts; });
    const QDateTime now = Clock::now();
    EXPECT_FALSE(retry.due(now)) << "not running";
    retry.start(now);
    EXPECT_TRUE(retry.running());
    EXPECT_FALSE(retry.due(now));
    EXPECT_FALSE(retry.due(now.addMSecs(2999)));
    EXPECT_TRUE(retry.due(now.addMSecs(3000)));
    ClockTimer::advanceForTest(2999ms);
    EXPECT_EQ(attempts, 0);
    ClockTimer::advanceForTest(1ms);
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(retry.due(now)) << "once fired it stays due";
    ClockTimer::advanceForTest(3s);
    EXPECT_EQ(attempts, 2);
    retry.stop();
    EXPECT_FALSE(retry.running());
    EXPECT_FALSE(retry.due(now.addSecs(60)));
    ClockTimer::advanceForTest(10s);
    EXPECT_EQ(attempts, 2);
    ClockTimer::useManualTimeForTest(false);
}

rtc::MediaStreamTrack::Ptr fakeTrack(const char* kind, bool enabled = true) {
    auto track = rtc::MediaStreamTrack::make(QString::fromLatin1(kind), QStringLiteral("test"),
                                             rtc::MediaStreamTrack::Source::camera, QStringLiteral("dev"),
                                             std::make_shared<rtc::TrackSource>(QString::fromLatin1(kind)));
    track->setEnabled(enabled);
    return track;
}

TEST(SwapCameras, ExchangesTheTracksAndKeepsTheMainCamerasSwitch) {
    auto main = rtc::MediaStream::make();
    auto second = rtc::MediaStream::make();
    auto mic = fakeTrack("audio");
    auto front = fakeTrack("video", false);  // the user turned the camera off
    auto back = fakeTrack("video", true);
    main->addTrack(mic);
    main->addTrack(front);
    second->addTrack(back);
    ASSERT_TRUE(both_cameras::swapCameras(main, {}, second, {}));
    EXPECT_EQ(main->getVideoTracks(), std::vector<rtc::MediaStreamTrack::Ptr>{back});
    EXPECT_EQ(second->getVideoTracks(), std::vector<rtc::MediaStreamTrack::Ptr>{front});
    EXPECT_EQ(main->getAudioTracks(), std::vector<rtc::MediaStreamTrack::Ptr>{mic});
    EXPECT_FALSE(back->enabled()) << "a camera turned off stays off in the main role";
    EXPECT_TRUE(front->enabled());

    // The same track in both streams, or a stream without video: nothing changes.
    auto shared = rtc::MediaStream::make();
    shared->addTrack(back);
    EXPECT_FALSE(both_cameras::swapCameras(main, {}, shared, {}));
    EXPECT_EQ(main->getVideoTracks(), std::vector<rtc::MediaStreamTrack::Ptr>{back});
    EXPECT_FALSE(both_cameras::swapCameras(main, {}, rtc::MediaStream::make(), {}));
}

// Without a running video call, the controls refuse with their texts and change nothing.
TEST(CallMediaControls, RefuseOutsideAVideoCall) {
    CallManager engine;
    EXPECT_EQ(await(engine.toggleScreenShare()), QStringLiteral("Screen sharing works in a video call."));
    EXPECT_EQ(await(engine.both().toggle()), QStringLiteral("Both cameras work in a video call."));
    EXPECT_FALSE(engine.sharingScreen());
    EXPECT_FALSE(engine.both().on());
    EXPECT_TRUE(CallManager::canShareScreen());

    int changes = 0;
    QObject::connect(&engine, &CallManager::changed, [&] { ++changes; });
    engine.toggleMute();
    EXPECT_TRUE(engine.muted());
    await(engine.toggleCamera());
    EXPECT_TRUE(engine.cameraOff());
    engine.setBackground(true);
    EXPECT_TRUE(engine.background());
    EXPECT_EQ(changes, 2) << "the background of a voice call tells nobody";
    engine.useSound(SoundRoute::speaker);
    EXPECT_TRUE(engine.speakerOn());
    engine.toggleSpeaker();
    EXPECT_FALSE(engine.speakerOn());
    EXPECT_EQ(engine.takeNotice(), QString());
    CallAudio::prepare();
}

}  // namespace
