// The status viewer over people on the local server hosted in-process: Bob opens Ann's posts from his
// status row and watches them through on the program's clock, holds, steps back and forth and replies with
// the post quoted; Ann sees him among the viewers, finds the quote in their chat and deletes posts. Video
// posts play a generated clip (or a scripted player where the pacing is checked) and leave no copy behind.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTest>

#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/media/status_posts.h"
#include "core/media/voice_files.h"
#include "support/await.h"
#include "support/devserver_people.h"
#include "support/fake_server.h"
#include "support/test_video.h"
#include "ui/chat/bubbles/bubble_painter.h"
#include "ui/chat/bubbles/bubble_row.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/status/status_face.h"
#include "ui/status/status_progress.h"
#include "ui/status/status_quote_row.h"
#include "ui/status/status_strip.h"
#include "ui/status/status_video_view.h"
#include "ui/status/status_viewer.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"
#include "ui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using test::await;
using test::Side;

// Draws a half-transparent white ellipse on a flat colour and encodes it as a PNG in memory, so
// tests have genuine picture bytes without a file. The default 640 x 480 matters where a
// thumbnail's size is checked later.
QByteArray pngBytes(QColor colour, QSize size = {640, 480}) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QPainter painter(&image);
    painter.setBrush(QColor(255, 255, 255, 160));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRect(size.width() / 4, size.height() / 4, size.width() / 2, size.height() / 2));
    // The painter has to let go of the image before it is encoded.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A player whose length, place and state the test sets; it remembers what it was asked.
class ScriptedPlayer : public VideoPlayer {
public:
    explicit ScriptedPlayer(qint64 length) : length_(length) {}
    // Ready without any loading step, so a test need not wait for decoding.
    QCoro::Task<void> initialise() override {
        ready_ = true;
        co_return;
    }
    bool initialised() const override { return ready_; }
    void play() override { playing_ = true; }
    void pause() override { playing_ = false; }
    // Notes the request as well as jumping. The position does not run on while playing; it changes
    // through a seek or when a test sets it, which lets a test put the video ahead of or behind
    // the progress.
    void seekTo(qint64 ms) override {
        seeks.append(ms);
        position = ms;
    }
    bool playing() const override { return playing_; }
    qint64 positionMs() const override { return position; }
    qint64 durationMs() const override { return length_; }
    QImage frame() const override { return {}; }
    void dispose() override { disposed = true; }

    qint64 position = 0;
    QList<qint64> seeks;
    bool disposed = false;

private:
    qint64 length_;
    bool ready_ = false;
    bool playing_ = false;
};

// Gives each test two signed-in people with one direct chat between them, and a navigator to host
// the page under test. What one side does reaches the other when that side pulls.
class StatusViewerTest : public test::DevServerPeopleTest {
protected:
    Side ann, bob;
    qint64 chatId = 0;

    // The people come first because the chat needs their user ids, and the chat is on the server
    // before either session opens. Files and sound are redirected before any page can use them.
    void SetUp() override {
        DevServerPeopleTest::SetUp();
        ASSERT_TRUE(runtime.isValid());
        voice_files::setRootForTests(runtime.path());
        // GStreamer's fakesink throws the sound away, so no audio device is needed, and sync=true
        // still plays it out at the pace of the clock.
        video_io::setAudioSinkForTests(QStringLiteral("fakesink sync=true"));
        buildTheme(false);
        addPerson(ann, QStringLiteral("ann"));
        addPerson(bob, QStringLiteral("bob"));
        chatId = server.state().addChat(QStringLiteral("direct"), QString(), ann.userId, {bob.userId}).id;
        openSession(ann);
        openSession(bob);
    }
    // The order matters: the pages hold references to the sessions, so the navigator and its pages
    // are destroyed before the sides are closed. The manual clock and the redirected root are
    // shared by the whole process and are put back for the next test.
    void TearDown() override {
        hideToasts();
        navigator.reset();
        // The hook outlives the test, but the lambdas put there capture the test's locals by
        // reference, so it must be emptied.
        StatusVideo::playerFor = {};
        closeSide(ann);
        closeSide(bob);
        ClockTimer::useManualTimeForTest(false);
        video_io::setAudioSinkForTests({});
        voice_files::setRootForTests({});
        DevServerPeopleTest::TearDown();
    }

    // Each call makes a new navigator and destroys the one before with its pages. Widget pointers
    // taken from an earlier show() must not be used afterwards.
    void show(QWidget* page, QSize size = {900, 700}) {
        navigator = std::make_unique<Navigator>();
        navigator->push(page, QStringLiteral("home"));
        navigator->resize(size);
        navigator->show();
        screens::settle();
    }
    // Searches the widget tree anew each time, so null also tells a test that the viewer has
    // closed.
    StatusViewer* viewer() const { return navigator ? navigator->findChild<StatusViewer*>() : nullptr; }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // timeout it returns null, which a caller has to check before using the result.
    StatusViewer* waitForViewer() {
        StatusViewer* found = nullptr;
        EXPECT_TRUE(test::waitUntil([&] { return (found = viewer()) != nullptr; }));
        screens::settle();
        return found;
    }
    // A tap on the viewer at this x, half way down.
    void tapAt(StatusViewer* shown, int x) {
        QTest::mouseClick(shown, Qt::LeftButton, Qt::NoModifier, QPoint(x, shown->height() / 2));
    }
    // Looks the post up in that side's own session, so it shows what this person's device knows.
    // Without a match the answer is a null Json.
    Json stored(Side& side, const QString& sid) {
        for (const Json& record : side.session->statuses())
            if (json::string(record, "sid") == sid) return record;
        return {};
    }
    QString toastText() const { return currentPopup() ? currentPopup()->text() : QString(); }
    // Empty when the button is missing, as it is on another person's post.
    QString seenByText(StatusViewer* shown) {
        auto* button = shown->findChild<QAbstractButton*>(QStringLiteral("status-seen-by"));
        return button ? button->text() : QString();
    }
    // Counts any file in the folder, whatever its name. SetUp points the root at this test's own
    // temporary directory, so files of other tests do not disturb the answer.
    bool copiesLeft() { return !QDir(voice_files::folder()).entryList(QDir::Files).isEmpty(); }

