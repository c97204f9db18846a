// The video view: where a picture lands when it fits or covers, mirroring, and the look of a camera
// picture in each mode.
#include "ui/calls/video_view.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QtTest/QTest>

#include "platform/rtc/media.h"
#include "support/await.h"
#include "ui/screens.h"

TEST(VideoView, PicturesFitWholeOrCoverTheView) {
    using Fit = VideoView::Fit;
    struct Case {
        QSize picture;
        QSize view;
        Fit fit;
        QRect expected;
    };
    const Case cases[] = {
        {{640, 480}, {320, 320}, Fit::contain, {0, 40, 320, 240}},
        {{640, 480}, {320, 320}, Fit::cover, {-53, 0, 426, 320}},
        {{480, 640}, {400, 300}, Fit::contain, {87, 0, 225, 300}},
        {{480, 640}, {400, 300}, Fit::cover, {0, -116, 400, 533}},
        {{320, 240}, {320, 240}, Fit::cover, {0, 0, 320, 240}},
        {{0, 0}, {320, 240}, Fit::contain, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VideoView::placement(c.picture, c.view, c.fit), c.expected) << c.picture.width() << "x" << c.view.width();
    }
}

TEST(VideoView, ShowsACameraFittedCoveredAndMirrored) {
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
