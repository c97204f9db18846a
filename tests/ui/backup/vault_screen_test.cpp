// The hidden-chats page: its three faces, the lock-out lines, biometric opening, hidden chats opened and
// moved back, and the page leaving with the chat over it when the vault closes.
#include "ui/backup/vault_screen.h"

#include <gtest/gtest.h>

#include "ui/backup/backup_duties.h"

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/base/console.h"
#include "core/store/store.h"
#include "platform/biometrics.h"
#include "ui/chats/chat_rows.h"
#include "ui/chats/vault_entry.h"
#include "ui/kit/switch_tile.h"
#include "ui/lock/pin_pad.h"
#include "ui/backup/backup_fixture.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// Answers at once and shows no prompt. The test that owns it sets the answers through its fields
// and reads from asked how often the page wanted a confirmation.
class FakeBiometrics : public Biometrics {
public:
    QCoro::Task<bool> available() override { co_return device; }
    QCoro::Task<bool> confirm(QString) override {
        // Counted before the answer is given, so a refused confirmation would count as well as a
        // granted one.
        ++asked;
        co_return grant;
    }
    bool device = true;
    bool grant = true;
    int asked = 0;
};

class VaultScreenTest : public test::PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        installVaultScreen();
        biometrics = std::make_shared<FakeBiometrics>();
        // The fixture and the state share one object, so a test can still read the count after the
        // page has used it.
        state().setBiometrics(biometrics);
    }
    void TearDown() override {
        // These hooks are static and would outlive the fixture: without clearing them, a later
        // test in the same process would run with screens it did not install.
        VaultEntry::screen = nullptr;
        VaultEntry::lock = nullptr;
        VaultScreen::panicSection = nullptr;
        PagesTest::TearDown();
    }
    // Opens the page as the chat list does (menu or pull), without waiting for it to close.
    VaultScreen* open(bool pulled) {
        auto* host = navigator->top()->widget();
        // A fresh flag for each opening. A test that opens the page twice would otherwise find the
        // first page's true flag and take the second page for closed.
        closing = std::make_shared<bool>(false);
        // The task lasts as long as the page, so it only gets a flag to set at its end; awaiting
        // it here would keep the test from ever touching the page.
        test::whenDone(pulled ? pullVault(host, state()) : openVault(host, state(), nullptr), closing);
        waitTop(QStringLiteral("VaultScreen"));
        screens::settle();
        return topAs<VaultScreen>();
    }
    // Presses the pad's keys one by one and then confirms. The assertion inside leaves only this
    // helper: if the pad is missing the test is marked failed, but the caller carries on with its
    // next line.
    void enter(const QString& pin) {
        PinPad* pad = waitShown<PinPad>(QStringLiteral("vault-pin"));
        ASSERT_NE(pad, nullptr);
        for (const QChar digit : pin) pad->press(QString(digit));
        pad->press(QStringLiteral("ok"));
    }
    bool waitMessage(VaultScreen* page, const QString& text) {
        // Both the page's own value and the label on screen must match in the same poll, so a
        // message that was set but not drawn does not pass.
        return waitUntil([&] { return page->message() == text && labelText(QStringLiteral("vault-message")) == text; }, 20000);
    }

    std::shared_ptr<FakeBiometrics> biometrics;
    std::shared_ptr<bool> closing;
    // Also false before the first opening, when there is no flag yet.
    bool closed() const { return closing && *closing; }
};

// Zero or less means there is no wait, so the line is the plain refusal. Up to 59 the wait reads
// in seconds; from 60 it reads in minutes, rounded up: 90 s is one and a half minutes and reads "2
// min".
TEST(VaultLines, RefusalTexts) {
    EXPECT_EQ(VaultScreen::refusedLine(0), "Wrong PIN");
    EXPECT_EQ(VaultScreen::refusedLine(-4), "Wrong PIN");
    EXPECT_EQ(VaultScreen::refusedLine(29), "Too many tries. Try again in 29 s.");
    EXPECT_EQ(VaultScreen::refusedLine(59), "Too many tries. Try again in 59 s.");
    EXPECT_EQ(VaultScreen::refusedLine(60), "Too many tries. Try again in 1 min.");
    EXPECT_EQ(VaultScreen::refusedLine(90), "Too many tries. Try again in 2 min.");
}