    QTemporaryDir runtime;
    // Null until show() is called or the test makes one itself.
    std::unique_ptr<Navigator> navigator;
};

TEST_F(StatusViewerTest, BobWatchesAnnsPostsThroughRepliesWithAQuoteAndAnnSeesHimAmongTheViewers) {
    // With manual time the progress stands still until a test advances the clock, so the values
    // below can be checked exactly however slow the machine is.
    ClockTimer::useManualTimeForTest(true);
    const QDateTime start = Clock::now();
    // Ann: a text on a colour, a photo posted without a thumbnail, and a text on the default colour.
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("Off to the coast this weekend"), 0xFF1F7A6B, std::nullopt)), 1);
    // The posts are made a minute apart, so no two share a time and the indexes 0, 1 and 2 below
    // are definite.
    Clock::setNowForTest(start.addSecs(60));
    Session::StatusPostOptions photo;
    photo.photo = pngBytes(QColor(0x2D, 0x5B, 0x8A));
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("The view"), 0xFF3B3486, std::nullopt, photo)), 1);
    Clock::setNowForTest(start.addSecs(120));
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("Back on Monday"), 0xFF3B3486, std::nullopt)), 1);
    await(bob.session->pull());
    ASSERT_EQ(bob.session->statuses().size(), 3);
    // The program's clock runs on from here.
    ClockTimer::useManualTimeForTest(true);
    const QList<Json> posts = bob.session->statuses();
    QStringList sids;
    for (const Json& post : posts) sids << json::string(post, "sid");
    // The photo went out without a thumbnail, so the one found in the quote further down must have
    // been made from the picture itself.
    ASSERT_FALSE(posts[1]["m"].contains("th"));

    // A tap on Ann in Bob's row opens the viewer at her first post, which is marked seen at once.
    auto* section = new StatusSection(*bob.session);
    show(screens::page({section}, 900));
    section->strip()->entryWidget(QStringLiteral("ann"))->click();
    StatusViewer* shown = waitForViewer();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->index(), 0);
    // The mark is set asynchronously, so it is waited for. Bob's own stored copy is checked, not
    // the viewer.
    EXPECT_TRUE(test::waitUntil([&] { return json::flag(stored(bob, sids[0]), "seen"); }));
    EXPECT_TRUE(shown->progress()->running());
    EXPECT_EQ(shown->progress()->duration(), 6000ms);
    EXPECT_EQ(shown->findChild<QWidget*>(QStringLiteral("status-viewer-name"))->property("text").toString(), "@ann");
    EXPECT_EQ(shown->findChild<QAbstractButton*>(QStringLiteral("status-viewer-close"))->toolTip(), "Close");
    EXPECT_EQ(shown->findChild<QWidget*>(QStringLiteral("status-viewer-delete")), nullptr) << "only my posts can go";
    EXPECT_EQ(shown->findChild<QWidget*>(QStringLiteral("status-seen-by")), nullptr);
    auto* field = shown->findChild<TextField*>(QStringLiteral("status-reply"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->line()->placeholderText(), "Reply to @ann");
    ClockTimer::advanceForTest(3000ms);
    // 3000 of the 6000 ms have passed, which is half.
    EXPECT_NEAR(shown->progress()->value(), 0.5, 0.01);
    {
        const screens::Pair pair = screens::save(navigator.get(), QStringLiteral("status-viewer-text"));
        for (const char* key : {"status-viewer-name", "status-viewer-time"}) {
            auto* text = shown->findChild<QWidget*>(QString::fromLatin1(key));
            ASSERT_NE(text, nullptr) << key;
            // 4.5 to 1 is the least contrast WCAG AA accepts for text of normal size. Both themes
            // are measured, each on its own picture.
            EXPECT_GE(screens::textContrast(pair.light, text, navigator.get()), 4.5) << key << " light";
            EXPECT_GE(screens::textContrast(pair.dark, text, navigator.get()), 4.5) << key << " dark";
        }
    }

    // After 6 s the photo: its picture comes, the caption is smaller.
    ClockTimer::advanceForTest(3000ms);
    EXPECT_EQ(shown->index(), 1);
    EXPECT_TRUE(test::waitUntil([&] { return json::flag(stored(bob, sids[1]), "seen"); }));
    ASSERT_NE(shown->findChild<QWidget*>(QStringLiteral("status-viewer-picture")), nullptr);
    // The spinner must exist and be hidden. A missing spinner does not count as a loaded picture.
    ASSERT_TRUE(test::waitUntil([&] {
        QWidget* loading = shown->findChild<QWidget*>(QStringLiteral("status-viewer-picture-loading"));
        return loading && !loading->isVisible();
    }));
    EXPECT_FALSE(shown->findChild<QWidget*>(QStringLiteral("status-viewer-picture-broken"))->isVisible());
    screens::save(navigator.get(), QStringLiteral("status-viewer-photo"));

    // Holding stops the post; letting go runs it on from there.
    const QPoint middle(shown->width() / 2, shown->height() / 2);
    // Takes the progress off zero, so that a held value can be told from one that was started
    // again.
    ClockTimer::advanceForTest(1000ms);
    QTest::mousePress(shown, Qt::LeftButton, Qt::NoModifier, middle);
    // A press has to last kHold to become a hold. The clicks of tapAt pass no manual time between
    // press and release, so they remain taps.
    ClockTimer::advanceForTest(StatusViewer::kHold + 100ms);
    EXPECT_FALSE(shown->progress()->running());
    const double held = shown->progress()->value();
    // Ten seconds is longer than a post stays, so a post that was not really held would have moved
    // on by now.
    ClockTimer::advanceForTest(10'000ms);
    EXPECT_EQ(shown->index(), 1) << "a held post stays";
    EXPECT_DOUBLE_EQ(shown->progress()->value(), held);
    // The middle lies in the part where a tap goes forward. The index staying at 1 therefore
    // proves that the release of a hold is not also taken as a tap.
    QTest::mouseRelease(shown, Qt::LeftButton, Qt::NoModifier, middle);
    EXPECT_TRUE(shown->progress()->running());
    EXPECT_EQ(shown->index(), 1) << "letting go is not a tap";

    // Typing a reply holds the post; spaces alone send nothing.
    field = shown->findChild<TextField*>(QStringLiteral("status-reply"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->line()->placeholderText(), "Reply to @ann") << "every post of the entry has its field";
    field->line()->setFocus();
    EXPECT_FALSE(shown->progress()->running());
    const size_t rowsBefore = bob.rows(chatId).size();
    // Calling reply() directly gives the test something to wait for. If the spaces were sent, the
    // new row would be there before the count is compared.
    await(shown->reply(QStringLiteral("    ")));
    EXPECT_EQ(bob.rows(chatId).size(), rowsBefore);
    QTest::keyClicks(field->line(), QStringLiteral("Lovely view!"));
    screens::save(navigator.get(), QStringLiteral("status-viewer-reply-typed"));
    // Sending goes on in the background after the key press, so the toast marks its end and gets a
    // longer limit than the other waits.
    QTest::keyClick(field->line(), Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "Sent"; }, 15000)) << toastText().toStdString();
    EXPECT_TRUE(shown->progress()->running()) << "the post runs on after the reply";
    EXPECT_TRUE(field->text().isEmpty());
    hideToasts();

    // Ann gets an ordinary text whose reply quotes the photo, with a thumbnail made from it.
    await(ann.session->pull());
    // Read from Ann's side after her pull, so this checks what really went through the server and
    // not what Bob's viewer meant to send.
    const Json reply = ann.rowWithBody(chatId, QStringLiteral("Lovely view!"));
    ASSERT_TRUE(reply.is_object());
    ASSERT_TRUE(Msg(reply).reply()) << reply.dump();
    Json quote = *Msg(reply).reply();
    // The quote points to the post by its sid, carries the caption after "Status: ", and is marked
    // with "in" as belonging to a status and not to a chat message.
    EXPECT_EQ(quote["id"], sids[1].toStdString());
    EXPECT_EQ(quote["b"], "Status: The view");
    EXPECT_EQ(quote["in"], "status");
    ASSERT_TRUE(quote.contains("th"));
    const QImage thumb = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(quote["th"].get<std::string>())));
    // The 640 x 480 photo is scaled down with its 4:3 shape kept: 640 / 4 = 160 and 480 / 4 = 120.
    EXPECT_EQ(thumb.size(), QSize(160, 120));
    // A background colour and the video mark belong to other kinds of post, so a photo's quote has
    // neither.
    EXPECT_FALSE(quote.contains("bg"));
    EXPECT_FALSE(quote.contains("v"));

    // The quote in Ann's chat: the label beside the photo's still.
    {
        // The context below keeps a pointer into this optional, so it has to live until the row is
        // built.
        const std::optional<ChatInfo> chat = ann.session->chatById(chatId);
        ASSERT_TRUE(chat);
        BubbleContext context;
        context.chat = &*chat;
        context.myUsername = QStringLiteral("ann");
        context.windowWidth = 900;
        const BubbleRow row = buildBubbleRow(Msg(reply), context);
        ASSERT_TRUE(row.quote);
        EXPECT_EQ(row.quote->title, "Reply to a status");
        ASSERT_TRUE(row.quote->status);
        EXPECT_EQ(row.quote->status->still.size(), QSize(160, 120));
        // A bare widget that paints a single row, so the bubble can be pictured without opening a
        // whole chat.
        class BubbleView : public QWidget {
        public:
            explicit BubbleView(BubbleRow row) : m_row(std::move(row)) {}
        protected:
            void paintEvent(QPaintEvent*) override {
                QPainter painter(this);
                painter.fillRect(rect(), AppColors::chatBackground());
                // The bubble is measured for the same width it is painted in, the view less 16
                // pixels on each side: 640 - 32 = 608. With different widths the text could wrap
                // into a height that was not reserved.
                const QSize size = BubblePainter::sizeFor(m_row, width() - 32);
                BubblePainter::paint(&painter, QRect(QPoint(16, 24), QSize(width() - 32, size.height())), m_row, {});
            }
        private:
            BubbleRow m_row;
        };
        BubbleView view(row);
        screens::save(&view, QStringLiteral("status-viewer-quote-in-chat"), {640, 200});
    }

    // Back from the left third's last pixel, forward from its edge; forward on the last post closes.
    const int third = (shown->width() + 2) / 3;  // the first x that is not left of width / 3
    tapAt(shown, third - 1);
    EXPECT_EQ(shown->index(), 0);
    tapAt(shown, third);
    EXPECT_EQ(shown->index(), 1);
    tapAt(shown, third);
    EXPECT_EQ(shown->index(), 2);
    EXPECT_TRUE(test::waitUntil([&] { return json::flag(stored(bob, sids[2]), "seen"); }));
    screens::save(navigator.get(), QStringLiteral("status-viewer-text-default-colour"));
    tapAt(shown, shown->width() - 10);
    ASSERT_TRUE(test::waitUntil([&] { return viewer() == nullptr; }));
    // The row on the page underneath has to follow what was seen in the viewer without being built
    // again.
    EXPECT_TRUE(section->strip()->entryWidget(QStringLiteral("ann"))->entry().allSeen());

    // Opened again with every post seen, it starts at the first.
    section->strip()->entryWidget(QStringLiteral("ann"))->click();
    shown = waitForViewer();
    EXPECT_EQ(shown->index(), 0);
    // There is no post before the first, so a tap on the left restarts it. With the clock standing
    // still the progress is exactly 0.
    tapAt(shown, 0);
    EXPECT_EQ(shown->index(), 0);
    EXPECT_DOUBLE_EQ(shown->progress()->value(), 0.0) << "back on the first post starts it again";
    EXPECT_TRUE(shown->progress()->running());
    shown->findChild<QAbstractButton*>(QStringLiteral("status-viewer-close"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return viewer() == nullptr; }));

    // Ann's own posts: each was seen by Bob; the sheet names him with the time.
    await(ann.session->pull());
    for (const QString& sid : sids)
        EXPECT_TRUE(stored(ann, sid)["seen_by"].contains(std::to_string(chatId))) << sid.toStdString();
    auto* mine = new StatusSection(*ann.session);
    show(screens::page({mine}, 900));
    // A person's own posts stand in the strip under "me", and opening them gives the viewer with
    // deleting and viewers in place of the reply field.
    mine->strip()->entryWidget(QStringLiteral("me"))->click();
    shown = waitForViewer();
    EXPECT_EQ(shown->index(), 0);
    EXPECT_EQ(shown->findChild<QWidget*>(QStringLiteral("status-viewer-name"))->property("text").toString(), "My status");
    EXPECT_EQ(shown->findChild<QWidget*>(QStringLiteral("status-reply")), nullptr);
    EXPECT_EQ(shown->findChild<QAbstractButton*>(QStringLiteral("status-viewer-delete"))->toolTip(), "Delete");
    EXPECT_EQ(seenByText(shown), "Seen by 1");
    screens::save(navigator.get(), QStringLiteral("status-viewer-own"));
    shown->findChild<QAbstractButton*>(QStringLiteral("status-seen-by"))->click();
    QWidget* sheetTitle = nullptr;
    // The assignment inside the condition both ends the wait and leaves the found title for the
    // checks below.
    ASSERT_TRUE(test::waitUntil([&] { return (sheetTitle = navigator->findChild<QWidget*>(QStringLiteral("status-seen-title"))); }));
    screens::settle();
    EXPECT_FALSE(shown->progress()->running());
    EXPECT_EQ(sheetTitle->property("text").toString(), "Seen by 1");
    const QList<QWidget*> names = navigator->findChildren<QWidget*>(QStringLiteral("status-seen-name"));
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(names[0]->property("text").toString(), "@bob");
    // The value stored under the chat id is the time of viewing. The expected text is made by the
    // same function the sheet is compared with, so the check that it is not empty keeps two empty
    // texts from passing as equal.
    const QString at = json::string(stored(ann, sids[0])["seen_by"], std::to_string(chatId));
    EXPECT_EQ(navigator->findChild<QWidget*>(QStringLiteral("status-seen-time"))->property("text").toString(),
              StatusViewer::seenTime(at));
    EXPECT_FALSE(StatusViewer::seenTime(at).isEmpty());
    screens::save(navigator.get(), QStringLiteral("status-viewer-seen-by-sheet"));
    // Takes away just the sheet. The viewer below stays, and its progress is expected to go on by
    // itself.
    navigator->pop();
    ASSERT_TRUE(test::waitUntil([&] { return navigator->findChild<QWidget*>(QStringLiteral("status-seen-title")) == nullptr; }));
    EXPECT_TRUE(test::waitUntil([&] { return shown->progress()->running(); })) << "the post runs on after the sheet";
}

