// The Privacy page, its Advanced page, "Who can reach you" and the privacy check-up against a devserver in
// this process: every switch changes what it names (on the server, in the call and notification rules,
// in the chats made next), keeps it across a restart of the program, and strict mode shows on only while
// all its settings hold. Pictures of every page and state in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>

#include "core/app/app_state.h"
#include "core/calls/call_privacy.h"
#include "core/net/api.h"
#include "core/notify/notifier.h"
#include "core/session/session.h"
#include "devserver/dev_server.h"
#include "devserver/routes.h"
#include "support/await.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/choice_card.h"
#include "ui/kit/navigator.h"
#include "ui/kit/stepper.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/text.h"
#include "ui/kit/tiles.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/settings/privacy_checkup.h"
#include "ui/settings/privacy_fixture.h"
#include "ui/settings/safety_screen.h"
#include "ui/settings/settings_screen.h"

namespace {

using test::await;
using test::waitUntil;

// Clicks through the privacy pages as one signed-in person and compares the switches with what
// they govern: the devserver's record, the session, the notification preview and chats made
// afterwards. A test usually starts at the settings hub, goes down with openPrivacy() and
// openAdvanced(), and finds widgets by object name across the navigator's pages. Changes finish
// after the click returns, so the tests wait on the changed value itself. restart() replaces the
// program's state over the same storage, so state() and session() look it up on each call. The
// notifier's preview and the settings hooks are shared by the process and reset in TearDown().
class PrivacyWithDevServer : public test::PrivacyDevServerTest {
protected:
    void SetUp() override {
        PrivacyDevServerTest::SetUp();
        alice = person(QStringLiteral("alice.p"), QStringLiteral("Alice"));
        hub = new SettingsScreen(*alice->state);
        navigator->push(hub, QStringLiteral("settings"));
        screens::settle();
    }
    // The pages and the program state go first, then the process-wide values are put back. Strict
    // mode switches previews off for the whole process, and the check-up test's hook refers to a
    // local variable that no longer exists by now; either would reach into the next test.
    void TearDown() override {
        PrivacyDevServerTest::TearDown();
        Notifier::setPreview(true);
        SettingsHooks::locksScreen = {};
    }

    AppState& state() { return *alice->state; }
    Session& session() { return *alice->state->session(); }
    // Refers to the server's live record: a reference kept across a change sees the new values,
    // and a test can write through it to change the account without a request.
    dev::User& aliceOnServer() { return *server.state().userByName("alice.p"); }
    Route* top() const { return navigator->top(); }
    // Skips hidden widgets and keeps the last visible match. Null means the widget is either not
    // built or not on show, so a check against null also covers a page that lies hidden.
    template <class T = QWidget>
    T* find(const QString& name) {
        T* shown = nullptr;
        for (T* widget : navigator->findChildren<T*>(name))
            if (widget->isVisible()) shown = widget;
        return shown;
    }
    // A missing button ends this helper and marks the test failed, but the test body goes on,
    // because ASSERT returns from the function it stands in.
    void click(const QString& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
    }
    // Null while the row is not on show, so a wait that may run before the page is built has to
    // test the pointer first, as openPrivacy() does.
    SwitchTile* toggle(const QString& name) { return find<SwitchTile>(name); }
    bool confirmShown() { return find("confirm") != nullptr; }
    // Needs the hub on show. The hub's row and the page it opens carry the same name, one as an
    // object name and the other as the route's.
    void openPrivacy() {
        click(QStringLiteral("settings-privacy"));
        ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("settings-privacy"); }));
        // The rows that read the store have their answers.
        ASSERT_TRUE(waitUntil([&] { return toggle("strict-mode") && toggle("strict-mode")->isEnabled(); }));
        screens::settle();
    }
    // Starts from the Privacy page, whose row it clicks.
    void openAdvanced() {
        click(QStringLiteral("privacy-advanced"));
        ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("settings-privacy-advanced"); }));
        screens::settle();
    }
    void back() { navigator->pop(); }
    // The program closed and started again over the same keys and store.
    void restart() {
        // Pages built on the old session have to be gone before it is disposed. The hub goes with
        // them, so its pointer is dead afterwards and a test that needs the settings again pushes
        // a new one.
        navigator->popUntil([](Route* route) { return route->name() == QLatin1String("home"); });
        screens::settle();
        alice->state->dispose();
        // The assignment destroys the old state once the new one is built, so a Session or
        // AppState reference taken before the restart must not be used after it.
        alice->state = std::make_unique<AppState>(alice->secure, alice->dir.path(), base());
        // Set before load(), so that the session opens its store from the same directory and keys;
        // that is what lets the tests find their settings again.
        alice->state->openStore = [this](QString dbName) {
            return LocalStore::open(*alice->secure, alice->dir.path(), dbName);
        };
        await(alice->state->load());
        ASSERT_NE(alice->state->session(), nullptr);
        // A session alone is not enough: its user record arrives later, and the pages read
        // settings from it.
        ASSERT_TRUE(waitUntil([&] { return session().user().has_value(); }, 10000));
    }

    test::Device* alice = nullptr;
    SettingsScreen* hub = nullptr;
};

