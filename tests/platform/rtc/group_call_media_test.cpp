// This device's media in a group call over real capture and connections on the loopback address: the
// sound-only join when the camera cannot be opened, the screen in place of the camera on every peer and
// the camera back afterwards, and the second camera sent only to devices that can show it, then stopped
// with "gc-cam2" and a renegotiation.
#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <map>

#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/group_call_manager.h"
#include "core/calls/group_mesh.h"
#include "platform/rtc/media.h"
#include "platform/rtc/peer_connection.h"
#include "platform/rtc/rtc_support.h"
#include "platform/rtc/video_renderer.h"
#include "support/await.h"
#include "support/group_call_doubles.h"

namespace {

using namespace std::chrono_literals;

const rtc::FakeDevice kMicrophone{QStringLiteral("audioinput"), QStringLiteral("Microphone"), {}};
const rtc::FakeDevice kFront{QStringLiteral("videoinput"), QStringLiteral("Front camera"), {}};
const rtc::FakeDevice kBack{QStringLiteral("videoinput"), QStringLiteral("Back camera"), {}};
const rtc::FakeDevice kScreen{QStringLiteral("screen"), QStringLiteral("Screen 1"), {}};

// The devices of one test, each with its mesh and its view of the call; signals between them arrive on
// the next turn of the event loop.
struct Net {
    std::map<qint64, std::pair<GroupMesh*, GroupCall*>> devices;
    QObject context;
};

class RoutedHost : public test::QuietGroupCallHost {
public:
    RoutedHost(qint64 device, Net* net) : QuietGroupCallHost(device), net(net) {}
    Net* net;
    QList<std::pair<qint64, Json>> sent;  // device, body

    QStringList kindsTo(qint64 device) const {
        QStringList kinds;
        for (const auto& [to, body] : sent)
            if (to == device) kinds << json::string(body, "k");
        return kinds;
    }

    QCoro::Task<void> signal(qint64 device, qint64, Json body) override {
        sent.append(std::make_pair(device, body));
        Net* routes = net;
        const qint64 from = id;
        QTimer::singleShot(0, &net->context, [routes, from, device, body] {
            const auto it = routes->devices.find(device);
            if (it == routes->devices.end() || !it->second.first) return;
            it->second.first->onSignal(*it->second.second, from, json::string(body, "k"), body);
        });
        co_return;
    }
    QCoro::Task<Json> get(QString) override {
        Json none{{"ice_servers", Json::array()}};
        co_return none;
    }
    QCoro::Task<ChatDevice> chatDevice(qint64, qint64) override { co_return ChatDevice{true, std::nullopt}; }
};

class GroupCallMediaTest : public ::testing::Test {
protected:
    Net net;
    std::map<qint64, std::shared_ptr<RoutedHost>> hosts;
    std::map<qint64, std::unique_ptr<GroupCall>> calls;
    std::map<qint64, std::unique_ptr<GroupMesh>> meshes;

    static void SetUpTestSuite() {
        rtctest::useLoopbackOnly();
        rtc::MediaDevices::setAudioSink(QStringLiteral("fakesink sync=true"));
    }
    void SetUp() override { rtc::MediaDevices::setFakeDevices({kFront, kBack, kMicrophone, kScreen}); }
    void TearDown() override {
        net.devices.clear();
        for (auto& [id, mesh] : meshes) test::await(mesh->teardown());
        meshes.clear();
        rtctest::expectMediaEnded();
    }

