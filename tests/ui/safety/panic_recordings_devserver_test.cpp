// Ann's own panic recordings in the vault's section, against the local server hosted in-process: what the
// server lists joined with what her device keeps, playing one recording and then another, pausing and going
// on, downloading, and deleting with the day's grace or taking the deletion back (behind the app-lock code
// when the lock is on); a recording no key on this device opens says so and is never played or saved.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "core/app/app_state.h"
#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/media/voice_player.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_vault.h"
#include "platform/memory_key_value.h"
#include "support/panic_people.h"
#include "support/voice_doubles.h"
#include "ui/kit/glyph_button.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/safety/panic_recordings.h"
#include "ui/safety/recording_row.h"
#include "ui/screens.h"

using namespace std::chrono_literals;
using test::await;
using test::waitUntil;

namespace {

// Each test gets its own AppState over an in-memory store and a navigator with a plain "home"
// route at the bottom, so the vault that open() pushes is the second route. The tests put
// recordings in place with recordOnce() or PanicVault::keep() before open(), because the section
// lists them when it loads.
class PanicRecordingsTest : public test::PanicPeopleTest {
protected:
    std::unique_ptr<AppState> app;
    std::unique_ptr<Navigator> navigator;
    std::unique_ptr<test::VoiceOutGuard> voice;
    // Null until open() sets it, so button() and row(), which search inside it, can only be called
    // after open().
    PanicVaultSection* section = nullptr;
    // Server ids in the order recorded, oldest first, which is the reverse of the list on screen.
    // recordOnce() also uses its size to pick the next sound byte.
    QStringList ids;

    void SetUp() override {
        PanicPeopleTest::SetUp();
        app = std::make_unique<AppState>(std::make_shared<MemoryKeyValue>(), files.filePath("app"), base());
        await(app->load());
        voice = std::make_unique<test::VoiceOutGuard>();
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, "home");
        navigator->resize(900, 700);
        navigator->show();
    }
    // The order matters: the navigator's pages were built with references to the AppState and
    // Ann's session, so they go first, the AppState after them, and the base fixture last.
    void TearDown() override {
        navigator.reset();
        voice.reset();
        VoicePlayer::instance().resetForTests();
        // This hook is static, and the tests put lambdas there that capture their own locals by
        // reference. One left in place would reach into a finished test.
        PanicRowActions::pickSavePath = nullptr;
        app.reset();
        PanicPeopleTest::TearDown();
    }

    // One recording of ten seconds, ended and kept in Ann's index.
    void recordOnce() {
        // heard then holds the sound of this recording alone, so a test that records twice has to
        // copy it before the second call.
        heard.clear();
        ASSERT_EQ(await(recorder->start()), std::nullopt);
        // The first recording is all 'a' bytes and the second all 'b', so playing or saving the
        // wrong one shows up as different bytes.
        const char sound = char('a' + ids.size());
        // Ten rounds of four chunks of 8,000 bytes give 320,000 bytes. The recorder's clock is
        // moved by hand one second after every 32,000 bytes, so the ten seconds pass without real
        // waiting.
        for (int s = 0; s < 10; ++s) {
            for (int q = 0; q < 4; ++q) {
                const QByteArray chunk(8'000, sound);
                heard += chunk;
                mic->say(chunk);
            }
            recorderClock->advance(1s);
        }
        // The id is empty until the recording has one, and at() throws for an unknown id, so both
        // are checked before the segments are counted. The two segments are the "2 pieces" that
        // the row title shows later.
        ASSERT_TRUE(waitUntil([&] {
            const std::optional<QString> made = recorder->recordingId();
            return made && server.state().panicRecordings.count(*made) &&
                   server.state().panicRecordings.at(*made).segments.size() == 2;
        }));
        const QString id = *recorder->recordingId();
        ids << id;
        await(recorder->stop());
        // Moves the clock five seconds a round, for at most 50 rounds. The predicate that is never
        // true turns waitUntil into a short pause in which pending uploads and replies can run.
        // The loop may also end by running out of rounds, hence the assertion after it.
        for (int i = 0; i < 50 && (recorder->finishing() > 0 || !server.state().panicRecordings.at(id).ended); ++i) {
            recorderClock->advance(5s);
            waitUntil([] { return false; }, 20);
        }
        ASSERT_TRUE(server.state().panicRecordings.at(id).ended);
        // The index is keyed by directory, so the entry has to be found by its id. Waiting for it
        // matters because the section joins this index with the server's list.
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& [dir, entry] : ann.session->panicVault().entries().items())
                if (json::optString(entry, "id") == id) return true;
            return false;
        }));
    }

    // Builds the section on a page and returns once its first load is done. A failed ASSERT here
    // ends only this helper, not the test that called it.
    void open() {
        section = new PanicVaultSection(*ann.session, *app);
        QWidget* page = screens::page({section});
        // The spy exists before the push, so a signal sent while the page is being shown is
        // counted too.
        QSignalSpy loaded(section, &PanicVaultSection::loaded);
        navigator->push(page, "vault");
        ASSERT_TRUE(loaded.wait(5000));
        screens::settle();
    }
    // Widgets given to deleteLater() can still be found by name, so they are really deleted first;
    // otherwise an old row's button could be returned. The tests ask by key each time instead of
    // keeping pointers, since a reload may replace the rows.
    QAbstractButton* button(const QString& key) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return section->findChild<QAbstractButton*>(key);
    }
    // Takes the server id, or the directory name for a recording that has no id.
    RecordingRow* row(const QString& idOrDir) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return section->findChild<RecordingRow*>(QStringLiteral("vault-panic-") + idOrDir);
    }
    QString toastText() const { return currentPopup() ? currentPopup()->text() : QString(); }
};

}  // namespace

