// The linked devices page against the local server: a second device of the account shows as new, and
// signing it out first warns about the big file only it holds, then signs it out for real.
#include <gtest/gtest.h>

#include "core/net/api.h"
#include "core/session/session.h"
#include "support/accounts.h"
#include "support/devserver_process.h"
#include "support/fake_server.h"

#include <QAbstractButton>
#include <QLabel>
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/devices_screen.h"
#include "ui/kit/badges.h"
#include "ui/kit/navigator.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"

namespace {

using test::await;

TEST(DevicesWithDevServer, ASecondDeviceIsNewAndSigningItOutWarnsWithItsHoldsFirst) {
    test::ScreenTime time;
    // The server process inherits the environment as it starts, so the variable is set just before
    // and removed straight after, and nothing started later gets it.
    qputenv("QUILVARET_DEV_PUZZLE_BITS", "0");
    test::DevServerProcess server;
    qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    // The second account is there to be the other side of the direct chat, whose id the seed below
    // needs.
    test::signUp(server.base(), "bob.devices", "Bob");
    test::Device first(server.base());
    await(first.state->registerAccount("18+", "Alice", "", "", "long enough", "alice.devices"));
    Session& session = *first.state->session();
    const Json chat = await(session.api().post(QStringLiteral("/chats"),
                                               Json{{"type", "direct"}, {"usernames", {"bob.devices"}}}));
    const qint64 chatId = chat.at("chat").at("id").get<qint64>();

    test::Device second(server.base());
    await(second.state->login("alice.devices", "long enough"));
    Api& laptop = second.state->session()->api();
    // The laptop reports a complete copy of one transfer and the first device reports none. That
    // makes it the one file the warning has to count.
    await(laptop.post(QStringLiteral("/p2p/seeds"),
                      Json{{"transfer_id", "t-1"}, {"chat_id", chatId}, {"complete", true}, {"bytes", 3'500'000}}));
    const qint64 laptopId = second.state->activeAccount()->deviceId();
    const QString laptopKey = QString::number(laptopId);
    // Copied while the laptop is still signed in, because the last check needs the token after the
    // sign-out.
    const QString laptopToken = second.state->activeAccount()->token();

    Navigator navigator;
    navigator.push(new QWidget, "home");
    navigator.resize(1280, 800);
    navigator.show();
    auto* screen = new DevicesScreen(session);
    navigator.push(screen, "devices");
    ASSERT_TRUE(test::waitUntil([&] { return screen->answer().has_value(); }, 10000));
    screens::settle();
    EXPECT_EQ(screen->answer()->at("devices").size(), 2u);
    ASSERT_NE(navigator.findChild<Pill*>(QStringLiteral("device-new-") + laptopKey), nullptr);
    // The first device was linked moments ago as well, so its age would make it new. Being the
    // device the page runs on is what keeps the mark away.
    EXPECT_EQ(navigator.findChild<QWidget*>(QStringLiteral("device-new-") +
                                            QString::number(first.state->activeAccount()->deviceId())),
              nullptr);
    screens::save(&navigator, "accounts-devices-two");

    navigator.findChild<QAbstractButton*>(QStringLiteral("device-signout-") + laptopKey)->click();
    ASSERT_TRUE(test::waitUntil([&] { return navigator.findChild<QLabel*>("device-holds") != nullptr; }, 10000));
    EXPECT_TRUE(navigator.findChild<QLabel*>("device-holds")->text().startsWith(
        QStringLiteral("Not on any other device: 1 file (")));
    navigator.findChild<QAbstractButton*>("device-signout-anyway")->click();
    // The page loads its list again after the sign-out, so the answer going from two devices to
    // one shows that the server has dropped the laptop.
    ASSERT_TRUE(test::waitUntil([&] { return screen->answer()->at("devices").size() == 1u; }, 10000));
    // The laptop's token no longer works.
    Api probe(server.base(), laptopToken);
    // A separate client with the old token puts the question to the server itself, so the refusal
    // does not depend on anything the laptop's own session remembers.
    EXPECT_THROW(await(probe.get(QStringLiteral("/me"))), ApiException);
    hideToasts();
}

}  // namespace
