// Bob follows Ann's panic recording through the local server hosted in-process: the alert's recording opens
// at once from Ann's list, its pieces play one after the other as they arrive, the list shows where she
// is, and once the recording has ended Bob's device plays it from the copy it kept, after the server has
// let its own pieces go.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include "core/media/voice_player.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_copies.h"
#include "core/safety/parts_feed.h"
#include "support/panic_people.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/safety/panic_watch.h"
#include "ui/safety/panic_where_card.h"
#include "ui/safety/watch_doubles.h"
#include "ui/screens.h"

using namespace std::chrono_literals;
using test::await;
using test::waitUntil;

namespace {

class PanicWatchScreensTest : public test::PanicPeopleTest {
protected:
    test::WatchDoubles doubles;
    std::shared_ptr<test::VoiceOutLog>& sound = doubles.sound;
    test::ScriptedVoiceOut*& out = doubles.out;
    std::shared_ptr<test::FakePanicClock>& feedClock = doubles.clock;
    std::unique_ptr<Navigator>& navigator = doubles.navigator;

    void SetUp() override {
        PanicPeopleTest::SetUp();
        auto where = std::make_shared<test::FakeLocationAccess>();
        where->fix = Position{48.2081743, 16.3738189, QDateTime::currentDateTimeUtc(), 12};
        LocationAccess::replace(where);
        doubles.install({900, 760});
    }
    void TearDown() override {
        doubles.remove();
        PanicPeopleTest::TearDown();
    }

    PanicWatchScreen* watching() { return qobject_cast<PanicWatchScreen*>(navigator->top()->widget()); }
    QString label(const char* key) { return test::WatchDoubles::label(navigator->top()->widget(), key); }
    // The sound of the pieces the screen has played so far, without their headers.
    QByteArray played() const {
        QByteArray joined;
        for (const test::VoiceOutLog::Played& piece : sound->played) {
            EXPECT_EQ(piece.extension, "wav");
            joined += piece.bytes.mid(44);
        }
        return joined;
    }
    // Lets the piece that plays end, and waits until the next one started (or the lane stopped).
    void endPiece(std::size_t playedThen) {
        ASSERT_TRUE(waitUntil([&] { return sound->played.size() == playedThen; }));
        out->end();
    }
};

}  // namespace