// The server's own copy counts as one: copies 1 gives "Copies: 2", but with on_server false it
// stays 1. A missing copies counts as 0 and a missing copies_needed as 2, so an empty object reads
// 0 + 1 = 1 with 2 still needed. An on_server that is not a boolean counts as true, and the status
// "recording" wins over the numbers.
TEST(PanicCopiesLine, SaysHowManyDevicesHoldACopyAndWhatTheServerStillWaitsFor) {
    const struct {
        Json recording;
        const char* line;
    } cases[] = {
        {Json{{"status", "recording"}, {"copies", 3}}, "Recording now"},
        {Json{{"copies", 1}, {"copies_needed", 2}}, "Copies: 2 · 2 on devices needed before the server deletes its copy"},
        {Json{{"copies", 2}, {"copies_needed", 2}}, "Copies: 3"},
        {Json{{"copies", 1}, {"copies_needed", 2}, {"on_server", false}}, "Copies: 1"},
        {Json::object(), "Copies: 1 · 2 on devices needed before the server deletes its copy"},
        {Json{{"copies", 0}, {"copies_needed", 0}, {"on_server", "yes"}}, "Copies: 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(panicCopiesLine(c.recording), c.line) << c.recording.dump();
    EXPECT_TRUE(PanicRowActions::camerasIn(Json{{"id", "7"}, {"kinds", {"audio", "back"}}}));
    EXPECT_FALSE(PanicRowActions::camerasIn(Json{{"dir", "rec-1"}, {"kinds", {"front"}}})) << "never sent";
    EXPECT_FALSE(PanicRowActions::camerasIn(Json{{"id", "7"}, {"kinds", {"audio"}}}));
    // The id wins over the directory. The same key starts the names of the row's buttons, as in
    // "panic-7-play".
    EXPECT_EQ(PanicRowActions::playKeyOf(Json{{"id", "7"}, {"dir", "rec-1"}}), "panic-7");
    EXPECT_EQ(PanicRowActions::playKeyOf(Json{{"dir", "rec-1"}}), "panic-rec-1");
}

TEST_F(PanicRecordingsTest, AnnListsPlaysAndDownloadsHerRecordingsAndOneNeverSentShowsFromHerDevice) {
    recordOnce();
    const QByteArray firstSound = heard;
    recordOnce();
    const QByteArray secondSound = heard;
    // Only the index gets an entry, with no server recording behind it, so the row has to be built
    // from the directory name and this start time.
    await(ann.session->panicVault().keep(QStringLiteral("rec-1766100000000"),
                                          {.at = QStringLiteral("2025-12-19T00:00:00.000Z")}));
    open();

    // Newest first: both recordings the server has, then the one that never reached it.
    ASSERT_EQ(section->recordings().size(), 3);
    EXPECT_EQ(json::string(section->recordings()[0], "id"), ids[1]);
    EXPECT_EQ(json::string(section->recordings()[1], "id"), ids[0]);
    EXPECT_EQ(json::string(section->recordings()[2], "dir"), "rec-1766100000000");
    ASSERT_NE(row(ids[0]), nullptr);
    // No device copy is counted yet, so the 1 is the server's own copy and the default of 2 device
    // copies is still open.
    EXPECT_EQ(row(ids[0])->line(), "Copies: 1 · 2 on devices needed before the server deletes its copy");
    EXPECT_TRUE(row(ids[0])->title().endsWith(" · 2 pieces")) << row(ids[0])->title().toStdString();
    RecordingRow* unsent = row("rec-1766100000000");
    ASSERT_NE(unsent, nullptr);
    EXPECT_EQ(unsent->line(), "Copies: 1 · not sent yet");
    EXPECT_FALSE(unsent->title().isEmpty()) << "the start time from this device's index";
    EXPECT_NE(button("panic-rec-1766100000000-play"), nullptr);
    EXPECT_NE(button("panic-rec-1766100000000-save"), nullptr);
    EXPECT_EQ(button("panic-rec-1766100000000-delete"), nullptr) << "nothing to delete on the server";
    screens::save(navigator.get(), "safety-recordings-list");

    // Play the older one, then the newer one: the first stops and the second plays.
    const QString first = QStringLiteral("panic-") + ids[0];
    const QString second = QStringLiteral("panic-") + ids[1];
    button(first + "-play")->click();
    ASSERT_TRUE(waitUntil([&] { return voice->log->played.size() == 1; }));
    // A plain WAV header is 44 bytes long. What follows has to be the exact bytes given to the
    // microphone, so the decrypted pieces were joined in order with nothing lost.
    EXPECT_EQ(voice->log->played[0].bytes.mid(44), firstSound);
    ASSERT_TRUE(waitUntil([&] { return button(first + "-play")->toolTip() == "Pause"; }));
    EXPECT_EQ(button(second + "-play")->toolTip(), "Play");
    screens::save(navigator.get(), "safety-recordings-playing");
    // The count is compared with its value just before the click, since earlier steps may already
    // have stopped the output.
    const int stopsBefore = voice->log->stops;
    button(second + "-play")->click();
    ASSERT_TRUE(waitUntil([&] { return voice->log->played.size() == 2; }));
    EXPECT_GT(voice->log->stops, stopsBefore);
    EXPECT_EQ(voice->log->played[1].bytes.mid(44), secondSound);
    ASSERT_TRUE(waitUntil([&] { return button(second + "-play")->toolTip() == "Pause"; }));
    EXPECT_EQ(button(first + "-play")->toolTip(), "Play");
    // Again pauses it, and once more goes on.
    button(second + "-play")->click();
    ASSERT_TRUE(waitUntil([&] { return voice->log->pauses == 1; }));
    ASSERT_TRUE(waitUntil([&] { return button(second + "-play")->toolTip() == "Play"; }));
    button(second + "-play")->click();
    ASSERT_TRUE(waitUntil([&] { return voice->log->resumes == 1; }));
    // Still two: going on resumed the paused sound and did not start it from the beginning.
    EXPECT_EQ(voice->log->played.size(), 2u);

    // Download: a WAV file of the recording under its suggested name.
    QString proposed;
    const QString target = files.filePath("saved.wav");
    // Stands in for the file dialog: it notes the suggested name and answers with a path in the
    // test's own folder.
    PanicRowActions::pickSavePath = [&](QWidget*, QString name) {
        proposed = name;
        return target;
    };
    button(first + "-save")->click();
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(target); }));
    EXPECT_EQ(proposed, QStringLiteral("panic-") + ids[0] + ".wav");
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().mid(44), firstSound);

    // Closing the section stops the recording that plays.
    const int stopsNow = voice->log->stops;
    // The second recording was resumed above and is still playing, so leaving the page has
    // something to stop. playingKey is static and shared by all sections, so it has to be emptied
    // as well.
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return voice->log->stops > stopsNow; }));
    EXPECT_EQ(PanicRowActions::playingKey, std::nullopt);
}

