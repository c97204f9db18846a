// Voice notes from the chat screen's microphone button, driven by pointer events over a scripted
// microphone on the hand-driven clock, between two people on a local server: tap for hands-free, hold to
// send, slide left to cancel, slide up to lock; the bars that take the writing row's place; the waiting
// clip with its player; the voice changer. Pictures of the bars in both themes.
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>

#include "core/base/clock_timer.h"
#include "core/media/voice_files.h"
#include "core/media/voice_player.h"
#include "support/voice_doubles.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/voice_bars.h"
#include "ui/chat/composer/voice_recording.h"
#include "ui/chat/live_chat_fixture.h"
#include "ui/kit/choices.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/media/voice_wave.h"

using namespace std::chrono;
using test::await;

namespace {

// Drives the chat screen's real mic button while the microphone and the audio output are doubles.
// Gestures are mouse events sent to the button, and recording time moves only through pass(), so
// limits can be tested to the millisecond.
class VoiceComposerTest : public test::LiveChatTest {
protected:
    // Voice files go here during a test, which lets tests check that no recording is left behind.
    QTemporaryDir runtime;
    std::unique_ptr<test::VoiceMicGuard> fake;
    std::unique_ptr<test::VoiceOutGuard> output;
    // This pointer and the three below are borrowed from ann's window and looked up again in each
    // SetUp; the fixture does not delete them.
    ChatScreen* screen = nullptr;
    Composer* composer = nullptr;
    VoiceRecording* voice = nullptr;
    RoundIconButton* mic = nullptr;
    QPoint pressAt;

    void SetUp() override {
        LiveChatTest::SetUp();
        // The file root and both doubles are in place before the screen opens, so nothing the
        // screen builds can meet the real devices or folder.
        voice_files::setRootForTests(runtime.path());
        fake = std::make_unique<test::VoiceMicGuard>();
        output = std::make_unique<test::VoiceOutGuard>();
        screen = open(ann, annWindow);
        composer = screen->findChild<Composer*>();
        ASSERT_TRUE(composer);
        voice = composer->voice();
        mic = composer->micButton();
        // The screen has opened on the real clock; from here clock timers wait for pass().
        ClockTimer::useManualTimeForTest(true);
    }
    void TearDown() override {
        ClockTimer::useManualTimeForTest(false);
        // The base tears down while the doubles and the file root still stand, so anything that
        // stops at that point still reaches the doubles. They go afterwards.
        LiveChatTest::TearDown();
        output.reset();
        fake.reset();
        voice_files::setRootForTests({});
    }

    // ---- the pointer ----
    void mouse(QEvent::Type type, QPoint offset, Qt::MouseButtons buttons) {
        // Offsets count from the button's centre, where press() lands, so an offset is also the
        // distance slid: {-101, 0} is 101 pixels to the left.
        const QPointF local = QPointF(mic->rect().center() + offset);
        QMouseEvent event(type, local, mic->mapToGlobal(local), Qt::LeftButton, buttons, Qt::NoModifier);
        // The event goes straight to the button even when the point lies outside it, as it would
        // for a widget that holds the mouse during a drag.
        QCoreApplication::sendEvent(mic, &event);
        screens::settle();
    }
    void press() { mouse(QEvent::MouseButtonPress, {}, Qt::LeftButton); }
    void move(QPoint offset) { mouse(QEvent::MouseMove, offset, Qt::LeftButton); }
    void release(QPoint offset = {}) { mouse(QEvent::MouseButtonRelease, offset, Qt::NoButton); }
    // No clock time passes between the two events, so a tap can never reach the 250 ms that turn a
    // press into a hold.
    void tap() {
        press();
        release();
    }
    void pass(milliseconds span) {
        ClockTimer::advanceForTest(span);
        screens::settle();
    }

