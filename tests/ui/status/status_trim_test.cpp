// The trim sheet of a status video: where it starts, moves under a second ignored, "Just 60 seconds", the
// parts sentence, the slider under the mouse, and the answers of Done and Cancel.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "support/await.h"
#include "support/fake_server.h"
#include "ui/kit/navigator.h"
#include "ui/kit/range_slider.h"
#include "ui/kit/text.h"
#include "ui/screens.h"
#include "ui/status/status_trim.h"
#include "ui/theme/theme.h"

namespace {

// Two sheets over a 30-second video show how an unusable range is treated: an end past the video
// is cut back to its length, while a range under a second is dropped in favour of the whole video.
TEST(StatusTrimSheet, StartsClampedAndIgnoresMovesUnderASecond) {
    buildTheme(false);
    StatusTrimSheet clamped(30'000, 10'000, 45'000);
    EXPECT_EQ(clamped.start(), 10'000);
    EXPECT_EQ(clamped.end(), 30'000);
    StatusTrimSheet tooShort(30'000, 29'500, 30'000);
    EXPECT_EQ(tooShort.start(), 0);
    EXPECT_EQ(tooShort.end(), 30'000);

    // 12'999 - 12'000 is 999 ms, so the move is refused as a whole and the start does not change
    // either. The next move is exactly 1000 ms apart and is taken, so the limit itself is allowed.
    clamped.move(12'000, 12'999);
    EXPECT_EQ(clamped.start(), 10'000) << "less than a second apart";
    clamped.move(12'000, 13'000);
    EXPECT_EQ(clamped.start(), 12'000);
    EXPECT_EQ(clamped.end(), 13'000);
    EXPECT_EQ(clamped.findChild<TextLabel*>(QStringLiteral("status-trim-from"))->text(), "0:12");
    EXPECT_EQ(clamped.findChild<TextLabel*>(QStringLiteral("status-trim-to"))->text(), "0:13");
    EXPECT_EQ(clamped.findChild<TextLabel*>(QStringLiteral("status-trim-length"))->text(), "0:01 long");
    EXPECT_EQ(clamped.slider()->low(), 12'000);
}

TEST(StatusTrimSheet, JustSixtySecondsStaysInsideTheVideo) {
    // 50'000 + 60'000 would end at 110'000, past the 90'000 of the video, so the minute slides
    // back to 30'000..90'000. The early sheet has room and keeps its start: 10'000 + 60'000 =
    // 70'000.
    StatusTrimSheet sheet(90'000, 50'000, std::nullopt);
    sheet.findChild<QAbstractButton*>(QStringLiteral("status-trim-60"))->click();
    EXPECT_EQ(sheet.start(), 30'000);
    EXPECT_EQ(sheet.end(), 90'000);
    StatusTrimSheet early(90'000, 10'000, 20'000);
    early.oneMinute();
    EXPECT_EQ(early.start(), 10'000);
    EXPECT_EQ(early.end(), 70'000);
    // A video shorter than a minute gets no such button at all, so the lookup finds nothing.
    StatusTrimSheet fortyFive(45'000, std::nullopt, std::nullopt);
    EXPECT_EQ(fortyFive.findChild<QWidget*>(QStringLiteral("status-trim-60")), nullptr);
}

TEST(StatusTrimSheet, ThePartsSentenceCountsStatusesOfAMinute) {
    struct Case {
        qint64 length;
        const char* text;
    };
    // 60'500 still counts as one status although it is over a minute, while 150'000 / 60'000 = 2.5
    // rounds up to 3. 700'000 would need 12 parts but stops at 10, and then the second sentence is
    // added.
    const Case cases[] = {
        {45'000, "Goes up as one status."},
        {60'500, "Goes up as one status."},
        {150'000, "Goes up as 3 statuses of up to 60 seconds, one after another."},
        {700'000, "Goes up as 10 statuses of up to 60 seconds, one after another. Only the first 10 minutes of it go up."},
    };
    for (const Case& c : cases) {
        StatusTrimSheet sheet(c.length, std::nullopt, std::nullopt);
        EXPECT_EQ(sheet.partsText(), c.text) << c.length;
        EXPECT_EQ(sheet.findChild<TextLabel*>(QStringLiteral("status-trim-parts"))->text(), c.text);
    }
}

TEST(StatusTrimSheet, TheSliderFollowsTheMouseAndTheSheetAnswersDoneOrCancel) {
    for (const bool dark : {false, true}) {
        buildTheme(dark);
        Navigator window;
        window.push(new QWidget, QStringLiteral("home"));
        window.resize(800, 600);
        window.show();
        // The outer optional says whether the sheet has answered, the inner one whether it gave a
        // range. Cancel is therefore an answer holding an empty optional.
        std::optional<std::optional<std::pair<qint64, qint64>>> answer;
        // The coroutine reaches window and answer through this lambda object, so the lambda has to
        // stay alive while the coroutine is suspended.
        auto asking = [&]() -> QCoro::Task<void> {
            QCoro::Task<std::optional<std::pair<qint64, qint64>>> showing = showStatusTrim(&window, 90'000, std::nullopt, std::nullopt);
            answer = co_await showing;
        };
        QCoro::Task<void> running = asking();
        StatusTrimSheet* sheet = nullptr;
        ASSERT_TRUE(test::waitUntil([&] { return (sheet = window.findChild<StatusTrimSheet*>()) != nullptr; }));
        screens::settle();
        RangeSlider* slider = sheet->slider();
        // Pressing near the start thumb at the middle of the track moves the start there.
        const int middle = int(slider->xOf(45'000));
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(int(slider->xOf(0)), slider->height() - 10));
        QTest::mouseMove(slider, QPoint(middle, slider->height() - 10));
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(middle, slider->height() - 10));
        // 90'000 / width is the time one pixel covers, and two pixels are allowed because the
        // mouse lands on whole ones. At 600 pixels that would be 300 ms.
        EXPECT_NEAR(sheet->start(), 45'000, 90'000.0 / slider->width() * 2);
        EXPECT_EQ(sheet->end(), 90'000);
        if (!dark) {
            screens::save(&window, QStringLiteral("status-tools-trim-sheet-dragged"), {800, 600});
            sheet->findChild<QAbstractButton*>(QStringLiteral("status-trim-cancel"))->click();
            ASSERT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
            EXPECT_FALSE(*answer);
        } else {
            // The fractions show rounding to the nearest millisecond: 40'000.6 becomes 40'001, not
            // 40'000.
            sheet->move(10'000.4, 40'000.6);
            sheet->findChild<QAbstractButton*>(QStringLiteral("status-trim-use"))->click();
            ASSERT_TRUE(test::waitUntil([&] { return answer.has_value(); }));
            ASSERT_TRUE(*answer);
            EXPECT_EQ(**answer, (std::pair<qint64, qint64>{10'000, 40'001})) << "whole milliseconds";
        }
    }
    // The last pass built the dark theme, so the light one is put back for the tests that follow.
    buildTheme(false);
}

}  // namespace