TEST_F(PanicRecordingsTest, DeletingWaitsADayCanBeTakenBackAndAsksForTheLockCodeWhenTheLockIsOn) {
    recordOnce();
    const QString id = ids[0];
    const QString key = QStringLiteral("panic-") + id;
    open();

    // Without the app lock: a confirmation first; "Cancel" deletes nothing.
    button(key + "-delete")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->findChild<QPushButton*>("confirm-no") != nullptr; }));
    screens::save(navigator.get(), "safety-recordings-delete-confirm");
    navigator->findChild<QPushButton*>("confirm-no")->click();
    // Two routes are "home" and the vault, so the confirmation has gone.
    ASSERT_TRUE(waitUntil([&] { return navigator->routes().size() == 2; }));
    EXPECT_FALSE(server.state().panicRecordings.at(id).deletesAt.has_value());

    // One spy serves the reloads below, because wait() returns on the next new signal and not on
    // earlier ones. Once the section has loaded again, the server has answered and its state can
    // be checked.
    QSignalSpy loaded(section, &PanicVaultSection::loaded);
    button(key + "-delete")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->findChild<QPushButton*>("confirm-yes") != nullptr; }));
    navigator->findChild<QPushButton*>("confirm-yes")->click();
    ASSERT_TRUE(loaded.wait(5000));
    ASSERT_TRUE(server.state().panicRecordings.at(id).deletesAt.has_value()) << "it waits out the day";
    EXPECT_EQ(toastText(), "It goes in 24 hours, on every device that keeps it. You can cancel until then.");
    // While a deletion is pending the row offers "keep" in place of "delete", so the tests can
    // tell the two states apart by button name.
    ASSERT_NE(button(key + "-keep"), nullptr);
    EXPECT_EQ(button(key + "-keep")->toolTip(), "Keep it");
    EXPECT_TRUE(row(id)->line().contains(" · deleting ")) << row(id)->line().toStdString();
    hideToasts();
    screens::save(navigator.get(), "safety-recordings-deleting");

    // Keeping it takes the deletion back.
    button(key + "-keep")->click();
    ASSERT_TRUE(loaded.wait(5000));
    EXPECT_FALSE(server.state().panicRecordings.at(id).deletesAt.has_value());
    EXPECT_EQ(toastText(), "Kept");
    ASSERT_NE(button(key + "-delete"), nullptr);
    hideToasts();

    // With the app lock on the code is asked for instead; cancelling it deletes nothing, the right code does.
    await(app->setLockCode(QStringLiteral("pin"), QStringLiteral("1234")));
    ASSERT_TRUE(app->lockConfig().enabled);
    button(key + "-delete")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->name() == "lock-confirm"; }));
    EXPECT_EQ(navigator->findChild<QPushButton*>("confirm-yes"), nullptr) << "no confirmation besides the code";
    QTest::mouseClick(navigator->top()->widget()->findChild<QWidget*>("lock-cancel"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->name() == "vault"; }));
    EXPECT_FALSE(server.state().panicRecordings.at(id).deletesAt.has_value());

    button(key + "-delete")->click();
    ASSERT_TRUE(waitUntil([&] { return navigator->top()->name() == "lock-confirm"; }));
    for (QChar digit : QStringLiteral("1234"))
        QTest::mouseClick(navigator->top()->widget()->findChild<QWidget*>(QStringLiteral("pin-") + digit), Qt::LeftButton);
    QTest::mouseClick(navigator->top()->widget()->findChild<QWidget*>("pin-ok"), Qt::LeftButton);
    ASSERT_TRUE(loaded.wait(5000));
    EXPECT_TRUE(server.state().panicRecordings.at(id).deletesAt.has_value());
    hideToasts();
}

