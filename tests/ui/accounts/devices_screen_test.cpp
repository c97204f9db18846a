// The linked devices page over a scripted server: the rows with their marks and buttons, the notice,
// renaming, and signing a device out through the plain question or the holds warning.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>

#include "core/app/bug_report.h"
#include "core/base/clock.h"
#include "core/chat/labels.h"
#include "support/fake_server.h"
#include "ui/accounts/device_holds_dialog.h"
#include "ui/accounts/devices_screen.h"
#include "ui/accounts/signed_in_fixture.h"
#include "ui/kit/badges.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/text.h"

namespace {

using test::await;
using test::Reply;

// The fixed time that the rows are dated from and that the clock is set to, so ages such as 23 and
// 25 hours are exact on every run.
const QDateTime kNow(QDate(2026, 12, 18), QTime(10, 0), Qt::UTC);

QString iso(const QDateTime& time) { return time.toUTC().toString(Qt::ISODate); }

// Builds one row as the server would send it. Without a linked time the key is still there but
// holds null, and the last activity is ten minutes before kNow in every row.
Json deviceRow(qint64 id, const QString& name, const QString& platform, std::optional<QDateTime> linked,
               bool mine = false) {
    Json device{{"id", id}, {"name", name}, {"platform", platform}, {"this_device", mine}};
    device["linked_at"] = linked ? Json(iso(*linked).toStdString()) : Json();
    device["last_seen_at"] = iso(kNow.addSecs(-600)).toStdString();
    return device;
}

// One row for each case of the new mark: this device, linked 23 hours ago, linked 25 hours ago,
// and no date. The third name is long so that the saved picture shows how a row copes with it.
// Tests take the second entry, id 12, as the device to act on.
Json listing() {
    return Json{{"devices", Json::array({deviceRow(11, "Windows PC", "windows", kNow.addDays(-40), true),
                                         deviceRow(12, "Pixel 8", "android", kNow.addSecs(-23 * 3600)),
                                         deviceRow(13, "Firefox on a very long device name that will not fit in one "
                                                       "line of the devices list",
                                                   "web", kNow.addSecs(-25 * 3600)),
                                         deviceRow(14, "Old tablet", "ios", std::nullopt)})},
                {"max_devices", 5}};
}

// The sizes grow with the index, so a total shows whether each seed was added: index 0 has 1000
// bytes and index 11 has 12000.
Json lostSeed(int i) { return Json{{"would_be_lost", true}, {"bytes", 1000 * (i + 1)}, {"chat_id", 900 + i}}; }

class DevicesScreenTest : public test::SignedInTest {
protected:
    void SetUp() override {
        // Set before the base class opens the session, so that the session and the screen live
        // under the same fixed time from the start. TearDown goes the other way round and frees
        // the clock last.
        Clock::setNowForTest(kNow);
        test::SignedInTest::SetUp();
        server.on("GET", "/api/v1/devices", Reply::json(listing()));
        server.on("PATCH", "/api/v1/devices/12", Reply::json(Json::object()));
        server.on("DELETE", "/api/v1/devices/12", Reply::json(Json::object()));
    }
    void TearDown() override {
        test::SignedInTest::TearDown();
        Clock::setNowForTest(std::nullopt);
    }
    // Pushes a fresh screen and returns once it has its first answer. The count taken before the
    // screen is built is what loads() subtracts, so every test must open the screen through here
    // before it asks for loads().
    DevicesScreen* open() {
        // The session asks for the devices once at its start (whether history may come); only the
        // screen's own loads count.
        test::waitUntil([this] { return session().historyTransfer().state() != HistoryWait::unknown; }, 2000);
        startLoads = server.count("GET", "/api/v1/devices");
        auto* screen = new DevicesScreen(session());
        navigator->push(screen, "devices");
        EXPECT_TRUE(test::waitUntil([screen] { return screen->answer().has_value(); }));
        screens::settle();
        return screen;
    }
    // Loads since open() took its count. The screen's first load is number 1, so a test that waits
    // for 2 waits for one reload.
    int loads() { return server.count("GET", "/api/v1/devices") - startLoads; }
    int startLoads = 0;
};

TEST_F(DevicesScreenTest, RowsMarkNewDevicesAndOfferSignOutForOthersOnly) {
    // The later checks compare with this count and not with zero, so anything else that hides the
    // button at the time does not matter.
    const int hiddenBefore = BugButtonHidden::count();
    DevicesScreen* screen = open();
    EXPECT_EQ(BugButtonHidden::count(), hiddenBefore + 1);
    EXPECT_EQ(find<QLabel>("device-title-11")->text(), QStringLiteral("Windows PC (this device)"));
    // New under 24 hours only, never this device, never without a date.
    EXPECT_EQ(find("device-new-11"), nullptr);
    ASSERT_NE(find<Pill>("device-new-12"), nullptr);
    EXPECT_EQ(find<Pill>("device-new-12")->text(), QStringLiteral("New"));
    EXPECT_EQ(find("device-new-13"), nullptr);
    EXPECT_EQ(find("device-new-14"), nullptr);
    EXPECT_EQ(find("device-signout-11"), nullptr);
    for (const char* id : {"12", "13", "14"}) EXPECT_NE(find(QStringLiteral("device-signout-") + id), nullptr) << id;
    EXPECT_EQ(find("device-options-12")->toolTip(), QStringLiteral("Options for Pixel 8"));
    auto* notice = find<Notice>("devices-notice");
    ASSERT_NE(notice, nullptr);
    EXPECT_TRUE(notice->label()->text().startsWith(QStringLiteral("4 of 5 devices. To link a computer")));
    EXPECT_TRUE(notice->label()->text().endsWith(QStringLiteral("Or sign in there with your username and password.")));
    screens::save(navigator.get(), "accounts-devices-list");
    // Leaving the page must give the bug button back. The settle lets the page really go before
    // the count is read again.
    navigator->pop();
    screens::settle();
    EXPECT_EQ(BugButtonHidden::count(), hiddenBefore);
    Q_UNUSED(screen);
}

// The check takes the device and the time as arguments, so the table needs no open screen. With
// now at 10:00 on the 18th, 23 hours back is 11:00 on the 17th and new, while 25 hours back is
// 09:00 and not. A missing or unreadable date counts as not new.
TEST_F(DevicesScreenTest, NewIsDecidedInUtcAgainstNow) {
    struct Case {
        const char* name;
        Json device;
        bool isNew;
    };
    const Case cases[] = {
        {"23 h", deviceRow(2, "a", "web", kNow.addSecs(-23 * 3600)), true},
        {"25 h", deviceRow(2, "a", "web", kNow.addSecs(-25 * 3600)), false},
        {"no date", deviceRow(2, "a", "web", std::nullopt), false},
        {"this device", deviceRow(2, "a", "web", kNow.addSecs(-60), true), false},
        {"other zone", Json{{"id", 2}, {"linked_at", "2026-12-18T05:00:00-04:00"}}, true},  // 09:00 UTC
        {"unreadable", Json{{"id", 2}, {"linked_at", "yesterday"}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(DevicesScreen::isNew(c.device, kNow), c.isNew) << c.name;
    // The first number is the length of the list, so bare numbers will do as devices here.
    EXPECT_TRUE(DevicesScreen::noticeText(Json{{"devices", Json::array({1, 2, 3})}, {"max_devices", 5}})
                    .startsWith(QStringLiteral("3 of 5 devices.")));
    // A device without any dates still gets its subtitle, with the places for the dates left
    // empty.
    EXPECT_EQ(DevicesScreen::subtitleOf(Json{{"id", 2}}), QStringLiteral("Linked  · last active "));
}

TEST_F(DevicesScreenTest, RenamingSendsTheTrimmedNameAndBlanksOnlyReload) {
    DevicesScreen* screen = open();
    // The task is kept and not awaited yet, because it cannot end before the name dialog it opens
    // has been answered on the next line.
    QCoro::Task<void> blank = screen->rename(listing()["devices"][1]);
    answerAsk(QStringLiteral("   "));
    await(std::move(blank));
    EXPECT_EQ(server.count("PATCH", "/api/v1/devices/12"), 0);
    // One load from open() and one from the blank answer: a blank name skips the request but not
    // the reload.
    EXPECT_EQ(loads(), 2);
    find<QAbstractButton>("device-options-12")->click();
    ASSERT_TRUE(test::waitUntil([&] { return navigator->findChild<QWidget*>("device-menu") != nullptr; }));
    const QList<QAbstractButton*> entries = navigator->findChild<QWidget*>("device-menu")->findChildren<QAbstractButton*>();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0]->accessibleName(), QStringLiteral("Rename"));
    // The mouse click below lands in the middle of the entry, so the entry must be visible and
    // have a width first.
    ASSERT_TRUE(test::waitUntil([&] { return entries[0]->isVisible() && entries[0]->width() > 0; }));
    QTest::mouseClick(entries[0], Qt::LeftButton);
    answerAsk(QStringLiteral("  Work phone "));
    ASSERT_TRUE(test::waitUntil([&] { return loads() == 3; }));
    ASSERT_EQ(server.requests("PATCH", "/api/v1/devices/12").size(), 1);
    EXPECT_EQ(server.requests("PATCH", "/api/v1/devices/12")[0].json(), (Json{{"name", "Work phone"}}));
}

TEST_F(DevicesScreenTest, SigningOutWarnsWithTheHoldsAndKeepItSignsNothingOut) {
    Json seeds = Json::array();
    for (int i = 0; i < 12; ++i) seeds.push_back(lostSeed(i));
    server.on("GET", "/api/v1/devices/12/holds", Reply::json(Json{{"p2p_seeds", seeds}}));
    open();
    click("device-signout-12");
    ASSERT_TRUE(test::waitUntil([&] { return find("device-holds-dialog") != nullptr; }));
    screens::settle();
    // Twelve seeds of 1000, 2000 and so on up to 12000 bytes add up to 1000 * 78 = 78000.
    EXPECT_EQ(find<QLabel>("device-holds")->text(),
              QStringLiteral("Not on any other device: 12 files (") + sizeLabel(78000) + QStringLiteral(")"));
    // The dialog lists eight files at most here, and the other 12 - 8 = 4 are only counted in the
    // line below.
    EXPECT_EQ(navigator->findChildren<QLabel*>("device-holds-line").size(), 8);
    EXPECT_EQ(find<QLabel>("device-holds-more")->text(), QStringLiteral("… and 4 more"));
    EXPECT_EQ(find<QLabel>("dialog-title")->text(), QStringLiteral("Sign out Pixel 8?"));
    screens::save(navigator.get(), "accounts-devices-holds");
    click("device-keep");
    // Keeping the device reloads the list too. That gives the test an end to wait for before it
    // checks that no sign-out was sent.
    ASSERT_TRUE(test::waitUntil([&] { return loads() == 2; }));
    EXPECT_EQ(server.count("DELETE", "/api/v1/devices/12"), 0);
}

TEST_F(DevicesScreenTest, WithNothingHeldThePlainQuestionSignsOut) {
    // A 404 for the holds is taken as nothing held, so the plain question comes up in place of the
    // warning.
    server.on("GET", "/api/v1/devices/12/holds", Reply::json(Json{{"message", "Not found."}}, 404));
    open();
    click("device-signout-12");
    ASSERT_TRUE(test::waitUntil([&] { return find("confirm") != nullptr; }));
    EXPECT_EQ(find<QLabel>("dialog-title")->text(), QStringLiteral("Sign out Pixel 8?"));
    EXPECT_EQ(find<QAbstractButton>("confirm-yes")->text(), QStringLiteral("Sign out"));
    screens::save(navigator.get(), "accounts-devices-confirm");
    click("confirm-yes");
    ASSERT_TRUE(test::waitUntil([&] { return loads() == 2; }));
    EXPECT_EQ(server.count("DELETE", "/api/v1/devices/12"), 1);
    EXPECT_EQ(toastText(), QStringLiteral("Signed out"));
}

TEST_F(DevicesScreenTest, AFailedHoldsRequestOffersNoSignOutAndLeavingMeanwhileAsksNothing) {
    // Unlike the 404 above, a 500 leaves it unknown what the device holds. No dialog may offer the
    // sign-out then, and the list is only loaded again.
    server.on("GET", "/api/v1/devices/12/holds", Reply::json(Json{{"message", "Down for a moment."}}, 500));
    open();
    click("device-signout-12");
    ASSERT_TRUE(test::waitUntil([&] { return loads() == 2; }));
    EXPECT_EQ(find("confirm"), nullptr);
    EXPECT_EQ(find("device-holds-dialog"), nullptr);
    EXPECT_EQ(server.count("DELETE", "/api/v1/devices/12"), 0);
    hideToasts();

    Reply slow = Reply::json(Json{{"p2p_seeds", Json::array({lostSeed(1)})}});
    // The delay keeps the request under way while the page is popped below.
    slow.delayMs = 300;
    server.on("GET", "/api/v1/devices/12/holds", slow);
    auto* screen = new QWidget;
    navigator->push(screen, "other");
    // The coroutine starts at the call and stops at the slow request, so the pop comes in the
    // middle of it. The reply does hold a lost file, which would bring up the warning if the page
    // were still there. With the page gone the result is false and no dialog opens.
    QCoro::Task<bool> asking = confirmDeviceSignOut(screen, session(), listing()["devices"][1]);
    navigator->pop();
    EXPECT_FALSE(await(std::move(asking)));
    EXPECT_EQ(find("device-holds-dialog"), nullptr);
}

}  // namespace
