// The privacy editor of one chat against a devserver in this process: each preset applied and saved gives
// the preset's values on the server and in the editor; an edit changes what the other person's program
// sees; members who may not change the policy keep their own preferences; the chat menu and the chat
// details open it. Pictures of every screen and state in both themes.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>

#include "core/app/app_state.h"
#include "core/session/session.h"
#include "core/settings/policy.h"
#include "devserver/dev_server.h"
#include "support/await.h"
#include "support/fake_server.h"
#include "ui/accounts/accounts_fixture.h"
#include "ui/chat/chat_screen.h"
#include "ui/chat/menu/chat_menu.h"
#include "ui/chats/details/chat_info_screen.h"
#include "ui/kit/choices.h"
#include "ui/kit/navigator.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/switch_tile.h"
#include "ui/kit/toast.h"
#include "ui/screens.h"
#include "ui/settings/privacy_editor.h"
#include "ui/settings/privacy_fixture.h"

namespace {

using test::await;
using test::waitUntil;

// Works the privacy editor of a chat and compares its controls with the policy the in-process
// devserver holds and with what another signed-in person's session sees. A test makes a chat, gets
// a loaded editor from open(), drives the controls by object name and leaves through
// saveAndClose() or a pop. The server's state is read and changed directly through server.state(),
// so a test can prepare a policy without sending a request. Base setup has to come first, because
// person() needs the listening server and the editor needs the navigator. The closing waits look
// for the root page, "home".
class EditorWithDevServer : public test::PrivacyDevServerTest {
protected:
    void SetUp() override {
        PrivacyDevServerTest::SetUp();
        alice = person(QStringLiteral("alice.e"), QStringLiteral("Alice"));
        bob = person(QStringLiteral("bob.e"), QStringLiteral("Bob"));
    }
    // Needs a signed-in device, since the session pointer is dereferenced unchecked. The reference
    // lasts no longer than the session that the device's state holds now.
    Session& of(test::Device& device) { return *device.state->session(); }
    // Alice creates the group, so the tests edit as her and use Bob as the member without rights.
    // The id returned is the server's own, which is why it also works as a key in server.state().
    qint64 group() {
        Session::NewChat options;
        options.title = QStringLiteral("Team");
        return *await(of(*alice).createChat(QStringLiteral("group"), {QStringLiteral("bob.e")}, options)).id();
    }
    // Returns a copy: a policy read before a save does not follow later changes and has to be
    // fetched again.
    Json serverPolicy(qint64 chatId) { return server.state().chat(chatId)->policy; }
    // Returns once the editor has its data, so callers can read the controls at once. The wait is
    // checked with EXPECT because ASSERT macros do not compile in a function that returns a value.
    // The navigator takes the page, and the pointer is good until the page is closed.
    PrivacyEditor* open(test::Device& device, qint64 chatId) {
        auto* editor = new PrivacyEditor(of(device), chatId);
        navigator->push(editor, QStringLiteral("PrivacyEditor"));
        EXPECT_TRUE(waitUntil([&] { return editor->loaded(); }, 10000));
        screens::settle();
        return editor;
    }
    // Finds hidden widgets too. Null therefore means the editor did not build the control, or
    // built it as another type, while a control that is built but hidden has to be tested with
    // isVisibleTo().
    template <class T = QWidget>
    T* in(PrivacyEditor* editor, const QString& name) {
        return editor->findChild<T*>(name);
    }
    void click(PrivacyEditor* editor, const QString& name) {
        auto* button = in<QAbstractButton>(editor, name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        button->click();
    }
    // setCurrentIndex() alone does not emit activated(), which Qt keeps for a choice made by the
    // user, so the signal is emitted by hand to make the change count as a person's.
    void choose(PrivacyEditor* editor, const QString& key, int index) {
        auto* choice = in<QComboBox>(editor, key + QStringLiteral("-choice"));
        ASSERT_NE(choice, nullptr) << key.toStdString();
        choice->setCurrentIndex(index);
        emit choice->activated(index);
    }
    // Presses "Save" and waits until the editor has closed.
    void saveAndClose(PrivacyEditor* editor) {
        QPointer<PrivacyEditor> guard(editor);
        click(editor, QStringLiteral("save-privacy"));
        // Waits for "home" on top, so this suits an editor pushed straight onto the root page.
        // Over a chat page the wait would run out even though the editor had closed.
        ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("home"); }, 10000));
    }
    // Whether the watcher's program shows the typer typing in the chat after the typer starts.
    bool seesTyping(test::Device& typer, test::Device& watcher, qint64 chatId) {
        // Clears typing left from an earlier call, so that what the watcher sees comes from the
        // start sent next.
        await(of(typer).typing(chatId, false));
        await(of(typer).typing(chatId, true));
        // The watcher pulls on each turn until a line shows. A true answer comes as soon as the
        // line arrives, while a false one takes the full 2 seconds.
        const bool seen = waitUntil([&] {
            await(of(watcher).pull());
            return of(watcher).activityLine(chatId).has_value();
        }, 2000);
        // Stops typing and lets the watcher's line go, so that a later call on the same chat does
        // not find this one's line and answer true.
        await(of(typer).typing(chatId, false));
        waitUntil([&] {
            await(of(watcher).pull());
            return !of(watcher).activityLine(chatId).has_value();
        }, 2000);
        return seen;
    }

    test::Device* alice = nullptr;
    test::Device* bob = nullptr;
};