TEST_F(PanicRecordingsTest, ARecordingNoKeyHereOpensSaysSoAndIsNeitherPlayedNorSaved) {
    await(ann.session->panicVault().keep(QStringLiteral("rec-1766000000000"),
                                          {.at = QStringLiteral("2025-12-17T19:33:20.000Z")}));
    // The 32 random bytes are the key and are kept nowhere, so nothing on this device can open the
    // piece, although it is on disk and listed.
    PanicDisk::put(QStringLiteral("rec-1766000000000"), 0, PinKeys::encryptBytes(crypto::randomBytes(32), "noise"));
    // Set by the hook below. It has to stay false, which shows that the recording is opened before
    // anyone is asked where to save it.
    bool asked = false;
    PanicRowActions::pickSavePath = [&](QWidget*, QString) {
        asked = true;
        return files.filePath("never.wav");
    };
    open();
    const QString key = QStringLiteral("panic-rec-1766000000000");
    button(key + "-play")->click();
    ASSERT_TRUE(waitUntil([&] { return toastText() == PanicVault::kNoKeyText; }));
    EXPECT_TRUE(voice->log->played.empty());
    // Both steps expect the same text, so the first toast has to go or the second wait would
    // succeed on it at once.
    hideToasts();
    button(key + "-save")->click();
    ASSERT_TRUE(waitUntil([&] { return toastText() == PanicVault::kNoKeyText; }));
    EXPECT_FALSE(asked) << "nothing to save";
    EXPECT_FALSE(QFile::exists(files.filePath("never.wav")));
    hideToasts();
}