// On the last post, a click beside the reply field is no tap that closes the viewer, and a reply being
// written holds the post even when the progress is run on (a hold let go), so nothing closes under it.
TEST_F(StatusViewerTest, AReplyBeingWrittenOnTheLastPostKeepsTheViewerOpen) {
    // There is a single post here, so it is also the last one: any step forward, by a tap or by
    // time, would close the viewer and show up at once.
    ClockTimer::useManualTimeForTest(true);
    EXPECT_EQ(await(ann.session->postStatus(QStringLiteral("Only one"), 0xFF1F7A6B, std::nullopt)), 1);
    await(bob.session->pull());
    auto* section = new StatusSection(*bob.session);
    show(screens::page({section}, 900));
    section->strip()->entryWidget(QStringLiteral("ann"))->click();
    StatusViewer* shown = waitForViewer();
    ASSERT_NE(shown, nullptr);
    auto* field = shown->findChild<TextField*>(QStringLiteral("status-reply"));
    ASSERT_NE(field, nullptr);
    QWidget* bar = field->parentWidget();
    // Four pixels in from the bar's right end, which is where a tap on the post would go forward.
    // The assertion below makes sure the point misses the field, so it is the bar that has to
    // swallow the click.
    const QPoint beside = bar->mapTo(shown, QPoint(bar->width() - 4, bar->height() / 2));
    ASSERT_FALSE(field->geometry().contains(bar->mapFrom(shown, beside)));
    QTest::mouseClick(shown, Qt::LeftButton, Qt::NoModifier, beside);
    screens::settle();
    ASSERT_EQ(viewer(), shown) << "a click on the reply bar is no tap on the post";

    QTest::keyClicks(field->line(), QStringLiteral("Have fun"));
    // Without focus only the typed text is left to hold the post, which is the case to be checked.
    field->line()->clearFocus();
    const QPoint middle(shown->width() / 2, shown->height() / 3);
    QTest::mousePress(shown, Qt::LeftButton, Qt::NoModifier, middle);
    ClockTimer::advanceForTest(StatusViewer::kHold + 100ms);
    // Letting go of a hold normally runs the progress on. With ten more seconds passed, a post of
    // 6 s would have ended and closed the viewer, if the unsent text did not stop it.
    QTest::mouseRelease(shown, Qt::LeftButton, Qt::NoModifier, middle);
    ClockTimer::advanceForTest(10'000ms);
    screens::settle();
    ASSERT_EQ(viewer(), shown) << "the typed reply holds the post";
    EXPECT_FALSE(shown->progress()->running());
    EXPECT_EQ(field->text(), QStringLiteral("Have fun"));
    screens::save(navigator.get(), QStringLiteral("status-viewer-reply-held"));
    shown->findChild<QAbstractButton*>(QStringLiteral("status-viewer-close"))->click();
    ASSERT_TRUE(test::waitUntil([&] { return viewer() == nullptr; }));
}

TEST_F(StatusViewerTest, ViewsArrivingWhileOpenCountAndDeletingMovesToThePostBefore) {
    ClockTimer::useManualTimeForTest(true);
    const QDateTime start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        // The three posts get the times start, start + 60 s and start + 120 s, which fixes their
        // order.
        Clock::setNowForTest(start.addSecs(60 * i));
        await(ann.session->postStatus(QStringLiteral("Post %1").arg(i + 1), 0xFF7A2D5B, std::nullopt));
    }
    QList<Json> posts = ann.session->statuses();
    ASSERT_EQ(posts.size(), 3);
    ClockTimer::useManualTimeForTest(true);
    // The group holds the posts as they are at this moment, with nobody in seen_by. A count that
    // rises later must therefore come from the session and not from this list.
    StatusGroup own{QStringLiteral("me"), QStringLiteral("My status"), true, posts};
    auto* page = new StatusViewer(*ann.session, own);
    show(page);
    EXPECT_EQ(seenByText(page), "Not seen yet");
    // The sheet with nobody yet.
    page->findChild<QAbstractButton*>(QStringLiteral("status-seen-by"))->click();
    QWidget* nobody = nullptr;
    ASSERT_TRUE(test::waitUntil([&] { return (nobody = navigator->findChild<QWidget*>(QStringLiteral("status-seen-nobody"))); }));
    screens::settle();
    EXPECT_EQ(nobody->property("text").toString(), "Nobody yet");
    EXPECT_EQ(navigator->findChild<QWidget*>(QStringLiteral("status-seen-title"))->property("text").toString(), "Seen by");
    screens::save(navigator.get(), QStringLiteral("status-viewer-seen-by-nobody"));
    navigator->pop();
    ASSERT_TRUE(test::waitUntil([&] { return navigator->findChild<QWidget*>(QStringLiteral("status-seen-nobody")) == nullptr; }));

    // Bob sees the first post while Ann has it open: her count goes up without reopening.
    await(bob.session->pull());
    // Bob pulls first so that he has the post, then marks it. Ann's pull brings the mark to her,
    // and the open viewer has to take it up without being told by the test.
    await(bob.session->markStatusSeen(json::string(posts[0], "sid")));
    await(ann.session->pull());
    EXPECT_TRUE(test::waitUntil([&] { return seenByText(page) == "Seen by 1"; })) << seenByText(page).toStdString();

    // Deleting asks first; saying no runs the post on.
    tapAt(page, page->width() - 10);
    tapAt(page, page->width() - 10);
    ASSERT_EQ(page->index(), 2);
    page->findChild<QAbstractButton*>(QStringLiteral("status-viewer-delete"))->click();
    QAbstractButton* yes = nullptr;
    // Finds the confirming button by its text and requires it to be visible. It stores the match
    // in yes, so the variable has to be emptied before the search is used again.
    const auto findYes = [&] {
        for (QAbstractButton* button : navigator->findChildren<QAbstractButton*>())
            if (button->text() == "Delete" && button->isVisible()) yes = button;
        return yes != nullptr;
    };
    ASSERT_TRUE(test::waitUntil(findYes));
    screens::settle();
    EXPECT_FALSE(page->progress()->running());
    screens::save(navigator.get(), QStringLiteral("status-viewer-delete-confirm"));
    // Taking the question away without pressing its button counts as no: the progress runs again
    // and the three posts remain.
    navigator->pop();
    ASSERT_TRUE(test::waitUntil([&] { return page->progress()->running(); }));
    ASSERT_EQ(ann.session->statuses().size(), 3);

    // Deleting the last of three shows the second.
    page->findChild<QAbstractButton*>(QStringLiteral("status-viewer-delete"))->click();
    // The pointer still refers to the button of the question that was closed. Left in place it
    // would end the wait at once, before the new question is shown.
    yes = nullptr;
    ASSERT_TRUE(test::waitUntil(findYes));
    yes->click();
    // The list shrinks when the deletion is done. Index 2 no longer exists, so the viewer shows
    // index 1 with "Post 2" and runs it.
    ASSERT_TRUE(test::waitUntil([&] { return page->items().size() == 2; }));
    EXPECT_EQ(page->index(), 1);
    EXPECT_EQ(json::string(page->items()[1], "b"), "Post 2");
    EXPECT_TRUE(page->progress()->running());
    EXPECT_EQ(ann.session->statuses().size(), 2);
    hideToasts();
}

