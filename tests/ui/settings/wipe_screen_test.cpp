// The panic wipe settings: wiping the marked items at once, the app wipe code with its choices, the
// sign-in wipe code on the server; and that a wipe code set here erases, when typed at the lock, what it
// was set to erase and nothing else.
#include "ui/settings/wipe_screen.h"

#include <gtest/gtest.h>

#include <QDir>

#include "core/store/store.h"
#include "pages_fixture.h"
#include "ui/kit/radio_tile.h"
#include "ui/kit/toast.h"
#include "ui/settings/locks_screen.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// The shared script here answers the wipe POST with success and the status GET with 404, so a page
// opened without further setup has no sign-in wipe status. A test that needs a loaded status
// registers its own GET answer before it calls openPage.
class WipeScreenTest : public test::PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        server.on("POST", "/api/v1/me/wipe", Reply::json(Json::object()));
        server.on("GET", "/api/v1/me/wipe", Reply::json(Json{{"error", "not here"}}, 404));
    }
    WipeScreen* openPage() {
        page = show(new WipeScreen(state()), QStringLiteral("WipeScreen"));
        return page;
    }
    // The flag is written straight into the store, so the cached chats are loaded again for the
    // session to see it. A page that is already open also needs state().changed() to be emitted,
    // as the counting test does.
    void mark(qint64 chatId) {
        await(session().store().setLocal(chatId, Json{{"wipe", true}}));
        await(session().loadCachedChats());
    }
    // Rows go straight into the store and differ only in id, chat and mark. The wipe key is left
    // out altogether for an unmarked message instead of being written as false.
    void message(qint64 chatId, const std::string& id, bool wipe = false) {
        Json row{{"id", id}, {"chat_id", chatId}, {"body", "hello"}, {"from", 100}, {"at", "2026-12-17T11:10:00Z"}};
        if (wipe) row["wipe"] = true;
        await(session().store().putMessage(row));
    }
    bool kept(const std::string& id) { return await(session().store().hasMessage(QString::fromStdString(id))); }
    // Returns the text that is showing, not whether the wait succeeded, so after a time-out the
    // caller's EXPECT_EQ prints the toast that was really there. That is why callers give the same
    // text twice.
    QString waitToast(const QString& text) {
        waitUntil([&] { return toastText() == text; });
        return toastText();
    }

    // Holds the page from the latest openPage call; a test that goes back and opens again gets a
    // new object here.
    WipeScreen* page = nullptr;
};

