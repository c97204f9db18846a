// The phone number page over a scripted server: its three shapes, the switch for being found, the reverse
// proof with its poll and deadline, adding by a texted code and removing; and the phone-safety alerts and
// cards of pending phone sign-ins.
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollArea>

#include "core/accounts/phone_safety.h"
#include "core/base/clock.h"
#include "core/base/clock_timer.h"
#include "ui/accounts/phone_alerts.h"
#include "ui/accounts/phone_screen.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/switch_tile.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

const QString kOptions = QStringLiteral("/api/v1/me/phone/options");
// A POST here starts a proof. Its id is then added to the path: "/r1" is polled for the status and
// "/r1/confirm" accepts the matched number.
const QString kReverse = QStringLiteral("/api/v1/me/phone/reverse");

// Starts with everything off and lays `extra` over it, so a test names only what matters to it.
// With {"sms_code", true} the other four flags stay false; a key that isn't in the base, such as
// "phone", is added.
Json options(Json extra) {
    Json all{{"has_phone", false}, {"discoverable_by_phone", false}, {"whatsapp", false}, {"sms_in", false}, {"sms_code", false}};
    all.update(extra);
    return all;
}

// Opens the number page over scripted answers with a clock that moves only when a test moves it,
// so polls and deadlines take no real time.
class PhoneScreenTest : public test::SignedInTest {
protected:
    void SetUp() override {
        SignedInTest::SetUp();
        // A fixed day and hour, so that texts and deadlines worked out from the current time are
        // the same in every run.
        Clock::setNowForTest(QDateTime(QDate(2026, 12, 18), QTime(10, 0)));
        ClockTimer::useManualTimeForTest(true);  // pins the clock afresh
        // The default is an empty list of pending sign-ins; the test about the cards replaces it
        // before it opens the page.
        server.on("GET", "/api/v1/me/phone-signins", Reply::json(Json{{"signins", Json::array()}}));
    }
    void TearDown() override {
        // The base fixture is taken down first, while the clock is still pinned; real time comes
        // back only after that.
        SignedInTest::TearDown();
        Clock::setNowForTest(std::nullopt);
    }
    PhoneScreen* open() {
        auto* screen = new PhoneScreen(session());
        // Notes each link instead of handing it to the desktop, and returns true as if it had been
        // opened. It is set before the page is shown, so no click can reach the real opener.
        screen->openUrl = [this](const QUrl& link) {
            opened << link.toString();
            return true;
        };
        navigator->push(screen, "phone");
        // Either outcome ends the wait, so a test of a failed load can use the same helper.
        EXPECT_TRUE(waitUntil([&] { return screen->options().has_value() || screen->loadError().has_value(); }));
        screens::settle();
        return screen;
    }
    // Finds only what is visible, because closed dialogs and passed steps can leave hidden widgets
    // with the same name.
    QWidget* shown(const QString& name) {
        for (QWidget* each : navigator->findChildren<QWidget*>(name))
            if (each->isVisible()) return each;
        return nullptr;
    }
    // An empty string stands for a label that is missing, hidden or not a QLabel.
    QString text(const QString& name) {
        auto* label = qobject_cast<QLabel*>(shown(name));
        return label ? label->text() : QString();
    }
    void clickShown(const QString& name) {
        auto* button = qobject_cast<QAbstractButton*>(shown(name));
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
    }

    void answerConfirm(bool yes) {
        ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
        // A dialog closed a moment ago may linger hidden: only the one on show is answered.
        clickShown(yes ? QStringLiteral("confirm-yes") : QStringLiteral("confirm-no"));
        // Waits for the dialog to go as well, so that a second question right after can't be
        // mistaken for this one.
        ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) == nullptr; }));
    }
    // The links the page asked to open, oldest first.
    QStringList opened;
};

}  // namespace

