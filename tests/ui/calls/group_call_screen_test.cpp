// The group call screen and the incoming group ring over the session's group call engine, set to the
// calls a test gives: the tiles in mesh and call-server mode with test-camera video, the title, status and
// controls, ringing again, how the page ends, and the ring page's count, Join and Decline; with pictures.
#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTest>

#include "core/base/console.h"
#include "core/calls/call_engines.h"
#include "core/calls/calls.h"
#include "core/calls/callserver/call_room.h"
#include "core/calls/group_mesh.h"
#include "platform/rtc/media.h"
#include "support/group_call_doubles.h"
#include "platform/rtc/video_renderer.h"
#include "ui/calls/call_screen.h"
#include "ui/calls/calls_host.h"
#include "ui/calls/group_call_screen.h"
#include "ui/calls/group_ring_screen.h"
#include "ui/calls/ring_who.h"
#include "ui/chat/chat_tools_fixture.h"
#include "ui/kit/avatars.h"
#include "ui/kit/buttons.h"
#include "ui/kit/text.h"
#include "ui/kit/toast.h"

namespace {

using test::Reply;
using callserver::RemoteParticipant;
using callserver::RemotePublication;
using callserver::TrackSource;

// A call-server room whose participants the test sets.
class ScriptedRoom : public callserver::CallRoom {
public:
    // Returned by value each time the engine or page asks, and changing it signals nothing. A test
    // that edits the list must set the call on the engine again before the page shows the change.
    QList<RemoteParticipant> people;
    QList<callserver::LocalPublication> mine;

    QCoro::Task<void> connect(QString, QString) override { co_return; }
    bool connected() const override { return true; }
    QCoro::Task<void> disconnect() override { co_return; }
    QCoro::Task<void> setMicrophone(bool) override { co_return; }
    QCoro::Task<void> setCamera(bool) override { co_return; }
    QCoro::Task<std::optional<callserver::LocalPublication>> setScreenShare(bool, QString) override { co_return std::nullopt; }
    std::optional<callserver::LocalPublication> cameraPublication() const override { return std::nullopt; }
    QList<callserver::LocalPublication> localPublications() const override { return mine; }
    QCoro::Task<void> restartCamera() override { co_return; }
    QCoro::Task<bool> flipCamera(bool) override { co_return true; }
    QList<RemoteParticipant> remoteParticipants() const override { return people; }
    QCoro::Task<Json> receiverStats(QString) override { co_return Json::object(); }
    QCoro::Task<Json> senderStats() override { co_return Json::object(); }
};

// Borrows the room and does not delete it, so the room has to outlive this object. The test that
// uses it parents the room to the engine.
class ScriptedServer : public GroupCallServer {
public:
    explicit ScriptedServer(ScriptedRoom* room) : m_room(room) {}
    bool hasRoom() const override { return true; }
    callserver::CallRoom* room() const override { return m_room; }

private:
    ScriptedRoom* m_room;
};

// The tests share one pattern: set the call on the engine, open the page, change the call, let the
// event loop settle, then read the widgets. Peers feed the mesh, while the devices in the call
// decide who gets a tile.
class GroupCallScreenTest : public test::ChatToolsTest {
protected:
    void SetUp() override {
        // The base class comes first because the engine is looked up from its session.
        ChatToolsTest::SetUp();
        engine = &groupCallsFor(*session);
        // putPeer() is called on the concrete mesh class, so the engine's mesh is cast down; the
        // assertion stops a test early if the engine holds another kind.
        mesh = dynamic_cast<GroupMesh*>(&engine->mesh());
        ASSERT_NE(mesh, nullptr);
    }
    void TearDown() override {
        for (const auto& stream : streams)
            for (const auto& track : stream->getTracks()) track->stop();
        streams.clear();
        ChatToolsTest::TearDown();
        // Pages are built on a reference to this engine, so it is kept until the base teardown has
        // run.
        quiet.reset();
        // The fake devices are set through static functions rather than on an object of this
        // fixture, so a test that set them clears them again for the next one.
        if (faked) rtc::MediaDevices::clearFakeDevices();
    }

