/*
 * Turns touch and pen input on the message list into replies, selections and taps. An event filter
 * on the viewport feeds press(), moveTo() and release(); a timer started by the press adds the
 * long press. SwipeTracker holds the arithmetic of the drag and SwipeLayer paints from it, so the
 * tracker must be moved before the layer is updated. Every gesture belongs to the row found at the
 * press and ends in finish(), which clears the state before a reply, select or tap is passed on.
 */
#include "ui/chat/actions/swipe_to_reply.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPointingDevice>
#include <algorithm>
#include <cmath>

#include "core/base/clock_timer.h"
#include "ui/chat/message_list_view.h"
#include "ui/theme/app_colors.h"
#include "ui/theme/app_icons.h"

// With replying allowed, moves of 40 and 10 give 50 and return true once; 5 more returns false.
// Falling back to 45 disarms, and passing 48 again returns true again. Travel beyond the limit is
// dropped: at 64, a further 30 changes nothing and then 20 back gives 44 at once.
bool SwipeTracker::move(qreal dx) {
    const qreal low = m_canSelect ? -kMax : 0;
    const qreal high = m_canReply ? kMax : 0;
    const qreal next = std::clamp(m_dx + dx, low, high);
    const bool armed = std::abs(next) >= kArm;
    const bool armedNow = armed && !m_armed;
    m_dx = next;
    m_armed = armed;
    return armedNow;
}

SwipeTracker::Outcome SwipeTracker::end() {
    Outcome outcome = Outcome::None;
    // The sign of the offset picks the outcome, and it has to be read before reset() clears it.
    if (m_armed) {
        if (m_dx > 0 && m_canReply) outcome = Outcome::Reply;
        else if (m_dx < 0 && m_canSelect) outcome = Outcome::Select;
    }
    reset();
    return outcome;
}

void SwipeTracker::reset() {
    m_dx = 0;
    m_armed = false;
}

qreal SwipeTracker::iconOpacity() const {
    // A drag of 32 shows the icon at half strength, and at the arming point of 48 it is at 0.75.
    return std::clamp(std::abs(m_dx) / kMax, 0.0, 1.0);
}

namespace {

// The dragged row: the chat's ground, the icon beside the bubble and the bubble moved aside.
class SwipeLayer : public QWidget {
public:
    // Keeps a pointer to the owner's tracker. Each press assigns a new value into that same
    // object, so the pointer stays good from one gesture to the next.
    SwipeLayer(const SwipeTracker* tracker, QWidget* parent) : QWidget(parent), m_tracker(tracker) {
        setObjectName(QStringLiteral("swipe-layer"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    QPixmap shot;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The opaque fill covers the real row underneath, which would otherwise show beside the
        // moved picture.
        painter.fillRect(rect(), AppColors::chatBackground());
        const qreal dx = m_tracker->dx();
        if (dx != 0) {
            QColor ink = AppColors::primary();
            ink.setAlphaF(float(m_tracker->iconOpacity()));
            painter.setPen(ink);
            painter.setFont(AppIcons::font(22));
            // The icon stands 4 from the edge that the bubble moves away from: left for a reply,
            // right for a selection.
            const QRect box = dx > 0 ? QRect(4, 0, 24, height()) : QRect(width() - 28, 0, 24, height());
            painter.drawText(box, Qt::AlignCenter, AppIcons::glyph(dx > 0 ? Icon::Reply : Icon::CheckCircleOutline));
        }
        painter.drawPixmap(QPointF(dx, 0), shot);
    }

private:
    const SwipeTracker* m_tracker;
};

// Mouse events that Qt makes from touch or pen input still name the device they came from.
bool fromTouchOrPen(const QMouseEvent* event) {
    const QPointingDevice* device = event->pointingDevice();
    if (!device) return false;
    return device->type() == QInputDevice::DeviceType::TouchScreen || device->type() == QInputDevice::DeviceType::Stylus ||
           device->type() == QInputDevice::DeviceType::Airbrush;
}

}  // namespace

SwipeToReply::SwipeToReply(MessageListView* list, Hooks hooks)
    : QObject(list), m_list(list), m_viewport(list->viewport()), m_hooks(std::move(hooks)) {
    m_longTimer = new ClockTimer(this);
    connect(m_longTimer, &ClockTimer::timeout, this, &SwipeToReply::longPress);
    list->viewport()->installEventFilter(this);
}

bool SwipeToReply::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_viewport) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // Real mouse input passes through to the list untouched.
        if (!fromTouchOrPen(mouse)) return false;
        const QPoint point = mouse->position().toPoint();
        if (event->type() == QEvent::MouseButtonPress) {
            if (mouse->button() != Qt::LeftButton) return false;
            press(point);
        } else if (event->type() == QEvent::MouseMove) {
            if (m_down) moveTo(point);
        } else if (event->type() == QEvent::MouseButtonRelease) {
            if (m_down) release(point, mouse->modifiers());
        }
        // Touch and pen events are consumed here, so the viewport does not handle them a second
        // time.
        return true;
    }
    default:
        return false;
    }
}

