// The video view: where a picture lands when it fits or covers. (Its pictures of a live camera are taken
// by the media tests, which run GStreamer.)
#include "ui/calls/video_view.h"

#include <gtest/gtest.h>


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
