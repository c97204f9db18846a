/*
 * Paints an icon button whose look follows from its enabled, pressed, hovered, checked and focused
 * state. The event handlers and setters only store a value and ask for a repaint; paintEvent makes
 * the decisions. Colours are held as functions and called at each paint, so a repaint after a
 * theme change picks up the new ones. The pop animation drives one number from 0 to 1 that sets
 * both opacity and scale.
 */
#include "ui/kit/round_button.h"

#include <QEasingCurve>
#include <QFocusEvent>
#include <QPainter>

#include "ui/theme/app_colors.h"

RoundIconButton::RoundIconButton(Icon icon, int size, int glyph, Look look, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_size(size), m_glyph(glyph), m_look(look),
      m_ink(&AppColors::muted), m_checkedInk(&AppColors::primary) {
    setFixedSize(size, size);
    setCursor(Qt::PointingHandCursor);
    // Neither Tab nor a click gives the button focus unless an owner sets another policy.
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_Hover);
    m_pop.setDuration(160);
    m_pop.setEasingCurve(QEasingCurve::OutCubic);
    m_pop.setStartValue(0.0);
    m_pop.setEndValue(1.0);
    connect(&m_pop, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_appear = value.toReal();
        update();
    });
}

void RoundIconButton::setIcon(Icon icon) {
    if (m_icon == icon) return;
    m_icon = icon;
    update();
}

void RoundIconButton::setInk(ColorFn ink, ColorFn checkedInk) {
    // A flat button calls this function unchecked while painting, so it must not be empty there.
    // An empty checkedInk, by contrast, leaves the earlier one in place.
    m_ink = std::move(ink);
    if (checkedInk) m_checkedInk = std::move(checkedInk);
    update();
}

void RoundIconButton::setFill(ColorFn fill) {
    m_fill = std::move(fill);
    update();
}

void RoundIconButton::popIn() {
    m_pop.stop();
    // A hidden button goes straight to its full look, which also completes a pop that was stopped
    // halfway.
    if (!isVisible()) {
        m_appear = 1;
        update();
        return;
    }
    m_appear = 0;
    m_pop.start();
}

void RoundIconButton::enterEvent(QEnterEvent* event) {
    m_hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void RoundIconButton::leaveEvent(QEvent* event) {
    m_hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void RoundIconButton::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason reason = event->reason();
    // Focus by click or from code has other reasons and leaves the ring off.
    m_keyFocus = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    update();
    QAbstractButton::focusInEvent(event);
}

void RoundIconButton::focusOutEvent(QFocusEvent* event) {
    m_keyFocus = false;
    update();
    QAbstractButton::focusOutEvent(event);
}

void RoundIconButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(m_appear);
    const qreal scale = 0.6 + 0.4 * m_appear;
    const QPointF centre = QRectF(rect()).center();
    // Moving the centre to the origin and back makes the button grow from its middle instead of
    // its top left corner. Halfway through the pop the scale is 0.8.
    painter.translate(centre);
    painter.scale(scale, scale);
    painter.translate(-centre);

    const QRectF disc = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor ink;
    painter.setPen(Qt::NoPen);
    if (m_look == Look::Filled) {
        QColor fill = m_fill ? m_fill() : AppColors::primary();
        // The grey ground is only for the default fill; a fill set by the owner stays when
        // disabled. Pressed is tested before hover, since the pointer is usually over a pressed
        // button.
        if (!isEnabled() && !m_fill) fill = AppColors::line();
        else if (isDown()) fill = fill.darker(115);
        else if (m_hover) fill = fill.lighter(108);
        painter.setBrush(fill);
        painter.drawEllipse(disc);
        ink = AppColors::onPrimary();
    } else {
        const bool on = isCheckable() && isChecked();
        // Checked wins over pressed and hovered and keeps its fill opaque. The focus ring is drawn
        // only when no fill is, so the two do not appear together.
        if (on || m_hover || isDown()) {
            QColor fill = on ? AppColors::primarySoft() : AppColors::line();
            if (!on) fill.setAlphaF(isDown() ? 0.9 : 0.6);
            painter.setBrush(fill);
            painter.drawEllipse(disc);
        } else if (hasFocus() && m_keyFocus) {
            painter.setPen(QPen(AppColors::primary(), 1.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(disc.adjusted(1, 1, -1, -1));
            painter.setPen(Qt::NoPen);
        }
        ink = on ? m_checkedInk() : m_ink();
        if (!isEnabled()) ink.setAlphaF(0.4);
    }
    painter.setFont(AppIcons::font(m_glyph));
    painter.setPen(ink);
    painter.drawText(rect(), Qt::AlignCenter, AppIcons::glyph(m_icon));
}