TEST_F(StatusViewerTest, DeletingTheOnlyPostClosesTheViewer) {
    await(ann.session->postStatus(QStringLiteral("Only one"), 0xFF3B3486, std::nullopt));
    // A plain page below the viewer gives it something to return to, so one remaining route at the
    // end means that the viewer alone was taken away.
    auto* home = new QWidget;
    show(home);
    StatusGroup own{QStringLiteral("me"), QStringLiteral("My status"), true, ann.session->statuses()};
    auto* page = new StatusViewer(*ann.session, own);
    QPointer<StatusViewer> guard(page);
    bool finished = false;
    QObject::connect(page, &StatusViewer::finished, [&] { finished = true; });
    // Opened as a route of its own, unlike the tests that show the viewer as the home page,
    // because here its leaving the navigator is checked.
    navigator->push(page, QStringLiteral("status-viewer"), RouteKind::FullscreenDialog);
    screens::settle();
    page->findChild<QAbstractButton*>(QStringLiteral("status-viewer-delete"))->click();
    QAbstractButton* yes = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        for (QAbstractButton* button : navigator->findChildren<QAbstractButton*>())
            if (button->text() == "Delete" && button->isVisible()) yes = button;
        return yes != nullptr;
    }));
    yes->click();
    // With no post left there is nothing to step to, so the viewer reports that it has finished
    // and then its route goes. Both come asynchronously and are waited for in turn.
    ASSERT_TRUE(test::waitUntil([&] { return finished; }));
    EXPECT_TRUE(ann.session->statuses().isEmpty());
    EXPECT_TRUE(test::waitUntil([&] { return navigator->routes().size() == 1; }));
    hideToasts();
}

