// The watch screen over a scripted server: the card while no key here opens the recording and playback from
// the first part once one does; a piece whose digest is wrong holds its lane; the camera lanes beside or
// under one another; an own recording's pieces on this device before the server answers; and the list's
// waiting, failure and titles.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QImage>

#include "core/crypto/crypto.h"
#include "core/crypto/pin_keys.h"
#include "core/crypto/sealed.h"
#include "core/base/encoding.h"
#include "core/media/video_io.h"
#include "core/safety/panic_audio.h"
#include "core/safety/panic_disk.h"
#include "core/safety/panic_keys.h"
#include "core/safety/parts_feed.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/panic_doubles.h"
#include "support/session_harness.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/safety/panic_watch.h"
#include "ui/safety/watch_doubles.h"
#include "ui/screens.h"

using test::await;
using test::Reply;
using test::waitUntil;

namespace {

// A camera part that plays until the test says it reached its end.
class ScriptedVideo final : public VideoPlayer {
public:
    explicit ScriptedVideo(QByteArray bytes) : bytes(std::move(bytes)) {}
    // The body awaits nothing, so ready turns true within a single run of the coroutine, with no
    // step where the player is still loading.
    QCoro::Task<void> initialise() override {
        ready = true;
        co_return;
    }
    bool initialised() const override { return ready; }
    void play() override { running = true; }
    void pause() override { running = false; }
    void seekTo(qint64 ms) override { position = ms; }
    bool playing() const override { return running; }
    qint64 positionMs() const override { return position; }
    qint64 durationMs() const override { return 1'000; }
    // The fill follows the first bytes of the piece: bytes starting with "front" give one colour,
    // other bytes a second one. In the saved pictures the two camera lanes can so be told apart.
    QImage frame() const override {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(bytes.startsWith("front") ? QColor(0x3a, 0x6e, 0xa5) : QColor(0x6b, 0x8e, 0x23));
        return picture;
    }
    void dispose() override { running = false; }
    // No signal is sent at the end of a piece. After this call playing() is false and positionMs()
    // equals durationMs() at 1'000, and a screen has to notice the end from those values.
    void finish() {
        running = false;
        position = 1'000;
    }

    QByteArray bytes;
    bool ready = false;
    bool running = false;
    qint64 position = 0;
};

// Each test gets one session, one recording named r5 and a server scripted by serve() and
// answerParts(). The order of calls matters: serve() the parts first, then answerParts(), then
// push() a screen, because the list of parts is copied into the answer when answerParts() runs.
class PanicWatchScreenTest : public test::SessionHarness {
protected:
    test::WatchDoubles doubles;
    // These four are references into doubles, so they show whatever install() puts there later.
    // They must stay declared after doubles, since members are initialised in the order of their
    // declaration.
    std::shared_ptr<test::VoiceOutLog>& sound = doubles.sound;
    test::ScriptedVoiceOut*& out = doubles.out;
    std::shared_ptr<test::FakePanicClock>& clock = doubles.clock;
    std::unique_ptr<Navigator>& navigator = doubles.navigator;
    // These pointers own nothing: each player belongs to the unique_ptr that playerFor hands out,
    // so an entry is good only as long as that owner keeps it. The size of the list also tells how
    // many camera pieces have been opened so far.
    QList<ScriptedVideo*> videos;
    // A new random key for each test. It encrypts the pieces in serve() and is itself wrapped for
    // a device by seal().
    QByteArray key = crypto::randomBytes(32);
    // Grows by one entry with each serve() and is never emptied within a test. A part served after
    // answerParts() shows up only once answerParts() is called again.
    Json parts = Json::array();
    QString envelope;

