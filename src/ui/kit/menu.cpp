/*
 * Builds a card of clickable rows, works out where it fits beside a pointer or a button, and shows
 * it as a popup route of the root navigator. The opening coroutines lead to showMenu, which sizes
 * and places the card and then waits for the route's result. A clicked row closes that route with
 * its own value, which resumes the waiting coroutine; a dismissed popup gives none. Placement is
 * plain arithmetic in the root navigator's coordinates, so global positions are mapped before it.
 */
#include "ui/kit/menu.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QPointer>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "core/base/console.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/kit/page_elements.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kPad = 6;
constexpr int kMaxWidth = 320;
constexpr int kTextLeft = 16 + 18 + 12;  // after the icon
constexpr int kGap = 2;                  // between the pointer and the menu

class MenuRow : public HoverRow {
public:
    MenuRow(const MenuItem& item, QWidget* parent) : HoverRow(parent), m_item(item) {
        setObjectName(item.name);
        setAccessibleName(item.label);
        setFixedHeight(PopupMenu::kRowHeight);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        HoverRow::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(m_item.danger ? AppColors::danger() : AppColors::ink());
        int left = 16;
        if (m_item.icon) {
            painter.setFont(AppIcons::font(18));
            painter.drawText(QRect(16, 0, 18, height()), Qt::AlignCenter, AppIcons::glyph(*m_item.icon));
            left = kTextLeft;
        }
        painter.setFont(AppFonts::font(14));
        const QRect area(left, 0, width() - left - 12, height());
        painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(painter.font()).elidedText(m_item.label, Qt::ElideRight, area.width()));
    }

private:
    MenuItem m_item;
};

// Where one side of the menu starts on a line of the given length: from the pointer on when it fits,
// else ending before the pointer when that fits, else as near the pointer as the edges allow. Tells
// whether the pointer stays outside.
std::pair<int, bool> besidePointer(int at, int size, int length, int margin) {
    // With size 220, length 800 and margin 8, a pointer at 100 gives 102, since 322 stays within
    // 792. At 700 the far end would be 922, so the menu starts at 478 and ends at 698, short of
    // the pointer.
    const int after = std::max(at + kGap, margin);
    if (after + size <= length - margin) return {after, true};
    const int before = std::min(at - kGap, length - margin) - size;
    if (before >= margin) return {before, true};
    // With length 300 and the pointer at 150, 372 passes 292 and the other side would start at
    // -72, so the start is pulled back to 72. The inner max keeps the upper bound of clamp from
    // falling below the lower one, which would be undefined behaviour.
    return {std::clamp(at + kGap, margin, std::max(margin, length - margin - size)), false};
}

}  // namespace

PopupMenu::PopupMenu(const QList<MenuItem>& items, QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(1, 1, 1, 1);
    m_scroller = clearScrollArea(this);
    m_scroller->setObjectName(QStringLiteral("menu-scroll"));
    outer->addWidget(m_scroller);
    auto* rows = new QWidget;
    rows->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, kPad, 0, kPad);
    column->setSpacing(0);
    // Padding above and below the rows plus the outer layout's one-pixel margins, 14 in all; two
    // entries make it 110.
    m_height = 2 * kPad + 2;
    const QFontMetrics metrics(AppFonts::font(14));
    for (const MenuItem& item : items) {
        if (item.pick.isEmpty()) {
            auto* divider = new Divider(rows);
            column->addWidget(divider);
            m_height += divider->sizeHint().height();
            continue;
        }
        auto* row = new MenuRow(item, rows);
        const QString pick = item.pick;
        connect(row, &QAbstractButton::clicked, this, [this, pick] { Navigator::closeRouteOf(this, pick); });
        column->addWidget(row);
        m_height += kRowHeight;
        const int wanted = (item.icon ? kTextLeft : 16) + metrics.horizontalAdvance(item.label) + 16;
        // The current width is the lower bound, so rows can widen the menu but not narrow it: a
        // wanted 262 after 220 gives 262, and a later 200 leaves it there. Past kMaxWidth the row
        // elides its label.
        m_width = std::clamp(wanted, m_width, kMaxWidth);
    }
    m_scroller->setWidget(rows);
}

QSize PopupMenu::sizeHint() const {
    return {m_width, m_height};
}

