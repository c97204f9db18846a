// The status row and the status composer over people on the local server hosted in-process: Ann composes a
// text and a photo status, and Bob's row shows them with Cy's in the row's order, the rings telling seen
// from unseen, and Cy moving to the end, greyed out, once Bob mutes him.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QWindow>
#include <algorithm>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/base/console.h"
#include "core/media/status_video.h"
#include "core/media/video_io.h"
#include "core/media/voice_files.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/test_video.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/status/status_composer.h"
#include "ui/status/status_strip.h"
#include "ui/status/status_trim.h"
#include "ui/kit/text.h"
#include "ui/kit/range_slider.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/theme.h"

namespace {

using test::await;
using test::Side;

// The count means something different per mode: people picked for "only", people left out for
// "except" and one-to-one chats for "contacts". So 0 under "except" means everyone, while 0 under
// the other two means nobody.
TEST(StatusAudienceLine, NobodyAndOnePersonReadAsWords) {
    const struct {
        const char* mode;
        int count;
        const char* line;
    } cases[] = {
        {"only", 0, "Nobody is picked yet: pick who sees it."},
        {"only", 1, "Only the person you picked."},
        {"only", 3, "Only the 3 people you picked."},
        {"except", 0, "All your contacts: you left nobody out."},
        {"except", 2, "Your contacts, minus the ones you left out: 2 people."},
        {"contacts", 0, "Nobody yet: start a 1:1 chat first."},
        {"contacts", 1, "Seen by the one person you have a 1:1 chat with."},
        {"contacts", 4, "Seen by the 4 people you have a 1:1 chat with."},
    };
    for (const auto& row : cases)
        EXPECT_EQ(StatusComposer::who(QString::fromLatin1(row.mode), row.count), row.line) << row.mode << row.count;
}

// Reads the keys in the order the strip shows its entries, so one comparison checks both who is
// there and how they are sorted.
QStringList keysOf(const StatusStrip& strip) {
    QStringList keys;
    for (StatusEntry* entry : strip.entryWidgets()) keys << entry->entry().key;
    return keys;
}

// A real PNG is needed, since the composer makes a thumbnail from it. One flat colour keeps the
// file small, and the buffer writes straight into the byte array that is returned.
QByteArray pngBytes(QColor colour) {
    QImage image(640, 480, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Ann and Cy each have a direct chat with Bob and none with each other, so Bob's row can show both
// while a post by either of them reaches one person.
class StatusScreensDevServerTest : public test::DevServerPeopleTest {
protected:
    Side ann, bob, cy;

    void SetUp() override {
        DevServerPeopleTest::SetUp();
        // The setting is static and outlives the fixture, so TearDown has to turn it off again.
        ClockTimer::useManualTimeForTest(true);
        buildTheme(false);
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        addPerson(cy, QStringLiteral("cy"));
        server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId});
        server.state().addChat(QStringLiteral("direct"), QString(), cy.userId, {bob.userId});
        for (Side* side : {&ann, &bob, &cy}) openSession(*side);
        picked.clear();
        // Stands in for the file dialog. Each call takes the next file from the queue, and an
        // empty queue answers as if nothing had been picked. A test therefore fills the queue
        // before it calls pickPhoto() or pickVideo().
        StatusComposer::pickFile = [this](QWidget*, const QString&) -> std::optional<StatusComposer::Picked> {
            if (picked.isEmpty()) return std::nullopt;
            return picked.takeFirst();
        };
        // Answers with the length the test has set, whatever the bytes are, so clips of plain
        // filler bytes can pass as videos. The value is read when the call comes, so a test can
        // change it between two picks.
        StatusComposer::measureVideo = [this](QByteArray, QString) -> QCoro::Task<std::optional<qint64>> {
            co_return videoMs;
        };
        // These tests hold the picked video whole; the cutting tests switch that off.
        StatusComposer::cutsVideos = [] { return false; };
    }
    void TearDown() override {
        hideToasts();
        // The pages are built on the sessions, so they go before closeSide(). The static hooks are
        // emptied because their lambdas capture this fixture, which is about to be destroyed.
        navigator.reset();
        StatusComposer::pickFile = {};
        StatusComposer::measureVideo = {};
        StatusComposer::cutsVideos = {};
        for (Side* side : {&ann, &bob, &cy}) closeSide(*side);
        ClockTimer::useManualTimeForTest(false);
        DevServerPeopleTest::TearDown();
    }

    // The page on a navigator of its own, shown.
    void show(QWidget* page, QSize size = {900, 700}) {
        // A second call replaces the navigator and the pages on it, so pointers and references
        // into the earlier page must not be used afterwards.
        navigator = std::make_unique<Navigator>();
        navigator->push(page, QStringLiteral("home"));
        navigator->resize(size);
        navigator->show();
        screens::settle();
    }
    // Opens Ann's composer from her row, as a tap on her own entry without posts does.
    StatusComposer* openComposer(StatusStrip& strip) {
        strip.entryWidget(QStringLiteral("me"))->click();
        StatusComposer* composer = nullptr;
        // The lambda stores what it finds, so the pointer is set once the wait succeeds and null
        // if it times out. EXPECT is used because ASSERT cannot stand in a function that returns a
        // value; callers check for null.
        EXPECT_TRUE(test::waitUntil([&] { return (composer = navigator->findChild<StatusComposer*>()) != nullptr; }));
        screens::settle();
        return composer;
    }
    // A file for the picker: written into the test's folder, reported at the size given (its own by default).
    StatusComposer::Picked file(const QString& name, const QByteArray& bytes, std::optional<qint64> size = {}) {
        const QString path = files.filePath(name);
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        out.close();
        // The reported size can differ from the bytes on disk. This lets a test reach a limit of
        // many megabytes with a tiny file.
        return {path, name, size.value_or(bytes.size())};
    }
    QString toastText() const { return currentPopup() ? currentPopup()->text() : QString(); }
    bool composerGone() { return navigator->findChild<StatusComposer*>() == nullptr; }

    QList<StatusComposer::Picked> picked;
    // Empty means that the length could not be measured.
    std::optional<qint64> videoMs;
    std::unique_ptr<Navigator> navigator;
};

TEST_F(StatusScreensDevServerTest, TextAndPhotoFromAnnReachBobsRowInOrderWithRingsAndMutes) {
    // Cy posts first, from his session; each post a minute after the one before.
    const QDateTime start = QDateTime::currentDateTimeUtc();
    Clock::setNowForTest(start);
    // The result counts the people reached: Cy has a chat with Bob and nobody else, so it is 1.
    EXPECT_EQ(await(cy.session->postStatus(QStringLiteral("Morning!"), 0xFF1F7A6B, std::nullopt)), 1);

    // Ann's row before she posts: her own entry alone, with no ring.
    auto* annSection = new StatusSection(*ann.session);
    show(screens::page({annSection}, 640));
    StatusStrip& annStrip = *annSection->strip();
    // Cy's post is missing here because he and Ann share no chat.
    EXPECT_EQ(keysOf(annStrip), QStringList{"me"});
    StatusEntry* own = annStrip.entryWidget(QStringLiteral("me"));
    EXPECT_EQ(own->accessibleName(), "Add a status");
    EXPECT_EQ(own->ringColour().alpha(), 0);
    screens::save(navigator.get(), QStringLiteral("status-strip-row-empty"), {640, 520});

    // A text status through the composer.
    Clock::setNowForTest(start.addSecs(60));
    StatusComposer* composer = openComposer(annStrip);
    ASSERT_NE(composer, nullptr);
    // Waits until the composer has refreshed the audience, so that the line about who sees the
    // post is final when it is read below.
    EXPECT_TRUE(test::waitUntil([&] { return composer->audienceRefreshed(); }));
    auto* post = composer->findChild<QAbstractButton*>(QStringLiteral("status-post"));
    EXPECT_FALSE(post->isEnabled());
    composer->setText(QStringLiteral("   "));
    EXPECT_FALSE(post->isEnabled()) << "blank text alone cannot be posted";
    screens::save(navigator.get(), QStringLiteral("status-composer-text-empty"));
    composer->setText(QStringLiteral("Off to the coast this weekend"));
    composer->stepColour();
    EXPECT_TRUE(post->isEnabled());
    // The text is read as a Qt property, so the test need not know the class of the widget. It is
    // the sentence from who() for "contacts" and 1, followed by the fixed part on time and
    // encryption.
    EXPECT_EQ(composer->findChild<QWidget*>(QStringLiteral("status-who"))->property("text").toString(),
              "Seen by the one person you have a 1:1 chat with. Gone after 24 hours. Encrypted like messages.");
    screens::save(navigator.get(), QStringLiteral("status-composer-text-typed"));
    post->click();
    ASSERT_TRUE(test::waitUntil([&] { return composerGone(); }));
    EXPECT_TRUE(test::waitUntil([&] { return toastText() == "Posted to 1 person for 24 hours"; })) << toastText().toStdString();
    // Cleared so that a later check cannot take this toast for a new one.
    hideToasts();

    // A photo status with a caption; the badge opens the composer once she has posts.
    own = annStrip.entryWidget(QStringLiteral("me"));
    EXPECT_EQ(own->accessibleName(), "My status, 1");
    Clock::setNowForTest(start.addSecs(120));
    // The signal is emitted directly, because a click on the entry itself opens the composer only
    // while she has no posts.
    emit own->badgeClicked();
    ASSERT_TRUE(test::waitUntil([&] { return (composer = navigator->findChild<StatusComposer*>()) != nullptr; }));
    screens::settle();
    const QByteArray photo = pngBytes(QColor(0x2D, 0x5B, 0x8A));
    picked = {file(QStringLiteral("coast.png"), photo)};
    await(composer->pickPhoto());
    // The composer holds the file's bytes exactly as they were, not an image encoded again.
    ASSERT_EQ(composer->photo(), std::optional(photo));
    composer->setText(QStringLiteral("The view"));
    screens::save(navigator.get(), QStringLiteral("status-composer-photo"));
    composer->findChild<QAbstractButton*>(QStringLiteral("status-post"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return composerGone(); })) << toastText().toStdString();
    hideToasts();
    ASSERT_EQ(ann.session->statuses().size(), 2);
    screens::save(navigator.get(), QStringLiteral("status-strip-row-own-posts"), {640, 520});