    // The order counts. The files directory is set before the session opens, the chats answer is
    // in place before start(), and the envelope comes after start(), because seal() needs the
    // session's public key.
    void SetUp() override {
        PanicDisk::setFilesDirForTest(dir.filePath("files"));
        server.on("GET", "/api/v1/chats", Reply::json(Json{{"groups", Json::array()}}));
        openSession(QStringLiteral("msg_watch"));
        await(session->start());
        ASSERT_TRUE(session->keys());
        envelope = seal(kMyDevice);
        doubles.install({1000, 760});
        // The hook captures this fixture, so a camera piece the screen opens becomes a
        // ScriptedVideo holding that piece's bytes, and no real decoder runs on the made-up
        // contents.
        PanicWatchScreen::playerFor = [this](const QByteArray& bytes, const QString&, bool) {
            auto made = std::make_unique<ScriptedVideo>(bytes);
            // The bare pointer has to be taken before the move below, which leaves made empty.
            videos << made.get();
            return std::unique_ptr<VideoPlayer>(std::move(made));
        };
    }
    // Takes things down in the reverse order of SetUp: the doubles with the navigator first, as
    // its screens were built over the session, then the session itself, and the files directory
    // last.
    void TearDown() override {
        doubles.remove();
        SessionHarness::TearDown();
        PanicDisk::setFilesDirForTest({});
    }

    // Wraps the key for one device number, but with this session's public key whatever the number
    // is. An envelope from seal(99) therefore differs from the usable one in the device it names,
    // and that alone must keep it from opening here.
    QString seal(qint64 device) const {
        return Sealed::seal(Json{{"k", encoding::base64(key)}}, {{device, session->keys()->publicB64()}});
    }
    // A part served by the scripted server, sealed with the key; `digest` replaces its true digest.
    void serve(const QString& kind, qint64 seq, const QByteArray& plain, const QString& digest = {}) {
        // The digest in the list is taken over the encrypted bytes, the same ones the server hands
        // out, and not over the plain piece.
        const QByteArray sealed = PinKeys::encryptBytes(key, plain);
        parts.push_back(Json{{"kind", kind.toStdString()},
                             {"seq", seq},
                             {"on_server", true},
                             {"sha256", (digest.isEmpty() ? sha256Hex(sealed) : digest).toStdString()}});
        // The route holds the sequence number but not the kind, so audio 0, front 0 and back 0
        // share one address. The handler reads the kind from the request and looks the piece up,
        // so it doesn't matter which serve() call registered it.
        server.on("GET", QStringLiteral("/api/v1/panic/r5/segments/%1").arg(seq),
                  [this, seq](const test::Request& request) {
                      // Cuts the kind out of the query: "kind=back&x=1" becomes "back&x=1" after
                      // the first cut and "back" after the second.
                      const QString kind = request.query.section("kind=", 1).section('&', 0, 0);
                      const auto found = served.constFind(kind + ':' + QString::number(seq));
                      // A kind with no piece under this number gets a 404, although the route
                      // itself exists for another kind.
                      return found == served.cend() ? Reply::json(Json::object(), 404) : Reply::raw(*found);
                  });
        // Keyed as "back:1". The handler looks here when a request comes in, so it is fine that
        // the entry is stored after the route was set up.
        served.insert(kind + ':' + QString::number(seq), sealed);
    }
    // Fixes the answer to the feed's question from the parts served so far: all of them in one
    // reply, with nothing more to fetch. A second call takes the place of the first, which is how
    // a test changes the status or the envelopes between two polls.
    void answerParts(const QString& status, const Json& envelopes, const Json& kinds = Json::array({"audio"})) {
        const Json recording{{"id", "r5"}, {"status", status.toStdString()}, {"kinds", kinds}, {"sealed_keys", envelopes}};
        server.on("GET", "/api/v1/panic/r5/parts",
                  Reply::json(Json{{"recording", recording}, {"parts", parts}, {"after", parts.size()}, {"more", false}}));
    }
    // The options decide how the screen gets at the recording: with an owner alone it depends on
    // the envelopes in the server's answer, while a key and a folder let it play an own recording
    // from this device.
    PanicWatchScreen* push(PanicWatchScreen::Options options) {
        auto* screen = new PanicWatchScreen(*session, QStringLiteral("r5"), std::move(options));
        navigator->push(screen, "PanicWatchScreen");
        return screen;
    }
    QString label(QWidget* in, const char* key) { return test::WatchDoubles::label(in, key); }