void PopupMenu::fitHeight(int height) {
    // A scroll bar only when rows are cut off.
    m_scroller->setVerticalScrollBarPolicy(height < m_height ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    setFixedSize(m_width, std::min(height, m_height));
}

void PopupMenu::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    // The half-pixel inset centres the one-pixel outline on whole pixels, inside the margin the
    // layout leaves free.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

QRect menuAtPointer(const QPoint& at, const QSize& menu, const QSize& area, int margin) {
    // The height is cut before placing, so the fit is judged on what will be shown: 1000 in an
    // area of 600 becomes 584.
    const int height = std::min(menu.height(), std::max(0, area.height() - 2 * margin));
    const auto [x, outside] = besidePointer(at.x(), menu.width(), area.width(), margin);
    int y;
    if (outside) {
        // Beside the pointer any height will do: down from it, moved up until it fits.
        y = std::clamp(at.y(), margin, std::max(margin, area.height() - margin - height));
    } else {
        // The menu covers the pointer's column here, so it has to clear the pointer vertically
        // instead.
        y = besidePointer(at.y(), height, area.height(), margin).first;
    }
    return {x, y, menu.width(), height};
}

QRect menuUnder(const QRect& anchor, const QSize& menu, const QSize& area, int margin) {
    // QRect::bottom() is the last row inside the anchor, hence the + 1. For an anchor at 500, 40
    // high, in an area of 600, 52 pixels remain below and 492 above, so a menu of 206 opens upward
    // at 294.
    const int below = area.height() - margin - (anchor.bottom() + 1);
    const int above = anchor.top() - margin;
    const bool down = menu.height() <= below || below >= above;
    const int height = std::min(menu.height(), std::max(0, down ? below : above));
    const int x = std::clamp(anchor.right() + 1 - menu.width(), margin,
                             std::max(margin, area.width() - margin - menu.width()));
    const int y = down ? anchor.bottom() + 1 : anchor.top() - height;
    return {x, y, menu.width(), height};
}

namespace {

QCoro::Task<std::optional<QString>> showMenu(Navigator* root, PopupMenu* menu, QRect place, QString route) {
    // Size and place must be set before showing: the popup's frame leaves content that already has
    // a size where it is. The frame fills the navigator, so the root's coordinates hold inside it.
    menu->fitHeight(place.height());
    menu->setGeometry(place);
    QCoro::Task<QVariant> shown = root->showForResult(menu, RouteKind::Popup, route);
    const QVariant picked = co_await std::move(shown);
    // A tap outside the menu ends the route with an invalid value, which becomes no answer.
    if (!picked.isValid() || picked.toString().isEmpty()) co_return std::nullopt;
    co_return picked.toString();
}

}  // namespace

QCoro::Task<std::optional<QString>> openMenuAt(QWidget* context, QPoint globalAt, QList<MenuItem> items,
                                               QString route, QString key) {
    Navigator* root = context ? Navigator::root(context) : nullptr;
    if (!root) co_return std::nullopt;
    auto* menu = new PopupMenu(items);
    menu->setObjectName(key);
    const QRect place = menuAtPointer(root->mapFromGlobal(globalAt), menu->sizeHint(), root->size());
    QCoro::Task<std::optional<QString>> shown = showMenu(root, menu, place, route);
    co_return co_await std::move(shown);
}

QCoro::Task<std::optional<QString>> openMenuUnder(QWidget* anchor, QList<MenuItem> items, QString route,
                                                  QString key) {
    if (!anchor) co_return std::nullopt;
    const QRect button(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    QCoro::Task<std::optional<QString>> shown = openMenuUnder(anchor, button, std::move(items), route, key);
    co_return co_await std::move(shown);
}

QCoro::Task<std::optional<QString>> openMenuUnder(QWidget* context, QRect globalAnchor, QList<MenuItem> items,
                                                  QString route, QString key) {
    Navigator* root = context ? Navigator::root(context) : nullptr;
    if (!root) co_return std::nullopt;
    auto* menu = new PopupMenu(items);
    menu->setObjectName(key);
    const QRect button(root->mapFromGlobal(globalAnchor.topLeft()), globalAnchor.size());
    const QRect place = menuUnder(button, menu->sizeHint(), root->size());
    QCoro::Task<std::optional<QString>> shown = showMenu(root, menu, place, route);
    co_return co_await std::move(shown);
}

namespace {

QCoro::Task<void> menuOfButton(QPointer<QAbstractButton> button, QPointer<QObject> receiver, QList<MenuItem> items,
                               QString route, QString key, std::function<void(const QString&)> chosen) {
    QCoro::Task<std::optional<QString>> menu = openMenuUnder(button, std::move(items), route, key);
    const std::optional<QString> picked = co_await std::move(menu);
    // The receiver may be destroyed while the menu is open, so it is checked only after the wait.
    if (picked && receiver && chosen) chosen(*picked);
}

}  // namespace

void openMenuOnClick(QAbstractButton* button, std::function<QList<MenuItem>()> items, QString route, QString key,
                     QObject* receiver, std::function<void(const QString&)> chosen) {
    // A null receiver counts as gone, so chosen would not be called.
    QPointer<QObject> alive(receiver);
    // The entries are asked for on each click, so they reflect the state at that moment.
    QObject::connect(button, &QAbstractButton::clicked, button, [button, alive, items, route, key, chosen] {
        runDetached(menuOfButton(button, alive, items(), route, key, chosen), "menu");
    });
}
