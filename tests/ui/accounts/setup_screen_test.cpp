// The first-run walk-through over a scripted server: five or six pages by what the server offers, saving
// the name and the preset when their pages are left, the switches, skipping, going back, and the photo.
#include <gtest/gtest.h>

#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>

#include "core/app/app_state.h"
#include "ui/accounts/profile_screen.h"
#include "ui/accounts/setup_screen.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text_field.h"
#include "ui/kit/tiles.h"

namespace {

using test::await;
using test::Reply;

// Nothing offered, so the walk has five pages; in the next value a single offered way is enough to
// add the people page.
const Json kNoPhone{{"whatsapp", false}, {"sms_in", false}, {"sms_code", false}, {"has_phone", false}};
const Json kWhatsapp{{"whatsapp", true}, {"sms_in", false}, {"sms_code", false}, {"has_phone", false}};

// By value, so the coroutine holds its own copy of the file and not a reference to the caller's.
QCoro::Task<std::optional<PickedFile>> pickedNow(std::optional<PickedFile> file) { co_return file; }

class SetupScreenTest : public test::SignedInTest {
protected:
    void SetUp() override {
        test::SignedInTest::SetUp();
        server.on("GET", "/api/v1/me/phone/options", Reply::json(kNoPhone));
        server.on("PATCH", "/api/v1/me", Reply::json(Json{{"user", {{"id", 1}}}}));
        // The app-lock settings of another area, as the program gives them once they exist.
        SetupScreen::openLocks() = [this](QWidget*, AppState&) { return countOpened(&locksOpened); };
    }
    // The hooks are static and their lambdas point at this fixture or at a test's local counters,
    // so they have to be cleared before those are gone.
    void TearDown() override {
        SetupScreen::openLocks() = nullptr;
        SetupScreen::openPanic() = nullptr;
        SetupScreen::openInvites() = nullptr;
        ProfileScreen::pickImage = savedPicker;
        test::SignedInTest::TearDown();
    }
    // The screen as the first run shows it (with a done hook) or as the settings open it (without).
    SetupScreen* open(bool firstRun = true) {
        // Left empty when opened from the settings; the screen tells the two uses apart by whether
        // it has a done hook.
        std::function<QCoro::Task<void>()> done;
        if (firstRun) done = [this] { return markDone(&finished); };
        auto* screen = new SetupScreen(state(), done);
        // The route pointer turns null when the page leaves the navigator, which the test of the
        // back key waits for.
        route = navigator->push(screen, "setup");
        EXPECT_TRUE(test::waitUntil([&] { return server.count("GET", "/api/v1/me/phone/options") >= 1; }));
        screens::settle();
        return screen;
    }
    // Counts through a pointer, so that the hooks can be plain lambdas that call a coroutine
    // instead of being one with captures.
    static QCoro::Task<void> countOpened(int* count) {
        ++*count;
        co_return;
    }
    static QCoro::Task<void> markDone(int* count) {
        ++*count;
        co_return;
    }
    // Presses the button and waits until the walk has really moved. On the last page the number
    // stays as it is, so a finished walk ends the wait too. The slide must be over as well before
    // the next click or picture.
    void next(SetupScreen* screen) {
        const int before = screen->page();
        click("setup-next");
        ASSERT_TRUE(test::waitUntil([&] { return screen->page() != before || finished > 0; }));
        ASSERT_TRUE(test::waitUntil([&] { return !screen->sliding(); }));
        screens::settle();
    }
    QString title() { return labelText("setup-title"); }
    int patches() { return server.count("PATCH", "/api/v1/me"); }