    // A test camera's stream, standing still on one frame so both themes show the same picture.
    rtc::MediaStream::Ptr camera(int index) {
        // Indexes count from 0 and the constraint is exact: camera(2) asks for fake-videoinput-2,
        // so cameras() must already have been called with at least 3.
        const QString id = QStringLiteral("fake-videoinput-%1").arg(index);
        rtc::MediaStream::Ptr stream = test::await(rtc::MediaDevices::getUserMedia(
            Json{{"video", {{"deviceId", {{"exact", id.toStdString()}}}, {"width", 640}, {"height", 480}}}}));
        // Kept so that framesShown() can hold the track still and TearDown() can stop it. The
        // stream runs freely until one of them does.
        streams.push_back(stream);
        return stream;
    }
    void cameras(int count) {
        std::vector<rtc::FakeDevice> devices;
        for (int i = 0; i < count; ++i)
            devices.push_back({QStringLiteral("videoinput"), QStringLiteral("Camera %1").arg(i), {}});
        rtc::MediaDevices::setFakeDevices(devices);
        faked = true;
    }
    // Waits until every shown picture has a frame, then holds the cameras still.
    void framesShown() {
        // Hidden views and views without a renderer are skipped, since waiting for a frame there
        // could use up the whole timeout. A failed assertion returns from this helper alone, which
        // is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        for (VideoView* view : navigator->findChildren<VideoView*>(QStringLiteral("group-call-video"))) {
            if (!view->isVisible() || !view->renderer()) continue;
            ASSERT_TRUE(QTest::qWaitFor([&] { return !view->renderer()->frame().isNull(); }, 20000));
        }
        for (const auto& stream : streams)
            for (const auto& track : stream->getVideoTracks()) track->setEnabled(false);
        // Runs the event loop a little longer after the tracks are disabled, before the caller
        // saves its picture.
        QTest::qWait(150);
    }

    // Devices map a device to its member, or to nullopt when the member is unknown. The map sorts
    // by device, so 10, 20, 30 is also the order of the expected tile names. The id is the same
    // for each call made here, so setting a second one updates the running call rather than
    // starting another.
    static GroupCall call(bool video, QMap<qint64, std::optional<qint64>> devices, bool room = false) {
        GroupCall c;
        c.id = QStringLiteral("c1");
        c.chatId = kGroup;
        c.video = video;
        c.room = room;
        c.devices = std::move(devices);
        return c;
    }
    // Adds a peer to the session engine's mesh. This alone gives no tile: the device must also be
    // listed in the current call. Leaving out the stream stands for a peer that has sent no media
    // yet.
    std::shared_ptr<GroupPeer> peer(qint64 device, std::optional<qint64> member, bool connected,
                                    rtc::MediaStream::Ptr stream = nullptr) {
        auto p = std::make_shared<GroupPeer>();
        p->device = device;
        p->member = member;
        p->connected = connected;
        p->stream = std::move(stream);
        mesh->putPeer(p);
        return p;
    }