TEST_F(PhoneScreenTest, ThePageTakesOneOfThreeShapes) {
    // With every flag off there is no number and no way to add one, which is the closed shape.
    server.on("GET", kOptions, Reply::json(options(Json::object())));
    PhoneScreen* screen = open();
    EXPECT_NE(shown("phone-closed"), nullptr);
    EXPECT_EQ(shown("phone-intro"), nullptr);
    screens::save(navigator.get(), "accounts-phone-number-closed");
    navigator->pop();

    // The page asks for its options when it opens, so each shape needs its answer scripted first
    // and then a new page.
    server.on("GET", kOptions, Reply::json(options(Json{{"whatsapp", true}, {"sms_in", true}, {"sms_code", true}})));
    screen = open();
    EXPECT_NE(shown("phone-whatsapp"), nullptr);
    EXPECT_NE(shown("phone-sms-in"), nullptr);
    EXPECT_NE(shown("phone-sms-code"), nullptr);
    EXPECT_TRUE(text("phone-intro").startsWith("Optional. With a number"));
    screens::save(navigator.get(), "accounts-phone-number-add");
    screens::save(navigator.get(), "accounts-phone-number-add-narrow", QSize(420, 700));
    // Both positions are mapped to the window, since a widget's own y counts from its parent and
    // the two couldn't be compared otherwise.
    EXPECT_GT(shown("phone-sms-code")->mapTo(navigator.get(), QPoint()).y(),
              shown("phone-whatsapp")->mapTo(navigator.get(), QPoint()).y())
        << "the ways wrap onto a second line";
    // Back to the wide window, so that the narrow picture doesn't affect the shapes that follow.
    navigator->resize(1280, 800);
    navigator->pop();

    server.on("GET", kOptions, Reply::json(options(Json{{"has_phone", true}, {"discoverable_by_phone", true}})));
    screen = open();
    // The answer says there is a number but doesn't hold it, so the title is the general one. With
    // a "phone" key the number itself is the title, as the next test shows.
    EXPECT_EQ(text("phone-mine-title"), "Your number");
    auto* findable = qobject_cast<SwitchTile*>(shown("phone-findable"));
    ASSERT_NE(findable, nullptr);
    EXPECT_TRUE(findable->isOn());
    EXPECT_NE(shown("phone-remove"), nullptr);
    navigator->pop();

    // Under 18: no switch, a kinder introduction.
    session().setUser(Json{{"id", 1}, {"under_18", true}});
    // The options are still those of the adult's page above, so the missing switch comes from the
    // user's age flag alone.
    screen = open();
    EXPECT_EQ(shown("phone-findable"), nullptr);
    EXPECT_NE(shown("phone-under-18"), nullptr);
    navigator->pop();
    server.on("GET", kOptions, Reply::json(options(Json{{"sms_code", true}})));
    screen = open();
    EXPECT_TRUE(text("phone-intro").startsWith("Optional, for signing in."));
    EXPECT_EQ(shown("phone-whatsapp"), nullptr);
    (void)screen;
}

