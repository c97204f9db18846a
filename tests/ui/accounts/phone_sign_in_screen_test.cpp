// The phone sign-in page through its steps against a scripted server: local checks, a ticket the server no
// longer takes, the wait with its confirmation, and the waiting view's checks and start again.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include "core/app/app_state.h"
#include "core/base/clock.h"
#include "core/net/api.h"
#include "support/fake_server.h"
#include "core/store/store.h"
#include "platform/memory_key_value.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/phone_sign_in_screen.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text_field.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/shell/root_pages.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// The route paths are shared by the scripted replies, the request counts and the request lookups,
// so a test can't script one address and count another.
const QString kStart = QStringLiteral("/api/v1/auth/phone/start");
const QString kVerify = QStringLiteral("/api/v1/auth/phone/verify");
const QString kFinish = QStringLiteral("/api/v1/auth/phone/finish");
const QString kPending = QStringLiteral("/api/v1/auth/phone/pending");

// Each test gets its own scripted server, a device whose state points at that server, and a
// navigator to hold the page. A test scripts a route, presses buttons by object name, then waits
// for the screen's step or busy flag to change, since the answers arrive through the event loop.
class PhoneSignInScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed time gives the waits below a known side: 22 December 09:05 is still ahead, and
        // a time 60 seconds before now is already past.
        Clock::setNowForTest(QDateTime(QDate(2026, 12, 18), QTime(10, 0)));
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        device = std::make_unique<test::Device>(server.base());
        navigator = std::make_unique<Navigator>();
        // A plain page lies underneath, so the sign-in page can close and leave the navigator with
        // something to show.
        navigator->push(new QWidget, "welcome");
        navigator->resize(1280, 800);
        navigator->show();
    }
    // The pages were built on the device's state, so the navigator goes before the device. The
    // server is a member and outlasts both. The test clock is set through a static call, so it is
    // put back for the tests that run afterwards.
    void TearDown() override {
        navigator.reset();
        hideToasts();
        device.reset();
        Clock::setNowForTest(std::nullopt);
    }
    AppState& state() { return *device->state; }
    // Pushes the page and lets it settle, so that find() sees its widgets as visible. A wait that
    // should decide the first step has to be kept before this call.
    PhoneSignInScreen* open() {
        auto* screen = new PhoneSignInScreen(state());
        navigator->push(screen, "phone-sign-in");
        screens::settle();
        return screen;
    }
    // Looks through all widgets of that name and takes the first visible one, because the page
    // still holds the fields of steps that are not on show. A null result therefore means "not on
    // screen", and tests use it to prove that a dialog or button is absent.
    template <class T = QWidget>
    T* find(const QString& name) {
        for (T* each : navigator->findChildren<T*>(name))
            if (each->isVisible()) return each;
        return nullptr;
    }
    // A missing button fails the test here, but the assertion leaves just this helper and the test
    // body carries on. A disabled button ignores click(), which would show up as a timeout in the
    // next wait.
    void click(const QString& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
    }
    // Unlike find(), this also returns hidden fields, so a test can read the code and password
    // after the page has gone back to the number. The name must exist, as callers use the result
    // at once.
    TextField* field(const QString& name) { return navigator->findChild<TextField*>(name); }
    // Waits for the dialog to appear, answers it, then waits until it is gone, so the next click
    // or dialog check can't meet the old one.
    void answerConfirm(bool yes) {
        ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("confirm")) != nullptr; }));
        click(yes ? QStringLiteral("confirm-yes") : QStringLiteral("confirm-no"));
        ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("confirm")) == nullptr; }));
    }
    // Gives an empty string when no dialog title is visible, so a missing dialog fails the
    // comparison and doesn't crash.
    QString dialogTitle() {
        auto* title = find<QLabel>(QStringLiteral("dialog-title"));
        return title ? title->text() : QString();
    }
    // Puts a wait straight into the state, without going through the number, code and password
    // steps. It is awaited, so the wait is in place when the helper returns.
    void keepWait(QDateTime readyAt) {
        await(state().setPhoneWait(PhoneWait{Api::normaliseServer(server.base()), QStringLiteral("req-1"), readyAt}));
    }

    // Members are destroyed in reverse order, so the server outlives the device and the navigator
    // even without the resets in TearDown.
    test::ScreenTime time;
    test::FakeServer server;
    std::unique_ptr<test::Device> device;
    std::unique_ptr<Navigator> navigator;
};

}  // namespace

