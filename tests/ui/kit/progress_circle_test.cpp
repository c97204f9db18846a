/*
 * Checks the circle that shows how far a transfer has come, and the upload circle that picks the
 * state for it. The plain circle is handed a state and an optional fraction; the upload circle
 * follows one key in the process-wide UploadProgress. Each set() or clear() on that key shows in
 * the circle at once, with no event loop in between.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>

#include "core/net/upload_progress.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/progress_circle.h"
#include "ui/screens.h"
#include "ui/theme/app_colors.h"

namespace {

TEST(ProgressCircle, SpokenLabelsAndKeys) {
    struct Case {
        CircleState state;
        std::optional<double> fraction;
        bool upload;
        const char* spoken;
        const char* key;
    };
    // Percentages are cut, not rounded: 0.426 gives 42, and 0.999 gives 99, so 100 is not
    // announced early. A fraction above 1 is capped at 100 and a missing one reads as 0. Waiting
    // and Paused ignore the fraction.
    const Case cases[] = {
        {CircleState::Going, 0.426, true, "42 percent", "circle-going"},
        {CircleState::Going, 0.999, false, "99 percent", "circle-going"},
        {CircleState::Going, std::nullopt, true, "0 percent", "circle-going"},
        {CircleState::Going, 1.7, true, "100 percent", "circle-going"},
        {CircleState::Waiting, std::nullopt, true, "Waiting to send", "circle-waiting"},
        {CircleState::Waiting, 0.5, false, "Waiting", "circle-waiting"},
        {CircleState::Paused, 0.3, true, "Paused", "circle-paused"},
    };
    for (const Case& c : cases) {
        ProgressCircle circle(c.state, c.fraction, 48, c.upload, Qt::white);
        EXPECT_EQ(circle.accessibleName(), c.spoken);
        EXPECT_EQ(circle.objectName(), c.key);
        EXPECT_EQ(circle.sizeHint(), QSize(48, 48));
    }
}

TEST(ProgressCircle, DoneTakesNoSpace) {
    ProgressCircle circle(CircleState::Going, 0.5, 48, true, Qt::white);
    // The circle gives up its actual size as well as its hint, so it leaves no gap where it stood.
    circle.set(CircleState::Done, 1.0);
    EXPECT_EQ(circle.sizeHint(), QSize(0, 0));
    EXPECT_EQ(circle.size(), QSize(0, 0));
}

TEST(UploadCircle, StateFromTheSessionAndTheFraction) {
    struct Case {
        bool offline;
        std::optional<double> fraction;
        CircleState state;
    };
    // Being offline wins over whatever the fraction says. Online, only a fraction strictly between
    // 0 and 1 counts as Going; none, 0 and 1 all read as Waiting.
    const Case cases[] = {
        {true, 0.5, CircleState::Paused},       {true, std::nullopt, CircleState::Paused},
        {false, std::nullopt, CircleState::Waiting}, {false, 0.0, CircleState::Waiting},
        {false, 1.0, CircleState::Waiting},     {false, 0.01, CircleState::Going},
        {false, 0.99, CircleState::Going},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UploadCircle::stateFor(c.offline, c.fraction), c.state)
            << c.offline << " " << c.fraction.value_or(-1);
}

TEST(UploadCircle, FollowsTheUploadsFraction) {
    // A key used only here, because the progress store is shared with whatever else runs in this
    // process.
    const QString key = "row-upload-circle-test";
    // A null first argument does not count as offline: the circle starts out Waiting, not Paused.
    UploadCircle circle(nullptr, key, 48, Qt::white);
    EXPECT_EQ(circle.objectName(), "uploading");
    EXPECT_EQ(circle.circle()->state(), CircleState::Waiting);
    UploadProgress::instance().set(key, 0);
    UploadProgress::instance().set(key, 0.426);
    EXPECT_EQ(circle.circle()->state(), CircleState::Going);
    EXPECT_EQ(circle.circle()->accessibleName(), "42 percent");
    // At 1 the circle turns back from Going to Waiting, as in the table for stateFor().
    UploadProgress::instance().set(key, 1);
    EXPECT_EQ(circle.circle()->state(), CircleState::Waiting);
    // A cleared key has no fraction, which reads as Waiting too. It also leaves nothing behind in
    // the shared store.
    UploadProgress::instance().clear(key);
    EXPECT_EQ(circle.circle()->state(), CircleState::Waiting);
}

TEST(ProgressCircle, Pictures) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(24);
    layout->addWidget(new ProgressCircle(CircleState::Going, 0.426, 48, true, Qt::white));
    layout->addWidget(new ProgressCircle(CircleState::Going, 0.8, 48, false, Qt::white));
    layout->addWidget(new ProgressCircle(CircleState::Paused, 0.3, 48, true, Qt::white));
    layout->addWidget(new ProgressCircle(CircleState::Waiting, std::nullopt, 48, false, Qt::white));
    layout->addWidget(new ProgressCircle(CircleState::Going, 0.6, 64, true, AppColors::secondary()));
    layout->addStretch(1);
    std::unique_ptr<QWidget> page(screens::page({new SectionTitle("Uploads"), row}));
    screens::save(page.get(), "kit-progress-circle-states");
}

}  // namespace
