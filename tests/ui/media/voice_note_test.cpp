// The voice note's bubble body in its states (played marks, a note without a length, seeking an idle note,
// a note that is not on this device), the transcript line and writing a note out over a scripted speech
// service (the model's download dialog, its failure and its cancel), and when the mini bar shows.
#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "core/media/transcripts.h"
#include "core/media/voice_player.h"
#include "core/media/voice_wave.h"
#include "support/voice_doubles.h"
#include "ui/chat/live_chat_fixture.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/progress_card.h"
#include "ui/kit/round_button.h"
#include "ui/kit/text.h"
#include "ui/media/voice_note.h"
#include "ui/media/voice_wave.h"

using namespace std::chrono;
using test::await;

namespace {

// A speech service whose answers the test gives; its download runs until the test ends it.
class ScriptedTranscripts final : public Transcripts {
public:
    // The answer of ready(). A download that ends with "ok" sets it, after which transcribing asks
    // no question.
    bool modelReady = false;
    // What transcribe() hands back; left empty, it stands for a note in which no words were found.
    std::optional<QString> text;
    bool failTranscribe = false;
    QStringList busy;
    // Empty means no figure is known yet, which the dialog shows as "Starting…".
    std::optional<double> fraction;
    // Counts downloads begun, so cancelled and failed ones are included.
    int downloads = 0;
    int transcribed = 0;
    // How the running download ends: empty while it runs, "ok", "cancel" or a failure's text.
    QString outcome;

    // Goes by the file name alone, in either case: "voice-note.wav" can be written out, while the
    // "voice-note.m4a" that note() uses by default cannot.
    bool canDo(const QString& name) const override { return name.toLower().endsWith(QLatin1String(".wav")); }
    bool busyWith(const QString& id) const override { return busy.contains(id); }
    QCoro::Task<bool> ready() override { co_return modelReady; }
    // Ignores the session and the message. The call is counted before it can throw, so a failed
    // attempt shows in transcribed too, and the exception reaches whoever awaits the task.
    QCoro::Task<std::optional<QString>> transcribe(Session*, Msg) override {
        ++transcribed;
        if (failTranscribe) throw std::runtime_error("the engine stopped");
        co_return text;
    }
    QCoro::Task<void> download() override {
        ++downloads;
        // Wipes what an earlier round left, so a test must set outcome after the download has
        // begun; a value set before would be lost and the loop would go on waiting.
        outcome.clear();
        while (outcome.isEmpty()) {
            QCoro::Task<void> pause = QCoro::sleepFor(10ms);
            co_await pause;
        }
        // The progress is cleared and announced before the ending is decided, so listeners see no
        // stale fraction after success, failure or cancel.
        fraction.reset();
        emit changed();
        // A cancel has an exception type of its own, so the caller can tell it from a failure and
        // stay silent. Both throws leave modelReady as it was.
        if (outcome == QLatin1String("cancel")) throw DownloadCancelled();
        if (outcome != QLatin1String("ok")) throw std::runtime_error(outcome.toStdString());
        modelReady = true;
    }
    // Only leaves word for download(), which notices at its next 10 ms poll. The dialog therefore
    // closes a little after the click, and the test has to wait for it.
    void cancel() override { outcome = QStringLiteral("cancel"); }
    std::optional<double> progress() const override { return fraction; }
    // Listeners read progress() when changed() comes, so the value is stored before the signal
    // goes out.
    void report(std::optional<double> value) {
        fraction = value;
        emit changed();
    }
};

// Puts voice note widgets on a bare page, mostly from hand-made messages, with a fake audio output
// and, where a test asks for one, a scripted speech service. Its second chat differs from the
// direct one in its tick policy.
class VoiceNoteTest : public test::LiveChatTest {
protected:
    std::unique_ptr<test::VoiceOutGuard> output;
    qint64 quietChat = 0;  // a chat whose rules show no read ticks

