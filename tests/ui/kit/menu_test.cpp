/*
 * Checks menus in two layers. First the placing is tested as plain arithmetic on a pointer or
 * button, a menu size and a window size, with no widgets involved. Then real menus are opened on a
 * navigator, which shows a menu over the home page and goes back to it when an entry is picked or
 * the menu is popped. The event loop has to run after an opening or a click before the result can
 * be looked at.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "core/base/console.h"
#include "support/await.h"
#include "ui/kit/menu.h"
#include "ui/kit/navigator.h"
#include "ui/screens.h"
#include "ui/theme/theme.h"

namespace {

// The numbers follow from a gap of 2 beside the pointer and a margin of 8 at the window's edges.
// At x = 1200 the right side would need 1200 + 2 + 220 = 1422, past 1272, so the menu goes left to
// 1200 - 2 - 220 = 978. At y = 700 a height of 300 would pass 792, so the top moves up to 492. A
// height of 1000 is cut to 800 - 16 = 784.
TEST(MenuPlace, AtThePointerNoEntryLiesUnderItAndNothingPassesTheEdges) {
    const QSize area(1280, 800);
    struct Case {
        QPoint at;
        QSize menu;
        QRect place;
    };
    const Case cases[] = {
        {{100, 100}, {220, 300}, {102, 100, 220, 300}},   // down and right of the pointer
        {{1200, 100}, {220, 300}, {978, 100, 220, 300}},  // left of it near the right edge
        {{100, 700}, {220, 300}, {102, 492, 220, 300}},   // moved up near the bottom, still beside it
        {{640, 400}, {220, 600}, {642, 192, 220, 600}},   // no room above or below: beside it
        {{640, 400}, {220, 1000}, {642, 8, 220, 784}},    // taller than the window: cut, and it scrolls
    };
    for (const Case& c : cases) EXPECT_EQ(menuAtPointer(c.at, c.menu, area), c.place) << c.at.x() << "," << c.at.y();

    // Wherever the pointer is, the menu stays inside and off the pointer.
    for (int x = 0; x < area.width(); x += 37)
        for (int y = 0; y < area.height(); y += 29) {
            const QRect place = menuAtPointer({x, y}, {220, 520}, area);
            // The window less the margin of 8 on all four sides.
            EXPECT_TRUE(QRect(8, 8, 1264, 784).contains(place)) << x << "," << y;
            EXPECT_FALSE(place.contains(x, y)) << x << "," << y;
        }
    // A window too narrow to stand beside the pointer: above or below it.
    const QRect narrow = menuAtPointer({150, 100}, {220, 300}, {300, 800});
    EXPECT_FALSE(narrow.contains(150, 100));
    // Neither side has room: the right would end at 372 of 300 and the left would start at -72.
    // The menu therefore drops below the pointer, at 100 + 2.
    EXPECT_EQ(narrow.top(), 102);
}

TEST(MenuPlace, UnderAButtonRightEdgesInLineOrAboveWhenThereIsMoreRoom) {
    const QSize area(1280, 800);
    // The button's right edge is 1230 + 40 = 1270, so the menu starts at 1270 - 220 = 1050,
    // directly below at 10 + 40 = 50.
    EXPECT_EQ(menuUnder({1230, 10, 40, 40}, {220, 200}, area), QRect(1050, 50, 220, 200));
    // Lining up the right edges would give 140 - 220 = -80, so the left is held at 8. Hardly any
    // room is left below, so the menu ends where the button begins: 740 - 200 = 540.
    EXPECT_EQ(menuUnder({100, 740, 40, 40}, {220, 200}, area), QRect(8, 540, 220, 200));
    // More than either side holds: on the larger side, cut to it.
    EXPECT_EQ(menuUnder({600, 10, 40, 40}, {220, 900}, area), QRect(420, 50, 220, 742));
}

class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        buildTheme(false);
        navigator.resize(800, 600);
        navigator.push(new QWidget, QStringLiteral("home"));
        navigator.show();
        screens::settle();
    }
    void TearDown() override { buildTheme(false); }

    // Builds entries whose values and object names carry their index, so a test can click
    // "entry-1" and expect "pick-1". The divider before the fourth entry comes on top of `count`:
    // items(4) returns five items.
    static QList<MenuItem> items(int count) {
        QList<MenuItem> out;
        for (int i = 0; i < count; ++i) {
            if (i == 3) out.append(MenuItem::divider());
            out.append({QStringLiteral("pick-%1").arg(i), QStringLiteral("Entry %1").arg(i),
                        i % 2 ? std::optional(Icon::Delete) : std::nullopt, QStringLiteral("entry-%1").arg(i),
                        i == count - 1});
        }
        return out;
    }

    Navigator navigator;
};

TEST_F(MenuTest, ATallMenuAtThePointerScrollsInsideTheWindowAndAnswersThePick) {
    const QPoint pointer(400, 300);
    std::optional<QString> picked;
    // The lambda captures nothing and takes pointers as arguments. A coroutine copies its
    // arguments into its own frame, but captures stay in the lambda object, which is gone once
    // this statement ends while the menu is still waiting.
    runDetached([](Navigator* nav, QPoint at, std::optional<QString>* out) -> QCoro::Task<void> {
        *out = co_await openMenuAt(nav, nav->mapToGlobal(at), items(16), QStringLiteral("menu"),
                                   QStringLiteral("tall-menu"));
    }(&navigator, pointer, &picked), nullptr);
    screens::settle();
    auto* menu = navigator.findChild<PopupMenu*>(QStringLiteral("tall-menu"));
    ASSERT_NE(menu, nullptr);
    const QRect place(menu->mapTo(&navigator, QPoint(0, 0)), menu->size());
    EXPECT_TRUE(navigator.rect().contains(place));
    EXPECT_FALSE(place.contains(pointer));
    // A maximum above zero means the entries are taller than the view, so the menu was cut to the
    // window and scrolls.
    EXPECT_GT(menu->scroller()->verticalScrollBar()->maximum(), 0);
    screens::save(&navigator, QStringLiteral("kit-menu-tall"), {800, 600});
    QTest::mouseClick(navigator.findChild<QAbstractButton*>(QStringLiteral("entry-1")), Qt::LeftButton);
    screens::settle();
    EXPECT_EQ(picked, QStringLiteral("pick-1"));
    // The menu must have left the navigator after the pick, with the page below it on top again.
    EXPECT_EQ(navigator.top()->name(), QStringLiteral("home"));
}

TEST_F(MenuTest, AButtonOpensItsMenuUnderItAndAMissedTapAnswersNothing) {
    auto* button = new QPushButton(QStringLiteral("More"), navigator.top()->widget());
    button->setGeometry(700, 10, 80, 40);
    button->show();
    QStringList chosen;
    openMenuOnClick(
        button, [] { return items(4); }, QStringLiteral("buttonMenu"), QStringLiteral("button-menu"), button,
        [&chosen](const QString& value) { chosen << value; });
    button->click();
    screens::settle();
    auto* menu = navigator.findChild<PopupMenu*>(QStringLiteral("button-menu"));
    ASSERT_NE(menu, nullptr);
    // The button covers x from 700 to 779 and ends at y = 50. The menu's last column is width - 1,
    // and it must fall on that same 779.
    EXPECT_EQ(menu->mapTo(&navigator, QPoint(menu->width() - 1, 0)), QPoint(779, 50));
    screens::save(&navigator, QStringLiteral("kit-menu-button"), {800, 600});
    // Closes the menu without a choice, and the callback must then not be called at all, not even
    // with an empty value.
    navigator.pop();
    screens::settle();
    EXPECT_TRUE(chosen.isEmpty());
    button->click();
    screens::settle();
    QTest::mouseClick(navigator.findChild<QAbstractButton*>(QStringLiteral("entry-3")), Qt::LeftButton);
    screens::settle();
    // The second opening shows that the button still works after a dismissed menu, and the single
    // entry that the first one left no late answer behind.
    EXPECT_EQ(chosen, QStringList{QStringLiteral("pick-3")});
}

}  // namespace
