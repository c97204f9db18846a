// Phone sign-in against the local server: number, texted code and password; a sign-in without the
// password that waits, shows its page at every start until it is ready and then completes; and one that
// the account's signed-in device cancels.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>

#include "core/accounts/phone_safety.h"
#include "core/net/api.h"
#include "core/session/session.h"
#include "core/store/store.h"
#include "devserver/dev_server.h"
#include "platform/memory_key_value.h"
#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/phone_sign_in_screen.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/shell/root_pages.h"

namespace {

using test::await;
using test::waitUntil;

// The form the server keys its numbers and outbox by, without spaces. The tests type "+44 7700
// 900123", so the lookup in the outbox also shows that the spaces were dropped on the way.
const QString kNumber = QStringLiteral("+447700900123");

// Runs the development server inside the test process with one account, "kiwi", that has a
// password and a proved number. The helpers drive the sign-in pages by object name, as a user
// would.
class PhoneWithDevServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so parallel runs don't collide; the address is
        // then built from the port that was picked.
        ASSERT_TRUE(server.listen(0)) << server.errorString().toStdString();
        base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
        dev::User& user = server.state().addUser(QStringLiteral("kiwi"));
        user.password = dev::SaltedHash::of(QStringLiteral("long enough"));
        userId = user.id;
        // Ties the number to the account, without which a right code would have no account to lead
        // to.
        server.state().phones.numbers[userId] = kNumber;
        navigator.resize(1280, 800);
        // A page at the bottom of the stack, so that popping a sign-in page leaves something to
        // return to.
        navigator.push(new QWidget, "welcome");
        navigator.show();
    }
    void TearDown() override { hideToasts(); }

    template <class T = QWidget>
    T* shown(const QString& name) {
        // A page that was closed or a step that was passed can still have widgets with the same
        // name, so hidden ones are skipped.
        for (T* each : navigator.findChildren<T*>(name))
            if (each->isVisible()) return each;
        return nullptr;
    }
    void click(const QString& name) {
        auto* button = shown<QAbstractButton>(name);
        // A failed ASSERT leaves only this helper: the test is marked as failed but goes on with
        // its next line.
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
    }
    // Runs the number and code steps on a fresh sign-in page; the code comes from the server's outbox.
    PhoneSignInScreen* toPassword(AppState& state) {
        auto* screen = new PhoneSignInScreen(state);
        navigator.push(screen, "phone-sign-in");
        navigator.findChild<TextField*>("phone-signin-number")->setText(QStringLiteral("+44 7700 900123"));
        click("phone-signin-send");
        // EXPECT is used throughout here because ASSERT needs a function that returns void, and
        // this one hands back the screen.
        EXPECT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::code; }, 15000));
        const QString code = server.state().phones.outbox[kNumber];
        EXPECT_EQ(code.size(), 6);
        navigator.findChild<TextField*>("phone-signin-code")->setText(code);
        click("phone-signin-verify");
        EXPECT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::password; }, 15000))
            << screen->errorText().toStdString();
        return screen;
    }
    // Asks for the wait and confirms it.
    void wait(PhoneSignInScreen* screen) {
        // Choosing to wait opens a question first; the step changes to waiting only after the yes.
        click("phone-signin-wait");
        ASSERT_TRUE(waitUntil([&] { return shown("confirm") != nullptr; }));
        click("confirm-yes");
        ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::waiting; }, 15000))
            << screen->errorText().toStdString();
    }
    bool eventQueued(qint64 deviceId, const char* type) {
        for (const dev::ServerEvent& event : server.state().events(deviceId))
            if (event.type == QLatin1String(type)) return true;
        return false;
    }

    test::ScreenTime time;
    dev::DevServer server;
    QString base;
    qint64 userId = 0;
    // Members are destroyed in reverse order, so the window and its pages go before the server
    // they talk to.
    Navigator navigator;
};

}  // namespace

TEST_F(PhoneWithDevServer, NumberCodeAndPasswordSignIn) {
    test::Device device(base);
    PhoneSignInScreen* screen = toPassword(*device.state);
    navigator.findChild<TextField*>("phone-signin-password")->setText(QStringLiteral("wrong one"));
    click("phone-signin-finish");
    // The error alone isn't enough to go on: the page must also have stopped being busy before the
    // second try is clicked.
    ASSERT_TRUE(waitUntil([&] { return !screen->busy() && !screen->errorText().isEmpty(); }, 15000));
    EXPECT_EQ(screen->errorText(), "Wrong password.");
    // The wrong password left the page on the same step, so neither a new code nor a new page is
    // needed.
    navigator.findChild<TextField*>("phone-signin-password")->setText(QStringLiteral("long enough"));
    click("phone-signin-finish");
    ASSERT_TRUE(waitUntil([&] { return device.state->session() != nullptr; }, 15000)) << screen->errorText().toStdString();
    EXPECT_EQ(device.state->activeAccount()->username(), "kiwi");
    EXPECT_EQ(device.state->activeAccount()->userId(), userId);
}