TEST_F(PhoneScreenTest, AFailedFirstLoadShowsItsTextAndTheSwitchShowsWhatTheServerAnswered) {
    server.on("GET", kOptions, Reply::json(Json{{"message", "The server is resting."}}, 500));
    PhoneScreen* screen = open();
    EXPECT_TRUE(screen->loadError().has_value());
    EXPECT_FALSE(text("phone-load-error").isEmpty());

    server.on("GET", kOptions,
              Reply::json(options(Json{{"has_phone", true}, {"phone", "+44 7700 900123"}, {"discoverable_by_phone", false}})));
    // Loads again on the same page, which shows that a failed first load doesn't leave it stuck on
    // the error.
    await(screen->load());
    screens::settle();
    EXPECT_EQ(text("phone-mine-title"), "+44 7700 900123");
    server.on("PATCH", "/api/v1/me/privacy", Reply::json(Json{{"discoverable_by_phone", true}}));
    qobject_cast<SwitchTile*>(shown("phone-findable"))->toggle()->click();
    // The switch follows the options, and these change when the answer arrives, not at the click.
    ASSERT_TRUE(waitUntil([&] { return json::flag(*screen->options(), "discoverable_by_phone"); }));
    EXPECT_EQ(server.requests("PATCH", "/api/v1/me/privacy")[0].json(), (Json{{"discoverable_by_phone", true}}));
    screens::settle();
    EXPECT_TRUE(qobject_cast<SwitchTile*>(shown("phone-findable"))->isOn());
    screens::save(navigator.get(), "accounts-phone-number-proved");

    // An answer without the key turns it off, whatever was asked.
    server.on("PATCH", "/api/v1/me/privacy", Reply::json(Json::object()));
    qobject_cast<SwitchTile*>(shown("phone-findable"))->toggle()->click();
    // The second request is waited for first, so the flag below is read for this click and not for
    // the one before.
    ASSERT_TRUE(waitUntil([&] { return server.count("PATCH", "/api/v1/me/privacy") == 2; }));
    ASSERT_TRUE(waitUntil([&] { return !json::flag(*screen->options(), "discoverable_by_phone"); }));

    // Removing asks first, then reloads.
    server.on("DELETE", "/api/v1/me/phone", Reply::json(Json::object()));
    clickShown("phone-remove");
    answerConfirm(false);
    // Answering no sends nothing; the yes further down accounts for the single DELETE counted at
    // the end.
    EXPECT_EQ(server.count("DELETE", "/api/v1/me/phone"), 0);
    // Scripted before the yes, because the page reloads its options after the removal and must
    // then find no number.
    server.on("GET", kOptions, Reply::json(options(Json{{"sms_code", true}})));
    clickShown("phone-remove");
    answerConfirm(true);
    ASSERT_TRUE(waitUntil([&] { return shown("phone-sms-code") != nullptr; }));
    EXPECT_EQ(server.count("DELETE", "/api/v1/me/phone"), 1);
}