// Strict mode sets its eight settings in order, each reaching what it governs; it survives a restart and
// turning it off brings the everyday values back (leaving ringing as it was).
TEST_F(PrivacyWithDevServer, StrictModeSetsEverySettingAndTheirEffectsFollow) {
    person(QStringLiteral("bob.p"));
    // The server's visibility checks take the viewer's id, here that of someone who shares a
    // direct chat with Alice.
    const qint64 bobId = server.state().userByName("bob.p")->id;
    const ChatInfo chat = await(session().createChat(QStringLiteral("direct"), {QStringLiteral("bob.p")}));
    // Switched on first so that strict mode has something to turn off; ringing is also the one
    // setting that stays off when the mode ends.
    await(session().setRingVisible(true));
    openPrivacy();
    EXPECT_EQ(find<Tile>("default-privacy")->line(), QStringLiteral("Standard: Read ticks, typing, online"));
    EXPECT_FALSE(toggle("strict-mode")->isOn());
    EXPECT_TRUE(toggle("status-views")->isOn());
    screens::save(top()->widget(), QStringLiteral("settings-privacy-page-everyday"));

    // Cancelling the question changes nothing.
    click("strict-mode");
    ASSERT_TRUE(waitUntil([&] { return confirmShown(); }));
    screens::save(navigator.get(), QStringLiteral("settings-privacy-strict-confirm"));
    click("confirm-no");
    ASSERT_TRUE(waitUntil([&] { return !confirmShown(); }));
    // Declining must leave both sides as they were: the switch off, and the photo on the server
    // still open to "everyone".
    EXPECT_FALSE(toggle("strict-mode")->isOn());
    EXPECT_EQ(aliceOnServer().avatarVisibility, QStringLiteral("everyone"));

    click("strict-mode");
    ASSERT_TRUE(waitUntil([&] { return confirmShown(); }));
    click("confirm-yes");
    // The switch comes on when its settings hold, so this one wait covers the writes to the server
    // and the local ones.
    ASSERT_TRUE(waitUntil([&] { return toggle("strict-mode")->isOn(); }, 10000));
    screens::save(top()->widget(), QStringLiteral("settings-privacy-page-strict"));
    // What each setting governs: the server's answers to Bob, the calls, notifications and new chats.
    const dev::User& me = aliceOnServer();
    // Bob has a chat with Alice and is still refused, so the photo and last-seen time are hidden
    // even from people she talks to.
    EXPECT_FALSE(dev::seesAvatar(server.state(), me, bobId));
    EXPECT_FALSE(dev::seesLastSeen(server.state(), me, bobId));
    EXPECT_FALSE(me.readReceipts);
    // Asked for one particular chat: with the mode on, calls in it must go through a relay, and
    // once the mode is off the same question is answered no.
    EXPECT_TRUE(call_privacy::relayOnlyFor(session(), chat.id()));
    EXPECT_FALSE(Notifier::preview());
    EXPECT_FALSE(session().ringVisible());
    EXPECT_FALSE(session().sendsStatusViews());
    EXPECT_EQ(await(session().defaultPreset()), QStringLiteral("ghost"));
    EXPECT_EQ(find<Tile>("default-privacy")->line(), QStringLiteral("Ghost: No ticks, no activity at all"))
        << "the row says what strict mode's question said";

    restart();
    // The restart closed the old hub, so a new one is built on the new state; using the old
    // pointer would touch a deleted page.
    hub = new SettingsScreen(state());
    navigator->push(hub, QStringLiteral("settings"));
    openPrivacy();
    EXPECT_TRUE(toggle("strict-mode")->isOn());
    EXPECT_EQ(find<Tile>("default-privacy")->line(), QStringLiteral("Ghost: No ticks, no activity at all"));
    EXPECT_FALSE(state().notifPreview());
    EXPECT_TRUE(session().relayCalls());

    // Off asks nothing and restores the everyday values; ringing stays off.
    click("strict-mode");
    ASSERT_TRUE(waitUntil([&] { return aliceOnServer().readReceipts; }, 10000));
    // The server's receipts come back before the rest is certain to be done, so the switch and the
    // local preview setting are waited for separately.
    ASSERT_TRUE(waitUntil([&] { return !toggle("strict-mode")->isOn() && state().notifPreview(); }));
    // The photo was "everyone" before strict mode and is "contacts" after it: turning the mode off
    // writes fixed everyday values and does not bring back what the person had.
    EXPECT_EQ(aliceOnServer().avatarVisibility, QStringLiteral("contacts"));
    EXPECT_EQ(aliceOnServer().lastSeenVisibility, QStringLiteral("contacts"));
    EXPECT_FALSE(call_privacy::relayOnlyFor(session(), chat.id()));
    EXPECT_TRUE(session().sendsStatusViews());
    EXPECT_FALSE(session().ringVisible());
    EXPECT_EQ(await(session().defaultPreset()), QStringLiteral("standard"));
    EXPECT_EQ(find<Tile>("default-privacy")->line(), QStringLiteral("Standard: Read ticks, typing, online"));
}