    QHash<QString, QByteArray> served;
};

}  // namespace

TEST_F(PanicWatchScreenTest, NothingPlaysUntilAKeyOpensHereAndAPieceWithAWrongDigestHoldsItsLane) {
    serve("audio", 0, wavFromPcm("zero", 16'000));
    // Sixty-four zeros have the length of a real SHA-256 in hex, so the entry is well formed and
    // only the comparison with the fetched bytes can fail.
    serve("audio", 1, wavFromPcm("one", 16'000), QString(64, '0'));
    serve("audio", 2, wavFromPcm("two", 16'000));
    answerParts("recording", Json::array({seal(99).toStdString()}));
    PanicWatchScreen* screen = push({.owner = QStringLiteral("ann")});
    // Both conditions together show that the answer has arrived and the lane has nothing it can
    // play. Without this wait the check for no sound below would also pass on a screen that had
    // not asked yet.
    ASSERT_TRUE(waitUntil([&] { return screen->noKey() && screen->lane("audio").waiting; }));
    screens::settle();
    EXPECT_NE(screen->findChild<QWidget*>("watch-no-key"), nullptr);
    EXPECT_TRUE(sound->played.empty());
    screens::save(navigator.get(), "safety-watch-screen-nokey");

    // One of Ann's devices shares the key with this one: the next answer opens it and the first part plays.
    answerParts("recording", Json::array({seal(99).toStdString(), envelope.toStdString()}));
    // The feed runs on the fake clock, so moving it one interval brings on the next poll without
    // real waiting.
    clock->advance(PartsFeed::kPollEvery);
    ASSERT_TRUE(waitUntil([&] { return sound->played.size() == 1; }));
    EXPECT_FALSE(screen->noKey());
    EXPECT_EQ(sound->played[0].bytes, wavFromPcm("zero", 16'000));
    EXPECT_EQ(sound->played[0].extension, "wav");

    // The second piece does not match its digest: the lane waits on it and never skips ahead.
    out->end();
    // A lane that is waiting but still busy may be fetching the piece. Only with busy false as
    // well has the piece been tried and turned away.
    ASSERT_TRUE(waitUntil([&] { return screen->lane("audio").waiting && !screen->lane("audio").busy; }));
    // One more poll gives the lane a chance to skip to piece 2, so the checks below show that it
    // holds its place and not merely that it is slow.
    clock->advance(PartsFeed::kPollEvery);
    ASSERT_TRUE(waitUntil([&] { return !screen->feed().busy(); }));
    EXPECT_EQ(sound->played.size(), 1u);
    // next counts from zero and the title from one. Part 0 has played, so next is 1 while the
    // title still says piece 1; the 3 includes the part with the wrong digest.
    EXPECT_EQ(screen->lane("audio").next, 1);
    EXPECT_EQ(screen->soundLine(), "Waiting for the next piece…");
    EXPECT_EQ(label(screen, "watch-sound-title"), "Sound · piece 1 of 3");
}

TEST_F(PanicWatchScreenTest, CameraLanesPlayBesideEachOtherOnWideScreensAndUnderEachOtherUpTo600) {
    serve("audio", 0, wavFromPcm("zero", 16'000));
    // The camera pieces are plain words, not video. ScriptedVideo keeps them as they are, so the
    // tests can tell from the bytes which piece a player holds.
    serve("front", 0, "front-0");
    serve("back", 0, "back-0");
    serve("back", 1, "back-1");
    answerParts("ended", Json::array({envelope.toStdString()}), Json::array({"audio", "front", "back"}));
    PanicWatchScreen* screen = push({.owner = QStringLiteral("ann")});
    // Three lanes start at once, each with its piece 0: two players for the cameras and one entry
    // in the sound log.
    ASSERT_TRUE(waitUntil([&] { return videos.size() == 2 && sound->played.size() == 1; }));
    screens::settle();
    auto* front = screen->findChild<QWidget*>("watch-tile-front");
    auto* back = screen->findChild<QWidget*>("watch-tile-back");
    ASSERT_TRUE(front && back);
    EXPECT_EQ(front->y(), back->y());
    EXPECT_LT(front->x() + front->width(), back->x());
    EXPECT_EQ(screen->statusWord(), "Ended");
    screens::save(navigator.get(), "safety-watch-screen-cameras");

    // Each camera lane goes on at its own pace, in number order.
    ScriptedVideo* backVideo = videos[0]->bytes.startsWith("back") ? videos[0] : videos[1];
    backVideo->finish();
    ASSERT_TRUE(waitUntil([&] { return videos.size() == 3; }));
    EXPECT_EQ(videos[2]->bytes, "back-1");
    // The front lane still plays its piece 0, so the number it takes next stays 1 even though the
    // back lane has moved on.
    EXPECT_EQ(screen->lane("front").next, 1);

    // At exactly 600 pixels of room the tiles stand one above the other.
    QWidget* tiles = nullptr;
    // What counts is the width inside the tiles' parent, not the width of the navigator, and a
    // resize may change the layout around it. The loop measures, corrects and measures again, up
    // to three times.
    for (int round = 0; round < 3; ++round) {
        // Widgets given to deleteLater stay findable until their delete event runs. Sending those
        // events first keeps findChild from returning a tiles widget that is already on its way
        // out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        tiles = screen->findChild<QWidget*>("watch-tiles");
        const int room = tiles->parentWidget()->width();
        if (room == PanicWatchScreen::kSideBySide) break;
        // Narrows the navigator by just the surplus: with 940 pixels of room and a limit of 600 it
        // becomes 340 narrower. A room below the limit gives a negative difference, and the
        // navigator grows.
        navigator->resize(navigator->width() - (room - PanicWatchScreen::kSideBySide), navigator->height());
        screens::settle();
    }
    // Fails here if three rounds did not reach the exact width. A few pixels off would test one
    // side of the limit and not the limit itself.
    ASSERT_EQ(tiles->parentWidget()->width(), PanicWatchScreen::kSideBySide);
    // Both tiles are looked up again, because the pointers from before the resize may belong to
    // widgets that have been replaced.
    front = screen->findChild<QWidget*>("watch-tile-front");
    back = screen->findChild<QWidget*>("watch-tile-back");
    EXPECT_EQ(front->x(), back->x());
    EXPECT_LT(front->y() + front->height(), back->y());
}

TEST_F(PanicWatchScreenTest, AnOwnRecordingPlaysItsPiecesOnThisDeviceBeforeTheServerAnswers) {
    // The piece lies on the disk in the same encrypted form as on the server, under the folder
    // name and key that the options pass on below.
    PanicDisk::put(QStringLiteral("rec-1"), 0, PinKeys::encryptBytes(key, wavFromPcm("kept", 16'000)));
    // A request that never gets its answer rules the server out as the source, so any sound must
    // come from the disk.
    server.on("GET", "/api/v1/panic/r5/parts", Reply::hang());
    PanicWatchScreen* screen = push({.owner = QStringLiteral("alice"), .key = key, .folder = QStringLiteral("rec-1"), .mine = true});
    ASSERT_TRUE(waitUntil([&] { return sound->played.size() == 1; }));
    EXPECT_EQ(sound->played[0].bytes, wavFromPcm("kept", 16'000));
    EXPECT_EQ(screen->statusWord(), "…") << "not known before the server answers";
    screens::settle();
    EXPECT_EQ(label(screen, "watch-explained"), "The recording has ended. What your device kept and sent is here.");
    screens::save(navigator.get(), "safety-watch-screen-mine");
}

TEST_F(PanicWatchScreenTest, TheListWaitsThenSaysWhyItFailedAndTitlesOnlyFrontCamerasAsCamera) {
    // The reply never comes, which holds the list in its loading state for as long as the test
    // looks at it.
    server.on("GET", "/api/v1/panic/watch/ann", Reply::hang());
    auto* waiting = new PanicWatchList(*session, QStringLiteral("ann"));
    navigator->push(waiting, "PanicWatchList");
    screens::settle();
    EXPECT_TRUE(waiting->loading());
    EXPECT_NE(waiting->findChild<QWidget*>("watch-loading"), nullptr);
    screens::save(navigator.get(), "safety-watch-list-loading");
    Navigator::closeRouteOf(waiting);

    server.on("GET", "/api/v1/panic/watch/ann", Reply::json(Json{{"error", "Server trouble."}}, 500));
    auto* failed = new PanicWatchList(*session, QStringLiteral("ann"));
    navigator->push(failed, "PanicWatchList");
    ASSERT_TRUE(waitUntil([&] { return !failed->loading(); }));
    screens::settle();
    ASSERT_TRUE(failed->error().has_value());
    // Only the fixed beginning is compared; the reason that follows is left open.
    EXPECT_TRUE(label(failed, "watch-error").startsWith("Couldn't load their recordings. ")) << label(failed, "watch-error").toStdString();
    screens::save(navigator.get(), "safety-watch-list-error");

    // Rows with ids that could name something other than one recording are left out.
    server.on("GET", "/api/v1/panic/watch/ann",
              Reply::json(Json{{"recordings",
                                {Json{{"id", "r5"}, {"status", "ended"}, {"kinds", {"back"}}, {"segment_count", 4}},
                                 Json{{"id", "../r6"}, {"status", "ended"}}, Json{{"id", 7}, {"kinds", {"front", "audio"}}},
                                 Json("not a row")}}}));
    auto* list = new PanicWatchList(*session, QStringLiteral("ann"));
    navigator->push(list, "PanicWatchList");
    ASSERT_TRUE(waitUntil([&] { return !list->loading(); }));
    // Two of the four entries remain. "../r6" is dropped for its id and the bare string for not
    // being an object, while the numeric id 7 is accepted.
    ASSERT_EQ(list->rows().size(), 2);
    EXPECT_TRUE(PanicWatchList::rowTitle(list->rows()[0]).endsWith(" · sound")) << "only a front camera counts";
    EXPECT_EQ(PanicWatchList::rowSubtitle(list->rows()[0]), "Ended · 4 parts");
    // The second row lists front among its kinds, unlike the first with back alone, so this one is
    // titled as camera.
    EXPECT_TRUE(PanicWatchList::rowTitle(list->rows()[1]).endsWith(" · camera"));
}

// The session ends (signed out, account removed) under a watch screen still open: its feed stops asking,
// and neither its timer nor "Check again" reaches for the session's client again.
TEST_F(PanicWatchScreenTest, ASessionEndingUnderAnOpenWatchScreenStopsItsFeed) {
    serve("audio", 0, wavFromPcm("zero", 16'000));
    // The only envelope is for device 99, so the screen shows its card for a missing key. The
    // "watch-again" button clicked further down is found in that state.
    answerParts("recording", Json::array({seal(99).toStdString()}));
    PanicWatchScreen* screen = push({.owner = QStringLiteral("ann")});
    ASSERT_TRUE(waitUntil([&] { return screen->noKey() && !screen->feed().busy(); }));
    // The recording still runs, so this feed would go on polling. Without this check an unchanged
    // request count at the end would prove nothing.
    ASSERT_TRUE(screen->feed().live());
    const int asked = server.count("GET", "/api/v1/panic/r5/parts");

    // dispose() has to reach the feed at once, while the session object still exists. The reset()
    // below then destroys the session, and a later use of its client would touch freed memory.
    session->dispose();
    EXPECT_TRUE(screen->feed().disposed());
    session.reset();
    clock->advance(PartsFeed::kPollEvery);
    clock->advance(PartsFeed::kPollEvery);
    auto* again = screen->findChild<QAbstractButton*>("watch-again");
    ASSERT_NE(again, nullptr);
    again->click();
    // The condition can't come true, so this simply runs the event loop for 50 ms. A request set
    // off by the clock or the click would arrive in that time and raise the count.
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(server.count("GET", "/api/v1/panic/r5/parts"), asked);
    // The list of open feeds is compared by address: the feed object still exists inside the
    // screen, but must no longer be listed.
    EXPECT_FALSE(PartsFeed::open().contains(&screen->feed()));
}
