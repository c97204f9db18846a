/*
 * Drives the profile page against a scripted server and checks what goes out and what the widgets,
 * toasts and session show afterwards. The fixture signs in, replaces the page's static image
 * picker with one that hands back `picked`, and open() pushes a new page on the navigator. The
 * reply for the user's record is set before open(), because the page asks for it as it opens; a
 * test then clicks widgets by name and waits for a visible result before it judges the requests.
 * The page pointer turns null once the page is deleted, which is how a closed page is noticed.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QComboBox>
#include <QFile>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include "ui/accounts/profile_screen.h"
#include "ui/accounts/recovery_phrase_screen.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/avatars.h"
#include "ui/kit/buttons.h"
#include "ui/kit/controls.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"

namespace {

using test::Reply;
using test::await;

const QString kMe = QStringLiteral("/api/v1/me");

class ProfileScreenTest : public test::SignedInTest {
protected:
    void SetUp() override {
        test::SignedInTest::SetUp();
        server.on("GET", "/api/v1/me/username/check", Reply::json(Json{{"can_change", true}}));
        platformPicker = ProfileScreen::pickImage;
        // Reads `picked` when the page asks for an image, not now, so a test can change the file
        // between two clicks. The lambda points at this fixture, so TearDown must put the old
        // picker back before the next test runs.
        ProfileScreen::pickImage = [this](QWidget*) { return pickedNow(picked); };
    }
    void TearDown() override {
        ProfileScreen::pickImage = platformPicker;
        test::SignedInTest::TearDown();
    }
    ProfileScreen* open() {
        screen = new ProfileScreen(state());
        navigator->push(screen, "profile");
        screens::settle();
        return screen;
    }
    // A photo: a small picture in two colours, as JPEG.
    static QByteArray photo() {
        QImage picture(96, 96, QImage::Format_RGB32);
        picture.fill(QColor(0x2E, 0x7D, 0x9A));
        // The painter is a temporary that ends with this statement, so it has let go of the
        // picture before save() reads it.
        QPainter(&picture).fillRect(QRect(24, 24, 48, 48), QColor(0xF2, 0xC2, 0x7A));
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "JPEG");
        return bytes;
    }
    // A file of the size in the test's folder, as the picker would give it: the photo, padded.
    PickedFile file(qint64 size) {
        // The size doubles as the name, so different sizes get different files and the sent
        // filename can be checked: 2097152 gives 2097152.jpg.
        const QString path = files.filePath(QString::number(size) + ".jpg");
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        QByteArray bytes = photo();
        // Fills up with zero bytes behind the JPEG data. max() stops the count at 0 when the photo
        // is already longer than the size, and left() below then cuts it. The type is spelled out
        // because the plain 0 is an int and the difference is 64 bits wide.
        bytes.append(QByteArray(std::max<qint64>(0, size - bytes.size()), '\0'));
        out.write(bytes.left(size));
        // Closed before the path is handed out, so the buffered rest is on disk when the page
        // reads the file.
        out.close();
        return PickedFile{path, QString::number(size) + ".jpg", size};
    }
    // The page scrolled to its end, where the security and danger rows are.
    void scrollToEnd() {
        screens::settle();
        // The bar's maximum is right only once the page is laid out, hence the settling before it
        // is read. The settling afterwards lets the move take effect before a picture is taken.
        QScrollBar* bar = screen->findChild<QScrollArea*>()->verticalScrollBar();
        bar->setValue(bar->maximum());
        screens::settle();
    }
    // A row that was never built and one that is hidden both count as not shown. isVisible() is
    // also false while a parent is hidden, so the page itself must be on show.
    bool shown(const QString& name) {
        QWidget* widget = find(name);
        return widget && widget->isVisible();
    }

    // Takes the file by value, as a coroutine keeps its own copy of such parameters. The hook is a
    // plain lambda that calls this instead of being a coroutine, because a lambda coroutine
    // reaches its captures through the lambda object, which may be gone by then.
    static QCoro::Task<std::optional<PickedFile>> pickedNow(std::optional<PickedFile> file) { co_return file; }

    QTemporaryDir files;
    // Empty stands for a picker that was closed without a choice.
    std::optional<PickedFile> picked;
    std::function<QCoro::Task<std::optional<PickedFile>>(QWidget*)> platformPicker;
    QPointer<ProfileScreen> screen;
};

// The limit itself is allowed: 2097152 bytes go up, 2097153 are refused before a request is made.
// The same page then goes on through a cancelled pick, removal and the choice of who sees the
// photo, so the steps depend on their order.
TEST_F(ProfileScreenTest, APhotoOfTwoMegabytesGoesUpAndOneByteMoreIsRefused) {
    server.on("GET", kMe, Reply::json(Json{{"user", {{"has_password", true}}}}));
    server.on("POST", "/api/v1/me/avatar", Reply::json(Json{{"avatar", 3}}));
    server.on("GET", "/api/v1/users/1/avatar", Reply::raw(photo(), 200, "image/jpeg"));
    open();
    EXPECT_EQ(find<QAbstractButton>("pick-photo")->text(), "Add a photo");
    EXPECT_FALSE(shown("remove-photo"));

    picked = file(ProfileScreen::kMaxPhotoBytes + 1);
    click("pick-photo");
    // The toast marks the end of the refused attempt. Without waiting for it, a count of 0 could
    // just mean that the upload hadn't started yet.
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "Pick a photo under 2 MB."; }));
    EXPECT_EQ(server.count("POST", "/api/v1/me/avatar"), 0);

    // Takes the refusal away, so the next wait is met by a new toast.
    hideToasts();
    picked = file(ProfileScreen::kMaxPhotoBytes);
    click("pick-photo");
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "Photo saved"; }));
    // value(0) gives a default request when none came in, so a missing upload fails at the size
    // check below instead of indexing an empty list.
    const QList<test::Part> parts = server.requests("POST", "/api/v1/me/avatar").value(0).parts();
    ASSERT_EQ(parts.size(), 1);
    EXPECT_EQ(parts[0].name, "photo");
    EXPECT_EQ(parts[0].filename, "2097152.jpg");
    EXPECT_EQ(parts[0].data.size(), ProfileScreen::kMaxPhotoBytes);
    // The 3 comes from the upload's reply, so the session has taken it over; 0 is just the
    // fallback for a missing entry.
    EXPECT_EQ(session().user()->value("avatar", 0), 3);
    screens::settle();
    EXPECT_EQ(find<QAbstractButton>("pick-photo")->text(), "Change photo");
    EXPECT_TRUE(shown("remove-photo"));
    // The saved photo shows in place of the initials.
    ASSERT_TRUE(test::waitUntil([&] { return find<Avatar>("profile-avatar")->showsPicture(); }));
    screens::save(navigator.get(), "accounts-profile-with-photo");

    picked.reset();
    click("pick-photo");  // nothing picked: nothing happens
    EXPECT_EQ(server.count("POST", "/api/v1/me/avatar"), 1);

    server.on("DELETE", "/api/v1/me/avatar", Reply::json(Json::object()));
    click("remove-photo");
    // The entry must be gone, not merely null, since contains() is true for a null value as well.
    ASSERT_TRUE(test::waitUntil([&] { return !session().user()->contains("avatar"); }));
    screens::settle();
    EXPECT_EQ(find<QAbstractButton>("pick-photo")->text(), "Add a photo");

    server.on("PUT", "/api/v1/me/avatar/visibility", Reply::json(Json::object()));
    auto* visibility = find<QComboBox>("photo-visibility");
    EXPECT_EQ(visibility->currentText(), "Only people I chat with");
    // Qt sends activated when a user picks an entry, not when code sets the index, so the test
    // sends it itself. Sending it doesn't move the box, so the text "Nobody" checked below has to
    // come from the page.
    emit visibility->activated(2);
    ASSERT_TRUE(test::waitUntil([&] { return session().myAvatarVisibility() == "nobody"; }));
    EXPECT_EQ(server.requests("PUT", "/api/v1/me/avatar/visibility").last().json(), (Json{{"visibility", "nobody"}}));
    EXPECT_EQ(visibility->currentText(), "Nobody");
}

TEST_F(ProfileScreenTest, TheLateRecordFillsOnlyWhatIsStillEmpty) {
    Reply late = Reply::json(Json{{"user", {{"about", "From the server"}, {"has_email", true}, {"has_password", false}}}});
    // Leaves time to check the first state and type into the field before the record arrives.
    late.delayMs = 200;
    server.on("GET", kMe, late);
    open();
    EXPECT_EQ(screen->nameField()->text(), "Alice");
    EXPECT_EQ(screen->emailField()->label(), "Email for recovery (optional)");
    screen->aboutField()->setText("Typed first");
    // hasEmail() turns true with the late record, so from here on the text typed before has met
    // the server's and must have won.
    ASSERT_TRUE(test::waitUntil([&] { return screen->hasEmail(); }));
    screens::settle();
    EXPECT_EQ(screen->aboutField()->text(), "Typed first");
    EXPECT_EQ(screen->emailField()->label(), "New email for recovery (one is set)");
    // The fallback is the opposite of what is expected: a missing entry would read as true and
    // fail.
    EXPECT_EQ(session().user()->value("has_password", true), false);
    // "Typed first" has 11 characters with its space, so the count follows the kept text and not
    // the server's.
    EXPECT_EQ(labelText("profile-about-count"), "11/140");

    // Without typing, the server's line fills the field.
    navigator->pop();
    late.delayMs = 0;
    server.on("GET", kMe, late);
    open();
    ASSERT_TRUE(test::waitUntil([&] { return screen->aboutField()->text() == "From the server"; }));
}

TEST_F(ProfileScreenTest, SaveSendsNullsForBlanksAndTheEmailOnlyWhenGiven) {
    server.on("GET", kMe, Reply::json(Json{{"user", {{"has_password", true}}}}));
    // Refused at first, so that the same open page can be used for the second, accepted save.
    server.on("PATCH", kMe, Reply::json(Json{{"message", "Too long."}}, 422));
    open();
    screen->nameField()->setText("  ");
    screen->aboutField()->setText("");
    click("profile-save");
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "Too long."; }));
    // A name of two spaces is trimmed to nothing and goes out as null, like the empty line.
    // Comparing the whole object also proves that no email key was sent for the untouched field.
    EXPECT_EQ(server.requests("PATCH", kMe).last().json(), (Json{{"display_name", nullptr}, {"about", nullptr}}));
    EXPECT_NE(screen, nullptr) << "a failed save keeps the page";

    hideToasts();
    server.on("PATCH", kMe, Reply::json(Json::object()));
    screen->nameField()->setText(" Alice Liddell ");
    screen->aboutField()->setText(" Down the rabbit hole ");
    screen->emailField()->setText(" alice@example.org ");
    click("profile-save");
    // A save that succeeds closes the page, so `screen` is null from here on and must not be used.
    ASSERT_TRUE(test::waitUntil([&] { return screen.isNull(); }));
    EXPECT_EQ(server.requests("PATCH", kMe).last().json(),
              (Json{{"display_name", "Alice Liddell"}, {"about", "Down the rabbit hole"}, {"email", "alice@example.org"}}));
    // Neither the record nor the save's reply carries these values, so they come from the trimmed
    // text that was sent.
    EXPECT_EQ(session().user()->value("about", ""), "Down the rabbit hole");
    EXPECT_EQ(session().user()->value("has_email", false), true);
    ASSERT_FALSE(state().accounts().isEmpty());
    EXPECT_EQ(state().accounts().first().displayName(), "Alice Liddell");
}

TEST_F(ProfileScreenTest, TheSecurityRowsFollowThePassword) {
    // The record never arrives, so the rows rest on nothing but the user set in each round.
    server.on("GET", kMe, Reply::hang());
    struct Case {
        std::optional<bool> hasPassword;
        // Whether these are shown, in order: the change tile, the words for confirming, the note
        // about no password, and the new phrase button.
        bool change, stop, none, phrase;
    };
    for (const Case& c : {Case{true, true, true, false, true}, Case{false, false, false, true, true},
                          Case{std::nullopt, true, false, false, false}}) {
        SCOPED_TRACE(c.hasPassword ? (*c.hasPassword ? "on" : "off") : "unknown");
        Json user{{"id", 1}};
        // For the unknown case the key is left out altogether, not set to null or false.
        if (c.hasPassword) user["has_password"] = *c.hasPassword;
        session().setUser(user);
        open();
        EXPECT_EQ(shown("change-password-tile"), c.change);
        EXPECT_EQ(shown("confirm-words"), c.stop);
        EXPECT_EQ(shown("no-password-note"), c.none);
        EXPECT_EQ(shown("new-recovery-phrase"), c.phrase);
        // An empty optional equals neither true nor false, so the unknown case takes neither of
        // these branches. Testing with ! instead would mix up "unknown" and "off".
        if (c.hasPassword == false) {
            screens::save(navigator.get(), "accounts-profile-no-password");
            scrollToEnd();
            screens::save(navigator.get(), "accounts-profile-no-password-security");
        }
        if (c.hasPassword == true) {
            scrollToEnd();
            screens::save(navigator.get(), "accounts-profile-security");
        }
        navigator->pop();
    }
}

TEST_F(ProfileScreenTest, PasswordAndRecoveryPhrase) {
    server.on("GET", kMe, Reply::json(Json{{"user", {{"has_password", true}}}}));
    server.on("PUT", "/api/v1/me/password", Reply::json(Json::object()));
    server.on("POST", "/api/v1/me/recovery-phrase",
              Reply::json(Json{{"recovery_key", "apple brisk cable dune ember fable grain harbor island jungle kettle lemon"}}));
    open();
    click("change-password-tile");
    ASSERT_TRUE(test::waitUntil([&] { return find("change-password") != nullptr; }));
    find<TextField>("password-current")->setText("old one here");
    // Too short and not repeated correctly on purpose: the page sends what was typed, and the
    // scripted server accepts it.
    find<TextField>("password-new")->setText("short");
    find<TextField>("password-again")->setText("different");
    screens::save(navigator.get(), "accounts-profile-change-password");
    // One click leads to sign_out_others being false in the request, so the box starts out ticked.
    find<CheckRow>("password-sign-out-others")->click();
    click("password-change");
    ASSERT_TRUE(test::waitUntil([&] { return toastText() == "Password changed"; }));
    EXPECT_EQ(server.requests("PUT", "/api/v1/me/password").last().json(),
              (Json{{"current_password", "old one here"},
                    {"password", "short"},
                    {"password_confirmation", "different"},
                    {"sign_out_others", false}}));

    click("new-recovery-phrase");
    // Answers the password dialog that stands before the request; the reply's words then open the
    // phrase screen.
    answerAsk(QStringLiteral("my password"));
    ASSERT_TRUE(test::waitUntil([&] { return navigator->findChild<RecoveryPhraseScreen*>() != nullptr; }));
    EXPECT_EQ(server.requests("POST", "/api/v1/me/recovery-phrase").last().json(), (Json{{"password", "my password"}}));
}

TEST_F(ProfileScreenTest, DeletingNeedsTheExactWordThenErasesThisDevice) {
    server.on("GET", kMe, Reply::json(Json{{"user", {{"has_password", true}}}}));
    // Noon UTC is the 16th from UTC-12 up to just short of UTC+12, so the date in the text doesn't
    // hang on a time zone in that range.
    server.on("DELETE", kMe, Reply::json(Json{{"delete_on", "2027-01-16T12:00:00Z"}}));
    open();
    screens::save(navigator.get(), "accounts-profile-default");
    // Near misses in case and in a trailing space: the word is compared exactly, without trimming.
    // Each round answers the password dialog first, then the word.
    for (const QString typed : {"delete", "DELETE ", "Delete"}) {
        SCOPED_TRACE(typed.toStdString());
        click("delete-account");
        answerAsk(QStringLiteral("my password"));
        answerAsk(typed);
        screens::settle();
        EXPECT_EQ(server.count("DELETE", kMe), 0);
    }
    click("delete-account");
    answerAsk(QStringLiteral("my password"));
    ASSERT_TRUE(test::waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
    // Filled in by hand instead of through answerAsk(), so that a picture can be taken with the
    // word typed and the dialog still open.
    test::openAsk(navigator.get())->findChild<QLineEdit*>()->setText("DELETE");
    screens::save(navigator.get(), "accounts-profile-type-delete");
    test::openAsk(navigator.get())->findChild<QAbstractButton*>("ask-text-ok")->click();
    ASSERT_TRUE(test::waitUntil([&] { return find("delete-grace") != nullptr; }));
    EXPECT_EQ(server.requests("DELETE", kMe).last().json(), (Json{{"password", "my password"}, {"confirm", "DELETE"}}));
    QStringList texts;
    for (const QLabel* label : find("delete-grace")->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("Your account goes for good on 16 Jan 2027. Sign in before then to keep it. This device "
                               "is signed out now."));
    screens::save(navigator.get(), "accounts-profile-delete-grace");
    click("delete-grace-ok");
    // The session object is gone after this, so session() must not be called any more.
    ASSERT_TRUE(test::waitUntil([&] { return state().session() == nullptr && state().accounts().isEmpty(); }));
    EXPECT_EQ(navigator->routes().size(), 1);
}

TEST_F(ProfileScreenTest, WithThePasswordOffTheWordsProveItAndAnUnreadableDaySkipsTheDialog) {
    server.on("GET", kMe, Reply::json(Json{{"user", {{"has_password", false}}}}));
    server.on("DELETE", kMe, Reply::json(Json{{"delete_on", "someday"}}));
    session().setUser(Json{{"id", 1}, {"has_password", false}});
    open();
    click("delete-account");
    // With the password off the first dialog's answer is sent as recovery_key, with the outer
    // spaces trimmed.
    answerAsk(QStringLiteral("  one two three  "));
    answerAsk(QStringLiteral("DELETE"));
    ASSERT_TRUE(test::waitUntil([&] { return state().session() == nullptr; }));
    EXPECT_EQ(server.requests("DELETE", kMe).last().json(), (Json{{"recovery_key", "one two three"}, {"confirm", "DELETE"}}));
    // "someday" can't be read as a date, so there is no day to show; this device is signed out all
    // the same.
    EXPECT_EQ(find("delete-grace"), nullptr);
}

}  // namespace