// Two ways for strict mode not to hold: a setting changed by hand afterwards, and a write that
// fails while the mode is being turned on.
TEST_F(PrivacyWithDevServer, StrictModeShowsOffOnceOneSettingMovesAndAFailedWriteStopsTheRest) {
    openPrivacy();
    click("strict-mode");
    ASSERT_TRUE(waitUntil([&] { return confirmShown(); }));
    click("confirm-yes");
    ASSERT_TRUE(waitUntil([&] { return toggle("strict-mode")->isOn(); }, 10000));
    openAdvanced();
    EXPECT_TRUE(toggle("relay-calls")->isOn());
    screens::save(top()->widget(), QStringLiteral("settings-privacy-advanced-strict"));
    click("relay-calls");
    // Calls through a relay are one of the mode's settings, so moving this switch alone has to
    // turn the strict mode switch off on the page below.
    ASSERT_TRUE(waitUntil([&] { return !session().relayCalls(); }));
    back();
    ASSERT_TRUE(waitUntil([&] { return !toggle("strict-mode")->isOn(); }));
    EXPECT_FALSE(state().notifPreview()) << "nothing else changed";

    // Off again with the server failing the first write: nothing else changes.
    click("strict-mode");
    // With the switch showing off, a click means turning the mode on, so the question is asked
    // again.
    ASSERT_TRUE(waitUntil([&] { return confirmShown(); }));
    server.state().failNext("/api/v1/me/avatar/visibility", 503);
    click("confirm-yes");
    ASSERT_TRUE(waitUntil([&] { return currentPopup() != nullptr; }, 10000));
    screens::settle();
    // Still the value from the first, successful round, since the write that failed was the one
    // for the photo.
    EXPECT_EQ(aliceOnServer().avatarVisibility, QStringLiteral("nobody"));
    // This is the sign that the rest was not attempted: relayed calls were switched off by hand
    // above, and a run that carried on past the failure would have switched them on again.
    EXPECT_FALSE(session().relayCalls());
    EXPECT_FALSE(toggle("strict-mode")->isOn());
}