    GroupCallScreen* open(QSize size = {1280, 800}) {
        // Replaces the navigator of an earlier open(), so a test can open the page more than once.
        // Set the call on the engine beforehand if the page should start with one.
        navigator = std::make_unique<Navigator>();
        // A plain route underneath gives the call page something to close onto; tests then expect
        // the route list to be just "home".
        navigator->push(new QWidget, QStringLiteral("home"));
        auto* page = static_cast<GroupCallScreen*>(calls_host::groupCallScreen(*session, *engine, kGroup));
        navigator->push(page, QStringLiteral("group-call"), RouteKind::FullscreenDialog);
        navigator->resize(size);
        navigator->show();
        settle();
        return page;
    }
    // In place of the session's engine: one alone on its device, whose sends go nowhere and that opens
    // no media.
    void quietEngine() {
        // Call this before opening a page, because the page takes the engine it is given at that
        // moment. The 10 is also the device the tests' calls list for member 1, shown as "You".
        // The mesh pointer is not moved, so peer() still feeds the session's engine.
        quiet = std::make_unique<GroupCallManager>(std::make_unique<test::QuietGroupCallHost>(10));
        engine = quiet.get();
    }
    GroupCallScreen* page() const {
        // Gives null when there is no navigator or when another kind of page is on top, so a
        // comparison with the opened screen also proves that it is still the top route.
        return navigator ? qobject_cast<GroupCallScreen*>(navigator->top()->widget()) : nullptr;
    }
    QStringList tileNames() const {
        QStringList names;
        // findChildren() follows the widget tree, not positions on the screen. Names can be
        // compared as an ordered list while the tiles share the grid; once one has moved to the
        // focus, the test compares just the number of them.
        for (GroupTile* tile : navigator->findChildren<GroupTile*>()) names << tile->accessibleName();
        return names;
    }
    QString text(const char* name) const {
        auto* label = find<QLabel>(name);
        // A missing label reads as an empty string, so a comparison fails instead of crashing. Use
        // find() where a missing label and a blank one must be told apart.
        return label ? label->text() : QString();
    }

    // Not an owner: it points at the session's engine or at the one held in quiet, and becomes
    // null if that engine is destroyed.
    QPointer<GroupCallManager> engine;
    std::unique_ptr<GroupCallManager> quiet;
    GroupMesh* mesh = nullptr;
    std::vector<rtc::MediaStream::Ptr> streams;
    bool faked = false;
};

}  // namespace

