/*
 * Checks the sign-in screen that shows a code for a phone to scan and polls the server for the
 * answer every two seconds. A test scripts the start request and the poll, opens the screen on a
 * new device and moves a test clock by hand. Polls therefore start when the test moves the time
 * on, while their answers arrive on their own and have to be waited for. The outcome is read from
 * the screen's code, error text and polling state, and the values of its finished signal collect
 * in `results`.
 */
#include <gtest/gtest.h>

#include <QTest>

#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/qr_sign_in_screen.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"
#include "ui/screens.h"

namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;
using test::waitUntil;

const QString kStart = QStringLiteral("/api/v1/auth/qr");
// Ends in the default id of code(); the two must change together, or the polls go to a path with
// no reply and polls() counts nothing.
const QString kPoll = QStringLiteral("/api/v1/auth/qr/a1");

Json code(const char* id = "a1") {
    return Json{{"id", id}, {"secret", "s3cret"}, {"url", std::string("https://chat.example.org/s/") + id}};
}

class QrSignInScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<FakeServer>();
        server->on("POST", kStart, Reply::json(code(), 201));
        device = std::make_unique<test::Device>(server->base());
    }
    void TearDown() override {
        // The screen was built on the device's state, so it has to go first.
        screen.reset();
        device.reset();
    }
    // Waits for either outcome of the start request, a code or an error, so it serves the failing
    // tests too. Calling it again replaces the former screen. The ASSERT leaves just this
    // function, not the test that called it.
    void open() {
        screen = std::make_unique<QrSignInScreen>(*device->state);
        QObject::connect(screen.get(), &QrSignInScreen::finished, [this](bool signedIn) { results.append(signedIn); });
        screen->resize(800, 800);
        screen->show();
        ASSERT_TRUE(waitUntil([&] { return screen->code().has_value() || screen->errorText().has_value(); }));
    }
    int polls() const { return server->count("GET", kPoll); }
    // Moves the time on by one poll period and waits until that poll has its answer.
    void tick() {
        const int before = polls();
        ClockTimer::advanceForTest(QrSignInScreen::every);
        // Asks for exactly one more request, so a period that set off two would fail. checking()
        // must be false as well, because the request is counted before its answer has been dealt
        // with.
        ASSERT_TRUE(waitUntil([&] { return polls() == before + 1 && !screen->checking(); }));
    }

    // Declared first, so the test clock is in place before the other members are made and outlasts
    // them.
    test::ScreenTime time;
    std::unique_ptr<FakeServer> server;
    std::unique_ptr<test::Device> device;
    std::unique_ptr<QrSignInScreen> screen;
    QList<bool> results;
};

TEST_F(QrSignInScreenTest, ShowsTheCodeAndPollsEveryTwoSecondsWithoutOverlapping) {
    // The delay keeps the first poll open while the clock below jumps over further periods.
    server->on("GET", kPoll, Reply{.status = 200, .body = R"({"status":"pending"})", .delayMs = 300});
    open();
    ASSERT_TRUE(screen->code().has_value());
    auto* box = screen->findChild<QrBox*>("qr-code");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->modules().empty());
    EXPECT_EQ(box->accessibleName(), "Sign-in code for your phone to scan");
    EXPECT_EQ(server->requests("POST", kStart)[0].json()["platform"], "linux");

    // 1999 ms and then 1 ms make up the 2 s period, which shows that the first poll comes after a
    // full period and not on opening.
    ClockTimer::advanceForTest(1999ms);
    EXPECT_EQ(polls(), 0);
    ClockTimer::advanceForTest(1ms);
    ASSERT_TRUE(waitUntil([&] { return polls() == 1; }));
    EXPECT_EQ(server->requests("GET", kPoll)[0].header("x-signin-secret"), "s3cret");
    EXPECT_TRUE(screen->checking());
    ClockTimer::advanceForTest(2s);  // the first poll is still under way: this tick does nothing
    ClockTimer::advanceForTest(2s);
    ASSERT_TRUE(waitUntil([&] { return !screen->checking(); }));
    // The two periods that passed during the first poll were dropped, not saved up for later.
    EXPECT_EQ(polls(), 1);
    tick();
    EXPECT_EQ(polls(), 2);
    EXPECT_TRUE(screen->polling());
    EXPECT_FALSE(screen->errorText().has_value());
}

