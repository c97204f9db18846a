// The one-to-one call screen over the session's call engine (an inert one that takes the states the test
// sets): its controls and status line in every state, the back action, the ring and ring-back, the
// controls reaching the engine, the voice message after an unanswered call, the call-waiting banner, and
// pictures of every state with test-camera video in the tiles.
#include <gtest/gtest.h>

#include <QTest>
#include <QVBoxLayout>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/calls/both_cameras.h"
#include "core/calls/call_engines.h"
#include "platform/rtc/media.h"
#include "platform/rtc/video_renderer.h"
#include "support/voice_doubles.h"
#include "ui/calls/call_haptic.h"
#include "ui/calls/call_screen.h"
#include "ui/calls/call_waiting.h"
#include "ui/calls/calls_host.h"
#include "ui/chat/chat_tools_fixture.h"
#include "ui/kit/avatars.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"

namespace {

using test::Reply;
using Shown = CallManager::Shown;

class CallScreenTest : public test::ChatToolsTest {
protected:
    void SetUp() override {
        makeCallsForTest = [](Session& owner) { return new CallManager(static_cast<QObject*>(&owner)); };
        ChatToolsTest::SetUp();
        engine = &callsFor(*session);
    }
    void TearDown() override {
        ChatToolsTest::TearDown();
        makeCallsForTest = nullptr;
        for (const auto& stream : streams)
            for (const auto& track : stream->getTracks()) track->stop();
        if (!streams.empty()) rtc::MediaDevices::clearFakeDevices();
    }

    // The call page as the home shell opens it, over a first page.
    CallScreen* open(QSize size = {1280, 800}) {
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, QStringLiteral("home"));
        auto* page = static_cast<CallScreen*>(calls_host::callScreen(*engine, QStringLiteral("Bea Marsh")));
        navigator->push(page, QStringLiteral("call"), RouteKind::FullscreenDialog);
        navigator->resize(size);
        navigator->show();
        settle();
        return page;
    }
    void set(CallStatus status, bool video, Shown shown = {}) {
        engine->setShown(shown);
        engine->setState(status, kDirect, video);
        settle();
    }
    CallScreen* page() const { return navigator ? qobject_cast<CallScreen*>(navigator->top()->widget()) : nullptr; }
    QString statusText() const {
        auto* label = find<QLabel>("call-status");
        return label ? label->text() : QString();
    }

    // Test-camera pictures in the engine's renderers: the peer's camera and mine, each standing still on
    // one frame so both themes show the same picture.
    void cameras() {
        rtc::MediaDevices::setFakeDevices({{QStringLiteral("videoinput"), QStringLiteral("Theirs"), {}},
                                           {QStringLiteral("videoinput"), QStringLiteral("Mine"), {}}});
        int index = 0;
        for (rtc::VideoRenderer* renderer : {engine->remoteRenderer(), engine->localRenderer()}) {
            const QString id = QStringLiteral("fake-videoinput-%1").arg(index++);
            rtc::MediaStream::Ptr stream = test::await(rtc::MediaDevices::getUserMedia(
                Json{{"video", {{"deviceId", {{"exact", id.toStdString()}}}, {"width", 640}, {"height", 480}}}}));
            streams.push_back(stream);
            renderer->setStream(stream);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !renderer->frame().isNull(); }, 20000));
        }
    }
    void freeze() {
        for (const auto& stream : streams)
            for (const auto& track : stream->getVideoTracks()) track->setEnabled(false);
        QTest::qWait(150);
    }

    QPointer<CallManager> engine;
    std::vector<rtc::MediaStream::Ptr> streams;
};

}  // namespace

