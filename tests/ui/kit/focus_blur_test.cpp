/*
 * Covers the chain from window events to the blur over sensitive pages. The lifecycle turns shown,
 * minimised, active and locked into one state, and the blur covers its page while that state is
 * anything but Resumed and the screen guard has at least one hold. The guard is shared by the
 * whole process, so the fixture resets it before and after each of its tests. The guard's lasting
 * setting is kept apart from the holds and covers nothing by itself. The blur filter is measured
 * separately on a plain black and white edge.
 */
#include <gtest/gtest.h>

#include <QEvent>
#include <QTemporaryDir>

#include "core/app/app_state.h"
#include "core/app/screen_guard.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "ui/kit/badges.h"
#include "ui/kit/focus_blur.h"
#include "ui/kit/page_elements.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

// The table fixes which fact wins. A locked session gives Paused even for an active window, then a
// window that is not shown or is minimised gives Hidden, and only after that does being active
// choose between Resumed and Inactive.
TEST(AppLifecycle, StatesFromTheWindowAndTheSession) {
    struct Case {
        bool shown, minimised, active, locked;
        LifecycleState state;
    };
    const Case cases[] = {
        {true, false, true, false, LifecycleState::Resumed},
        {true, false, false, false, LifecycleState::Inactive},
        {false, false, false, false, LifecycleState::Hidden},
        {true, true, false, false, LifecycleState::Hidden},
        {true, false, true, true, LifecycleState::Paused},
        {false, false, false, true, LifecycleState::Paused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppLifecycle::stateFor(c.shown, c.minimised, c.active, c.locked), c.state)
            << c.shown << c.minimised << c.active << c.locked;
}

TEST(AppLifecycle, FollowsTheWindowsEvents) {
    QWidget window;
    AppLifecycle lifecycle;
    QList<LifecycleState> seen;
    QObject::connect(&lifecycle, &AppLifecycle::stateChanged, [&](LifecycleState s) { seen << s; });
    // Connected before this call, because watching already reports a state: it is the first Hidden
    // in the list at the end.
    lifecycle.watch(&window);
    EXPECT_EQ(lifecycle.state(), LifecycleState::Hidden);
    window.show();
    QEvent activate(QEvent::WindowActivate);
    // Sent by hand, so the result doesn't depend on a window manager granting the focus.
    QCoreApplication::sendEvent(&window, &activate);
    EXPECT_EQ(lifecycle.state(), LifecycleState::Resumed);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(&window, &deactivate);
    EXPECT_EQ(lifecycle.state(), LifecycleState::Inactive);
    lifecycle.setSessionLocked(true);
    EXPECT_EQ(lifecycle.state(), LifecycleState::Paused);
    // The window was deactivated before the lock, so unlocking returns to Inactive and not to
    // Resumed.
    lifecycle.setSessionLocked(false);
    window.hide();
    EXPECT_EQ(lifecycle.state(), LifecycleState::Hidden);
    // The full history and not just the last state, so a missing or doubled signal shows. The
    // second entry, Inactive, comes from show() before the activation arrives.
    EXPECT_EQ(seen, QList<LifecycleState>({LifecycleState::Hidden, LifecycleState::Inactive, LifecycleState::Resumed,
                                           LifecycleState::Inactive, LifecycleState::Paused,
                                           LifecycleState::Inactive, LifecycleState::Hidden}));
}

class FocusBlurTest : public ::testing::Test {
protected:
    void SetUp() override {
        ScreenGuard::resetForTests();
        buildTheme(false);
        // The blur keeps to the fixture's lifecycle, which is declared before it and so outlives
        // it.
        blur = std::make_unique<FocusBlur>(
            screens::page({new SectionTitle("Recovery words"), new Notice("apple banana cherry", Icon::Lock)}),
            &lifecycle);
        blur->resize(640, 400);
        // The blur is itself the window being watched, so events sent to it drive the state it
        // reacts to.
        lifecycle.watch(blur.get());
        blur->show();
        setActive(true);
    }
    void TearDown() override {
        // The window goes first, so it isn't there to react while the shared guard is being
        // cleared.
        blur.reset();
        // Undoes the lasting setting, which some tests turn on and which would otherwise reach the
        // next one.
        test::await(ScreenGuard::apply(false));
        ScreenGuard::resetForTests();
    }

    void setActive(bool active) {
        QEvent event(active ? QEvent::WindowActivate : QEvent::WindowDeactivate);
        QCoreApplication::sendEvent(blur.get(), &event);
    }

    AppLifecycle lifecycle;
    std::unique_ptr<FocusBlur> blur;
};

TEST_F(FocusBlurTest, ShowsOnlyWhileHeldAndOutOfFocus) {
    setActive(false);
    // blurred() follows the window state alone, while covered() also needs a hold. Here the first
    // is true and the second is not.
    EXPECT_TRUE(blur->blurred());
    EXPECT_FALSE(blur->covered());  // no hold

    setActive(true);
    ScreenGuard::hold();
    EXPECT_FALSE(blur->covered());  // in front
    setActive(false);
    EXPECT_TRUE(blur->covered());
    EXPECT_NE(blur->findChild<QWidget*>("focus-blur"), nullptr);
    setActive(true);
    EXPECT_FALSE(blur->covered());
    ScreenGuard::release();
    setActive(false);
    EXPECT_FALSE(blur->covered());
}

// Holds are counted: two taken and one released leaves one, which still covers. Releasing the last
// one lifts the cover at once, though the window is still out of focus.
TEST_F(FocusBlurTest, TwoHoldsKeepTheBlurAfterOneCloses) {
    ScreenGuard::hold();
    ScreenGuard::hold();
    ScreenGuard::release();
    setActive(false);
    EXPECT_TRUE(blur->covered());
    ScreenGuard::release();
    EXPECT_FALSE(blur->covered());
}

TEST_F(FocusBlurTest, AHoldTakenOutOfFocusBlursAtOnce) {
    setActive(false);
    ScreenGuard::hold();
    EXPECT_TRUE(blur->covered());
}

TEST_F(FocusBlurTest, TheLastingSettingAloneShowsNothing) {
    test::await(ScreenGuard::apply(true));
    setActive(false);
    EXPECT_FALSE(blur->covered());
    lifecycle.setSessionLocked(true);
    EXPECT_FALSE(blur->covered());
}

// Only the exact value "1" turns the setting on. "true" and "0" must both load as off.
TEST_F(FocusBlurTest, LoadingTurnsTheGuardOnForGoodOnlyForScreenSecureOne) {
    QTemporaryDir dir;
    for (const char* stored : {"true", "0", ""}) {
        SCOPED_TRACE(stored);
        auto secure = std::make_shared<MemoryKeyValue>();
        // The key is written only for a row that has text, so a row without any loads from a store
        // that lacks the key.
        if (*stored) secure->values()["screen_secure"] = QString::fromLatin1(stored);
        AppState state(secure, dir.path(), QStringLiteral("http://127.0.0.1:9"));
        test::await(state.load());
        EXPECT_FALSE(state.screenSecure());
        EXPECT_FALSE(ScreenGuard::always());
    }
    auto secure = std::make_shared<MemoryKeyValue>();
    secure->values()["screen_secure"] = QStringLiteral("1");
    AppState state(secure, dir.path(), QStringLiteral("http://127.0.0.1:9"));
    test::await(state.load());
    EXPECT_TRUE(state.screenSecure());
    EXPECT_TRUE(ScreenGuard::always());
    // On this desktop the lasting guard covers nothing by itself: the window is covered while a sensitive
    // screen holds the guard and the window is not in front, as without the setting.
    setActive(false);
    EXPECT_FALSE(blur->covered());
    ScreenGuard::hold();
    EXPECT_TRUE(blur->covered());
    setActive(true);
    EXPECT_FALSE(blur->covered());
    ScreenGuard::release();
    // Releasing the hold must not touch the lasting setting, as the two are tracked separately.
    EXPECT_TRUE(ScreenGuard::always());
}

TEST_F(FocusBlurTest, EveryStateButResumedBlurs) {
    ScreenGuard::hold();
    // The window is still active here, so the cover comes from the lock alone. Unlocking therefore
    // goes straight back to Resumed and lifts it.
    lifecycle.setSessionLocked(true);
    EXPECT_TRUE(blur->covered());
    lifecycle.setSessionLocked(false);
    EXPECT_FALSE(blur->covered());
    blur->hide();
    EXPECT_EQ(lifecycle.state(), LifecycleState::Hidden);
    EXPECT_TRUE(blur->covered());
}

// With sigma 24 and the edge at x = 200, x = 176 is one sigma into the dark side. About 16 percent
// of the white reaches it, near 40 of 255, which lies between the limits of 20 and 90. The image
// is only 40 rows high and three sigma is 72, so the blur reaches past the top and bottom. The
// value above 250 at x = 300 would fail if the outside counted as black.
TEST(GaussianBlur, SpreadsAnEdgeOverAboutThreeSigma) {
    QImage image(400, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    for (int y = 0; y < 40; ++y)
        for (int x = 200; x < 400; ++x) image.setPixelColor(x, y, Qt::white);
    const QImage blurred = gaussianBlur(image, 24);
    ASSERT_EQ(blurred.size(), image.size());
    EXPECT_NEAR(blurred.pixelColor(200, 20).red(), 128, 30);      // the edge is half way
    EXPECT_GT(blurred.pixelColor(176, 20).red(), 20);             // one sigma out: still lit
    EXPECT_LT(blurred.pixelColor(176, 20).red(), 90);
    EXPECT_LT(blurred.pixelColor(100, 20).red(), 5);              // four sigma out: dark
    EXPECT_GT(blurred.pixelColor(300, 20).red(), 250);
}

TEST_F(FocusBlurTest, Pictures) {
    blur->resize(1280, 800);
    screens::settle();
    ScreenGuard::hold();
    // A locked session, so that showing the window for the picture does not bring it to the front.
    lifecycle.setSessionLocked(true);
    ASSERT_TRUE(blur->covered());
    screens::save(blur.get(), "kit-focus-blur-covered");
    // Checked again, because saving shows the window and could have lifted the cover after the
    // first check.
    EXPECT_TRUE(blur->covered());
}

}  // namespace
