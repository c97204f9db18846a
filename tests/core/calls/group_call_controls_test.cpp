// The group call engine's local media controls against a scripted host, a mesh and a call server that
// record what they are asked, and the hand-driven clock: opening the media, the refusals of screen
// sharing and both cameras, the one sharer, moves while sharing, camera recovery (Camera tap, the watch,
// the 3-second retry) and the server-mode branches.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <chrono>
#include <deque>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/calls/group_call_manager.h"
#include "core/calls/group_calls.h"
#include "core/session/payload.h"
#include "platform/rtc/media.h"
#include "support/group_call_doubles.h"

namespace {

using namespace std::chrono_literals;

constexpr qint64 kChat = 50;  // 5 members; member n has device 10 + n - 1
constexpr qint64 kMe = 10;
const QString kNotice = QStringLiteral("Couldn't turn your camera back on. Click Camera to try again.");

void run(QCoro::Task<void> task) { runDetached(std::move(task), "test"); }

// Runs a control to its end (everything here answers at once unless the test holds it) and keeps its answer.
struct Answer {
    bool done = false;
    std::optional<QString> text;
};
QCoro::Task<void> into(QCoro::Task<std::optional<QString>> task, Answer* answer) {
    answer->text = co_await std::move(task);
    answer->done = true;
}
std::optional<QString> now(QCoro::Task<std::optional<QString>> task) {
    Answer answer;
    run(into(std::move(task), &answer));
    EXPECT_TRUE(answer.done) << "the control did not finish";
    return answer.text;
}

QCoro::Task<void> hang(ClockTimer* release) { co_await qCoro(release, &ClockTimer::timeout); }

struct Record {
    QList<Json> sent;                        // "gcall" bodies
    QList<std::pair<qint64, Json>> signalled;  // device, body
};

class FakeHost : public test::QuietGroupCallHost {
public:
    explicit FakeHost(Record& record) : QuietGroupCallHost(kMe), record(record) {}
    Record& record;
    Json config = Json{{"livekit", true}};