TEST_F(CallScreenTest, ControlsAndStatusFollowTheStateInPictures) {
    struct Case {
        const char* picture;
        CallStatus status;
        bool video;
        Shown shown;
        QStringList controls;
        QString status_line;
    };
    Shown ringing;
    ringing.ringing = true;
    Shown unreachable;
    unreachable.unreachable = true;
    Shown talking;
    talking.startedAt = Clock::now().addSecs(-7504);
    talking.routeLabel = QStringLiteral("Direct");
    Shown missed;
    missed.unanswered = true;
    missed.endReason = QStringLiteral("No answer");
    Shown ended;
    Shown failed;
    failed.endReason = QStringLiteral("Couldn't use the camera or microphone. Allow them for Quilvaret and try again.");
    const QStringList inCallVoice{"call-mute", "call-sound", "call-end"};
    const QStringList inCallVideo{"call-mute", "call-sound", "call-camera", "call-flip", "call-share", "call-end"};
    const Case cases[] = {
        {"incoming-video", CallStatus::ringingIn, true, {},
         {"call-mic", "call-camera", "call-message", "call-decline", "call-voice-only", "call-answer"}, "Incoming video call"},
        {"incoming-voice", CallStatus::ringingIn, false, {}, {"call-mic", "call-message", "call-decline", "call-answer"},
         "Incoming voice call"},
        {"calling", CallStatus::ringingOut, false, {}, inCallVoice, "Calling…"},
        {"ringing", CallStatus::ringingOut, false, ringing, inCallVoice, "Ringing…"},
        {"unreachable", CallStatus::ringingOut, false, unreachable, inCallVoice, "Can't be reached right now"},
        {"connecting", CallStatus::connecting, false, {}, inCallVoice, "Connecting…"},
        {"active-voice", CallStatus::active, false, talking, inCallVoice, "2:05:04"},
        {"unanswered", CallStatus::ended, false, missed, {"call-close", "call-voice-message", "call-again"}, "No answer"},
        {"ended", CallStatus::ended, false, ended, {"call-close"}, "Call ended"},
        {"failed", CallStatus::ended, true, failed, {"call-close"}, *failed.endReason},
    };
    set(CallStatus::ringingIn, true);
    open();
    for (const Case& c : cases) {
        set(c.status, c.video, c.shown);
        ASSERT_NE(page(), nullptr) << c.picture;
        EXPECT_EQ(page()->controls(), c.controls) << c.picture;
        EXPECT_EQ(statusText(), c.status_line) << c.picture;
        screens::save(navigator.get(), QStringLiteral("calls-one-") + QLatin1String(c.picture));
    }
    // The unreachable note only while it cannot ring; the info mark only with a route or relay only.
    set(CallStatus::ringingOut, false, unreachable);
    EXPECT_TRUE(visible("call-unreachable"));
    EXPECT_FALSE(visible("call-info-button"));
    set(CallStatus::active, false, talking);
    EXPECT_FALSE(visible("call-unreachable"));
    EXPECT_TRUE(visible("call-info-button"));
    // A voice call keeps "End-to-End Encrypted" whatever its age.
    EXPECT_TRUE(visible("call-encrypted"));
    // A small window is compact: the avatar shrinks.
    navigator->resize(420, 520);
    settle();
    EXPECT_EQ(find<Avatar>("call-avatar")->avatarSize(), 64);
    screens::save(navigator.get(), QStringLiteral("calls-one-active-voice-compact"), QSize(420, 520));
}

TEST_F(CallScreenTest, VideoCallsShowThePeerBigMySelfInATileAndTheCallInfo) {
    ASSERT_NO_FATAL_FAILURE(cameras());
    // Calling with video: my camera behind a veil.
    set(CallStatus::ringingOut, true);
    engine->setState(CallStatus::ringingOut, kDirect, true);
    open();
    // No local stream on an inert engine: no self preview, the avatar shows.
    EXPECT_FALSE(visible("call-self-preview"));

    Shown talking;
    talking.startedAt = Clock::now().addSecs(-3);
    talking.routeLabel = QStringLiteral("Via server");
    talking.relayOnly = true;
    set(CallStatus::active, true, talking);
    EXPECT_TRUE(visible("call-big-picture"));
    EXPECT_TRUE(visible("call-tile-mine"));
    EXPECT_FALSE(visible("call-tile-their-second"));
    EXPECT_FALSE(visible("call-avatar"));
    auto* big = find<VideoView>("call-big-picture");
    auto* mine = find<VideoView>("call-tile-mine");
    EXPECT_EQ(big->renderer(), engine->remoteRenderer());
    EXPECT_EQ(mine->renderer(), engine->localRenderer());
    EXPECT_TRUE(mine->mirrored());
    EXPECT_EQ(mine->geometry(), QRect(1280 - 16 - 110, 56, 110, 150));
    EXPECT_TRUE(visible("call-encrypted"));
    // The video moves: the decoded picture changes.
    const QImage first = engine->remoteRenderer()->frame();
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->remoteRenderer()->frame() != first; }, 10000));
    freeze();
    screens::save(navigator.get(), QStringLiteral("calls-one-active-video"));

    // A tap on my tile puts me big and the peer in the tile; a second tap puts the peer back.
    QTest::mouseClick(mine, Qt::LeftButton);
    settle();
    EXPECT_EQ(page()->pics().big, CallPic::mine);
    EXPECT_EQ(big->renderer(), engine->localRenderer());
    EXPECT_EQ(mine->renderer(), engine->remoteRenderer());
    screens::save(navigator.get(), QStringLiteral("calls-one-active-video-mine-big"));
    // My camera goes off: the picture is gone, the peer is big again.
    runDetached(engine->toggleCamera(), "test");
    settle();
    EXPECT_EQ(page()->pics().big, CallPic::theirs);
    EXPECT_FALSE(visible("call-tile-mine"));
    runDetached(engine->toggleCamera(), "test");
    settle();

    // The lock row goes quiet 6 s after a video call became active.
    talking.startedAt = Clock::now().addSecs(-7);
    set(CallStatus::active, true, talking);
    EXPECT_FALSE(visible("call-encrypted"));
    EXPECT_TRUE(visible("call-info-button"));

    // The info mark opens the dialog with the relayed route.
    click("call-info-button");
    ASSERT_TRUE(until([&] { return find("call-info-line-2") != nullptr; }));
    EXPECT_EQ(find<QLabel>("call-info-line-1")->text(),
              QStringLiteral("Via server: through our relay (no direct link was possible), still encrypted"));
    EXPECT_EQ(find<QLabel>("call-info-line-2")->text(), QStringLiteral("Protected: your address is hidden"));
    screens::save(navigator.get(), QStringLiteral("calls-one-call-info"));
    click("call-info-close");
    EXPECT_EQ(find("call-info-line-0"), nullptr);
}

