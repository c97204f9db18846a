// The app lock settings: turning the lock on and off, changing the method and the code, the relock delay,
// biometrics beside a wipe code and the areas that ask again; and that what the page saves locks the
// running program after the delay and is still there after a restart.
#include "ui/settings/locks_screen.h"

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/console.h"
#include "pages_fixture.h"
#include "platform/memory_key_value.h"
#include "ui/kit/controls.h"
#include "ui/kit/switch_tile.h"
#include "ui/shell/messaging_app.h"

namespace {

using test::await;
using test::waitUntil;

// The tests drive the lock page over the fixture's AppState and check both what the widgets show
// and what lockConfig() holds afterwards. Tests that need a lock from the start set it through
// state() before opening the page; the others go through turnOn(). Changes that weaken or replace
// the lock have to pass the current code, while a shorter delay and the areas are saved at once.
// Saving is asynchronous, so the checks wait for the state first and then for the redrawn page.
// The last test hands the saved lock to a running MessagingApp and to a second AppState.
class LocksScreenTest : public test::PagesTest {
protected:
    LocksScreen* openPage() {
        page = show(new LocksScreen(state()), QStringLiteral("LocksScreen"));
        return page;
    }
    // Looks the switch up on each call instead of keeping a pointer, as the page may rebuild its
    // rows after a change. It can give null, which is why the waits test it first.
    SwitchTile* main() { return waitShown<SwitchTile>(QStringLiteral("lock-enabled")); }
    // Turns the lock on through the page with the PIN.
    void turnOn(const QString& pin) {
        main()->click();
        EXPECT_EQ(answerNewCode(pin), QStringLiteral("Set a PIN"));
        ASSERT_TRUE(waitUntil([&] { return state().lockConfig().enabled; }));
        screens::settle();
    }
    // Asks tryCode() as a confirmation prompt would, through kConfirmArea, rather than reading the
    // secure store. So it proves that the code works, not just that something was stored.
    bool codeIs(const QString& code) {
        return await(state().tryCode(code, QString::fromLatin1(AppState::kConfirmArea))) == UnlockResult::Unlocked;
    }

