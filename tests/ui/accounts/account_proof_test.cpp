/*
 * Checks how a user proves an account is theirs, by password or by recovery words, depending on
 * the has_password value in their record. record() sets that value, then answer() starts the real
 * ask as a coroutine, works its dialog as a user would and hands back the proof with the dialog's
 * title. The cases run one after another on the same session and page.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include "core/accounts/account_proof.h"
#include "core/session/session.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "support/session_harness.h"
#include "ui/accounts/account_proof_ask.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

using test::Reply;

class AccountProofTest : public test::SessionHarness {
protected:
    void SetUp() override {
        buildTheme(false);
        server.on("GET", "/api/v1/devices/current/mls", Reply::json(Json{{"enabled", false}}));
        openSession(QStringLiteral("account_proof"));
        navigator = std::make_unique<Navigator>();
        page = new QWidget;
        navigator->push(page, "profile");
        navigator->resize(1280, 800);
        navigator->show();
    }
    void TearDown() override {
        navigator.reset();
        test::SessionHarness::TearDown();
    }
    // Without a value the key is left out altogether, which gives a third state besides true and
    // false: a record that says nothing about a password.
    void record(std::optional<bool> hasPassword) {
        Json user{{"id", 1}};
        if (hasPassword) user["has_password"] = *hasPassword;
        session->setUser(user);
    }
    // Starts the ask, answers the dialog (typing the text, or cancelling without one) and gives the proof
    // with the dialog's title.
    std::pair<std::optional<Json>, QString> answer(std::optional<QString> typed, const QString& what = {},
                                                   bool itsYou = false) {
        // The outer optional says whether the ask has finished, the inner one whether it gave a
        // proof. Assigning an empty inner value still fills the outer one, so a cancelled ask ends
        // the wait below instead of looking unanswered.
        std::optional<std::optional<Json>> proof;
        auto run = [&]() -> QCoro::Task<void> {
            std::optional<Json> got;
            if (itsYou)
                got = co_await confirmItsYou(page, *device.state, *session, what);
            else
                got = co_await askAccountProof(page, *session, what);
            proof = got;
        };
        // The task is held in a local because the coroutine is suspended while the dialog is open
        // and writes to this function's variables when it resumes.
        QCoro::Task<void> task = run();
        EXPECT_TRUE(test::waitUntil([&] { return navigator->findChild<QWidget*>("ask-text") != nullptr; }));
        QWidget* card = navigator->findChild<QWidget*>("ask-text");
        QString title;
        // The title is taken to be the first label with any text, so a label placed ahead of it in
        // the dialog would change what the cases compare.
        for (const QLabel* label : card->findChildren<QLabel*>())
            if (title.isEmpty() && !label->text().isEmpty()) title = label->text();
        // Fills whichever editor the dialog has, single-line or multi-line, so the caller need not
        // know which proof is being asked for.
        if (typed) {
            if (auto* line = card->findChild<QLineEdit*>()) line->setText(*typed);
            if (auto* box = card->findChild<QPlainTextEdit*>()) box->setPlainText(*typed);
            card->findChild<QAbstractButton*>("ask-text-ok")->click();
        } else {
            card->findChild<QAbstractButton*>("ask-text-cancel")->click();
        }
        if (!test::waitUntil([&] { return proof.has_value(); })) {
            ADD_FAILURE() << "no answer";
            return {std::nullopt, title};
        }
        return {*proof, title};
    }

    // A separate application state on the same fake server, needed by confirmItsYou(), which takes
    // one besides the session.
    test::Device device{server.base()};
    std::unique_ptr<Navigator> navigator;
    QWidget* page = nullptr;
};

TEST_F(AccountProofTest, PasswordStateFollowsTheRecord) {
    struct Case {
        std::optional<bool> hasPassword;
        bool off;
        bool canSwitch;
    };
    // A silent record counts as having a password, yet does not allow switching it off. Only an
    // explicit true allows that, and only an explicit false means it is off.
    for (const Case& c : {Case{std::nullopt, false, false}, Case{true, false, true}, Case{false, true, false}}) {
        record(c.hasPassword);
        EXPECT_EQ(passwordOff(*session), c.off);
        EXPECT_EQ(canSwitchPasswordOff(*session), c.canSwitch);
    }
}

TEST_F(AccountProofTest, ProofsAndTheirTitles) {
    struct Case {
        const char* name;
        std::optional<bool> hasPassword;
        std::optional<QString> typed;
        QString what;
        bool itsYou;
        std::optional<Json> proof;
        QString title;
    };
    // Blank input is treated differently by kind: an empty password is passed on as {"password":
    // ""}, while words are trimmed first and three spaces end as no proof, just like cancelling. A
    // non-empty purpose goes in front of the title and lowers the first letter of the rest.
    const Case cases[] = {
        {"no record value asks the password", std::nullopt, "secret", "", false, Json{{"password", "secret"}},
         "Your password"},
        {"an empty password is still a proof", true, "", "Change username", false, Json{{"password", ""}},
         "Change username: your password"},
        {"cancelled", true, std::nullopt, "", false, std::nullopt, "Your password"},
        {"words trimmed", false, "  one two  ", "", false, Json{{"recovery_key", "one two"}}, "Your 12 recovery words"},
        {"only blanks", false, "   ", "", false, std::nullopt, "Your 12 recovery words"},
        {"it's you, password off", false, "one two", "Delete account", true, Json{{"recovery_key", "one two"}},
         "Delete account: your 12 recovery words"},
        {"it's you, password on", true, "pw", "Delete account", true, Json{{"password", "pw"}},
         "Delete account: your password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record(c.hasPassword);
        const auto [proof, title] = answer(c.typed, c.what, c.itsYou);
        EXPECT_EQ(proof, c.proof);
        EXPECT_EQ(title, c.title);
    }
}

}  // namespace