    std::optional<ChatInfo> chat(qint64 chatId) const override {
        if (chatId != kChat) return std::nullopt;
        Json list = Json::array();
        for (qint64 member = 1; member <= 5; ++member)
            list.push_back(Json{{"member_id", member}, {"display_name", QStringLiteral("Member %1").arg(member)},
                                {"you", member == 1}});
        return ChatInfo(Json{{"id", kChat}, {"type", "group"}, {"title", "Team"}, {"member_count", 5},
                             {"members", list}, {"local", {{"my_member", 1}}}});
    }
    QCoro::Task<void> sendGroupCall(qint64, Json body) override {
        record.sent.append(body);
        co_return;
    }
    QCoro::Task<void> signal(qint64 device, qint64, Json body) override {
        record.signalled.append(std::make_pair(device, body));
        co_return;
    }
    QCoro::Task<Json> get(QString) override {
        Json answer = config;
        co_return answer;
    }
    QCoro::Task<ChatDevice> chatDevice(qint64, qint64 device) override {
        co_return ChatDevice{true, device == 30 ? std::optional<qint64>(2) : std::optional<qint64>(device - 9)};
    }
};

// Local media as the mesh would keep it, scripted by the test.
struct MeshState {
    bool local = false;
    bool cameraFails = false;
    bool microphoneFails = false;
    QList<bool> opened;  // the video flag of each open
    bool audioOn = true;
    bool videoOn = true;
    int refreshes = 0;
    std::deque<bool> cameraBackAnswers;  // none left: the camera comes back
    QList<bool> cameraBacks;             // the enabled flag of each reopen
    QMap<qint64, qint64> frames;
    bool screen = false;
    bool screenHasVideo = true;
    bool screenThrows = false;
    ClockTimer* holdScreen = nullptr;  // while set, picking the screen waits for it
    QList<std::optional<QString>> shared;
    int restores = 0;
    bool secondOpens = true;
    bool second = false;
    int secondsSent = 0;
    QList<bool> secondStops;  // whether each stop told the devices
    int swaps = 0;
};

class FakeMesh : public GroupMeshMedia {
public:
    explicit FakeMesh(MeshState* state) : s(state) {}
    MeshState* s;
    bool hasLocal() const override { return s->local; }
    QCoro::Task<void> openStream(bool video) override {
        s->opened.append(video);
        if (s->microphoneFails) throw std::runtime_error("NotReadableError: the microphone is busy");
        if (video && s->cameraFails) throw std::runtime_error("NotReadableError: the camera is busy");
        s->local = true;
        co_return;
    }
    void enableAudio(bool on) override { s->audioOn = on; }
    void enableVideo(bool on) override { s->videoOn = on; }
    bool rendererReady() const override { return s->local; }
    void refreshLocal() override { ++s->refreshes; }
    QCoro::Task<bool> cameraBack(bool enabled, bool) override {
        s->cameraBacks.append(enabled);
        bool back = true;
        if (!s->cameraBackAnswers.empty()) {
            back = s->cameraBackAnswers.front();
            s->cameraBackAnswers.pop_front();
        }
        co_return back;
    }
    QCoro::Task<QMap<qint64, qint64>> cameraFrames() override {
        QMap<qint64, qint64> frames = s->frames;
        co_return frames;
    }
    QCoro::Task<std::optional<bool>> flipCamera(bool front) override { co_return !front; }
    QCoro::Task<bool> shareScreen(std::optional<QString> screenId) override {
        s->shared.append(screenId);
        if (s->holdScreen) co_await hang(s->holdScreen);
        if (s->screenThrows) throw std::runtime_error("NotAllowedError: refused");
        s->screen = s->screenHasVideo;
        co_return s->screenHasVideo;
    }
    void restoreCamera() override { ++s->restores; }
    void dropScreen() override { s->screen = false; }
    QCoro::Task<bool> openSecond() override {
        if (!s->secondOpens) throw std::runtime_error("NotFoundError: no second camera");
        s->second = true;
        co_return true;
    }
    QCoro::Task<void> sendSecond(const GroupCall&) override {
        ++s->secondsSent;
        co_return;
    }
    QCoro::Task<void> stopSecond(const GroupCall* tellIn) override {
        if (s->second || tellIn) s->secondStops.append(tellIn != nullptr);
        s->second = false;
        co_return;
    }
    bool swapCameras() override {
        ++s->swaps;
        return s->second;
    }
    QCoro::Task<void> teardown() override {
        s->local = false;
        co_return;
    }
};

struct ServerState {
    bool room = false;
    QList<bool> microphone;
    int camerasOff = 0;
    std::deque<bool> cameraBackAnswers;
    int cameraBacks = 0;
    QList<QString> shared;
    bool shareGivesPublication = true;
    int screensStopped = 0;
    std::optional<qint64> framesSent;
    QList<bool> speaker;
    int flips = 0;
};

class FakeServer : public GroupCallServer {
public:
    explicit FakeServer(ServerState* state) : s(state) {}
    ServerState* s;
    QCoro::Task<void> joinRoom(GroupCall&) override {
        s->room = true;
        co_return;
    }
    QCoro::Task<void> leaveRoom() override {
        s->room = false;
        co_return;
    }
    bool hasRoom() const override { return s->room; }
    bool roomConnected() const override { return s->room; }
    QCoro::Task<void> setMicrophone(bool on) override {
        s->microphone.append(on);
        co_return;
    }
    QCoro::Task<void> cameraOff() override {
        ++s->camerasOff;
        co_return;
    }
    QCoro::Task<bool> cameraBack() override {
        ++s->cameraBacks;
        bool back = true;
        if (!s->cameraBackAnswers.empty()) {
            back = s->cameraBackAnswers.front();
            s->cameraBackAnswers.pop_front();
        }
        co_return back;
    }
    QCoro::Task<std::optional<bool>> flipCamera(bool front) override {
        ++s->flips;
        co_return !front;
    }
    QCoro::Task<bool> shareScreen(QString screenId) override {
        s->shared.append(screenId);
        co_return s->shareGivesPublication;
    }
    QCoro::Task<void> stopScreen() override {
        ++s->screensStopped;
        co_return;
    }
    QCoro::Task<std::optional<qint64>> cameraFramesSent() override { co_return s->framesSent; }
    void setSpeaker(bool on) override { s->speaker.append(on); }
};

class GroupCallControlsTest : public ::testing::Test {
protected:
    Record record;
    FakeHost* host = nullptr;
    MeshState mesh;
    ServerState server;
    ClockTimer release;
    std::unique_ptr<GroupCallManager> engine;
    int calls = 0;
    QString callId;