    // A video call of the devices, each with its own mesh and open media; `cam2` can show a second camera.
    void callOf(QList<qint64> devices, QSet<qint64> cam2) {
        for (qint64 id : devices) {
            auto call = std::make_unique<GroupCall>();
            call->id = QStringLiteral("c1");
            call->chatId = 7;
            call->video = true;
            for (qint64 device : devices) call->devices.insert(device, std::nullopt);
            call->cam2 = cam2;
            auto host = std::make_shared<RoutedHost>(id, &net);
            GroupMesh::Owner owner;
            owner.me = [id] { return id; };
            GroupCall* held = call.get();
            owner.current = [held]() -> const GroupCall* { return held; };
            owner.settingUp = [] { return false; };
            owner.notify = [] {};
            auto mesh = std::make_unique<GroupMesh>(host, std::move(owner));
            net.devices[id] = {mesh.get(), call.get()};
            hosts[id] = host;
            calls[id] = std::move(call);
            meshes[id] = std::move(mesh);
        }
        for (qint64 id : devices) test::await(meshes[id]->openLocal(*calls[id]));
        // The smaller device offers.
        for (qint64 id : devices)
            for (qint64 other : devices)
                if (id < other) meshes[id]->offer(*calls[id], other);
    }
    std::shared_ptr<GroupPeer> peer(qint64 at, qint64 of) { return meshes[at]->peers().value(of); }
    bool connected(qint64 a, qint64 b) {
        const auto one = peer(a, b);
        const auto two = peer(b, a);
        return one && two && one->connected && two->connected;
    }
    bool stable(qint64 a, qint64 b) {
        const auto one = peer(a, b);
        const auto two = peer(b, a);
        return one && two && one->connection && two->connection &&
               one->connection->signalingState() == rtc::SignalingState::stable &&
               two->connection->signalingState() == rtc::SignalingState::stable;
    }
    // Video frames received from the device's main stream.
    quint64 videoFrom(qint64 at, qint64 of) {
        const auto held = peer(at, of);
        if (!held || !held->stream) return 0;
        quint64 frames = 0;
        for (const auto& track : held->stream->getVideoTracks()) frames += track->frames();
        return frames;
    }
};

// The screen takes the camera's place on every peer's main video sender without renegotiating, and the
// local picture shows it; afterwards a fresh camera takes its place again. The camera's frames are read
// from each connection for the watch.
TEST_F(GroupCallMediaTest, TheScreenReplacesTheCameraOnEveryPeerAndTheCameraComesBack) {
    callOf({12, 40, 70}, {});
    ASSERT_TRUE(rtctest::waitFor([&] { return connected(12, 40) && connected(12, 70) && connected(40, 70); }, 30000));
    GroupMesh& mine = *meshes[12];
    const auto camera = mine.localStream()->getVideoTracks().front();
    for (qint64 other : {40, 70}) EXPECT_EQ(mine.videoSender(*peer(12, other))->track(), camera);
    ASSERT_TRUE(rtctest::waitFor([&] { return videoFrom(40, 12) > 5 && videoFrom(70, 12) > 5; }, 20000));

    const QMap<qint64, qint64> frames = test::await(mine.cameraFrames());
    EXPECT_EQ(frames.keys(), (QList<qint64>{40, 70}));

    const QStringList before = hosts[12]->kindsTo(40) + hosts[12]->kindsTo(70);
    ASSERT_TRUE(test::await(mine.shareScreen(QStringLiteral("screen:0"))));
    ASSERT_TRUE(mine.screenStream());
    const auto screen = mine.screenStream()->getVideoTracks().front();
    EXPECT_EQ(screen->source(), rtc::MediaStreamTrack::Source::screen);
    for (qint64 other : {40, 70}) EXPECT_EQ(mine.videoSender(*peer(12, other))->track(), screen);
    EXPECT_EQ(mine.localRenderer()->stream(), mine.screenStream());
    const quint64 seen = videoFrom(40, 12);
    ASSERT_TRUE(rtctest::waitFor([&] { return videoFrom(40, 12) > seen + 5; }, 20000)) << "the picture goes on";
    EXPECT_EQ(hosts[12]->kindsTo(40) + hosts[12]->kindsTo(70), before) << "nothing is renegotiated";
    // A peer made while sharing gets the screen too.
    test::await(mine.closePeer(70));
    test::await(meshes[70]->closePeer(12));
    mine.offer(*calls[12], 70);
    ASSERT_TRUE(rtctest::waitFor([&] { return connected(12, 70); }, 30000));
    EXPECT_EQ(mine.videoSender(*peer(12, 70))->track(), screen);

    mine.dropScreen();
    EXPECT_FALSE(mine.screenStream());
    EXPECT_FALSE(screen->live());
    ASSERT_TRUE(test::await(mine.cameraBack(true, true)));
    const auto fresh = mine.localStream()->getVideoTracks();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh.front(), camera);
    EXPECT_EQ(fresh.front()->source(), rtc::MediaStreamTrack::Source::camera);
    for (qint64 other : {40, 70}) EXPECT_EQ(mine.videoSender(*peer(12, other))->track(), fresh.front());
    EXPECT_EQ(mine.localRenderer()->stream(), mine.localStream());
    const quint64 again = videoFrom(70, 12);
    ASSERT_TRUE(rtctest::waitFor([&] { return videoFrom(70, 12) > again + 5; }, 20000));
}