// The chat first gets blocked forwarding and a disappearing time of its own; then each preset is
// applied over them, which shows what a preset replaces and what it leaves to the chat.
TEST_F(EditorWithDevServer, EachPresetAppliedAndSavedGivesItsValuesOnTheServerAndInTheEditor) {
    const qint64 chatId = group();
    // A chat with its own forwarding and disappearing time first.
    PrivacyEditor* editor = open(*alice, chatId);
    EXPECT_TRUE(in<Chip>(editor, "preset-standard")->isChecked()) << "an empty policy is the standard preset";
    EXPECT_TRUE(in<RadioTile>(editor, "tick-3")->chosen());
    EXPECT_NE(in(editor, "tick-4"), nullptr);
    EXPECT_NE(in(editor, "preset-announcement"), nullptr);
    EXPECT_EQ(in(editor, "pin-by"), nullptr);
    screens::save(editor, QStringLiteral("settings-editor-group-owner"));
    // The choices are made by position. The server checks below show what two of them mean:
    // forwarding index 1 is stored as "blocked", and disappearing index 2 as 604800 seconds, which
    // is 7 × 86400, a week.
    choose(editor, QStringLiteral("forwarding"), 1);
    choose(editor, QStringLiteral("disappearing"), 2);
    EXPECT_TRUE(in(editor, "forwarding-copy-note")->isVisibleTo(editor));
    choose(editor, QStringLiteral("screenshots"), 1);
    EXPECT_TRUE(in(editor, "screenshots-note")->isVisibleTo(editor));
    // Pictures at one third, two thirds and the end of the page. Multiplying before dividing
    // matters with integers: a maximum of 900 gives 300, 600 and 900, whereas part / 3 on its own
    // would be 0 for the first two.
    for (int part = 1; part <= 3; ++part) {
        auto* scroll = editor->findChild<QScrollArea*>();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum() * part / 3);
        screens::save(editor, QStringLiteral("settings-editor-group-part-%1").arg(part));
    }
    saveAndClose(editor);
    EXPECT_EQ(serverPolicy(chatId).value("forwarding", ""), "blocked");
    EXPECT_EQ(serverPolicy(chatId).value("disappearing_seconds", 0), 604800);

    for (const PolicyPreset& preset : Policy::presets()) {
        SCOPED_TRACE(preset.name.toStdString());
        // Put back directly on the server in each round, because the standard preset clears both
        // values and the rounds after it would otherwise have nothing to keep.
        server.state().chat(chatId)->policy["forwarding"] = "blocked";
        server.state().chat(chatId)->policy["disappearing_seconds"] = 604800;
        editor = open(*alice, chatId);
        click(editor, QStringLiteral("preset-") + preset.name);
        EXPECT_TRUE(in<Chip>(editor, QStringLiteral("preset-") + preset.name)->isChecked());
        EXPECT_EQ(in<QLabel>(editor, "preset-line")->text(), preset.label + QStringLiteral(": ") + preset.description + u'.');
        screens::save(editor, QStringLiteral("settings-presets-") + preset.name);
        saveAndClose(editor);
        const Json policy = serverPolicy(chatId);
        const Json expected = preset.policy.toJson();
        // A key missing on the server reads as null and fails against the preset's value. The
        // expected object is const, so a key added to this list must be present in what the
        // preset's toJson() writes.
        for (const char* key : {"tick_level", "show_online", "show_last_seen", "show_typing", "show_recording", "member_list"})
            EXPECT_EQ(policy.value(key, Json()), expected[key]) << key;
        // The editor has one online setting for two keys here: show_in_chat has to come out equal
        // to the preset's show_online.
        EXPECT_EQ(policy.value("show_in_chat", Json()), expected["show_online"]);
        // For presets other than standard the policy still carries the week set above, so
        // recognising a preset must work with that extra key present.
        EXPECT_EQ(Policy::presetNow(policy), std::optional<QString>(preset.name));
        // Only standard lets forwarding and the disappearing time go.
        EXPECT_EQ(policy.value("forwarding", ""), preset.name == u"standard" ? "labelled" : "blocked");
        // For standard the key has to be gone altogether; a stored null or 0 would still count as
        // contained.
        EXPECT_EQ(policy.contains("disappearing_seconds"), preset.name != u"standard");
        // Opened again, the editor recognises it.
        editor = open(*alice, chatId);
        EXPECT_TRUE(in<Chip>(editor, QStringLiteral("preset-") + preset.name)->isChecked());
        EXPECT_EQ(in<RadioTile>(editor, QStringLiteral("tick-%1").arg(preset.policy.tickLevel))->chosen(), true);
        // Nothing was edited, so the page is popped without saving. The wait lets it go before the
        // next round pushes its own editor.
        navigator->pop();
        ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("home"); }));
    }
}