TEST_F(GroupCallScreenTest, MeshTilesNameEveryoneAndTheFirstSharerTakesTheFocus) {
    // The devices must exist before the peers below open their streams.
    ASSERT_NO_FATAL_FAILURE(cameras(3));
    peer(20, 2, true, camera(0));
    peer(30, 3, false, camera(1));
    peer(40, 99, true, camera(2));
    peer(50, std::nullopt, true, rtc::MediaStream::make());  // sound only: no camera
    peer(60, 3, true);  // not in the call
    // Five devices are listed, so five tiles are expected. Device 10 has no peer, being this
    // device, and peer 60 gets no tile because the call does not list it, although its member 3 is
    // present through device 30.
    engine->setCurrent(call(true, {{10, 1}, {20, 2}, {30, 3}, {40, 99}, {50, std::nullopt}}));
    GroupCallScreen* screen = open();
    EXPECT_EQ(screen->nameOf(1), QStringLiteral("You"));
    EXPECT_EQ(screen->nameOf(2), QStringLiteral("Bea Marsh"));
    // Member 99 has an id but is not among the chat's members, which gives "Member". A device with
    // no member id at all gives "Someone".
    EXPECT_EQ(screen->nameOf(99), QStringLiteral("Member"));
    EXPECT_EQ(screen->nameOf(std::nullopt), QStringLiteral("Someone"));
    // The connecting suffix comes from peer 30 being unconnected. It belongs to the tile's
    // accessible name.
    EXPECT_EQ(tileNames(), (QStringList{"You", "Bea Marsh", "Cal Ortiz · connecting…", "Member", "Someone"}));
    // A stream without a picture (someone without a camera) shows the avatar, not an empty picture.
    for (const GroupTileLook& tile : screen->tiles())
        if (tile.name != u"You") EXPECT_EQ(tile.renderer == nullptr, tile.name == u"Someone") << tile.name.toStdString();
    EXPECT_EQ(text("group-call-title"), QStringLiteral("Allotment crew"));
    // The count is of devices, this one and the unnamed one included: 10, 20, 30, 40 and 50 make
    // 5.
    EXPECT_EQ(text("group-call-status"), QStringLiteral("5 in the call"));
    EXPECT_TRUE(visible("group-call-info"));
    // Several cameras in a mesh call: both can be sent.
    EXPECT_EQ(screen->controls(), (QStringList{"group-call-mute", "group-call-camera", "group-call-flip", "group-call-both",
                                               "group-call-share", "group-call-sound", "group-call-leave"}));
    // While the call runs, going back is refused; the page allows it again once it has nothing
    // left but Close.
    EXPECT_FALSE(Navigator::backAllowed(screen));
    EXPECT_NE(find("group-call-grid"), nullptr);
    ASSERT_NO_FATAL_FAILURE(framesShown());
    screens::save(navigator.get(), QStringLiteral("calls-group-mesh-video"));

    // Bea shares her screen: it fills the page, the others run in the strip under it.
    GroupCall sharing = call(true, {{10, 1}, {20, 2}, {30, 3}});
    // The sharer is a device, not a member: 20 is Bea's device, while her member id is 2.
    sharing.sharer = 20;
    engine->setCurrent(sharing);
    settle();
    auto* focus = find<GroupTile>("group-call-focus");
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->accessibleName(), QStringLiteral("Bea Marsh"));
    EXPECT_TRUE(focus->look().screen);
    // Contain shows the whole shared screen instead of cropping its edges. A 640x480 picture in a
    // 320x320 view would land at 320x240 with 40 pixels free above and below.
    EXPECT_EQ(focus->look().fit, VideoView::Fit::contain);
    EXPECT_NE(find("group-call-tile-screen"), nullptr);
    EXPECT_EQ(find("group-call-strip")->height(), GroupCallScreen::kStripHeight);
    // One tile in the focus and two in the strip. Peers 40 and 50 are still in the mesh, but the
    // new call no longer lists them.
    EXPECT_EQ(tileNames().size(), 3);
    // The picture that moved to the focus is the same view: it survives the rebuild.
    EXPECT_NE(focus->view(), nullptr);
    screens::save(navigator.get(), QStringLiteral("calls-group-mesh-sharing"));

    // Cal leaves: the tiles follow.
    engine->setCurrent(call(true, {{10, 1}, {20, 2}}));
    settle();
    EXPECT_EQ(tileNames(), (QStringList{"You", "Bea Marsh"}));
    EXPECT_EQ(text("group-call-status"), QStringLiteral("2 in the call"));
}

TEST_F(GroupCallScreenTest, AVoiceCallDrawsNoVideoAndTheStatusSaysWhoIsThere) {
    ASSERT_NO_FATAL_FAILURE(cameras(1));
    // The peer does send a camera picture, so the null renderers checked below come from the call
    // being a voice call and not from a lack of video.
    peer(20, 2, true, camera(0));
    engine->setCurrent(call(false, {{10, 1}, {20, 2}}));
    GroupCallScreen* screen = open();
    // Ringing is offered because member 3, Cal, is missing. The camera, flip and share buttons are
    // absent from a voice call.
    EXPECT_EQ(screen->controls(), (QStringList{"group-call-mute", "group-call-sound", "group-call-ring", "group-call-leave"}));
    for (const GroupTileLook& tile : screen->tiles()) EXPECT_EQ(tile.renderer, nullptr) << tile.name.toStdString();
    EXPECT_EQ(navigator->findChildren<GroupTile*>().size(), 2);
    EXPECT_EQ(navigator->findChildren<Avatar*>(QStringLiteral("group-call-tile-avatar")).size(), 2);
    screens::save(navigator.get(), QStringLiteral("calls-group-voice"));

    struct Case {
        const char* what;
        GroupCall call;
        bool someoneCame;
        QString title, status;
        bool ring;
    };
    // The room flag adds the "Voice room" prefix and removes the ring button, even for someone
    // alone. The count says "in the room" for a voice room with 2 devices, but "in the call" when
    // that room has video. Outside a room the ring button goes once members 1, 2 and 3 are all in.
    const Case cases[] = {
        {"ringing", call(false, {{10, 1}}), false, "Allotment crew", "Ringing the group…", true},
        {"room alone", call(false, {{10, 1}}, true), false, "Voice room · Allotment crew",
         "Open: anyone in the group can drop in", false},
        {"room with video", call(true, {{10, 1}, {20, 2}}, true), false, "Voice room · Allotment crew", "2 in the call", false},
        {"room", call(false, {{10, 1}, {20, 2}}, true), false, "Voice room · Allotment crew", "2 in the room", false},
        {"all in", call(false, {{10, 1}, {20, 2}, {30, 3}}), false, "Allotment crew", "3 in the call", false},
    };
    for (const Case& c : cases) {
        // One page goes through all the cases without being reopened, so this also checks that
        // title, status and controls are rebuilt when the call changes under it.
        engine->setCurrent(c.call);
        settle();
        EXPECT_EQ(screen->title(), c.title) << c.what;
        EXPECT_EQ(screen->statusLine(), c.status) << c.what;
        EXPECT_EQ(screen->controls().contains(QStringLiteral("group-call-ring")), c.ring) << c.what;
    }
    engine->setCurrent(call(false, {{10, 1}}, true));
    settle();
    EXPECT_FALSE(visible("group-call-info"));
    screens::save(navigator.get(), QStringLiteral("calls-group-room-alone"));
}