TEST_F(PanicWatchScreensTest, AWatcherFollowsALiveRecordingAndPlaysHisOwnCopyAfterItEnded) {
    annTrustsBob();
    ASSERT_EQ(await(recorder->start()), std::nullopt);
    speak(10);
    const QString id = *recorder->recordingId();

    // The alert reaches Bob with where Ann is; his program opens her list with the recording it names.
    await(bob.session->pull());
    ASSERT_EQ(json::optString(bob.session->panicV2().latestAlert(), "action"), QStringLiteral("watch"));
    auto* list = new PanicWatchList(*bob.session, QStringLiteral("ann"), id);
    navigator->push(list, "PanicWatchList");
    ASSERT_TRUE(waitUntil([&] { return watching() != nullptr; })) << "the alert's recording opens at once";
    PanicWatchScreen* screen = watching();

    // The two pieces so far play one after the other, then the lane waits for more.
    ASSERT_TRUE(waitUntil([&] { return sound->played.size() == 1; }));
    EXPECT_EQ(screen->statusWord(), "LIVE");
    EXPECT_EQ(label("watch-sound-title"), "Sound · piece 1 of 2");
    EXPECT_EQ(label("watch-sound-line"), "Playing as it arrives, about half a minute behind.");
    screens::save(navigator.get(), "safety-watch-screen-live");
    endPiece(1);
    endPiece(2);
    ASSERT_TRUE(waitUntil([&] { return screen->lane("audio").waiting; }));
    EXPECT_EQ(label("watch-sound-line"), "Waiting for the next piece…");
    screens::save(navigator.get(), "safety-watch-screen-waiting");

    // Pausing holds the lane; a new piece arrives meanwhile and plays once Bob goes on.
    screen->findChild<QAbstractButton*>("watch-pause")->click();
    EXPECT_EQ(label("watch-sound-line"), "Paused. Click Play to go on.");
    screens::save(navigator.get(), "safety-watch-screen-paused");
    speak(5);
    await(bob.session->pull());  // "panic_part": the open feed asks at once
    ASSERT_TRUE(waitUntil([&] { return screen->feed().ofKind("audio").size() == 3 && !screen->feed().busy(); }));
    EXPECT_EQ(sound->played.size(), 2u) << "nothing plays while paused";
    screen->findChild<QAbstractButton*>("watch-pause")->click();
    ASSERT_TRUE(waitUntil([&] { return sound->played.size() == 3; }));
    EXPECT_EQ(played(), heard);

    // Ann stops; the next poll finds the recording ended, and the last piece ends it all.
    stopAndEnd();
    feedClock->advance(PartsFeed::kPollEvery);
    ASSERT_TRUE(waitUntil([&] { return screen->statusWord() == "Ended"; }));
    out->end();
    ASSERT_TRUE(waitUntil([&] { return label("watch-sound-line") == "That's all of it."; }));
    EXPECT_EQ(label("watch-explained"), "The recording has ended. Everything their device sent is here.");
    screens::save(navigator.get(), "safety-watch-screen-ended");

    // Back on the list: it loads again, does not open the recording again, and shows where Ann was.
    QSignalSpy reloaded(list, &PanicWatchList::loaded);
    Navigator::closeRouteOf(screen);
    ASSERT_TRUE(reloaded.wait(5000));
    screens::settle();
    EXPECT_EQ(navigator->top()->widget(), list);
    auto* row = list->findChild<QAbstractButton*>(QStringLiteral("watch-") + id);
    ASSERT_NE(row, nullptr);
    auto* where = list->findChild<PanicWhereCard*>();
    ASSERT_NE(where, nullptr);
    EXPECT_TRUE(where->isVisible()) << "Ann's location from the alert";
    QStringList texts;
    for (TextLabel* text : where->findChildren<TextLabel*>()) texts << text->text();
    EXPECT_TRUE(texts.contains("48.20817, 16.37382 (within 12 m)")) << texts.join('|').toStdString();
    QStringList rowTexts;
    for (TextLabel* text : row->findChildren<TextLabel*>()) rowTexts << text->text();
    EXPECT_TRUE(rowTexts.contains("Ended · 3 parts")) << rowTexts.join('|').toStdString();
    screens::save(navigator.get(), "safety-watch-list-ended");

    // Bob's device keeps a whole copy; the server lets its own pieces go, and the copy still plays.
    PanicCopies& copies = bob.session->panicCopies();
    await(copies.sync());
    ASSERT_TRUE(waitUntil([&] {
        const auto report = recording().copies.find(bob.deviceId);
        return report != recording().copies.end() && report->second.second;
    }));
    server.state().panicRecordings.begin()->second.piecesDropped = true;
    sound->played.clear();
    row->click();
    ASSERT_TRUE(waitUntil([&] { return watching() != nullptr; }));
    PanicWatchScreen* again = watching();
    for (std::size_t n = 1; n <= 3; ++n) endPiece(n);
    ASSERT_TRUE(waitUntil([&] { return again->soundLine() == "That's all of it."; }));
    EXPECT_EQ(played(), heard) << "every piece came from the copy on this device";
}

TEST_F(PanicWatchScreensTest, AListOfSomeoneWhoTrustsNobodyHereIsEmptyAndALiveRowSaysSo) {
    annTrustsBob();
    ASSERT_EQ(await(recorder->start()), std::nullopt);
    speak(5);

    auto* strangers = new PanicWatchList(*cleo.session, QStringLiteral("ann"));
    navigator->push(strangers, "PanicWatchList");
    ASSERT_TRUE(waitUntil([&] { return !strangers->loading(); }));
    screens::settle();
    EXPECT_TRUE(strangers->rows().isEmpty());
    auto* none = strangers->findChild<TextLabel*>("watch-none");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->text(), "No recordings");
    EXPECT_NE(qobject_cast<EmptyState*>(none->parentWidget()), nullptr) << "an empty list's shape, not a lone line";
    const screens::Pair empty = screens::save(navigator.get(), "safety-watch-list-none");
    EXPECT_GE(screens::textContrast(empty.light, none, navigator.get()), 4.5) << "light";
    EXPECT_GE(screens::textContrast(empty.dark, none, navigator.get()), 4.5) << "dark";
    Navigator::closeRouteOf(strangers);

    auto* list = new PanicWatchList(*bob.session, QStringLiteral("ann"));
    navigator->push(list, "PanicWatchList");
    ASSERT_TRUE(waitUntil([&] { return !list->loading(); }));
    screens::settle();
    ASSERT_EQ(list->rows().size(), 1);
    EXPECT_EQ(PanicWatchList::rowSubtitle(list->rows()[0]), "LIVE now: click to watch as it arrives");
    EXPECT_TRUE(PanicWatchList::rowTitle(list->rows()[0]).endsWith(" · sound"));
    screens::save(navigator.get(), "safety-watch-list-live");
    await(recorder->stop());
}