    // Bob's row: his own entry, then Ann (newest, unseen), then Cy (unseen), both with the amber ring.
    await(bob.session->pull());
    // Two from Ann and one from Cy. The photo is the last in the list because it was posted last,
    // at 120 seconds after the start.
    ASSERT_EQ(bob.session->statuses().size(), 3);
    const Json photoPost = bob.session->statuses().last();
    EXPECT_EQ(photoPost["b"], "The view");
    EXPECT_TRUE(photoPost["m"].contains("th")) << "the photo goes with its thumbnail";
    // Fetching the picture through Bob's session gives back the same bytes Ann picked, which
    // covers the whole way up and down again.
    EXPECT_EQ(await(bob.session->statusImage(photoPost["m"])), std::optional(photo));

    auto* bobSection = new StatusSection(*bob.session);
    show(screens::page({bobSection}, 640));
    StatusStrip& strip = *bobSection->strip();
    // Among unseen entries the newest post leads: Ann's is from 120 seconds after the start, Cy's
    // from the start itself. Bob's own entry stands first although he has posted nothing.
    EXPECT_EQ(keysOf(strip), (QStringList{"me", "ann", "cy"}));
    EXPECT_EQ(strip.entryWidget(QStringLiteral("ann"))->ringColour(), AppColors::secondary());
    EXPECT_EQ(strip.entryWidget(QStringLiteral("cy"))->ringColour(), AppColors::secondary());
    EXPECT_EQ(strip.entryWidget(QStringLiteral("ann"))->accessibleName(), "Status from @ann");
    screens::save(navigator.get(), QStringLiteral("status-strip-row-unseen"), {640, 520});