TEST_F(PhoneScreenTest, AReverseProofPollsEveryThreeSecondsUntilReceivedOrItsDeadline) {
    server.on("GET", kOptions, Reply::json(options(Json{{"whatsapp", true}, {"sms_in", true}})));
    // The answer carries a link for each way, whichever was chosen. The page opens the one that
    // fits the button and keeps the other for the offer to use WhatsApp after all.
    server.on("POST", kReverse,
              Reply::json(Json{{"id", "r1"},
                               {"text", "Quilvaret code 123456"},
                               {"links", {{"whatsapp", "https://wa.me/447700900000?text=Q"}, {"sms", "sms:+447700900000?body=Q"}}}}));
    server.on("GET", kReverse + "/r1", Reply::json(Json{{"status", "waiting"}}));
    PhoneScreen* screen = open();
    clickShown("phone-sms-in");
    ASSERT_TRUE(waitUntil([&] { return screen->polling(); }));
    // Starting by text message opens the sms link and nothing else.
    EXPECT_EQ(opened, QStringList{"sms:+447700900000?body=Q"});
    EXPECT_EQ(server.requests("POST", kReverse)[0].json(), Json::object());
    screens::settle();
    EXPECT_EQ(text("phone-waiting-title"), "Send \"Quilvaret code 123456\" from your phone, then come back.");
    ASSERT_NE(shown("phone-whatsapp-again"), nullptr) << "offered after an sms proof too";
    screens::save(navigator.get(), "accounts-phone-number-reverse-waiting");
    clickShown("phone-whatsapp-again");
    EXPECT_EQ(opened.last(), "https://wa.me/447700900000?text=Q");

    // Time stands still until it is moved here: one period gives one request. The second period
    // gives another, which shows that a "waiting" answer keeps the poll going.
    ClockTimer::advanceForTest(PhoneScreen::pollEvery);
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", kReverse + "/r1") == 1; }));
    ClockTimer::advanceForTest(PhoneScreen::pollEvery);
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", kReverse + "/r1") == 2; }));

    // The deadline ends the poll though the server never says "expired".
    ClockTimer::advanceForTest(std::chrono::seconds(PhoneScreen::kPollSeconds));
    // The whole limit is added on top of the two periods already passed, so the deadline is
    // certainly behind, although the last scripted status is still "waiting".
    ASSERT_TRUE(waitUntil([&] { return screen->expired(); }));
    EXPECT_FALSE(screen->polling());
    screens::settle();
    EXPECT_EQ(text("phone-waiting-title"), "The code has expired.");
    // An expired code is no use in another app, so the offer to send it again goes away with it.
    EXPECT_EQ(shown("phone-whatsapp-again"), nullptr);
    screens::save(navigator.get(), "accounts-phone-number-reverse-expired");
    clickShown("phone-reverse-cancel");
    // Cancelling puts the page back to its first state, from which a new proof can be started.
    EXPECT_NE(shown("phone-whatsapp"), nullptr);

    // Received: the matched number waits for a yes; "No" brings the buttons back.
    server.on("GET", kReverse + "/r1", Reply::json(Json{{"status", "received"}, {"phone", "+447700900123"}}));
    clickShown("phone-whatsapp");
    ASSERT_TRUE(waitUntil([&] { return screen->polling(); }));
    EXPECT_EQ(opened.last(), "https://wa.me/447700900000?text=Q");
    ClockTimer::advanceForTest(PhoneScreen::pollEvery);
    ASSERT_TRUE(waitUntil([&] { return screen->matched().has_value(); }));
    // A received proof stops the poll; from here on the page waits for the user and not for the
    // server.
    EXPECT_FALSE(screen->polling());
    screens::settle();
    EXPECT_EQ(text("phone-matched-title"), "Is this your number? +447700900123");
    screens::save(navigator.get(), "accounts-phone-number-reverse-matched");
    clickShown("phone-not-mine");
    // The refused proof is dropped as a whole, and the same page can start over.
    EXPECT_FALSE(screen->reverse());
    EXPECT_NE(shown("phone-whatsapp"), nullptr);

    // Confirmed: reload, then the question about being found.
    clickShown("phone-whatsapp");
    ASSERT_TRUE(waitUntil([&] { return screen->polling(); }));
    ClockTimer::advanceForTest(PhoneScreen::pollEvery);
    ASSERT_TRUE(waitUntil([&] { return screen->matched().has_value(); }));
    screens::settle();
    // All three answers are in place before the click, because confirming sets off a chain: the
    // confirm request, the reload of the options and, after the yes, the change of the privacy
    // setting.
    server.on("POST", kReverse + "/r1/confirm", Reply::json(Json::object()));
    server.on("GET", kOptions, Reply::json(options(Json{{"has_phone", true}, {"phone", "+447700900123"}})));
    server.on("PATCH", "/api/v1/me/privacy", Reply::json(Json{{"discoverable_by_phone", true}}));
    clickShown("phone-confirm");
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
    answerConfirm(true);
    ASSERT_TRUE(waitUntil([&] { return server.count("PATCH", "/api/v1/me/privacy") == 1; }));
    EXPECT_EQ(server.requests("POST", kReverse + "/r1/confirm")[0].json(), Json::object());
}