    void SetUp() override {
        ClockTimer::useManualTimeForTest(true);
        rtc::MediaDevices::setFakeDevices({{QStringLiteral("screen"), QStringLiteral("Screen 1"), {}}});
        auto made = std::make_unique<FakeHost>(record);
        host = made.get();
        engine = std::make_unique<GroupCallManager>(std::move(made));
        engine->setMesh(std::make_unique<FakeMesh>(&mesh));
        engine->setServer(std::make_unique<FakeServer>(&server));
    }
    void TearDown() override {
        letGo();
        engine.reset();
        rtc::MediaDevices::clearFakeDevices();
        ClockTimer::useManualTimeForTest(false);
    }

    // Lets whatever waits on `release` go on.
    void letGo() {
        emit release.timeout();
        QCoreApplication::processEvents();
    }
    static qint64 deviceOf(qint64 member) { return 10 + member - 1; }

    // Joins a call of the chat with the given other members' devices in it.
    void joinCall(bool video, QList<qint64> members, const QString& mode = QStringLiteral("mesh")) {
        // Each call of a test has an id of its own.
        callId = QStringLiteral("%1").arg(++calls, 4, 16, QLatin1Char('a'));
        GroupCall call{callId, kChat};
        call.key = QStringLiteral("a2V5");
        call.video = video;
        call.mode = mode;
        for (qint64 member : members) {
            call.devices.insert(deviceOf(member), member);
            call.cam2.insert(deviceOf(member));
        }
        run(engine->join(call));
        ASSERT_EQ(engine->state(), GroupCallState::active) << engine->error().toStdString();
    }
    void screenFrom(qint64 member, bool on, std::optional<QDateTime> since = std::nullopt) {
        Json body{{"k", "screen"}, {"id", callId}, {"dev", deviceOf(member)}, {"on", on}};
        if (since) body["since"] = payload::isoUtc(*since);
        engine->onMessage(kChat, member, false, body);
    }
    void modeTo(const char* mode) {
        engine->onMessage(kChat, 2, false, Json{{"k", "mode"}, {"id", callId}, {"mode", mode}, {"why", "size"}});
    }
    std::optional<Json> lastScreen() const {
        for (qsizetype i = record.sent.size() - 1; i >= 0; --i)
            if (record.sent[i]["k"] == "screen") return record.sent[i];
        return std::nullopt;
    }
};

// A video call whose camera cannot be opened joins with sound only; a voice call whose microphone cannot
// be opened does not join. Mute and camera off carry over from one call to the next.
TEST_F(GroupCallControlsTest, LocalMediaOpenWithSoundOnlyWhenTheCameraFails) {
    mesh.cameraFails = true;
    run(engine->toggleMute());  // before any call: kept for the next
    joinCall(true, {2});
    EXPECT_EQ(mesh.opened, (QList<bool>{true, false}));
    EXPECT_TRUE(engine->cameraOff());
    EXPECT_EQ(engine->takeNotice(), QStringLiteral("Quilvaret can't use your camera, so you're in with sound only."));
    EXPECT_FALSE(mesh.audioOn);
    EXPECT_FALSE(mesh.videoOn);
    run(engine->leave());
    ASSERT_TRUE(engine->idle());

    // The next call starts muted and with the camera off, as this one ended.
    mesh.cameraFails = false;
    mesh.opened.clear();
    joinCall(true, {2});
    EXPECT_EQ(mesh.opened, QList<bool>{true});
    EXPECT_TRUE(engine->muted());
    EXPECT_TRUE(engine->cameraOff());
    EXPECT_FALSE(engine->takeNotice());
    EXPECT_FALSE(mesh.videoOn);
    run(engine->toggleCamera());
    run(engine->toggleMute());
    EXPECT_TRUE(mesh.videoOn);
    EXPECT_TRUE(mesh.audioOn);
    run(engine->leave());

    mesh.microphoneFails = true;
    GroupCall voice{QStringLiteral("bbbb"), kChat};
    voice.key = QStringLiteral("a2V5");
    run(engine->join(voice));
    EXPECT_EQ(engine->state(), GroupCallState::idle);
    EXPECT_EQ(engine->error(), QStringLiteral("The camera or microphone is in use by another app."));
}

// Every refusal of screen sharing, in the order the checks run.
TEST_F(GroupCallControlsTest, ScreenSharingRefusals) {
    EXPECT_EQ(now(engine->toggleScreenShare()), QStringLiteral("Screen sharing works once you're in the call."));
    EXPECT_FALSE(engine->canShareScreen());

    joinCall(false, {2});
    EXPECT_EQ(now(engine->toggleScreenShare()), QStringLiteral("Screen sharing works in a video call."));
    EXPECT_FALSE(engine->canShareScreen());
    run(engine->leave());

    joinCall(true, {2, 3});
    EXPECT_TRUE(engine->canShareScreen());
    screenFrom(3, true);
    EXPECT_EQ(now(engine->toggleScreenShare()),
              QStringLiteral("Only one person can share at a time: Member 3 is sharing now."));
    screenFrom(3, false);

    ASSERT_EQ(now(engine->toggleBoth()), std::nullopt);
    EXPECT_EQ(now(engine->toggleScreenShare()), QStringLiteral("Switch back to one camera first."));
    ASSERT_EQ(now(engine->toggleBoth()), std::nullopt);

    rtc::MediaDevices::setFakeDevices({});
    EXPECT_EQ(now(engine->toggleScreenShare()), QStringLiteral("There is no screen to share."));
    rtc::MediaDevices::setFakeDevices({{QStringLiteral("screen"), QStringLiteral("Screen 1"), {}}});

    mesh.screenHasVideo = false;
    EXPECT_EQ(now(engine->toggleScreenShare()), QStringLiteral("Couldn't share the screen."));
    mesh.screenHasVideo = true;
    mesh.screenThrows = true;
    EXPECT_EQ(now(engine->toggleScreenShare()),
              QStringLiteral("Couldn't share the screen: NotAllowedError: refused"));
    mesh.screenThrows = false;
    EXPECT_FALSE(engine->sharing());
    EXPECT_EQ(mesh.shared, (QList<std::optional<QString>>(2, QStringLiteral("screen:0"))));

    // While the call moves.
    modeTo("livekit");
    ASSERT_EQ(engine->current()->mode, QStringLiteral("livekit"));
    // Back to mesh with the room's leave hanging: the move stays under way.
    class HangingServer : public FakeServer {
    public:
        using FakeServer::FakeServer;
        ClockTimer* gate = nullptr;
        QCoro::Task<void> leaveRoom() override {
            co_await hang(gate);
            s->room = false;
        }
    };
    auto hanging = std::make_unique<HangingServer>(&server);
    hanging->gate = &release;
    engine->setServer(std::move(hanging));
    modeTo("mesh");
    ASSERT_TRUE(engine->switching());
    EXPECT_EQ(now(engine->toggleScreenShare()), QStringLiteral("The call is moving: try again in a moment."));
    letGo();
    EXPECT_FALSE(engine->switching());
}

// One sharer: a share claims the slot and says so; an earlier claim of another device stops it with the
// note; a claim that came first while this device was picking wins; pressing again stops sharing.
TEST_F(GroupCallControlsTest, OneSharerAtATime) {
    joinCall(true, {2, 3});
    record.sent.clear();
    EXPECT_EQ(now(engine->toggleScreenShare()), std::nullopt);
    EXPECT_TRUE(engine->sharing());
    EXPECT_TRUE(mesh.screen);
    EXPECT_EQ(engine->current()->sharer, kMe);
    const Json on = *lastScreen();
    EXPECT_EQ(on["on"], true);
    EXPECT_EQ(on["dev"], kMe);
    EXPECT_EQ(group_calls::parseTime(&on["since"]), engine->current()->sharingSince);

    // Pressing again stops it: the camera comes back and the others hear it.
    EXPECT_EQ(now(engine->toggleScreenShare()), std::nullopt);
    EXPECT_FALSE(engine->sharing());
    EXPECT_FALSE(mesh.screen);
    EXPECT_EQ(mesh.cameraBacks, QList<bool>{true});
    EXPECT_EQ((*lastScreen())["on"], false);
    EXPECT_FALSE(engine->current()->sharer);

    // Another device that claimed earlier wins over a running share.
    ASSERT_EQ(now(engine->toggleScreenShare()), std::nullopt);
    screenFrom(3, true, Clock::now().toUTC().addSecs(-1));
    EXPECT_FALSE(engine->sharing());
    EXPECT_EQ(engine->current()->sharer, deviceOf(3));
    EXPECT_EQ(engine->takeNotice(),
              QStringLiteral("Only one person can share at a time: Member 3 is sharing now, so yours stopped."));
    EXPECT_EQ((*lastScreen())["on"], false);
    screenFrom(3, false);

    // A later claim loses to this device's: it announces its own again.
    ASSERT_EQ(now(engine->toggleScreenShare()), std::nullopt);
    record.sent.clear();
    screenFrom(4, true, Clock::now().toUTC().addSecs(5));
    EXPECT_TRUE(engine->sharing());
    EXPECT_EQ((*lastScreen())["on"], true);
    ASSERT_EQ(now(engine->toggleScreenShare()), std::nullopt);

    // Two devices starting together: member 2's claim arrives while this device picks its screen, and
    // came first.
    mesh.holdScreen = &release;
    Answer answer;
    run(into(engine->toggleScreenShare(), &answer));
    ASSERT_FALSE(answer.done);
    screenFrom(2, true, Clock::now().toUTC().addSecs(-1));
    mesh.holdScreen = nullptr;
    letGo();
    ASSERT_TRUE(answer.done);
    EXPECT_EQ(answer.text, QStringLiteral("Only one person can share at a time: Member 2 started first."));
    EXPECT_FALSE(engine->sharing());
    EXPECT_FALSE(mesh.screen);
    EXPECT_EQ(engine->current()->sharer, deviceOf(2));
}

// A move between modes stops the share with a note naming where the call went; a move while the screen
// is being picked ends that share too.
TEST_F(GroupCallControlsTest, AMoveWhileSharingStopsTheShare) {
    joinCall(true, {2});
    ASSERT_EQ(now(engine->toggleScreenShare()), std::nullopt);
    modeTo("livekit");
    EXPECT_EQ(engine->current()->mode, QStringLiteral("livekit"));
    EXPECT_FALSE(engine->sharing());
    EXPECT_FALSE(mesh.screen);
    EXPECT_EQ(engine->takeNotice(), QStringLiteral("The call moved to our call server, so your screen sharing "
                                                   "stopped: share it again if you like."));
    EXPECT_EQ((*lastScreen())["on"], false);

    // On the server the room shares the first screen.
    ASSERT_EQ(now(engine->toggleScreenShare()), std::nullopt);
    EXPECT_EQ(server.shared, QList<QString>{QStringLiteral("screen:0")});
    EXPECT_TRUE(engine->sharing());
    modeTo("mesh");
    EXPECT_FALSE(engine->sharing());
    EXPECT_EQ(engine->takeNotice(), QStringLiteral("The call moved back to direct connections, so your screen sharing "
                                                   "stopped: share it again if you like."));

    // The call moves while the screen is being picked.
    mesh.holdScreen = &release;
    Answer answer;
    run(into(engine->toggleScreenShare(), &answer));
    modeTo("livekit");
    mesh.holdScreen = nullptr;
    letGo();
    ASSERT_TRUE(answer.done);
    EXPECT_EQ(answer.text,
              QStringLiteral("The call moved while you were choosing: share your screen again if you like."));
    EXPECT_FALSE(engine->sharing());
    EXPECT_FALSE(mesh.screen);
}

// Both cameras: refused outside a video call, on the server and while sharing; a device that cannot open
// a second camera says so; stopping tells the devices; the call's end stops it without telling.
TEST_F(GroupCallControlsTest, BothCameras) {
    EXPECT_EQ(now(engine->toggleBoth()), QStringLiteral("Both cameras work in a video call."));
    joinCall(false, {2});
    EXPECT_EQ(now(engine->toggleBoth()), QStringLiteral("Both cameras work in a video call."));
    EXPECT_FALSE(engine->canBoth());
    run(engine->leave());

    joinCall(true, {2});
    EXPECT_TRUE(engine->canBoth());
    ASSERT_EQ(now(engine->toggleScreenShare()), std::nullopt);
    EXPECT_EQ(now(engine->toggleBoth()), QStringLiteral("Stop sharing your screen first."));
    ASSERT_EQ(now(engine->toggleScreenShare()), std::nullopt);

    mesh.secondOpens = false;
    EXPECT_EQ(now(engine->toggleBoth()), QStringLiteral("This device can't use both cameras at once."));
    EXPECT_FALSE(engine->bothOn());
    mesh.secondOpens = true;

    EXPECT_EQ(now(engine->toggleBoth()), std::nullopt);
    EXPECT_TRUE(engine->bothOn());
    EXPECT_EQ(mesh.secondsSent, 1);
    // The switch exchanges the two cameras.
    const bool front = engine->frontCamera();
    run(engine->switchCamera());
    EXPECT_EQ(mesh.swaps, 1);
    EXPECT_EQ(engine->frontCamera(), !front);
    EXPECT_EQ(now(engine->toggleBoth()), std::nullopt);
    EXPECT_FALSE(engine->bothOn());
    EXPECT_EQ(mesh.secondStops, QList<bool>{true});

    // The call's end stops the second camera without telling anyone.
    ASSERT_EQ(now(engine->toggleBoth()), std::nullopt);
    run(engine->leave());
    EXPECT_FALSE(engine->bothOn());
    EXPECT_EQ(mesh.secondStops, (QList<bool>{true, false}));

    // On the server: refused, also while a room exists.
    joinCall(true, {2}, QStringLiteral("livekit"));
    EXPECT_FALSE(engine->canBoth());
    EXPECT_EQ(now(engine->toggleBoth()), QStringLiteral("Both cameras work in video calls of up to 4 people."));
    run(engine->leave());

    // A move to the server stops them, with a note saying why.
    joinCall(true, {2});
    ASSERT_EQ(now(engine->toggleBoth()), std::nullopt);
    modeTo("livekit");
    EXPECT_FALSE(engine->bothOn());
    EXPECT_FALSE(mesh.second);
    EXPECT_EQ(engine->takeNotice(), QStringLiteral("The call moved to our call server, so Both cameras stopped: it "
                                                   "works in video calls of up to 4 people."));
}

// The camera watch: frames that stop growing for two checks bring the camera back; a failed reopen shows
// the notice once and retries every 3 s without more notices; Camera then tries at once; a reopen that
// works stops the retry.
TEST_F(GroupCallControlsTest, TheCameraWatchAndTheRetry) {
    joinCall(true, {2, 3});
    mesh.frames = {{deviceOf(2), 100}, {deviceOf(3), 50}};
    ClockTimer::advanceForTest(5s);
    ClockTimer::advanceForTest(5s);
    EXPECT_TRUE(mesh.cameraBacks.isEmpty());
    mesh.frames[deviceOf(3)] = 51;  // one device's counter grew: alive
    ClockTimer::advanceForTest(5s);
    ClockTimer::advanceForTest(5s);
    EXPECT_TRUE(mesh.cameraBacks.isEmpty());
    mesh.cameraBackAnswers = {false, false, false};
    ClockTimer::advanceForTest(5s);  // the second stalled check
    ASSERT_EQ(mesh.cameraBacks.size(), 1);
    EXPECT_TRUE(engine->cameraLost());
    EXPECT_TRUE(engine->cameraRetry().running());
    EXPECT_EQ(engine->takeNotice(), kNotice);

    ClockTimer::advanceForTest(3s);
    EXPECT_EQ(mesh.cameraBacks.size(), 2);
    EXPECT_FALSE(engine->takeNotice()) << "a failing retry adds no notice";
    EXPECT_TRUE(engine->cameraRetry().running());

    // Camera while the camera is lost tries to get it back rather than turning it off.
    run(engine->toggleCamera());
    EXPECT_EQ(mesh.cameraBacks.size(), 3);
    EXPECT_FALSE(engine->cameraOff());
    EXPECT_TRUE(engine->cameraLost());
    EXPECT_EQ(engine->takeNotice(), kNotice);

    // The next retry works: the retry stops and the picture is refreshed.
    const int refreshes = mesh.refreshes;
    ClockTimer::advanceForTest(3s);
    EXPECT_FALSE(engine->cameraLost());
    EXPECT_FALSE(engine->cameraRetry().running());
    EXPECT_GT(mesh.refreshes, refreshes);
    EXPECT_FALSE(engine->takeNotice());
    const qsizetype reopens = mesh.cameraBacks.size();
    ClockTimer::advanceForTest(9s);
    EXPECT_EQ(mesh.cameraBacks.size(), reopens);

    // While sharing or with the camera off the watch does nothing.
    run(engine->toggleCamera());
    ASSERT_TRUE(engine->cameraOff());
    for (int check = 0; check < 4; ++check) ClockTimer::advanceForTest(5s);
    EXPECT_EQ(mesh.cameraBacks.size(), reopens);

    // Leaving stops the retry.
    run(engine->toggleCamera());
    mesh.cameraBackAnswers = {false};
    ClockTimer::advanceForTest(5s);
    ClockTimer::advanceForTest(5s);
    ClockTimer::advanceForTest(5s);
    ASSERT_TRUE(engine->cameraLost());
    run(engine->leave());
    EXPECT_FALSE(engine->cameraLost());
    EXPECT_FALSE(engine->cameraRetry().running());
}

// In server mode the controls act on the room: microphone, camera off and back, the switch, the sound,
// the screen, the background and the server camera watch.
TEST_F(GroupCallControlsTest, ServerModeActsOnTheRoom) {
    joinCall(true, {2}, QStringLiteral("livekit"));
    ASSERT_TRUE(server.room);

    run(engine->toggleMute());
    EXPECT_EQ(server.microphone, QList<bool>{false});
    run(engine->toggleMute());
    EXPECT_EQ(server.microphone, (QList<bool>{false, true}));

    run(engine->toggleCamera());
    EXPECT_EQ(server.camerasOff, 1);
    server.cameraBackAnswers = {false};
    run(engine->toggleCamera());
    EXPECT_EQ(server.cameraBacks, 1);
    EXPECT_TRUE(engine->cameraLost());
    EXPECT_TRUE(engine->cameraRetry().running());
    EXPECT_EQ(engine->takeNotice(), kNotice);
    ClockTimer::advanceForTest(3s);  // the retry brings it back
    EXPECT_EQ(server.cameraBacks, 2);
    EXPECT_FALSE(engine->cameraLost());
    EXPECT_FALSE(engine->cameraRetry().running());

    const bool front = engine->frontCamera();
    run(engine->switchCamera());
    EXPECT_EQ(server.flips, 1);
    EXPECT_EQ(engine->frontCamera(), !front);

    engine->useSound(SoundRoute::speaker);
    EXPECT_TRUE(engine->speakerOn());
    engine->toggleSpeaker();
    EXPECT_FALSE(engine->speakerOn());
    EXPECT_EQ(server.speaker, (QList<bool>{true, false}));

    server.shareGivesPublication = false;
    EXPECT_EQ(now(engine->toggleScreenShare()), QStringLiteral("Couldn't share the screen."));
    server.shareGivesPublication = true;
    EXPECT_EQ(now(engine->toggleScreenShare()), std::nullopt);
    EXPECT_EQ(now(engine->toggleScreenShare()), std::nullopt);
    EXPECT_EQ(server.screensStopped, 1);

    // The background turns the room's camera off; coming back brings it back, and a failure starts the retry.
    run(engine->setBackground(true));
    EXPECT_EQ(server.camerasOff, 2);
    EXPECT_FALSE(mesh.videoOn);
    run(engine->setBackground(true));
    EXPECT_EQ(server.camerasOff, 2);
    server.cameraBackAnswers = {false};
    run(engine->setBackground(false));
    EXPECT_TRUE(mesh.videoOn);
    EXPECT_EQ(server.cameraBacks, 3);
    EXPECT_TRUE(engine->cameraLost());
    EXPECT_TRUE(engine->cameraRetry().running());
    ClockTimer::advanceForTest(3s);
    EXPECT_FALSE(engine->cameraLost());

    // The server camera watch: the room's sent frames stand still for two checks.
    server.framesSent = 500;
    ClockTimer::advanceForTest(5s);
    ClockTimer::advanceForTest(5s);
    const int backs = server.cameraBacks;
    ClockTimer::advanceForTest(5s);
    EXPECT_EQ(server.cameraBacks, backs + 1);
    EXPECT_FALSE(engine->cameraLost());
}

}  // namespace