    // Ann's posts seen: she moves behind Cy, whose post is still unseen, with a neutral ring.
    const QList<Json> received = bob.session->statuses();
    // The loop walks a copy, so the session is free to change its own records while they are
    // marked. Cy's post is told apart by its text and stays unseen.
    for (const Json& record : received)
        if (json::string(record, "b") != u"Morning!") await(bob.session->markStatusSeen(json::string(record, "sid")));
    EXPECT_EQ(keysOf(strip), (QStringList{"me", "cy", "ann"}));
    EXPECT_NE(strip.entryWidget(QStringLiteral("ann"))->ringColour(), AppColors::secondary());
    // The neutral ring is still drawn at full opacity, unlike the ring of an own entry without
    // posts, whose alpha is 0.
    EXPECT_EQ(strip.entryWidget(QStringLiteral("ann"))->ringColour().alpha(), 255);
    screens::save(navigator.get(), QStringLiteral("status-strip-row-seen"), {640, 520});

    // A long press on Cy opens the mute sheet; muting moves him behind every unmuted contact, greyed out.
    emit strip.entryWidget(QStringLiteral("cy"))->longPressed();
    QAbstractButton* mute = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (mute = navigator->findChild<QAbstractButton*>(QStringLiteral("status-mute"))); }));
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("status-strip-mute-sheet"), {640, 500});
    mute->click();
    // Cy's post is still unseen, which alone would put him ahead of Ann. Muting outranks that and
    // sends him to the end. The order is polled because the change arrives some time after the
    // click.
    ASSERT_TRUE(test::waitUntil([&] { return keysOf(strip) == QStringList({"me", "ann", "cy"}); })) << keysOf(strip).join(QLatin1Char(',')).toStdString();
    StatusEntry* muted = strip.entryWidget(QStringLiteral("cy"));
    EXPECT_TRUE(muted->muted());
    EXPECT_EQ(muted->accessibleName(), "Status from @cy, muted");
    EXPECT_NE(muted->ringColour(), AppColors::secondary()) << "a muted entry has the neutral ring";
    screens::save(navigator.get(), QStringLiteral("status-strip-row-muted"), {640, 520});

    // Unmuting puts him back in his sorted place.
    emit strip.entryWidget(QStringLiteral("cy"))->longPressed();
    ASSERT_TRUE(test::waitUntil([&] { return (mute = navigator->findChild<QAbstractButton*>(QStringLiteral("status-mute"))); }));
    screens::settle();
    screens::save(navigator.get(), QStringLiteral("status-strip-unmute-sheet"), {640, 500});
    mute->click();
    // Nothing was seen while he was muted, so he returns ahead of Ann, just where he stood before.
    ASSERT_TRUE(test::waitUntil([&] { return keysOf(strip) == QStringList({"me", "cy", "ann"}); })) << keysOf(strip).join(QLatin1Char(',')).toStdString();
    EXPECT_FALSE(strip.entryWidget(QStringLiteral("cy"))->muted());

    // A right-click on a face, as the window delivers it, asks the same as a long press.
    ASSERT_TRUE(test::waitUntil([&] { return navigator->findChild<QAbstractButton*>(QStringLiteral("status-mute")) == nullptr; }));
    // The wait above made sure that the last sheet is gone, so a mute button found after the click
    // belongs to a new sheet.
    StatusEntry* face = strip.entryWidget(QStringLiteral("cy"));
    QWidget* window = navigator->window();
    // The click goes to the native window rather than to the widget, so Qt has to find the entry
    // under the pointer by itself. That is why the centre of the face is mapped to window
    // coordinates first.
    QTest::mouseClick(window->windowHandle(), Qt::RightButton, Qt::NoModifier,
                      face->mapTo(window, face->faceBox().center().toPoint()));
    ASSERT_TRUE(test::waitUntil([&] { return navigator->findChild<QAbstractButton*>(QStringLiteral("status-mute")) != nullptr; }));
}

