// The bar of the other accounts over a state with two accounts: a row per account with something
// waiting, its colours and texts, switching by tapping it, and never a row for the active account.
#include <gtest/gtest.h>

#include "core/accounts/other_accounts.h"
#include "core/app/app_state.h"
#include "ui/accounts/other_accounts_bar.h"
#include "ui/accounts/signed_in_fixture.h"

namespace {

using test::await;
using test::Reply;

// A coroutine that finishes without waiting for anything, standing in for the network. The peek is
// taken by value, so it lives in the coroutine's own frame and doesn't depend on the caller's
// copy.
QCoro::Task<Peek> peekNow(Peek peek) { co_return peek; }

// Holds two signed-in accounts, alice active and bob waiting in the background, with the look at
// the server replaced by a fixed finding.
class OtherAccountsBarTest : public test::SignedInTest {
protected:
    void SetUp() override {
        test::SignedInTest::SetUp();
        // Read before the second account is added, because adding one makes it the active account.
        // Bob's id is read the same way right after.
        alice = state().activeAccount()->id();
        await(state().addFrom(Json{{"user", {{"id", 2}, {"username", "bluefox"}, {"display_name", "Blue Fox"}}},
                                   {"device_id", 21},
                                   {"token", "token-2"}},
                              server.base()));
        bob = state().activeAccount()->id();
        // Goes back to the first account, so that bob is the inactive one that a pass looks at.
        await(state().activate(state().accounts()[0]));
        ASSERT_EQ(state().activeAccount()->id(), alice);
        others = &otherAccountsOf(state());
        // No alert handler runs in these tests: what a pass finds is seen through the bar and the
        // records alone.
        others->onAlert = nullptr;
    }
    // The next pass finds this for every account it looks at.
    void finds(int messages, std::optional<QString> alert = std::nullopt) {
        Peek peek;
        peek.messages = messages;
        peek.alert = alert;
        // The lambda outlives this call, so it holds its own copy of the peek. It ignores its
        // arguments and gives the same finding whichever account is asked about.
        others->peeker = [peek](Account, Api&, bool, QStringList&, BackgroundSync::PeekOptions) { return peekNow(peek); };
    }
    OtherAccountsBar* show() {
        auto* bar = new OtherAccountsBar(state());
        navigator->push(screens::page({bar}, 420), "chats");
        navigator->resize(420, 300);
        screens::settle();
        return bar;
    }
    // Gives an empty string when the row or the label is missing, so a comparison fails with a
    // readable message and no null pointer is followed.
    QString rowText(const QString& part) {
        auto* row = find(QStringLiteral("other-account-") + bob);
        auto* label = row ? row->findChild<QLabel*>(part) : nullptr;
        return label ? label->text() : QString();
    }

    QString alice;
    QString bob;
    // Points at the object that otherAccountsOf() returns by reference; the fixture doesn't delete
    // it.
    OtherAccounts* others = nullptr;
};

TEST_F(OtherAccountsBarTest, AMessageToTheOtherAccountGivesARowThatSwitchesToIt) {
    OtherAccountsBar* bar = show();
    EXPECT_EQ(bar->rowCount(), 0);
    // With no rows the bar takes up no height, so the page under it doesn't shift.
    EXPECT_EQ(bar->height(), 0);
    finds(1);
    await(state().checkOthers());
    screens::settle();
    ASSERT_EQ(bar->rowCount(), 1);
    EXPECT_EQ(rowText("other-account-title"), QStringLiteral("Blue Fox (@bluefox)"));
    EXPECT_EQ(rowText("other-account-summary"), QStringLiteral("1 new message"));
    EXPECT_EQ(rowText("other-account-switch"), QStringLiteral("Switch"));
    EXPECT_EQ(bar->accessibleName(), QStringLiteral("Other accounts on this device"));
    screens::save(navigator.get(), "accounts-other-accounts-waiting", {420, 300});

    click(QStringLiteral("other-account-") + bob);
    // Switching runs on after the click returns, so the active account and the row are each waited
    // for.
    ASSERT_TRUE(test::waitUntil([&] { return state().activeAccount()->id() == bob; }));
    ASSERT_TRUE(test::waitUntil([&] { return bar->rowCount() == 0; }));
    // The record is dropped along with the row; otherwise the old count could come back at the
    // next rebuild.
    EXPECT_FALSE(others->of(bob));
}

TEST_F(OtherAccountsBarTest, AnAlertTurnsTheRowRedAndTheSwitchCarriesIt) {
    OtherAccountsBar* bar = show();
    finds(2, QStringLiteral("@ann started a panic recording."));
    await(state().checkOthers());
    screens::settle();
    ASSERT_EQ(bar->rowCount(), 1);
    // The peek holds 2 messages as well as the alert, and the alert takes the place of "2 new
    // messages".
    EXPECT_EQ(rowText("other-account-summary"), QStringLiteral("@ann started a panic recording."));
    screens::save(navigator.get(), "accounts-other-accounts-alert", {420, 300});
    click(QStringLiteral("other-account-") + bob);
    ASSERT_TRUE(test::waitUntil([&] { return state().activeAccount()->id() == bob; }));
    // The alert's text is kept under bob's id across the switch, to be collected once his account
    // is open.
    EXPECT_EQ(state().takeEmergency(bob), QStringLiteral("@ann started a panic recording."));
}

TEST_F(OtherAccountsBarTest, TheActiveAccountNeverGetsARow) {
    OtherAccountsBar* bar = show();
    finds(3);
    // A record for the active account itself (a pass over an explicit list).
    await(others->check({*state().activeAccount()}, false));
    screens::settle();
    // Proves that the pass did record something for alice, so the empty bar below comes from
    // leaving out the active account and not from a lack of findings.
    EXPECT_TRUE(others->of(alice));
    EXPECT_EQ(bar->rowCount(), 0);
}

TEST_F(OtherAccountsBarTest, TitlesUseTheDisplayNameAndTheUsername) {
    const auto account = [](const char* username, std::optional<QString> name) {
        return Account(QStringLiteral("http://127.0.0.1:1"), 5, QString::fromUtf8(username), std::move(name), 50,
                       QStringLiteral("t"));
    };
    // The username goes in brackets only when the display name adds something. A missing name, an
    // empty one and one that already reads "@bluefox" all give plain "@bluefox", never "@bluefox
    // (@bluefox)".
    EXPECT_EQ(OtherAccountsBar::titleOf(account("bluefox", QStringLiteral("Blue Fox"))),
              QStringLiteral("Blue Fox (@bluefox)"));
    EXPECT_EQ(OtherAccountsBar::titleOf(account("bluefox", std::nullopt)), QStringLiteral("@bluefox"));
    EXPECT_EQ(OtherAccountsBar::titleOf(account("bluefox", QString())), QStringLiteral("@bluefox"));
    EXPECT_EQ(OtherAccountsBar::titleOf(account("bluefox", QStringLiteral("@bluefox"))), QStringLiteral("@bluefox"));
}

}  // namespace