TEST_F(PhoneSignInScreenTest, StepsCheckTheirFieldsAndARefusedTicketGoesBackToTheNumber) {
    PhoneSignInScreen* screen = open();
    EXPECT_EQ(screen->step(), PhoneSignInScreen::Step::phone);
    screens::save(navigator.get(), "accounts-phone-signin-number");
    // The number is still empty and the start route has no reply yet. The error must come from the
    // page itself, which the request count of 0 confirms.
    click("phone-signin-send");
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(screen->errorText(), "Enter your phone number, with its country code.");
    EXPECT_EQ(server.count("POST", kStart), 0);
    screens::save(navigator.get(), "accounts-phone-signin-number-error");

    server.on("POST", kStart, Reply::json(Json::object()));
    // One day checks the singular wording on the wait button further down.
    server.on("POST", kVerify, Reply::json(Json{{"ticket", "t-1"}, {"wait_days", 1}}));
    // The outer spaces are dropped from the text shown and from the request, but the field keeps
    // them as typed.
    field("phone-signin-number")->setText("  +44 7700 900123 ");
    click("phone-signin-send");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::code; }));
    EXPECT_EQ(screen->errorText(), "");
    EXPECT_EQ(find<QLabel>("phone-signin-code-text")->text(),
              "If +44 7700 900123 is on a Quilvaret account, we've texted it a code.");
    // Dropping the letter leaves the twelve digits 123456789012, and the limit then cuts them to
    // 1234567890.
    test::type(field("phone-signin-code"), "12a3456789012");
    EXPECT_EQ(field("phone-signin-code")->text(), "1234567890") << "digits only, at most 10";
    screens::save(navigator.get(), "accounts-phone-signin-code");
    click("phone-signin-verify");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::password; }));
    EXPECT_EQ(server.requests("POST", kVerify)[0].json(), (Json{{"phone", "+44 7700 900123"}, {"code", "1234567890"}}));
    EXPECT_EQ(screen->ticket(), "t-1");
    EXPECT_EQ(find<QAbstractButton>("phone-signin-wait")->text(), "Forgot your password? Wait 1 day instead");
    screens::save(navigator.get(), "accounts-phone-signin-password");

    click("phone-signin-finish");
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(screen->errorText(), "Enter your password.");
    EXPECT_EQ(server.count("POST", kFinish), 0);

    // An error under "ticket" sends the page back to the number step and shows that error's own
    // text, not the general "Invalid." message.
    server.on("POST", kFinish,
              Reply::json(Json{{"message", "Invalid."}, {"errors", {{"ticket", {"This sign-in has run out."}}}}}, 422));
    field("phone-signin-password")->setText("secret pw");
    click("phone-signin-finish");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::phone; }));
    EXPECT_EQ(screen->errorText(), "This sign-in has run out.");
    // The number stays so the user can send it again. The code, the password and the ticket
    // belonged to the refused attempt and are cleared.
    EXPECT_EQ(field("phone-signin-number")->text(), "  +44 7700 900123 ");
    EXPECT_EQ(field("phone-signin-code")->text(), "");
    EXPECT_EQ(field("phone-signin-password")->text(), "");
    EXPECT_EQ(screen->ticket(), "");

    // "Use a different number" goes back and clears the error.
    click("phone-signin-send");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::code; }));
    // The step is checked right after the click without a wait, so going back must not depend on
    // an answer from the server.
    click("phone-signin-other-number");
    EXPECT_EQ(screen->step(), PhoneSignInScreen::Step::phone);
}

TEST_F(PhoneSignInScreenTest, ThePasswordSignsInAndClosesThePageWithTrue) {
    server.on("POST", kStart, Reply::json(Json::object()));
    // No wait_days in this reply, so the wait button further down has to fall back to 7 days.
    server.on("POST", kVerify, Reply::json(Json{{"ticket", "t-1"}}));
    server.on("POST", kFinish, Reply::json(Json{{"user", {{"id", 7}, {"username", "kiwi"}, {"display_name", nullptr}}},
                                                {"device_id", 70},
                                                {"token", "tok"}}));
    // Pushed by hand instead of through open(), because this test needs the value that the page
    // closes with.
    auto* screen = new PhoneSignInScreen(state());
    auto result = navigator->pushForResult(screen, "phone-sign-in");
    field("phone-signin-number")->setText("+447700900123");
    click("phone-signin-send");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::code; }));
    click("phone-signin-verify");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::password; }));
    EXPECT_EQ(find<QAbstractButton>("phone-signin-wait")->text(), "Forgot your password? Wait 7 days instead");
    field("phone-signin-password")->setText(" pw ");
    click("phone-signin-finish");
    EXPECT_EQ(await(std::move(result)), QVariant(true));
    // The password goes out with its outer spaces, unlike the phone number, because spaces can be
    // part of a password.
    EXPECT_EQ(server.requests("POST", kFinish)[0].json()["password"], " pw ");
    ASSERT_TRUE(state().activeAccount());
    EXPECT_EQ(state().activeAccount()->username(), "kiwi");
}