    LocksScreen* page = nullptr;
};

TEST_F(LocksScreenTest, TurningTheLockOnAsksForANewPinOnlyAndBackingOutLeavesItOff) {
    openPage();
    ASSERT_NE(main(), nullptr);
    EXPECT_FALSE(main()->isOn());
    // The line names the 30 second delay even while the lock is off, so the user sees what turning
    // it on will bring.
    EXPECT_EQ(main()->line(), QStringLiteral("Asks when the app opens, and after 30 seconds away"));
    EXPECT_EQ(shown(QStringLiteral("lock-after")), nullptr);
    EXPECT_EQ(shown(QStringLiteral("lock-method-pin")), nullptr);
    screens::save(page, QStringLiteral("settings-lock-off"));

    main()->click();
    // No current code is asked while the lock is off.
    EXPECT_EQ(answerNewCode(std::nullopt), QStringLiteral("Set a PIN"));
    EXPECT_FALSE(state().lockConfig().enabled);
    // The click must not leave the switch on when no code was set: it has to go back to what the
    // state says.
    ASSERT_TRUE(waitUntil([&] { return main() && !main()->isOn(); }));

    turnOn(QStringLiteral("2580"));
    EXPECT_EQ(state().lockConfig().method, QStringLiteral("pin"));
    EXPECT_TRUE(codeIs(QStringLiteral("2580")));
    EXPECT_TRUE(main()->isOn());
    EXPECT_EQ(tile(QStringLiteral("lock-after"))->line(), QStringLiteral("30 seconds"));
    // Only the method in use carries this mark, so it is checked as present on one row and absent
    // on the other.
    EXPECT_NE(tile(QStringLiteral("lock-method-pin"))->findChild<QWidget*>("lock-method-current"), nullptr);
    EXPECT_EQ(tile(QStringLiteral("lock-method-pattern"))->findChild<QWidget*>("lock-method-current"), nullptr);
    // Until the check answers, and on this desktop afterwards, there are no biometrics.
    auto* bio = shown<SwitchTile>(QStringLiteral("lock-biometric"));
    EXPECT_FALSE(bio->isEnabled());
    EXPECT_EQ(bio->line(), QStringLiteral("Not available on this device"));
    // A new lock covers the locked chats from the start, but not the ai area.
    EXPECT_TRUE(shown<CheckRow>(QStringLiteral("lock-area-locked_chats"))->isChecked());
    EXPECT_FALSE(shown<CheckRow>(QStringLiteral("lock-area-ai"))->isChecked());
    screens::save(page, QStringLiteral("settings-lock-on"));
}

TEST_F(LocksScreenTest, ChangingTheMethodOrTheCodeAsksForTheCurrentCodeFirst) {
    await(state().setLockCode(QStringLiteral("pin"), QStringLiteral("1234")));
    openPage();
    // A cancelled code changes nothing and opens no set-code page.
    tap(QStringLiteral("lock-method-pattern"));
    answerCurrentCode(std::nullopt);
    EXPECT_NE(topName(), QStringLiteral("SetCodeScreen"));
    EXPECT_EQ(state().lockConfig().method, QStringLiteral("pin"));

    tap(QStringLiteral("lock-method-pattern"));
    answerCurrentCode(QStringLiteral("1234"));
    // The title shows which kind of code is asked for. A pattern is handed over as a string of
    // digits, like a PIN.
    EXPECT_EQ(answerNewCode(QStringLiteral("0148")), QStringLiteral("Set a pattern"));
    ASSERT_TRUE(waitUntil([&] { return state().lockConfig().method == QLatin1String("pattern"); }));
    EXPECT_TRUE(codeIs(QStringLiteral("0148")));
    screens::settle();
    EXPECT_NE(waitShown<Tile>(QStringLiteral("lock-method-pattern"))->findChild<QWidget*>("lock-method-current"), nullptr);

    // The method in use again: a new code of the same kind.
    tap(QStringLiteral("lock-method-pattern"));
    answerCurrentCode(QStringLiteral("0148"));
    EXPECT_EQ(answerNewCode(QStringLiteral("3456")), QStringLiteral("Set a pattern"));
    // The method was "pattern" before and after, so it cannot tell when the save is done. The wait
    // tries the new code itself until it unlocks.
    ASSERT_TRUE(waitUntil([&] { return codeIs(QStringLiteral("3456")); }));
    EXPECT_FALSE(codeIs(QStringLiteral("0148")));
}

// Starts from the default of 30 seconds: 30 again changes nothing, 0 is stricter and needs no
// code, and 3600 leaves the program open for longer and so needs one.
TEST_F(LocksScreenTest, AShorterDelaySavesAtOnceALongerOneAsksForTheCodeAndTheSameOneDoesNothing) {
    await(state().setLockCode(QStringLiteral("pin"), QStringLiteral("1234")));
    openPage();
    // The sheet closes with each choice, so every pick opens it again and waits for its entry. The
    // ASSERT leaves only the lambda, not the test.
    const auto pick = [&](int seconds) {
        tap(QStringLiteral("lock-after"));
        ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("lock-after-%1").arg(seconds)) != nullptr; }));
        tap(QStringLiteral("lock-after-%1").arg(seconds));
    };
    tap(QStringLiteral("lock-after"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("lock-after-3600")) != nullptr; }));
    QStringList labels;
    // Walks the choices in their declared order, so an added, dropped or moved one shows up in the
    // comparison. The names are given in the largest fitting unit: 60 reads "1 minute" and 3600 "1
    // hour".
    for (int seconds : LockConfig::kAfterChoices) labels << tile(QStringLiteral("lock-after-%1").arg(seconds))->title();
    EXPECT_EQ(labels, (QStringList{"Immediately", "30 seconds", "1 minute", "5 minutes", "15 minutes", "1 hour"}));
    EXPECT_NE(tile(QStringLiteral("lock-after-30"))->findChild<QWidget*>("lock-after-current"), nullptr);
    screens::save(navigator.get(), QStringLiteral("settings-lock-after-sheet"));
    tap(QStringLiteral("lock-after-30"));
    screens::settle();
    EXPECT_NE(topName(), QStringLiteral("lock-confirm"));

    pick(0);
    ASSERT_TRUE(waitUntil([&] { return state().lockConfig().after == 0; }));
    EXPECT_NE(topName(), QStringLiteral("lock-confirm"));
    // With a delay of 0 the sentence changes as a whole, rather than saying "after 0 seconds".
    ASSERT_TRUE(waitUntil([&] {
        return main() && main()->line() == QLatin1String("Asks when the app opens, and each time you come back to it");
    }));

    // Cancelling the code leaves the delay at 0, and only the second try, with the right code,
    // saves 3600.
    pick(3600);
    answerCurrentCode(std::nullopt);
    EXPECT_EQ(state().lockConfig().after, 0);
    pick(3600);
    answerCurrentCode(QStringLiteral("1234"));
    ASSERT_TRUE(waitUntil([&] { return state().lockConfig().after == 3600; }));
    ASSERT_TRUE(waitUntil([&] {
        Tile* after = tile(QStringLiteral("lock-after"));
        return after && after->line() == QLatin1String("1 hour");
    }));
}