TEST_F(VaultScreenTest, FromTheMenuWithoutAVaultItOffersTheSetUpAndThenOpens) {
    VaultScreen* page = open(false);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->face(), VaultScreen::Face::SetUp);
    screens::save(navigator.get(), QStringLiteral("vault-screen-setup"));
    tap(QStringLiteral("vault-setup"));
    EXPECT_EQ(answerNewCode(QStringLiteral("2468")), "Choose a vault PIN");
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Vault ready"; }, 20000));
    EXPECT_EQ(page->face(), VaultScreen::Face::Open);
    ASSERT_NE(waitShown(QStringLiteral("vault-empty")), nullptr);
    EXPECT_EQ(labelText(QStringLiteral("vault-empty")),
              QString::fromUtf8("Nothing hidden yet. Hold a chat in your list and choose “Move to hidden chats”."));
    auto* bio = waitShown<SwitchTile>(QStringLiteral("vault-biometrics"));
    // The tile is looked up again in every poll, because the page may rebuild it while loading;
    // the checks after this use the one found last.
    EXPECT_TRUE(waitUntil([&] { return bio = shown<SwitchTile>(QStringLiteral("vault-biometrics")), bio && bio->isEnabled(); }));
    EXPECT_FALSE(bio->isOn());
    screens::save(navigator.get(), QStringLiteral("vault-screen-open-empty"));
    // Leaving closes the vault again.
    back();
    ASSERT_TRUE(waitUntil([&] { return closed(); }));
    EXPECT_FALSE(session().vaultKeys().has_value());
}

// A pull shows the PIN face even with no vault and refuses each code as a wrong one, where the
// menu would offer the set-up. The face alone therefore does not tell that there is no vault.
TEST_F(VaultScreenTest, PulledDownWithoutAVaultEveryPinIsWrongAndTheFifthWaits) {
    VaultScreen* page = open(true);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->face(), VaultScreen::Face::Pin);
    screens::save(navigator.get(), QStringLiteral("vault-screen-pin"));
    for (int i = 0; i < 4; ++i) {
        enter(QStringLiteral("1111"));
        ASSERT_TRUE(waitMessage(page, "Wrong PIN")) << i;
        // each answer starts from a fresh message
        if (i < 3) page->findChild<QLabel*>(QStringLiteral("vault-message"))->setText(QString());
    }
    enter(QStringLiteral("1111"));
    ASSERT_TRUE(waitUntil([&] { return page->message().startsWith("Too many tries. Try again in "); }, 20000));
    // The expected text comes from the session's own end of the wait. Whole-number division drops
    // the rest: 29,400 ms left gives 29 and "Try again in 29 s."
    EXPECT_EQ(page->message(), VaultScreen::refusedLine(Clock::now().msecsTo(*session().vaultWaitUntil()) / 1000));
    screens::save(navigator.get(), QStringLiteral("vault-screen-pin-waiting"));
    EXPECT_EQ(biometrics->asked, 0);
}

TEST_F(VaultScreenTest, ThePinFaceTakesTypedDigitsAndEnter) {
    VaultScreen* page = open(true);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->face(), VaultScreen::Face::Pin);
    // No vault exists here, so the refusal shows that the typed code reached the page and was
    // submitted without the pad's keys being pressed.
    ASSERT_TRUE(typeCode(QStringLiteral("1111")));
    EXPECT_TRUE(waitMessage(page, "Wrong PIN"));
}

