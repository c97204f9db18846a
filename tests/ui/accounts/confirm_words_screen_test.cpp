/*
 * Checks a screen that confirms recovery words: what it does when the server takes them, when it
 * refuses them and when nothing was typed. The fixture opens a session on a scripted server, sets
 * a user with a password and pushes the screen over a plain page. The tests script the reply, type
 * into the field and click the check button, then read the requests, the session's user and the
 * route's result.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "core/session/session.h"
#include "core/store/store.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"
#include "ui/accounts/confirm_words_screen.h"
#include "ui/kit/navigator.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::Reply;

const QString kConfirm = QStringLiteral("/api/v1/me/recovery-phrase/confirm");

class ConfirmWordsScreenTest : public test::SessionHarness {
protected:
    void SetUp() override {
        buildTheme(false);
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        openSession(QStringLiteral("confirm_words"));
        session->setUser(Json{{"id", 1}, {"has_password", true}, {"about", "hi"}});
        navigator = std::make_unique<Navigator>();
        navigator->push(new QWidget, "profile");
        screen = new ConfirmWordsScreen(*session);
        route = navigator->push(screen, "confirm-words");
        navigator->resize(1280, 800);
        navigator->show();
        screens::settle();
    }
    void TearDown() override {
        // The screen was built on the session, so the pages go first and the harness ends the
        // session after them.
        navigator.reset();
        hideToasts();
        test::SessionHarness::TearDown();
    }
    TextField* field() { return screen->findChild<TextField*>("confirm-words"); }
    void check() { QTest::mouseClick(screen->findChild<QWidget*>("confirm-words-check"), Qt::LeftButton); }

    std::unique_ptr<Navigator> navigator;
    // Becomes null when the widget is deleted, which is how the tests see that the screen has
    // closed.
    QPointer<ConfirmWordsScreen> screen;
    QPointer<Route> route;
};

TEST_F(ConfirmWordsScreenTest, RightWordsSwitchThePasswordOffAndCloseWithTrue) {
    server.on("POST", kConfirm, Reply::json(Json{{"user", {{"username", "alice"}, {"has_password", true}}}}));
    QVariant result;
    QObject::connect(route, &Route::finished, [&](const QVariant& value) { result = value; });
    check();  // nothing typed: nothing asked
    EXPECT_EQ(server.count("POST", kConfirm), 0);

    field()->setText("  one two three  \n");
    check();
    ASSERT_TRUE(test::waitUntil([&] { return navigator->findChild<QWidget*>("inform-ok") != nullptr; }));
    EXPECT_EQ(server.requests("POST", kConfirm).last().json(), (Json{{"recovery_key", "one two three"}}));
    // The reply still says true for the password and has no id or about. The expected user keeps
    // both, takes the username and has the password off, so the reply is merged in and the flag is
    // set apart from it.
    EXPECT_EQ(*session->user(), (Json{{"id", 1}, {"has_password", false}, {"about", "hi"}, {"username", "alice"}}));
    QTest::mouseClick(navigator->findChild<QWidget*>("inform-ok"), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return screen.isNull(); }));
    EXPECT_EQ(result, QVariant(true));
}

TEST_F(ConfirmWordsScreenTest, WrongWordsKeepTheScreenAndTheWords) {
    server.on("POST", kConfirm, Reply::json(Json{{"message", "Those aren't your 12 recovery words."}}, 422));
    field()->setText("one two");
    check();
    // A counted request may still have its reply on the way, so the settle below leaves time for a
    // wrong close to show.
    ASSERT_TRUE(test::waitUntil([&] { return server.count("POST", kConfirm) == 1 && navigator->routes().size() == 2; }));
    screens::settle();
    ASSERT_FALSE(screen.isNull());
    EXPECT_EQ(field()->text(), "one two");
    EXPECT_EQ(session->user()->value("has_password", false), true);
}

TEST_F(ConfirmWordsScreenTest, Pictures) {
    screens::save(navigator.get(), "accounts-recovery-word-check");
    field()->setText("apple brisk cable dune ember fable grain harbor island jungle kettle lemon");
    screens::save(navigator.get(), "accounts-recovery-word-check-typed");
}

}  // namespace
