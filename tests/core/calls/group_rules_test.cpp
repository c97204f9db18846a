// The pure rules of group calls: the heal pass's step, when an offer needs a fresh connection, where a
// peer's incoming track goes, the quality measure, the mode rules with their cool-down, and the server's
// limits.
#include <gtest/gtest.h>

#include "core/calls/group_heal.h"
#include "core/calls/group_mesh.h"
#include "core/calls/group_rules.h"
#include "platform/rtc/media.h"
#include "platform/rtc/media_internal.h"

namespace {

const QDateTime kNow = QDateTime::fromString(QStringLiteral("2026-12-17T12:00:00Z"), Qt::ISODate);

TEST(GroupHealTest, HealStepTable) {
    struct Case {
        bool connected;
        bool inCall;
        bool iOffer;
        int reoffers;
        std::optional<qint64> downFor;
        Heal step;
    } cases[] = {
        {true, false, true, 0, std::nullopt, Heal::drop},  // not in the call
        {true, true, true, 0, 100, Heal::keep},            // connected
        {false, true, true, 0, std::nullopt, Heal::keep},  // never seen down
        {false, true, false, 0, 74, Heal::keep},           // answerer
        {false, true, false, 0, 75, Heal::drop},
        {false, true, true, 0, 19, Heal::keep},            // offerer
        {false, true, true, 0, 20, Heal::again},
        {false, true, true, 2, 60, Heal::again},
        {false, true, true, 3, 20, Heal::drop},
    };
    for (const Case& one : cases) {
        const std::optional<QDateTime> down = one.downFor ? std::optional(kNow.addSecs(-*one.downFor)) : std::nullopt;
        EXPECT_EQ(group_heal::healStep(one.connected, one.inCall, kNow, one.iOffer, one.reoffers, down), one.step)
            << one.connected << one.inCall << one.iOffer << one.reoffers << one.downFor.value_or(-1);
    }
}

TEST(GroupHealTest, NewConnectionWhenDeadOrTheIdsDiffer) {
    const QString a = QStringLiteral("a1");
    const QString b = QStringLiteral("b2");
    EXPECT_TRUE(group_heal::newConnection(std::nullopt, true, std::nullopt));
    EXPECT_FALSE(group_heal::newConnection(std::nullopt, false, a));
    EXPECT_FALSE(group_heal::newConnection(a, false, std::nullopt));
    EXPECT_FALSE(group_heal::newConnection(a, false, a));
    EXPECT_TRUE(group_heal::newConnection(a, false, b));
}

rtc::MediaStreamTrack::Ptr remoteTrack(const char* kind, const char* id) {
    return rtc::MediaStreamTrack::make(QString::fromLatin1(kind), QString(), rtc::MediaStreamTrack::Source::remote,
                                       QString(), std::make_shared<rtc::TrackSource>(QString::fromLatin1(kind)),
                                       QString::fromLatin1(id));
}

// The tracks a peer's connection delivers, in order, and where each goes on the peer's tile.
TEST(GroupTrackTest, TracksFindTheirPlaceOnThePeersTile) {
    const auto main = rtc::MediaStream::make(QStringLiteral("main"));
    const auto second = rtc::MediaStream::make(QStringLiteral("cam2"));
    const auto third = rtc::MediaStream::make(QStringLiteral("other"));
    struct Step {
        const char* kind;
        const char* track;
        std::shared_ptr<rtc::MediaStream> stream;  // none: the track came without a stream
        TrackRoute route;
    };
    const auto play = [](const QList<Step>& steps) {
        GroupPeer peer;
        for (const Step& step : steps) {
            rtc::TrackEvent event{remoteTrack(step.kind, step.track), {}, QString()};
            if (step.stream) event.streams.push_back(step.stream);
            EXPECT_EQ(routeGroupTrack(peer, event), step.route) << step.kind << " " << step.track;
        }
        return peer;
    };

    // A video call: sound and picture of the main stream, then a second camera on its own stream, whose
    // sound (were there any) is ignored, as is a track without a stream.
    GroupPeer peer = play({{"audio", "a1", main, TrackRoute::main},
                           {"video", "v1", main, TrackRoute::main},
                           {"video", "v2", second, TrackRoute::second},
                           {"audio", "a2", second, TrackRoute::ignore},
                           {"video", "v3", nullptr, TrackRoute::ignore}});
    EXPECT_EQ(peer.stream, main);
    EXPECT_EQ(peer.mainVideoTrackId, QStringLiteral("v1"));
    EXPECT_EQ(peer.secondStream, second);

    // The first track of any kind is main, even a picture on a stream of its own.
    peer = play({{"video", "v1", third, TrackRoute::main}, {"audio", "a1", third, TrackRoute::ignore}});
    EXPECT_EQ(peer.stream, third);
    EXPECT_EQ(peer.secondStream, nullptr);

    // A voice call: only sound, on the main stream; no picture and no second camera.
    peer = play({{"audio", "a1", main, TrackRoute::main}, {"audio", "a2", third, TrackRoute::ignore}});
    EXPECT_EQ(peer.stream, main);
    EXPECT_FALSE(peer.mainVideoTrackId.has_value());
    EXPECT_EQ(peer.secondStream, nullptr);

    // A picture renewed on the main stream stays the main picture.
    peer = play({{"video", "v1", main, TrackRoute::main}, {"video", "v9", main, TrackRoute::main}});
    EXPECT_EQ(peer.mainVideoTrackId, QStringLiteral("v9"));
}

TEST(GroupRulesTest, BadQualityTable) {
    struct Case {
        std::optional<double> kbps;
        qint64 peers;
        bool video;
        double loss;
        double rtt;
        bool bad;
    } cases[] = {
        {std::nullopt, 2, true, 0.1, 0, false},    {std::nullopt, 2, true, 0.1001, 0, true},
        {std::nullopt, 2, false, 0, 800, false},   {std::nullopt, 2, false, 0, 801, true},
        {400, 3, true, 0, 0, true},                {400, 2, true, 0, 0, false},
        {400, 3, false, 0, 0, false},              {100, 0, true, 0, 0, false},
    };
    for (const Case& one : cases)
        EXPECT_EQ(group_calls::badQuality(one.kbps, one.peers, one.video, one.loss, one.rtt), one.bad)
            << one.kbps.value_or(-1) << " " << one.peers << " " << one.loss << " " << one.rtt;
}

TEST(GroupRulesTest, SizeMovesToTheServerAtOnceAndBackAfterTwoQuietMinutes) {
    GroupLimits limits;
    ModeRules rules;
    EXPECT_EQ(rules.onSize(5, true, limits, kNow), std::nullopt) << "no server: stays in mesh";
    EXPECT_EQ(rules.onSize(8, true, limits, kNow), std::nullopt);
    limits.serverAvailable = true;
    EXPECT_EQ(rules.onSize(4, true, limits, kNow), std::nullopt);
    EXPECT_EQ(rules.onSize(8, false, limits, kNow), std::nullopt);
    EXPECT_EQ(rules.onSize(9, false, limits, kNow), QStringLiteral("livekit"));

    // Within 60 s of another move the 5th video device still moves the call.
    ModeRules video;
    video.follow(QStringLiteral("livekit"), QStringLiteral("quality"), kNow);
    video.follow(QStringLiteral("mesh"), std::nullopt, kNow.addSecs(10));
    EXPECT_EQ(video.onSize(5, true, limits, kNow.addSecs(20)), QStringLiteral("livekit"));
    EXPECT_EQ(video.why(), QStringLiteral("size"));

    // Back to 3: 120 s later it goes back; going back to 4 in between restarts the wait.
    const QDateTime t = kNow.addSecs(20);
    EXPECT_EQ(video.onSize(3, true, limits, t.addSecs(30)), std::nullopt);
    EXPECT_EQ(video.onSize(4, true, limits, t.addSecs(60)), std::nullopt);
    EXPECT_EQ(video.onSize(3, true, limits, t.addSecs(90)), std::nullopt);
    EXPECT_EQ(video.onSize(3, true, limits, t.addSecs(209)), std::nullopt);
    EXPECT_EQ(video.onSize(3, true, limits, t.addSecs(210)), QStringLiteral("mesh"));
    EXPECT_EQ(video.mode(), QStringLiteral("mesh"));
    EXPECT_EQ(video.why(), std::nullopt);

    // Following the mode a call already has changes nothing, not even the reason.
    ModeRules same;
    same.follow(QStringLiteral("mesh"), QStringLiteral("size"), kNow);
    EXPECT_EQ(same.why(), std::nullopt);
    EXPECT_EQ(same.switchedAt(), std::nullopt);
}

TEST(GroupRulesTest, ThreeBadChecksInARowMoveToTheServerAndAQualityMoveStays) {
    GroupLimits limits;
    limits.serverAvailable = true;
    ModeRules rules;
    EXPECT_EQ(rules.onQuality(true, limits, false, kNow), std::nullopt);
    EXPECT_EQ(rules.onQuality(true, limits, false, kNow), std::nullopt);
    EXPECT_EQ(rules.onQuality(false, limits, false, kNow), std::nullopt);  // a good check resets
    EXPECT_EQ(rules.onQuality(true, limits, false, kNow), std::nullopt);
    EXPECT_EQ(rules.onQuality(true, limits, false, kNow), std::nullopt);
    EXPECT_EQ(rules.onQuality(true, limits, false, kNow), QStringLiteral("livekit"));
    EXPECT_EQ(rules.why(), QStringLiteral("quality"));
    EXPECT_EQ(rules.onSize(2, true, limits, kNow.addSecs(600)), std::nullopt) << "a quality move stays";
    EXPECT_EQ(rules.onSize(2, true, limits, kNow.addSecs(900)), std::nullopt);

    // A web device or a return for undecryptable media keeps the call in mesh; so does a missing server
    // and a move less than 60 s ago.
    ModeRules stay;
    for (int round = 0; round < 5; ++round) EXPECT_EQ(stay.onQuality(true, limits, true, kNow), std::nullopt);
    GroupLimits none;
    ModeRules noServer;
    for (int round = 0; round < 5; ++round) EXPECT_EQ(noServer.onQuality(true, none, false, kNow), std::nullopt);
    ModeRules warm;
    warm.follow(QStringLiteral("livekit"), QStringLiteral("size"), kNow);
    warm.follow(QStringLiteral("mesh"), std::nullopt, kNow.addSecs(10));
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(warm.onQuality(true, limits, false, kNow.addSecs(30)), std::nullopt);
    EXPECT_EQ(warm.onQuality(true, limits, false, kNow.addSecs(70)), QStringLiteral("livekit"));
}

TEST(GroupRulesTest, LimitsTakePartialUpdates) {
    GroupLimits limits;
    limits.apply(Json{{"group", {{"mesh_voice", 6}, {"max_voice", "many"}}}, {"livekit", true}});
    EXPECT_EQ(limits.meshVoice, 6);
    EXPECT_EQ(limits.maxVoice, 32);
    EXPECT_EQ(limits.maxVideo, 8);
    EXPECT_TRUE(limits.serverAvailable);
    EXPECT_EQ(limits.mesh(true), 4);
    limits.apply(Json{{"livekit", false}});
    EXPECT_EQ(limits.meshVoice, 6);
    EXPECT_FALSE(limits.serverAvailable);
}

}  // namespace