TEST_F(VaultScreenTest, HiddenChatsOpenMoveBackAndLeaveWhenTheVaultCloses) {
    seedChats({test::groupChat(5, "Hikers"), test::groupChat(6, "Choir")});
    await(session().createVault(QStringLiteral("2468")));
    await(session().moveToVault(5));
    await(session().rememberVaultForBiometrics(true));
    // Closed again after the preparation, so that the page has to do the opening itself.
    session().closeVault();
    VaultScreen* page = open(false);
    ASSERT_NE(page, nullptr);
    // A kept key opens it with biometrics by itself.
    ASSERT_TRUE(waitUntil([&] { return page->face() == VaultScreen::Face::Open; }, 20000));
    EXPECT_EQ(biometrics->asked, 1);
    ASSERT_NE(waitShown(QStringLiteral("vault-chat-5")), nullptr);
    // Only chat 5 was moved, so chat 6 must not be listed.
    EXPECT_EQ(shown(QStringLiteral("vault-chat-6")), nullptr);
    EXPECT_TRUE(waitUntil([&] {
        auto* bio = shown<SwitchTile>(QStringLiteral("vault-biometrics"));
        return bio && bio->isOn();
    }));
    screens::save(navigator.get(), QStringLiteral("vault-screen-open"));

    // A tap opens the chat over the page; the vault closing takes both away.
    QWidget* row = shown(QStringLiteral("vault-chat-5"));
    QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, QPoint(40, 20));
    ASSERT_TRUE(waitTop(QStringLiteral("chat")));
    // Closed through the session and not through the page, so both screens have to notice it by
    // themselves.
    session().closeVault();
    ASSERT_TRUE(waitUntil([&] { return closed(); }));
    EXPECT_NE(topName(), "chat");
    EXPECT_NE(topName(), "VaultScreen");

    // Opened with the PIN, the chat goes back to the list from its sheet.
    await(session().rememberVaultForBiometrics(false));
    page = open(true);
    EXPECT_TRUE(waitUntil([&] { return page->biometricsOffered() == false; }));
    enter(QStringLiteral("2468"));
    ASSERT_TRUE(waitUntil([&] { return page->face() == VaultScreen::Face::Open; }, 20000));
    // The sheet waits for a choice, so it runs detached; awaiting it would block before the button
    // could be tapped.
    runDetached(page->chatSheet(5), nullptr);
    ASSERT_NE(waitShown(QStringLiteral("vault-move-back")), nullptr);
    EXPECT_EQ(labelText(QStringLiteral("vault-sheet-name")), "Hikers");
    screens::save(navigator.get(), QStringLiteral("vault-screen-chat-sheet"));
    tap(QStringLiteral("vault-move-back"));
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Back in your chats"; }, 20000));
    // It was the only hidden chat, so the list falls back to its empty text.
    EXPECT_TRUE(waitUntil([&] { return shown(QStringLiteral("vault-empty")) != nullptr; }));
    EXPECT_FALSE(session().chatById(5)->inVault());
}

// As the program installs it, the open page holds one's own panic recordings under the hidden chats.
TEST_F(VaultScreenTest, TheOpenPageHoldsOnesOwnPanicRecordings) {
    installBackupScreens();
    // The answer has to be in place before the page opens; an empty list is what brings up the
    // "vault-panic-none" line.
    server.on("GET", "/api/v1/panic", Reply::json(Json{{"recordings", Json::array()}}));
    seedChats({test::groupChat(5, "Hikers")});
    await(session().createVault(QStringLiteral("2468")));
    await(session().moveToVault(5));
    session().closeVault();
    VaultScreen* page = open(true);
    ASSERT_NE(page, nullptr);
    enter(QStringLiteral("2468"));
    ASSERT_TRUE(waitUntil([&] { return page->face() == VaultScreen::Face::Open; }, 20000));
    ASSERT_NE(waitShown(QStringLiteral("vault-chat-5")), nullptr);
    ASSERT_NE(waitShown(QStringLiteral("vault-panic-none")), nullptr);
    screens::save(navigator.get(), QStringLiteral("vault-screen-open-recordings"));
}

// The key is kept for biometrics just as in the test where the page opens by itself; the only
// difference is the wipe code, and with it the page must stay on the PIN face and ask for nothing.
TEST_F(VaultScreenTest, AWipeCodeTurnsBiometricOpeningOff) {
    await(session().createVault(QStringLiteral("2468")));
    await(session().rememberVaultForBiometrics(true));
    session().closeVault();
    LockConfig config = state().lockConfig();
    config.hasWipe = true;
    await(state().updateLock(config));
    VaultScreen* page = open(false);
    ASSERT_NE(page, nullptr);
    screens::settle();
    // The condition is never met, so this waits out its full limit. That gives an unwanted prompt
    // time to turn up before the checks below say there was none.
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(page->face(), VaultScreen::Face::Pin);
    EXPECT_FALSE(page->biometricsOffered());
    EXPECT_EQ(shown(QStringLiteral("vault-use-bio")), nullptr);
    EXPECT_EQ(biometrics->asked, 0);
}

}  // namespace
