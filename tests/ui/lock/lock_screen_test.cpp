/*
 * Drives the lock screens with synthetic mouse and key events and checks what they show and what
 * happens to the stored state. A pad collects an entry and emits it as a code; the screen then has
 * AppState try it, which ends later in an unlock, a message or a wait. Tests therefore poll for
 * the outcome before they read it. Behind this stand an in-memory key-value store, a temporary
 * folder, a fake server and a clock moved by hand, so waits take no real time. A test that needs
 * an AppState calls locked() first, because the screens keep working on that object.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store_crypt.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/theme/app_colors.h"
#include "ui/lock/lock_screen.h"
#include "ui/lock/pattern_pad.h"
#include "ui/lock/pin_pad.h"
#include "ui/lock/set_code_screen.h"
#include "ui/safety/panic_black.h"
#include "ui/screens.h"
#include "ui/shell/messaging_app.h"
#include "ui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using test::await;

// Presses, moves through and releases the points with the left button, as a finger drawing a pattern.
void drag(QWidget* pad, const QList<QPointF>& points) {
    const auto send = [pad](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, pad->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(pad, &event);
    };
    // The list must not be empty, as first() and last() are read without a check.
    send(QEvent::MouseButtonPress, points.first(), Qt::LeftButton);
    for (qsizetype i = 1; i < points.size(); ++i) send(QEvent::MouseMove, points[i], Qt::LeftButton);
    // Qt reports the buttons still held after the event, so a release of the only button carries
    // none.
    send(QEvent::MouseButtonRelease, points.last(), Qt::NoButton);
}

// Dots are numbered from 0 to 8, and the result is in the pad's own coordinates, ready for drag().
QList<QPointF> through(std::initializer_list<int> dots) {
    QList<QPointF> points;
    for (int dot : dots) points.append(PatternPad::centre(dot));
    return points;
}

// Finds the keys by object name anywhere below the given widget, so it works on a bare pad as well
// as on a whole screen. With ok false the digits stay entered and nothing is submitted.
void typePin(QWidget* screen, const QString& digits, bool ok = true) {
    for (QChar digit : digits) QTest::mouseClick(screen->findChild<QWidget*>(QStringLiteral("pin-") + digit), Qt::LeftButton);
    if (ok) QTest::mouseClick(screen->findChild<QWidget*>("pin-ok"), Qt::LeftButton);
}

class LockScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        buildTheme(false);
        NotifyCache::setFolder(dir.filePath("files"));
        server.on("POST", "/api/v1/me/wipe", test::Reply::json(Json::object()));
        // With manual time, timers move only through advanceForTest(), which lets a test stop one
        // second short of the end of a wait.
        ClockTimer::useManualTimeForTest(true);
    }
    void TearDown() override {
        // Pages on the navigator hold references to the state, so they have to go before it does.
        navigator.reset();
        state.reset();
        // The settings from here on are process-wide, not members of the fixture, and would carry
        // over into the next test.
        ClockTimer::useManualTimeForTest(false);
        Clock::setNowForTest(std::nullopt);
        NotifyCache::setFolder({});
        StoreCrypt::instance().resetForTests();
        buildTheme(false);
    }

    // One signed-in account with a code of the method, loaded and locked.
    AppState& locked(const QString& method = "pin", const QString& code = "1234") {
        const Account ann(Api::normaliseServer(server.base()), 1, "ann", std::nullopt, 10, "token-ann");
        // The account is written to the store before the AppState exists, because load() reads it
        // from there.
        secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson({ann})));
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        await(state->load());
        // The code has to be set before relock(), which needs a lock that is on.
        await(state->setLockCode(method, code));
        state->relock();
        return *state;
    }
    // A navigator with a first page, as the root window has.
    Navigator& root() {
        navigator = std::make_unique<Navigator>();
        // This page makes one route the resting state: two routes then mean that a lock page is
        // open, and one that it has closed again.
        navigator->push(new QWidget, "root");
        navigator->resize(1280, 800);
        navigator->show();
        return *navigator;
    }
    LockScreen* programLock() {
        // Dereferences the state, so locked() must have run before.
        screen = new LockScreen(*state, LockScreenOptions{std::nullopt, MessagingAppTitle, true, nullptr, {}});
        screen->resize(1280, 800);
        screen->show();
        screens::settle();
        return screen;
    }
    QString message() const { return screen->message(); }

    static inline const QString MessagingAppTitle = QStringLiteral("Quilvaret is locked");
    QTemporaryDir dir;
    // Shared with the AppState, so tests can read and edit stored values directly, and a second
    // AppState built on it starts from what the first one saved.
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    test::FakeServer server;
    std::unique_ptr<AppState> state;
    std::unique_ptr<Navigator> navigator;
    // Does not own the screen and turns null when it is destroyed, as happens to pages that the
    // navigator closes during a test.
    QPointer<LockScreen> screen;
};

}  // namespace

TEST_F(LockScreenTest, ThePinPadTakesFourToTwelveDigitsByKeyAndKeyboard) {
    PinPad pad(false);
    QStringList codes;
    QObject::connect(&pad, &PinPad::done, [&codes](const QString& code) { codes.append(code); });
    pad.show();
    for (const char* key : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "<", "ok"})
        EXPECT_NE(pad.findChild<QWidget*>(QStringLiteral("pin-") + key), nullptr) << key;
    EXPECT_EQ(pad.findChild<QWidget*>("pin-<")->accessibleName(), "Delete");
    EXPECT_EQ(pad.findChild<QWidget*>("pin-ok")->accessibleName(), "OK");

    typePin(&pad, "123");
    EXPECT_TRUE(codes.isEmpty()) << "three digits are not a code";
    EXPECT_EQ(pad.entered(), "123") << "and they stay";
    QTest::keyClick(&pad, Qt::Key_Backspace);
    EXPECT_EQ(pad.entered(), "12");
    QTest::mouseClick(pad.findChild<QWidget*>("pin-<"), Qt::LeftButton);
    QTest::mouseClick(pad.findChild<QWidget*>("pin-<"), Qt::LeftButton);
    // Two digits were left, so this third delete meets an empty entry and must do nothing.
    QTest::mouseClick(pad.findChild<QWidget*>("pin-<"), Qt::LeftButton);
    EXPECT_EQ(pad.entered(), "");

    // Fills the pad to its limit of 12 without submitting, so the next two digits test the limit
    // and not a fresh entry.
    typePin(&pad, "123456789012", false);
    typePin(&pad, "3", false);
    QTest::keyClicks(&pad, "4");
    EXPECT_EQ(pad.entered(), "123456789012") << "a thirteenth digit is ignored, by key and keyboard";
    QTest::keyClick(&pad, Qt::Key_Enter);
    EXPECT_EQ(codes, QStringList{"123456789012"});
    // A submitted code is cleared from the pad, unlike one refused for being too short.
    EXPECT_EQ(pad.entered(), "");

    // Letters are skipped without breaking the entry, which leaves 9876.
    QTest::keyClicks(&pad, "9a8x76");
    QTest::keyClick(&pad, Qt::Key_Return);
    EXPECT_EQ(codes.last(), "9876");
    EXPECT_EQ(pad.padColour(), AppColors::ink());
    EXPECT_EQ(PinPad(true).padColour(), QColor(Qt::white));
}

TEST_F(LockScreenTest, ThePatternPadJoinsTheDotsItPassesCloseTo) {
    PatternPad pad(false);
    QStringList codes;
    QObject::connect(&pad, &PatternPad::done, [&codes](const QString& code) { codes.append(code); });
    pad.show();
    EXPECT_EQ(pad.size(), QSize(260, 260));
    // The pad is 260 wide with three dots to a side, so a cell is 86.67: the middle dot sits at
    // 1.5 cells, 130, and the last one at 2.5 cells, 216.67.
    EXPECT_NEAR(PatternPad::centre(4).x(), 130, 0.01);
    EXPECT_NEAR(PatternPad::centre(8).y(), 2 * 260 / 3.0 + 130 / 3.0, 0.01);

    drag(&pad, through({0, 1, 2}));
    EXPECT_TRUE(codes.isEmpty()) << "three dots are not a pattern";
    EXPECT_TRUE(pad.chosen().isEmpty());

    // Going back over 2 and 1 adds nothing, so six points give four dots.
    drag(&pad, through({0, 1, 2, 5, 2, 1}));
    EXPECT_EQ(codes, QStringList{"0-1-2-5"}) << "each dot once, in the order reached";

    // The points lie on either side of the limit of 30. The one 31 away from dot 3 is also more
    // than 55 from that dot's neighbours, as dots are 86.67 apart, so it picks nothing at all.
    const QPointF near = PatternPad::centre(4) + QPointF(29, 0);
    const QPointF far = PatternPad::centre(3) + QPointF(0, 31);
    drag(&pad, {PatternPad::centre(0), PatternPad::centre(1), near, far, PatternPad::centre(8)});
    EXPECT_EQ(codes.last(), "0-1-4-8") << "within 30 picks the dot, 31 away does not";
}

TEST_F(LockScreenTest, TheProgramLockShowsWrongCodesAndTheBackOffUntilItEnds) {
    AppState& app = locked();
    programLock();
    EXPECT_EQ(screen->findChild<TextLabel*>("lock-prompt")->text(), "Enter your PIN");
    EXPECT_EQ(screen->findChild<QWidget*>("lock-cancel"), nullptr) << "the program lock never closes itself";
    typePin(screen, "12");
    screens::save(screen, "shell-lock-pin-locked");
    // Pressing OK again on the same two digits must not start a try either.
    QTest::mouseClick(screen->findChild<QWidget*>("pin-ok"), Qt::LeftButton);
    EXPECT_EQ(message(), "") << "two digits are not tried";

    // Digits refused as too few stay on the pad, so the code tried here is 120000, which is just
    // as wrong.
    typePin(screen, "0000");
    // A code is tried in the background, and the message is settled only once trying() is false.
    ASSERT_TRUE(test::waitUntil([&] { return !screen->trying(); }));
    EXPECT_EQ(message(), "Wrong code");
    // Saved while the error is showing, so that the message has text whose contrast can be
    // measured.
    const screens::Pair wrong = screens::save(screen, "shell-lock-pin-wrong");
    // Every text of the lock screen reads on its ground in both themes.
    for (const char* key : {"lock-title", "lock-prompt", "lock-message"}) {
        const QWidget* text = screen->findChild<QWidget*>(key);
        EXPECT_GE(screens::textContrast(wrong.light, text, screen), 4.5) << key << " light";
        EXPECT_GE(screens::textContrast(wrong.dark, text, screen), 4.5) << key << " dark";
    }
    typePin(screen, "0001");
    ASSERT_TRUE(test::waitUntil([&] { return !screen->trying(); }));
    typePin(screen, "0002");
    // The third failure starts the wait. This polls the message because trying() stays true for
    // the whole wait and could not tell when it began.
    ASSERT_TRUE(test::waitUntil([&] { return message().startsWith("Too many"); }));
    EXPECT_EQ(message(), "Too many wrong codes. Try again in 60 seconds.");
    screens::save(screen, "shell-lock-pin-wait");

    // Even the right code is ignored now; otherwise guessing could go on during the wait.
    typePin(screen, "1234");
    screens::settle();
    EXPECT_TRUE(app.appLocked()) << "codes during the wait are dropped";
    EXPECT_EQ(secure->values()["lock.fails"], "3") << "and not counted";

    // 59 seconds leave the wait running and the 60th ends it, which pins the length to exactly
    // what the message promised.
    ClockTimer::advanceForTest(59s);
    EXPECT_TRUE(screen->trying());
    ClockTimer::advanceForTest(1s);
    EXPECT_EQ(message(), "");
    EXPECT_FALSE(screen->trying());
    typePin(screen, "1234");
    ASSERT_TRUE(test::waitUntil([&] { return !app.appLocked(); }));
    EXPECT_EQ(message(), "");
}

TEST_F(LockScreenTest, WaitTextsReadInSecondsThenMinutes) {
    // Zero is raised to one second, seconds are used up to 89, and from 90 on the value is rounded
    // to minutes: 90 / 60 is 1.5 and reads as 2.
    const std::pair<qint64, const char*> texts[] = {{0, "1 second"},     {1, "1 second"},   {60, "60 seconds"},
                                                    {89, "89 seconds"},   {90, "2 minutes"},  {120, "2 minutes"},
                                                    {240, "4 minutes"},   {480, "8 minutes"}, {900, "15 minutes"}};
    for (const auto& [seconds, text] : texts) EXPECT_EQ(LockScreen::waitText(seconds), text) << seconds;

    locked();
    // Six failures are planted in the store, so a single wrong code makes the seventh, whose wait
    // is 900 seconds or 15 minutes.
    secure->values()["lock.fails"] = "6";
    programLock();
    typePin(screen, "0000");
    ASSERT_TRUE(test::waitUntil([&] { return message().startsWith("Too many"); }));
    EXPECT_EQ(message(), "Too many wrong codes. Try again in 15 minutes.");
}

TEST_F(LockScreenTest, ThePatternLockTakesADrawnPattern) {
    // The stored pattern has the form the pad emits: dot numbers in drawing order, joined by
    // dashes.
    AppState& app = locked("pattern", "0-4-8-5");
    programLock();
    EXPECT_EQ(screen->findChild<TextLabel*>("lock-prompt")->text(), "Draw your pattern");
    auto* pad = screen->findChild<PatternPad*>("pattern-pad");
    ASSERT_NE(pad, nullptr);
    // Half drawn: pressed and moved, not yet let go.
    QMouseEvent press(QEvent::MouseButtonPress, PatternPad::centre(0), pad->mapToGlobal(PatternPad::centre(0)),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(pad, &press);
    // The last point is about 33 from the nearest dot, beyond the reach of 30, so the line trails
    // off into free space and only dots 0, 4 and 8 are chosen.
    for (const QPointF at : {PatternPad::centre(4), PatternPad::centre(8), QPointF(230, 160)}) {
        QMouseEvent move(QEvent::MouseMove, at, pad->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(pad, &move);
    }
    screens::save(screen, "shell-lock-pattern-drawing");
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(230, 160), pad->mapToGlobal(QPointF(230, 160)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    // Three dots are below the minimum of four, so letting go submits nothing, and the drag that
    // follows is the first pattern tried.
    QApplication::sendEvent(pad, &release);
    screens::settle();

    drag(pad, through({0, 1, 2, 5}));
    ASSERT_TRUE(test::waitUntil([&] { return message() == "Wrong code"; }));
    screens::save(screen, "shell-lock-pattern-wrong");
    drag(pad, through({0, 4, 8, 5}));
    ASSERT_TRUE(test::waitUntil([&] { return !app.appLocked(); }));
}

TEST_F(LockScreenTest, UnlockAreaAsksOnlyWhenTheAreaIsLockedAndAnswersTheOutcome) {
    AppState& app = locked();
    Navigator& nav = root();
    // An area without a lock of its own answers true at once and opens no page.
    EXPECT_TRUE(await(unlockArea(&nav, app, "ai", "Unlock AI chats"))) << "not a configured area";
    EXPECT_EQ(nav.routes().size(), 1);

    // The answer arrives only when the page closes, so it is kept unfinished while the test works
    // the page.
    auto cancelled = unlockArea(&nav, app, "vault", "Hidden chats");
    ASSERT_TRUE(test::waitUntil([&] { return nav.routes().size() == 2; }));
    screen = qobject_cast<LockScreen*>(nav.top()->widget());
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->findChild<TextLabel*>("lock-title")->text(), "Hidden chats");
    screens::save(&nav, "shell-lock-area-vault");
    QTest::mouseClick(screen->findChild<QWidget*>("lock-cancel"), Qt::LeftButton);
    EXPECT_FALSE(await(std::move(cancelled)));

    // A cancelled request must not leave the area unlocked, so this one has to ask again.
    auto opened = unlockArea(&nav, app, "vault", "Hidden chats");
    ASSERT_TRUE(test::waitUntil([&] { return nav.routes().size() == 2; }));
    // Takes the widget from the navigator, because screen was pointed at the page that has just
    // been cancelled.
    typePin(nav.top()->widget(), "1234");
    EXPECT_TRUE(await(std::move(opened)));
    EXPECT_EQ(nav.routes().size(), 1);
    EXPECT_TRUE(await(unlockArea(&nav, app, "vault", "Hidden chats"))) << "unlocked since the last lock";
    EXPECT_EQ(nav.routes().size(), 1);
}

TEST_F(LockScreenTest, ConfirmingTheCodeAsksEveryTimeAndNotAtAllWhileTheLockIsOff) {
    AppState& app = locked();
    Navigator& nav = root();
    // The second round matters: had the first confirmation been remembered like an unlocked area,
    // no page would open and the wait would fail.
    for (int round = 0; round < 2; ++round) {
        auto confirmed = confirmLockCode(&nav, app);
        ASSERT_TRUE(test::waitUntil([&] { return nav.routes().size() == 2; })) << round;
        EXPECT_EQ(nav.top()->widget()->findChild<TextLabel*>("lock-title")->text(), "Enter your current code");
        typePin(nav.top()->widget(), "1234");
        EXPECT_TRUE(await(std::move(confirmed)));
        EXPECT_FALSE(app.unlockedAreas().contains("confirm"));
    }
    // With no lock there is no code to ask for, so the answer is true without a page.
    await(app.disableLock());
    EXPECT_TRUE(await(confirmLockCode(&nav, app)));
    EXPECT_EQ(nav.routes().size(), 1);
}

TEST_F(LockScreenTest, TheWipeCodeAtAnAreaEitherEmptiesEverythingOrPassesForAWrongCode) {
    AppState& app = locked();
    ASSERT_TRUE(await(app.setWipeCode("9999")));
    await(app.updateLock(app.lockConfig().copyWith({.wipeWhat = "marked"})));
    Navigator& nav = root();
    // With this page in between, closing only the lock page would leave two routes, which sets
    // that apart from going down to the root.
    nav.push(new QWidget, "chat");
    auto marked = unlockArea(&nav, app, "vault", "Hidden chats");
    ASSERT_TRUE(test::waitUntil([&] { return nav.routes().size() == 3; }));
    screen = qobject_cast<LockScreen*>(nav.top()->widget());
    typePin(screen, "9999");
    // When only marked things are wiped, the screen gives the same answer as for any wrong code
    // and stays open, so the request is still pending.
    ASSERT_TRUE(test::waitUntil([&] { return message() == "Wrong code"; }));
    EXPECT_EQ(nav.routes().size(), 3);

    // The setting changes under the open screen. The same code typed again now ends the pending
    // request with false, since the area was never unlocked.
    await(app.updateLock(app.lockConfig().copyWith({.wipeWhat = "all"})));
    typePin(screen, "9999");
    EXPECT_FALSE(await(std::move(marked)));
    EXPECT_EQ(nav.routes().size(), 1) << "every page down to the root, which shows the welcome screen";
    EXPECT_TRUE(app.accounts().isEmpty());
    // Not only the accounts but the lock settings and failure count are gone from the store too.
    EXPECT_TRUE(secure->values().isEmpty());
}

TEST_F(LockScreenTest, SettingACodeAsksTwiceAndStartsAgainOnAMismatch) {
    Navigator& nav = root();
    auto* setPin = new SetCodeScreen("pin", "Set a PIN");
    std::optional<QString> chosen;
    // Kept apart from the code because finished can also carry no value, which an empty chosen
    // could not tell from a signal that never came.
    bool closed = false;
    QObject::connect(setPin, &SetCodeScreen::finished, [&](const std::optional<QString>& code) {
        closed = true;
        chosen = code;
    });
    nav.push(setPin, "set-pin");
    screens::settle();
    EXPECT_EQ(setPin->prompt(), "Choose a PIN of 4 to 12 digits");
    screens::save(&nav, "shell-lock-setcode-pin-first");
    typePin(setPin, "2468");
    EXPECT_EQ(setPin->prompt(), "Enter it again to confirm");
    typePin(setPin, "2469");
    EXPECT_EQ(setPin->prompt(), "They didn't match. Start again.");
    screens::save(&nav, "shell-lock-setcode-pin-mismatch");
    // After a mismatch both entries are forgotten, so this counts as a first entry although it
    // equals the one before; only the next one confirms it.
    typePin(setPin, "2469");
    EXPECT_FALSE(closed) << "neither entry is taken";
    EXPECT_EQ(setPin->prompt(), "Enter it again to confirm");
    typePin(setPin, "2469");
    EXPECT_TRUE(closed);
    EXPECT_EQ(chosen, "2469");
    EXPECT_EQ(nav.routes().size(), 1);

    auto* setPattern = new SetCodeScreen("pattern", "Set a pattern");
    nav.push(setPattern, "set-pattern");
    screens::settle();
    EXPECT_EQ(setPattern->prompt(), "Draw a pattern through at least 4 dots");
    drag(setPattern->findChild<QWidget*>("pattern-pad"), through({6, 3, 0, 1}));
    EXPECT_EQ(setPattern->prompt(), "Draw it again to confirm");
    screens::save(&nav, "shell-lock-setcode-pattern-again");
}

// The pads of pages pushed on the navigator take digits and Enter typed on the keyboard at every step,
// as the keys go to whatever holds the focus.
TEST_F(LockScreenTest, PadsOnPushedPagesTakeTypedDigitsAndEnterAtEveryStep) {
    AppState& app = locked();
    Navigator& nav = root();
    // Types into whatever has the focus instead of a named pad. It returns false when nothing has
    // it, so the test fails at that step and does not send keys to a null widget.
    const auto type = [](const QString& digits) {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) return false;
        QTest::keyClicks(focused, digits);
        QTest::keyClick(focused, Qt::Key_Return);
        // Lets the next step or page take the focus before more is typed.
        screens::settle();
        return true;
    };
    auto* setPin = new SetCodeScreen("pin", "Set a PIN");
    std::optional<QString> chosen;
    QObject::connect(setPin, &SetCodeScreen::finished, [&](const std::optional<QString>& code) { chosen = code; });
    nav.push(setPin, "set-pin");
    screens::settle();
    ASSERT_TRUE(type("2468"));
    EXPECT_EQ(setPin->prompt(), "Enter it again to confirm");
    ASSERT_TRUE(type("2468"));
    EXPECT_EQ(chosen, "2468");
    EXPECT_EQ(nav.routes().size(), 1);

    auto opened = unlockArea(&nav, app, "vault", "Hidden chats");
    ASSERT_TRUE(test::waitUntil([&] { return nav.routes().size() == 2; }));
    screens::settle();
    ASSERT_TRUE(type("1234"));
    EXPECT_TRUE(await(std::move(opened)));
}

TEST_F(LockScreenTest, ADiscreetPanicRecordingShowsTheBlackScreenInsteadOfThePad) {
    AppState& app = locked();
    programLock();
    PanicV2& panic = app.session()->panicV2();
    // Switched on while the lock screen is already showing, so the screen has to react to the
    // change and not just read it when built.
    panic.setDiscreet(true);
    auto* black = screen->findChild<PanicBlack*>("panic-black");
    ASSERT_NE(black, nullptr);
    EXPECT_TRUE(black->isVisible());
    EXPECT_FALSE(screen->findChild<QWidget*>("lock-title")->isVisible());
    EXPECT_FALSE(black->padShown());
    QTest::mouseClick(black, Qt::LeftButton);
    EXPECT_TRUE(black->padShown()) << "a tap shows a faint pad";
    screens::save(screen, "shell-lock-panic-black-tapped");
    // An untouched pad hides again after 12 seconds, which is why another tap is needed before the
    // code can be typed.
    ClockTimer::advanceForTest(12s);
    EXPECT_FALSE(black->padShown());

    QTest::mouseClick(black, Qt::LeftButton);
    // The keys are looked up below the black screen, so these are the faint pad's keys and not
    // those of the covered one.
    typePin(black, "1234");
    ASSERT_TRUE(test::waitUntil([&] { return !app.appLocked(); }));
    EXPECT_FALSE(panic.discreet()) << "the recording is stopped once the right code is in";
}

TEST_F(LockScreenTest, TheProgramStartsLockedWhileTheLockIsOnAndTheRightCodeUncoversIt) {
    locked();
    // A restart: the lock configuration and the code are kept, so the program comes up locked.
    state = std::make_unique<AppState>(secure, dir.path(), server.base());
    await(state->load());
    // Nothing has called relock() on this new object; the lock comes from the stored settings
    // alone.
    ASSERT_TRUE(state->appLocked());
    RootPages pages;
    // The window builds its lock screen through this function, so the test finds it by object name
    // instead of creating one.
    pages.lockScreen = &makeLockScreen;
    MessagingApp window(*state, pages);
    window.resize(1280, 800);
    window.show();
    screens::settle();
    auto* lock = window.findChild<LockScreen*>("lock-screen");
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->isVisible());
    EXPECT_EQ(lock->findChild<TextLabel*>("lock-title")->text(), "Quilvaret is locked");
    screens::save(&window, "shell-lock-root-started");
    typePin(lock, "1234");
    ASSERT_TRUE(test::waitUntil([&] { return !state->appLocked(); }));
    // The window uncovers its pages in response to the unlock, so pending events are run before it
    // is asked.
    screens::settle();
    EXPECT_FALSE(window.locked());
}