TEST_F(CallScreenTest, TheBackActionWaitsForTheCallToEndAndAnIdlePageCloses) {
    // Opened on an idle engine, the page closes right after its first frame.
    open();
    ASSERT_TRUE(until([&] { return navigator->routes().size() == 1; }));

    set(CallStatus::ringingIn, false);
    open();
    for (CallStatus status : {CallStatus::ringingIn, CallStatus::ringingOut, CallStatus::connecting, CallStatus::active}) {
        set(status, false);
        EXPECT_FALSE(Navigator::backAllowed(page())) << int(status);
    }
    set(CallStatus::ended, false);
    EXPECT_TRUE(Navigator::backAllowed(page()));
    // The engine leaves the ended state: the page goes.
    engine->dismiss();
    ASSERT_TRUE(until([&] { return navigator->routes().size() == 1; }));
}

TEST_F(CallScreenTest, TheRingFollowsTheStatusWithoutRestarting) {
    set(CallStatus::ringingIn, false);
    const int pulses = call_haptic::pulses;
    CallScreen* call = open();
    EXPECT_EQ(call->ringer().asset(), QStringLiteral("sounds/ring.wav"));
    EXPECT_EQ(call->ringer().starts(), 1);
    EXPECT_EQ(call_haptic::pulses, pulses + 1);
    // An engine change that keeps ringing does not start the sound again; the pulse repeats.
    engine->toggleMute();
    settle();
    EXPECT_EQ(call->ringer().starts(), 1);
    ASSERT_TRUE(until([&] { return call_haptic::pulses >= pulses + 2; }, 600));
    set(CallStatus::ringingOut, false);
    EXPECT_EQ(call->ringer().asset(), QStringLiteral("sounds/ringback.wav"));
    EXPECT_EQ(call->ringer().starts(), 2);
    set(CallStatus::active, false);
    EXPECT_FALSE(call->ringer().asset().has_value());
    const int after = call_haptic::pulses;
    QTest::qWait(1600);
    EXPECT_EQ(call_haptic::pulses, after);
}