TEST_F(GroupCallScreenTest, RingAgainAsksWhoWhenThereIsAChoice) {
    // An engine whose sends go nowhere: ringing again succeeds.
    quietEngine();
    // Just this device is in the call, which leaves members 2 and 3 to ring.
    engine->setCurrent(call(false, {{10, 1}}));
    GroupCallScreen* screen = open();
    // Bea and Cal are both missing: the picker offers both; cancelling rings nobody.
    runDetached(screen->ringAgain(), "test");
    ASSERT_TRUE(until([&] { return find<RingWhoSheet>("ring-who") != nullptr; }));
    EXPECT_EQ(find<RingWhoSheet>("ring-who")->rows().size(), 2);
    screens::save(navigator.get(), QStringLiteral("calls-group-ring-again"));
    navigator->pop();
    // Waits until the first sheet is gone, so that the next search cannot find it instead of the
    // second one.
    ASSERT_TRUE(until([&] { return find<RingWhoSheet>("ring-who") == nullptr; }));
    EXPECT_TRUE(toastText().isEmpty());
    // Both ticked: everyone missing is rung, and the toast counts both.
    runDetached(screen->ringAgain(), "test");
    ASSERT_TRUE(until([&] { return find<RingWhoSheet>("ring-who") != nullptr; }));
    // No row is touched before the click, so both start out ticked, and 2 of 2 are rung.
    find<RingWhoSheet>("ring-who")->ringButton()->click();
    ASSERT_TRUE(until([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), ring_who::ringingWords(2, 2));

    // The toast sits above the controls, never over them.
    settle();
    const QList<PopupBox*> boxes = navigator->findChildren<PopupBox*>();
    ASSERT_FALSE(boxes.isEmpty());
    const PopupBox* box = boxes.last();
    // The toast and the buttons have different parents, so both rectangles are mapped to global
    // coordinates before they are compared.
    const QRect boxAt(box->mapToGlobal(QPoint(0, 0)), box->size());
    const QList<CallRound*> rounds = screen->findChildren<CallRound*>();
    ASSERT_FALSE(rounds.isEmpty());
    for (const CallRound* round : rounds) {
        // A hidden button may keep an old position, which would say nothing about overlap.
        if (!round->isVisible()) continue;
        const QRect roundAt(round->mapToGlobal(QPoint(0, 0)), round->size());
        // QRect::bottom() is the last row inside the rectangle, so a strict comparison is enough
        // to keep the two from sharing a row.
        EXPECT_LT(boxAt.bottom(), roundAt.top()) << round->objectName().toStdString();
    }
    screens::save(navigator.get(), QStringLiteral("calls-group-toast"));
}

TEST_F(GroupCallScreenTest, AnEndedCallClosesThePageAndAnErrorKeepsItWithClose) {
    engine->setCurrent(call(false, {{10, 1}, {20, 2}}));
    open();
    // The page has to have seen the call for its end to count as one. A page opened before there
    // is a call stays open, as the call link test relies on.
    ASSERT_TRUE(page() != nullptr && page()->hadCall());
    // Ended with a reason: the page goes and the window says why.
    test::await(engine->leave(QStringLiteral("Everyone else left")));
    ASSERT_TRUE(until([&] { return routeNames() == QStringList{"home"}; }));
    ASSERT_TRUE(until([&] { return !toastText().isEmpty(); }));
    EXPECT_EQ(toastText(), QStringLiteral("Call ended: Everyone else left"));

    // A join that fails keeps the page, with the error as its status and "Close" only.
    GroupCall full = call(true, {});
    // Devices 100 to 107 make eight entries, none of them this device, so joining would make a
    // ninth.
    for (qint64 device = 100; device < 108; ++device) full.devices.insert(device, device);
    engine->setCurrent(call(false, {{10, 1}, {20, 2}}));
    GroupCallScreen* screen = open();
    {
        // Clears the call without telling the page, which would otherwise close as it did above.
        // The engine is then free to join again, and the block ends before join() so that its
        // signals reach the page. The name hides the fixture's own quiet within these braces.
        const QSignalBlocker quiet(engine.data());
        engine->setCurrent(std::nullopt);
    }
    test::await(engine->join(full));
    settle();
    // The same page must still be there, not a new one opened for the failed join.
    ASSERT_EQ(page(), screen);
    EXPECT_EQ(text("group-call-status"), QStringLiteral("This call is full (8 people)."));
    EXPECT_EQ(screen->controls(), QStringList{"group-call-close"});
    EXPECT_TRUE(Navigator::backAllowed(screen));
    screens::save(navigator.get(), QStringLiteral("calls-group-error"));
    click("group-call-close");
    EXPECT_EQ(routeNames(), QStringList{"home"});
}

TEST_F(GroupCallScreenTest, ACallLinkCallWithoutARelayIsRefusedWithTheReasonNeverMadeDirect) {
    constexpr qint64 kLinkChat = 50;
    putChat(kLinkChat, Json{{"id", kLinkChat}, {"type", "group"}, {"title", "Garden talk"}, {"call_link", true},
                            {"member_count", 2}, {"members", members()}});
    // The list of ICE servers is empty, so the engine finds no relay for the call.
    server.on("GET", "/api/v1/calls/ice-servers", Reply::json(Json{{"ice_servers", Json::array()}}));
    navigator = std::make_unique<Navigator>();
    navigator->push(new QWidget, QStringLiteral("home"));
    // open() is tied to the main test group, so the page for this chat is put together by hand. It
    // opens before any call exists.
    auto* screen = static_cast<GroupCallScreen*>(calls_host::groupCallScreen(*session, *engine, kLinkChat));
    navigator->push(screen, QStringLiteral("group-call"), RouteKind::FullscreenDialog);
    navigator->resize(1280, 800);
    navigator->show();
    GroupCall room = call(false, {});
    room.chatId = kLinkChat;
    room.room = true;
    // Not awaited: the outcome is read from the page's status, which must carry the same words as
    // the error.
    runDetached(engine->join(room), "test");
    const QString refused = calls::relayMissing().what();
    ASSERT_TRUE(until([&] { return text("group-call-status") == refused; })) << text("group-call-status").toStdString();
    EXPECT_FALSE(engine->inCall());
    EXPECT_EQ(page(), screen);
    EXPECT_EQ(screen->controls(), QStringList{"group-call-close"});
    screens::save(navigator.get(), QStringLiteral("calls-group-link-no-relay"));
}

TEST_F(GroupCallScreenTest, CallServerTilesFollowTheRoomsParticipants) {
    ASSERT_NO_FATAL_FAILURE(cameras(3));
    auto* room = new ScriptedRoom;
    // The engine becomes the owner through Qt's parent link, so the room outlives the server
    // object that borrows it.
    room->setParent(engine);
    // Opens a new stream for each publication and takes its first video track; the request in
    // camera() asks for video, so there is one to take.
    auto track = [&](int camera_, TrackSource source, const QString& sid) {
        RemotePublication publication;
        publication.sid = sid;
        publication.source = source;
        publication.kind = QStringLiteral("video");
        publication.track = camera(camera_)->getVideoTracks().front();
        return publication;
    };
    // Source and kind are all that is set, with no sid or track. That is enough for Bea's tile to
    // count as unmuted.
    RemotePublication mic;
    mic.source = TrackSource::Microphone;
    mic.kind = QStringLiteral("audio");
    RemoteParticipant bea{QStringLiteral("p2"), QStringLiteral("m2"), QStringLiteral("m2"), 2,
                          {track(0, TrackSource::Camera, QStringLiteral("t1")), mic}};
    RemoteParticipant cal{QStringLiteral("p3"), QStringLiteral("m3"), QStringLiteral("m3"), 3,
                          {track(1, TrackSource::Camera, QStringLiteral("t2"))}};
    // Neither a member id nor tracks: the tile is named "Someone" and has no renderer.
    RemoteParticipant stranger{QStringLiteral("p4"), QStringLiteral("guest"), QStringLiteral("guest"), std::nullopt, {}};
    room->people = {bea, cal, stranger};
    engine->setServer(std::make_unique<ScriptedServer>(room));
    GroupCall onServer = call(true, {{10, 1}, {20, 2}, {30, 3}, {40, std::nullopt}});
    // The mode makes the page take its tiles from the room's participants. No mesh peers are added
    // in this test, so the pictures cannot come from there.
    onServer.mode = group_calls::kServerMode;
    engine->setCurrent(onServer);
    GroupCallScreen* screen = open();
    EXPECT_EQ(tileNames(), (QStringList{"You", "Bea Marsh", "Cal Ortiz", "Someone"}));
    const QList<GroupTileLook> tiles = screen->tiles();
    ASSERT_EQ(tiles.size(), 4);
    EXPECT_FALSE(tiles[1].muted);
    // Cal publishes a camera but no microphone, and that reads as muted.
    EXPECT_TRUE(tiles[2].muted);
    EXPECT_NE(tiles[1].renderer, nullptr);
    EXPECT_EQ(tiles[3].renderer, nullptr);
    ASSERT_NO_FATAL_FAILURE(framesShown());
    screens::save(navigator.get(), QStringLiteral("calls-group-server"));

    // Cal shares a screen: it becomes the focus.
    room->people[1].tracks << track(2, TrackSource::ScreenShare, QStringLiteral("t3"));
    // The call itself is unchanged; setting it again is what makes the page read the participants
    // afresh, since the scripted room announces nothing.
    engine->setCurrent(onServer);
    settle();
    auto* focus = find<GroupTile>("group-call-focus");
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->accessibleName(), QStringLiteral("Cal Ortiz"));
    EXPECT_TRUE(focus->look().screen);
    engine->setServer(nullptr);
}

