/*
 * Checks the desktop section of the settings in its two forms, over a channel that writes down
 * calls instead of touching a real window. In the form with switches, a click goes from the tile
 * through DesktopWindow to the channel, and the test looks at all three. In the store form the
 * start switch gives way to a row that opens the system settings and sends the channel nothing.
 * DesktopWindow keeps its state for the whole program, so it is reset around each test.
 */
#include "ui/desktop/desktop_tiles.h"

#include <gtest/gtest.h>

#include <QTest>

#include "core/app/desktop_window.h"
#include "support/await.h"
#include "support/desktop_doubles.h"
#include "ui/kit/page_elements.h"
#include "ui/kit/switch_tile.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

class DesktopTilesTest : public ::testing::Test {
protected:
    // The reset comes before the new channel is set, so that no setting or channel from an earlier
    // test is left.
    void SetUp() override {
        buildTheme(false);
        DesktopWindow::resetForTests();
        channel = std::make_shared<test::FakeDesktopChannel>();
        DesktopWindow::setChannel(channel);
    }
    void TearDown() override { DesktopWindow::resetForTests(); }
    std::shared_ptr<test::FakeDesktopChannel> channel;
};

TEST_F(DesktopTilesTest, SwitchesShowAndChangeTheWindowSettings) {
    // The two settings start with opposite values, so a tile wired to the wrong one would show the
    // wrong state. The calls made here are cleared, which leaves the list to the clicks alone.
    test::await(DesktopWindow::setKeepRunning(true));
    test::await(DesktopWindow::setStartWithWindows(false));
    channel->calls.clear();
    std::unique_ptr<QWidget> page(screens::page({new SectionTitle("Desktop"), new DesktopTiles(false, nullptr)}));
    auto* keep = page->findChild<SwitchTile*>("desktop-keep-running");
    auto* start = page->findChild<SwitchTile*>("desktop-start-with-windows");
    ASSERT_TRUE(keep && start);
    EXPECT_FALSE(page->findChild<Tile*>("desktop-start-store"));
    EXPECT_EQ(keep->title(), "Keep running when the window is closed");
    EXPECT_EQ(keep->line(),
              "Quilvaret stays in the tray by the clock, so messages and calls still reach you. Quit from the "
              "tray icon.");
    EXPECT_EQ(start->title(), "Start when you sign in");
    EXPECT_EQ(start->line(), "Opens in the background, in the tray, when you sign in to your desktop.");
    EXPECT_TRUE(keep->isOn());
    EXPECT_FALSE(start->isOn());
    screens::save(page.get(), "shell-desktop-tiles-switches", {640, 260});

    page->show();
    // This click lands on the row and the one for start on the switch itself, so both ways of
    // using a tile are covered. The results are checked at once, without a wait.
    QTest::mouseClick(keep, Qt::LeftButton);
    EXPECT_FALSE(DesktopWindow::keepRunning());
    EXPECT_FALSE(keep->isOn());
    QTest::mouseClick(start->toggle(), Qt::LeftButton);
    EXPECT_TRUE(DesktopWindow::startWithWindows());
    EXPECT_TRUE(start->isOn());
    // An ASSERT, because the lines below index into the list. Two calls for two clicks also shows
    // that neither change was sent twice.
    ASSERT_EQ(channel->calls.size(), 2);
    EXPECT_EQ(channel->calls[0].first, "setKeepRunning");
    EXPECT_EQ(channel->calls[0].second.toMap().value("on"), QVariant(false));
    EXPECT_EQ(channel->calls[1].first, "setStartWithWindows");
    EXPECT_EQ(channel->calls[1].second.toMap().value("on"), QVariant(true));
    screens::save(page.get(), "shell-desktop-tiles-changed", {640, 260});
}

TEST_F(DesktopTilesTest, StorePackageLeadsToTheSystemSettings) {
    QList<QUrl> opened;
    std::unique_ptr<QWidget> page(screens::page(
        {new SectionTitle("Desktop"), new DesktopTiles(true, [&opened](const QUrl& url) {
             // Keeps the address and answers false, so no settings window opens while the tests
             // run.
             opened.append(url);
             return false;
         })}));
    auto* row = page->findChild<Tile*>("desktop-start-store");
    ASSERT_TRUE(row);
    EXPECT_FALSE(page->findChild<SwitchTile*>("desktop-start-with-windows"));
    EXPECT_EQ(row->line(),
              "Quilvaret opens in the background when you sign in to Windows. To change this, go to Windows "
              "Settings > Apps > Startup.");
    screens::save(page.get(), "shell-desktop-tiles-store", {640, 260});
    page->show();
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(opened, QList<QUrl>{QUrl("ms-settings:startupapps")});
    // The test itself made no calls, so an empty list means that neither building the page nor the
    // click reached the channel.
    EXPECT_TRUE(channel->calls.isEmpty());
}

}  // namespace