TEST_F(PhoneSignInScreenTest, WaitingAsksFirstThenShowsTheWaitingViewThatChecksOnlyWhenAsked) {
    server.on("POST", kStart, Reply::json(Json::object()));
    server.on("POST", kVerify, Reply::json(Json{{"ticket", "t-1"}, {"wait_days", 3}}));
    // A "pending" answer in place of a user and token starts the wait. The local time 09:05 is
    // sent as UTC and must come back as 09:05 in the text, whatever time zone the test runs in.
    server.on("POST", kFinish,
              Reply::json(Json{{"pending", {{"request", "req-9"}, {"ready_at", QDateTime(QDate(2026, 12, 22), QTime(9, 5))
                                                                               .toUTC()
                                                                               .toString(Qt::ISODateWithMs)
                                                                               .toStdString()}}}}));
    PhoneSignInScreen* screen = open();
    field("phone-signin-number")->setText("+447700900123");
    click("phone-signin-send");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::code; }));
    click("phone-signin-verify");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::password; }));

    click("phone-signin-wait");
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("confirm")) != nullptr; }));
    EXPECT_EQ(dialogTitle(), "Wait 3 days?");
    EXPECT_EQ(find<QAbstractButton>("confirm-yes")->text(), "Wait 3 days");
    screens::save(navigator.get(), "accounts-phone-signin-wait-confirm");
    // Refusing the dialog must send nothing and leave the page on the password step, so that the
    // same button can be pressed again.
    answerConfirm(false);
    EXPECT_EQ(server.count("POST", kFinish), 0);
    click("phone-signin-wait");
    answerConfirm(true);
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::waiting; }));
    // From here the request id in the state's kept wait stands for the sign-in, and the ticket is
    // dropped.
    EXPECT_EQ(screen->ticket(), "");
    ASSERT_TRUE(state().phoneWait());
    EXPECT_EQ(state().phoneWait()->request, "req-9");
    screens::settle();
    EXPECT_EQ(find<QLabel>("phone-wait-text")->text(),
              "Your sign-in is waiting until Tuesday 22 December at 09:05. Your other devices have been told; if one "
              "of them cancels it, it stops.");
    EXPECT_EQ(server.count("POST", kPending), 0) << "not ready: no check by itself";
    screens::save(navigator.get(), "accounts-phone-signin-waiting");

    // A 409 means the wait is still running: the note repeats the ready time and the wait is kept.
    server.on("POST", kPending, Reply::json(Json{{"message", "Not yet."}}, 409));
    click("phone-wait-check");
    ASSERT_TRUE(waitUntil([&] { return !screen->waitingView()->checking(); }));
    EXPECT_EQ(screen->waitingView()->note(), "Not yet. It's ready on Tuesday 22 December at 09:05.");
    screens::save(navigator.get(), "accounts-phone-signin-waiting-not-yet");

    // Start again asks while the wait runs; "Cancel" keeps it.
    click("phone-wait-restart");
    ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("confirm")) != nullptr; }));
    EXPECT_EQ(dialogTitle(), "Start again?");
    answerConfirm(false);
    EXPECT_TRUE(state().phoneWait());
    click("phone-wait-restart");
    answerConfirm(true);
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::phone; }));
    EXPECT_FALSE(state().phoneWait());
    // The entry has to leave the secure store as well as the state, since the next start would
    // otherwise read it back and open the waiting page again.
    EXPECT_FALSE(device->secure->values().contains("phone_signin.wait"));
}

