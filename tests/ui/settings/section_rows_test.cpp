// The Chats, Notifications and Storage and data pages: what a fresh account shows, the choice sheets, the
// switches and where each change is stored; and every screen of the settings reached from the hub.
#include "ui/settings/section_rows.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "core/base/console.h"
#include "core/store/store.h"
#include "pages_fixture.h"
#include "ui/chats/storage_screen.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/settings/admin_screen.h"
#include "ui/settings/invites_screen.h"
#include "ui/settings/locks_screen.h"
#include "ui/settings/page_icons.h"
#include "ui/settings/wipe_screen.h"

namespace {

using test::await;
using test::Reply;
using test::waitUntil;

// Each test starts on the settings hub and works through taps on rows found by object name, then
// compares three views of a change: the widget shown, the live state or session, and what was
// stored. Changes land asynchronously, so an effect is polled with waitUntil before anything that
// depends on it is checked.
class SectionRowsTest : public test::PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        hub = show(new SettingsScreen(state()), QStringLiteral("settings"));
    }
    // The tapped row and the route it opens share one name: "chats" taps "settings-chats" and
    // waits for a route called "settings-chats". The hub must be on top when this is called. The
    // wait uses EXPECT because gtest's ASSERT macros cannot return from a function that yields a
    // value.
    SettingsPage* open(const QString& id) {
        tap(QStringLiteral("settings-") + id);
        EXPECT_TRUE(waitTop(QStringLiteral("settings-") + id));
        screens::settle();
        return topAs<SettingsPage>();
    }
    // Object names in the order the page lists its rows, so comparing the result checks order as
    // well as presence. It reads whichever page is on top, which must be a SettingsPage.
    QStringList keys() const {
        QStringList out;
        for (const QWidget* row : topAs<SettingsPage>()->rows()) out << row->objectName();
        return out;
    }
    // Looked up afresh on each call instead of being kept, so a check after a change or a reopened
    // page does not hold an old pointer. findChild gives null when no such switch exists, and
    // callers use the result directly.
    SwitchTile* toggle(const QString& key) { return navigator->findChild<SwitchTile*>(key); }
    // Reads the account's store directly, past the session's own getters, so a test can tell a
    // saved value from one held only in memory.
    std::optional<Json> meta(const char* name) { return await(session().store().meta(QString::fromLatin1(name))); }

    SettingsScreen* hub = nullptr;
};

TEST_F(SectionRowsTest, AFreshAccountShowsTheDefaultsOnAllThreePages) {
    open(QStringLiteral("chats"));
    // Only the first six rows are compared; rows further down the page can change without touching
    // this test.
    EXPECT_EQ(keys().mid(0, 6), (QStringList{"appearance", "text-size", "threads-view", "group-by-type", "wallpaper-all",
                                             "gif-search-switch"}));
    EXPECT_EQ(tile("appearance")->line(), QStringLiteral("Same as this device"));
    EXPECT_EQ(tile("appearance")->findChild<IconView*>()->icon() == page_icons::kAutoBrightness, true);
    EXPECT_EQ(tile("text-size")->line(), QStringLiteral("Medium"));
    EXPECT_FALSE(toggle("threads-view")->isOn());
    EXPECT_FALSE(toggle("group-by-type")->isOn());
    screens::save(top()->widget(), QStringLiteral("settings-chats-default"));
    back();

    open(QStringLiteral("notifications"));
    EXPECT_EQ(keys().mid(0, 2), (QStringList{"notif-preview", "react-notify"}));
    EXPECT_TRUE(toggle("notif-preview")->isOn());
    EXPECT_EQ(toggle("notif-preview")->accessibleName(), QStringLiteral("Show message text in notifications"));
    // Polled, unlike the preview switch above, so the test does not depend on this value being
    // ready when the page opens.
    ASSERT_TRUE(waitUntil([&] { return toggle("react-notify")->isOn(); }));
    screens::save(top()->widget(), QStringLiteral("settings-notifications-default"));
    back();

    open(QStringLiteral("storage"));
    EXPECT_EQ(keys(), (QStringList{"auto-download", "manage-storage"}));
    EXPECT_TRUE(toggle("auto-download")->isOn());
    screens::save(top()->widget(), QStringLiteral("settings-storage-default"));
}

