/*
 * Drives the hold-to-panic button with simulated touches and keys, first on a lock screen and once
 * in the chat list, and checks the recording, the discreet state and the black page that follow.
 * ClockTimer's time is moved by hand, so a three-second hold takes no real time, while work that
 * goes through the fake server is polled with waitUntil. Input goes to the widgets, and the
 * outcome is read from them and from the recorder and controller of the same AppState session. A
 * recording should have its id from the server before it is stopped, and teardown sees to that for
 * alarms still running.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "core/net/api.h"
#include "core/safety/panic_recorder.h"
#include "core/safety/sos_hold.h"
#include "core/session/session.h"
#include "core/store/notify_cache.h"
#include "core/store/store_crypt.h"
#include "platform/memory_key_value.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/panic_doubles.h"
#include "ui/chats/chat_list_pane.h"
#include "ui/lock/lock_screen.h"
#include "ui/lock/pin_pad.h"
#include "ui/safety/hold_to_panic.h"
#include "ui/safety/panic_black.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using namespace std::chrono_literals;
using test::await;

// Keys are found by object name, so "1234" clicks pin-1, pin-2, pin-3 and pin-4 and then pin-ok.
// The lookup is not checked for null, so the widget passed in, the black page in these tests, must
// already hold a pin pad.
void typePin(QWidget* screen, const QString& digits) {
    for (QChar digit : digits) QTest::mouseClick(screen->findChild<QWidget*>(QStringLiteral("pin-") + digit), Qt::LeftButton);
    QTest::mouseClick(screen->findChild<QWidget*>("pin-ok"), Qt::LeftButton);
}

// The program lock of one signed-in account with the PIN 1234, its hold-to-panic button at the top right,
// and a scripted microphone in place of the desktop's.
class HoldToPanicTest : public ::testing::Test {
protected:
    void SetUp() override {
        buildTheme(false);
        NotifyCache::setFolder(dir.filePath("files"));
        // The lambda copies the shared pointer, so each capture it makes works on the same FakeMic
        // the tests read and change.
        AudioCapture::make = [mic = mic] { return std::make_unique<test::FakeAudioCapture>(mic); };
        // The id in the create reply is what the end route below is built from: a recording made
        // as rec-1 is finished at /panic/rec-1/end.
        server.on("GET", "/api/v1/panic/holders", test::Reply::json(Json{{"devices", Json::array()}}));
        server.on("POST", "/api/v1/panic", test::Reply::json(Json{{"recording", Json{{"id", "rec-1"}}}}));
        server.on("POST", "/api/v1/panic/rec-1/end", test::Reply::json(Json::object()));
        const Account ann(Api::normaliseServer(server.base()), 1, "ann", std::nullopt, 10, "token-ann");
        // The account has to lie in the key-value store before load() runs, so that the state
        // comes up signed in without a login.
        secure->values()["accounts"] = QString::fromUtf8(json::dump(Account::listToJson({ann})));
        state = std::make_unique<AppState>(secure, dir.path(), server.base());
        await(state->load());
        await(state->setLockCode("pin", "1234"));
        // Locking comes after the code is set, since the tests need a lock that 1234 opens.
        state->relock();
        // Switched on before the lock screen exists, so the screen's own timers run on manual time
        // from their start.
        ClockTimer::useManualTimeForTest(true);
        screen = new LockScreen(*state, LockScreenOptions{std::nullopt, QStringLiteral("Quilvaret is locked"), true,
                                                          nullptr, {}});
        screen->resize(1280, 800);
        screen->show();
        screens::settle();
        panic = screen->findChild<LockScreenPanic*>("lock-panic");
        // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so
        // TearDown has to cope with a half-built fixture.
        ASSERT_NE(panic, nullptr);
        button = panic->button();
    }
    void TearDown() override {
        // The screen was built on *state and so goes before it. A test may have deleted it
        // already; the QPointer is null then and the delete does nothing.
        delete screen;
        if (state && state->session()) {
            // the finish rounds end before the session goes, so nothing is left waiting
            settleCreation();
            await(recorder().stop());
            // A stopped recording can still be finishing its rounds with the server, so the count
            // has to reach zero before the session is destroyed.
            EXPECT_TRUE(test::waitUntil([&] { return recorder().finishing() == 0; }));
        }
        state.reset();
        // The capture factory, the clocks, the cache folder and the theme are shared by the whole
        // process, so they are put back for whichever test runs next.
        AudioCapture::make = &AudioCapture::makeDefault;
        ClockTimer::useManualTimeForTest(false);
        Clock::setNowForTest(std::nullopt);
        NotifyCache::setFolder({});
        StoreCrypt::instance().resetForTests();
        buildTheme(false);
    }

    // Goes through the session without a check, so it may be called only while the account is
    // signed in. The same holds for recorder().
    PanicV2& controller() { return state->session()->panicV2(); }
    // A recording stopped before the server made it waits a round before it finishes: let it be made.
    void settleCreation() {
        // Does nothing when no recording runs, so it can be called after tests that never raised
        // an alarm.
        if (recorder().recording()) {
            EXPECT_TRUE(test::waitUntil([&] { return recorder().recordingId().has_value(); }));
        }
    }
    PanicRecorder& recorder() { return state->session()->panic(); }
    // Press and release are separate so that a test can move the manual time between them, which
    // is what makes a hold.
    void press() { QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, button->rect().center()); }
    void release() { QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, button->rect().center()); }
    // Holds for the time, then lets go.
    void holdFor(std::chrono::milliseconds time) {
        // Timers that fall due within the time fire inside advanceForTest, before the release: 300
        // ms lets go early, while 3100 ms completes the three-second hold first.
        press();
        ClockTimer::advanceForTest(time);
        release();
    }
    // Looked up anew on each call, since the page may appear only later in a test; null means
    // there is none. The screen itself must exist.
    PanicBlack* black() const { return screen->findChild<PanicBlack*>("panic-black"); }

    QTemporaryDir dir;
    std::shared_ptr<MemoryKeyValue> secure = std::make_shared<MemoryKeyValue>();
    std::shared_ptr<test::FakeMic> mic = std::make_shared<test::FakeMic>();
    test::FakeServer server;
    std::unique_ptr<AppState> state;
    // Becomes null by itself when the screen is deleted, which lets a test delete it and make
    // another.
    QPointer<LockScreen> screen;
    // This pointer and the next one point into the screen and dangle once it is deleted. The chat
    // list test sets button anew before it presses.
    LockScreenPanic* panic = nullptr;
    HoldToPanic* button = nullptr;
};

TEST_F(HoldToPanicTest, TheButtonSitsAtTheTopRightAndSaysHowToUseIt) {
    EXPECT_EQ(button->face(), "SOS");
    EXPECT_EQ(panic->hint(), "Hold 3 s");
    EXPECT_EQ(button->accessibleName(), "Panic alarm. Hold for 3 seconds to start");
    const QRect at = panic->geometry();
    EXPECT_EQ(at.top(), 8);
    // QRect::right() is the last pixel inside, so the gap needs the extra 1: on a screen 1280 wide
    // a right() of 1267 leaves 1280 - 1267 - 1 = 12.
    EXPECT_EQ(screen->width() - at.right() - 1, 12);
    screens::save(screen, "safety-panic-lock-button");
}

TEST_F(HoldToPanicTest, LettingGoEarlyStartsNothingAndOnlyAVeryShortTouchShowsTheHint) {
    holdFor(300ms);  // 10 % of the hold
    EXPECT_EQ(panic->hint(), "Hold for 3 seconds");
    screens::save(screen, "safety-panic-hint-hold-for");
    ClockTimer::advanceForTest(LockScreenPanic::kNoteShown);
    EXPECT_EQ(panic->hint(), "Hold 3 s") << "the note goes after four seconds";

    press();
    ClockTimer::advanceForTest(1500ms);
    // The countdown rounds up: after 1.5 of 3 seconds, 1.5 are left and the face reads 2.
    EXPECT_EQ(button->face(), "2");
    screens::save(screen, "safety-panic-holding");
    release();
    EXPECT_EQ(panic->hint(), "Hold 3 s") << "letting go half way runs the ring back silently";
    // The 20 ms on top carry the time past the end of the run back, so the ring has reached zero
    // and the face has changed back.
    ClockTimer::advanceForTest(HoldToPanic::kRunBack + 20ms);
    EXPECT_EQ(button->ring(), 0.0);
    EXPECT_EQ(button->face(), "SOS");
    EXPECT_FALSE(recorder().recording());
    EXPECT_FALSE(controller().discreet());
}

TEST_F(HoldToPanicTest, AFullHoldCountsDownThenRecordsDiscreetlyBehindTheBlackScreen) {
    press();
    QStringList faces;
    for (int step = 0; step < 3; ++step) {
        // Samples are taken 100, 1100 and 2100 ms into the hold, where 2.9, 1.9 and 0.9 seconds
        // are left and round up to 3, 2 and 1.
        ClockTimer::advanceForTest(100ms);
        faces << button->face();
        ClockTimer::advanceForTest(900ms);
    }
    // The loop ends at exactly 3000 ms; this step goes beyond it, so the hold is surely complete.
    ClockTimer::advanceForTest(50ms);
    EXPECT_EQ(faces, (QStringList{"3", "2", "1"}));
    ASSERT_TRUE(test::waitUntil([&] { return recorder().recording(); }));
    EXPECT_TRUE(controller().discreet());
    ASSERT_NE(black(), nullptr);
    EXPECT_TRUE(black()->isVisible()) << "the lock screen is all black while it records";
    EXPECT_TRUE(mic->open.has_value()) << "the microphone records";
    release();  // the lift after the completed hold does nothing
    EXPECT_TRUE(recorder().recording());
    EXPECT_EQ(panic->hint(), "Hold 3 s") << "nothing is left to show that an alarm runs";
    screens::save(screen, "safety-panic-black-recording");

    // the right code stops it and leaves the black screen
    QTest::mouseClick(black(), Qt::LeftButton);
    // The click before has brought up the black page's own pad, so the keys are searched for in
    // that page and not in the lock screen around it.
    typePin(black(), "1234");
    // Stopping goes through the server, so both the recording and the discreet state are polled
    // instead of being read right after the last key.
    ASSERT_TRUE(test::waitUntil([&] { return !recorder().recording() && !controller().discreet(); }));
    EXPECT_FALSE(state->appLocked());
}

// The SOS button at the top of the chat list is there while the setting is on and an app lock is set; a
// full hold on it locks the program and starts a discreet alarm, so the lock screen is all black, and the
// unlock code stops the alarm there.
TEST_F(HoldToPanicTest, TheChatListsButtonLocksTheProgramIntoTheBlackScreen) {
    delete screen;
    // Unlocks through the state directly, with no lock screen in between, because the chat list
    // belongs to an unlocked program.
    ASSERT_EQ(await(state->tryCode(QStringLiteral("1234"))), UnlockResult::Unlocked);
    // barSlots() hands out a shared list by reference. This copy is what the end of the test puts
    // back, so that other chat lists get their usual slots.
    const QList<ChatListPane::BarSlot> kept = ChatListPane::barSlots();
    ChatListPane::barSlots() = {[](Session& session, AppState& app) -> QWidget* { return new ChatListPanic(session, app); }};
    auto pane = std::make_unique<ChatListPane>(*state);
    pane->resize(420, 800);
    pane->show();
    screens::settle();
    auto* sos = pane->findChild<ChatListPanic*>(QStringLiteral("chats-panic"));
    ASSERT_NE(sos, nullptr);

    struct Case {
        const char* what;
        bool shortcut;
        bool lock;
    };
    // The order matters: the last case leaves both the setting and the lock on, and the rest of
    // the test needs the button visible and the program lockable.
    for (const Case& c : {Case{"setting off", false, true}, Case{"no app lock", true, false}, Case{"both", true, true}}) {
        await(state->setPanicShortcut(c.shortcut));
        // The second case removes the lock, so the third has to set the PIN again; it is the 1234
        // typed at the end.
        if (c.lock) await(state->setLockCode("pin", "1234"));
        else await(state->disableLock());
        screens::settle();
        EXPECT_EQ(sos->isVisible(), c.shortcut && c.lock) << c.what;
    }
    EXPECT_FALSE(state->appLocked());
    EXPECT_EQ(sos->hint(), "Hold 3 s");
    EXPECT_EQ(sos->button()->accessibleName(), "Panic alarm. Hold for 3 seconds to start");
    // At the top of the list: right under the pane's bar, above the filter chips.
    const QWidget* bar = pane->findChild<QWidget*>(QStringLiteral("chats-bar"));
    const QWidget* chips = pane->findChild<QWidget*>(QStringLiteral("chip-all"));
    ASSERT_TRUE(bar && chips);
    // Positions are mapped into the pane because the three widgets may have different parents,
    // whose own coordinates could not be compared.
    const int sosTop = sos->mapTo(pane.get(), QPoint(0, 0)).y();
    EXPECT_GE(sosTop, bar->mapTo(pane.get(), QPoint(0, bar->height())).y());
    EXPECT_LE(sosTop + sos->height(), chips->mapTo(pane.get(), QPoint(0, 0)).y());
    screens::save(pane.get(), "safety-panic-chat-list-button", {420, 300});

    button = sos->button();
    press();
    ClockTimer::advanceForTest(3050ms);
    // Locked and discreet are read straight after the time is moved, without waiting: both must be
    // in place before the recording is up.
    EXPECT_TRUE(state->appLocked()) << "the program locks as the alarm starts";
    EXPECT_TRUE(controller().discreet());
    ASSERT_TRUE(test::waitUntil([&] { return recorder().recording(); }));
    release();
    settleCreation();

    // What the root application shows for the locked program: the black screen.
    screen = new LockScreen(*state, LockScreenOptions{std::nullopt, QStringLiteral("Quilvaret is locked"), true,
                                                      nullptr, {}});
    screen->resize(1280, 800);
    screen->show();
    screens::settle();
    // The alarm was already discreet when this screen was made, so the page has to be there from
    // the start and not only after a change.
    ASSERT_NE(black(), nullptr);
    EXPECT_TRUE(black()->isVisible());
    QTest::mouseClick(black(), Qt::LeftButton);
    typePin(black(), "1234");
    ASSERT_TRUE(test::waitUntil([&] { return !recorder().recording() && !controller().discreet(); }));
    EXPECT_FALSE(state->appLocked());
    // The pane goes while the state it was built on still exists.
    pane.reset();
    ChatListPane::barSlots() = kept;
}

TEST_F(HoldToPanicTest, WhileAnAlarmRunsATouchShowsOnlyTheHint) {
    const std::optional<QString> started = await(recorder().start());
    // start() returns an error text, so an empty result means that the recording began.
    ASSERT_FALSE(started.has_value());
    ASSERT_TRUE(recorder().recording());
    press();
    EXPECT_FALSE(button->holding());
    // Longer than the hold, yet shorter than the four seconds a note stays: a hold would have
    // completed by now, and the hint cannot have run out.
    ClockTimer::advanceForTest(3500ms);
    release();
    EXPECT_EQ(button->face(), "SOS") << "the button looks the same with the alarm on";
    EXPECT_EQ(panic->hint(), "Hold for 3 seconds");
    // An alarm started through the recorder alone is not discreet, and the touch must not make it
    // so.
    EXPECT_FALSE(controller().discreet());
}

// A held alarm without a usable microphone still alerts the trusted contacts (the server recording is
// made) and the black screen says, readably, that it went out without sound.
TEST_F(HoldToPanicTest, WithoutAMicrophoneTheAlarmStillAlertsAndTheBlackScreenSaysItHasNoSound) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"no microphone", [this] { mic->permitted = false; }},
        {"the microphone does not open", [this] { mic->pcmOpenFails = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *mic = test::FakeMic{};
        // The fake was overwritten in place just before, not replaced by a new object, so the
        // capture factory sees the new settings and nothing carries over from the case before.
        c.arrange();
        // The server counts over the whole test, so each case compares with the count before its
        // own hold: 0 to 1 in the first, 1 to 2 in the second.
        const int creates = server.count("POST", "/api/v1/panic");
        holdFor(3100ms);
        ASSERT_TRUE(test::waitUntil([&] { return server.count("POST", "/api/v1/panic") == creates + 1; }))
            << "the alert goes out";
        ASSERT_TRUE(test::waitUntil([&] { return recorder().recordingId().has_value(); }));
        EXPECT_TRUE(recorder().recording());
        EXPECT_TRUE(controller().discreet());
        ASSERT_NE(black(), nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return black()->note() == QString(PanicRecorder::kAlertedWithoutSoundText); }));
        screens::settle();
        EXPECT_TRUE(black()->noteShown()) << "the line shows when the alarm starts";
        EXPECT_EQ(panic->hint(), "Hold 3 s") << "nothing is crammed under the button";
        if (QString(c.name) == "no microphone") {
            QTest::mouseClick(black(), Qt::LeftButton);
            screens::save(screen, "safety-panic-without-sound");
        }
        // No manual time has passed since the page appeared or since the click in the first case,
        // so one span of the pad ends the line in both cases.
        ClockTimer::advanceForTest(PanicBlack::kPadShown + 10ms);
        EXPECT_FALSE(black()->noteShown()) << "the line goes with the pad";
        QTest::mouseClick(black(), Qt::LeftButton);
        EXPECT_TRUE(black()->noteShown()) << "and comes back with it";
        await(controller().stopFromLock());
        // The next case starts with a new alarm, so this one has to be finished completely first.
        EXPECT_TRUE(test::waitUntil([&] { return recorder().finishing() == 0; }));
    }
}

TEST_F(HoldToPanicTest, TheKeyboardAndAssistiveTechnologyCanRaiseTheAlarmToo) {
    // holding the space bar is a held finger
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    // Only the key press is sent, so the key counts as held while the time moves on.
    QCoreApplication::sendEvent(button, &down);
    ClockTimer::advanceForTest(3100ms);
    ASSERT_TRUE(test::waitUntil([&] { return recorder().recording(); }));
    EXPECT_TRUE(controller().discreet());
    settleCreation();
    // The first alarm has to be over, because a button touched during an alarm starts nothing.
    await(controller().stopFromLock());

    // the screen reader's long press starts at once
    button->longPress();
    // The manual time is not moved after the long press, so a recording here shows that no hold
    // was waited for.
    ASSERT_TRUE(test::waitUntil([&] { return recorder().recording(); }));
    EXPECT_TRUE(controller().discreet());
}

TEST_F(HoldToPanicTest, AKeyHoldWhoseReleaseWentElsewhereLeavesTheNextTouchAShortTouch) {
    // The hold completes with the space bar and the black page shows; the key is let go there, where focus
    // is, not on the button. Then the recording is stopped from the lock and the button comes back.
    QApplication::setActiveWindow(screen);
    button->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(button->hasFocus());
    // Sends the key to whichever widget has the focus at that moment, as a real keyboard would,
    // and returns that widget so the test can tell where the release went.
    auto toFocus = [this](QEvent::Type type) {
        QKeyEvent key(type, Qt::Key_Space, Qt::NoModifier);
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : screen.data();
        QCoreApplication::sendEvent(target, &key);
        return target;
    };
    toFocus(QEvent::KeyPress);
    ClockTimer::advanceForTest(3100ms);
    ASSERT_TRUE(test::waitUntil([&] { return recorder().recording(); }));
    ASSERT_TRUE(controller().discreet());
    ASSERT_TRUE(black() != nullptr && black()->isVisible());
    EXPECT_NE(toFocus(QEvent::KeyRelease), button) << "the release does not reach the hidden button";
    settleCreation();
    await(controller().stopFromLock());
    ASSERT_FALSE(controller().discreet());
    ASSERT_FALSE(recorder().recording());

    holdFor(200ms);
    EXPECT_EQ(panic->hint(), "Hold for 3 seconds") << "the next touch is a touch of its own";
    // Longer than a full hold: a ring still running from the lost release would have completed and
    // raised an alarm by now.
    ClockTimer::advanceForTest(4s);
    EXPECT_EQ(button->ring(), 0.0);
    EXPECT_FALSE(controller().discreet());
    // starting() is checked too, since an alarm on its way up would not yet count as recording.
    EXPECT_FALSE(recorder().recording() || recorder().starting());
}

TEST_F(HoldToPanicTest, TheBlackScreenHidesItsPadAtAWrongCodeAndCannotBeLeftByGoingBack) {
    // Brings up the black page without a hold or a recording, since only the page's own behaviour
    // matters here.
    controller().setDiscreet(true);
    ASSERT_NE(black(), nullptr);
    QTest::keyClick(black(), Qt::Key_Escape);
    EXPECT_TRUE(black()->isVisible());
    QTest::mouseClick(black(), Qt::LeftButton);
    ASSERT_TRUE(black()->padShown());
    ClockTimer::advanceForTest(6s);
    // Counted from the first click, this tap comes at 6 s and the check at 12.01 s. Had the tap
    // started the pad's time again, the pad would have been only 6.01 s into it.
    QTest::mouseClick(black(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    ClockTimer::advanceForTest(6s + 10ms);
    EXPECT_FALSE(black()->padShown()) << "a tap beside the pad does not keep it up";

    QTest::mouseClick(black(), Qt::LeftButton);
    typePin(black(), "9999");
    ASSERT_TRUE(test::waitUntil([&] { return !black()->padShown(); })) << "a wrong code hides the pad at once";
    EXPECT_TRUE(controller().discreet());
    EXPECT_TRUE(state->appLocked());
}

TEST(SosHoldTest, HoldTimesOutsideOneToFiveSecondsAreThreeAndReadAsWords) {
    // A value out of range falls back to 3 and is not moved to the nearest limit, so "0" does not
    // become 1 nor "6" become 5. The space in " 2" is not trimmed, so that text is refused as
    // well.
    for (const char* text : {"0", "6", "x", "", " 2"}) EXPECT_EQ(SosHold::fromText(text), 3) << text;
    EXPECT_EQ(SosHold::fromText("5"), 5);
    EXPECT_EQ(SosHold::words(1), "1 second");
    EXPECT_EQ(SosHold::words(4), "4 seconds");
}

}  // namespace