// Each switch of the pages, one at a time: the value it shows, what it changes, and that it is kept.
TEST_F(PrivacyWithDevServer, EachSwitchChangesWhatItNamesAndIsKept) {
    // Dan's chat is there before the changes and serves to ask the call rule about; the chat with
    // Carol is made later to show the new default.
    person(QStringLiteral("dan.p"));
    const ChatInfo chat = await(session().createChat(QStringLiteral("direct"), {QStringLiteral("dan.p")}));
    openPrivacy();
    // How new chats start: the picker marks the current preset and the chat made next has the chosen one.
    click("default-privacy");
    ASSERT_TRUE(waitUntil([&] { return find("pick-standard") != nullptr; }));
    // The mark is looked for inside the card, so a mark on another card would not pass.
    EXPECT_NE(find("pick-standard")->findChild<QWidget*>("pick-current"), nullptr);
    screens::save(navigator.get(), QStringLiteral("settings-privacy-new-chats-picker"));
    click("pick-private");
    ASSERT_TRUE(waitUntil([&] { return find<Tile>("default-privacy")->line().startsWith("Private: "); }));
    person(QStringLiteral("carol.p"));
    Session::NewChat options;
    // The new chat's preset travels in its options, so the stored default is read and handed over
    // here; a chat made without it would not test the picker's choice.
    options.preset = await(session().defaultPreset());
    const ChatInfo made = await(session().createChat(QStringLiteral("direct"), {QStringLiteral("carol.p")}, options));
    const dev::Chat* onServer = server.state().chat(*made.id());
    ASSERT_NE(onServer, nullptr);
    // The fallbacks, -1 here and true in the next check, are values that fail, so a key missing
    // from the policy cannot pass for the private preset.
    EXPECT_EQ(onServer->policy.value("tick_level", -1), 2);
    EXPECT_EQ(onServer->policy.value("show_online", true), false);

    // Status views.
    click("status-views");
    ASSERT_TRUE(waitUntil([&] { return !session().sendsStatusViews(); }));
    ASSERT_TRUE(waitUntil([&] { return find<Tile>("status-views")->line().startsWith("Off: "); }));

    openAdvanced();
    EXPECT_TRUE(toggle("link-previews")->isOn());
    // The starting values are checked first, so that each wait below sees a real change and not a
    // value that was already there.
    EXPECT_FALSE(toggle("ring-visible")->isOn());
    EXPECT_FALSE(toggle("relay-calls")->isOn());
    EXPECT_FALSE(call_privacy::relayOnlyFor(session(), chat.id()));
    screens::save(top()->widget(), QStringLiteral("settings-privacy-advanced-everyday"));
    click("link-previews");
    // The setting is read through a task, so each turn of the wait asks again and awaits a new
    // answer.
    ASSERT_TRUE(waitUntil([&] { return !await(session().linkPreviewsOn()); }));
    click("ring-visible");
    ASSERT_TRUE(waitUntil([&] { return session().ringVisible(); }));
    click("relay-calls");
    ASSERT_TRUE(waitUntil([&] { return call_privacy::relayOnlyFor(session(), chat.id()); }));
    // Gives the page time to redraw before its switches are compared with the values just stored.
    screens::settle();
    EXPECT_FALSE(toggle("link-previews")->isOn());
    EXPECT_TRUE(toggle("ring-visible")->isOn());

    // From here the session is asked and no page is opened, so what is checked is what the program
    // kept and not what a widget remembers. The chat is found again by the id the server gave it.
    restart();
    EXPECT_EQ(await(session().defaultPreset()), QStringLiteral("private"));
    EXPECT_FALSE(session().sendsStatusViews());
    EXPECT_FALSE(await(session().linkPreviewsOn()));
    EXPECT_TRUE(session().ringVisible());
    EXPECT_TRUE(call_privacy::relayOnlyFor(session(), chat.id()));
}

TEST_F(PrivacyWithDevServer, AStoredAnnouncementPresetShowsItsLabelAndThePickerMarksNone) {
    // Stored through the session because the picker has no card for this preset, as the last check
    // of the test shows.
    await(session().setDefaultPreset(QStringLiteral("announcement")));
    openPrivacy();
    EXPECT_EQ(find<Tile>("default-privacy")->line(), QStringLiteral("Announcement: Read counts, admins post"));
    click("default-privacy");
    ASSERT_TRUE(waitUntil([&] { return find("pick-ghost") != nullptr; }));
    // With a default outside the three cards, none may carry the mark; marking one would tell the
    // person a wrong current setting.
    for (const char* name : {"pick-standard", "pick-private", "pick-ghost"})
        EXPECT_EQ(find(QString::fromLatin1(name))->findChild<QWidget*>("pick-current"), nullptr) << name;
    EXPECT_EQ(find("pick-announcement"), nullptr);
    navigator->pop();
}