    int voiceRows() {
        int count = 0;
        for (const Json& row : ann.rows(chatId))
            if (row.value("kind", "") == "voice") ++count;
        return count;
    }
    // Lets a send reach the server (or not) before counting.
    int voiceRowsSettled(int expected) {
        // The wait's result is ignored on purpose of the count: after a timeout the caller's
        // comparison fails with the real number. When no new note is expected the first half is
        // true at once, and the wait is only for preparation to end; a note too many still shows
        // in the count.
        test::waitUntil([&] { return voiceRows() >= expected && !voice->preparing(); }, 3000);
        settle();
        return voiceRows();
    }
    QString toastText() const {
        // The last box found is taken as the current toast; with no box the text is empty.
        const QList<PopupBox*> boxes = annWindow->findChildren<PopupBox*>();
        return boxes.isEmpty() ? QString() : boxes.last()->text();
    }
    RecordingBar* bar() const { return voice->recordingBar(); }
};

TEST_F(VoiceComposerTest, TapRecordsHandsFreeAndASecondTapSendsEvenAShortNote) {
    EXPECT_EQ(mic->objectName(), "voice");
    EXPECT_EQ(mic->toolTip(), "Voice note: hold to record, or click for hands-free");
    EXPECT_EQ(mic->glyph(), kIconMicNone);
    tap();
    ASSERT_TRUE(voice->recording());
    EXPECT_FALSE(voice->held());
    EXPECT_TRUE(bar()->isVisible());
    EXPECT_FALSE(composer->findChild<QWidget*>(QStringLiteral("writing-row"))->isVisible());
    EXPECT_TRUE(bar()->pauseButton()->isVisible());
    EXPECT_TRUE(bar()->stopButton()->isVisible());
    EXPECT_FALSE(bar()->holdHint()->isVisible());
    EXPECT_EQ(mic->glyph(), Icon::Send);
    EXPECT_EQ(mic->toolTip(), "Send voice note");
    // Half a second is below the one second that a held recording needs, but a hands-free note is
    // sent at any length the user chooses to end it. The clock rounds down to whole seconds.
    pass(500ms);
    EXPECT_EQ(bar()->clock()->text(), "0:00");
    tap();
    EXPECT_EQ(voiceRowsSettled(1), 1);
    EXPECT_FALSE(voice->recording());
    EXPECT_TRUE(composer->findChild<QWidget*>(QStringLiteral("writing-row"))->isVisible());
    const Json row = ann.rows(chatId).back();
    // The length follows the hand-driven clock, so it is exactly the 500 ms passed above.
    EXPECT_EQ(json::optInt(row["media"], "ms"), 500);
}

// Press, wait, move as listed, wait, let go: what happens to the recording.
TEST_F(VoiceComposerTest, HoldSlideAndLockTable) {
    struct Case {
        const char* name;
        // Counted from the press, so it includes the 250 ms before recording starts: 1050 ms
        // leaves 800 ms recorded and 1250 ms leaves 1000, just enough to send.
        milliseconds before;  // held before the moves
        std::vector<QPoint> moves;
        milliseconds after;
        bool sent;
        bool recordingAfterRelease;
        const char* toast;
    };
    // The slide cases record 600 - 250 + 800 = 1150 ms, above the one-second minimum, so the slide
    // alone decides. Left cancels beyond 100 pixels and up locks at 81; when both are passed,
    // cancelling wins.
    const Case cases[] = {
        {"let go after 0.8 s of sound", 1050ms, {}, 0ms, false, false,
         "Hold the mic to record, and let go to send. Or click it to record hands-free."},
        {"let go after 1 s of sound", 1250ms, {}, 0ms, true, false, ""},
        {"101 left cancels", 600ms, {{-60, 0}, {-101, 0}}, 800ms, false, false, ""},
        {"100 left is not enough", 600ms, {{-100, 0}}, 800ms, true, false, ""},
        {"81 up locks", 600ms, {{0, -81}}, 800ms, false, true, ""},
        {"120 left and up cancels", 600ms, {{-120, -120}}, 800ms, false, false, ""},
    };
    // A running total, because notes sent by earlier cases stay in the chat.
    int sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a toast from the case before could be read as this one's.
        hideToasts();
        press();
        // The hold begins at exactly 250 ms: nothing at 249, recording one millisecond later.
        pass(249ms);
        EXPECT_FALSE(voice->recording());
        pass(1ms);
        ASSERT_TRUE(voice->recording());
        EXPECT_TRUE(voice->held());
        EXPECT_TRUE(voice->pressing());
        EXPECT_TRUE(bar()->holdHint()->isVisible());
        EXPECT_FALSE(bar()->pauseButton()->isVisible());
        EXPECT_EQ(mic->glyph(), Icon::Mic);
        // The 250 ms spent above are part of c.before.
        pass(c.before - 250ms);
        for (QPoint offset : c.moves) move(offset);
        pass(c.after);
        // The release happens where the last move ended, so it does not look like a slide back to
        // the button.
        release(c.moves.empty() ? QPoint() : c.moves.back());
        if (c.sent) ++sent;
        EXPECT_EQ(voiceRowsSettled(sent), sent);
        EXPECT_EQ(voice->recording(), c.recordingAfterRelease);
        // An empty string means the toast is not checked, not that none may show.
        if (*c.toast) {
            EXPECT_EQ(toastText(), QString::fromUtf8(c.toast));
        }
        if (voice->recording()) {
            // Locked: hands-free with Pause and Stop and listen, and no hint.
            EXPECT_FALSE(voice->held());
            EXPECT_TRUE(bar()->pauseButton()->isVisible());
            EXPECT_TRUE(bar()->stopButton()->isVisible());
            EXPECT_FALSE(bar()->holdHint()->isVisible());
            // A locked recording outlives the release, so it must be cancelled here or the next
            // case's press would meet it.
            QTest::mouseClick(bar()->cancelButton(), Qt::LeftButton);
            settle();
            EXPECT_FALSE(voice->recording());
        }
        // However the case ended, the microphone is let go and no file remains.
        EXPECT_TRUE(fake->mic->disposed);
        EXPECT_TRUE(QDir(voice_files::folder()).entryList(QDir::Files).isEmpty());
    }
}