TEST_F(LocksScreenTest, AreasAndBiometricsChangeWithoutACodeAndAWipeCodeKeepsBiometricsOff) {
    await(state().setLockCode(QStringLiteral("pin"), QStringLiteral("1234")));
    // Adds "vault", a key the page has no row for, to check that toggling other areas does not
    // drop it. copyWith() is given only the areas, so the code and the delay stay as they are.
    await(state().updateLock(state().lockConfig().copyWith({.areas = QStringList{"vault", "locked_chats", "ai"}})));
    openPage();
    for (const char* key : {"locked_chats", "ai"}) {
        waitShown<CheckRow>(QStringLiteral("lock-area-") + QLatin1String(key))->click();
        // Each change is waited for before the next click, so the second one starts from a list
        // the first key has already left.
        ASSERT_TRUE(waitUntil([&] { return !state().lockConfig().areas.contains(QLatin1String(key)); })) << key;
    }
    // A key this page does not offer stays.
    EXPECT_EQ(state().lockConfig().areas, QStringList{"vault"});
    waitShown<CheckRow>(QStringLiteral("lock-area-settings"))->click();
    ASSERT_TRUE(waitUntil([&] { return state().lockConfig().areas == QStringList({"vault", "settings"}); }));
    EXPECT_NE(topName(), QStringLiteral("lock-confirm"));

    // Stored as on, yet off and fixed while a wipe code is set.
    await(state().updateLock(state().lockConfig().copyWith({.biometric = true})));
    ASSERT_TRUE(await(state().setWipeCode(QStringLiteral("9999"))));
    // Asked for once more after the wipe code is set, so the result does not hang on whether
    // setWipeCode() switched biometrics off itself.
    await(state().updateLock(state().lockConfig().copyWith({.biometric = true})));
    screens::settle();
    auto* bio = shown<SwitchTile>(QStringLiteral("lock-biometric"));
    // The pointer is fetched anew in each round, because the row may have been replaced. The
    // checks below then use the one that showed the expected text.
    ASSERT_TRUE(waitUntil([&] { return (bio = shown<SwitchTile>(QStringLiteral("lock-biometric"))) &&
                                       bio->line().startsWith("Off while you have a wipe code"); }));
    EXPECT_FALSE(bio->isOn());
    EXPECT_FALSE(bio->isEnabled());
    screens::save(page, QStringLiteral("settings-lock-wipe-code"));
}