void SwipeToReply::press(const QPoint& point) {
    m_down = true;
    m_dragging = false;
    m_longPressed = false;
    m_start = m_last = point;
    m_row = m_list->rowAt(point);
    const bool reply = m_row >= 0 && m_hooks.canReply && m_hooks.canReply(m_row);
    const bool select = m_row >= 0 && m_hooks.canSelect && m_hooks.canSelect(m_row);
    // An unset hook counts as "no", and so does a press outside any row; the tracker then refuses
    // that direction.
    m_tracker = SwipeTracker(reply, select);
    if (select) m_longTimer->start(std::chrono::milliseconds(kLongPressMs));
}

void SwipeToReply::moveTo(const QPoint& point) {
    const QPoint delta = point - m_last;
    m_last = point;
    if (!m_dragging) {
        const QPoint total = point - m_start;
        // Below 8 on both axes the finger counts as resting, so a slight tremble keeps the long
        // press alive.
        if (std::abs(total.x()) < kSlop && std::abs(total.y()) < kSlop) return;
        m_longTimer->stop();
        // Only a mostly sideways move drags the bubble.
        if (std::abs(total.x()) <= std::abs(total.y()) || !m_tracker.active()) return;
        m_dragging = true;
        showLayer();
        // The first step uses the whole way from the press, so the bubble catches up with the
        // finger; later steps add only the difference.
        if (m_tracker.move(total.x()) && m_hooks.tick) m_hooks.tick();
    } else if (m_tracker.move(delta.x()) && m_hooks.tick) {
        m_hooks.tick();
    }
    if (m_layer) m_layer->update();
}

void SwipeToReply::release(const QPoint& point, Qt::KeyboardModifiers modifiers) {
    m_longTimer->stop();
    // Copied first because finish() resets them. The hooks then run with the gesture over and the
    // layer hidden.
    const int row = m_row;
    const bool dragging = m_dragging;
    const bool longPressed = m_longPressed;
    const SwipeTracker::Outcome outcome = dragging ? m_tracker.end() : SwipeTracker::Outcome::None;
    finish();
    // The long press has already selected the row, so letting go must not toggle it again or count
    // as a tap.
    if (longPressed) return;
    if (dragging) {
        if (outcome == SwipeTracker::Outcome::Reply && m_hooks.reply) m_hooks.reply(row);
        if (outcome == SwipeTracker::Outcome::Select && m_hooks.select) m_hooks.select(row);
        return;
    }
    const QPoint moved = point - m_start;
    if (std::abs(moved.x()) >= kSlop || std::abs(moved.y()) >= kSlop || row < 0 || !m_list) return;
    // A tap: the list answers it as a press on the row.
    emit m_list->rowPressed(row, m_list->rowRect(row), m_start, Qt::LeftButton, modifiers);
}

void SwipeToReply::longPress() {
    // The timer may fire only for a finger that is still down on a row and not dragging.
    if (!m_down || m_dragging || m_row < 0) return;
    m_longPressed = true;
    if (m_hooks.select) m_hooks.select(m_row);
}

void SwipeToReply::showLayer() {
    m_rowRect = m_list->rowRect(m_row);
    if (!m_layer) m_layer = new SwipeLayer(&m_tracker, m_list->viewport());
    auto* layer = static_cast<SwipeLayer*>(m_layer);
    // Hidden before the grab, since grabbing the viewport also renders its children and would
    // catch the layer with the previous picture.
    layer->hide();
    layer->shot = m_list->viewport()->grab(m_rowRect);
    layer->setGeometry(m_rowRect);
    layer->show();
    layer->raise();
}

void SwipeToReply::finish() {
    m_down = false;
    m_dragging = false;
    // m_start and m_longPressed are left alone: release() still needs the start point after this,
    // and the next press sets both.
    m_tracker.reset();
    m_row = -1;
    // The bubble jumps back without an animation.
    if (m_layer) m_layer->hide();
}