    int finished = 0;
    int locksOpened = 0;
    QPointer<Route> route;
    // Saved when the fixture is made, before a test puts in its own picker.
    std::function<QCoro::Task<std::optional<PickedFile>>(QWidget*)> savedPicker = ProfileScreen::pickImage;
};

TEST_F(SetupScreenTest, FivePagesWithoutPhoneOptionsAndTheLastOneFinishes) {
    SetupScreen* screen = open();
    EXPECT_EQ(title(), QStringLiteral("Set up (1 of 5)"));
    EXPECT_FALSE(find("setup-back")->isVisible());
    // Picture names in the order of the pages; the position in this list is the page number
    // counted from 0.
    const char* pictures[] = {"profile", "privacy", "lock", "safety", "notifications"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(title(), QStringLiteral("Set up (%1 of 5)").arg(i + 1));
        screens::save(navigator.get(), QStringLiteral("accounts-setup-") + QLatin1String(pictures[i]));
        // Not pressed on the fifth page, where the button would finish the walk before the checks
        // below.
        if (i < 4) next(screen);
    }
    EXPECT_EQ(screen->kinds().last(), SetupScreen::Kind::Notifications);
    EXPECT_TRUE(find("setup-back")->isVisible());
    EXPECT_FALSE(find("setup-later")->isVisible());
    EXPECT_EQ(find<QAbstractButton>("setup-next")->text(), QStringLiteral("Start chatting"));
    EXPECT_EQ(finished, 0);
    click("setup-next");
    ASSERT_TRUE(test::waitUntil([&] { return finished == 1; }));
    // Nothing typed, nothing sent.
    EXPECT_EQ(patches(), 0);
}

TEST_F(SetupScreenTest, PhoneOptionsBeforeThePeoplePageAddItAndLaterOnesDoNot) {
    server.on("GET", "/api/v1/me/phone/options", Reply::json(kWhatsapp));
    SetupScreen* screen = open();
    // The options arrive after the screen is up, so the sixth page has to be waited for.
    ASSERT_TRUE(test::waitUntil([&] { return screen->showPeople(); }));
    EXPECT_EQ(title(), QStringLiteral("Set up (1 of 6)"));
    // Two steps lead from the profile over privacy to the third page, so the people page is put in
    // ahead of the lock page.
    next(screen);
    next(screen);
    EXPECT_EQ(screen->kinds().value(screen->page()), SetupScreen::Kind::People);
    EXPECT_EQ(find<Tile>("setup-phone")->title(), QStringLiteral("Add my phone number"));
    screens::save(navigator.get(), "accounts-setup-people");
    navigator->pop();

    // Arriving on page 1 they still add it; arriving on page 2 or later they do not.
    server.on("GET", "/api/v1/me/phone/options", Reply::json(Json{{"message", "Down"}}, 500));
    // The request for the options fails here, so none arrive by themselves and the test can hand
    // them in at a chosen page.
    SetupScreen* late = open();
    next(late);
    // page() counts from 0 and the title from 1: this is page 1, titled 2, and the new page goes
    // in at 2, still ahead of the user.
    late->takePhoneOptions(kWhatsapp);
    EXPECT_EQ(late->pageCount(), 6);
    navigator->pop();
    SetupScreen* later = open();
    next(later);
    next(later);
    // Now the user is already on page 2, the place where the people page would go. Adding it would
    // push the current page along, so the count stays at 5.
    later->takePhoneOptions(Json{{"sms_code", true}, {"has_phone", true}, {"phone", "+44 7700 900123"}});
    EXPECT_EQ(later->pageCount(), 5);
    EXPECT_EQ(title(), QStringLiteral("Set up (3 of 5)"));
}

TEST_F(SetupScreenTest, NotNowSavesAChangedNameAndAnUnchangedOneIsNotSent) {
    SetupScreen* screen = open();
    auto* name = find<TextField>("setup-name");
    EXPECT_EQ(name->text(), QStringLiteral("Alice"));
    click("setup-later");
    ASSERT_TRUE(test::waitUntil([&] { return screen->page() == 1; }));
    // "Not now" goes on without a request, because the name is still the one the account had.
    EXPECT_EQ(patches(), 0);
    screen->back();
    // The outer spaces are trimmed before sending, so "Alice Smith" goes out. The field is the
    // same widget as before, as going back doesn't rebuild the page.
    name->setText(QStringLiteral("  Alice Smith "));
    click("setup-later");
    ASSERT_TRUE(test::waitUntil([&] { return screen->page() == 1; }));
    // Stops the test here if nothing was sent, since the next line takes the first request from
    // the list.
    ASSERT_EQ(patches(), 1);
    EXPECT_EQ(server.requests("PATCH", "/api/v1/me")[0].json(), (Json{{"display_name", "Alice Smith"}}));
    EXPECT_EQ(state().activeAccount()->displayName(), QStringLiteral("Alice Smith"));
}

TEST_F(SetupScreenTest, AFailedNameSaveIsToastedAndTheWalkGoesOn) {
    server.on("PATCH", "/api/v1/me", Reply::json(Json{{"message", "The name is not allowed."}}, 422));
    SetupScreen* screen = open();
    find<TextField>("setup-name")->setText(QStringLiteral("Bad Name"));
    click("setup-next");
    ASSERT_TRUE(test::waitUntil([&] { return screen->page() == 1; }));
    EXPECT_TRUE(toastText().contains(QStringLiteral("not allowed"))) << toastText().toStdString();
    // The refusal must also free the screen again, or the walk would be stuck on the next page
    // with a disabled button.
    EXPECT_FALSE(screen->saving());
    EXPECT_TRUE(find<QAbstractButton>("setup-next")->isEnabled());
}

TEST_F(SetupScreenTest, SkipSavesNothingAndTheNameStopsAtSixtyCharacters) {
    SetupScreen* screen = open();
    auto* name = find<TextField>("setup-name");
    name->setText(QString(61, u'x'));
    // Of 61 characters 60 stay: the field cuts the text, it doesn't refuse it.
    EXPECT_EQ(name->text().size(), 60);
    click("setup-skip-all");
    ASSERT_TRUE(test::waitUntil([&] { return finished == 1; }));
    EXPECT_EQ(patches(), 0);
    // The name had been changed, yet skipping neither sends it nor steps through the other pages:
    // the walk finishes from the first one.
    EXPECT_EQ(screen->page(), 0);
}

TEST_F(SetupScreenTest, ThePresetIsStoredOnLeavingItsPageAndTheRingSwitchAtOnce) {
    SetupScreen* screen = open();
    next(screen);
    EXPECT_EQ(screen->preset(), QStringLiteral("standard"));
    EXPECT_TRUE(find<QAbstractButton>("setup-preset-standard")->isChecked());
    click("setup-preset-ghost");
    EXPECT_TRUE(find<QAbstractButton>("setup-preset-ghost")->isChecked());
    EXPECT_FALSE(find<QAbstractButton>("setup-preset-standard")->isChecked());
    // The tick has moved in the picture of the page, but the stored value has not.
    EXPECT_EQ(await(session().defaultPreset()), QStringLiteral("standard"));  // not yet
    // The old value is read first, so the check holds whichever way the switch starts.
    const bool ringBefore = session().ringVisible();
    find<SwitchTile>("setup-ring-visible")->click();
    ASSERT_TRUE(test::waitUntil([&] { return session().ringVisible() != ringBefore; }));
    next(screen);
    EXPECT_EQ(await(session().defaultPreset()), QStringLiteral("ghost"));
    // A stored preset is what the next walk-through starts from.
    navigator->pop();
    SetupScreen* again = open();
    // The stored preset is read asynchronously, so the new screen may need a moment to take it
    // over.
    ASSERT_TRUE(test::waitUntil([&] { return again->preset() == QStringLiteral("ghost"); }));
}

TEST_F(SetupScreenTest, TheSystemBackLeavesOnlyFromTheFirstPageWhenOpenedFromSettings) {
    SetupScreen* firstRun = open(true);
    // systemBack() answers whether the page may be left. In the first run it says no even on the
    // first page, where there is nothing to go back to.
    EXPECT_FALSE(firstRun->systemBack());
    EXPECT_FALSE(route.isNull());
    next(firstRun);
    EXPECT_FALSE(firstRun->systemBack());
    EXPECT_EQ(firstRun->page(), 0);
    navigator->pop();
    SetupScreen* fromSettings = open(false);
    next(fromSettings);
    // On a later page it steps back by one itself and says no; just the next call, on page 0,
    // gives leave.
    EXPECT_FALSE(fromSettings->systemBack());
    EXPECT_EQ(fromSettings->page(), 0);
    // A yes doesn't close anything by itself, so the page is still there to get the key press
    // below.
    EXPECT_TRUE(fromSettings->systemBack());
    // The system's back key does the same, and leaves.
    QTest::keyClick(fromSettings, Qt::Key_Escape);
    ASSERT_TRUE(test::waitUntil([&] { return route.isNull(); }));
}

// Entries whose screens the program does not have yet are left out, never opened as empty pages: the lock
// page without the app-lock settings, the trusted people and invite tiles without theirs.
TEST_F(SetupScreenTest, EntriesWithoutTheirScreensAreLeftOut) {
    // Cleared before open(), as the list of pages depends on it.
    SetupScreen::openLocks() = nullptr;
    SetupScreen* screen = open();
    EXPECT_EQ(screen->pageCount(), 4);
    EXPECT_FALSE(screen->kinds().contains(SetupScreen::Kind::Lock));
    EXPECT_EQ(screen->findChild<QWidget*>("setup-lock"), nullptr);
    // isVisibleTo() asks whether the tile would show if its page did. These tiles are on later
    // pages, so plain isVisible() would be false in either case and prove nothing.
    EXPECT_FALSE(screen->findChild<QWidget*>("setup-trusted")->isVisibleTo(screen));
    EXPECT_FALSE(screen->findChild<QWidget*>("setup-invite")->isVisibleTo(screen));
    navigator->pop();

    int panics = 0;
    int invites = 0;
    SetupScreen::openLocks() = [this](QWidget*, AppState&) { return countOpened(&locksOpened); };
    SetupScreen::openPanic() = [&panics](QWidget*, AppState&) { return countOpened(&panics); };
    SetupScreen::openInvites() = [&invites](QWidget*, AppState&) { return countOpened(&invites); };
    screen = open();
    // The lock page is back and makes 5 again; the other two hooks bring tiles on existing pages
    // and add none.
    EXPECT_EQ(screen->pageCount(), 5);
    // Looks inside the current `screen`, held by reference. The ASSERT leaves just this lambda, so
    // a missing button is reported while the test runs on.
    auto press = [&](const char* name) {
        auto* button = screen->findChild<QAbstractButton*>(QLatin1String(name));
        ASSERT_NE(button, nullptr) << name;
        EXPECT_TRUE(button->isVisibleTo(screen)) << name;
        button->click();
    };
    next(screen);
    next(screen);
    EXPECT_EQ(screen->kinds().value(screen->page()), SetupScreen::Kind::Lock);
    press("setup-lock");
    EXPECT_TRUE(test::waitUntil([&] { return locksOpened == 1; }));
    next(screen);
    press("setup-trusted");
    EXPECT_TRUE(test::waitUntil([&] { return panics == 1; }));
    next(screen);
    press("setup-invite");
    EXPECT_TRUE(test::waitUntil([&] { return invites == 1; }));
}

TEST_F(SetupScreenTest, TheSwitchesOfTheLaterPagesWriteTheirSettings) {
    SetupScreen* screen = open();
    // Three steps lead to the safety page; one more, below, to the notifications.
    for (int i = 0; i < 3; ++i) next(screen);
    // Compared with the value before, so the test doesn't depend on the default.
    const bool sos = state().panicShortcut();
    find<SwitchTile>("setup-sos")->click();
    ASSERT_TRUE(test::waitUntil([&] { return state().panicShortcut() != sos; }));
    next(screen);
    const bool preview = state().notifPreview();
    find<SwitchTile>("setup-preview")->click();
    ASSERT_TRUE(test::waitUntil([&] { return state().notifPreview() != preview; }));
    // The setting has changed and the switch itself must agree with it.
    EXPECT_EQ(find<SwitchTile>("setup-preview")->isOn(), !preview);
}

TEST_F(SetupScreenTest, ThePhotoMustBeUnderTwoMegabytes) {
    QTemporaryDir files;
    const QString path = files.filePath("me.png");
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // Exactly at the limit and not a real picture: the screen sends the bytes without needing to
    // read them as an image.
    out.write(QByteArray(SetupScreen::kMaxPhotoBytes, 'p'));
    out.close();
    server.on("POST", "/api/v1/me/avatar", Reply::json(Json{{"avatar", 3}}));
    SetupScreen* screen = open();
    ProfileScreen::pickImage = [path](QWidget*) {
        // Reports one byte more than the file on disk has, so the refusal goes by the size the
        // picker gave.
        return pickedNow(PickedFile{path, QStringLiteral("me.png"), SetupScreen::kMaxPhotoBytes + 1});
    };
    // Awaited directly and not clicked, so the toast and the count can be checked at once.
    await(screen->pickPhoto());
    EXPECT_EQ(toastText(), QStringLiteral("Pick a photo under 2 MB."));
    EXPECT_EQ(server.count("POST", "/api/v1/me/avatar"), 0);
    hideToasts();
    ProfileScreen::pickImage = [path](QWidget*) {
        return pickedNow(PickedFile{path, QStringLiteral("me.png"), SetupScreen::kMaxPhotoBytes});
    };
    await(screen->pickPhoto());
    EXPECT_EQ(server.count("POST", "/api/v1/me/avatar"), 1);
    ASSERT_TRUE(test::waitUntil([&] { return find<QAbstractButton>("setup-photo")->text() == QStringLiteral("Change photo"); }));
}

}  // namespace
