// The kit's menu: a card of rows (an optional 18-pixel icon, a 12-pixel gap, the label), dividers between
// groups and destructive entries in the danger colour. It opens as a popup of the window's root page stack,
// at the pointer or under the button that opened it, and answers the picked entry's value, or nothing when
// it was dismissed. It never stands past the window's edges (a menu taller than the window scrolls) and
// never opens with the pointer resting on one of its entries.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/theme/app_icons.h"

class QAbstractButton;
class QScrollArea;

struct MenuItem {
    QString pick;  // the value the menu answers; empty for a divider
    QString label;
    std::optional<Icon> icon;
    QString name;  // the row's control key
    bool danger = false;
    static MenuItem divider() { return {}; }
};

class PopupMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 48;
    static constexpr int kWidth = 220;
    explicit PopupMenu(const QList<MenuItem>& items, QWidget* parent = nullptr);
    // The size of the whole menu, every row shown.
    QSize sizeHint() const override;
    // The rows that do not fit in the given height scroll.
    void fitHeight(int height);
    QScrollArea* scroller() const { return m_scroller; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_height = 0;
    int m_width = kWidth;
    QScrollArea* m_scroller;
};

// Where a menu of the size stands in an area for a pointer at `at`: beside the pointer, so that no entry
// lies under it (right of it, else left of it; down from it, moved up as far as it must be to fit) and
// `margin` or more inside every edge. The height is cut to the area's when the menu is taller.
QRect menuAtPointer(const QPoint& at, const QSize& menu, const QSize& area, int margin = 8);
// Where a menu opened by a button stands: under the anchor with their right edges in line, or above it
// when there is more room there; inside the area as above.
QRect menuUnder(const QRect& anchor, const QSize& menu, const QSize& area, int margin = 8);

// Opens the menu at the global pointer position over the window of `context`; `key` names the menu's card
// and `route` its route.
QCoro::Task<std::optional<QString>> openMenuAt(QWidget* context, QPoint globalAt, QList<MenuItem> items,
                                               QString route, QString key);
// Opens the menu under (or above) the button that opened it.
QCoro::Task<std::optional<QString>> openMenuUnder(QWidget* anchor, QList<MenuItem> items, QString route,
                                                  QString key);
// The same for a button drawn inside a view (a list row's options mark): `globalAnchor` is its place on the
// screen, `context` any widget of the window.
QCoro::Task<std::optional<QString>> openMenuUnder(QWidget* context, QRect globalAnchor, QList<MenuItem> items,
                                                  QString route, QString key);

// Makes a click on the button open the menu of the entries that `items` gives at that moment, under the
// button; `chosen` hears the picked value while `receiver` lives, even when the button was rebuilt meanwhile.
void openMenuOnClick(QAbstractButton* button, std::function<QList<MenuItem>()> items, QString route, QString key,
                     QObject* receiver, std::function<void(const QString&)> chosen);
