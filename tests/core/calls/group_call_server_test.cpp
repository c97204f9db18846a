// Call-server mode of group calls against a scripted room and host: the media watch and the remedy table,
// joining the room (the "/call-room" request, the media key, the local media), the key following the
// chat's MLS epochs, the remedies for undecryptable media in the engine, and leaving when the room goes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <chrono>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/call_ring.h"
#include "core/calls/callserver/key_provider.h"
#include "core/calls/group_call_manager.h"
#include "core/calls/group_call_server.h"
#include "core/calls/server_media_watch.h"
#include "platform/rtc/media.h"
#include "support/await.h"
#include "support/group_call_doubles.h"

namespace {

using namespace std::chrono_literals;
using callserver::FrameCryptorState;
using callserver::RemoteParticipant;
using callserver::RemotePublication;

constexpr qint64 kGroup = 50;  // 8 members
constexpr qint64 kOther = 51;  // 8 members
constexpr qint64 kMe = 10;
constexpr qint64 kMyMember = 1;
constexpr const char* kCallA = "aaaa";
const QString kKeyA = QStringLiteral("a2V5LWE=");
const QString kKeyB = QStringLiteral("a2V5LWI=");
const QString kKeyC = QStringLiteral("a2V5LWM=");
const QString kCameraNotice = QStringLiteral("Couldn't turn your camera back on. Click Camera to try again.");

void run(QCoro::Task<void> task) { runDetached(std::move(task), "test"); }

QCoro::Task<void> hang(ClockTimer* release) { co_await qCoro(release, &ClockTimer::timeout); }

// ---- A scripted room ----

struct RoomScript {
    // What the rooms were asked.
    QList<callserver::RoomSettings> made;
    QString url;
    QString token;
    QList<bool> microphone;
    QList<bool> camera;
    QList<std::pair<bool, QString>> screens;
    QStringList statsAsked;
    QList<bool> speaker;
    int restarts = 0;
    int disconnects = 0;
    // How they answer.
    bool failConnect = false;
    bool failCamera = false;
    bool cameraMuted = false;  // the camera publication comes back muted
    QList<RemoteParticipant> remotes;
    QHash<QString, Json> stats;  // track sid to receiver statistics
    Json senderStats = Json::object();
    class FakeRoom* room = nullptr;  // the room alive now
};

class FakeRoom : public callserver::CallRoom {
public:
    explicit FakeRoom(RoomScript& script) : script(script) { script.room = this; }
    ~FakeRoom() override {
        if (script.room == this) script.room = nullptr;
    }
    RoomScript& script;
    bool isConnected = false;
    std::optional<callserver::LocalPublication> cameraPub;
    std::shared_ptr<rtc::MediaStreamTrack> cameraTrack =
        rtc::MediaStreamTrack::make(QStringLiteral("video"), QStringLiteral("Camera"),
                                    rtc::MediaStreamTrack::Source::camera, QStringLiteral("cam0"), nullptr,
                                    QStringLiteral("camera-track"));

    QCoro::Task<void> connect(QString url, QString token) override {
        script.url = url;
        script.token = token;
        if (script.failConnect) throw std::runtime_error("connection refused");
        isConnected = true;
        co_return;
    }
    bool connected() const override { return isConnected; }
    QCoro::Task<void> disconnect() override {
        ++script.disconnects;
        isConnected = false;
        co_return;
    }
    QCoro::Task<void> setMicrophone(bool on) override {
        script.microphone.append(on);
        co_return;
    }
    QCoro::Task<void> setCamera(bool on) override {
        script.camera.append(on);
        if (on && script.failCamera) throw std::runtime_error("NotReadableError: camera busy");
        if (on)
            cameraPub = callserver::LocalPublication{QStringLiteral("TR_cam"), callserver::TrackSource::Camera,
                                                     script.cameraMuted, cameraTrack};
        else if (cameraPub)
            cameraPub->muted = true;
        co_return;
    }
    QCoro::Task<std::optional<callserver::LocalPublication>> setScreenShare(bool on, QString screenId) override {
        script.screens.append(std::make_pair(on, screenId));
        if (!on) co_return std::nullopt;
        co_return callserver::LocalPublication{QStringLiteral("TR_screen"), callserver::TrackSource::ScreenShare,
                                               false, nullptr};
    }
    std::optional<callserver::LocalPublication> cameraPublication() const override { return cameraPub; }
    QList<callserver::LocalPublication> localPublications() const override {
        QList<callserver::LocalPublication> all;
        if (cameraPub) all.append(*cameraPub);
        return all;
    }
    QCoro::Task<void> restartCamera() override {
        ++script.restarts;
        co_return;
    }
    QCoro::Task<bool> flipCamera(bool front) override { co_return !front; }
    QList<RemoteParticipant> remoteParticipants() const override { return script.remotes; }
    QCoro::Task<Json> receiverStats(QString trackSid) override {
        script.statsAsked.append(trackSid);
        co_return script.stats.value(trackSid, Json::object());
    }
    QCoro::Task<Json> senderStats() override {
        Json stats = script.senderStats;
        co_return stats;
    }
    void setSpeakerphone(bool on) override { script.speaker.append(on); }