// "Who can reach you": the PIN the server then asks strangers for, a new contact link that lets its holder
// in, and the block list.
TEST_F(PrivacyWithDevServer, ReachPageSetsThePinTheLinkAndLiftsBlocks) {
    auto bob = person(QStringLiteral("bob.p"));
    auto carol = person(QStringLiteral("carol.p"));
    openPrivacy();
    click("settings-reach");
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("SafetyScreen"); }));
    // The cast is unchecked and relies on the route name waited for just above.
    auto* page = static_cast<SafetyScreen*>(top()->widget());
    // The empty block list's line shows once the page has loaded, so the checks below do not read
    // a page that is still waiting.
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("blocked-nobody") != nullptr; }));
    EXPECT_FALSE(toggle("contact-pin")->isOn());
    EXPECT_EQ(find("under-18-line"), nullptr);
    screens::save(page, QStringLiteral("settings-privacy-reach-empty"));

    // Cancelled: nothing sent, the switch stays off.
    click("contact-pin");
    ASSERT_TRUE(waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
    auto* field = test::openAsk(navigator.get())->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->echoMode(), QLineEdit::Password) << "the PIN is not shown as it is typed";
    screens::save(navigator.get(), QStringLiteral("settings-privacy-reach-pin-ask"));
    // No value stands for cancelling, as opposed to an empty text entered and confirmed.
    test::answerAskIn(test::openAsk(navigator.get()), std::nullopt);
    EXPECT_FALSE(toggle("contact-pin")->isOn());
    EXPECT_FALSE(aliceOnServer().contactPin.has_value());

    // Typed with spaces around it: sent without them, and strangers now need it.
    click("contact-pin");
    ASSERT_TRUE(waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
    test::answerAskIn(test::openAsk(navigator.get()), QStringLiteral(" 4821 "));
    ASSERT_TRUE(waitUntil([&] { return toggle("contact-pin")->isOn(); }, 10000));
    EXPECT_TRUE(aliceOnServer().contactPin->matches(QStringLiteral("4821")));
    Session& bobs = *bob->state->session();
    // The lookup tells Bob beforehand that a PIN is needed. The chat attempts after it show that
    // the server enforces this: refused without the PIN, let in with it.
    EXPECT_TRUE(json::flag(await(bobs.lookupUser(QStringLiteral("alice.p"))), "needs_pin"));
    EXPECT_THROW(await(bobs.createChat(QStringLiteral("direct"), {QStringLiteral("alice.p")})), ApiException);
    Session::NewChat withPin;
    withPin.contactPin = QStringLiteral("4821");
    EXPECT_NO_THROW(await(bobs.createChat(QStringLiteral("direct"), {QStringLiteral("alice.p")}, withPin)));
    screens::save(page, QStringLiteral("settings-privacy-reach-pin-on"));

    // A new contact link: copied, shown, and it lets Carol in past the PIN.
    QApplication::clipboard()->clear();
    click("contact-link");
    ASSERT_TRUE(waitUntil([&] { return find("contact-link-dialog") != nullptr; }, 10000));
    // The clipboard was emptied before the click, so a text found here comes from making the link;
    // the dialog must show the same one.
    const QString url = QApplication::clipboard()->text();
    EXPECT_TRUE(url.contains(QStringLiteral("/u/"))) << url.toStdString();
    EXPECT_EQ(find<QLabel>("contact-link-url")->text(), url);
    screens::save(navigator.get(), QStringLiteral("settings-privacy-reach-link-dialog"));
    click("contact-link-dialog-close");
    ASSERT_TRUE(waitUntil([&] { return find("contact-link-dialog") == nullptr; }));
    Session::NewChat withLink;
    // Takes what follows "/u/" as the token: a link ending in /u/abc gives abc. Carol sends this
    // and no PIN, so success shows that the link replaces the PIN.
    withLink.linkToken = url.section(QStringLiteral("/u/"), 1);
    EXPECT_NO_THROW(await(carol->state->session()->createChat(QStringLiteral("direct"), {QStringLiteral("alice.p")}, withLink)));

    // Off at once, without a question.
    click("contact-pin");
    // The server and the switch change at different moments, so both are waited for before the
    // check that no question was asked.
    ASSERT_TRUE(waitUntil([&] { return !aliceOnServer().contactPin.has_value(); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return !toggle("contact-pin")->isOn(); }));
    EXPECT_EQ(test::openAsk(navigator.get()), nullptr);

    // Blocked people, and lifting a block.
    await(session().block(QStringLiteral("bob.p")));
    await(session().block(QStringLiteral("carol.p")));
    // The blocks were made through the session behind the page's back, so the page has to load
    // again to list them.
    await(page->load());
    ASSERT_TRUE(waitUntil([&] { return find("unblock-bob.p") != nullptr; }));
    EXPECT_EQ(find<QLabel>("blocked-nobody"), nullptr);
    screens::save(page, QStringLiteral("settings-privacy-reach-blocked"));
    click("unblock-bob.p");
    // Carol's row is part of the condition so that a list which is empty for a moment while it
    // redraws does not count as Bob's block being lifted.
    ASSERT_TRUE(waitUntil([&] { return find("unblock-bob.p") == nullptr && find("unblock-carol.p") != nullptr; }, 10000));
    EXPECT_EQ(server.state().blocks.value(aliceOnServer().id).size(), 1);
    EXPECT_EQ(page->blocked().size(), 1);

    // Someone under 18 is told why strangers can't find them.
    aliceOnServer().ageBand = QStringLiteral("13-17");
    // The age was changed directly on the server, and the page learns of it by loading again.
    await(page->load());
    ASSERT_TRUE(waitUntil([&] { return find("under-18-line") != nullptr; }));
    screens::save(page, QStringLiteral("settings-privacy-reach-under-18"));
}

