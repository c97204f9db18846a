/*
 * Floats one round button over the message under the pointer. An event filter on the list's
 * viewport passes mouse moves to hoverAt, which stores the message's key. refresh then finds the
 * row by that key and places or hides the button, and it runs again each time the list reports a
 * paint, so the button follows scrolling. A key is kept instead of a row number because the number
 * can change with the list.
 */
#include "ui/chat/actions/hover_arrow.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointingDevice>

#include "ui/chat/message_list_view.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_icons.h"

HoverArrowButton::HoverArrowButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName(QStringLiteral("hover-menu"));
    setAccessibleName(QStringLiteral("Message options"));
    setToolTip(QStringLiteral("Message options"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    resize(kSize, kSize);
}

void HoverArrowButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ground = AppColors::surface();
    ground.setAlphaF(0.9f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ground);
    painter.drawEllipse(QRectF(rect()));
    painter.setPen(AppColors::muted());
    painter.setFont(AppIcons::font(20));
    painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(Icon::ExpandMore));
}

HoverArrow::HoverArrow(MessageListView* list, Hooks hooks) : QObject(list), m_list(list), m_viewport(list->viewport()), m_hooks(std::move(hooks)) {
    m_button = new HoverArrowButton(list->viewport());
    m_button->hide();
    // Without tracking, Qt sends mouse moves only while a button is held down.
    list->viewport()->setMouseTracking(true);
    list->viewport()->installEventFilter(this);
    connect(m_button, &QAbstractButton::clicked, this, [this] {
        if (!m_list || m_key.isEmpty()) return;
        // The row is looked up at the click, so a message that has moved opens under its present
        // number and one that has gone opens nothing.
        const int row = m_list->model()->rowOf(m_key);
        if (row >= 0 && m_hooks.open) m_hooks.open(row);
    });
    connect(list, &MessageListView::painted, this, &HoverArrow::refresh);
}

bool HoverArrow::eventFilter(QObject* watched, QEvent* event) {
    // The filter only watches: it returns false on every path, so the list still gets its events.
    if (watched != m_viewport) return false;
    if (event->type() == QEvent::MouseMove) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QPointingDevice* device = mouse->pointingDevice();
        // Moves made from touch or a pen do not bring out the arrow. An event without a device is
        // treated as a mouse.
        if (!device || device->type() == QInputDevice::DeviceType::Mouse ||
            device->type() == QInputDevice::DeviceType::TouchPad)
            hoverAt(mouse->position().toPoint());
    } else if (event->type() == QEvent::Leave) {
        // Moving onto the arrow itself keeps it.
        if (!m_button->underMouse()) clear();
    }
    return false;
}

void HoverArrow::hoverAt(const QPoint& point) {
    m_pointer = point;
    const int row = m_list->rowAt(point);
    if (row < 0) {
        clear();
        return;
    }
    const QRect rect = m_list->rowRect(row);
    const std::optional<QRectF> frame = m_hooks.frame ? m_hooks.frame(row, rect) : std::nullopt;
    // The pointer has to be inside the frame itself; the empty part of the row beside it does not
    // count. Without a frame hook there is no frame, and the arrow stays hidden.
    if (!frame || !frame->contains(point)) {
        clear();
        return;
    }
    m_key = m_hooks.keyOf ? m_hooks.keyOf(row) : QString();
    refresh();
}

void HoverArrow::refresh() {
    if (!m_list || m_key.isEmpty()) {
        m_button->hide();
        return;
    }
    const int row = m_list->model()->rowOf(m_key);
    // A row that is gone or not laid out drops the key as well, so the arrow waits for the next
    // mouse move.
    if (row < 0 || !m_list->laidOut(row)) {
        clear();
        return;
    }
    const QRect rect = m_list->rowRect(row);
    const std::optional<QRectF> frame = m_hooks.frame ? m_hooks.frame(row, rect) : std::nullopt;
    if (!frame) {
        clear();
        return;
    }
    // 2 from the top and 2 from the right of the frame.
    const QPoint at(int(frame->right()) - 2 - HoverArrowButton::kSize, int(frame->top()) + 2);
    // refresh runs on each paint, and moving or showing the button can cause another paint, so
    // both are done only when something changes.
    if (m_button->pos() != at) m_button->move(at);
    if (!m_button->isVisible()) {
        m_button->show();
        m_button->raise();
    }
}

void HoverArrow::clear() {
    // Hiding alone would not last: with the key still set, the next paint would bring the button
    // back.
    m_key.clear();
    m_button->hide();
}