TEST_F(StatusViewerTest, PostsWithoutAChatOrWithABrokenPictureAndAnEmptyGroup) {
    ClockTimer::useManualTimeForTest(true);
    // Another person's posts: a text without a colour and without a chat, and a photo that is not there.
    const Json text{{"sid", "t1"}, {"b", "No chat here"}, {"at", "2026-12-19T08:00:00Z"}};
    // This post has a chat, so it can be replied to, but the server has no media under its id and
    // the download must fail.
    const Json photo{{"sid", "p1"}, {"b", ""}, {"chat_id", chatId}, {"m", {{"media_id", "missing"}, {"key", "k"}}}};
    auto* page = new StatusViewer(*bob.session, StatusGroup{QStringLiteral("cy"), QStringLiteral("Cy"), false, {text, photo}});
    show(page);
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("status-reply")), nullptr) << "no chat, no reply";
    const QImage picture = page->grab().toImage();
    // A point near the bottom left corner lies clear of the words, so it shows the background. The
    // post names no colour, and the default one is expected.
    EXPECT_EQ(picture.pixelColor(4, picture.height() - 4), QColor::fromRgba(0xFF3B3486));
    auto* words = page->findChild<QWidget*>(QStringLiteral("status-viewer-text"));
    // Words that stand alone are set at 28 points. As a caption to a picture they get 18, which is
    // checked after the step to the photo.
    EXPECT_EQ(words->font().pointSizeF(), AppFonts::font(28, QFont::Bold).pointSizeF());
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("status-viewer-time"))->property("text").toString().isEmpty());

    // The very last column still belongs to the forward part.
    tapAt(page, page->width() - 1);
    ASSERT_EQ(page->index(), 1);
    EXPECT_NE(page->findChild<QWidget*>(QStringLiteral("status-reply")), nullptr);
    // The failed download is reported by its own widget, which may exist beforehand, so being
    // visible is what counts.
    ASSERT_TRUE(test::waitUntil([&] {
        QWidget* broken = page->findChild<QWidget*>(QStringLiteral("status-viewer-picture-broken"));
        return broken && broken->isVisible();
    }));
    EXPECT_TRUE(page->progress()->running()) << "a picture that cannot come does not hold the post";
    EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("status-viewer-text"))->font().pointSizeF(),
              AppFonts::font(18, QFont::Bold).pointSizeF());
    screens::save(navigator.get(), QStringLiteral("status-viewer-photo-broken"));

    // With no posts at all: an empty black page.
    auto* empty = new StatusViewer(*bob.session, StatusGroup{QStringLiteral("dan"), QStringLiteral("Dan"), false, {}});
    show(empty);
    const QImage blank = empty->grab().toImage();
    EXPECT_EQ(blank.pixelColor(blank.width() / 2, blank.height() / 2), QColor(Qt::black));
    // Nothing is expected of this tap except that it does no harm: there is no post to step to and
    // no index that would be valid.
    tapAt(empty, empty->width() - 1);
}

