/*
 * Checks the screen that shows the twelve recovery words: it can't be left before its box is
 * ticked, holds the screen guard for as long as it exists, and puts the words on the clipboard for
 * one minute. The fixture's tests build the screen directly from fixed words. The last test signs
 * up on a development server process instead and lets the root window bring the screen up and take
 * it down. The guard's count and the clipboard are shared by the whole process, so they are reset
 * around the tests.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTest>

#include "core/app/screen_guard.h"
#include "support/devserver_process.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/recovery_phrase_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text.h"
#include "ui/kit/top_bar.h"
#include "ui/screens.h"
#include "ui/shell/messaging_app.h"

namespace {

using namespace std::chrono_literals;
using test::await;

const QString kWords = QStringLiteral("apple brisk cable dune ember fable grain harbor island jungle kettle lemon");

// Finds a child by type and name. A missing one is reported with its key and comes back as null; a
// function that returns a value can't use ASSERT to stop the test.
template <class T>
T* find(QWidget* in, const char* key) {
    T* widget = in->findChild<T*>(QString::fromUtf8(key));
    EXPECT_NE(widget, nullptr) << key;
    return widget;
}

void escape(QWidget* screen) { QTest::keyClick(screen, Qt::Key_Escape); }

class RecoveryPhraseScreenTest : public ::testing::Test {
protected:
    // Also reset at the start, so a hold left over from another test can't shift the counts.
    void SetUp() override { ScreenGuard::resetForTests(); }
    void TearDown() override {
        QGuiApplication::clipboard()->clear();
        ScreenGuard::resetForTests();
    }
    test::ScreenTime time;
};

TEST_F(RecoveryPhraseScreenTest, ShowsTheNumberedWordsAndTheOwner) {
    RecoveryPhraseScreen screen(kWords, false, {}, QStringLiteral("kiwi"));
    EXPECT_EQ(screen.findChild<TopBar*>() != nullptr, true);
    EXPECT_EQ(find<QLabel>(&screen, "recovery-owner")->text(), "For @kiwi");
    EXPECT_EQ(find<QLabel>(&screen, "recovery-word-1")->text(), "1. apple");
    EXPECT_EQ(find<QLabel>(&screen, "recovery-word-12")->text(), "12. lemon");
    // There is no thirteenth label, so the numbering ends with the words.
    EXPECT_EQ(screen.findChild<QLabel*>("recovery-word-13"), nullptr);

    // The flag for a renewed phrase changes the title, and without a name the owner line isn't
    // made at all.
    RecoveryPhraseScreen renewed(kWords, true);
    EXPECT_EQ(renewed.findChild<QLabel*>("recovery-owner"), nullptr);
    bool titled = false;
    for (const QLabel* label : renewed.findChildren<QLabel*>())
        titled = titled || label->text() == "Your NEW recovery phrase";
    EXPECT_TRUE(titled);
}

TEST_F(RecoveryPhraseScreenTest, BackAndContinueStayRefusedUntilTheBoxIsTickedAndTheGuardIsHeldMeanwhile) {
    Navigator navigator;
    // A page underneath, so that closing the screen shows as the number of routes going from 2 to
    // 1.
    navigator.push(new QWidget, "below");
    auto* screen = new RecoveryPhraseScreen(kWords, false);
    navigator.push(screen, "phrase");
    navigator.resize(1280, 800);
    navigator.show();
    screens::settle();
    int closed = 0;
    QObject::connect(screen, &RecoveryPhraseScreen::closed, [&] { ++closed; });
    EXPECT_EQ(ScreenGuard::held(), 1);

    auto* go = find<FilledButton>(screen, "recovery-continue");
    EXPECT_FALSE(go->isEnabled());
    // Three ways out are tried with the box unticked: going back, Escape and a click on the
    // disabled button. None may close the page.
    EXPECT_FALSE(screen->goBack());
    escape(screen);
    QTest::mouseClick(go, Qt::LeftButton);
    EXPECT_EQ(navigator.routes().size(), 2);
    EXPECT_EQ(closed, 0);

    QTest::mouseClick(find<CheckRow>(screen, "recovery-written"), Qt::LeftButton);
    EXPECT_TRUE(screen->ticked());
    EXPECT_TRUE(go->isEnabled());
    QTest::mouseClick(go, Qt::LeftButton);  // no done action: the screen closes
    // The page is taken down while this settles, so `screen` and `go` are not used after it.
    screens::settle();
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(navigator.routes().size(), 1);
    EXPECT_EQ(ScreenGuard::held(), 0);
}

TEST_F(RecoveryPhraseScreenTest, ContinueRunsTheDoneActionAndAnyCloseGivesTheHoldBack) {
    int done = 0;
    {
        RecoveryPhraseScreen screen(kWords, false, [&] { ++done; });
        // The hold is taken when the screen is built, without it being shown.
        EXPECT_EQ(ScreenGuard::held(), 1);
        QTest::mouseClick(find<CheckRow>(&screen, "recovery-written"), Qt::LeftButton);
        QTest::mouseClick(find<FilledButton>(&screen, "recovery-continue"), Qt::LeftButton);
        // With a done action, Continue runs that action, here once.
        EXPECT_EQ(done, 1);
    }
    EXPECT_EQ(ScreenGuard::held(), 0);
    { RecoveryPhraseScreen untouched(kWords, false); }
    // The hold is given back even by a screen that was never shown, ticked or continued.
    EXPECT_EQ(ScreenGuard::held(), 0);
}

// The copied words are marked secret for clipboard managers and wiped after a minute, unless the user
// has copied something else meanwhile, also when the screen has gone.
TEST_F(RecoveryPhraseScreenTest, CopiedWordsAreSecretAndClearedAfterAMinuteOnlyWhenUnchanged) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    struct Case {
        const char* name;
        bool copyElse;
        // What the clipboard must hold once the full minute is over; an empty string means it was
        // wiped.
        QString after;
    };
    for (const Case& c : {Case{"unchanged", false, QString()}, Case{"other text", true, QStringLiteral("other")}}) {
        SCOPED_TRACE(c.name);
        {
            RecoveryPhraseScreen screen(kWords, false);
            screen.resize(1280, 800);
            screen.show();
            QTest::mouseClick(find<QWidget>(&screen, "recovery-copy"), Qt::LeftButton);
            EXPECT_EQ(clipboard->text(), kWords);
            ASSERT_NE(clipboard->mimeData(), nullptr);
            EXPECT_EQ(clipboard->mimeData()->data("x-kde-passwordManagerHint"), QByteArray("secret"));
        }
        if (c.copyElse) clipboard->setText(QStringLiteral("other"));
        // 59 s and then 1 s come up to the edge of the minute: still there just before, gone at 60
        // s. The screen was destroyed with the block above, so the wiping can't depend on it.
        ClockTimer::advanceForTest(59s);
        EXPECT_EQ(clipboard->text(), c.copyElse ? QStringLiteral("other") : kWords);
        ClockTimer::advanceForTest(1s);
        EXPECT_EQ(clipboard->text(), c.after);
    }
}

TEST_F(RecoveryPhraseScreenTest, Pictures) {
    RecoveryPhraseScreen screen(kWords, false, {}, QStringLiteral("kiwi.ui"));
    screens::save(&screen, "accounts-recovery-phrase");
    QTest::mouseClick(find<CheckRow>(&screen, "recovery-written"), Qt::LeftButton);
    screens::save(&screen, "accounts-recovery-phrase-ticked");
    RecoveryPhraseScreen narrow(kWords, true, {}, QStringLiteral("kiwi.ui"));
    screens::save(&narrow, "accounts-recovery-phrase-new-narrow", {400, 800});
}

// After a sign-up the root window shows the words; once they are noted it moves on and the guard is free.
TEST(RecoveryPhraseAfterSignUp, TheRootShowsTheWordsUntilTheUserHasWrittenThemDown) {
    // A plain TEST without the fixture, so it brings its own clock and resets the guard itself.
    test::ScreenTime time;
    ScreenGuard::resetForTests();
    // A process gets its environment when it starts, so this has to be set before the server is
    // made. It is taken back right after, so that later tests don't inherit it.
    qputenv("QUILVARET_DEV_PUZZLE_BITS", "10");
    test::DevServerProcess server;
    qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    test::Device device(server.base());
    AppState& state = *device.state;
    RootPages pages;
    // Tells the root window how to build the phrase page.
    pages.recoveryPhrase = &makeRecoveryPhrasePage;
    MessagingApp app(state, pages);
    app.resize(1280, 800);
    app.show();
    // The words are made by the sign-up and differ from kWords, so the label below is compared
    // with what this call returned.
    const QString words = await(state.registerAccount("18+", "", "", "", "long enough", "phrase.ui"));
    screens::settle();
    ASSERT_EQ(app.firstPage(), FirstPage::RecoveryPhrase);
    auto* screen = app.findChild<RecoveryPhraseScreen*>("recovery-phrase");
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(find<QLabel>(screen, "recovery-owner")->text(), "For @phrase.ui");
    EXPECT_EQ(find<QLabel>(screen, "recovery-word-1")->text(), "1. " + words.split(' ').first());
    EXPECT_EQ(ScreenGuard::held(), 1);

    // Without the tick, neither Escape nor Continue may move the root window on.
    escape(screen);
    QTest::mouseClick(find<FilledButton>(screen, "recovery-continue"), Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(app.firstPage(), FirstPage::RecoveryPhrase);

    QTest::mouseClick(find<CheckRow>(screen, "recovery-written"), Qt::LeftButton);
    QTest::mouseClick(find<FilledButton>(screen, "recovery-continue"), Qt::LeftButton);
    screens::settle();
    EXPECT_NE(app.firstPage(), FirstPage::RecoveryPhrase);
    // Noting the words also drops them from the state, so the page can't come up again from there.
    EXPECT_FALSE(state.recoveryKey().has_value());
    EXPECT_EQ(app.findChild<RecoveryPhraseScreen*>(), nullptr);
    EXPECT_EQ(ScreenGuard::held(), 0);
}

}  // namespace
