/*
 * Drives the welcome screen against a scripted server and checks its three modes, the delayed
 * username check, the refusals made on the form, the server address and the layout, then saves
 * pictures. The clock is held by hand while answers arrive through the event loop, so a typical
 * step changes the form, advances the clock, waits for the answer and only then checks. Helpers
 * look widgets up in whichever screen the fixture holds at the moment, so a test may swap in a new
 * screen on the same state and go on using them. Tests that need other answers script the route
 * again.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTest>
#include <QUrlQuery>

#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/welcome_screen.h"
#include "ui/kit/buttons.h"
#include "ui/kit/choices.h"
#include "ui/kit/controls.h"
#include "ui/kit/long_press.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/spinner.h"
#include "ui/kit/text.h"
#include "ui/kit/text_field.h"
#include "ui/screens.h"

namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Reply;
using test::waitUntil;

const QString kCheck = QStringLiteral("/api/v1/auth/username-available");

// Without a message the screen has to find its own words, as for taken1 ("That username is
// taken."); with one it shows the server's text.
Json verdict(bool available, const char* message = nullptr) {
    Json answer{{"available", available}};
    if (message) answer["message"] = message;
    return answer;
}

// Owns the server, the device state and the screen on it. The screen works on a reference to the
// state, so a test may replace the screen freely but must not reset device while a screen exists.
class WelcomeScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The answer is worked out per request from the query, so one script serves any name:
        // taken1 is refused and the rest are free.
        server.on("GET", kCheck, [](const test::Request& request) {
            const QString name = QUrlQuery(request.query).queryItemValue("username");
            return Reply::json(verdict(name != "taken1"));
        });
        device = std::make_unique<test::Device>(server.base());
        screen = std::make_unique<WelcomeScreen>(*device->state);
        // Links are recorded instead of being opened. This holds for the fixture's first screen
        // only; a screen that a test builds itself needs its own handler if it follows links.
        screen->openUrl = [this](const QUrl& url) { opened.append(url); };
        screen->resize(1280, 800);
        screen->show();
        screens::settle();
    }
    void TearDown() override {
        // The screen goes first because it refers to the state that device owns.
        screen.reset();
        device.reset();
    }

    template <class T>
    T* find(const char* key) {
        // The search starts at the current screen, so pointers obtained earlier are dead once a
        // test has replaced it.
        T* widget = screen->findChild<T*>(QString::fromUtf8(key));
        EXPECT_NE(widget, nullptr) << key;
        return widget;
    }
    TextField* field(const char* key) { return find<TextField>(key); }
    void click(const char* key) { QTest::mouseClick(find<QWidget>(key), Qt::LeftButton); }
    int checks() const { return server.count("GET", kCheck); }
    // The names as the server received them, decoded and in order of arrival, which also shows how
    // the screen changed them before sending.
    QStringList checkedNames() const {
        QStringList names;
        for (const test::Request& r : server.requests("GET", kCheck))
            names << QUrlQuery(r.query).queryItemValue("username");
        return names;
    }
    // Several logos can exist at once, so the first visible one is pressed. The clock moves by the
    // hold time between press and release: releasing first would make it a plain click.
    void longPressLogo() {
        for (QWidget* logo : screen->findChildren<QWidget*>("logo"))
            if (logo->isVisible()) {
                QTest::mousePress(logo, Qt::LeftButton);
                ClockTimer::advanceForTest(LongPress::kHold);
                QTest::mouseRelease(logo, Qt::LeftButton);
                return;
            }
        ADD_FAILURE() << "no logo on show";
    }

    // Members are destroyed from the last to the first, so the clock and the server outlive the
    // device and the screen that use them.
    test::ScreenTime time;
    FakeServer server;
    std::unique_ptr<test::Device> device;
    std::unique_ptr<WelcomeScreen> screen;
    QList<QUrl> opened;
};

TEST_F(WelcomeScreenTest, TheUsernameKeepsOnlyTheCharactersOfAUsername) {
    // Each pair is what is typed and what must stay. Case is kept in the field, so "Kiwi Z!" loses
    // only its space and exclamation mark.
    const std::pair<const char*, const char*> cases[] = {
        {"Kiwi Z!", "KiwiZ"}, {"ann.o_1", "ann.o_1"}, {"eva-b@x", "evabx"}, {"  ", ""}};
    TextField* username = field("username");
    for (const auto& [typed, kept] : cases) {
        // Emptied first, so that the typed characters do not join the text of the previous case.
        username->setText({});
        test::type(username, QString::fromUtf8(typed));
        EXPECT_EQ(username->text(), kept) << typed;
        username->setText(QString::fromUtf8(typed));  // pasted at once
        EXPECT_EQ(username->text(), kept) << typed;
        // The cursor must end up behind the kept text and not where the longer input would have
        // put it: "eva-b@x" leaves "evabx" and position 5.
        EXPECT_EQ(username->line()->cursorPosition(), QString(kept).size()) << typed;
    }
    // Letters outside ASCII are dropped as well: the accented capital, the Arabic letter and both
    // spaces go, leaving "vaok".
    username->setText(QString::fromUtf8("\u00c9va \u0634 ok"));
    EXPECT_EQ(username->text(), "vaok");
    username->setText({});
    // The last text kept was empty, which is never checked; the name is checked lower-cased.
    ClockTimer::advanceForTest(WelcomeScreen::kCheckDelay);
    // The clock stood still during the loop, so none of those names was asked for, and the advance
    // finds an empty field.
    EXPECT_EQ(checks(), 0);
    username->setText("Kiwi Z!");
    ClockTimer::advanceForTest(WelcomeScreen::kCheckDelay);
    ASSERT_TRUE(waitUntil([&] { return checks() == 1; }));
    EXPECT_EQ(checkedNames(), QStringList{"kiwiz"});
}

TEST_F(WelcomeScreenTest, OneCheckPer450MsOfTypingAndItsVerdictUnderTheField) {
    TextField* username = field("username");
    test::type(username, "kiw");
    // Typing restarts the wait. The last key comes at 300 ms, so nothing is sent at 749 ms in
    // total and the request leaves at 750; a wait that was not restarted would have asked for
    // "kiw" at 450.
    ClockTimer::advanceForTest(300ms);
    test::type(username, "i1");
    ClockTimer::advanceForTest(449ms);
    EXPECT_EQ(checks(), 0);
    ClockTimer::advanceForTest(1ms);
    ASSERT_TRUE(waitUntil([&] { return screen->usernameFree().has_value(); }));
    EXPECT_EQ(checkedNames(), QStringList{"kiwi1"});
    EXPECT_EQ(username->note(), TextField::Note::Good);
    EXPECT_EQ(username->noteText(), "@kiwi1 is free");

    username->setText("taken1");
    EXPECT_EQ(username->note(), TextField::Note::None) << "a change clears the verdict at once";
    ClockTimer::advanceForTest(450ms);
    // usernameFree() is optional: empty means no verdict yet. Comparing with false is not
    // satisfied by an empty value, so this waits for a real refusal.
    ASSERT_TRUE(waitUntil([&] { return screen->usernameFree() == false; }));
    EXPECT_EQ(username->note(), TextField::Note::Error);
    EXPECT_EQ(username->noteText(), "That username is taken.");

    username->setText({});
    ClockTimer::advanceForTest(2s);
    // The two are kiwi1 and taken1; two seconds are well past the delay, so a pending check would
    // have shown up.
    EXPECT_EQ(checks(), 2) << "an empty name is never checked";
}

// The verdict under the username comes and goes as one types: the rows under the field stay where they
// are, so a click aimed at one lands on it.
TEST_F(WelcomeScreenTest, TheVerdictLineMovesNoRowUnderTheField) {
    TextField* username = field("username");
    QWidget* below = field("password");
    ASSERT_NE(below, nullptr);
    screens::settle();
    // Measured against the whole screen and not the parent, so a shift of any container in between
    // would be noticed too.
    const QPoint before = below->mapTo(screen.get(), QPoint(0, 0));
    test::type(username, "kiwi1");
    ClockTimer::advanceForTest(450ms);
    ASSERT_TRUE(waitUntil([&] { return screen->usernameFree().has_value(); }));
    screens::settle();
    EXPECT_EQ(username->noteText(), "@kiwi1 is free");
    EXPECT_EQ(below->mapTo(screen.get(), QPoint(0, 0)), before);
    username->setText("kiwi");
    screens::settle();
    // Clearing the verdict is the other half of the rule: the line's space has to stay reserved
    // when its text goes.
    EXPECT_EQ(username->note(), TextField::Note::None);
    EXPECT_EQ(below->mapTo(screen.get(), QPoint(0, 0)), before);
}

TEST_F(WelcomeScreenTest, AnAnswerThatComesAfterANewerChangeIsDropped) {
    // The two names get opposite verdicts, so a late answer for kiwi1 that was wrongly taken over
    // would read as free.
    server.on("GET", kCheck, [](const test::Request& request) {
        const QString name = QUrlQuery(request.query).queryItemValue("username");
        return Reply::json(name == "kiwi1" ? verdict(true) : verdict(false, "Not that one."));
    });
    TextField* username = field("username");
    username->setText("kiwi1");
    ClockTimer::advanceForTest(450ms);  // asks for kiwi1 ...
    username->setText("kiwi12");        // ... and the name changes before the answer is read
    // Makes sure the first request has really reached the server before the second one falls due;
    // otherwise the test could pass without an outdated answer.
    ASSERT_TRUE(waitUntil([&] { return checks() == 1; }));
    ClockTimer::advanceForTest(450ms);
    ASSERT_TRUE(waitUntil([&] { return screen->usernameFree().has_value(); }));
    EXPECT_EQ(screen->usernameFree(), false);
    EXPECT_EQ(username->noteText(), "Not that one.");
    EXPECT_EQ(checkedNames(), (QStringList{"kiwi1", "kiwi12"}));
}

TEST_F(WelcomeScreenTest, SignInAndRecoverModesNeverCheckTheName) {
    TextField* username = field("username");
    for (const char* mode : {"mode-sign-in", "mode-recover"}) {
        click(mode);
        // Each mode gets a different text ("modesignin", then "moderecover"), so the field really
        // changes in both rounds and a check would have had a reason to start.
        username->setText(QString::fromUtf8(mode).remove('-'));
        ClockTimer::advanceForTest(1s);
        EXPECT_EQ(username->note(), TextField::Note::None) << mode;
    }
    EXPECT_EQ(checks(), 0);
    EXPECT_EQ(username->line()->placeholderText(), "e.g. kiwi.z");
    EXPECT_TRUE(field("recovery-words")->isVisible());
    EXPECT_FALSE(field("password")->isVisible());
    // Back to New: the current text is checked at once.
    click("mode-new");
    EXPECT_EQ(username->line()->placeholderText(), "At least 5 characters, e.g. kiwi.z");
    // The text was not touched after the mode change, so the check must come from the change
    // itself, for the name left by the recover round.
    ClockTimer::advanceForTest(450ms);
    ASSERT_TRUE(waitUntil([&] { return checks() == 1; }));
    EXPECT_EQ(checkedNames(), QStringList{"moderecover"});
}

TEST_F(WelcomeScreenTest, ANewAccountIsCheckedOnTheFormInOrderWithoutAskingTheServer) {
    struct Case {
        const char* again;
        const char* age;  // a chip's key or none
        bool terms;
        const char* error;
    };
    // The order is passwords, age, terms: the first case lacks all three and hears only about the
    // passwords. The username stays empty throughout, and none of these refusals mentions it.
    const Case cases[] = {
        {"other pass", nullptr, false, "The two passwords are different."},
        {"other pass", "age-18+", true, "The two passwords are different."},
        {"long enough", nullptr, true, "Choose your age: 13-17 or 18+."},
        {"long enough", "age-13-17", false, "Please agree to the terms of use and privacy policy."},
    };
    for (const Case& c : cases) {
        // A new screen for each case, since chips and ticks left over from the last one would
        // change which refusal comes first.
        screen = std::make_unique<WelcomeScreen>(*device->state);
        screen->show();
        field("password")->setText("long enough");
        field("password-again")->setText(QString::fromUtf8(c.again));
        if (c.age) click(c.age);
        if (c.terms) click("terms");
        // Return in the last password field must submit the form just as the button does. The
        // refusal is made on the spot, so nothing is waited for.
        QTest::keyClick(field("password-again")->editor(), Qt::Key_Return);
        EXPECT_EQ(screen->errorLine(), c.error) << c.error;
        EXPECT_EQ(find<TextLabel>("error-line")->text(), c.error);
        EXPECT_FALSE(screen->busy());
    }
    // Only the release check of loading reaches the built-in server.
    EXPECT_EQ(server.requests().size(), server.count("GET", "/api/v1/app/release"));

    // A mode change clears the error line and keeps what was typed.
    click("mode-sign-in");
    EXPECT_EQ(screen->errorLine(), "");
    EXPECT_EQ(field("password")->text(), "long enough");
}

TEST_F(WelcomeScreenTest, AgeChipsChooseOneBandAndItsNote) {
    auto* note = find<TextLabel>("age-note");
    EXPECT_EQ(note->text(), "Quilvaret is for people aged 13 and over. Never shown to anyone.");
    click("age-13-17");
    click("age-13-17");  // choosing the chosen chip keeps it
    EXPECT_TRUE(find<Chip>("age-13-17")->isChecked());
    EXPECT_FALSE(find<Chip>("age-18+")->isChecked());
    EXPECT_TRUE(note->text().startsWith("People you don't know can't find you."));
    // The note for 13-17 is a list, so its opening and its four bullets are checked instead of the
    // full wording.
    EXPECT_EQ(note->text().count(u'\u2022'), 4);
    click("age-18+");
    EXPECT_FALSE(find<Chip>("age-13-17")->isChecked());
    EXPECT_EQ(note->text(), "Never shown to anyone. Under 18s get extra protection from strangers.");
}

TEST_F(WelcomeScreenTest, AReservedNameShowsTheRefusalAndChipsThatFillTheField) {
    server.on("POST", "/api/v1/auth/register",
              Reply::json(Json{{"message", "That username is reserved."},
                               {"reserved", true},
                               {"suggestions", {"admin.kiwi", "admin_7"}}},
                          422));
    field("username")->setText("Admin");
    field("password")->setText("long enough");
    field("password-again")->setText("long enough");
    click("age-18+");
    click("terms");
    click("main-button");
    // The reply can only be handled once the event loop runs, so the busy state is certain to be
    // seen right after the click.
    EXPECT_TRUE(screen->busy());
    EXPECT_TRUE(find<FilledButton>("main-button")->spinner()->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    EXPECT_EQ(screen->errorLine(), "That username is reserved.");
    EXPECT_EQ(field("username")->note(), TextField::Note::Error);
    EXPECT_EQ(field("username")->noteText(), "That username is reserved.");
    EXPECT_FALSE(find<TextLabel>("error-line")->isVisible()) << "the refusal is said once, at the field";
    EXPECT_EQ(screen->suggestions(), (QStringList{"admin.kiwi", "admin_7"}));
    const Json body = server.requests("POST", "/api/v1/auth/register").value(0).json();
    // "Admin" was typed: the name is lower-cased on its way to the server, as it is for the
    // availability check.
    EXPECT_EQ(body["username"], "admin");
    EXPECT_EQ(body["age_band"], "18+");
    EXPECT_FALSE(body.contains("display_name")) << "empty optional fields are left out";

    auto* chip = find<Chip>("suggestion-admin_7");
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->text(), "@admin_7");
    // The count is compared with its value before the click, so it does not matter whether "Admin"
    // was checked earlier.
    const int before = checks();
    QTest::mouseClick(chip, Qt::LeftButton);
    EXPECT_EQ(field("username")->text(), "admin_7");
    EXPECT_EQ(field("username")->line()->cursorPosition(), 7);
    // A name filled in by a chip goes through the same delay and check as a typed one; being
    // suggested does not make it count as free.
    ClockTimer::advanceForTest(450ms);
    ASSERT_TRUE(waitUntil([&] { return checks() == before + 1; }));
    EXPECT_EQ(checkedNames().last(), "admin_7");
}

TEST_F(WelcomeScreenTest, PlainHttpIsRefusedUnlessTheServerIsThisMachine) {
    server.on("POST", "/api/v1/auth/login", Reply::json(Json{{"message", "Wrong username or password."}}, 401));
    click("mode-sign-in");
    // The server field is hidden on the default server, so it is brought up first, as a person
    // would have to do.
    longPressLogo();
    ASSERT_TRUE(screen->serverShown());
    field("username")->setText("kiwi");
    field("password")->setText("secret words");
    const QString before = device->state->server();
    // The second address shows that an upper-case scheme, outer spaces and a private network
    // address earn no exception. The last two are this machine, with and without a closing slash.
    const std::pair<QString, bool> cases[] = {
        {"http://chat.example.org", true},
        {" HTTP://10.1.2.3:8787/ ", true},
        {server.base(), false},
        {server.base() + "/", false},
    };
    for (const auto& [address, refused] : cases) {
        field("server")->setText(address);
        // Logins add up over the cases, so each one is measured from its own starting count.
        const int logins = server.count("POST", "/api/v1/auth/login");
        click("main-button");
        if (refused) {
            EXPECT_TRUE(screen->errorLine().contains("https://")) << address.toStdString();
            EXPECT_FALSE(screen->busy());
            EXPECT_EQ(device->state->server(), before) << address.toStdString();
            click("qr-sign-in");
            EXPECT_EQ(device->state->server(), before) << "nor is it saved for the QR sign-in";
        } else {
            ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
            EXPECT_EQ(server.count("POST", "/api/v1/auth/login"), logins + 1) << address.toStdString();
            EXPECT_EQ(screen->errorLine(), "Wrong username or password.");
        }
    }
    // The last case typed the address with a closing slash, yet the state holds it without one.
    EXPECT_EQ(device->state->server(), server.base());
}

TEST_F(WelcomeScreenTest, ThePhoneSignInTakesTheTypedServerAndTheAddFlag) {
    for (bool add : {false, true}) {
        screen = std::make_unique<WelcomeScreen>(*device->state, add);
        screen->show();
        QList<std::pair<QString, bool>> asked;
        // Records each request for the phone sign-in with its two arguments. Of the two clicks
        // only the https one may arrive; the http one must end in the error line, leaving a single
        // entry.
        QObject::connect(screen.get(), &WelcomeScreen::phoneSignInWanted,
                         [&](const QString& server, bool adding) { asked.append({server, adding}); });
        click("mode-sign-in");
        field("server")->setText("https://chat.example.org");
        click("phone-sign-in");
        field("server")->setText("http://chat.example.org");
        click("phone-sign-in");
        EXPECT_EQ(asked, (QList<std::pair<QString, bool>>{{"https://chat.example.org", add}})) << add;
        EXPECT_TRUE(screen->errorLine().contains("https://"));
    }
    // Only the release check of loading reaches the built-in server.
    EXPECT_EQ(server.requests().size(), server.count("GET", "/api/v1/app/release"));
}

TEST_F(WelcomeScreenTest, TheServerFieldHidesBehindTheLogoOnTheDefaultServer) {
    auto* toggle = find<IconTextButton>("server-toggle");
    EXPECT_FALSE(toggle->isVisible());
    EXPECT_FALSE(field("server")->isVisible());
    longPressLogo();
    EXPECT_TRUE(field("server")->isVisible());
    // The field already holds the state's address when it appears, so revealing it does not change
    // which server is used.
    EXPECT_EQ(field("server")->text(), server.base());
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_EQ(toggle->text(), "Hide server address");
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(field("server")->isVisible());
    EXPECT_FALSE(toggle->isVisible());

    // Another server than the built-in one shows the button without a long press.
    test::await(device->state->setServer("https://chat.example.org/"));
    // The button follows a change of the state's server on the screen already open, and the
    // address is shown without its closing slash.
    EXPECT_TRUE(toggle->isVisible());
    EXPECT_EQ(toggle->text(), "Server: https://chat.example.org");
}

TEST_F(WelcomeScreenTest, TermsAndPrivacyOpenOnTheTypedServerElseTheStatesOne) {
    // The field still holds the state's own address here. The second click uses the typed one,
    // trimmed and without its two closing slashes, and the emptied field falls back to the state.
    click("terms-link");
    field("server")->setText("  https://other.example.org//  ");
    click("privacy-link");
    field("server")->setText("");
    click("privacy-link");
    EXPECT_EQ(opened, (QList<QUrl>{QUrl(server.base() + "/terms"), QUrl("https://other.example.org/privacy"),
                                   QUrl(server.base() + "/privacy")}));
}

TEST_F(WelcomeScreenTest, TheBrandPanelTakesTheLeftFromNineHundredAndSixtyPixels) {
    struct Case {
        int width;
        bool add;
        bool wide;
    };
    // Both sides of the limit are covered: 960 is wide and 959 is not. In add mode even 1280 stays
    // narrow, so width alone does not decide.
    const Case cases[] = {{1280, false, true}, {960, false, true}, {959, false, false}, {1280, true, false}};
    for (const Case& c : cases) {
        screen = std::make_unique<WelcomeScreen>(*device->state, c.add);
        screen->resize(c.width, 800);
        screen->show();
        screens::settle();
        EXPECT_EQ(screen->wide(), c.wide) << c.width << " " << c.add;
        QWidget* brand = find<QWidget>("brand-panel");
        EXPECT_EQ(brand->isVisible(), c.wide);
        if (c.wide) {
            // The panel takes five elevenths of the width: 1280 * 5 / 11 gives 581 and 960 gives
            // 436, with 2 pixels of slack for rounding.
            EXPECT_NEAR(brand->width(), c.width * 5 / 11, 2);
        }
        EXPECT_EQ(find<QWidget>("heading")->isVisible(), c.wide);
    }
}

// Pictures of each mode, the verdicts, the chips and the errors, wide and narrow, in both themes.
TEST_F(WelcomeScreenTest, Pictures) {
    server.on("POST", "/api/v1/auth/register",
              Reply::json(Json{{"message", "That username is reserved."},
                               {"reserved", true},
                               {"suggestions", {"kiwi.zest", "kiwi_z", "thekiwi"}}},
                          422));
    // Starts each group of pictures from an untouched form, while the state, and with it the
    // server and any sign-out note, carries over.
    const auto fresh = [this](bool add = false) {
        screen = std::make_unique<WelcomeScreen>(*device->state, add);
        screen->openUrl = [](const QUrl&) {};
        screen->resize(1280, 800);
        screen->show();
        screens::settle();
    };
    // Waits for the verdict so that it is in the picture. A failed ASSERT leaves only this lambda;
    // the test itself goes on.
    const auto checked = [this](const char* name) {
        field("username")->setText(QString::fromUtf8(name));
        ClockTimer::advanceForTest(450ms);
        ASSERT_TRUE(waitUntil([&] { return screen->usernameFree().has_value(); }));
    };

    fresh();
    const screens::Pair signup = screens::save(screen.get(), "accounts-welcome-signup");
    {
        // The whole sign-up form, its button too, fits a 1280 by 800 window.
        auto* main = find<QWidget>("main-button");
        EXPECT_LE(main->mapTo(screen.get(), QPoint(0, main->height())).y(), 800);
    }
    // The brand panel's texts read on it in both themes.
    const QWidget* brand = find<QWidget>("brand-panel");
    const QList<TextLabel*> brandTexts = brand->findChildren<TextLabel*>();
    // Guards the loop below, which would pass without testing anything if the panel's texts were
    // not found.
    ASSERT_GE(brandTexts.size(), 6);
    for (const TextLabel* text : brandTexts) {
        EXPECT_GE(screens::textContrast(signup.light, text, screen.get()), 4.5) << text->text().toStdString();
        EXPECT_GE(screens::textContrast(signup.dark, text, screen.get()), 4.5) << text->text().toStdString();
    }
    screens::save(screen.get(), "accounts-welcome-signup-narrow", {420, 860});
    checked("kiwi.z");
    field("password")->setText("long enough");
    field("password-again")->setText("long enough");
    click("age-18+");
    screens::save(screen.get(), "accounts-welcome-free", {1280, 1400});
    // Takes the place of the 18+ choice made just above; the rest of the form stays filled in.
    click("age-13-17");
    screens::save(screen.get(), "accounts-welcome-teen", {720, 1500});

    fresh();
    // Puts two errors in one picture: the verdict under the username and the different passwords
    // in the error line.
    checked("taken1");
    field("password")->setText("long enough");
    field("password-again")->setText("not the same");
    click("main-button");
    screens::save(screen.get(), "accounts-welcome-errors", {1280, 1000});

    fresh();
    // The clock is not advanced, so no verdict is awaited; the note and the chips come from the
    // scripted refusal of the registration.
    field("username")->setText("kiwi");
    field("password")->setText("long enough");
    field("password-again")->setText("long enough");
    click("age-18+");
    click("terms");
    click("main-button");
    ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
    screens::save(screen.get(), "accounts-welcome-chips", {1280, 1500});

    fresh();
    click("mode-sign-in");
    field("username")->setText("kiwi.z");
    field("password")->setText("long enough");
    screens::save(screen.get(), "accounts-welcome-signin");
    screens::save(screen.get(), "accounts-welcome-signin-narrow", {420, 860});
    longPressLogo();
    screens::save(screen.get(), "accounts-welcome-server", {1280, 900});

    fresh();
    click("mode-recover");
    field("username")->setText("kiwi.z");
    screens::save(screen.get(), "accounts-welcome-recover");
    screens::save(screen.get(), "accounts-welcome-recover-narrow", {420, 860});

    // Each reason its own words: signed out from elsewhere (the server still keeps the name), an account
    // the server no longer has (its name is free again), and one deleted on this device.
    struct Reason {
        const char* picture;
        const char* username;
        bool deletedHere;
        const char* startsWith;
    };
    // The first two rows differ only in the name: the scripted check calls taken1 taken and ann
    // free, and that tells a kept account from a lost one.
    const Reason reasons[] = {
        {"accounts-welcome-signed-out", "taken1", false, "@taken1 was signed out on this device (from another device"},
        {"accounts-welcome-signed-out-lost", "ann", false, "@ann was signed out: the server no longer has this account."},
        {"accounts-welcome-signed-out-deleted", "ann", true, "@ann is set to be deleted on "},
    };
    for (const Reason& reason : reasons) {
        const Account gone(server.base(), 1, reason.username, std::nullopt, 10, "token-gone");
        // The third row has the same name as the second, so this note is all that makes its text
        // speak of a deletion.
        if (reason.deletedHere) device->state->noteDeletedHere(gone.id(), QDateTime::currentDateTimeUtc().addDays(30));
        test::await(device->state->signedOut(gone, false, false));
        // Built after the sign-out, so the screen opens with the note already in place.
        fresh();
        {
            // The note lengthens the form of a new account; its button stays in the window all the same.
            auto* main = find<QWidget>("main-button");
            // Measured in the scroll area's viewport: the button must lie between its top and
            // bottom edge, that is, be in view without scrolling.
            const QWidget* view = screen->findChild<QScrollArea*>()->viewport();
            EXPECT_GE(main->mapTo(view, QPoint(0, 0)).y(), 0) << reason.picture;
            EXPECT_LE(main->mapTo(view, QPoint(0, main->height())).y(), view->height()) << reason.picture;
            // One picture of the note above the new-account form is enough, so only the first row
            // saves it; the other pictures are taken in sign-in mode.
            if (!reason.deletedHere && QString::fromUtf8(reason.username) == u"taken1")
                screens::save(screen.get(), "accounts-welcome-signed-out-new");
        }
        click("mode-sign-in");
        auto* note = find<Notice>("signed-out-note");
        EXPECT_TRUE(note->isVisible());
        // The screen must show the state's text unchanged; the next check then ties that text to
        // the reason.
        EXPECT_EQ(note->label()->text(), *device->state->signedOutNote());
        EXPECT_TRUE(note->label()->text().startsWith(QString::fromUtf8(reason.startsWith))) << reason.picture;
        screens::save(screen.get(), reason.picture);
    }

    // Changed before the screen is built, so the last picture shows add mode together with a
    // server other than the built-in one.
    test::await(device->state->setServer("https://chat.example.org"));
    fresh(true);
    click("mode-sign-in");
    screens::save(screen.get(), "accounts-welcome-add");
}

}  // namespace
