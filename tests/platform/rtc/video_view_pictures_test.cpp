// The video view over a live test camera: fitted, covering and mirrored, in both themes.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QtTest/QTest>

#include "platform/rtc/media.h"
#include "support/await.h"
#include "ui/calls/video_view.h"
#include "ui/screens.h"

TEST(VideoViewPictures, ShowsACameraFittedCoveredAndMirrored) {
    rtc::MediaDevices::setFakeDevices({{QStringLiteral("videoinput"), QStringLiteral("Camera"), {}}});
    rtc::MediaStream::Ptr stream = test::await(rtc::MediaDevices::getUserMedia(
        Json{{"video", {{"width", 320}, {"height", 240}, {"frameRate", 15}}}}));
    rtc::VideoRenderer renderer;
    renderer.setStream(stream);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !renderer.frame().isNull(); }, 20000));

    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    VideoView* views[3];
    for (auto*& view : views) {
        view = new VideoView;
        view->setRenderer(&renderer);
        view->setFixedSize(240, 300);
        layout->addWidget(view);
    }
    views[1]->setFit(VideoView::Fit::cover);
    views[2]->setFit(VideoView::Fit::cover);
    views[2]->setMirrored(true);
    // The test picture stands still, so both themes show the same frame.
    stream->getVideoTracks()[0]->setEnabled(false);
    QTest::qWait(200);
    screens::save(&row, QStringLiteral("calls-video-view-modes"), QSize(800, 332));

    // Mirrored, the left edge shows what the right edge showed.
    const QImage plain = views[1]->grab().toImage();
    const QImage mirrored = views[2]->grab().toImage();
    const int y = 60;
    EXPECT_EQ(mirrored.pixelColor(4, y), plain.pixelColor(plain.width() - 5, y));
    EXPECT_EQ(mirrored.pixelColor(mirrored.width() - 5, y), plain.pixelColor(4, y));
    // Fitted whole, a 4:3 picture leaves the top of a tall view empty.
    const QImage fitted = views[0]->grab().toImage();
    EXPECT_NE(fitted.pixelColor(120, 20), plain.pixelColor(120, 20));

    renderer.setStream(nullptr);
    for (const auto& track : stream->getTracks()) track->stop();
    rtc::MediaDevices::clearFakeDevices();
}
