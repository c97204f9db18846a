// A person signs up, signs in, recovers and signs in by QR code through the screens, against the local
// server.
#include <gtest/gtest.h>

#include <QTest>

#include "core/net/api.h"
#include "core/session/session.h"
#include "support/fake_server.h"
#include "support/devserver_process.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/qr_sign_in_screen.h"
#include "ui/accounts/welcome_screen.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text_field.h"
#include "ui/screens.h"

namespace {

using test::await;
using test::waitUntil;

// A missing key is logged as a failure with its name and null is returned, so a caller may only
// use the result when the widget is sure to be there.
template <class T>
T* find(QWidget* in, const char* key) {
    T* widget = in->findChild<T*>(QString::fromUtf8(key));
    EXPECT_NE(widget, nullptr) << key;
    return widget;
}
void set(QWidget* in, const char* key, const QString& text) { find<TextField>(in, key)->setText(text); }
void click(QWidget* in, const char* key) { QTest::mouseClick(find<QWidget>(in, key), Qt::LeftButton); }

// The session and the account are tested before the name, so a signed-out state gives false. The
// comparison is exact, which is why callers pass the lower-cased name.
bool activeAs(const AppState& state, const QString& username) {
    return state.session() && state.activeAccount() && state.activeAccount()->username() == username;
}

TEST(WelcomeWithDevServer, SignUpSignInRecoverAndAQrCodeApprovedFromAnotherDevice) {
    test::ScreenTime time;
    // The variable is set only around the construction of the server object and removed right
    // after, so nothing started later from this test program inherits it.
    qputenv("QUILVARET_DEV_PUZZLE_BITS", "10");
    test::DevServerProcess server;
    qunsetenv("QUILVARET_DEV_PUZZLE_BITS");
    ASSERT_TRUE(server.started()) << server.error().toStdString();
    test::Device first(server.base());
    AppState& app = *first.state;

    auto screen = std::make_unique<WelcomeScreen>(app);
    int signedIn = 0;
    // Counts completed sign-ins over the life of this one screen: 1 after sign-up, 2 after the
    // password, 3 after the recovery words.
    QObject::connect(screen.get(), &WelcomeScreen::signedIn, [&] { ++signedIn; });
    screen->resize(1280, 800);
    screen->show();

    // Sign up.
    set(screen.get(), "username", "Kiwi.UI");
    set(screen.get(), "password", "long enough");
    set(screen.get(), "password-again", "long enough");
    set(screen.get(), "display-name", "  Kiwi  ");
    click(screen.get(), "age-18+");
    click(screen.get(), "terms");
    click(screen.get(), "main-button");
    // The answer comes from a separate process, hence the long limit. busy() ends on success and
    // on refusal alike, so the error line and the account have to be looked at afterwards.
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }, 30000));
    ASSERT_EQ(screen->errorLine(), "");
    // "Kiwi.UI" was typed and "kiwi.ui" is the account; the display name loses its outer spaces in
    // the same way.
    ASSERT_TRUE(activeAs(app, "kiwi.ui"));
    EXPECT_EQ(app.activeAccount()->displayName(), "Kiwi");
    EXPECT_EQ(signedIn, 1);
    ASSERT_TRUE(app.recoveryKey().has_value());
    // Copied because the recovery below replaces the key that app holds, while the old words are
    // still needed to type and to compare.
    const QString words = *app.recoveryKey();

    // Sign out; sign in with the password, then recover with the words.
    await(app.signOut(app.activeAccount()->id()));
    ASSERT_EQ(app.session(), nullptr);
    click(screen.get(), "mode-sign-in");
    // Nothing is typed here: the username and password from the sign-up are still in the form
    // after the mode change.
    click(screen.get(), "main-button");
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }, 30000));
    ASSERT_TRUE(activeAs(app, "kiwi.ui")) << screen->errorLine().toStdString();
    EXPECT_EQ(signedIn, 2);

    await(app.signOut(app.activeAccount()->id()));
    click(screen.get(), "use-recovery-words");
    EXPECT_EQ(screen->mode(), WelcomeScreen::Mode::Recover);
    set(screen.get(), "recovery-words", "  " + words.toUpper() + "\n");
    // The words went in upper-cased, with spaces before and a line break after, so passing means
    // neither case nor outer whitespace matters.
    click(screen.get(), "main-button");
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }, 30000));
    ASSERT_TRUE(activeAs(app, "kiwi.ui")) << screen->errorLine().toStdString();
    EXPECT_NE(app.recoveryKey(), words);
    EXPECT_EQ(signedIn, 3);

    // A wrong password shows the server's text.
    await(app.signOut(app.activeAccount()->id()));
    click(screen.get(), "mode-sign-in");
    set(screen.get(), "password", "not the one");
    click(screen.get(), "main-button");
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }, 30000));
    EXPECT_FALSE(screen->errorLine().isEmpty());
    EXPECT_EQ(app.session(), nullptr);
    set(screen.get(), "password", "long enough");
    click(screen.get(), "main-button");
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }, 30000));
    // This session stays open on the first device until the end, because it is the one that
    // approves the QR code.
    ASSERT_TRUE(activeAs(app, "kiwi.ui"));

    // A second computer with an account of its own adds this one by QR code, approved from the first.
    test::Device second(server.base());
    await(second.state->registerAccount("18+", "", "", "", "other password", "other.ui"));
    ASSERT_TRUE(activeAs(*second.state, "other.ui"));
    Navigator navigator;
    navigator.resize(1280, 800);
    navigator.show();
    navigator.push(new QWidget, "home");
    // In add mode a password sign-in closes the screen; signing that account out again leaves the other one.
    auto* byPassword = new WelcomeScreen(*second.state, true);
    // The route is kept only to be looked up in the list of routes; it is not dereferenced, since
    // it is gone once the page closes.
    Route* passwordRoute = navigator.push(byPassword, "welcome");
    click(byPassword, "mode-sign-in");
    set(byPassword, "username", "kiwi.ui");
    set(byPassword, "password", "long enough");
    click(byPassword, "main-button");
    ASSERT_TRUE(waitUntil([&] { return !navigator.routes().contains(passwordRoute); }, 30000));
    ASSERT_TRUE(activeAs(*second.state, "kiwi.ui"));
    await(second.state->signOut(second.state->activeAccount()->id()));
    ASSERT_TRUE(waitUntil([&] { return activeAs(*second.state, "other.ui"); }, 30000));

    auto* adding = new WelcomeScreen(*second.state, true);
    int added = 0;
    QObject::connect(adding, &WelcomeScreen::signedIn, [&] { ++added; });
    Route* welcome = navigator.push(adding, "welcome");
    click(adding, "mode-sign-in");
    click(adding, "qr-sign-in");
    ASSERT_TRUE(waitUntil([&] { return navigator.top()->name() == "qr-sign-in"; }));
    auto* qr = qobject_cast<QrSignInScreen*>(navigator.top()->widget());
    ASSERT_NE(qr, nullptr);
    ASSERT_TRUE(waitUntil([&] { return qr->code().has_value(); }));
    EXPECT_TRUE(qr->code()->url.contains(qr->code()->id));

    // One step of the polling interval triggers one check. Waiting for it to end makes sure that
    // the "not yet approved" answer was handled before the account is looked at.
    ClockTimer::advanceForTest(QrSignInScreen::every);
    ASSERT_TRUE(waitUntil([&] { return !qr->checking(); }));
    EXPECT_TRUE(activeAs(*second.state, "other.ui")) << "the screen waits while the phone has not said yes";
    // The first device plays the phone here. The second one learns of the approval at its next
    // check, so the clock has to move once more.
    await(app.session()->api().post("/auth/qr/" + qr->code()->id + "/approve"));
    ClockTimer::advanceForTest(QrSignInScreen::every);
    ASSERT_TRUE(waitUntil([&] { return added == 1; }, 30000));
    EXPECT_TRUE(activeAs(*second.state, "kiwi.ui"));
    // These are other.ui and kiwi.ui; the earlier password sign-in of kiwi.ui was signed out again
    // and adds nothing.
    EXPECT_EQ(second.state->accounts().size(), 2);
    screens::settle();
    EXPECT_FALSE(navigator.routes().contains(welcome)) << "in add mode the welcome screen closes as well";
    EXPECT_EQ(navigator.top()->name(), "home");
}

}  // namespace