    // Reports a remote track's decryption state.
    void report(const QString& sid, FrameCryptorState state) { emit encryptionState(QStringLiteral("PA"), sid, true, state); }
};

GroupCallServerMode::RoomFactory roomsOf(RoomScript& script) {
    return [&script](const callserver::RoomSettings& settings) -> std::unique_ptr<callserver::CallRoom> {
        script.made.append(settings);
        return std::make_unique<FakeRoom>(script);
    };
}

RemotePublication video(const QString& sid, bool muted = false) {
    return RemotePublication{sid, callserver::TrackSource::Camera, QStringLiteral("video"), muted, nullptr};
}

RemotePublication audio(const QString& sid) {
    return RemotePublication{sid, callserver::TrackSource::Microphone, QStringLiteral("audio"), false, nullptr};
}

Json inbound(qint64 bytes, qint64 frames) {
    return Json{{"RTCInboundRTPVideoStream_1",
                 Json{{"type", "inbound-rtp"}, {"kind", "video"}, {"bytesReceived", bytes}, {"framesDecoded", frames}}}};
}

// ---- A scripted host ----

struct HostRecord {
    QList<std::pair<QString, Json>> posts;
    QList<std::pair<qint64, Json>> sent;
    bool failPost = false;
    ClockTimer release;
};

class FakeHost : public test::QuietGroupCallHost {
public:
    explicit FakeHost(HostRecord& record) : QuietGroupCallHost(kMe), record(record) {}
    HostRecord& record;
    QHash<qint64, Json> chats;
    QHash<qint64, QString> mlsKeys;  // the chats' current MLS call keys
    QSet<qint64> relayOnlyChats;
    Json config{{"livekit", true}};
    std::map<int, EpochListener> listeners;
    int lastListener = 0;

    std::optional<ChatInfo> chat(qint64 chatId) const override {
        if (!chats.contains(chatId)) return std::nullopt;
        return ChatInfo(chats.value(chatId));
    }
    std::optional<QString> mlsKeyNow(qint64 chatId, const QString&) const override {
        if (!mlsKeys.contains(chatId)) return std::nullopt;
        return mlsKeys.value(chatId);
    }
    QCoro::Task<void> sendGroupCall(qint64 chatId, Json body) override {
        record.sent.append(std::make_pair(chatId, body));
        co_return;
    }
    QCoro::Task<Json> get(QString) override {
        Json answer = config;  // a copy: co_return would move the member away
        co_return answer;
    }
    QCoro::Task<ChatDevice> chatDevice(qint64, qint64 device) override {
        co_return ChatDevice{true, device - 10 + 1};
    }
    bool relayOnly(qint64 chatId) const override { return relayOnlyChats.contains(chatId); }
    QCoro::Task<Json> post(QString path, Json body) override {
        record.posts.append(std::make_pair(path, body));
        if (record.failPost) throw std::runtime_error("offline");
        co_return Json{{"url", "wss://calls.example/rtc"}, {"token", "tok-1"}};
    }
    int addEpochListener(EpochListener listener) override {
        listeners.emplace(++lastListener, std::move(listener));
        return lastListener;
    }
    void removeEpochListener(int id) override { listeners.erase(id); }
    void epoch(qint64 chatId, qint64 epoch) {
        const auto copy = listeners;
        for (const auto& [id, listener] : copy) listener(chatId, epoch);
    }
};

Json groupRow(qint64 id, qint64 members) {
    Json list = Json::array();
    for (qint64 member = 1; member <= members; ++member) {
        Json entry{{"member_id", member}, {"display_name", QStringLiteral("Member %1").arg(member)}};
        if (member == kMyMember) entry["you"] = true;
        list.push_back(entry);
    }
    return Json{{"id", id},           {"type", "group"}, {"title", "Team"}, {"member_count", members},
                {"members", list}, {"local", Json{{"my_member", kMyMember}}}};
}

// Mesh media whose teardown can be held, so that a move stays under way.
class HoldingMesh : public GroupMeshMedia {
public:
    HoldingMesh(bool* hold, ClockTimer* release) : hold(hold), release(release) {}
    bool* hold;
    ClockTimer* release;
    QCoro::Task<void> teardown() override {
        if (*hold) co_await hang(release);
    }
};

}  // namespace

// ---- The watch and the remedy table ----