TEST_F(StatusScreensDevServerTest, PickersKeepTheirLimitsAndPhotoAndVideoExcludeEachOther) {
    auto* composer = new StatusComposer(*ann.session);
    show(composer);
    const QByteArray photo = pngBytes(QColor(0x8A, 0x4B, 0x2A));

    // Photos: 10 MiB is taken, a byte more is refused and the composer keeps what it had.
    picked = {file(QStringLiteral("big.png"), photo, StatusComposer::kMaxPhotoBytes + 1)};
    // The file is small and only its reported size is over, so the refusal rests on that size.
    await(composer->pickPhoto());
    EXPECT_EQ(toastText(), "Pick a photo under 10 MB.");
    EXPECT_FALSE(composer->photo());
    picked = {file(QStringLiteral("fits.png"), photo, StatusComposer::kMaxPhotoBytes)};
    await(composer->pickPhoto());
    // Exactly the limit is accepted, so the bound is inclusive.
    EXPECT_EQ(composer->photo(), std::optional(photo));

    // Videos: 64 MiB and 60.5 s are taken; a byte or a millisecond more is refused.
    const QByteArray clip(4096, 'v');
    picked = {file(QStringLiteral("big.mp4"), clip, StatusComposer::kMaxVideoBytes + 1)};
    await(composer->pickVideo());
    EXPECT_EQ(toastText(), "Pick a video under 64 MB.");
    // Set before the pick, because the composer measures while it takes the file. The clip itself
    // is only 4096 bytes, so the length is the one reason left to refuse it: 60'501 is one
    // millisecond over.
    videoMs = 60'501;
    picked = {file(QStringLiteral("long.mp4"), clip)};
    await(composer->pickVideo());
    EXPECT_EQ(toastText(), "Here a video status can be up to 60 seconds. Post longer ones from your phone: it cuts "
                           "them into 60-second parts.");
    EXPECT_FALSE(composer->videoFile());
    EXPECT_EQ(composer->photo(), std::optional(photo)) << "a refused video leaves the photo";
    videoMs = 60'500;
    // Both limits are met exactly at once, and the extension is in capitals, which must not stop
    // the file from being taken.
    picked = {file(QStringLiteral("Beach.MOV"), clip, StatusComposer::kMaxVideoBytes)};
    await(composer->pickVideo());
    ASSERT_TRUE(composer->videoFile());
    EXPECT_EQ(composer->videoLength(), 60'500);
    EXPECT_FALSE(composer->photo()) << "a video takes the photo's place";
    EXPECT_TRUE(composer->findChild<QWidget*>(QStringLiteral("status-video-remove"))->isVisible());
    EXPECT_FALSE(composer->findChild<QWidget*>(QStringLiteral("status-video-trim"))->isVisible())
        << "a video held whole is never trimmed here";
    EXPECT_TRUE(composer->findChild<QAbstractButton*>(QStringLiteral("status-post"))->isEnabled());
    hideToasts();
    screens::save(navigator.get(), QStringLiteral("status-composer-video"));

    picked = {file(QStringLiteral("again.png"), photo)};
    await(composer->pickPhoto());
    EXPECT_FALSE(composer->videoFile()) << "a photo takes the video's place";
    composer->findChild<QAbstractButton*>(QStringLiteral("status-photo-remove"))->click();
    EXPECT_FALSE(composer->photo());
    // With the photo removed, no video and no text, nothing is left to post.
    EXPECT_FALSE(composer->findChild<QAbstractButton*>(QStringLiteral("status-post"))->isEnabled());

    // Colour: seven presses come back to the start; a colour outside the palette steps to the first.
    const QRgb start = composer->colour();
    // The palette runs from index 0 to 6, so seven steps pass through all its colours once and end
    // where they began.
    for (int i = 0; i < 7; ++i) composer->findChild<QAbstractButton*>(QStringLiteral("status-colour"))->click();
    EXPECT_EQ(composer->colour(), start);
    EXPECT_EQ(StatusComposer::nextColour(0xFF000000), StatusComposer::kPalette[0]);
    // The step from the last colour wraps round to the first.
    EXPECT_EQ(StatusComposer::nextColour(StatusComposer::kPalette[6]), StatusComposer::kPalette[0]);
}

TEST_F(StatusScreensDevServerTest, AVideoGoesUpAsOnePartWithItsLengthAndExtension) {
    auto* composer = new StatusComposer(*ann.session);
    show(composer);
    videoMs = 12'345;
    picked = {file(QStringLiteral("Clip.MOV"), QByteArray(5000, 'v'))};
    await(composer->pickVideo());
    // The spaces around the text are there to be trimmed: the post below holds "Waves" alone.
    composer->setText(QStringLiteral("  Waves  "));
    composer->findChild<QAbstractButton*>(QStringLiteral("status-post"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return composerGone(); }));
    EXPECT_TRUE(test::waitUntil([&] { return toastText() == "Posted to 1 person for 24 hours"; })) << toastText().toStdString();
    ASSERT_EQ(ann.session->statuses().size(), 1);
    const Json mine = ann.session->statuses().front();
    EXPECT_EQ(mine["b"], "Waves");
    EXPECT_EQ(mine["m"]["kind"], "video");
    // The measured length is kept to the millisecond, not rounded to seconds.
    EXPECT_EQ(mine["m"]["ms"], 12'345);
    // Taken from the file name and put in lower case, so "Clip.MOV" gives "mov".
    EXPECT_EQ(mine["m"]["ext"], "mov");
    // A video that fits in one post has no part count, so a reader has to treat a missing count as
    // a single part.
    EXPECT_FALSE(mine["m"].contains("parts"));
}

TEST_F(StatusScreensDevServerTest, NobodyPickedStillKeepsThePostAndSaysSo) {
    // Nobody picked under "only": the post is kept and the toast says nobody sees it.
    await(ann.session->setStatusAudience(QStringLiteral("only"), {}, {}));
    // The audience is saved before the composer is built, so the composer starts out with "only"
    // and an empty list.
    auto* composer = new StatusComposer(*ann.session);
    show(composer);
    ASSERT_TRUE(test::waitUntil([&] { return composer->audienceRefreshed(); }));
    EXPECT_EQ(composer->findChild<QWidget*>(QStringLiteral("status-who"))->property("text").toString(),
              "Nobody is picked yet: pick who sees it. Gone after 24 hours. Encrypted like messages.");
    composer->setText(QStringLiteral("Just for me"));
    screens::save(navigator.get(), QStringLiteral("status-composer-audience-only"));
    composer->findChild<QAbstractButton*>(QStringLiteral("status-post"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return composerGone(); }));
    EXPECT_TRUE(test::waitUntil([&] { return toastText() == "Posted, but nobody is picked to see it."; })) << toastText().toStdString();
    // Reaching nobody is not a failure: Ann's own copy is stored all the same.
    EXPECT_EQ(ann.session->statuses().size(), 1);
}

