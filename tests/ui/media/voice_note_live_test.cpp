// A voice note recorded by ann on her chat screen's microphone goes through the local server to bob, whose
// bubble plays it with the note's own waveform, seeks and changes speed; bob scrolls it out of sight and
// opens another chat, where the mini bar goes on showing it, pauses, plays on and stops it.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>

#include "core/base/clock_timer.h"
#include "core/media/voice_files.h"
#include "core/media/voice_player.h"
#include "core/media/voice_wave.h"
#include "support/voice_doubles.h"
#include "ui/chat/bubbles/voice_notes.h"
#include "ui/chat/composer/composer.h"
#include "ui/chat/composer/voice_recording.h"
#include "ui/chat/live_chat_fixture.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/media/voice_note.h"
#include "ui/media/voice_wave.h"

using namespace std::chrono;
using test::await;

namespace {

// Two people share a live chat on the local server, while the microphone, the audio output and,
// during the recording, the clock are test doubles. A note runs from the scripted microphone
// through ann's composer and the server into bob's rows. From there it goes to his bubble and the
// shared VoicePlayer, whose calls the output double logs. The test reports length and position
// back through that double by hand, so the times and progress shown depend on no real sound. The
// doubles go in after the base set-up and come out after the base tear-down.
class VoiceNoteLiveTest : public test::LiveChatTest {
protected:
    QTemporaryDir runtime;
    std::unique_ptr<test::VoiceMicGuard> fake;
    std::unique_ptr<test::VoiceOutGuard> output;
    qint64 otherChat = 0;

    // Returns the base's direct chat and keeps the group's id aside in otherChat, so the notes
    // still go to the direct chat.
    qint64 addChat() override {
        const qint64 direct = test::LiveChatTest::addChat();
        otherChat = server.state().addChat(QStringLiteral("group"), QStringLiteral("Book club"), ann.userId, {bob.userId}).id;
        return direct;
    }
    void SetUp() override {
        LiveChatTest::SetUp();
        voice_files::setRootForTests(runtime.path());
        fake = std::make_unique<test::VoiceMicGuard>();
        output = std::make_unique<test::VoiceOutGuard>();
    }
    // Manual time is switched off here as well, because a failed ASSERT during the recording
    // leaves the test body before its own reset. The base is torn down while both doubles are
    // still in place, and the voice root is put back last.
    void TearDown() override {
        ClockTimer::useManualTimeForTest(false);
        LiveChatTest::TearDown();
        output.reset();
        fake.reset();
        voice_files::setRootForTests({});
    }