TEST(ServerMediaWatch, LockedTracksCountAfterTwelveSecondsAndStuckVideoAfterThreeChecks) {
    const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1'800'000'000);
    ServerMediaWatch watch;
    // Missing its key for 11 s, then fine: never locked, not even later.
    watch.state(QStringLiteral("a"), true, t0);
    EXPECT_FALSE(watch.locked(t0.addMSecs(11'000)));
    watch.state(QStringLiteral("a"), true, t0.addMSecs(11'000));  // a repeat keeps the first time
    watch.state(QStringLiteral("a"), false, t0.addMSecs(11'000));
    EXPECT_FALSE(watch.locked(t0.addSecs(60)));
    // Locked from 20 s on: locked at 32 s, not a millisecond earlier.
    watch.state(QStringLiteral("a"), true, t0.addSecs(20));
    EXPECT_FALSE(watch.locked(t0.addMSecs(31'999)));
    EXPECT_TRUE(watch.locked(t0.addSecs(32)));
    // A track that left the room is forgotten.
    watch.keepOnly({QStringLiteral("b")});
    EXPECT_FALSE(watch.locked(t0.addSecs(60)));
    EXPECT_TRUE(watch.empty());

    // Bytes without decoded frames: the first sample only sets the counters, then three stuck checks.
    watch.video(QStringLiteral("v"), 0, 10);
    watch.video(QStringLiteral("v"), 20'000, 10);
    watch.video(QStringLiteral("v"), 40'000, 10);
    EXPECT_FALSE(watch.locked(t0));
    watch.video(QStringLiteral("v"), 60'000, 10);
    EXPECT_TRUE(watch.locked(t0));
    watch.reset();
    EXPECT_TRUE(watch.empty());
    // One decoded frame in between starts the count again; fewer than 20,000 new bytes do not count.
    watch.video(QStringLiteral("v"), 0, 10);
    watch.video(QStringLiteral("v"), 20'000, 10);
    watch.video(QStringLiteral("v"), 40'000, 10);
    watch.video(QStringLiteral("v"), 60'000, 11);
    watch.video(QStringLiteral("v"), 80'000, 11);
    watch.video(QStringLiteral("v"), 99'999, 11);
    watch.video(QStringLiteral("v"), 119'999, 11);
    EXPECT_FALSE(watch.locked(t0));
    watch.video(QStringLiteral("v"), 139'999, 11);
    EXPECT_TRUE(watch.locked(t0));
}

TEST(ServerMediaWatch, ServerFixPrefersANewKeyThenTheMeshThenTelling) {
    struct Case {
        qint64 meshLimit;
        bool newKey;
        qint64 devices;
        ServerFix fix;
    };
    const Case cases[] = {
        {4, true, 6, ServerFix::rekey},        {8, true, 5, ServerFix::rekey},
        {4, false, 6, ServerFix::tell},        {4, false, 5, ServerFix::tell},
        {4, false, 4, ServerFix::phoneToPhone}, {8, false, 5, ServerFix::phoneToPhone},
        {8, false, 8, ServerFix::phoneToPhone}, {8, false, 9, ServerFix::tell},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server_media_watch::serverFix(c.meshLimit, c.newKey, c.devices), c.fix)
            << c.meshLimit << " " << c.newKey << " " << c.devices;
}

// ---- The server mode on its own, with a hand-made engine ----

namespace {

struct EngineState {
    std::optional<GroupCall> call;
    bool switching = false;
    bool available = true;
    bool muted = false;
    bool cameraOff = false;
    bool sharing = false;
    qint64 meshLimit = 4;
    qint64 devices = 2;
    std::optional<QString> note;
    QString route = QStringLiteral("Direct");
    std::optional<bool> speakerOn;
    int cameraLost = 0;
    int stopSharing = 0;
    int leaves = 0;
    int switches = 0;
    int notifies = 0;
    QList<std::pair<QString, std::optional<QString>>> moves;
};

QCoro::Task<void> count(int* counter) {
    ++*counter;
    co_return;
}

class ServerModeTest : public ::testing::Test {
protected:
    HostRecord record;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(record);
    RoomScript script;
    EngineState state;
    std::unique_ptr<GroupCallServerMode> server;

    void SetUp() override {
        ClockTimer::useManualTimeForTest(true);
        GroupCallServerMode::Owner owner;
        EngineState* s = &state;
        owner.current = [s]() -> GroupCall* { return s->call ? &*s->call : nullptr; };
        owner.switching = [s] { return s->switching; };
        owner.serverAvailable = [s] { return s->available; };
        owner.meshLimit = [s](bool) { return s->meshLimit; };
        owner.devices = [s] { return s->devices; };
        owner.muted = [s] { return s->muted; };
        owner.cameraOff = [s] { return s->cameraOff; };
        owner.sharing = [s] { return s->sharing; };
        owner.notify = [s] { ++s->notifies; };
        owner.setNote = [s](QString note) { s->note = note; };
        owner.setRoute = [s](QString route) { s->route = route; };
        owner.setSpeakerOn = [s](bool on) { s->speakerOn = on; };
        owner.cameraLost = [s] { ++s->cameraLost; };
        owner.stopSharing = [s] { ++s->stopSharing; };
        owner.leave = [s] { return count(&s->leaves); };
        owner.switchTo = [s](QString mode, std::optional<QString> why) {
            s->moves.append(std::make_pair(mode, why));
            return count(&s->switches);
        };
        server = std::make_unique<GroupCallServerMode>(host, std::move(owner), roomsOf(script));
    }
    void TearDown() override {
        server.reset();
        ClockTimer::useManualTimeForTest(false);
    }

    GroupCall& callIn(qint64 chatId, bool video, bool mls, const QString& key) {
        state.call = GroupCall{QString(kCallA), chatId};
        state.call->video = video;
        state.call->mlsKey = mls;
        state.call->key = key;
        state.call->mode = QStringLiteral("livekit");
        return *state.call;
    }
    void joinNow() { run(server->joinRoom(*state.call)); }
};

}  // namespace

// Joining: the "/call-room" request, the MLS key taken first, the room's settings and key, the connection
// with the answer's address and token, the route, the hidden address, and the microphone and camera.
TEST_F(ServerModeTest, JoinAsksForTheRoomTakesTheKeyAndStartsTheMedia) {
    host->mlsKeys.insert(kGroup, kKeyB);
    host->relayOnlyChats.insert(kGroup);
    callIn(kGroup, true, true, kKeyA);
    joinNow();

    ASSERT_EQ(record.posts.size(), 1);
    EXPECT_EQ(record.posts[0].first, QStringLiteral("/chats/50/call-room"));
    EXPECT_EQ(record.posts[0].second, (Json{{"call_id", kCallA}, {"video", true}}));
    EXPECT_EQ(state.call->key, kKeyB);
    ASSERT_EQ(script.made.size(), 1);
    const callserver::RoomSettings& settings = script.made[0];
    EXPECT_EQ(settings.cameraSize, QSize(1280, 720));
    EXPECT_EQ(settings.cameraFps, 30);
    EXPECT_EQ(settings.cameraBitrate, 1'700'000);
    EXPECT_EQ(settings.screenSize, QSize(1920, 1080));
    EXPECT_EQ(settings.screenFps, 15);
    EXPECT_EQ(settings.screenBitrate, 2'500'000);
    EXPECT_TRUE(settings.voiceProcessing && !settings.highPassFilter && settings.typingNoiseDetection);
    ASSERT_TRUE(settings.keys);
    EXPECT_EQ(settings.keys, server->keys());
    EXPECT_EQ(settings.keys->keyText(), kKeyB);
    EXPECT_EQ(script.url, QStringLiteral("wss://calls.example/rtc"));
    EXPECT_EQ(script.token, QStringLiteral("tok-1"));
    EXPECT_TRUE(server->hasRoom());
    EXPECT_TRUE(server->roomConnected());
    EXPECT_EQ(state.route, QStringLiteral("Via server"));
    EXPECT_TRUE(server->ipHidden());
    EXPECT_EQ(script.microphone, QList<bool>{true});
    EXPECT_EQ(script.camera, QList<bool>{true});
    EXPECT_EQ(state.cameraLost, 0);
    EXPECT_EQ(state.speakerOn, false);  // the desktop has no loudspeaker route
    EXPECT_EQ(script.speaker, QList<bool>{false});

    // Leaving drops the room and the key.
    run(server->leaveRoom());
    EXPECT_FALSE(server->hasRoom());
    EXPECT_FALSE(server->keys());
    EXPECT_EQ(script.disconnects, 1);
    EXPECT_FALSE(server->ipHidden());
}

// A random key stays the call's key; muted means no microphone; a voice call or a camera turned off
// starts no camera; a chat that allows direct connections leaves the address visible.
TEST_F(ServerModeTest, MutedVoiceJoinStartsNothingButTheRoom) {
    host->mlsKeys.insert(kGroup, kKeyB);  // not an MLS call: ignored
    state.muted = true;
    callIn(kGroup, false, false, kKeyA);
    joinNow();
    EXPECT_EQ(record.posts[0].second, (Json{{"call_id", kCallA}, {"video", false}}));
    EXPECT_EQ(server->keys()->keyText(), kKeyA);
    EXPECT_EQ(state.call->key, kKeyA);
    EXPECT_TRUE(script.microphone.isEmpty());
    EXPECT_TRUE(script.camera.isEmpty());
    EXPECT_FALSE(server->ipHidden());
    EXPECT_TRUE(server->hasRoom());

    run(server->leaveRoom());
    state.muted = false;
    state.cameraOff = true;
    callIn(kGroup, true, false, kKeyA);
    joinNow();
    EXPECT_EQ(script.microphone, QList<bool>{true});
    EXPECT_TRUE(script.camera.isEmpty());
}

// A camera that will not start leaves the call going with sound; the engine marks the camera lost.
TEST_F(ServerModeTest, ACameraFailureAtJoinMarksTheCameraLost) {
    script.failCamera = true;
    callIn(kGroup, true, false, kKeyA);
    joinNow();
    EXPECT_EQ(script.camera, QList<bool>{true});
    EXPECT_EQ(state.cameraLost, 1);
    EXPECT_TRUE(server->roomConnected());
    EXPECT_EQ(script.microphone, QList<bool>{true});
}

// No server, a failed "/call-room" request and a failed connection each fail the join.
TEST_F(ServerModeTest, JoinFailuresReachTheCaller) {
    const auto failure = [this]() -> QString {
        QString text;
        const auto attempt = [](GroupCallServerMode* mode, GroupCall* call, QString* out) -> QCoro::Task<void> {
            try {
                co_await mode->joinRoom(*call);
            } catch (const std::exception& error) {
                *out = QString::fromStdString(error.what());
            }
        };
        run(attempt(server.get(), &*state.call, &text));
        return text;
    };
    callIn(kGroup, true, false, kKeyA);
    state.available = false;
    EXPECT_EQ(failure(), QStringLiteral("Our call server isn't available."));
    EXPECT_TRUE(record.posts.isEmpty());
    state.available = true;
    record.failPost = true;
    EXPECT_EQ(failure(), QStringLiteral("offline"));
    EXPECT_TRUE(script.made.isEmpty());
    record.failPost = false;
    script.failConnect = true;
    EXPECT_EQ(failure(), QStringLiteral("connection refused"));
    // The room made for it is kept until the teardown closes it.
    EXPECT_TRUE(server->hasRoom());
    run(server->leaveRoom());
    EXPECT_EQ(script.disconnects, 1);
}

// The room's events: remote encryption states reach the watch (local ones do not), a disconnection leaves
// the call unless a move runs, and a screen share ended outside the call stops sharing.
TEST_F(ServerModeTest, RoomEventsReachTheWatchAndTheEngine) {
    callIn(kGroup, true, false, kKeyA);
    joinNow();
    ASSERT_TRUE(script.room);
    emit script.room->encryptionState(QStringLiteral("me"), QStringLiteral("TR_mine"), false, FrameCryptorState::MissingKey);
    EXPECT_TRUE(server->watch().empty());
    script.room->report(QStringLiteral("TR_v"), FrameCryptorState::DecryptionFailed);
    EXPECT_FALSE(server->watch().empty());
    script.room->report(QStringLiteral("TR_v"), FrameCryptorState::Ok);
    EXPECT_TRUE(server->watch().empty());

    const int notified = state.notifies;
    emit script.room->changed();
    EXPECT_EQ(state.notifies, notified + 1);

    emit script.room->localTrackUnpublished(callserver::TrackSource::ScreenShare);
    EXPECT_EQ(state.stopSharing, 0);  // not sharing
    state.sharing = true;
    emit script.room->localTrackUnpublished(callserver::TrackSource::Camera);
    EXPECT_EQ(state.stopSharing, 0);
    emit script.room->localTrackUnpublished(callserver::TrackSource::ScreenShare);
    EXPECT_EQ(state.stopSharing, 1);

    state.switching = true;
    emit script.room->disconnected();
    QCoreApplication::processEvents();
    EXPECT_EQ(state.leaves, 0);
    state.switching = false;
    emit script.room->disconnected();
    QCoreApplication::processEvents();
    EXPECT_EQ(state.leaves, 1);
    // Another call joined meanwhile: the old room's disconnection leaves nothing.
    state.call->id = QStringLiteral("bbbb");
    emit script.room->disconnected();
    QCoreApplication::processEvents();
    EXPECT_EQ(state.leaves, 1);
}

// The control operations on the room: the camera comes back (switched on when its publication is gone or
// muted, restarted otherwise), flips, the screen is shared on the given screen, the sent camera frames
// are read from the sender statistics, and the loudspeaker follows only in server mode.
TEST_F(ServerModeTest, ControlsActOnTheRoom) {
    // Without a room nothing happens.
    EXPECT_FALSE(test::await(server->cameraBack()));
    EXPECT_FALSE(test::await(server->shareScreen(QStringLiteral("screen:0"))));
    EXPECT_FALSE(test::await(server->cameraFramesSent()));

    state.cameraOff = true;
    callIn(kGroup, true, false, kKeyA);
    joinNow();
    // No camera publication yet: switched on.
    EXPECT_TRUE(test::await(server->cameraBack()));
    EXPECT_EQ(script.camera, QList<bool>{true});
    // A live one: restarted.
    EXPECT_TRUE(test::await(server->cameraBack()));
    EXPECT_EQ(script.restarts, 1);
    // Off, then back: the muted publication is switched on again.
    run(server->cameraOff());
    EXPECT_TRUE(test::await(server->cameraBack()));
    EXPECT_EQ(script.camera, (QList<bool>{true, false, true}));
    // It comes back muted, or not at all: false.
    script.cameraMuted = true;
    run(server->cameraOff());
    EXPECT_FALSE(test::await(server->cameraBack()));
    script.failCamera = true;
    EXPECT_FALSE(test::await(server->cameraBack()));
    script.failCamera = false;
    script.cameraMuted = false;
    EXPECT_TRUE(test::await(server->cameraBack()));

    EXPECT_EQ(test::await(server->flipCamera(true)), std::optional<bool>(false));
    EXPECT_TRUE(test::await(server->shareScreen(QStringLiteral("screen:1"))));
    run(server->stopScreen());
    EXPECT_EQ(script.screens, (QList<std::pair<bool, QString>>{{true, QStringLiteral("screen:1")}, {false, QString()}}));

    script.senderStats = Json{{"src", Json{{"type", "media-source"}, {"id", "src"}, {"kind", "video"},
                                            {"trackIdentifier", "camera-track"}, {"frames", 321}}},
                              {"other", Json{{"type", "media-source"}, {"id", "other"}, {"kind", "video"},
                                              {"trackIdentifier", "screen-track"}, {"frames", 5}}}};
    EXPECT_EQ(test::await(server->cameraFramesSent()), std::optional<qint64>(321));

    run(server->setMicrophone(false));
    EXPECT_EQ(script.microphone.last(), false);

    script.speaker.clear();
    server->setSpeaker(true);
    state.call->mode = QStringLiteral("mesh");
    server->setSpeaker(false);
    EXPECT_EQ(script.speaker, QList<bool>{true});
}

// The key follows the epochs of the joined call's chat, only for an MLS call in a room, and only when
// the key changed.
TEST_F(ServerModeTest, EpochsRenewTheKeyOfTheJoinedChatOnly) {
    host->mlsKeys.insert(kGroup, kKeyA);
    host->mlsKeys.insert(kOther, kKeyC);
    callIn(kGroup, true, true, kKeyA);
    server->onEpoch(kGroup, 3);  // no room yet
    EXPECT_EQ(state.call->key, kKeyA);
    joinNow();
    host->mlsKeys[kGroup] = kKeyB;
    server->onEpoch(kOther, 7);
    EXPECT_EQ(state.call->key, kKeyA);
    EXPECT_EQ(server->keys()->keyText(), kKeyA);
    server->onEpoch(kGroup, 4);
    EXPECT_EQ(state.call->key, kKeyB);
    EXPECT_EQ(server->keys()->keyText(), kKeyB);
    // No key right now: the key stays.
    host->mlsKeys.remove(kGroup);
    server->onEpoch(kGroup, 5);
    EXPECT_EQ(server->keys()->keyText(), kKeyB);

    // A call with a random key never follows the chat's group.
    run(server->leaveRoom());
    host->mlsKeys[kGroup] = kKeyC;
    callIn(kGroup, true, false, kKeyA);
    joinNow();
    server->onEpoch(kGroup, 6);
    EXPECT_EQ(server->keys()->keyText(), kKeyA);
}

// The check measures unmuted remote video only, forgets tracks that left, and does nothing while a move
// runs.
TEST_F(ServerModeTest, TheCheckMeasuresUnmutedRemoteVideo) {
    state.devices = 3;
    callIn(kGroup, true, false, kKeyA);
    joinNow();
    script.remotes = {RemoteParticipant{QStringLiteral("PA"), QStringLiteral("m2"), QStringLiteral("Two"), 2,
                                        {video(QStringLiteral("TR_v")), audio(QStringLiteral("TR_a")),
                                         video(QStringLiteral("TR_muted"), true)}}};
    qint64 bytes = 0;
    for (int check = 0; check < 4; ++check) {
        script.stats[QStringLiteral("TR_v")] = inbound(bytes, 0);
        script.stats[QStringLiteral("TR_muted")] = inbound(bytes, 0);
        bytes += 25'000;
        run(server->checkMedia());
    }
    EXPECT_EQ(script.statsAsked, QStringList(4, QStringLiteral("TR_v")));
    // The fourth check found TR_v stuck three times: back to the mesh for undecryptable media.
    ASSERT_EQ(state.moves.size(), 1);
    EXPECT_EQ(state.moves[0].first, QStringLiteral("mesh"));
    EXPECT_EQ(state.moves[0].second, QStringLiteral("e2ee"));
    EXPECT_TRUE(server->watch().empty());

    // A muted track that stays stuck is never measured, so it never counts.
    script.remotes[0].tracks = {video(QStringLiteral("TR_muted"), true)};
    for (int check = 0; check < 5; ++check) {
        script.stats[QStringLiteral("TR_muted")] = inbound(bytes, 0);
        bytes += 25'000;
        run(server->checkMedia());
    }
    EXPECT_EQ(state.moves.size(), 1);

    // A locked track that left the room is forgotten at the next check.
    script.room->report(QStringLiteral("TR_gone"), FrameCryptorState::MissingKey);
    run(server->checkMedia());
    EXPECT_TRUE(server->watch().empty());

    // While a move runs nothing is checked.
    script.remotes[0].tracks = {video(QStringLiteral("TR_v"))};
    script.statsAsked.clear();
    state.switching = true;
    run(server->checkMedia());
    EXPECT_TRUE(script.statsAsked.isEmpty());
}

// ---- In the engine ----

namespace {

class ServerEngineTest : public ::testing::Test {
protected:
    HostRecord record;
    FakeHost* host = nullptr;
    RoomScript script;
    bool holdTeardown = false;
    std::unique_ptr<GroupCallManager> engine;
    GroupCallServerMode* server = nullptr;

    void SetUp() override {
        ClockTimer::useManualTimeForTest(true);
        auto made = std::make_unique<FakeHost>(record);
        host = made.get();
        host->chats.insert(kGroup, groupRow(kGroup, 8));
        host->chats.insert(kOther, groupRow(kOther, 8));
        engine = std::make_unique<GroupCallManager>(std::move(made));
        engine->setMesh(std::make_unique<HoldingMesh>(&holdTeardown, &record.release));
        server = &engine->useCallServer(roomsOf(script));
    }
    void TearDown() override {
        emit record.release.timeout();
        QCoreApplication::processEvents();
        engine.reset();
        ClockTimer::useManualTimeForTest(false);
    }

    // Joins a call on the call server in the chat with `devices` devices, this one included.
    void joinServerCall(qint64 chatId, bool video, qint64 devices, bool mls, const QString& key,
                        const QString& id = QString(kCallA)) {
        GroupCall call{id, chatId};
        call.video = video;
        call.mlsKey = mls;
        call.key = key;
        call.mode = QStringLiteral("livekit");
        for (qint64 device = kMe + 1; device < kMe + devices; ++device) call.devices.insert(device, device - kMe + 1);
        run(engine->join(call));
    }

    // Reports the remote track as missing its key from now on.
    void lockOne(const QString& sid) {
        ASSERT_TRUE(script.room);
        script.room->report(sid, FrameCryptorState::MissingKey);
    }

    static QString noteOf(GroupCallManager& engine) { return engine.note().value_or(QStringLiteral("<none>")); }
};

}  // namespace

// The session's engine joins a "livekit" call through its room: route "Via server", the address hidden as
// the chat asks, and the key the chat's group has now.
TEST_F(ServerEngineTest, JoiningALivekitCallJoinsTheRoom) {
    host->mlsKeys.insert(kGroup, kKeyB);
    host->relayOnlyChats.insert(kGroup);
    joinServerCall(kGroup, true, 3, true, kKeyA);
    ASSERT_EQ(engine->state(), GroupCallState::active) << engine->error().toStdString();
    EXPECT_EQ(engine->route(), QStringLiteral("Via server"));
    EXPECT_TRUE(engine->ipHidden());
    EXPECT_EQ(engine->current()->key, kKeyB);
    EXPECT_EQ(server->keys()->keyText(), kKeyB);
    EXPECT_EQ(record.posts.size(), 1);
    EXPECT_FALSE(engine->cameraLost());

    // Leaving closes the room.
    run(engine->leave());
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_FALSE(server->hasRoom());
    EXPECT_EQ(script.disconnects, 1);
}

// A camera that fails in the room: the call goes on, the camera counts as lost and its notice shows.
TEST_F(ServerEngineTest, ACameraFailureKeepsTheCallWithTheNotice) {
    script.failCamera = true;
    joinServerCall(kGroup, true, 3, false, kKeyA);
    ASSERT_EQ(engine->state(), GroupCallState::active);
    EXPECT_TRUE(engine->cameraLost());
    EXPECT_EQ(noteOf(*engine), kCameraNotice);
}

// Without the server the join fails with its text and the engine leaves.
TEST_F(ServerEngineTest, AJoinWithoutTheServerFails) {
    host->config = Json{{"livekit", false}};
    joinServerCall(kGroup, true, 3, false, kKeyA);
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_TRUE(record.posts.isEmpty());
    EXPECT_EQ(engine->error(), QStringLiteral("This call needs our call server, which isn't set up yet."));
}

// The media key changes with the chat's MLS epoch and only for that chat; the listener goes with the
// engine.
TEST_F(ServerEngineTest, TheKeyFollowsTheEpochsOfTheCallsChatOnly) {
    ASSERT_EQ(host->listeners.size(), 1u);
    host->mlsKeys.insert(kGroup, kKeyA);
    host->mlsKeys.insert(kOther, kKeyA);
    joinServerCall(kGroup, true, 3, true, kKeyA);
    ASSERT_EQ(engine->state(), GroupCallState::active);

    host->mlsKeys[kOther] = kKeyC;
    host->epoch(kOther, 9);
    EXPECT_EQ(engine->current()->key, kKeyA);
    EXPECT_EQ(server->keys()->keyText(), kKeyA);

    host->mlsKeys[kGroup] = kKeyB;
    host->epoch(kGroup, 2);
    EXPECT_EQ(engine->current()->key, kKeyB);
    EXPECT_EQ(server->keys()->keyText(), kKeyB);

    engine->dispose();
    EXPECT_TRUE(host->listeners.empty());
}

// An MLS video call of 6 devices (mesh limit 4): the first lasting lock renews the key from the chat's
// group, the second shows the notice, the third nothing more. A lock of 11 s that clears counts for
// nothing; one that lasts 12 s counts at the next 5-second check.
TEST_F(ServerEngineTest, LockedMediaInABigMlsCallRenewsTheKeyOnceThenTellsOnce) {
    host->mlsKeys.insert(kGroup, kKeyA);
    joinServerCall(kGroup, true, 6, true, kKeyA);
    ASSERT_EQ(engine->state(), GroupCallState::active);
    ASSERT_EQ(engine->people(), 6);
    script.remotes = {RemoteParticipant{QStringLiteral("PA"), QStringLiteral("m2"), QString(), 2,
                                        {video(QStringLiteral("TR_v"))}}};
    host->mlsKeys[kGroup] = kKeyB;  // an epoch this device has not followed yet

    // Locked for 11 s, then fine.
    lockOne(QStringLiteral("TR_v"));
    ClockTimer::advanceForTest(5s);
    ClockTimer::advanceForTest(5s);
    ClockTimer::advanceForTest(1s);
    script.room->report(QStringLiteral("TR_v"), FrameCryptorState::Ok);
    ClockTimer::advanceForTest(4s);
    ClockTimer::advanceForTest(5s);
    EXPECT_EQ(engine->current()->key, kKeyA);
    EXPECT_FALSE(server->rekeyed());

    // Locked from just after a check (t = 20 s): counts at the check of t = 35 s, the first one 12 s on.
    lockOne(QStringLiteral("TR_v"));
    ClockTimer::advanceForTest(5s);
    ClockTimer::advanceForTest(5s);
    EXPECT_EQ(engine->current()->key, kKeyA);
    ClockTimer::advanceForTest(5s);
    EXPECT_EQ(engine->current()->key, kKeyB);
    EXPECT_EQ(server->keys()->keyText(), kKeyB);
    EXPECT_TRUE(server->rekeyed());
    EXPECT_FALSE(engine->note());

    // Still locked: no second renewal in this room, so the notice, once.
    host->mlsKeys[kGroup] = kKeyC;
    lockOne(QStringLiteral("TR_v"));
    for (int check = 0; check < 3; ++check) ClockTimer::advanceForTest(5s);
    EXPECT_EQ(engine->current()->key, kKeyB);
    EXPECT_EQ(noteOf(*engine), QString::fromLatin1(GroupCallServerMode::kTellText));
    EXPECT_EQ(engine->takeNotice(), QString::fromLatin1(GroupCallServerMode::kTellText));
    lockOne(QStringLiteral("TR_v"));
    for (int check = 0; check < 3; ++check) ClockTimer::advanceForTest(5s);
    EXPECT_FALSE(engine->note());
    EXPECT_EQ(engine->current()->mode, QStringLiteral("livekit"));
}

// A voice call of 5 devices (mesh limit 8) with a random key goes back to phone to phone for
// undecryptable media, telling the others why.
TEST_F(ServerEngineTest, LockedMediaInASmallCallMovesItBackToTheMesh) {
    joinServerCall(kGroup, false, 5, false, kKeyA);
    ASSERT_EQ(engine->state(), GroupCallState::active);
    script.remotes = {RemoteParticipant{QStringLiteral("PA"), QStringLiteral("m2"), QString(), 2,
                                        {audio(QStringLiteral("TR_a"))}}};
    lockOne(QStringLiteral("TR_a"));
    for (int check = 0; check < 3; ++check) ClockTimer::advanceForTest(5s);

    ASSERT_TRUE(engine->current());
    EXPECT_EQ(engine->current()->mode, QStringLiteral("mesh"));
    EXPECT_TRUE(engine->current()->serverFailed);
    EXPECT_EQ(engine->rules().why(), QStringLiteral("e2ee"));
    ASSERT_FALSE(record.sent.isEmpty());
    EXPECT_EQ(record.sent.last().second, (Json{{"k", "mode"}, {"id", kCallA}, {"mode", "mesh"}, {"why", "e2ee"}}));
    EXPECT_FALSE(server->hasRoom());
    EXPECT_EQ(script.disconnects, 1);
    EXPECT_FALSE(engine->ipHidden());
    EXPECT_EQ(noteOf(*engine),
              QStringLiteral("Some video or sound couldn't be unlocked on our call server, so the call went back to "
                             "direct connections."));
}

// A room that goes away ends the call for this device, unless a move is under way.
TEST_F(ServerEngineTest, ARoomDisconnectLeavesTheCallUnlessAMoveRuns) {
    joinServerCall(kGroup, true, 3, false, kKeyA);
    ASSERT_EQ(engine->state(), GroupCallState::active);

    // Another device moves the call back to the mesh; its teardown is held while the room drops.
    holdTeardown = true;
    engine->onMessage(kGroup, 2, false, Json{{"k", "mode"}, {"id", kCallA}, {"mode", "mesh"}, {"why", "size"}});
    ASSERT_TRUE(engine->switching());
    ASSERT_TRUE(script.room);
    emit script.room->disconnected();
    QCoreApplication::processEvents();
    EXPECT_TRUE(engine->inCall());
    holdTeardown = false;
    emit record.release.timeout();
    QCoreApplication::processEvents();
    EXPECT_FALSE(engine->switching());
    EXPECT_TRUE(engine->inCall());
    EXPECT_EQ(engine->current()->mode, QStringLiteral("mesh"));
    run(engine->leave());

    // Joined in the room again, the room drops: the call is left.
    record.sent.clear();
    joinServerCall(kGroup, true, 3, false, kKeyA, QStringLiteral("bbbb"));
    ASSERT_EQ(engine->state(), GroupCallState::active) << engine->error().toStdString();
    ASSERT_TRUE(script.room);
    emit script.room->disconnected();
    QCoreApplication::processEvents();
    EXPECT_FALSE(engine->inCall());
    ASSERT_FALSE(record.sent.isEmpty());
    EXPECT_EQ(json::string(record.sent.last().second, "k"), QStringLiteral("leave"));
}

// The renewal and the notice are once per room join: a new join may renew the key again.
TEST_F(ServerModeTest, EveryJoinMayRenewTheKeyAndTellOnceMore) {
    host->mlsKeys.insert(kGroup, kKeyA);
    state.devices = 6;
    callIn(kGroup, true, true, kKeyA);
    joinNow();
    script.remotes = {RemoteParticipant{QStringLiteral("PA"), QStringLiteral("m2"), QString(), 2,
                                        {video(QStringLiteral("TR_v"))}}};
    const auto lockedCheck = [this] {
        script.room->report(QStringLiteral("TR_v"), FrameCryptorState::MissingKey);
        ClockTimer::advanceForTest(12s);
        run(server->checkMedia());
    };
    host->mlsKeys[kGroup] = kKeyB;
    lockedCheck();
    EXPECT_EQ(server->keys()->keyText(), kKeyB);
    EXPECT_TRUE(server->rekeyed());
    host->mlsKeys[kGroup] = kKeyC;
    lockedCheck();
    EXPECT_EQ(server->keys()->keyText(), kKeyB);
    EXPECT_TRUE(server->told());
    EXPECT_EQ(state.note, QString::fromLatin1(GroupCallServerMode::kTellText));

    run(server->leaveRoom());
    joinNow();
    EXPECT_FALSE(server->rekeyed());
    EXPECT_FALSE(server->told());
    EXPECT_EQ(server->keys()->keyText(), kKeyC);  // the join takes the chat's key of now
    host->mlsKeys[kGroup] = kKeyA;
    lockedCheck();
    EXPECT_EQ(server->keys()->keyText(), kKeyA);
    EXPECT_TRUE(state.moves.isEmpty());
}