// The picked video stays a file that the video tools cut: tests of the posts' parts as Bob receives them.
class StatusCutsDevServerTest : public StatusScreensDevServerTest {
protected:
    void SetUp() override {
        StatusScreensDevServerTest::SetUp();
        // The skip leaves SetUp at once and the test body does not run, but TearDown still does.
        // It therefore has to cope with a folder that was never set.
        if (!video_io::canCut()) GTEST_SKIP() << "no H.264 or AAC encoder here";
        // Takes away the base fixture's answer of false, so the composer goes by its own default
        // again.
        StatusComposer::cutsVideos = {};
        // The clock runs: each part is a post of its own moment.
        ClockTimer::useManualTimeForTest(false);
        ASSERT_TRUE(runtime.isValid());
        // Puts the files made while cutting under a folder of this test, where they can be counted
        // afterwards.
        voice_files::setRootForTests(runtime.path());
    }
    void TearDown() override {
        StatusScreensDevServerTest::TearDown();
        // The root is reset after the base has closed the window and the sessions, so whatever
        // still runs until then keeps using this test's folder.
        voice_files::setRootForTests({});
    }
    // A generated video with a tone, for the picker.
    StatusComposer::Picked video(const QString& name, int seconds) {
        const QString path = files.filePath(name);
        EXPECT_TRUE(test::writeTestVideo(path, seconds, true));
        // The size is the real one here, since the file is truly read and cut.
        return {path, name, QFileInfo(path).size()};
    }
    // Bob's copies of Ann's posts, oldest part first, each with what the discoverer finds in its file.
    QList<std::pair<Json, test::Found>> bobsParts() {
        // Bob's session has to pull first, as the parts reach it through the server.
        await(bob.session->pull());
        QList<std::pair<Json, test::Found>> found;
        for (const Json& post : bob.session->statuses()) {
            const std::optional<QByteArray> bytes = await(bob.session->statusVideo(post["m"]));
            EXPECT_TRUE(bytes);
            // A missing video has already failed the check above. Skipping it keeps the helper
            // from reading an empty optional, and the tests notice the gap by the number of parts.
            if (!bytes) continue;
            const QString path = files.filePath(QStringLiteral("bob-%1.mp4").arg(found.size()));
            QFile out(path);
            EXPECT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(*bytes);
            out.close();
            const std::optional<test::Found> what = test::discover(path);
            EXPECT_TRUE(what) << "a part Bob cannot play";
            if (what) found.append({post, *what});
        }
        // The order of the posts is not relied on: they are sorted by part number, and a post
        // without one counts as part 1.
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
            return a.first["m"].value("part", 1) < b.first["m"].value("part", 1);
        });
        return found;
    }
    // Opens the trim sheet from the composer's Trim button.
    StatusTrimSheet* openTrim(StatusComposer* composer) {
        // The button is clicked from code, so the composer must already hold a video that can be
        // cut.
        composer->findChild<QAbstractButton*>(QStringLiteral("status-video-trim"))->click();
        StatusTrimSheet* sheet = nullptr;
        EXPECT_TRUE(test::waitUntil([&] { return (sheet = navigator->findChild<StatusTrimSheet*>()) != nullptr; }));
        screens::settle();
        return sheet;
    }
    bool trimClosed() { return navigator->findChild<StatusTrimSheet*>() == nullptr; }
    QTemporaryDir runtime;
};