// ---- The incoming group ring ----

class GroupRingScreenTest : public GroupCallScreenTest {
protected:
    void SetUp() override {
        GroupCallScreenTest::SetUp();
        // Has to follow the base SetUp(), which points engine at the session's own.
        quietEngine();
    }
    // Set the ringing call first: the page is built on the engine's state and closes when the
    // ringing ends or belongs to another chat.
    GroupRingScreen* ring(QSize size = {1280, 800}) {
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, QStringLiteral("home"));
        auto* page = static_cast<GroupRingScreen*>(calls_host::groupRingScreen(*session, *engine, kGroup));
        navigator->push(page, QStringLiteral("group-ring"));
        navigator->resize(size);
        navigator->show();
        settle();
        return page;
    }
};

TEST_F(GroupRingScreenTest, ShowsTheCallAndClosesWhenTheRingingEndsOrMoves) {
    // Nobody is in this call yet, so the count label must not exist at all, rather than show a
    // zero.
    engine->setRinging(call(true, {}));
    ring();
    EXPECT_EQ(text("group-ring-name"), QStringLiteral("Allotment crew"));
    EXPECT_EQ(text("group-ring-kind"), QStringLiteral("Incoming group video call"));
    EXPECT_EQ(find("group-ring-count"), nullptr);
    EXPECT_EQ(find<Avatar>("group-ring-avatar")->avatarSize(), 96);
    EXPECT_EQ(find<CallRound>("group-ring-join")->icon(), Icon::Videocam);
    screens::save(navigator.get(), QStringLiteral("calls-group-ring-video"));

    // The same call changes under the open page: with one device listed the count appears, and the
    // text and the Join icon switch from video to voice.
    engine->setRinging(call(false, {{20, 2}}));
    settle();
    EXPECT_EQ(text("group-ring-kind"), QStringLiteral("Incoming group voice call"));
    EXPECT_EQ(text("group-ring-count"), QStringLiteral("1 in the call"));
    EXPECT_EQ(find<CallRound>("group-ring-join")->icon(), Icon::Phone);
    // A low window: the smaller avatar, and the page scrolls rather than overflow.
    navigator->resize(420, 400);
    settle();
    EXPECT_EQ(find<Avatar>("group-ring-avatar")->avatarSize(), 64);
    screens::save(navigator.get(), QStringLiteral("calls-group-ring-voice-low"), QSize(420, 400));
    navigator->resize(420, 260);
    settle();
    // A maximum above 0 means the content is taller than the 260 pixel window leaves room for.
    EXPECT_GT(find<QScrollArea>("group-ring-scroll")->verticalScrollBar()->maximum(), 0);

    // Another chat's call rings: this page goes.
    GroupCall other = call(false, {});
    // Something is still ringing, so the page has to compare the chat and not merely check that a
    // call is there.
    other.chatId = kDirect;
    engine->setRinging(other);
    settle();
    EXPECT_EQ(routeNames(), QStringList{"home"});
}