TEST_F(WipeScreenTest, WithNothingMarkedThePageSaysSoAndTheButtonStillWipesNothing) {
    openPage();
    ASSERT_NE(waitShown(QStringLiteral("wipe-nothing-marked")), nullptr);
    EXPECT_EQ(waitShown<RadioTile>(QStringLiteral("wipe-what-marked"))->line(),
              QStringLiteral("Nothing is marked yet. The app then opens as normal."));
    // An untouched lock configuration chooses "all" and "this device". These tiles set up the code
    // typed at the lock, while the switch checked further down belongs to the immediate wipe.
    EXPECT_TRUE(waitShown<RadioTile>(QStringLiteral("wipe-what-all"))->chosen());
    EXPECT_TRUE(waitShown<RadioTile>(QStringLiteral("wipe-scope-this_device"))->chosen());
    EXPECT_EQ(tile(QStringLiteral("wipe-code-tile"))->title(), QStringLiteral("Set a wipe PIN"));
    // The status did not load: the row offers to set a code.
    EXPECT_EQ(tile(QStringLiteral("signin-wipe-tile"))->title(), QStringLiteral("Set a sign-in wipe code"));
    EXPECT_FALSE(waitShown<SwitchTile>(QStringLiteral("wipe-all-devices"))->isOn());
    screens::save(page, QStringLiteral("settings-wipe-nothing-marked"), {1280, 1400});

    // Having nothing marked does not short-cut the action: it still asks for confirmation, reports
    // zero of both kinds and tells the server once.
    tap(QStringLiteral("wipe-marked"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("settings-wipe-confirm"));
    answerConfirm(true);
    EXPECT_EQ(waitToast(QStringLiteral("Wiped 0 chats and 0 messages")), QStringLiteral("Wiped 0 chats and 0 messages"));
    // An ASSERT, because the next line indexes the first request and must not run on an empty
    // list.
    ASSERT_EQ(server.count("POST", "/api/v1/me/wipe"), 1);
    EXPECT_EQ(server.requests("POST", "/api/v1/me/wipe")[0].json().value("scope", ""), "this_device");
}

TEST_F(WipeScreenTest, MarkedChatsAreListedAndCountedAndTheAllDevicesSwitchIsOffAtEachOpening) {
    seedChats({test::directChat(1, "bob", "Bob"), test::groupChat(2, "Hikers"), test::groupChat(3, "Choir")});
    mark(1);
    openPage();
    EXPECT_EQ(waitShown<RadioTile>(QStringLiteral("wipe-what-marked"))->line(),
              QStringLiteral("1 marked chat and marked messages. The app then opens as normal."));
    // The second mark is made while the page is open, so the line has to go from the singular "1
    // marked chat" to the plural "2 marked chats" without reopening.
    mark(2);
    emit state().changed();
    // The tile is looked up afresh on each try and checked for null, so the wait still works if
    // the page replaces its widgets during the update.
    ASSERT_TRUE(waitUntil([&] {
        auto* marked = shown<RadioTile>(QStringLiteral("wipe-what-marked"));
        return marked && marked->line() == QLatin1String("2 marked chats and marked messages. The app then opens as normal.");
    }));
    EXPECT_EQ(tile(QStringLiteral("wipe-marked-chat-1"))->title(), QStringLiteral("Bob"));
    EXPECT_EQ(tile(QStringLiteral("wipe-marked-chat-2"))->title(), QStringLiteral("Hikers"));
    // Chat 3 was seeded but never marked, so it must have no row.
    EXPECT_EQ(tile(QStringLiteral("wipe-marked-chat-3")), nullptr);
    screens::save(page, QStringLiteral("settings-wipe-two-marked"), {1280, 1400});

    waitShown<SwitchTile>(QStringLiteral("wipe-all-devices"))->click();
    tap(QStringLiteral("wipe-marked"));
    answerConfirm(true);
    EXPECT_EQ(waitToast(QStringLiteral("Wiped 2 chats and 0 messages")), QStringLiteral("Wiped 2 chats and 0 messages"));
    // value(0) gives a default request when none was made, so a missing POST shows up as a failed
    // comparison and not as an index out of range.
    EXPECT_EQ(server.requests("POST", "/api/v1/me/wipe").value(0).json().value("scope", ""), "all_devices");
    // The switch was turned on above. Reopening builds a new WipeScreen, and the wider scope must
    // not carry over to it.
    back();
    openPage();
    EXPECT_FALSE(waitShown<SwitchTile>(QStringLiteral("wipe-all-devices"))->isOn());
}

TEST_F(WipeScreenTest, TheAppWipeCodeNeedsTheLockAndMustDifferFromTheUnlockCode) {
    openPage();
    tap(QStringLiteral("wipe-code-tile"));
    EXPECT_EQ(waitToast(QStringLiteral("Turn on the app lock first.")), QStringLiteral("Turn on the app lock first."));
    EXPECT_NE(topName(), QStringLiteral("SetCodeScreen"));
    // With no app lock the tile opens no code screen. The toast's own button leads to the lock
    // settings instead, and going back returns to this page.
    currentPopup()->findChild<QAbstractButton*>("toast-action")->click();
    ASSERT_TRUE(waitTop(QStringLiteral("LocksScreen")));
    back();
    ASSERT_TRUE(waitTop(QStringLiteral("WipeScreen")));
    // Clears the old message so that the toast waits below see only what the later steps raise.
    hideToasts();

    await(state().setLockCode(QStringLiteral("pin"), QStringLiteral("1234")));
    // Biometric unlocking is switched on here only so that the test can see it go off once a wipe
    // code is stored.
    await(state().updateLock(state().lockConfig().copyWith({.biometric = true})));
    waitShown(QStringLiteral("wipe-code-tile"));
    tap(QStringLiteral("wipe-code-tile"));
    // 1234 is also the unlock code, so it is refused after entry: hasWipe stays false and the tile
    // keeps offering to set a PIN.
    EXPECT_EQ(answerNewCode(QStringLiteral("1234")), QStringLiteral("Wipe PIN"));
    EXPECT_EQ(waitToast(QStringLiteral("It must be different from your unlock code")),
              QStringLiteral("It must be different from your unlock code"));
    EXPECT_FALSE(state().lockConfig().hasWipe);
    EXPECT_EQ(waitShown<Tile>(QStringLiteral("wipe-code-tile"))->title(), QStringLiteral("Set a wipe PIN"));

    tap(QStringLiteral("wipe-code-tile"));
    answerNewCode(QStringLiteral("9999"));
    EXPECT_EQ(waitToast(QStringLiteral("Wipe code set")), QStringLiteral("Wipe code set"));
    EXPECT_TRUE(state().lockConfig().hasWipe);
    // It was true before 9999 was accepted, so storing the wipe code is what cleared it.
    EXPECT_FALSE(state().lockConfig().biometric);
    ASSERT_TRUE(waitUntil([&] {
        Tile* row = tile(QStringLiteral("wipe-code-tile"));
        return row && row->title() == QLatin1String("Wipe code is set");
    }));
    screens::save(page, QStringLiteral("settings-wipe-code-set"), {1280, 1400});

    tap(QStringLiteral("wipe-code-remove"));
    ASSERT_TRUE(waitUntil([&] { return !state().lockConfig().hasWipe; }));
    // Removing the wipe code does not bring biometric unlocking back; it stays off until it is
    // turned on again.
    EXPECT_FALSE(state().lockConfig().biometric);
    // Checks the secure storage itself, since a cleared hasWipe flag alone would not prove that
    // the stored value is gone.
    EXPECT_EQ(await(device->secure->read(QString::fromLatin1(AppState::kLockWipeKey))), std::nullopt);
    EXPECT_EQ(waitShown<Tile>(QStringLiteral("wipe-code-tile"))->title(), QStringLiteral("Set a wipe PIN"));

    // A pattern lock asks for a wipe pattern.
    await(state().setLockCode(QStringLiteral("pattern"), QStringLiteral("0148")));
    ASSERT_TRUE(waitUntil([&] {
        Tile* row = tile(QStringLiteral("wipe-code-tile"));
        return row && row->title() == QLatin1String("Set a wipe pattern");
    }));
    EXPECT_EQ(tile(QStringLiteral("wipe-code-tile"))->line(),
              QStringLiteral("Drawn instead of your real pattern. It must be different from it."));
    tap(QStringLiteral("wipe-code-tile"));
    // Answering with no code abandons the entry; the returned title is enough to show that a
    // pattern was asked for and not a PIN.
    EXPECT_EQ(answerNewCode(std::nullopt), QStringLiteral("Wipe pattern"));
}

TEST_F(WipeScreenTest, TheSignInWipeCodeGoesToTheServerWithTheProofAndKeepsTheAccountOnCancel) {
    // Takes the place of the 404 from SetUp, so this page gets a real status saying that no code
    // is set.
    server.on("GET", "/api/v1/me/wipe", Reply::json(Json{{"has_wipe_code", false}, {"deletes_account", false}}));
    server.on("PUT", "/api/v1/me/wipe-code", Reply::json(Json{{"has_wipe_code", true}, {"deletes_account", false}}));
    openPage();
    ASSERT_TRUE(waitUntil([&] { return page->status().has_value(); }));
    tap(QStringLiteral("signin-wipe-tile"));
    // The questions come in a fixed order: first the account password as proof, then the new wipe
    // code, then whether the account should be deleted too.
    answerAsk(QStringLiteral("correct horse"));
    ASSERT_TRUE(waitUntil([&] { return test::openAsk(navigator.get()) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("settings-wipe-signin-code"));
    answerAsk(QStringLiteral("wipe-it-all"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("confirm")) != nullptr; }));
    screens::save(navigator.get(), QStringLiteral("settings-wipe-signin-delete"));
    // Declining here does not abandon the setup. It only answers the deletion question, so the PUT
    // still goes out with deletes_account false.
    answerConfirm(false);
    ASSERT_TRUE(waitUntil([&] { return server.count("PUT", "/api/v1/me/wipe-code") == 1; }));
    // The body is compared as raw bytes, so the order of the keys is checked along with their
    // values.
    EXPECT_EQ(server.requests("PUT", "/api/v1/me/wipe-code")[0].body,
              QByteArray(R"({"password":"correct horse","wipe_code":"wipe-it-all","deletes_account":false})"));
    // The scripted GET still answers has_wipe_code false, so the new title cannot come from asking
    // for the status again.
    ASSERT_TRUE(waitUntil([&] {
        Tile* row = tile(QStringLiteral("signin-wipe-tile"));
        return row && row->title() == QLatin1String("Sign-in wipe code is set");
    }));
    EXPECT_EQ(tile(QStringLiteral("signin-wipe-tile"))->line(), QStringLiteral("Wipes every device; the account stays"));
    EXPECT_EQ(waitToast(QStringLiteral("Sign-in wipe code set")), QStringLiteral("Sign-in wipe code set"));
    screens::save(page, QStringLiteral("settings-wipe-signin-set"), {1280, 1400});

    // Cancelling the proof stops at once.
    tap(QStringLiteral("signin-wipe-tile"));
    answerAsk(std::nullopt);
    // Gives a second question time to appear before the test claims that there is none. The PUT
    // count of 1 is the one from the first round.
    screens::settle();
    EXPECT_EQ(test::openAsk(navigator.get()), nullptr);
    EXPECT_EQ(server.count("PUT", "/api/v1/me/wipe-code"), 1);
}

// The wipe code set on this page, typed at the program lock: "marked" empties the marked chats and
// messages and leaves everything else; "all" leaves nothing of the program on the device.
TEST_F(WipeScreenTest, AWipeCodeSetHereErasesWhatItWasSetToEraseAndNothingElse) {
    // Chat 1 is marked as a whole and its messages a1 and a2 are not. Chat 2 is unmarked and holds
    // the plain b1 and the marked b2, so both ways of marking are tried beside something that must
    // stay.
    seedChats({test::directChat(1, "bob", "Bob"), test::groupChat(2, "Hikers")});
    mark(1);
    message(1, "a1");
    message(1, "a2");
    message(2, "b1");
    message(2, "b2", true);
    await(state().setLockCode(QStringLiteral("pin"), QStringLiteral("1234")));
    openPage();
    tap(QStringLiteral("wipe-code-tile"));
    answerNewCode(QStringLiteral("9999"));
    ASSERT_TRUE(waitUntil([&] { return state().lockConfig().hasWipe; }));
    waitShown(QStringLiteral("wipe-what-marked"));
    tap(QStringLiteral("wipe-what-marked"));
    ASSERT_TRUE(waitUntil([&] { return state().lockConfig().wipeWhat == QLatin1String("marked"); }));
    // The count of wrong codes is the lock's own and goes back to nothing after a code it takes.
    const auto secureValues = [&] {
        QMap<QString, QString> values = device->secure->values();
        values.remove(QString::fromLatin1(AppState::kLockFailsKey));
        return values;
    };
    // Taken after the wipe code and its choice are stored, so a later difference can come only
    // from typing the code.
    const QMap<QString, QString> secureBefore = secureValues();

    state().relock();
    // A "marked" wipe reports Unlocked, the same result as an ordinary unlock, and the app opens.
    EXPECT_EQ(await(state().tryCode(QStringLiteral("9999"))), UnlockResult::Unlocked);
    EXPECT_FALSE(state().appLocked());
    // a1 and a2 go because their chat is marked, b2 because of its own mark; b1 and chat 2 itself
    // remain.
    EXPECT_FALSE(kept("a1"));
    EXPECT_FALSE(kept("a2"));
    EXPECT_TRUE(kept("b1"));
    EXPECT_FALSE(kept("b2"));
    EXPECT_EQ(await(session().store().chat(2)).has_value(), true);
    // The lock code, the wipe code and the other secure values must survive a "marked" wipe, which
    // is also why 9999 can be typed again below.
    EXPECT_TRUE(secureValues() == secureBefore) << secureValues().keys().join(", ").toStdString();
    const Json told = server.requests("POST", "/api/v1/me/wipe").value(0).json();
    EXPECT_EQ(told.value("scope", ""), "this_device");
    // Only whole marked chats are listed by id, so chat 2 is absent although one of its messages
    // was erased.
    EXPECT_EQ(told.value("chat_ids", Json()), Json::array({1}));

    // Everything, on all linked devices.
    waitShown(QStringLiteral("wipe-what-all"));
    tap(QStringLiteral("wipe-what-all"));
    waitShown(QStringLiteral("wipe-scope-all_devices"));
    tap(QStringLiteral("wipe-scope-all_devices"));
    ASSERT_TRUE(waitUntil([&] { return state().lockConfig().wipeWhat == QLatin1String("all") &&
                                       state().lockConfig().wipeScope == QLatin1String("all_devices"); }));
    const QStringList filesBefore = QDir(device->dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    // Without files beforehand, the check for an empty folder at the end would prove nothing.
    ASSERT_FALSE(filesBefore.isEmpty());
    state().relock();
    EXPECT_EQ(await(state().tryCode(QStringLiteral("9999"))), UnlockResult::Wiped);
    EXPECT_TRUE(state().accounts().isEmpty());
    EXPECT_EQ(state().session(), nullptr);
    // No key is filtered out this time: after a full wipe even the count of wrong codes must be
    // gone.
    EXPECT_TRUE(device->secure->values().isEmpty());
    // Only files are listed here, so empty folders left behind do not fail the test.
    EXPECT_TRUE(QDir(device->dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty())
        << QDir(device->dir.path()).entryList(QDir::Files | QDir::NoDotAndDotDot).join(", ").toStdString();
    // last() is needed because the "marked" wipe earlier in this test already sent a request of
    // its own.
    EXPECT_EQ(server.requests("POST", "/api/v1/me/wipe").last().json().value("scope", ""), "all_devices");
}

}  // namespace