TEST_F(CallScreenTest, ControlsReachTheEngine) {
    // Muted before answering, still muted after Answer.
    set(CallStatus::ringingIn, false);
    open();
    click("call-mic");
    EXPECT_TRUE(engine->muted());
    EXPECT_EQ(page()->controls().first(), QStringLiteral("call-mic"));
    EXPECT_EQ(find<CallRound>("call-mic")->text(), QStringLiteral("Muted"));
    screens::save(navigator.get(), QStringLiteral("calls-one-incoming-muted"));
    click("call-answer");
    EXPECT_EQ(engine->status(), CallStatus::connecting);
    EXPECT_TRUE(engine->muted());
    EXPECT_EQ(find<CallRound>("call-mute")->text(), QStringLiteral("Unmute"));
    // The speaker toggles on this desktop (no headsets): the button is marked.
    click("call-sound");
    EXPECT_TRUE(engine->speakerOn());
    EXPECT_EQ(find<CallRound>("call-sound")->disc(), CallRound::Disc::marked);
    // End hangs up.
    click("call-end");
    EXPECT_EQ(engine->status(), CallStatus::ended);
    engine->dismiss();
    ASSERT_TRUE(until([&] { return navigator->routes().size() == 1; }));

    // Declining with a ready message declines the call.
    set(CallStatus::ringingIn, true);
    open();
    click("call-message");
    ASSERT_TRUE(until([&] { return find("call-reply-0") != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("calls-one-decline-message"));
    click("call-reply-1");
    ASSERT_TRUE(until([&] { return engine->status() == CallStatus::ended; }));

    // Voice only answers without video; Call again after no answer places the call again.
    set(CallStatus::ringingIn, true);
    click("call-voice-only");
    EXPECT_EQ(engine->status(), CallStatus::connecting);
    EXPECT_FALSE(engine->video());
    Shown missed;
    missed.unanswered = true;
    set(CallStatus::ended, true, missed);
    click("call-again");
    EXPECT_EQ(engine->status(), CallStatus::ringingOut);
    EXPECT_TRUE(engine->video());
    EXPECT_EQ(engine->chatId(), kDirect);
}

TEST_F(CallScreenTest, AVoiceMessageAfterNoAnswerOutlivesTheCallAndSaysWhenItsSendFailed) {
    test::VoiceMicGuard mic;
    server.on("POST", "/api/v1/media", Reply::json(Json{{"message", "Storage is full."}}, 507));
    Shown missed;
    missed.unanswered = true;
    missed.endReason = QStringLiteral("No answer");
    set(CallStatus::ended, false, missed);
    open();
    click("call-voice-message");
    ASSERT_TRUE(until([&] { return page() && page()->voiceMessage(); }));
    EXPECT_EQ(page()->controls(), (QStringList{"call-voice-delete", "call-voice-send"}));
    EXPECT_EQ(statusText(), QStringLiteral("Recording a voice message…"));
    EXPECT_TRUE(visible("call-voice-clock"));
    // The engine goes idle after its minute: the page stays for the recording.
    engine->dismiss();
    settle();
    ASSERT_NE(page(), nullptr);
    screens::save(navigator.get(), QStringLiteral("calls-one-voice-message"));

    // Send: the clip goes up, the page goes, and the failed upload says so (no "sent").
    click("call-voice-send");
    ASSERT_TRUE(until([&] { return navigator->routes().size() == 1; }));
    EXPECT_TRUE(mic.mic->stopped);
    ASSERT_TRUE(until([&] { return toastText().startsWith(QStringLiteral("Couldn't send the voice message: ")); }));
    EXPECT_EQ(server.count("POST", QStringLiteral("/api/v1/media")), 1);

    // Delete while the engine is still ended brings the after-call row back; once idle it closes.
    set(CallStatus::ended, false, missed);
    open();
    click("call-voice-message");
    ASSERT_TRUE(until([&] { return page() && page()->voiceMessage(); }));
    click("call-voice-delete");
    ASSERT_TRUE(until([&] { return page() && !page()->voiceMessage(); }));
    EXPECT_EQ(page()->controls(), (QStringList{"call-close", "call-voice-message", "call-again"}));
    click("call-voice-message");
    ASSERT_TRUE(until([&] { return page() && page()->voiceMessage(); }));
    engine->dismiss();
    settle();
    click("call-voice-delete");
    ASSERT_TRUE(until([&] { return navigator->routes().size() == 1; }));
}

TEST_F(CallScreenTest, TheWaitingBannerShowsOnlyForACallThatWaitsAndAnswersOverTheOtherCall) {
    navigator = std::make_unique<Navigator>();
    int left = 0;
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    auto* banner = new CallWaitingBanner(*session, [&left]() -> QCoro::Task<void> {
        ++left;
        co_return;
    });
    layout->addWidget(banner);
    layout->addStretch(1);
    column->setAutoFillBackground(true);
    QPalette palette = column->palette();
    palette.setColor(QPalette::Window, AppColors::callGround());
    column->setPalette(palette);
    navigator->push(column, QStringLiteral("group-call"));
    navigator->resize(800, 300);
    navigator->show();
    settle();

    // Ringing without a group call: no banner (the call screen rings instead).
    const int pulses = call_haptic::pulses;
    engine->setState(CallStatus::ringingIn, kDirect, true, false);
    settle();
    EXPECT_FALSE(banner->cardShown());
    // Waiting behind the group call: the card, with one pulse however often the engine changes.
    engine->setState(CallStatus::ringingIn, kDirect, true, true);
    engine->toggleMute();
    settle();
    ASSERT_TRUE(banner->cardShown());
    EXPECT_EQ(call_haptic::pulses, pulses + 1);
    EXPECT_EQ(find<ElidedLabel>("call-waiting-name")->full(), QStringLiteral("Bea Marsh"));
    screens::save(navigator.get(), QStringLiteral("calls-one-waiting-banner"), QSize(800, 300));

    // Decline leaves the group call alone.
    click("call-waiting-decline");
    EXPECT_EQ(engine->status(), CallStatus::ended);
    EXPECT_EQ(left, 0);
    EXPECT_FALSE(banner->cardShown());
    // Answer leaves the group call first, then answers.
    engine->setState(CallStatus::ringingIn, kDirect, false, true);
    settle();
    EXPECT_EQ(call_haptic::pulses, pulses + 2);
    click("call-waiting-answer");
    ASSERT_TRUE(until([&] { return engine->status() == CallStatus::connecting; }));
    EXPECT_EQ(left, 1);
}