TEST_F(PrivacyWithDevServer, ClosingTheReachPageWhileALinkIsMadeCopiesNothing) {
    auto* page = new SafetyScreen(session());
    navigator->push(page, QStringLiteral("SafetyScreen"));
    // A known text to compare with afterwards: if the link were copied after all, it would replace
    // this.
    QApplication::clipboard()->setText(QStringLiteral("before"));
    // The task runs up to its first wait before this line returns, so the page is removed with the
    // request already under way.
    QCoro::Task<void> making = page->newLink();
    // The page goes from under the busy dialog while the request runs.
    navigator->remove(navigator->routeOf(page));
    // Awaiting the task makes sure the work has run to its end before the clipboard is checked;
    // checking earlier would pass without proving anything.
    await(std::move(making));
    screens::settle();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before"));
    EXPECT_EQ(find("contact-link-dialog"), nullptr);
}

// The check-up walks its four steps; what it shows is what the settings hold, and each control sets one.
TEST_F(PrivacyWithDevServer, CheckupWalksItsStepsOverTheSettingsItFinds) {
    bool locksOpened = false;
    // Set before the check-up opens, because without this hook it has no lock row. A plain widget
    // stands in for the lock page, and the flag records that the hook was called.
    SettingsHooks::locksScreen = [&](AppState&) -> QWidget* {
        locksOpened = true;
        return new QWidget;
    };
    await(session().setDefaultPreset(QStringLiteral("ghost")));
    // Replaces the session's user record with a copy that lacks the photo setting. The third step
    // has to show the "contacts" card for it, even though nothing is stored under that key.
    session().setUser([&] {
        Json user = *session().user();
        user.erase("avatar_visibility");
        return user;
    }());
    openPrivacy();
    click("privacy-checkup");
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("PrivacyCheckupScreen"); }));
    auto* checkup = static_cast<PrivacyCheckupScreen*>(top()->widget());
    auto* stepper = checkup->findChild<Stepper*>("checkup-stepper");
    ASSERT_NE(stepper, nullptr);
    // The stored default is read: Ghost, and the record without a photo setting means "People I chat with".
    ASSERT_TRUE(waitUntil([&] { return checkup->preset() == QLatin1String("ghost"); }));
    // Steps count from 0, so this is the second one, about new chats, whose subtitle names the
    // stored default before the step is opened.
    EXPECT_EQ(stepper->subtitle(1)->text(), QStringLiteral("Ghost"));
    EXPECT_EQ(checkup->step(), 0);
    EXPECT_EQ(find("checkup-back"), nullptr);
    EXPECT_TRUE(stepper->isActive(0));
    EXPECT_FALSE(stepper->isActive(1));
    screens::save(checkup, QStringLiteral("settings-privacy-checkup-reach"));
    click("checkup-reach");
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("SafetyScreen"); }));
    back();

    click("checkup-next");
    // Moving between steps needs no request, so the number is checked straight after the click.
    ASSERT_EQ(checkup->step(), 1);
    EXPECT_TRUE(find<ChoiceCard>("checkup-preset-ghost")->isChecked());
    screens::save(checkup, QStringLiteral("settings-privacy-checkup-new-chats"));
    click("checkup-preset-private");
    EXPECT_TRUE(find<ChoiceCard>("checkup-preset-private")->isChecked()) << "marked before it is stored";
    ASSERT_TRUE(waitUntil([&] { return await(session().defaultPreset()) == QLatin1String("private"); }));
    EXPECT_EQ(stepper->subtitle(1)->text(), QStringLiteral("Private"));

    click("checkup-next");
    ASSERT_EQ(checkup->step(), 2);
    EXPECT_TRUE(find<ChoiceCard>("checkup-photo-contacts")->isChecked());
    screens::save(checkup, QStringLiteral("settings-privacy-checkup-photo"));
    // A failed photo change is toasted and the card stays.
    server.state().failNext("/api/v1/me/avatar/visibility", 503);
    // This change waits for the server: the chosen card stays put until the answer comes, unlike
    // the preset card, which is marked at once.
    click("checkup-photo-nobody");
    ASSERT_TRUE(waitUntil([&] { return currentPopup() != nullptr; }, 10000));
    hideToasts();
    screens::settle();
    EXPECT_TRUE(find<ChoiceCard>("checkup-photo-contacts")->isChecked());
    EXPECT_FALSE(find<ChoiceCard>("checkup-photo-nobody")->isChecked());
    // The failure was used up by the first attempt, so the same click now succeeds.
    click("checkup-photo-nobody");
    ASSERT_TRUE(waitUntil([&] { return aliceOnServer().avatarVisibility == QLatin1String("nobody"); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return find<ChoiceCard>("checkup-photo-nobody")->isChecked(); }));
    click("checkup-status-views");
    ASSERT_TRUE(waitUntil([&] { return !session().sendsStatusViews(); }));

    click("checkup-next");
    ASSERT_EQ(checkup->step(), 3);
    // The last step reuses the same button with another text, and pressing it there ends the
    // check-up.
    EXPECT_EQ(find<QAbstractButton>("checkup-next")->text(), QStringLiteral("Done"));
    EXPECT_EQ(find<Tile>("checkup-lock")->title(), QStringLiteral("Lock the app with a PIN or pattern"));
    screens::save(checkup, QStringLiteral("settings-privacy-checkup-device"));
    click("checkup-previews");
    // Two places have to agree: the notifier, which applies the setting now, and the program
    // state, which the restart test shows is kept.
    ASSERT_TRUE(waitUntil([&] { return !Notifier::preview() && !state().notifPreview(); }));
    click("checkup-lock");
    // The route has this name whatever widget the hook returns, so the flag below is what proves
    // the hook was used.
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("LocksScreen"); }));
    EXPECT_TRUE(locksOpened);
    back();

    // Back, and a step's header jumps there.
    click("checkup-back");
    EXPECT_EQ(checkup->step(), 2);
    // The headers are numbered from 0 like step(), and they jump over steps in both directions:
    // from 2 to 0 and then from 0 to 3.
    click("step-0");
    EXPECT_EQ(checkup->step(), 0);
    click("step-3");
    EXPECT_EQ(checkup->step(), 3);
    click("checkup-next");
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("settings-privacy"); }));
    ASSERT_TRUE(waitUntil([&] { return currentPopup() && currentPopup()->text() == QLatin1String("Privacy check-up done."); }));
}