TEST_F(VoiceComposerTest, ALongPressDuringAHandsFreeRecordingDoesNothing) {
    tap();
    ASSERT_TRUE(voice->recording());
    press();
    // The press outlasts the hold limit and the slide passes the cancel limit, yet the hands-free
    // recording neither stops nor gets sent.
    pass(600ms);
    move({-150, 0});
    release({-150, 0});
    EXPECT_TRUE(voice->recording());
    EXPECT_FALSE(voice->held());
    EXPECT_EQ(voiceRows(), 0);
}

TEST_F(VoiceComposerTest, PauseStopAndListenThenTheWaitingClipPlaysSeeksAndSends) {
    tap();
    pass(1000ms);
    QTest::mouseClick(bar()->pauseButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(voice->paused());
    EXPECT_EQ(bar()->pauseButton()->toolTip(), "Go on recording");
    EXPECT_TRUE(bar()->findChild<RecordingDot*>()->paused());
    screens::save(annWindow.get(), QStringLiteral("chat-voice-recording-paused"), {900, 700});
    // Time spent paused does not count: 1000 ms before and 1500 ms after make the clip 2500 ms
    // long, shown as 0:02.
    pass(5000ms);
    QTest::mouseClick(bar()->pauseButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(voice->paused());
    pass(1500ms);
    EXPECT_EQ(bar()->clock()->text(), "0:02");
    fake->mic->level(-20);
    QTest::mouseClick(bar()->stopButton(), Qt::LeftButton);
    // The clip is not ready as soon as Stop is clicked, so the test waits for it in real time.
    test::waitUntil([&] { return voice->clip().has_value(); }, 3000);
    ASSERT_TRUE(voice->clip());
    EXPECT_EQ(voice->clip()->ms, 2500);
    VoiceDraftBar* draft = voice->draftBar();
    EXPECT_TRUE(draft->isVisible());
    EXPECT_FALSE(bar()->isVisible());
    EXPECT_EQ(draft->clock()->text(), "0:02");
    EXPECT_EQ(mic->glyph(), Icon::Send);
    EXPECT_EQ(draft->playButton()->toolTip(), "Listen");
    screens::save(annWindow.get(), QStringLiteral("chat-voice-draft"), {900, 700});

    // Seeking does nothing until the clip is the player's note.
    QTest::mouseClick(draft->wave(), Qt::LeftButton, {}, QPoint(draft->wave()->width() / 2, 12));
    EXPECT_TRUE(output->log->seeks.empty());
    QTest::mouseClick(draft->playButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(VoicePlayer::instance().currentId(), VoicePlayer::kDraft);
    EXPECT_EQ(draft->playButton()->toolTip(), "Pause");
    // 1000 of 2500 ms puts the wave at 0.4.
    output->out->reportPosition(1000ms);
    settle();
    EXPECT_DOUBLE_EQ(draft->wave()->progress(), 0.4);
    EXPECT_EQ(draft->clock()->text(), "0:01");
    QTest::mouseClick(draft->wave(), Qt::LeftButton, {}, QPoint(draft->wave()->width() / 2, 12));
    ASSERT_EQ(output->log->seeks.size(), 1u);
    // The middle of a 2500 ms clip is 1.25 s, given in microseconds. The tolerance of 20 ms allows
    // for the click falling on a whole pixel.
    EXPECT_NEAR(double(output->log->seeks[0].count()), 1'250'000.0, 20'000.0);
    screens::save(annWindow.get(), QStringLiteral("chat-voice-draft-playing"), {900, 700});

    // Sending the clip while it plays stops the player first.
    tap();
    EXPECT_EQ(voiceRowsSettled(1), 1);
    EXPECT_FALSE(VoicePlayer::instance().currentId());
    EXPECT_FALSE(voice->clip());
    EXPECT_FALSE(draft->isVisible());
}

TEST_F(VoiceComposerTest, DiscardingTheClipStopsItsPlaybackAndRefusedMicrophoneSaysSo) {
    tap();
    pass(800ms);
    QTest::mouseClick(bar()->stopButton(), Qt::LeftButton);
    test::waitUntil([&] { return voice->clip().has_value(); }, 3000);
    ASSERT_TRUE(voice->clip());
    // No new recording while a clip waits.
    await(voice->startVoice());
    // startVoice() has returned without recording, so the waiting clip is not replaced.
    EXPECT_FALSE(voice->recording());
    QTest::mouseClick(voice->draftBar()->playButton(), Qt::LeftButton);
    settle();
    QTest::mouseClick(voice->draftBar()->discardButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(voice->clip());
    // Discarding also clears the player's current note, so it does not go on with a clip that is
    // gone.
    EXPECT_FALSE(VoicePlayer::instance().currentId());
    EXPECT_EQ(voiceRows(), 0);

    fake->mic->permitted = false;
    tap();
    EXPECT_FALSE(voice->recording());
    EXPECT_EQ(toastText(), "Quilvaret needs the microphone for voice notes.");
    // Permission is given back so that the next tap gets past that check and fails at the start of
    // the device instead, which has its own message.
    fake->mic->permitted = true;
    fake->mic->failStart = true;
    tap();
    EXPECT_FALSE(voice->recording());
    EXPECT_EQ(toastText(), "Couldn't record: the device is busy");
    EXPECT_TRUE(QDir(voice_files::folder()).entryList(QDir::Files).isEmpty());
}

TEST_F(VoiceComposerTest, AtTheHourAHeldRecordingWaitsAsAClip) {
    press();
    pass(250ms);
    ASSERT_TRUE(voice->held());
    // The button is still down when the hour is reached. The recording ends by itself and becomes
    // a waiting clip instead of being sent.
    pass(3600s);
    test::waitUntil([&] { return voice->clip().has_value(); }, 3000);
    ASSERT_TRUE(voice->clip());
    EXPECT_FALSE(voice->recording());
    // The press is over for the recorder although the mouse has not been released, so the late
    // release below must not send the clip.
    EXPECT_FALSE(voice->pressing());
    EXPECT_EQ(toastText(), "Voice messages can be up to an hour.");
    release();
    EXPECT_EQ(voiceRows(), 0);
}

TEST_F(VoiceComposerTest, TheVoiceChangerMarksTheEffectAndTheBarNamesIt) {
    // The task stays unfinished while the choice is open, so it is kept and awaited only after the
    // click; awaiting it here would wait for a choice nobody makes.
    QCoro::Task<void> picking = voice->pickVoice();
    settle();
    auto* none = annWindow->findChild<QAbstractButton*>(QStringLiteral("fx-none"));
    auto* monotone = annWindow->findChild<QAbstractButton*>(QStringLiteral("fx-monotone"));
    ASSERT_TRUE(none && monotone);
    EXPECT_TRUE(qobject_cast<RadioTile*>(none)->chosen());
    EXPECT_FALSE(qobject_cast<RadioTile*>(monotone)->chosen());
    screens::save(annWindow.get(), QStringLiteral("chat-voice-changer"), {900, 700});
    QTest::mouseClick(monotone, Qt::LeftButton);
    await(std::move(picking));
    EXPECT_EQ(voice->effect(), VoiceEffect::monotone);
    EXPECT_TRUE(mic->findChild<QWidget*>(QStringLiteral("voice-fx-dot"))->isVisible());

    press();
    pass(250ms);
    ASSERT_TRUE(voice->recording());
    // Right at the start the clock shows words instead of 0:00; after the sound and the 3.5 s
    // below it shows whole seconds.
    EXPECT_EQ(bar()->clock()->text(), "Mic starting…");
    fake->mic->chunk(QByteArray(32000, '\0'));
    pass(3500ms);
    EXPECT_EQ(bar()->clock()->text(), "0:03");
    EXPECT_TRUE(bar()->effectChip()->isVisible());
    EXPECT_EQ(bar()->effectChip()->text(), "Monotone robot");
    // The dot marks the chosen effect on the idle button; during a recording the bar's chip names
    // it instead.
    EXPECT_FALSE(mic->findChild<QWidget*>(QStringLiteral("voice-fx-dot"))->isVisible());
    screens::save(annWindow.get(), QStringLiteral("chat-voice-recording-held"), {900, 700});
    // 90 pixels up passes the lock limit, so the recording goes on hands-free while the button is
    // still down.
    move({0, -90});
    screens::save(annWindow.get(), QStringLiteral("chat-voice-recording-locked"), {900, 700});
    QTest::mouseClick(bar()->cancelButton(), Qt::LeftButton);
    settle();
    // The release comes after the cancel and must not start a new recording.
    release({0, -90});
    EXPECT_FALSE(voice->recording());
}

TEST_F(VoiceComposerTest, PreparationBarPicture) {
    // The bar is pictured on a page of its own, with no recording behind it, so the picture does
    // not depend on catching a short moment.
    auto* prep = new VoicePrepBar;
    std::unique_ptr<QWidget> page(screens::page({prep}, 640));
    screens::save(page.get(), QStringLiteral("chat-voice-prep"), {640, 120});
}

}  // namespace