// Turning off passes two gates, the code and then a confirmation. The three rounds stop at the
// first, stop at the second and pass both; until then the lock and its wipe code must stay
// untouched.
TEST_F(LocksScreenTest, TurningTheLockOffAsksTheCodeThenConfirmsAndTakesTheWipeCodeWithIt) {
    await(state().setLockCode(QStringLiteral("pin"), QStringLiteral("1234")));
    ASSERT_TRUE(await(state().setWipeCode(QStringLiteral("9999"))));
    openPage();
    main()->click();
    answerCurrentCode(std::nullopt);
    EXPECT_TRUE(state().lockConfig().enabled);
    ASSERT_TRUE(waitUntil([&] { return main() && main()->isOn(); }));

    main()->click();
    answerCurrentCode(QStringLiteral("1234"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("settings-lock-turn-off"));
    answerConfirm(false);
    EXPECT_TRUE(state().lockConfig().enabled);
    EXPECT_TRUE(state().lockConfig().hasWipe);
    EXPECT_TRUE(codeIs(QStringLiteral("1234")));

    main()->click();
    answerCurrentCode(QStringLiteral("1234"));
    answerConfirm(true);
    ASSERT_TRUE(waitUntil([&] { return !state().lockConfig().enabled; }));
    EXPECT_FALSE(state().lockConfig().hasWipe);
    // Clearing the enabled flag is not enough: both codes must be gone from the secure store too,
    // or an old one would outlive the lock.
    EXPECT_EQ(await(device->secure->read(QString::fromLatin1(AppState::kLockCodeKey))), std::nullopt);
    EXPECT_EQ(await(device->secure->read(QString::fromLatin1(AppState::kLockWipeKey))), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return main() && !main()->isOn() && !shown(QStringLiteral("lock-after")); }));
}

// What the page saves is what the running program and the next start go by.
TEST_F(LocksScreenTest, TheSavedLockCoversTheProgramAfterTheDelayAndSurvivesARestart) {
    openPage();
    turnOn(QStringLiteral("4711"));
    tap(QStringLiteral("lock-after"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("lock-after-60")) != nullptr; }));
    tap(QStringLiteral("lock-after-60"));
    answerCurrentCode(QStringLiteral("4711"));
    ASSERT_TRUE(waitUntil([&] { return state().lockConfig().after == 60; }));

    MessagingApp app(state(), RootPages{});
    app.resize(1280, 800);
    app.show();
    screens::settle();
    const QDateTime start = QDateTime::currentDateTime();
    // Plays an absence by setting the clock at the hide and again at the return, so no real time
    // has to pass.
    const auto awayFor = [&](int seconds) {
        Clock::setNowForTest(start);
        app.lifecycleChanged(LifecycleState::Hidden);
        Clock::setNowForTest(start.addSecs(seconds));
        app.lifecycleChanged(LifecycleState::Resumed);
    };
    // 45 seconds lie between the default of 30 and the saved 60. Staying open therefore shows that
    // the saved delay is in force, and 61 seconds then pass it.
    awayFor(45);
    EXPECT_FALSE(state().appLocked());
    awayFor(61);
    EXPECT_TRUE(state().appLocked());
    // The test clock is shared by the whole process, so real time must be back before anything
    // else runs.
    Clock::setNowForTest(std::nullopt);

    // The next start reads the same lock from the secure store.
    auto kept = std::make_shared<MemoryKeyValue>();
    kept->values() = device->secure->values();
    // A second, empty folder: only the copied secure values link the restarted state to the first
    // one, so the lock must come from them. It is declared before restarted, so it is destroyed
    // after it.
    QTemporaryDir otherDir;
    AppState restarted(kept, otherDir.path(), server.base());
    restarted.openStore = [kept, &otherDir](QString dbName) { return LocalStore::open(*kept, otherDir.path(), dbName); };
    await(restarted.load());
    EXPECT_TRUE(restarted.lockConfig().enabled);
    EXPECT_EQ(restarted.lockConfig().after, 60);
    EXPECT_EQ(restarted.lockConfig().method, QStringLiteral("pin"));
    // A fresh start is locked at once, whatever the delay; that only counts for time spent away
    // while running.
    EXPECT_TRUE(restarted.appLocked());
    EXPECT_EQ(await(restarted.tryCode(QStringLiteral("4711"))), UnlockResult::Unlocked);
    // Ends the second state while its folder still exists, since QTemporaryDir removes the folder
    // when it goes out of scope.
    restarted.dispose();
}

}  // namespace