    void press(RoundIconButton* mic, QEvent::Type type, Qt::MouseButtons buttons) {
        const QPointF local = QPointF(mic->rect().center());
        // The last but one argument holds the buttons still down after the event, so a press
        // passes the left button and a release passes none.
        QMouseEvent event(type, local, mic->mapToGlobal(local), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(mic, &event);
        screens::settle();
    }
    void tap(RoundIconButton* mic) {
        press(mic, QEvent::MouseButtonPress, Qt::LeftButton);
        press(mic, QEvent::MouseButtonRelease, Qt::NoButton);
    }
    // Gives the first voice row that is no longer pending, or a null Json when there is none; the
    // callers test that with is_null.
    Json voiceRow(test::Side& side) {
        for (const Json& row : side.rows(chatId))
            if (row.value("kind", "") == "voice" && !row.value("pending", false)) return row;
        return {};
    }
};

TEST_F(VoiceNoteLiveTest, BobPlaysAnnsNoteFromItsBubbleAndFromTheMiniBarInAnotherChat) {
    // Ann records two seconds hands-free with her voice rising and falling, and sends it.
    ChatScreen* annScreen = open(ann, annWindow);
    Composer* composer = annScreen->findChild<Composer*>();
    ASSERT_TRUE(composer);
    ClockTimer::useManualTimeForTest(true);
    tap(composer->micButton());
    ASSERT_TRUE(composer->voice()->recording());
    for (int step = 0; step < 20; ++step) {
        // Steps 0, 5, 10 and 15 are near silence at -50, and the others fall from -13 at step 1 to
        // -31 at step 19. The level is set before the clock moves, so whatever runs on that tick
        // meets the new value.
        fake->mic->level(step % 5 == 0 ? -50 : -12 - step);
        ClockTimer::advanceForTest(100ms);
        screens::settle();
    }
    // The first tap left the recording running with no button held, so this second tap ends it and
    // sends the note.
    tap(composer->micButton());
    ClockTimer::useManualTimeForTest(false);
    ASSERT_TRUE(test::waitUntil([&] {
        await(bob.session->pull());
        return !voiceRow(bob).is_null();
    }, 10000));
    const Json received = voiceRow(bob);
    const QString id = QString::fromStdString(received.value("id", std::string()));
    const Json media = received.value("media", Json::object());
    ASSERT_TRUE(media.contains("wf"));
    // 20 steps of 100 ms on the manual clock make exactly 2000, however long the loop really took.
    EXPECT_EQ(media.value("ms", 0), 2000);
    // Enough messages after it that bob has to scroll back to it.
    for (int i = 0; i < 24; ++i) await(ann.session->sendText(chatId, QStringLiteral("And another thing %1").arg(i)));
    // 25 rows are the voice note plus the 24 texts sent after it.
    ASSERT_TRUE(test::waitUntil([&] {
        await(bob.session->pull());
        return bob.rows(chatId).size() >= 25;
    }, 15000));

    ChatScreen* screen = open(bob, bobWindow);
    MessageListView* list = screen->findChild<MessageListView*>();
    ASSERT_TRUE(list);
    const int row = list->model()->rowOf(id);
    ASSERT_GE(row, 0);
    // At the newest messages the note is out of sight; bob scrolls back to it.
    list->jumpTo(0);
    settle();
    // A note out of sight has no widget at all, so a VoiceNote pointer is good only while its row
    // stays on screen and must be fetched again after scrolling.
    EXPECT_EQ(screen->voiceNotes()->noteFor(id), nullptr);
    // The rows up to the note are measured first, so that the offset asked for next rests on their
    // real heights.
    list->measureThrough(row);
    list->jumpTo(list->offsetFor(row, 0.5));
    settle();
    VoiceNote* note = screen->voiceNotes()->noteFor(id);
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->wave()->bars(), waveBars(media["wf"])) << "the strip shows the note's own waveform";
    EXPECT_EQ(note->timeText()->text(), "0:02");
    EXPECT_TRUE(note->unplayedDot()->isVisible());
    EXPECT_FALSE(note->speedChip()->isVisible());