// Goes through a save with no edits, one with the lock alone and one the server refuses, then
// checks the comparison that picks the keys to send.
TEST_F(EditorWithDevServer, SaveSendsOnlyWhatChangedAndAFailureKeepsTheEdits) {
    const qint64 chatId = group();
    // Nothing changed: the editor closes and the server keeps the chat as it was.
    const QDateTime before = server.state().chat(chatId)->updatedAt;
    PrivacyEditor* editor = open(*alice, chatId);
    saveAndClose(editor);
    // The timestamp was read before the editor opened; finding it equal shows that the save left
    // the chat untouched.
    EXPECT_EQ(server.state().chat(chatId)->updatedAt, before);

    // The lock alone.
    editor = open(*alice, chatId);
    click(editor, QStringLiteral("policy-lock"));
    // The lock is not part of the policy: after the click the edited policy still has no
    // difference from an empty one, and the server keeps the lock in a field of its own.
    EXPECT_EQ(PrivacyEditor::changedSettings(Json::object(), editor->policy()), Json::object());
    saveAndClose(editor);
    EXPECT_TRUE(server.state().chat(chatId)->locked);
    EXPECT_TRUE(serverPolicy(chatId).empty());

    // A failed save toasts, keeps the screen and its edits, and can be pressed again.
    editor = open(*alice, chatId);
    EXPECT_TRUE(in<SwitchTile>(editor, "policy-lock")->isOn());
    click(editor, QStringLiteral("show-readers"));
    // The failure is used up by one request on this path, so the second press of Save below goes
    // through.
    server.state().failNext(QByteArray("/api/v1/chats/") + QByteArray::number(chatId) + "/policy", 503);
    click(editor, QStringLiteral("save-privacy"));
    // Both conditions are needed: the toast tells that the save has failed, and the name on top
    // that the editor did not close with it.
    ASSERT_TRUE(waitUntil([&] { return currentPopup() != nullptr && topName() == QLatin1String("PrivacyEditor"); }, 10000));
    EXPECT_TRUE(in<SwitchTile>(editor, "show-readers")->isOn());
    hideToasts();
    saveAndClose(editor);
    EXPECT_EQ(serverPolicy(chatId).value("show_readers", false), true);

    // The changed keys: a value equal to the loaded one is left out, a cleared one is sent as null.
    EXPECT_EQ(PrivacyEditor::changedSettings(Json{{"a", 1}, {"b", 604800}}, Json{{"a", 1}, {"b", nullptr}, {"c", nullptr}}),
              (Json{{"b", nullptr}}));
}