TEST_F(StatusCutsDevServerTest, ATrimmedFortySecondVideoGoesUpAsThePartPicked) {
    auto* composer = new StatusComposer(*ann.session);
    show(composer);
    picked = {video(QStringLiteral("Beach.webm"), 40)};
    await(composer->pickVideo());
    ASSERT_TRUE(composer->videoFile());
    // The opposite of the base fixture's tests, where the picked video is held in memory whole.
    EXPECT_FALSE(composer->videoBytes()) << "kept as a file to cut";
    ASSERT_TRUE(composer->videoLength());
    // videoMs stays empty in this test, so the length cannot come from the measuring hook. The
    // generated file may miss 40 seconds slightly, hence the margin of 150 ms.
    EXPECT_NEAR(double(*composer->videoLength()), 40'000, 150);
    EXPECT_TRUE(composer->still()) << "the first picture stands for the video";
    EXPECT_TRUE(composer->findChild<QWidget*>(QStringLiteral("status-video-trim"))->isVisible());
    EXPECT_EQ(composer->videoLine(), "Beach.webm · 0:40");
    screens::save(navigator.get(), QStringLiteral("status-tools-composer-video-still"));

    // Done with the thumbs at the start and less than half a second before the end keeps the whole video.
    StatusTrimSheet* sheet = openTrim(composer);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QWidget*>(QStringLiteral("status-trim-60")), nullptr) << "no minute button for 40 s";
    // About 39'600 of 40'000 ms. The missing 400 ms are under the half second that still counts as
    // the end.
    sheet->move(0, *composer->videoLength() - 400);
    sheet->findChild<QAbstractButton*>(QStringLiteral("status-trim-use"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return trimClosed(); }));
    // An empty start and end mean the whole video, so no trim has been stored.
    EXPECT_FALSE(composer->fromMs());
    EXPECT_FALSE(composer->toMs());

    // Cancel leaves the range; Done takes the part picked.
    sheet = openTrim(composer);
    // The same range is used for Cancel and for Done below, so the button alone makes the
    // difference.
    sheet->move(5'000, 35'000);
    sheet->findChild<QAbstractButton*>(QStringLiteral("status-trim-cancel"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return trimClosed(); }));
    EXPECT_FALSE(composer->fromMs());
    sheet = openTrim(composer);
    sheet->move(5'000, 35'000);
    // From 5'000 to 35'000 ms is 30 seconds, which fits in one status.
    EXPECT_EQ(sheet->findChild<TextLabel*>(QStringLiteral("status-trim-length"))->text(), "0:30 long");
    EXPECT_EQ(sheet->partsText(), "Goes up as one status.");
    screens::save(navigator.get(), QStringLiteral("status-tools-trim-sheet-part"));
    sheet->findChild<QAbstractButton*>(QStringLiteral("status-trim-use"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return trimClosed(); }));
    EXPECT_EQ(composer->fromMs(), 5'000);
    EXPECT_EQ(composer->toMs(), 35'000);
    // The line keeps the full length of 0:40 and adds the range that will be posted.
    EXPECT_EQ(composer->videoLine(), "Beach.webm · 0:40 · posting 0:05 to 0:35");
    screens::save(navigator.get(), QStringLiteral("status-tools-composer-video-trimmed"));

    composer->setText(QStringLiteral("Waves"));
    composer->findChild<QAbstractButton*>(QStringLiteral("status-post"))->click();
    // Cutting and encoding take real time, so this wait is given 60'000 rather than the default.
    ASSERT_TRUE(test::waitUntil([&] { return composerGone(); }, 60'000));
    EXPECT_TRUE(test::waitUntil([&] { return toastText() == "Posted to 1 person for 24 hours"; })) << toastText().toStdString();
    ASSERT_EQ(ann.session->statuses().size(), 1);
    const Json mine = ann.session->statuses().front()["m"];
    // The picked file was a .webm, but the cut is written as a new MP4 and the post names that
    // format.
    EXPECT_EQ(mine["ext"], "mp4");
    // A cut seldom lands on the exact millisecond, so 300 ms either way are allowed. The same
    // margin is used below for what Bob's file really holds.
    EXPECT_NEAR(double(mine.value("ms", 0)), 30'000, 300);

    const auto parts = bobsParts();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].first["b"], "Waves");
    EXPECT_FALSE(parts[0].first["m"].contains("parts"));
    EXPECT_NEAR(double(parts[0].second.ms), 30'000, 300);
    EXPECT_TRUE(parts[0].second.sound);
    // Checked after the post has gone up, when the files made by the cutting are no longer needed.
    EXPECT_TRUE(QDir(voice_files::folder()).entryList(QDir::Files).isEmpty()) << "the cut files are gone";
}

TEST_F(StatusCutsDevServerTest, ALongerVideoGoesUpInMinutePartsOnceThePostIsConfirmed) {
    auto* composer = new StatusComposer(*ann.session);
    show(composer);
    picked = {video(QStringLiteral("walk.webm"), 70)};
    await(composer->pickVideo());
    ASSERT_TRUE(composer->videoLength());
    // 70 seconds make one full part of 60 and one of the remaining 10.
    EXPECT_EQ(composer->videoParts(), 2);
    EXPECT_EQ(composer->videoLine(), "walk.webm · 1:10 · goes up as 2 parts of up to 60 seconds");

    // The sheet of a video over a minute offers "Just 60 seconds"; the whole video stays picked here.
    StatusTrimSheet* sheet = openTrim(composer);
    // The button is offered here because 70 seconds is over a minute; the 40-second video in the
    // test above has none.
    ASSERT_NE(sheet->findChild<QWidget*>(QStringLiteral("status-trim-60")), nullptr);
    EXPECT_EQ(sheet->partsText(), "Goes up as 2 statuses of up to 60 seconds, one after another.");
    screens::save(navigator.get(), QStringLiteral("status-tools-trim-sheet-whole"));
    sheet->findChild<QAbstractButton*>(QStringLiteral("status-trim-cancel"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return trimClosed(); }));

    // This click does not post yet: a video of several parts is first put to the user in a dialog.
    composer->findChild<QAbstractButton*>(QStringLiteral("status-post"))->click();
    QWidget* ask = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (ask = navigator->findChild<QWidget*>(QStringLiteral("confirm"))) != nullptr; }));
    screens::settle();
    QStringList texts;
    // All labels of the dialog are gathered, so the title and the message are found wherever they
    // stand in it.
    for (auto* label : ask->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("Post as 2 parts?")) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains("Your video is 1:10 long. It goes up as 2 statuses of up to 60 seconds, one after another."))
        << texts.join(u'|').toStdString();
    screens::save(navigator.get(), QStringLiteral("status-tools-composer-parts-confirm"));
    navigator->findChild<QAbstractButton*>(QStringLiteral("confirm-yes"))->click();
    // Two parts have to be cut and sent before the composer closes, so the wait is longer than for
    // the single part.
    ASSERT_TRUE(test::waitUntil([&] { return composerGone(); }, 90'000));
    EXPECT_TRUE(test::waitUntil([&] { return toastText() == "Posted in 2 parts to 1 person for 24 hours"; }))
        << toastText().toStdString();

    const auto parts = bobsParts();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].first["m"]["part"], 1);
    EXPECT_EQ(parts[1].first["m"]["part"], 2);
    // A part carries the total as well as its own number, so a receiver can tell from one post
    // that there are others.
    EXPECT_EQ(parts[1].first["m"]["parts"], 2);
    EXPECT_NEAR(double(parts[0].second.ms), 60'000, 300);
    // The second part holds what is left over and is not padded to a minute.
    EXPECT_NEAR(double(parts[1].second.ms), 10'000, 300);
    EXPECT_TRUE(parts[0].first["m"].contains("th")) << "each part carries a thumbnail of its own";
}

TEST(StatusTrimStart, StartsFromAnEarlierTrimClampedToTheVideo) {
    using status_video::Range;
    using status_video::trimStart;
    // The arguments are the length of the video and the start and end of the earlier trim. Without
    // a trim the range is the whole video.
    EXPECT_EQ(trimStart(30'000, std::nullopt, std::nullopt), (Range{0, 30'000}));
    // 29'500 to 30'000 is only 500 ms, so the earlier trim is dropped altogether rather than
    // widened.
    EXPECT_EQ(trimStart(30'000, 29'500, 30'000), (Range{0, 30'000})) << "less than a second apart";
    // The end of 45'000 lies past the video and is pulled back to 30'000, while the start is kept.
    // The 20 seconds between them are enough for the range to stand.
    EXPECT_EQ(trimStart(30'000, 10'000, 45'000), (Range{10'000, 30'000}));
    // A start below zero becomes 0, and the end of 2'000 is left alone because it lies inside the
    // video.
    EXPECT_EQ(trimStart(30'000, -5, 2'000), (Range{0, 2'000}));
}

}  // namespace
