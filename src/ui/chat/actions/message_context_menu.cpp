#include "ui/chat/actions/message_context_menu.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "ui/chat/actions/action_rows.h"
#include "ui/kit/controls.h"
#include "ui/kit/navigator.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_fonts.h"

namespace {

constexpr int kWidth = 220;
constexpr int kPad = 6;

class ContextRow : public HoverRow {
public:
    ContextRow(const MenuEntry& entry, QWidget* parent) : HoverRow(parent), m_entry(entry) {
        setObjectName(entry.name);
        setAccessibleName(entry.label);
        setFixedHeight(MessageContextMenu::kRowHeight);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        HoverRow::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = m_entry.danger ? AppColors::danger() : AppColors::ink();
        painter.setPen(ink);
        painter.setFont(AppIcons::font(18));
        painter.drawText(QRect(16, 0, 18, height()), Qt::AlignCenter, AppIcons::glyph(m_entry.icon));
        painter.setFont(AppFonts::font(14));
        painter.drawText(QRect(16 + 18 + 12, 0, width() - 58, height()), Qt::AlignVCenter | Qt::AlignLeft, m_entry.label);
    }

private:
    MenuEntry m_entry;
};

}  // namespace

MessageContextMenu::MessageContextMenu(const QList<MenuEntry>& entries, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("message-context-menu"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, kPad, 0, kPad);
    column->setSpacing(0);
    m_height = 2 * kPad;
    for (const MenuEntry& entry : entries) {
        if (entry.pick.isEmpty()) {
            auto* divider = new Divider(this);
            column->addWidget(divider);
            m_height += divider->sizeHint().height();
            continue;
        }
        auto* row = new ContextRow(entry, this);
        const QString key = entry.pick;
        connect(row, &QAbstractButton::clicked, this, [this, key] { Navigator::closeRouteOf(this, key); });
        column->addWidget(row);
        m_height += kRowHeight;
    }
}

QSize MessageContextMenu::sizeHint() const {
    return {kWidth, m_height};
}

void MessageContextMenu::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppColors::line(), 1));
    painter.setBrush(AppColors::surface());
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

QPoint contextMenuPlace(const QPoint& at, const QSize& menu, const QSize& area) {
    int x = at.x();
    int y = at.y();
    if (x + menu.width() > area.width()) x = std::max(0, at.x() - menu.width());
    if (y + menu.height() > area.height()) y = std::max(0, std::min(at.y() - menu.height(), area.height() - menu.height()));
    if (y < 0) y = 0;
    return {x, y};
}

QCoro::Task<std::optional<QString>> messageMenuAt(QWidget* context, QPoint at, bool canEdit, ChatInfo chat, Msg msg,
                                                  bool pinned) {
    Navigator* root = Navigator::root(context);
    if (!root) co_return std::nullopt;
    MenuFlags flags;
    flags.canEdit = canEdit;
    flags.pinned = pinned;
    auto* menu = new MessageContextMenu(popupEntriesOf(msg, chat, flags));
    const QSize size = menu->sizeHint();
    const QPoint local = root->mapFromGlobal(at);
    menu->setGeometry(QRect(contextMenuPlace(local, size, root->size()), size));
    const QVariant picked = co_await root->showForResult(menu, RouteKind::Popup, QStringLiteral("messageMenuAt"));
    if (!picked.isValid() || picked.toString().isEmpty()) co_return std::nullopt;
    co_return picked.toString();
}
