// Three accounts on one device against the local server: a message to an account that is not active
// shows in the bar after one pass and switching opens that account, while an account whose token the
// server no longer takes is signed out after the pass without holding up the others.
#include <gtest/gtest.h>

#include "core/accounts/other_accounts.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "support/accounts.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"

#include <QAbstractButton>
#include <QLabel>
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/other_accounts_bar.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"

namespace {

using test::await;

qint64 newChat(Session& session, Json body) {
    const Json answer = await(session.api().post(QStringLiteral("/chats"), body));
    return answer.at("chat").at("id").get<qint64>();
}

// Whether the account's device has put its identity key on the server.
bool keyUploaded(Session& session) {
    const Json answer = await(session.api().get(QStringLiteral("/devices")));
    for (const Json& device : answer.value("devices", Json::array()))
        if (device.value("this_device", false) && device.contains("identity_key") && !device["identity_key"].is_null())
            return true;
    return false;
}

TEST(OtherAccountsWithDevServer, AMessageToAnInactiveAccountShowsAndARefusedOneIsSignedOut) {
    test::ScreenTime time;
    qputenv("QUILVARET_DEV_PUZZLE_BITS", "0");
    test::DevServerProcess server;
    qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
    ASSERT_TRUE(server.started()) << server.error().toStdString();

    test::Device dave(server.base());
    await(dave.state->registerAccount("18+", "Dave", "", "", "long enough", "dave.watch"));
    Session& daveSession = *dave.state->session();

    test::Device mine(server.base());
    AppState& state = *mine.state;
    otherAccountsOf(state);
    await(state.registerAccount("18+", "Alice", "", "", "long enough", "alice.watch"));
    await(state.registerAccount("18+", "", "", "", "long enough", "carol.watch"));
    await(state.registerAccount("18+", "Blue Fox", "", "", "long enough", "bluefox.watch"));
    ASSERT_EQ(state.accounts().size(), 3);
    const Account bob = *state.activeAccount();
    ASSERT_TRUE(test::waitUntil([&] { return keyUploaded(*state.session()); }, 15000));
    const qint64 chat = newChat(daveSession, Json{{"type", "direct"}, {"usernames", {"bluefox.watch"}}});
    await(daveSession.refreshChats());
    await(state.session()->pull());

    await(state.activate(state.accounts()[0]));
    ASSERT_EQ(state.activeAccount()->username(), QStringLiteral("alice.watch"));
    // Carol's token stops working behind this device's back.
    Account carol = state.accounts()[1];
    ASSERT_EQ(carol.username(), QStringLiteral("carol.watch"));
    {
        Api elsewhere(carol.server(), carol.token());
        await(elsewhere.post(QStringLiteral("/auth/logout")));
    }
    await(daveSession.sendText(chat, QStringLiteral("Hi Bob")));

    Navigator navigator;
    auto* bar = new OtherAccountsBar(state);
    navigator.push(screens::page({bar}, 420), "chats");
    navigator.resize(420, 300);
    navigator.show();
    await(state.checkOthers());
    screens::settle();

    ASSERT_EQ(bar->rowCount(), 1);
    auto* row = navigator.findChild<QAbstractButton*>(QStringLiteral("other-account-") + bob.id());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->findChild<QLabel*>("other-account-title")->text(), QStringLiteral("Blue Fox (@bluefox.watch)"));
    EXPECT_EQ(row->findChild<QLabel*>("other-account-summary")->text() + QStringLiteral(" · ") +
                  row->findChild<QLabel*>("other-account-switch")->text(),
              QStringLiteral("1 new message · Switch"));
    // Carol is signed out once the pass is over; Bob and Alice stay.
    ASSERT_TRUE(test::waitUntil([&] { return state.accounts().size() == 2; }, 10000));
    QStringList left;
    for (const Account& account : state.accounts()) left << account.username();
    EXPECT_EQ(left, (QStringList{QStringLiteral("alice.watch"), QStringLiteral("bluefox.watch")}));
    EXPECT_EQ(state.activeAccount()->username(), QStringLiteral("alice.watch"));

    // Switching opens Bob's account and the row goes. The bar made its rows again when Carol went.
    screens::settle();
    row = navigator.findChild<QAbstractButton*>(QStringLiteral("other-account-") + bob.id());
    ASSERT_NE(row, nullptr);
    row->click();
    ASSERT_TRUE(test::waitUntil([&] { return state.activeAccount()->id() == bob.id() && state.session(); }, 10000));
    ASSERT_TRUE(test::waitUntil([&] { return bar->rowCount() == 0; }));
    hideToasts();
}

}  // namespace