// The second camera goes only to the device that said it can show one, with an offer; stopping it tells
// that device with "gc-cam2" off and renegotiates, and the other device hears nothing of it.
TEST_F(GroupCallMediaTest, TheSecondCameraGoesOnlyToDevicesThatCanShowIt) {
    callOf({12, 40, 70}, {40});
    ASSERT_TRUE(rtctest::waitFor([&] { return connected(12, 40) && connected(12, 70) && stable(12, 40); }, 30000));
    GroupMesh& mine = *meshes[12];
    ASSERT_TRUE(test::await(mine.openSecond()));
    ASSERT_TRUE(mine.secondStream());
    EXPECT_EQ(mine.secondRenderer()->stream(), mine.secondStream());
    const QStringList toLater = hosts[12]->kindsTo(70);
    test::await(mine.sendSecond(*calls[12]));
    EXPECT_EQ(mine.secondSenders().keys(), QList<qint64>{40});
    ASSERT_TRUE(rtctest::waitFor([&] { return peer(40, 12)->secondStream != nullptr; }, 20000));
    EXPECT_EQ(peer(70, 12)->secondStream, nullptr);
    EXPECT_EQ(hosts[12]->kindsTo(70), toLater) << "no offer to a device without a second camera";
    // The main camera is still the one each device's main sender carries.
    EXPECT_EQ(mine.videoSender(*peer(12, 40))->track(), mine.localStream()->getVideoTracks().front());

    // Swapping the cameras puts each on the other's senders.
    const auto main = mine.localStream()->getVideoTracks().front();
    const auto second = mine.secondStream()->getVideoTracks().front();
    ASSERT_TRUE(mine.swapCameras());
    EXPECT_EQ(mine.videoSender(*peer(12, 40))->track(), second);
    EXPECT_EQ(mine.secondSenders().value(40)->track(), main);

    ASSERT_TRUE(rtctest::waitFor([&] { return stable(12, 40); }, 20000));
    hosts[12]->sent.clear();
    test::await(mine.stopSecond(calls[12].get()));
    EXPECT_FALSE(mine.secondStream());
    EXPECT_TRUE(mine.secondSenders().isEmpty());
    EXPECT_FALSE(main->live());
    EXPECT_EQ(hosts[12]->kindsTo(40), (QStringList{QStringLiteral("gc-cam2"), QStringLiteral("gc-offer")}));
    EXPECT_TRUE(hosts[12]->kindsTo(70).isEmpty());
    EXPECT_EQ(hosts[12]->sent.front().second["on"], false);
    ASSERT_TRUE(rtctest::waitFor([&] { return peer(40, 12)->secondStream == nullptr && stable(12, 40); }, 20000));
    EXPECT_TRUE(connected(12, 40));
}

// A host of one device alone in its call: it sends nothing anywhere.
class AloneHost : public RoutedHost {
public:
    AloneHost() : RoutedHost(12, nullptr) {}
    QCoro::Task<void> signal(qint64, qint64, Json) override { co_return; }
};

// Gives the engine a mesh of its own with nobody else in the call; the mesh, owned by the engine.
GroupMesh* meshOf(GroupCallManager& engine) {
    GroupCallManager* held = &engine;
    GroupMesh::Owner owner;
    owner.me = [] { return qint64(12); };
    owner.current = [held]() -> const GroupCall* { return held->current() ? &*held->current() : nullptr; };
    owner.settingUp = [held] { return held->state() == GroupCallState::joining; };
    owner.notify = [] {};
    auto made = std::make_unique<GroupMesh>(std::make_shared<AloneHost>(), std::move(owner));
    GroupMesh* mesh = made.get();
    engine.setMesh(std::move(made));
    return mesh;
}