// The check-up is pushed directly on the hub here, and the steps are reached with goTo(), because
// the subject is what they show and not how one walks there.
TEST_F(PrivacyWithDevServer, CheckupShowsAStoredAnnouncementPresetWithNoCardChosen) {
    await(session().setDefaultPreset(QStringLiteral("announcement")));
    auto* checkup = new PrivacyCheckupScreen(state());
    navigator->push(checkup, QStringLiteral("PrivacyCheckupScreen"));
    ASSERT_TRUE(waitUntil([&] { return checkup->preset() == QLatin1String("announcement"); }));
    EXPECT_EQ(checkup->findChild<Stepper*>()->subtitle(1)->text(), QStringLiteral("Announcement"));
    checkup->goTo(1);
    // The three cards are still built but unchecked: a stored default that has no card must not be
    // shown as one of the others.
    for (const char* name : {"checkup-preset-standard", "checkup-preset-private", "checkup-preset-ghost"})
        EXPECT_FALSE(checkup->findChild<ChoiceCard*>(QString::fromLatin1(name))->isChecked()) << name;
    // Without the app lock's screen there is no lock row to tap.
    checkup->goTo(3);
    // No hook is set in this test, so the row is not built at all; a hidden one would still be
    // found here.
    EXPECT_EQ(checkup->findChild<QWidget*>("checkup-lock"), nullptr);
}

}  // namespace