TEST_F(SectionRowsTest, AppearanceAndTextSizeComeFromTheSheetAndAnUnknownValueMarksNoChoice) {
    // A value this version does not offer, as an older one may have stored.
    await(state().setAppearance(QStringLiteral("sepia")));
    open(QStringLiteral("chats"));
    // An unknown value is displayed with the label of the default, while the state goes on holding
    // "sepia".
    EXPECT_EQ(tile("appearance")->line(), QStringLiteral("Same as this device"));
    tap(QStringLiteral("appearance"));
    // Waiting for a choice to appear gives the next check its meaning: before the sheet is up
    // there would be no mark in any case.
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("pick-dark")) != nullptr; }));
    EXPECT_EQ(shown(QStringLiteral("pick-current")), nullptr);
    // Dismissed: nothing changes.
    navigator->pop();
    screens::settle();
    // Neither the fallback label nor closing the sheet without a choice may overwrite the stored
    // value.
    EXPECT_EQ(state().appearance(), QStringLiteral("sepia"));

    tap(QStringLiteral("appearance"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("pick-dark")) != nullptr; }));
    tap(QStringLiteral("pick-dark"));
    // The tile is fetched on every poll and tested for null, so a moment without the row counts as
    // "not yet" instead of crashing the test.
    ASSERT_TRUE(waitUntil([&] { return tile("appearance") && tile("appearance")->line() == QLatin1String("Dark"); }));
    EXPECT_EQ(await(device->secure->read(QStringLiteral("appearance"))), std::optional<QString>("dark"));
    EXPECT_EQ(tile("appearance")->findChild<IconView*>()->icon() == page_icons::kMoon, true);
    await(state().setAppearance(QStringLiteral("system")));

    tap(QStringLiteral("text-size"));
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("pick-large")) != nullptr; }));
    // The counterpart of the "sepia" case: "medium" is on offer, so one choice carries the mark.
    EXPECT_NE(shown(QStringLiteral("pick-current")), nullptr);
    screens::save(navigator.get(), QStringLiteral("settings-chats-text-size-sheet"));
    tap(QStringLiteral("pick-large"));
    ASSERT_TRUE(waitUntil([&] { return tile("text-size") && tile("text-size")->line() == QLatin1String("Large"); }));
    EXPECT_EQ(state().textSize(), QStringLiteral("large"));
    screens::save(top()->widget(), QStringLiteral("settings-chats-large-text"));
    await(state().setTextSize(QStringLiteral("medium")));
}

TEST_F(SectionRowsTest, TheListSwitchesStoreTheirFlagsAndTheThreadsOfferIsNotMadeAgain) {
    open(QStringLiteral("chats"));
    toggle("threads-view")->click();
    ASSERT_TRUE(waitUntil([&] { return session().threadsView(); }));
    EXPECT_EQ(meta("threads_view"), std::optional<Json>(true));
    // Switching the view on also sets this second flag. It stays true after the view is switched
    // off again below, so it does not follow the switch.
    EXPECT_EQ(meta("threads_prompt"), std::optional<Json>(true));
    toggle("threads-view")->click();
    ASSERT_TRUE(waitUntil([&] { return !session().threadsView(); }));
    // Switching off stores an explicit false; the entry is not removed.
    EXPECT_EQ(meta("threads_view"), std::optional<Json>(false));
    EXPECT_EQ(meta("threads_prompt"), std::optional<Json>(true));
    toggle("group-by-type")->click();
    ASSERT_TRUE(waitUntil([&] { return session().groupByType(); }));
    EXPECT_EQ(meta("group_by_type"), std::optional<Json>(true));
    screens::settle();
    EXPECT_TRUE(toggle("group-by-type")->isOn());
    screens::save(top()->widget(), QStringLiteral("settings-chats-grouped"));
}

TEST_F(SectionRowsTest, NotificationAndDownloadSwitchesAreStoredAndReadBackOnReopening) {
    open(QStringLiteral("notifications"));
    toggle("notif-preview")->click();
    ASSERT_TRUE(waitUntil([&] { return !state().notifPreview(); }));
    // The preview setting is kept in the device's secure storage as the text "0", whereas the
    // reaction switch below is a JSON false in the account's store.
    EXPECT_EQ(await(device->secure->read(QStringLiteral("notif_preview"))), std::optional<QString>("0"));
    // A click flips whatever the switch holds, so it must show on first for the click to mean off.
    ASSERT_TRUE(waitUntil([&] { return toggle("react-notify")->isOn(); }));
    toggle("react-notify")->click();
    // The write has to reach the store before the page is left, or the reopened page could read
    // the earlier value.
    ASSERT_TRUE(waitUntil([&] { return meta("react_notify") == std::optional<Json>(false); }));
    back();
    open(QStringLiteral("notifications"));
    ASSERT_TRUE(waitUntil([&] { return !toggle("react-notify")->isOn(); }));
    EXPECT_FALSE(toggle("notif-preview")->isOn());
    screens::save(top()->widget(), QStringLiteral("settings-notifications-off"));
    back();

    open(QStringLiteral("storage"));
    toggle("auto-download")->click();
    ASSERT_TRUE(waitUntil([&] { return meta("auto_download") == std::optional<Json>(false); }));
    back();
    open(QStringLiteral("storage"));
    // The value comes from the store, not from the session.
    ASSERT_TRUE(waitUntil([&] { return !toggle("auto-download")->isOn(); }));
    screens::save(top()->widget(), QStringLiteral("settings-storage-downloads-off"));
}