// An edit in Alice's editor changes what Bob's program sees, and Bob (a member) keeps his own preferences.
TEST_F(EditorWithDevServer, AnEditReachesTheOtherPersonAndMembersKeepTheirOwnPreferences) {
    const qint64 chatId = group();
    // Bob's session has to know the chat before he can open its editor or see activity in it, so
    // the list is refreshed until the chat turns up.
    ASSERT_TRUE(waitUntil([&] { await(of(*bob).refreshChats()); return of(*bob).chatById(chatId).has_value(); }, 10000));
    // The baseline: typing gets through before any edit, so a false answer later is the edit's
    // doing.
    ASSERT_TRUE(seesTyping(*alice, *bob, chatId));

    // Bob may not change the chat's rules: the shared controls are off and there is no Save.
    PrivacyEditor* editor = open(*bob, chatId);
    // The Save button is still built for a member and merely hidden, so it is tested for
    // visibility and not for null.
    EXPECT_FALSE(in<QWidget>(editor, "save-privacy")->isVisibleTo(editor));
    EXPECT_NE(in(editor, "privacy-read-only"), nullptr);
    EXPECT_FALSE(in<QWidget>(editor, "preset-ghost")->isEnabled());
    EXPECT_FALSE(in<QWidget>(editor, "tick-2")->isEnabled());
    EXPECT_FALSE(in<QWidget>(editor, "forwarding-choice")->isEnabled());
    screens::save(editor, QStringLiteral("settings-editor-member-read-only"));
    // His own "Hide when I'm typing" is sent at once: Alice stops seeing him type, he still sees her.
    ASSERT_TRUE(seesTyping(*bob, *alice, chatId));
    click(editor, QStringLiteral("pref-hide-typing"));
    EXPECT_TRUE(in<SwitchTile>(editor, "pref-hide-typing")->isOn());
    // The request runs on after the click returns, so the server is polled. Preferences are kept
    // by user id, and until Bob's first one is stored he has no entry, which counts as not yet.
    ASSERT_TRUE(waitUntil([&] {
        const auto prefs = server.state().chat(chatId)->prefs.find(server.state().userByName("bob.e")->id);
        return prefs != server.state().chat(chatId)->prefs.end() && prefs->second.value("hide_typing", false);
    }, 10000));
    choose(editor, QStringLiteral("receipts-i-send"), 2);
    ASSERT_TRUE(waitUntil([&] { return editor->prefs().value("receipt_level", -1) == 2; }));
    // Sending a preference of his own must leave the editor open, unlike Save, which closes it.
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("PrivacyEditor"); }));
    navigator->pop();
    // The preference works one way: Alice no longer sees Bob type, while the next line shows that
    // he still sees her.
    EXPECT_FALSE(seesTyping(*bob, *alice, chatId));
    EXPECT_TRUE(seesTyping(*alice, *bob, chatId));

    // Alice turns typing off for the chat: Bob no longer sees her type.
    editor = open(*alice, chatId);
    // A missing switch shows off: the preset writes each one out, then typing goes off.
    EXPECT_FALSE(in<SwitchTile>(editor, "show-typing")->isOn());
    click(editor, QStringLiteral("preset-standard"));
    EXPECT_TRUE(in<SwitchTile>(editor, "show-typing")->isOn());
    click(editor, QStringLiteral("show-typing"));
    // One switch away from the preset is enough to lose the match, so its chip goes off and the
    // line below describes a mix.
    EXPECT_FALSE(in<Chip>(editor, "preset-standard")->isChecked());
    EXPECT_EQ(in<QLabel>(editor, "preset-line")->text(), QStringLiteral("Your own mix of the settings below."));
    screens::save(editor, QStringLiteral("settings-editor-own-mix"));
    saveAndClose(editor);
    EXPECT_FALSE(seesTyping(*alice, *bob, chatId));
}