TEST_F(GroupRingScreenTest, JoinHandsOverToTheCallAndDeclineStopsTheRing) {
    engine->setRinging(call(false, {{20, 2}}));
    GroupRingScreen* screen = ring();
    screen->decline();
    settle();
    EXPECT_FALSE(engine->ringing().has_value());
    EXPECT_EQ(routeNames(), QStringList{"home"});

    // Join while the ringing has just ended only closes the page.
    engine->setRinging(call(false, {{20, 2}}));
    screen = ring();
    {
        // The page is not told that the ringing ended, so it is still open when join() runs and
        // finds no ringing call. It must then close without opening a call page.
        const QSignalBlocker quiet(engine.data());
        engine->setRinging(std::nullopt);
    }
    screen->join();
    settle();
    EXPECT_EQ(routeNames(), QStringList{"home"});

    engine->setRinging(call(false, {{20, 2}}));
    ring();
    click("group-ring-join");
    EXPECT_FALSE(engine->ringing().has_value());
    // The call page takes the place of the ring page instead of lying on top of it, so leaving the
    // call cannot return to a finished ring.
    EXPECT_EQ(routeNames(), (QStringList{"home", "group-call"}));
    EXPECT_NE(qobject_cast<GroupCallScreen*>(navigator->top()->widget()), nullptr);
    EXPECT_TRUE(calls_host::isCallPage(navigator->top()->widget()));
    // Leaves the call that Join started, so the engine is not torn down in the middle of it.
    test::await(engine->leave());
}
