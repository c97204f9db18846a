// The recovery e-mail card: when it shows, the address check, "Not now" and saving an address.
#include <gtest/gtest.h>

#include "core/store/store.h"
#include "ui/accounts/email_ask_note.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/text_field.h"

namespace {

using test::await;
using test::Reply;

// Starts from an account that has no address and has not been asked, which is the state that shows
// the card, and lets each save succeed unless a test scripts another reply.
class EmailAskNoteTest : public test::SignedInTest {
protected:
    void SetUp() override {
        test::SignedInTest::SetUp();
        session().setUser(Json{{"id", 1}, {"has_email", false}, {"email_asked", false}});
        // The reply holds the id alone. A flag such as has_email that a test finds set after a
        // save was therefore set on this side and not copied from the reply.
        server.on("PATCH", "/api/v1/me", Reply::json(Json{{"user", {{"id", 1}}}}));
    }
    // The card starts hidden and comes up a little later, so this waits for it. A card that stays
    // hidden is not reported here, so the tests check showing() themselves.
    EmailAskNote* show() {
        auto* note = new EmailAskNote(session());
        navigator->push(screens::page({note}, 640), "chats");
        test::waitUntil([note] { return !note->hidden(); }, 2000);
        screens::settle();
        return note;
    }
    // Empty when no answer has been stored on this device, which is different from a stored false.
    std::optional<Json> asked() { return await(session().store().meta("email_asked")); }
    int patches() { return server.count("PATCH", "/api/v1/me"); }
};

TEST_F(EmailAskNoteTest, AddressesMustBeOneAddressWithADotAfterTheAt) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The dot needs something on both sides after the at sign, so "a@b." and "a@.c" both fail. The
    // entry with a newline at its end makes sure that the whole text is matched, as a pattern
    // ending in $ can accept one trailing newline.
    const Case cases[] = {
        {"a@b.c", true},         {"ann.lee@mail.example.org", true}, {"a@bc", false},  {"a@b.", false},
        {"a@.c", false},         {"@b.c", false},                    {"a b@c.d", false}, {"a@b@c.d", false},
        {"a@b.c\n", false},      {"", false},                        {"a@b.c d", false},
    };
    for (const Case& c : cases) EXPECT_EQ(EmailAskNote::looksLikeEmail(QString::fromUtf8(c.text)), c.ok) << c.text;
}

TEST_F(EmailAskNoteTest, ShowsOnlyToAccountsWithoutAnAddressThatHaveNotAnswered) {
    EmailAskNote* note = show();
    EXPECT_TRUE(note->showing());
    EXPECT_TRUE(find("email-ask")->isVisible());
    screens::save(navigator.get(), "accounts-email-note");
    struct Case {
        const char* name;
        Json user;
    };
    // The card needs a plain false for has_email. A user without the field is not asked, because
    // nothing says that the address is missing.
    const Case hidden[] = {
        {"no has_email", Json{{"id", 1}}},
        {"has an address", Json{{"id", 1}, {"has_email", true}}},
        {"asked elsewhere", Json{{"id", 1}, {"has_email", false}, {"email_asked", true}}},
    };
    for (const Case& c : hidden) {
        session().setUser(c.user);
        EXPECT_FALSE(note->showing()) << c.name;
    }
    // Answered on this device before: never shown.
    session().setUser(Json{{"id", 1}, {"has_email", false}});
    // The user set above would bring the card up by itself, so the stored answer is the one thing
    // that keeps it away.
    await(session().store().setMeta("email_asked", Json(true)));
    auto* again = new EmailAskNote(session());
    // This page is not pushed on the navigator, so the holder owns it and deletes it at the end of
    // the test.
    std::unique_ptr<QWidget> holder(screens::page({again}, 640));
    screens::settle();
    // That something never shows can only be seen by letting a wait run out, here after 300 ms.
    EXPECT_FALSE(test::waitUntil([again] { return !again->hidden(); }, 300));
}

// The answer goes to the store and the session's user as well as to the server, so the 503 does
// not bring the card back.
TEST_F(EmailAskNoteTest, NotNowRemembersTheAnswerHereEvenWhenTheServerFails) {
    server.on("PATCH", "/api/v1/me", Reply::json(Json{{"message", "Down"}}, 503));
    EmailAskNote* note = show();
    click("email-ask-no");
    ASSERT_TRUE(test::waitUntil([&] { return patches() == 1; }));
    EXPECT_FALSE(note->showing());
    EXPECT_EQ(asked(), Json(true));
    EXPECT_TRUE(json::flag(*session().user(), "email_asked"));
    EXPECT_EQ(server.requests("PATCH", "/api/v1/me")[0].json(), (Json{{"email_asked", true}}));
}

TEST_F(EmailAskNoteTest, ATrimmedAddressIsSavedOnceAndABadOneKeepsTheCard) {
    EmailAskNote* note = show();
    // The result is the error text to show, and a bad address is turned down before any request is
    // made.
    EXPECT_EQ(await(note->saveEmail(QStringLiteral("not an address"))),
              QStringLiteral("That doesn't look like an email address."));
    EXPECT_TRUE(note->showing());
    EXPECT_EQ(patches(), 0);

    click("email-ask-yes");
    ASSERT_TRUE(test::waitUntil([&] { return find("email-ask-field") != nullptr; }));
    screens::settle();
    auto* field = find<TextField>("email-ask-field");
    // A wrong address stays in the open dialog with its error under it, until it is typed again.
    field->setText(QStringLiteral("ann@mail"));
    click("email-ask-save");
    ASSERT_TRUE(test::waitUntil([&] { return field->note() == TextField::Note::Error; }));
    EXPECT_EQ(field->noteText(), QStringLiteral("That doesn't look like an email address."));
    EXPECT_EQ(field->text(), QStringLiteral("ann@mail"));
    EXPECT_TRUE(find("email-ask-dialog")->isVisible());
    EXPECT_EQ(patches(), 0);
    screens::save(navigator.get(), "accounts-email-note-dialog-wrong");
    field->setText(QStringLiteral("  ann@mail.example  "));
    // Typing again clears the error at once, so there is no wait here.
    EXPECT_EQ(field->note(), TextField::Note::None);
    screens::save(navigator.get(), "accounts-email-note-dialog");
    click("email-ask-save");
    ASSERT_TRUE(test::waitUntil([&] { return !note->showing(); }));
    ASSERT_EQ(patches(), 1);
    // The address, without its spaces, and the answer travel in one request.
    EXPECT_EQ(server.requests("PATCH", "/api/v1/me")[0].json(),
              (Json{{"email", "ann@mail.example"}, {"email_asked", true}}));
    EXPECT_TRUE(json::flag(*session().user(), "has_email"));
    ASSERT_TRUE(test::waitUntil([&] { return asked() == Json(true); }));
    // Counted again after the store has its mark, so that a second request sent for the answer
    // alone would be noticed.
    EXPECT_EQ(patches(), 1);
}

// A refused address must not count as an answer. The store stays empty and the card stays up,
// unlike after "Not now".
TEST_F(EmailAskNoteTest, AFailedSaveLeavesTheCardForAnotherTry) {
    server.on("PATCH", "/api/v1/me", Reply::json(Json{{"message", "That address can't be used."}}, 422));
    EmailAskNote* note = show();
    EXPECT_EQ(await(note->saveEmail(QStringLiteral("ann@mail.example"))), QStringLiteral("That address can't be used."));
    EXPECT_TRUE(note->showing());
    EXPECT_FALSE(asked());
}

}  // namespace