    // Playing: the player gets the note's bytes as ann recorded them.
    QTest::mouseClick(note->playButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return VoicePlayer::instance().currentId() == id; }, 5000));
    ASSERT_EQ(output->log->played.size(), 1u);
    EXPECT_EQ(output->log->played[0].bytes, fake->mic->fileBytes);
    EXPECT_EQ(output->log->played[0].extension, "m4a");
    // The output double reports nothing by itself. 1000 of 2000 ms gives the progress of 0.5 and
    // the time 0:01 checked below.
    output->out->reportLength(2000ms);
    output->out->reportPosition(1000ms);
    settle();
    EXPECT_EQ(note->playButton()->toolTip(), "Pause");
    EXPECT_DOUBLE_EQ(note->wave()->progress(), 0.5);
    EXPECT_EQ(note->timeText()->text(), "0:01");
    // The played mark is read from bob's stored row, which changes some time after playback
    // starts, hence the wait before the dot is checked.
    ASSERT_TRUE(test::waitUntil([&] { return bob.row(id).value("played", false); }, 5000));
    settle();
    EXPECT_FALSE(screen->voiceNotes()->noteFor(id)->unplayedDot()->isVisible());

    // Seeking to three quarters and a faster speed.
    note = screen->voiceNotes()->noteFor(id);
    QTest::mouseClick(note->wave(), Qt::LeftButton, {}, QPoint(note->wave()->width() * 3 / 4, VoiceWave::kHeight / 2));
    ASSERT_FALSE(output->log->seeks.empty());
    // The click at 3/4 of the strip asks for 0.75 * 2000 ms, which is 1'500'000 in the
    // microseconds the log counts. The tolerance takes up the rounding to whole pixels.
    EXPECT_NEAR(double(output->log->seeks.back().count()), 1'500'000.0, 40'000.0);
    ASSERT_TRUE(note->speedChip()->isVisible());
    EXPECT_EQ(note->speedChip()->text(), "1x");
    QTest::mouseClick(note->speedChip(), Qt::LeftButton);
    settle();
    EXPECT_EQ(note->speedChip()->text(), "1.5x");
    EXPECT_EQ(note->speedChip()->accessibleName(), "1.5x speed");
    ASSERT_FALSE(output->log->rates.empty());
    EXPECT_DOUBLE_EQ(output->log->rates.back(), 1.5);
    // Moves the double to where the seek went; the mini bar's 0:01 further down comes from this
    // position.
    output->out->reportPosition(1500ms);
    settle();
    screens::save(bobWindow.get(), QStringLiteral("media-voice-bubble-playing"), {900, 700});

    // Scrolled away, the note plays on; this chat's own notes need no mini bar.
    list->jumpTo(0);
    settle();
    EXPECT_EQ(screen->voiceNotes()->noteFor(id), nullptr);
    // Playback belongs to the shared VoicePlayer and not to the bubble, so it outlives the
    // bubble's widget.
    EXPECT_TRUE(VoicePlayer::instance().playing());
    EXPECT_FALSE(screen->voiceMiniBar()->isVisible());

    // Another chat shows it in its mini bar.
    auto* other = new ChatScreen(*bob.session, otherChat);
    bobWindow->push(other, QStringLiteral("other chat"));
    settle();
    VoiceMiniBar* bar = other->voiceMiniBar();
    ASSERT_TRUE(bar);
    ASSERT_TRUE(bar->isVisible());
    // Times are cut to whole seconds: 1500 ms shows as 0:01. The speed below is the 1.5x chosen in
    // the bubble, as both views read it from the player.
    EXPECT_EQ(bar->line()->full(), "Voice note · 0:01 / 0:02");
    EXPECT_EQ(bar->speedButton()->text(), "1.5x");
    EXPECT_EQ(bar->playButton()->toolTip(), "Pause");
    QTest::mouseClick(bar->playButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(VoicePlayer::instance().playing());
    EXPECT_EQ(output->log->pauses, 1);
    EXPECT_EQ(bar->playButton()->toolTip(), "Play");
    QTest::mouseClick(bar->speedButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(bar->speedButton()->text(), "2x");
    EXPECT_EQ(bar->speedButton()->accessibleName(), "2x speed");
    screens::save(bobWindow.get(), QStringLiteral("media-voice-minibar-paused"), {900, 700});
    QTest::mouseClick(bar->playButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(VoicePlayer::instance().playing());
    // Play after a pause resumes the loaded sound, which the log counts apart from a new start.
    EXPECT_EQ(output->log->resumes, 1);
    output->out->reportPosition(1800ms);
    settle();
    // 1800 ms still reads 0:01, which rounding to the nearest second would turn into 0:02.
    EXPECT_EQ(bar->line()->full(), "Voice note · 0:01 / 0:02");
    QTest::mouseClick(bar->stopButton(), Qt::LeftButton);
    settle();
    // Stopping, unlike pausing, clears the current note, and with no current note the bar hides.
    EXPECT_FALSE(VoicePlayer::instance().currentId());
    EXPECT_FALSE(bar->isVisible());
}

}  // namespace