TEST_F(SectionRowsTest, ManageStorageCountsTheFilesKeptAndFreeingAChatTakesThemAway) {
    seedChats({test::directChat(1, "bob", "Bob"), test::groupChat(2, "Hikers")});
    await(session().store().putFile(QStringLiteral("f1"), 1, QByteArray(4000, 'a')));
    await(session().store().putFile(QStringLiteral("f2"), 2, QByteArray(1'500'000, 'b')));
    open(QStringLiteral("storage"));
    tap(QStringLiteral("manage-storage"));
    ASSERT_TRUE(waitTop(QStringLiteral("StorageScreen")));
    auto* storage = topAs<StorageScreen>();
    ASSERT_TRUE(waitUntil([&] { return !storage->loading(); }));
    EXPECT_EQ(storage->total(), 4000 + 1'500'000);
    // The same sum taken from the store chat by chat, 4000 + 1,500,000 = 1,504,000, ties the
    // screen's figure to what is really kept.
    EXPECT_EQ(storage->total(), [&] {
        qint64 sum = 0;
        for (qint64 bytes : await(session().store().fileBytesByChat())) sum += bytes;
        return sum;
    }());
    screens::save(top()->widget(), QStringLiteral("settings-storage-manage"));
    // Run detached because it waits for the confirmation answered on the next line; awaiting it
    // here would never get that far. Index 0 is the chat with the larger file: 1,504,000 -
    // 1,500,000 leaves the 4000 expected below.
    runDetached(storage->free(0), "test");
    answerConfirm(true);
    ASSERT_TRUE(waitUntil([&] { return storage->total() == 4000; }));
    EXPECT_EQ(await(session().store().file(QStringLiteral("f2"))), std::nullopt);
}

// Every screen of these pages is reached from the hub and Back returns to where it was opened.
TEST_F(SectionRowsTest, TheHubReachesLockWipeInviteAndServerScreens) {
    server.on("GET", "/api/v1/admin/summary", Reply::json(Json::object()));
    server.on("GET", "/api/v1/invites", Reply::json(Json{{"invites", Json::array()}}));
    server.on("GET", "/api/v1/me/wipe", Reply::json(Json{{"has_wipe_code", false}, {"deletes_account", false}}));
    // The administrator flag brings up the "admin-status" row. The change signal is emitted by
    // hand after the user is set, and the row is then waited for.
    session().setUser(Json{{"id", 1}, {"has_password", true}, {"is_admin", true}});
    emit session().changed();
    ASSERT_TRUE(waitUntil([&] { return shown(QStringLiteral("admin-status")) != nullptr; }));
    ASSERT_NE(shown(QStringLiteral("invite-friends")), nullptr);
    struct Entry {
        const char* section;  // "" for a row of the hub
        const char* key;
        const char* route;
    };
    const Entry entries[] = {
        {"", "admin-status", "AdminScreen"},
        {"", "invite-friends", "InvitesScreen"},
        {"safety", "settings-app-lock", "LocksScreen"},
        {"safety", "settings-wipe", "WipeScreen"},
    };
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.key);
        const bool onHub = QLatin1String(entry.section).isEmpty();
        if (!onHub) open(QString::fromLatin1(entry.section));
        // Noted after the section is opened, so it is "settings" for a hub row and
        // "settings-safety" for the other two; Back must lead to exactly that page.
        const QString from = topName();
        tap(QString::fromLatin1(entry.key));
        ASSERT_TRUE(waitTop(QString::fromLatin1(entry.route))) << topName().toStdString();
        screens::settle();
        back();
        ASSERT_TRUE(waitTop(from));
        if (!onHub) {
            back();
            ASSERT_TRUE(waitTop(QStringLiteral("settings")));
        }
    }
    // The first-run set-up leads to the app lock and invite pages too, and goes on once they close.
    for (const auto& [open, route] : {std::pair{SetupScreen::openLocks(), "LocksScreen"},
                                      std::pair{SetupScreen::openInvites(), "InvitesScreen"}}) {
        ASSERT_TRUE(open) << route;
        bool closed = false;
        // Everything the coroutine needs comes in as a parameter, since parameters are copied into
        // its frame while captures would stay in the lambda object. The flag is set only once the
        // opener's task has finished, which shows that the task lasts as long as the page is open.
        auto run = [](SetupScreen::Opener opener, QWidget* context, AppState* state, bool* done) -> QCoro::Task<void> {
            QCoro::Task<void> showing = opener(context, *state);
            co_await std::move(showing);
            *done = true;
        };
        // A QCoro task starts running when called, so the page opens without anything being
        // awaited yet.
        QCoro::Task<void> opening = run(open, hub, &state(), &closed);
        ASSERT_TRUE(waitTop(QString::fromLatin1(route)));
        back();
        ASSERT_TRUE(waitUntil([&] { return closed; })) << route;
        // Awaited to the end so the coroutine is finished before the flag it points to goes out of
        // scope.
        await(std::move(opening));
    }
}

}  // namespace