TEST_F(PhoneScreenTest, LinksOfOtherSchemesAreNeverOpened) {
    for (const char* link : {"https://wa.me/1", "sms:+1?body=x", "whatsapp://send?text=x"})
        EXPECT_TRUE(PhoneScreen::linkAllowed(QUrl(QString::fromUtf8(link)))) << link;
    for (const char* link : {"file:///etc/passwd", "http://wa.me/1", "javascript:alert(1)", "smb://host/share", ""})
        EXPECT_FALSE(PhoneScreen::linkAllowed(QUrl(QString::fromUtf8(link)))) << link;

    server.on("GET", kOptions, Reply::json(options(Json{{"whatsapp", true}})));
    // The server itself sends a file link here, so the check has to hold for scripted answers and
    // not only for direct calls.
    server.on("POST", kReverse, Reply::json(Json{{"id", "r1"}, {"text", "x"}, {"links", {{"whatsapp", "file:///bin/sh"}}}}));
    PhoneScreen* screen = open();
    clickShown("phone-whatsapp");
    // The proof goes on without its link: the page still shows the text to send and polls for it.
    ASSERT_TRUE(waitUntil([&] { return screen->polling(); }));
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(PhoneScreenTest, ATextedCodeAddsTheNumberAndAWrongCodeKeepsTheDialogOpen) {
    server.on("GET", kOptions, Reply::json(options(Json{{"sms_code", true}})));
    server.on("POST", "/api/v1/me/phone", Reply::json(Json::object()));
    // The 422 names the field "code" in its errors, and that text is what the dialog shows under
    // its field.
    server.on("POST", "/api/v1/me/phone/verify",
              Reply::json(Json{{"message", "That code isn't right."}, {"errors", {{"code", {"That code isn't right."}}}}},
                          422));
    PhoneScreen* screen = open();
    clickShown("phone-sms-code");
    ASSERT_TRUE(waitUntil([&] { return shown("phone-number") != nullptr; }));
    screens::save(navigator.get(), "accounts-phone-number-ask-number");
    // The blanks at both ends are cut off before sending, while those inside the number stay, as
    // the request below shows.
    navigator->findChild<TextField*>("phone-number")->setText(" +44 7700 900123 ");
    clickShown("phone-number-ok");
    ASSERT_TRUE(waitUntil([&] { return shown("phone-code") != nullptr; }));
    EXPECT_EQ(server.requests("POST", "/api/v1/me/phone")[0].json(), (Json{{"phone", "+44 7700 900123"}}));
    server.on("GET", kOptions, Reply::json(options(Json{{"has_phone", true}, {"phone", "+44 7700 900123"}})));
    // The same field is kept through both tries, since a wrong code must leave the dialog as it
    // is.
    auto* code = navigator->findChild<TextField*>("phone-code");
    code->setText("123465");
    clickShown("phone-code-ok");
    // The wrong code: its error under the field, the dialog still open with what was typed.
    ASSERT_TRUE(waitUntil([&] { return code->note() == TextField::Note::Error; }));
    EXPECT_EQ(code->noteText(), "That code isn't right.");
    EXPECT_EQ(code->text(), "123465");
    EXPECT_NE(shown("phone-code-dialog"), nullptr);
    // The error belongs to the field, so it isn't shown a second time as a toast.
    EXPECT_EQ(toastText(), QString());
    screens::save(navigator.get(), "accounts-phone-number-wrong-code");
    // Typing again takes the error away; the right code closes the dialog and proves the number.
    code->setText("123456");
    // Checked without waiting: the change of text itself clears the note.
    EXPECT_EQ(code->note(), TextField::Note::None);
    server.on("POST", "/api/v1/me/phone/verify", Reply::json(Json::object()));
    clickShown("phone-code-ok");
    ASSERT_TRUE(waitUntil([&] { return json::flag(*screen->options(), "has_phone"); }));
    EXPECT_EQ(server.requests("POST", "/api/v1/me/phone/verify").size(), 2);
    // The number goes along with the code in each verify request, so the dialog has to remember
    // what was typed in the first one.
    EXPECT_EQ(server.requests("POST", "/api/v1/me/phone/verify")[1].json(),
              (Json{{"phone", "+44 7700 900123"}, {"code", "123456"}}));
    ASSERT_TRUE(waitUntil([&] { return shown("phone-code-dialog") == nullptr; }));
    EXPECT_EQ(toastText(), QString());
}

// ---- Alerts and the list ----

TEST_F(PhoneScreenTest, AlertsShowOneAtATimeAndACancelledOneNeverShows) {
    // A plain widget plays the main page: the alerts are put on the navigator above it, and its
    // name shows later that it was left in place.
    auto* shell = new QWidget;
    navigator->push(shell, "shell");
    screens::settle();
    watchPhoneAlerts(shell, session());
    // This must be the same object that the watcher listens to, which is why it is fetched for the
    // same session.
    PhoneSafety& safety = phoneSafetyFor(session());
    server.on("POST", "/api/v1/me/phone-signins/1/cancel", Reply::json(Json::object()));

    // Four events arrive in a row before anything is shown. The first is put on show, the second
    // waits its turn, and the third is cancelled while it is still waiting.
    safety.event("phone_signin_pending", Json{{"id", 1}, {"device_name", "Pixel 9"}});
    // A name made of blanks counts as no name, and the text then says "an unknown device".
    safety.event("phone_signin_pending", Json{{"id", 2}, {"device_name", "  "}});
    safety.event("phone_signin_pending", Json{{"id", 3}, {"device_name", "Tablet"}});
    safety.event("phone_signin_cancelled", Json{{"id", 3}});
    ASSERT_TRUE(waitUntil([&] { return shown("phone-signin-alert") != nullptr; }));
    // This search counts hidden widgets too, so a second alert made early and kept out of sight
    // would also fail it.
    EXPECT_EQ(navigator->findChildren<QScrollArea*>("phone-signin-alert").size(), 1) << "one at a time";
    EXPECT_EQ(text("phone-signin-alert-text"),
              "Someone is signing in to your account with your phone number, on Pixel 9. Not you? Cancel it.");
    screens::save(navigator.get(), "accounts-phone-alert-signin");
    clickShown("phone-signin-alert-cancel");
    ASSERT_TRUE(waitUntil([&] { return toastText() == "Cancelled. That sign-in won't happen."; }));
    EXPECT_EQ(server.count("POST", "/api/v1/me/phone-signins/1/cancel"), 1);

    // The second one, cancelled from another device while open, closes itself and not the page under it.
    ASSERT_TRUE(waitUntil([&] { return text("phone-signin-alert-text").contains("an unknown device"); }));
    safety.event("phone_signin_cancelled", Json{{"id", 2}});
    ASSERT_TRUE(waitUntil([&] { return shown("phone-signin-alert") == nullptr; }));
    screens::settle();
    EXPECT_EQ(navigator->top()->name(), "shell");
    // The sign-in was already cancelled elsewhere, so closing its alert sends no cancel of its
    // own.
    EXPECT_EQ(server.count("POST", "/api/v1/me/phone-signins/2/cancel"), 0);
    // The condition is never met, so this just lets events run for 100 ms, in which a wrongly kept
    // third alert would turn up.
    test::waitUntil([] { return false; }, 100);
    EXPECT_EQ(shown("phone-signin-alert"), nullptr) << "the cancelled third never shows";

    // The number moving to another account.
    server.on("GET", "/api/v1/me", Reply::json(Json{{"user", {{"id", 1}}}}));
    hideToasts();
    safety.event("phone_moved", Json::object());
    ASSERT_TRUE(waitUntil([&] { return shown("phone-moved-alert") != nullptr; }));
    screens::save(navigator.get(), "accounts-phone-alert-moved");
    clickShown("phone-moved-ok");
    ASSERT_TRUE(waitUntil([&] { return shown("phone-moved-alert") == nullptr; }));
    EXPECT_EQ(navigator->top()->name(), "shell");
}

TEST_F(PhoneScreenTest, ThePendingSigninsShowAsCardsAboveTheNumber) {
    server.on("GET", kOptions, Reply::json(options(Json{{"has_phone", true}, {"phone", "+44 7700 900123"}})));
    // The time is written as local 09:05 and sent as UTC, so the card reads 09:05 in whatever time
    // zone the test runs. The second sign-in has neither a name nor a time.
    server.on("GET", "/api/v1/me/phone-signins",
              Reply::json(Json{{"signins", Json::array({Json{{"id", 4}, {"device_name", "Pixel 9"},
                                                              {"ready_at", QDateTime(QDate(2026, 12, 22), QTime(9, 5))
                                                                               .toUTC()
                                                                               .toString(Qt::ISODateWithMs)
                                                                               .toStdString()}},
                                                        Json{{"id", 6}, {"device_name", ""}}})}}));
    open();
    ASSERT_TRUE(waitUntil([&] { return shown("phone-signin-4") != nullptr; }));
    EXPECT_EQ(text("phone-signin-text-4"),
              "Someone is signing in with your number, on Pixel 9. It goes through on Tuesday 22 December at 09:05 "
              "unless it's cancelled. Not you? Cancel it.");
    // Without "ready_at" the sentence about when it goes through is left out, and the rest of the
    // text stays whole.
    EXPECT_EQ(text("phone-signin-text-6"), "Someone is signing in with your number, on an unknown device. Not you? Cancel it.");
    screens::save(navigator.get(), "accounts-phone-number-signins");
    server.on("POST", "/api/v1/me/phone-signins/6/cancel", Reply::json(Json::object()));
    clickShown("phone-signin-cancel-6");
    // The scripted list still holds sign-in 6, so the card goes because of the cancel and not
    // because of a newer list.
    ASSERT_TRUE(waitUntil([&] { return shown("phone-signin-6") == nullptr; }));
    EXPECT_EQ(toastText(), "Cancelled. That sign-in won't happen.");
    EXPECT_TRUE(waitUntil([&] { return shown("phone-signin-4") != nullptr; }));
}

TEST_F(PhoneScreenTest, AnAccountUnderEighteenIsNotAskedToBeFoundAfterProvingItsNumber) {
    session().setUser(Json{{"id", 1}, {"under_18", true}});
    server.on("GET", kOptions, Reply::json(options(Json{{"whatsapp", true}})));
    // "links" is empty, so there is no link to open, yet the proof starts and is polled as usual.
    server.on("POST", kReverse, Reply::json(Json{{"id", "r2"}, {"text", "Quilvaret code 1"}, {"links", Json::object()}}));
    server.on("GET", kReverse + "/r2", Reply::json(Json{{"status", "received"}, {"phone", "+447700900123"}}));
    server.on("POST", kReverse + "/r2/confirm", Reply::json(Json::object()));
    PhoneScreen* screen = open();
    clickShown("phone-whatsapp");
    ASSERT_TRUE(waitUntil([&] { return screen->polling(); }));
    EXPECT_TRUE(opened.isEmpty()) << "no link to open";
    ClockTimer::advanceForTest(PhoneScreen::pollEvery);
    ASSERT_TRUE(waitUntil([&] { return screen->matched().has_value(); }));
    screens::settle();
    server.on("GET", kOptions, Reply::json(options(Json{{"has_phone", true}})));
    clickShown("phone-confirm");
    // Waits for the reload after the confirm, the point after which an adult would be asked about
    // being found.
    ASSERT_TRUE(waitUntil([&] { return json::flag(*screen->options(), "has_phone"); }));
    // Gives a question 100 ms to appear; checking at once could pass simply because it hadn't
    // opened yet.
    test::waitUntil([] { return false; }, 100);
    EXPECT_EQ(shown(QStringLiteral("confirm")), nullptr);
    // The setting isn't changed silently either: no privacy request goes out at all.
    EXPECT_EQ(server.count("PATCH", "/api/v1/me/privacy"), 0);
    screens::settle();
    EXPECT_NE(shown("phone-under-18"), nullptr);
}