TEST_F(PhoneWithDevServer, AWaitingSignInShowsAtEveryStartUntilReadyThenCompletes) {
    // A second device of the account, put straight into the server's state, so there is someone to
    // tell about the waiting sign-in.
    dev::Device& phone = server.state().addDevice(userId, QStringLiteral("Phone"), QStringLiteral("android"));
    // The key-value store and the directory outlive every AppState below. Sharing them is what
    // makes each new state a restart of the same installation and not a new device.
    auto secure = std::make_shared<MemoryKeyValue>();
    QTemporaryDir dir;
    {
        AppState first(secure, dir.path(), base);
        // Opens the databases in the temporary directory, with their keys in the shared in-memory
        // store.
        first.openStore = [&](QString dbName) { return LocalStore::open(*secure, dir.path(), dbName); };
        await(first.load());
        PhoneSignInScreen* screen = toPassword(first);
        wait(screen);
        ASSERT_TRUE(first.phoneWait());
        EXPECT_TRUE(eventQueued(phone.id, "phone_signin_pending")) << "the account's devices are told";
        // The page holds a reference to the state, so it is popped and settled before the state is
        // disposed of. The later starts keep the same order.
        navigator.pop();
        screens::settle();
        first.dispose();
    }

    // Each start shows the waiting page until the wait is ready.
    for (int start = 0; start < 2; ++start) {
        // Two starts, each with a check that comes too early, show that neither restarting nor
        // asking uses up the wait.
        AppState again(secure, dir.path(), base);
        again.openStore = [&](QString dbName) { return LocalStore::open(*secure, dir.path(), dbName); };
        await(again.load());
        ASSERT_EQ(firstPageFor(again).page, FirstPage::PhoneWait) << start;
        auto* page = new PhoneWaitingScreen(again);
        navigator.push(page, "phone-wait");
        click("phone-wait-check");
        ASSERT_TRUE(waitUntil([&] { return page->view()->note().has_value(); }, 15000));
        EXPECT_TRUE(page->view()->note()->startsWith("Not yet. It's ready on ")) << page->view()->note()->toStdString();
        navigator.pop();
        screens::settle();
        again.dispose();
    }

    // The server's clock moves on past the wait: the next check signs in.
    Api tools(base, std::nullopt);
    // 8 × 86400 = 691200 seconds, so eight days pass on the server while this machine's clock
    // stays as it was.
    await(tools.post(QStringLiteral("/dev/phone/clock"), Json{{"seconds", 8 * 86400}}));
    tools.close();
    AppState last(secure, dir.path(), base);
    last.openStore = [&](QString dbName) { return LocalStore::open(*secure, dir.path(), dbName); };
    await(last.load());
    ASSERT_EQ(firstPageFor(last).page, FirstPage::PhoneWait);
    auto* page = new PhoneWaitingScreen(last);
    navigator.push(page, "phone-wait");
    click("phone-wait-check");
    ASSERT_TRUE(waitUntil([&] { return last.session() != nullptr; }, 15000));
    EXPECT_EQ(last.activeAccount()->username(), "kiwi");
    // Completing the sign-in clears the wait both in memory and in the key-value store. If the
    // stored entry stayed, the next start would show the waiting page again.
    EXPECT_FALSE(last.phoneWait());
    EXPECT_FALSE(secure->values().contains("phone_signin.wait"));
    EXPECT_EQ(firstPageFor(last).page, FirstPage::Home);
    navigator.pop();
    screens::settle();
    last.dispose();
}

TEST_F(PhoneWithDevServer, TheAccountsSignedInDeviceCancelsAWaitingSignIn) {
    test::Device stranger(base);
    PhoneSignInScreen* waiting = toPassword(*stranger.state);
    wait(waiting);

    // The account's own device, with a session that is made but not started: every request is the test's.
    dev::Device& mine = server.state().addDevice(userId, QStringLiteral("PC"), QStringLiteral("linux"));
    auto secure = std::make_shared<MemoryKeyValue>();
    QTemporaryDir dir;
    std::unique_ptr<LocalStore> store = await(LocalStore::open(*secure, dir.path(), QStringLiteral("msg_owner")));
    const Account account(base, userId, QStringLiteral("kiwi"), std::nullopt, mine.id, QString::fromLatin1(mine.token));
    // The session gets the store by reference, so the store must outlive it. That is why the end
    // of this part disposes of the session, destroys it and only then closes the store.
    auto session = std::make_unique<Session>(account, std::make_unique<Api>(base, QString::fromLatin1(mine.token)),
                                             *store, secure);
    PhoneSafety& safety = phoneSafetyFor(*session);
    await(safety.load());
    ASSERT_EQ(safety.waiting().size(), 1);
    // Both sides run on this machine, so the waiting sign-in carries the same label that
    // deviceLabel() gives here.
    EXPECT_EQ(safety.waiting()[0].deviceName, deviceLabel());
    await(safety.cancel(safety.waiting()[0].id));
    EXPECT_TRUE(safety.waiting().isEmpty());
    session->dispose();
    session.reset();
    store->close();

    // The waiting device is still on its page; it asks the server again here and finds out about
    // the cancel.
    click("phone-wait-check");
    ASSERT_TRUE(waitUntil([&] { return waiting->waitingView()->cancelled(); }, 15000));
    EXPECT_EQ(waiting->waitingView()->note(), "This sign-in was cancelled on one of your devices.");
    // The cancelled wait is forgotten, so a later start has nothing to resume.
    EXPECT_FALSE(stranger.state->phoneWait());
}