TEST_F(EditorWithDevServer, ADirectChatOffersNoGroupControlsAndHoldsItsLevelsToRead) {
    Session::NewChat options;
    const qint64 chatId = *await(of(*alice).createChat(QStringLiteral("direct"), {QStringLiteral("bob.e")}, options)).id();
    dev::Chat* chat = server.state().chat(chatId);
    // Level 4 is written straight into the server's chat, as the policy and as Alice's own
    // preference, because the editor offers no such level in a direct chat.
    chat->policy = Json{{"tick_level", 4}};
    chat->prefs[server.state().userByName("alice.e")->id] = Json{{"receipt_level", 4}};
    PrivacyEditor* editor = open(*alice, chatId);
    EXPECT_EQ(in(editor, "tick-4"), nullptr);
    EXPECT_EQ(in(editor, "preset-announcement"), nullptr);
    EXPECT_EQ(in(editor, "member-list"), nullptr);
    EXPECT_EQ(in(editor, "history-for-new"), nullptr);
    // The unoffered level leaves the four tick tiles unchosen, whereas the receipts box below
    // shows "Read" for the same number.
    for (int level = 0; level <= 3; ++level) EXPECT_FALSE(in<RadioTile>(editor, QStringLiteral("tick-%1").arg(level))->chosen());
    auto* mine = in<QComboBox>(editor, "receipts-i-send-choice");
    EXPECT_EQ(mine->count(), 4);
    EXPECT_EQ(mine->currentText(), QStringLiteral("Read"));
    screens::save(editor, QStringLiteral("settings-editor-direct"));
    screens::save(editor, QStringLiteral("settings-editor-direct-narrow"), {480, 800});
}

TEST_F(EditorWithDevServer, TheChatMenuAndTheChatDetailsOpenIt) {
    const qint64 chatId = group();
    installPrivacyEditor();
    QWidget* page = ChatScreen::create(*alice->state, chatId, false, {});
    auto* screen = qobject_cast<ChatScreen*>(page);
    ASSERT_NE(screen, nullptr);
    connectChatInfo(screen, *alice->state);
    navigator->push(page, QStringLiteral("chat"));
    screens::settle();
    const ChatInfo chat = *of(*alice).chatById(chatId);
    // The menu's task is awaited, so the editor must be on top when it finishes, and the name is
    // checked with no further wait.
    await(screen->chatMenu()->menu(QStringLiteral("privacy"), chat));
    ASSERT_EQ(topName(), QStringLiteral("PrivacyEditor"));
    navigator->pop();
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("chat"); }));

    // The task is kept and not awaited: it starts at once, and awaiting it here would hold the
    // test before it could click the row on the details page.
    QCoro::Task<std::optional<QString>> details = ChatInfoScreen::open(screen, *alice->state, chatId);
    QAbstractButton* row = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (row = navigator->findChild<QAbstractButton*>("info-privacy")) != nullptr; }, 10000));
    row->click();
    ASSERT_TRUE(waitUntil([&] { return topName() == QLatin1String("PrivacyEditor"); }));
    screens::save(navigator.get(), QStringLiteral("settings-editor-from-details"));
    // Closes the editor and whatever lies between it and the root in one go, while the details
    // task is still in scope.
    navigator->popUntil([](Route* route) { return route->name() == QLatin1String("home"); });
}

// Pushes the editor by hand because open() expects the load to succeed. No chat is created in this
// test, so the id asked for does not exist.
TEST_F(EditorWithDevServer, ALoadFailureIsToastedAndTheSpinnerStays) {
    auto* editor = new PrivacyEditor(of(*alice), 999999);
    navigator->push(editor, QStringLiteral("PrivacyEditor"));
    ASSERT_TRUE(waitUntil([&] { return currentPopup() != nullptr; }, 10000));
    EXPECT_FALSE(editor->loaded());
    EXPECT_NE(editor->findChild<QWidget*>("privacy-loading"), nullptr);
    EXPECT_FALSE(editor->findChild<QWidget*>("save-privacy")->isVisibleTo(editor));
    screens::save(editor, QStringLiteral("settings-editor-loading"));
}

}  // namespace