// ---- Video posts ----

class StatusVideoPostTest : public StatusViewerTest {
protected:
    // Ann posts the video; Bob has it. Answers Bob's copy of the post.
    Json postVideo(const QByteArray& clip, std::optional<QString> ext, QString caption = {}) {
        Session::StatusPostOptions options;
        options.video = clip;
        options.ext = std::move(ext);
        // The post claims 2 s whatever the clip holds. The tests below expect other lengths, so
        // the time a post stays has to come from the player and not from this number.
        options.ms = 2000;
        const std::optional<QByteArray> still = pngBytes(QColor(0x8A, 0x4B, 0x2A), {160, 120});
        EXPECT_EQ(await(ann.session->postStatus(caption, 0xFF16161D, still, options)), 1);
        await(bob.session->pull());
        EXPECT_FALSE(bob.session->statuses().isEmpty());
        // last() must not be called on an empty list, so after a failed pull the answer is a null
        // Json and the test goes on to report it.
        return bob.session->statuses().isEmpty() ? Json() : bob.session->statuses().last();
    }
    // The false marks the posts as another person's, so the viewer offers a reply and no deleting.
    StatusGroup annWith(const QList<Json>& posts) {
        return StatusGroup{QStringLiteral("ann"), QStringLiteral("@ann"), false, posts};
    }
};

TEST_F(StatusVideoPostTest, NamesOfTheCopy) {
    // The extension is put in lower case, so "MOV" becomes "mov". One letter is too short and the
    // six characters of "webm12" are too long; both fall back to mp4, as does a post without an
    // extension.
    EXPECT_EQ(StatusVideo::nameOf(Json{{"media_id", "m1"}, {"ext", "MOV"}}), "status-m1.mov");
    EXPECT_EQ(StatusVideo::nameOf(Json{{"media_id", "m1"}, {"ext", "x"}}), "status-m1.mp4");
    EXPECT_EQ(StatusVideo::nameOf(Json{{"media_id", "m1"}, {"ext", "webm12"}}), "status-m1.mp4");
    EXPECT_EQ(StatusVideo::nameOf(Json{{"media_id", "m1"}}), "status-m1.mp4");
}

TEST_F(StatusVideoPostTest, TheRealVideoPlaysItsFramesAndItsCopyIsGoneAfter) {
    // This test stays on the real clock, because a real clip is decoded and has to play at its own
    // speed.
    const QByteArray clip = test::makeTestVideo(60);
    ASSERT_FALSE(clip.isEmpty());
    const Json post = postVideo(clip, QStringLiteral("MOV"), QStringLiteral("Waves"));
    QStringList names;
    QStringList copies;
    // Lets the real player be made but notes the name it was asked for and the path of its copy.
    // The path is read here, before the player is handed over, so the file can still be looked for
    // once the player is gone.
    StatusVideo::playerFor = [&](const QByteArray& bytes, const QString& name, bool mix) {
        names << name;
        std::unique_ptr<VideoPlayer> player = video_io::controllerFor(bytes, name, mix);
        copies << player->copyPath();
        return player;
    };
    auto* page = new StatusViewer(*bob.session, annWith({post}));
    show(page);
    // Until the video is ready: the still under the spinner, and the progress waits at 0.
    EXPECT_FALSE(page->progress()->running());
    EXPECT_DOUBLE_EQ(page->progress()->value(), 0.0);
    auto* video = page->findChild<StatusVideo*>();
    ASSERT_NE(video, nullptr);
    EXPECT_TRUE(video->hasStill());
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("status-video-still"))->isVisible());
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("status-video-loading"))->isVisible());
    screens::save(navigator.get(), QStringLiteral("status-viewer-video-loading"));

    // The video has to be downloaded, decrypted as needed and opened first, hence the longer
    // limit. Once the player is there, the progress may start.
    ASSERT_TRUE(test::waitUntil([&] { return video->player() != nullptr; }, 15000));
    EXPECT_EQ(names, QStringList{QStringLiteral("status-") + json::string(post["m"], "media_id") + ".mov"});
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(QFileInfo(copies[0]).fileName().endsWith(".mov"));
    EXPECT_TRUE(page->progress()->running());
    // A container's length seldom matches to the millisecond, so 150 ms either way are allowed.
    EXPECT_NEAR(double(page->progress()->duration().count()), 6000, 150) << "the post stays for the video's length";
    QWidget* playing = page->findChild<QWidget*>(QStringLiteral("status-video-playing"));
    EXPECT_TRUE(playing->isVisible());
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("status-video-still"))->isVisible());
    // A frame has to be there before the first picture is taken. Otherwise the change from nothing
    // to the first frame would pass for movement.
    ASSERT_TRUE(test::waitUntil([&] { return !video->player()->frame().isNull(); }));
    const QImage first = playing->grab().toImage();
    ASSERT_TRUE(test::waitUntil([&] { return playing->grab().toImage() != first; })) << "the picture moves";
    screens::save(navigator.get(), QStringLiteral("status-viewer-video-playing"));

    // The video ends with its post, the viewer closes and the copy goes.
    bool finished = false;
    QObject::connect(page, &StatusViewer::finished, [&] { finished = true; });
    ASSERT_TRUE(test::waitUntil([&] { return finished; }, 15000));
    // Destroying the navigator destroys the page and with it the player that owns the copy. The
    // file may go a little later, so its absence is waited for.
    navigator.reset();
    EXPECT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(copies[0]); }));
    EXPECT_FALSE(copiesLeft());
}