// Through the engine: a video call whose camera cannot be opened joins with sound only, the camera off
// and the note; a voice call without a microphone does not join.
TEST_F(GroupCallMediaTest, AVideoCallWithoutACameraJoinsWithSoundOnly) {
    rtc::MediaDevices::setFakeDevices({kMicrophone});
    ClockTimer::useManualTimeForTest(true);
    GroupCallManager engine(std::make_unique<AloneHost>());
    GroupMesh* mesh = meshOf(engine);

    GroupCall video{QStringLiteral("v1"), 7};
    video.key = QStringLiteral("a2V5");
    video.video = true;
    video.room = true;  // never ends for being alone
    runDetached(engine.join(video), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine.state() == GroupCallState::active; }, 10000))
        << engine.error().toStdString();
    EXPECT_TRUE(engine.cameraOff());
    EXPECT_EQ(engine.takeNotice(), QStringLiteral("Quilvaret can't use your camera, so you're in with sound only."));
    ASSERT_TRUE(mesh->localStream());
    EXPECT_EQ(mesh->localStream()->getAudioTracks().size(), 1u);
    EXPECT_TRUE(mesh->localStream()->getVideoTracks().empty());
    EXPECT_EQ(mesh->localRenderer()->stream(), mesh->localStream());
    runDetached(engine.leave(), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine.idle(); }, 10000));
    EXPECT_FALSE(mesh->localStream());

    rtc::MediaDevices::setFakeDevices({});
    GroupCall voice{QStringLiteral("v2"), 7};
    voice.key = QStringLiteral("a2V5");
    voice.room = true;
    runDetached(engine.join(voice), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine.idle() && !engine.error().isEmpty(); }, 10000));
    EXPECT_FALSE(mesh->localStream());
    ClockTimer::useManualTimeForTest(false);
}

// Leaving while the camera and microphone are still opening: what opens afterwards is released at once,
// and the next call (a voice call) opens its own microphone without the old camera.
TEST_F(GroupCallMediaTest, MediaThatOpensAfterLeavingIsReleased) {
    // A camera whose first picture comes 1.5 s late.
    const rtc::FakeDevice slowCamera{
        QStringLiteral("videoinput"), QStringLiteral("Slow camera"),
        QStringLiteral("videotestsrc is-live=true ! capsfilter caps=video/x-raw,width=160,height=120,framerate=15/1 ! "
                       "identity sleep-time=1500000")};
    rtc::MediaDevices::setFakeDevices({slowCamera, kMicrophone});
    GroupCallManager engine(std::make_unique<AloneHost>());
    GroupMesh* mesh = meshOf(engine);

    GroupCall video{QStringLiteral("v1"), 7};
    video.key = QStringLiteral("a2V5");
    video.video = true;
    video.room = true;
    runDetached(engine.join(video), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return rtc::MediaDevices::liveCaptures() > 0; }, 5000));
    ASSERT_EQ(engine.state(), GroupCallState::joining);
    runDetached(engine.leave(), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine.idle(); }, 10000));
    ASSERT_TRUE(rtctest::waitFor([] { return rtc::MediaDevices::liveCaptures() == 0; }, 10000))
        << "the late camera and microphone were left running";
    EXPECT_FALSE(mesh->localStream());

    GroupCall voice{QStringLiteral("v2"), 7};
    voice.key = QStringLiteral("a2V5");
    voice.room = true;
    runDetached(engine.join(voice), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine.state() == GroupCallState::active; }, 10000))
        << engine.error().toStdString();
    ASSERT_TRUE(mesh->localStream());
    EXPECT_TRUE(mesh->localStream()->getVideoTracks().empty()) << "a voice call sends no camera";
    runDetached(engine.leave(), "test");
    ASSERT_TRUE(rtctest::waitFor([&] { return engine.idle(); }, 10000));
}

}  // namespace