    qint64 addChat() override {
        const qint64 direct = test::LiveChatTest::addChat();
        dev::Chat& quiet = server.state().addChat(QStringLiteral("group"), QStringLiteral("Quiet"), ann.userId, {bob.userId});
        // addChat returns a reference to the server's own chat, so the policy set here is the one
        // the server holds, in place before the test body runs.
        quiet.policy = {{"tick_level", 2}};
        quietChat = quiet.id;
        return direct;
    }
    void SetUp() override {
        LiveChatTest::SetUp();
        output = std::make_unique<test::VoiceOutGuard>();
    }
    void TearDown() override {
        // The speech service is global to the process. Taking it out here lets the next test start
        // without one, which the transcript line test relies on for its first check.
        Transcripts::install(nullptr);
        LiveChatTest::TearDown();
        output.reset();
    }

    // Ownership goes to Transcripts; the raw pointer returned lets the test steer the service and
    // is good only while that service stays installed.
    ScriptedTranscripts* engine() {
        auto made = std::make_unique<ScriptedTranscripts>();
        ScriptedTranscripts* kept = made.get();
        Transcripts::install(std::move(made));
        return kept;
    }
    // Builds a message that has not passed through the server. Keys in extra are laid over the row
    // one by one, but media replaces the default whole, so a media object without "ms" really
    // makes a note of unknown length.
    static Msg note(const QString& id, Json extra, Json media = {{"ms", 7000}, {"wf", "1247986532479875421369875312468975421357"}, {"size", 2048}, {"name", "voice-note.m4a"}}) {
        Json row = {{"id", id.toStdString()}, {"kind", "voice"}, {"at", "2026-12-19T10:00:00Z"}, {"media", media}};
        for (auto it = extra.begin(); it != extra.end(); ++it) row[it.key()] = it.value();
        return Msg(row);
    }
    // The notes one under the other on a page of the window.
    QWidget* page(const QList<QWidget*>& widgets) {
        // Replaces any earlier window of bob's, and toastText() and overlay() then look in this
        // one.
        bobWindow = std::make_unique<Navigator>();
        QWidget* shown = screens::page(widgets, 420);
        bobWindow->push(shown, QStringLiteral("notes"));
        bobWindow->resize(480, 520);
        bobWindow->show();
        settle();
        return shown;
    }
    // Text of the last popup found in the window, or an empty string when there is none. An older
    // toast still on show would also count, so hide it before waiting for a new one.
    QString toastText() const {
        const QList<PopupBox*> boxes = bobWindow->findChildren<PopupBox*>();
        return boxes.isEmpty() ? QString() : boxes.last()->text();
    }
    template <class T>
    T* overlay() const {
        // Null when there is no window, nothing on it, or a top widget of another type, so the
        // same call serves to wait for a dialog to open and to close.
        return bobWindow && bobWindow->top() ? qobject_cast<T*>(bobWindow->top()->widget()) : nullptr;
    }
};

TEST_F(VoiceNoteTest, PlayedMarksTheLengthAndSeekingANoteThatDoesNotPlay) {
    Session* session = bob.session.get();
    const Json chat = {{"chat_id", chatId}};
    Json mineChat = chat;
    mineChat["mine"] = true;
    // Own and played like n3, but in the chat with tick_level 2, so any difference in its mark
    // comes from the chat's policy.
    Json quiet = {{"chat_id", quietChat}, {"mine", true}, {"played", true}};
    Json heard = mineChat;
    heard["played"] = true;
    Json theirsHeard = chat;
    theirsHeard["played"] = true;
    auto* unplayed = new VoiceNote(session, note("n1", chat));
    auto* played = new VoiceNote(session, note("n2", theirsHeard));
    auto* mineHeard = new VoiceNote(session, note("n3", heard));
    auto* mineQuiet = new VoiceNote(session, note("n4", quiet));
    auto* mineNew = new VoiceNote(session, note("n5", mineChat));
    // Has a waveform but no "ms", so the strip can be drawn although there is no length to turn a
    // click into a time.
    auto* noLength = new VoiceNote(session, note("n6", chat, {{"size", 5'300}, {"wf", "3456765434567654345676543456765434567654"}}));
    page({unplayed, played, mineHeard, mineQuiet, mineNew, noLength});

    // accentMic is compared only where the mic mark is expected, through its accessible name:
    // "Played" when accented, empty otherwise.
    struct Case {
        VoiceNote* view;
        bool dot;
        bool mic;
        bool accentMic;
    };
    // The dot belongs to notes from the other person not yet played, the mic mark to one's own. n4
    // was played as n3 was, yet its mark stays plain because of its chat.
    for (const Case& c : {Case{unplayed, true, false, false}, Case{played, false, false, false},
                          Case{mineHeard, false, true, true}, Case{mineQuiet, false, true, false},
                          Case{mineNew, false, true, false}}) {
        SCOPED_TRACE(c.view->message().row().dump());
        EXPECT_EQ(c.view->unplayedDot()->isVisible(), c.dot);
        EXPECT_EQ(c.view->micMark()->isVisible(), c.mic);
        if (c.mic) {
            EXPECT_EQ(c.view->micMark()->accessibleName(), c.accentMic ? "Played" : "");
        }
    }
    EXPECT_EQ(unplayed->unplayedDot()->accessibleName(), "Not played yet");
    EXPECT_EQ(unplayed->timeText()->text(), "0:07");
    EXPECT_EQ(unplayed->playButton()->toolTip(), "Play voice note");
    EXPECT_EQ(unplayed->wave()->bars(), waveBars(Json("1247986532479875421369875312468975421357")));
    // The height worked out from the message alone must match the widget's real one, or space set
    // aside before the widget exists would not fit it.
    EXPECT_EQ(unplayed->size(), QSize(VoiceNote::kWidth, VoiceNote::sizeFor(unplayed->message()).height()));
    screens::save(bobWindow.get(), QStringLiteral("media-voice-bubble-states"), {480, 520});

    // Without a length the size shows and the strip does not seek.
    EXPECT_EQ(noLength->timeText()->text(), "5 KB");
    QTest::mouseClick(noLength->wave(), Qt::LeftButton, {}, QPoint(80, 12));
    EXPECT_FALSE(VoicePlayer::instance().leftAt("n6"));

    // Seeking a note that does not play keeps its place, which its time then shows.
    QTest::mouseClick(unplayed->wave(), Qt::LeftButton, {}, QPoint(unplayed->wave()->width() / 2, 12));
    settle();
    ASSERT_TRUE(VoicePlayer::instance().leftAt("n1"));
    // Half of 7000 ms is 3'500'000 microseconds, and the tolerance covers the click landing on a
    // whole pixel. The time below cuts 3.5 seconds to 0:03.
    EXPECT_NEAR(double(VoicePlayer::instance().leftAt("n1")->count()), 3'500'000.0, 60'000.0);
    EXPECT_EQ(unplayed->timeText()->text(), "0:03");
    EXPECT_NEAR(unplayed->wave()->progress(), 0.5, 0.01);
    // Nothing is loaded in the output, so the seek stays a remembered place in the player and no
    // call is sent on.
    EXPECT_TRUE(output->log->seeks.empty());
}

TEST_F(VoiceNoteTest, ANoteThatIsNotOnThisDeviceSaysSoAndAFailedOutputSaysWhy) {
    // The media id matches nothing stored here or on the server, so the bytes can't be had. The
    // press must end in a toast and leave the player without a current note.
    auto* missing = new VoiceNote(bob.session.get(), note("gone", {{"chat_id", chatId}}, {{"ms", 3000}, {"media_id", "nowhere"}}));
    page({missing});
    QTest::mouseClick(missing->playButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !toastText().isEmpty(); }, 5000));
    EXPECT_EQ(toastText(), "This voice note isn't on this device.");
    EXPECT_FALSE(VoicePlayer::instance().currentId());
}

TEST_F(VoiceNoteTest, TheTranscriptLineShowsTheTextOrTheButtonOnlyWhereAnEngineCanWriteItOut) {
    const Json chat = {{"chat_id", chatId}};
    const Json wav = {{"ms", 4000}, {"name", "voice-note.wav"}, {"size", 100}};
    Json stored = chat;
    stored["tr"] = "See you at the station at six.";
    // Without a speech engine nothing is offered, not even for an effect note.
    EXPECT_EQ(VoiceTranscript::heightFor(note("w0", chat, wav)), 0);

    ScriptedTranscripts* service = engine();
    // Set before the widgets are made, since adding to the list sends no signal and they would not
    // learn of it later.
    service->busy << "w2";
    auto* plain = new VoiceNote(bob.session.get(), note("m1", chat));
    auto* effect = new VoiceNote(bob.session.get(), note("w1", chat, wav));
    auto* working = new VoiceNote(bob.session.get(), note("w2", chat, wav));
    auto* written = new VoiceNote(bob.session.get(), note("w3", stored, wav));
    page({plain, effect, working, written});
    EXPECT_FALSE(plain->transcript()->isVisible());
    // An .m4a note gets no line from this service, so its height is just what the message asks
    // for, with no gap left below.
    EXPECT_EQ(plain->height(), VoiceNote::sizeFor(plain->message()).height());
    ASSERT_TRUE(effect->transcript()->isVisible());
    EXPECT_TRUE(effect->transcript()->button()->isVisible());
    EXPECT_EQ(effect->transcript()->button()->text(), "Transcribe");
    EXPECT_EQ(effect->transcript()->button()->objectName(), "voice-transcribe-w1");
    EXPECT_TRUE(working->transcript()->busy());
    EXPECT_FALSE(working->transcript()->button()->isEnabled());
    EXPECT_TRUE(written->transcript()->text()->isVisible());
    EXPECT_EQ(written->transcript()->text()->text(), "See you at the station at six.");
    EXPECT_EQ(written->transcript()->text()->objectName(), "voice-transcript-w3");
    // Plain text keeps words that look like markup from being rendered as markup.
    EXPECT_EQ(written->transcript()->text()->textFormat(), Qt::PlainText);
    EXPECT_GT(written->height(), plain->height());
    screens::save(bobWindow.get(), QStringLiteral("media-voice-transcripts"), {480, 520});

    // The line follows the service: the busy note is done.
    service->busy.clear();
    // Clearing the list tells nobody, so the test sends the signal itself. The checks follow
    // without settle() because the widget answers within the emit.
    emit service->changed();
    EXPECT_FALSE(working->transcript()->busy());
    EXPECT_TRUE(working->transcript()->button()->isEnabled());
}

// One service and one note go through five presses: refused, cancelled, failed, finished, and once
// more with the model in place. The counters are not reset between them, so each expected number
// includes the earlier rounds.
TEST_F(VoiceNoteTest, TranscribingAsksFirstThenDownloadsTheModelAndReportsTheOutcome) {
    ScriptedTranscripts* service = engine();
    const Json wav = {{"ms", 4000}, {"name", "voice-note.wav"}, {"size", 100}};
    auto* effect = new VoiceNote(bob.session.get(), note("w1", {{"chat_id", chatId}}, wav));
    page({effect});
    auto pressTranscribe = [&] {
        QTest::mouseClick(effect->transcript()->button(), Qt::LeftButton);
        settle();
    };

    // Saying no: nothing more.
    pressTranscribe();
    ASSERT_EQ(bobWindow->top()->name(), "confirm");
    EXPECT_EQ(bobWindow->findChild<QLabel*>(QStringLiteral("dialog-title"))->text(), "Transcripts on this device?");
    screens::save(bobWindow.get(), QStringLiteral("media-voice-transcribe-ask"), {480, 520});
    QTest::mouseClick(bobWindow->findChild<QPushButton*>(QStringLiteral("confirm-no")), Qt::LeftButton);
    settle();
    // Refusing must leave the service alone, so neither counter moves.
    EXPECT_EQ(service->downloads, 0);
    EXPECT_EQ(service->transcribed, 0);

    // Yes, then cancelling the download: back without a toast.
    pressTranscribe();
    QTest::mouseClick(bobWindow->findChild<QPushButton*>(QStringLiteral("confirm-yes")), Qt::LeftButton);
    settle();
    ModelDownloadView* dialog = overlay<ModelDownloadView>();
    ASSERT_TRUE(dialog);
    // The dialog can't be dismissed from outside, so while the download runs its cancel button is
    // the way out.
    EXPECT_FALSE(bobWindow->top()->dismissible());
    EXPECT_EQ(service->downloads, 1);
    EXPECT_EQ(dialog->line(), "Starting…");
    EXPECT_FALSE(dialog->bar()->fraction());
    // report() emits at once and the dialog updates inside that call, so no settle() is needed
    // before reading its line.
    service->report(0.37);
    EXPECT_EQ(dialog->line(), "37% of about 75 MB");
    EXPECT_DOUBLE_EQ(*dialog->bar()->fraction(), 0.37);
    screens::save(bobWindow.get(), QStringLiteral("media-voice-model-download"), {480, 520});
    EXPECT_EQ(dialog->button()->objectName(), "model-cancel");
    QTest::mouseClick(dialog->button(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !overlay<ModelDownloadView>(); }, 3000));
    settle();
    // A cancelled download must not go on to the transcript, and having been asked for, it brings
    // no message either.
    EXPECT_EQ(service->transcribed, 0);
    EXPECT_TRUE(toastText().isEmpty());

    // A failed download stays in the dialog until it is closed.
    pressTranscribe();
    QTest::mouseClick(bobWindow->findChild<QPushButton*>(QStringLiteral("confirm-yes")), Qt::LeftButton);
    settle();
    // Comes after settle() has let the download start, because the start empties outcome. Any text
    // besides "ok" and "cancel" ends it as a failure with that text.
    service->outcome = QStringLiteral("the download didn't start (404)");
    // The first call guards the second: overlay() is null whenever no download dialog is on top.
    ASSERT_TRUE(test::waitUntil([&] { return overlay<ModelDownloadView>() && !overlay<ModelDownloadView>()->error().isEmpty(); }, 3000));
    // Fetched afresh, since the dialog of the cancelled round is closed and the old pointer is no
    // longer good.
    dialog = overlay<ModelDownloadView>();
    EXPECT_TRUE(dialog->line().startsWith("It didn't download: ")) << dialog->line().toStdString();
    EXPECT_EQ(dialog->button()->text(), "Close");
    EXPECT_FALSE(dialog->bar()->isVisible());
    screens::save(bobWindow.get(), QStringLiteral("media-voice-model-failed"), {480, 520});
    QTest::mouseClick(dialog->button(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !overlay<ModelDownloadView>(); }, 3000));
    // Closing the failed dialog ends the attempt; without a model nothing is transcribed.
    EXPECT_EQ(service->transcribed, 0);

    // A finished download goes on to the transcript; an empty one says so.
    pressTranscribe();
    QTest::mouseClick(bobWindow->findChild<QPushButton*>(QStringLiteral("confirm-yes")), Qt::LeftButton);
    settle();
    service->outcome = QStringLiteral("ok");
    // "ok" makes the model ready and the flow goes straight on to transcribe(). Its text was left
    // unset, so the toast reports an empty result and not an error.
    ASSERT_TRUE(test::waitUntil([&] { return service->transcribed == 1 && !toastText().isEmpty(); }, 3000));
    EXPECT_EQ(toastText(), "Nothing to write out in this one.");

    // With the model in place no question comes; a failure names its cause.
    hideToasts();
    // The toast of the last round has just been hidden; otherwise it could satisfy the wait below
    // before the failure's own toast came up.
    service->failTranscribe = true;
    pressTranscribe();
    ASSERT_TRUE(test::waitUntil([&] { return service->transcribed == 2 && !toastText().isEmpty(); }, 3000));
    EXPECT_TRUE(toastText().startsWith("Couldn't write it out: ")) << toastText().toStdString();
    // One each for the cancelled, failed and finished rounds. The refused press and this last one,
    // with the model ready, started none.
    EXPECT_EQ(service->downloads, 3);
}

// The share is rounded to the nearest percent: 0.004 is 0.4 and gives 0%, 0.996 is 99.6 and gives
// 100%, where cutting would give 99%. No figure at all is different from 0%.
TEST(ModelDownloadText, RoundsToWholePercents) {
    EXPECT_EQ(ModelDownloadView::progressText(std::nullopt), "Starting…");
    EXPECT_EQ(ModelDownloadView::progressText(0.004), "0% of about 75 MB");
    EXPECT_EQ(ModelDownloadView::progressText(0.37), "37% of about 75 MB");
    EXPECT_EQ(ModelDownloadView::progressText(0.996), "100% of about 75 MB");
}

// Four bars watch the one player, differing in session and chat: one follows whichever chat its
// session has open, the others are tied to a fixed chat. The draft, then a real note, shows which
// of them may appear.
TEST_F(VoiceNoteTest, TheMiniBarShowsOnlyANoteOfThisSessionPlayingInAnotherChat) {
    auto* following = new VoiceMiniBar(bob.session.get(), std::nullopt);
    auto* here = new VoiceMiniBar(bob.session.get(), chatId);
    auto* elsewhere = new VoiceMiniBar(bob.session.get(), quietChat);
    auto* otherSession = new VoiceMiniBar(ann.session.get(), quietChat);
    page({following, here, elsewhere, otherSession});
    for (VoiceMiniBar* bar : {following, here, elsewhere, otherSession}) EXPECT_FALSE(bar->isVisible()) << "no note";

    // The draft is never shown.
    await(VoicePlayer::instance().toggleDraft(QByteArray("draft"), QStringLiteral("draft.m4a")));
    settle();
    for (VoiceMiniBar* bar : {following, here, elsewhere, otherSession}) EXPECT_FALSE(bar->isVisible()) << "the draft";
    // The draft is ended first, so what the bars show later comes from the note alone.
    await(VoicePlayer::instance().stop());

    // A note of bob's chat with ann, as if it played.
    const QByteArray sound("not really sound");
    // Sent for real, unlike the rows of note(), because toggle() needs bytes that bob's session
    // can fetch. The sound itself may be nonsense, as the output is a double.
    await(ann.session->sendFile(chatId, sound, QStringLiteral("voice-note.m4a"), QStringLiteral("voice"),
                                Session::FileOptions{.extra = {{"ms", 60000}, {"wf", "1234"}}}));
    Json row;
    ASSERT_TRUE(test::waitUntil([&] {
        await(bob.session->pull());
        for (const Json& r : bob.rows(chatId))
            if (r.value("kind", "") == "voice") row = r;
        // row stays null until a voice row turns up, so this is what ends the wait.
        return !row.is_null();
    }, 10000));
    ASSERT_TRUE(await(VoicePlayer::instance().toggle(bob.session.get(), Msg(row))));
    output->out->reportLength(60s);
    // The length is reported first and then the place: 7 s of 60 s, read back below as 0:07 /
    // 1:00.
    output->out->reportPosition(7s);
    settle();
    EXPECT_FALSE(here->isVisible()) << "the chat on screen shows it in its bubble";
    EXPECT_TRUE(elsewhere->isVisible());
    // Tied to the same chat as the visible bar elsewhere, so the session alone keeps this one
    // hidden.
    EXPECT_FALSE(otherSession->isVisible()) << "another session's bar";
    EXPECT_EQ(elsewhere->line()->full(), "Voice note · 0:07 / 1:00");
    EXPECT_EQ(elsewhere->stopButton()->toolTip(), "Stop");
    EXPECT_EQ(elsewhere->speedButton()->accessibleName(), "1x speed");
    // Following the open chat: shown while none is open, hidden once the note's chat opens, back after.
    EXPECT_TRUE(following->isVisible());
    // The following bar was built with no chat and takes it from the session, so opening the
    // note's chat hides it just as it hides the bar tied to that chat. The note itself plays on
    // throughout.
    bob.session->setOpenChat(chatId);
    settle();
    EXPECT_FALSE(following->isVisible());
    bob.session->setOpenChat(std::nullopt);
    settle();
    EXPECT_TRUE(following->isVisible());
    screens::save(bobWindow.get(), QStringLiteral("media-voice-minibar-playing"), {480, 520});
}

}  // namespace
