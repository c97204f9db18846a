/*
 * Takes one tray host through its life: icon, tooltip, menu, events and removal. The icon goes to
 * a temporary file first because setIcon is given a path. The handler is set before anything is
 * triggered and puts the events in one list, so both their kind and their order can be checked at
 * the end.
 */
#include "ui/desktop/qt_tray_host.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QTemporaryDir>

#include "core/app/tray_badge.h"
#include "support/await.h"
#include "ui/desktop/tray_picture.h"

namespace {

TEST(QtTrayHost, TakesTheDrawnIconsAndReportsMenuChoices) {
    QTemporaryDir folder;
    const QString path = folder.filePath("tray-3.ico");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(tray_badge::trayIco(QImage::fromData(tray_picture::png(), "PNG"), 3));
    // Closing writes out what QFile still buffers; setIcon then reads a complete file by its path.
    file.close();

    QtTrayHost host;
    QList<QPair<TrayEvent, QString>> events;
    host.setHandler([&events](TrayEvent event, const QString& key) { events.append({event, key}); });
    test::await(host.setIcon(path));
    EXPECT_EQ(host.icon()->icon().availableSizes().size(), 4);
    EXPECT_THROW(test::await(host.setIcon(folder.filePath("missing.ico"))), std::runtime_error);
    test::await(host.setToolTip("Quilvaret: 3 unread messages"));
    EXPECT_EQ(host.icon()->toolTip(), "Quilvaret: 3 unread messages");

    test::await(host.setMenu({{"open", "Open Quilvaret"}, TrayMenuItem::separator(), {"quit", "Quit Quilvaret"}}));
    ASSERT_TRUE(host.menu());
    const QList<QAction*> actions = host.menu()->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->text(), "Open Quilvaret");
    EXPECT_TRUE(actions[1]->isSeparator());
    actions[2]->trigger();
    emit host.icon()->activated(QSystemTrayIcon::Trigger);
    emit host.icon()->activated(QSystemTrayIcon::Context);
    // The separator takes index 1 among the actions, so actions[2] is the quit entry. Its event
    // carries the menu key, not the text shown.
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events[0].first, TrayEvent::MenuItem);
    EXPECT_EQ(events[0].second, "quit");
    EXPECT_EQ(events[1].first, TrayEvent::LeftPressed);
    EXPECT_EQ(events[2].first, TrayEvent::RightPressed);

    test::await(host.remove());
    EXPECT_FALSE(host.icon()->isVisible());
}

}  // namespace