TEST_F(QrSignInScreenTest, ARefusalOrAnEndedCodeStopsPollingUntilANewCodeIsShown) {
    // An ending of the poll and the text it must show; a refused request shows the server's own
    // message.
    struct Case {
        Reply reply;
        const char* text;
    };
    const Case cases[] = {
        {Reply::json(Json{{"status", "declined"}}), "Your phone said no, so this computer isn't signed in."},
        {Reply::json(Json{{"status", "expired"}}), "This code has run out."},
        {Reply::json(Json{{"status", "used"}}), "This code has run out."},
        {Reply::json(Json{{"message", "This sign-in is not yours."}}, 403), "This sign-in is not yours."},
    };
    for (const Case& c : cases) {
        // Clears the replies and the counts, so the totals below hold for one round: one poll, and
        // two starts.
        server->reset();
        server->on("POST", kStart, Reply::json(code(), 201));
        server->on("GET", kPoll, c.reply);
        open();
        tick();
        EXPECT_EQ(screen->errorText(), c.text);
        EXPECT_FALSE(screen->polling()) << c.text;
        auto* notice = screen->findChild<Notice*>("qr-error");
        ASSERT_NE(notice, nullptr);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->label()->text(), c.text);
        EXPECT_EQ(screen->findChild<QrBox*>("qr-code"), nullptr);
        // Five periods go by without another poll, so the polling has really stopped.
        ClockTimer::advanceForTest(10s);
        EXPECT_EQ(polls(), 1);

        // Set before the button is pressed, so that the new code's first poll finds it still
        // pending and not ended again.
        server->on("GET", kPoll, Reply::json(Json{{"status", "pending"}}));
        QTest::mouseClick(screen->findChild<QWidget*>("qr-new-code"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return screen->code().has_value(); }));
        // One start from open() and one from the button.
        EXPECT_EQ(server->count("POST", kStart), 2);
        tick();
        EXPECT_TRUE(screen->polling());
        // None of these endings closes the screen; the list runs on over the rounds, so a signal
        // in an earlier one would show here too.
        EXPECT_TRUE(results.isEmpty());
    }
}

TEST_F(QrSignInScreenTest, BeingOfflineWhilePollingIsSilent) {
    server->on("GET", kPoll, Reply::json(Json{{"status", "pending"}}));
    open();
    server.reset();  // the server goes away: every poll now fails to connect
    // Does the steps of tick() by hand, because polls() needs the server that is now gone. The
    // second round shows that the first failure didn't end the polling.
    for (int i = 0; i < 2; ++i) {
        ClockTimer::advanceForTest(QrSignInScreen::every);
        ASSERT_TRUE(waitUntil([&] { return !screen->checking(); }));
    }
    EXPECT_FALSE(screen->errorText().has_value());
    EXPECT_TRUE(screen->code().has_value());
    EXPECT_TRUE(screen->polling());
}

TEST_F(QrSignInScreenTest, AFailedStartShowsItsTextAndNoTimerRuns) {
    // Takes the place of the good start reply from SetUp.
    server->on("POST", kStart, Reply::json(Json{{"message", "Too many sign-in codes. Try again soon."}}, 429));
    open();
    EXPECT_EQ(screen->errorText(), "Too many sign-in codes. Try again soon.");
    EXPECT_FALSE(screen->polling());
    EXPECT_FALSE(screen->code().has_value());
}

TEST_F(QrSignInScreenTest, GoingBackClosesWithoutAValue) {
    server->on("GET", kPoll, Reply::json(Json{{"status", "pending"}}));
    open();
    QTest::mouseClick(screen->findChild<QWidget*>("back"), Qt::LeftButton);
    // Exactly one signal with false: the screen closed, and nobody was signed in.
    EXPECT_EQ(results, QList<bool>{false});
    EXPECT_FALSE(screen->polling());
}

// Pictures of the waiting, code and refusal states in both themes.
TEST_F(QrSignInScreenTest, Pictures) {
    server->on("POST", kStart, Reply::hang());
    // Built here and not with open(), which would wait for a code or an error that a hanging start
    // never gives.
    screen = std::make_unique<QrSignInScreen>(*device->state);
    screens::save(screen.get(), "accounts-qr-waiting");

    server->on("POST", kStart, Reply::json(code(), 201));
    server->on("GET", kPoll, Reply::json(Json{{"status", "pending"}}));
    open();
    screens::save(screen.get(), "accounts-qr-code");
    screens::save(screen.get(), "accounts-qr-code-narrow", {420, 860});

    const std::pair<const char*, Reply> ends[] = {
        {"accounts-qr-declined", Reply::json(Json{{"status", "declined"}})},
        {"accounts-qr-expired", Reply::json(Json{{"status", "expired"}})},
        {"accounts-qr-error", Reply::json(Json{{"message", "Something went wrong on our side."}}, 500)},
    };
    for (const auto& [name, reply] : ends) {
        server->on("GET", kPoll, reply);
        tick();
        ASSERT_TRUE(screen->errorText().has_value()) << name;
        screens::save(screen.get(), name);
        // Each ending stops the polling, so a new code is needed before the next reply can be
        // polled. The old reply stays in place until then, which does no harm as the clock stands
        // still.
        QTest::mouseClick(screen->findChild<QWidget*>("qr-new-code"), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return screen->code().has_value(); }));
    }
}

}  // namespace
