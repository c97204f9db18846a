// The full-screen viewers: the photo zoomed to at most five times and dragged no further than its edges,
// its heading, and the video page playing a generated video from a private copy that goes with the page;
// a video that is not on the server or cannot play says so.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QPointer>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>

#include "core/media/video_io.h"
#include "core/media/voice_files.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/test_video.h"
#include "ui/chat/attach/photo_viewer.h"
#include "ui/kit/navigator.h"
#include "ui/kit/round_button.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

using namespace std::chrono_literals;

namespace {

// Each test gets a window of its own and a temporary folder as the root for private copies, so
// counting the files there tells exactly what its pages left behind. The root and the audio sink
// are settings outside the fixture, which is why TearDown puts both back.
class MediaViewerTest : public ::testing::Test {
protected:
    QTemporaryDir runtime;
    std::unique_ptr<Navigator> window;

    void SetUp() override {
        buildTheme(false);
        voice_files::setRootForTests(runtime.path());
        // This GStreamer sink throws the sound away, so no audio device is needed, while sync=true
        // keeps it to the clock and playback runs at its normal speed.
        video_io::setAudioSinkForTests(QStringLiteral("fakesink sync=true"));
        window = std::make_unique<Navigator>();
        window->push(new QWidget, QStringLiteral("home"));
        window->resize(800, 600);
        window->show();
    }
    void TearDown() override {
        // The order matters. The window goes first, because its pages hold the copies; then the
        // copies get time to disappear; and only then is the root reset, since copies() looks in
        // the folder that depends on it.
        window.reset();
        screens::settle();
        test::waitUntil([&] { return copies().isEmpty(); }, 4000);
        video_io::setAudioSinkForTests({});
        voice_files::setRootForTests({});
    }
    // The private copies that are there now.
    QStringList copies() const {
        const QString folder = voice_files::folder();
        // An empty folder name has to be caught here, because QDir takes an empty path as the
        // working directory and would list unrelated files.
        return folder.isEmpty() ? QStringList() : QDir(folder).entryList(QDir::Files);
    }
    // The page is in the window before loading starts, so its spinner and status can be seen from
    // the beginning. Without a save action the page has no Save button.
    VideoScreen* openVideo(VideoScreen::Fetch fetch, std::function<void()> save = {}) {
        auto* page = new VideoScreen(QStringLiteral("walk.webm"), QStringLiteral("Ann Lee"), QStringLiteral("Today at 10:04"),
                                     std::move(save));
        window->push(page, QStringLiteral("VideoScreen"), RouteKind::FullscreenDialog);
        page->load(std::move(fetch));
        return page;
    }
    static VideoScreen::Fetch bytes(std::optional<QByteArray> given) {
        // The coroutine reads the value from the lambda object, not from its own frame. It does
        // not wait for anything, and QCoro starts a task at once, so the value has been read by
        // the time the call returns. No value stands for a video the server does not have.
        return [given]() -> QCoro::Task<std::optional<QByteArray>> { co_return given; };
    }
};

TEST_F(MediaViewerTest, ThePhotoZoomsUpToFiveTimesAndMovesOnlyWhileLargerThanTheView) {
    auto* page = new PhotoScreen(screens::png({1200, 800}, QColor(0x3b, 0x34, 0x86)), QStringLiteral("Ann Lee"),
                                 QStringLiteral("Yesterday at 18:30"), {});
    window->push(page, QStringLiteral("PhotoScreen"), RouteKind::FullscreenDialog);
    screens::settle();
    EXPECT_EQ(page->saveButton(), nullptr) << "no save action, no Save";
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("viewer-who"))->text(), "Ann Lee");
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("viewer-when"))->text(), "Yesterday at 18:30");
    screens::save(window.get(), QStringLiteral("media-viewer-photo-fitted"), {800, 600});

    ZoomPhoto* photo = page->photo();
    // The move is built by hand with the left button among the held ones and none as its cause,
    // which is how Qt describes a move during a press. The target may lie far outside the photo.
    auto drag = [&](QPoint by) {
        const QPoint from = photo->rect().center();
        QTest::mousePress(photo, Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(from + by), photo->mapToGlobal(QPointF(from + by)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(photo, &move);
        QTest::mouseRelease(photo, Qt::LeftButton, {}, from + by);
    };
    drag({200, 100});
    EXPECT_EQ(photo->offset(), QPointF()) << "a fitted photo stays put";
    // Zoom is held between 1, where the photo fits the view, and the maximum: 9 comes down to
    // kMaxZoom and 0.2 comes up to 1.
    page->setZoom(9);
    EXPECT_DOUBLE_EQ(page->zoom(), PhotoScreen::kMaxZoom);
    page->setZoom(0.2);
    EXPECT_DOUBLE_EQ(page->zoom(), 1.0);
    page->setZoom(2);
    // In a window of 800 by 600 a drag of 5000 runs into the limit for certain, whatever the exact
    // size of the view.
    drag({5000, 5000});
    const QPointF moved = photo->offset();
    EXPECT_GT(moved.x(), 0);
    EXPECT_GT(moved.y(), 0);
    // A longer drag from the place already reached changes nothing, so the first one had stopped
    // at the limit and not just where the mouse did.
    drag({6000, 6000});
    EXPECT_EQ(photo->offset(), moved) << "no further than the edges";
    screens::save(window.get(), QStringLiteral("media-viewer-photo-zoomed"), {800, 600});
}

TEST_F(MediaViewerTest, TheVideoPlaysFromAPrivateCopyThatGoesWithThePage) {
    const QByteArray clip = test::makeTestVideo(30);
    ASSERT_FALSE(clip.isEmpty());
    VideoScreen* page = openVideo(bytes(clip));
    // A player alone is not enough: the shape and the controls are checked below, so the wait goes
    // on until the first picture has been decoded.
    ASSERT_TRUE(test::waitUntil([&] { return page->player() && !page->player()->frame().isNull(); }, 10000));
    EXPECT_TRUE(page->player()->playing());
    EXPECT_TRUE(page->status().isEmpty());
    EXPECT_EQ(copies().size(), 1);
    // The copy's name is built from the video's name, here walk.webm.
    EXPECT_TRUE(copies().value(0).startsWith("play-walk")) << copies().value(0).toStdString();
    EXPECT_EQ(page->saveButton(), nullptr);
    EXPECT_FALSE(page->spinner()->isVisible());
    const QRect box = page->videoBox();
    // The test video is 4 to 3. The small tolerance allows for a box measured in whole pixels.
    EXPECT_NEAR(double(box.width()) / box.height(), 4.0 / 3.0, 0.01) << "the picture keeps its shape";
    EXPECT_TRUE(page->seekBar()->isVisible());
    EXPECT_EQ(page->seekBar()->geometry().bottom(), box.bottom()) << "the progress runs along the picture's lower edge";
    EXPECT_FALSE(page->playButton()->isVisible()) << "no play mark while it plays";
    screens::save(window.get(), QStringLiteral("status-tools-video-playing"), {800, 600});

    // A tap on the picture pauses it and shows the play mark; a tap on the mark plays on.
    QTest::mouseClick(page, Qt::LeftButton, {}, box.center() + QPoint(box.width() / 4, 0));
    // The tap was placed a quarter of the picture's width to the right of its centre, so it landed
    // on the picture itself.
    EXPECT_FALSE(page->player()->playing());
    EXPECT_TRUE(page->playButton()->isVisible());
    EXPECT_TRUE(box.contains(page->playButton()->geometry().center()));
    screens::save(window.get(), QStringLiteral("status-tools-video-paused"), {800, 600});
    QTest::mouseClick(page->playButton(), Qt::LeftButton);
    EXPECT_TRUE(page->player()->playing());
    EXPECT_FALSE(page->playButton()->isVisible());

    // Pressing on the progress seeks, and is no tap on the picture.
    page->player()->pause();
    // The player was paused first. If this click also counted as a tap on the picture, it would
    // start playing again, and the next check would fail.
    QTest::mouseClick(page->seekBar(), Qt::LeftButton, {}, QPoint(page->seekBar()->width() * 3 / 4, 8));
    EXPECT_FALSE(page->player()->playing());
    // A paused player does not move on by itself, so only the seek can bring it past 1800 ms.
    ASSERT_TRUE(test::waitUntil([&] { return page->player()->positionMs() > 1'800; }, 5000))
        << page->player()->positionMs();

    // A second page of the same video plays from a copy of its own.
    VideoScreen* again = openVideo(bytes(clip));
    ASSERT_TRUE(test::waitUntil([&] { return again->player() != nullptr; }, 10000));
    EXPECT_EQ(copies().size(), 2);
    // With separate files, closing one page cannot take the video away from the other.
    EXPECT_NE(again->player()->copyPath(), page->player()->copyPath());
    // The newer page closes first and then the older one. Both page pointers are dead after this,
    // so only the folder is checked.
    window->close(window->top(), {});
    window->close(window->top(), {});
    screens::settle();
    EXPECT_TRUE(test::waitUntil([&] { return copies().isEmpty(); }, 4000)) << copies().join(u' ').toStdString();
}

TEST_F(MediaViewerTest, AVideoThatIsNotThereOrCannotPlaySaysSoAndLeavesNoCopy) {
    int saved = 0;
    // The fetch gives no bytes, yet a save action is passed in: the Save button depends on the
    // action and not on whether the video could be loaded.
    VideoScreen* gone = openVideo(bytes(std::nullopt), [&] { ++saved; });
    ASSERT_TRUE(test::waitUntil([&] { return !gone->status().isEmpty(); }, 5000));
    EXPECT_EQ(gone->status(), "The video isn't on the server any more.");
    EXPECT_FALSE(gone->player());
    EXPECT_FALSE(gone->playButton()->isVisible());
    EXPECT_FALSE(gone->spinner()->isVisible());
    ASSERT_EQ(gone->saveButton(), gone->findChild<QAbstractButton*>(QStringLiteral("video-save")));
    gone->saveButton()->click();
    EXPECT_EQ(saved, 1);
    screens::save(window.get(), QStringLiteral("status-tools-video-gone"), {800, 600});

    // These bytes arrive but are no video, so the failure comes from playing and not from
    // fetching, and has another message. Only its start is compared, because the reason after it
    // can differ.
    VideoScreen* broken = openVideo(bytes(QByteArray(4096, 'x')));
    ASSERT_TRUE(test::waitUntil([&] { return !broken->status().isEmpty(); }, 10000));
    EXPECT_TRUE(broken->status().startsWith("Can't play this video here: ")) << broken->status().toStdString();
    EXPECT_FALSE(broken->player());
    screens::save(window.get(), QStringLiteral("status-tools-video-error"), {800, 600});
    // Both pages are still open here, so the copy has to go when playing fails and not only when
    // its page closes.
    EXPECT_TRUE(test::waitUntil([&] { return copies().isEmpty(); }, 4000));
}

TEST_F(MediaViewerTest, ClosingThePageWhileTheVideoDownloadsLeavesNoPlayerAndNoCopy) {
    const QByteArray clip = test::makeTestVideo(10);
    bool arrived = false;
    bool released = false;
    // The download is held back until the test sets released, which lets the page be closed at a
    // moment when the bytes are certain not to have come.
    VideoScreen* page = openVideo([&]() -> QCoro::Task<std::optional<QByteArray>> {
        while (!released) {
            QCoro::Task<void> pause = QCoro::sleepFor(10ms);
            co_await pause;
        }
        arrived = true;
        co_return clip;
    });
    // This turns null when the page is destroyed, which the plain pointer cannot show.
    QPointer<VideoScreen> guard(page);
    screens::settle();
    EXPECT_TRUE(page->spinner()->isVisible()) << "a spinner while the bytes come";
    EXPECT_TRUE(page->status().isEmpty());
    screens::save(window.get(), QStringLiteral("status-tools-video-loading"), {800, 600});
    window->close(window->top(), {});
    screens::settle();
    // The page must be gone before the bytes are let through. Otherwise the test would only cover
    // a page that is still there to receive them.
    ASSERT_TRUE(test::waitUntil([&] { return guard.isNull(); }, 3000));
    released = true;
    ASSERT_TRUE(test::waitUntil([&] { return arrived; }, 3000));
    // The flag is set just before the bytes are handed over, so whatever follows the download
    // still needs a turn to run before the folder is checked.
    screens::settle();
    EXPECT_TRUE(copies().isEmpty());
}

}  // namespace
