// The notification settings tiles and the permissions hint: the sound tile's text, the muted chats with
// how long each stays muted and unmuting one, and the hint that shows only while something is missing.
#include "ui/notify/notification_tiles.h"

#include <gtest/gtest.h>

#include <QTest>

#include "core/notify/app_permissions.h"
#include "ui/chats/chats_fixture.h"
#include "ui/kit/buttons.h"
#include "ui/kit/page_elements.h"
#include "ui/notify/permissions_bar.h"

namespace {

using test::await;

// The pinned clock's noon in local time, so that "today" is the test's own day wherever it runs.
const QDateTime kNoon(QDate(2026, 12, 17), QTime(12, 0));

// Takes a wall-clock time in the machine's own zone and writes it as a UTC timestamp. Converted
// back to local time it gives the same hour in every zone: 14:05 at UTC+1 is written as 13:05Z and
// is still expected to read "14:05".
QString localIso(const QDate& date, const QTime& time) {
    return QDateTime(date, time).toUTC().toString(Qt::ISODateWithMs);
}

// Only the "local" map varies between cases, because the mute state lives there under "muted" or
// "muted_until".
ChatInfo chatWith(Json local) {
    return ChatInfo(Json{{"id", 1}, {"type", "group"}, {"title", "Team"}, {"local", std::move(local)}});
}

TEST(MutedChatsTileText, UntilTexts) {
    const QDate today = kNoon.date();
    EXPECT_EQ(MutedChatsTile::untilText(chatWith({{"muted", true}}), kNoon), "Muted until you unmute it");
    // An end on the pinned day shows the time alone; an end on another day, as in the next case,
    // puts the date in front and leaves out the year.
    EXPECT_EQ(MutedChatsTile::untilText(chatWith({{"muted_until", localIso(today, QTime(14, 5))}}), kNoon),
              "Muted until 14:05");
    EXPECT_EQ(MutedChatsTile::untilText(chatWith({{"muted_until", localIso(QDate(2027, 3, 3), QTime(9, 30))}}), kNoon),
              "Muted until 3/3 09:30");
    // A "muted_until" that is no timestamp still yields a mute text, just without a time.
    EXPECT_EQ(MutedChatsTile::untilText(chatWith({{"muted_until", "next week"}}), kNoon), "Muted");
    EXPECT_EQ(MutedChatsTile::subtitle(0), "None. Right-click a chat in the list to mute it.");
    EXPECT_EQ(MutedChatsTile::subtitle(1), "1 chat makes no sound");
    EXPECT_EQ(MutedChatsTile::subtitle(4), "4 chats make no sound");
}

// The clock is pinned after the base fixture's SetUp, so noon is the time in force when a test
// body starts.
class NotificationTilesTest : public test::ChatsFixture {
protected:
    void SetUp() override {
        ChatsFixture::SetUp();
        Clock::setNowForTest(kNoon);
    }
    // The caller owns the returned page, and the tiles go with it; tests reach them again through
    // findChild.
    QWidget* tiles() {
        return screens::page({new SectionTitle(QStringLiteral("Notifications")), new SoundsTile,
                              new MutedChatsTile(*state)});
    }
};

TEST_F(NotificationTilesTest, MutedChatsAreListedAndUnmuted) {
    const QDate today = kNoon.date();
    // At the pinned noon only chats 1 and 2 count as muted: Family has no mute keys, and Old's
    // mute ran out at 09:00. Hence the expected count of 2.
    addChats({Json{{"id", 1}, {"type", "group"}, {"title", "Book club"}, {"local", {{"muted", true}}}},
              Json{{"id", 2}, {"type", "group"}, {"title", "Climbers"},
                   {"local", {{"muted_until", localIso(today, QTime(14, 5))}}}},
              Json{{"id", 3}, {"type", "group"}, {"title", "Family"}},
              Json{{"id", 4}, {"type", "group"}, {"title", "Old"},
                   {"local", {{"muted_until", localIso(today, QTime(9, 0))}}}}});
    std::unique_ptr<QWidget> page(tiles());
    auto* sound = page->findChild<SoundsTile*>();
    ASSERT_TRUE(sound);
    EXPECT_EQ(sound->title(), "Sound");
    EXPECT_EQ(sound->line(), "The system's own sound plays. One chat's sound: open the chat, click its name.");
    auto* muted = page->findChild<MutedChatsTile*>();
    ASSERT_TRUE(muted);
    EXPECT_EQ(muted->header()->line(), "2 chats make no sound");
    EXPECT_EQ(muted->listed().size(), 2);
    screens::save(page.get(), "notify-tiles-muted", {640, 300});

    muted->setExpanded(true);
    screens::settle();
    QStringList untils;
    // The lists are compared in order, so chat 1's row has to come before chat 2's.
    for (auto* label : page->findChildren<TextLabel*>("muted-until")) untils << label->text();
    EXPECT_EQ(untils, (QStringList{"Muted until you unmute it", "Muted until 14:05"}));
    screens::save(page.get(), "notify-tiles-muted-expanded", {640, 420});

    page->show();
    auto* unmute = page->findChild<TextButton*>("unmute-1");
    ASSERT_TRUE(unmute);
    QTest::mouseClick(unmute, Qt::LeftButton);
    // The click's effect may arrive later, so the test waits for the list to shrink to chat 2
    // before it checks anything that depends on it.
    ASSERT_TRUE(test::waitUntil([&] { return muted->listed() == QList<qint64>{2}; }));
    EXPECT_EQ(muted->header()->line(), "1 chat makes no sound");
    const Json local = session().chatById(1)->local();
    // Unmuting has to remove both keys; a leftover "muted": false would fail here.
    EXPECT_FALSE(local.contains("muted"));
    EXPECT_FALSE(local.contains("muted_until"));
}

TEST_F(NotificationTilesTest, NoMutedChatsAndTheHintStaysAwayOnTheDesktop) {
    addChats({Json{{"id", 3}, {"type", "group"}, {"title", "Family"}}});
    // The page takes the bar over, so this pointer is good only while the page lives.
    auto* bar = new PermissionsBar;
    std::unique_ptr<QWidget> page(screens::page({new SectionTitle(QStringLiteral("Notifications")), new SoundsTile,
                                                 new MutedChatsTile(*state), bar}));
    auto* muted = page->findChild<MutedChatsTile*>();
    EXPECT_EQ(muted->header()->line(), "None. Right-click a chat in the list to mute it.");
    muted->setExpanded(true);
    EXPECT_TRUE(muted->listed().isEmpty());
    screens::save(page.get(), "notify-tiles-none", {640, 300});
    EXPECT_FALSE(bar->isVisible());
    // The text is checked as well, since isVisible also depends on the window being shown and an
    // empty text does not.
    EXPECT_TRUE(bar->text().isEmpty());
}

// The platform and the last status are shared by the whole process, so the end of this test puts
// them back. Keep to EXPECT here: a failing ASSERT would return early and leave later tests with a
// platform that refers to a dead counter.
TEST_F(NotificationTilesTest, TheHintShowsWhatIsMissingAndATapFixesIt) {
    int requests = 0;
    AppPermissions::Platform platform;
    // Counts the call at once, then hands back the desktop platform's own status task as the
    // answer.
    platform.request = [&requests]() -> QCoro::Task<PermissionStatus> {
        ++requests;
        return AppPermissions::desktopPlatform().status();
    };
    AppPermissions::setPlatform(platform);
    AppPermissions::instance().setLast({{"camera", "denied"}, {"microphone", "denied"}, {"notifications", "denied"}});
    // Set before the bar is built, so the bar has to pick up the existing state and not just later
    // changes.
    AppPermissions::instance().setMissing(true);
    std::unique_ptr<QWidget> page(screens::page({new PermissionsBar}));
    auto* bar = page->findChild<PermissionsBar*>();
    page->show();
    screens::settle();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->text(),
              "Turn on the camera, the microphone and notifications for calls, voice notes and new-message alerts.");
    screens::save(page.get(), "notify-tiles-permissions-bar", {420, 120});
    QTest::mouseClick(bar, Qt::LeftButton);
    EXPECT_TRUE(test::waitUntil([&] { return requests == 1; }));

    // Nothing settles between this change and the check, so the living bar must hide at once.
    AppPermissions::instance().setMissing(false);
    EXPECT_FALSE(bar->isVisible());
    AppPermissions::instance().setLast({});
    AppPermissions::setPlatform(AppPermissions::desktopPlatform());
}

}  // namespace