TEST_F(StatusVideoPostTest, TheProgressLeadsAScriptedPlayer) {
    ClockTimer::useManualTimeForTest(true);
    // These bytes are no video. They just have to survive upload and download, since the scripted
    // player never looks at them. The one-letter extension leads to an .mp4 name.
    const Json post = postVideo(QByteArray(2048, 'v'), QStringLiteral("x"));
    const Json text{{"sid", "t-after"}, {"b", "After the video"}, {"chat_id", chatId}};
    // The player belongs to the video view, so the test watches it through a QPointer, which turns
    // null when the view deletes it.
    struct Made {
        QString name;
        QPointer<ScriptedPlayer> player;
    };
    QList<Made> made;
    // The hook reads this by reference each time it makes a player, so changing it later gives the
    // next player another length.
    qint64 length = 90'000;
    StatusVideo::playerFor = [&](const QByteArray&, const QString& name, bool mix) -> std::unique_ptr<VideoPlayer> {
        EXPECT_FALSE(mix);
        auto player = std::make_unique<ScriptedPlayer>(length);
        made.append({name, player.get()});
        return player;
    };
    auto* page = new StatusViewer(*bob.session, annWith({post, text}));
    show(page);
    ASSERT_TRUE(test::waitUntil([&] { return !made.isEmpty() && made[0].player && made[0].player->playing(); }));
    EXPECT_EQ(made[0].name, QStringLiteral("status-") + json::string(post["m"], "media_id") + ".mp4");
    ScriptedPlayer& player = *made[0].player;
    // The player reports 90'000 ms, but a status stays for a minute at most.
    EXPECT_EQ(page->progress()->duration(), 60'000ms) << "a 90 s video stays for 60 s";

    // Holding pauses the video within one pacing step; letting go plays it on.
    const QPoint middle(page->width() / 2, page->height() / 2);
    QTest::mousePress(page, Qt::LeftButton, Qt::NoModifier, middle);
    ClockTimer::advanceForTest(StatusViewer::kHold);
    EXPECT_FALSE(page->progress()->running());
    // The video is not paused in the same moment as the progress. It follows at its next pacing
    // step, so one kPace has to pass before its state is checked, and the same goes for playing
    // on.
    ClockTimer::advanceForTest(StatusVideo::kPace);
    EXPECT_FALSE(player.playing());
    QTest::mouseRelease(page, Qt::LeftButton, Qt::NoModifier, middle);
    ClockTimer::advanceForTest(StatusVideo::kPace);
    EXPECT_TRUE(player.playing());

    // Back on the first post: the progress starts again and the video, then ahead, jumps back.
    ClockTimer::advanceForTest(5000ms);
    // The scripted position does not move by itself, so it is set to where a real video would be
    // after 5 s. The tap then puts the progress at 0 and leaves the video 5 s ahead.
    player.position = 5000;
    tapAt(page, 0);
    EXPECT_DOUBLE_EQ(page->progress()->value(), 0.0);
    ClockTimer::advanceForTest(StatusVideo::kPace);
    ASSERT_FALSE(player.seeks.isEmpty());
    // The seek goes to where the progress stands at that step, and by then it has run a little, so
    // a small value is accepted instead of exactly 0.
    EXPECT_LE(player.seeks.last(), 250);
    // A video behind the progress is never pushed forward.
    player.seeks.clear();
    player.position = 0;
    ClockTimer::advanceForTest(3000ms);
    EXPECT_TRUE(player.seeks.isEmpty());

    // Moving on releases the player.
    tapAt(page, page->width() - 1);
    EXPECT_EQ(page->index(), 1);
    // From here on the reference player points to a deleted object and must not be used.
    EXPECT_TRUE(test::waitUntil([&] { return made[0].player.isNull(); })) << "the player is dropped with its view";

    // A player without a length keeps the post for 6 s.
    length = 0;
    tapAt(page, 0);
    ASSERT_TRUE(test::waitUntil([&] { return made.size() == 2 && made[1].player && made[1].player->playing(); }));
    EXPECT_EQ(page->progress()->duration(), 6000ms);
}

TEST_F(StatusVideoPostTest, AVideoThatCannotComeFailsAndMovesOnAfterSixSeconds) {
    ClockTimer::useManualTimeForTest(true);
    int players = 0;
    StatusVideo::playerFor = [&](const QByteArray&, const QString&, bool) -> std::unique_ptr<VideoPlayer> {
        ++players;
        return nullptr;
    };
    // The kind makes this a video post, its media id is unknown to the server, and there is no
    // "th", so there is no still to show while waiting.
    const Json gone{{"sid", "v-gone"}, {"chat_id", chatId}, {"m", {{"media_id", "missing"}, {"key", "k"}, {"kind", "video"}}}};
    const Json after{{"sid", "t-next"}, {"b", "Next"}, {"chat_id", chatId}};
    auto* page = new StatusViewer(*bob.session, annWith({gone, after}));
    // The page is not shown yet, and isVisible() is false for every widget of an unshown window.
    // isHidden() tells which ones were hidden on purpose.
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("status-video-loading"))->isHidden())
        << "without a still only the spinner shows";
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("status-video-still"))->isHidden());
    show(page);
    auto* video = page->findChild<StatusVideo*>();
    ASSERT_TRUE(test::waitUntil([&] { return video->failed(); }, 15000));
    // The failure comes from the download, so the hook that makes players is not reached.
    EXPECT_EQ(players, 0);
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("status-video-failed"))->isVisible());
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("status-video-loading"))->isVisible());
    EXPECT_EQ(page->progress()->duration(), 6000ms);
    EXPECT_TRUE(page->progress()->running());
    screens::save(navigator.get(), QStringLiteral("status-viewer-video-failed"));
    // A failed video stays for the usual 6 s, and exactly that much time takes the viewer to the
    // next post.
    ClockTimer::advanceForTest(6000ms);
    EXPECT_EQ(page->index(), 1);
}