TEST_F(PhoneSignInScreenTest, AReadyWaitChecksOnceByItselfAndACancelledOneStartsAgainWithoutAsking) {
    // Ready since 09:59 by the fixed clock, so opening the page is enough to trigger the check.
    keepWait(Clock::now().addSecs(-60));
    // A 410 means cancelled. The message is empty, so the view has to use its own text.
    server.on("POST", kPending, Reply::json(Json{{"message", ""}}, 410));
    PhoneSignInScreen* screen = open();
    EXPECT_EQ(screen->step(), PhoneSignInScreen::Step::waiting);
    ASSERT_TRUE(waitUntil([&] { return screen->waitingView()->cancelled(); }));
    EXPECT_EQ(server.count("POST", kPending), 1);
    EXPECT_EQ(screen->waitingView()->note(), "This sign-in was cancelled. Start again to sign in.");
    // The cancelled wait is forgotten at once, before the user presses start again.
    EXPECT_FALSE(state().phoneWait());
    screens::settle();
    EXPECT_EQ(find("phone-wait-check"), nullptr);
    screens::save(navigator.get(), "accounts-phone-signin-waiting-cancelled");
    click("phone-wait-restart");
    ASSERT_TRUE(waitUntil([&] { return screen->step() == PhoneSignInScreen::Step::phone; }));
    // With the wait already gone there is nothing to lose, so no question is asked, and the count
    // below shows that starting again makes no further check.
    EXPECT_EQ(find(QStringLiteral("confirm")), nullptr);
    EXPECT_EQ(server.count("POST", kPending), 1);
}

TEST_F(PhoneSignInScreenTest, TheWaitingViewShowsTheServersMessageAndFailures) {
    keepWait(QDateTime(QDate(2026, 12, 22), QTime(9, 5)));
    // The view stands alone with its last two arguments left empty, as no button is pressed here.
    // Being a local, it is destroyed before TearDown drops the device state it was built on.
    PhoneWaitingView view(state(), {}, {});
    view.resize(600, 600);
    view.show();
    // A 500 is a failure and not a cancellation: some note appears, but the wait must survive so
    // the user can check again.
    server.on("POST", kPending, Reply::json(Json{{"message", "Broken."}}, 500));
    view.check();
    ASSERT_TRUE(waitUntil([&] { return !view.checking(); }));
    EXPECT_FALSE(view.cancelled());
    EXPECT_TRUE(view.note().has_value());
    EXPECT_TRUE(state().phoneWait());
    // Scripting the route again replaces the earlier reply. This 410 carries a message, which is
    // shown in place of the view's own text.
    server.on("POST", kPending, Reply::json(Json{{"message", "Cancelled on your phone."}}, 410));
    view.check();
    ASSERT_TRUE(waitUntil([&] { return view.cancelled(); }));
    EXPECT_EQ(view.note(), "Cancelled on your phone.");
}

TEST_F(PhoneSignInScreenTest, AKeptWaitIsTheStartUpPageUntilItIsForgotten) {
    keepWait(QDateTime(QDate(2026, 12, 22), QTime(9, 5)));
    // The next start reads the wait from the secure store.
    auto secure = std::make_shared<MemoryKeyValue>();
    // The new store starts with the device's saved values, and the forgetting is checked on this
    // store at the end.
    secure->values() = device->secure->values();
    QTemporaryDir dir;
    AppState restarted(secure, dir.path(), server.base());
    // Set before load(), so that stores opened for the new state go to the temporary folder. The
    // lambda holds the secure store and the folder by reference, so both are declared before the
    // state and outlive it.
    restarted.openStore = [&](QString dbName) { return LocalStore::open(*secure, dir.path(), dbName); };
    await(restarted.load());
    EXPECT_EQ(firstPageFor(restarted).page, FirstPage::PhoneWait);
    EXPECT_EQ(firstPageFor(restarted).key, "phone-wait");
    auto* page = new PhoneWaitingScreen(restarted);
    navigator->push(page, "phone-wait");
    screens::save(navigator.get(), "accounts-phone-wait-screen");
    click("phone-wait-restart");
    answerConfirm(true);
    ASSERT_TRUE(waitUntil([&] { return !restarted.phoneWait(); }));
    EXPECT_EQ(firstPageFor(restarted).page, FirstPage::Welcome);
    EXPECT_FALSE(secure->values().contains("phone_signin.wait"));
    // The page was built on the local state, which ends with this test, while the navigator lives
    // until TearDown. The page has to be gone before the state is disposed.
    navigator->pop();
    screens::settle();
    restarted.dispose();
}