TEST_F(StatusVideoPostTest, ClosingWhileTheVideoDownloadsLeavesNoPlayerAndNoCopy) {
    const Json post = postVideo(test::makeTestVideo(10), QStringLiteral("webm"));
    int players = 0;
    StatusVideo::playerFor = [&](const QByteArray& bytes, const QString& name, bool mix) {
        ++players;
        return video_io::controllerFor(bytes, name, mix);
    };
    auto* page = new StatusViewer(*bob.session, annWith({post}));
    // Shown and closed before the event loop runs again: the download the page started at once is still on
    // its way (a loaded machine could otherwise finish it while a settling wait runs).
    navigator = std::make_unique<Navigator>();
    navigator->push(page, QStringLiteral("home"));
    navigator->resize(900, 700);
    navigator->show();
    // Destroys the page while its download is pending. When the result arrives, there is no view
    // left to play it, so no player may be made and no file written.
    navigator.reset();
    // The download the viewer started has ended by the time one started after it has.
    EXPECT_TRUE(await(bob.session->statusVideo(post["m"])).has_value());
    // Gives whatever the first download still has queued a chance to run before the counts are
    // checked, so a late player would be noticed.
    screens::settle();
    EXPECT_EQ(players, 0);
    EXPECT_FALSE(copiesLeft());
}

// ---- Faces and quote pictures ----

TEST(StatusFace, WordSizesAndTheStillCache) {
    // Four characters still fit in the large size, and the fifth brings the small one. Each of
    // these emoji takes two UTF-16 units, so a plain QString length would count 8 and choose 8
    // points.
    EXPECT_EQ(status_face::textPoints(QStringLiteral("Hiya")), 14);
    EXPECT_EQ(status_face::textPoints(QStringLiteral("Hello")), 8);
    EXPECT_EQ(status_face::textPoints(QStringLiteral("😀😀😀😀")), 14) << "counted in code points";

    const QByteArray png = pngBytes(Qt::red, {16, 16});
    QImage canvas(60, 60, QImage::Format_ARGB32);
    QPainter painter(&canvas);
    // The faces share one picture and one media id and differ in their sid alone. That each new
    // one is decoded again shows that the cache goes by the post, not by the picture.
    const auto draw = [&](int i) {
        const Json post{{"sid", QStringLiteral("face-%1").arg(i).toStdString()},
                        {"m", {{"media_id", "x"}, {"th", png.toBase64().toStdString()}}}};
        status_face::paint(painter, QRectF(5, 5, 50, 50), &post, false, QStringLiteral("Ann"));
    };
    // The counter belongs to the whole process and may have been raised by earlier tests, so the
    // checks compare with its value at this point.
    const int before = status_face::stillsDecodedForTests();
    draw(0);
    draw(0);
    EXPECT_EQ(status_face::stillsDecodedForTests(), before + 1) << "drawn again from the cache";
    for (int i = 1; i <= 64; ++i) draw(i);
    // One decoding for face 0 and 64 for the others make 65. The cache holds 64 stills, so the
    // last of them pushes out face 0, and drawing that once more makes 66.
    EXPECT_EQ(status_face::stillsDecodedForTests(), before + 65);
    draw(0);
    EXPECT_EQ(status_face::stillsDecodedForTests(), before + 66) << "the first went when the 65th came";
}

TEST(StatusQuotePicture, WhatAQuotedReplyShowsBesideItsText) {
    const QByteArray png = pngBytes(Qt::blue, {20, 20});
    const std::string th = png.toBase64().toStdString();
    EXPECT_FALSE(StatusQuotePicture::of(Json{{"b", "plain reply"}})) << "an ordinary reply is its text alone";
    // Marked as a status but with neither a colour nor a still, there is nothing to show beside
    // the text. A still that cannot be decoded counts as none.
    EXPECT_FALSE(StatusQuotePicture::of(Json{{"in", "status"}, {"b", "📷 Status"}}));
    EXPECT_FALSE(StatusQuotePicture::of(Json{{"in", "status"}, {"th", "not base64 at all!"}}));
    // The still is unreadable here too, but the colour alone is enough for an answer, and it comes
    // through unchanged with its alpha.
    const auto colour = StatusQuotePicture::of(Json{{"in", "status"}, {"bg", 0xFF1F7A6B}, {"th", "%%"}});
    ASSERT_TRUE(colour);
    EXPECT_EQ(colour->colour, 0xFF1F7A6Bu);
    const auto video = StatusQuotePicture::of(Json{{"in", "status"}, {"th", th}, {"v", true}});
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->video);
    EXPECT_EQ(video->still.size(), QSize(20, 20));
    // The video case above has already decoded this same "th", so asking again without the video
    // mark must leave the counter as it is. The still is found by its data, whatever else the
    // quote says.
    const int decoded = StatusQuotePicture::decodedForTests();
    StatusQuotePicture::of(Json{{"in", "status"}, {"th", th}});
    EXPECT_EQ(StatusQuotePicture::decodedForTests(), decoded) << "a still is decoded once";
}

}  // namespace
